// Bus events, self-IDs, bus speed, cycle timer, bus resets, the listed-node
// scan and the bandwidth flag.
#include <condition_variable>
#include <mutex>
#include <vector>

#include <endian.h>

#include "core/hal/ieee1394/tests/fake_bus_fixture.h"

namespace Quilvex2::sim {
namespace {

/// The callbacks one registration received.
struct Received {
    struct Call {
        int event;
        unsigned bus;
        int id1;
        int id2;
    };
    // Guards calls, which the event threads fill while the test thread waits.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Call> calls;

    // Static so that it fits the plain callback type; the object comes back through context. A
    // Received must therefore outlive its registration.
    static void Callback(int event, void* context, unsigned bus, int id1, int id2)
    {
        auto* self = static_cast<Received*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->calls.push_back({event, bus, id1, id2});
        self->changed.notify_all();
    }

    /// Waits (bounded, so a fault fails instead of hanging) for `count` calls.
    bool WaitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is checked under the lock before the first sleep, so calls that came
        // before the wait still count.
        return changed.wait_for(lock, std::chrono::seconds(10),
                                [&] { return calls.size() >= count; });
    }
};

using BusEvents = FakeBusTest;

TEST_F(BusEvents, EachPortReportsItsResetOnce)
{
    const int port0 = fake_.AddPort();
    const int port1 = fake_.AddPort();
    Received received;
    void* registration = nullptr;
    ASSERT_EQ(HAL_1394RegisterBusEvents(&registration, Received::Callback, &received), kHalSuccess);
    ASSERT_NE(registration, nullptr);
    EXPECT_EQ(fake_.OpenHandles(), 2u) << "one handle per port's event thread";
    fake_.BusReset(port0);
    fake_.BusReset(port1);
    ASSERT_TRUE(received.WaitFor(2));
    // Has to come before the checks below, which read calls without its mutex and so rely on the
    // event threads having ended.
    EXPECT_EQ(HAL_1394DeregisterBusEvents(registration), kHalSuccess);
    // WaitFor is content with two or more calls; this exact count is what catches a reset reported
    // twice.
    ASSERT_EQ(received.calls.size(), 2u);
    for (const auto& call : received.calls) {
        EXPECT_EQ(call.event, kHalBusReset);
        EXPECT_EQ(call.bus, kHalBus1394);
        EXPECT_EQ(call.id1, 0);
        EXPECT_EQ(call.id2, 0);
    }
    EXPECT_EQ(fake_.OpenHandles(), 0u);
}

TEST_F(BusEvents, NoPortGivesANullRegistrationWhichDeregistersQuietly)
{
    Received received;
    // Starts as a non-null pointer, so the null found afterwards must have been written by the
    // call.
    void* registration = &received;
    ASSERT_EQ(HAL_1394RegisterBusEvents(&registration, Received::Callback, &received), kHalSuccess);
    EXPECT_EQ(registration, nullptr);
    EXPECT_EQ(HAL_1394DeregisterBusEvents(nullptr), kHalSuccess);
    fake_.FailNewHandle(true);
    // A bus layer without ports is a success with nothing to watch, whereas a handle that cannot
    // be made is an error.
    EXPECT_EQ(HAL_1394RegisterBusEvents(&registration, Received::Callback, &received),
              kHalNoDevice);
}

TEST_F(BusEvents, FiredResetReachesTheWatchers)
{
    const int port = fake_.AddPort();
    fake_.AddCamera(port, MakeCamera(0x1));
    IEEE1394CameraInfo_t* camera = OnlyCamera();
    ASSERT_NE(camera, nullptr);
    Received received;
    void* registration = nullptr;
    ASSERT_EQ(HAL_1394RegisterBusEvents(&registration, Received::Callback, &received), kHalSuccess);
    // The reset is sent through the camera's handle but observed through the handles of the event
    // threads, so this covers the whole way round.
    ASSERT_EQ(HAL_1394FireBusReset(camera), kHalSuccess);
    EXPECT_TRUE(received.WaitFor(1));
    EXPECT_EQ(fake_.Generation(port), 1u);
    fake_.FailResetBus(true);
    EXPECT_EQ(HAL_1394FireBusReset(camera), kHalFailure);
    EXPECT_EQ(HAL_1394DeregisterBusEvents(registration), kHalSuccess);
}

TEST_F(BusEvents, MaxBusSpeedIsTheSlowerOfLocalNodeAndCamera)
{
    // The expected codes run from 0 for S100 to 3 for S800, and the smaller of the two speeds
    // wins. An unlisted camera counts as 2, so a local S800 gives min(3, 2) = 2 and a local S200
    // gives min(1, 2) = 1.
    struct Case {
        uint32_t local;
        uint32_t camera;
        bool cameraListed;
        uint32_t expected;
    };
    for (const Case& c : {Case{kFwS800, kFwS400, true, 2}, Case{kFwS400, kFwS100, true, 0},
                          Case{kFwS800, kFwS800, true, 3}, Case{kFwS800, kFwS100, false, 2},
                          Case{kFwS200, kFwS800, false, 1}}) {
        // Empties the bus so that each round has a single port, numbered 0 again, and a single
        // camera for OnlyCamera to find.
        fake_.Clear();
        FwNodeOptions local;
        local.speed = c.local;
        FwNodeOptions cameraOptions;
        cameraOptions.speed = c.camera;
        fake_.AddCamera(fake_.AddPort(local), MakeCamera(0x1), cameraOptions);
        IEEE1394CameraInfo_t* camera = OnlyCamera();
        ASSERT_NE(camera, nullptr);
        if (!c.cameraListed) {
            camera->node = 40;  // no self-ID of its own: counts as S400
        }
        // 99 is no speed code, so a call that succeeded without writing its result would fail the
        // check.
        uint32_t speed = 99;
        ASSERT_EQ(HAL_1394GetMaxBusSpeed(camera, &speed), kHalSuccess);
        EXPECT_EQ(speed, c.expected) << "local " << c.local << " camera " << c.camera;
    }
    // Reuses a record from the rounds above; the bus still holds the last round's port 0.
    IEEE1394CameraInfo_t* camera = records_.back();
    // The topology map is read from the local node, so the fault has to sit there and not on the
    // camera.
    fake_.SetNodeFault(0, fake_.LocalNode(0), FwFault::Timeout, 1);
    uint32_t speed = 0;
    EXPECT_EQ(HAL_1394GetMaxBusSpeed(camera, &speed), kHalIoFailure);
    // A map whose header claims more than the map's kilobyte is refused.
    fake_.SetTopologyMap(0, {0xFFFF0000, 0, 0x00010001, 0x807F4000});
    // The upper half of the header is the length: 0xFFFF claims 65535 quadlets to follow.
    EXPECT_EQ(HAL_1394GetMaxBusSpeed(camera, &speed), kHalIoFailure);
    // A full map is read; one claiming a single self-ID more, all of it
    // readable, is refused.
    for (const auto& [selfIds, expected] :
         {std::pair{kMaxSelfIds, kHalSuccess}, std::pair{kMaxSelfIds + 1, kHalIoFailure}}) {
        // Three quadlets come before the self-IDs: the header, the generation and the node and
        // self-ID counts.
        std::vector<uint32_t> map(3 + selfIds, 0x807F4000);
        // The length leaves out the header itself, so it is the self-IDs plus the two other
        // leading quadlets.
        map[0] = (selfIds + 2) << 16;
        map[1] = 0;
        // Both counts stay at 1 in either round, so the refusal of the larger map comes from the
        // length in its header.
        map[2] = 0x00010001;
        fake_.SetTopologyMap(0, map);
        EXPECT_EQ(HAL_1394GetMaxBusSpeed(camera, &speed), expected) << selfIds << " self-IDs";
    }
    IEEE1394CameraInfo_t noHandle;
    EXPECT_EQ(HAL_1394GetMaxBusSpeed(&noHandle, &speed), kHalNoDevice);
}

TEST_F(BusEvents, SelfIdsOfTwoCamerasOnOneBus)
{
    const int port = fake_.AddPort();
    fake_.AddCamera(port, MakeCamera(0x1));
    fake_.AddCamera(port, MakeCamera(0x2));
    const auto cameras = Cameras();
    ASSERT_EQ(cameras.size(), 2u);
    uint64_t node = 0, portNumber = 9, count = 0;
    // With a null data pointer the call only reports the count, which tells the caller how large a
    // buffer the second call needs.
    ASSERT_EQ(HAL_1394GetSelfIds(cameras[1], &node, &portNumber, &count, nullptr), kHalSuccess);
    EXPECT_EQ(node, 1u);
    EXPECT_EQ(portNumber, 0u);
    // Two cameras with ids 0 and 1, and the local node with id 2.
    ASSERT_EQ(count, 3u);
    uint32_t packets[3] = {};
    ASSERT_EQ(HAL_1394GetSelfIds(cameras[1], &node, &portNumber, &count,
                                 reinterpret_cast<uint8_t*>(packets)),
              kHalSuccess);
    for (uint32_t phy = 0; phy < 3; ++phy) {
        // The packets are handed over in bus byte order, so they must be converted before their
        // fields are taken out.
        const uint32_t packet = be32toh(packets[phy]);
        // Bits 24 to 29 hold the physical id, and the packets come in rising order of it.
        EXPECT_EQ((packet >> 24) & 0x3F, phy);
        // Bit 22 says that the node's link layer is active.
        EXPECT_TRUE(packet & (1u << 22));
    }
    // The null port pointer is refused although the other outputs are valid.
    EXPECT_EQ(HAL_1394GetSelfIds(cameras[1], &node, nullptr, &count, nullptr), kHalInvalidArgument);
}

TEST_F(BusEvents, CycleTimerIsLibrawsWord)
{
    const int port = fake_.AddPort();
    fake_.AddCamera(port, MakeCamera(0x1));
    IEEE1394CameraInfo_t* camera = OnlyCamera();
    ASSERT_NE(camera, nullptr);
    // The last argument holds the timer still, so that the word read back can be compared exactly.
    fake_.SetCycleTimer(port, 0xFE7FFBFF, true);  // 127 s, cycle 7999, offset 3071
    uint32_t cycleTimer = 0;
    ASSERT_EQ(HAL_1394ReadCycleTimer(camera, &cycleTimer), kHalSuccess);
    EXPECT_EQ(cycleTimer, 0xFE7FFBFFu);
    // A running timer moves on.
    fake_.SetCycleTimer(port, 0, false);
    uint32_t later = 0;
    // A running timer started at 0 may still read 0 the first time, so one read would not be a
    // reliable check.
    do {
        ASSERT_EQ(HAL_1394ReadCycleTimer(camera, &later), kHalSuccess);
    } while (later == 0);
    fake_.FailCycleTimer(true);
    EXPECT_EQ(HAL_1394ReadCycleTimer(camera, &cycleTimer), kHalFailure);
}

TEST_F(BusEvents, ScanNodesFindsOneListedNodeAndRefusesTwo)
{
    const int port = fake_.AddPort();
    fake_.AddCamera(port, MakeCamera(0x1));
    IEEE1394CameraInfo_t* camera = OnlyCamera();
    ASSERT_NE(camera, nullptr);
    // Starts as true, so the false below shows that the scan writes its answer even when it finds
    // nothing.
    bool found = true;
    EXPECT_EQ(HAL_1394ScanNodes(camera, &found), kHalSuccess);
    EXPECT_FALSE(found);
    fake_.AddNode(port, HostAdapterRom(0x0050F2, 0x10));
    EXPECT_EQ(HAL_1394ScanNodes(camera, &found), kHalSuccess);
    EXPECT_TRUE(found);
    fake_.AddNode(port, HostAdapterRom(0x081443, 0x11));
    // Two listed nodes are an error, yet found still reports true: a caller has to look at the
    // result code as well.
    EXPECT_EQ(HAL_1394ScanNodes(camera, &found), kHalFailure);
    EXPECT_TRUE(found);
    // The local node carries a listed value too, and is never looked at.
    fake_.Clear();
    const int alone = fake_.AddPort();
    fake_.SetLocalRom(alone, HostAdapterRom(0x000199, 0x12));
    IEEE1394CameraInfo_t adapter;
    // The scan needs only the port number; this record has no handle.
    adapter.port = static_cast<uint32_t>(alone);
    EXPECT_EQ(HAL_1394ScanNodes(&adapter, &found), kHalSuccess);
    EXPECT_FALSE(found);
}

TEST_F(BusEvents, BandwidthFlagIsKept)
{
    IEEE1394CameraInfo_t record;
    // The opposite of the stored value, so that the getter has to write it.
    bool on = true;
    EXPECT_EQ(HAL_1394SetBandwidthAllocation(&record, false), kHalSuccess);
    EXPECT_EQ(HAL_1394GetBandwidthAllocation(&record, &on), kHalSuccess);
    EXPECT_FALSE(on);
    EXPECT_EQ(HAL_1394SetBandwidthAllocation(nullptr, true), kHalInvalidArgument);
    EXPECT_EQ(HAL_1394GetBandwidthAllocation(&record, nullptr), kHalInvalidArgument);
}

}  // namespace
}  // namespace Quilvex2::sim
