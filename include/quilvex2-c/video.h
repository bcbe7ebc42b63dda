// The video recorder for C callers: uncompressed AVI, MJPEG AVI and H.264
// files from the images of qv2Image records. Compiles as C99 and as C++.
#pragma once

#include <stdint.h>

#include "quilvex2-c/image.h"
#include "quilvex2-c/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/// A recorder, as an opaque handle the caller owns from qv2VideoCreate to
/// qv2VideoDestroy. One thread uses a recorder at a time.
typedef struct _qv2VideoHandle* qv2VideoContext;

/// Options of an uncompressed AVI recording.
typedef struct _qv2AVIOption {
    float frameRate;
} _qv2AVIOption;

/// Options of an AVI recording of JPEG frames.
typedef struct _qv2MJPGOption {
    float frameRate;
    uint32_t quality;  ///< 1 to 100
} _qv2MJPGOption;

/// Options of an H.264 recording; a width and height of 0 take the first image's.
typedef struct _qv2H264Option {
    float frameRate;
    uint32_t width;
    uint32_t height;
    uint32_t bitrate;  ///< bits per second
} _qv2H264Option;

QV2_API qv2Error qv2VideoCreate(qv2VideoContext* video);
/// Closes an open recording and deletes the recorder; 0 also for null.
QV2_API qv2Error qv2VideoDestroy(qv2VideoContext video);
/// Size at which AVI recordings split into the next file, in MiB; 0 is no limit.
QV2_API qv2Error qv2VideoSetMaximumSize(qv2VideoContext video, uint32_t megabytes);
/// Starts an uncompressed recording into fileName-0000.avi and its splits.
QV2_API qv2Error qv2VideoAVIOpen(qv2VideoContext video, const char* fileName,
                                 const _qv2AVIOption* option);
/// Starts an MJPEG recording into fileName-0000.avi and its splits.
QV2_API qv2Error qv2VideoMJPGOpen(qv2VideoContext video, const char* fileName,
                                  const _qv2MJPGOption* option);
/// Starts an H.264 recording; the container follows the file name's extension.
QV2_API qv2Error qv2VideoH264Open(qv2VideoContext video, const char* fileName,
                                  const _qv2H264Option* option);
/// Adds the record's image as the next frame.
QV2_API qv2Error qv2VideoAppend(qv2VideoContext video, const qv2Image* image);
QV2_API qv2Error qv2VideoClose(qv2VideoContext video);

#ifdef __cplusplus
}
#endif
