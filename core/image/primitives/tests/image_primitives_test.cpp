/*
 * Checks the pixel kernels and the plane buffer by running them on small images and comparing each
 * result with a plain per-pixel definition written in the test. Most images come from one padded
 * helper, whose seeded random contents make runs repeatable and whose marker bytes reveal a write
 * past the end of a row. Row widths are chosen so that block steps and leftover pixels both run.
 * The single-pixel YCbCr conversion is first held to a floating-point reference and then serves as
 * the exact reference for the packed layouts. Wrong arguments are checked by status code.
 */
#include "core/image/primitives/image_primitives.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace Quilvex2::Primitives {
namespace {

// Widths that cover a row made only of the plain tail, one vector step with
// and without a tail, and many steps.
const int32_t kWidths[] = {1, 3, 4, 5, 15, 16, 17, 21, 33, 64, 100};

// The same count and seed give the same bytes on every run, so a failure can be reproduced. Tests
// give source and output images different seeds, so an output that was never written will hardly
// match what is expected.
std::vector<uint8_t> RandomBytes(size_t count, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(count);
    for (auto& byte : bytes) {
        // Keeps the low 8 bits of each 32-bit draw.
        byte = static_cast<uint8_t>(random());
    }
    return bytes;
}

// An image of `rows` rows with `pad` bytes of padding after each row, the
// padding filled with a marker that no operation may change.
struct Padded {
    // The marker is written after the random fill, over the last `pad` bytes of each row. With
    // rowBytes 12 and pad 5 the step is 17, and bytes 12 to 16 of every row hold 0xA5.
    Padded(int32_t rowBytes, int32_t rows, int32_t pad, uint32_t seed)
        : step(rowBytes + pad), bytes(RandomBytes(size_t(step) * rows, seed)), rowBytes_(rowBytes)
    {
        for (int32_t y = 0; y < rows; ++y) {
            std::memset(bytes.data() + y * step + rowBytes, 0xA5, pad);
        }
    }
    // Gets the row count back from the buffer size, so it needs a step above zero. It sees writes
    // between rows and after the last one, but not a stray write of 0xA5 itself.
    bool PaddingIntact() const
    {
        for (size_t y = 0; y < bytes.size() / step; ++y) {
            for (int32_t i = rowBytes_; i < step; ++i) {
                if (bytes[y * step + i] != 0xA5) {
                    return false;
                }
            }
        }
        return true;
    }
    // Widens to size_t before multiplying, so the offset is not limited to 32 bits. The row number
    // is not checked.
    uint8_t* Row(int32_t y) { return bytes.data() + size_t(y) * step; }
    // Must stay declared before `bytes`: members are initialised in declaration order, and the
    // size of `bytes` is computed from `step`.
    int32_t step;
    std::vector<uint8_t> bytes;

private:
    int32_t rowBytes_;
};

TEST(ImagePrimitives, ReorderingKernelsMatchPerPixelDefinition)
{
    const int32_t rows = 3;
    // For these kernels, entry k names the source channel that lands in output channel k. This
    // order exchanges the first and third channels and keeps the middle one.
    const int32_t swap3[3] = {2, 1, 0};
    const int32_t swap4[4] = {2, 1, 0, 3};
    for (int32_t width : kWidths) {
        SCOPED_TRACE("width " + std::to_string(width));
        const Size roi{width, rows};
        // Sources and outputs mostly get different padding, so a kernel that used one step for
        // both images would drift from the second row on. Three rows are enough to show that.
        Padded three(3 * width, rows, 5, 1);
        Padded four(4 * width, rows, 7, 2);
        Padded grey(width, rows, 3, 3);

        Padded out3(3 * width, rows, 5, 4);
        ASSERT_EQ(SwapChannels3(three.Row(0), three.step, out3.Row(0), out3.step, roi, swap3),
                  kStatusOk);
        Padded out4(4 * width, rows, 6, 5);
        ASSERT_EQ(ThreeToFour(three.Row(0), three.step, out4.Row(0), out4.step, roi, swap3, 0xEE),
                  kStatusOk);
        Padded drop(3 * width, rows, 2, 6);
        ASSERT_EQ(FourToThree(four.Row(0), four.step, drop.Row(0), drop.step, roi), kStatusOk);
        Padded swapped4(4 * width, rows, 2, 7);
        ASSERT_EQ(SwapChannels4(four.Row(0), four.step, swapped4.Row(0), swapped4.step, roi, swap4),
                  kStatusOk);
        Padded dup3(3 * width, rows, 4, 8);
        ASSERT_EQ(DuplicateToThree(grey.Row(0), grey.step, dup3.Row(0), dup3.step, roi), kStatusOk);
        Padded dup4(4 * width, rows, 4, 9);
        ASSERT_EQ(DuplicateToFour(grey.Row(0), grey.step, dup4.Row(0), dup4.step, roi, 0x42),
                  kStatusOk);

        // Every output is checked against its source pixel by pixel, with no vector code involved.
        // The fourth byte must be the constant passed in, 0xEE or 0x42, wherever the source has no
        // fourth channel.
        for (int32_t y = 0; y < rows; ++y) {
            for (int32_t x = 0; x < width; ++x) {
                const uint8_t* s3 = three.Row(y) + 3 * x;
                const uint8_t* s4 = four.Row(y) + 4 * x;
                const uint8_t g = grey.Row(y)[x];
                for (int32_t k = 0; k < 3; ++k) {
                    ASSERT_EQ(out3.Row(y)[3 * x + k], s3[2 - k]) << x;
                    ASSERT_EQ(out4.Row(y)[4 * x + k], s3[2 - k]) << x;
                    ASSERT_EQ(drop.Row(y)[3 * x + k], s4[k]) << x;
                    ASSERT_EQ(dup3.Row(y)[3 * x + k], g) << x;
                    ASSERT_EQ(dup4.Row(y)[4 * x + k], g) << x;
                }
                ASSERT_EQ(out4.Row(y)[4 * x + 3], 0xEE);
                ASSERT_EQ(dup4.Row(y)[4 * x + 3], 0x42);
                for (int32_t k = 0; k < 4; ++k) {
                    ASSERT_EQ(swapped4.Row(y)[4 * x + k], s4[swap4[k]]) << x;
                }
            }
        }
        for (const Padded* image : {&out3, &out4, &drop, &swapped4, &dup3, &dup4}) {
            EXPECT_TRUE(image->PaddingIntact());
        }
    }
}

TEST(ImagePrimitives, SwapInPlaceEqualsSwapIntoAnotherImage)
{
    // A cyclic order moves all three channels, so an in-place kernel that stored a byte before
    // reading the whole pixel would lose a value.
    const int32_t order[3] = {2, 0, 1};
    for (int32_t width : kWidths) {
        SCOPED_TRACE("width " + std::to_string(width));
        Padded image(3 * width, 2, 3, 11);
        Padded expected(3 * width, 2, 3, 12);
        // The separate output has to be made first, because the in-place call below overwrites the
        // source it is made from.
        ASSERT_EQ(SwapChannels3(image.Row(0), image.step, expected.Row(0), expected.step,
                                {width, 2}, order),
                  kStatusOk);
        ASSERT_EQ(
            SwapChannels3(image.Row(0), image.step, image.Row(0), image.step, {width, 2}, order),
            kStatusOk);
        // Compares the pixel bytes alone; the padding has its own check after the loop.
        for (int32_t y = 0; y < 2; ++y) {
            EXPECT_EQ(0, std::memcmp(image.Row(y), expected.Row(y), 3 * width));
        }
        EXPECT_TRUE(image.PaddingIntact());
    }
}

TEST(ImagePrimitives, SetChannelWritesOnlyThatChannel)
{
    // A 640 x 480 four-channel image with 40 bytes of padding per row.
    Padded image(640 * 4, 480, 40, 21);
    const std::vector<uint8_t> before = image.bytes;
    ASSERT_EQ(SetChannel4(image.Row(0), image.step, {640, 480}, 3, 255), kStatusOk);
    for (int32_t y = 0; y < 480; ++y) {
        for (int32_t i = 0; i < image.step; ++i) {
            const size_t at = size_t(y) * image.step + i;
            // 2560 is 640 pixels of 4 bytes. Byte 2559 is the last fourth channel and becomes 255,
            // while byte 2563 also has remainder 3 but lies in the padding and must keep its old
            // value.
            const uint8_t expected = (i < 2560 && i % 4 == 3) ? 255 : before[at];
            ASSERT_EQ(image.bytes[at], expected) << y << "," << i;
        }
    }
}

TEST(ImagePrimitives, SetChannelHandlesEveryChannelAndRowTail)
{
    // Widths around the 16-pixel vector block, each channel: nothing but the
    // chosen channel inside the region changes, padding included.
    for (int32_t width = 1; width <= 37; ++width) {
        for (int32_t channel = 0; channel < 4; ++channel) {
            SCOPED_TRACE(testing::Message() << "width " << width << " channel " << channel);
            Padded image(width * 4, 3, 7, 5);
            const std::vector<uint8_t> before = image.bytes;
            ASSERT_EQ(SetChannel4(image.Row(0), image.step, {width, 3}, channel, 0x3C), kStatusOk);
            for (int32_t y = 0; y < 3; ++y) {
                for (int32_t i = 0; i < image.step; ++i) {
                    const size_t at = size_t(y) * image.step + i;
                    // With width 1 and channel 3, byte 3 must change, but byte 7 is padding and
                    // must not.
                    const bool inside = i < width * 4 && i % 4 == channel;
                    ASSERT_EQ(image.bytes[at], inside ? 0x3C : before[at]) << y << "," << i;
                }
            }
            EXPECT_TRUE(image.PaddingIntact());
        }
    }
}

TEST(ImagePrimitives, SixteenToEightRoundingOverEveryInput)
{
    std::vector<uint16_t> all(65536);
    for (uint32_t v = 0; v < 65536; ++v) {
        all[v] = static_cast<uint16_t>(v);
    }
    // One row of 65536 samples, and the same as 256 rows of 64 four-channel
    // pixels, so that both the vector body and the tails see every value.
    std::vector<uint8_t> scaled(65536), reduced(65536), scaledC4(65536);
    // Steps are in bytes, not samples: 65536 samples of 2 bytes make 131072, and 64 pixels of four
    // such samples make 512.
    ASSERT_EQ(Scale16To8(all.data(), 131072, scaled.data(), 65536, {65536, 1}, 1), kStatusOk);
    ASSERT_EQ(ReduceBits16To8(all.data(), 131072, reduced.data(), 65536, {65536, 1}), kStatusOk);
    ASSERT_EQ(Scale16To8(all.data(), 512, scaledC4.data(), 256, {64, 256}, 4), kStatusOk);
    // Rows of 48 samples: a 32-sample step, a 16-sample step, no plain tail.
    std::vector<uint8_t> reduced48(48 * 1365);
    // 48 times 1365 is 65520, so this run stops 16 values short of the full range; the single-row
    // run above covers those.
    ASSERT_EQ(ReduceBits16To8(all.data(), 96, reduced48.data(), 48, {48, 1365}), kStatusOk);
    for (uint32_t v = 0; v < reduced48.size(); ++v) {
        ASSERT_EQ(reduced48[v], (v * 255 + 32767) / 65535) << v;
    }
    int32_t higher = 0;
    for (uint32_t v = 0; v < 65536; ++v) {
        // Integer form of rounding v * 255 / 65535 to the nearest level. For 128 it is 65407 /
        // 65535, which gives 0; for 129 it is 65662 / 65535, which gives 1. The largest sum,
        // 16744192, fits in 32 bits.
        const uint32_t nearest = (v * 255 + 32767) / 65535;
        ASSERT_EQ(reduced[v], nearest) << v;
        ASSERT_EQ(scaled[v], scaledC4[v]) << v;
        // Scale16To8 is expected to round up early at these values, where v / 257 is just below a
        // half. For 128 the nearest level is 0 but the kernel gives 1. Above 32767 the two agree,
        // so a caller that needs strict nearest rounding has to use ReduceBits16To8.
        const bool oneHigher = v % 257 == 128 && v <= 32767;
        ASSERT_EQ(scaled[v], nearest + (oneHigher ? 1 : 0)) << v;
        higher += oneHigher ? 1 : 0;
    }
    // The values are 257 * k + 128 for k from 0 to 127, the last being exactly 32767.
    EXPECT_EQ(higher, 128);
    // Odd steps: the rows are read without assuming 2-byte alignment.
    std::vector<uint8_t> odd(2 * 7 + 1 + 2 * 7);
    for (int32_t i = 0; i < 7; ++i) {
        std::memcpy(odd.data() + 2 * i, &all[65535 - i], 2);
        std::memcpy(odd.data() + 15 + 2 * i, &all[i * 300], 2);
    }
    std::vector<uint8_t> out(14);
    ASSERT_EQ(
        ReduceBits16To8(reinterpret_cast<const uint16_t*>(odd.data()), 15, out.data(), 7, {7, 2}),
        kStatusOk);
    EXPECT_EQ(out[0], 255);
    // The last pixel of the second row was filled from index 6 * 300, so it must match the
    // reduction of 1800.
    EXPECT_EQ(out[7 + 6], reduced[1800]);
}

TEST(ImagePrimitives, FourToThreeSixteenDropsFourthSample)
{
    const uint16_t src[8] = {1, 2, 3, 4, 0xFFFF, 6, 7, 8};
    uint16_t dst[6] = {};
    // The steps are the bytes of two pixels: 2 * 4 * 2 = 16 and 2 * 3 * 2 = 12. The 0xFFFF shows
    // that samples pass at full width.
    ASSERT_EQ(FourToThree16(src, 16, dst, 12, {2, 1}), kStatusOk);
    const uint16_t expected[6] = {1, 2, 3, 0xFFFF, 6, 7};
    EXPECT_EQ(0, std::memcmp(dst, expected, sizeof dst));
}

TEST(ImagePrimitives, GreyOfEqualChannelsIsThatValueAndWeightsAreBt601)
{
    std::vector<uint8_t> rgb(256 * 3);
    // Equal channels return unchanged only if the weights add up to one after rounding; a sum
    // slightly short would darken white to 254.
    for (int32_t v = 0; v < 256; ++v) {
        rgb[3 * v] = rgb[3 * v + 1] = rgb[3 * v + 2] = static_cast<uint8_t>(v);
    }
    std::vector<uint8_t> grey(256);
    ASSERT_EQ(RgbToGray(rgb.data(), 768, grey.data(), 256, {256, 1}), kStatusOk);
    for (int32_t v = 0; v < 256; ++v) {
        ASSERT_EQ(grey[v], v);
    }
    const uint8_t colours[3][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    // The products are 76.245, 149.685 and 29.07, each rounded to the nearest level.
    const uint8_t expected[3] = {76, 150, 29};  // 0.299, 0.587, 0.114 of 255
    for (int32_t c = 0; c < 3; ++c) {
        uint8_t out = 0;
        ASSERT_EQ(RgbToGray(colours[c], 3, &out, 1, {1, 1}), kStatusOk);
        EXPECT_EQ(out, expected[c]);
    }
}

// Reference BT.601 studio-range conversion in floating point.
void Bt601(int32_t y, int32_t cb, int32_t cr, double rgb[3])
{
    // The formula leaves the byte range for many inputs, for example 278 for y = 255 with neutral
    // chroma, so it is clamped as a byte output must be.
    const auto clamp = [](double v) { return v < 0 ? 0.0 : (v > 255 ? 255.0 : v); };
    rgb[0] = clamp(1.164 * (y - 16) + 1.596 * (cr - 128));
    rgb[1] = clamp(1.164 * (y - 16) - 0.813 * (cr - 128) - 0.392 * (cb - 128));
    rgb[2] = clamp(1.164 * (y - 16) + 2.017 * (cb - 128));
}

TEST(ImagePrimitives, YCbCrPixelWithinOneLevelOfBt601Everywhere)
{
    int32_t worst = 0;
    // A stride of 3 shortens the run and still reaches both ends, since 255 is 3 * 85.
    for (int32_t y = 0; y < 256; y += 3) {
        for (int32_t cb = 0; cb < 256; ++cb) {
            for (int32_t cr = 0; cr < 256; ++cr) {
                uint8_t out[3];
                YCbCrToRgbPixel(uint8_t(y), uint8_t(cb), uint8_t(cr), &out[0], &out[1], &out[2]);
                double want[3];
                Bt601(y, cb, cr, want);
                for (int32_t c = 0; c < 3; ++c) {
                    const int32_t error = std::abs(out[c] - int32_t(std::lround(want[c])));
                    worst = std::max(worst, error);
                }
            }
        }
    }
    EXPECT_LE(worst, 1);
    uint8_t r, g, b;
    YCbCrToRgbPixel(16, 128, 128, &r, &g, &b);
    EXPECT_EQ(r + g + b, 0);
    // Studio white gives 1.164 * 219 = 254.9, which must round to full 255 in all three channels.
    YCbCrToRgbPixel(235, 128, 128, &r, &g, &b);
    EXPECT_EQ(r, 255);
    EXPECT_EQ(g, 255);
    EXPECT_EQ(b, 255);
}

// Pairs a converter with an independent description of its byte order, so one test body can check
// every layout.
struct LayoutCase {
    const char* name;
    int32_t bytesPer4;  // source bytes per four pixels
    int32_t (*convert)(const uint8_t*, int32_t, uint8_t*, int32_t, Size, ColorOutput);
    // Source byte offsets of pixel x's Y, Cb and Cr within its row.
    void (*offsets)(int32_t x, int32_t* y, int32_t* cb, int32_t* cr);
};

const LayoutCase kLayouts[] = {
    {"444", 12, CbYCr444ToColor,
     [](int32_t x, int32_t* y, int32_t* cb, int32_t* cr) {
         *cb = 3 * x;
         *y = 3 * x + 1;
         *cr = 3 * x + 2;
     }},
    {"422", 8, CbYCr422ToColor,
     [](int32_t x, int32_t* y, int32_t* cb, int32_t* cr) {
         *cb = 4 * (x / 2);
         *y = 2 * x + 1;
         *cr = 4 * (x / 2) + 2;
     }},
    {"411", 6, CbYYCrYY411ToColor,
     [](int32_t x, int32_t* y, int32_t* cb, int32_t* cr) {
         // Four pixels share six bytes in the order Cb Y Y Cr Y Y. Pixel 5 is the second of group
         // 1, so its Y is byte 6 + 2 = 8, its Cb byte 6 and its Cr byte 9.
         static const int32_t luma[4] = {1, 2, 4, 5};
         *cb = 6 * (x / 4);
         *y = 6 * (x / 4) + luma[x % 4];
         *cr = 6 * (x / 4) + 3;
     }},
};

TEST(ImagePrimitives, YCbCrLayoutsDecodeEveryPixelInEveryOutputOrder)
{
    const ColorOutput outputs[] = {{false, 3, 0}, {true, 3, 0}, {false, 4, 0x7F}, {true, 4, 0xFF}};
    for (const LayoutCase& layout : kLayouts) {
        // All widths are multiples of 4 because the 411 converter refuses others.
        for (int32_t width : {4, 8, 16, 20, 32, 36, 100}) {
            for (const ColorOutput& output : outputs) {
                SCOPED_TRACE(std::string(layout.name) + " width " + std::to_string(width) +
                             " channels " + std::to_string(output.channels) +
                             (output.redFirst ? " red first" : " blue first"));
                const int32_t rows = 2;
                Padded src(width * layout.bytesPer4 / 4, rows, 3, 31);
                Padded dst(width * output.channels, rows, 5, 32);
                ASSERT_EQ(layout.convert(src.Row(0), src.step, dst.Row(0), dst.step, {width, rows},
                                         output),
                          kStatusOk);
                for (int32_t y = 0; y < rows; ++y) {
                    for (int32_t x = 0; x < width; ++x) {
                        int32_t oy, ocb, ocr;
                        layout.offsets(x, &oy, &ocb, &ocr);
                        uint8_t rgb[3];
                        // The kernels must equal the single-pixel conversion exactly, not within
                        // one level, so a change to its rounding has to be made in both.
                        YCbCrToRgbPixel(src.Row(y)[oy], src.Row(y)[ocb], src.Row(y)[ocr], &rgb[0],
                                        &rgb[1], &rgb[2]);
                        const uint8_t* pixel = dst.Row(y) + x * output.channels;
                        ASSERT_EQ(pixel[0], output.redFirst ? rgb[0] : rgb[2]) << x;
                        ASSERT_EQ(pixel[1], rgb[1]) << x;
                        ASSERT_EQ(pixel[2], output.redFirst ? rgb[2] : rgb[0]) << x;
                        if (output.channels == 4) {
                            ASSERT_EQ(pixel[3], output.fourth);
                        }
                    }
                }
                EXPECT_TRUE(dst.PaddingIntact());
            }
        }
    }
}

TEST(ImagePrimitives, OddWidth422EndsWithinItsRow)
{
    // Three pixels: one full pair and a half pair (Cb, Y) that has no Cr.
    const uint8_t src[6] = {128, 16, 128, 235, 128, 235};
    uint8_t dst[9] = {};
    // The source step is exactly the 6 bytes present. Chroma is neutral throughout, so the last
    // pixel is white if the kernel takes Cr from the pair before or uses 128.
    ASSERT_EQ(CbYCr422ToColor(src, 6, dst, 9, {3, 1}, {false, 3, 0}), kStatusOk);
    EXPECT_EQ(dst[6], 255);
    EXPECT_EQ(dst[7], 255);
    EXPECT_EQ(dst[8], 255);
}

TEST(ImagePrimitives, Unpack12KnownValuesAndLoneLastSample)
{
    // Pair 0xAB 0xCD 0xEF: samples 0xABD and 0xEFC.
    std::vector<uint8_t> packed;
    for (int32_t i = 0; i < 12; ++i) {
        packed.insert(packed.end(), {0xAB, 0xCD, 0xEF});
    }
    packed.insert(packed.end(), {0x12, 0x34});  // lone 25th sample 0x124
    const size_t count = 25;
    // The spare bytes at the end, and the 0x55 in them, show a write past the last sample.
    std::vector<uint8_t> out16(2 * count + 2, 0x55), out8(count + 1, 0x55);
    std::vector<uint8_t> out3(3 * count, 0), out4(4 * count, 0x99);
    Unpack12(packed.data(), out16.data(), count, Unpack12Output::Sample16);
    Unpack12(packed.data(), out8.data(), count, Unpack12Output::High8);
    Unpack12(packed.data(), out3.data(), count, Unpack12Output::GreyThree);
    Unpack12(packed.data(), out4.data(), count, Unpack12Output::GreyFour);
    for (size_t i = 0; i < count; ++i) {
        const bool lone = i == count - 1;
        // The 12 bits sit at the top of the 16-bit sample: 0x124 becomes 0x1240, and its high byte
        // 0x12 is the 8-bit result.
        const uint16_t want16 = lone ? 0x1240 : (i % 2 == 0 ? 0xABD0 : 0xEFC0);
        const uint8_t want8 = static_cast<uint8_t>(want16 >> 8);
        uint16_t got16;
        std::memcpy(&got16, out16.data() + 2 * i, 2);
        ASSERT_EQ(got16, want16) << i;
        ASSERT_EQ(out8[i], want8) << i;
        for (int32_t k = 0; k < 3; ++k) {
            ASSERT_EQ(out3[3 * i + k], want8) << i;
            ASSERT_EQ(out4[4 * i + k], want8) << i;
        }
        ASSERT_EQ(out4[4 * i + 3], 0x99) << "the fourth byte is left alone";
    }
    EXPECT_EQ(out16[2 * count], 0x55);
    EXPECT_EQ(out8[count], 0x55);
}

TEST(ImagePrimitives, RefusedArgumentsGiveTheirStatus)
{
    uint8_t buffer[64] = {};
    const int32_t order[3] = {2, 1, 0};
    const int32_t badOrder[3] = {0, 1, 3};
    struct Case {
        const char* name;
        int32_t status;
        int32_t expected;
    };
    // The kernels run while this table is being built; the loop below only compares the stored
    // codes. Each call has a single fault, as in the 411 case, where steps 9 and 18 suit 6 pixels
    // and only the width is wrong.
    const Case cases[] = {
        {"null source", Copy(nullptr, 4, buffer, 4, {1, 1}, 1), kStatusNullPointer},
        {"null destination", SwapChannels3(buffer, 3, nullptr, 3, {1, 1}, order),
         kStatusNullPointer},
        {"zero width", DuplicateToThree(buffer, 4, buffer + 8, 12, {0, 1}), kStatusSizeError},
        {"zero height", FourToThree(buffer, 4, buffer + 8, 3, {1, 0}), kStatusSizeError},
        {"step shorter than row", ThreeToFour(buffer, 2, buffer + 8, 4, {1, 1}, order, 0),
         kStatusStepError},
        {"channel order out of range", SwapChannels3(buffer, 3, buffer + 8, 3, {1, 1}, badOrder),
         kStatusChannelError},
        {"411 width not a multiple of 4",
         CbYYCrYY411ToColor(buffer, 9, buffer + 16, 18, {6, 1}, {false, 3, 0}), kStatusSizeError},
        {"set channel on zero rows", SetChannel4(buffer, 4, {1, 0}, 3, 255), kStatusSizeError},
        {"set channel null", SetChannel4(nullptr, 4, {1, 1}, 3, 255), kStatusNullPointer},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.status, c.expected) << c.name;
    }
}

TEST(ImagePrimitives, PlaneBufferRowsAreAlignedAndStepsRoundedTo32)
{
    PlaneBuffer plane;
    ASSERT_TRUE(plane.Allocate(641, 3, 3));
    // 641 * 3 is 1923, and the next multiple of 32 is 61 * 32. As 1952 is not a multiple of 64,
    // the second row is aligned to 32 bytes only.
    EXPECT_EQ(plane.Step(), 1952);  // 1923 rounded up
    EXPECT_EQ(reinterpret_cast<uintptr_t>(plane.Data()) % 64, 0u);
    plane.Data()[plane.Step() * 3 - 1] = 1;  // the whole plane is ours
    // A refused size must also drop the earlier plane, so Data() gives null instead of the old
    // memory.
    EXPECT_FALSE(plane.Allocate(0, 3, 1));
    EXPECT_EQ(plane.Data(), nullptr);
}

}  // namespace
}  // namespace Quilvex2::Primitives
