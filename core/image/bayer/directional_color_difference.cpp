// Directional colour difference, in fixed point with four fractional bits.
// Green at every red and blue site is estimated along the row and along the
// column; weighted sums of colour-difference gradients then keep one of the
// two estimates or their mean. Red and blue at green sites follow from colour
// differences to green, and the chroma missing at a red or blue site from the
// red-blue difference along the chosen direction.
#include <algorithm>
#include <cstdlib>
#include <type_traits>
#include <vector>

#include "core/image/bayer/bayer_kernel_support.h"
#include "core/image/bayer/row_packer.h"
#include "core/image/bayer/shared_plane.h"

namespace Quilvex2 {
namespace bayer {
namespace {

constexpr uint8_t kVertical = 0;
constexpr uint8_t kHorizontal = 1;
constexpr uint8_t kBoth = 2;

// Index i of a line of n, reflected about the edge sample without repeating it.
inline int Reflect(int i, int n)
{
    return i < 0 ? -i : (i >= n ? 2 * (n - 1) - i : i);
}

// The colour-difference gradients keep their full value: for 16-bit samples
// they need 32 bits, for 8-bit samples 16 bits are enough (gradient <= 12240).
template <typename In>
using Gradient = typename std::conditional<sizeof(In) == 2, int32_t, int16_t>::type;

#define QV2_DCD_STEP QV2_BAYER_ALWAYS_INLINE

// Output rows are made in bands. Every value of a row depends only on rows at
// most eight away (the chroma on step 6 at +-1, which reads the greens at
// +-1, decided from gradients at +-2 of column estimates two rows further
// down), so a band computed in a window of eight more rows on each side
// holds the values of the whole image, while the working planes stay small
// enough for the caches.
constexpr int kBandRows = 96;
constexpr int kMarginRows = 8;

// The working planes and steps of one call. Every step is a row-major pass;
// the bulk of each row runs in a loop without branches, which the compiler
// vectorises, and the few border positions are handled one by one. Rows are
// image rows throughout; the planes hold the window's rows only, and each
// step covers the window's rows whose inputs the earlier steps have made.
// The row loops read and write distinct planes, or distinct sites of one
// plane, which the compiler is told (ivdep) since it cannot see it; each
// step copies the sizes into locals, so that no store reloads a loop bound.
template <typename In> class DirectionalColorDifference {
public:
    DirectionalColorDifference(const In* source, int rows, int cols, int tile)
        : s_(source), rows_(rows), cols_(cols), tile_(tile),
          windowRows_(std::min(rows, kBandRows + 2 * kMarginRows)),
          count_(PixelIndex(windowRows_, 0, cols)), dir_(count_), gh_(count_), gv_(count_),
          ce_(count_), kh_(count_), kv_(count_)
    {}

    template <typename Out, int Step> QV2_DCD_STEP void Run(Out* destination, bool opaque)
    {
        for (int band = 0; band < rows_; band += kBandRows) {
            const int bandEnd = std::min(rows_, band + kBandRows);
            w0_ = std::max(0, band - kMarginRows);
            w1_ = std::min(rows_, bandEnd + kMarginRows);
            co_ = nullptr;
            EstimateGreen();
            Gradients();
            DecideDirections();
            FinalGreen();
            OwnChroma();
            InnerGreenChroma();
            EdgeRowChroma();
            EdgeColumnChroma();
            InnerChromaChroma();
            Output<Out, Step>(destination, band, bandEnd, opaque);
        }
    }

private:
    // Planes are indexed by image row within the window.
    size_t At(int y, int x) const { return PixelIndex(y - w0_, x, cols_); }
    int S(int y, int x) const { return s_[PixelIndex(y, x, cols_)]; }
    const In* SourceRow(int y) const { return s_ + PixelIndex(y, 0, cols_); }
    bool Green(int y, int x) const { return IsGreen(tile_, y, x); }
    // Column parity of the green sites of row y.
    int GreenParity(int y) const { return SitesOf(tile_).greenOnDiagonal ? (y & 1) : 1 - (y & 1); }
    // The chroma plane whose sites lie on columns of the parity of x.
    int32_t* ChromaOfColumn(int x) const { return (x & 1) ? co_ : ce_.data(); }
    template <typename T> T* Row(const PlaneRef<T>& plane, int y) const
    {
        return plane.data() + At(y, 0);
    }
    int32_t* Row(int32_t* plane, int y) const { return plane + At(y, 0); }
    bool InWindow(int y) const { return y >= w0_ && y < w1_; }

    // The rows that step 6 fills: inner rows whose neighbours lie in the window.
    int GreenChromaFirst() const { return std::max(1, w0_ + 1); }
    int GreenChromaLast() const { return std::min(rows_ - 2, w1_ - 2); }
    // A row whose green sites hold both chroma after steps 6 and 7.
    bool HasGreenChroma(int y) const
    {
        if (y == 0 || y == rows_ - 1) {
            return InWindow(y) && InWindow(y == 0 ? 1 : rows_ - 2) &&
                   (y == 0 ? 1 : rows_ - 2) >= GreenChromaFirst() &&
                   (y == 0 ? 1 : rows_ - 2) <= GreenChromaLast();
        }
        return y >= GreenChromaFirst() && y <= GreenChromaLast();
    }

    // Step 1: green along the row (GH) and along the column (GV).
    QV2_DCD_STEP void EstimateGreen()
    {
        const int cols = cols_, rows = rows_;
        (void)rows;
        for (int y = w0_; y < w1_; ++y) {
            const In* __restrict s0 = SourceRow(y);
            const In* __restrict up1 = SourceRow(Reflect(y - 1, rows));
            const In* __restrict up2 = SourceRow(Reflect(y - 2, rows));
            const In* __restrict down1 = SourceRow(Reflect(y + 1, rows));
            const In* __restrict down2 = SourceRow(Reflect(y + 2, rows));
            int32_t* __restrict gh = Row(gh_, y);
            int32_t* __restrict gv = Row(gv_, y);
            const int greenParity = GreenParity(y);
#pragma GCC ivdep
            for (int x = 2; x < cols - 2; ++x) {
                const int32_t c = s0[x];
                const int32_t h = 8 * (s0[x - 1] + s0[x + 1]) + 8 * c - 4 * (s0[x - 2] + s0[x + 2]);
                const int32_t v = 8 * (up1[x] + down1[x]) + 8 * c - 4 * (up2[x] + down2[x]);
                const bool green = (x & 1) == greenParity;
                gh[x] = green ? 16 * c : h;
                gv[x] = green ? 16 * c : v;
            }
            for (int x : {0, 1, cols - 2, cols - 1}) {
                const int32_t c = s0[x];
                if ((x & 1) == greenParity) {
                    gh[x] = gv[x] = 16 * c;
                    continue;
                }
                gh[x] = 8 * (s0[Reflect(x - 1, cols)] + s0[Reflect(x + 1, cols)]) + 8 * c -
                        4 * (s0[Reflect(x - 2, cols)] + s0[Reflect(x + 2, cols)]);
                gv[x] = 8 * (up1[x] + down1[x]) + 8 * c - 4 * (up2[x] + down2[x]);
            }
        }
    }

    // Step 2: the gradients of the colour differences 16 S - GH and 16 S - GV,
    // two columns to the right (two to the left in the last two columns) and
    // two rows down (two up in the last two rows). A row whose partner row
    // lies outside the window gets no vertical gradient; no decision reads it.
    QV2_DCD_STEP void Gradients()
    {
        const int cols = cols_, rows = rows_;
        (void)rows;
        for (int y = w0_; y < w1_; ++y) {
            const int yv = y <= rows - 3 ? y + 2 : y - 2;
            const In* __restrict s0 = SourceRow(y);
            const int32_t* __restrict gh = Row(gh_, y);
            Gradient<In>* __restrict kh = Row(kh_, y);
            Gradient<In>* __restrict kv = Row(kv_, y);
            if (InWindow(yv)) {
                const In* __restrict s2 = SourceRow(yv);
                const int32_t* __restrict gv = Row(gv_, y);
                const int32_t* __restrict gv2 = Row(gv_, yv);
#pragma GCC ivdep
                for (int x = 0; x < cols; ++x) {
                    const int32_t d = (16 * s0[x] - gv[x]) - (16 * s2[x] - gv2[x]);
                    kv[x] = static_cast<Gradient<In>>(d < 0 ? -d : d);
                }
            } else {
                std::fill(kv, kv + cols, Gradient<In>{0});
            }
#pragma GCC ivdep
            for (int x = 0; x < cols - 2; ++x) {
                const int32_t d = (16 * s0[x] - gh[x]) - (16 * s0[x + 2] - gh[x + 2]);
                kh[x] = static_cast<Gradient<In>>(d < 0 ? -d : d);
            }
            for (int x = cols - 2; x < cols; ++x) {
                const int32_t d = (16 * s0[x] - gh[x]) - (16 * s0[x - 2] - gh[x - 2]);
                kh[x] = static_cast<Gradient<In>>(d < 0 ? -d : d);
            }
        }
    }

    // The window sums at (y, x), with the taps beyond row 1 / rows-2 and
    // column 1 / cols-2 moved to the opposite side; summed in 32 bits, so
    // that high-contrast windows cannot wrap.
    void WindowSums(int y, int x, int32_t& sh, int32_t& sv) const
    {
        const Gradient<In>* kh = kh_.data();
        const Gradient<In>* kv = kv_.data();
        const int up = y == 1 ? 2 : -2;
        const int down = y == rows_ - 2 ? -2 : 2;
        const int left = x == 1 ? 2 : -2;
        const int right = x == cols_ - 2 ? -2 : 2;
        auto KH = [&](int dy, int dx) -> int32_t { return kh[At(y + dy, x + dx)]; };
        auto KV = [&](int dy, int dx) -> int32_t { return kv[At(y + dy, x + dx)]; };
        sh = 3 * KH(0, 0) + 3 * KH(0, left) + KH(up, 0) + KH(up, left) + KH(down, 0) +
             KH(down, left) + KH(-1, -1) + KH(1, -1);
        sv = 3 * KV(0, 0) + 3 * KV(up, 0) + KV(0, left) + KV(up, left) + KV(0, right) +
             KV(up, right) + KV(-1, -1) + KV(-1, 1);
    }

    void Apply(int y, int x, uint8_t direction)
    {
        const size_t i = At(y, x);
        dir_.data()[i] = direction;
        int32_t* gh = gh_.data();
        if (direction == kVertical) {
            gh[i] = gv_.data()[i];
        } else if (direction == kBoth) {
            gh[i] = (gv_.data()[i] + gh[i]) / 2;
        }
    }

    // Whether the gradient rows that the decision of row y reads are in hand:
    // rows y-2 .. y+2, or y .. y+2 in row 1 and y-2 .. y in row rows-2, and
    // the vertical gradients of the lowest of them.
    bool Decidable(int y) const
    {
        const int lo = y == 1 ? y : y - 2;
        const int hi = y == rows_ - 2 ? y : y + 2;
        const int kvLast = w1_ == rows_ ? rows_ - 1 : w1_ - 3;
        return lo >= w0_ && hi <= kvLast;
    }

    // Step 3: the direction at every position but the border and the four
    // positions next to the corners, which get none; their green stays the
    // row estimate, and so does the direction their chroma uses.
    QV2_DCD_STEP void DecideDirections()
    {
        const int cols = cols_, rows = rows_;
        (void)rows;
        std::fill(dir_.data(), dir_.data() + count_, kHorizontal);
        int32_t sh, sv;
        // Rows 1 and rows-2, and columns 1 and cols-2: two-way decisions.
        for (int y : {1, rows - 2}) {
            if (!InWindow(y) || !Decidable(y)) {
                continue;
            }
            for (int x = 2; x <= cols - 3; ++x) {
                WindowSums(y, x, sh, sv);
                Apply(y, x, sh < sv ? kHorizontal : kVertical);
            }
        }
        const ptrdiff_t c = cols;
        for (int y = std::max(2, w0_); y <= std::min(rows - 3, w1_ - 1); ++y) {
            if (!Decidable(y)) {
                continue;
            }
            for (int x : {1, cols - 2}) {
                WindowSums(y, x, sh, sv);
                Apply(y, x, sh < sv ? kHorizontal : kVertical);
            }
            // The inner positions: three-way decisions, no tap moved.
            const Gradient<In>* __restrict kh = Row(kh_, y);
            const Gradient<In>* __restrict kv = Row(kv_, y);
            const int32_t* __restrict gv = Row(gv_, y);
            int32_t* __restrict gh = Row(gh_, y);
            uint8_t* __restrict dir = Row(dir_, y);
#pragma GCC ivdep
            for (int x = 2; x <= cols - 3; ++x) {
                const int32_t h = 3 * kh[x] + 3 * kh[x - 2] + kh[x - 2 * c] + kh[x - 2 * c - 2] +
                                  kh[x + 2 * c] + kh[x + 2 * c - 2] + kh[x - c - 1] + kh[x + c - 1];
                const int32_t v = 3 * kv[x] + 3 * kv[x - 2 * c] + kv[x - 2] + kv[x - 2 * c - 2] +
                                  kv[x + 2] + kv[x - 2 * c + 2] + kv[x - c - 1] + kv[x - c + 1];
                const bool horizontal = 2 * h < v;
                const bool vertical = !horizontal && 2 * v < h;
                const int32_t both = (gv[x] + gh[x]) / 2;
                dir[x] = horizontal ? kHorizontal : (vertical ? kVertical : kBoth);
                gh[x] = horizontal ? gh[x] : (vertical ? gv[x] : both);
            }
        }
    }

    // Step 4: the side columns take the column estimate.
    QV2_DCD_STEP void FinalGreen()
    {
        const int cols = cols_, rows = rows_;
        (void)rows;
        for (int y = w0_; y < w1_; ++y) {
            Row(gh_, y)[0] = Row(gv_, y)[0];
            Row(gh_, y)[cols - 1] = Row(gv_, y)[cols - 1];
        }
        // From here on the column estimate is no longer read: its storage
        // holds the odd-column chroma.
        co_ = gv_.data();
    }

    // Step 5: every red and blue site holds its own sample in its plane.
    QV2_DCD_STEP void OwnChroma()
    {
        const int cols = cols_, rows = rows_;
        (void)rows;
        for (int y = w0_; y < w1_; ++y) {
            const int chroma = 1 - GreenParity(y);
            const In* __restrict s0 = SourceRow(y);
            int32_t* __restrict plane = Row(ChromaOfColumn(chroma), y);
#pragma GCC ivdep
            for (int x = chroma; x < cols; x += 2) {
                plane[x] = 16 * s0[x];
            }
        }
    }

    int32_t G(int y, int x) const
    {
        return gh_.data()[At(y, x)];
    }

    // p = G(p) + P(q) - G(q): chroma plane P at (y, x) from the neighbour (qy, qx).
    void FromNeighbour(int32_t* plane, int y, int x, int qy, int qx)
    {
        plane[At(y, x)] = G(y, x) + plane[At(qy, qx)] - G(qy, qx);
    }

    // Step 6: both chroma at the inner green sites, from their neighbours'
    // colour differences: the row chroma from left and right, the column
    // chroma from above and below.
    QV2_DCD_STEP void InnerGreenChroma()
    {
        const int cols = cols_, rows = rows_;
        (void)rows;
        const ptrdiff_t c = cols;
        for (int y = GreenChromaFirst(); y <= GreenChromaLast(); ++y) {
            const int greenParity = GreenParity(y);
            int32_t* __restrict rowPlane = Row(ChromaOfColumn(greenParity + 1), y);
            int32_t* __restrict columnPlane = Row(ChromaOfColumn(greenParity), y);
            const int32_t* __restrict g = Row(gh_, y);
            const int first = greenParity == 0 ? 2 : 1;
#pragma GCC ivdep
            for (int x = first; x <= cols - 2; x += 2) {
                rowPlane[x] = (rowPlane[x - 1] + rowPlane[x + 1] - g[x - 1] - g[x + 1]) / 2 + g[x];
                columnPlane[x] =
                    (columnPlane[x - c] + columnPlane[x + c] - g[x - c] - g[x + c]) / 2 + g[x];
            }
        }
    }

    // Step 7: rows 0 and rows-1, columns 1 .. cols-2.
    void EdgeRowChroma()
    {
        const int edges[2][2] = {{0, 1}, {rows_ - 1, rows_ - 2}};  // row, inward row
        for (const auto& edge : edges) {
            const int y = edge[0], inward = edge[1];
            if (!HasGreenChroma(y)) {
                continue;
            }
            for (int x = 1; x <= cols_ - 2; ++x) {
                if (!Green(y, x)) {
                    FromNeighbour(ChromaOfColumn(x + 1), y, x, inward, x);
                } else {
                    FromNeighbour(ChromaOfColumn(x), y, x, inward, x);
                    FromNeighbour(ChromaOfColumn(x + 1), y, x, y, (x & 1) ? x - 1 : x + 1);
                }
            }
        }
    }

    // Step 8: columns 0 and cols-1, after step 7, in the rows whose green
    // sites hold both chroma and whose neighbours above and below are in hand.
    void EdgeColumnChroma()
    {
        const int edges[2][2] = {{0, 1}, {cols_ - 1, cols_ - 2}};  // column, inward column
        for (const auto& edge : edges) {
            const int x = edge[0], inward = edge[1];
            for (int y = w0_; y < w1_; ++y) {
                if (!HasGreenChroma(y)) {
                    continue;
                }
                if (!Green(y, x)) {
                    FromNeighbour(ChromaOfColumn(x + 1), y, x, y, inward);
                } else {
                    const int qy = ((y & 1) == 0 && y < rows_ - 1) ? y + 1 : y - 1;
                    if (!InWindow(qy)) {
                        continue;
                    }
                    FromNeighbour(ChromaOfColumn(x + 1), y, x, y, inward);
                    FromNeighbour(ChromaOfColumn(x), y, x, qy, x);
                }
            }
        }
    }

    // Step 9: the missing chroma P at the inner red and blue sites, from the
    // red-blue differences P - Q of the neighbours along the chosen direction.
    QV2_DCD_STEP void InnerChromaChroma()
    {
        const int cols = cols_, rows = rows_;
        (void)rows;
        const ptrdiff_t c = cols;
        for (int y = std::max(1, w0_ + 1); y <= std::min(rows - 2, w1_ - 2); ++y) {
            if (!HasGreenChroma(y - 1) || !HasGreenChroma(y) || !HasGreenChroma(y + 1)) {
                continue;
            }
            const int chroma = 1 - GreenParity(y);
            int32_t* __restrict p = Row(ChromaOfColumn(chroma + 1), y);
            const int32_t* __restrict q = Row(ChromaOfColumn(chroma), y);
            const uint8_t* __restrict dir = Row(dir_, y);
            const int first = chroma == 0 ? 2 : 1;
#pragma GCC ivdep
            for (int x = first; x <= cols - 2; x += 2) {
                const int32_t left = p[x - 1] - q[x - 1], right = p[x + 1] - q[x + 1];
                const int32_t up = p[x - c] - q[x - c], down = p[x + c] - q[x + c];
                const int32_t horizontal = (p[x - 1] + p[x + 1] - q[x - 1] - q[x + 1]) / 2;
                const int32_t vertical = (p[x - c] + p[x + c] - q[x - c] - q[x + c]) / 2;
                const int32_t both = (left + right + up + down) / 4;
                const int32_t d =
                    dir[x] == kHorizontal ? horizontal : (dir[x] == kVertical ? vertical : both);
                p[x] = d + q[x];
            }
        }
    }

    // Step 10: four fractional bits off, limited to the output's range; the
    // band's rows only.
    template <typename Out, int Step>
    QV2_DCD_STEP void Output(Out* destination, int band, int bandEnd, bool opaque) const
    {
        const int cols = cols_, rows = rows_;
        (void)rows;
        constexpr bool kHighByte = sizeof(In) == 2 && sizeof(Out) == 1;
        constexpr int32_t kLimit = sizeof(In) == 2 ? 0xFFFFF : 4095;
        constexpr int kShift = kHighByte ? 12 : 4;
        constexpr int32_t kMax = sizeof(Out) == 2 ? 65535 : 255;
        // Blue is the odd-column chroma for tiles 0 and 2.
        const bool blueOdd = tile_ == 0 || tile_ == 2;
        std::vector<Out> planes(static_cast<size_t>(cols) * 3);
        Out* __restrict b = planes.data();
        Out* __restrict g = b + cols;
        Out* __restrict r = g + cols;
        for (int y = band; y < bandEnd; ++y) {
            const int32_t* __restrict blue = Row(blueOdd ? co_ : ce_.data(), y);
            const int32_t* __restrict red = Row(blueOdd ? ce_.data() : co_, y);
            const int32_t* __restrict green = Row(gh_, y);
#pragma GCC ivdep
            for (int x = 0; x < cols; ++x) {
                const int32_t vb = blue[x], vg = green[x], vr = red[x];
                b[x] = static_cast<Out>(vb < 0 ? 0 : (vb > kLimit ? kMax : vb >> kShift));
                g[x] = static_cast<Out>(vg < 0 ? 0 : (vg > kLimit ? kMax : vg >> kShift));
                r[x] = static_cast<Out>(vr < 0 ? 0 : (vr > kLimit ? kMax : vr >> kShift));
            }
            PackRow(b, g, r, destination + PixelIndex(y, 0, cols) * Step, cols, Step, opaque);
        }
    }

    const In* s_;
    int rows_, cols_, tile_;
    int windowRows_;
    size_t count_;
    PlaneRef<uint8_t> dir_;
    PlaneRef<int32_t> gh_, gv_, ce_;
    PlaneRef<Gradient<In>> kh_, kv_;
    int32_t* co_ = nullptr;
    int w0_ = 0, w1_ = 0;  // the window's rows
};

template <typename In, typename Out, int Step>
void RunPortable(const In* source, int rows, int cols, Out* destination, int tile, bool opaque)
{
    DirectionalColorDifference<In> work(source, rows, cols, tile);
    work.template Run<Out, Step>(destination, opaque);
}

template <typename In, typename Out, int Step>
QV2_BAYER_AVX512 void RunAvx512(const In* source, int rows, int cols, Out* destination, int tile,
                                bool opaque)
{
    DirectionalColorDifference<In> work(source, rows, cols, tile);
    work.template Run<Out, Step>(destination, opaque);
}

template <typename In, typename Out, int Step>
QV2_BAYER_AVX2 void RunAvx2(const In* source, int rows, int cols, Out* destination, int tile,
                            bool opaque)
{
    DirectionalColorDifference<In> work(source, rows, cols, tile);
    work.template Run<Out, Step>(destination, opaque);
}

template <typename In, typename Out, int Step>
int DirectionalColorDifferenceKernel(const In* source, int rows, int cols, Out* destination,
                                     int tile, bool opaque)
{
    // The gradients reach two rows and columns in from each edge.
    if (rows < 4 || cols < 4 || source == nullptr || destination == nullptr) {
        return kBayerUnsupported;
    }
    const size_t count = PixelIndex(rows, 0, cols);
    const PlaneRef<In> sourcePlane(count, source);
    const PlaneRef<Out> destinationPlane(count, destination);
    if (!ValidTile(tile)) {
        return kBayerSuccess;  // nothing to do for a tile without a layout
    }
    const auto run = HasAvx512() ? RunAvx512<In, Out, Step>
                     : HasAvx2() ? RunAvx2<In, Out, Step>
                                 : RunPortable<In, Out, Step>;
    run(sourcePlane.data(), rows, cols, destinationPlane.data(), tile, opaque);
    return kBayerSuccess;
}

}  // namespace

QV2_BAYER_KERNELS(DirectionalColorDifference, DirectionalColorDifferenceKernel,
                  kDirectionalColorDifferenceKernels, false)

}  // namespace bayer

int BayerToColorDirectionalColorDifference(int inputDepth, const void* source, int rows, int cols,
                                           int outputType, void* destination, int tile)
{
    return bayer::RunAlgorithmEntry(bayer::kDirectionalColorDifferenceKernels, inputDepth, source,
                                    rows, cols, outputType, destination, tile,
                                    bayer::FourthChannel::Kept);
}

}  // namespace Quilvex2
