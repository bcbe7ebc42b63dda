// The camera YCbCr layouts (4:4:4, 4:2:2 and 4:1:1, packed, Cb first) to
// three- or four-byte colour, ITU-R BT.601 studio range.
//
// All three layouts share one pipeline: sixteen pixels are gathered into Y,
// Cb and Cr byte vectors (one chroma byte per pixel), converted in 16-bit fixed
// point and interleaved into the output order. The plain per-pixel path uses
// the same fixed-point arithmetic, so both give identical bytes.
#include <emmintrin.h>
#include <immintrin.h>
#include <tmmintrin.h>

#include "core/image/primitives/image_primitives.h"
#include "core/image/primitives/primitives_internal.h"

// The lane helpers below are templates over the vector width and always
// inlined into the kernels of their width; no 256-bit value crosses a call.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace Quilvex2::Primitives {

namespace {

// Coefficients in 1/4096; the products are taken as (a × c) >> 16 of inputs
// scaled by 128, which leaves results in 1/8 of a level.
constexpr int32_t kLuma = 4768;   // 1.164
// Each factor is the decimal times 4096, rounded: 1.596 × 4096 gives 6537. All of them must stay
// below 32768 to fit the signed 16-bit lanes of the vector multiply.
constexpr int32_t kCrToR = 6537;  // 1.596
constexpr int32_t kCrToG = 3330;  // 0.813
constexpr int32_t kCbToG = 1606;  // 0.392
constexpr int32_t kCbToB = 8262;  // 2.017

// Flooring matters for negative products: -7811584 / 65536 is about -119.2 and gives -120, where a
// division truncating towards zero would give -119 and could change the final byte.
int32_t MulHigh(int32_t a, int32_t b)
{
    return (a * b) >> 16;  // as the vector multiply-high: floor of the product / 65536
}

uint8_t Finish(int32_t eighths)
{
    // Adding 4, half of the 8 units in a level, rounds to the nearest level before the shift: 11
    // eighths become 1 and 12 become 2. Clamping comes last, because sums can fall below 0 or
    // above 255 for inputs outside the displayable colours.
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

// Sixteen pixels hold a whole number of chroma groups in each layout: 16 groups of 3 bytes, 8 of 4
// bytes or 4 of 6 bytes. A block therefore never shares a chroma sample with the next one, and
// block n starts at n times this size.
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

// Takes p from 0 to 15 and is the one description of the byte orders: the shuffle masks and the
// per-pixel path are both derived from it, so a change here reaches both. The 4:2:2 vector kernel
// for AVX2 is the exception, as it has the order built into its shifts and blends.
SampleOffsets OffsetsInBlock(Layout layout, int32_t p)
{
    switch (layout) {
    case Layout::Packed444:  // Cb Y Cr
        return {3 * p + 1, 3 * p, 3 * p + 2};
    case Layout::Packed422:  // Cb Y0 Cr Y1
        // Both pixels of a pair share their chroma, hence the integer division: p = 5 gives Y at
        // 11, Cb at 8 and Cr at 10.
        return {2 * p + 1, 4 * (p / 2), 4 * (p / 2) + 2};
    case Layout::Packed411: {  // Cb Y0 Y1 Cr Y2 Y3
        static const int32_t kLumaOffset[4] = {1, 2, 4, 5};
        // Four pixels share six bytes: p = 6 is in the group at 6, so its Y is at 6 + 4 = 10, its
        // Cb at 6 and its Cr at 9.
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
        // A second load at offset 16 would read 8 bytes past the block, and so past the end of the
        // row for the last block. Starting at 8 ends it exactly at byte 24.
        return {2, {0, 8, 0}};  // 24 bytes as two overlapping loads
    }
    return {0, {0, 0, 0}};
}

// Green is the middle byte in both orders, so only the outer two change places. With three
// channels nothing is written to d[3], which belongs to the next pixel or lies beyond the row.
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

// Turns the offsets of OffsetsInBlock into byte-shuffle masks. Each gather mask picks one
// channel's bytes from one load and leaves zeros elsewhere, so OR-ing the shuffled loads gives the
// full channel. The interleave masks do not depend on the layout.
VectorTables BuildTables(Layout layout)
{
    VectorTables tables;
    const BlockLoads loads = LoadsOf(layout);
    for (int32_t c = 0; c < 3; ++c) {
        int8_t masks[3][16];
        for (auto& mask : masks) {
            for (auto& byte : mask) {
                // A mask byte with its top bit set makes the shuffle write zero. Bytes that no
                // load claims keep this value, which is what makes the later OR valid.
                byte = static_cast<int8_t>(0x80);
            }
        }
        for (int32_t p = 0; p < 16; ++p) {
            const SampleOffsets o = OffsetsInBlock(layout, p);
            const int32_t offset = c == 0 ? o.y : (c == 1 ? o.cb : o.cr);
            for (int32_t k = 0; k < loads.count; ++k) {
                // For 4:4:4 the Y of pixel 6 is at offset 19, so load 1 supplies it from its byte
                // 3. Where the two 4:1:1 loads overlap, as at offset 10, the first load supplies
                // the byte and the break leaves the second one zero.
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
                // Output byte `position` of the 48 belongs to pixel position / 3 and colour
                // position % 3. Byte 0 of output vector 1 is position 16, which is pixel 5's
                // second colour. Colours count in output order here, so the same masks serve RGB
                // and BGR.
                const int32_t position = 16 * o + j;
                mask[j] = static_cast<int8_t>(position % 3 == c ? position / 3 : 0x80);
            }
            tables.interleave[o][c] = MaskFrom(mask);
        }
    }
    return tables;
}

// The fixed-point conversion on 16-bit lanes, for either vector width: V is
// __m128i or __m256i and Ops supplies the matching instructions.
struct Ops128 {
    using V = __m128i;
    static V Set(int16_t v) { return _mm_set1_epi16(v); }
    static V Sub(V a, V b) { return _mm_sub_epi16(a, b); }
    static V Add(V a, V b) { return _mm_add_epi16(a, b); }
    // This is a signed multiply that keeps the upper 16 bits of each product, so both operands
    // must fit in -32768 to 32767.
    static V MulHigh(V a, V b) { return _mm_mulhi_epi16(a, b); }
    static V Shl7(V a) { return _mm_slli_epi16(a, 7); }
    static V Sar3(V a) { return _mm_srai_epi16(a, 3); }
    // Saturates signed 16-bit values to 0..255 as it narrows them, the same limits that Finish
    // applies by comparison.
    static V Pack(V a, V b) { return _mm_packus_epi16(a, b); }
};

struct Ops256 {
    using V = __m256i;
    __attribute__((target("avx2"))) static V Set(int16_t v) { return _mm256_set1_epi16(v); }
    __attribute__((target("avx2"))) static V Sub(V a, V b) { return _mm256_sub_epi16(a, b); }
    __attribute__((target("avx2"))) static V Add(V a, V b) { return _mm256_add_epi16(a, b); }
    __attribute__((target("avx2"))) static V MulHigh(V a, V b) { return _mm256_mulhi_epi16(a, b); }
    __attribute__((target("avx2"))) static V Shl7(V a) { return _mm256_slli_epi16(a, 7); }
    __attribute__((target("avx2"))) static V Sar3(V a) { return _mm256_srai_epi16(a, 3); }
    // Works within each 128-bit lane: the low lane gets the low halves of a and b, the high lane
    // their high halves. Callers must arrange their inputs for this or reorder the result.
    __attribute__((target("avx2"))) static V Pack(V a, V b) { return _mm256_packus_epi16(a, b); }
};

// A function that passes 256-bit vectors by value must itself be built for
// AVX (clang refuses the call otherwise, since such vectors travel another
// way without it), so the lane arithmetic is instantiated once per width
// with the attributes of its callers.
#define QV2_LANE_FUNCTION __attribute__((always_inline)) inline
namespace lanes128 {
#include "core/image/primitives/ycbcr_lanes.inc"
}  // namespace lanes128
#undef QV2_LANE_FUNCTION
#define QV2_LANE_FUNCTION __attribute__((target("avx2"), always_inline)) inline
namespace lanes256 {
#include "core/image/primitives/ycbcr_lanes.inc"
}  // namespace lanes256
#undef QV2_LANE_FUNCTION

// One block of sixteen pixels per 128-bit lane: gathers, converts and
// interleaves. The 256-bit form runs two consecutive blocks side by side, so
// the same in-lane shuffles serve both widths.
template <Layout kLayout, int32_t kChannels, bool kRedFirst>
__attribute__((target("ssse3"))) int32_t ConvertRowSsse3(const uint8_t* s, uint8_t* d, int32_t x,
                                                         int32_t width, const VectorTables& t,
                                                         uint8_t fourthValue)
{
    // On entry x must be a multiple of 16, since it selects the block by x / 16. The return value
    // is the first pixel not converted, where the caller's next path takes over.
    constexpr int32_t kBlockBytes = kLayout == Layout::Packed444   ? 48
                                    : kLayout == Layout::Packed422 ? 32
                                                                   : 24;
    // Must equal the count from LoadsOf for this layout; it is repeated as a constant because it
    // sizes an array and bounds loops at compile time.
    constexpr int32_t kLoads = kLayout == Layout::Packed444 ? 3 : 2;
    const BlockLoads loads = LoadsOf(kLayout);
    const __m128i zero = _mm_setzero_si128();
    const __m128i fourth = _mm_set1_epi8(static_cast<char>(fourthValue));
    // Only whole blocks are taken, so loads stay inside the row's bytes and stores cover exactly
    // 48 or 64 bytes of output. A partial block would overrun both.
    for (; x + 16 <= width; x += 16) {
        const uint8_t* block = s + int64_t{x / 16} * kBlockBytes;
        __m128i in[kLoads];
        for (int32_t k = 0; k < kLoads; ++k) {
            in[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + loads.offset[k]));
        }
        __m128i channel[3];
        for (int32_t c = 0; c < 3; ++c) {
            channel[c] = _mm_shuffle_epi8(in[0], t.gather[c][0]);
            for (int32_t k = 1; k < kLoads; ++k) {
                channel[c] = _mm_or_si128(channel[c], _mm_shuffle_epi8(in[k], t.gather[c][k]));
            }
        }
        __m128i r0, g0, b0, r1, g1, b1;
        // Unpacking with zero widens the bytes to 16-bit lanes, first for pixels 0 to 7, then for
        // pixels 8 to 15. FinishLanes receives the two halves in that order.
        lanes128::ConvertLanes<Ops128>(_mm_unpacklo_epi8(channel[0], zero),
                                       _mm_unpacklo_epi8(channel[1], zero),
                                       _mm_unpacklo_epi8(channel[2], zero), &r0, &g0, &b0);
        lanes128::ConvertLanes<Ops128>(_mm_unpackhi_epi8(channel[0], zero),
                                       _mm_unpackhi_epi8(channel[1], zero),
                                       _mm_unpackhi_epi8(channel[2], zero), &r1, &g1, &b1);
        const __m128i red = lanes128::FinishLanes<Ops128>(r0, r1);
        const __m128i green = lanes128::FinishLanes<Ops128>(g0, g1);
        const __m128i blue = lanes128::FinishLanes<Ops128>(b0, b1);
        const __m128i first = kRedFirst ? red : blue;
        const __m128i third = kRedFirst ? blue : red;
        __m128i* out = reinterpret_cast<__m128i*>(d + int64_t{x} * kChannels);
        if (kChannels == 3) {
            const __m128i colour[3] = {first, green, third};
            for (int32_t o = 0; o < 3; ++o) {
                _mm_storeu_si128(
                    out + o,
                    _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(colour[0], t.interleave[o][0]),
                                              _mm_shuffle_epi8(colour[1], t.interleave[o][1])),
                                 _mm_shuffle_epi8(colour[2], t.interleave[o][2])));
            }
        } else {
            // Two rounds of unpacking build the four-byte pixels: bytes are first paired as
            // (first, green) and (third, fourth), then those pairs are joined as 16-bit units. The
            // low halves give pixels 0 to 7 and the high halves 8 to 15, four pixels per store.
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

// Interleaves 32 converted pixels, sixteen per 128-bit lane, into the output
// order at `out` (the first lane's pixels first).
template <int32_t kChannels>
__attribute__((target("avx2"), always_inline)) inline void
StoreTwoBlocks(__m256i first, __m256i green, __m256i third, __m256i fourth,
               const __m256i (&interleave)[3][3], uint8_t* out)
{
    // Each result vector holds output vector o of two separate blocks, one per lane. The second
    // block's bytes belong 48 or 64 bytes further on, so the lanes are stored apart instead of as
    // one 256-bit write.
    __m128i* outA = reinterpret_cast<__m128i*>(out);
    __m128i* outB = outA + kChannels;  // the second lane's sixteen pixels
    __m256i result[4];
    if (kChannels == 3) {
        for (int32_t o = 0; o < 3; ++o) {
            result[o] =
                _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(first, interleave[o][0]),
                                                _mm256_shuffle_epi8(green, interleave[o][1])),
                                _mm256_shuffle_epi8(third, interleave[o][2]));
        }
    } else {
        const __m256i pairLow = _mm256_unpacklo_epi8(first, green);
        const __m256i pairHigh = _mm256_unpackhi_epi8(first, green);
        const __m256i restLow = _mm256_unpacklo_epi8(third, fourth);
        const __m256i restHigh = _mm256_unpackhi_epi8(third, fourth);
        result[0] = _mm256_unpacklo_epi16(pairLow, restLow);
        result[1] = _mm256_unpackhi_epi16(pairLow, restLow);
        result[2] = _mm256_unpacklo_epi16(pairHigh, restHigh);
        result[3] = _mm256_unpackhi_epi16(pairHigh, restHigh);
    }
    for (int32_t o = 0; o < kChannels; ++o) {
        _mm_storeu_si128(outA + o, _mm256_castsi256_si128(result[o]));
        _mm_storeu_si128(outB + o, _mm256_extracti128_si256(result[o], 1));
    }
}

// The 256-bit byte shuffle indexes only within its own lane, so each 16-byte mask is repeated in
// both lanes and does the same work for both blocks.
__attribute__((target("avx2"))) void BroadcastInterleave(const VectorTables& t,
                                                         __m256i (&interleave)[3][3])
{
    for (int32_t o = 0; o < 3; ++o) {
        for (int32_t c = 0; c < 3; ++c) {
            interleave[o][c] = _mm256_broadcastsi128_si256(t.interleave[o][c]);
        }
    }
}

// 4:2:2 needs no gathering: in 16-bit lanes the luma is the upper byte and
// the chroma alternates Cb, Cr in the lower one, so shifts, one pair swap
// and two blends give every pixel its Y, Cb and Cr.
template <int32_t kChannels, bool kRedFirst>
__attribute__((target("avx2"))) int32_t Convert422RowAvx2(const uint8_t* s, uint8_t* d, int32_t x,
                                                          int32_t width, const VectorTables& t,
                                                          uint8_t fourthValue)
{
    // On entry x must be even, so that a load starts on a Cb byte; the driver passes 0. The gather
    // masks of `t` are not used, only the interleave masks.
    __m256i interleave[3][3];
    BroadcastInterleave(t, interleave);
    const __m256i lowBytes = _mm256_set1_epi16(0x00FF);
    const __m256i swapPairs =
        _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7, 4,
                         5, 10, 11, 8, 9, 14, 15, 12, 13);
    const __m256i fourth = _mm256_set1_epi8(static_cast<char>(fourthValue));
    for (; x + 32 <= width; x += 32) {
        __m256i r[2], g[2], b[2];
        for (int32_t half = 0; half < 2; ++half) {
            // At two bytes per pixel, each half loads 32 bytes for 16 pixels: at x = 32 the loads
            // start at bytes 64 and 96.
            const __m256i in = _mm256_loadu_si256(
                reinterpret_cast<const __m256i*>(s + 2 * (int64_t{x} + 16 * half)));
            const __m256i luma = _mm256_srli_epi16(in, 8);
            const __m256i chroma = _mm256_and_si256(in, lowBytes);           // Cb Cr Cb Cr ...
            const __m256i swapped = _mm256_shuffle_epi8(chroma, swapPairs);  // Cr Cb Cr Cb ...
            // Mask 0xAA takes the odd 16-bit lanes from the second operand. From Cb0 Cr0 Cb1 Cr1
            // and Cr0 Cb0 Cr1 Cb1 this gives Cb0 Cb0 Cb1 Cb1; with the operands exchanged it gives
            // Cr0 Cr0 Cr1 Cr1. Both pixels of a pair thus get the same chroma.
            lanes256::ConvertLanes<Ops256>(luma, _mm256_blend_epi16(chroma, swapped, 0xAA),
                                           _mm256_blend_epi16(swapped, chroma, 0xAA), &r[half],
                                           &g[half], &b[half]);
        }
        // The lane-wise pack leaves the halves interleaved by 8 pixels.
        const __m256i red =
            _mm256_permute4x64_epi64(lanes256::FinishLanes<Ops256>(r[0], r[1]), 0xD8);
        // After packing, the 64-bit quarters hold pixels 0-7, 16-23, 8-15 and 24-31. The selector
        // 0xD8 takes quarters 0, 2, 1, 3 and restores the order, so that the low lane has pixels
        // 0-15 as StoreTwoBlocks expects.
        const __m256i green =
            _mm256_permute4x64_epi64(lanes256::FinishLanes<Ops256>(g[0], g[1]), 0xD8);
        const __m256i blue =
            _mm256_permute4x64_epi64(lanes256::FinishLanes<Ops256>(b[0], b[1]), 0xD8);
        StoreTwoBlocks<kChannels>(kRedFirst ? red : blue, green, kRedFirst ? blue : red, fourth,
                                  interleave, d + int64_t{x} * kChannels);
    }
    return x;
}

template <Layout kLayout, int32_t kChannels, bool kRedFirst>
__attribute__((target("avx2"))) int32_t ConvertRowAvx2(const uint8_t* s, uint8_t* d, int32_t x,
                                                       int32_t width, const VectorTables& t,
                                                       uint8_t fourthValue)
{
    // As in the 128-bit form, x must be a multiple of 16 on entry, and the first pixel not
    // converted is returned. Up to 31 pixels can remain, of which a whole block of 16 can still go
    // through ConvertRowSsse3.
    constexpr int32_t kBlockBytes = kLayout == Layout::Packed444   ? 48
                                    : kLayout == Layout::Packed422 ? 32
                                                                   : 24;
    constexpr int32_t kLoads = kLayout == Layout::Packed444 ? 3 : 2;
    const BlockLoads loads = LoadsOf(kLayout);
    __m256i gather[3][kLoads];
    for (int32_t c = 0; c < 3; ++c) {
        for (int32_t k = 0; k < kLoads; ++k) {
            gather[c][k] = _mm256_broadcastsi128_si256(t.gather[c][k]);
        }
    }
    __m256i interleave[3][3];
    BroadcastInterleave(t, interleave);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i fourth = _mm256_set1_epi8(static_cast<char>(fourthValue));
    for (; x + 32 <= width; x += 32) {
        const uint8_t* blockA = s + int64_t{x / 16} * kBlockBytes;
        const uint8_t* blockB = blockA + kBlockBytes;
        __m256i in[kLoads];
        for (int32_t k = 0; k < kLoads; ++k) {
            // Block A fills the low lane and block B the high one at the same offset within each
            // block, so a single set of repeated masks fits both.
            in[k] = _mm256_inserti128_si256(
                _mm256_castsi128_si256(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(blockA + loads.offset[k]))),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(blockB + loads.offset[k])), 1);
        }
        __m256i channel[3];
        for (int32_t c = 0; c < 3; ++c) {
            channel[c] = _mm256_shuffle_epi8(in[0], gather[c][0]);
            for (int32_t k = 1; k < kLoads; ++k) {
                channel[c] = _mm256_or_si256(channel[c], _mm256_shuffle_epi8(in[k], gather[c][k]));
            }
        }
        __m256i r0, g0, b0, r1, g1, b1;
        lanes256::ConvertLanes<Ops256>(_mm256_unpacklo_epi8(channel[0], zero),
                                       _mm256_unpacklo_epi8(channel[1], zero),
                                       _mm256_unpacklo_epi8(channel[2], zero), &r0, &g0, &b0);
        lanes256::ConvertLanes<Ops256>(_mm256_unpackhi_epi8(channel[0], zero),
                                       _mm256_unpackhi_epi8(channel[1], zero),
                                       _mm256_unpackhi_epi8(channel[2], zero), &r1, &g1, &b1);
        // No reordering is needed here, unlike in the 4:2:2 kernel: the unpacking and the packing
        // both stay within a lane, so each lane keeps the sixteen pixels of its own block in
        // order.
        const __m256i red = lanes256::FinishLanes<Ops256>(r0, r1);
        const __m256i green = lanes256::FinishLanes<Ops256>(g0, g1);
        const __m256i blue = lanes256::FinishLanes<Ops256>(b0, b1);
        const __m256i first = kRedFirst ? red : blue;
        const __m256i third = kRedFirst ? blue : red;
        StoreTwoBlocks<kChannels>(first, green, third, fourth, interleave,
                                  d + int64_t{x} * kChannels);
    }
    return x;
}

// ---------------------------------------------------------------- common driver

template <Layout kLayout, int32_t kChannels, bool kRedFirst>
void ConvertRows(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, Size roi,
                 uint8_t fourth, int64_t srcRowBytes)
{
    const bool ssse3 = Internal::UseSsse3();
    const bool avx2 = Internal::UseAvx2();
    VectorTables tables;
    // The AVX2 kernels read these masks too, so they may be chosen only where UseSsse3 also holds.
    if (ssse3) {
        tables = BuildTables(kLayout);
    }
    const ColorOutput output{kRedFirst, kChannels, fourth};
    const int32_t blockBytes = BlockBytes(kLayout);
    for (int32_t row = 0; row < roi.height; ++row) {
        const uint8_t* s = src + int64_t{row} * srcStep;
        uint8_t* d = dst + int64_t{row} * dstStep;
        int32_t x = 0;
        // Each path continues at the x where the one before stopped. With all of them available, a
        // row of 53 pixels is split into 0-31 for AVX2, 32-47 for SSSE3 and 48-52 for the plain
        // loop.
        if (avx2 && kLayout == Layout::Packed422) {
            x = Convert422RowAvx2<kChannels, kRedFirst>(s, d, x, roi.width, tables, fourth);
        } else if (avx2) {
            x = ConvertRowAvx2<kLayout, kChannels, kRedFirst>(s, d, x, roi.width, tables, fourth);
        }
        if (ssse3) {
            x = ConvertRowSsse3<kLayout, kChannels, kRedFirst>(s, d, x, roi.width, tables, fourth);
        }
        for (; x < roi.width; ++x) {
            const SampleOffsets o = OffsetsInBlock(kLayout, x % 16);
            const uint8_t* block = s + int64_t{x / 16} * blockBytes;
            // The index is measured from the start of the row to compare it with the row's length.
            // A 4:2:2 row of 5 pixels has 10 bytes, and pixel 4 would take its Cr from byte 10; it
            // gets 128 instead, which contributes no red difference.
            const int64_t crIndex = int64_t{x / 16} * blockBytes + o.cr;
            // An odd 4:2:2 row ends in a half pair without its Cr byte.
            const uint8_t cr = crIndex < srcRowBytes ? block[o.cr] : 128;
            uint8_t r, g, b;
            YCbCrToRgbPixel(block[o.y], block[o.cb], cr, &r, &g, &b);
            StorePixel(d + int64_t{x} * kChannels, r, g, b, output);
        }
    }
}

template <Layout kLayout>
void ConvertRowsFor(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, Size roi,
                    ColorOutput output, int64_t srcRowBytes)
{
    // Turns the run-time output format into template arguments once per image, so the channel
    // count and colour order are constants inside the row loops. Anything but 3 is treated as 4
    // here, which relies on the check in ConvertImage.
    if (output.channels == 3) {
        (output.redFirst ? ConvertRows<kLayout, 3, true>
                         : ConvertRows<kLayout, 3, false>)(src, srcStep, dst, dstStep, roi,
                                                           output.fourth, srcRowBytes);
    } else {
        (output.redFirst ? ConvertRows<kLayout, 4, true>
                         : ConvertRows<kLayout, 4, false>)(src, srcStep, dst, dstStep, roi,
                                                           output.fourth, srcRowBytes);
    }
}

int32_t ConvertImage(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, Size roi,
                     ColorOutput output, Layout layout)
{
    // Comes first because the channel count goes into the destination row length given to
    // CheckImages and later selects the kernel.
    if (output.channels != 3 && output.channels != 4) {
        return kStatusChannelError;
    }
    int64_t srcRowBytes = 0;
    switch (layout) {
    case Layout::Packed444:
        srcRowBytes = int64_t{roi.width} * 3;
        break;
    case Layout::Packed422:
        // An odd width is accepted here: the last pixel then has only its Cb and Y bytes, and
        // ConvertRows compares against this length to notice the absent Cr.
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
    // Luma is not evenly spaced in a six-byte group, so a cut group does not work out in bytes: a
    // width of 7 gives 7 × 3 / 2 = 10 bytes, while pixel 6 has its Y at byte 10, just outside.
    if (layout == Layout::Packed411 && roi.width % 4 != 0) {
        return kStatusSizeError;
    }
    switch (layout) {
    case Layout::Packed444:
        ConvertRowsFor<Layout::Packed444>(src, srcStep, dst, dstStep, roi, output, srcRowBytes);
        break;
    case Layout::Packed422:
        ConvertRowsFor<Layout::Packed422>(src, srcStep, dst, dstStep, roi, output, srcRowBytes);
        break;
    case Layout::Packed411:
        ConvertRowsFor<Layout::Packed411>(src, srcStep, dst, dstStep, roi, output, srcRowBytes);
        break;
    }
    return kStatusOk;
}

}  // namespace

// Y = 81, Cb = 90, Cr = 240 gives luma 605 and a red part of 1429, so R is (2034 + 4) >> 3 = 254.
// Green sums to 605 - 728 + 120 = -3 and blue to 605 - 614 = -9, which both finish as 0.
void YCbCrToRgbPixel(uint8_t y, uint8_t cb, uint8_t cr, uint8_t* r, uint8_t* g, uint8_t* b)
{
    // The scale of 128 keeps the largest value, (255 - 16) × 128 = 30592, within a signed 16-bit
    // lane; 256 would not fit. Y below 16 goes negative and is left to the clamp in Finish.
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

// The width must be a multiple of 4; otherwise, once the image checks have passed, the result is
// kStatusSizeError and no pixel is converted.
int32_t CbYYCrYY411ToColor(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,
                           Size roi, ColorOutput output)
{
    return ConvertImage(src, srcStep, dst, dstStep, roi, output, Layout::Packed411);
}

}  // namespace Quilvex2::Primitives
