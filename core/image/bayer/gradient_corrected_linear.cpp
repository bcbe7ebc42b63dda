// Gradient-corrected linear interpolation: every missing colour of an
// interior pixel is the mean of the nearest samples of that colour,
// corrected by a discrete Laplacian of the colour the pixel carries (weights
// in eighths and sixteenths). The two outermost rows and columns on each side
// lack a full 5 x 5 neighbourhood and take the tile fill.
#include <algorithm>
#include <type_traits>

#include "core/image/bayer/bayer_kernel_support.h"
#include "core/image/bayer/row_packer.h"

namespace Quilvex2 {
namespace bayer {
namespace {

constexpr int kChunk = 4096;  // pixels per chunk of a row (even)

template <typename Out> using RowChunk = ChannelRows<Out, kChunk>;

// The tile fill of pixels x0 .. x0 + n - 1 (x0, n even) of row y.
template <typename In, typename Out>
void TileFillChunk(const In* source, int cols, int y, const TileSites& sites, int x0, int n,
                   RowChunk<Out>& c)
{
    using D = Depth<In, Out>;
    const In* tile0 = source + PixelIndex(y & ~1, 0, cols);
    const In* tile1 = tile0 + cols;
    const In* rows[2] = {tile0, tile1};
    const int i = y & 1;
    for (int x = x0; x < x0 + n; x += 2) {
        const unsigned v[2][2] = {{tile0[x], tile0[x + 1]}, {tile1[x], tile1[x + 1]}};
        const unsigned mean =
            sites.greenOnDiagonal ? (v[0][0] + v[1][1]) >> 1 : (v[0][1] + v[1][0]) >> 1;
        for (int j = 0; j < 2; ++j) {
            const bool green = sites.greenOnDiagonal == (i == j);
            c.blue[x - x0 + j] = D::Copy(v[sites.blueRow][sites.blueCol]);
            c.red[x - x0 + j] = D::Copy(v[sites.redRow][sites.redCol]);
            c.green[x - x0 + j] = D::Copy(green ? unsigned{rows[i][x + j]} : mean);
        }
    }
}

// The four filters over the 5 x 5 neighbourhood sums of a pixel: its sample
// c, the nearest and the second-nearest pair vertically (v1, v2) and
// horizontally (h1, h2), and the four diagonal neighbours (d). A quotient is
// clamped to the sample range afterwards; the arithmetic shift rounds down
// where the filters divide towards zero, which differs only for negative
// quotients, and those all clamp to 0.
template <typename A> QV2_BAYER_ALWAYS_INLINE A Cross(A c, A v1, A h1, A v2, A h2)
{
    return A(A(2 * (v1 + h1) + 4 * c - (v2 + h2)) >> 3);
}
template <typename A> QV2_BAYER_ALWAYS_INLINE A Diagonal(A c, A v2, A h2, A d)
{
    return A(A(4 * d + 12 * c - 3 * (v2 + h2)) >> 4);
}
template <typename A> QV2_BAYER_ALWAYS_INLINE A LeftRight(A c, A h1, A v2, A h2, A d)
{
    return A(A(4 * h1 + 5 * c - d - h2 + (v2 >> 1)) >> 3);
}
template <typename A> QV2_BAYER_ALWAYS_INLINE A UpDown(A c, A v1, A v2, A h2, A d)
{
    return A(A(4 * v1 + 5 * c - d - v2 + (h2 >> 1)) >> 3);
}

// Pixels lo .. hi - 1 (both even) of an interior row, written at plane index
// x - x0. The row's own chroma colour lies left and right of its green sites.
//
// In 16-bit lanes (8-bit samples, whose sums lie within -3060 .. 7140) the
// four filters are evaluated at every pixel and the pixel's site picks two of
// them, which keeps the loop free of strides and branches. In 32-bit lanes
// the filters cost twice as much, and the loop walks the tile pairs instead:
// each holds one chroma site, at the column parity ChromaParity, and one
// green site, and only the two filters each site needs are evaluated.
template <typename In, typename Out, int ChromaParity>
QV2_BAYER_ALWAYS_INLINE void InteriorSites(const In* row, int cols, int lo, int hi, int x0,
                                           Out* __restrict rowColour, Out* __restrict green,
                                           Out* __restrict otherColour)
{
    using D = Depth<In, Out>;
    using A = typename std::conditional<sizeof(In) == 1, int16_t, int32_t>::type;
    const In* __restrict up1 = row - cols;
    const In* __restrict up2 = row - 2 * cols;
    const In* __restrict down1 = row + cols;
    const In* __restrict down2 = row + 2 * cols;
#define QV2_GCL_SUMS(x)                                                                            \
    const A c = row[x];                                                                            \
    const A v1 = A(up1[x] + down1[x]);                                                             \
    const A h1 = A(row[x - 1] + row[x + 1]);                                                       \
    const A v2 = A(up2[x] + down2[x]);                                                             \
    const A h2 = A(row[x - 2] + row[x + 2]);                                                       \
    const A d = A(up1[x - 1] + up1[x + 1] + down1[x - 1] + down1[x + 1])
    if (sizeof(In) == 1) {
        for (int x = lo; x < hi; ++x) {
            QV2_GCL_SUMS(x);
            const bool chroma = (x & 1) == ChromaParity;
            rowColour[x - x0] = D::Clamp(chroma ? c : LeftRight(c, h1, v2, h2, d));
            green[x - x0] = D::Clamp(chroma ? Cross(c, v1, h1, v2, h2) : c);
            otherColour[x - x0] =
                D::Clamp(chroma ? Diagonal(c, v2, h2, d) : UpDown(c, v1, v2, h2, d));
        }
        return;
    }
    for (int x = lo; x < hi; x += 2) {
        {
            const int s = x + ChromaParity;
            QV2_GCL_SUMS(s);
            rowColour[s - x0] = D::Clamp(c);
            green[s - x0] = D::Clamp(Cross(c, v1, h1, v2, h2));
            otherColour[s - x0] = D::Clamp(Diagonal(c, v2, h2, d));
        }
        {
            const int s = x + 1 - ChromaParity;
            QV2_GCL_SUMS(s);
            rowColour[s - x0] = D::Clamp(LeftRight(c, h1, v2, h2, d));
            green[s - x0] = D::Clamp(c);
            otherColour[s - x0] = D::Clamp(UpDown(c, v1, v2, h2, d));
        }
    }
#undef QV2_GCL_SUMS
}

template <typename In, typename Out>
QV2_BAYER_ALWAYS_INLINE void InteriorRun(const In* row, int cols, int chromaParity, int lo, int hi,
                                         int x0, Out* rowColour, Out* green, Out* otherColour)
{
    if (chromaParity == 0) {
        InteriorSites<In, Out, 0>(row, cols, lo, hi, x0, rowColour, green, otherColour);
    } else {
        InteriorSites<In, Out, 1>(row, cols, lo, hi, x0, rowColour, green, otherColour);
    }
}

template <typename In, typename Out>
void InteriorRunPortable(const In* row, int cols, int chromaParity, int lo, int hi, int x0,
                         Out* rowColour, Out* green, Out* otherColour)
{
    InteriorRun(row, cols, chromaParity, lo, hi, x0, rowColour, green, otherColour);
}

template <typename In, typename Out>
QV2_BAYER_AVX512 void InteriorRunAvx512(const In* row, int cols, int chromaParity, int lo, int hi,
                                        int x0, Out* rowColour, Out* green, Out* otherColour)
{
    InteriorRun(row, cols, chromaParity, lo, hi, x0, rowColour, green, otherColour);
}

template <typename In, typename Out>
QV2_BAYER_AVX2 void InteriorRunAvx2(const In* row, int cols, int chromaParity, int lo, int hi,
                                    int x0, Out* rowColour, Out* green, Out* otherColour)
{
    InteriorRun(row, cols, chromaParity, lo, hi, x0, rowColour, green, otherColour);
}

template <typename In, typename Out, int Step>
int GradientCorrectedLinearImage(const In* source, int rows, int cols, Out* destination, int tile,
                                 bool opaque)
{
    if (cols & 1) {
        return kBayerOddColumns;
    }
    if (rows & 1) {
        return kBayerOddRows;
    }
    if (rows <= 0 || cols <= 0 || source == nullptr || destination == nullptr) {
        return kBayerUnsupported;
    }
    const auto interior = HasAvx512() ? InteriorRunAvx512<In, Out>
                          : HasAvx2() ? InteriorRunAvx2<In, Out>
                                      : InteriorRunPortable<In, Out>;
    const TileSites sites = SitesOf(tile);
    RowChunk<Out> c;
    for (int y = 0; y < rows; ++y) {
        const bool borderRow = y < 2 || y >= rows - 2;
        const bool redRow = (y & 1) == sites.redRow;
        const int chromaParity = redRow ? sites.redCol : sites.blueCol;
        const In* row = source + PixelIndex(y, 0, cols);
        Out* out = destination + PixelIndex(y, 0, cols) * Step;
        for (int x0 = 0; x0 < cols; x0 += kChunk) {
            const int n = std::min(kChunk, cols - x0);
            if (borderRow) {
                TileFillChunk(source, cols, y, sites, x0, n, c);
            } else {
                const int lo = std::max(x0, 2), hi = std::min(x0 + n, cols - 2);
                if (lo < hi) {
                    interior(row, cols, chromaParity, lo, hi, x0, redRow ? c.red : c.blue, c.green,
                             redRow ? c.blue : c.red);
                }
                // The outermost tiles on the left and the right.
                for (int edge : {0, cols - 2}) {
                    if (edge >= x0 && edge < x0 + n) {
                        RowChunk<Out> side;
                        TileFillChunk(source, cols, y, sites, edge, 2, side);
                        for (int j = 0; j < 2; ++j) {
                            c.blue[edge - x0 + j] = side.blue[j];
                            c.green[edge - x0 + j] = side.green[j];
                            c.red[edge - x0 + j] = side.red[j];
                        }
                    }
                }
            }
            PackRow(c.blue, c.green, c.red, out + static_cast<size_t>(x0) * Step, n, Step, opaque);
        }
    }
    return kBayerSuccess;
}

// A tile code outside 0 .. 3 has no kernel.
template <typename In, typename Out, int Step>
int GradientCorrectedLinearKernel(const In* source, int rows, int cols, Out* destination, int tile,
                                  bool opaque)
{
    if (!ValidTile(tile)) {
        return kBayerUnsupported;
    }
    return GradientCorrectedLinearImage<In, Out, Step>(source, rows, cols, destination, tile,
                                                       opaque);
}

}  // namespace

QV2_BAYER_KERNELS(GradientCorrectedLinear, GradientCorrectedLinearKernel,
                  kGradientCorrectedLinearKernels, true)

}  // namespace bayer

int BayerToColorGradientCorrectedLinear(int inputDepth, const void* source, int rows, int cols,
                                        int outputType, void* destination, int tile)
{
    return bayer::RunAlgorithmEntry(bayer::kGradientCorrectedLinearKernels, inputDepth, source,
                                    rows, cols, outputType, destination, tile,
                                    bayer::FourthChannel::Kept);
}

}  // namespace Quilvex2
