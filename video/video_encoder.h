// What the writer uses of the H.264 encoding engine beyond its C interface.
#pragma once

#include <cstddef>

#include "core/common/private.h"
#include "quilvex2/video_encoder.h"

namespace Quilvex2 {

/// Encodes one frame whose rows lie `stride` bytes apart (at least three
/// bytes per pixel of the input width); QV2WriteFrame is this with the
/// configured input stride. Returns once the frame is converted and handed
/// to the encoding thread: a failure to encode it or write its output is
/// returned by a later call, or by QV2DestroyVideoEncoder.
int WriteVideoFrame(VideoEncoderState* state, const unsigned char* data, size_t stride);

/// Whether a frame already handed in was not taken by the encoder, or
/// output of such frames failed to reach the file; from then on every frame
/// is refused with that failure, and QV2DestroyVideoEncoder reports it.
/// Waits for the frame being encoded, if any.
bool VideoEncoderFailed(VideoEncoderState* state);

}  // namespace Quilvex2
