// The converter's routines for grey, packed 12-bit, YCbCr, 8-bit colour,
// 16-bit colour and JPEG sources. Each runs on the caller's thread and keeps
// its temporaries to itself, so conversions on several threads do not meet.
#include <limits>

#include "core/error/internal_error.h"
#include "core/image/image_converter.h"
#include "core/image/image_impl.h"
#include "core/image/mrx_jpeg_decoder.h"
#include "core/image/primitives/image_primitives.h"

namespace Quilvex2 {

namespace {
static constexpr char kErrorSource[] = "ImageConverter";

// The cast gives the %x placeholder the unsigned type it expects. A negative status shows its
// two's complement bits: -216 prints as 0xffffff28.
unsigned int Hex(int32_t status)
{
    return static_cast<unsigned int>(status);
}

// The arguments the primitives take, read from an image. Values beyond the
// primitives' signed range become negative and are refused there.
struct View {
    // Takes columns as width and rows as height, in that order. The view borrows the image's
    // buffer, so the image must outlive it and must not be dimensioned anew while the view is in
    // use.
    explicit View(const Image* image)
        : data(image->GetData()), step(static_cast<int32_t>(image->GetStride())),
          region{static_cast<int32_t>(image->GetCols()), static_cast<int32_t>(image->GetRows())}
    {}
    const uint8_t* data;
    int32_t step;
    Primitives::Size region;
};

struct MutableView : View {
    explicit MutableView(Image* image) : View(image), data(image->GetData()) {}
    // Hides the const pointer of the same name in View, so `to.data` is writable while step and
    // region still come from the base.
    uint8_t* data;
};

// Changes the pointer's type and nothing else: the step handed over beside it stays the image's
// stride in bytes, not in samples.
const uint16_t* Samples16(const uint8_t* data)
{
    return reinterpret_cast<const uint16_t*>(data);
}

// A primitive's status as the converter reports it; `message` shows the
// status as 32-bit hexadecimal.
Error KitResult(int32_t status, const char* message)
{
    // Any status other than kStatusOk, positive ones included, becomes an error. `message` must
    // hold exactly one placeholder for an unsigned value, because the status is the one argument
    // supplied.
    if (status == Primitives::kStatusOk) {
        return InternalError(ErrorType::Ok);
    }
    return QV2_ERROR(ErrorType::ImageLibraryFailure, message, Hex(status));
}

constexpr char kCopyFailed[] = "Failed on IPP copy call. Status: 0x%x.";
constexpr char kSwapFailed[] = "Failed on IPP swap channels call. Status: 0x%x.";
constexpr char kConversionFailed[] = "Failed on IPP conversion call. Status: 0x%x.";

using YCbCrPrimitive = int32_t (*)(const uint8_t*, int32_t, uint8_t*, int32_t, Primitives::Size,
                                   Primitives::ColorOutput);

// The YCbCr layouts into one of the four 8-bit colour outputs.
Error ConvertYCbCr(const Image* source, Image* destination, PixelFormat output,
                   YCbCrPrimitive convert);

// RGBU gives {true, 4, 255} and BGR gives {false, 3, 255}. A format outside the four colour
// outputs would pass as blue-first with three channels, so the YUV helpers refuse those before
// they get here.
Primitives::ColorOutput ColorOutputOf(PixelFormat format)
{
    const bool redFirst = format == PixelFormat::RGB8 || format == PixelFormat::RGBU;
    const bool four = format == PixelFormat::BGRU || format == PixelFormat::RGBU;
    return {redFirst, four ? 4 : 3, 255};
}

// The channel layout comes from `output`, not from the destination's own format, and nothing here
// compares the two. The region is the destination's, so the source must have at least as many rows
// and columns.
Error ConvertYCbCr(const Image* source, Image* destination, PixelFormat output,
                   YCbCrPrimitive convert)
{
    const View from(source);
    const MutableView to(destination);
    return KitResult(
        convert(from.data, from.step, to.data, to.step, to.region, ColorOutputOf(output)),
        kConversionFailed);
}

}  // namespace

// ---------------------------------------------------------------------------
// Grey sources

Error ImageConverter::ConvertMono8ToBGR(const Image* source, Image* destination)
{
    // A grey value g becomes g, g, g, so the result is the same for red-first and blue-first
    // destinations. The Bayer code also comes here when a mosaic is to stay grey.
    const View from(source);
    const MutableView to(destination);
    return KitResult(
        Primitives::DuplicateToThree(from.data, from.step, to.data, to.step, to.region),
        "Failed on IPP dup call. Status: 0x%x.");
}

// Alpha 255 is written in the same pass as the grey values, so this path has no need of the alpha
// worker.
Error ImageConverter::ConvertMono8ToBGRU(const Image* source, Image* destination)
{
    const View from(source);
    const MutableView to(destination);
    return KitResult(
        Primitives::DuplicateToFour(from.data, from.step, to.data, to.step, to.region, 255),
        kCopyFailed);
}

// Both 16-bit grey routines: the nearest of 256 levels into a grey
// temporary, then into three or four channels.
namespace {

// Sizes the temporary from the source at one byte per pixel. The caller owns it and must read it
// with its own Step(), which has nothing to do with the stride of either image.
Error ReduceToGreyTemporary(const Image* source, Primitives::PlaneBuffer* grey)
{
    const View from(source);
    // A failed allocation gets its own error type, so callers can tell it from a failure inside
    // the image library.
    if (!grey->Allocate(from.region.width, from.region.height, 1)) {
        return QV2_ERROR(ErrorType::MemoryAllocationFailed, "Failed to allocate temporary buffer.");
    }
    return KitResult(Primitives::ReduceBits16To8(Samples16(from.data), from.step, grey->Data(),
                                                 grey->Step(), from.region),
                     "Failed on IPP reduce call. Status: 0x%x.");
}

}  // namespace

// Works in two steps, 16-bit grey to 8-bit grey to three equal channels. The first step covers the
// source's dimensions and the second the destination's, so the two images must agree in size.
Error ImageConverter::ConvertMono16ToBGR(const Image* source, Image* destination)
{
    Primitives::PlaneBuffer grey;
    const Error reduced = ReduceToGreyTemporary(source, &grey);
    // The error goes back unchanged, which keeps an allocation failure recognisable, and the grey
    // buffer is not read unless it was filled.
    if (reduced != ErrorType::Ok) {
        return reduced;
    }
    const MutableView to(destination);
    return KitResult(
        Primitives::DuplicateToThree(grey.Data(), grey.Step(), to.data, to.step, to.region),
        "Failed on IPP duplicate call. Status: 0x%x.");
}

// Same two steps as the three-channel routine, with alpha 255 written while the grey value is
// spread.
Error ImageConverter::ConvertMono16ToBGRU(const Image* source, Image* destination)
{
    Primitives::PlaneBuffer grey;
    const Error reduced = ReduceToGreyTemporary(source, &grey);
    if (reduced != ErrorType::Ok) {
        return reduced;
    }
    const MutableView to(destination);
    return KitResult(
        Primitives::DuplicateToFour(grey.Data(), grey.Step(), to.data, to.step, to.region, 255),
        kCopyFailed);
}

// ---------------------------------------------------------------------------
// Packed 12-bit sources

Error ImageConverter::ConvertMono12Helper(const Image* source, Image* destination,
                                          PixelFormat output)
{
    Primitives::Unpack12Output unpacked;
    // Red-first and blue-first outputs share a case because grey has equal channels. Only the
    // sample width and the channel count matter from here on.
    switch (output) {
    case PixelFormat::Raw16:
    case PixelFormat::Mono16:
        unpacked = Primitives::Unpack12Output::Sample16;
        break;
    case PixelFormat::Raw8:
        unpacked = Primitives::Unpack12Output::High8;
        break;
    case PixelFormat::RGB8:
    case PixelFormat::BGR:
        unpacked = Primitives::Unpack12Output::GreyThree;
        break;
    case PixelFormat::RGBU:
    case PixelFormat::BGRU:
        unpacked = Primitives::Unpack12Output::GreyFour;
        break;
    // Any other format, Mono8 included, is refused before either buffer is touched.
    default:
        return QV2_ERROR(ErrorType::InvalidParameter,
                         "The specified pixel format is not a valid output type.");
    }
    unsigned int rows = 0;
    unsigned int cols = 0;
    unsigned int stride = 0;
    source->GetDimensions(&rows, &cols, &stride);
    // Widened before multiplying: 70000 by 70000 pixels is 4.9 billion, which a 32-bit product
    // could not hold.
    const uint64_t count = uint64_t{rows} * cols;
    const uint64_t packedRow = RowBytes(cols, 12);
    const uint64_t outBytes = count * Primitives::Unpack12BytesPerPixel(unpacked);
    // The samples are one continuous run of pairs (rows not padded), unless
    // rows of whole pairs are padded: those are read at the stride. Either way
    // the reading and the writing stay inside both buffers.
    const bool byRow = cols % 2 == 0 && stride > packedRow;
    // Two samples take three bytes, and an odd total is rounded up. 5 columns by 3 rows are 15
    // samples, so (45 + 1) / 2 = 23 bytes. There the second row starts in the middle of a byte,
    // which is why rows of odd length cannot be addressed one by one.
    const uint64_t inBytes = byRow ? RequiredDataSize(rows, cols, stride, 12) : (3 * count + 1) / 2;
    // An empty image succeeds before the buffer checks, so it may come without any data, and no
    // alpha job is queued for it.
    if (count == 0) {
        return InternalError(ErrorType::Ok);
    }
    // Both sizes are checked before the alpha job is queued. A return after queuing would leave
    // the worker writing to an image the caller may already have released.
    if (source->GetData() == nullptr || inBytes > source->GetDataSize() ||
        destination->GetData() == nullptr || outBytes > destination->GetDataSize()) {
        return QV2_ERROR(ErrorType::InvalidParameter,
                         "The image buffers are too small for the 12-bit unpacking.");
    }
    const bool alpha = unpacked == Primitives::Unpack12Output::GreyFour;
    // The worker fills the alpha bytes while this thread unpacks the grey values. For other
    // outputs the 0 is a filler that is never waited on. No path between here and the wait may
    // return early.
    const int32_t ticket = alpha ? alphaSetter_.Enqueue(destination) : 0;
    const uint8_t* in = source->GetData();
    uint8_t* out = destination->GetData();
    if (byRow) {
        // Output rows lie back to back: 640 columns of three bytes start a new row every 1920
        // bytes. The destination's stride is not consulted, so it must be dimensioned without
        // padding.
        const uint64_t outRow = cols * uint64_t(Primitives::Unpack12BytesPerPixel(unpacked));
        for (uint64_t y = 0; y < rows; ++y) {
            Primitives::Unpack12(in + y * stride, out + y * outRow, cols, unpacked);
        }
    } else {
        // One call covers the whole image, so a pair of samples may span the end of one row and
        // the start of the next.
        Primitives::Unpack12(in, out, count, unpacked);
    }
    // The caller may read or free the destination as soon as this returns, so the worker must have
    // finished with it.
    if (alpha) {
        alphaSetter_.Wait(ticket);
    }
    return InternalError(ErrorType::Ok);
}

// Also fits a red-first destination, since the helper treats BGR and RGB8 alike.
Error ImageConverter::ConvertMono12ToBGR(const Image* source, Image* destination)
{
    return ConvertMono12Helper(source, destination, PixelFormat::BGR);
}

Error ImageConverter::ConvertMono12ToBGRU(const Image* source, Image* destination)
{
    return ConvertMono12Helper(source, destination, PixelFormat::BGRU);
}

// ---------------------------------------------------------------------------
// YCbCr sources

Error ImageConverter::ConvertYUV411Helper(const Image* source, Image* destination,
                                          PixelFormat output)
{
    // The format is checked before the dimensions, so an unsupported output is reported as such
    // even for an empty image.
    switch (output) {
    case PixelFormat::BGR:
    case PixelFormat::RGB8:
    case PixelFormat::BGRU:
    case PixelFormat::RGBU:
        break;
    default:
        return QV2_ERROR(ErrorType::InvalidParameter,
                         "The specified pixel format is not a valid output type.");
    }
    // Four pixels share one chroma pair: a row must hold whole groups, and an
    // image without rows has nothing to convert.
    if (source->GetRows() == 0 || source->GetCols() == 0 || source->GetCols() % 4 != 0) {
        // 640 columns pass; 642 leave a remainder of 2 and are refused, because the last group
        // would lack two of its pixels.
        return QV2_ERROR(ErrorType::InvalidParameter,
                         "A YUV411 image needs at least one row and a column count that is a "
                         "multiple of 4.");
    }
    return ConvertYCbCr(source, destination, output, Primitives::CbYYCrYY411ToColor);
}

// The wrappers for the YCbCr layouts only name the output to write. The destination must already
// have that layout, as a four-channel write into three-channel rows would run past their end.
Error ImageConverter::ConvertYUV411ToBGR(const Image* source, Image* destination)
{
    return ConvertYUV411Helper(source, destination, PixelFormat::BGR);
}

Error ImageConverter::ConvertYUV411ToBGRU(const Image* source, Image* destination)
{
    return ConvertYUV411Helper(source, destination, PixelFormat::BGRU);
}

Error ImageConverter::ConvertYUV411ToRGB(const Image* source, Image* destination)
{
    return ConvertYUV411Helper(source, destination, PixelFormat::RGB8);
}

Error ImageConverter::ConvertYUV411ToRGBU(const Image* source, Image* destination)
{
    return ConvertYUV411Helper(source, destination, PixelFormat::RGBU);
}

Error ImageConverter::ConvertYUV422Helper(const Image* source, Image* destination,
                                          PixelFormat output)
{
    // The red-first four-channel output has no conversion of its own here.
    constexpr int32_t kStatusNoRedFirstFourChannels = -216;
    switch (output) {
    case PixelFormat::BGR:
    case PixelFormat::RGB8:
    case PixelFormat::BGRU:
        break;
    case PixelFormat::RGBU:
        // Reported as a library failure showing 0xffffff28, unlike the invalid-parameter error for
        // formats outside the four. No primitive runs, so the destination's pixels stay as they
        // were.
        return KitResult(kStatusNoRedFirstFourChannels, kConversionFailed);
    default:
        return QV2_ERROR(ErrorType::InvalidParameter,
                         "The specified pixel format is not a valid output type.");
    }
    // Dimensions are not checked here, unlike for YUV411; whatever status the primitive returns
    // for them reaches the caller through KitResult.
    return ConvertYCbCr(source, destination, output, Primitives::CbYCr422ToColor);
}

Error ImageConverter::ConvertYUV422ToBGR(const Image* source, Image* destination)
{
    return ConvertYUV422Helper(source, destination, PixelFormat::BGR);
}

Error ImageConverter::ConvertYUV422ToBGRU(const Image* source, Image* destination)
{
    return ConvertYUV422Helper(source, destination, PixelFormat::BGRU);
}

Error ImageConverter::ConvertYUV422ToRGB(const Image* source, Image* destination)
{
    return ConvertYUV422Helper(source, destination, PixelFormat::RGB8);
}

// Ends in the helper's failure status for every source; red-first output from this layout is
// available with three channels.
Error ImageConverter::ConvertYUV422ToRGBU(const Image* source, Image* destination)
{
    return ConvertYUV422Helper(source, destination, PixelFormat::RGBU);
}

Error ImageConverter::ConvertYUV444Helper(const Image* source, Image* destination,
                                          PixelFormat output)
{
    // Each pixel carries its own chroma in this layout, so there is no rule about whole groups of
    // columns, and all four colour outputs are accepted.
    switch (output) {
    case PixelFormat::BGR:
    case PixelFormat::RGB8:
    case PixelFormat::BGRU:
    case PixelFormat::RGBU:
        break;
    default:
        return QV2_ERROR(ErrorType::InvalidParameter,
                         "The specified pixel format is not a valid output type.");
    }
    return ConvertYCbCr(source, destination, output, Primitives::CbYCr444ToColor);
}

Error ImageConverter::ConvertYUV444ToBGR(const Image* source, Image* destination)
{
    return ConvertYUV444Helper(source, destination, PixelFormat::BGR);
}

Error ImageConverter::ConvertYUV444ToBGRU(const Image* source, Image* destination)
{
    return ConvertYUV444Helper(source, destination, PixelFormat::BGRU);
}

Error ImageConverter::ConvertYUV444ToRGB(const Image* source, Image* destination)
{
    return ConvertYUV444Helper(source, destination, PixelFormat::RGB8);
}

Error ImageConverter::ConvertYUV444ToRGBU(const Image* source, Image* destination)
{
    return ConvertYUV444Helper(source, destination, PixelFormat::RGBU);
}

// ---------------------------------------------------------------------------
// 8-bit colour orders

Error ImageConverter::ConvertRGB8ToBGR(const Image* source, Image* destination)
{
    // Exchanges the outer channels and keeps the middle one: 10, 20, 30 becomes 30, 20, 10. The
    // exchange is its own inverse, so the same routine also turns BGR into RGB.
    static const int32_t kSwap[3] = {2, 1, 0};
    const View from(source);
    const MutableView to(destination);
    return KitResult(
        Primitives::SwapChannels3(from.data, from.step, to.data, to.step, to.region, kSwap),
        kSwapFailed);
}

// A pixel 10, 20, 30 comes out as 30, 20, 10, 255.
Error ImageConverter::ConvertRGB8ToBGRU(const Image* source, Image* destination)
{
    // The swap and the widening in one pass, alpha included.
    static const int32_t kSwap[3] = {2, 1, 0};
    const View from(source);
    const MutableView to(destination);
    return KitResult(
        Primitives::ThreeToFour(from.data, from.step, to.data, to.step, to.region, kSwap, 255),
        kSwapFailed);
}

Error ImageConverter::ConvertBGRToBGRU(const Image* source, Image* destination)
{
    // The channels keep their places, so the routine depends on both images having the same order,
    // not on blue being first.
    static const int32_t kKeep[3] = {0, 1, 2};
    const View from(source);
    const MutableView to(destination);
    return KitResult(
        Primitives::ThreeToFour(from.data, from.step, to.data, to.step, to.region, kKeep, 255),
        kCopyFailed);
}

// The fourth channel has no place in the output and is lost; widening the result again gives alpha
// 255, not the earlier values.
Error ImageConverter::ConvertBGRUToBGR(const Image* source, Image* destination)
{
    const View from(source);
    const MutableView to(destination);
    return KitResult(Primitives::FourToThree(from.data, from.step, to.data, to.step, to.region),
                     kCopyFailed);
}

// ---------------------------------------------------------------------------
// 16-bit colour

Error ImageConverter::ConvertBGR16ToBGR(const Image* source, Image* destination)
{
    const View from(source);
    const MutableView to(destination);
    // The region counts pixels, and the final 3 tells the primitive how many samples each one has.
    // Channel order is left as it is.
    return KitResult(
        Primitives::Scale16To8(Samples16(from.data), from.step, to.data, to.step, to.region, 3),
        kCopyFailed);
}

Error ImageConverter::ConvertBGRU16ToBGRU(const Image* source, Image* destination)
{
    // All four channels scaled: the source's alpha is kept, not set to 255.
    const View from(source);
    const MutableView to(destination);
    return KitResult(
        Primitives::Scale16To8(Samples16(from.data), from.step, to.data, to.step, to.region, 4),
        kCopyFailed);
}

// Samples stay 16 bits wide, so there is no scaling. Both pointers are cast to samples while both
// steps remain byte strides.
Error ImageConverter::ConvertBGRU16ToBGR16(const Image* source, Image* destination)
{
    const View from(source);
    const MutableView to(destination);
    return KitResult(Primitives::FourToThree16(Samples16(from.data), from.step,
                                               reinterpret_cast<uint16_t*>(to.data), to.step,
                                               to.region),
                     kCopyFailed);
}

// Goes through two complete conversions, BGRU16 to BGRU and BGRU to BGR. Calling Convert rather
// than the routines directly gets the empty temporary dimensioned before it is written.
Error ImageConverter::ConvertBGRU16ToBGR(const Image* source, Image* destination)
{
    Image temporary;
    const Error toBgru = Convert(source, PixelFormat::BGRU, &temporary);
    // Stops here on failure, so the second conversion never reads a temporary that was not
    // completed.
    if (toBgru != ErrorType::Ok) {
        return QV2_ERROR_WRAP(toBgru);
    }
    const Error toBgr = Convert(&temporary, PixelFormat::BGR, destination);
    if (toBgr != ErrorType::Ok) {
        return QV2_ERROR_WRAP(toBgr);
    }
    return InternalError(ErrorType::Ok);
}

// ---------------------------------------------------------------------------
// Compressed frames

Error ImageConverter::ConvertJPEGHelper(const Image* source, Image* destination)
{
    // The decoder is published together with the initialised flag.
    if (!GetInitialized() || !jpegDecoder_) {
        // The flag is tested first, and || stops there while it is false. The pointer is therefore
        // read only after it has been published; the reverse order could read it while Initialize
        // is still setting it.
        return QV2_ERROR(ErrorType::NotInitialized, "Image Converter Object not initialized.");
    }
    // The decoder takes the images themselves rather than views. It is shared by all threads
    // without a lock here, which relies on it keeping no state between frames.
    const int status = jpegDecoder_->ReadImageJPEG(source, destination);
    // The decoder has a success constant of its own, so its status is checked here instead of
    // going through KitResult, which compares with the primitives' one.
    if (status != MRXJPEGDecoder::kStatusOk) {
        return QV2_ERROR(ErrorType::ImageLibraryFailure,
                         "Failed on JPEG decompression call. Status: 0x%x.", Hex(status));
    }
    return InternalError(ErrorType::Ok);
}

}  // namespace Quilvex2
