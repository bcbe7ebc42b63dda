// The image-statistics functions of the C interface: a handle is the
// address of a heap ImageStatistics.
#include "capi/common/new_or_null.h"
#include "capi/quilvex/image_record.h"
#include "quilvex2-c/image.h"
#include "quilvex2/image_statistics.h"

using namespace Quilvex2;
using namespace Quilvex2::CInterface;

namespace {

using Channel = ImageStatistics::StatisticsChannel;

/// What the two channel-status functions answer for a null handle.
constexpr qv2Error kNoStatistics = static_cast<qv2Error>(ErrorType::Failed);

// Undoes the cast made when the handle was created. A null handle gives a null pointer; any other
// value is taken at its word, so a destroyed handle cannot be told from a live one.
ImageStatistics* StatisticsOf(qv2ImageStatisticsContext handle)
{
    return reinterpret_cast<ImageStatistics*>(handle);
}

/// The channel as the class takes it. The enumeration holds 0 to 7 only, so
/// any larger value becomes 7, which the class refuses like every other
/// value that is no channel.
Channel ChannelOf(uint32_t channel)
{
    // For example, 3 passes through unchanged, while 7, 8 and 4294967295 all become 7. Clamping
    // comes before the cast because converting a number outside the enumeration's range is
    // undefined behaviour in C++.
    constexpr uint32_t kNoChannel = 7;
    return static_cast<Channel>(channel < kNoChannel ? channel : kNoChannel);
}

/// Runs `operation` on the handle's object; 7 for a null handle.
template <typename Operation> qv2Error Call(qv2ImageStatisticsContext handle, Operation operation)
{
    // The shared null check of the switches and the single-value getters. Functions that answer a
    // null handle differently, or check more arguments, do not go through here.
    ImageStatistics* statistics = StatisticsOf(handle);
    if (statistics == nullptr) {
        return kInvalidArgument;
    }
    return CodeOf(operation(*statistics));
}

/// One of the class's Enable/Disable operations.
qv2Error Switch(qv2ImageStatisticsContext handle, Error (ImageStatistics::*operation)())
{
    // The operation runs before Call returns, so capturing the member pointer by reference is
    // sound.
    return Call(handle, [&](ImageStatistics& statistics) { return (statistics.*operation)(); });
}

}  // namespace

extern "C" {

// The two codes tell NewHandle what to answer for a null output pointer and for a failed
// allocation.
qv2Error qv2CreateImageStatistics(qv2ImageStatisticsContext* statistics)
{
    return NewHandle<ImageStatistics>(statistics, kInvalidArgument, kOutOfMemory);
}

// A null handle is accepted and answers kOk, since deleting null does nothing. The handle comes by
// value, so the caller's copy is not cleared and must not be used again.
qv2Error qv2DestroyImageStatistics(qv2ImageStatisticsContext statistics)
{
    delete StatisticsOf(statistics);
    return kOk;
}

qv2Error qv2ImageStatisticsEnableAll(qv2ImageStatisticsContext statistics)
{
    return Switch(statistics, &ImageStatistics::EnableAll);
}

qv2Error qv2ImageStatisticsDisableAll(qv2ImageStatisticsContext statistics)
{
    return Switch(statistics, &ImageStatistics::DisableAll);
}

qv2Error qv2ImageStatisticsEnableGreyOnly(qv2ImageStatisticsContext statistics)
{
    return Switch(statistics, &ImageStatistics::EnableGreyOnly);
}

qv2Error qv2ImageStatisticsEnableRGBOnly(qv2ImageStatisticsContext statistics)
{
    return Switch(statistics, &ImageStatistics::EnableRGBOnly);
}

qv2Error qv2ImageStatisticsEnableHSLOnly(qv2ImageStatisticsContext statistics)
{
    return Switch(statistics, &ImageStatistics::EnableHSLOnly);
}

// A null handle answers kNoStatistics, not the kInvalidArgument that Call gives. It is tested
// first, so when both the handle and the output pointer are null, kNoStatistics wins.
qv2Error qv2GetChannelStatus(qv2ImageStatisticsContext statistics, uint32_t channel, BOOL* enabled)
{
    const ImageStatistics* source = StatisticsOf(statistics);
    if (source == nullptr) {
        return kNoStatistics;
    }
    if (enabled == nullptr) {
        return kInvalidArgument;
    }
    // The output is written even when the class reports an error; starting from false, the caller
    // then reads 0 unless the class set the flag before failing.
    bool flag = false;
    const Error result = source->GetChannelStatus(ChannelOf(channel), &flag);
    *enabled = flag ? 1 : 0;
    return CodeOf(result);
}

// Written out without Call because a null handle has to answer kNoStatistics here, as in
// qv2GetChannelStatus.
qv2Error qv2SetChannelStatus(qv2ImageStatisticsContext statistics, uint32_t channel, BOOL enabled)
{
    ImageStatistics* target = StatisticsOf(statistics);
    if (target == nullptr) {
        return kNoStatistics;
    }
    // Exactly 1 enables; any other value, 2 included, switches the channel
    // off, as the callers of this interface have always had it.
    return CodeOf(target->SetChannelStatus(ChannelOf(channel), enabled == 1));
}

// The two output pointers are passed on without a check, so the answer for a null one is up to
// GetRange. The same holds for the outputs of the single-value getters below.
qv2Error qv2GetChannelRange(qv2ImageStatisticsContext statistics, uint32_t channel,
                            uint32_t* rangeMin, uint32_t* rangeMax)
{
    return Call(statistics, [&](ImageStatistics& source) {
        return source.GetRange(ChannelOf(channel), rangeMin, rangeMax);
    });
}

qv2Error qv2GetChannelPixelValueRange(qv2ImageStatisticsContext statistics, uint32_t channel,
                                      uint32_t* pixelValueMin, uint32_t* pixelValueMax)
{
    return Call(statistics, [&](ImageStatistics& source) {
        return source.GetPixelValueRange(ChannelOf(channel), pixelValueMin, pixelValueMax);
    });
}

qv2Error qv2GetChannelNumPixelValues(qv2ImageStatisticsContext statistics, uint32_t channel,
                                     uint32_t* numPixelValues)
{
    return Call(statistics, [&](ImageStatistics& source) {
        return source.GetNumPixelValues(ChannelOf(channel), numPixelValues);
    });
}

// The channel goes through ChannelOf as in the other getters, so an out-of-range number comes back
// as the class's own error, not as one made here.
qv2Error qv2GetChannelMean(qv2ImageStatisticsContext statistics, uint32_t channel, float* mean)
{
    return Call(statistics,
                [&](ImageStatistics& source) { return source.GetMean(ChannelOf(channel), mean); });
}

// The caller supplies room for a pointer, not for the counts: what is written through the argument
// is an address.
qv2Error qv2GetChannelHistogram(qv2ImageStatisticsContext statistics, uint32_t channel,
                                int32_t** histogram)
{
    return Call(statistics, [&](ImageStatistics& source) {
        return source.GetHistogram(ChannelOf(channel), histogram);
    });
}

// Fetches all the values of one channel in a single call of the class.
qv2Error qv2GetImageStatistics(qv2ImageStatisticsContext statistics, uint32_t channel,
                               uint32_t* rangeMin, uint32_t* rangeMax, uint32_t* pixelValueMin,
                               uint32_t* pixelValueMax, uint32_t* numPixelValues, float* mean,
                               int32_t** histogram)
{
    // All seven outputs are required, and one null pointer refuses the call before anything is
    // written. A caller who wants a single value uses the getter for it. A null handle answers
    // kInvalidArgument here, unlike in the two channel-status functions.
    const ImageStatistics* source = StatisticsOf(statistics);
    if (source == nullptr || rangeMin == nullptr || rangeMax == nullptr ||
        pixelValueMin == nullptr || pixelValueMax == nullptr || numPixelValues == nullptr ||
        mean == nullptr || histogram == nullptr) {
        return kInvalidArgument;
    }
    return CodeOf(source->GetStatistics(ChannelOf(channel), rangeMin, rangeMax, pixelValueMin,
                                        pixelValueMax, numPixelValues, mean, histogram));
}

}  // extern "C"
