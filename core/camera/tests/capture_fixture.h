// An IIDC camera object bound to the in-process simulated camera, posing as
// each bus an IIDC camera comes on: IEEE 1394a and 1394b through the
// simulated interface itself, USB 2 and USB 3 through the USB adapter class
// (the stream engine tells a USB 2 camera apart by it) over the same
// simulated interface. The capture start, the configuration and the stream
// engine all run as they do over a real bus.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "core/bus/bus_master.h"
#include "core/camera/camera_internal.h"
#include "core/camera/iso.h"
#include "core/camera/tests/iso_fixture.h"
#include "core/hal/adapters/usb_interface.h"
#include "core/iidc/iidc_registers.h"
#include "quilvex2/image.h"
#include "tests/sim/expect_frames.h"
#include "tests/sim/frame_source.h"
#include "tests/sim/sim_interface.h"
#include "tests/sim/sim_video_mode_registers.h"

namespace capture_test {

using namespace Quilvex2;
using namespace std::chrono_literals;

// The register bases a connect computes from the standard command base.
using iso_test::kCommandBase;
using iso_test::kFrameInfo;
using iso_test::kIsoEnable;
using iso_test::kRegisterSpaceBase;
constexpr uint32_t kBayerTileMapping = 0x1040;

enum class Bus { Ieee1394a, Ieee1394b, Usb2, Usb3 };

inline const char* BusName(Bus bus)
{
    switch (bus) {
    case Bus::Ieee1394a:
        return "IEEE 1394a";
    case Bus::Ieee1394b:
        return "IEEE 1394b";
    case Bus::Usb2:
        return "USB 2";
    case Bus::Usb3:
        return "USB 3";
    }
    return "?";
}

/// The USB adapter class over a simulated interface: register access and
/// the stream go to the simulated camera; the bus it reports is USB 2 or USB
/// 3. No USB layer exists yet to stand behind the adapter.
class SimUsbInterface final : public UsbInterface {
public:
    SimUsbInterface(std::shared_ptr<sim::SimInterface> sim, InterfaceType type)
        : UsbInterface(static_cast<HALUsbDevice>(static_cast<void*>(&handle_))),
          sim_(std::move(sim)), type_(type)
    {}

    HALError GetAsyncTimeoutRetries(unsigned* timeout, unsigned* retries) override
    {
        return sim_->GetAsyncTimeoutRetries(timeout, retries);
    }
    HALError SetAsyncTimeoutRetries(unsigned timeout, unsigned retries) override
    {
        return sim_->SetAsyncTimeoutRetries(timeout, retries);
    }
    HALError WriteQuadlet(uint64_t low, uint16_t high, unsigned value, bool broadcast) override
    {
        return sim_->WriteQuadlet(low, high, value, broadcast);
    }
    HALError ReadQuadlet(uint64_t low, uint16_t high, unsigned* value) override
    {
        return sim_->ReadQuadlet(low, high, value);
    }
    HALError WriteBlock(uint64_t low, uint16_t high, const unsigned* data, unsigned n) override
    {
        return sim_->WriteBlock(low, high, data, n);
    }
    HALError ReadBlock(uint64_t low, uint16_t high, unsigned* data, unsigned n) override
    {
        return sim_->ReadBlock(low, high, data, n);
    }
    HALError InitializeIso(const HALIsoSettings* settings, HALStreamStopCallback stopCallback,
                           const std::weak_ptr<Iso>& stopContext) override
    {
        return sim_->InitializeIso(settings, stopCallback, stopContext);
    }
    HALError CleanupIso(HALIsoSettings settings) override { return sim_->CleanupIso(settings); }
    HALError StartIso(HALBufferArray* buffers, HALBufferCallback callback, void* data) override
    {
        return sim_->StartIso(buffers, callback, data);
    }
    HALError FlushIso() override { return sim_->FlushIso(); }
    HALError StopIso() override { return sim_->StopIso(); }
    HALError QueueBuffer(HALBuffer* buffer) override { return sim_->QueueBuffer(buffer); }
    HALError GetDriverType(unsigned* code) override { return sim_->GetDriverType(code); }
    HALError NotifyIsoStop(bool inProgress) override { return sim_->NotifyIsoStop(inProgress); }
    HALError SetBandwidthAllocation(bool on) override { return sim_->SetBandwidthAllocation(on); }
    HALError GetBandwidthAllocation(bool* on) override { return sim_->GetBandwidthAllocation(on); }
    HALError GetMaxBusSpeed(unsigned* speed) override { return sim_->GetMaxBusSpeed(speed); }
    InterfaceType GetInterfaceType() override { return type_; }
    bool UsesMultipleTransfers() override { return sim_->UsesMultipleTransfers(); }

private:
    // Stands for the layer's device handle, which is never handed to the layer.
    int handle_ = 0;
    std::shared_ptr<sim::SimInterface> sim_;
    InterfaceType type_;
};

/// An IIDC camera object bound to an access object without the bus master's
/// search, with a window on its stream engine.
class BoundCamera : public IidcCameraInternal {
public:
    void Bind(std::shared_ptr<HardwareInterface> hardwareInterface, uint32_t serialNumber)
    {
        SetAllIO(std::move(hardwareInterface), kCommandBase, kRegisterSpaceBase);
        MarkConnected(serialNumber);
    }
    Iso& Engine() { return *iso_; }
};

class CaptureTest : public ::testing::Test {
protected:
    /// Binds a camera on `bus` to the simulated camera; a 640 x 480 Mono8
    /// camera at 15 frames per second unless the test changes its registers.
    void Attach(Bus bus)
    {
        sim::DefineVideoModeRegisters(model);
        model.DefineRegister(model.Command(kFrameInfo), sim::RegisterBits{});
        sim::SimInterfaceOptions options;
        options.bus = bus == Bus::Usb2 || bus == Bus::Usb3 ? kHalBusUsb : kHalBus1394;
        options.framePeriodUs = 2000;
        options.phyPorts = phyPorts;
        sim = std::make_shared<sim::SimInterface>(model, options);
        if (bus == Bus::Ieee1394b) {
            sim::SimAnswerOverrides overrides;
            overrides.speedCode = kHalSpeedS800;
            sim->SetAnswerOverrides(overrides);
        }
        std::shared_ptr<HardwareInterface> access = sim;
        if (bus == Bus::Usb2 || bus == Bus::Usb3) {
            access = std::make_shared<SimUsbInterface>(sim, bus == Bus::Usb2 ? InterfaceType::Usb2
                                                                             : InterfaceType::Usb3);
        }
        camera = std::make_shared<BoundCamera>();
        camera->Bind(access, model.Identity().serialNumber);
    }

    void TearDown() override
    {
        camera.reset();
        sim.reset();
    }

    /// Selects a fixed video mode and frame rate in the camera's registers.
    void SelectFixedMode(uint32_t format, uint32_t mode, uint32_t rate)
    {
        model.Poke(model.Command(iidc::kCurrentVideoFormat), format << 29);
        model.Poke(model.Command(iidc::kCurrentVideoMode), mode << 29);
        model.Poke(model.Command(iidc::kCurrentFrameRate), rate << 29);
    }

    /// Selects Format 7 mode 0 with a region, a coding and the packet size in use.
    void SelectFormat7(uint32_t width, uint32_t height, uint32_t coding, uint32_t packetSize)
    {
        const uint64_t block = sim::Format7BlockAddress(sim::VideoModeRegisterOptions(), 0);
        model.Poke(model.Command(iidc::kCurrentVideoFormat), iidc::kFormat7 << 29);
        model.Poke(model.Command(iidc::kCurrentVideoMode), 0);
        model.Poke(block + iidc::kFormat7ImageSize, (width << 16) | height);
        model.Poke(block + iidc::kFormat7ColorCodingId, coding << 24);
        const uint32_t recommended = model.Peek(block + iidc::kFormat7BytePerPacket) & 0xFFFF;
        model.Poke(block + iidc::kFormat7BytePerPacket, (packetSize << 16) | recommended);
    }

    /// Retrieves `count` images; each must be the simulated camera's frame
    /// with the counter it carries, and the counters must rise.
    void ExpectFrames(int count)
    {
        ASSERT_EQ(camera->Engine().SetGrabTimeout(5000), ErrorType::Ok);
        sim::ExpectSimFrames(*camera, model, count);
    }

    /// The values written to a command register, in order.
    std::vector<uint32_t> WritesOf(uint32_t offset) const
    {
        std::vector<uint32_t> values;
        for (const sim::Access& access : model.Trace()) {
            if (access.kind == sim::AccessKind::WriteQuadlet &&
                access.address == model.Command(offset) && access.answer == sim::Answer::Ok) {
                values.push_back(access.firstValue);
            }
        }
        return values;
    }

    // Keeps one bus master for the whole test, so that the generation the
    // camera was bound at stays the one it checks against.
    BusMasterReference master;
    /// The PHY ports of the camera's node the next Attach gives an IEEE 1394 camera.
    std::vector<std::optional<unsigned>> phyPorts;
    sim::SimCamera model;
    std::shared_ptr<sim::SimInterface> sim;
    std::shared_ptr<BoundCamera> camera;
};

}  // namespace capture_test
