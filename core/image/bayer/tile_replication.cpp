// Tile replication: every 2 x 2 tile becomes four pixels that share the
// tile's red and blue sample; green is the pixel's own sample at the green
// sites and the mean of the tile's two greens at the red and the blue site.
// No pixel depends on a sample outside its own tile, so bands that start on
// an even row give the same pixels as the whole image.
#include <algorithm>
#include <cstdint>

#include <immintrin.h>

#include "core/image/bayer/bayer_kernel_support.h"
#include "core/image/bayer/row_packer.h"

namespace Quilvex2 {
namespace bayer {
namespace {

// Pixels per chunk of a row pair: the channel rows stay in the first-level cache.
constexpr int kChunk = 4096;

// Output of one call from which the whole rows are streamed past the caches.
// Below it the pixels fit in a present-day last-level cache, where ordinary
// stores are faster than the trip to memory (above all for a destination
// written frame after frame), and where each half of the worker pool's split
// frame lies.
constexpr size_t kStreamBytes = size_t{12} << 20;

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

template <typename In, typename Out, int Tile>
QV2_BAYER_AVX2 void TileChunkAvx2(const In* row0, const In* row1, int n, TileChunk<Out>& c)
{
    TileChunkRows<In, Out, Tile>(row0, row1, n, c);
}

// The one-pass tables of a tile code for samples of type T (the output
// channels have the samples' width): for output row i and output vector v of
// a block of L = 64 / sizeof(T) pixels, the element of the pair (own mosaic
// row, other row with the tile's green mean in place of its green sample)
// that each channel takes.
template <typename T, int Step> struct OnePassTables {
    static constexpr int kLanes = 64 / sizeof(T);
    alignas(64) T index[2][Step][kLanes];
    int greenCol[2];  // column of the green sample in tile row 0 and row 1
};

template <typename T, int Step> OnePassTables<T, Step> MakeOnePassTables(const TileSites& sites)
{
    constexpr int L = OnePassTables<T, Step>::kLanes;
    OnePassTables<T, Step> t{};
    for (int r = 0; r < 2; ++r) {
        t.greenCol[r] = sites.greenOnDiagonal ? r : 1 - r;
    }
    for (int i = 0; i < 2; ++i) {
        const int other = 1 - i;
        for (int v = 0; v < Step; ++v) {
            for (int k = 0; k < L; ++k) {
                const int element = v * L + k;
                const int pixel = element / Step, channel = element % Step;
                const int tile = pixel / 2, j = pixel % 2;
                int from = 0;  // the fourth channel is never stored
                if (channel == 0) {
                    from = (sites.blueRow == i ? 0 : L) + 2 * tile + sites.blueCol;
                } else if (channel == 2) {
                    from = (sites.redRow == i ? 0 : L) + 2 * tile + sites.redCol;
                } else if (channel == 1) {
                    from = j == t.greenCol[i] ? 2 * tile + j : L + 2 * tile + t.greenCol[other];
                }
                t.index[i][v][k] = static_cast<T>(from);
            }
        }
    }
    return t;
}

// Pixels of the head of an output row written one tile at a time, so that
// the vector stores start on a cache line; 0 when no whole tile reaches one.
template <typename T, int Step> int AlignedHead(const T* out, int cols)
{
    constexpr size_t kTileBytes = 2 * Step * sizeof(T);
    const auto address = reinterpret_cast<uintptr_t>(out);
    for (int x = 0; x < 64 && x <= cols; x += 2) {
        if (((address + static_cast<size_t>(x / 2) * kTileBytes) & 63) == 0) {
            return x;
        }
    }
    return 0;
}

// One pass from the mosaic rows to the pixels, for input and output of the
// same width: per block of L pixels, the green mean of each tile is put in
// place of the other row's green sample, and one two-table permute per
// output vector picks every channel. Three-channel rows, and four-channel
// rows of the opaque outputs (the fourth byte set to 255 in the vector), are
// written whole, and streamed past the caches when the output is larger than
// kStreamBytes; other four-channel rows are stored with the fourth channel
// masked out, so that it is never written.
#define QV2_BAYER_ONE_PASS __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi")))

// What every block of a one-pass call shares.
template <typename T, int Step> struct OnePass {
    static constexpr int kLanes = OnePassTables<T, Step>::kLanes;
    static constexpr bool kBytes = sizeof(T) == 1;
    __m512i index[2][Step];
    __mmask64 meanSlot[2];  // elements of the other row that hold its green sample, per row i
    int greenCol[2];
    __mmask64 channels;  // the elements of a vector that are stored when not whole
    bool opaque;         // the fourth byte is set to 255 in the vector
    bool whole;          // every element of a vector is stored
};

// The compiler takes the undefined upper operand of its own shift intrinsics
// for an uninitialised value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// The pixels of one block of output row i: L of them, or the first n < L
// (Partial), whose samples are loaded and pixels stored under masks. Rows
// then need no pixel-by-pixel head before the first cache line and tail
// after the last whole block, which on a destination that does not start on
// a cache line would cost about as much as the rest of the row.
template <typename T, int Step, bool Partial>
QV2_BAYER_ONE_PASS QV2_BAYER_ALWAYS_INLINE void OnePassBlock(const OnePass<T, Step>& p,
                                                             const T* row0, const T* row1, int i,
                                                             int n, T* block, bool stream)
{
    constexpr int L = OnePass<T, Step>::kLanes;
    constexpr bool kBytes = OnePass<T, Step>::kBytes;
    __m512i r0, r1;
    if (Partial) {
        const __mmask64 load = n >= 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1;
        r0 = kBytes ? _mm512_maskz_loadu_epi8(load, row0)
                    : _mm512_maskz_loadu_epi16(static_cast<__mmask32>(load), row0);
        r1 = kBytes ? _mm512_maskz_loadu_epi8(load, row1)
                    : _mm512_maskz_loadu_epi16(static_cast<__mmask32>(load), row1);
    } else {
        r0 = _mm512_loadu_si512(row0);
        r1 = _mm512_loadu_si512(row1);
    }
    // The green samples of the two rows, each in the low half of its pair.
    __m512i g0, g1, mean;
    if (kBytes) {
        const __m512i lowHalf = _mm512_set1_epi16(0x00FF);
        g0 = p.greenCol[0] ? _mm512_srli_epi16(r0, 8) : _mm512_and_si512(r0, lowHalf);
        g1 = p.greenCol[1] ? _mm512_srli_epi16(r1, 8) : _mm512_and_si512(r1, lowHalf);
        mean = _mm512_srli_epi16(_mm512_add_epi16(g0, g1), 1);
        mean = _mm512_or_si512(mean, _mm512_slli_epi16(mean, 8));
    } else {
        const __m512i lowHalf = _mm512_set1_epi32(0xFFFF);
        g0 = p.greenCol[0] ? _mm512_srli_epi32(r0, 16) : _mm512_and_si512(r0, lowHalf);
        g1 = p.greenCol[1] ? _mm512_srli_epi32(r1, 16) : _mm512_and_si512(r1, lowHalf);
        mean = _mm512_srli_epi32(_mm512_add_epi32(g0, g1), 1);
        mean = _mm512_or_si512(mean, _mm512_slli_epi32(mean, 16));
    }
    const __m512i own = i == 0 ? r0 : r1;
    const __m512i otherRow = i == 0 ? r1 : r0;
    const __m512i other =
        kBytes ? _mm512_mask_mov_epi8(otherRow, p.meanSlot[i], mean)
               : _mm512_mask_mov_epi16(otherRow, static_cast<__mmask32>(p.meanSlot[i]), mean);
    if (Step == 4 && !stream && !Partial) {
        for (int line = 0; line < Step; ++line) {
            __builtin_prefetch(block + (line + 8) * L, 1, 3);
        }
    }
    const __m512i ones = _mm512_set1_epi8(-1);
    for (int v = 0; v < Step; ++v) {
        __m512i pixels = kBytes ? _mm512_permutex2var_epi8(own, p.index[i][v], other)
                                : _mm512_permutex2var_epi16(own, p.index[i][v], other);
        T* to = block + v * L;
        if (p.opaque) {
            pixels = _mm512_mask_mov_epi8(pixels, ~p.channels, ones);
        }
        if (Partial) {
            // The elements of this vector that belong to the first n pixels.
            const int elements = std::min(n * Step - v * L, L);
            if (elements <= 0) {
                break;
            }
            __mmask64 store = elements == L ? ~__mmask64{0} : (__mmask64{1} << elements) - 1;
            if (!p.whole) {
                store &= p.channels;
            }
            if (kBytes) {
                _mm512_mask_storeu_epi8(to, store, pixels);
            } else {
                _mm512_mask_storeu_epi16(to, static_cast<__mmask32>(store), pixels);
            }
        } else if (stream) {
            _mm512_stream_si512(reinterpret_cast<__m512i*>(to), pixels);
        } else if (p.whole) {
            _mm512_storeu_si512(to, pixels);
        } else if (kBytes) {
            _mm256_mask_storeu_epi8(to, static_cast<__mmask32>(p.channels),
                                    _mm512_castsi512_si256(pixels));
            _mm256_mask_storeu_epi8(to + 32, static_cast<__mmask32>(p.channels),
                                    _mm512_extracti64x4_epi64(pixels, 1));
        } else {
            _mm512_mask_storeu_epi16(to, static_cast<__mmask32>(p.channels), pixels);
        }
    }
}

template <typename T, int Step>
QV2_BAYER_ONE_PASS void TileImageOnePass(const T* source, int rows, int cols, T* destination,
                                         const TileSites& sites, bool opaqueRequested)
{
    constexpr int L = OnePass<T, Step>::kLanes;
    constexpr bool kBytes = OnePass<T, Step>::kBytes;
    const OnePassTables<T, Step> tables = MakeOnePassTables<T, Step>(sites);
    OnePass<T, Step> p;
    const uint64_t evenElements = kBytes ? 0x5555555555555555ull : 0x55555555ull;
    for (int i = 0; i < 2; ++i) {
        for (int v = 0; v < Step; ++v) {
            p.index[i][v] = _mm512_load_si512(tables.index[i][v]);
        }
        p.greenCol[i] = tables.greenCol[i];
        p.meanSlot[i] = tables.greenCol[1 - i] == 0 ? evenElements : evenElements << 1;
    }
    p.channels = Step == 4 ? (kBytes ? 0x7777777777777777ull : 0x77777777ull)
                           : (kBytes ? ~0ull : 0xFFFFFFFFull);
    p.opaque = Step == 4 && kBytes && opaqueRequested;
    p.whole = Step == 3 || p.opaque;
    const bool large = PixelIndex(rows, 0, cols) * Step * sizeof(T) > kStreamBytes;
    const size_t rowPixels = static_cast<size_t>(cols);
    for (int y = 0; y < rows; y += 2) {
        const T* row[2] = {source + PixelIndex(y, 0, cols), source + PixelIndex(y + 1, 0, cols)};
        for (int i = 0; i < 2; ++i) {
            T* out = destination + (static_cast<size_t>(y) + i) * rowPixels * Step;
            // The pixels before the first cache line, under masks; every
            // whole block after them starts on a line.
            const int head = AlignedHead<T, Step>(out, cols);
            for (int x = 0; x < head; x += L) {
                OnePassBlock<T, Step, true>(p, row[0] + x, row[1] + x, i, std::min(L, head - x),
                                            out + static_cast<size_t>(x) * Step, false);
            }
            const bool stream =
                p.whole && large &&
                (reinterpret_cast<uintptr_t>(out + static_cast<size_t>(head) * Step) & 63) == 0;
            int x = head;
            for (; x + L <= cols; x += L) {
                OnePassBlock<T, Step, false>(p, row[0] + x, row[1] + x, i, L,
                                             out + static_cast<size_t>(x) * Step, stream);
            }
            if (x < cols) {
                OnePassBlock<T, Step, true>(p, row[0] + x, row[1] + x, i, cols - x,
                                            out + static_cast<size_t>(x) * Step, false);
            }
        }
    }
    _mm_sfence();
}
#pragma GCC diagnostic pop

template <typename In, typename Out, int Step, int Tile>
void TileImage(const In* source, int rows, int cols, Out* destination, bool opaque)
{
    if constexpr (sizeof(In) == sizeof(Out)) {
        if (sizeof(In) == 1 ? HasByteAvx512() : HasAvx512()) {
            TileImageOnePass<In, Step>(source, rows, cols, destination, SitesOf(Tile), opaque);
            return;
        }
    }
    const auto chunkRows = HasAvx512() ? TileChunkAvx512<In, Out, Tile>
                           : HasAvx2() ? TileChunkAvx2<In, Out, Tile>
                                       : TileChunkPortable<In, Out, Tile>;
    TileChunk<Out> c;
    for (int y = 0; y < rows; y += 2) {
        const In* row0 = source + PixelIndex(y, 0, cols);
        Out* out0 = destination + PixelIndex(y, 0, cols) * Step;
        Out* out1 = out0 + static_cast<size_t>(cols) * Step;
        for (int x = 0; x < cols; x += kChunk) {
            const int n = std::min(kChunk, cols - x);
            chunkRows(row0 + x, row0 + cols + x, n, c);
            PackRow(c.blue, c.green0, c.red, out0 + static_cast<size_t>(x) * Step, n, Step, opaque);
            PackRow(c.blue, c.green1, c.red, out1 + static_cast<size_t>(x) * Step, n, Step, opaque);
        }
    }
}

template <typename In, typename Out, int Step>
int TileReplicationKernel(const In* source, int rows, int cols, Out* destination, int tile,
                          bool opaque)
{
    if (const int refused = CheckWholeTileImage(source, rows, cols, destination, tile);
        refused != kProceed) {
        return refused;
    }
    switch (tile) {
    case 0:
        TileImage<In, Out, Step, 0>(source, rows, cols, destination, opaque);
        break;
    case 1:
        TileImage<In, Out, Step, 1>(source, rows, cols, destination, opaque);
        break;
    case 2:
        TileImage<In, Out, Step, 2>(source, rows, cols, destination, opaque);
        break;
    default:
        TileImage<In, Out, Step, 3>(source, rows, cols, destination, opaque);
        break;
    }
    return kBayerSuccess;
}

}  // namespace

QV2_BAYER_KERNELS(TileReplication, TileReplicationKernel, kTileReplicationKernels, false)

}  // namespace bayer

int BayerToColorTileReplication(int inputDepth, const void* source, int rows, int cols,
                                int outputType, void* destination, int tile)
{
    return bayer::RunAlgorithmEntry(bayer::kTileReplicationKernels, inputDepth, source, rows, cols,
                                    outputType, destination, tile, bayer::FourthChannel::Kept);
}

}  // namespace Quilvex2
