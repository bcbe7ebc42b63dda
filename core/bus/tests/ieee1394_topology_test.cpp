// The topology the bus manager draws from the IEEE 1394 layer itself: the
// layer and the bus master over the fake libraw1394, two simulated cameras on
// one bus. GigE enumeration broadcasts, so each test runs in a private
// network namespace.
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "core/bus/tests/test_support.h"
#include "core/hal/ieee1394/ieee1394_internal.h"
#include "quilvex2/bus_manager.h"
#include "quilvex2/topology_node.h"
#include "tests/sim/ieee1394/fake_raw1394.h"

namespace Quilvex2 {
namespace {

using bus_test::Describe;

class Ieee1394Topology : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("QV2_IN_NETNS") == nullptr) {
            GTEST_SKIP() << "GigE enumeration broadcasts: only inside a private network namespace";
        }
        fake_.Clear();
    }
    void TearDown() override { fake_.Clear(); }

    sim::FakeRaw1394& fake_ = sim::FakeRaw1394::Get();
};

TEST_F(Ieee1394Topology, TwoCamerasOnOneBusAreDrawnFromTheirSelfIds)
{
    const int port = fake_.AddPort();
    sim::CameraIdentity first;
    first.serialNumber = 0x111;
    sim::CameraIdentity second;
    second.serialNumber = 0x222;
    fake_.AddCamera(port, std::make_shared<sim::SimCamera>(first));
    fake_.AddCamera(port, std::make_shared<sim::SimCamera>(second));

    BusManager manager;
    unsigned cameras = 0;
    ASSERT_EQ(manager.GetNumOfCameras(&cameras).GetType(), ErrorType::Ok);
    ASSERT_EQ(cameras, 2u);
    TopologyNode root;
    ASSERT_EQ(manager.GetTopology(&root).GetType(), ErrorType::Ok);
    // The adapter (node 2) is the root of the bus; camera 1 hangs below it
    // and camera 0 below that, each marked on its own node.
    EXPECT_EQ(Describe(root), "0:3(0:2,3(2:2,3,1(1:3,2,1*(0:2,1*))))");
    const TopologyNode bus = root.GetChild(0);
    EXPECT_EQ(bus.GetInterfaceType(), InterfaceType::Ieee1394);
    EXPECT_EQ(bus.GetChild(0).GetGuid(), MRXGuid());
    MRXGuid firstGuid;
    MRXGuid secondGuid;
    ASSERT_EQ(manager.GetCameraFromSerialNumber(0x111, &firstGuid).GetType(), ErrorType::Ok);
    ASSERT_EQ(manager.GetCameraFromSerialNumber(0x222, &secondGuid).GetType(), ErrorType::Ok);
    EXPECT_EQ(bus.GetChild(0).GetChild(0).GetGuid(), secondGuid);
    EXPECT_EQ(bus.GetChild(0).GetChild(0).GetChild(0).GetGuid(), firstGuid);
}

}  // namespace
}  // namespace Quilvex2
