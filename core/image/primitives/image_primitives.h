// Pixel operations on 8- and 16-bit interleaved images, the building blocks of
// the image converter. Every operation takes the region to process, the row
// step of each image in bytes, and returns a status: 0 on success, a negative
// value naming the refused argument. The status values are the ones the
// converter's error texts have always shown (a null pointer shows as
// 0xfffffff8), so they stay fixed.
//
// No operation allocates or keeps state; all may run on any number of threads
// at once on distinct destinations.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/common/private.h"

namespace Quilvex2::Primitives {

constexpr int32_t kStatusOk = 0;
constexpr int32_t kStatusBadArgument = -5;    // an argument outside its range (a grid code)
constexpr int32_t kStatusSizeError = -6;      // width or height below 1
constexpr int32_t kStatusNullPointer = -8;    // a data pointer is null
constexpr int32_t kStatusStepError = -14;     // a row step below 1, or shorter than a row
constexpr int32_t kStatusChannelError = -47;  // a channel number or order outside the pixel
constexpr int32_t kStatusNotSupportedMode = -9999;

/// Width and height of the region an operation processes, in pixels.
struct Size {
    int32_t width;
    int32_t height;
};

/// Chooses the widest instruction set this processor offers for the kernels.
/// Safe to call more than once and from several threads; the kernels call it
/// themselves on first use.
void InitializeDispatch();

/// True when the vector kernels are in use (for tests and diagnostics).
bool VectorKernelsActive();

/// A plane of rows whose step is the row's byte count rounded up to a
/// multiple of 32 and whose first byte is 64-byte aligned. Owns its memory.
class PlaneBuffer {
public:
    PlaneBuffer() = default;
    ~PlaneBuffer();
    PlaneBuffer(const PlaneBuffer&) = delete;
    PlaneBuffer& operator=(const PlaneBuffer&) = delete;

    /// Replaces the buffer by one of height rows of width × bytesPerPixel
    /// bytes; false (and no buffer) when the size is not positive or
    /// memory runs out.
    bool Allocate(int32_t width, int32_t height, int32_t bytesPerPixel);
    void Release();

    uint8_t* Data() const { return data_; }
    int32_t Step() const { return step_; }

private:
    uint8_t* data_ = nullptr;
    int32_t step_ = 0;
};

// ---- Copies between channel layouts (8-bit samples) ----

/// Copies `channels` (1 to 4) bytes per pixel unchanged.
int32_t Copy(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, Size roi,
             int32_t channels);

/// Three-channel pixels into four-channel ones: destination channel k takes
/// source channel order[k] (k = 0..2); the fourth byte is set to `fourth`.
int32_t ThreeToFour(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, Size roi,
                    const int32_t order[3], uint8_t fourth);

/// The first three channels of four-channel pixels; the fourth is dropped.
int32_t FourToThree(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, Size roi);

/// Reorders three-channel pixels: destination channel k takes source channel
/// order[k]. `src` may equal `dst` (with equal steps) to reorder in place.
int32_t SwapChannels3(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, Size roi,
                      const int32_t order[3]);

/// The same for four-channel pixels, order[k] for k = 0..3.
int32_t SwapChannels4(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, Size roi,
                      const int32_t order[4]);

/// A grey plane into three-channel pixels, the grey value in every channel.
int32_t DuplicateToThree(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,
                         Size roi);

/// A grey plane into four-channel pixels: grey in the first three bytes,
/// `fourth` in the fourth.
int32_t DuplicateToFour(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,
                        Size roi, uint8_t fourth);

/// Sets channel `channel` (0..3) of every four-channel pixel to `value` and
/// writes no other byte, so another thread may write the other channels of
/// the same pixels meanwhile.
int32_t SetChannel4(uint8_t* dst, int32_t dstStep, Size roi, int32_t channel, uint8_t value);

// ---- 16-bit to 8-bit ----

/// Maps each 16-bit sample linearly onto 0..255 as (v - v / 256 + 128) / 256
/// (integer divisions), for `channels` samples per pixel: v × 255 / 65535
/// rounded to nearest, except that the 128 inputs 128 + 257k come out one
/// higher. Callers rely on this exact rounding.
int32_t Scale16To8(const uint16_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, Size roi,
                   int32_t channels);

/// One-channel 16-bit samples to the nearest of 256 levels: v × 255 / 65535
/// rounded to nearest.
int32_t ReduceBits16To8(const uint16_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,
                        Size roi);

/// The first three of four 16-bit channels.
int32_t FourToThree16(const uint16_t* src, int32_t srcStep, uint16_t* dst, int32_t dstStep,
                      Size roi);

// ---- Colour ----

/// Red-green-blue pixels to grey: 0.299 R + 0.587 G + 0.114 B, rounded.
/// Equal channels give that value back unchanged.
int32_t RgbToGray(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, Size roi);

/// Output layout of the YCbCr conversions: blue first or red first, and three
/// or four bytes per pixel (the fourth set to a constant).
struct ColorOutput {
    bool redFirst;
    int32_t channels;  // 3 or 4
    uint8_t fourth;    // the fourth byte when channels is 4
};

/// The ITU-R BT.601 studio-range conversion of one sample triple, exact to
/// within one level of R = 1.164 (Y - 16) + 1.596 (Cr - 128),
/// G = 1.164 (Y - 16) - 0.813 (Cr - 128) - 0.392 (Cb - 128),
/// B = 1.164 (Y - 16) + 2.017 (Cb - 128), saturated to 0..255.
void YCbCrToRgbPixel(uint8_t y, uint8_t cb, uint8_t cr, uint8_t* r, uint8_t* g, uint8_t* b);

/// Packed 4:2:2 in the byte order Cb, Y0, Cr, Y1 (two pixels share one chroma
/// pair). An odd width's last pixel has no Cr of its own and takes 128.
int32_t CbYCr422ToColor(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,
                        Size roi, ColorOutput output);

/// Packed 4:4:4 in the byte order Cb, Y, Cr.
int32_t CbYCr444ToColor(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,
                        Size roi, ColorOutput output);

/// Packed 4:1:1 in the byte order Cb, Y0, Y1, Cr, Y2, Y3 (four pixels share
/// one chroma pair). The width must be a multiple of 4 (status -6 otherwise).
int32_t CbYYCrYY411ToColor(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,
                           Size roi, ColorOutput output);

// ---- Colour-filter-array interpolation ----

/// A region inside a larger image, in pixels from its top-left corner.
struct Rect {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
};

/// Grid codes of the colour-filter-array interpolation: the colours of the
/// image's top-left 2 x 2 tile, row 0 then row 1.
constexpr int32_t kGridBGGR = 0;
constexpr int32_t kGridRGGB = 1;
constexpr int32_t kGridGBRG = 2;
constexpr int32_t kGridGRBG = 3;

/// Bilinear interpolation of a one-sample-per-pixel colour mosaic of `size`
/// pixels (`src` points at its top-left sample) into three-channel pixels in
/// the order red, green, blue of `grid`. Each missing colour is the rounded
/// mean of the nearest two or four samples of that colour, the mosaic
/// mirrored at its edges (the sample beyond the edge is the one inside it at
/// the same distance). Only the pixels of `roi` are written, its top-left
/// pixel to `dst`; the samples around it are read as neighbours, so bands of
/// one image give the same pixels as the whole image. Refuses a mosaic
/// smaller than 2 x 2 or a roi outside it (-6) and a grid outside 0..3 (-5).
int32_t CfaToRgb8(const uint8_t* src, Rect roi, Size size, int32_t srcStep, uint8_t* dst,
                  int32_t dstStep, int32_t grid);

/// The same for 16-bit samples (steps in bytes).
int32_t CfaToRgb16(const uint16_t* src, Rect roi, Size size, int32_t srcStep, uint16_t* dst,
                   int32_t dstStep, int32_t grid);

// ---- Packed 12-bit samples ----

/// What each unpacked 12-bit sample becomes.
enum class Unpack12Output {
    Sample16,   // 16-bit, the 12 bits shifted left by 4
    High8,      // one byte, the upper 8 bits
    GreyThree,  // the upper 8 bits into three bytes
    GreyFour,   // the upper 8 bits into the first three of four bytes; the fourth is not written
};

/// Bytes written per pixel for an unpacking output.
int32_t Unpack12BytesPerPixel(Unpack12Output output);

/// Unpacks `count` packed 12-bit samples: each pair p, q is stored in three
/// bytes b0, b1, b2 with p = b0 × 16 + (b1 & 0x0F) and q = b2 × 16 + (b1 >> 4).
/// For an odd count the last sample is read from b0 and b1 only.
/// Reads (3 × count + 1) / 2 bytes and writes count × bytes-per-pixel bytes.
void Unpack12(const uint8_t* src, uint8_t* dst, size_t count, Unpack12Output output);

}  // namespace Quilvex2::Primitives
