// Directional colour difference, in fixed point with four fractional bits.
// Green at every red and blue site is estimated along the row and along the
// column; weighted sums of colour-difference gradients then keep one of the
// two estimates or their mean. Red and blue at green sites follow from colour
// differences to green, and the chroma missing at a red or blue site from the
// red-blue difference along the chosen direction.
#include <algorithm>
#include <cstdlib>
#include <type_traits>

#include "core/image/bayer/bayer_kernel_support.h"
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

// The colour differences and their gradients keep their full value: for
// 16-bit samples they need 32 bits, for 8-bit samples 16 bits are enough
// (|difference| <= 6120, gradient <= 12240).
template <typename In>
using Diff = typename std::conditional<sizeof(In) == 2, int32_t, int16_t>::type;

template <typename In> class DirectionalColorDifference {
public:
    DirectionalColorDifference(const In* source, int rows, int cols, int tile)
        : s_(source), rows_(rows), cols_(cols), tile_(tile), count_(PixelIndex(rows, 0, cols)),
          dir_(count_), gh_(count_), gv_(count_), ce_(count_), dh_(count_), dv_(count_),
          kh_(count_), kv_(count_)
    {}

    template <typename Out, int Step> void Run(Out* destination)
    {
        EstimateGreen();
        ColourDifferences();
        DecideDirections();
        FinalGreen();
        OwnChroma();
        InnerGreenChroma();
        EdgeRowChroma();
        EdgeColumnChroma();
        InnerChromaChroma();
        Output<Out, Step>(destination);
    }

private:
    size_t At(int y, int x) const { return PixelIndex(y, x, cols_); }
    int S(int y, int x) const { return s_[At(y, x)]; }
    bool Green(int y, int x) const { return IsGreen(tile_, y, x); }
    // The chroma plane whose sites lie on columns of the parity of x.
    int32_t* ChromaOfColumn(int x) const { return (x & 1) ? co_ : ce_.data(); }

    void EstimateGreen()
    {
        int32_t* gh = gh_.data();
        int32_t* gv = gv_.data();
        for (int y = 0; y < rows_; ++y) {
            for (int x = 0; x < cols_; ++x) {
                const size_t i = At(y, x);
                const int c = S(y, x);
                if (Green(y, x)) {
                    gh[i] = gv[i] = 16 * c;
                    continue;
                }
                gh[i] = 8 * (S(y, Reflect(x - 1, cols_)) + S(y, Reflect(x + 1, cols_))) + 8 * c -
                        4 * (S(y, Reflect(x - 2, cols_)) + S(y, Reflect(x + 2, cols_)));
                gv[i] = 8 * (S(Reflect(y - 1, rows_), x) + S(Reflect(y + 1, rows_), x)) + 8 * c -
                        4 * (S(Reflect(y - 2, rows_), x) + S(Reflect(y + 2, rows_), x));
            }
        }
    }

    void ColourDifferences()
    {
        Diff<In>* dh = dh_.data();
        Diff<In>* dv = dv_.data();
        Diff<In>* kh = kh_.data();
        Diff<In>* kv = kv_.data();
        for (size_t i = 0; i < count_; ++i) {
            const int sample16 = 16 * s_[i];
            dh[i] = static_cast<Diff<In>>(sample16 - gh_.data()[i]);
            dv[i] = static_cast<Diff<In>>(sample16 - gv_.data()[i]);
        }
        for (int y = 0; y < rows_; ++y) {
            const int yv = y <= rows_ - 3 ? y + 2 : y - 2;
            for (int x = 0; x < cols_; ++x) {
                const int xh = x <= cols_ - 3 ? x + 2 : x - 2;
                kh[At(y, x)] = static_cast<Diff<In>>(std::abs(dh[At(y, x)] - dh[At(y, xh)]));
                kv[At(y, x)] = static_cast<Diff<In>>(std::abs(dv[At(y, x)] - dv[At(yv, x)]));
            }
        }
    }

    // The window sums at (y, x), with the taps beyond row 1 / rows-2 and
    // column 1 / cols-2 moved to the opposite side; summed in 32 bits, so
    // that high-contrast windows cannot wrap.
    void WindowSums(int y, int x, int32_t& sh, int32_t& sv) const
    {
        const Diff<In>* kh = kh_.data();
        const Diff<In>* kv = kv_.data();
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

    void DecideDirections()
    {
        // The four positions next to the corners get no decision; their green
        // stays the row estimate, and so does the direction their chroma uses.
        std::fill(dir_.data(), dir_.data() + count_, kHorizontal);
        int32_t sh, sv;
        for (int y = 1; y <= rows_ - 2; ++y) {
            const bool edgeRow = y == 1 || y == rows_ - 2;
            for (int x = 1; x <= cols_ - 2; ++x) {
                const bool edgeColumn = x == 1 || x == cols_ - 2;
                if (edgeRow && edgeColumn) {
                    continue;
                }
                WindowSums(y, x, sh, sv);
                if (edgeRow || edgeColumn) {
                    Apply(y, x, sh < sv ? kHorizontal : kVertical);
                } else {
                    Apply(y, x, 2 * sh < sv ? kHorizontal : (2 * sv < sh ? kVertical : kBoth));
                }
            }
        }
    }

    void FinalGreen()
    {
        int32_t* gh = gh_.data();
        const int32_t* gv = gv_.data();
        for (int y = 0; y < rows_; ++y) {
            gh[At(y, 0)] = gv[At(y, 0)];
            gh[At(y, cols_ - 1)] = gv[At(y, cols_ - 1)];
        }
        // From here on the column estimate is no longer read: its storage
        // holds the odd-column chroma.
        co_ = gv_.data();
    }

    void OwnChroma()
    {
        for (int y = 0; y < rows_; ++y) {
            for (int x = 0; x < cols_; ++x) {
                if (!Green(y, x)) {
                    ChromaOfColumn(x)[At(y, x)] = 16 * S(y, x);
                }
            }
        }
    }

    int32_t G(int y, int x) const { return gh_.data()[At(y, x)]; }

    // p = G(p) + P(q) - G(q): chroma plane P at (y, x) from the neighbour (qy, qx).
    void FromNeighbour(int32_t* plane, int y, int x, int qy, int qx)
    {
        plane[At(y, x)] = G(y, x) + plane[At(qy, qx)] - G(qy, qx);
    }

    void InnerGreenChroma()
    {
        for (int y = 1; y <= rows_ - 2; ++y) {
            for (int x = 1; x <= cols_ - 2; ++x) {
                if (!Green(y, x)) {
                    continue;
                }
                int32_t* row = ChromaOfColumn(x + 1);  // sites left and right
                int32_t* column = ChromaOfColumn(x);   // sites above and below
                row[At(y, x)] =
                    (row[At(y, x - 1)] + row[At(y, x + 1)] - G(y, x - 1) - G(y, x + 1)) / 2 +
                    G(y, x);
                column[At(y, x)] =
                    (column[At(y - 1, x)] + column[At(y + 1, x)] - G(y - 1, x) - G(y + 1, x)) / 2 +
                    G(y, x);
            }
        }
    }

    void EdgeRowChroma()
    {
        const int edges[2][2] = {{0, 1}, {rows_ - 1, rows_ - 2}};  // row, inward row
        for (const auto& edge : edges) {
            const int y = edge[0], inward = edge[1];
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

    void EdgeColumnChroma()
    {
        const int edges[2][2] = {{0, 1}, {cols_ - 1, cols_ - 2}};  // column, inward column
        for (const auto& edge : edges) {
            const int x = edge[0], inward = edge[1];
            for (int y = 0; y < rows_; ++y) {
                if (!Green(y, x)) {
                    FromNeighbour(ChromaOfColumn(x + 1), y, x, y, inward);
                } else {
                    FromNeighbour(ChromaOfColumn(x + 1), y, x, y, inward);
                    const int qy = ((y & 1) == 0 && y < rows_ - 1) ? y + 1 : y - 1;
                    FromNeighbour(ChromaOfColumn(x), y, x, qy, x);
                }
            }
        }
    }

    void InnerChromaChroma()
    {
        for (int y = 1; y <= rows_ - 2; ++y) {
            for (int x = 1; x <= cols_ - 2; ++x) {
                if (Green(y, x)) {
                    continue;
                }
                int32_t* q = ChromaOfColumn(x);      // own
                int32_t* p = ChromaOfColumn(x + 1);  // missing
                auto diff = [&](int qy, int qx) { return p[At(qy, qx)] - q[At(qy, qx)]; };
                int32_t d;
                switch (dir_.data()[At(y, x)]) {
                case kHorizontal:
                    d = (diff(y, x - 1) + diff(y, x + 1)) / 2;
                    break;
                case kVertical:
                    d = (diff(y - 1, x) + diff(y + 1, x)) / 2;
                    break;
                default: {
                    // Sum of P minus sum of Q over the four neighbours.
                    const int32_t sumP =
                        p[At(y, x - 1)] + p[At(y, x + 1)] + p[At(y - 1, x)] + p[At(y + 1, x)];
                    const int32_t sumQ =
                        q[At(y, x - 1)] + q[At(y, x + 1)] + q[At(y - 1, x)] + q[At(y + 1, x)];
                    d = (sumP - sumQ) / 4;
                    break;
                }
                }
                p[At(y, x)] = d + q[At(y, x)];
            }
        }
    }

    template <typename Out, int Step> void Output(Out* destination) const
    {
        constexpr bool kHighByte = sizeof(In) == 2 && sizeof(Out) == 1;
        constexpr int32_t kLimit = sizeof(In) == 2 ? 0xFFFFF : 4095;
        constexpr int kShift = kHighByte ? 12 : 4;
        constexpr int kMax = sizeof(Out) == 2 ? 65535 : 255;
        auto convert = [](int32_t v) {
            return static_cast<Out>(v < 0 ? 0 : (v > kLimit ? kMax : v >> kShift));
        };
        // Blue is the odd-column chroma for tiles 0 and 2.
        const bool blueOdd = tile_ == 0 || tile_ == 2;
        const int32_t* blue = blueOdd ? co_ : ce_.data();
        const int32_t* red = blueOdd ? ce_.data() : co_;
        const int32_t* green = gh_.data();
        for (size_t i = 0; i < count_; ++i) {
            Out* p = destination + i * Step;
            p[0] = convert(blue[i]);
            p[1] = convert(green[i]);
            p[2] = convert(red[i]);
        }
    }

    const In* s_;
    int rows_, cols_, tile_;
    size_t count_;
    PlaneRef<uint8_t> dir_;
    PlaneRef<int32_t> gh_, gv_, ce_;
    PlaneRef<Diff<In>> dh_, dv_, kh_, kv_;
    int32_t* co_ = nullptr;
};

template <typename In, typename Out, int Step>
int DirectionalColorDifferenceKernel(const In* source, int rows, int cols, Out* destination,
                                     int tile)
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
    DirectionalColorDifference<In> work(sourcePlane.data(), rows, cols, tile);
    work.template Run<Out, Step>(destinationPlane.data());
    return kBayerSuccess;
}

}  // namespace

QV2_BAYER_KERNELS(DirectionalColorDifference, DirectionalColorDifferenceKernel,
                  kDirectionalColorDifferenceKernels)

}  // namespace bayer

int BayerToColorDirectionalColorDifference(int inputDepth, const void* source, int rows, int cols,
                                           int outputType, void* destination, int tile)
{
    return bayer::RunAlgorithmEntry(bayer::kDirectionalColorDifferenceKernels, inputDepth, source,
                                    rows, cols, outputType, destination, tile);
}

}  // namespace Quilvex2
