// Trigger, strobe and memory channels through the GigE adapter against the
// simulated camera over UDP (in a private network namespace): the command
// registers and the strobe block reach the camera through the adapter's
// register routing.
#include <memory>

#include <gtest/gtest.h>

#include "core/features/memory_channel.h"
#include "core/features/strobe.h"
#include "core/features/tests/control_fixture.h"
#include "core/features/trigger.h"
#include "core/hal/adapters/gige_interface.h"
#include "core/hal/gige/gige_camera.h"
#include "tests/sim/gige/sim_gige_camera.h"

namespace Quilvex2::control_test {
namespace {

using namespace iidc;

// Runs trigger, strobe and memory-channel operations through the GigE adapter against a simulated
// camera served on the loopback interface. The fixture starts the server, builds a camera record
// that points at it, hands the record to the adapter and connects the three feature objects to
// that one adapter. Tests then call a feature object and look at the model behind the server,
// either at its register contents or at its access trace.
constexpr uint32_t kLoopback = 0x7F000001;

class ControlOverGigE : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::DefineControlRegisters(model, options);
        sim::GigEIdentity identity;
        identity.ip = kLoopback;
        sim::GigEServeOptions serve;
        // Port 0 lets the system pick a free port, so the server must exist before its Port() can
        // go into the camera record.
        serve.port = 0;
        server = std::make_unique<sim::SimGigECamera>(model, identity, serve);
        GigECameraInfo_t* record = gige::GigECreateCamera(
            gige::Ipv4Endpoint(kLoopback, 0), gige::Ipv4Endpoint(kLoopback, server->Port()));
        ASSERT_NE(record, nullptr);
        // Set by hand before the adapter takes over the record.
        record->controlReady = true;
        interface = std::make_shared<GigEInterface>(record);
        for (IOBase* object : {static_cast<IOBase*>(&trigger), static_cast<IOBase*>(&strobe),
                               static_cast<IOBase*>(&memory)}) {
            object->SetIO(interface, kGigECommandBase, kRegisterSpaceBase);
        }
        model.ClearTrace();
    }

    // The adapter frees the camera record when it is closed.
    void TearDown() override
    {
        // GoogleTest runs TearDown even when the assertion in SetUp has failed, and then no
        // interface exists.
        if (interface) {
            interface->Close();
        }
    }

    sim::ControlRegisterOptions options;
    sim::SimCamera model;
    // The server works on model itself, so it is declared after it and destroyed before it.
    std::unique_ptr<sim::SimGigECamera> server;
    std::shared_ptr<GigEInterface> interface;
    Trigger trigger;
    Strobe strobe;
    MemoryChannel memory;
};

TEST_F(ControlOverGigE, TriggerModeReachesTheCamera)
{
    ASSERT_EQ(interface->GetInterfaceType(), InterfaceType::GigE);
    const TriggerMode mode{true, 1, 2, 15, 0x123};
    EXPECT_EQ(trigger.SetTriggerMode(&mode, true), ErrorType::NotImplemented);
    EXPECT_TRUE(Steps(model).empty());

    ASSERT_EQ(trigger.SetTriggerMode(&mode), ErrorType::Ok);
    // Source 2 is direction bit 31 - 2 = 29. Setting the trigger clears that bit and leaves the
    // other pins as they were.
    EXPECT_EQ(model.Peek(model.Command(kPioDirection)), options.pioDirection & ~0x20000000u);
    // The parts add up to 0x975FA123: source 2 from bit 21, mode 15 from bit 16 and the parameter
    // in the low bits.
    EXPECT_EQ(Steps(model).back(),
              W(kTriggerMode, 0x80000000 | 0x14000000 | 0x00100000 | 0x0000A000 | 0x03000000 |
                                  (2u << 21) | (15u << 16) | 0x123));
    TriggerMode read{};
    ASSERT_EQ(trigger.GetTriggerMode(&read), ErrorType::Ok);
    EXPECT_EQ(read.source, 2u);
    EXPECT_EQ(read.mode, 15u);
    EXPECT_EQ(read.parameter, 0x123u);

    model.ClearTrace();
    ASSERT_EQ(trigger.FireSoftwareTrigger(), ErrorType::Ok);
    EXPECT_EQ(Steps(model), (std::vector<Step>{W(kSoftwareTrigger, 0x80000000)}));
}

TEST_F(ControlOverGigE, StrobeBlockIsFoundWhereTheCameraSays)
{
    StrobeInfo info{};
    info.source = 0;
    ASSERT_EQ(strobe.GetStrobeInfo(&info), ErrorType::Ok);
    EXPECT_TRUE(info.present);
    EXPECT_FLOAT_EQ(info.maxValue, kStrobeMaxMilliseconds);
    // Asking about a strobe source must not change a pin's direction.
    EXPECT_EQ(model.Peek(model.Command(kPioDirection)), options.pioDirection);

    const StrobeControl control{3, true, 0, 50.0f, 0.5f};
    ASSERT_EQ(strobe.SetStrobe(&control), ErrorType::Ok);
    // Each source has a four-byte control register, so source 3 is at offset 12.
    const uint64_t controlRegister = sim::StrobeBlockAddress(options) + kStrobeControl0 + 12;
    // The value is 0x86F20200: 50.0 arrives as 0xF20 from bit 12 and 0.5 as 0x200 in the low bits.
    EXPECT_EQ(model.Peek(controlRegister), 0x86000000u | (0xF20u << 12) | 0x200);
}

TEST_F(ControlOverGigE, MemoryChannelSaveWaitsForTheCamera)
{
    options.memorySaveReads = 3;
    // Defined again because the changed option has to reach the model.
    sim::DefineControlRegisters(model, options);
    model.ClearTrace();
    ASSERT_EQ(memory.SaveToMemoryChannel(2), ErrorType::Ok);
    EXPECT_EQ(model.Peek(model.Command(kMemorySaveChannel)), 0x20000000u);
    // The save returns only after a read of the register gives 0.
    EXPECT_EQ(Steps(model).back(), R(kMemorySave, 0));
    uint32_t count = 0;
    ASSERT_EQ(memory.GetMemoryChannelInfo(&count), ErrorType::Ok);
    EXPECT_EQ(count, 2u);
}

}  // namespace
}  // namespace Quilvex2::control_test
