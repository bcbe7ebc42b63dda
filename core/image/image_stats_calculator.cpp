/*
 * Fills the channel records of an ImageStatistics object from the pixels of an image.
 * CalculateStatistics is the checked entry: it clears the disabled records, refuses unsuitable
 * formats and short buffers, then dispatches on the pixel format to the grey or colour methods,
 * which do not repeat the buffer check. Those run the histogram, mean and extreme kernels, which
 * write histograms straight into the records, and finish with SetChannelStatistics. Hue, lightness
 * and saturation are first converted into a scratch image, the one state kept between calls, and
 * m_scratchMutex is held as long as it is in use.
 */
#include "core/image/image_stats_calculator.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "core/error/internal_error.h"
#include "core/image/image_impl.h"
#include "core/image/image_stats_kernels.h"

namespace Quilvex2 {

namespace {

static constexpr char kErrorSource[] = "ImageStatsCalculator";

using Channel = ImageStatistics::StatisticsChannel;
namespace K = StatsKernels;

// What the kernels need of an image. Sizes beyond their 32-bit arguments
// become values the kernels refuse (size or step error) rather than wrap.
struct View {
    // Borrowed from the image, so the image must keep its buffer while the view is in use.
    const uint8_t* data;
    // Distance in bytes from one row to the next; -1 when the stride does not fit.
    int32_t step;
    // Width and height in pixels; a dimension that does not fit is 0.
    K::Region roi;
    PixelFormat format;
};

// A value above 2147483647 becomes -1 instead of wrapping, so that the checks on size and step can
// recognise it.
int32_t Narrow(unsigned int value)
{
    return value > static_cast<unsigned int>(std::numeric_limits<int32_t>::max())
               ? -1
               : static_cast<int32_t>(value);
}

View ViewOf(Image* image)
{
    unsigned int rows = 0;
    unsigned int cols = 0;
    unsigned int stride = 0;
    PixelFormat format = PixelFormat::Mono8;
    image->GetDimensions(&rows, &cols, &stride, &format);
    const int32_t width = Narrow(cols);
    const int32_t height = Narrow(rows);
    // An oversized dimension becomes 0, not -1, because ResizeScratchMem multiplies width and
    // height: a negative height cast to unsigned would ask for an enormous buffer. The stride may
    // stay -1, as the kernels refuse a step below 1.
    return View{image->GetData(), Narrow(stride),
                K::Region{width < 0 ? 0 : width, height < 0 ? 0 : height}, format};
}

// Bytes per pixel of the colour formats, 0 for the others; and whether blue
// comes first.
int32_t ColorChannels(PixelFormat format)
{
    // A result of 0 doubles as the test for a colour format in CalculateStatistics and the methods
    // below. With 4, the last byte of a pixel takes no part in the statistics.
    switch (format) {
    case PixelFormat::RGB8:
    case PixelFormat::BGR:
        return 3;
    case PixelFormat::RGBU:
    case PixelFormat::BGRU:
        return 4;
    default:
        return 0;
    }
}

bool BlueFirst(PixelFormat format)
{
    return format == PixelFormat::BGR || format == PixelFormat::BGRU;
}

// The three histogram, mean and extreme calls over the first three channels
// of an 8-bit colour image, the statuses examined afterwards in this order.
// `records` follow the byte order of a pixel.
Error ThreeChannelStatistics(const uint8_t* data, int32_t step, K::Region roi, int32_t channels,
                             ImageStatisticsChannel* const records[3])
{
    double means[3] = {0, 0, 0};
    uint8_t mins[3] = {0, 0, 0};
    uint8_t maxs[3] = {0, 0, 0};
    // The kernel writes into the records directly, including disabled ones, so no copy of the
    // histograms is needed.
    int32_t* const histograms[3] = {records[0]->histogram, records[1]->histogram,
                                    records[2]->histogram};
    const int32_t meanStatus = K::Mean8(data, step, roi, channels, means);
    const int32_t minMaxStatus = K::MinMax8(data, step, roi, channels, mins, maxs);
    const int32_t histogramStatus = K::Histogram8(data, step, roi, channels, histograms);
    if (meanStatus != K::kStatusOk) {
        return QV2_ERROR(ErrorType::ImageLibraryFailure, "Failed on IPP mean call. Status: 0x%x.",
                         static_cast<uint32_t>(meanStatus));
    }
    if (minMaxStatus != K::kStatusOk) {
        return QV2_ERROR(ErrorType::ImageLibraryFailure,
                         "Failed on IPP minVal maxVal call. Status: 0x%x.",
                         static_cast<uint32_t>(minMaxStatus));
    }
    if (histogramStatus != K::kStatusOk) {
        return QV2_ERROR(ErrorType::ImageLibraryFailure,
                         "Failed on IPP histogram call. Status: 0x%x.",
                         static_cast<uint32_t>(histogramStatus));
    }
    // Must come after the histogram call: for a disabled record this clears the entries the kernel
    // has just filled in.
    for (int c = 0; c < 3; ++c) {
        ImageStatsCalculator::SetChannelStatistics(records[c], 0, 255, mins[c], maxs[c],
                                                   static_cast<float>(means[c]));
    }
    return InternalError(ErrorType::Ok);
}

}  // namespace

ImageStatsCalculator::ImageStatsCalculator() = default;

// The source is deliberately not read: the scratch image is only a cache and belongs to one mutex,
// so the new object begins with its own empty pair.
ImageStatsCalculator::ImageStatsCalculator(const ImageStatsCalculator&)
{}

ImageStatsCalculator& ImageStatsCalculator::operator=(const ImageStatsCalculator& other)
{
    if (this != &other) {
        // Waits for a running HLS calculation on this object, which would otherwise lose the
        // scratch image under its hands. The other object's lock is not needed, since nothing of
        // it is read.
        LockGuard lock(m_scratchMutex);
        ReleaseScratchMem();
    }
    return *this;
}

ImageStatsCalculator::~ImageStatsCalculator() = default;

void ImageStatsCalculator::ZeroChannelStatistics(ImageStatisticsChannel* channel)
{
    if (channel == nullptr) {
        return;
    }
    channel->rangeMin = 0;
    channel->rangeMax = 0;
    channel->pixelValueMin = 0;
    channel->pixelValueMax = 0;
    channel->numPixelValues = 0;
    channel->mean = 0.0f;
    // The histogram is an array inside the record, so sizeof covers all its entries, also those
    // beyond the 256 an 8-bit image uses.
    std::memset(channel->histogram, 0, sizeof(channel->histogram));
}

void ImageStatsCalculator::SetChannelStatistics(ImageStatisticsChannel* channel,
                                                unsigned int rangeMin, unsigned int rangeMax,
                                                unsigned int pixelValueMin,
                                                unsigned int pixelValueMax, float mean)
{
    if (channel == nullptr) {
        return;
    }
    // Callers may therefore measure a whole group of channels and pass every record here; the ones
    // not asked for end up zero.
    if (!channel->enabled) {
        ZeroChannelStatistics(channel);
        return;
    }
    channel->rangeMin = rangeMin;
    channel->rangeMax = rangeMax;
    channel->pixelValueMin = pixelValueMin;
    channel->pixelValueMax = pixelValueMax;
    channel->mean = mean;
}

// The callers in this class pass fixed channel names and a checked statistics pointer, and so use
// the result without a null test.
ImageStatisticsChannel* ImageStatsCalculator::GetChannel(ImageStatistics* statistics,
                                                         Channel channel)
{
    if (statistics == nullptr) {
        return nullptr;
    }
    return statistics->Record(channel);
}

Error ImageStatsCalculator::CalculateStatistics(Image* image, ImageStatistics* statistics)
{
    if (image == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid image pointer.");
    }
    if (statistics == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid image statistics pointer.");
    }
    // Done before the format and buffer checks, so disabled records are zero even when the call
    // fails. The grey methods rely on it, because they return at once when their channel is
    // disabled.
    for (const auto& record : statistics->m_channels->records) {
        if (!record->enabled) {
            ZeroChannelStatistics(record.get());
        }
    }
    const PixelFormat format = image->GetPixelFormat();
    // Two grey and four colour formats pass; anything else, such as a raw mosaic format, is
    // refused before its pixels are looked at.
    const bool grey = format == PixelFormat::Mono8 || format == PixelFormat::Mono16;
    if (!grey && ColorChannels(format) == 0) {
        return QV2_ERROR(ErrorType::InvalidSettings,
                         "The input pixel format cannot be used to calculate image statistics.");
    }
    // The kernels trust the description: a released buffer, or one shorter
    // than the rows at their stride, would be read past its end.
    if (!HasReadableData(*image)) {
        return QV2_ERROR(ErrorType::InvalidParameter,
                         "The image has no pixel data, or less than its dimensions require.");
    }
    // The format check above leaves only the four colour formats for the default case.
    switch (format) {
    case PixelFormat::Mono16:
        return GetStatisticsMono16(image, statistics);
    case PixelFormat::Mono8:
        return GetStatisticsMono8(image, statistics);
    default:
        return GetStatisticsColor(image, statistics);
    }
}

Error ImageStatsCalculator::GetStatisticsMono8(Image* image, ImageStatistics* statistics)
{
    const View view = ViewOf(image);
    ImageStatisticsChannel* grey = GetChannel(statistics, Channel::GREY);
    // Nothing to compute; CalculateStatistics has already zeroed the record.
    if (!grey->enabled) {
        return InternalError(ErrorType::Ok);
    }
    // The number of histogram bins, one per possible 8-bit value, not the number of pixels. It is
    // set here because SetChannelStatistics does not touch it.
    grey->numPixelValues = 256;
    // With one channel the kernel looks at the first pointer only, so the other two may be null.
    int32_t* const histograms[3] = {grey->histogram, nullptr, nullptr};
    int32_t status = K::Histogram8(view.data, view.step, view.roi, 1, histograms);
    if (status != K::kStatusOk) {
        return QV2_ERROR(ErrorType::ImageLibraryFailure,
                         "Failed on IPP histogram range call. Status: 0x%x.",
                         static_cast<uint32_t>(status));
    }
    // Three entries to match the kernel's parameter; a one-channel call fills just the first.
    double mean[3] = {0, 0, 0};
    status = K::Mean8(view.data, view.step, view.roi, 1, mean);
    if (status != K::kStatusOk) {
        return QV2_ERROR(ErrorType::ImageLibraryFailure, "Failed on IPP mean call. Status: 0x%x.",
                         static_cast<uint32_t>(status));
    }
    uint8_t minimum[3] = {0, 0, 0};
    uint8_t maximum[3] = {0, 0, 0};
    status = K::MinMax8(view.data, view.step, view.roi, 1, minimum, maximum);
    if (status != K::kStatusOk) {
        return QV2_ERROR(ErrorType::ImageLibraryFailure,
                         "Failed on IPP min max call. Status: 0x%x.",
                         static_cast<uint32_t>(status));
    }
    // The range is what the format can hold, the extremes are what the image contains: pixels 10,
    // 20 and 60 give range 0 to 255, extremes 10 and 60, mean 30.
    SetChannelStatistics(grey, 0, 255, minimum[0], maximum[0], static_cast<float>(mean[0]));
    return InternalError(ErrorType::Ok);
}

// Same steps as for 8 bits, with the kernels that read two bytes per pixel.
Error ImageStatsCalculator::GetStatisticsMono16(Image* image, ImageStatistics* statistics)
{
    const View view = ViewOf(image);
    ImageStatisticsChannel* grey = GetChannel(statistics, Channel::GREY);
    if (!grey->enabled) {
        return InternalError(ErrorType::Ok);
    }
    // One bin per 16-bit value, so the kernel writes 65536 entries and the record's histogram
    // array must have room for them.
    grey->numPixelValues = 65536;
    int32_t status = K::Histogram16(view.data, view.step, view.roi, grey->histogram);
    if (status != K::kStatusOk) {
        return QV2_ERROR(ErrorType::ImageLibraryFailure,
                         "Failed on IPP histogram range call. Status: 0x%x.",
                         static_cast<uint32_t>(status));
    }
    double mean = 0;
    status = K::Mean16(view.data, view.step, view.roi, &mean);
    if (status != K::kStatusOk) {
        return QV2_ERROR(ErrorType::ImageLibraryFailure, "Failed on IPP mean call. Status: 0x%x.",
                         static_cast<uint32_t>(status));
    }
    uint16_t minimum = 0;
    uint16_t maximum = 0;
    status = K::MinMax16(view.data, view.step, view.roi, &minimum, &maximum);
    if (status != K::kStatusOk) {
        return QV2_ERROR(ErrorType::ImageLibraryFailure,
                         "Failed on IPP minVal maxVal call. Status: 0x%x.",
                         static_cast<uint32_t>(status));
    }
    SetChannelStatistics(grey, 0, 65535, minimum, maximum, static_cast<float>(mean));
    return InternalError(ErrorType::Ok);
}

// Each group of three is computed as a whole as soon as one of its channels is enabled, since a
// kernel call covers three channels anyway. An error in the RGB group returns before the HLS group
// is started.
Error ImageStatsCalculator::GetStatisticsColor(Image* image, ImageStatistics* statistics)
{
    auto enabled = [statistics](Channel channel) {
        return GetChannel(statistics, channel)->enabled;
    };
    if (enabled(Channel::RED) || enabled(Channel::GREEN) || enabled(Channel::BLUE)) {
        const Error result = GetStatisticsColorRGB(image, statistics);
        if (result != ErrorType::Ok) {
            return result;
        }
    }
    if (enabled(Channel::HUE) || enabled(Channel::SATURATION) || enabled(Channel::LIGHTNESS)) {
        const Error result = GetStatisticsColorHLS(image, statistics);
        if (result != ErrorType::Ok) {
            return result;
        }
    }
    return InternalError(ErrorType::Ok);
}

// The one place that selects how the RGB group is computed; the 2-pass form also yields the
// smallest and largest values.
Error ImageStatsCalculator::GetStatisticsColorRGB(Image* image, ImageStatistics* statistics)
{
    return GetStatisticsColorRGB2Pass(image, statistics);
}

Error ImageStatsCalculator::GetStatisticsColorRGB2Pass(Image* image, ImageStatistics* statistics)
{
    const View view = ViewOf(image);
    // Set without regard to the enabled flags; SetChannelStatistics below puts the count of a
    // disabled record back to 0.
    for (Channel channel : {Channel::GREY, Channel::RED, Channel::GREEN, Channel::BLUE}) {
        GetChannel(statistics, channel)->numPixelValues = 256;
    }
    const int32_t channels = ColorChannels(view.format);
    if (channels != 0) {
        const bool blueFirst = BlueFirst(view.format);
        // The records are listed in the byte order of a pixel: blue, green, red for BGR and BGRU,
        // otherwise red, green, blue. A wrong order would swap the red and blue results without
        // any error.
        ImageStatisticsChannel* const records[3] = {
            GetChannel(statistics, blueFirst ? Channel::BLUE : Channel::RED),
            GetChannel(statistics, Channel::GREEN),
            GetChannel(statistics, blueFirst ? Channel::RED : Channel::BLUE)};
        const Error result =
            ThreeChannelStatistics(view.data, view.step, view.roi, channels, records);
        if (result != ErrorType::Ok) {
            return result;
        }
    }
    // Grey has no values in a colour image. This also removes the bin count set above from a
    // disabled grey record.
    SetChannelStatistics(GetChannel(statistics, Channel::GREY), 0, 0, 0, 0, 0.0f);
    return InternalError(ErrorType::Ok);
}

Error ImageStatsCalculator::GetStatisticsColorRGB1Pass(Image* image, ImageStatistics* statistics)
{
    const View view = ViewOf(image);
    const int32_t channels = ColorChannels(view.format);
    // Exact counts: a mean from saturated histogram entries would be wrong.
    uint64_t counts[3][256] = {};
    const int32_t status =
        channels == 0 ? -2 : K::HistogramCounts8(view.data, view.step, view.roi, channels, counts);
    if (status != K::kStatusOk) {
        return QV2_ERROR(ErrorType::ImageLibraryFailure,
                         "Failed on IPP histogram range call. Status: 0x%x.",
                         static_cast<uint32_t>(status));
    }
    const bool blueFirst = BlueFirst(view.format);
    const Channel order[3] = {blueFirst ? Channel::BLUE : Channel::RED, Channel::GREEN,
                              blueFirst ? Channel::RED : Channel::BLUE};
    // Not zero at this point, because the kernel has already refused an empty image; the division
    // below depends on that.
    const float pixels = static_cast<float>(view.roi.height) * static_cast<float>(view.roi.width);
    for (int c = 0; c < 3; ++c) {
        uint64_t sum = 0;
        for (uint64_t k = 0; k < 256; ++k) {
            // Value times count gives the sum of the pixels without reading the image again: one
            // pixel of 10 and three of 30 add up to 100, a mean of 25.
            sum += k * counts[c][k];
        }
        // Both operands are rounded to float, which can lift the quotient of a large all-255 image
        // slightly above 255.
        const float mean = std::clamp(static_cast<float>(sum) / pixels, 0.0f, 255.0f);
        SetChannelStatistics(GetChannel(statistics, order[c]), 0, 255, 0, 0, mean);
    }
    SetChannelStatistics(GetChannel(statistics, Channel::GREY), 0, 0, 0, 0, 0.0f);
    return InternalError(ErrorType::Ok);
}

// Converts the pixels into the scratch image and then measures that image with the same routine as
// the RGB group. The lock must last until the return, because the final call still reads the
// scratch image.
Error ImageStatsCalculator::GetStatisticsColorHLS(Image* image, ImageStatistics* statistics)
{
    const View view = ViewOf(image);
    // One scratch image serves the whole process: one HLS calculation at a
    // time uses it.
    LockGuard lock(m_scratchMutex);
    int step = 0;
    // Returns 0 with a step of 0 when the image has no row that fits; the conversion then refuses
    // it through its own checks.
    if (ResizeScratchMem(image, &step) != 0) {
        return QV2_ERROR(ErrorType::MemoryAllocationFailed, "Failed to allocate temporary buffer.");
    }
    const int32_t channels = ColorChannels(view.format);
    if (channels != 0) {
        // The scratch image keeps the channel count of the source. In a four-byte pixel the fourth
        // byte is not written, and the measurement ignores it.
        const int32_t status = K::RgbToHls(view.data, view.step, m_scratchMem.get(), step, view.roi,
                                           channels, BlueFirst(view.format));
        if (status != K::kStatusOk) {
            return QV2_ERROR(ErrorType::ImageLibraryFailure,
                             "Failed on IPP colorspace conversion call. Status: 0x%x.",
                             static_cast<uint32_t>(status));
        }
    }
    // The counts go in before the measurement, which resets those of disabled records to 0.
    for (Channel channel : {Channel::HUE, Channel::SATURATION, Channel::LIGHTNESS}) {
        GetChannel(statistics, channel)->numPixelValues = 256;
    }
    if (channels == 0) {
        return InternalError(ErrorType::Ok);
    }
    // The scratch pixels hold hue, lightness, saturation in that order.
    ImageStatisticsChannel* const records[3] = {GetChannel(statistics, Channel::HUE),
                                                GetChannel(statistics, Channel::LIGHTNESS),
                                                GetChannel(statistics, Channel::SATURATION)};
    // The scratch step is passed here, not that of the image, whose rows may carry padding.
    return ThreeChannelStatistics(m_scratchMem.get(), step, view.roi, channels, records);
}

int ImageStatsCalculator::ResizeScratchMem(Image* image, int* step)
{
    const View view = ViewOf(image);
    const int32_t channels = ColorChannels(view.format);
    // Computed in 64 bits: a width near the 32-bit limit times 4 would overflow. A row that does
    // not fit a 32-bit step is turned away below.
    const int64_t rowBytes = int64_t{view.roi.width} * channels;
    if (channels == 0 || rowBytes == 0 || rowBytes > std::numeric_limits<int32_t>::max()) {
        *step = 0;
        return 0;
    }
    // Sized by what this image needs at the scratch image's own step, so a
    // held buffer is reused only when it really holds the image.
    const uint64_t need = static_cast<uint64_t>(rowBytes) * static_cast<uint64_t>(view.roi.height);
    // A 640 x 480 BGR image has rows of 1920 bytes and needs 921600; a following 320 x 240 one
    // needs 230400 and reuses the same buffer.
    if (need > m_scratchMemSize) {
        // Freeing first keeps the old and new buffers from existing together, and leaves the size
        // at 0 if the allocation fails, so the next call tries again.
        ReleaseScratchMem();
        m_scratchMem.reset(new (std::nothrow) uint8_t[need]);
        if (!m_scratchMem) {
            return -1;
        }
        m_scratchMemSize = need;
    }
    // Follows the current image even when a larger buffer is reused: rows are packed without
    // padding.
    m_scratchMemStep = static_cast<int32_t>(rowBytes);
    *step = m_scratchMemStep;
    return 0;
}

// Pointer and size must change together: a size left behind without a buffer would make
// ResizeScratchMem report success with a null pointer.
void ImageStatsCalculator::ReleaseScratchMem()
{
    m_scratchMem.reset();
    m_scratchMemSize = 0;
    m_scratchMemStep = 0;
}

}  // namespace Quilvex2
