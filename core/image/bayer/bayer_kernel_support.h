// What the algorithm entries and kernels of the demosaic library share: the
// depth conversions, the tile geometry and the entry's kernel choice.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/common/private.h"
#include "core/image/bayer/bayer_to_color.h"
#include "core/image/bayer/fourth_channel.h"

namespace Quilvex2::bayer {

// How a kernel turns a value of the sample domain (0..255 or 0..65535) into an
// output channel: 16-bit samples written to 8-bit channels keep their high byte.
template <typename In, typename Out> struct Depth {
    static constexpr int kShift = (sizeof(In) == 2 && sizeof(Out) == 1) ? 8 : 0;
    static constexpr int kMax = sizeof(In) == 2 ? 65535 : 255;

    static inline Out Copy(unsigned v) { return static_cast<Out>(v >> kShift); }
    template <typename T> static inline Out Clamp(T q)
    {
        q = q < 0 ? 0 : q;
        q = q > kMax ? kMax : q;
        return static_cast<Out>(static_cast<int>(q) >> kShift);
    }
};

// Where the colours of a tile code lie in its 2 x 2 tile (row, column).
struct TileSites {
    int redRow, redCol, blueRow, blueCol;
    bool greenOnDiagonal;  // greens at (0, 0) and (1, 1)
};

inline TileSites SitesOf(int tile)
{
    static constexpr TileSites kSites[4] = {
        {0, 0, 1, 1, false}, {0, 1, 1, 0, true}, {1, 0, 0, 1, true}, {1, 1, 0, 0, false}};
    return kSites[tile];
}

inline bool ValidTile(int tile)
{
    return static_cast<unsigned>(tile) < 4u;
}

inline bool IsGreen(int tile, int y, int x)
{
    const bool diagonal = ((y ^ x) & 1) == 0;
    return SitesOf(tile).greenOnDiagonal == diagonal;
}

inline size_t PixelIndex(int y, int x, int cols)
{
    return static_cast<size_t>(y) * static_cast<size_t>(cols) + static_cast<size_t>(x);
}

// The fourth channel of a four-channel pixel as the call leaves it: 255 when
// the call is opaque (FourthChannel::Opaque) and the pixel has 8-bit
// channels, untouched otherwise.
template <typename Out, int Step> inline void FinishPixel(Out* pixel, bool opaque)
{
    if constexpr (Step == 4 && sizeof(Out) == 1) {
        if (opaque) {
            pixel[3] = 255;
        }
    }
}

// The tile fill: the 2 x 2 tile whose top-left pixel is (y, x), both even,
// takes red and blue from its own red and blue site in all four pixels, and
// green from the pixel's own sample at the green sites and from the mean of
// the two greens (rounded down) at the red and the blue site.
template <typename In, typename Out, int Step>
inline void FillTile(const In* source, int cols, Out* destination, int y, int x,
                     const TileSites& sites, bool opaque)
{
    using D = Depth<In, Out>;
    const In* row0 = source + PixelIndex(y, x, cols);
    const In* row1 = row0 + cols;
    const unsigned v[2][2] = {{row0[0], row0[1]}, {row1[0], row1[1]}};
    const unsigned red = v[sites.redRow][sites.redCol];
    const unsigned blue = v[sites.blueRow][sites.blueCol];
    const unsigned mean =
        sites.greenOnDiagonal ? (v[0][0] + v[1][1]) >> 1 : (v[0][1] + v[1][0]) >> 1;
    for (int i = 0; i < 2; ++i) {
        Out* out = destination + PixelIndex(y + i, x, cols) * Step;
        for (int j = 0; j < 2; ++j, out += Step) {
            const bool green = sites.greenOnDiagonal == (i == j);
            out[0] = D::Copy(blue);
            out[1] = D::Copy(green ? v[i][j] : mean);
            out[2] = D::Copy(red);
            FinishPixel<Out, Step>(out, opaque);
        }
    }
}

// The argument checks of the algorithms that walk the image in whole 2 x 2
// tiles (tile replication, edge-directed replication, weighted variable
// gradients), in order: the tile code; an empty image, which has nothing to
// write; null buffers; then odd columns and odd rows, whose half tiles would
// have no red or no blue sample. kProceed when the kernel may run.
constexpr int kProceed = -1;
inline int CheckWholeTileImage(const void* source, int rows, int cols, const void* destination,
                               int tile)
{
    if (!ValidTile(tile)) {
        return kBayerBadTile;
    }
    if (rows <= 0 || cols <= 0) {
        return kBayerSuccess;
    }
    if (source == nullptr || destination == nullptr) {
        return kBayerUnsupported;
    }
    if (cols & 1) {
        return kBayerOddColumns;
    }
    if (rows & 1) {
        return kBayerOddRows;
    }
    return kProceed;
}

// The blue, green and red rows of a chunk of n pixels, as the row packer
// interleaves them.
template <typename Out, int N> struct ChannelRows {
    alignas(64) Out blue[N];
    alignas(64) Out green[N];
    alignas(64) Out red[N];
};

// Row loops that the compiler vectorises are built three times: for the
// baseline instruction set, for AVX2 and for AVX-512, chosen per call by the
// processor. The body is forced inline into every build, so that each
// compiles it for its target.
#define QV2_BAYER_ALWAYS_INLINE inline __attribute__((always_inline))
#define QV2_BAYER_AVX512                                                                           \
    __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,prefer-vector-width=512")))
#define QV2_BAYER_AVX2 __attribute__((target("avx2")))

/// True when the processor runs the AVX-512 builds (F, BW, VL, DQ).
bool HasAvx512();
/// True when the processor runs the AVX2 builds.
bool HasAvx2();
/// True when the processor also has the byte permutes of AVX-512 (VBMI).
bool HasByteAvx512();

/// The widest build the kernels may take.
enum class KernelBuild { Portable, Avx2, Avx512 };
/// Caps the builds every kernel takes at `widest` (for the tests of the
/// narrower builds on a processor that has the wider ones); Avx512 lifts the cap.
void LimitKernelsForTesting(KernelBuild widest);

// The six kernels of one algorithm, one per input depth and output layout.
// Each takes (source, rows, cols, destination, tile, opaque): `opaque` sets
// the fourth byte of four-channel 8-bit pixels to 255 in the same stores as
// the colour bytes, and has no effect on the other layouts.
struct KernelSet {
    int (*in8Out8x3)(const uint8_t*, int, int, uint8_t*, int, bool);
    int (*in8Out8x4)(const uint8_t*, int, int, uint8_t*, int, bool);
    int (*in16Out8x3)(const uint16_t*, int, int, uint8_t*, int, bool);
    int (*in16Out8x4)(const uint16_t*, int, int, uint8_t*, int, bool);
    int (*in16Out16x3)(const uint16_t*, int, int, uint16_t*, int, bool);
    int (*in16Out16x4)(const uint16_t*, int, int, uint16_t*, int, bool);
    // Gradient-corrected linear refuses null buffers before any other check,
    // so that they are refused with 5 whatever else is wrong.
    bool nullBuffersFirst;
};

// The kernel sets of the six algorithms, each defined in its algorithm's file.
extern const KernelSet kTileReplicationKernels;
extern const KernelSet kEdgeDirectedReplicationKernels;
extern const KernelSet kGradientCorrectedLinearKernels;
extern const KernelSet kDirectionalColorDifferenceKernels;
extern const KernelSet kInverseGradientWeightedKernels;
extern const KernelSet kWeightedVariableGradientsKernels;

// The algorithm entry: refuses output types outside the table, mirrors the
// tile for red-first outputs, chooses the kernel by input depth and output
// type and returns its result; 5 when no kernel fits (nothing written).
int RunAlgorithmEntry(const KernelSet& kernels, int inputDepth, const void* source, int rows,
                      int cols, int outputType, void* destination, int tile, FourthChannel fourth);

// Defines the six named kernels of an algorithm from one kernel template
// Kernel<In, Out, PixelStep>(source, rows, cols, destination, tile, opaque),
// and the KernelSet `setName` over them.
#define QV2_BAYER_KERNELS(prefix, kernel, setName, nullBuffersFirst)                               \
    int prefix##8ToBGR8(const uint8_t* s, int rows, int cols, uint8_t* d, int tile, bool opaque)   \
    {                                                                                              \
        return kernel<uint8_t, uint8_t, 3>(s, rows, cols, d, tile, opaque);                        \
    }                                                                                              \
    int prefix##8ToBGRU8(const uint8_t* s, int rows, int cols, uint8_t* d, int tile, bool opaque)  \
    {                                                                                              \
        return kernel<uint8_t, uint8_t, 4>(s, rows, cols, d, tile, opaque);                        \
    }                                                                                              \
    int prefix##16ToBGR8(const uint16_t* s, int rows, int cols, uint8_t* d, int tile, bool opaque) \
    {                                                                                              \
        return kernel<uint16_t, uint8_t, 3>(s, rows, cols, d, tile, opaque);                       \
    }                                                                                              \
    int prefix##16ToBGRU8(const uint16_t* s, int rows, int cols, uint8_t* d, int tile,             \
                          bool opaque)                                                             \
    {                                                                                              \
        return kernel<uint16_t, uint8_t, 4>(s, rows, cols, d, tile, opaque);                       \
    }                                                                                              \
    int prefix##16ToBGR16(const uint16_t* s, int rows, int cols, uint16_t* d, int tile,            \
                          bool opaque)                                                             \
    {                                                                                              \
        return kernel<uint16_t, uint16_t, 3>(s, rows, cols, d, tile, opaque);                      \
    }                                                                                              \
    int prefix##16ToBGRU16(const uint16_t* s, int rows, int cols, uint16_t* d, int tile,           \
                           bool opaque)                                                            \
    {                                                                                              \
        return kernel<uint16_t, uint16_t, 4>(s, rows, cols, d, tile, opaque);                      \
    }                                                                                              \
    const KernelSet setName = {prefix##8ToBGR8,   prefix##8ToBGRU8,  prefix##16ToBGR8,             \
                               prefix##16ToBGRU8, prefix##16ToBGR16, prefix##16ToBGRU16,           \
                               nullBuffersFirst};

}  // namespace Quilvex2::bayer
