// Computes the statistics of an image; one instance is shared by all images
// of the process.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "core/common/mutex.h"
#include "core/common/private.h"
#include "quilvex2/error.h"
#include "quilvex2/image.h"
#include "quilvex2/image_statistics.h"

namespace Quilvex2 {

constexpr int kStatisticsChannelCount = 7;

/// The seven records an ImageStatistics object shares with its copies.
struct ImageStatistics::ChannelList {
    std::array<std::shared_ptr<ImageStatisticsChannel>, kStatisticsChannelCount> records;
};

class ImageStatsCalculator {
public:
    ImageStatsCalculator();
    /// A copy starts without scratch image; assignment drops the target's.
    ImageStatsCalculator(const ImageStatsCalculator& other);
    ImageStatsCalculator& operator=(const ImageStatsCalculator& other);
    ~ImageStatsCalculator();

    /// Clears the disabled channels, then fills the enabled ones that the
    /// image's pixel format has. Safe to call from several threads at once.
    Error CalculateStatistics(Image* image, ImageStatistics* statistics);

    Error GetStatisticsMono8(Image* image, ImageStatistics* statistics);
    Error GetStatisticsMono16(Image* image, ImageStatistics* statistics);
    Error GetStatisticsColor(Image* image, ImageStatistics* statistics);
    Error GetStatisticsColorRGB(Image* image, ImageStatistics* statistics);
    /// Means from the histograms alone; smallest and largest are stored as 0.
    Error GetStatisticsColorRGB1Pass(Image* image, ImageStatistics* statistics);
    Error GetStatisticsColorRGB2Pass(Image* image, ImageStatistics* statistics);
    Error GetStatisticsColorHLS(Image* image, ImageStatistics* statistics);

    /// Every number and histogram entry 0; `enabled` is kept.
    static void ZeroChannelStatistics(ImageStatisticsChannel* channel);
    /// A disabled record is zeroed; an enabled one takes the five values and
    /// keeps its bin count and histogram.
    static void SetChannelStatistics(ImageStatisticsChannel* channel, unsigned int rangeMin,
                                     unsigned int rangeMax, unsigned int pixelValueMin,
                                     unsigned int pixelValueMax, float mean);
    /// The record of a channel; null for a value above 6.
    static ImageStatisticsChannel* GetChannel(ImageStatistics* statistics,
                                              ImageStatistics::StatisticsChannel channel);

private:
    /// Makes the scratch image big enough for the image's rows and columns in
    /// its channel count and hands back its row step; m_scratchMutex must be
    /// held. Returns 0, or -1 when the memory cannot be had.
    int ResizeScratchMem(Image* image, int* step) QV2_REQUIRES(m_scratchMutex);
    void ReleaseScratchMem() QV2_REQUIRES(m_scratchMutex);

    // Hue, lightness and saturation bytes of the latest colour image; kept
    // from one calculation to the next and grown when an image needs more.
    std::unique_ptr<uint8_t[]> m_scratchMem QV2_GUARDED_BY(m_scratchMutex);
    uint64_t m_scratchMemSize QV2_GUARDED_BY(m_scratchMutex) = 0;  // bytes held
    int32_t m_scratchMemStep QV2_GUARDED_BY(m_scratchMutex) = 0;   // row step of the latest use
    Mutex m_scratchMutex;  // guards the three above for a whole HLS calculation
};

}  // namespace Quilvex2
