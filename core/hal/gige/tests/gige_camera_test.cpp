#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/hal/gige/tests/gige_fixture.h"

namespace {

using namespace gige_test;
using Clock = std::chrono::steady_clock;

std::vector<double> HeartbeatGapsMs(const std::vector<Quilvex2::sim::GvcpLogEntry>& log)
{
    std::vector<double> gaps;
    const Quilvex2::sim::GvcpLogEntry* last = nullptr;
    for (const auto& entry : log) {
        if (entry.command != 0x0080 || entry.firstAddress != 0x0938) {
            continue;
        }
        if (last != nullptr) {
            gaps.push_back(
                std::chrono::duration<double, std::milli>(entry.time - last->time).count());
        }
        last = &entry;
    }
    return gaps;
}

double MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

using GigECamera = GigECameraTest;

TEST_F(GigECamera, HeartbeatReadsAtAThirdOfTheCameraTimeout)
{
    model.Poke(0x0938, 300);  // 300 ms: a read every 100 ms
    ASSERT_EQ(HAL_GigEEnableHeartbeat(record.get(), true), kHalSuccess);
    ASSERT_EQ(HAL_GigEEnableHeartbeat(record.get(), true), kHalSuccess);  // still one thread
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ASSERT_EQ(HAL_GigEEnableHeartbeat(record.get(), false), kHalSuccess);
    auto gaps = HeartbeatGapsMs(server->Log());
    ASSERT_GE(gaps.size(), 5u);
    ASSERT_LE(gaps.size(), 11u) << "a second thread would double the reads";
    for (double gap : gaps) {
        EXPECT_GE(gap, 95.0);
    }
    // A busy machine can delay a single read; the middle gap still shows
    // the period (a third of the time-out, not a half).
    std::sort(gaps.begin(), gaps.end());
    EXPECT_LT(gaps[gaps.size() / 2], 140.0);
    const size_t reads = server->Log().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(server->Log().size(), reads) << "no read after the heartbeat stopped";
    EXPECT_EQ(HAL_GigEEnableHeartbeat(record.get(), false), kHalSuccess);
    EXPECT_EQ(HAL_GigEEnableHeartbeat(nullptr, true), kHalFailure);
}

TEST_F(GigECamera, HeartbeatStopsPromptlyWhateverItsPeriod)
{
    // A 60 s camera time-out makes the thread sleep 20 s between reads;
    // stopping and freeing the record wake it at once.
    model.Poke(0x0938, 60000);
    ASSERT_EQ(HAL_GigEEnableHeartbeat(record.get(), true), kHalSuccess);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto start = Clock::now();
    ASSERT_EQ(HAL_GigEEnableHeartbeat(record.get(), false), kHalSuccess);
    // Far below the 20 s sleep, with room for a busy machine.
    EXPECT_LT(MillisecondsSince(start), 2000.0);

    ASSERT_EQ(HAL_GigEEnableHeartbeat(record.get(), true), kHalSuccess);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto freeing = Clock::now();
    EXPECT_EQ(HAL_GigEFreeCamera(record.release()), kHalSuccess);
    EXPECT_LT(MillisecondsSince(freeing), 2000.0);
    EXPECT_EQ(HAL_GigEFreeCamera(nullptr), kHalSuccess);
}

TEST_F(GigECamera, HeartbeatReadsBackToBackWhenTheTimeoutIsTiny)
{
    model.Poke(0x0938, 1);
    ASSERT_EQ(HAL_GigEEnableHeartbeat(record.get(), true), kHalSuccess);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(HAL_GigEEnableHeartbeat(record.get(), false), kHalSuccess);
    EXPECT_GT(HeartbeatGapsMs(server->Log()).size(), 20u);
}

/// The bus events one registration hears, with a wait for the next.
class HeardBusEvents {
public:
    HeardBusEvents()
    {
        EXPECT_EQ(HAL_GigERegisterBusEvents(&registration_, &OnEvent, this), kHalSuccess);
        EXPECT_NE(registration_, nullptr);
    }
    ~HeardBusEvents() { Deregister(); }

    void Deregister()
    {
        EXPECT_EQ(HAL_GigEDeregisterBusEvents(registration_), kHalSuccess);
        registration_ = nullptr;
    }

    /// Waits up to ten seconds (a hang, not a speed) for `count` events in all.
    bool WaitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return heard_.wait_for(lock, std::chrono::seconds(10),
                               [&] { return events_.size() >= count; });
    }

    struct Event {
        int type;
        unsigned bus;
        int id1;
        int id2;
    };
    std::vector<Event> Events()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    static void OnEvent(int type, void* context, unsigned bus, int id1, int id2)
    {
        auto* self = static_cast<HeardBusEvents*>(context);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->events_.push_back({type, bus, id1, id2});
        self->heard_.notify_all();
    }

    void* registration_ = nullptr;
    std::mutex mutex_;
    std::condition_variable heard_;
    std::vector<Event> events_;
};

// A camera that leaves its heartbeat unanswered past its heartbeat time-out
// has dropped this host's control: the layer raises one bus event for the
// GigE bus per loss, and register access stops waiting out time-outs until
// the camera answers again.
TEST_F(GigECamera, HeartbeatUnansweredPastTheTimeoutRaisesOneBusEventPerLoss)
{
    ShortWaits(50000, 3);     // a read that finds no camera gives up after 200 ms
    model.Poke(0x0938, 300);  // read every 100 ms
    HeardBusEvents kept;
    HeardBusEvents dropped;
    ASSERT_EQ(HAL_GigEEnableHeartbeat(record.get(), true), kHalSuccess);
    // Answered for more than twice its time-out: nothing to report.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_TRUE(kept.Events().empty());
    EXPECT_FALSE(HAL_GigEIsControlLost(record.get()));
    uint32_t value = 0;
    EXPECT_EQ(HAL_GvcpReadRegister(record.get(), 0x0938, &value), kHalSuccess);

    server->SetVanished(true);
    ASSERT_TRUE(kept.WaitFor(1)) << "the loss was never reported";
    ASSERT_TRUE(dropped.WaitFor(1));
    const auto event = kept.Events().front();
    EXPECT_EQ(event.type, kHalBusReset);
    EXPECT_EQ(event.bus, static_cast<unsigned>(kHalBusGigE));
    EXPECT_EQ(event.id1, 0);  // the whole bus
    EXPECT_EQ(event.id2, 0);
    EXPECT_TRUE(HAL_GigEIsControlLost(record.get()));
    // Answered at once, not after a time-out and its retries (11).
    const uint32_t values[2] = {1, 2};
    uint8_t bytes[8] = {};
    EXPECT_EQ(HAL_GvcpReadRegister(record.get(), 0x0938, &value), kHalNoDevice);
    EXPECT_EQ(HAL_GvcpWriteRegister(record.get(), 0x0D00, values), kHalNoDevice);
    EXPECT_EQ(HAL_GvcpWriteRegisterBlock(record.get(), 0x0D00, values, 2), kHalNoDevice);
    EXPECT_EQ(HAL_GvcpReadMemory(record.get(), 0x0D00, bytes, 2), kHalNoDevice);
    EXPECT_EQ(HAL_GigEReadQuadlet(record.get(), kShutterControl, kCameraSpace, &value),
              kHalNoDevice);
    EXPECT_EQ(HAL_GigEWriteQuadlet(record.get(), kRomStart, kCameraSpace, 0), kHalNoDevice);

    // Still gone a while later: the same loss is not reported again.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(kept.Events().size(), 1u);
    dropped.Deregister();

    // Back: its heartbeat is answered and register access works again.
    server->SetVanished(false);
    const auto back = Clock::now() + std::chrono::seconds(10);
    while (HAL_GigEIsControlLost(record.get()) && Clock::now() < back) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(HAL_GigEIsControlLost(record.get()));
    EXPECT_EQ(HAL_GvcpReadRegister(record.get(), 0x0938, &value), kHalSuccess);
    EXPECT_EQ(value, 300u);

    // A second loss is a second event, heard only by the registration left.
    server->SetVanished(true);
    ASSERT_TRUE(kept.WaitFor(2));
    EXPECT_EQ(kept.Events().size(), 2u);
    EXPECT_EQ(dropped.Events().size(), 1u);

    // With the heartbeat off nothing would tell the camera's return: access
    // is tried again (and times out while the camera stays away).
    EXPECT_EQ(HAL_GigEEnableHeartbeat(record.get(), false), kHalSuccess);
    EXPECT_FALSE(HAL_GigEIsControlLost(record.get()));
    EXPECT_EQ(HAL_GvcpReadRegister(record.get(), 0x0938, &value), kHalTimeout);
}

TEST_F(GigECamera, ConfigurationRomWalkGivesNamesSizesAndVersions)
{
    uint32_t base = 0, vendorId = 0, serial = 0, unitSw = 0, unitSubSw = 0;
    uint32_t vendorSize = 0, modelSize = 0;
    // Sizes only.
    ASSERT_EQ(HAL_GigEGetConfigInfo(record.get(), &base, &vendorId, &serial, &unitSw, &unitSubSw,
                                    nullptr, nullptr, &vendorSize, &modelSize),
              kHalSuccess);
    const auto& identity = model.Identity();
    EXPECT_EQ(vendorSize, 4 * ((identity.vendorName.size() + 3) / 4) + 1);
    EXPECT_EQ(modelSize, 4 * ((identity.modelName.size() + 3) / 4) + 1);

    // Too small a buffer learns its size.
    char vendor[64] = {};
    char modelName[64] = {};
    uint32_t small = 4;
    EXPECT_EQ(HAL_GigEGetConfigInfo(record.get(), &base, &vendorId, &serial, &unitSw, &unitSubSw,
                                    vendor, modelName, &small, &modelSize),
              kHalTransferFailure);
    EXPECT_EQ(small, vendorSize);

    vendorSize = sizeof vendor;
    modelSize = sizeof modelName;
    ASSERT_EQ(HAL_GigEGetConfigInfo(record.get(), &base, &vendorId, &serial, &unitSw, &unitSubSw,
                                    vendor, modelName, &vendorSize, &modelSize),
              kHalSuccess);
    EXPECT_EQ(std::string(vendor), identity.vendorName);
    EXPECT_EQ(vendorSize, identity.vendorName.size());
    EXPECT_EQ(std::string(modelName), identity.modelName);
    EXPECT_EQ(modelSize, identity.modelName.size());
    EXPECT_EQ(serial, identity.serialNumber);
    EXPECT_EQ(base,
              static_cast<uint32_t>(identity.commandBase & 0xFFFFFFFF) - iidc::kRegisterSpaceBase);
    EXPECT_EQ(unitSw, identity.unitSoftwareVersion);
    EXPECT_EQ(unitSubSw, identity.unitSubSoftwareVersion);
    EXPECT_EQ(HAL_GigEGetConfigInfo(record.get(), nullptr, &vendorId, &serial, &unitSw, &unitSubSw,
                                    vendor, modelName, &vendorSize, &modelSize),
              kHalInvalidArgument);
}

// The vendor-name leaf of the model's ROM (found as the walk finds it).
uint64_t VendorLeaf(Quilvex2::sim::SimCamera& model)
{
    const uint64_t rom = CameraAddress(kRomStart);
    const uint64_t dependent = rom + 4 * 14;  // the model's unit-dependent directory
    for (int i = 1; i <= 4; ++i) {
        const iidc::RomEntry entry = iidc::DecodeEntry(0, model.Peek(dependent + 4 * i));
        if (entry.key == iidc::kKeyVendorNameLeaf) {
            return dependent + 4 * i + 4 * entry.value;
        }
    }
    return 0;
}

TEST_F(GigECamera, LeafLengthsBelowTwoHoldNoText)
{
    const uint64_t leaf = VendorLeaf(model);
    ASSERT_NE(leaf, 0u);
    for (uint32_t length : {0u, 1u}) {
        model.Poke(leaf, length << 16);
        uint32_t base = 0, vendorId = 0, serial = 0, unitSw = 0, unitSubSw = 0;
        uint32_t vendorSize = 0, modelSize = 0;
        EXPECT_EQ(HAL_GigEGetConfigInfo(record.get(), &base, &vendorId, &serial, &unitSw,
                                        &unitSubSw, nullptr, nullptr, &vendorSize, &modelSize),
                  kHalTransferFailure)
            << "length " << length;
        EXPECT_EQ(vendorSize, 0u) << "no size from an empty leaf";
    }
}

TEST_F(GigECamera, PacketSizeComesFromScps0WithinItsLimits)
{
    struct Case {
        uint32_t scps;
        uint32_t expected;
    };
    const Case cases[] = {
        {0x40000000 | 576, 576}, {0xFFFF0000 | 576, 576}, {9000, 9000}, {9001, 8004}, {575, 8004}};
    for (const Case& c : cases) {
        model.Poke(0x0D04, c.scps);
        uint32_t size = 0;
        ASSERT_EQ(HAL_GigEGetPacketSize(record.get(), &size), kHalSuccess);
        EXPECT_EQ(size, c.expected) << std::hex << c.scps;
    }
    record->controlReady = false;
    uint32_t size = 0;
    ASSERT_EQ(HAL_GigEGetPacketSize(record.get(), &size), kHalSuccess);
    EXPECT_EQ(size, 8004u);
}

TEST_F(GigECamera, PacketSizeDiscoveryFindsTheLargestSizeThePathPasses)
{
    if (!InPrivateNetwork()) {
        GTEST_SKIP() << "changes the loopback MTU: only inside a private network namespace";
    }
    // A path of 8000 bytes: the 9000-byte test packet cannot pass, 7000 can.
    ASSERT_TRUE(SetMtu("lo", 8000));
    GigELayerSettings settings = HAL_GigEGetLayerSettings();
    const GigELayerSettings saved = settings;
    settings.testPacketTimeoutUs = 100000;
    HAL_GigESetLayerSettings(settings);
    const uint32_t before = model.Peek(0x0D04);
    uint32_t size = 0;
    EXPECT_EQ(HAL_GigEDiscoverPacketSize(record.get(), &size), kHalSuccess);
    EXPECT_EQ(size, 7000u);
    EXPECT_EQ(model.Peek(0x0D04), before) << "SCPS0 is put back";
    EXPECT_EQ(model.Peek(0x0D18), 0x7F000001u) << "test packets go to the host";
    EXPECT_GE(model.Peek(0x0D00), kFirstStreamPort);
    EXPECT_EQ(record->stream.testSocket.Fd(), -1);

    ASSERT_TRUE(SetMtu("lo", 65536));
    EXPECT_EQ(HAL_GigEDiscoverPacketSize(record.get(), &size), kHalSuccess);
    EXPECT_EQ(size, 9000u);
    HAL_GigESetLayerSettings(saved);

    record->updaterMode = true;
    EXPECT_EQ(HAL_GigEDiscoverPacketSize(record.get(), &size), kHalNotAvailable);
    EXPECT_EQ(size, 0u);
}

TEST_F(GigECamera, QueriesFollowTheControlChannel)
{
    uint8_t state = 9;
    uint32_t port = 9, address = 9;
    ASSERT_EQ(HAL_GigEGetConnectionState(record.get(), &state), kHalSuccess);
    EXPECT_EQ(state, 0);
    ASSERT_EQ(HAL_GigEGetLocalIPAddress(record.get(), &address), kHalSuccess);
    EXPECT_EQ(address, 0x7F000001u);
    ASSERT_EQ(HAL_GigEGetIPAddress(record.get(), &address), kHalSuccess);
    EXPECT_EQ(address, 0x7F000001u);
    record->controlReady = false;
    ASSERT_EQ(HAL_GigEGetConnectionState(record.get(), &state), kHalSuccess);
    EXPECT_EQ(state, 1);
    ASSERT_EQ(HAL_GigEGetLocalPort(record.get(), &port), kHalSuccess);
    EXPECT_EQ(port, 0u);
    ASSERT_EQ(HAL_GigEGetLocalIPAddress(record.get(), &address), kHalSuccess);
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(HAL_GigEGetConnectionState(record.get(), nullptr), kHalInvalidArgument);
    uint32_t code = 0;
    EXPECT_EQ(HAL_GigEGetDriverType(record.get(), &code), kHalSuccess);
    EXPECT_EQ(code, 9u);
}

}  // namespace
