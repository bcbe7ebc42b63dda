// Tile replication: every 2 x 2 tile becomes four pixels that share the
// tile's red and blue sample; green is the pixel's own sample at the green
// sites and the mean of the tile's two greens at the red and the blue site.
// No pixel depends on a sample outside its own tile, so bands that start on
// an even row give the same pixels as the whole image.
#include <algorithm>

#include "core/image/bayer/bayer_kernel_support.h"
#include "core/image/bayer/row_packer.h"

namespace Quilvex2 {
namespace bayer {
namespace {

// Pixels per chunk of a row pair: the channel rows stay in the first-level cache.
constexpr int kChunk = 4096;

// The channel rows of one chunk of a tile row: blue and red are shared by
// its two image rows.
template <typename Out> struct TileChunk {
    alignas(64) Out blue[kChunk];
    alignas(64) Out red[kChunk];
    alignas(64) Out green0[kChunk];
    alignas(64) Out green1[kChunk];
};

// One chunk of n pixels (even) of a pair of rows, with the tile's geometry
// fixed at compile time so that the loop body holds no decision.
template <typename In, typename Out, int Tile>
QV2_BAYER_ALWAYS_INLINE void TileChunkRows(const In* __restrict row0, const In* __restrict row1,
                                           int n, TileChunk<Out>& c)
{
    using D = Depth<In, Out>;
    constexpr bool kGreenOnDiagonal = Tile == 1 || Tile == 2;
    // Tile position of red: 0 (0,0), 1 (0,1), 2 (1,0), 3 (1,1); blue is opposite.
    constexpr int kRed = Tile;
    constexpr int kBlue = 3 - Tile;
    for (int x = 0; x < n; x += 2) {
        const unsigned v[4] = {row0[x], row0[x + 1], row1[x], row1[x + 1]};
        const Out red = D::Copy(v[kRed]);
        const Out blue = D::Copy(v[kBlue]);
        const Out mean = D::Copy(kGreenOnDiagonal ? (v[0] + v[3]) >> 1 : (v[1] + v[2]) >> 1);
        c.red[x] = c.red[x + 1] = red;
        c.blue[x] = c.blue[x + 1] = blue;
        c.green0[x] = kGreenOnDiagonal ? D::Copy(v[0]) : mean;
        c.green0[x + 1] = kGreenOnDiagonal ? mean : D::Copy(v[1]);
        c.green1[x] = kGreenOnDiagonal ? mean : D::Copy(v[2]);
        c.green1[x + 1] = kGreenOnDiagonal ? D::Copy(v[3]) : mean;
    }
}

template <typename In, typename Out, int Tile>
void TileChunkPortable(const In* row0, const In* row1, int n, TileChunk<Out>& c)
{
    TileChunkRows<In, Out, Tile>(row0, row1, n, c);
}

template <typename In, typename Out, int Tile>
QV2_BAYER_AVX512 void TileChunkAvx512(const In* row0, const In* row1, int n, TileChunk<Out>& c)
{
    TileChunkRows<In, Out, Tile>(row0, row1, n, c);
}

template <typename In, typename Out, int Step, int Tile>
void TileImage(const In* source, int rows, int cols, Out* destination)
{
    const auto chunkRows =
        HasAvx512() ? TileChunkAvx512<In, Out, Tile> : TileChunkPortable<In, Out, Tile>;
    TileChunk<Out> c;
    for (int y = 0; y < rows; y += 2) {
        const In* row0 = source + PixelIndex(y, 0, cols);
        Out* out0 = destination + PixelIndex(y, 0, cols) * Step;
        Out* out1 = out0 + static_cast<size_t>(cols) * Step;
        for (int x = 0; x < cols; x += kChunk) {
            const int n = std::min(kChunk, cols - x);
            chunkRows(row0 + x, row0 + cols + x, n, c);
            PackRow(c.blue, c.green0, c.red, out0 + static_cast<size_t>(x) * Step, n, Step);
            PackRow(c.blue, c.green1, c.red, out1 + static_cast<size_t>(x) * Step, n, Step);
        }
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
