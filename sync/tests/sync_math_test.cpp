// The thread's computations that need no bus: accepting a paired
// measurement, the rows of the drift fit and the correction block.
#include "sync/sync_math.h"

#include <list>

#include <gtest/gtest.h>

#include "sync/least_squares.h"
#include "sync/tests/cycle_word.h"

namespace {

using Cohorta::Correction;
using Cohorta::FitRows;
using Cohorta::Sample;

// Clock values run from 0 to W - 1 and then start again at 0, so W - 10 and 990 lie 1000 ticks
// apart.
constexpr long long W = MRXCycleTime::kWrapTicks;
constexpr long long kSecond = MRXCycleTime::kTicksPerSecond;

using sync_test::Word;

// The reads alternate between the two buses. A set is accepted when the intervals a7 - a5 and a9 -
// a7 differ by less than 30 ticks in either direction. Time A is then a7 itself, and time B is the
// midpoint of b6 and b8.
TEST(PairedReads, AcceptsOnlyEvenlySpacedReadsOfTheFirstBus)
{
    // Differences of 29 and 30 pin the limit from both sides, and 970 shows that a shorter second
    // interval counts too. Where b6 = W - 10 and b8 = 990, the midpoint lies 500 ticks after b6,
    // at W + 490, which is 490. A plain average of the two numbers would land about half the clock
    // range away.
    struct Case {
        const char* name;
        long long a5, b6, a7, b8, a9;
        bool accepted;
        long long timeB;
    } const cases[] = {
        {"intervals 1000 and 1010", 1000, 1500, 2000, 2500, 3010, true, 2000},
        {"intervals 1000 and 1029", 1000, 1500, 2000, 2500, 3029, true, 2000},
        {"intervals 1000 and 1030", 1000, 1500, 2000, 2500, 3030, false, 0},
        {"intervals 1000 and 970", 1000, 1500, 2000, 2500, 2970, false, 0},
        {"A straddles the wrap", W - 500, W - 10, 500, 990, 1505, true, 490},
        {"B straddles the wrap: midpoint near it", 100, W - 40, 1100, 60, 2100, true, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An accepted measurement cannot yield -1, so this value shows whether the outputs were
        // written.
        MRXCycleTime timeA(-1LL), timeB(-1LL);
        const Cohorta::PairedReads reads{c.a5, c.b6, c.a7, c.b8, c.a9};
        EXPECT_EQ(Cohorta::AcceptPairedReads(reads, &timeA, &timeB), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(timeA.getAsClockTicks(), c.a7);
            EXPECT_EQ(timeB.getAsClockTicks(), c.timeB);
        } else {
            EXPECT_EQ(timeA.getAsClockTicks(), -1) << "left unchanged";
            EXPECT_EQ(timeB.getAsClockTicks(), -1);
        }
    }
}

TEST(Correction, WorkedExample)
{
    // Offset 1,000,000 ticks, 20 ticks more than one second earlier: 20 ticks a second.
    Correction correction{};
    // The slope is 0, so the estimate is the intercept whatever the elapsed time. The bus time is
    // 4000 of 8000 cycles into second 5, hence the half second to carry back. The expected first
    // quadlet is 325 cycles of 3072 ticks plus 1590, which makes 999,990.
    ASSERT_TRUE(Cohorta::ComputeCorrection(0.0, 1000000.0, 9 * kSecond, 999980, kSecond,
                                           MRXCycleTime(5u, 4000u, 0u), &correction));
    EXPECT_EQ(correction.estimate, 1000000);
    EXPECT_EQ(correction.drift, 20);
    // Carried back half a second: 1,000,000 - trunc(10.5) = 999,990.
    EXPECT_EQ(correction.quadlets[0], Word(0, 325, 1590));
    EXPECT_EQ(correction.quadlets[1], 0u);
    // The low byte holds the whole seconds and the drift starts at bit 8: 5 + 20 * 256 = 5125.
    EXPECT_EQ(correction.quadlets[2], 5u + 20u * 256u);
    EXPECT_EQ(correction.quadlets[3], 0u);
}

TEST(Correction, DriftInTheUpperBitsOfQuadletTwo)
{
    struct Case {
        const char* name;
        long long delta;
        long long elapsed;
        long long drift;
        uint32_t driftBits;
    } const cases[] = {
        {"-5 ticks a second, 24-bit two's complement", -5, kSecond, -5, 0xFFFFFBu},
        {"rate 2.5 rounds away from zero", 5, 2 * kSecond, 3, 3},
        {"rate -2.5 rounds away from zero", -5, 2 * kSecond, -3, 0xFFFFFDu},
        {"rate 2.4 rounds down", 12, 5 * kSecond, 2, 2},
        {"491.52 ticks a second (20 ppm)", 49152, 100 * kSecond, 492, 492},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Correction correction{};
        // The estimate is fixed at 5000 and the previous one is 5000 - delta, so the drift is
        // delta divided by the elapsed seconds: 49152 over 100 seconds is 491.52, rounded to 492.
        ASSERT_TRUE(Cohorta::ComputeCorrection(0.0, 5000.0, 0.0, 5000 - c.delta, c.elapsed,
                                               MRXCycleTime(127u, 0u, 0u), &correction));
        EXPECT_EQ(correction.drift, c.drift);
        // The unsigned shift leaves 24 bits, so a drift of -5 appears as 2^24 - 5 = 0xFFFFFB.
        EXPECT_EQ(correction.quadlets[2] >> 8, c.driftBits);
        EXPECT_EQ(correction.quadlets[2] & 0xFFu, 127u) << "seconds, bit 7 clear";
    }
}

// With no elapsed ticks there is no interval to divide by. The call must fail and leave the
// caller's correction as it was.
TEST(Correction, FrozenClockGivesNoCorrection)
{
    Correction correction{};
    correction.drift = 77;
    EXPECT_FALSE(Cohorta::ComputeCorrection(0.0, 5000.0, 0.0, 4000, 0, MRXCycleTime(1u, 0u, 0u),
                                            &correction));
    EXPECT_EQ(correction.drift, 77) << "nothing computed";
}

/// Samples one second of bus time apart whose offset grows by `driftPerSecond`
/// from `firstOffset`, modulo the wrap.
std::list<Sample> History(int count, long long busStart, long long firstOffset,
                          long long driftPerSecond)
{
    std::list<Sample> history;
    for (int k = 0; k < count; ++k) {
        const long long bus = MRXCycleTime::clampToRange(busStart + k * kSecond) % W;
        const long long offset = MRXCycleTime::clampToRange(firstOffset + k * driftPerSecond) % W;
        // A sample holds two clock readings, not an offset. The sum can pass W even when both
        // parts are in range, so it is reduced again.
        history.push_back(Sample{MRXCycleTime(bus), MRXCycleTime((bus + offset) % W)});
    }
    return history;
}

/// The fit and correction as the thread makes them.
bool Correct(const std::list<Sample>& history, long long previousEstimate, Correction* correction)
{
    FitRows rows{};
    if (!Cohorta::BuildFitRows(history, &rows)) {
        return false;
    }
    double coefficients[2] = {};
    if (leastSquares(rows.design, rows.offsets, coefficients, Cohorta::kFitRows,
                     Cohorta::kFitColumns) != 0) {
        return false;
    }
    // Each row has two columns, elapsed ticks and a constant 1, so the coefficients are slope and
    // intercept. Index 18 is the first column of row 9, the newest sample, which is where the line
    // is evaluated.
    return Cohorta::ComputeCorrection(coefficients[0], coefficients[1], rows.design[18],
                                      previousEstimate, rows.lastElapsedTicks, rows.newestBusTime,
                                      correction);
}

TEST(DriftFit, UsesTheNewestTenSamples)
{
    // Two old samples far off the line: skipped, they cannot bend the fit.
    std::list<Sample> history = History(12, 3 * kSecond, 5000, 20);
    history.front()[1] = MRXCycleTime(1LL);
    FitRows rows{};
    ASSERT_TRUE(Cohorta::BuildFitRows(history, &rows));
    // Row k comes from sample k + 2 of the twelve, and elapsed time counts from the oldest sample
    // used, not from the front of the list.
    for (int k = 0; k < 10; ++k) {
        EXPECT_DOUBLE_EQ(rows.design[2 * k], static_cast<double>(k * kSecond));
        EXPECT_DOUBLE_EQ(rows.design[2 * k + 1], 1.0);
        EXPECT_DOUBLE_EQ(rows.offsets[k], 5000.0 + 20 * (k + 2));
    }
    EXPECT_EQ(rows.lastElapsedTicks, kSecond);

    Correction correction{};
    // The previous estimate: the offset one second before the newest sample.
    ASSERT_TRUE(Correct(history, 5000 + 20 * 10, &correction));
    EXPECT_EQ(correction.estimate, 5000 + 20 * 11);
    EXPECT_EQ(correction.drift, 20);
    // The newest bus time lies on a whole second: nothing to carry back.
    EXPECT_EQ(correction.quadlets[0], MRXCycleTime(5000LL + 220).getAsCycleTime().word);
    // The newest sample is number 11, taken at 3 + 11 = 14 seconds.
    EXPECT_EQ(correction.quadlets[2], 14u + (20u << 8));
}

TEST(DriftFit, NeedsTenSamples)
{
    FitRows rows{};
    EXPECT_FALSE(Cohorta::BuildFitRows(History(9, 0, 5000, 20), &rows));
    EXPECT_TRUE(Cohorta::BuildFitRows(History(10, 0, 5000, 20), &rows));
}

// In the first case the offset goes from W - 10 at sample 4 to 10 at sample 5. Fitted as they
// stand, these numbers would show a drop of almost W instead of a gain of 20.
TEST(DriftFit, OffsetsStraddlingTheWrapGiveTheRightCorrection)
{
    struct Case {
        const char* name;
        long long busStart, firstOffset, drift;
    } const cases[] = {
        {"offset crosses the wrap upwards", 0, W - 90, 20},
        {"offset crosses the wrap downwards", 0, 90, -20},
        {"bus clock crosses the wrap too", W - 4 * kSecond, W - 90, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::list<Sample> history = History(10, c.busStart, c.firstOffset, c.drift);
        // The previous estimate belongs to sample 8, one second before the newest, and is reduced
        // into the clock range: W - 90 + 160 becomes 70.
        const long long previous = MRXCycleTime::clampToRange(c.firstOffset + 8 * c.drift) % W;
        Correction correction{};
        ASSERT_TRUE(Correct(history, previous, &correction));
        EXPECT_EQ(correction.drift, c.drift);
        const long long expected = MRXCycleTime::clampToRange(c.firstOffset + 9 * c.drift) % W;
        EXPECT_EQ(correction.quadlets[0], MRXCycleTime(expected).getAsCycleTime().word);
    }
}

// Both samples have bus time 0, so the second reading equals the offset. A change counts as a jump
// only above 10,000,000 ticks.
TEST(DriftFit, JumpsAreJudgedTheShortWayRound)
{
    const Sample nearWrap{MRXCycleTime(0LL), MRXCycleTime(W - 5)};
    const Sample pastWrap{MRXCycleTime(0LL), MRXCycleTime(5LL)};
    const Sample farAway{MRXCycleTime(0LL), MRXCycleTime(10000006LL)};
    const Sample justInside{MRXCycleTime(0LL), MRXCycleTime(10000005LL)};
    // From W - 5 to 5 is 10 ticks across the wrap.
    EXPECT_FALSE(Cohorta::IsJump(nearWrap, pastWrap));
    EXPECT_TRUE(Cohorta::IsJump(pastWrap, farAway));
    EXPECT_FALSE(Cohorta::IsJump(pastWrap, justInside));
    // The same sample that is exactly 10,000,000 ticks from pastWrap is 10,000,010 from nearWrap,
    // so the distance across the wrap is counted in full.
    EXPECT_TRUE(Cohorta::IsJump(nearWrap, justInside));
}

}  // namespace
