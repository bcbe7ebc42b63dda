// The feature objects over a real bus: the GigE adapter against the
// simulated camera over loopback, in a private network namespace. The
// control registers lie in the command block a GigE camera serves over GVCP;
// the absolute-value blocks lie outside it and go by the maker's register
// protocol, so one absolute setting crosses both routes.
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "core/features/property_manager.h"
#include "core/hal/adapters/gige_interface.h"
#include "core/hal/gige/gvcp_packet.h"
#include "core/hal/gige/tests/gige_fixture.h"
#include "tests/sim/sim_feature_registers.h"

namespace gige_test {
namespace {

using Quilvex2::ErrorType;

// The shutter's place in two lists: the absolute-value table, where each entry takes 4 bytes, and
// the simulator's set of absolute blocks.
constexpr uint32_t kShutterIndex = 7;

// Puts the adapter and the property object on the simulated camera for one test. The fixture keeps
// its own pointer in hw so that it can still close the adapter after properties has let go of it.
class FeaturesOverGigE : public GigECameraTest {
protected:
    void SetUp() override
    {
        // The skip returns from SetUp here, so hw stays null. TearDown still runs after a skip and
        // has to cope with that.
        if (!InPrivateNetwork()) {
            GTEST_SKIP() << "needs a private network namespace";
        }
        GigECameraTest::SetUp();
        Quilvex2::sim::DefineFeatureRegisters(model);
        ShortWaits();
        hw = std::make_shared<Quilvex2::GigEInterface>(record.release());
        properties.SetIO(hw, iidc::kGigECommandBase, iidc::kRegisterSpaceBase);
        // Cleared last, because the tests count accesses and commands from zero and must not see
        // those made during setup.
        model.ClearTrace();
        server->ClearLog();
    }

    void TearDown() override
    {
        properties.ReleaseIO();
        if (hw) {
            hw->Close();
        }
    }

    std::shared_ptr<Quilvex2::GigEInterface> hw;
    Quilvex2::PropertyManager properties;
};

TEST_F(FeaturesOverGigE, AbsoluteShutterCrossesBothRoutesInOrder)
{
    Quilvex2::Property shutter{};
    shutter.type = Quilvex2::SHUTTER;
    shutter.absControl = true;
    shutter.onOff = true;
    shutter.absValue = 20.0F;  // milliseconds: the camera holds seconds
    ASSERT_EQ(properties.SetProperty(&shutter), ErrorType::Ok);

    const uint64_t control = CameraAddress(kShutterControl);
    // The third access goes to this entry, 4 * 7 = 28 bytes into the table, and the fourth to the
    // value inside the absolute block.
    const uint64_t offset =
        CameraAddress(iidc::kGigECommandBase + iidc::kAbsoluteValueInquiry + 4 * kShutterIndex);
    const uint64_t value =
        Quilvex2::sim::AbsoluteBlockAddress(kShutterIndex) + iidc::kAbsoluteValue;
    const std::vector<Quilvex2::sim::Access> trace = model.Trace();
    ASSERT_EQ(trace.size(), 4u);
    EXPECT_EQ(trace[0].address, control);
    EXPECT_EQ(trace[1].address, control);
    EXPECT_EQ(trace[1].kind, Quilvex2::sim::AccessKind::WriteQuadlet);
    EXPECT_NE(trace[1].firstValue & (1u << 30), 0u);
    EXPECT_EQ(trace[2].address, offset);
    EXPECT_EQ(trace[3].address, value);
    // 20 ms is divided by 1000 on the way out, so the register holds the bits of 0.02F.
    // GetProperty multiplies back and must give 20 again.
    EXPECT_EQ(model.Peek(value), iidc::FloatBits(20.0F / 1000.0F));

    // Three GVCP commands for the command block; the block outside it took
    // the other route.
    const std::vector<Quilvex2::sim::GvcpLogEntry> log = server->Log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].command, Quilvex2::gige::gvcp::kReadRegCommand);
    EXPECT_EQ(log[1].command, Quilvex2::gige::gvcp::kWriteRegCommand);
    EXPECT_EQ(log[1].firstAddress, kShutterControl);
    for (const Quilvex2::sim::GvcpLogEntry& entry : log) {
        EXPECT_NE(entry.firstAddress, static_cast<uint32_t>(value));
    }

    Quilvex2::Property back{};
    back.type = Quilvex2::SHUTTER;
    ASSERT_EQ(properties.GetProperty(&back), ErrorType::Ok);
    EXPECT_TRUE(back.absControl);
    EXPECT_FLOAT_EQ(back.absValue, 20.0F);

    Quilvex2::PropertyInfo info{};
    info.type = Quilvex2::SHUTTER;
    ASSERT_EQ(properties.GetPropertyInfo(&info), ErrorType::Ok);
    EXPECT_EQ(info.absMax, Quilvex2::sim::kAbsoluteMaximum * 1000.0F);
    EXPECT_STREQ(info.pUnits, "Milliseconds");
}

TEST_F(FeaturesOverGigE, RegisterTimeOutReachesTheCallerAsATimeOutCause)
{
    model.SetAddressFault(CameraAddress(kShutterControl), Quilvex2::sim::Answer::Timeout);
    Quilvex2::Property shutter{};
    shutter.type = Quilvex2::SHUTTER;
    // The fault sits on the shutter's control register. The outer error names the failed read, the
    // cause keeps what went wrong underneath, and the failure count goes up by one.
    const Quilvex2::Error error = properties.GetProperty(&shutter);
    EXPECT_EQ(error.GetType(), ErrorType::RegisterReadFailed);
    EXPECT_NE(error.GetCause().GetType(), ErrorType::Ok);
    EXPECT_EQ(properties.GetReadFailureCount(), 1u);
}

TEST_F(FeaturesOverGigE, GvcpRegisterAccessThroughTheRegisterObject)
{
    ASSERT_EQ(hw->GetInterfaceType(), Quilvex2::InterfaceType::GigE);
    uint32_t value = 0;
    ASSERT_EQ(properties.WriteGVCPRegister(kShutterControl, 0x82000055), ErrorType::Ok);
    ASSERT_EQ(properties.ReadGVCPRegister(kShutterControl, &value), ErrorType::Ok);
    // Only the low 12 bits are compared with what was written: 0x055 out of 0x82000055.
    EXPECT_EQ(value & 0xFFF, 0x55u);
    std::vector<uint32_t> block(4);
    // Offset 0x81C is 0x800 + 4 * 7, the shutter's control register again, so this one-quadlet
    // block read must return the same word as the single read.
    ASSERT_EQ(properties.ReadGVCPRegisterBlock(iidc::kGigECommandBase + 0x81C, block.data(), 1),
              ErrorType::Ok);
    EXPECT_EQ(block[0], value);
}

}  // namespace
}  // namespace gige_test
