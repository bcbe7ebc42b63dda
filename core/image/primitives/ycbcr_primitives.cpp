// The camera YCbCr layouts (4:4:4, 4:2:2 and 4:1:1, packed, Cb first) to
// three- or four-byte colour, ITU-R BT.601 studio range.
//
// All three layouts share one pipeline: sixteen pixels are gathered into Y,
// Cb and Cr byte vectors (one chroma byte per pixel), converted in 16-bit fixed
// point and interleaved into the output order. The plain per-pixel path uses
// the same fixed-point arithmetic, so both give identical bytes.
#include <emmintrin.h>
#include <tmmintrin.h>

#include "core/image/primitives/image_primitives.h"
#include "core/image/primitives/primitives_internal.h"

namespace Quilvex2::Primitives {

namespace {

// Coefficients in 1/4096; the products are taken as (a × c) >> 16 of inputs
// scaled by 128, which leaves results in 1/8 of a level.
constexpr int32_t kLuma = 4768;   // 1.164
constexpr int32_t kCrToR = 6537;  // 1.596
constexpr int32_t kCrToG = 3330;  // 0.813
constexpr int32_t kCbToG = 1606;  // 0.392
constexpr int32_t kCbToB = 8262;  // 2.017

int32_t MulHigh(int32_t a, int32_t b)
{
    return (a * b) >> 16;  // as the vector multiply-high: floor of the product / 65536
}

uint8_t Finish(int32_t eighths)
{
    const int32_t value = (eighths + 4) >> 3;
    return static_cast<uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
}

// Byte offsets of a pixel's Y, Cb and Cr within its block of sixteen pixels.
struct SampleOffsets {
    int32_t y;
    int32_t cb;
    int32_t cr;
};

enum class Layout { Packed444, Packed422, Packed411 };

int32_t BlockBytes(Layout layout)
{
    switch (layout) {
    case Layout::Packed444:
        return 48;
    case Layout::Packed422:
        return 32;
    case Layout::Packed411:
        return 24;
    }
    return 0;
}

SampleOffsets OffsetsInBlock(Layout layout, int32_t p)
{
    switch (layout) {
    case Layout::Packed444:  // Cb Y Cr
        return {3 * p + 1, 3 * p, 3 * p + 2};
    case Layout::Packed422:  // Cb Y0 Cr Y1
        return {2 * p + 1, 4 * (p / 2), 4 * (p / 2) + 2};
    case Layout::Packed411: {  // Cb Y0 Y1 Cr Y2 Y3
        static const int32_t kLumaOffset[4] = {1, 2, 4, 5};
        const int32_t group = 6 * (p / 4);
        return {group + kLumaOffset[p % 4], group, group + 3};
    }
    }
    return {0, 0, 0};
}

// The vector loads of one block: 16 bytes at each of these offsets.
struct BlockLoads {
    int32_t count;
    int32_t offset[3];
};

BlockLoads LoadsOf(Layout layout)
{
    switch (layout) {
    case Layout::Packed444:
        return {3, {0, 16, 32}};
    case Layout::Packed422:
        return {2, {0, 16, 0}};
    case Layout::Packed411:
        return {2, {0, 8, 0}};  // 24 bytes as two overlapping loads
    }
    return {0, {0, 0, 0}};
}

void StorePixel(uint8_t* d, uint8_t r, uint8_t g, uint8_t b, const ColorOutput& output)
{
    d[0] = output.redFirst ? r : b;
    d[1] = g;
    d[2] = output.redFirst ? b : r;
    if (output.channels == 4) {
        d[3] = output.fourth;
    }
}

// ---------------------------------------------------------------- vector path

struct VectorTables {
    // gather[c][k]: shuffle of load k giving channel c (0 Y, 1 Cb, 2 Cr)
    __m128i gather[3][3];
    // interleave[o][c]: shuffle of colour vector c giving output vector o
    __m128i interleave[3][3];
};

__m128i MaskFrom(const int8_t (&bytes)[16])
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
}

VectorTables BuildTables(Layout layout)
{
    VectorTables tables;
    const BlockLoads loads = LoadsOf(layout);
    for (int32_t c = 0; c < 3; ++c) {
        int8_t masks[3][16];
        for (auto& mask : masks) {
            for (auto& byte : mask) {
                byte = static_cast<int8_t>(0x80);
            }
        }
        for (int32_t p = 0; p < 16; ++p) {
            const SampleOffsets o = OffsetsInBlock(layout, p);
            const int32_t offset = c == 0 ? o.y : (c == 1 ? o.cb : o.cr);
            for (int32_t k = 0; k < loads.count; ++k) {
                if (offset >= loads.offset[k] && offset < loads.offset[k] + 16) {
                    masks[k][p] = static_cast<int8_t>(offset - loads.offset[k]);
                    break;
                }
            }
        }
        for (int32_t k = 0; k < 3; ++k) {
            tables.gather[c][k] = MaskFrom(masks[k]);
        }
    }
    for (int32_t o = 0; o < 3; ++o) {
        for (int32_t c = 0; c < 3; ++c) {
            int8_t mask[16];
            for (int32_t j = 0; j < 16; ++j) {
                const int32_t position = 16 * o + j;
                mask[j] = static_cast<int8_t>(position % 3 == c ? position / 3 : 0x80);
            }
            tables.interleave[o][c] = MaskFrom(mask);
        }
    }
    return tables;
}

// Eight pixels: 16-bit lanes of Y, Cb, Cr in, eighths of a level of R, G, B out.
inline void ConvertLanes(__m128i y, __m128i cb, __m128i cr, __m128i* r, __m128i* g, __m128i* b)
{
    const __m128i luma = _mm_mulhi_epi16(_mm_slli_epi16(_mm_sub_epi16(y, _mm_set1_epi16(16)), 7),
                                         _mm_set1_epi16(kLuma));
    cb = _mm_slli_epi16(_mm_sub_epi16(cb, _mm_set1_epi16(128)), 7);
    cr = _mm_slli_epi16(_mm_sub_epi16(cr, _mm_set1_epi16(128)), 7);
    *r = _mm_add_epi16(luma, _mm_mulhi_epi16(cr, _mm_set1_epi16(kCrToR)));
    *g = _mm_sub_epi16(_mm_sub_epi16(luma, _mm_mulhi_epi16(cr, _mm_set1_epi16(kCrToG))),
                       _mm_mulhi_epi16(cb, _mm_set1_epi16(kCbToG)));
    *b = _mm_add_epi16(luma, _mm_mulhi_epi16(cb, _mm_set1_epi16(kCbToB)));
}

inline __m128i FinishLanes(__m128i low, __m128i high)
{
    const __m128i four = _mm_set1_epi16(4);
    return _mm_packus_epi16(_mm_srai_epi16(_mm_add_epi16(low, four), 3),
                            _mm_srai_epi16(_mm_add_epi16(high, four), 3));
}

__attribute__((target("ssse3"))) int32_t ConvertRowVector(const uint8_t* s, uint8_t* d,
                                                          int32_t width, Layout layout,
                                                          const VectorTables& tables,
                                                          const ColorOutput& output)
{
    const BlockLoads loads = LoadsOf(layout);
    const int32_t blockBytes = BlockBytes(layout);
    const __m128i zero = _mm_setzero_si128();
    const __m128i fourth = _mm_set1_epi8(static_cast<char>(output.fourth));
    int32_t x = 0;
    for (; x + 16 <= width; x += 16) {
        const uint8_t* block = s + int64_t{x / 16} * blockBytes;
        __m128i in[3];
        for (int32_t k = 0; k < loads.count; ++k) {
            in[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + loads.offset[k]));
        }
        __m128i channel[3];
        for (int32_t c = 0; c < 3; ++c) {
            channel[c] = _mm_shuffle_epi8(in[0], tables.gather[c][0]);
            for (int32_t k = 1; k < loads.count; ++k) {
                channel[c] = _mm_or_si128(channel[c], _mm_shuffle_epi8(in[k], tables.gather[c][k]));
            }
        }
        __m128i r0, g0, b0, r1, g1, b1;
        ConvertLanes(_mm_unpacklo_epi8(channel[0], zero), _mm_unpacklo_epi8(channel[1], zero),
                     _mm_unpacklo_epi8(channel[2], zero), &r0, &g0, &b0);
        ConvertLanes(_mm_unpackhi_epi8(channel[0], zero), _mm_unpackhi_epi8(channel[1], zero),
                     _mm_unpackhi_epi8(channel[2], zero), &r1, &g1, &b1);
        const __m128i red = FinishLanes(r0, r1);
        const __m128i green = FinishLanes(g0, g1);
        const __m128i blue = FinishLanes(b0, b1);
        const __m128i first = output.redFirst ? red : blue;
        const __m128i third = output.redFirst ? blue : red;
        __m128i* out = reinterpret_cast<__m128i*>(d + int64_t{x} * output.channels);
        if (output.channels == 3) {
            const __m128i colour[3] = {first, green, third};
            for (int32_t o = 0; o < 3; ++o) {
                _mm_storeu_si128(
                    out + o,
                    _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(colour[0], tables.interleave[o][0]),
                                              _mm_shuffle_epi8(colour[1], tables.interleave[o][1])),
                                 _mm_shuffle_epi8(colour[2], tables.interleave[o][2])));
            }
        } else {
            const __m128i pairLow = _mm_unpacklo_epi8(first, green);
            const __m128i pairHigh = _mm_unpackhi_epi8(first, green);
            const __m128i restLow = _mm_unpacklo_epi8(third, fourth);
            const __m128i restHigh = _mm_unpackhi_epi8(third, fourth);
            _mm_storeu_si128(out, _mm_unpacklo_epi16(pairLow, restLow));
            _mm_storeu_si128(out + 1, _mm_unpackhi_epi16(pairLow, restLow));
            _mm_storeu_si128(out + 2, _mm_unpacklo_epi16(pairHigh, restHigh));
            _mm_storeu_si128(out + 3, _mm_unpackhi_epi16(pairHigh, restHigh));
        }
    }
    return x;
}

// ---------------------------------------------------------------- common driver

int32_t ConvertImage(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, Size roi,
                     ColorOutput output, Layout layout)
{
    if (output.channels != 3 && output.channels != 4) {
        return kStatusChannelError;
    }
    int64_t srcRowBytes = 0;
    switch (layout) {
    case Layout::Packed444:
        srcRowBytes = int64_t{roi.width} * 3;
        break;
    case Layout::Packed422:
        srcRowBytes = int64_t{roi.width} * 2;
        break;
    case Layout::Packed411:
        srcRowBytes = int64_t{roi.width} * 3 / 2;
        break;
    }
    const int32_t status = Internal::CheckImages(src, srcStep, srcRowBytes, dst, dstStep,
                                                 int64_t{roi.width} * output.channels, roi);
    if (status != kStatusOk) {
        return status;
    }
    if (layout == Layout::Packed411 && roi.width % 4 != 0) {
        return kStatusSizeError;
    }
    const bool vector = Internal::UseSsse3();
    VectorTables tables;
    if (vector) {
        tables = BuildTables(layout);
    }
    const int32_t blockBytes = BlockBytes(layout);
    for (int32_t row = 0; row < roi.height; ++row) {
        const uint8_t* s = src + int64_t{row} * srcStep;
        uint8_t* d = dst + int64_t{row} * dstStep;
        int32_t x = vector ? ConvertRowVector(s, d, roi.width, layout, tables, output) : 0;
        for (; x < roi.width; ++x) {
            const SampleOffsets o = OffsetsInBlock(layout, x % 16);
            const uint8_t* block = s + int64_t{x / 16} * blockBytes;
            const int64_t crIndex = int64_t{x / 16} * blockBytes + o.cr;
            // An odd 4:2:2 row ends in a half pair without its Cr byte.
            const uint8_t cr = crIndex < srcRowBytes ? block[o.cr] : 128;
            uint8_t r, g, b;
            YCbCrToRgbPixel(block[o.y], block[o.cb], cr, &r, &g, &b);
            StorePixel(d + int64_t{x} * output.channels, r, g, b, output);
        }
    }
    return kStatusOk;
}

}  // namespace

void YCbCrToRgbPixel(uint8_t y, uint8_t cb, uint8_t cr, uint8_t* r, uint8_t* g, uint8_t* b)
{
    const int32_t luma = MulHigh((int32_t{y} - 16) * 128, kLuma);
    const int32_t blue = (int32_t{cb} - 128) * 128;
    const int32_t red = (int32_t{cr} - 128) * 128;
    *r = Finish(luma + MulHigh(red, kCrToR));
    *g = Finish(luma - MulHigh(red, kCrToG) - MulHigh(blue, kCbToG));
    *b = Finish(luma + MulHigh(blue, kCbToB));
}

int32_t CbYCr422ToColor(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,
                        Size roi, ColorOutput output)
{
    return ConvertImage(src, srcStep, dst, dstStep, roi, output, Layout::Packed422);
}

int32_t CbYCr444ToColor(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,
                        Size roi, ColorOutput output)
{
    return ConvertImage(src, srcStep, dst, dstStep, roi, output, Layout::Packed444);
}

int32_t CbYYCrYY411ToColor(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,
                           Size roi, ColorOutput output)
{
    return ConvertImage(src, srcStep, dst, dstStep, roi, output, Layout::Packed411);
}

}  // namespace Quilvex2::Primitives
