// Statistics of an image per channel: value ranges, mean and histogram, filled
// by Image::CalculateStatistics for the channels the application enables.
#pragma once

#include <cstdint>
#include <memory>

#include "quilvex2/error.h"
#include "quilvex2/export.h"

namespace Quilvex2 {

/// The statistics of one channel.
struct ImageStatisticsChannel {
    bool enabled;
    uint32_t rangeMin;        ///< lowest value of the channel's data type (0)
    uint32_t rangeMax;        ///< highest value of the data type: 255, or 65535 for Mono16
    uint32_t pixelValueMin;   ///< smallest value present in the image
    uint32_t pixelValueMax;   ///< largest value present in the image
    uint32_t numPixelValues;  ///< histogram bins in use: 256, or 65536 for Mono16
    float mean;
    int32_t histogram[65536];  ///< entry k counts the pixels of value k
};

class ImageStatsCalculator;

/// Seven statistics channels. Copies share the channel records: enabling a
/// channel or calculating through one copy shows through all of them.
class QV2_API ImageStatistics {
public:
    enum StatisticsChannel {
        GREY = 0,
        RED = 1,
        GREEN = 2,
        BLUE = 3,
        HUE = 4,
        SATURATION = 5,
        LIGHTNESS = 6,
    };

    /// Seven disabled channels with every number 0.
    ImageStatistics();
    /// Shares the other object's channel records.
    ImageStatistics(const ImageStatistics& other);
    ImageStatistics& operator=(const ImageStatistics& other);
    virtual ~ImageStatistics();

    Error EnableAll();
    Error DisableAll();
    Error EnableGreyOnly();
    Error EnableRGBOnly();
    Error EnableHSLOnly();
    Error GetChannelStatus(StatisticsChannel channel, bool* enabled) const;
    Error SetChannelStatus(StatisticsChannel channel, bool enabled);
    /// Each out-pointer may be null; a null one is not written.
    Error GetRange(StatisticsChannel channel, unsigned int* rangeMin, unsigned int* rangeMax) const;
    Error GetPixelValueRange(StatisticsChannel channel, unsigned int* pixelValueMin,
                             unsigned int* pixelValueMax) const;
    Error GetNumPixelValues(StatisticsChannel channel, unsigned int* numPixelValues) const;
    Error GetMean(StatisticsChannel channel, float* mean) const;
    /// The channel's 65536 entries, valid while some ImageStatistics shares it.
    Error GetHistogram(StatisticsChannel channel, int** histogram) const;
    Error GetStatistics(StatisticsChannel channel, unsigned int* rangeMin, unsigned int* rangeMax,
                        unsigned int* pixelValueMin, unsigned int* pixelValueMax,
                        unsigned int* numPixelValues, float* mean, int** histogram) const;

private:
    friend class ImageStatsCalculator;
    struct ChannelList;
    /// The record of a channel; null for a value outside 0 to 6.
    ImageStatisticsChannel* Record(StatisticsChannel channel) const;

    std::unique_ptr<ChannelList> m_channels;  // never null
};

}  // namespace Quilvex2
