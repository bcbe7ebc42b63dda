// Bilinear colour-filter-array interpolation of 8- and 16-bit mosaics, for
// the converter's own interpolation method. Every output pixel depends only on
// the 3 x 3 samples around it, so any band of rows or columns can be computed
// on its own and gives the pixels of the whole image.
#include <algorithm>
#include <cstdint>

#include "core/image/primitives/image_primitives.h"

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
