// Decodes the JPEG-compressed frames some cameras send into plain buffers of
// uncompressed pixels. No state and no image type: the image layer's
// MRXJPEGDecoder hands it what a destination image asks for.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/common/private.h"

namespace Quilvex2 {

/// Colour layout of decoded image data. Codes 1, 3, 4, 5 and 6 are the
/// layouts a frame can be decoded into; the others are kept for the tables.
enum class JpegImageColorSpace : int32_t {
    Unknown = 0,
    Gray = 1,
    Rgb = 3,
    Bgr = 4,
    Rgba = 5,
    Bgra = 6,
};

/// Where and how `DecodeJpegFrame` writes the picture.
struct JpegDestination {
    uint8_t* data;
    size_t size;    // bytes the buffer holds
    uint32_t rows;  // the picture must have exactly these rows and columns
    uint32_t cols;
    uint32_t stride;  // bytes from one row to the next
    JpegImageColorSpace colorSpace;
};

/// The results of `DecodeJpegFrame`.
constexpr int32_t kJpegStatusOk = 0;
constexpr int32_t kJpegStatusFailed = -2;

/// Decodes the JPEG stream of `size` bytes at `data` into `destination`.
/// Refuses a frame whose size differs from the destination's, whose samples
/// are not 8 bits, whose components cannot give the destination's layout (1
/// grey or 3 colour components), or a destination whose stride or buffer
/// cannot hold the picture. Decodes straight into the destination rows at its
/// stride; the four-byte layouts get 255 in the fourth byte. Keeps no state,
/// so several threads may decode at once. kJpegStatusOk, or kJpegStatusFailed
/// on any failure (the destination's content is then undefined).
int32_t DecodeJpegFrame(const uint8_t* data, size_t size, const JpegDestination& destination);

}  // namespace Quilvex2
