// Two simulated IEEE 1394 buses whose cycle clocks run at set rates and
// phases: what the engine measures, fits and writes to the cameras, how it
// reports its way to synchronisation, and how it answers a clock jump, a bus
// reset, a frozen clock and offsets that cross the 128-second wrap.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cohorta/sync_manager.h"
#include "sync/mrx_sync_object.h"
#include "sync/sync_math.h"
#include "sync/tests/sync_test_support.h"

namespace {

using CohortaLibrary::SyncManager;
using sync_test::Eventually;
using sync_test::Throughout;
namespace sim = Quilvex2::sim;
using Clock = std::chrono::steady_clock;

constexpr long long W = MRXCycleTime::kWrapTicks;
constexpr long long kSecond = MRXCycleTime::kTicksPerSecond;
/// 20 ppm of 24.576 MHz.
constexpr double kDriftOf20Ppm = 491.52;

/// The signed drift in bits 8-31 of quadlet 2.
int DriftOf(const sim::CorrectionBlock& block)
{
    return static_cast<int32_t>(block[2]) >> 8;
}

/// Samples a value every millisecond on a thread of its own, keeping each
/// change with the moment it was seen.
template <typename Value> class Recorder {
public:
    explicit Recorder(std::function<Value()> read) : read_(std::move(read))
    {
        // The first value is taken here, so that it is the value before
        // whatever the caller does next, however late the thread starts.
        changes_.emplace_back(Clock::now(), read_());
        thread_ = std::thread([this] {
            while (!done_) {
                const Value value = read_();
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (changes_.empty() || changes_.back().second != value) {
                        changes_.emplace_back(Clock::now(), value);
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~Recorder() { Finish(); }
    void Finish()
    {
        done_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    std::vector<std::pair<Clock::time_point, Value>> Changes()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return changes_;
    }
    std::vector<Value> Values()
    {
        std::vector<Value> values;
        for (const auto& change : Changes()) {
            values.push_back(change.second);
        }
        return values;
    }

private:
    std::function<Value()> read_;
    std::atomic<bool> done_{false};
    std::mutex mutex_;  // guards changes_
    std::vector<std::pair<Clock::time_point, Value>> changes_;
    std::thread thread_;
};

class TwoBuses : public sync_test::SimulatedBuses {
protected:
    /// Bus 0 at 0 ppm, bus 1 at `ppm`, with the given phases.
    void Build(long long phase0, long long phase1, double ppm)
    {
        cameras_[0] = AddCameraBus(0x101);
        cameras_[1] = AddCameraBus(0x202);
        sim::FwClock slow;
        slow.phaseTicks = phase0;
        sim::FwClock fast;
        fast.phaseTicks = phase1;
        fast.ppm = ppm;
        fake_.SetClock(0, slow);
        fake_.SetClock(1, fast);
    }

    /// The offset (ticks, 0 to W - 1) from bus 0's clock to bus 1's at the
    /// start of the second `seconds` of bus 0's clock that passed last.
    long long ExpectedOffsetAtSecond(uint32_t seconds) const
    {
        const int64_t now = fake_.TimeBaseTicks();
        const long long busNow = MRXCycleTime::clampToRange(fake_.ClockTicks(0, now)) % W;
        const long long sinceSecond =
            MRXCycleTime::clampToRange(busNow - static_cast<long long>(seconds) * kSecond) % W;
        const int64_t base = now - sinceSecond;
        return MRXCycleTime::clampToRange(fake_.ClockTicks(1, base) - fake_.ClockTicks(0, base)) %
               W;
    }

    /// Checks a block written to bus 0's camera against the simulated clocks.
    void ExpectOffsetMatches(const sim::CorrectionBlock& block, long long toleranceTicks) const
    {
        const long long written = MRXCycleTime(CYCLE_TIME{block[0]}).getAsClockTicks();
        const long long expected = ExpectedOffsetAtSecond(block[2] & 0x7F);
        EXPECT_LE(std::llabs(Cohorta::SignedWrap(written - expected)), toleranceTicks)
            << "written " << written << ", simulated " << expected;
    }

    /// Waits for the next block written to bus 0's camera and returns it.
    sim::CorrectionBlock NextBlock(size_t* seen, int timeoutMs = 5000)
    {
        const size_t before = *seen;
        EXPECT_TRUE(
            Eventually([&] { return cameras_[0]->CorrectionBlocks().size() > before; }, timeoutMs));
        const std::vector<sim::CorrectionBlock> blocks = cameras_[0]->CorrectionBlocks();
        *seen = blocks.size();
        return blocks.empty() ? sim::CorrectionBlock{} : blocks.back();
    }

    /// Starts `engine` and waits until it is synchronised and has written
    /// once more to bus 0's camera; returns the number of blocks written.
    size_t StartSynchronised(MRXSyncObject& engine, const SyncTiming& timing)
    {
        engine.setTiming(timing);
        engine.startSync();
        EXPECT_TRUE(Eventually([&] { return engine.isSynced() == SYNC_INTERNAL_SYNCHRONISED; }));
        size_t seen = cameras_[0]->CorrectionBlocks().size();
        NextBlock(&seen);
        return seen;
    }

    std::shared_ptr<sim::SimCamera> cameras_[2];
};

TEST_F(TwoBuses, FasterClockBecomesTheReferenceAndTheOtherIsCorrected)
{
    // At the library's own waits: 3 s to order the buses, then 50 ms passes.
    Build(5000000, 50000000, 20.0);
    SyncManager manager;
    Recorder<int> status([&] { return static_cast<int>(manager.GetSyncStatus()); });
    ASSERT_EQ(manager.Start(), CohortaLibrary::SYNC_ERROR_OK);
    ASSERT_TRUE(Eventually(
        [&] { return manager.GetSyncStatus() == CohortaLibrary::SYNC_MESSAGE_SYNCHRONISED; },
        20000));
    EXPECT_FALSE(manager.IsTimingBusConnected());

    // Two passes at the one-second period, then the newest block.
    size_t seen = cameras_[0]->CorrectionBlocks().size();
    NextBlock(&seen);
    const sim::CorrectionBlock block = NextBlock(&seen);
    EXPECT_NEAR(DriftOf(block), kDriftOf20Ppm, 3.0);
    EXPECT_EQ(block[2] & 0x80u, 0u);
    EXPECT_EQ(block[1], 0u);
    EXPECT_EQ(block[3], 0u);
    ExpectOffsetMatches(block, 30);
    // Every correction written carries the faster clock's gain.
    for (const sim::CorrectionBlock& each : cameras_[0]->CorrectionBlocks()) {
        EXPECT_GT(DriftOf(each), 300);
        EXPECT_LT(DriftOf(each), 700);
    }
    EXPECT_GE(manager.GetTimeSinceSynced(), 1.0);

    // The reference bus's camera got the neutral block once, and nothing else.
    EXPECT_EQ(cameras_[1]->CorrectionBlocks(), std::vector<sim::CorrectionBlock>(1));

    ASSERT_EQ(manager.Stop(), CohortaLibrary::SYNC_ERROR_OK);
    EXPECT_EQ(manager.GetSyncStatus(), CohortaLibrary::SYNC_MESSAGE_STOPPED);
    EXPECT_EQ(MRXSyncObject::runningThreads(), 0);
    const size_t written = cameras_[0]->CorrectionBlocks().size();
    EXPECT_TRUE(Throughout([&] { return cameras_[0]->CorrectionBlocks().size() == written; }, 1200))
        << "nothing written after the stop";
    status.Finish();
    EXPECT_EQ(status.Values(), (std::vector<int>{1, 3, 0, 2}));
}

TEST_F(TwoBuses, ClockJumpClearsTheHistoryAndShortensThePeriod)
{
    Build(5000000, 50000000, 20.0);
    SyncTiming timing = sync_test::QuickTiming();
    timing.fastPeriodMs = 20;
    timing.slowPeriodMs = 1000;
    timing.jumpPeriodMs = 100;
    MRXSyncObject engine;
    const size_t seen = StartSynchronised(engine, timing);

    Recorder<size_t> writes([&] { return cameras_[0]->CorrectionBlocks().size(); });
    Recorder<int> status([&] { return engine.isSynced(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    constexpr long long kJump = 50000000;  // about two seconds
    fake_.JumpClock(0, kJump);
    // Ten raw passes at 100 ms, then fits at 100 ms up to pass 20.
    ASSERT_TRUE(Eventually([&] { return cameras_[0]->CorrectionBlocks().size() >= seen + 5; }));
    const sim::CorrectionBlock block = cameras_[0]->CorrectionBlocks().back();
    writes.Finish();
    status.Finish();

    const auto changes = writes.Changes();
    ASSERT_GE(changes.size(), 5u);
    const auto ms = [](Clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    // The pass that saw the jump and ten more wrote nothing.
    EXPECT_GE(ms(changes[1].first - changes[0].first), 1000);
    for (size_t i = 2; i < changes.size(); ++i) {
        EXPECT_LT(ms(changes[i].first - changes[i - 1].first), 500)
            << "write " << i << ": passes come every 100 ms after a jump";
    }
    EXPECT_EQ(status.Values(), std::vector<int>{SYNC_INTERNAL_SYNCHRONISED}) << "the status stays";
    // The new offset, with the rate unchanged.
    ExpectOffsetMatches(block, 100);
    EXPECT_TRUE(engine.stopSync());
}

/// Slows each thread's way out, so that the reset status can be seen.
void LeaveSlowly()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

TEST_F(TwoBuses, BusResetRestartsTheThread)
{
    Build(5000000, 50000000, 20.0);
    MRXSyncObject engine;
    StartSynchronised(engine, sync_test::QuickTiming());

    MRXSyncObject::setBeforeLeavingHook(&LeaveSlowly);
    Recorder<int> status([&] { return engine.isSynced(); });
    Recorder<int> threads([] { return MRXSyncObject::runningThreads(); });
    fake_.BusReset(0);
    EXPECT_TRUE(Eventually([&] {
        const std::vector<int> values = status.Values();
        return values.size() >= 4 && values.back() == SYNC_INTERNAL_SYNCHRONISED;
    }));
    status.Finish();
    threads.Finish();
    MRXSyncObject::setBeforeLeavingHook(nullptr);
    // The layer may report the reset more than once: each restarts the thread.
    const std::vector<int> values = status.Values();
    ASSERT_GE(values.size(), 4u);
    EXPECT_EQ(values[0], SYNC_INTERNAL_SYNCHRONISED);
    EXPECT_EQ(values[1], SYNC_INTERNAL_BUS_RESET);
    EXPECT_EQ(values[2], SYNC_INTERNAL_RUNNING);
    EXPECT_EQ(values.back(), SYNC_INTERNAL_SYNCHRONISED);
    for (size_t i = 1; i + 1 < values.size(); ++i) {
        EXPECT_TRUE(values[i] == SYNC_INTERNAL_BUS_RESET || values[i] == SYNC_INTERNAL_RUNNING)
            << "status " << values[i] << " at change " << i;
    }
    const std::vector<int> counts = threads.Values();
    EXPECT_EQ(*std::max_element(counts.begin(), counts.end()), 1) << "never two threads";
    EXPECT_TRUE(engine.stopSync());
}

TEST_F(TwoBuses, FrozenClockWritesNoCorrection)
{
    Build(5000000, 50000000, 20.0);
    SyncTiming timing = sync_test::QuickTiming();
    timing.fastPeriodMs = 20;
    timing.slowPeriodMs = 50;
    MRXSyncObject engine;
    StartSynchronised(engine, timing);

    // Bus 0's clock stops where it stands: from the second frozen sample on no
    // time passes between the last two samples, so there is no rate to write.
    fake_.SetCycleTimer(0, sim::CycleTimerWord(fake_.ClockTicks(0, fake_.TimeBaseTicks())), true);
    const size_t atFreeze = cameras_[0]->CorrectionBlocks().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // Only the pass whose newest sample is the first frozen one still sees
    // bus time pass since the sample before, and may write.
    EXPECT_LE(cameras_[0]->CorrectionBlocks().size(), atFreeze + 1);
    EXPECT_EQ(engine.isSynced(), SYNC_INTERNAL_SYNCHRONISED);
    EXPECT_EQ(MRXSyncObject::runningThreads(), 1);
    EXPECT_TRUE(engine.stopSync());
}

TEST_F(TwoBuses, OffsetsCrossingTheWrapAreFittedAsOneLine)
{
    // The offset from bus 0 to bus 1 starts 900 ticks short of the wrap and
    // gains 491.52 ticks a second: it crosses the wrap after about 1.8 s.
    Build(0, W - 900, 20.0);
    SyncTiming timing = sync_test::QuickTiming();
    timing.fastPeriodMs = 20;
    timing.slowPeriodMs = 500;
    MRXSyncObject engine;
    engine.setTiming(timing);
    engine.startSync();
    ASSERT_TRUE(Eventually([&] { return fake_.TimeBaseTicks() > 3 * kSecond; }));
    size_t seen = cameras_[0]->CorrectionBlocks().size();
    const sim::CorrectionBlock block = NextBlock(&seen);
    ExpectOffsetMatches(block, 30);

    // A slow machine (or a sanitizer) writes fewer blocks in the same bus time.
    ASSERT_TRUE(Eventually([&] { return cameras_[0]->CorrectionBlocks().size() >= 10; }));
    const std::vector<sim::CorrectionBlock> blocks = cameras_[0]->CorrectionBlocks();
    for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_NEAR(DriftOf(blocks[i]), kDriftOf20Ppm, 80.0) << "block " << i;
    }
    EXPECT_EQ(engine.isSynced(), SYNC_INTERNAL_SYNCHRONISED);
    EXPECT_TRUE(engine.stopSync());
}

}  // namespace
