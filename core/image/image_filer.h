// Writes images to files; the one instance serves every Image::Save.
#pragma once

#include "quilvex2/error.h"
#include "quilvex2/image.h"
#include "quilvex2/image_file.h"

namespace Quilvex2 {

class ImageFileLibrary;

class ImageFiler {
public:
    /// The process-wide instance, over the process-wide image-file library.
    static ImageFiler& Instance();

    /// A filer over the process-wide image-file library, which is opened by
    /// the first save that needs it.
    ImageFiler();
    /// A filer over the given image-file library (tests give it one that
    /// cannot be loaded); `library` outlives the filer.
    explicit ImageFiler(ImageFileLibrary& library);
    virtual ~ImageFiler();
    ImageFiler(const ImageFiler&) = delete;
    ImageFiler& operator=(const ImageFiler&) = delete;

    Error Save(const char* path, ImageFileFormat format, Image* image);
    Error Save(const char* path, PGMOption* option, Image* image);
    Error Save(const char* path, PPMOption* option, Image* image);
    Error Save(const char* path, PNGOption* option, Image* image);
    Error Save(const char* path, JPEGOption* option, Image* image);
    Error Save(const char* path, JPG2Option* option, Image* image);
    Error Save(const char* path, TIFFOption* option, Image* image);
    Error Save(const char* path, BMPOption* option, Image* image);
    /// The general save: prepares the image for the format, then writes it
    /// with the file library and the format's flags.
    Error SaveUsingFreeImage(const char* path, ImageFileFormat format, Image* image, int flags);
    /// The rows one after another, no header, no padding.
    Error SaveRAW(const char* path, Image* image);
    Error SaveDNG(const char* path, Image* image);

    /// Every loader refuses: no image file is read.
    Error Load(ImageFileFormat format, const char* path, Image* image);
    Error LoadPGM(const char* path, Image* image);
    Error LoadPPM(const char* path, Image* image);
    Error LoadBMP(const char* path, Image* image);
    Error LoadJPEG(const char* path, Image* image);
    Error LoadJPEG2000(const char* path, Image* image);
    Error LoadTIFF(const char* path, Image* image);
    Error LoadPNG(const char* path, Image* image);
    Error LoadRAW(const char* path, Image* image);
    Error LoadDNG(const char* path, Image* image);

    /// The file format a path's extension names, compared case-insensitively.
    static Error DetermineFileFormat(const char* path, ImageFileFormat* format);
    /// The file library's code of a format; 0 for values outside 0 to 6.
    static int FreeImageFormat(ImageFileFormat format);
    /// Whether the file format holds the pixel format without conversion.
    static bool CheckFormatMatch(PixelFormat pixelFormat, ImageFileFormat format);
    /// Shares or converts `source` into `prepared` for the file format;
    /// false when the pair is refused or the conversion fails.
    static bool PrepareSourceImage(Image* source, Image* prepared, PixelFormat sourceFormat,
                                   ImageFileFormat format);

private:
    ImageFileLibrary* library_;
};

}  // namespace Quilvex2
