// IEEE 1394 cycle times: a count of ticks of the 24.576 MHz cycle clock, which
// wraps every 128 seconds, and the packed register word cameras and host
// adapters report. The arithmetic works on the circle of one wrap where it
// says so and on plain signed counts elsewhere.
#pragma once

#include <cstdint>

#include "quilvex2/export.h"

/// The cycle-time register word: seconds in bits 31-25, cycle count in bits
/// 24-12, cycle offset (ticks within the cycle) in bits 11-0. A struct rather
/// than an integer alias, so that a count of ticks and a packed word can never
/// be passed one for the other.
struct CYCLE_TIME {
    uint32_t word = 0;

    uint32_t cycleSeconds() const { return word >> 25; }
    uint32_t cycleCount() const { return (word >> 12) & 0x1FFFu; }
    uint32_t cycleOffset() const { return word & 0xFFFu; }
};

class QV2_API MRXCycleTime {
public:
    static constexpr long long kTicksPerSecond = 24576000;
    static constexpr long long kTicksPerCycle = 3072;
    static constexpr long long kCyclesPerSecond = 8000;
    /// One wrap of the clock: 128 seconds.
    static constexpr long long kWrapTicks = 128 * kTicksPerSecond;

    /// Count 0.
    MRXCycleTime();
    /// The count as given, not normalised.
    MRXCycleTime(long long ticks);
    MRXCycleTime(const MRXCycleTime& other);
    MRXCycleTime& operator=(const MRXCycleTime& other);
    /// Packs the three fields as the register does (7, 13 and 12 bits), then converts.
    MRXCycleTime(unsigned int seconds, unsigned int cycleCount, unsigned int cycleOffset);
    MRXCycleTime(CYCLE_TIME cycleTime);
    ~MRXCycleTime();

    /// Ticks of a register word; counts and offsets beyond their range wrap.
    static long long convertCycleTimeToClockTicks(CYCLE_TIME cycleTime);
    /// The register word of a count, normalised first; a count of one whole wrap gives 0.
    static CYCLE_TIME convertClockTicksToCycleTime(long long ticks);
    /// Normalises into 0 to one wrap, both included.
    static long long clampToRange(long long ticks);
    /// Ticks going forward from `from` to `to` on the 128-second circle.
    static long long offsetBetween(const MRXCycleTime& from, const MRXCycleTime& to);
    /// The midpoint going forward from `a` towards `b`.
    static MRXCycleTime average(const MRXCycleTime& a, const MRXCycleTime& b);

    CYCLE_TIME getAsCycleTime() const;
    /// The count as stored.
    long long getAsClockTicks() const;
    /// Seconds within the current wrap.
    double getAsWallTime() const;

    /// Plain signed difference of the counts, without regard to the wrap.
    long long operator-(const MRXCycleTime& other) const;
    MRXCycleTime operator-(long long ticks) const;
    MRXCycleTime operator+(long long ticks) const;
    /// Comparisons of the stored counts, without regard to the wrap.
    bool operator==(const MRXCycleTime& other) const;
    bool operator!=(const MRXCycleTime& other) const;
    bool operator<(const MRXCycleTime& other) const;
    bool operator>(const MRXCycleTime& other) const;
    bool operator<=(const MRXCycleTime& other) const;
    bool operator>=(const MRXCycleTime& other) const;

private:
    long long ticks_;
};
