// Images and image statistics for C callers. Images travel in a record the
// caller owns, which copies the image's description next to the pointer to
// the class library's image; statistics travel as opaque handles. Compiles
// as C99 and as C++.
#pragma once

#include <stdint.h>

#include "quilvex2-c/records.h"
#include "quilvex2-c/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/// An image as C sees it. Every function that can change the image copies
/// its description into the first fields again afterwards; after a change
/// through another path, qv2GetImageDimensions does the same.
typedef struct _qv2Image {
    uint32_t rows;
    uint32_t cols;
    uint32_t stride;
    /// Non-zero when the record owns the image: set by qv2CreateImage. A
    /// view of an image owned elsewhere (the image a capture callback
    /// receives) holds 0, and qv2DestroyImage refuses it. The field fills
    /// what would be padding, so the other fields keep their places.
    BOOL ownsImage;
    unsigned char* pData;
    uint32_t dataSize;  ///< rows times stride
    uint32_t receivedDataSize;
    uint32_t format;       ///< a PixelFormat value
    uint32_t bayerFormat;  ///< a BayerTileFormat value
    void* imageImpl;       ///< the class library's image; null without one
} qv2Image;

/// Statistics of an image per channel, as an opaque handle.
typedef struct _qv2ImageStatisticsHandle* qv2ImageStatisticsContext;

/// A new empty image in `image`, which owns it until qv2DestroyImage.
QV2_API qv2Error qv2CreateImage(qv2Image* image);
/// Deletes the image the record owns and clears imageImpl; 0 also when
/// there is none; 7 for a view of an image the record does not own.
QV2_API qv2Error qv2DestroyImage(qv2Image* image);
QV2_API qv2Error qv2GetImageData(const qv2Image* image, unsigned char** data);
/// Copies the image's description into the record.
QV2_API qv2Error qv2GetImageDimensions(qv2Image* image);
QV2_API qv2Error qv2GetImageColorProcessing(const qv2Image* image, uint32_t* algorithm);
QV2_API qv2Error qv2SetImageColorProcessing(qv2Image* image, uint32_t algorithm);
QV2_API qv2Error qv2GetImageMetadata(const qv2Image* image, _qv2ImageMetadata* metadata);
/// The image's capture time; all zero for a missing image.
QV2_API _qv2TimeStamp qv2GetImageTimeStamp(const qv2Image* image);
/// The image wraps the caller's buffer from now on; its description stays.
QV2_API qv2Error qv2SetImageData(qv2Image* image, const unsigned char* data, uint32_t dataSize);
QV2_API qv2Error qv2SetImageDimensions(qv2Image* image, uint32_t rows, uint32_t cols,
                                       uint32_t stride, uint32_t pixelFormat, uint32_t bayerFormat);
/// Converts into the process-wide default output format.
QV2_API qv2Error qv2ConvertImage(const qv2Image* source, qv2Image* destination);
/// Converts into `format` (note: the format comes first).
QV2_API qv2Error qv2ConvertImageTo(uint32_t format, const qv2Image* source, qv2Image* destination);
/// Saves as `fileFormat` (an ImageFileFormat value).
QV2_API qv2Error qv2SaveImage(const qv2Image* image, const char* fileName, uint32_t fileFormat);
/// Saves with the option record of the file format (_qv2PGMOption for 0,
/// _qv2PPMOption 1, _qv2JPEGOption 3, _qv2JPG2Option 4, _qv2TIFFOption 5,
/// _qv2PNGOption 6); a null option saves like qv2SaveImage; any other
/// format with an option gives 2.
QV2_API qv2Error qv2SaveImageWithOption(const qv2Image* image, const char* fileName,
                                        uint32_t fileFormat, const void* option);
QV2_API qv2Error qv2DetermineBitsPerPixel(uint32_t format, uint32_t* bitsPerPixel);
QV2_API qv2Error qv2SetDefaultColorProcessing(uint32_t algorithm);
QV2_API qv2Error qv2GetDefaultColorProcessing(uint32_t* algorithm);
QV2_API qv2Error qv2SetDefaultOutputFormat(uint32_t format);
QV2_API qv2Error qv2GetDefaultOutputFormat(uint32_t* format);
/// Fills the statistics object whose handle is stored at `statistics` (the
/// address of the handle, unlike the statistics functions below).
QV2_API qv2Error qv2CalculateImageStatistics(const qv2Image* image,
                                             qv2ImageStatisticsContext* statistics);

// Statistics. Channels: 0 grey, 1 red, 2 green, 3 blue, 4 hue, 5 saturation,
// 6 lightness. A null handle gives 7, except in the two channel-status
// functions (1) and in qv2DestroyImageStatistics (0).
QV2_API qv2Error qv2CreateImageStatistics(qv2ImageStatisticsContext* statistics);
QV2_API qv2Error qv2DestroyImageStatistics(qv2ImageStatisticsContext statistics);
QV2_API qv2Error qv2ImageStatisticsEnableAll(qv2ImageStatisticsContext statistics);
QV2_API qv2Error qv2ImageStatisticsDisableAll(qv2ImageStatisticsContext statistics);
QV2_API qv2Error qv2ImageStatisticsEnableGreyOnly(qv2ImageStatisticsContext statistics);
QV2_API qv2Error qv2ImageStatisticsEnableRGBOnly(qv2ImageStatisticsContext statistics);
QV2_API qv2Error qv2ImageStatisticsEnableHSLOnly(qv2ImageStatisticsContext statistics);
QV2_API qv2Error qv2GetChannelStatus(qv2ImageStatisticsContext statistics, uint32_t channel,
                                     BOOL* enabled);
/// Enables the channel only when `enabled` is exactly 1; any other value,
/// 2 included, disables it.
QV2_API qv2Error qv2SetChannelStatus(qv2ImageStatisticsContext statistics, uint32_t channel,
                                     BOOL enabled);
QV2_API qv2Error qv2GetChannelRange(qv2ImageStatisticsContext statistics, uint32_t channel,
                                    uint32_t* rangeMin, uint32_t* rangeMax);
QV2_API qv2Error qv2GetChannelPixelValueRange(qv2ImageStatisticsContext statistics,
                                              uint32_t channel, uint32_t* pixelValueMin,
                                              uint32_t* pixelValueMax);
QV2_API qv2Error qv2GetChannelNumPixelValues(qv2ImageStatisticsContext statistics, uint32_t channel,
                                             uint32_t* numPixelValues);
QV2_API qv2Error qv2GetChannelMean(qv2ImageStatisticsContext statistics, uint32_t channel,
                                   float* mean);
/// The channel's 65536 entries, which belong to the statistics object.
QV2_API qv2Error qv2GetChannelHistogram(qv2ImageStatisticsContext statistics, uint32_t channel,
                                        int32_t** histogram);
QV2_API qv2Error qv2GetImageStatistics(qv2ImageStatisticsContext statistics, uint32_t channel,
                                       uint32_t* rangeMin, uint32_t* rangeMax,
                                       uint32_t* pixelValueMin, uint32_t* pixelValueMax,
                                       uint32_t* numPixelValues, float* mean, int32_t** histogram);

#ifdef __cplusplus
}
#endif
