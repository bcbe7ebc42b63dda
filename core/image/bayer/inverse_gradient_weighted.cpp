// Inverse-gradient weighted demosaic. Pass 1 estimates green at every red and
// blue site from four directional estimates (the adjacent green corrected by
// half the same-colour difference two steps away), weighted by the inverse of
// the local gradient plus one, in single precision. Pass 2 interpolates red
// and blue as colour differences against that green plane, in integers.
// Neighbours beyond an edge are read from the mirror image about the edge
// sample, so the border uses the same formulas as the interior.
#include <cmath>

#include "core/image/bayer/bayer_kernel_support.h"
#include "core/image/bayer/shared_plane.h"

namespace Quilvex2 {
namespace bayer {
namespace {

// Index i of a line of n samples, reflected about the first and the last
// sample without repeating it (-1 -> 1, n -> n - 2); it keeps the colour of
// every mirrored sample. Needs n >= 3 for offsets up to 2.
inline int Mirror(int i, int n)
{
    return i < 0 ? -i : (i >= n ? 2 * (n - 1) - i : i);
}

// The rows and the columns of the 5 x 5 neighbourhood, mirrored.
template <typename T> struct MirroredRows {
    const T* at[5];  // rows y - 2 .. y + 2
    MirroredRows(const T* base, size_t rowStep, int y, int rows)
    {
        for (int d = -2; d <= 2; ++d) {
            at[d + 2] = base + static_cast<size_t>(Mirror(y + d, rows)) * rowStep;
        }
    }
};

struct MirroredColumns {
    int at[5];  // columns x - 2 .. x + 2
    MirroredColumns(int x, int cols)
    {
        for (int d = -2; d <= 2; ++d) {
            at[d + 2] = Mirror(x + d, cols);
        }
    }
};

// Green at a red or blue site; every operation in single precision, in this
// order, so that the result does not depend on the compiler.
inline int WeightedGreen(float c, float n1, float s1, float w1, float e1, float n2, float s2,
                         float w2, float e2)
{
    const float dV = std::fabs(n1 - s1);
    const float dH = std::fabs(w1 - e1);
    const float wN = 1.0f / ((std::fabs(c - n2) + dV) + 1.0f);
    const float wS = 1.0f / ((dV + std::fabs(c - s2)) + 1.0f);
    const float wW = 1.0f / ((std::fabs(c - w2) + dH) + 1.0f);
    const float wE = 1.0f / ((dH + std::fabs(c - e2)) + 1.0f);
    const float eN = (c - n2) * 0.5f + n1;
    const float eS = (c - s2) * 0.5f + s1;
    const float eW = (c - w2) * 0.5f + w1;
    const float eE = (c - e2) * 0.5f + e1;
    const float v = (((eN * wN + eS * wS) + eW * wW) + eE * wE) / (wE + (wW + (wS + wN)));
    const float rounded = v >= 0.0f ? std::floor(v + 0.5f) : std::ceil(v - 0.5f);
    return static_cast<int>(rounded);
}

// The stored green and the red and blue values for one output depth.
template <typename In, typename Out> struct IgwDepth {
    static constexpr bool kHighByte = sizeof(In) == 2 && sizeof(Out) == 1;
    static constexpr int kMax = sizeof(Out) == 2 ? 65535 : 255;
    // The stored 8-bit green of 16-bit input is scaled back by k in pass 2.
    static constexpr int kScale = kHighByte ? 256 : 1;

    static inline int Clamp(int a) { return a < 0 ? 0 : (a > kMax ? kMax : a); }
    // Green of pass 1: g is the computed value, or the own sample at a green site.
    static inline Out Green(int g)
    {
        if (!kHighByte) {
            return static_cast<Out>(Clamp(g));
        }
        const int t = g + 128;
        return static_cast<Out>(t < 0 ? 0 : ((t >> 8) < 255 ? (t >> 8) : 255));
    }
    static inline Out Interpolated(int a)
    {
        return static_cast<Out>(kHighByte ? Clamp((a + 128) >> 8) : Clamp(a));
    }
    static inline Out Own(int a)
    {
        return static_cast<Out>(kHighByte ? (a < 0xFF80 ? (a + 128) >> 8 : 255) : a);
    }
};

template <typename In, typename Out, int Step>
void GreenPass(const In* source, int rows, int cols, Out* destination, int tile)
{
    using D = IgwDepth<In, Out>;
    for (int y = 0; y < rows; ++y) {
        const MirroredRows<In> r(source, cols, y, rows);
        const In* row = r.at[2];
        Out* out = destination + PixelIndex(y, 0, cols) * Step;
        const int firstChroma = IsGreen(tile, y, 0) ? 1 : 0;
        for (int x = 1 - firstChroma; x < cols; x += 2) {
            out[x * Step + 1] = D::Green(row[x]);
        }
        for (int x = firstChroma; x < cols; x += 2) {
            const MirroredColumns cx(x, cols);
            const float c = row[x];
            out[x * Step + 1] =
                D::Green(WeightedGreen(c, r.at[1][x], r.at[3][x], row[cx.at[1]], row[cx.at[3]],
                                       r.at[0][x], r.at[4][x], row[cx.at[0]], row[cx.at[4]]));
        }
    }
}

template <typename In, typename Out, int Step>
void ColourPass(const In* source, int rows, int cols, Out* destination, int tile)
{
    using D = IgwDepth<In, Out>;
    constexpr int k = D::kScale;
    const TileSites sites = SitesOf(tile);
    const size_t outRow = static_cast<size_t>(cols) * Step;
    for (int y = 0; y < rows; ++y) {
        const MirroredRows<In> s(source, cols, y, rows);
        const MirroredRows<Out> g(destination + 1, outRow, y, rows);
        Out* out = destination + PixelIndex(y, 0, cols) * Step;
        const bool redRow = (y & 1) == sites.redRow;
        for (int x = 0; x < cols; ++x) {
            const MirroredColumns cx(x, cols);
            const int xl = cx.at[1], xr = cx.at[3];
            const int own = s.at[2][x];
            const int centre = k * g.at[2][x * Step];
            Out* p = out + x * Step;
            if (IsGreen(tile, y, x)) {
                const int h = (2 * centre + s.at[2][xl] + s.at[2][xr] - k * g.at[2][xl * Step] -
                               k * g.at[2][xr * Step]) /
                              2;
                const int v = (2 * centre + s.at[1][x] + s.at[3][x] - k * g.at[1][x * Step] -
                               k * g.at[3][x * Step]) /
                              2;
                p[0] = D::Interpolated(redRow ? v : h);
                p[2] = D::Interpolated(redRow ? h : v);
            } else {
                const int d = (4 * centre + s.at[1][xl] + s.at[1][xr] + s.at[3][xl] + s.at[3][xr] -
                               k * (g.at[1][xl * Step] + g.at[1][xr * Step] + g.at[3][xl * Step] +
                                    g.at[3][xr * Step])) /
                              4;
                const bool redSite = redRow;  // a red or blue site lies in its own colour's row
                p[0] = redSite ? D::Interpolated(d) : D::Own(own);
                p[2] = redSite ? D::Own(own) : D::Interpolated(d);
            }
        }
    }
}

template <typename In, typename Out, int Step>
int InverseGradientWeightedKernel(const In* source, int rows, int cols, Out* destination, int tile)
{
    // Reflection by two samples needs three rows and three columns.
    if (rows < 3 || cols < 3 || source == nullptr || destination == nullptr) {
        return kBayerUnsupported;
    }
    const size_t count = PixelIndex(rows, 0, cols);
    const PlaneRef<In> sourcePlane(count, source);
    const PlaneRef<Out> destinationPlane(count, destination);
    if (!ValidTile(tile)) {
        return kBayerBadTileWeighted;
    }
    GreenPass<In, Out, Step>(sourcePlane.data(), rows, cols, destinationPlane.data(), tile);
    ColourPass<In, Out, Step>(sourcePlane.data(), rows, cols, destinationPlane.data(), tile);
    return kBayerSuccess;
}

}  // namespace

QV2_BAYER_KERNELS(InverseGradientWeighted, InverseGradientWeightedKernel,
                  kInverseGradientWeightedKernels)

}  // namespace bayer

int BayerToColorInverseGradientWeighted(int inputDepth, const void* source, int rows, int cols,
                                        int outputType, void* destination, int tile)
{
    return bayer::RunAlgorithmEntry(bayer::kInverseGradientWeightedKernels, inputDepth, source,
                                    rows, cols, outputType, destination, tile);
}

}  // namespace Quilvex2
