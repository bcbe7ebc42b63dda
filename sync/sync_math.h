// The computations of the synchronisation thread that need no bus: accepting
// a paired clock measurement, the rows of the drift fit and the correction
// block written to cameras. Kept apart so that each can be checked on tables
// of values.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "cohorta/mrx_cycle_time.h"
#include "core/common/private.h"

namespace Cohorta {

/// One paired measurement: the bus's time first, the reference's second.
using Sample = std::vector<MRXCycleTime>;

constexpr int kFitRows = 10;
constexpr int kFitColumns = 2;
/// Largest spacing difference (ticks, about 1.18 us) between the two
/// intervals of the first bus's reads for a measurement to count.
constexpr long long kMaxReadSpacingDifference = 29;
/// An offset change (ticks, about 0.41 s) beyond which the history is dropped.
constexpr long long kJumpTicks = 10000000;

/// The reads 5 to 9 of a paired measurement (first bus A, second bus B).
struct PairedReads {
    MRXCycleTime a5, b6, a7, b8, a9;
};

/// Accepts the reads when those of A were evenly spaced around a7; then A's
/// time is a7 and B's the forward midpoint of b6 and b8.
bool AcceptPairedReads(const PairedReads& reads, MRXCycleTime* timeA, MRXCycleTime* timeB);

/// Ticks into (-W/2, W/2]: the short way round the 128-second circle.
long long SignedWrap(long long ticks);

/// Ticks to add to the bus's clock to reach the reference's, in 0 to W - 1.
long long SampleOffset(const Sample& sample);

/// Whether the newest offset moved away from the oldest by more than kJumpTicks.
bool IsJump(const Sample& oldest, const Sample& newest);

/// The drift fit's inputs over the newest kFitRows samples of a history: rows
/// [elapsed ticks of the bus's clock, 1] and the offsets, each unwrapped
/// relative to the first used sample so that a history straddling the wrap
/// stays a straight line. False when fewer than kFitRows samples are stored.
struct FitRows {
    double design[kFitRows * kFitColumns];
    double offsets[kFitRows];
    /// Bus-clock ticks between the two newest samples.
    long long lastElapsedTicks;
    /// The bus's time at the newest sample.
    MRXCycleTime newestBusTime;
};
bool BuildFitRows(const std::list<Sample>& history, FitRows* rows);

/// The four quadlets written at 0xFFFF:F0F01200.
struct Correction {
    long long estimate;  ///< the fitted offset at the newest sample
    long long drift;     ///< ticks per second
    uint32_t quadlets[4];
};

/// Rounds half away from zero.
long long RoundHalfAway(double value);

/// The correction from a fit (slope, intercept, span x9 - x0), the bus's
/// previous estimate and the newest sample. False when no bus-clock time
/// passed between the last two samples (a frozen clock gives no rate).
bool ComputeCorrection(double slope, double intercept, double spanTicks, long long previousEstimate,
                       long long elapsedTicks, const MRXCycleTime& newestBusTime,
                       Correction* correction);

}  // namespace Cohorta
