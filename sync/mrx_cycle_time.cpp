/*
 * Converts between the packed 32-bit cycle word and a linear tick count, and does arithmetic on
 * the latter. The operators leave the count unfolded, so it can be negative or beyond the wrap.
 * The conversions to a word or to wall time, offsetBetween and average fold it through
 * clampToRange first. Comparisons use raw counts, so two objects one wrap apart are unequal.
 */
#include "cohorta/mrx_cycle_time.h"

namespace {

constexpr long long kWrap = MRXCycleTime::kWrapTicks;

// Seconds need no mask, as the shift pushes anything above 7 bits out; the other two are masked so
// that they cannot spill into the field above.
uint32_t Pack(uint32_t seconds, uint32_t cycleCount, uint32_t cycleOffset)
{
    return (seconds << 25) | ((cycleCount & 0x1FFFu) << 12) | (cycleOffset & 0xFFFu);
}

}  // namespace

MRXCycleTime::MRXCycleTime() : ticks_(0)
{}

MRXCycleTime::MRXCycleTime(long long ticks) : ticks_(ticks)
{}

MRXCycleTime::MRXCycleTime(const MRXCycleTime& other) = default;

MRXCycleTime& MRXCycleTime::operator=(const MRXCycleTime& other) = default;

MRXCycleTime::MRXCycleTime(unsigned int seconds, unsigned int cycleCount, unsigned int cycleOffset)
    : ticks_(convertCycleTimeToClockTicks(CYCLE_TIME{Pack(seconds, cycleCount, cycleOffset)}))
{}

MRXCycleTime::MRXCycleTime(CYCLE_TIME cycleTime) : ticks_(convertCycleTimeToClockTicks(cycleTime))
{}

MRXCycleTime::~MRXCycleTime() = default;

long long MRXCycleTime::convertCycleTimeToClockTicks(CYCLE_TIME cycleTime)
{
    // The remainders drop a field's excess without a carry: at 8000 cycles per second, a count of
    // 8005 is taken as 5 and adds no second.
    return cycleTime.cycleSeconds() * kTicksPerSecond +
           (cycleTime.cycleCount() % kCyclesPerSecond) * kTicksPerCycle +
           cycleTime.cycleOffset() % kTicksPerCycle;
}

CYCLE_TIME MRXCycleTime::convertClockTicksToCycleTime(long long ticks)
{
    const long long normalised = clampToRange(ticks);
    const long long offset = normalised % kTicksPerCycle;
    const long long count = ((normalised - offset) / kTicksPerCycle) % kCyclesPerSecond;
    const long long seconds = (normalised - offset - count * kTicksPerCycle) / kTicksPerSecond;
    // A whole wrap has seconds 128, which the 7-bit field drops: the word is 0.
    return CYCLE_TIME{static_cast<uint32_t>(seconds << 25) | static_cast<uint32_t>(count << 12) |
                      static_cast<uint32_t>(offset)};
}

long long MRXCycleTime::clampToRange(long long ticks)
{
    // Arithmetic instead of repeated subtraction, with the same results: an
    // exact positive multiple of the wrap ends as the wrap itself, not 0.
    if (ticks > kWrap) {
        // Shifting by one keeps the wrap itself in range: kWrap + 1 gives 1, and 2 * kWrap gives
        // kWrap.
        return (ticks - 1) % kWrap + 1;
    }
    if (ticks >= 0) {
        return ticks;
    }
    // The remainder takes the sign of ticks, so -1 becomes kWrap - 1, while -kWrap gives 0.
    const long long remainder = ticks % kWrap;
    return remainder == 0 ? 0 : remainder + kWrap;
}

// Forward distance, so the argument order matters: from kWrap - 10 to 5 is 15, the other way round
// kWrap - 15.
long long MRXCycleTime::offsetBetween(const MRXCycleTime& from, const MRXCycleTime& to)
{
    const long long a = clampToRange(from.ticks_);
    const long long b = clampToRange(to.ticks_);
    return b >= a ? b - a : kWrap - a + b;
}

// Midpoint of the forward way from a to b: kWrap - 10 and 20 lie 30 apart, so the result is kWrap
// + 5, folded to 5.
MRXCycleTime MRXCycleTime::average(const MRXCycleTime& a, const MRXCycleTime& b)
{
    const long long half = offsetBetween(a, b) / 2;
    return MRXCycleTime(clampToRange(a.ticks_ + half));
}

CYCLE_TIME MRXCycleTime::getAsCycleTime() const
{
    return convertClockTicksToCycleTime(ticks_);
}

long long MRXCycleTime::getAsClockTicks() const
{
    return ticks_;
}

double MRXCycleTime::getAsWallTime() const
{
    return static_cast<double>(clampToRange(ticks_)) / static_cast<double>(kTicksPerSecond);
}

long long MRXCycleTime::operator-(const MRXCycleTime& other) const
{
    return ticks_ - other.ticks_;
}

MRXCycleTime MRXCycleTime::operator-(long long ticks) const
{
    return MRXCycleTime(ticks_ - ticks);
}

MRXCycleTime MRXCycleTime::operator+(long long ticks) const
{
    return MRXCycleTime(ticks_ + ticks);
}

bool MRXCycleTime::operator==(const MRXCycleTime& other) const
{
    return ticks_ == other.ticks_;
}

bool MRXCycleTime::operator!=(const MRXCycleTime& other) const
{
    return ticks_ != other.ticks_;
}

bool MRXCycleTime::operator<(const MRXCycleTime& other) const
{
    return ticks_ < other.ticks_;
}

bool MRXCycleTime::operator>(const MRXCycleTime& other) const
{
    return ticks_ > other.ticks_;
}

bool MRXCycleTime::operator<=(const MRXCycleTime& other) const
{
    return ticks_ <= other.ticks_;
}

bool MRXCycleTime::operator>=(const MRXCycleTime& other) const
{
    return ticks_ >= other.ticks_;
}
