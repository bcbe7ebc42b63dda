// The image functions of the C interface: argument checks, record
// conversion and one call of the class library's Image each.
#include "capi/common/new_or_null.h"
#include "capi/quilvex/image_record.h"
#include "capi/quilvex/translate.h"
#include "quilvex2-c/image.h"
#include "quilvex2/image.h"
#include "quilvex2/image_file.h"

using namespace Quilvex2;
using namespace Quilvex2::CInterface;

namespace {

/// Converts the caller's option record into the class record, whose
/// defaults survive only in its reserved words, and saves with it.
template <typename COption, typename Option>
qv2Error SaveWith(Image* image, const char* fileName, const void* option)
{
    // The record is built by its own constructor before the conversion writes into it, so whatever
    // ToCpp leaves alone still has a defined value when Save reads it.
    Option converted;
    // Nothing checks what the untyped pointer really points to. The format chosen in
    // qv2SaveImageWithOption is the sole evidence that it is a COption.
    Translate().ToCpp(static_cast<const COption*>(option), &converted);
    return CodeOf(image->Save(fileName, &converted));
}

}  // namespace

extern "C" {

// Fills the record from scratch and does not look at what it held before, so an uninitialised
// record is fine, but one that still owns an image must go through qv2DestroyImage first or that
// image is lost.
qv2Error qv2CreateImage(qv2Image* image)
{
    if (image == nullptr) {
        return kInvalidArgument;
    }
    // Emptied before the allocation: if that fails, the record holds no image and qv2DestroyImage
    // still accepts it.
    image->imageImpl = nullptr;
    image->ownsImage = 0;
    Image* created = NewOrNull<Image>();
    if (created == nullptr) {
        return kOutOfMemory;
    }
    image->imageImpl = created;
    image->ownsImage = 1;
    // Must follow the assignment of imageImpl, because the refresh finds the image through the
    // record.
    RefreshImageRecord(image);
    return kOk;
}

// Destroying twice is harmless: the first call empties the record, and the second finds no image
// and answers kOk. Only a null record or a view is an error.
qv2Error qv2DestroyImage(qv2Image* image)
{
    if (image == nullptr) {
        return kInvalidArgument;
    }
    // Tested before ownership, since an empty record also has ownsImage at 0 and would otherwise
    // be refused as if it were a view.
    if (image->imageImpl == nullptr) {
        return kOk;
    }
    // A view shows an image that belongs to someone else (a capture
    // stream's, during its callback): deleting it would pull the image from
    // under its owner.
    if (image->ownsImage == 0) {
        return kInvalidArgument;
    }
    delete ImageOf(image);
    // Only the pointer and the flag are reset. The sizes, formats and pData keep the values of the
    // last refresh and no longer describe an image.
    image->imageImpl = nullptr;
    image->ownsImage = 0;
    return kOk;
}

// Asks the image itself instead of returning the record's pData, which is only as recent as the
// last refresh.
qv2Error qv2GetImageData(const qv2Image* image, unsigned char** data)
{
    Image* source = ImageOf(image);
    if (source == nullptr || data == nullptr) {
        return kInvalidArgument;
    }
    *data = source->GetData();
    return kOk;
}

// Has no output parameters: the answer is the record itself, brought up to date, including its
// data pointer and sizes.
qv2Error qv2GetImageDimensions(qv2Image* image)
{
    // RefreshImageRecord uses the image without a null check, so an empty record has to be turned
    // away here.
    if (ImageOf(image) == nullptr) {
        return kInvalidArgument;
    }
    RefreshImageRecord(image);
    return kOk;
}

qv2Error qv2GetImageColorProcessing(const qv2Image* image, uint32_t* algorithm)
{
    const Image* source = ImageOf(image);
    if (source == nullptr || algorithm == nullptr) {
        return kInvalidArgument;
    }
    *algorithm = static_cast<uint32_t>(source->GetColorProcessing());
    return kOk;
}

// The number is cast without a range check, and the verdict is whatever SetColorProcessing
// returns. No refresh follows, because the record has no copy of this setting that
// RefreshImageRecord maintains.
qv2Error qv2SetImageColorProcessing(qv2Image* image, uint32_t algorithm)
{
    Image* target = ImageOf(image);
    if (target == nullptr) {
        return kInvalidArgument;
    }
    return CodeOf(target->SetColorProcessing(static_cast<ColorProcessingAlgorithm>(algorithm)));
}

qv2Error qv2GetImageMetadata(const qv2Image* image, _qv2ImageMetadata* metadata)
{
    const Image* source = ImageOf(image);
    if (source == nullptr || metadata == nullptr) {
        return kInvalidArgument;
    }
    const ImageMetadata values = source->GetMetadata();
    Translate().ToC(&values, metadata);
    return kOk;
}

// Returns the stamp by value and so has no way to report an error: a null or empty record yields
// an all-zero stamp, which looks the same as an image whose time is zero.
_qv2TimeStamp qv2GetImageTimeStamp(const qv2Image* image)
{
    _qv2TimeStamp stamp = {};
    if (const Image* source = ImageOf(image)) {
        const TimeStamp time = source->GetTimeStamp();
        Translate().ToC(&time, &stamp);
    }
    return stamp;
}

// The pointer and size go to SetData unchecked. Afterwards the record's dataSize is rows times
// stride, not the size passed in: with 48 rows and a stride of 64 it reads 3072.
qv2Error qv2SetImageData(qv2Image* image, const unsigned char* data, uint32_t dataSize)
{
    Image* target = ImageOf(image);
    if (target == nullptr) {
        return kInvalidArgument;
    }
    const Error result = target->SetData(data, dataSize);
    // Runs on failure too, so the record shows the image as SetData left it, whatever the outcome.
    // The error is kept aside meanwhile and returned last.
    RefreshImageRecord(image);
    return CodeOf(result);
}

// The arguments are not copied into the record. They go to the image, and the refresh reads back
// what the image then reports, so after a refusal the record still matches the image.
qv2Error qv2SetImageDimensions(qv2Image* image, uint32_t rows, uint32_t cols, uint32_t stride,
                               uint32_t pixelFormat, uint32_t bayerFormat)
{
    Image* target = ImageOf(image);
    if (target == nullptr) {
        return kInvalidArgument;
    }
    const Error result =
        target->SetDimensions(rows, cols, stride, static_cast<PixelFormat>(pixelFormat),
                              static_cast<BayerTileFormat>(bayerFormat));
    RefreshImageRecord(image);
    return CodeOf(result);
}

// The destination must already hold an image, for instance from qv2CreateImage; none is made here.
// Only its record is refreshed, as the source is read through a const pointer.
qv2Error qv2ConvertImage(const qv2Image* source, qv2Image* destination)
{
    const Image* from = ImageOf(source);
    Image* to = ImageOf(destination);
    if (from == nullptr || to == nullptr) {
        return kInvalidArgument;
    }
    const Error result = from->Convert(to);
    RefreshImageRecord(destination);
    return CodeOf(result);
}

// Same steps as qv2ConvertImage, with the target pixel format named by the caller and cast
// unchecked.
qv2Error qv2ConvertImageTo(uint32_t format, const qv2Image* source, qv2Image* destination)
{
    const Image* from = ImageOf(source);
    Image* to = ImageOf(destination);
    if (from == nullptr || to == nullptr) {
        return kInvalidArgument;
    }
    const Error result = from->Convert(static_cast<PixelFormat>(format), to);
    RefreshImageRecord(destination);
    return CodeOf(result);
}

qv2Error qv2SaveImage(const qv2Image* image, const char* fileName, uint32_t fileFormat)
{
    Image* source = ImageOf(image);
    if (source == nullptr) {
        return kInvalidArgument;
    }
    return CodeOf(source->Save(fileName, static_cast<ImageFileFormat>(fileFormat)));
}

// The option's type depends on fileFormat: the caller must pass the C record that belongs to that
// format, since a void pointer carries no type to check.
qv2Error qv2SaveImageWithOption(const qv2Image* image, const char* fileName, uint32_t fileFormat,
                                const void* option)
{
    Image* source = ImageOf(image);
    if (source == nullptr) {
        return kInvalidArgument;
    }
    if (option == nullptr) {
        // Without an option the format is not sorted here, so formats that the switch below
        // answers with NotImplemented still reach Save.
        return qv2SaveImage(image, fileName, fileFormat);
    }
    // Each case pairs a C record with its class record. A wrong C record type in a pair would
    // still compile, because the cast starts from void.
    switch (static_cast<ImageFileFormat>(fileFormat)) {
    case ImageFileFormat::FileFormatPGM:
        return SaveWith<_qv2PGMOption, PGMOption>(source, fileName, option);
    case ImageFileFormat::FileFormatPPM:
        return SaveWith<_qv2PPMOption, PPMOption>(source, fileName, option);
    case ImageFileFormat::FileFormatJPEG:
        return SaveWith<_qv2JPEGOption, JPEGOption>(source, fileName, option);
    case ImageFileFormat::FileFormatJPEG2000:
        return SaveWith<_qv2JPG2Option, JPG2Option>(source, fileName, option);
    case ImageFileFormat::FileFormatTIFF:
        return SaveWith<_qv2TIFFOption, TIFFOption>(source, fileName, option);
    case ImageFileFormat::FileFormatPNG:
        return SaveWith<_qv2PNGOption, PNGOption>(source, fileName, option);
    default:
        // BMP and the rest have no C option record.
        return static_cast<qv2Error>(ErrorType::NotImplemented);
    }
}

// Needs no image. The only error is a null output pointer; for a format it does not know, the
// caller gets whatever number the class returns, along with kOk.
qv2Error qv2DetermineBitsPerPixel(uint32_t format, uint32_t* bitsPerPixel)
{
    if (bitsPerPixel == nullptr) {
        return kInvalidArgument;
    }
    *bitsPerPixel = Image::DetermineBitsPerPixel(static_cast<PixelFormat>(format));
    return kOk;
}

// Calls a static function of the class, so the setting belongs to no particular record.
qv2Error qv2SetDefaultColorProcessing(uint32_t algorithm)
{
    return CodeOf(
        Image::SetDefaultColorProcessing(static_cast<ColorProcessingAlgorithm>(algorithm)));
}

qv2Error qv2GetDefaultColorProcessing(uint32_t* algorithm)
{
    if (algorithm == nullptr) {
        return kInvalidArgument;
    }
    *algorithm = static_cast<uint32_t>(Image::GetDefaultColorProcessing());
    return kOk;
}

qv2Error qv2SetDefaultOutputFormat(uint32_t format)
{
    return CodeOf(Image::SetDefaultOutputFormat(static_cast<PixelFormat>(format)));
}

qv2Error qv2GetDefaultOutputFormat(uint32_t* format)
{
    if (format == nullptr) {
        return kInvalidArgument;
    }
    *format = static_cast<uint32_t>(Image::GetDefaultOutputFormat());
    return kOk;
}

// Takes the address of the handle, where the statistics functions take the handle itself; hence
// the dereference before the cast.
qv2Error qv2CalculateImageStatistics(const qv2Image* image, qv2ImageStatisticsContext* statistics)
{
    Image* source = ImageOf(image);
    if (source == nullptr || statistics == nullptr) {
        return kInvalidArgument;
    }
    return CodeOf(source->CalculateStatistics(reinterpret_cast<ImageStatistics*>(*statistics)));
}

}  // extern "C"
