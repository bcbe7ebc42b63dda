/*
 * Does the arithmetic that leads from paired clock reads to the correction block. Accepted reads
 * form samples of bus time and reference time, BuildFitRows lays out the newest ten for a
 * straight-line fit, and ComputeCorrection turns the fitted line into quadlets. Times lie on a
 * circle, so differences of offsets pass through SignedWrap before use. No state is shared, and a
 * refused input leaves the outputs untouched.
 */
#include "sync/sync_math.h"

#include <cmath>
#include <iterator>

namespace Cohorta {

namespace {

constexpr long long kWrap = MRXCycleTime::kWrapTicks;

}  // namespace

bool AcceptPairedReads(const PairedReads& reads, MRXCycleTime* timeA, MRXCycleTime* timeB)
{
    // Both distances go "backwards" (one wrap minus the interval), so their
    // difference is the difference of the two intervals whatever the wrap.
    const long long g1 = MRXCycleTime::offsetBetween(reads.a7, reads.a5);
    // Reads of A at 1000, 1100 and 1229 give W - 100 and W - 129; the difference of 29 still
    // passes, while 1230 would not.
    const long long g2 = MRXCycleTime::offsetBetween(reads.a9, reads.a7);
    if (std::llabs(g1 - g2) > kMaxReadSpacingDifference) {
        return false;
    }
    *timeA = reads.a7;
    *timeB = MRXCycleTime::average(reads.b6, reads.b8);
    return true;
}

long long SignedWrap(long long ticks)
{
    // The remainder keeps the sign of ticks, so both sides need folding: W - 5 becomes -5, and
    // exactly -W/2 becomes W/2.
    long long wrapped = ticks % kWrap;
    if (wrapped > kWrap / 2) {
        wrapped -= kWrap;
    } else if (wrapped <= -kWrap / 2) {
        wrapped += kWrap;
    }
    return wrapped;
}

long long SampleOffset(const Sample& sample)
{
    return MRXCycleTime::offsetBetween(sample[0], sample[1]);
}

bool IsJump(const Sample& oldest, const Sample& newest)
{
    // Offsets 5 and W - 5 count as 10 ticks apart, not almost a whole wrap.
    return std::llabs(SignedWrap(SampleOffset(oldest) - SampleOffset(newest))) > kJumpTicks;
}

bool BuildFitRows(const std::list<Sample>& history, FitRows* rows)
{
    if (history.size() < static_cast<size_t>(kFitRows)) {
        return false;
    }
    auto current = std::prev(history.end(), kFitRows);
    const long long firstOffset = SampleOffset(*current);
    double x = 0.0;
    long long elapsed = 0;
    for (int k = 0; k < kFitRows; ++k, ++current) {
        if (k > 0) {
            // Adding up neighbouring gaps keeps x rising across a wrap, provided each single gap
            // is shorter than one.
            elapsed = MRXCycleTime::offsetBetween((*std::prev(current))[0], (*current)[0]);
            x += static_cast<double>(elapsed);
        }
        rows->design[k * kFitColumns] = x;
        rows->design[k * kFitColumns + 1] = 1.0;
        // With a first offset of W - 2, a later offset of 1 is stored as W + 1, so the line has no
        // step.
        rows->offsets[k] =
            static_cast<double>(firstOffset + SignedWrap(SampleOffset(*current) - firstOffset));
    }
    rows->lastElapsedTicks = elapsed;
    rows->newestBusTime = history.back()[0];
    return true;
}

long long RoundHalfAway(double value)
{
    // The cast cuts towards zero, so the half must carry the value's sign: -2.5 becomes -3.
    return static_cast<long long>(value < 0.0 ? value - 0.5 : value + 0.5);
}

bool ComputeCorrection(double slope, double intercept, double spanTicks, long long previousEstimate,
                       long long elapsedTicks, const MRXCycleTime& newestBusTime,
                       Correction* correction)
{
    if (elapsedTicks == 0) {
        return false;
    }
    const long long estimate = static_cast<long long>(slope * spanTicks + intercept);
    // Both estimates may lie on either side of the wrap; the change is the short way round.
    const long long delta = SignedWrap(estimate - previousEstimate);
    // One tick of change over 1228800 elapsed ticks (50 ms) is a rate of 20 ticks per second.
    const double rate = static_cast<double>(delta * MRXCycleTime::kTicksPerSecond) /
                        static_cast<double>(elapsedTicks);
    const long long drift = RoundHalfAway(rate);
    const CYCLE_TIME busTime = newestBusTime.getAsCycleTime();
    const double secondFraction =
        static_cast<double>(busTime.cycleCount() * MRXCycleTime::kTicksPerCycle +
                            busTime.cycleOffset()) /
        static_cast<double>(MRXCycleTime::kTicksPerSecond);
    // Moves the offset back to the start of the bus's current second: a drift of 20, half a second
    // in, subtracts 10.
    const long long target =
        estimate - static_cast<long long>(std::trunc(secondFraction * drift + 0.5));

    correction->estimate = estimate;
    correction->drift = drift;
    correction->quadlets[0] = MRXCycleTime(target).getAsCycleTime().word;
    // Quadlets 1 and 3 and bit 7 of quadlet 2 carry nothing the engine knows: zero.
    correction->quadlets[1] = 0;
    // The shift keeps the low 24 bits of drift in two's complement, so -1 fills bits 8 to 31 with
    // ones.
    correction->quadlets[2] =
        (busTime.cycleSeconds() & 0x7Fu) | (static_cast<uint32_t>(drift) << 8);
    correction->quadlets[3] = 0;
    return true;
}

}  // namespace Cohorta
