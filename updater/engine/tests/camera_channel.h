// A device channel for the engine's tests that reaches a camera's boot
// monitor through the public camera class (register blocks in the 48-bit
// address space), over the same bus layers the core C interface uses, and
// heals a lost link as the C-interface channel does: the camera is found
// again by its serial number and connected anew.
#pragma once

#include <cstdint>
#include <memory>

#include "quilvex2/bus_manager.h"
#include "quilvex2/camera.h"
#include "updater/engine/device_channel.h"

namespace Quilvex2::Firmware::test_support {

class CameraChannel final : public DeviceChannel {
public:
    /// Connects the camera with `serial`: null when it cannot.
    static std::unique_ptr<CameraChannel> Open(uint32_t serial);

    int ReadBlock(uint16_t high, uint32_t low, void* buffer, uint32_t count) override;
    int WriteBlock(uint16_t high, uint32_t low, const void* buffer, uint32_t count) override;
    uint32_t MaxBlockBytes() const override;
    bool Reconnect(pup_device& device) override;

    /// Times the link was opened again.
    int Reconnects() const { return reconnects_; }

private:
    explicit CameraChannel(uint32_t serial) : serial_(serial) {}
    bool Connect();

    uint32_t serial_;
    std::unique_ptr<BusManager> manager_;
    std::unique_ptr<Camera> camera_;
    int reconnects_ = 0;
};

/// An opener for set_bus_channel_opener: the camera the serial number names.
BusChannelOpener CameraChannelOpener();

}  // namespace Quilvex2::Firmware::test_support
