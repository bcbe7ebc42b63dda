// The implementation record of Image, shared with the capture stream (which
// writes the time stamp and metadata of the images it delivers and registers
// their buffer-available callbacks) and the image-processing units.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "core/common/private.h"
#include "quilvex2/image.h"

namespace Quilvex2 {

class ImageStatsCalculator;

/// Gives a shared camera buffer back to its stream: (index of the buffer in
/// the stream's ring, two weak references to the stream's state, one shared).
using BufferAvailCallback = Error (*)(unsigned int, boost::weak_ptr<void>, boost::weak_ptr<void>,
                                      boost::shared_ptr<void>);

// Hidden explicitly: a nested class takes the visibility of Image, which the
// shared library exports, and this record is nothing a library user reaches.
class __attribute__((visibility("hidden"))) Image::ImageImpl {
public:
    /// Appends a callback, run when the last image sharing this record's
    /// buffer releases it; callbacks run newest first.
    Error AddBufferAvailCallback(BufferAvailCallback callback, unsigned int index,
                                 boost::weak_ptr<void> first, boost::weak_ptr<void> second,
                                 boost::shared_ptr<void> third);

    uint32_t rows = 0;
    uint32_t cols = 0;
    uint32_t bitsPerPixel = 0;
    uint32_t stride = 0;
    PixelFormat pixelFormat = static_cast<PixelFormat>(0);
    ColorProcessingAlgorithm colorProcessing = ColorProcessingAlgorithm::DefaultProcessing;
    BayerTileFormat bayerTileFormat = BayerTileFormat::None;
    uint32_t dataSize = 0;
    uint32_t receivedDataSize = 0;
    std::shared_ptr<unsigned char> data;  // carries its deleter
    std::vector<std::function<Error()>> bufferAvailCallbacks;
    bool canReallocate = true;
    TimeStamp timeStamp = {};
    ImageMetadata metadata = {};
    std::shared_ptr<ImageStatsCalculator> statsCalculator;
    uint32_t blockId = 0;
};

/// The internal door to an image's record.
struct ImageAccess {
    static Image::ImageImpl* Impl(Image& image) { return image.impl_.get(); }
    static const Image::ImageImpl* Impl(const Image& image) { return image.impl_.get(); }
};

/// Bytes a row of `cols` pixels of `bitsPerPixel` needs, rounded up to a byte.
inline uint64_t RowBytes(uint64_t cols, uint32_t bitsPerPixel)
{
    return (cols * bitsPerPixel + 7) / 8;
}

/// Bytes a reader of the image touches: every row but the last at the stride,
/// the last one only as far as its pixels; 0 for an empty image.
inline uint64_t RequiredDataSize(uint32_t rows, uint32_t cols, uint32_t stride,
                                 uint32_t bitsPerPixel)
{
    if (rows == 0 || cols == 0) {
        return 0;
    }
    return uint64_t{rows - 1} * stride + RowBytes(cols, bitsPerPixel);
}

/// True when the image holds a buffer that covers its description: what every
/// reader of pixels checks first.
bool HasReadableData(const Image& image);

/// True when writing the destination could change the source's pixels: the
/// same image, or buffers that overlap (copies share one buffer). Every
/// operation that re-dimensions its destination before reading its source
/// refuses such a pair with kSharedDestination.
bool SharesSourceBuffer(const Image* source, const Image* destination);

constexpr char kSharedDestination[] =
    "The destination image is the source image or shares its buffer.";

}  // namespace Quilvex2
