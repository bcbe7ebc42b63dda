// Bilinear colour-filter-array interpolation of 8- and 16-bit mosaics, for
// the converter's own interpolation method. Every output pixel depends only on
// the 3 x 3 samples around it, so any band of rows or columns can be computed
// on its own and gives the pixels of the whole image.
#include <algorithm>
#include <cstdint>

#include <immintrin.h>

#include "core/image/primitives/image_primitives.h"
#include "core/image/primitives/primitives_internal.h"

namespace Quilvex2::Primitives {

namespace {

// Index i (one step outside 0..n-1 at most) mirrored into the image: -1 gives
// 1 and n gives n - 2, which keep the colour of the tile position.
inline int32_t Mirror(int32_t i, int32_t n)
{
    return i < 0 ? -i : (i >= n ? 2 * (n - 1) - i : i);
}

// Row and column parity of the red site for each grid code.
struct RedSite {
    int32_t row;
    int32_t col;
};

constexpr RedSite kRedSites[4] = {
    {1, 1},  // BGGR
    {0, 0},  // RGGB
    {1, 0},  // GBRG
    {0, 1},  // GRBG
};

template <typename T> inline T Mean2(uint32_t a, uint32_t b)
{
    return static_cast<T>((a + b + 1) >> 1);
}

template <typename T> inline T Mean4(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    return static_cast<T>((a + b + c + d + 2) >> 2);
}

// The byte shuffles that interleave three channel vectors into pixels, per
// 128-bit lane: output vector k of a lane (bytes 16k .. 16k + 15 of its 48)
// takes from channel p the bytes that mask[p][k] selects, zero elsewhere.
struct InterleaveMasks {
    alignas(32) uint8_t mask[3][3][32];
    InterleaveMasks()
    {
        for (int32_t p = 0; p < 3; ++p) {
            for (int32_t k = 0; k < 3; ++k) {
                for (int32_t b = 0; b < 32; ++b) {
                    const int32_t byte = 16 * k + b % 16;
                    mask[p][k][b] = static_cast<uint8_t>(byte % 3 == p ? byte / 3 : 0x80);
                }
            }
        }
    }
};

__attribute__((target("avx2"), always_inline)) inline __m256i Load32(const uint8_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// The samples at p + k in the low bytes of the 16-bit lanes, for even k.
__attribute__((target("avx2"), always_inline)) inline __m256i LowBytes32(const uint8_t* p)
{
    return _mm256_and_si256(Load32(p), _mm256_set1_epi16(0x00FF));
}

// Interior pixels of an 8-bit row, thirty-two at a time from column x on
// (1 <= x) while they end by `end` and their reads stay below the width; the
// chroma samples sit at x + C + 2k. The chroma sites' four-sample means are
// computed in 16-bit lanes whose low byte holds the samples at x + C + 2k - 1
// .. + 1 (loads one byte apart), so no lane ever needs its neighbour; the
// green sites' two-sample means are byte averages, which round as the plain
// form does. The three channel vectors are merged by site and interleaved.
// Returns the first column left.
template <int32_t C>
__attribute__((target("avx2"))) int32_t
InterpolateInteriorAvx2(const uint8_t* up, const uint8_t* mid, const uint8_t* down, int32_t width,
                        int32_t x, int32_t end, int32_t own, uint8_t* out)
{
    static const InterleaveMasks masks;
    __m256i shuffle[3][3];
    for (int32_t p = 0; p < 3; ++p) {
        for (int32_t k = 0; k < 3; ++k) {
            shuffle[p][k] = Load32(masks.mask[p][k]);
        }
    }
    const __m256i lowBytes = _mm256_set1_epi16(0x00FF);
    const __m256i two = _mm256_set1_epi16(2);
    // Bytes of the chroma sites.
    const __m256i chromaSites = C == 0 ? lowBytes : _mm256_slli_epi16(lowBytes, 8);
    for (; x + 32 <= end && x + 34 <= width; x += 32, out += 96) {
        const int32_t c = x + C;
        __m256i cross =
            _mm256_add_epi16(_mm256_add_epi16(LowBytes32(up + c), LowBytes32(down + c)),
                             _mm256_add_epi16(LowBytes32(mid + c - 1), LowBytes32(mid + c + 1)));
        __m256i diagonal =
            _mm256_add_epi16(_mm256_add_epi16(LowBytes32(up + c - 1), LowBytes32(up + c + 1)),
                             _mm256_add_epi16(LowBytes32(down + c - 1), LowBytes32(down + c + 1)));
        cross = _mm256_srli_epi16(_mm256_add_epi16(cross, two), 2);
        diagonal = _mm256_srli_epi16(_mm256_add_epi16(diagonal, two), 2);
        if (C == 1) {  // onto the chroma sites
            cross = _mm256_slli_epi16(cross, 8);
            diagonal = _mm256_slli_epi16(diagonal, 8);
        }
        const __m256i centre = Load32(mid + x);
        const __m256i across = _mm256_avg_epu8(Load32(mid + x - 1), Load32(mid + x + 1));
        const __m256i vertical = _mm256_avg_epu8(Load32(up + x), Load32(down + x));
        const __m256i ownChannel = _mm256_or_si256(_mm256_and_si256(chromaSites, centre),
                                                   _mm256_andnot_si256(chromaSites, across));
        const __m256i green = _mm256_or_si256(cross, _mm256_andnot_si256(chromaSites, centre));
        const __m256i otherChannel =
            _mm256_or_si256(diagonal, _mm256_andnot_si256(chromaSites, vertical));
        const __m256i first = own == 0 ? ownChannel : otherChannel;
        const __m256i third = own == 0 ? otherChannel : ownChannel;
        __m256i lanes[3];
        for (int32_t k = 0; k < 3; ++k) {
            lanes[k] = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(first, shuffle[0][k]),
                                                       _mm256_shuffle_epi8(green, shuffle[1][k])),
                                       _mm256_shuffle_epi8(third, shuffle[2][k]));
        }
        // Lane 0 holds bytes 0 .. 47 of the output, lane 1 bytes 48 .. 95.
        __m256i* to = reinterpret_cast<__m256i*>(out);
        _mm256_storeu_si256(to, _mm256_permute2x128_si256(lanes[0], lanes[1], 0x20));
        _mm256_storeu_si256(to + 1, _mm256_permute2x128_si256(lanes[2], lanes[0], 0x30));
        _mm256_storeu_si256(to + 2, _mm256_permute2x128_si256(lanes[1], lanes[2], 0x31));
    }
    return x;
}

// The interior pixels x .. of an 8-bit row that the vector body can take,
// up to `end`; returns the first column it left.
int32_t InterpolateInterior(const uint8_t* up, const uint8_t* mid, const uint8_t* down,
                            int32_t width, int32_t x, int32_t end, int32_t chromaCol, int32_t own,
                            uint8_t* out)
{
    if (!Internal::UseAvx2()) {
        return x;
    }
    return (x & 1) == chromaCol
               ? InterpolateInteriorAvx2<0>(up, mid, down, width, x, end, own, out)
               : InterpolateInteriorAvx2<1>(up, mid, down, width, x, end, own, out);
}

// 16-bit rows have no vector body.
int32_t InterpolateInterior(const uint16_t*, const uint16_t*, const uint16_t*, int32_t, int32_t x,
                            int32_t, int32_t, int32_t, uint16_t*)
{
    return x;
}

// One output row of `count` pixels from column x0. `up`, `mid` and `down` are
// the mosaic rows above, at and below it; the chroma samples of this row sit
// at the columns of parity `chromaCol` and belong in channel `own` (0 red,
// 2 blue), the other chroma colour comes from the rows above and below.
template <typename T>
void InterpolateRow(const T* up, const T* mid, const T* down, int32_t width, int32_t x0,
                    int32_t count, int32_t chromaCol, int32_t own, T* out)
{
    const int32_t other = 2 - own;
    const auto pixel = [&](int32_t x, int32_t left, int32_t right) {
        T* p = out + 3 * static_cast<int64_t>(x - x0);
        if ((x & 1) == chromaCol) {
            p[own] = mid[x];
            p[1] = Mean4<T>(up[x], down[x], mid[left], mid[right]);
            p[other] = Mean4<T>(up[left], up[right], down[left], down[right]);
        } else {
            p[own] = Mean2<T>(mid[left], mid[right]);
            p[1] = mid[x];
            p[other] = Mean2<T>(up[x], down[x]);
        }
    };
    const int32_t end = x0 + count;
    int32_t x = x0;
    if (x == 0) {
        pixel(0, 1, 1);
        ++x;
    }
    const int32_t interiorEnd = std::min(end, width - 1);
    x = InterpolateInterior(up, mid, down, width, x, interiorEnd, chromaCol, own,
                            out + 3 * static_cast<int64_t>(x - x0));
    for (; x < interiorEnd; ++x) {
        pixel(x, x - 1, x + 1);
    }
    for (; x < end; ++x) {
        pixel(x, Mirror(x - 1, width), Mirror(x + 1, width));
    }
}

template <typename T>
int32_t CfaToRgb(const T* src, Rect roi, Size size, int32_t srcStep, T* dst, int32_t dstStep,
                 int32_t grid)
{
    if (src == nullptr || dst == nullptr) {
        return kStatusNullPointer;
    }
    if (size.width < 2 || size.height < 2 || roi.width < 1 || roi.height < 1 || roi.x < 0 ||
        roi.y < 0 || roi.x > size.width - roi.width || roi.y > size.height - roi.height) {
        return kStatusSizeError;
    }
    // 16-bit samples are read and written as such: the rows must start on
    // whole samples.
    constexpr int64_t kAlign = sizeof(T);
    if (int64_t{srcStep} < int64_t{size.width} * kAlign ||
        int64_t{dstStep} < int64_t{roi.width} * 3 * kAlign || srcStep % kAlign != 0 ||
        dstStep % kAlign != 0 || reinterpret_cast<uintptr_t>(src) % kAlign != 0 ||
        reinterpret_cast<uintptr_t>(dst) % kAlign != 0) {
        return kStatusStepError;
    }
    if (grid < kGridBGGR || grid > kGridGRBG) {
        return kStatusBadArgument;
    }
    const RedSite red = kRedSites[grid];
    const auto* base = reinterpret_cast<const uint8_t*>(src);
    const auto row = [&](int32_t y) {
        return reinterpret_cast<const T*>(base + int64_t{y} * srcStep);
    };
    for (int32_t j = 0; j < roi.height; ++j) {
        const int32_t y = roi.y + j;
        const bool redRow = (y & 1) == red.row;
        T* out = reinterpret_cast<T*>(reinterpret_cast<uint8_t*>(dst) + int64_t{j} * dstStep);
        InterpolateRow(row(Mirror(y - 1, size.height)), row(y), row(Mirror(y + 1, size.height)),
                       size.width, roi.x, roi.width, redRow ? red.col : 1 - red.col, redRow ? 0 : 2,
                       out);
    }
    return kStatusOk;
}

}  // namespace

int32_t CfaToRgb8(const uint8_t* src, Rect roi, Size size, int32_t srcStep, uint8_t* dst,
                  int32_t dstStep, int32_t grid)
{
    return CfaToRgb(src, roi, size, srcStep, dst, dstStep, grid);
}

int32_t CfaToRgb16(const uint16_t* src, Rect roi, Size size, int32_t srcStep, uint16_t* dst,
                   int32_t dstStep, int32_t grid)
{
    return CfaToRgb(src, roi, size, srcStep, dst, dstStep, grid);
}

}  // namespace Quilvex2::Primitives
