// Inverse-gradient weighted demosaic. Pass 1 estimates green at every red and
// blue site from four directional estimates (the adjacent green corrected by
// half the same-colour difference two steps away), weighted by the inverse of
// the local gradient plus one, in single precision. Pass 2 interpolates red
// and blue as colour differences against that green plane, in integers.
// Neighbours beyond an edge are read from the mirror image about the edge
// sample, so the border uses the same formulas as the interior.
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/image/bayer/bayer_kernel_support.h"
#include "core/image/bayer/row_packer.h"
#include "core/image/bayer/shared_plane.h"

namespace Quilvex2 {
namespace bayer {
namespace {

// Index i of a line of n samples, reflected about the first and the last
// sample without repeating it (-1 -> 1, n -> n - 2); it keeps the colour of
// every mirrored sample. Needs n >= 3 for offsets up to 2.
inline int Mirror(int i, int n)
{
    return i < 0 ? -i : (i >= n ? 2 * (n - 1) - i : i);
}

// The rows and the columns of the 5 x 5 neighbourhood, mirrored.
template <typename T> struct MirroredRows {
    const T* at[5];  // rows y - 2 .. y + 2
    MirroredRows(const T* base, size_t rowStep, int y, int rows)
    {
        for (int d = -2; d <= 2; ++d) {
            at[d + 2] = base + static_cast<size_t>(Mirror(y + d, rows)) * rowStep;
        }
    }
};

struct MirroredColumns {
    int at[5];  // columns x - 2 .. x + 2
    MirroredColumns(int x, int cols)
    {
        for (int d = -2; d <= 2; ++d) {
            at[d + 2] = Mirror(x + d, cols);
        }
    }
};

// Green at a red or blue site; every operation in single precision, in this
// order, so that the result does not depend on the compiler.
QV2_BAYER_ALWAYS_INLINE int WeightedGreen(float c, float n1, float s1, float w1, float e1, float n2,
                                          float s2, float w2, float e2)
{
    const float dV = std::fabs(n1 - s1);
    const float dH = std::fabs(w1 - e1);
    const float wN = 1.0f / ((std::fabs(c - n2) + dV) + 1.0f);
    const float wS = 1.0f / ((dV + std::fabs(c - s2)) + 1.0f);
    const float wW = 1.0f / ((std::fabs(c - w2) + dH) + 1.0f);
    const float wE = 1.0f / ((dH + std::fabs(c - e2)) + 1.0f);
    const float eN = (c - n2) * 0.5f + n1;
    const float eS = (c - s2) * 0.5f + s1;
    const float eW = (c - w2) * 0.5f + w1;
    const float eE = (c - e2) * 0.5f + e1;
    const float v = (((eN * wN + eS * wS) + eW * wW) + eE * wE) / (wE + (wW + (wS + wN)));
    const float rounded = v >= 0.0f ? std::floor(v + 0.5f) : std::ceil(v - 0.5f);
    return static_cast<int>(rounded);
}

// The stored green and the red and blue values for one output depth.
template <typename In, typename Out> struct IgwDepth {
    static constexpr bool kHighByte = sizeof(In) == 2 && sizeof(Out) == 1;
    static constexpr int kMax = sizeof(Out) == 2 ? 65535 : 255;
    // The stored 8-bit green of 16-bit input is scaled back by k in pass 2.
    static constexpr int kScale = kHighByte ? 256 : 1;

    static inline int Clamp(int a) { return a < 0 ? 0 : (a > kMax ? kMax : a); }
    // Green of pass 1: g is the computed value, or the own sample at a green site.
    static inline Out Green(int g)
    {
        if (!kHighByte) {
            return static_cast<Out>(Clamp(g));
        }
        const int t = g + 128;
        return static_cast<Out>(t < 0 ? 0 : ((t >> 8) < 255 ? (t >> 8) : 255));
    }
    static inline Out Interpolated(int a)
    {
        return static_cast<Out>(kHighByte ? Clamp((a + 128) >> 8) : Clamp(a));
    }
    static inline Out Own(int a)
    {
        return static_cast<Out>(kHighByte ? (a < 0xFF80 ? (a + 128) >> 8 : 255) : a);
    }
};

// Green of pass 1 for one row, as stored (0..255 or 0..65535): the bulk in a
// loop that evaluates the weighted estimate at every pixel and keeps it at
// the red and blue sites, the two columns at each side with mirrored
// neighbours.
template <typename In, typename Out>
QV2_BAYER_ALWAYS_INLINE void GreenRow(const MirroredRows<In>& r, int cols, int chromaParity,
                                      int32_t* __restrict green)
{
    using D = IgwDepth<In, Out>;
    const In* __restrict row = r.at[2];
    const In* __restrict n1 = r.at[1];
    const In* __restrict s1 = r.at[3];
    const In* __restrict n2 = r.at[0];
    const In* __restrict s2 = r.at[4];
    for (int x = 2; x < cols - 2; ++x) {
        const int g = WeightedGreen(row[x], n1[x], s1[x], row[x - 1], row[x + 1], n2[x], s2[x],
                                    row[x - 2], row[x + 2]);
        green[x] = D::Green((x & 1) == chromaParity ? g : int{row[x]});
    }
    for (int x : {0, 1, cols - 2, cols - 1}) {
        if ((x & 1) != chromaParity) {
            green[x] = D::Green(row[x]);
            continue;
        }
        const MirroredColumns cx(x, cols);
        green[x] = D::Green(WeightedGreen(row[x], n1[x], s1[x], row[cx.at[1]], row[cx.at[3]], n2[x],
                                          s2[x], row[cx.at[0]], row[cx.at[4]]));
    }
}

// Pass 2 for one pixel: red and blue as colour differences against the green
// rows above, at and below, xl and xr being its (mirrored) left and right
// columns; both formulas are evaluated and the pixel's site chooses.
template <typename In, typename Out>
QV2_BAYER_ALWAYS_INLINE void
ColourPixel(const In* __restrict up, const In* __restrict at, const In* __restrict down,
            const int32_t* __restrict gUp, const int32_t* __restrict gAt,
            const int32_t* __restrict gDown, int x, int xl, int xr, int chromaParity, bool redRow,
            Out* __restrict blue, Out* __restrict green, Out* __restrict red)
{
    using D = IgwDepth<In, Out>;
    constexpr int k = D::kScale;
    const int centre = k * gAt[x];
    const int h = (2 * centre + at[xl] + at[xr] - k * gAt[xl] - k * gAt[xr]) / 2;
    const int v = (2 * centre + up[x] + down[x] - k * gUp[x] - k * gDown[x]) / 2;
    const int d = (4 * centre + up[xl] + up[xr] + down[xl] + down[xr] -
                   k * (gUp[xl] + gUp[xr] + gDown[xl] + gDown[xr])) /
                  4;
    const bool chroma = (x & 1) == chromaParity;
    const Out own = D::Own(at[x]);
    // At a green site the row's own colour lies left and right; at a red or
    // blue site the row's colour is the site's own.
    const Out rowColour = chroma ? own : D::Interpolated(h);
    const Out otherColour = D::Interpolated(chroma ? d : v);
    blue[x] = redRow ? otherColour : rowColour;
    red[x] = redRow ? rowColour : otherColour;
    green[x] = static_cast<Out>(gAt[x]);
}

template <typename In, typename Out>
QV2_BAYER_ALWAYS_INLINE void
ColourRow(const MirroredRows<In>& s, const int32_t* __restrict gUp, const int32_t* __restrict gAt,
          const int32_t* __restrict gDown, int cols, int chromaParity, bool redRow,
          Out* __restrict blue, Out* __restrict green, Out* __restrict red)
{
    const In* __restrict up = s.at[1];
    const In* __restrict at = s.at[2];
    const In* __restrict down = s.at[3];
    // The output rows are the kernel's own buffers, apart from everything read.
#pragma GCC ivdep
    for (int x = 1; x < cols - 1; ++x) {
        ColourPixel(up, at, down, gUp, gAt, gDown, x, x - 1, x + 1, chromaParity, redRow, blue,
                    green, red);
    }
    ColourPixel(up, at, down, gUp, gAt, gDown, 0, 1, 1, chromaParity, redRow, blue, green, red);
    ColourPixel(up, at, down, gUp, gAt, gDown, cols - 1, cols - 2, cols - 2, chromaParity, redRow,
                blue, green, red);
}

template <typename In, typename Out> struct IgwRows {
    std::vector<int32_t> green;  // three rows of stored green, row y in slot y % 3
    std::vector<Out> out;        // blue, green, red rows for the packer
    explicit IgwRows(int cols)
        : green(static_cast<size_t>(cols) * 3), out(static_cast<size_t>(cols) * 3)
    {}
};

template <typename In, typename Out, int Step>
QV2_BAYER_ALWAYS_INLINE void InverseGradientImage(const In* source, int rows, int cols,
                                                  Out* destination, int tile, bool opaque)
{
    const TileSites sites = SitesOf(tile);
    IgwRows<In, Out> buffers(cols);
    int32_t* const ring = buffers.green.data();
    // Green rows are made one ahead of the colour rows; a mirrored row (-1 ->
    // 1, rows -> rows - 2) is one of the three in hand. Row y is in slot y % 3.
    const int greenOnDiagonal = sites.greenOnDiagonal ? 1 : 0;
    for (int y = 0; y < 2; ++y) {
        GreenRow<In, Out>(MirroredRows<In>(source, cols, y, rows), cols, (y & 1) ^ greenOnDiagonal,
                          ring + static_cast<size_t>(y % 3) * cols);
    }
    Out* blue = buffers.out.data();
    Out* green = blue + cols;
    Out* red = green + cols;
    for (int y = 0; y < rows; ++y) {
        if (y + 1 < rows && y >= 1) {
            GreenRow<In, Out>(MirroredRows<In>(source, cols, y + 1, rows), cols,
                              ((y + 1) & 1) ^ greenOnDiagonal,
                              ring + static_cast<size_t>((y + 1) % 3) * cols);
        }
        const MirroredRows<In> s(source, cols, y, rows);
        ColourRow<In, Out>(s, ring + static_cast<size_t>(Mirror(y - 1, rows) % 3) * cols,
                           ring + static_cast<size_t>(y % 3) * cols,
                           ring + static_cast<size_t>(Mirror(y + 1, rows) % 3) * cols, cols,
                           (y & 1) ^ greenOnDiagonal, (y & 1) == sites.redRow, blue, green, red);
        PackRow(blue, green, red, destination + PixelIndex(y, 0, cols) * Step, cols, Step, opaque);
    }
}

template <typename In, typename Out, int Step>
void InverseGradientPortable(const In* source, int rows, int cols, Out* destination, int tile,
                             bool opaque)
{
    InverseGradientImage<In, Out, Step>(source, rows, cols, destination, tile, opaque);
}

template <typename In, typename Out, int Step>
QV2_BAYER_AVX512 void InverseGradientAvx512(const In* source, int rows, int cols, Out* destination,
                                            int tile, bool opaque)
{
    InverseGradientImage<In, Out, Step>(source, rows, cols, destination, tile, opaque);
}

template <typename In, typename Out, int Step>
QV2_BAYER_AVX2 void InverseGradientAvx2(const In* source, int rows, int cols, Out* destination,
                                        int tile, bool opaque)
{
    InverseGradientImage<In, Out, Step>(source, rows, cols, destination, tile, opaque);
}

template <typename In, typename Out, int Step>
int InverseGradientWeightedKernel(const In* source, int rows, int cols, Out* destination, int tile,
                                  bool opaque)
{
    // Reflection by two samples needs three rows and three columns.
    if (rows < 3 || cols < 3 || source == nullptr || destination == nullptr) {
        return kBayerUnsupported;
    }
    const size_t count = PixelIndex(rows, 0, cols);
    const PlaneRef<In> sourcePlane(count, source);
    const PlaneRef<Out> destinationPlane(count, destination);
    if (!ValidTile(tile)) {
        return kBayerBadTileWeighted;
    }
    // The green of pass 1 is kept for the three rows that pass 2 reads, and
    // written with red and blue: the destination is written once.
    const auto run = HasAvx512() ? InverseGradientAvx512<In, Out, Step>
                     : HasAvx2() ? InverseGradientAvx2<In, Out, Step>
                                 : InverseGradientPortable<In, Out, Step>;
    run(sourcePlane.data(), rows, cols, destinationPlane.data(), tile, opaque);
    return kBayerSuccess;
}

}  // namespace

QV2_BAYER_KERNELS(InverseGradientWeighted, InverseGradientWeightedKernel,
                  kInverseGradientWeightedKernels, false)

}  // namespace bayer

int BayerToColorInverseGradientWeighted(int inputDepth, const void* source, int rows, int cols,
                                        int outputType, void* destination, int tile)
{
    return bayer::RunAlgorithmEntry(bayer::kInverseGradientWeightedKernels, inputDepth, source,
                                    rows, cols, outputType, destination, tile,
                                    bayer::FourthChannel::Kept);
}

}  // namespace Quilvex2
