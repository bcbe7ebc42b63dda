// The H.264 encoding engine behind H.264 recordings, with C linkage: one
// encoder writes packed 24-bit frames into a container that the file name's
// extension chooses.
#pragma once

#include <stdint.h>

#include "quilvex2/export.h"

extern "C" {

/// The state of one open encoder; made by QV2CreateVideoEncoder.
struct VideoEncoderState;

/// What an encoder is made with. Formats: 2 packed BGR, 0 and 1 packed RGB;
/// the output is always planar YUV 4:2:0.
struct VideoEncoderConfig {
    int32_t inputFormat;
    int32_t outputFormat;
    char fileName[4096];
    int32_t inputHeight;
    int32_t inputWidth;
    int32_t outputHeight;  // even, above 1
    int32_t outputWidth;   // even, above 1
    int32_t timeBaseNumerator;
    int32_t timeBaseDenominator;  // frames per second
    int32_t keyFrameInterval;
    int32_t validation;   // must be positive
    int32_t bitRate;      // bits per second
    int32_t inputStride;  // bytes per input row, at least 3 x inputWidth
};

/// Makes an encoder and opens its file; 0 and the state in *slot, or a
/// negated errno (-22 bad configuration, -12 no memory or no container for
/// the name, -5 encoder or container failure, -2 the file cannot be opened)
/// and null in *slot, with nothing left open.
QV2_API int QV2CreateVideoEncoder(VideoEncoderState** slot, const VideoEncoderConfig* config);

/// Encodes one frame of inputHeight rows of inputStride bytes, top row first.
/// Returns once the rows are read: a failure to encode the frame or to write
/// its output is returned by a later call, or by QV2DestroyVideoEncoder.
QV2_API int QV2WriteFrame(VideoEncoderState* state, const unsigned char* data);

/// Drains the encoder, finishes and closes the file and frees everything,
/// leaving null in *slot. Returns 0, or the negative code of the first step
/// that failed (a container whose trailer was not written is unplayable).
QV2_API int QV2DestroyVideoEncoder(VideoEncoderState** slot);

}  // extern "C"
