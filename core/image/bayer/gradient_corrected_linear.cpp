// Gradient-corrected linear interpolation: every missing colour of an
// interior pixel is the mean of the nearest samples of that colour,
// corrected by a discrete Laplacian of the colour the pixel carries (weights
// in eighths and sixteenths). The two outermost rows and columns on each side
// lack a full 5 x 5 neighbourhood and take the tile fill.
#include "core/image/bayer/bayer_kernel_support.h"

namespace Quilvex2 {
namespace bayer {
namespace {

// The 5 x 5 neighbourhood of a pixel: at(dy, dx) is the sample dy rows down
// and dx columns right.
template <typename In> struct Window {
    const In* centre;
    ptrdiff_t cols;
    inline int at(int dy, int dx) const { return centre[dy * cols + dx]; }
};

// A quotient of the filters is clamped to the sample range; the arithmetic
// shift rounds down where the filters divide towards zero, which differs
// only for negative quotients, and those all clamp to 0.
template <typename In> inline void RedOrBlueSite(const Window<In>& w, int& green, int& opposite)
{
    const int c = w.at(0, 0);
    const int near = w.at(-1, 0) + w.at(1, 0) + w.at(0, -1) + w.at(0, 1);
    const int far = w.at(-2, 0) + w.at(2, 0) + w.at(0, -2) + w.at(0, 2);
    const int diagonal = w.at(-1, -1) + w.at(-1, 1) + w.at(1, -1) + w.at(1, 1);
    green = (2 * near + 4 * c - far) >> 3;
    opposite = (4 * diagonal + 12 * c - 3 * far) >> 4;
}

template <typename In> inline void GreenSite(const Window<In>& w, int& leftRight, int& upDown)
{
    const int c = w.at(0, 0);
    const int diagonal = w.at(-1, -1) + w.at(-1, 1) + w.at(1, -1) + w.at(1, 1);
    const int n2 = w.at(-2, 0), s2 = w.at(2, 0), w2 = w.at(0, -2), e2 = w.at(0, 2);
    leftRight =
        (4 * (w.at(0, -1) + w.at(0, 1)) + 5 * c - diagonal - w2 - e2 + ((n2 + s2) >> 1)) >> 3;
    upDown = (4 * (w.at(-1, 0) + w.at(1, 0)) + 5 * c - diagonal - n2 - s2 + ((w2 + e2) >> 1)) >> 3;
}

template <typename In, typename Out, int Step, int Tile>
void InteriorTiles(const In* source, int rows, int cols, Out* destination)
{
    using D = Depth<In, Out>;
    constexpr int kRedRow = Tile >> 1, kRedCol = Tile & 1;
    constexpr int kBlueRow = 1 - kRedRow, kBlueCol = 1 - kRedCol;
    for (int y = 2; y + 2 < rows; y += 2) {
        for (int i = 0; i < 2; ++i) {
            const In* row = source + PixelIndex(y + i, 0, cols);
            Out* out = destination + PixelIndex(y + i, 0, cols) * Step;
            for (int x = 2; x + 2 < cols; x += 2) {
                for (int j = 0; j < 2; ++j) {
                    const Window<In> w{row + x + j, cols};
                    Out* p = out + (x + j) * Step;
                    int a, b;
                    if (i == kRedRow && j == kRedCol) {
                        RedOrBlueSite(w, a, b);
                        p[0] = D::Clamp(b);
                        p[1] = D::Clamp(a);
                        p[2] = D::Copy(w.at(0, 0));
                    } else if (i == kBlueRow && j == kBlueCol) {
                        RedOrBlueSite(w, a, b);
                        p[0] = D::Copy(w.at(0, 0));
                        p[1] = D::Clamp(a);
                        p[2] = D::Clamp(b);
                    } else {
                        GreenSite(w, a, b);
                        // In the red row the left and right neighbours are red.
                        p[0] = D::Clamp(i == kRedRow ? b : a);
                        p[1] = D::Copy(w.at(0, 0));
                        p[2] = D::Clamp(i == kRedRow ? a : b);
                    }
                }
            }
        }
    }
}

template <typename In, typename Out, int Step, int Tile>
int GradientCorrectedLinearTile(const In* source, int rows, int cols, Out* destination)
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
    const TileSites sites = SitesOf(Tile);
    for (int y = 0; y < rows; y += 2) {
        FillTile<In, Out, Step>(source, cols, destination, y, 0, sites);
        FillTile<In, Out, Step>(source, cols, destination, y, cols - 2, sites);
    }
    for (int x = 0; x < cols; x += 2) {
        FillTile<In, Out, Step>(source, cols, destination, 0, x, sites);
        FillTile<In, Out, Step>(source, cols, destination, rows - 2, x, sites);
    }
    InteriorTiles<In, Out, Step, Tile>(source, rows, cols, destination);
    return kBayerSuccess;
}

// The 24 kernels, one per layout and tile code, chosen here by tile code.
template <typename In, typename Out, int Step>
int GradientCorrectedLinearKernel(const In* source, int rows, int cols, Out* destination, int tile)
{
    switch (tile) {
    case 0:
        return GradientCorrectedLinearTile<In, Out, Step, 0>(source, rows, cols, destination);
    case 1:
        return GradientCorrectedLinearTile<In, Out, Step, 1>(source, rows, cols, destination);
    case 2:
        return GradientCorrectedLinearTile<In, Out, Step, 2>(source, rows, cols, destination);
    case 3:
        return GradientCorrectedLinearTile<In, Out, Step, 3>(source, rows, cols, destination);
    default:
        return kBayerUnsupported;
    }
}

}  // namespace

QV2_BAYER_KERNELS(GradientCorrectedLinear, GradientCorrectedLinearKernel,
                  kGradientCorrectedLinearKernels)

}  // namespace bayer

int BayerToColorGradientCorrectedLinear(int inputDepth, const void* source, int rows, int cols,
                                        int outputType, void* destination, int tile)
{
    if (source == nullptr || destination == nullptr) {
        return kBayerUnsupported;
    }
    return bayer::RunAlgorithmEntry(bayer::kGradientCorrectedLinearKernels, inputDepth, source,
                                    rows, cols, outputType, destination, tile);
}

}  // namespace Quilvex2
