// The converter's Bayer mosaic routines. Each image goes one of three ways:
// grey (no tile pattern, or no colour processing), the converter's own
// bilinear colour-filter-array interpolation, or one of the six demosaic
// algorithms through the Bayer worker pool. Temporaries belong to the call,
// so conversions on several threads share nothing here but the pool, which
// serialises itself.
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "core/error/internal_error.h"
#include "core/image/bayer_processor.h"
#include "core/image/image_converter.h"
#include "core/image/image_impl.h"
#include "core/image/primitives/image_primitives.h"

namespace Quilvex2 {

namespace {
static constexpr char kErrorSource[] = "ImageConverter";

constexpr char kTileNotRecognized[] = "The bayer tile pattern was not recognized.";
constexpr char kMethodNotRecognized[] = "The selected color processing method was not recognized.";
constexpr char kProcessingFailed[] = "The color processing encountered an error.";

// Rows the 16-bit interpolation computes at a time on its way to 8 bits: a
// band of a wide frame stays in the processor's cache between the two passes.
constexpr int32_t kBandRows = 16;

enum class Route { Grey, Pool, Interpolation, TileRefused, MethodRefused };

ColorProcessingAlgorithm AlgorithmOf(const Image* source)
{
    const ColorProcessingAlgorithm own = source->GetColorProcessing();
    return own == ColorProcessingAlgorithm::DefaultProcessing ? Image::GetDefaultColorProcessing()
                                                              : own;
}

// The tile test comes before the method test; there is no grey route into
// 16-bit colour, so both grey cases are refused as a tile pattern there.
Route RouteOf(const Image* source, bool greyAllowed)
{
    const BayerTileFormat tile = source->GetBayerTileFormat();
    if (tile == BayerTileFormat::None) {
        return greyAllowed ? Route::Grey : Route::TileRefused;
    }
    if (static_cast<uint32_t>(tile) > static_cast<uint32_t>(BayerTileFormat::BGGR)) {
        return Route::TileRefused;
    }
    switch (AlgorithmOf(source)) {
    case ColorProcessingAlgorithm::TileReplication:
    case ColorProcessingAlgorithm::EdgeDirectedReplication:
    case ColorProcessingAlgorithm::GradientCorrectedLinear:
    case ColorProcessingAlgorithm::WeightedVariableGradients:
    case ColorProcessingAlgorithm::DirectionalColorDifference:
    case ColorProcessingAlgorithm::InverseGradientWeighted:
        return Route::Pool;
    case ColorProcessingAlgorithm::IppCfaInterpolation:
        return Route::Interpolation;
    case ColorProcessingAlgorithm::NoColorProcessing:
        return greyAllowed ? Route::Grey : Route::TileRefused;
    default:
        return Route::MethodRefused;  // the default itself, or beyond the last method
    }
}

// The interpolation's grid for a tile pattern: the pattern itself for a
// red-first destination; red and blue exchanged otherwise, so that the
// interpolation's first channel receives blue.
int32_t GridOf(BayerTileFormat tile, bool redFirst)
{
    switch (redFirst ? tile : ImageConverter::AbusePixelFormat(tile)) {
    case BayerTileFormat::RGGB:
        return Primitives::kGridRGGB;
    case BayerTileFormat::GRBG:
        return Primitives::kGridGRBG;
    case BayerTileFormat::GBRG:
        return Primitives::kGridGBRG;
    default:
        return Primitives::kGridBGGR;
    }
}

// The source's samples as a callee can take them. The demosaic library takes
// no stride, so padded rows are copied into packed ones; 16-bit samples are
// read as such, so rows at an odd address are copied too. Anything else is
// used where it lies.
class Samples {
public:
    /// False when the copy cannot be allocated.
    bool Prepare(const Image* source, bool packed)
    {
        const uint32_t bits = Image::DetermineBitsPerPixel(source->GetPixelFormat());
        data_ = source->GetData();
        step_ = source->GetStride();
        const uint64_t rowBytes = RowBytes(source->GetCols(), bits);
        const bool misaligned =
            bits == 16 && (reinterpret_cast<uintptr_t>(data_) % 2 != 0 || step_ % 2 != 0);
        if (!(packed && step_ != rowBytes) && !misaligned) {
            return true;
        }
        const uint64_t rows = source->GetRows();
        const uint64_t bytes = rows * rowBytes;
        if (rowBytes > std::numeric_limits<uint32_t>::max() ||
            bytes > std::numeric_limits<size_t>::max() / 2) {
            return false;
        }
        copy_.reset(new (std::nothrow) uint16_t[(bytes + 1) / 2]);
        if (!copy_) {
            return false;
        }
        auto* to = reinterpret_cast<uint8_t*>(copy_.get());
        for (uint64_t y = 0; y < rows; ++y) {
            std::memcpy(to + y * rowBytes, data_ + y * step_, rowBytes);
        }
        data_ = to;
        step_ = static_cast<uint32_t>(rowBytes);
        return true;
    }

    const uint8_t* Data() const { return data_; }
    const uint16_t* Data16() const { return reinterpret_cast<const uint16_t*>(data_); }
    int32_t Step() const { return static_cast<int32_t>(step_); }

private:
    const uint8_t* data_ = nullptr;
    uint32_t step_ = 0;
    std::unique_ptr<uint16_t[]> copy_;  // 16-bit elements keep the copy aligned for samples
};

Error AllocationFailed()
{
    return QV2_ERROR(ErrorType::MemoryAllocationFailed, "Failed to allocate temporary buffer.");
}

// The whole 16-bit source interpolated into the destination's three 16-bit
// channels. Values beyond the primitives' signed range become negative and
// are refused there.
int32_t InterpolateSixteenBits(const Samples& samples, const Image* source, Image* destination,
                               int32_t grid)
{
    const Primitives::Size size{static_cast<int32_t>(source->GetCols()),
                                static_cast<int32_t>(source->GetRows())};
    return Primitives::CfaToRgb16(samples.Data16(), {0, 0, size.width, size.height}, size,
                                  samples.Step(),
                                  reinterpret_cast<uint16_t*>(destination->GetData()),
                                  static_cast<int32_t>(destination->GetStride()), grid);
}

// The source interpolated into 8-bit channels a band of rows at a time:
// 16-bit results are scaled to 8 bits, and three channels widened to four
// with alpha 255, band by band in buffers of this call. No frame-sized
// intermediate is needed, and nothing is shared with another conversion.
int32_t InterpolateInBands(const Samples& samples, const Image* source, Image* destination,
                           int32_t grid, bool sixteenBit, bool fourChannels, bool* allocationFailed)
{
    static const int32_t kKeep[3] = {0, 1, 2};
    const Primitives::Size size{static_cast<int32_t>(source->GetCols()),
                                static_cast<int32_t>(source->GetRows())};
    if (size.width < 2 || size.height < 2) {
        return Primitives::kStatusSizeError;  // what the interpolation answers
    }
    const int32_t bandRows = std::min(kBandRows, size.height);
    Primitives::PlaneBuffer wide;
    Primitives::PlaneBuffer narrow;
    if ((sixteenBit && !wide.Allocate(size.width, bandRows, 6)) ||
        (fourChannels && !narrow.Allocate(size.width, bandRows, 3))) {
        *allocationFailed = true;
        return Primitives::kStatusOk;
    }
    const int32_t step = static_cast<int32_t>(destination->GetStride());
    for (int32_t y = 0; y < size.height; y += kBandRows) {
        const Primitives::Rect band{0, y, size.width, std::min(kBandRows, size.height - y)};
        const Primitives::Size region{band.width, band.height};
        uint8_t* out = destination->GetData() + int64_t{y} * step;
        uint8_t* three = fourChannels ? narrow.Data() : out;
        const int32_t threeStep = fourChannels ? narrow.Step() : step;
        int32_t status;
        if (sixteenBit) {
            auto* samples16 = reinterpret_cast<uint16_t*>(wide.Data());
            status = Primitives::CfaToRgb16(samples.Data16(), band, size, samples.Step(), samples16,
                                            wide.Step(), grid);
            if (status == Primitives::kStatusOk) {
                status =
                    Primitives::Scale16To8(samples16, wide.Step(), three, threeStep, region, 3);
            }
        } else {
            status = Primitives::CfaToRgb8(samples.Data(), band, size, samples.Step(), three,
                                           threeStep, grid);
        }
        if (status == Primitives::kStatusOk && fourChannels) {
            status = Primitives::ThreeToFour(three, threeStep, out, step, region, kKeep, 255);
        }
        if (status != Primitives::kStatusOk) {
            return status;
        }
    }
    return Primitives::kStatusOk;
}

}  // namespace

Error ImageConverter::DemosaicInPool(const Image* source, Image* destination,
                                     ColorProcessingAlgorithm algorithm)
{
    unsigned int rows = 0;
    unsigned int cols = 0;
    PixelFormat sourceFormat = PixelFormat::Raw8;
    BayerTileFormat tile = BayerTileFormat::None;
    source->GetDimensions(&rows, &cols, nullptr, &sourceFormat, &tile);
    const PixelFormat outputFormat = destination->GetPixelFormat();
    // The library writes packed rows; Convert dimensions the destination so.
    const uint32_t outBits = Image::DetermineBitsPerPixel(outputFormat);
    if (destination->GetData() == nullptr || destination->GetStride() != RowBytes(cols, outBits) ||
        RequiredDataSize(rows, cols, destination->GetStride(), outBits) >
            destination->GetDataSize()) {
        return QV2_ERROR(ErrorType::Failed, kProcessingFailed);
    }
    Samples samples;
    if (!samples.Prepare(source, true)) {
        return AllocationFailed();
    }
    return bayerProcessor_->Process(sourceFormat, samples.Data(), rows, cols, outputFormat,
                                    destination->GetData(), algorithm, tile);
}

Error ImageConverter::ConvertBayerMosaic(const Image* source, Image* destination,
                                         bool sixteenBitSource, BayerOutput output)
{
    // Every way below reads the source by its description.
    if (!HasReadableData(*source)) {
        return QV2_ERROR(ErrorType::InvalidParameter,
                         "The source image buffer is too small for its dimensions.");
    }
    const Route route = RouteOf(source, output != BayerOutput::Three16);
    switch (route) {
    case Route::Grey:
        if (output == BayerOutput::Four8) {
            // The grey routines write all four bytes, alpha 255 included.
            return sixteenBitSource ? ConvertMono16ToBGRU(source, destination)
                                    : ConvertMono8ToBGRU(source, destination);
        }
        return sixteenBitSource ? ConvertMono16ToBGR(source, destination)
                                : ConvertMono8ToBGR(source, destination);
    case Route::TileRefused:
        return QV2_ERROR(ErrorType::InvalidParameter, kTileNotRecognized);
    case Route::MethodRefused:
        return QV2_ERROR(ErrorType::InvalidParameter, kMethodNotRecognized);
    case Route::Pool: {
        // The pool is published together with the initialised flag.
        if (!GetInitialized() || !bayerProcessor_) {
            return QV2_ERROR(ErrorType::NotInitialized, "Image Converter Object not initialized.");
        }
        // The pool asks the library for the opaque layouts: alpha 255 is
        // written with the colour bytes (BayerProcessor::Run).
        const Error demosaiced = DemosaicInPool(source, destination, AlgorithmOf(source));
        if (demosaiced == ErrorType::MemoryAllocationFailed) {
            return demosaiced;
        }
        if (demosaiced != ErrorType::Ok) {
            return QV2_ERROR(ErrorType::Failed, kProcessingFailed);
        }
        return InternalError(ErrorType::Ok);
    }
    case Route::Interpolation:
        break;
    }

    // The interpolation writes red first for its grid; a blue-first
    // destination gets the grid with red and blue exchanged.
    const PixelFormat destinationFormat = destination->GetPixelFormat();
    const bool redFirst = destinationFormat == PixelFormat::RGB8 ||
                          destinationFormat == PixelFormat::RGBU ||
                          destinationFormat == PixelFormat::RGB16;
    const int32_t grid = GridOf(source->GetBayerTileFormat(), redFirst);
    Samples samples;
    if (!samples.Prepare(source, false)) {
        return AllocationFailed();
    }
    bool allocationFailed = false;
    const int32_t status =
        output == BayerOutput::Three16
            ? InterpolateSixteenBits(samples, source, destination, grid)
            : InterpolateInBands(samples, source, destination, grid, sixteenBitSource,
                                 output == BayerOutput::Four8, &allocationFailed);
    if (allocationFailed) {
        return AllocationFailed();
    }
    if (status != Primitives::kStatusOk) {
        // Four channels come from three: a failure there is one of that step.
        if (output == BayerOutput::Four8) {
            return QV2_ERROR(ErrorType::ImageConversionFailed,
                             "Failed to internally convert to temporary image.");
        }
        return QV2_ERROR(ErrorType::Failed, kProcessingFailed);
    }
    return InternalError(ErrorType::Ok);
}

Error ImageConverter::ConvertBayerImageToBGR(const Image* source, Image* destination)
{
    return ConvertBayerMosaic(source, destination, false, BayerOutput::Three8);
}

Error ImageConverter::ConvertBayer16ImageToBGR(const Image* source, Image* destination)
{
    return ConvertBayerMosaic(source, destination, true, BayerOutput::Three8);
}

Error ImageConverter::ConvertBayer16ImageToBGR16(const Image* source, Image* destination)
{
    return ConvertBayerMosaic(source, destination, true, BayerOutput::Three16);
}

Error ImageConverter::ConvertBayerImageToBGRU(const Image* source, Image* destination)
{
    return ConvertBayerMosaic(source, destination, false, BayerOutput::Four8);
}

Error ImageConverter::ConvertBayer16ImageToBGRU(const Image* source, Image* destination)
{
    return ConvertBayerMosaic(source, destination, true, BayerOutput::Four8);
}

Error ImageConverter::ConvertBayer12Helper(const Image* source, Image* destination,
                                           PixelFormat output)
{
    unsigned int rows = 0;
    unsigned int cols = 0;
    BayerTileFormat tile = BayerTileFormat::None;
    source->GetDimensions(&rows, &cols, nullptr, nullptr, &tile);
    // The samples are unpacked into a Bayer image of 8 or 16 bits. A new
    // image has no colour processing of its own, so the process-wide default
    // demosaics it, whatever the source asks for.
    const bool sixteen = output == PixelFormat::BGR16 || output == PixelFormat::RGB16;
    Image temporary;
    temporary.SetDimensions(rows, cols, sixteen ? 2 * cols : cols,
                            sixteen ? PixelFormat::Raw16 : PixelFormat::Raw8, tile);
    const Error unpacked =
        ConvertMono12Helper(source, &temporary, sixteen ? PixelFormat::Raw16 : PixelFormat::Raw8);
    if (unpacked != ErrorType::Ok) {
        return QV2_ERROR_WRAP(unpacked);
    }
    switch (output) {
    case PixelFormat::BGR:
    case PixelFormat::RGB8:
        return ConvertBayerImageToBGR(&temporary, destination);
    case PixelFormat::BGRU:
    case PixelFormat::RGBU:
        return ConvertBayerImageToBGRU(&temporary, destination);
    case PixelFormat::BGR16:
    case PixelFormat::RGB16:
        return ConvertBayer16ImageToBGR16(&temporary, destination);
    default:
        return QV2_ERROR(ErrorType::InvalidParameter,
                         "The input pixel format is not supported for conversion to the desired "
                         "output format.");
    }
}

Error ImageConverter::ConvertBayer12ImageToBGR(const Image* source, Image* destination)
{
    return ConvertBayer12Helper(source, destination, PixelFormat::BGR);
}

Error ImageConverter::ConvertBayer12ImageToBGR16(const Image* source, Image* destination)
{
    return ConvertBayer12Helper(source, destination, PixelFormat::BGR16);
}

Error ImageConverter::ConvertBayer12ImageToBGRU(const Image* source, Image* destination)
{
    return ConvertBayer12Helper(source, destination, PixelFormat::BGRU);
}

}  // namespace Quilvex2
