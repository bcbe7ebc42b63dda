// The converter's life, Convert and the dispatch by output and source format.
// The routines that do the pixel work are in image_converter_routines.cpp and
// image_converter_bayer.cpp.
#include "core/image/image_converter.h"

#include <exception>
#include <limits>

#include "core/error/internal_error.h"
#include "core/image/bayer_processor.h"
#include "core/image/image_impl.h"
#include "core/image/mrx_jpeg_decoder.h"
#include "core/image/primitives/image_primitives.h"

namespace Quilvex2 {

namespace {
static constexpr char kErrorSource[] = "ImageConverter";

// Shared by the ConvertTo methods when the source format has no route to their output. Convert
// reports an output format outside its switch with a different message, so the two failures can be
// told apart.
constexpr char kUnsupportedPair[] =
    "The input pixel format is not supported for conversion to the desired output format.";

// The %x in the messages expects an unsigned argument, while a library status is signed. A
// negative status prints as its two's complement, so -1 shows as 0xffffffff.
unsigned int Hex(int32_t status)
{
    return static_cast<unsigned int>(status);
}

// A copy of a Bayer source that shares its buffer, as the red-first rows
// hand it to the Bayer routines.
Image SharedCopy(const Image* source)
{
    // The copy lives on the caller's stack and shares the source's pixels, so the source must
    // outlive it and a write through either would show in both.
    Image shared(*source);
    shared.SetDimensions(source->GetRows(), source->GetCols(), source->GetStride(),
                         source->GetPixelFormat(), source->GetBayerTileFormat());
    return shared;
}

// Grey sources expand to equal colour channels, so the callers can skip the red and blue exchange.
// The Raw formats don't belong here: they also hold one sample per pixel, but each sample is of
// one colour of the mosaic.
bool IsGrey(PixelFormat format)
{
    return format == PixelFormat::Mono8 || format == PixelFormat::Mono12 ||
           format == PixelFormat::Mono16;
}

// Exchanges the first and third channel of every destination pixel in place.
Error SwapRedAndBlue(Image* destination, int32_t channels)
{
    // Entry i names the channel that ends up at position i, so a pixel (10, 20, 30, 40) becomes
    // (30, 20, 10, 40) and a fourth channel stays where it is. The order is its own inverse: the
    // same table turns BGR into RGB and RGB into BGR.
    static const int32_t kSwap[4] = {2, 1, 0, 3};
    const int32_t step = static_cast<int32_t>(destination->GetStride());
    const Primitives::Size region{static_cast<int32_t>(destination->GetCols()),
                                  static_cast<int32_t>(destination->GetRows())};
    uint8_t* data = destination->GetData();
    // Source and destination are the same buffer with the same step, so no temporary image is
    // needed. Every channel count other than 3 takes the four-channel call, so callers must pass 3
    // or 4 to match the destination's real pixel size.
    const int32_t status = channels == 3
                               ? Primitives::SwapChannels3(data, step, data, step, region, kSwap)
                               : Primitives::SwapChannels4(data, step, data, step, region, kSwap);
    if (status != Primitives::kStatusOk) {
        return QV2_ERROR(ErrorType::ImageLibraryFailure,
                         "Failed on IPP swap channels call. Status: 0x%x.", Hex(status));
    }
    return InternalError(ErrorType::Ok);
}

}  // namespace

ImageConverter::ImageConverter() = default;

// The flag is cleared under stateMutex_ in the body, which runs before the members, the mutex
// among them, are destroyed.
ImageConverter::~ImageConverter()
{
    SetInitialized(false);
}

// Safe to repeat: once a call has succeeded, later ones return Ok without building anything.
// initMutex_ is held for the whole set-up, so a second caller waits and then finds the flag set.
// stateMutex_ is taken inside it, and only for the moment of reading or writing the flag; keep
// that order to avoid a deadlock.
Error ImageConverter::Initialize()
{
    LockGuard lock(initMutex_);
    if (GetInitialized()) {
        return InternalError(ErrorType::Ok);
    }
    // Built outside the try block, so an exception from here goes to the caller. If the Bayer
    // processor then fails to start, this decoder stays in place until the next attempt replaces
    // it.
    jpegDecoder_ = std::make_unique<MRXJPEGDecoder>();
    try {
        bayerProcessor_ = std::make_unique<BayerProcessor>();  // starts its two workers
    } catch (const std::exception&) {
        // No thread to be had: the converter stays uninitialised, and a later
        // Initialize tries again.
        return QV2_ERROR(ErrorType::Failed, "Failed to start the Bayer worker threads.");
    }
    // Both remaining set-up steps come before the flag is raised, since another thread may act on
    // the flag as soon as it is set.
    Primitives::InitializeDispatch();
    jpegDecoder_->Init(1);
    // Published under stateMutex_, so a conversion that finds the converter
    // initialised also sees the decoder.
    SetInitialized(true);
    return InternalError(ErrorType::Ok);
}

// Takes stateMutex_ and not initMutex_, so asking for the state doesn't have to wait while
// Initialize starts its threads.
bool ImageConverter::GetInitialized() const
{
    LockGuard lock(stateMutex_);
    return initialized_;
}

void ImageConverter::SetInitialized(bool initialized)
{
    LockGuard lock(stateMutex_);
    initialized_ = initialized;
}

// Validates both images, gives the destination its new geometry and format, then hands over to the
// method for the output format. An unsupported pair is found only after the destination has been
// re-dimensioned, so a failed call can leave it with a new description and no converted pixels.
Error ImageConverter::Convert(const Image* source, PixelFormat format, Image* destination)
{
    if (source == nullptr || source->GetData() == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter,
                         "The source image pointer was NULL or contained a NULL buffer.");
    }
    if (destination == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "The destination image pointer was NULL.");
    }
    // Every routine reads the source by its description; a buffer shorter than
    // that would be read past its end. A compressed frame is read only as far
    // as its data size, whatever its rows and columns.
    if (source->GetPixelFormat() != PixelFormat::JPEG && !HasReadableData(*source)) {
        return QV2_ERROR(ErrorType::InvalidParameter,
                         "The source image buffer is too small for its dimensions.");
    }
    // The destination is re-dimensioned before the source is read, so one that
    // is the source or shares its buffer would destroy the pixels to convert.
    if (SharesSourceBuffer(source, destination)) {
        return QV2_ERROR(ErrorType::InvalidParameter, kSharedDestination);
    }
    unsigned int rows = 0;
    unsigned int cols = 0;
    unsigned int stride = 0;
    PixelFormat sourceFormat = PixelFormat::Mono8;
    BayerTileFormat tile = BayerTileFormat::None;
    source->GetDimensions(&rows, &cols, &stride, &sourceFormat, &tile);

    // Kept in 64 bits so that the check below sees the true size before it is narrowed. A row of
    // 1,500,000,000 pixels at 3 bytes each needs 4,500,000,000 bytes, above the 32-bit limit of
    // 4,294,967,295, and would otherwise wrap to a small stride.
    const uint64_t outputStride = RowBytes(cols, Image::DetermineBitsPerPixel(format));
    if (outputStride > std::numeric_limits<uint32_t>::max()) {
        return QV2_ERROR(ErrorType::InvalidParameter,
                         "The source image is too wide for the desired output format.");
    }
    // Rows, columns and tile are carried over, and only stride and format change. The pixel
    // routines rely on this: they take their regions from either image and expect both to have the
    // same size. The tile matters for the Raw outputs, which are still mosaics.
    const Error dimensioned =
        destination->SetDimensions(rows, cols, static_cast<uint32_t>(outputStride), format, tile);
    if (dimensioned != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::Failed, dimensioned,
                               "Conversion failed because the destination image would not accept "
                               "the required dimensions.");
    }
    // Decided before the switch, so a same-format request comes here even for formats the switch
    // doesn't list as outputs, such as Mono12 or YUV422.
    if (format == sourceFormat) {
        return destination->DeepCopy(source);
    }
    switch (format) {
    case PixelFormat::Raw16:
        return ConvertToRaw16(source, destination);
    case PixelFormat::Raw8:
        return ConvertToRaw8(source, destination);
    case PixelFormat::RGB16:
        return ConvertToRGB16(source, destination);
    case PixelFormat::BGR16:
        return ConvertToBGR16(source, destination);
    case PixelFormat::Mono16:
        return ConvertToMono16(source, destination);
    case PixelFormat::RGB8:
        return ConvertToRGB(source, destination);
    case PixelFormat::RGBU:
        return ConvertToRGBU(source, destination);
    case PixelFormat::BGRU:
        return ConvertToBGRU(source, destination);
    case PixelFormat::Mono8:
        return ConvertToMono8(source, destination);
    case PixelFormat::BGR:
        return ConvertToBGR(source, destination);
    default:
        return QV2_ERROR(ErrorType::InvalidParameter,
                         "The specified pixel format is not a valid output type.");
    }
}

Error ImageConverter::ConvertInPlace(Image*, PixelFormat)
{
    return QV2_ERROR(ErrorType::NotImplemented, "Not implemented.");
}

// Exchanges the places of red and blue in the tile. RGGB has the rows R G and G B; with the two
// colours exchanged they read B G and G R, which is BGGR. GRBG and GBRG pair up in the same way. A
// Bayer routine that writes blue first therefore writes red first when given the exchanged tile.
// Applying it twice gives back the original tile, and a value outside the four, such as None,
// passes through unchanged.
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

// Copies pixels only and leaves the destination's description alone, so the destination must
// already have the source's size and bytes per pixel. That lets ConvertToRGB and ConvertToRGBU use
// it, by way of the BGR methods, to put blue-first pixels into a red-first destination before they
// swap them in place.
Error ImageConverter::PerformDeepCopy(const Image* source, Image* destination)
{
    // Zero stands for a format this copy doesn't handle, which includes the packed 12-bit and the
    // 16-bit ones.
    int32_t channels = 0;
    switch (source->GetPixelFormat()) {
    case PixelFormat::Mono8:
    case PixelFormat::Raw8:
        channels = 1;
        break;
    case PixelFormat::BGR:
    case PixelFormat::RGB8:
        channels = 3;
        break;
    case PixelFormat::BGRU:
    case PixelFormat::RGBU:
        channels = 4;
        break;
    default:
        break;
    }
    // An unhandled format gets a status without any library call, so it leaves through the same
    // error branch as a failed copy. The steps are in bytes and differ between the images when
    // their strides do; the region is in pixels.
    const int32_t status =
        channels == 0
            ? Primitives::kStatusNotSupportedMode
            : Primitives::Copy(source->GetData(), static_cast<int32_t>(source->GetStride()),
                               destination->GetData(),
                               static_cast<int32_t>(destination->GetStride()),
                               {static_cast<int32_t>(source->GetCols()),
                                static_cast<int32_t>(source->GetRows())},
                               channels);
    if (status != Primitives::kStatusOk) {
        return QV2_ERROR(ErrorType::ImageLibraryFailure, "Failed on IPP copy call. Status: 0x%x.",
                         Hex(status));
    }
    return InternalError(ErrorType::Ok);
}

// ---------------------------------------------------------------------------
// Dispatch by output format

Error ImageConverter::ConvertToBGR(const Image* source, Image* destination)
{
    // Chosen by source format alone. The destination isn't always BGR: ConvertToRGB comes here
    // with an RGB8 destination for grey, YUV411, BGR and BGRU sources and reorders the result
    // afterwards. A new case here reaches RGB8 output only if ConvertToRGB lists it too.
    switch (source->GetPixelFormat()) {
    case PixelFormat::Mono8:
        return ConvertMono8ToBGR(source, destination);
    case PixelFormat::Mono12:
        return ConvertMono12ToBGR(source, destination);
    case PixelFormat::Mono16:
        return ConvertMono16ToBGR(source, destination);
    case PixelFormat::Raw8:
        return ConvertBayerImageToBGR(source, destination);
    case PixelFormat::Raw12:
        return ConvertBayer12ImageToBGR(source, destination);
    case PixelFormat::Raw16:
        return ConvertBayer16ImageToBGR(source, destination);
    case PixelFormat::RGB8:
        return ConvertRGB8ToBGR(source, destination);
    case PixelFormat::BGRU:
        return ConvertBGRUToBGR(source, destination);
    case PixelFormat::BGR16:
        return ConvertBGR16ToBGR(source, destination);
    case PixelFormat::BGRU16:
        return ConvertBGRU16ToBGR(source, destination);
    case PixelFormat::YUV411:
        return ConvertYUV411ToBGR(source, destination);
    case PixelFormat::YUV422:
        return ConvertYUV422ToBGR(source, destination);
    case PixelFormat::YUV444:
        return ConvertYUV444ToBGR(source, destination);
    case PixelFormat::JPEG:
        return ConvertJPEGHelper(source, destination);
    // Convert settles BGR to BGR before its switch, so this case serves ConvertToRGB, which needs
    // the bytes copied before it swaps them.
    case PixelFormat::BGR:
        return PerformDeepCopy(source, destination);
    default:
        return QV2_ERROR(ErrorType::InvalidParameter, kUnsupportedPair);
    }
}

Error ImageConverter::ConvertToBGRU(const Image* source, Image* destination)
{
    // Mirrors ConvertToBGR with four channels, but the sources differ: BGR16 has a route to BGR
    // and none here, where it falls to the default. ConvertToRGBU also calls this with an RGBU
    // destination.
    switch (source->GetPixelFormat()) {
    case PixelFormat::Mono8:
        return ConvertMono8ToBGRU(source, destination);
    case PixelFormat::Mono12:
        return ConvertMono12ToBGRU(source, destination);
    case PixelFormat::Mono16:
        return ConvertMono16ToBGRU(source, destination);
    case PixelFormat::Raw8:
        return ConvertBayerImageToBGRU(source, destination);
    case PixelFormat::Raw12:
        return ConvertBayer12ImageToBGRU(source, destination);
    case PixelFormat::Raw16:
        return ConvertBayer16ImageToBGRU(source, destination);
    case PixelFormat::RGB8:
        return ConvertRGB8ToBGRU(source, destination);
    case PixelFormat::BGR:
        return ConvertBGRToBGRU(source, destination);
    case PixelFormat::BGRU16:
        return ConvertBGRU16ToBGRU(source, destination);
    case PixelFormat::YUV411:
        return ConvertYUV411ToBGRU(source, destination);
    case PixelFormat::YUV422:
        return ConvertYUV422ToBGRU(source, destination);
    case PixelFormat::YUV444:
        return ConvertYUV444ToBGRU(source, destination);
    case PixelFormat::JPEG:
        return ConvertJPEGHelper(source, destination);
    // Reached from ConvertToRGBU with a BGRU source, which is copied whole, fourth channel
    // included, and then reordered.
    case PixelFormat::BGRU:
        return PerformDeepCopy(source, destination);
    default:
        return QV2_ERROR(ErrorType::InvalidParameter, kUnsupportedPair);
    }
}

// Gets red first in three ways. Bayer sources take the order from the destination's format, some
// others are converted to BGR and swapped in place, and the rest have a routine that already gives
// the right order.
Error ImageConverter::ConvertToRGB(const Image* source, Image* destination)
{
    const PixelFormat sourceFormat = source->GetPixelFormat();
    switch (sourceFormat) {
    case PixelFormat::Raw8:
    case PixelFormat::Raw12:
    case PixelFormat::Raw16: {
        // The RGB8 destination makes the Bayer routine write red first.
        const Image shared = SharedCopy(source);
        if (sourceFormat == PixelFormat::Raw8) {
            return ConvertBayerImageToBGR(&shared, destination);
        }
        if (sourceFormat == PixelFormat::Raw12) {
            return ConvertBayer12ImageToBGR(&shared, destination);
        }
        return ConvertBayer16ImageToBGR(&shared, destination);
    }
    case PixelFormat::Mono8:
    case PixelFormat::Mono12:
    case PixelFormat::Mono16:
    case PixelFormat::YUV411:
    case PixelFormat::BGR:
    case PixelFormat::BGRU: {
        // The destination is already described as RGB8, but it holds blue-first pixels from here
        // until the swap below. Both layouts take three bytes per pixel, so the same buffer serves
        // for both steps.
        const Error toBgr = ConvertToBGR(source, destination);
        if (toBgr != ErrorType::Ok) {
            return QV2_ERROR_CAUSE(ErrorType::ImageConversionFailed, toBgr,
                                   "Conversion to BGR failed.");
        }
        // Grey is the same in both orders.
        if (IsGrey(sourceFormat)) {
            return InternalError(ErrorType::Ok);
        }
        return SwapRedAndBlue(destination, 3);
    }
    case PixelFormat::RGB16:
        return ConvertBGR16ToBGR(source, destination);  // channel order unchanged
    case PixelFormat::RGBU:
        // Dropping the fourth channel keeps the order of the other three, so the BGRU routine
        // turns RGBU into RGB8 without a swap.
        return ConvertBGRUToBGR(source, destination);
    case PixelFormat::YUV422:
        return ConvertYUV422ToRGB(source, destination);
    case PixelFormat::YUV444:
        return ConvertYUV444ToRGB(source, destination);
    case PixelFormat::JPEG:
        return ConvertJPEGHelper(source, destination);
    case PixelFormat::RGB8:
        return PerformDeepCopy(source, destination);
    default:
        return QV2_ERROR(ErrorType::InvalidParameter, kUnsupportedPair);
    }
}

// Follows ConvertToRGB with a fourth channel, which adds a last step: after the swap the alpha is
// set again. YUV422 goes by way of BGRU here, although ConvertToRGB has a direct routine for it.
Error ImageConverter::ConvertToRGBU(const Image* source, Image* destination)
{
    const PixelFormat sourceFormat = source->GetPixelFormat();
    switch (sourceFormat) {
    case PixelFormat::Raw8:
    case PixelFormat::Raw16: {
        const Image shared = SharedCopy(source);
        return sourceFormat == PixelFormat::Raw8 ? ConvertBayerImageToBGRU(&shared, destination)
                                                 : ConvertBayer16ImageToBGRU(&shared, destination);
    }
    case PixelFormat::Raw12:
        return ConvertBayer12ImageToBGRU(source, destination);
    case PixelFormat::Mono8:
    case PixelFormat::Mono12:
    case PixelFormat::Mono16:
    case PixelFormat::YUV411:
    case PixelFormat::YUV422:
    case PixelFormat::BGR:
    case PixelFormat::BGRU: {
        const Error toBgru = ConvertToBGRU(source, destination);
        if (toBgru != ErrorType::Ok) {
            return QV2_ERROR_CAUSE(ErrorType::ImageConversionFailed, toBgru,
                                   "Conversion to BGRU failed.");
        }
        // Grey needs no swap and leaves before the alpha step, so its fourth channel stays as the
        // ConvertToBGRU routine wrote it.
        if (IsGrey(sourceFormat)) {
            return InternalError(ErrorType::Ok);
        }
        // Index 3 of the swap table maps to itself, so the fourth channel comes through this step
        // unchanged and is dealt with only below.
        const Error swapped = SwapRedAndBlue(destination, 4);
        if (swapped != ErrorType::Ok) {
            return swapped;
        }
        // A BGRU source keeps its own alpha through ConvertToBGRU's copy.
        return alphaSetter_.SetAlphaAndWait(destination);
    }
    case PixelFormat::RGB8:
        return ConvertBGRToBGRU(source, destination);  // order unchanged
    case PixelFormat::YUV444:
        return ConvertYUV444ToRGBU(source, destination);
    case PixelFormat::JPEG:
        return ConvertJPEGHelper(source, destination);
    case PixelFormat::RGBU:
        return PerformDeepCopy(source, destination);
    default:
        return QV2_ERROR(ErrorType::InvalidParameter, kUnsupportedPair);
    }
}

// Mono16 and Mono12 are reduced directly. Every other source is converted to RGB8 in a temporary
// image and then weighted down to grey, so a format without a route to RGB8 has none to Mono8
// either.
Error ImageConverter::ConvertToMono8(const Image* source, Image* destination)
{
    const Primitives::Size region{static_cast<int32_t>(destination->GetCols()),
                                  static_cast<int32_t>(destination->GetRows())};
    const int32_t step = static_cast<int32_t>(destination->GetStride());
    // Grey sources give the same bytes as the way through RGB8 (the grey
    // weights add up to one), without the two extra passes.
    if (source->GetPixelFormat() == PixelFormat::Mono16) {
        const int32_t status = Primitives::ReduceBits16To8(
            reinterpret_cast<const uint16_t*>(source->GetData()),
            static_cast<int32_t>(source->GetStride()), destination->GetData(), step, region);
        if (status != Primitives::kStatusOk) {
            return QV2_ERROR(ErrorType::ImageLibraryFailure,
                             "Failed on IPP reduce call. Status: 0x%x.", Hex(status));
        }
        return InternalError(ErrorType::Ok);
    }
    // Makes the same call as ConvertToRaw8, with Raw8 as the wanted layout although the
    // destination is Mono8: both hold one byte per pixel.
    if (source->GetPixelFormat() == PixelFormat::Mono12) {
        return ConvertMono12Helper(source, destination, PixelFormat::Raw8);
    }
    // Convert runs again on a temporary of its own, checks included. It goes only one level
    // deeper, because the inner output is RGB8. An RGB8 source is simply deep-copied there. The
    // error is passed on as it is, so for a BGRU16 source the caller sees the unsupported-pair
    // message from ConvertToRGB.
    Image temporary;
    const Error toRgb = Convert(source, PixelFormat::RGB8, &temporary);
    if (toRgb != ErrorType::Ok) {
        return toRgb;
    }
    // The region comes from the destination and fits the temporary too, since both were given the
    // source's rows and columns. Each image needs its own step, as one has three bytes per pixel
    // and the other one.
    const int32_t status =
        Primitives::RgbToGray(temporary.GetData(), static_cast<int32_t>(temporary.GetStride()),
                              destination->GetData(), step, region);
    if (status != Primitives::kStatusOk) {
        return QV2_ERROR(ErrorType::ImageLibraryFailure,
                         "Failed on IPP RGBToGray call. Status: 0x%x.", Hex(status));
    }
    return InternalError(ErrorType::Ok);
}

// Mono12 is the only source accepted here. Mono16 to Mono16 is copied by Convert before it
// dispatches, and Mono8 is not widened.
Error ImageConverter::ConvertToMono16(const Image* source, Image* destination)
{
    if (source->GetPixelFormat() == PixelFormat::Mono12) {
        return ConvertMono12Helper(source, destination, PixelFormat::Mono16);
    }
    return QV2_ERROR(ErrorType::InvalidParameter, kUnsupportedPair);
}

// Accepts only Raw12; a Raw16 source is refused. The output is still a mosaic, and its tile was
// set on the destination by Convert.
Error ImageConverter::ConvertToRaw8(const Image* source, Image* destination)
{
    if (source->GetPixelFormat() == PixelFormat::Raw12) {
        return ConvertMono12Helper(source, destination, PixelFormat::Raw8);
    }
    return QV2_ERROR(ErrorType::InvalidParameter, kUnsupportedPair);
}

// The 16-bit counterpart of ConvertToRaw8: the same single source and the same helper, with only
// the requested layout changed.
Error ImageConverter::ConvertToRaw16(const Image* source, Image* destination)
{
    if (source->GetPixelFormat() == PixelFormat::Raw12) {
        return ConvertMono12Helper(source, destination, PixelFormat::Raw16);
    }
    return QV2_ERROR(ErrorType::InvalidParameter, kUnsupportedPair);
}

Error ImageConverter::ConvertToBGR16(const Image* source, Image* destination)
{
    // Takes only sources of more than 8 bits per sample. RGB16 is refused although it differs from
    // BGR16 only in channel order.
    switch (source->GetPixelFormat()) {
    case PixelFormat::Raw16:
        return ConvertBayer16ImageToBGR16(source, destination);
    case PixelFormat::Raw12:
        return ConvertBayer12ImageToBGR16(source, destination);
    case PixelFormat::BGRU16:
        return ConvertBGRU16ToBGR16(source, destination);
    default:
        return QV2_ERROR(ErrorType::InvalidParameter, kUnsupportedPair);
    }
}

// Serves Bayer sources only, so BGRU16 is refused here while ConvertToBGR16 accepts it. The format
// is checked first, so no shared copy is made for a pair that will be refused.
Error ImageConverter::ConvertToRGB16(const Image* source, Image* destination)
{
    const PixelFormat sourceFormat = source->GetPixelFormat();
    if (sourceFormat != PixelFormat::Raw12 && sourceFormat != PixelFormat::Raw16) {
        return QV2_ERROR(ErrorType::InvalidParameter, kUnsupportedPair);
    }
    const Image shared = SharedCopy(source);
    // The routines are the ones ConvertToBGR16 uses. Only the RGB16 format of the destination asks
    // them for red first, so it must be set before this call, as Convert does.
    return sourceFormat == PixelFormat::Raw12 ? ConvertBayer12ImageToBGR16(&shared, destination)
                                              : ConvertBayer16ImageToBGR16(&shared, destination);
}

}  // namespace Quilvex2
