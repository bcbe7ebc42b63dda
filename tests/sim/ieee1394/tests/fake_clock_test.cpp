// The fake's cycle clocks, timing-bus masters and correction blocks, read
// through the IEEE 1394 layer and its HardwareInterface as the library that
// keeps buses in step reads them.
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/hal/adapters/ieee1394_interface.h"
#include "core/hal/ieee1394/ieee1394_layer.h"
#include "core/hal/ieee1394/ieee1394_records.h"
#include "quilvex2/host_adapter_stats.h"
#include "tests/sim/ieee1394/fake_raw1394.h"
#include "tests/sim/sim_camera.h"

namespace Quilvex2::sim {
namespace {

int64_t TicksOf(uint32_t word)
{
    return int64_t{word >> 25} * kCycleTicksPerSecond + ((word >> 12) & 0x1FFF) * 3072 +
           (word & 0xFFF);
}

/// Forward distance from `from` to `to` on the 128-second circle.
int64_t Forward(uint32_t from, uint32_t to)
{
    return ((TicksOf(to) - TicksOf(from)) % kCycleWrapTicks + kCycleWrapTicks) % kCycleWrapTicks;
}

/// One camera on each of `ports` ports, enumerated through the layer.
class FakeClockTest : public ::testing::Test {
protected:
    void SetUp() override { fake_.Clear(); }

    void TearDown() override
    {
        for (auto& adapter : adapters_) {
            adapter->Close();
        }
        adapters_.clear();
        for (IEEE1394CameraInfo_t* record : records_) {
            HAL_1394CloseCamera(record);
        }
        records_.clear();
        EXPECT_EQ(fake_.OpenHandles(), 0u);
        fake_.Clear();
    }

    /// Adds `count` ports with a camera each; returns the camera records in
    /// port order.
    std::vector<IEEE1394CameraInfo_t*> CamerasOnPorts(int count)
    {
        for (int port = 0; port < count; ++port) {
            fake_.AddPort();
            CameraIdentity identity;
            identity.serialNumber = 0x100 + static_cast<uint32_t>(port);
            models_.push_back(std::make_shared<SimCamera>(identity));
            fake_.AddCamera(port, models_.back());
        }
        std::vector<IEEE1394CameraInfo_t*> slots(static_cast<size_t>(count) + 1, nullptr);
        uint64_t found = slots.size();
        EXPECT_EQ(HAL_1394GetCameras(slots.data(), &found), kHalSuccess);
        slots.resize(found);
        records_.insert(records_.end(), slots.begin(), slots.end());
        return slots;
    }

    /// The host adapters behind HardwareInterfaces, as the bus manager holds them.
    std::vector<IEEE1394Interface*> Adapters()
    {
        std::vector<IEEE1394CameraInfo_t*> slots(8, nullptr);
        uint64_t found = slots.size();
        EXPECT_EQ(HAL_1394GetDevices(slots.data(), &found), kHalSuccess);
        std::vector<IEEE1394Interface*> adapters;
        for (uint64_t i = 0; i < found; ++i) {
            adapters_.push_back(std::make_unique<IEEE1394Interface>(slots[i]));
            adapters.push_back(adapters_.back().get());
        }
        return adapters;
    }

    static uint32_t Read(IEEE1394CameraInfo_t* camera)
    {
        uint32_t word = 0;
        EXPECT_EQ(HAL_1394ReadCycleTimer(camera, &word), kHalSuccess);
        return word;
    }

    FakeRaw1394& fake_ = FakeRaw1394::Get();
    std::vector<std::shared_ptr<SimCamera>> models_;
    std::vector<IEEE1394CameraInfo_t*> records_;
    std::vector<std::unique_ptr<IEEE1394Interface>> adapters_;
};

TEST_F(FakeClockTest, TwentyPpmGains491TicksPerSecondOfBaseTime)
{
    const auto cameras = CamerasOnPorts(2);
    ASSERT_EQ(cameras.size(), 2u);
    fake_.SetClock(1, {0, 20.0, 0});
    // A pair is read back to back; a thread preempted between the two reads
    // for longer than the quiet time sees the base jump, so such a pair is
    // read again.
    const auto pair = [&](uint32_t* slow, uint32_t* fast) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            *slow = Read(cameras[0]);
            *fast = Read(cameras[1]);
            if (Forward(*slow, *fast) < kCycleQuietTicks) {
                return;
            }
        }
        ADD_FAILURE() << "no pair of reads came back to back";
    };
    uint32_t slow0 = 0;
    uint32_t fast0 = 0;
    pair(&slow0, &fast0);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    uint32_t slow1 = 0;
    uint32_t fast1 = 0;
    pair(&slow1, &fast1);

    // Port 0 runs at the base's own rate: its advance is the base time.
    const int64_t elapsed = Forward(slow0, slow1);
    EXPECT_GE(elapsed, kCycleTicksPerSecond);  // the base followed real time
    const int64_t gained = Forward(slow0, fast0) - Forward(slow1, fast1);
    const double gainPerSecond =
        static_cast<double>(-gained) * static_cast<double>(kCycleTicksPerSecond) / elapsed;
    EXPECT_NEAR(gainPerSecond, 491.52, 2.0);
}

TEST_F(FakeClockTest, BackToBackReadsAreEvenlySpacedAndPairExactly)
{
    const auto cameras = CamerasOnPorts(2);
    ASSERT_EQ(cameras.size(), 2u);
    constexpr int64_t kPhase = 5000;
    fake_.SetClock(0, {0, 20.0, 0});
    fake_.SetClock(1, {kPhase, 0.0, 0});
    // Pauses inside the reads (a slow sanitizer), each well under the quiet
    // time, change nothing: the base moves 4 us a read while real time moves
    // 100 us. A thread preempted for longer than the quiet time sees the base
    // follow real time, as it should; such a series is read again.
    for (const auto pause : {std::chrono::microseconds(0), std::chrono::microseconds(100)}) {
        SCOPED_TRACE(pause.count());
        uint32_t reads[9] = {};
        bool backToBack = false;
        for (int attempt = 0; attempt < 50 && !backToBack; ++attempt) {
            for (int i = 0; i < 9; ++i) {
                reads[i] = Read(cameras[static_cast<size_t>(i % 2)]);
                std::this_thread::sleep_for(pause);
            }
            backToBack = true;
            for (int i = 0; i + 2 < 9; ++i) {
                backToBack = backToBack && Forward(reads[i], reads[i + 2]) < kCycleQuietTicks;
            }
        }
        ASSERT_TRUE(backToBack) << "no series of reads came back to back";
        const int64_t first = Forward(reads[4], reads[6]);
        const int64_t second = Forward(reads[6], reads[8]);
        EXPECT_LE(std::abs(first - second), 1);
        EXPECT_NEAR(static_cast<double>(first), 2 * kCycleReadStepTicks, 1.0);
        // The midpoint of the port-1 reads around the middle port-0 read is
        // that read's moment on port 1's clock.
        const int64_t midpoint = TicksOf(reads[5]) + Forward(reads[5], reads[7]) / 2;
        const int64_t offset = midpoint - TicksOf(reads[6]);
        const int64_t base = fake_.TimeBaseTicks() - 2 * kCycleReadStepTicks;
        EXPECT_NEAR(static_cast<double>(offset),
                    static_cast<double>(fake_.ClockTicks(1, base) - fake_.ClockTicks(0, base)),
                    1.0);
    }
    // A longer pause: the clock follows real time instead of the read count.
    const uint32_t before = Read(cameras[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(Forward(before, Read(cameras[0])), 20 * kCycleTicksPerSecond / 1000);
}

TEST_F(FakeClockTest, PhaseJumpWrapAndJitterOfOneClock)
{
    const auto cameras = CamerasOnPorts(1);
    ASSERT_EQ(cameras.size(), 1u);
    // A negative phase reads just below the wrap.
    fake_.SetClock(0, {-1000000, 0.0, 0});
    uint32_t word = Read(cameras[0]);
    EXPECT_EQ(word, CycleTimerWord(fake_.ClockTicks(0, fake_.TimeBaseTicks())));
    EXPECT_EQ(word >> 25, 127u);

    fake_.JumpClock(0, 3 * kCycleTicksPerSecond);
    word = Read(cameras[0]);
    EXPECT_EQ(word, CycleTimerWord(fake_.ClockTicks(0, fake_.TimeBaseTicks())));
    EXPECT_EQ(word >> 25, 2u);

    constexpr uint32_t kJitter = 40;
    fake_.SetClock(0, {0, -15.0, kJitter});
    int64_t lowest = 0;
    int64_t highest = 0;
    for (int i = 0; i < 400; ++i) {
        const uint32_t jittered = Read(cameras[0]);
        const int64_t expected = fake_.ClockTicks(0, fake_.TimeBaseTicks());
        const int64_t deviation = Forward(CycleTimerWord(expected), jittered);
        const int64_t signedDeviation =
            deviation > kCycleWrapTicks / 2 ? deviation - kCycleWrapTicks : deviation;
        lowest = std::min(lowest, signedDeviation);
        highest = std::max(highest, signedDeviation);
    }
    EXPECT_GE(lowest, -static_cast<int64_t>(kJitter));
    EXPECT_LE(highest, static_cast<int64_t>(kJitter));
    // Both sides of the true value are reached: the jitter is not one-sided.
    EXPECT_LT(lowest, -static_cast<int64_t>(kJitter) / 2);
    EXPECT_GT(highest, static_cast<int64_t>(kJitter) / 2);
}

TEST_F(FakeClockTest, ScriptedAndFailingReadsTakeTheirTurnPerPort)
{
    const auto cameras = CamerasOnPorts(2);
    ASSERT_EQ(cameras.size(), 2u);
    fake_.ScriptCycleTimerReads(0, {0x00001000, 0xFE7FFBFF});
    fake_.FailCycleTimerReads(1, 2);
    uint32_t word = 0;
    EXPECT_EQ(Read(cameras[0]), 0x00001000u);
    EXPECT_EQ(HAL_1394ReadCycleTimer(cameras[1], &word), kHalFailure);
    EXPECT_EQ(Read(cameras[0]), 0xFE7FFBFFu);
    EXPECT_EQ(HAL_1394ReadCycleTimer(cameras[1], &word), kHalFailure);
    // Both ports read their clocks again; the scripted words were no clock.
    for (size_t port = 0; port < 2; ++port) {
        const uint32_t clock = Read(cameras[port]);
        EXPECT_EQ(clock,
                  CycleTimerWord(fake_.ClockTicks(static_cast<int>(port), fake_.TimeBaseTicks())));
    }

    // -1 fails every read until 0 ends it.
    fake_.FailCycleTimerReads(0, -1);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(HAL_1394ReadCycleTimer(cameras[0], &word), kHalFailure);
    }
    fake_.FailCycleTimerReads(0, 0);
    EXPECT_EQ(HAL_1394ReadCycleTimer(cameras[0], &word), kHalSuccess);
}

TEST_F(FakeClockTest, FrozenTimerReadsItsValueUntilTheClockIsSet)
{
    const auto cameras = CamerasOnPorts(1);
    ASSERT_EQ(cameras.size(), 1u);
    fake_.SetClock(0, {0, 30.0, 25});
    fake_.SetCycleTimer(0, 0x0A000000, true);
    EXPECT_EQ(Read(cameras[0]), 0x0A000000u);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(Read(cameras[0]), 0x0A000000u);
    // Thawed, it runs from the value it was set to, at its rate.
    fake_.SetCycleTimer(0, 0x0A000000, false);
    const int64_t moved = Forward(0x0A000000, Read(cameras[0]));
    EXPECT_GE(moved, kCycleReadStepTicks - 25);
    EXPECT_LT(moved, kCycleMaxLagTicks);
}

TEST_F(FakeClockTest, AdapterReportsItsBusItsClockAndOneTimingMaster)
{
    fake_.AddPort();
    fake_.AddPort();
    fake_.SetClock(0, {111, 0.0, 0});
    fake_.SetClock(1, {222, 0.0, 0});
    EXPECT_GE(fake_.AddTimingMaster(1), 0);
    EXPECT_EQ(fake_.AddTimingMaster(1), -1);  // one per bus
    const auto adapters = Adapters();
    ASSERT_EQ(adapters.size(), 2u);

    for (uint32_t port = 0; port < 2; ++port) {
        SCOPED_TRACE(port);
        HostAdapterStats stats{};
        ASSERT_EQ(adapters[port]->GetHostAdapterStats(&stats), kHalSuccess);
        EXPECT_EQ(stats.busNumber, port);
        EXPECT_EQ(stats.listedVendorNodePresent, port == 1 ? 1 : 0);

        TimeStamp time{};
        ASSERT_EQ(adapters[port]->GetHostCycleTime(&time), kHalSuccess);
        const uint32_t word = CycleTimerWord(fake_.ClockTicks(port, fake_.TimeBaseTicks()));
        EXPECT_EQ(time.cycleSeconds, word >> 25);
        EXPECT_EQ(time.cycleCount, (word >> 12) & 0x1FFF);
        EXPECT_EQ(time.cycleOffset, word & 0xFFF);
    }
    fake_.FailCycleTimerReads(0, 1);
    TimeStamp time{};
    EXPECT_NE(adapters[0]->GetHostCycleTime(&time), kHalSuccess);
    EXPECT_EQ(adapters[0]->GetHostCycleTime(&time), kHalSuccess);
}

TEST_F(FakeClockTest, CameraRecordsEachCorrectionBlockWritten)
{
    const auto cameras = CamerasOnPorts(1);
    ASSERT_EQ(cameras.size(), 1u);
    IEEE1394Interface adapter(cameras[0]);
    records_.clear();  // the adapter owns the record now
    constexpr uint16_t kHigh = kCorrectionBlockAddress >> 32;
    constexpr uint32_t kLow = kCorrectionBlockAddress & 0xFFFFFFFF;
    const unsigned first[4] = {0x00145640, 0, 0x00001405, 0};
    const unsigned second[4] = {0, 0, 0, 0};
    EXPECT_EQ(adapter.WriteBlock(kLow, kHigh, first, 4), kHalSuccess);
    EXPECT_EQ(adapter.WriteBlock(kLow, kHigh, second, 4), kHalSuccess);
    // Neither a write elsewhere nor a refused one is a correction.
    EXPECT_EQ(adapter.WriteQuadlet(kLow - 0x1200 + iidc::kIsoEnable, kHigh, 0, false), kHalSuccess);
    models_[0]->SetAddressFault(kCorrectionBlockAddress, Answer::Busy);
    EXPECT_NE(adapter.WriteBlock(kLow, kHigh, first, 4), kHalSuccess);
    models_[0]->SetAddressFault(kCorrectionBlockAddress, Answer::Ok);

    const std::vector<CorrectionBlock> blocks = models_[0]->CorrectionBlocks();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0], (CorrectionBlock{0x00145640, 0, 0x00001405, 0}));
    EXPECT_EQ(blocks[1], (CorrectionBlock{}));
    unsigned readBack[4] = {1, 1, 1, 1};
    ASSERT_EQ(adapter.WriteBlock(kLow, kHigh, first, 4), kHalSuccess);
    ASSERT_EQ(adapter.ReadBlock(kLow, kHigh, readBack, 4), kHalSuccess);
    EXPECT_EQ(readBack[0], first[0]);
    EXPECT_EQ(readBack[2], first[2]);
    EXPECT_EQ(models_[0]->CorrectionBlocks().size(), 3u);
    adapter.Close();
}

}  // namespace
}  // namespace Quilvex2::sim
