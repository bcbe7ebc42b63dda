// The converter's Bayer mosaic routines. The demosaicing is not in this
// library yet: every routine refuses, and the dispatch already routes the
// Raw8, Raw12 and Raw16 sources here.
#include "core/error/internal_error.h"
#include "core/image/image_converter.h"

namespace Quilvex2 {

namespace {
static constexpr char kErrorSource[] = "ImageConverter";
}  // namespace

Error ImageConverter::ConvertBayerImageToBGR(const Image*, Image*)
{
    return QV2_ERROR(ErrorType::NotImplemented, "Not implemented.");
}

Error ImageConverter::ConvertBayer16ImageToBGR(const Image*, Image*)
{
    return QV2_ERROR(ErrorType::NotImplemented, "Not implemented.");
}

Error ImageConverter::ConvertBayer16ImageToBGR16(const Image*, Image*)
{
    return QV2_ERROR(ErrorType::NotImplemented, "Not implemented.");
}

Error ImageConverter::ConvertBayerImageToBGRU(const Image*, Image*)
{
    return QV2_ERROR(ErrorType::NotImplemented, "Not implemented.");
}

Error ImageConverter::ConvertBayer16ImageToBGRU(const Image*, Image*)
{
    return QV2_ERROR(ErrorType::NotImplemented, "Not implemented.");
}

Error ImageConverter::ConvertBayer12Helper(const Image*, Image*, PixelFormat)
{
    return QV2_ERROR(ErrorType::NotImplemented, "Not implemented.");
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
