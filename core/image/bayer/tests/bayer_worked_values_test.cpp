// Worked examples with hand-computed pixels, one table per algorithm.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/image/bayer/bayer_to_color.h"
#include "core/image/bayer/tests/bayer_reference.h"

namespace Quilvex2::bayer_test {
namespace {

// One mosaic sample that differs from the case's background. y is the row and x the column, both
// from zero, and v is in the input depth's own range, so up to 255 for depth 0 and up to 65535 for
// depth 1.
struct Sample {
    int y, x, v;
};
// One expected output pixel. Coordinates are row first, as in Sample. A negative channel value
// means the example makes no claim about that channel, and CheckCase skips it.
struct Pixel {
    int y, x, c0, c1, c2;  // the output's channels 0, 1, 2 as stored
};

// One row of a table. The cases are filled by position and five of the leading fields are plain
// ints in a row, so two swapped numbers still compile and merely describe a different mosaic.
// Depth and size must be ones the algorithm accepts, because CheckCase insists on a result of 0.
struct WorkedCase {
    const char* name;
    int depth;
    // Passed on as the raw output code. In these tables 2 stores eight-bit channels blue first, 4
    // stores sixteen-bit channels blue first and 6 stores eight-bit channels red first, so the
    // same pixel reads 40, 25, 10 under 2 and 10, 25, 40 under 6.
    int outputType;
    // Position of the colours in the repeating two-by-two tile. With 0, red is at (0, 0) and blue
    // at (1, 1); with 1, red is at (0, 1) and blue at (1, 0), and the other two sites are green.
    int tile;
    int rows, cols;
    int background;  // every sample but those listed
    std::vector<Sample> samples;
    // Need not cover the whole image: pixels that are not listed here are not compared.
    std::vector<Pixel> expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// WorkedCase. Without it a failing parameter would be printed as raw bytes instead of its name.
std::ostream& operator<<(std::ostream& os, const WorkedCase& c)
{
    return os << c.name;
}

// Builds the mosaic in two layers, runs one algorithm on it and compares the listed pixels channel
// by channel in stored order. It returns void because ASSERT_EQ leaves the function with a plain
// return, which also keeps the pixels from being compared after a refused call.
void CheckCase(int algorithm, const WorkedCase& c)
{
    Mosaic m = Flat(c.rows, c.cols, c.background);
    // Samples are written over the background in list order, so if a site is listed twice the
    // later value stands. The coordinates must lie inside rows by cols.
    for (const Sample& s : c.samples) {
        m.at(s.y, s.x) = s.v;
    }
    // Starts at a value other than success, so that the assertion below cannot pass on a result
    // that was never set.
    int result = -1;
    const Output out = RunAlgorithm(algorithm, m, c.depth, c.outputType, c.tile, result);
    ASSERT_EQ(result, 0);
    for (const Pixel& p : c.expected) {
        // Pixels are numbered row by row: (2, 3) in an image six columns wide is 2 * 6 + 3 = 15.
        // The cast comes first so that the product is formed in size_t.
        const size_t i = static_cast<size_t>(p.y) * c.cols + p.x;
        const int want[3] = {p.c0, p.c1, p.c2};
        for (int ch = 0; ch < 3; ++ch) {
            if (want[ch] >= 0) {  // -1: a channel the example does not fix
                // EXPECT rather than ASSERT, so one run reports all the wrong channels of a case
                // and not just the first.
                EXPECT_EQ(out.channel(i, ch), want[ch])
                    << "pixel (" << p.y << ", " << p.x << ") channel " << ch;
            }
        }
    }
}

// Turns the case name into the suffix of the test name. GoogleTest wants such suffixes to be
// alphanumeric and unique within one instantiation; the same name may appear again under another
// algorithm, as TwoByTwo and SixteenToSixteen do.
std::string CaseName(const ::testing::TestParamInfo<WorkedCase>& info)
{
    return info.param.name;
}

// ---- Tile replication ----
class TileReplicationValues : public ::testing::TestWithParam<WorkedCase> {};
TEST_P(TileReplicationValues, Match)
{
    CheckCase(kBayerTileReplication, GetParam());
}
// Red and blue are copied through the whole tile, a green site keeps its own sample, and a red or
// blue site gets the mean of the tile's two greens, rounded down: (20 + 31) / 2 = 25. For
// sixteen-bit input the mean of 0x0100 and 0x01FF is 0x017F, which an eight-bit output cuts to its
// high byte, 0x01.
INSTANTIATE_TEST_SUITE_P(
    Bayer, TileReplicationValues,
    ::testing::Values(
        WorkedCase{
            "TwoByTwo",
            0,
            2,
            0,
            2,
            2,
            0,
            {{0, 0, 10}, {0, 1, 20}, {1, 0, 30}, {1, 1, 40}},
            {{0, 0, 40, 25, 10}, {0, 1, 40, 20, 10}, {1, 0, 40, 30, 10}, {1, 1, 40, 25, 10}}},
        WorkedCase{"TwoByTwoRedFirst",
                   0,
                   6,
                   0,
                   2,
                   2,
                   0,
                   {{0, 0, 10}, {0, 1, 20}, {1, 0, 30}, {1, 1, 40}},
                   {{0, 0, 10, 25, 40}, {1, 1, 10, 25, 40}}},
        WorkedCase{
            "GreenMeanRoundsDown",
            0,
            2,
            1,
            2,
            2,
            0,
            {{0, 0, 20}, {0, 1, 90}, {1, 0, 70}, {1, 1, 31}},
            {{0, 1, 70, 25, 90}, {1, 0, 70, 25, 90}, {0, 0, 70, 20, 90}, {1, 1, 70, 31, 90}}},
        WorkedCase{"SixteenToEightKeepsHighBytes",
                   1,
                   2,
                   0,
                   2,
                   2,
                   0,
                   {{0, 0, 0x1234}, {0, 1, 0x0100}, {1, 0, 0x01FF}, {1, 1, 0xFFFF}},
                   {{0, 0, 0xFF, 0x01, 0x12}, {0, 1, 0xFF, 0x01, 0x12}, {1, 0, 0xFF, 0x01, 0x12}}},
        WorkedCase{"SixteenToSixteen",
                   1,
                   4,
                   0,
                   2,
                   2,
                   0,
                   {{0, 0, 0x1234}, {0, 1, 0x0100}, {1, 0, 0x01FF}, {1, 1, 0xFFFF}},
                   {{0, 0, 0xFFFF, 0x017F, 0x1234},
                    {0, 1, 0xFFFF, 0x0100, 0x1234},
                    {1, 0, 0xFFFF, 0x01FF, 0x1234},
                    {1, 1, 0xFFFF, 0x017F, 0x1234}}}),
    CaseName);

// ---- Edge-directed replication ----
const std::vector<Sample> kEdgeSamples = {{1, 1, 50}, {2, 2, 77}, {1, 2, 100},
                                          {2, 1, 10}, {2, 3, 20}, {3, 2, 60}};
// Has its own fixture, since a WorkedCase does not say which algorithm it belongs to; the suite's
// test body supplies the code.
class EdgeDirectedValues : public ::testing::TestWithParam<WorkedCase> {};
TEST_P(EdgeDirectedValues, Match)
{
    CheckCase(kBayerEdgeDirectedReplication, GetParam());
}
// At the red site (2, 2) the greens above and below are 100 and 60, 40 apart, and those left and
// right are 10 and 20, 10 apart, so green is the horizontal mean 15. With 110 below, both
// differences are 10 and the vertical mean 105 is taken. An image of two rows has no inner row:
// green comes from the neighbour in the same row of the tile, 10 at (0, 0) and 30 at (1, 1), not
// from their mean 20.
INSTANTIATE_TEST_SUITE_P(
    Bayer, EdgeDirectedValues,
    ::testing::Values(
        WorkedCase{"FourByFour",
                   0,
                   2,
                   0,
                   4,
                   4,
                   0,
                   kEdgeSamples,
                   {{0, 0, 50, 0, 0},
                    {0, 1, 50, 0, 0},
                    {0, 2, 0, 0, 0},
                    {0, 3, 0, 0, 0},
                    {1, 0, 50, 0, 0},
                    {1, 1, 50, 5, 0},
                    {1, 2, 50, 100, 0},
                    {1, 3, 0, 10, 0},
                    {2, 0, 50, 0, 0},
                    {2, 1, 50, 10, 0},
                    {2, 2, 50, 15, 77},
                    {2, 3, 0, 20, 77},
                    {3, 0, 0, 0, 0},
                    {3, 1, 0, 0, 0},
                    {3, 2, 0, 60, 77},
                    {3, 3, 0, 60, 77}}},
        WorkedCase{"EqualDifferencesChooseVertical",
                   0,
                   2,
                   0,
                   4,
                   4,
                   0,
                   {{1, 1, 50}, {2, 2, 77}, {1, 2, 100}, {2, 1, 10}, {2, 3, 20}, {3, 2, 110}},
                   {{2, 2, 50, 105, 77}}},
        WorkedCase{"TwoRowsAreTheTileFill",
                   0,
                   2,
                   0,
                   2,
                   6,
                   0,
                   {{0, 0, 200}, {0, 1, 10}, {1, 0, 30}, {1, 1, 90}, {0, 2, 100}, {0, 3, 40}},
                   {{0, 0, 90, 10, 200}, {1, 1, 90, 30, 200}, {0, 2, 0, 40, 100}}}),
    CaseName);

// ---- Gradient-corrected linear ----
class GradientCorrectedValues : public ::testing::TestWithParam<WorkedCase> {};
TEST_P(GradientCorrectedValues, Match)
{
    CheckCase(kBayerGradientCorrectedLinear, GetParam());
}
// One red sample 100 above a flat field shows the weights: at its own pixel green rises by a half
// to 150 and blue by three quarters to 175; red rises by a half beside it, to 150, and by a
// quarter diagonally, to 125. In the clamping cases green at (2, 2) would be (4 * 255 + 8 * 255) /
// 8 = 382 and is held at 255, while a lone red two columns away pulls it below zero and it is held
// at 0. Fractions are dropped: 65535 * 6 / 8 gives 49151, and 191 as its high byte.
INSTANTIATE_TEST_SUITE_P(
    Bayer, GradientCorrectedValues,
    ::testing::Values(
        WorkedCase{
            "TwoByTwo",
            0,
            2,
            0,
            2,
            2,
            0,
            {{0, 0, 200}, {0, 1, 10}, {1, 0, 20}, {1, 1, 50}},
            {{0, 0, 50, 15, 200}, {0, 1, 50, 10, 200}, {1, 0, 50, 20, 200}, {1, 1, 50, 15, 200}}},
        WorkedCase{"BrightRedCentre",
                   0,
                   2,
                   0,
                   6,
                   6,
                   100,
                   {{2, 2, 200}},
                   {{2, 2, 175, 150, 200},
                    {2, 3, 100, 100, 150},
                    {3, 2, 100, 100, 150},
                    {3, 3, 100, 100, 125}}},
        WorkedCase{"BrightRedCentreTileOne",
                   0,
                   2,
                   1,
                   6,
                   6,
                   100,
                   {{2, 3, 200}},
                   {{2, 2, 100, 100, 150},
                    {2, 3, 175, 150, 200},
                    {3, 2, 100, 100, 125},
                    {3, 3, 100, 100, 150}}},
        WorkedCase{"ClampsUpwards",
                   0,
                   2,
                   0,
                   6,
                   6,
                   0,
                   {{2, 2, 255}, {1, 2, 255}, {3, 2, 255}, {2, 1, 255}, {2, 3, 255}},
                   {{2, 2, 191, 255, 255},
                    {2, 3, 111, 255, 191},
                    {3, 2, 111, 255, 191},
                    {3, 3, 0, 127, 63}}},
        WorkedCase{"ClampsDownwards",
                   0,
                   2,
                   0,
                   6,
                   6,
                   0,
                   {{2, 4, 255}},
                   {{2, 2, 0, 0, 0}, {2, 3, 0, 0, 127}, {3, 2, 0, 0, 0}, {3, 3, 0, 0, 63}}},
        WorkedCase{"SixteenToSixteen",
                   1,
                   4,
                   0,
                   6,
                   6,
                   0,
                   {{2, 2, 65535}},
                   {{2, 2, 49151, 32767, 65535}, {3, 3, 0, 0, 16383}}},
        WorkedCase{"SixteenToEight",
                   1,
                   2,
                   0,
                   6,
                   6,
                   0,
                   {{2, 2, 65535}},
                   {{2, 2, 191, 127, 255}, {3, 3, 0, 0, 63}}}),
    CaseName);

// ---- Directional colour difference ----
class DirectionalValues : public ::testing::TestWithParam<WorkedCase> {};
TEST_P(DirectionalValues, Match)
{
    CheckCase(kBayerDirectionalColorDifference, GetParam());
}
// A flat field has no colour differences, so whichever direction is chosen the level must come
// back unchanged, corners and odd sizes included. 0x12FF becomes 0x12, which shows that the low
// byte is dropped here and not rounded. The last case fixes just the channel that was sampled at
// each site, since the interpolated ones are not what it is about.
INSTANTIATE_TEST_SUITE_P(
    Bayer, DirectionalValues,
    ::testing::Values(WorkedCase{"UniformEight",
                                 0,
                                 2,
                                 0,
                                 6,
                                 8,
                                 77,
                                 {},
                                 {{0, 0, 77, 77, 77}, {3, 4, 77, 77, 77}, {5, 7, 77, 77, 77}}},
                      WorkedCase{
                          "UniformFull",
                          0,
                          2,
                          3,
                          5,
                          5,
                          255,
                          {},
                          {{0, 0, 255, 255, 255}, {2, 2, 255, 255, 255}, {4, 4, 255, 255, 255}}},
                      WorkedCase{"UniformSixteenToSixteen",
                                 1,
                                 4,
                                 1,
                                 7,
                                 6,
                                 0x1234,
                                 {},
                                 {{0, 0, 0x1234, 0x1234, 0x1234},
                                  {3, 3, 0x1234, 0x1234, 0x1234},
                                  {6, 5, 0x1234, 0x1234, 0x1234}}},
                      WorkedCase{"UniformSixteenToEight",
                                 1,
                                 2,
                                 2,
                                 6,
                                 6,
                                 0x12FF,
                                 {},
                                 {{0, 0, 0x12, 0x12, 0x12}, {5, 5, 0x12, 0x12, 0x12}}},
                      // Own samples survive whatever their neighbours: green 255 at a green
                      // site and red 0 at a red site in a high-contrast neighbourhood.
                      WorkedCase{"OwnSamplesOnHighContrast",
                                 0,
                                 2,
                                 0,
                                 8,
                                 8,
                                 0,
                                 {{3, 4, 255}, {4, 3, 255}, {4, 4, 0}},
                                 {{3, 4, -1, 255, -1}, {4, 3, -1, 255, -1}, {4, 4, -1, -1, 0}}}),
    CaseName);

// ---- Inverse-gradient weighted ----
class InverseGradientValues : public ::testing::TestWithParam<WorkedCase> {};
TEST_P(InverseGradientValues, Match)
{
    CheckCase(kBayerInverseGradientWeighted, GetParam());
}
// Expected pixels for a vertical step between columns 2 and 3. Columns 1 and 2 stay at 40 and
// columns 3 and 4 at 200 in all three channels, so nothing may leak across the step, even at the
// pixels that touch it.
const std::vector<Pixel> kStep8 = {
    {1, 1, 40, 40, 40},    {2, 2, 40, 40, 40},    {3, 1, 40, 40, 40},
    {4, 2, 40, 40, 40},    {1, 3, 200, 200, 200}, {2, 4, 200, 200, 200},
    {3, 3, 200, 200, 200}, {4, 4, 200, 200, 200}, {4, 3, 200, 200, 200}};
// Lists all 64 samples of an eight-by-eight mosaic, so the background of the case plays no part.
// The size is fixed here and must agree with the rows and cols of the case that uses it.
std::vector<Sample> StepSamples(int left, int right)
{
    std::vector<Sample> s;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            s.push_back({y, x, x <= 2 ? left : right});
    return s;
}
// Carries an eight-bit table over to sixteen bits. With a factor of 256, 40 becomes 10240 and 200
// becomes 51200, the very levels given to StepSamples. A channel marked -1 would become -256,
// which CheckCase still skips because it tests for negative values.
std::vector<Pixel> Scaled(const std::vector<Pixel>& pixels, int factor)
{
    // Works on a copy, because kStep8 also serves unscaled in two other cases.
    std::vector<Pixel> out = pixels;
    for (Pixel& p : out) {
        p.c0 *= factor;
        p.c1 *= factor;
        p.c2 *= factor;
    }
    return out;
}
// The bright and dark samples mirror each other at their own pixel (150 and 50) and beside it (125
// and 75), but diagonally red is 112 and 87, not an even distance from 100. Sixteen bits go to
// eight by rounding: 0x1280 + 0x80 gives 0x13, while 0x127F stays at 0x12. Near full scale that
// sum reaches 0x10000, so 0xFF80 must be held at 255 instead of wrapping to 0; 0xFE7F is still
// 0xFE.
INSTANTIATE_TEST_SUITE_P(
    Bayer, InverseGradientValues,
    ::testing::Values(WorkedCase{"BrightRed",
                                 0,
                                 2,
                                 0,
                                 10,
                                 10,
                                 100,
                                 {{4, 4, 200}},
                                 {{4, 4, 150, 150, 200},
                                  {4, 3, 100, 100, 125},
                                  {4, 5, 100, 100, 125},
                                  {3, 4, 100, 100, 125},
                                  {5, 4, 100, 100, 125},
                                  {3, 3, 100, 100, 112},
                                  {3, 5, 100, 100, 112},
                                  {5, 3, 100, 100, 112},
                                  {5, 5, 100, 100, 112},
                                  {0, 0, 100, 100, 100},
                                  {4, 6, 100, 100, 100},
                                  {9, 9, 100, 100, 100}}},
                      WorkedCase{"DarkRed",
                                 0,
                                 2,
                                 0,
                                 10,
                                 10,
                                 100,
                                 {{4, 4, 0}},
                                 {{4, 4, 50, 50, 0},
                                  {4, 3, 100, 100, 75},
                                  {3, 4, 100, 100, 75},
                                  {5, 5, 100, 100, 87},
                                  {3, 3, 100, 100, 87},
                                  {6, 6, 100, 100, 100}}},
                      WorkedCase{"StepEight", 0, 2, 0, 8, 8, 0, StepSamples(40, 200), kStep8},
                      WorkedCase{"StepSixteenToSixteen", 1, 4, 0, 8, 8, 0,
                                 StepSamples(10240, 51200), Scaled(kStep8, 256)},
                      WorkedCase{"StepSixteenToEight", 1, 2, 0, 8, 8, 0, StepSamples(10240, 51200),
                                 kStep8},
                      WorkedCase{"FlatRoundsHalfUp",
                                 1,
                                 2,
                                 0,
                                 6,
                                 6,
                                 0x1280,
                                 {},
                                 {{0, 0, 0x13, 0x13, 0x13}, {3, 2, 0x13, 0x13, 0x13}}},
                      WorkedCase{"FlatRoundsDown",
                                 1,
                                 2,
                                 0,
                                 6,
                                 6,
                                 0x127F,
                                 {},
                                 {{0, 0, 0x12, 0x12, 0x12}, {5, 5, 0x12, 0x12, 0x12}}},
                      WorkedCase{"OwnSampleNearFullScale",
                                 1,
                                 2,
                                 0,
                                 6,
                                 6,
                                 0x1000,
                                 {{2, 2, 0xFF80}, {3, 3, 0xFFFF}, {4, 4, 0xFE7F}},
                                 {{2, 2, -1, -1, 255}, {3, 3, 255, -1, -1}, {4, 4, -1, -1, 0xFE}}}),
    CaseName);

// ---- Weighted variable gradients ----
class VariableGradientValues : public ::testing::TestWithParam<WorkedCase> {};
TEST_P(VariableGradientValues, Match)
{
    CheckCase(kBayerWeightedVariableGradients, GetParam());
}
// Fills a ten-by-ten mosaic completely, with the edge between columns 4 and 5, so that the pixels
// checked at (4, 4) to (5, 5) lie directly on both sides of it and away from the image border.
std::vector<Sample> VerticalEdge()
{
    std::vector<Sample> s;
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x)
            s.push_back({y, x, x <= 4 ? 40 : 200});
    return s;
}
// A lone blue 200 gives 150 at the green sites beside it, the mean with the 100 on the other side,
// yet leaves the diagonal red site at 100. Unlike the step cases above, some of the edge does
// cross: blue is 101 on the dark side and red 139 on the bright side, each 61 from its own level.
// The sixteen-bit cases are the same numbers times 256. The two clamping cases are inverses with
// red and blue exchanged, hence 238 in one and 255 - 238 = 17 in the other.
INSTANTIATE_TEST_SUITE_P(
    Bayer, VariableGradientValues,
    ::testing::Values(
        WorkedCase{"BrightBlue",
                   0,
                   2,
                   0,
                   10,
                   10,
                   100,
                   {{5, 5, 200}},
                   {{4, 4, 100, 100, 100},
                    {4, 5, 150, 100, 100},
                    {5, 4, 150, 100, 100},
                    {5, 5, 200, 150, 150}}},
        WorkedCase{"BrightBlueSixteen",
                   1,
                   4,
                   0,
                   10,
                   10,
                   25600,
                   {{5, 5, 51200}},
                   {{4, 5, 38400, 25600, 25600}, {5, 5, 51200, 38400, 38400}}},
        WorkedCase{"BrightBlueSixteenToEight",
                   1,
                   2,
                   0,
                   10,
                   10,
                   25600,
                   {{5, 5, 51200}},
                   {{4, 4, 100, 100, 100},
                    {4, 5, 150, 100, 100},
                    {5, 4, 150, 100, 100},
                    {5, 5, 200, 150, 150}}},
        WorkedCase{"VerticalEdge",
                   0,
                   2,
                   0,
                   10,
                   10,
                   0,
                   VerticalEdge(),
                   {{4, 4, 101, 40, 40},
                    {4, 5, 200, 200, 139},
                    {5, 4, 101, 40, 40},
                    {5, 5, 200, 200, 139}}},
        WorkedCase{"ClampsUpwards",
                   0,
                   2,
                   0,
                   10,
                   10,
                   0,
                   {{5, 3, 255}, {5, 4, 255}},
                   {{5, 4, 255, 255, 238}}},
        WorkedCase{
            "ClampsDownwards", 0, 2, 0, 10, 10, 255, {{4, 4, 0}, {5, 4, 0}}, {{5, 4, 17, 0, 0}}}),
    CaseName);

}  // namespace
}  // namespace Quilvex2::bayer_test
