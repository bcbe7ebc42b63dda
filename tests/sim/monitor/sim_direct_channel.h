// The engine's device channel straight onto a simulated camera's register
// model: no bus and no protocol between the engine and the boot monitor, so
// that what is measured or tested is the engine and the monitor alone. Each
// transfer is one access of the model (one trace entry, one count towards
// its numbered faults).
#pragma once

#include <cstdint>

#include "tests/sim/sim_camera.h"
#include "updater/engine/device_channel.h"

namespace Quilvex2::sim {

class SimDirectChannel final : public Firmware::DeviceChannel {
public:
    explicit SimDirectChannel(SimCamera& camera) : camera_(camera) {}

    int ReadBlock(uint16_t high, uint32_t low, void* buffer, uint32_t count) override;
    int WriteBlock(uint16_t high, uint32_t low, const void* buffer, uint32_t count) override;
    /// The engine's maximum transfer size, as a bus channel has it.
    uint32_t MaxBlockBytes() const override;

private:
    SimCamera& camera_;
};

/// An opener for Firmware::set_bus_channel_opener that reaches `camera` for
/// any node, and for its own serial number (another fails as a bus would).
Firmware::BusChannelOpener DirectChannelOpener(SimCamera& camera);

}  // namespace Quilvex2::sim
