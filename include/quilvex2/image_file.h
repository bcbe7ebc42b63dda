// File formats and save options of Image::Save.
#pragma once

#include <cstdint>

namespace Quilvex2 {

/// The file format an image is saved as.
enum class ImageFileFormat : int32_t {
    FileFormatFromExtension = -1,  ///< taken from the path's extension
    FileFormatPGM = 0,
    FileFormatPPM = 1,
    FileFormatBMP = 2,
    FileFormatJPEG = 3,
    FileFormatJPEG2000 = 4,
    FileFormatTIFF = 5,
    FileFormatPNG = 6,
    FileFormatRAW = 7,  ///< the rows as they are, without a header
};

struct PGMOption {
    bool binaryFile = true;  ///< false writes an ASCII file
    uint32_t reserved[16] = {};
};

struct PPMOption {
    bool binaryFile = true;  ///< false writes an ASCII file
    uint32_t reserved[16] = {};
};

struct PNGOption {
    bool interlaced = false;
    uint32_t compressionLevel = 6;  ///< 0 to 9
    uint32_t reserved[16] = {};
};

struct JPEGOption {
    bool progressive = false;
    uint32_t quality = 75;
    uint32_t reserved[16] = {};
};

struct JPG2Option {
    uint32_t quality = 16;  ///< compression ratio handed to the encoder
    uint32_t reserved[16] = {};
};

struct TIFFOption {
    enum CompressionMethod : int32_t {
        CompressionNone = 1,
        CompressionPackBits = 2,
        CompressionDeflate = 3,
        CompressionAdobeDeflate = 4,
        CompressionCcittFax3 = 5,
        CompressionCcittFax4 = 6,
        CompressionLzw = 7,
        CompressionJpeg = 8,
    };
    CompressionMethod compression = CompressionLzw;
    uint32_t reserved[16] = {};
};

struct BMPOption {
    bool indexedColor8Bit = false;  ///< true writes an 8-bit colour-indexed BMP
    uint32_t reserved[16] = {};
};

}  // namespace Quilvex2
