// Invariants on synthetic mosaics and the quality of every algorithm on a
// mosaicked colour image of known content.
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "core/image/bayer/bayer_to_color.h"
#include "core/image/bayer/tests/bayer_reference.h"

namespace Quilvex2::bayer_test {
namespace {

// The codes double as indexes into kNames and into the floors and margin tables of the quality
// tests, so a further code needs an entry at the same position in each of them.
constexpr int kAllAlgorithms[] = {0, 1, 2, 3, 4, 5};
const char* const kNames[] = {"TileReplication",         "EdgeDirectedReplication",
                              "GradientCorrectedLinear", "DirectionalColorDifference",
                              "InverseGradientWeighted", "WeightedVariableGradients"};

struct Layout {
    int depth, type;
};
// Both 8-bit layouts, then 16-bit input to 8-bit channels (types 2 and 3) and to 16-bit channels
// (types 4 and 5). Types 3 and 5 carry a fourth channel, which BlueFirst drops, so the invariants
// below say nothing about it.
constexpr Layout kLayouts[] = {{0, 2}, {0, 3}, {1, 2}, {1, 3}, {1, 4}, {1, 5}};

// A sample value as the output channel holds it when copied. The
// inverse-gradient weighted algorithm rounds 16-bit samples to 8 bits instead
// of keeping the high byte.
int OwnOut(int algorithm, int v, Depth d)
{
    if (d != Depth::In16Out8) {
        return v;
    }
    // 0x9C80 becomes 0x9D when rounded and 0x9C when its high byte is kept. The min is needed at
    // the top of the range, where (65535 + 128) >> 8 is 256.
    return algorithm == kBayerInverseGradientWeighted ? std::min((v + 128) >> 8, 255) : v >> 8;
}

TEST(BayerInvariants, FlatFieldComesBackExactly)
{
    for (int a : kAllAlgorithms) {
        for (const Layout& l : kLayouts) {
            for (int tile = 0; tile < 4; ++tile) {
                // The low byte 0x4E is below 128, so rounding and truncating both give 0x9C here;
                // the random samples of EverySiteKeepsItsOwnSample are what tell the two apart.
                const int v = l.depth == 0 ? 0x9C : 0x9C4E;
                SCOPED_TRACE(::testing::Message() << kNames[a] << " type " << l.type << " depth "
                                                  << l.depth << " tile " << tile);
                int result = -1;
                const Output out = RunAlgorithm(a, Flat(12, 14, v), l.depth, l.type, tile, result);
                ASSERT_EQ(result, 0);
                const int want = OwnOut(a, v, DepthOf(l.depth, l.type));
                // The comparison covers the whole image, so the border handling of an algorithm
                // has to reproduce the flat value as well.
                ASSERT_EQ(out.BlueFirst(), Colour(12 * 14 * 3, want));
            }
        }
    }
}

// Red 200, green 100, blue 50 everywhere. Gradient-corrected linear is left
// out: its Laplacian correction assumes that the three planes vary together.
TEST(BayerInvariants, UniformColourPlanesComeBackExactly)
{
    for (int a : {0, 1, 3, 4, 5}) {
        for (int tile = 0; tile < 4; ++tile) {
            SCOPED_TRACE(::testing::Message() << kNames[a] << " tile " << tile);
            // Green sites keep this 100; the loop overwrites the red and blue sites. Three
            // different values make a swapped channel or a wrong tile order visible.
            Mosaic m = Flat(14, 16, 100);
            for (int y = 0; y < m.rows; ++y) {
                for (int x = 0; x < m.cols; ++x) {
                    if (IsRed(tile, y, x))
                        m.at(y, x) = 200;
                    if (IsBlue(tile, y, x))
                        m.at(y, x) = 50;
                }
            }
            int result = -1;
            const Output out = RunAlgorithm(a, m, 0, 2, tile, result);
            ASSERT_EQ(result, 0);
            const Colour c = out.BlueFirst();
            for (size_t p = 0; p < c.size(); p += 3) {
                ASSERT_EQ((std::vector<int>{c[p], c[p + 1], c[p + 2]}),
                          (std::vector<int>{50, 100, 200}))
                    << "pixel " << p / 3;
            }
        }
    }
}

TEST(BayerInvariants, EverySiteKeepsItsOwnSample)
{
    for (int a : kAllAlgorithms) {
        for (const Layout& l : kLayouts) {
            const int maxValue = l.depth == 0 ? 255 : 65535;
            // The seed depends on the algorithm alone, so the four tile orders read the same
            // numbers with the colours assigned differently, and a failure can be repeated.
            const Mosaic m = Random(16, 18, maxValue, 40 + a);
            for (int tile = 0; tile < 4; ++tile) {
                SCOPED_TRACE(::testing::Message() << kNames[a] << " type " << l.type << " depth "
                                                  << l.depth << " tile " << tile);
                int result = -1;
                const Output out = RunAlgorithm(a, m, l.depth, l.type, tile, result);
                ASSERT_EQ(result, 0);
                const Colour c = out.BlueFirst();
                for (int y = 0; y < m.rows; ++y) {
                    for (int x = 0; x < m.cols; ++x) {
                        // Channel index in blue-first order of the colour sampled at this site.
                        // The other two channels are interpolated and not checked here.
                        const int ch = IsBlue(tile, y, x) ? 0 : (IsRed(tile, y, x) ? 2 : 1);
                        ASSERT_EQ(c[(static_cast<size_t>(y) * m.cols + x) * 3 + ch],
                                  OwnOut(a, m.s(y, x), DepthOf(l.depth, l.type)))
                            << "pixel (" << y << ", " << x << ")";
                    }
                }
            }
        }
    }
}

// ---- Quality ----

// A full-colour test image, channels blue, green, red per pixel, 0..255.
using Rgb = std::vector<int>;

// Smooth, correlated colour: broad gradients and gentle waves, as in a natural scene.
Rgb SmoothScene(int rows, int cols)
{
    Rgb img(static_cast<size_t>(rows) * cols * 3);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            // The base runs from 50 to 170, which puts blue within 40..154 and red within 45..197.
            // The clamps below therefore never cut a value, and no flat clipped areas arise to
            // distort the score.
            const double base = 110 + 60 * std::sin(x * 0.11) * std::cos(y * 0.07);
            const int b = static_cast<int>(std::lround(base * 0.7 + 20 + 15 * std::sin(y * 0.05)));
            const int g = static_cast<int>(std::lround(base));
            const int r = static_cast<int>(std::lround(base * 1.1 + 10 * std::cos(x * 0.04)));
            int* p = &img[(static_cast<size_t>(y) * cols + x) * 3];
            p[0] = std::clamp(b, 0, 255);
            p[1] = std::clamp(g, 0, 255);
            p[2] = std::clamp(r, 0, 255);
        }
    }
    return img;
}

// Sharp edges: a grey disc and diagonal stripes of saturated colour.
Rgb SharpEdges(int rows, int cols)
{
    Rgb img(static_cast<size_t>(rows) * cols * 3);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            int* p = &img[(static_cast<size_t>(y) * cols + x) * 3];
            const int dy = y - rows / 2, dx = x - cols / 2;
            // The radius is a third of the height in whole pixels, 21 for 64 rows.
            const bool disc = dx * dx + dy * dy < (rows / 3) * (rows / 3);
            // Stripes are 9 pixels wide along a row and shift by two pixels per row, so their
            // edges are neither horizontal, vertical nor at 45 degrees.
            const bool stripe = ((x + 2 * y) / 9) % 2 == 0;
            const int grey = disc ? 220 : 30;
            // Inside a stripe the three channels are equal. Between stripes the disc's 220 becomes
            // 110, 130, 150 and the ground's 30 becomes 15, 35, 55, so colour and brightness
            // change at the same edge.
            p[0] = stripe ? grey : grey / 2;
            p[1] = stripe ? grey : grey / 2 + 20;
            p[2] = stripe ? grey : grey / 2 + 40;
        }
    }
    return img;
}

Mosaic MosaicOf(const Rgb& img, int rows, int cols, int tile)
{
    Mosaic m = Flat(rows, cols, 0);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            // Keeps the one channel that the site's colour filter passes, by the same rule as in
            // EverySiteKeepsItsOwnSample, so the full image can later serve as the expected
            // result.
            const int ch = IsBlue(tile, y, x) ? 0 : (IsRed(tile, y, x) ? 2 : 1);
            m.at(y, x) = img[(static_cast<size_t>(y) * cols + x) * 3 + ch];
        }
    }
    return m;
}

// Peak signal-to-noise ratio over the pixels at least `margin` from the edges.
double Psnr(const Rgb& want, const Colour& got, int rows, int cols, int margin)
{
    double sum = 0;
    size_t n = 0;
    for (int y = margin; y < rows - margin; ++y) {
        for (int x = margin; x < cols - margin; ++x) {
            for (int ch = 0; ch < 3; ++ch) {
                const size_t i = (static_cast<size_t>(y) * cols + x) * 3 + ch;
                const double d = want[i] - got[i];
                sum += d * d;
                ++n;
            }
        }
    }
    // The 99 stands in for an infinite ratio and avoids dividing by zero; a margin that leaves no
    // pixels gives it too. A mean squared error of 1 gives about 48.1 dB, and 40 dB corresponds to
    // about 6.5.
    return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * n / sum);
}

// The worst PSNR of an algorithm over the four tile orders.
double WorstPsnr(int algorithm, const Rgb& img, int rows, int cols)
{
    double worst = 99;
    for (int tile = 0; tile < 4; ++tile) {
        int result = -1;
        const Output out =
            RunAlgorithm(algorithm, MosaicOf(img, rows, cols, tile), 0, 2, tile, result);
        // EXPECT is used because the ASSERT macros return without a value and so do not compile in
        // a function returning double.
        EXPECT_EQ(result, 0);
        // The margin of 4 leaves out the frame that WeightedVariableRef fills by tile replication,
        // so the score reflects the interpolation itself.
        worst = std::min(worst, Psnr(img, out.BlueFirst(), rows, cols, 4));
    }
    return worst;
}

TEST(BayerQuality, EachAlgorithmHoldsItsFloorOnASmoothScene)
{
    constexpr int kRows = 64, kCols = 80;
    const Rgb img = SmoothScene(kRows, kCols);
    // Measured values less a margin: a fault that costs a decibel shows.
    const double floors[6] = {40.0, 40.5, 51.5, 51.5, 53.0, 51.5};
    for (int a : kAllAlgorithms) {
        const double psnr = WorstPsnr(a, img, kRows, kCols);
        // The floor applies to the worst tile order, and EXPECT lets the remaining algorithms be
        // measured after one has failed.
        EXPECT_GE(psnr, floors[a]) << kNames[a];
    }
}

TEST(BayerQuality, EdgeAwareAlgorithmsBeatTileReplicationOnSharpEdges)
{
    constexpr int kRows = 64, kCols = 80;
    const Rgb img = SharpEdges(kRows, kCols);
    const double tiles = WorstPsnr(kBayerTileReplication, img, kRows, kCols);
    // Replicated red and blue gain little; the interpolating algorithms much.
    const double margin[6] = {0, 0.1, 5, 5, 5, 5};
    // Code 0 is the baseline and is not compared with itself. A margin of 5 dB asks for less than
    // about a third of its mean squared error.
    for (int a : {1, 2, 3, 4, 5}) {
        const double psnr = WorstPsnr(a, img, kRows, kCols);
        EXPECT_GT(psnr, tiles + margin[a]) << kNames[a] << " " << psnr << " against " << tiles;
    }
}

}  // namespace
}  // namespace Quilvex2::bayer_test
