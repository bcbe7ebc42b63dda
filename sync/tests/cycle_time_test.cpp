// Cycle-time arithmetic: conversion between ticks and the register word, and
// the circular operations the measurement and the fit rest on.
#include <gtest/gtest.h>

#include "cohorta/mrx_cycle_time.h"
#include "sync/tests/cycle_word.h"

namespace {

// 128 s of 24576000 ticks is 3145728000, too large for a signed 32-bit integer, hence long long.
constexpr long long W = MRXCycleTime::kWrapTicks;

using sync_test::Word;

// The all-ones word holds fields beyond their normal range: 127 s, cycle 8191 - 8000 = 191 and
// offset 4095 - 3072 = 1023 add up to 3121152000 + 586752 + 1023 ticks.
TEST(CycleTime, ConvertsWordsToTicks)
{
    struct Case {
        const char* name;
        uint32_t word;
        long long ticks;
    } const cases[] = {
        {"zero", 0, 0},
        {"1 s, cycle 1, offset 1", Word(1, 1, 1), 24579073},
        {"all ones: count 8191 as 191, offset 4095 as 1023", 0xFFFFFFFFu, 3121739775LL},
        {"last tick of the wrap", Word(127, 7999, 3071), W - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MRXCycleTime::convertCycleTimeToClockTicks(CYCLE_TIME{c.word}), c.ticks);
        // The constructor must agree with the static conversion, since callers use either route.
        EXPECT_EQ(MRXCycleTime(CYCLE_TIME{c.word}).getAsClockTicks(), c.ticks);
    }
}

// In the last case the whole wrap drops out and 3077 ticks remain, which is cycle 1, offset 5.
TEST(CycleTime, ConvertsTicksToWords)
{
    struct Case {
        const char* name;
        long long ticks;
        uint32_t word;
    } const cases[] = {
        {"round trip of 1 s, cycle 1, offset 1", 24579073, Word(1, 1, 1)},
        {"a whole wrap has seconds 128, which the field drops", W, 0},
        {"last tick of the wrap", W - 1, Word(127, 7999, 3071)},
        {"negative counts are normalised first", -1, Word(127, 7999, 3071)},
        {"counts beyond the wrap too", W + 3072 + 5, Word(0, 1, 5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MRXCycleTime::convertClockTicksToCycleTime(c.ticks).word, c.word);
        EXPECT_EQ(MRXCycleTime(c.ticks).getAsCycleTime().word, c.word);
    }
}

// The range includes both ends: positive multiples of W come out as W, while 0 and -W come out as
// 0. Code comparing clamped values must allow for these two forms of the same clock position.
TEST(CycleTime, ClampsIntoOneWrapKeepingTheWrapItself)
{
    struct Case {
        long long in, out;
    } const cases[] = {
        {0, 0},      {5, 5},  {W, W},          {2 * W, W},     {W + 1, 1},
        {-1, W - 1}, {-W, 0}, {-W - 7, W - 7}, {5 * W + 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(MRXCycleTime::clampToRange(c.in), c.out);
    }
}

// The midpoint is the start plus half the forward distance, in whole ticks: a distance of 1 halves
// to 0 and leaves W - 1. From 20 to 10 it is 20 + (W - 10) / 2 = 1572864015.
TEST(CycleTime, CircularDistanceAndMidpoint)
{
    struct Case {
        const char* name;
        long long from, to, forward, midpoint;
    } const cases[] = {
        {"across the wrap", W - 1, 0, 1, W - 1},
        {"same time", 5, 5, 0, 5},
        {"zero to the wrap", 0, W, W, W / 2},
        {"plain", 10, 20, 10, 15},
        {"midpoint near the wrap, not half a wrap away", W - 100, 100, 200, W},
        {"backwards order goes the long way", 20, 10, W - 10, 1572864015},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MRXCycleTime::offsetBetween(c.from, c.to), c.forward);
        EXPECT_EQ(MRXCycleTime::average(c.from, c.to).getAsClockTicks(), c.midpoint);
    }
}

TEST(CycleTime, FieldConstructorKeepsOnlyTheRegisterBits)
{
    // Seconds are masked to 7 bits, so 200 becomes 200 - 128 = 72.
    EXPECT_EQ(MRXCycleTime(200u, 0u, 0u).getAsClockTicks(), 72 * MRXCycleTime::kTicksPerSecond);
    EXPECT_EQ(MRXCycleTime(1u, 1u, 1u).getAsClockTicks(), 24579073);
    // A count of 8192 masks to 0 in 13 bits.
    EXPECT_EQ(MRXCycleTime(0u, 8192u, 7u).getAsClockTicks(), 7);
}

// Operators work on the plain stored number; only conversions bring it back into one wrap.
TEST(CycleTime, StoredCountsAreKeptAndComparedWithoutTheWrap)
{
    const MRXCycleTime early(10LL);
    const MRXCycleTime late(W - 10);
    EXPECT_TRUE(early < late);
    EXPECT_TRUE(late >= early);
    EXPECT_TRUE(early <= early && early >= early && !(early != early));
    // Subtraction is linear and may be negative, whereas the forward distance from late to early
    // would be 20.
    EXPECT_EQ(early - late, 20 - W);
    EXPECT_EQ((early - 20).getAsClockTicks(), -10);
    EXPECT_EQ((late + 20).getAsClockTicks(), W + 10);
    // One second before zero is stored as a negative count but reads as 127 s, because wall time
    // is normalised.
    EXPECT_DOUBLE_EQ(MRXCycleTime(-MRXCycleTime::kTicksPerSecond).getAsWallTime(), 127.0);
}

}  // namespace
