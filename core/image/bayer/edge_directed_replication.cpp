// Edge-directed replication: green at a red or blue site is the mean of the
// horizontal or the vertical pair of greens, whichever differs less (so it
// follows an edge instead of crossing it); red and blue are replicated from
// the nearest sample at or above and at or left of the pixel, taken from the
// inner rows, and from the pixel's own tile in the first and the last row.
#include <cstdlib>

#include "core/image/bayer/bayer_kernel_support.h"

namespace Quilvex2 {
namespace bayer {
namespace {

// Where colour X (tile site rowX, colX) of row y comes from.
template <typename In> struct ChromaSource {
    const In* row;  // the source row that holds the X samples used in row y
    bool fromTile;  // the pixel's own tile, not the nearest sample at or left
};

template <typename In>
ChromaSource<In> ChromaRow(const In* source, int rows, int cols, int y, int rowX)
{
    const int nearest = y - ((y - rowX) & 1);  // -1 when y = 0 and rowX = 1
    if (nearest >= 1 && nearest <= rows - 2) {
        return {source + PixelIndex(nearest, 0, cols), false};
    }
    return {source + PixelIndex((y & ~1) + rowX, 0, cols), true};
}

// Colour X for the pixel pair (x, x + 1), x even.
template <typename In>
inline void ChromaPair(const ChromaSource<In>& from, int colX, int x, unsigned& left,
                       unsigned& right)
{
    if (colX == 0) {
        left = right = from.row[x];
    } else if (from.fromTile) {
        left = right = from.row[x + 1];
    } else {
        left = from.row[x == 0 ? 1 : x - 1];
        right = from.row[x + 1];
    }
}

template <typename In, typename Out, int Step>
void EdgeDirectedRow(const In* source, int rows, int cols, Out* destination, int y,
                     const TileSites& sites)
{
    using D = Depth<In, Out>;
    const In* row = source + PixelIndex(y, 0, cols);
    const In* above = y > 0 ? row - cols : row;
    const In* below = y + 1 < rows ? row + cols : row;
    Out* out = destination + PixelIndex(y, 0, cols) * Step;
    const int greenParity = sites.greenOnDiagonal ? (y & 1) : 1 - (y & 1);
    const bool edgeRow = y == 0 || y == rows - 1;
    const ChromaSource<In> red = ChromaRow(source, rows, cols, y, sites.redRow);
    const ChromaSource<In> blue = ChromaRow(source, rows, cols, y, sites.blueRow);

    for (int x = 0; x < cols; x += 2) {
        unsigned r[2], b[2];
        ChromaPair(red, sites.redCol, x, r[0], r[1]);
        ChromaPair(blue, sites.blueCol, x, b[0], b[1]);
        for (int i = 0; i < 2; ++i) {
            const int px = x + i;
            unsigned green;
            if ((px & 1) == greenParity) {
                green = row[px];
            } else if (edgeRow) {
                green = row[px ^ 1];
            } else if (px == 0 || px == cols - 1) {
                // No horizontal pair at the image's side columns.
                green = (above[px] + below[px]) >> 1;
            } else {
                const int w = row[px - 1], e = row[px + 1], n = above[px], s = below[px];
                green = std::abs(w - e) < std::abs(n - s) ? (w + e) >> 1 : (n + s) >> 1;
            }
            Out* p = out + px * Step;
            p[0] = D::Copy(b[i]);
            p[1] = D::Copy(green);
            p[2] = D::Copy(r[i]);
        }
    }
}

template <typename In, typename Out, int Step>
int EdgeDirectedReplicationKernel(const In* source, int rows, int cols, Out* destination, int tile)
{
    if (const int refused = CheckWholeTileImage(source, rows, cols, destination, tile);
        refused != kProceed) {
        return refused;
    }
    const TileSites sites = SitesOf(tile);
    for (int y = 0; y < rows; ++y) {
        EdgeDirectedRow<In, Out, Step>(source, rows, cols, destination, y, sites);
    }
    return kBayerSuccess;
}

}  // namespace

QV2_BAYER_KERNELS(EdgeDirectedReplication, EdgeDirectedReplicationKernel,
                  kEdgeDirectedReplicationKernels)

}  // namespace bayer

int BayerToColorEdgeDirectedReplication(int inputDepth, const void* source, int rows, int cols,
                                        int outputType, void* destination, int tile)
{
    return bayer::RunAlgorithmEntry(bayer::kEdgeDirectedReplicationKernels, inputDepth, source,
                                    rows, cols, outputType, destination, tile);
}

}  // namespace Quilvex2
