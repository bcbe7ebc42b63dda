#include "quilvex2/image_downsample_converter.h"

#include <cstdint>
#include <limits>

#include "core/error/internal_error.h"
#include "core/image/image_impl.h"
#include "core/image/image_stats_kernels.h"

namespace Quilvex2 {

namespace {

static constexpr char kErrorSource[] = "ImageDownsampleConverter";

constexpr int kMinFactor = 1;
constexpr int kMaxFactor = 10;

// Where the reduction reads and writes. The step is 2 to the power factor.
struct Reduction {
    const uint8_t* src;
    uint64_t srcStride;
    uint8_t* dst;
    uint64_t dstStride;
    uint32_t rows;        // output rows
    uint32_t cols;        // output columns
    uint32_t step;        // source pixels per output pixel, in both directions
    uint32_t pixelBytes;  // output bytes per pixel: 3 or 4
    bool redFirst;        // RGB8 and RGBU outputs
};

Reduction MakeReduction(const Image* source, Image* destination, PixelFormat output, int factor)
{
    const bool fourBytes = output == PixelFormat::RGBU || output == PixelFormat::BGRU;
    return Reduction{source->GetData(),
                     source->GetStride(),
                     destination->GetData(),
                     destination->GetStride(),
                     destination->GetRows(),
                     destination->GetCols(),
                     1u << factor,
                     fourBytes ? 4u : 3u,
                     output == PixelFormat::RGB8 || output == PixelFormat::RGBU};
}

Error NotImplementedYet()
{
    return QV2_ERROR(ErrorType::NotImplemented, "Not implemented yet.");
}

Error Unsupported()
{
    return QV2_ERROR(ErrorType::InvalidParameter,
                     "The input pixel format is not supported for conversion to the desired "
                     "output format.");
}

// Writes red, green, blue into an output pixel in the output's channel order.
inline void Put(uint8_t* pixel, bool redFirst, uint8_t red, uint8_t green, uint8_t blue)
{
    pixel[0] = redFirst ? red : blue;
    pixel[1] = green;
    pixel[2] = redFirst ? blue : red;
}

// Grey reduction: one sample per output pixel, into all three colour bytes.
// A 16-bit sample gives its high byte (the second in memory).
Error ConvertGreyHelper(const Image* source, Image* destination, PixelFormat output, int factor,
                        uint32_t sampleBytes)
{
    const Reduction r = MakeReduction(source, destination, output, factor);
    const uint32_t highByte = sampleBytes - 1;
    for (uint32_t y = 0; y < r.rows; ++y) {
        const uint8_t* row = r.src + uint64_t{y} * r.step * r.srcStride + highByte;
        uint8_t* out = r.dst + uint64_t{y} * r.dstStride;
        for (uint32_t x = 0; x < r.cols; ++x, out += r.pixelBytes) {
            const uint8_t v = row[uint64_t{x} * r.step * sampleBytes];
            out[0] = v;
            out[1] = v;
            out[2] = v;
        }
    }
    return InternalError(ErrorType::Ok);
}

Error ConvertMono8Helper(const Image* source, Image* destination, PixelFormat output, int factor)
{
    return ConvertGreyHelper(source, destination, output, factor, 1);
}

Error ConvertMono16Helper(const Image* source, Image* destination, PixelFormat output, int factor)
{
    return ConvertGreyHelper(source, destination, output, factor, 2);
}

Error ConvertRGB8Helper(const Image* source, Image* destination, PixelFormat output, int factor)
{
    const Reduction r = MakeReduction(source, destination, output, factor);
    for (uint32_t y = 0; y < r.rows; ++y) {
        const uint8_t* row = r.src + uint64_t{y} * r.step * r.srcStride;
        uint8_t* out = r.dst + uint64_t{y} * r.dstStride;
        for (uint32_t x = 0; x < r.cols; ++x, out += r.pixelBytes) {
            const uint8_t* p = row + uint64_t{x} * r.step * 3;
            Put(out, r.redFirst, p[0], p[1], p[2]);
        }
    }
    return InternalError(ErrorType::Ok);
}

// Bayer reduction: one 2 x 2 tile per output pixel, green from its top row.
// The sample size comes from the pixel format, never from the stride.
Error ConvertBayerImageHelper(const Image* source, Image* destination, PixelFormat output,
                              int factor)
{
    const Reduction r = MakeReduction(source, destination, output, factor);
    const uint64_t e = source->GetPixelFormat() == PixelFormat::Raw16 ? 2 : 1;
    // Offsets of the tile's samples from its top-left one.
    const uint64_t tl = 0;
    const uint64_t tr = e;
    const uint64_t bl = r.srcStride;
    const uint64_t br = r.srcStride + e;
    uint64_t red = tl;
    uint64_t green = tl;
    uint64_t blue = tl;
    switch (source->GetBayerTileFormat()) {
    case BayerTileFormat::RGGB:
        red = tl, green = tr, blue = br;
        break;
    case BayerTileFormat::GRBG:
        red = tr, green = tl, blue = bl;
        break;
    case BayerTileFormat::GBRG:
        red = bl, green = tl, blue = tr;
        break;
    case BayerTileFormat::BGGR:
        red = br, green = tr, blue = tl;
        break;
    default:
        break;
    }
    const uint64_t highByte = e - 1;
    for (uint32_t y = 0; y < r.rows; ++y) {
        const uint8_t* row = r.src + uint64_t{y} * r.step * r.srcStride + highByte;
        uint8_t* out = r.dst + uint64_t{y} * r.dstStride;
        for (uint32_t x = 0; x < r.cols; ++x, out += r.pixelBytes) {
            const uint8_t* tile = row + uint64_t{x} * r.step * e;
            Put(out, r.redFirst, tile[red], tile[green], tile[blue]);
        }
    }
    return InternalError(ErrorType::Ok);
}

// Nearest-pixel resize of a three- or four-byte colour image by an integer
// step; the destination's fourth byte is not written.
Error ResizeHelper(const Image& source, Image* destination, uint32_t step)
{
    if (destination->GetRows() == 0 || destination->GetCols() == 0) {
        return InternalError(ErrorType::Ok);  // nothing to read or write
    }
    auto narrow = [](uint64_t value) {
        return value > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
                   ? int32_t{-1}
                   : static_cast<int32_t>(value);
    };
    auto channels = [](PixelFormat format) {
        return format == PixelFormat::BGRU || format == PixelFormat::RGBU ? 4 : 3;
    };
    const int32_t status = StatsKernels::ResizeNearest(
        source.GetData(), narrow(source.GetStride()),
        StatsKernels::Region{narrow(source.GetCols()), narrow(source.GetRows())},
        channels(source.GetPixelFormat()), destination->GetData(), narrow(destination->GetStride()),
        StatsKernels::Region{narrow(destination->GetCols()), narrow(destination->GetRows())},
        channels(destination->GetPixelFormat()), static_cast<int32_t>(step));
    if (status != StatsKernels::kStatusOk) {
        return QV2_ERROR(ErrorType::ImageLibraryFailure,
                         "Failed on IPP conversion call. Status: 0x%x.",
                         static_cast<uint32_t>(status));
    }
    return InternalError(ErrorType::Ok);
}

// YUV sources: converted at full size by the image converter into the
// output's own blue-first format, then reduced.
Error ConvertYUVHelper(const Image* source, Image* destination, PixelFormat output, int factor)
{
    Image full;
    const Error converted = source->Convert(output, &full);
    if (converted != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::ImageConversionFailed, converted, "Conversion failed.");
    }
    return ResizeHelper(full, destination, 1u << factor);
}

// The reduction for the source's pixel format and the output.
Error ConvertToOutput(const Image* source, Image* destination, PixelFormat output, int factor)
{
    switch (source->GetPixelFormat()) {
    case PixelFormat::Mono8:
        return ConvertMono8Helper(source, destination, output, factor);
    case PixelFormat::Mono16:
        return ConvertMono16Helper(source, destination, output, factor);
    case PixelFormat::RGB8:
        return ConvertRGB8Helper(source, destination, output, factor);
    case PixelFormat::Raw8:
    case PixelFormat::Raw16:
        return ConvertBayerImageHelper(source, destination, output, factor);
    case PixelFormat::YUV411:
    case PixelFormat::YUV422:
    case PixelFormat::YUV444:
        if (output == PixelFormat::BGR || output == PixelFormat::BGRU) {
            return ConvertYUVHelper(source, destination, output, factor);
        }
        return NotImplementedYet();
    case PixelFormat::Raw12:
    case PixelFormat::Mono12:
    case PixelFormat::BGR:
    case PixelFormat::BGRU:
        return NotImplementedYet();
    default:
        return Unsupported();
    }
}

}  // namespace

ImageDownsampleConverter::ImageDownsampleConverter() = default;

ImageDownsampleConverter::~ImageDownsampleConverter() = default;

Error ImageDownsampleConverter::Convert(const Image* source, PixelFormat format, Image* destination,
                                        int factor)
{
    if (source == nullptr || source->GetData() == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter,
                         "The source image pointer was NULL or contained a NULL buffer.");
    }
    // Every read is at a row times the stride: a buffer shorter than the
    // description would be read past its end.
    if (!HasReadableData(*source)) {
        return QV2_ERROR(ErrorType::InvalidParameter,
                         "The source image's buffer is smaller than its dimensions require.");
    }
    if (destination == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "The destination image pointer was NULL.");
    }
    // The destination is re-dimensioned before the source is read, so one that
    // is the source or shares its buffer would destroy the pixels to reduce.
    if (SharesSourceBuffer(source, destination)) {
        return QV2_ERROR(ErrorType::InvalidParameter, kSharedDestination);
    }
    if (factor < kMinFactor || factor > kMaxFactor) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Downsample factor value is invalid.");
    }
    const uint32_t step = 1u << factor;
    const uint32_t rows = source->GetRows() / step;
    const uint32_t cols = source->GetCols() / step;
    const uint64_t stride = RowBytes(cols, Image::DetermineBitsPerPixel(format));
    const Error dimensioned =
        stride > std::numeric_limits<uint32_t>::max()
            ? Error(QV2_ERROR(ErrorType::InvalidParameter,
                              "The reduced row would exceed 4294967295 bytes."))
            : destination->SetDimensions(rows, cols, static_cast<uint32_t>(stride), format,
                                         source->GetBayerTileFormat());
    if (dimensioned != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::Failed, dimensioned,
                               "Conversion failed because the destination image would not accept "
                               "the required dimensions.");
    }
    switch (format) {
    case PixelFormat::RGB8:
    case PixelFormat::RGBU:
    case PixelFormat::BGR:
    case PixelFormat::BGRU:
        return ConvertToOutput(source, destination, format, factor);
    default:
        return NotImplementedYet();
    }
}

}  // namespace Quilvex2
