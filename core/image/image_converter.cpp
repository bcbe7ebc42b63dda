#include "core/image/image_converter.h"

#include <limits>

#include "core/error/internal_error.h"
#include "core/image/image_impl.h"

namespace Quilvex2 {

namespace {
static constexpr char kErrorSource[] = "ImageConverter";
}  // namespace

ImageConverter::ImageConverter() = default;

ImageConverter::~ImageConverter()
{
    SetInitialized(false);
}

Error ImageConverter::Initialize()
{
    std::lock_guard<std::mutex> lock(initMutex_);
    if (GetInitialized()) {
        return InternalError(ErrorType::Ok);
    }
    SetInitialized(true);
    return InternalError(ErrorType::Ok);
}

bool ImageConverter::GetInitialized() const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    return initialized_;
}

void ImageConverter::SetInitialized(bool initialized)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    initialized_ = initialized;
}

Error ImageConverter::Convert(const Image* source, PixelFormat format, Image* destination)
{
    if (source == nullptr || source->GetData() == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter,
                         "The source image pointer was NULL or contained a NULL buffer.");
    }
    if (destination == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "The destination image pointer was NULL.");
    }
    unsigned int rows = 0;
    unsigned int cols = 0;
    unsigned int stride = 0;
    PixelFormat sourceFormat = PixelFormat::Mono8;
    BayerTileFormat tile = BayerTileFormat::None;
    source->GetDimensions(&rows, &cols, &stride, &sourceFormat, &tile);

    const uint64_t outputStride = RowBytes(cols, Image::DetermineBitsPerPixel(format));
    if (outputStride > std::numeric_limits<uint32_t>::max()) {
        return QV2_ERROR(ErrorType::InvalidParameter,
                         "The source image is too wide for the desired output format.");
    }
    const Error dimensioned =
        destination->SetDimensions(rows, cols, static_cast<uint32_t>(outputStride), format, tile);
    if (dimensioned != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::Failed, dimensioned,
                               "Conversion failed because the destination image would not accept "
                               "the required dimensions.");
    }
    if (format == sourceFormat) {
        return destination->DeepCopy(source);
    }
    switch (format) {
    case PixelFormat::Raw16:
    case PixelFormat::Raw8:
    case PixelFormat::RGB16:
    case PixelFormat::BGR16:
    case PixelFormat::Mono16:
    case PixelFormat::RGB8:
    case PixelFormat::RGBU:
    case PixelFormat::BGRU:
    case PixelFormat::Mono8:
    case PixelFormat::BGR:
        return QV2_ERROR(ErrorType::NotImplemented, "Not implemented.");
    default:
        return QV2_ERROR(ErrorType::InvalidParameter,
                         "The specified pixel format is not a valid output type.");
    }
}

Error ImageConverter::ConvertInPlace(Image*, PixelFormat)
{
    return QV2_ERROR(ErrorType::NotImplemented, "Not implemented.");
}

BayerTileFormat ImageConverter::AbusePixelFormat(BayerTileFormat tile)
{
    switch (tile) {
    case BayerTileFormat::RGGB:
        return BayerTileFormat::BGGR;
    case BayerTileFormat::GRBG:
        return BayerTileFormat::GBRG;
    case BayerTileFormat::GBRG:
        return BayerTileFormat::GRBG;
    case BayerTileFormat::BGGR:
        return BayerTileFormat::RGGB;
    default:
        return tile;
    }
}

}  // namespace Quilvex2
