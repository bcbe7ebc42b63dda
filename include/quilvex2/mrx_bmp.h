// A bitmap in memory that reads and writes BMP files of 1, 4, 8, 16, 24 and
// 32 bits per pixel.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "quilvex2/export.h"

namespace Quilvex2 {

/// One pixel: blue, green, red, alpha.
struct RGBApixel {
    unsigned char Blue;
    unsigned char Green;
    unsigned char Red;
    unsigned char Alpha;
};

/// The 14-byte file header of a BMP file.
struct QV2_API BMFH {
    uint16_t bfType;
    uint32_t bfSize;
    uint16_t bfReserved1;
    uint16_t bfReserved2;
    uint32_t bfOffBits;
    BMFH();
    /// Reverses the byte order of every field.
    void SwitchEndianess();
};

/// The 40-byte information header of a BMP file.
struct QV2_API BMIH {
    uint32_t biSize;
    int32_t biWidth;
    int32_t biHeight;
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;
    uint32_t biSizeImage;
    uint32_t biXPelsPerMeter;
    uint32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
    BMIH();
    /// Reverses the byte order of every field.
    void SwitchEndianess();
};

/// base raised to exponent by repeated multiplication; exponent 0 gives 1.
QV2_API int IntPow(int base, int exponent);
/// True when the stream was not at its end and at least count items were read.
QV2_API bool SafeFread(char* buffer, int size, int count, std::FILE* stream);

/// A picture of 8-bit blue, green, red and alpha values with a colour table
/// for the palette depths.
class QV2_API MRXBMP {
public:
    MRXBMP();
    MRXBMP(const MRXBMP& source);
    MRXBMP& operator=(const MRXBMP&) = delete;
    ~MRXBMP();

    /// The pixel of column i and row j (row 0 at the top), indices clamped.
    RGBApixel* operator()(int i, int j);
    /// The same pixel by value.
    RGBApixel GetPixel(int i, int j) const;
    /// Stores a pixel; false outside the bitmap.
    bool SetPixel(int i, int j, RGBApixel pixel);

    /// Bits per pixel.
    int TellBitDepth() const;
    /// Width in pixels.
    int TellWidth() const;
    /// Height in pixels.
    int TellHeight() const;
    /// 2^depth, 2^24 for 32 bits.
    int TellNumberOfColors() const;
    /// Horizontal resolution in dots per inch.
    int TellHorizontalDPI();
    /// Vertical resolution in dots per inch.
    int TellVerticalDPI();
    /// Replaces all pixels by white ones of the new size.
    bool SetSize(int width, int height);
    /// Sets the depth; the palette depths get the standard table.
    bool SetBitDepth(int depth);
    /// Stores the resolution in dots per inch.
    void SetDPI(int horizontal, int vertical);

    /// The colour table entry, white with alpha 0 without one.
    RGBApixel GetColor(int index) const;
    /// Stores a colour table entry.
    bool SetColor(int index, RGBApixel color);
    /// Fills the table of a palette depth with the standard colours.
    bool CreateStandardColorTable();
    /// The index of the table entry nearest to the colour.
    int FindClosestColor(RGBApixel& input) const;

    /// Reads a BMP file; on failure the bitmap is 1 x 1 of 1 bit.
    bool ReadFromFile(const char* name);
    /// Writes a BMP file.
    bool WriteToFile(const char* name);

    /// Row codecs: decode or encode row rowIndex from or into rowBytes bytes.
    bool Read1bitRow(unsigned char* row, int rowBytes, int rowIndex);
    bool Read4bitRow(unsigned char* row, int rowBytes, int rowIndex);
    bool Read8bitRow(unsigned char* row, int rowBytes, int rowIndex);
    bool Read24bitRow(unsigned char* row, int rowBytes, int rowIndex);
    bool Read32bitRow(unsigned char* row, int rowBytes, int rowIndex);
    bool Write1bitRow(unsigned char* row, int rowBytes, int rowIndex);
    bool Write4bitRow(unsigned char* row, int rowBytes, int rowIndex);
    bool Write8bitRow(unsigned char* row, int rowBytes, int rowIndex);
    bool Write24bitRow(unsigned char* row, int rowBytes, int rowIndex);
    bool Write32bitRow(unsigned char* row, int rowBytes, int rowIndex);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Quilvex2
