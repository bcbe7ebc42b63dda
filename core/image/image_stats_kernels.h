// Pixel kernels of the statistics calculator and the down-sampling converter:
// histograms, means, extremes, hue-lightness-saturation and nearest-pixel
// reduction over interleaved 8- and 16-bit images.
//
// Every kernel takes the region {width, height} in pixels and the row step in
// bytes and returns a status: 0 on success, or the negative value that names
// the refused argument (the values the callers' error texts have always
// shown). None allocates or keeps state, so any number may run at once.
#pragma once

#include <cstdint>
#include <limits>

#include "core/common/private.h"

namespace Quilvex2::StatsKernels {

constexpr int32_t kStatusOk = 0;
constexpr int32_t kStatusSizeError = -6;    // width or height below 1
constexpr int32_t kStatusNullPointer = -8;  // a data or result pointer is null
constexpr int32_t kStatusStepError = -14;   // a row step shorter than a row
constexpr int32_t kStatusChannelError = -47;

struct Region {
    int32_t width;
    int32_t height;
};

/// A count as a histogram record holds it: the records are 32-bit signed, so
/// a count above 2^31 - 1 (an image of more than two billion pixels of one
/// value) is saturated there rather than wrapped to a negative count.
constexpr int32_t SaturatedCount(uint64_t count)
{
    constexpr uint64_t kLargest = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    return static_cast<int32_t>(count > kLargest ? kLargest : count);
}

/// Counts of each value of the first min(channels, 3) channels of 8-bit
/// pixels of `channels` bytes (1, 3 or 4; the fourth byte is not read):
/// counts[c][k] the count of value k in channel c, exact at any image size.
int32_t HistogramCounts8(const uint8_t* src, int32_t step, Region roi, int32_t channels,
                         uint64_t counts[3][256]);

/// HistogramCounts8 into histogram records: histograms[c] receives 256
/// entries, each SaturatedCount of its count; entries from 256 up are not
/// written.
int32_t Histogram8(const uint8_t* src, int32_t step, Region roi, int32_t channels,
                   int32_t* const histograms[3]);

/// Counts of each value of one-channel 16-bit samples (stored low byte
/// first): 65536 entries, each saturated as SaturatedCount does.
int32_t Histogram16(const uint8_t* src, int32_t step, Region roi, int32_t* histogram);

/// Arithmetic mean of each of the first min(channels, 3) channels.
int32_t Mean8(const uint8_t* src, int32_t step, Region roi, int32_t channels, double means[3]);
int32_t Mean16(const uint8_t* src, int32_t step, Region roi, double* mean);

/// Smallest and largest value of each of the first min(channels, 3) channels.
int32_t MinMax8(const uint8_t* src, int32_t step, Region roi, int32_t channels, uint8_t mins[3],
                uint8_t maxs[3]);
int32_t MinMax16(const uint8_t* src, int32_t step, Region roi, uint16_t* min, uint16_t* max);

/// Colour pixels (red first, or blue first when `blueFirst`) of `channels`
/// bytes (3 or 4) to hue, lightness and saturation bytes in the first three
/// bytes of destination pixels of the same size; a fourth byte is not
/// written. Hue is 0 to 360 degrees scaled to 0..255, lightness and
/// saturation 0..1 scaled to 0..255, each rounded to nearest.
int32_t RgbToHls(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, Region roi,
                 int32_t channels, bool blueFirst);

/// Nearest-pixel reduction: destination pixel (y, x) takes the first three
/// bytes of source pixel (y × factor, x × factor), factor >= 1. Source and
/// destination pixels are `srcChannels` and `dstChannels` bytes (3 or 4); a
/// fourth destination byte is not written. The source region must hold every
/// pixel read.
int32_t ResizeNearest(const uint8_t* src, int32_t srcStep, Region srcRoi, int32_t srcChannels,
                      uint8_t* dst, int32_t dstStep, Region dstRoi, int32_t dstChannels,
                      int32_t factor);

}  // namespace Quilvex2::StatsKernels
