// What the writer uses of the H.264 encoding engine beyond its C interface.
#pragma once

#include <cstddef>

#include "quilvex2/video_encoder.h"

namespace Quilvex2 {

/// Encodes one frame whose rows lie `stride` bytes apart (at least three
/// bytes per pixel of the input width); QV2WriteFrame is this with the
/// configured input stride.
int WriteVideoFrame(VideoEncoderState* state, const unsigned char* data, size_t stride);

/// Whether output of frames already handed in failed to reach the file;
/// from then on every frame is refused with that failure, and
/// QV2DestroyVideoEncoder reports it.
bool VideoEncoderFailed(const VideoEncoderState* state);

}  // namespace Quilvex2
