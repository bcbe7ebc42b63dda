// The entry's result codes, its red-first mirroring, the untouched fourth
// channel and the band split of tile replication.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/image/bayer/bayer_to_color.h"
#include "core/image/bayer/fourth_channel.h"
#include "core/image/bayer/tests/bayer_reference.h"

namespace Quilvex2::bayer_test {
namespace {

constexpr int kAllAlgorithms[] = {0, 1, 2, 3, 4, 5};

struct CodeCase {
    const char* name;
    int algorithm;
    int depth;
    int outputType;
    int tile;
    int rows;
    int cols;
    int expected;
    // Opaque: through the worker pool's entry, which answers as the library's.
    bayer::FourthChannel fourth = bayer::FourthChannel::Kept;
};

std::ostream& operator<<(std::ostream& os, const CodeCase& c)
{
    return os << c.name;
}

class EntryCodes : public ::testing::TestWithParam<CodeCase> {};

// Every refused call leaves the destination as it was; so does a call that
// has nothing to write.
TEST_P(EntryCodes, ReturnsTheCodeAndWritesNothingWhenRefused)
{
    const CodeCase& c = GetParam();
    const int rows = c.rows > 0 ? c.rows : 0, cols = c.cols > 0 ? c.cols : 0;
    const Mosaic m = Random(rows, cols, c.depth == kBayerInput16 ? 65535 : 255, 7);
    // A buffer for any valid layout of at least 8 bytes per pixel.
    const Source src(m, c.depth == kBayerInput16 ? kBayerInput16 : kBayerInput8);
    std::vector<uint16_t> destination(static_cast<size_t>(rows) * cols * 4 + 4, 0x5A5A);
    const std::vector<uint16_t> before = destination;

    EXPECT_EQ(CallEntry(c.depth, src.data(), c.rows, c.cols, c.outputType, destination.data(),
                        c.algorithm, c.tile, c.fourth),
              c.expected);
    if (c.expected != kBayerSuccess || rows * cols == 0 ||
        (c.algorithm == kBayerDirectionalColorDifference && MirrorTileCode(c.tile) < 0)) {
        EXPECT_EQ(destination, before);
    }
}

std::vector<CodeCase> CodeCases()
{
    std::vector<CodeCase> cases = {
        {"AlgorithmSix", 6, 0, 2, 0, 4, 4, 5},
        {"AlgorithmMinusOne", -1, 0, 2, 0, 4, 4, 5},
        {"Gcl5x4OddRows", 2, 0, 2, 0, 5, 4, 2},
        {"Gcl4x5OddColumns", 2, 0, 2, 0, 4, 5, 3},
        {"Gcl5x5ColumnsFirst", 2, 0, 2, 0, 5, 5, 3},
        {"GclOddNegativeColumns", 2, 0, 2, 0, 4, -3, 3},
        {"GclZeroRows", 2, 0, 2, 0, 0, 4, 5},
        {"GclNegativeEvenRows", 2, 0, 2, 0, -2, 4, 5},
        {"Gcl2x2", 2, 0, 2, 0, 2, 2, 0},
        {"TileZeroRowsIsEmpty", 0, 0, 2, 0, 0, 4, 0},
        {"TileNegativeColumnsIsEmpty", 0, 0, 2, 0, 4, -4, 0},
        {"TileOddColumns", 0, 0, 2, 0, 4, 5, 3},
        {"TileOddRows", 0, 0, 2, 0, 5, 4, 2},
        {"TileOddBothColumnsFirst", 0, 1, 4, 0, 3, 3, 3},
        {"Tile1x1", 0, 0, 2, 0, 1, 1, 3},
        {"Tile2x2", 0, 0, 2, 0, 2, 2, 0},
        {"EdgeDirectedOddColumns", 1, 0, 2, 0, 4, 7, 3},
        {"EdgeDirectedOddRows", 1, 0, 2, 0, 7, 4, 2},
        {"EdgeDirected2x2", 1, 0, 2, 0, 2, 2, 0},
        {"EdgeDirectedZeroRowsIsEmpty", 1, 0, 2, 0, 0, 6, 0},
        {"VariableGradientsOddColumns", 5, 0, 2, 0, 10, 11, 3},
        {"VariableGradientsOddRows", 5, 1, 4, 0, 11, 10, 2},
        {"VariableGradients2x2", 5, 0, 2, 0, 2, 2, 0},
        {"VariableGradientsZeroColumnsIsEmpty", 5, 0, 2, 0, 4, 0, 0},
        {"InverseGradientZeroRows", 4, 0, 2, 0, 0, 4, 5},
        {"InverseGradientNegativeColumns", 4, 0, 2, 0, 4, -1, 5},
        {"InverseGradientTwoRows", 4, 0, 2, 0, 2, 8, 5},
        {"InverseGradientTwoColumns", 4, 1, 4, 0, 8, 2, 5},
        {"InverseGradient3x3", 4, 0, 2, 0, 3, 3, 0},
        {"InverseGradientOdd7x5", 4, 1, 5, 2, 7, 5, 0},
        {"DirectionalThreeRows", 3, 0, 2, 0, 3, 8, 5},
        {"DirectionalThreeColumns", 3, 1, 2, 0, 8, 3, 5},
        {"DirectionalZeroRows", 3, 0, 2, 0, 0, 0, 5},
        {"Directional4x4", 3, 0, 2, 0, 4, 4, 0},
        {"DirectionalOdd5x7", 3, 0, 3, 1, 5, 7, 0},
    };
    // Tile code 4, as given and mirrored to -1 by a red-first output.
    const int badTile[6] = {1, 1, 5, 0, 4, 1};
    for (int a : kAllAlgorithms) {
        for (int type : {2, 6}) {
            cases.push_back({"BadTile", a, 0, type, 4, 6, 6, badTile[a]});
        }
        for (int type : {3, 7}) {
            cases.push_back(
                {"BadTileOpaque", a, 0, type, 4, 6, 6, badTile[a], bayer::FourthChannel::Opaque});
        }
        cases.push_back({"BadTileMinusOne", a, 1, 4, -1, 6, 6, badTile[a]});
        for (int type : {4, 5, 8, 9}) {
            cases.push_back({"EightBitToSixteen", a, 0, type, 0, 6, 6, 5});
        }
        for (int depth : {2, -1}) {
            cases.push_back({"BadDepth", a, depth, 2, 0, 6, 6, 5});
        }
        // 10 and 11 included: the worker pool's opaque outputs are no codes
        // of the table, and its own entry refuses them too.
        for (int type : {0, 1, 10, 11, 12, -1}) {
            cases.push_back({"BadOutput", a, 1, type, 0, 6, 6, 5});
            cases.push_back(
                {"BadOutputOpaque", a, 1, type, 0, 6, 6, 5, bayer::FourthChannel::Opaque});
        }
        // A refused combination is refused whatever the tile code.
        cases.push_back({"BadOutputBadTile", a, 0, 12, 4, 6, 6, 5});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Bayer, EntryCodes, ::testing::ValuesIn(CodeCases()), [](const auto& info) {
    const CodeCase& c = info.param;
    return std::string(c.name) + "_" + std::to_string(info.index);
});

// Each algorithm's named entry answers as BayerToColor with its code: the
// same pixels for a layout of the table, 5 (nothing written) for the codes
// outside it, the worker pool's opaque 10 and 11 included.
TEST(BayerEntry, NamedEntriesAnswerAsBayerToColor)
{
    using Entry = int (*)(int, const void*, int, int, int, void*, int);
    const Entry entries[6] = {
        BayerToColorTileReplication,         BayerToColorEdgeDirectedReplication,
        BayerToColorGradientCorrectedLinear, BayerToColorDirectionalColorDifference,
        BayerToColorInverseGradientWeighted, BayerToColorWeightedVariableGradients};
    const Mosaic m = Random(10, 12, 255, 11);
    const Source src(m, kBayerInput8);
    for (int a : kAllAlgorithms) {
        for (int type : {kBayerOutputRGBU8, 10, 11}) {
            SCOPED_TRACE(::testing::Message() << "algorithm " << a << " type " << type);
            int expectedResult = -1;
            const Output expected = RunAlgorithm(a, m, kBayerInput8, type, 2, expectedResult, 0x3C);
            Output named(type, m.rows, m.cols, 0x3C);
            EXPECT_EQ(entries[a](kBayerInput8, src.data(), m.rows, m.cols, type, named.data(), 2),
                      expectedResult);
            EXPECT_EQ(expectedResult,
                      type == kBayerOutputRGBU8 ? kBayerSuccess : kBayerUnsupported);
            EXPECT_TRUE(named == expected);
        }
    }
}

TEST(BayerEntry, NullBuffersAreRefusedAndNeverTouched)
{
    const std::vector<uint8_t> source(64, 100);
    std::vector<uint8_t> destination(64 * 4, 0);
    // Null source, then null destination; tile replication of an empty image is
    // the only call with nothing to read.
    const int expected[6] = {5, 5, 5, 5, 5, 5};
    for (int a : kAllAlgorithms) {
        SCOPED_TRACE(a);
        EXPECT_EQ(BayerToColor(0, nullptr, 8, 8, 2, destination.data(), a, 0), expected[a]);
        EXPECT_EQ(BayerToColor(0, source.data(), 8, 8, 2, nullptr, a, 0), expected[a]);
    }
}

TEST(BayerEntry, RefusesMisalignedSixteenBitBuffers)
{
    std::vector<uint16_t> source(65, 1000);
    std::vector<uint16_t> destination(64 * 4 + 1, 0);
    const void* oddSource = reinterpret_cast<const uint8_t*>(source.data()) + 1;
    void* oddDestination = reinterpret_cast<uint8_t*>(destination.data()) + 1;
    for (int a : kAllAlgorithms) {
        SCOPED_TRACE(a);
        EXPECT_EQ(BayerToColor(1, oddSource, 8, 8, 4, destination.data(), a, 0), 5);
        EXPECT_EQ(BayerToColor(1, source.data(), 8, 8, 4, oddDestination, a, 0), 5);
        // 8-bit outputs take any address.
        EXPECT_EQ(BayerToColor(1, source.data(), 8, 8, 2, oddDestination, a, 0), 0);
    }
}

TEST(BayerEntry, MirrorTileCodeExchangesRedAndBlue)
{
    EXPECT_EQ(MirrorTileCode(0), 3);
    EXPECT_EQ(MirrorTileCode(1), 2);
    EXPECT_EQ(MirrorTileCode(2), 1);
    EXPECT_EQ(MirrorTileCode(3), 0);
    EXPECT_EQ(MirrorTileCode(4), -1);
    EXPECT_EQ(MirrorTileCode(-1), -1);
    EXPECT_EQ(MirrorTileCode(INT32_MIN), -1);
}

TEST(BayerEntry, InitAndDeinitMayBeCalledInAnyOrder)
{
    BayerToColorDeinit();
    BayerToColorInit();
    BayerToColorInit();
    BayerToColorDeinit();
    BayerToColorDeinit();
    int result = -1;
    const Output out = RunAlgorithm(0, Flat(2, 2, 9), 0, 2, 0, result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out.BlueFirst(), Colour(12, 9));
}

// Red-first output of every algorithm equals the blue-first output with the
// first and third channel exchanged, and the blue-first output of the
// mirrored tile code.
TEST(BayerEntry, RedFirstOutputIsTheMirroredTile)
{
    const Mosaic m8 = Random(12, 14, 255, 1);
    const Mosaic m16 = Random(12, 14, 65535, 2);
    const int pairs[][2] = {{2, 6}, {3, 7}, {4, 8}, {5, 9}};
    for (int a : kAllAlgorithms) {
        for (int depth : {0, 1}) {
            for (const auto& pair : pairs) {
                if (depth == 0 && Output::Wide(pair[0])) {
                    continue;
                }
                for (int tile = 0; tile < 4; ++tile) {
                    SCOPED_TRACE(::testing::Message() << "algorithm " << a << " depth " << depth
                                                      << " type " << pair[1] << " tile " << tile);
                    const Mosaic& m = depth == 0 ? m8 : m16;
                    int r1 = -1, r2 = -1, r3 = -1;
                    const Output blueFirst = RunAlgorithm(a, m, depth, pair[0], tile, r1);
                    const Output redFirst = RunAlgorithm(a, m, depth, pair[1], tile, r2);
                    const Output mirrored =
                        RunAlgorithm(a, m, depth, pair[0], MirrorTileCode(tile), r3);
                    ASSERT_EQ(r1, 0);
                    ASSERT_EQ(r2, 0);
                    ASSERT_EQ(r3, 0);
                    // Channels 0 and 2 exchanged: read blue first, the two agree.
                    EXPECT_EQ(redFirst.BlueFirst(), blueFirst.BlueFirst());
                    EXPECT_EQ(redFirst.words16, mirrored.words16);
                    EXPECT_EQ(redFirst.bytes8, mirrored.bytes8);
                }
            }
        }
    }
}

TEST(BayerEntry, FourthChannelIsNeverWritten)
{
    const Mosaic m8 = Random(12, 10, 255, 3);
    const Mosaic m16 = Random(12, 10, 65535, 4);
    for (int a : kAllAlgorithms) {
        for (int type : {3, 5, 7, 9}) {
            for (int depth : {0, 1}) {
                if (depth == 0 && Output::Wide(type)) {
                    continue;
                }
                SCOPED_TRACE(::testing::Message()
                             << "algorithm " << a << " type " << type << " depth " << depth);
                int result = -1;
                const Output out =
                    RunAlgorithm(a, depth == 0 ? m8 : m16, depth, type, 1, result, 0xC3);
                ASSERT_EQ(result, 0);
                const int fill = 0xC3;
                for (size_t p = 0; p < 120; ++p) {
                    ASSERT_EQ(out.channel(p, 3), fill) << "pixel " << p;
                }
            }
        }
    }
}

// The opaque layouts (the worker pool's entry) write the fourth byte, and
// only for the call that asks: a call for a kept fourth channel after an
// opaque one (on the same thread) and a refused opaque call leave it alone.
TEST(BayerEntry, OpaqueOutputsSetTheFourthChannelForTheirCallOnly)
{
    const Mosaic m = Random(12, 10, 255, 6);
    for (int a : kAllAlgorithms) {
        SCOPED_TRACE(::testing::Message() << "algorithm " << a);
        int result = -1;
        const Output opaque =
            RunAlgorithm(a, m, 0, kBayerOutputRGBU8, 1, result, 0x3C, bayer::FourthChannel::Opaque);
        ASSERT_EQ(result, 0);
        const Output kept = RunAlgorithm(a, m, 0, kBayerOutputRGBU8, 1, result, 0x3C);
        ASSERT_EQ(result, 0);
        for (size_t p = 0; p < 120; ++p) {
            ASSERT_EQ(opaque.channel(p, 3), 255) << "pixel " << p;
            ASSERT_EQ(kept.channel(p, 3), 0x3C) << "pixel " << p;
        }
        EXPECT_EQ(opaque.BlueFirst(), kept.BlueFirst());
    }
    // Odd columns are refused before anything is written.
    const Mosaic odd = Random(4, 5, 255, 7);
    for (int type : {kBayerOutputBGRU8, kBayerOutputRGBU8}) {
        int result = -1;
        const Output refused =
            RunAlgorithm(0, odd, 0, type, 0, result, 0x3C, bayer::FourthChannel::Opaque);
        EXPECT_EQ(result, kBayerOddColumns);
        EXPECT_EQ(refused.bytes8, std::vector<uint8_t>(4 * 5 * 4, 0x3C));
    }
}

// Tile replication of an image cut into bands that start on even rows gives
// the same pixels as one call on the whole image, as the worker pool relies on.
TEST(BayerEntry, TileReplicationInBandsEqualsWholeImage)
{
    for (int depth : {0, 1}) {
        for (int type : {2, 3, 4, 5}) {
            if (depth == 0 && Output::Wide(type)) {
                continue;
            }
            SCOPED_TRACE(::testing::Message() << "depth " << depth << " type " << type);
            const Mosaic m = Random(12, 10, depth == 0 ? 255 : 65535, 5);
            int result = -1;
            const Output whole = RunAlgorithm(0, m, depth, type, 2, result);
            ASSERT_EQ(result, 0);

            const Source src(m, depth);
            Output banded(type, m.rows, m.cols, 0xA5);
            const size_t inRow = static_cast<size_t>(m.cols) * (depth == 0 ? 1 : 2);
            const size_t outRow =
                static_cast<size_t>(m.cols) * Output::Channels(type) * (Output::Wide(type) ? 2 : 1);
            for (int y : {0, 4, 6}) {  // bands of 4, 2 and 6 rows
                const int rows = y == 0 ? 4 : (y == 4 ? 2 : 6);
                const auto* in = static_cast<const uint8_t*>(src.data()) + y * inRow;
                auto* out = static_cast<uint8_t*>(banded.data()) + y * outRow;
                ASSERT_EQ(BayerToColor(depth, in, rows, m.cols, type, out, 0, 2), 0);
            }
            EXPECT_TRUE(banded == whole);
        }
    }
}

}  // namespace
}  // namespace Quilvex2::bayer_test
