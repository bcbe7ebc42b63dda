// Tile replication: every 2 x 2 tile becomes four pixels that share the
// tile's red and blue sample; green is the pixel's own sample at the green
// sites and the mean of the tile's two greens at the red and the blue site.
// No pixel depends on a sample outside its own tile, so bands that start on
// an even row give the same pixels as the whole image.
#include "core/image/bayer/bayer_kernel_support.h"

namespace Quilvex2 {
namespace bayer {
namespace {

// One pair of rows, with the tile's geometry fixed at compile time so that
// the loop body holds no decision.
template <typename In, typename Out, int Step, int Tile>
void TileRowPair(const In* row0, const In* row1, int cols, Out* out0, Out* out1)
{
    using D = Depth<In, Out>;
    constexpr bool kGreenOnDiagonal = Tile == 1 || Tile == 2;
    // Tile position of red: 0 (0,0), 1 (0,1), 2 (1,0), 3 (1,1); blue is opposite.
    constexpr int kRed = Tile;
    constexpr int kBlue = 3 - Tile;
    for (int x = 0; x < cols; x += 2) {
        const unsigned v[4] = {row0[x], row0[x + 1], row1[x], row1[x + 1]};
        const unsigned red = v[kRed];
        const unsigned blue = v[kBlue];
        const unsigned mean = kGreenOnDiagonal ? (v[0] + v[3]) >> 1 : (v[1] + v[2]) >> 1;
        const unsigned green[4] = {kGreenOnDiagonal ? v[0] : mean, kGreenOnDiagonal ? mean : v[1],
                                   kGreenOnDiagonal ? mean : v[2], kGreenOnDiagonal ? v[3] : mean};
        Out* p[4] = {out0 + x * Step, out0 + (x + 1) * Step, out1 + x * Step,
                     out1 + (x + 1) * Step};
        for (int i = 0; i < 4; ++i) {
            p[i][0] = D::Copy(blue);
            p[i][1] = D::Copy(green[i]);
            p[i][2] = D::Copy(red);
        }
    }
}

template <typename In, typename Out, int Step, int Tile>
void TileImage(const In* source, int rows, int cols, Out* destination)
{
    for (int y = 0; y < rows; y += 2) {
        const In* row0 = source + PixelIndex(y, 0, cols);
        Out* out0 = destination + PixelIndex(y, 0, cols) * Step;
        TileRowPair<In, Out, Step, Tile>(row0, row0 + cols, cols, out0,
                                         out0 + static_cast<size_t>(cols) * Step);
    }
}

template <typename In, typename Out, int Step>
int TileReplicationKernel(const In* source, int rows, int cols, Out* destination, int tile)
{
    if (const int refused = CheckWholeTileImage(source, rows, cols, destination, tile);
        refused != kProceed) {
        return refused;
    }
    switch (tile) {
    case 0:
        TileImage<In, Out, Step, 0>(source, rows, cols, destination);
        break;
    case 1:
        TileImage<In, Out, Step, 1>(source, rows, cols, destination);
        break;
    case 2:
        TileImage<In, Out, Step, 2>(source, rows, cols, destination);
        break;
    default:
        TileImage<In, Out, Step, 3>(source, rows, cols, destination);
        break;
    }
    return kBayerSuccess;
}

}  // namespace

QV2_BAYER_KERNELS(TileReplication, TileReplicationKernel, kTileReplicationKernels)

}  // namespace bayer

int BayerToColorTileReplication(int inputDepth, const void* source, int rows, int cols,
                                int outputType, void* destination, int tile)
{
    return bayer::RunAlgorithmEntry(bayer::kTileReplicationKernels, inputDepth, source, rows, cols,
                                    outputType, destination, tile);
}

}  // namespace Quilvex2
