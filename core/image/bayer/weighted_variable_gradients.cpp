// Weighted variable gradients: every interior pixel measures eight
// directional gradients (north, south, east, west and the diagonals) in its
// 5 x 5 neighbourhood, keeps the directions whose gradient lies below a
// threshold set from the smallest and the largest one, and adds to its own
// sample the weighted mean difference between each missing colour and its
// own colour along those directions. The four outermost rows and columns on
// each side take the tile fill.
#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "core/image/bayer/bayer_kernel_support.h"
#include "core/image/bayer/row_packer.h"
#include "core/image/bayer/shared_plane.h"

namespace Quilvex2 {
namespace bayer {
namespace {

constexpr int kChunk = 512;  // pixels per chunk of a row (even)
constexpr int kHalf = kChunk / 2;
constexpr int kLanes = 16;  // pixels of one column parity computed together

// Sixteen pixels' values. The per-pixel arithmetic below is written once on
// these vectors, which the compiler maps to the widest registers of its target.
typedef int32_t Lanes32 __attribute__((vector_size(64)));
typedef double LanesDouble __attribute__((vector_size(128)));

enum Direction { kNorth, kSouth, kEast, kWest, kNorthEast, kSouthWest, kSouthEast, kNorthWest };

// The five rows around an image row, split into even and odd columns and
// widened, so that the neighbourhood of every pixel of one column parity is
// a set of contiguous loads: column x0 - 2 + 2j + t lies in half[t & 1] at
// index j + (t >> 1). The tail beyond the chunk is zero, for the unused lanes.
struct Rows5 {
    alignas(64) int32_t half[2][5][kHalf + 4 + kLanes];
};

// The neighbourhood of pixels x0 + 2i + Parity, i = i0 .. i0 + 15.
template <int Parity> struct Window {
    const Rows5& r;
    int i0;
    QV2_BAYER_ALWAYS_INLINE Lanes32 P(int dy, int dx) const
    {
        const int t = Parity + dx + 2;
        Lanes32 v;
        __builtin_memcpy(&v, &r.half[t & 1][dy + 2][i0 + (t >> 1)], sizeof(v));
        return v;
    }
    QV2_BAYER_ALWAYS_INLINE Lanes32 D(int y0, int x0, int y1, int x1) const
    {
        const Lanes32 d = P(y0, x0) - P(y1, x1);
        return d < 0 ? -d : d;
    }
};

// The four straight gradients, the same at every site, scaled by 128.
template <int Parity>
QV2_BAYER_ALWAYS_INLINE void StraightGradients(const Window<Parity>& n, Lanes32* g)
{
    const Lanes32 ns = n.D(-1, 0, 1, 0), ew = n.D(0, -1, 0, 1);
    g[kNorth] = 128 * (2 * n.D(-2, 0, 0, 0) + 2 * ns + n.D(-1, -1, 1, -1) + n.D(-1, 1, 1, 1) +
                       n.D(-2, -1, 0, -1) + n.D(-2, 1, 0, 1));
    g[kSouth] = 128 * (2 * n.D(2, 0, 0, 0) + 2 * ns + n.D(1, -1, -1, -1) + n.D(1, 1, -1, 1) +
                       n.D(2, -1, 0, -1) + n.D(2, 1, 0, 1));
    g[kEast] = 128 * (2 * n.D(0, 2, 0, 0) + 2 * ew + n.D(-1, 1, -1, -1) + n.D(1, 1, 1, -1) +
                      n.D(-1, 2, -1, 0) + n.D(1, 2, 1, 0));
    g[kWest] = 128 * (2 * n.D(0, -2, 0, 0) + 2 * ew + n.D(-1, -1, -1, 1) + n.D(1, -1, 1, 1) +
                      n.D(-1, -2, -1, 0) + n.D(1, -2, 1, 0));
}

// Threshold T = (2 min + max) / 2 of the eight gradients, and the weights
// T - g of the directions below it (0 for the rest, also for g = T); returns
// their sum, 0 exactly when every gradient is 0.
QV2_BAYER_ALWAYS_INLINE Lanes32 Weights(const Lanes32* g, Lanes32* w)
{
    Lanes32 lo = g[0], hi = g[0];
    for (int d = 1; d < 8; ++d) {
        lo = g[d] < lo ? g[d] : lo;
        hi = g[d] > hi ? g[d] : hi;
    }
    const Lanes32 threshold = (2 * lo + hi) >> 1;
    Lanes32 sum = {};
    for (int d = 0; d < 8; ++d) {
        w[d] = g[d] < threshold ? threshold - g[d] : 0;
        sum += w[d];
    }
    return sum;
}

// The weights of the eight directions, also in the accumulator type W.
template <typename W> struct Weighted {
    const Lanes32* w;
    W wide[8];
    explicit Weighted(const Lanes32* weights) : w(weights)
    {
        for (int d = 0; d < 8; ++d) {
            wide[d] = __builtin_convertvector(w[d], W);
        }
    }
};

// A sum of terms w x (sum of n samples) / n, each rounded down, in the
// accumulator type W. For 8-bit samples every term and sum fits 32 bits. For
// 16-bit samples they reach 2^45 and are kept in double precision, exactly:
// products are exact below 2^53, and the remainders that the rounding drops
// (the products modulo n, taken from the factors' low bits) are summed apart
// and taken off once per n, which leaves a multiple of n to divide.
template <typename W> class TermSum {
public:
    explicit TermSum(const Weighted<W>& weights) : k_(weights) {}

    template <int N> QV2_BAYER_ALWAYS_INLINE TermSum& Add(int direction, Lanes32 samples)
    {
        const Lanes32 w = k_.w[direction];
        if constexpr (std::is_same<W, Lanes32>::value) {
            sum_[0] += (w * samples) >> (N == 4 ? 2 : (N == 2 ? 1 : 0));
        } else {
            const W product = k_.wide[direction] * __builtin_convertvector(samples, W);
            if (N == 1) {
                sum_[0] += product;
            } else if (N == 2) {
                sum_[1] += product;
                remainder_[0] += w & samples & 1;
            } else {
                sum_[2] += product;
                remainder_[1] += ((w & 3) * (samples & 3)) & 3;
            }
        }
        return *this;
    }

    QV2_BAYER_ALWAYS_INLINE W Total() const
    {
        if constexpr (std::is_same<W, Lanes32>::value) {
            return sum_[0];
        } else {
            return sum_[0] + (sum_[1] - __builtin_convertvector(remainder_[0], W)) * 0.5 +
                   (sum_[2] - __builtin_convertvector(remainder_[1], W)) * 0.25;
        }
    }

private:
    const Weighted<W>& k_;
    W sum_[3] = {};              // terms divided by 1, 2 and 4
    Lanes32 remainder_[2] = {};  // dropped by the halves and the quarters
};

// c + numerator / wsum, the division rounding towards zero, and the fallback
// where wsum is 0. In double precision the quotient of integers below 2^53
// never rounds across an integer, so truncating it gives the integer
// quotient exactly.
template <typename W>
QV2_BAYER_ALWAYS_INLINE Lanes32 AddQuotient(Lanes32 c, W numerator, Lanes32 wsum, Lanes32 fallback)
{
    const Lanes32 flat = wsum == 0;
    const Lanes32 divisor = flat ? 1 : wsum;
    const LanesDouble q = __builtin_convertvector(numerator, LanesDouble) /
                          __builtin_convertvector(divisor, LanesDouble);
    const Lanes32 value = c + __builtin_convertvector(q, Lanes32);
    return flat ? fallback : value;
}

// Green sites: the colour above and below and the colour left and right.
template <typename W, int Parity>
QV2_BAYER_ALWAYS_INLINE void GreenSite(const Window<Parity>& n, Lanes32& vertical,
                                       Lanes32& horizontal)
{
    Lanes32 g[8], w[8];
    StraightGradients(n, g);
    g[kNorthEast] =
        181 * (n.D(-1, 2, 1, 0) + n.D(-2, 1, 0, -1) + n.D(-2, 2, 0, 0) + n.D(-1, 1, 1, -1));
    g[kSouthWest] =
        181 * (n.D(1, -2, -1, 0) + n.D(2, -1, 0, 1) + n.D(2, -2, 0, 0) + n.D(1, -1, -1, 1));
    g[kSouthEast] =
        181 * (n.D(1, 2, -1, 0) + n.D(2, 1, 0, -1) + n.D(2, 2, 0, 0) + n.D(1, 1, -1, -1));
    g[kNorthWest] =
        181 * (n.D(-1, -2, 1, 0) + n.D(-2, -1, 0, 1) + n.D(-2, -2, 0, 0) + n.D(-1, -1, 1, 1));
    const Lanes32 wsum = Weights(g, w);
    const Weighted<W> weights(w);
    auto p = [&](int dy, int dx) { return n.P(dy, dx); };
    const Lanes32 c = p(0, 0);
    const Lanes32 up = p(-1, 0), down = p(1, 0), left = p(0, -1), right = p(0, 1);
    TermSum<W> sv(weights);
    sv.template Add<1>(kNorth, up)
        .template Add<1>(kSouth, down)
        .template Add<4>(kEast, up + down + p(-1, 2) + p(1, 2))
        .template Add<4>(kWest, up + down + p(-1, -2) + p(1, -2))
        .template Add<2>(kNorthEast, up + p(-1, 2))
        .template Add<2>(kSouthWest, down + p(1, -2))
        .template Add<2>(kSouthEast, down + p(1, 2))
        .template Add<2>(kNorthWest, up + p(-1, -2));
    TermSum<W> sh(weights);
    sh.template Add<4>(kNorth, left + right + p(-2, -1) + p(-2, 1))
        .template Add<4>(kSouth, left + right + p(2, -1) + p(2, 1))
        .template Add<1>(kEast, right)
        .template Add<1>(kWest, left)
        .template Add<2>(kNorthEast, right + p(-2, 1))
        .template Add<2>(kSouthWest, left + p(2, -1))
        .template Add<2>(kSouthEast, right + p(2, 1))
        .template Add<2>(kNorthWest, left + p(-2, -1));
    TermSum<W> sg(weights);
    sg.template Add<2>(kNorth, c + p(-2, 0))
        .template Add<2>(kSouth, c + p(2, 0))
        .template Add<2>(kEast, c + p(0, 2))
        .template Add<2>(kWest, c + p(0, -2))
        .template Add<1>(kNorthEast, p(-1, 1))
        .template Add<1>(kSouthWest, p(1, -1))
        .template Add<1>(kSouthEast, p(1, 1))
        .template Add<1>(kNorthWest, p(-1, -1));
    vertical = AddQuotient<W>(c, sv.Total() - sg.Total(), wsum, up);
    horizontal = AddQuotient<W>(c, sh.Total() - sg.Total(), wsum, left);
}

// Red or blue sites: green and the colour of the diagonal neighbours.
template <typename W, int Parity>
QV2_BAYER_ALWAYS_INLINE void RedOrBlueSite(const Window<Parity>& n, Lanes32& green,
                                           Lanes32& opposite)
{
    Lanes32 g[8], w[8];
    StraightGradients(n, g);
    const Lanes32 nw = n.D(-1, 0, 0, -1), se = n.D(1, 0, 0, 1);
    const Lanes32 lr = n.D(0, 1, 0, -1);
    g[kNorthEast] = 181 * (n.D(-2, 2, 0, 0) + n.D(-1, 1, 1, -1) + nw + se + n.D(-2, 1, 1, 0) +
                           n.D(-1, 2, 0, 1));
    g[kSouthWest] = 181 * (n.D(2, -2, 0, 0) + n.D(1, -1, -1, 1) + nw + se + n.D(2, -1, -1, 0) +
                           n.D(1, -2, 0, -1));
    g[kSouthEast] = 181 * (n.D(2, 2, 0, 0) + n.D(1, 1, -1, -1) + n.D(0, 1, -1, 0) + lr +
                           n.D(2, 1, 1, 0) + n.D(1, 2, 0, 1));
    g[kNorthWest] = 181 * (n.D(-2, -2, 0, 0) + n.D(-1, -1, 1, 1) + n.D(0, -1, 1, 0) + lr +
                           n.D(-2, -1, -1, 0) + n.D(-1, -2, 0, -1));
    const Lanes32 wsum = Weights(g, w);
    const Weighted<W> weights(w);
    auto p = [&](int dy, int dx) { return n.P(dy, dx); };
    const Lanes32 c = p(0, 0);
    const Lanes32 up = p(-1, 0), down = p(1, 0), left = p(0, -1), right = p(0, 1);
    const Lanes32 ul = p(-1, -1), ur = p(-1, 1), dl = p(1, -1), dr = p(1, 1);
    TermSum<W> so(weights);
    so.template Add<2>(kNorth, c + p(-2, 0))
        .template Add<2>(kSouth, c + p(2, 0))
        .template Add<2>(kEast, c + p(0, 2))
        .template Add<2>(kWest, c + p(0, -2))
        .template Add<2>(kNorthEast, c + p(-2, 2))
        .template Add<2>(kSouthWest, c + p(2, -2))
        .template Add<2>(kSouthEast, c + p(2, 2))
        .template Add<2>(kNorthWest, c + p(-2, -2));
    TermSum<W> sg(weights);
    sg.template Add<1>(kNorth, up)
        .template Add<1>(kSouth, down)
        .template Add<1>(kEast, right)
        .template Add<1>(kWest, left)
        .template Add<4>(kNorthEast, up + right + p(-2, 1) + p(-1, 2))
        .template Add<4>(kSouthWest, down + left + p(2, -1) + p(1, -2))
        .template Add<4>(kSouthEast, down + right + p(2, 1) + p(1, 2))
        .template Add<4>(kNorthWest, up + left + p(-2, -1) + p(-1, -2));
    TermSum<W> sx(weights);
    sx.template Add<2>(kNorth, ul + ur)
        .template Add<2>(kSouth, dl + dr)
        .template Add<2>(kEast, ur + dr)
        .template Add<2>(kWest, ul + dl)
        .template Add<1>(kNorthEast, ur)
        .template Add<1>(kSouthWest, dl)
        .template Add<1>(kSouthEast, dr)
        .template Add<1>(kNorthWest, ul);
    green = AddQuotient<W>(c, sg.Total() - so.Total(), wsum, up);
    opposite = AddQuotient<W>(c, sx.Total() - so.Total(), wsum, ul);
}

template <typename Out> using RowChunk = ChannelRows<Out, kChunk>;

// Sixteen results limited to the sample range and written as output channels.
template <typename In, typename Out> QV2_BAYER_ALWAYS_INLINE void StoreClamped(Lanes32 v, Out* out)
{
    using D = Depth<In, Out>;
    v = v < 0 ? 0 : v;
    v = v > D::kMax ? D::kMax : v;
    v >>= D::kShift;
    for (int k = 0; k < kLanes; ++k) {
        out[k] = static_cast<Out>(v[k]);
    }
}

// Pixels of one column parity in x0 .. hi - 1, stored at index i for pixel
// x0 + 2i + Parity: at a green site (SiteIsGreen) the colour above and below
// into `a` and the colour left and right into `b`; at a red or blue site
// green into `a` and the opposite colour into `b`.
template <typename In, typename Out, int Parity, bool SiteIsGreen>
QV2_BAYER_ALWAYS_INLINE void SiteRun(const Rows5& rows, int x0, int hi, Out* a, Out* b)
{
    using W = typename std::conditional<sizeof(In) == 2, LanesDouble, Lanes32>::type;
    const int count = (hi - x0 - Parity + 1) >> 1;  // pixels x0 + 2i + Parity < hi
    for (int i0 = 0; i0 < count; i0 += kLanes) {
        const Window<Parity> n{rows, i0};
        Lanes32 va, vb;
        if (SiteIsGreen) {
            GreenSite<W>(n, va, vb);
        } else {
            RedOrBlueSite<W>(n, va, vb);
        }
        // All sixteen lanes are stored; the rows have room for them.
        StoreClamped<In, Out>(va, a + i0);
        StoreClamped<In, Out>(vb, b + i0);
    }
}

struct RowPlan {
    int x0, hi;       // the chunk's first pixel and the end of its interior pixels
    int greenParity;  // column parity of the green sites
    bool redRow;      // the row holds red samples
};

template <typename In, typename Out>
QV2_BAYER_ALWAYS_INLINE void InteriorChunk(const In* source, int cols, int y, const RowPlan& plan,
                                           RowChunk<Out>& c)
{
    using D = Depth<In, Out>;
    Rows5 rows;
    // Columns x0 - 2 .. hi + 1, as pairs from x0 - 2; zeros after them.
    const int pairs = (plan.hi + 2 - (plan.x0 - 2) + 1) / 2;
    for (int dy = 0; dy < 5; ++dy) {
        const In* __restrict row = source + PixelIndex(y + dy - 2, plan.x0 - 2, cols);
        for (int j = 0; j < pairs; ++j) {
            rows.half[0][dy][j] = row[2 * j];
            rows.half[1][dy][j] = row[2 * j + 1];
        }
        for (int j = pairs; j < kHalf + 4 + kLanes; ++j) {
            rows.half[0][dy][j] = rows.half[1][dy][j] = 0;
        }
    }
    alignas(64) Out greenA[kHalf + kLanes], greenB[kHalf + kLanes];
    alignas(64) Out chromaA[kHalf + kLanes], chromaB[kHalf + kLanes];
    if (plan.greenParity == 0) {
        SiteRun<In, Out, 0, true>(rows, plan.x0, plan.hi, greenA, greenB);
        SiteRun<In, Out, 1, false>(rows, plan.x0, plan.hi, chromaA, chromaB);
    } else {
        SiteRun<In, Out, 1, true>(rows, plan.x0, plan.hi, greenA, greenB);
        SiteRun<In, Out, 0, false>(rows, plan.x0, plan.hi, chromaA, chromaB);
    }
    // In the red row the colour above and below a green site is blue, the
    // colour left and right of it red.
    Out* __restrict rowColour = plan.redRow ? c.red : c.blue;
    Out* __restrict otherColour = plan.redRow ? c.blue : c.red;
    const In* __restrict own = source + PixelIndex(y, 0, cols);
    // Green sites, then red or blue sites: x = x0 + 2i + parity.
    const int n = plan.hi - plan.x0;
    const int g0 = plan.greenParity, c0 = 1 - plan.greenParity;
#pragma GCC ivdep
    for (int k = g0, i = 0; k < n; k += 2, ++i) {
        c.green[k] = D::Copy(own[plan.x0 + k]);
        rowColour[k] = greenB[i];
        otherColour[k] = greenA[i];
    }
#pragma GCC ivdep
    for (int k = c0, i = 0; k < n; k += 2, ++i) {
        c.green[k] = chromaA[i];
        rowColour[k] = D::Copy(own[plan.x0 + k]);
        otherColour[k] = chromaB[i];
    }
}

template <typename In, typename Out>
void InteriorChunkPortable(const In* source, int cols, int y, const RowPlan& plan, RowChunk<Out>& c)
{
    InteriorChunk(source, cols, y, plan, c);
}

template <typename In, typename Out>
QV2_BAYER_AVX512 void InteriorChunkAvx512(const In* source, int cols, int y, const RowPlan& plan,
                                          RowChunk<Out>& c)
{
    InteriorChunk(source, cols, y, plan, c);
}

template <typename In, typename Out>
QV2_BAYER_AVX2 void InteriorChunkAvx2(const In* source, int cols, int y, const RowPlan& plan,
                                      RowChunk<Out>& c)
{
    InteriorChunk(source, cols, y, plan, c);
}

// Pixels 4 .. rows-5 x 4 .. cols-5; everything else is the frame.
template <typename In, typename Out, int Step>
void InteriorPass(const In* source, int rows, int cols, Out* destination, int tile, bool opaque)
{
    const auto chunk = HasAvx512() ? InteriorChunkAvx512<In, Out>
                       : HasAvx2() ? InteriorChunkAvx2<In, Out>
                                   : InteriorChunkPortable<In, Out>;
    const TileSites sites = SitesOf(tile);
    RowChunk<Out> c;
    for (int y = 4; y <= rows - 5; ++y) {
        const int greenParity = sites.greenOnDiagonal ? (y & 1) : 1 - (y & 1);
        const bool redRow = (y & 1) == sites.redRow;
        Out* out = destination + PixelIndex(y, 0, cols) * Step;
        for (int x0 = 4; x0 <= cols - 5; x0 += kChunk) {
            const int hi = std::min(x0 + kChunk, cols - 4);
            const RowPlan plan{x0, hi, greenParity, redRow};
            chunk(source, cols, y, plan, c);
            PackRow(c.blue, c.green, c.red, out + static_cast<size_t>(x0) * Step, hi - x0, Step,
                    opaque);
        }
    }
}

// The tile fill of the four outermost rows and columns on each side.
template <typename In, typename Out, int Step>
void FramePass(const In* source, int rows, int cols, Out* destination, int tile, bool opaque)
{
    const TileSites sites = SitesOf(tile);
    for (int y = 0; y < rows; y += 2) {
        const bool frameRow = y < 4 || y >= rows - 4;
        for (int x = 0; x < cols; x += 2) {
            if (frameRow || x < 4 || x >= cols - 4) {
                FillTile<In, Out, Step>(source, cols, destination, y, x, sites, opaque);
            }
            if (!frameRow && x == 2 && cols - 4 > 4) {
                x = cols - 6;  // skip to the last two tiles of the row
            }
        }
    }
}

template <typename In, typename Out, int Step>
int WeightedVariableGradientsKernel(const In* source, int rows, int cols, Out* destination,
                                    int tile, bool opaque)
{
    if (const int refused = CheckWholeTileImage(source, rows, cols, destination, tile);
        refused != kProceed) {
        return refused;
    }
    const size_t count = PixelIndex(rows, 0, cols);
    const PlaneRef<In> sourcePlane(count, source);
    const PlaneRef<Out> destinationPlane(count, destination);
    InteriorPass<In, Out, Step>(sourcePlane.data(), rows, cols, destinationPlane.data(), tile,
                                opaque);
    FramePass<In, Out, Step>(source, rows, cols, destination, tile, opaque);
    return kBayerSuccess;
}

}  // namespace

QV2_BAYER_KERNELS(WeightedVariableGradients, WeightedVariableGradientsKernel,
                  kWeightedVariableGradientsKernels, false)

}  // namespace bayer

int BayerToColorWeightedVariableGradients(int inputDepth, const void* source, int rows, int cols,
                                          int outputType, void* destination, int tile)
{
    return bayer::RunAlgorithmEntry(bayer::kWeightedVariableGradientsKernels, inputDepth, source,
                                    rows, cols, outputType, destination, tile,
                                    bayer::FourthChannel::Kept);
}

}  // namespace Quilvex2
