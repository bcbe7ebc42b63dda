// Writes images to files; the one instance serves every Image::Save.
#pragma once

#include "quilvex2/error.h"
#include "quilvex2/image.h"
#include "quilvex2/image_file.h"

namespace Quilvex2 {

class ImageFiler {
public:
    /// The process-wide instance.
    static ImageFiler& Instance();

    virtual ~ImageFiler();

    Error Save(const char* path, ImageFileFormat format, Image* image);
    Error Save(const char* path, PGMOption* option, Image* image);
    Error Save(const char* path, PPMOption* option, Image* image);
    Error Save(const char* path, PNGOption* option, Image* image);
    Error Save(const char* path, JPEGOption* option, Image* image);
    Error Save(const char* path, JPG2Option* option, Image* image);
    Error Save(const char* path, TIFFOption* option, Image* image);
    Error Save(const char* path, BMPOption* option, Image* image);
};

}  // namespace Quilvex2
