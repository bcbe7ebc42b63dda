/*
 * Holds the per-channel results of an image statistics calculation and lets callers choose which
 * of seven channels take part. Each object owns a list of shared records, and Record turns a
 * channel value into one of them or into null, which the public methods report as an invalid
 * parameter. The getters for a range, a number or the histogram go through GetStatistics, and the
 * methods that switch groups of channels go through one bit mask. Copies share the records
 * themselves, so a change made through one object shows in the others.
 */
#include "quilvex2/image_statistics.h"

#include <memory>

#include "core/error/internal_error.h"
#include "core/image/image_stats_calculator.h"

namespace Quilvex2 {

namespace {

static constexpr char kErrorSource[] = "ImageStatistics";

Error InvalidChannel()
{
    return QV2_ERROR(ErrorType::InvalidParameter, "The statistics channel is not valid.");
}

std::shared_ptr<ImageStatisticsChannel> NewRecord()
{
    // Value-initialised: disabled, every number and histogram entry 0.
    return std::make_shared<ImageStatisticsChannel>();
}

}  // namespace

// The cast to unsigned turns a negative value into a huge one, so one bound check refuses both
// ends: -1 and 7 alike give null.
ImageStatisticsChannel* ImageStatistics::Record(StatisticsChannel channel) const
{
    const auto index = static_cast<unsigned int>(channel);
    if (index >= m_channels->records.size()) {
        return nullptr;
    }
    return m_channels->records[index].get();
}

// Every slot gets a record, since a default shared_ptr is null and users of the list dereference
// its entries without a test.
ImageStatistics::ImageStatistics() : m_channels(std::make_unique<ChannelList>())
{
    for (auto& record : m_channels->records) {
        record = NewRecord();
    }
}

// Copies the seven shared pointers, not the records: enabling a channel in the copy enables it in
// the original too.
ImageStatistics::ImageStatistics(const ImageStatistics& other)
    : m_channels(std::make_unique<ChannelList>(*other.m_channels))
{}

ImageStatistics& ImageStatistics::operator=(const ImageStatistics& other)
{
    // Assignment gives up this object's old records; a histogram pointer taken from them stays
    // valid only while another copy holds them.
    if (this != &other) {
        *m_channels = *other.m_channels;
    }
    return *this;
}

// Here, where ChannelList is complete.
ImageStatistics::~ImageStatistics() = default;

namespace {

// Sets `enabled` of every record: true for the channels whose bit is in `mask`.
Error EnableByMask(ImageStatistics& statistics, unsigned int mask)
{
    // The index stays below the record count, so the result of SetChannelStatus can be dropped.
    // Mask 5, for example, enables records 0 and 2 and disables the other five.
    for (int index = 0; index < kStatisticsChannelCount; ++index) {
        statistics.SetChannelStatus(static_cast<ImageStatistics::StatisticsChannel>(index),
                                    (mask & (1u << index)) != 0);
    }
    return InternalError(ErrorType::Ok);
}

constexpr unsigned int Bit(ImageStatistics::StatisticsChannel channel)
{
    return 1u << static_cast<unsigned int>(channel);
}

}  // namespace

Error ImageStatistics::EnableAll()
{
    // Bits 0 to 6, one for each record.
    return EnableByMask(*this, 0x7F);
}

Error ImageStatistics::DisableAll()
{
    return EnableByMask(*this, 0);
}

Error ImageStatistics::EnableGreyOnly()
{
    return EnableByMask(*this, Bit(GREY));
}

Error ImageStatistics::EnableRGBOnly()
{
    return EnableByMask(*this, Bit(RED) | Bit(GREEN) | Bit(BLUE));
}

Error ImageStatistics::EnableHSLOnly()
{
    return EnableByMask(*this, Bit(HUE) | Bit(SATURATION) | Bit(LIGHTNESS));
}

Error ImageStatistics::GetChannelStatus(StatisticsChannel channel, bool* enabled) const
{
    const ImageStatisticsChannel* record = Record(channel);
    if (record == nullptr) {
        return InvalidChannel();
    }
    // Tested after the channel, so a call with both arguments bad reports the channel.
    if (enabled == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "The status pointer was NULL.");
    }
    *enabled = record->enabled;
    return InternalError(ErrorType::Ok);
}

Error ImageStatistics::SetChannelStatus(StatisticsChannel channel, bool enabled)
{
    ImageStatisticsChannel* record = Record(channel);
    if (record == nullptr) {
        return InvalidChannel();
    }
    // Only the flag changes; the numbers stay as they are until the next calculation, which zeroes
    // disabled records.
    record->enabled = enabled;
    return InternalError(ErrorType::Ok);
}

Error ImageStatistics::GetRange(StatisticsChannel channel, unsigned int* rangeMin,
                                unsigned int* rangeMax) const
{
    return GetStatistics(channel, rangeMin, rangeMax, nullptr, nullptr, nullptr, nullptr, nullptr);
}

Error ImageStatistics::GetPixelValueRange(StatisticsChannel channel, unsigned int* pixelValueMin,
                                          unsigned int* pixelValueMax) const
{
    return GetStatistics(channel, nullptr, nullptr, pixelValueMin, pixelValueMax, nullptr, nullptr,
                         nullptr);
}

Error ImageStatistics::GetNumPixelValues(StatisticsChannel channel,
                                         unsigned int* numPixelValues) const
{
    return GetStatistics(channel, nullptr, nullptr, nullptr, nullptr, numPixelValues, nullptr,
                         nullptr);
}

Error ImageStatistics::GetMean(StatisticsChannel channel, float* mean) const
{
    return GetStatistics(channel, nullptr, nullptr, nullptr, nullptr, nullptr, mean, nullptr);
}

Error ImageStatistics::GetHistogram(StatisticsChannel channel, int** histogram) const
{
    return GetStatistics(channel, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, histogram);
}

// A null result pointer means the caller does not want that value. An invalid channel returns
// before anything is written, while a disabled one is no error and yields whatever its record
// holds.
Error ImageStatistics::GetStatistics(StatisticsChannel channel, unsigned int* rangeMin,
                                     unsigned int* rangeMax, unsigned int* pixelValueMin,
                                     unsigned int* pixelValueMax, unsigned int* numPixelValues,
                                     float* mean, int** histogram) const
{
    ImageStatisticsChannel* record = Record(channel);
    if (record == nullptr) {
        return InvalidChannel();
    }
    if (rangeMin != nullptr) {
        *rangeMin = record->rangeMin;
    }
    if (rangeMax != nullptr) {
        *rangeMax = record->rangeMax;
    }
    if (pixelValueMin != nullptr) {
        *pixelValueMin = record->pixelValueMin;
    }
    if (pixelValueMax != nullptr) {
        *pixelValueMax = record->pixelValueMax;
    }
    if (numPixelValues != nullptr) {
        *numPixelValues = record->numPixelValues;
    }
    if (mean != nullptr) {
        *mean = record->mean;
    }
    // Hands out the record's own array, not a copy: the next calculation on any object sharing the
    // record overwrites it.
    if (histogram != nullptr) {
        *histogram = record->histogram;
    }
    return InternalError(ErrorType::Ok);
}

}  // namespace Quilvex2
