#include <chrono>
#include <cstring>
#include <thread>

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
    std::this_thread::sleep_for(std::chrono::milliseconds(560));
    ASSERT_EQ(HAL_GigEEnableHeartbeat(record.get(), false), kHalSuccess);
    const auto gaps = HeartbeatGapsMs(server->Log());
    ASSERT_GE(gaps.size(), 4u);
    ASSERT_LE(gaps.size(), 6u) << "a second thread would double the reads";
    for (double gap : gaps) {
        EXPECT_GE(gap, 95.0);
        EXPECT_LT(gap, 180.0);
    }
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
    EXPECT_LT(MillisecondsSince(start), 100.0);

    ASSERT_EQ(HAL_GigEEnableHeartbeat(record.get(), true), kHalSuccess);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto freeing = Clock::now();
    EXPECT_EQ(HAL_GigEFreeCamera(record.release()), kHalSuccess);
    EXPECT_LT(MillisecondsSince(freeing), 100.0);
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
