// The optimised kernels against the literal references, bit for bit, on
// random and high-contrast mosaics of both depths; and every small size,
// odd ones included, either demosaiced exactly or refused with its code.
#include "core/image/bayer/tests/bayer_reference.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "core/image/bayer/bayer_kernel_support.h"
#include "core/image/bayer/bayer_to_color.h"

namespace Quilvex2::bayer_test {
namespace {

const char* const kNames[] = {"TileReplication",         "EdgeDirectedReplication",
                              "GradientCorrectedLinear", "DirectionalColorDifference",
                              "InverseGradientWeighted", "WeightedVariableGradients"};

// Samples of only the two extremes: the largest differences, clamps and sums.
Mosaic HighContrast(int rows, int cols, int maxValue, uint32_t seed)
{
    Mosaic m = Random(rows, cols, 1, seed);
    for (int& v : m.samples) {
        v *= maxValue;
    }
    return m;
}

// Parameters: algorithm code, and the widest build the kernels may take (the
// narrower ones run on a processor that has the wider).
class AgainstReference : public ::testing::TestWithParam<std::tuple<int, bayer::KernelBuild>> {
protected:
    void SetUp() override { bayer::LimitKernelsForTesting(std::get<1>(GetParam())); }
    void TearDown() override { bayer::LimitKernelsForTesting(bayer::KernelBuild::Avx512); }
};

TEST_P(AgainstReference, KernelsMatchTheLiteralReferenceBitForBit)
{
    const int algorithm = std::get<0>(GetParam());
    // Odd sizes only where the algorithm takes them.
    const bool odd =
        algorithm == kBayerDirectionalColorDifference || algorithm == kBayerInverseGradientWeighted;
    // The wide one crosses the kernels' row chunks and the wide stores' blocks.
    // The tall one crosses the bands in which some kernels work.
    const int sizes[][2] = {{16, 20},
                            {14, 18},
                            {odd ? 13 : 12, odd ? 11 : 10},
                            {10, odd ? 4301 : 4300},
                            {odd ? 211 : 210, 12}};
    uint32_t seed = 100;
    for (const auto& size : sizes) {
        for (int depth : {0, 1}) {
            const int maxValue = depth == 0 ? 255 : 65535;
            for (int kind = 0; kind < 3; ++kind) {
                const Mosaic m = kind == 2 ? HighContrast(size[0], size[1], maxValue, ++seed)
                                           : Random(size[0], size[1], maxValue, ++seed);
                for (int type : {2, 3, 4, 5}) {
                    if (depth == 0 && Output::Wide(type)) {
                        continue;
                    }
                    for (int tile = 0; tile < 4; ++tile) {
                        SCOPED_TRACE(::testing::Message()
                                     << kNames[algorithm] << " " << size[0] << "x" << size[1]
                                     << " depth " << depth << " kind " << kind << " type " << type
                                     << " tile " << tile);
                        int result = -1;
                        const Output out = RunAlgorithm(algorithm, m, depth, type, tile, result);
                        ASSERT_EQ(result, 0);
                        ASSERT_EQ(out.BlueFirst(),
                                  ReferenceOf(algorithm, m, tile, DepthOf(depth, type)));
                        if (type == kBayerOutputBGRU8) {
                            // The opaque layouts: the same colour bytes, and
                            // every fourth byte 255 (the tails and the row
                            // heads of the wide stores included).
                            for (int opaqueType : {kBayerOutputBGRU8, kBayerOutputRGBU8}) {
                                SCOPED_TRACE(::testing::Message() << "opaque " << opaqueType);
                                const Output opaque =
                                    RunAlgorithm(algorithm, m, depth, opaqueType, tile, result,
                                                 0xA5, bayer::FourthChannel::Opaque);
                                ASSERT_EQ(result, 0);
                                ASSERT_EQ(opaque.BlueFirst(), out.BlueFirst());
                                const size_t pixels = static_cast<size_t>(m.rows) * m.cols;
                                for (size_t p = 0; p < pixels; ++p) {
                                    ASSERT_EQ(opaque.channel(p, 3), 255) << "pixel " << p;
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}

std::string BuildName(bayer::KernelBuild build)
{
    switch (build) {
    case bayer::KernelBuild::Portable:
        return "Portable";
    case bayer::KernelBuild::Avx2:
        return "Avx2";
    default:
        return "Widest";
    }
}

INSTANTIATE_TEST_SUITE_P(Bayer, AgainstReference,
                         ::testing::Combine(::testing::Range(0, 6),
                                            ::testing::Values(bayer::KernelBuild::Avx512,
                                                              bayer::KernelBuild::Avx2,
                                                              bayer::KernelBuild::Portable)),
                         [](const auto& info) {
                             return std::string(kNames[std::get<0>(info.param)]) +
                                    BuildName(std::get<1>(info.param));
                         });

// One call of tile replication: input depth, output type and fourth channel.
struct CallCase {
    int depth;
    int type;
    bayer::FourthChannel fourth;
};

// Outputs beyond the size from which tile replication streams its rows past
// the caches (12 MiB) go the streaming way; smaller ones never do.
TEST(TileReplicationLargeOutputs, StreamedRowsHoldTheReferencePixels)
{
    const CallCase cases[] = {{kBayerInput8, kBayerOutputBGR8, bayer::FourthChannel::Kept},
                              {kBayerInput8, kBayerOutputRGBU8, bayer::FourthChannel::Opaque},
                              {kBayerInput16, kBayerOutputBGR16, bayer::FourthChannel::Kept}};
    const int rows = 1040;
    const int cols = 4200;  // 13 MB of three-byte pixels
    for (const CallCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "type " << c.type);
        const Mosaic m = Random(rows, cols, c.depth == kBayerInput8 ? 255 : 65535, 7);
        int result = -1;
        const Output out =
            RunAlgorithm(kBayerTileReplication, m, c.depth, c.type, 1, result, 0xA5, c.fourth);
        ASSERT_EQ(result, 0);
        ASSERT_EQ(out.BlueFirst(),
                  ReferenceOf(kBayerTileReplication, m, 1, DepthOf(c.depth, c.type)));
        if (c.fourth == bayer::FourthChannel::Opaque) {
            for (size_t p = 0; p < static_cast<size_t>(rows) * cols; ++p) {
                ASSERT_EQ(out.channel(p, 3), 255) << "pixel " << p;
            }
        }
    }
}

// Tile replication stores whole cache lines from the first one a row reaches
// and writes the pixels before it and after the last whole block apart: at
// every position of the destination in a cache line, and for rows shorter
// than one block, the reference pixels, the fourth channel as the call asks,
// and no byte outside the image.
TEST(TileReplicationRowEnds, EveryDestinationAlignmentHoldsTheReferencePixels)
{
    const CallCase cases[] = {{kBayerInput8, kBayerOutputBGR8, bayer::FourthChannel::Kept},
                              {kBayerInput8, kBayerOutputBGRU8, bayer::FourthChannel::Kept},
                              {kBayerInput8, kBayerOutputRGBU8, bayer::FourthChannel::Opaque},
                              {kBayerInput16, kBayerOutputBGR16, bayer::FourthChannel::Kept},
                              {kBayerInput16, kBayerOutputBGRU16, bayer::FourthChannel::Kept},
                              {kBayerInput16, kBayerOutputRGBU8, bayer::FourthChannel::Opaque}};
    constexpr uint8_t kFill = 0xA5;
    constexpr size_t kGuard = 128;
    const int rows = 4;
    for (const CallCase& c : cases) {
        const bool wide = Output::Wide(c.type);
        const size_t channelBytes = wide ? 2 : 1;
        const size_t pixelBytes = Output::Channels(c.type) * channelBytes;
        for (int cols : {6, 62, 202}) {
            const Mosaic m = Random(rows, cols, c.depth == kBayerInput8 ? 255 : 65535, cols);
            const Source src(m, c.depth);
            const Colour expected =
                ReferenceOf(kBayerTileReplication, m, 1, DepthOf(c.depth, c.type));
            const size_t imageBytes = static_cast<size_t>(rows) * cols * pixelBytes;
            std::vector<uint8_t> buffer(imageBytes + 2 * kGuard + 64);
            const size_t lineStart =
                kGuard + (64 - reinterpret_cast<uintptr_t>(buffer.data() + kGuard) % 64) % 64;
            for (size_t offset = 0; offset < 64; offset += channelBytes) {
                SCOPED_TRACE(::testing::Message() << "type " << c.type << " depth " << c.depth
                                                  << " cols " << cols << " offset " << offset);
                std::fill(buffer.begin(), buffer.end(), kFill);
                uint8_t* out = buffer.data() + lineStart + offset;
                ASSERT_EQ(CallEntry(c.depth, src.data(), rows, cols, c.type, out,
                                    kBayerTileReplication, 1, c.fourth),
                          0);
                Output result(c.type, rows, cols, 0);
                std::memcpy(result.data(), out, imageBytes);
                ASSERT_EQ(result.BlueFirst(), expected);
                for (size_t p = 0; Output::Channels(c.type) == 4 && p < expected.size() / 3; ++p) {
                    const int fourth = c.fourth == bayer::FourthChannel::Opaque ? 255
                                       : wide                                   ? 0xA5A5
                                                                                : kFill;
                    ASSERT_EQ(result.channel(p, 3), fourth) << "pixel " << p;
                }
                for (size_t i = 0; i < buffer.size(); ++i) {
                    if (buffer.data() + i < out || buffer.data() + i >= out + imageBytes) {
                        ASSERT_EQ(buffer[i], kFill) << "byte " << i;
                    }
                }
            }
        }
    }
}

// The result an algorithm gives for a size (valid tile, buffers and codes).
int ExpectedForSize(int algorithm, int rows, int cols)
{
    switch (algorithm) {
    case kBayerGradientCorrectedLinear:
        return (cols & 1) ? kBayerOddColumns
                          : ((rows & 1) ? kBayerOddRows
                                        : (rows <= 0 || cols <= 0 ? kBayerUnsupported : 0));
    case kBayerDirectionalColorDifference:
        return rows < 4 || cols < 4 ? kBayerUnsupported : 0;
    case kBayerInverseGradientWeighted:
        return rows < 3 || cols < 3 ? kBayerUnsupported : 0;
    default:  // tile replication, edge-directed replication, weighted variable gradients
        if (rows <= 0 || cols <= 0) {
            return 0;
        }
        return (cols & 1) ? kBayerOddColumns : ((rows & 1) ? kBayerOddRows : 0);
    }
}

// Buffers of exactly the size the call may touch, on the heap, so that the
// address sanitizer reports any read or write outside them.
TEST(BayerSizes, EverySizeUpTo12x12IsDemosaicedExactlyOrRefusedUntouched)
{
    for (int algorithm = 0; algorithm < 6; ++algorithm) {
        for (int rows = 0; rows <= 12; ++rows) {
            for (int cols = 0; cols <= 12; ++cols) {
                for (int depth : {0, 1}) {
                    const int type = depth == 0 ? kBayerOutputBGRU8 : kBayerOutputBGR16;
                    const int tile = (rows + cols) & 3;
                    SCOPED_TRACE(::testing::Message() << kNames[algorithm] << " " << rows << "x"
                                                      << cols << " depth " << depth);
                    const Mosaic m = Random(rows, cols, depth == 0 ? 255 : 65535, rows * 13 + cols);
                    const size_t pixels = static_cast<size_t>(rows) * cols;
                    const size_t inBytes = pixels * (depth == 0 ? 1 : 2);
                    const size_t outBytes = pixels * (depth == 0 ? 4 : 6);
                    std::unique_ptr<uint16_t[]> in(new uint16_t[(inBytes + 1) / 2]);
                    std::unique_ptr<uint16_t[]> out(new uint16_t[outBytes / 2]);
                    auto* in8 = reinterpret_cast<uint8_t*>(in.get());
                    for (size_t i = 0; i < pixels; ++i) {
                        if (depth == 0) {
                            in8[i] = static_cast<uint8_t>(m.samples[i]);
                        } else {
                            in[i] = static_cast<uint16_t>(m.samples[i]);
                        }
                    }
                    auto* out8 = reinterpret_cast<uint8_t*>(out.get());
                    std::fill(out8, out8 + outBytes, 0x77);

                    const int result =
                        BayerToColor(depth, in.get(), rows, cols, type, out.get(), algorithm, tile);
                    ASSERT_EQ(result, ExpectedForSize(algorithm, rows, cols));
                    if (result != 0 || pixels == 0) {
                        ASSERT_TRUE(std::all_of(out8, out8 + outBytes,
                                                [](uint8_t v) { return v == 0x77; }));
                        continue;
                    }
                    const Colour expected = ReferenceOf(algorithm, m, tile, DepthOf(depth, type));
                    for (size_t p = 0; p < pixels; ++p) {
                        for (int ch = 0; ch < 3; ++ch) {
                            const int got = depth == 0 ? out8[p * 4 + ch] : out[p * 3 + ch];
                            ASSERT_EQ(got, expected[p * 3 + ch]) << "pixel " << p << " ch " << ch;
                        }
                        if (depth == 0) {
                            ASSERT_EQ(out8[p * 4 + 3], 0x77);
                        }
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace Quilvex2::bayer_test
