// Weighted variable gradients: every interior pixel measures eight
// directional gradients (north, south, east, west and the diagonals) in its
// 5 x 5 neighbourhood, keeps the directions whose gradient lies below a
// threshold set from the smallest and the largest one, and adds to its own
// sample the weighted mean difference between each missing colour and its
// own colour along those directions. The four outermost rows and columns on
// each side take the tile fill.
#include <cstdlib>

#include "core/image/bayer/bayer_kernel_support.h"
#include "core/image/bayer/shared_plane.h"

namespace Quilvex2 {
namespace bayer {
namespace {

template <typename In> struct Neighbourhood {
    const In* centre;
    ptrdiff_t cols;
    inline int P(int dy, int dx) const { return centre[dy * cols + dx]; }
    inline int D(int y0, int x0, int y1, int x1) const { return std::abs(P(y0, x0) - P(y1, x1)); }
};

enum Direction { kNorth, kSouth, kEast, kWest, kNorthEast, kSouthWest, kSouthEast, kNorthWest };

// The four straight gradients, the same at every site, scaled by 128.
template <typename In, typename W> inline void StraightGradients(const Neighbourhood<In>& n, W* g)
{
    const W ns = n.D(-1, 0, 1, 0), ew = n.D(0, -1, 0, 1);
    g[kNorth] = 128 * W(2 * n.D(-2, 0, 0, 0) + 2 * ns + n.D(-1, -1, 1, -1) + n.D(-1, 1, 1, 1) +
                        n.D(-2, -1, 0, -1) + n.D(-2, 1, 0, 1));
    g[kSouth] = 128 * W(2 * n.D(2, 0, 0, 0) + 2 * ns + n.D(1, -1, -1, -1) + n.D(1, 1, -1, 1) +
                        n.D(2, -1, 0, -1) + n.D(2, 1, 0, 1));
    g[kEast] = 128 * W(2 * n.D(0, 2, 0, 0) + 2 * ew + n.D(-1, 1, -1, -1) + n.D(1, 1, 1, -1) +
                       n.D(-1, 2, -1, 0) + n.D(1, 2, 1, 0));
    g[kWest] = 128 * W(2 * n.D(0, -2, 0, 0) + 2 * ew + n.D(-1, -1, -1, 1) + n.D(1, -1, 1, 1) +
                       n.D(-1, -2, -1, 0) + n.D(1, -2, 1, 0));
}

// Threshold T and the weights T - g of the directions below it (0 for the rest).
template <typename W> inline W Weights(const W* g, W* w)
{
    W lo = g[0], hi = g[0];
    for (int d = 1; d < 8; ++d) {
        lo = g[d] < lo ? g[d] : lo;
        hi = g[d] > hi ? g[d] : hi;
    }
    const W threshold = (2 * lo + hi) / 2;
    W sum = 0;
    for (int d = 0; d < 8; ++d) {
        w[d] = g[d] < threshold ? threshold - g[d] : 0;
        sum += w[d];
    }
    return sum;
}

// A green site: `vertical` is the colour above and below, `horizontal` the
// colour left and right of it.
template <typename In, typename Out>
inline void GreenSitePixel(const Neighbourhood<In>& n, Out& vertical, Out& green, Out& horizontal)
{
    using D = Depth<In, Out>;
    using W = typename D::Wide;
    W g[8], w[8];
    StraightGradients(n, g);
    g[kNorthEast] =
        181 * W(n.D(-1, 2, 1, 0) + n.D(-2, 1, 0, -1) + n.D(-2, 2, 0, 0) + n.D(-1, 1, 1, -1));
    g[kSouthWest] =
        181 * W(n.D(1, -2, -1, 0) + n.D(2, -1, 0, 1) + n.D(2, -2, 0, 0) + n.D(1, -1, -1, 1));
    g[kSouthEast] =
        181 * W(n.D(1, 2, -1, 0) + n.D(2, 1, 0, -1) + n.D(2, 2, 0, 0) + n.D(1, 1, -1, -1));
    g[kNorthWest] =
        181 * W(n.D(-1, -2, 1, 0) + n.D(-2, -1, 0, 1) + n.D(-2, -2, 0, 0) + n.D(-1, -1, 1, 1));
    const W wsum = Weights(g, w);
    const int c = n.P(0, 0);
    green = D::Copy(c);
    if (wsum == 0) {
        vertical = D::Copy(n.P(-1, 0));
        horizontal = D::Copy(n.P(0, -1));
        return;
    }
    const W up = n.P(-1, 0), down = n.P(1, 0), left = n.P(0, -1), right = n.P(0, 1);
    const W sv = w[kNorth] * up + w[kSouth] * down +
                 w[kEast] * (up + down + n.P(-1, 2) + n.P(1, 2)) / 4 +
                 w[kWest] * (up + down + n.P(-1, -2) + n.P(1, -2)) / 4 +
                 w[kNorthEast] * (up + n.P(-1, 2)) / 2 + w[kSouthWest] * (down + n.P(1, -2)) / 2 +
                 w[kSouthEast] * (down + n.P(1, 2)) / 2 + w[kNorthWest] * (up + n.P(-1, -2)) / 2;
    const W sh = w[kNorth] * (left + right + n.P(-2, -1) + n.P(-2, 1)) / 4 +
                 w[kSouth] * (left + right + n.P(2, -1) + n.P(2, 1)) / 4 + w[kEast] * right +
                 w[kWest] * left + w[kNorthEast] * (right + n.P(-2, 1)) / 2 +
                 w[kSouthWest] * (left + n.P(2, -1)) / 2 + w[kSouthEast] * (right + n.P(2, 1)) / 2 +
                 w[kNorthWest] * (left + n.P(-2, -1)) / 2;
    const W sg = w[kNorth] * (c + n.P(-2, 0)) / 2 + w[kSouth] * (c + n.P(2, 0)) / 2 +
                 w[kEast] * (c + n.P(0, 2)) / 2 + w[kWest] * (c + n.P(0, -2)) / 2 +
                 w[kNorthEast] * n.P(-1, 1) + w[kSouthWest] * n.P(1, -1) +
                 w[kSouthEast] * n.P(1, 1) + w[kNorthWest] * n.P(-1, -1);
    vertical = D::Clamp(c + (sv - sg) / wsum);
    horizontal = D::Clamp(c + (sh - sg) / wsum);
}

// A red or blue site: `opposite` is the colour of the diagonal neighbours.
template <typename In, typename Out>
inline void RedOrBlueSitePixel(const Neighbourhood<In>& n, Out& own, Out& green, Out& opposite)
{
    using D = Depth<In, Out>;
    using W = typename D::Wide;
    W g[8], w[8];
    StraightGradients(n, g);
    const W nw = n.D(-1, 0, 0, -1), se = n.D(1, 0, 0, 1);
    const W lr = n.D(0, 1, 0, -1);
    g[kNorthEast] = 181 * W(n.D(-2, 2, 0, 0) + n.D(-1, 1, 1, -1) + nw + se + n.D(-2, 1, 1, 0) +
                            n.D(-1, 2, 0, 1));
    g[kSouthWest] = 181 * W(n.D(2, -2, 0, 0) + n.D(1, -1, -1, 1) + nw + se + n.D(2, -1, -1, 0) +
                            n.D(1, -2, 0, -1));
    g[kSouthEast] = 181 * W(n.D(2, 2, 0, 0) + n.D(1, 1, -1, -1) + n.D(0, 1, -1, 0) + lr +
                            n.D(2, 1, 1, 0) + n.D(1, 2, 0, 1));
    g[kNorthWest] = 181 * W(n.D(-2, -2, 0, 0) + n.D(-1, -1, 1, 1) + n.D(0, -1, 1, 0) + lr +
                            n.D(-2, -1, -1, 0) + n.D(-1, -2, 0, -1));
    const W wsum = Weights(g, w);
    const int c = n.P(0, 0);
    own = D::Copy(c);
    if (wsum == 0) {
        green = D::Copy(n.P(-1, 0));
        opposite = D::Copy(n.P(-1, -1));
        return;
    }
    const W up = n.P(-1, 0), down = n.P(1, 0), left = n.P(0, -1), right = n.P(0, 1);
    const W ul = n.P(-1, -1), ur = n.P(-1, 1), dl = n.P(1, -1), dr = n.P(1, 1);
    const W so = w[kNorth] * (c + n.P(-2, 0)) / 2 + w[kSouth] * (c + n.P(2, 0)) / 2 +
                 w[kEast] * (c + n.P(0, 2)) / 2 + w[kWest] * (c + n.P(0, -2)) / 2 +
                 w[kNorthEast] * (c + n.P(-2, 2)) / 2 + w[kSouthWest] * (c + n.P(2, -2)) / 2 +
                 w[kSouthEast] * (c + n.P(2, 2)) / 2 + w[kNorthWest] * (c + n.P(-2, -2)) / 2;
    const W sg = w[kNorth] * up + w[kSouth] * down + w[kEast] * right + w[kWest] * left +
                 w[kNorthEast] * (up + right + n.P(-2, 1) + n.P(-1, 2)) / 4 +
                 w[kSouthWest] * (down + left + n.P(2, -1) + n.P(1, -2)) / 4 +
                 w[kSouthEast] * (down + right + n.P(2, 1) + n.P(1, 2)) / 4 +
                 w[kNorthWest] * (up + left + n.P(-2, -1) + n.P(-1, -2)) / 4;
    const W sx = w[kNorth] * (ul + ur) / 2 + w[kSouth] * (dl + dr) / 2 + w[kEast] * (ur + dr) / 2 +
                 w[kWest] * (ul + dl) / 2 + w[kNorthEast] * ur + w[kSouthWest] * dl +
                 w[kSouthEast] * dr + w[kNorthWest] * ul;
    green = D::Clamp(c + (sg - so) / wsum);
    opposite = D::Clamp(c + (sx - so) / wsum);
}

// Pixels 4..rows-5 x 4..cols-5; everything else is the frame.
template <typename In, typename Out, int Step>
void InteriorPass(const In* source, int rows, int cols, Out* destination, int tile)
{
    const TileSites sites = SitesOf(tile);
    for (int y = 4; y <= rows - 5; ++y) {
        const In* row = source + PixelIndex(y, 0, cols);
        Out* out = destination + PixelIndex(y, 0, cols) * Step;
        const bool redRow = (y & 1) == sites.redRow;
        for (int x = 4; x <= cols - 5; ++x) {
            const Neighbourhood<In> n{row + x, cols};
            Out* p = out + x * Step;
            if (IsGreen(tile, y, x)) {
                // In the red row the colour above and below is blue.
                GreenSitePixel(n, redRow ? p[0] : p[2], p[1], redRow ? p[2] : p[0]);
            } else {
                RedOrBlueSitePixel(n, redRow ? p[2] : p[0], p[1], redRow ? p[0] : p[2]);
            }
        }
    }
}

// The tile fill of the four outermost rows and columns on each side.
template <typename In, typename Out, int Step>
void FramePass(const In* source, int rows, int cols, Out* destination, int tile)
{
    const TileSites sites = SitesOf(tile);
    for (int y = 0; y < rows; y += 2) {
        const bool frameRow = y < 4 || y >= rows - 4;
        for (int x = 0; x < cols; x += 2) {
            if (frameRow || x < 4 || x >= cols - 4) {
                FillTile<In, Out, Step>(source, cols, destination, y, x, sites);
            }
            if (!frameRow && x == 2 && cols - 4 > 4) {
                x = cols - 6;  // skip to the last two tiles of the row
            }
        }
    }
}

template <typename In, typename Out, int Step>
int WeightedVariableGradientsKernel(const In* source, int rows, int cols, Out* destination,
                                    int tile)
{
    if (const int refused = CheckWholeTileImage(source, rows, cols, destination, tile);
        refused != kProceed) {
        return refused;
    }
    const size_t count = PixelIndex(rows, 0, cols);
    const PlaneRef<In> sourcePlane(count, source);
    const PlaneRef<Out> destinationPlane(count, destination);
    InteriorPass<In, Out, Step>(sourcePlane.data(), rows, cols, destinationPlane.data(), tile);
    FramePass<In, Out, Step>(source, rows, cols, destination, tile);
    return kBayerSuccess;
}

}  // namespace

QV2_BAYER_KERNELS(WeightedVariableGradients, WeightedVariableGradientsKernel,
                  kWeightedVariableGradientsKernels)

}  // namespace bayer

int BayerToColorWeightedVariableGradients(int inputDepth, const void* source, int rows, int cols,
                                          int outputType, void* destination, int tile)
{
    return bayer::RunAlgorithmEntry(bayer::kWeightedVariableGradientsKernels, inputDepth, source,
                                    rows, cols, outputType, destination, tile);
}

}  // namespace Quilvex2
