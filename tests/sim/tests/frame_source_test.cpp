/*
 * Checks that generated test frames hold the right samples at the right bytes for each listed
 * pixel format. Each case pairs a reader, which picks one pixel's value out of the raw bytes by
 * its own arithmetic, with the value the test image should have there. The parameterised test
 * fills a frame, checks its size and counter and then compares pixel by pixel. Two further tests
 * cover the test image itself: that Bayer tiles select the right colour, and that the ramps are
 * uneven enough for swapped axes or bytes to show.
 */
#include "tests/sim/frame_source.h"

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace Quilvex2::sim {
namespace {

// One frame format with a reader that returns the value the frame holds for
// pixel (x, y) and the value the test image should hold there.
struct FormatCase {
    const char* name;
    FrameFormat format;
    // The expected size is written out by hand for 8 x 6 pixels: 48 bytes at one byte a pixel, 72
    // for packed 12-bit, 288 for RGB16.
    size_t bytes;
    std::function<uint32_t(const std::vector<uint8_t>&, uint32_t, uint32_t, uint32_t)> read;
    // Left empty for the YUV formats, where the test compares with Luma instead.
    std::function<uint32_t(uint32_t, uint32_t)> expected;
    // GoogleTest finds this function by argument lookup and prints the case's name in place of its
    // raw bytes.
    friend void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }
};

// A multiple of 4, so that neither 12-bit pairs nor YUV411 groups of four pixels run across the
// end of a row.
constexpr uint32_t kWidth = 8;
constexpr uint32_t kHeight = 6;

uint32_t Byte(const std::vector<uint8_t>& f, size_t at)
{
    // at() throws when the index is past the end, so a frame that is too short fails the test
    // instead of being read out of bounds.
    return f.at(at);
}
uint32_t BigWord(const std::vector<uint8_t>& f, size_t at)
{
    return (f.at(at) << 8) | f.at(at + 1);
}
uint32_t LittleWord(const std::vector<uint8_t>& f, size_t at)
{
    return f.at(at) | (f.at(at + 1) << 8);
}
// Pixel i of a run of packed 12-bit pairs.
uint32_t Packed12(const std::vector<uint8_t>& f, size_t i)
{
    // Two pixels share three bytes, with both low nibbles in the middle one. The bytes 0x12, 0x63,
    // 0x45 give 0x123 for the even pixel and 0x456 for the odd one.
    const size_t at = (i / 2) * 3;
    return i % 2 == 0 ? (f.at(at) << 4) | (f.at(at + 1) & 0x0F)
                      : (f.at(at + 2) << 4) | (f.at(at + 1) >> 4);
}
uint32_t Rgb(const Rgb16& c, int shift)
{
    return ((c.r >> shift) << 16) | ((c.g >> shift) << 8) | (c.b >> shift);
}

FrameFormat Format(SimPixelFormat pixelFormat, BayerTile tile = BayerTile::None,
                   bool bigEndian16 = true)
{
    return {kWidth, kHeight, pixelFormat, tile, bigEndian16};
}

const FormatCase kCases[] = {
    {"Mono8", Format(SimPixelFormat::Mono8), 48,
     [](const auto& f, uint32_t x, uint32_t y, uint32_t w) { return Byte(f, y * w + x); },
     [](uint32_t x, uint32_t y) { return uint32_t{TestGrey(x, y)} >> 8; }},
    {"Mono16BigEndian", Format(SimPixelFormat::Mono16), 96,
     [](const auto& f, uint32_t x, uint32_t y, uint32_t w) { return BigWord(f, 2 * (y * w + x)); },
     [](uint32_t x, uint32_t y) { return uint32_t{TestGrey(x, y)}; }},
    {"Raw16LittleEndianBayer", Format(SimPixelFormat::Raw16, BayerTile::BGGR, false), 96,
     [](const auto& f, uint32_t x, uint32_t y, uint32_t w) {
         return LittleWord(f, 2 * (y * w + x));
     },
     [](uint32_t x, uint32_t y) { return uint32_t{TestBayerSample(BayerTile::BGGR, x, y)}; }},
    {"Mono12Packed", Format(SimPixelFormat::Mono12), 72,
     [](const auto& f, uint32_t x, uint32_t y, uint32_t w) { return Packed12(f, y * w + x); },
     [](uint32_t x, uint32_t y) { return uint32_t{TestGrey(x, y)} >> 4; }},
    {"Raw12PackedBayer", Format(SimPixelFormat::Raw12, BayerTile::GRBG), 72,
     [](const auto& f, uint32_t x, uint32_t y, uint32_t w) { return Packed12(f, y * w + x); },
     [](uint32_t x, uint32_t y) { return uint32_t{TestBayerSample(BayerTile::GRBG, x, y)} >> 4; }},
    {"Raw8RGGB", Format(SimPixelFormat::Raw8, BayerTile::RGGB), 48,
     [](const auto& f, uint32_t x, uint32_t y, uint32_t w) { return Byte(f, y * w + x); },
     [](uint32_t x, uint32_t y) { return uint32_t{TestBayerSample(BayerTile::RGGB, x, y)} >> 8; }},
    {"RGB8", Format(SimPixelFormat::RGB8), 144,
     [](const auto& f, uint32_t x, uint32_t y, uint32_t w) {
         const size_t at = 3 * (y * w + x);
         return (Byte(f, at) << 16) | (Byte(f, at + 1) << 8) | Byte(f, at + 2);
     },
     [](uint32_t x, uint32_t y) { return Rgb(TestColour(x, y), 8); }},
    {"RGB16", Format(SimPixelFormat::RGB16), 288,
     [](const auto& f, uint32_t x, uint32_t y, uint32_t w) {
         const size_t at = 6 * (y * w + x);
         // Green is the middle channel, two bytes into the six of a pixel.
         return BigWord(f, at + 2);  // green
     },
     [](uint32_t x, uint32_t y) { return uint32_t{TestColour(x, y).g}; }},
    // Luma only: the chroma samples are shared between pixels.
    {"YUV444", Format(SimPixelFormat::YUV444), 144,
     [](const auto& f, uint32_t x, uint32_t y, uint32_t w) { return Byte(f, 3 * (y * w + x) + 1); },
     nullptr},
    {"YUV422", Format(SimPixelFormat::YUV422), 96,
     [](const auto& f, uint32_t x, uint32_t y, uint32_t w) {
         // Two pixels share four bytes, with luma at 1 and 3. Pixel (5, 1) is number 13, so pair
         // 6, and being odd it reads byte 24 + 3 = 27.
         const size_t pair = (y * w + x) / 2;
         return Byte(f, 4 * pair + (x % 2 == 0 ? 1 : 3));
     },
     nullptr},
    {"YUV411", Format(SimPixelFormat::YUV411), 72,
     [](const auto& f, uint32_t x, uint32_t y, uint32_t w) {
         // Four pixels share six bytes, with chroma at 0 and 3. Pixel (6, 1) is number 14, so
         // group 3, and reads byte 18 + 4 = 22.
         static const size_t kLumaAt[4] = {1, 2, 4, 5};
         const size_t group = (y * w + x) / 4;
         return Byte(f, 6 * group + kLumaAt[x % 4]);
     },
     nullptr},
};

// Studio-range luma of the test colour, as the YUV formats carry it.
uint32_t Luma(uint32_t x, uint32_t y)
{
    const Rgb16 c = TestColour(x, y);
    // Adding 0.5 before the cast rounds to the nearest integer. Black gives 16, and white gives 16
    // + 219 = 235.
    return 16 + static_cast<uint32_t>(0.256788 * (c.r >> 8) + 0.504129 * (c.g >> 8) +
                                      0.097906 * (c.b >> 8) + 0.5);
}

class FrameFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FrameFormats, TestImageAndCounterLieWhereTheFormatPutsThem)
{
    const FormatCase& c = GetParam();
    std::vector<uint8_t> frame;
    // The four bytes of the counter differ, so a wrong byte order would show.
    FillFrame(c.format, 0x01020304, &frame);
    // The size has to hold before the pixels are read, so a mismatch ends the test here.
    ASSERT_EQ(frame.size(), c.bytes);
    EXPECT_EQ(FrameBytes(c.format), c.bytes);
    EXPECT_EQ(FrameCounterOf(frame), 0x01020304u);

    // Every pixel of the second row on, clear of the counter bytes.
    for (uint32_t y = 1; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
            const uint32_t expected = c.expected ? c.expected(x, y) : Luma(x, y);
            ASSERT_EQ(c.read(frame, x, y, kWidth), expected) << "x " << x << " y " << y;
        }
    }
}

// The case names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(SimFrames, FrameFormats, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SimFrames, BayerTilesPickTheirColourChannel)
{
    struct Case {
        BayerTile tile;
        // Four letters and the terminator.
        char order[5];  // colours of the 2 x 2 tile, row by row
    };
    for (const Case& c : {Case{BayerTile::RGGB, "RGGB"}, Case{BayerTile::GRBG, "GRBG"},
                          Case{BayerTile::GBRG, "GBRG"}, Case{BayerTile::BGGR, "BGGR"}}) {
        SCOPED_TRACE(c.order);
        for (uint32_t i = 0; i < 4; ++i) {
            // The starting point (10, 20) is even in both directions, so i runs through the tile
            // row by row: 2 becomes (10, 21), the lower left sample.
            const uint32_t x = 10 + i % 2;
            const uint32_t y = 20 + i / 2;
            const Rgb16 colour = TestColour(x, y);
            const uint16_t expected =
                c.order[i] == 'R' ? colour.r : (c.order[i] == 'G' ? colour.g : colour.b);
            EXPECT_EQ(TestBayerSample(c.tile, x, y), expected) << i;
        }
    }
}

TEST(SimFrames, RampsTellRowsColumnsAndBytesApart)
{
    // If both axes had the same slope, an image with x and y exchanged would pass the format
    // tests.
    EXPECT_NE(TestGrey(1, 2), TestGrey(2, 1));
    const uint16_t value = TestColour(3, 0).r;
    // The two bytes of a sample must differ, or the 16-bit cases could not tell big endian from
    // little endian.
    EXPECT_NE(value >> 8, value & 0xFF);
}

}  // namespace
}  // namespace Quilvex2::sim
