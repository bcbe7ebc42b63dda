// Edge-directed replication: green at a red or blue site is the mean of the
// horizontal or the vertical pair of greens, whichever differs less (so it
// follows an edge instead of crossing it); red and blue are replicated from
// the nearest sample at or above and at or left of the pixel, taken from the
// inner rows, and from the pixel's own tile in the first and the last row.
#include <algorithm>
#include <cstdlib>

#include "core/image/bayer/bayer_kernel_support.h"
#include "core/image/bayer/row_packer.h"

namespace Quilvex2 {
namespace bayer {
namespace {

constexpr int kChunk = 4096;  // pixels per chunk of a row (even)

// Where colour X (tile site rowX, colX) of row y comes from.
template <typename In> struct ChromaSource {
    const In* row;  // the source row that holds the X samples used in row y
    int col;        // colX
    bool fromTile;  // the pixel's own tile, not the nearest sample at or left
};

template <typename In>
ChromaSource<In> ChromaRow(const In* source, int rows, int cols, int y, int rowX, int colX)
{
    const int nearest = y - ((y - rowX) & 1);  // -1 when y = 0 and rowX = 1
    if (nearest >= 1 && nearest <= rows - 2) {
        return {source + PixelIndex(nearest, 0, cols), colX, false};
    }
    return {source + PixelIndex((y & ~1) + rowX, 0, cols), colX, true};
}

// The X channel of pixels x0 .. x0 + n - 1 (x0 and n even).
template <typename In, typename Out>
QV2_BAYER_ALWAYS_INLINE void ChromaChunk(const ChromaSource<In>& from, int x0, int n, Out* plane)
{
    using D = Depth<In, Out>;
    const In* row = from.row + x0;
    if (from.col == 0 || from.fromTile) {
        // Both pixels of a tile take the tile's sample.
        const int offset = from.col;
        for (int i = 0; i < n; i += 2) {
            plane[i] = plane[i + 1] = D::Copy(row[i + offset]);
        }
        return;
    }
    // The nearest sample at or left of the pixel: the one of the tile on the
    // left for the tile's first pixel; column 0 takes column 1.
    plane[0] = D::Copy(x0 == 0 ? row[1] : row[-1]);
    for (int i = 0; i + 2 < n; i += 2) {
        plane[i + 1] = plane[i + 2] = D::Copy(row[i + 1]);
    }
    plane[n - 1] = D::Copy(row[n - 1]);
}

// Green of pixels x0 .. x0 + n - 1 of an inner row.
template <typename In, typename Out>
QV2_BAYER_ALWAYS_INLINE void GreenChunk(const In* above, const In* row, const In* below,
                                        int chromaParity, int x0, int n, int cols, Out* green)
{
    using D = Depth<In, Out>;
    // The side columns have only the vertical pair; everywhere else both pairs exist.
    const int lo = x0 == 0 ? 1 : x0;
    const int hi = std::min(x0 + n, cols - 1);
    for (int x = lo; x < hi; ++x) {
        const int w = row[x - 1], e = row[x + 1], up = above[x], down = below[x];
        const unsigned pair = std::abs(w - e) < std::abs(up - down) ? w + e : up + down;
        const unsigned value = (x & 1) == chromaParity ? pair >> 1 : row[x];
        green[x - x0] = D::Copy(value);
    }
    for (int x : {0, cols - 1}) {
        if (x >= x0 && x < x0 + n) {
            const unsigned value =
                (x & 1) == chromaParity ? (above[x] + below[x]) >> 1 : unsigned{row[x]};
            green[x - x0] = D::Copy(value);
        }
    }
}

// Green of the first and the last row: at a red or blue site the other
// sample of the same tile row.
template <typename In, typename Out>
QV2_BAYER_ALWAYS_INLINE void EdgeRowGreenChunk(const In* row, int chromaParity, int x0, int n,
                                               Out* green)
{
    using D = Depth<In, Out>;
    for (int x = x0; x < x0 + n; ++x) {
        green[x - x0] = D::Copy(row[(x & 1) == chromaParity ? x ^ 1 : x]);
    }
}

template <typename Out> using RowChunk = ChannelRows<Out, kChunk>;

struct RowPlan {
    int y, rows, cols, chromaParity;
    bool edgeRow;
};

template <typename In, typename Out>
QV2_BAYER_ALWAYS_INLINE void RowChunks(const In* source, const RowPlan& plan,
                                       const ChromaSource<In>& red, const ChromaSource<In>& blue,
                                       int x0, int n, RowChunk<Out>& c)
{
    const In* row = source + PixelIndex(plan.y, 0, plan.cols);
    ChromaChunk(red, x0, n, c.red);
    ChromaChunk(blue, x0, n, c.blue);
    if (plan.edgeRow) {
        EdgeRowGreenChunk(row, plan.chromaParity, x0, n, c.green);
    } else {
        GreenChunk(row - plan.cols, row, row + plan.cols, plan.chromaParity, x0, n, plan.cols,
                   c.green);
    }
}

template <typename In, typename Out>
void RowChunksPortable(const In* source, const RowPlan& plan, const ChromaSource<In>& red,
                       const ChromaSource<In>& blue, int x0, int n, RowChunk<Out>& c)
{
    RowChunks(source, plan, red, blue, x0, n, c);
}

template <typename In, typename Out>
QV2_BAYER_AVX512 void RowChunksAvx512(const In* source, const RowPlan& plan,
                                      const ChromaSource<In>& red, const ChromaSource<In>& blue,
                                      int x0, int n, RowChunk<Out>& c)
{
    RowChunks(source, plan, red, blue, x0, n, c);
}

template <typename In, typename Out>
QV2_BAYER_AVX2 void RowChunksAvx2(const In* source, const RowPlan& plan,
                                  const ChromaSource<In>& red, const ChromaSource<In>& blue, int x0,
                                  int n, RowChunk<Out>& c)
{
    RowChunks(source, plan, red, blue, x0, n, c);
}

template <typename In, typename Out, int Step>
int EdgeDirectedReplicationKernel(const In* source, int rows, int cols, Out* destination, int tile,
                                  bool opaque)
{
    if (const int refused = CheckWholeTileImage(source, rows, cols, destination, tile);
        refused != kProceed) {
        return refused;
    }
    const auto chunks = HasAvx512() ? RowChunksAvx512<In, Out>
                        : HasAvx2() ? RowChunksAvx2<In, Out>
                                    : RowChunksPortable<In, Out>;
    const TileSites sites = SitesOf(tile);
    RowChunk<Out> c;
    for (int y = 0; y < rows; ++y) {
        const int greenParity = sites.greenOnDiagonal ? (y & 1) : 1 - (y & 1);
        const RowPlan plan{y, rows, cols, 1 - greenParity, y == 0 || y == rows - 1};
        const ChromaSource<In> red = ChromaRow(source, rows, cols, y, sites.redRow, sites.redCol);
        const ChromaSource<In> blue =
            ChromaRow(source, rows, cols, y, sites.blueRow, sites.blueCol);
        Out* out = destination + PixelIndex(y, 0, cols) * Step;
        for (int x = 0; x < cols; x += kChunk) {
            const int n = std::min(kChunk, cols - x);
            chunks(source, plan, red, blue, x, n, c);
            PackRow(c.blue, c.green, c.red, out + static_cast<size_t>(x) * Step, n, Step, opaque);
        }
    }
    return kBayerSuccess;
}

}  // namespace

QV2_BAYER_KERNELS(EdgeDirectedReplication, EdgeDirectedReplicationKernel,
                  kEdgeDirectedReplicationKernels, false)

}  // namespace bayer

int BayerToColorEdgeDirectedReplication(int inputDepth, const void* source, int rows, int cols,
                                        int outputType, void* destination, int tile)
{
    return bayer::RunAlgorithmEntry(bayer::kEdgeDirectedReplicationKernels, inputDepth, source,
                                    rows, cols, outputType, destination, tile,
                                    bayer::FourthChannel::Kept);
}

}  // namespace Quilvex2
