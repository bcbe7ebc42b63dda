// Simulated IIDC cameras on IEEE 1394 ports of their own, for the test and
// benchmark programs that link the fake libraw1394 and the simulated kernel:
// each port gets the host adapter's device file and the camera's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/iidc/iidc_registers.h"
#include "tests/sim/ieee1394/fake_raw1394.h"
#include "tests/sim/ieee1394/sim_cdev.h"
#include "tests/sim/sim_camera.h"
#include "tests/sim/sim_diagnostic_registers.h"
#include "tests/sim/sim_video_mode_registers.h"

namespace Quilvex2::sim {

/// CUR_V_FRM_RATE's code of 15 frames a second.
constexpr uint32_t kRateCode15 = 3;

/// A camera of 640 x 480 Mono8 at 15 frames a second that can embed its
/// cycle-time stamp, stamping on `clock`.
inline std::shared_ptr<SimCamera> MakeStampingCamera(uint32_t serialNumber, CycleStampClock clock)
{
    CameraIdentity identity;
    identity.serialNumber = serialNumber;
    auto camera = std::make_shared<SimCamera>(identity);
    DefineVideoModeRegisters(*camera);
    DefineDiagnosticRegisters(*camera);
    camera->Poke(camera->Command(iidc::kCurrentVideoFormat), 0);
    camera->Poke(camera->Command(iidc::kCurrentVideoMode), 5u << 29);
    camera->Poke(camera->Command(iidc::kCurrentFrameRate), kRateCode15 << 29);
    camera->SetCycleStampClock(clock);
    return camera;
}

/// Puts `camera` on a new port of the fake bus and its device files, and
/// the port's host adapter's, into `kernel`; returns the port.
inline int AddOnPortOfItsOwn(SimCdev& kernel, std::shared_ptr<SimCamera> camera)
{
    FakeRaw1394& bus = FakeRaw1394::Get();
    const int port = bus.AddPort();
    bus.AddCamera(port, camera);
    kernel.AddNode("fw" + std::to_string(2 * port),
                   HostAdapterRom(0x001122, 0xA000 + static_cast<uint32_t>(port)));
    kernel.AddDevice("fw" + std::to_string(2 * port + 1), std::move(camera));
    return port;
}

}  // namespace Quilvex2::sim
