// Converts an image into a colour format at a size reduced by a power of two,
// taking one source pixel (or one Bayer tile) per output pixel.
#pragma once

#include "quilvex2/error.h"
#include "quilvex2/export.h"
#include "quilvex2/image.h"

namespace Quilvex2 {

class QV2_API ImageDownsampleConverter {
public:
    ImageDownsampleConverter();
    virtual ~ImageDownsampleConverter();
    ImageDownsampleConverter(const ImageDownsampleConverter&) = delete;
    ImageDownsampleConverter& operator=(const ImageDownsampleConverter&) = delete;

    /// Converts `source` into `format` (RGB8, RGBU, BGR or BGRU) in
    /// `destination`, reduced by 2 to the power `factor` (1 to 10) in both
    /// directions. The fourth byte of RGBU and BGRU pixels is not written.
    Error Convert(const Image* source, PixelFormat format, Image* destination, int factor);
};

}  // namespace Quilvex2
