/*
 * Checks pixel format conversion: which pairs are accepted, the exact bytes produced, the errors
 * for bad input, JPEG frames, and the converter's use by several threads. Sources makes a small
 * image in a given format, and the matrix test runs every pair against the table in kMatrix. The
 * value tests use tiny images with known results or compute the expected pixels separately.
 * Conversions go through Image::Convert except where a test needs the ImageConverter itself. That
 * object is a singleton with a user count, so each GetInstance here is paired with a
 * ReleaseInstance; the last test needs the count to reach zero.
 */
#include "core/image/image_converter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/image/image_impl.h"
#include "core/image/primitives/image_primitives.h"
#include "core/image/primitives/tests/jpeg_test_frames.h"
#include "quilvex2/image.h"

namespace Quilvex2 {
namespace {

using F = PixelFormat;

// Name looks formats up with at(), which throws for a missing key, so a format added to
// kAllFormats needs an entry here too.
const std::map<F, const char*> kNames = {
    {F::Mono8, "Mono8"},
    {F::YUV411, "YUV411"},
    {F::YUV422, "YUV422"},
    {F::YUV444, "YUV444"},
    {F::RGB8, "RGB8"},
    {F::Mono16, "Mono16"},
    {F::RGB16, "RGB16"},
    {F::SignedMono16, "SignedMono16"},
    {F::SignedRGB16, "SignedRGB16"},
    {F::Raw8, "Raw8"},
    {F::Raw16, "Raw16"},
    {F::Mono12, "Mono12"},
    {F::Raw12, "Raw12"},
    {F::BGR, "BGR"},
    {F::BGRU, "BGRU"},
    {F::RGBU, "RGBU"},
    {F::BGR16, "BGR16"},
    {F::BGRU16, "BGRU16"},
    {F::JPEG, "JPEG"},
    {F::NumPixelFormats, "NumPixelFormats"},
};

std::string Name(F format)
{
    return kNames.at(format);
}

// Compares the full text as well as the type, so changing the wording of an error message breaks
// the tests that use this.
void ExpectError(const Error& error, ErrorType type, const char* text)
{
    EXPECT_EQ(error.GetType(), type) << error.GetDescription();
    EXPECT_STREQ(error.GetDescription(), text);
}

// Source images of every format with their own buffers, filled with a
// pattern; the JPEG source holds a real compressed frame of its size.
class Sources {
public:
    // Eight columns fill whole groups in the packed layouts: two groups of four pixels in YUV411,
    // four pairs in YUV422 and in the 12-bit formats.
    static constexpr unsigned int kRows = 4;
    static constexpr unsigned int kCols = 8;

    Sources() : frame_(TestFrames::Compress(kCols, kRows, 3)) {}

    std::unique_ptr<Image> Make(F format) const
    {
        if (format == F::JPEG) {
            // Wraps frame_ without copying it, so the Sources object must outlive the image. The
            // data size is that of the compressed stream, not rows times stride.
            auto image = std::make_unique<Image>(kRows, kCols, kCols * 2,
                                                 const_cast<uint8_t*>(frame_.data()),
                                                 static_cast<unsigned int>(frame_.size()), F::JPEG);
            return image;
        }
        auto image = std::make_unique<Image>(kRows, kCols, format);
        for (unsigned int i = 0; i < image->GetDataSize(); ++i) {
            // The cast keeps the low eight bits: index 0 gives 11, and index 7 gives 270, stored
            // as 14. As 37 is odd, 256 bytes in a row all differ, so a shifted or swapped byte
            // shows up.
            image->GetData()[i] = static_cast<uint8_t>(i * 37 + 11);
        }
        return image;
    }

    const std::vector<uint8_t>& Frame() const { return frame_; }

private:
    std::vector<uint8_t> frame_;
};

const F kAllFormats[] = {F::Mono8,  F::YUV411, F::YUV422,       F::YUV444,      F::RGB8,
                         F::Mono16, F::RGB16,  F::SignedMono16, F::SignedRGB16, F::Raw8,
                         F::Raw16,  F::Mono12, F::Raw12,        F::BGR,         F::BGRU,
                         F::RGBU,   F::BGR16,  F::BGRU16,       F::JPEG,        F::NumPixelFormats};

// What each output row accepts; a Bayer source reaches the Bayer routines.
// Everything else is refused.
struct Row {
    std::set<F> accepted;
    std::set<F> bayer;
};

// Must stay above kMatrix, which copies it: objects at namespace scope in one file are initialised
// in the order of their definitions.
const std::set<F> kBayer = {F::Raw8, F::Raw12, F::Raw16};
// Keyed by output format, with the source formats in the two sets. A format is not listed as a
// source for itself, since the test deals with equal formats first. An output without a row and a
// source missing from a row lead to different error messages.
const std::map<F, Row> kMatrix = {
    {F::BGR,
     {{F::Mono8, F::Mono12, F::Mono16, F::RGB8, F::BGRU, F::BGR16, F::BGRU16, F::YUV411, F::YUV422,
       F::YUV444, F::JPEG},
      kBayer}},
    {F::BGRU,
     {{F::Mono8, F::Mono12, F::Mono16, F::RGB8, F::BGR, F::BGRU16, F::YUV411, F::YUV422, F::YUV444,
       F::JPEG},
      kBayer}},
    {F::RGB8,
     {{F::Mono8, F::Mono12, F::Mono16, F::YUV411, F::BGR, F::BGRU, F::RGB16, F::RGBU, F::YUV422,
       F::YUV444, F::JPEG},
      kBayer}},
    {F::RGBU,
     {{F::Mono8, F::Mono12, F::Mono16, F::YUV411, F::YUV422, F::BGR, F::BGRU, F::RGB8, F::YUV444,
       F::JPEG},
      kBayer}},
    {F::Mono8,
     {{F::Mono12, F::Mono16, F::YUV411, F::BGR, F::BGRU, F::RGB16, F::RGBU, F::YUV422, F::YUV444,
       F::JPEG, F::RGB8},
      kBayer}},
    {F::Mono16, {{F::Mono12}, {}}},
    {F::Raw8, {{F::Raw12}, {}}},
    {F::Raw16, {{F::Raw12}, {}}},
    {F::BGR16, {{F::BGRU16}, {F::Raw12, F::Raw16}}},
    {F::RGB16, {{}, {F::Raw12, F::Raw16}}},
};

// The 8-bit outputs with a fourth byte per pixel, where the matrix test looks for an alpha of 255.
bool FourChannelOutput(F format)
{
    return format == F::BGRU || format == F::RGBU;
}

// Takes each pair through one chain of checks: equal formats, an output that does not exist, an
// accepted source, a Bayer source, and finally a refused source. Pairs of different formats then
// also have their destination's shape checked, even after an error.
TEST(ImageConverterMatrix, EverySourceAgainstEveryOutput)
{
    const Sources sources;
    for (F source : kAllFormats) {
        if (source == F::NumPixelFormats) {
            continue;  // not a format an image can have
        }
        for (F output : kAllFormats) {
            SCOPED_TRACE(Name(source) + " -> " + Name(output));
            const std::unique_ptr<Image> image = sources.Make(source);
            Image destination;
            const Error result = image->Convert(output, &destination);
            if (source == output) {
                ASSERT_EQ(result, ErrorType::Ok) << result.GetDescription();
                // Equal strides come first because the comparison below covers whole rows, padding
                // included, and is meaningful only when both images are laid out alike.
                EXPECT_EQ(destination.GetStride(), image->GetStride());
                EXPECT_EQ(0, std::memcmp(destination.GetData(), image->GetData(),
                                         image->GetStride() * image->GetRows()));
                continue;
            }
            const auto row = kMatrix.find(output);
            // Tested before the source is considered, because an invalid output gets this message
            // whatever the source is. NumPixelFormats as an output ends here as well.
            if (row == kMatrix.end()) {
                ExpectError(result, ErrorType::InvalidParameter,
                            "The specified pixel format is not a valid output type.");
            } else if (row->second.accepted.count(source) != 0) {
                ASSERT_EQ(result, ErrorType::Ok) << result.GetDescription();
                // BGRU16 brings an alpha channel of its own, which is scaled instead of set to
                // 255. The loop starts at byte 3 and steps by 4 to visit the alpha bytes alone.
                if (FourChannelOutput(output) && source != F::BGRU16) {
                    for (unsigned int i = 3; i < destination.GetDataSize(); i += 4) {
                        ASSERT_EQ(destination.GetData()[i], 255) << "alpha of pixel " << i / 4;
                    }
                }
            } else if (row->second.bayer.count(source) != 0) {
                // These sources have no tile pattern: grey, which has no way
                // into 16-bit colour.
                if (output == F::BGR16 || output == F::RGB16) {
                    ExpectError(result, ErrorType::InvalidParameter,
                                "The bayer tile pattern was not recognized.");
                } else {
                    EXPECT_EQ(result, ErrorType::Ok) << result.GetDescription();
                }
            } else {
                // Raw8 to BGR16 ends here, because that row lists just Raw12 and Raw16 as Bayer
                // sources; those two get the tile pattern message above instead.
                ExpectError(result, ErrorType::InvalidParameter,
                            "The input pixel format is not supported for conversion to the "
                            "desired output format.");
            }
            // Whatever the result, the destination was dimensioned for the output.
            EXPECT_EQ(destination.GetPixelFormat(), output);
            EXPECT_EQ(destination.GetRows(), Sources::kRows);
            // Rounds up to whole bytes: 8 columns at 12 bits are 96 bits, and (96 + 7) / 8 gives
            // 12.
            EXPECT_EQ(destination.GetStride(),
                      (Sources::kCols * Image::DetermineBitsPerPixel(output) + 7) / 8);
        }
    }
}

// ---------------------------------------------------------------------------
// Known values

std::vector<uint8_t> Bytes(const Image& image)
{
    // Copies the whole buffer, padding included, so comparing the result also checks the size.
    return std::vector<uint8_t>(image.GetData(), image.GetData() + image.GetDataSize());
}

TEST(ImageConverterValues, PackedTwelveBitUnpacking)
{
    // Pairs 0xAB 0xCD 0xEF: samples 0xABD and 0xEFC.
    std::vector<uint8_t> packed = {0xAB, 0xCD, 0xEF, 0xAB, 0xCD, 0xEF};
    struct Case {
        F source;
        F output;
        std::vector<uint8_t> expected;
    };
    // The outer bytes hold the upper eight bits of the two samples. The middle byte 0xCD gives its
    // low half D to the first and its high half C to the second. As 16-bit values they move up
    // four bits, so 0xABD becomes 0xABD0, stored low byte first as D0 AB; the 8-bit results are
    // 0xAB and 0xEF.
    const Case cases[] = {
        {F::Mono12, F::Mono16, {0xD0, 0xAB, 0xC0, 0xEF, 0xD0, 0xAB, 0xC0, 0xEF}},
        {F::Raw12, F::Raw16, {0xD0, 0xAB, 0xC0, 0xEF, 0xD0, 0xAB, 0xC0, 0xEF}},
        {F::Raw12, F::Raw8, {0xAB, 0xEF, 0xAB, 0xEF}},
        {F::Mono12,
         F::BGR,
         {0xAB, 0xAB, 0xAB, 0xEF, 0xEF, 0xEF, 0xAB, 0xAB, 0xAB, 0xEF, 0xEF, 0xEF}},
        {F::Mono12,
         F::BGRU,
         {0xAB, 0xAB, 0xAB, 255, 0xEF, 0xEF, 0xEF, 255, 0xAB, 0xAB, 0xAB, 255, 0xEF, 0xEF, 0xEF,
          255}},
        {F::Mono12, F::Mono8, {0xAB, 0xEF, 0xAB, 0xEF}},
        {F::Mono12,
         F::RGBU,
         {0xAB, 0xAB, 0xAB, 255, 0xEF, 0xEF, 0xEF, 255, 0xAB, 0xAB, 0xAB, 255, 0xEF, 0xEF, 0xEF,
          255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Name(c.source) + " -> " + Name(c.output));
        // Two rows of two pixels with a stride of 3, so each row is one packed pair.
        Image source(2, 2, 3, packed.data(), 6, c.source);
        Image destination;
        ASSERT_EQ(source.Convert(c.output, &destination), ErrorType::Ok);
        EXPECT_EQ(Bytes(destination), c.expected);
    }
    // An odd pixel count: the lone last sample is read from its first two bytes.
    std::vector<uint8_t> odd = {0x12, 0x34, 0x56, 0x78, 0x0A};  // three samples
    // Three samples take 36 bits, hence 5 bytes. The pair 12 34 56 gives 0x124 and 0x563, and the
    // lone 78 0A gives 0x78A, its low four bits taken from the low half of the second byte.
    Image oddSource(1, 3, 5, odd.data(), 5, F::Mono12);
    Image oddDestination;
    ASSERT_EQ(oddSource.Convert(F::Mono16, &oddDestination), ErrorType::Ok);
    EXPECT_EQ(Bytes(oddDestination), (std::vector<uint8_t>{0x40, 0x12, 0x30, 0x56, 0xA0, 0x78}));
}

TEST(ImageConverterValues, SixteenToEightBitsOverEveryInput)
{
    // 256 x 256 Mono16 pixels hold every value once; BGR16 and BGRU16 images
    // of 65536 samples per channel layout do the same for the scaling.
    Image mono(256, 256, F::Mono16);
    // 16384 pixels of four channels make 65536 samples, one for each 16-bit value.
    Image bgr16(1, 65536 / 4, F::BGRU16);
    for (uint32_t v = 0; v < 65536; ++v) {
        const uint16_t sample = static_cast<uint16_t>(v);
        // memcpy stores the sample in the machine's byte order without assuming that the byte
        // buffer is aligned for 16-bit access.
        std::memcpy(mono.GetData() + 2 * v, &sample, 2);
        std::memcpy(bgr16.GetData() + 2 * v, &sample, 2);
    }
    Image grey, colour, scaled;
    ASSERT_EQ(mono.Convert(F::Mono8, &grey), ErrorType::Ok);
    ASSERT_EQ(mono.Convert(F::BGR, &colour), ErrorType::Ok);
    ASSERT_EQ(bgr16.Convert(F::BGRU, &scaled), ErrorType::Ok);  // all four channels scaled
    for (uint32_t v = 0; v < 65536; ++v) {
        // Division rounded to the nearest integer: 32768 gives (8355840 + 32767) / 65535 = 128.
        // The largest product, 65535 x 255, fits easily in 32 bits. The middle byte stands for the
        // pixel in the colour check below.
        const uint32_t nearest = (v * 255 + 32767) / 65535;
        ASSERT_EQ(grey.GetData()[v], nearest) << v;
        ASSERT_EQ(colour.GetData()[3 * v + 1], nearest) << v;
        // The four-channel scaling gives one more than nearest for some inputs just below a half
        // step. For 128, 128 / 257 is about 0.498, so nearest is 0 but 1 is expected; for 385 it
        // is 2 instead of 1. From 32768 upwards both agree.
        const uint32_t kitScaled = nearest + ((v % 257 == 128 && v < 32768) ? 1 : 0);
        ASSERT_EQ(scaled.GetData()[v], kitScaled) << v;
    }
}

TEST(ImageConverterValues, ColourOrdersAndSixteenBitColour)
{
    struct Case {
        const char* name;
        F source;
        std::vector<uint8_t> pixel;
        F output;
        std::vector<uint8_t> expected;
    };
    // Lays 16-bit samples out as bytes in the machine's order, so the table can state sample
    // values instead of byte pairs.
    const auto sixteen = [](std::vector<uint16_t> samples) {
        std::vector<uint8_t> bytes(samples.size() * 2);
        std::memcpy(bytes.data(), samples.data(), bytes.size());
        return bytes;
    };
    // Unequal channel values such as 10, 20, 30 reveal a swapped order. An alpha of 7 in an 8-bit
    // source must be replaced by 255, while BGRU16 keeps its alpha, even zero. Pure red becomes
    // grey 76, as 0.299 x 255 is 76.2.
    const Case cases[] = {
        {"RGB8 to BGR", F::RGB8, {10, 20, 30}, F::BGR, {30, 20, 10}},
        {"RGB8 to BGRU", F::RGB8, {10, 20, 30}, F::BGRU, {30, 20, 10, 255}},
        {"RGB8 to RGBU", F::RGB8, {10, 20, 30}, F::RGBU, {10, 20, 30, 255}},
        {"BGR to RGB8", F::BGR, {10, 20, 30}, F::RGB8, {30, 20, 10}},
        {"BGR to RGBU", F::BGR, {10, 20, 30}, F::RGBU, {30, 20, 10, 255}},
        {"BGRU to RGBU sets alpha", F::BGRU, {10, 20, 30, 7}, F::RGBU, {30, 20, 10, 255}},
        {"BGRU to BGR", F::BGRU, {10, 20, 30, 7}, F::BGR, {10, 20, 30}},
        {"RGBU to RGB8", F::RGBU, {10, 20, 30, 7}, F::RGB8, {10, 20, 30}},
        {"Mono8 to BGRU", F::Mono8, {77}, F::BGRU, {77, 77, 77, 255}},
        {"BGR16 to BGR", F::BGR16, sixteen({0, 32768, 65535}), F::BGR, {0, 128, 255}},
        {"RGB16 to RGB8", F::RGB16, sixteen({0, 32768, 65535}), F::RGB8, {0, 128, 255}},
        {"Mono16 65535 to BGR", F::Mono16, sixteen({65535}), F::BGR, {255, 255, 255}},
        {"Mono16 0 to BGRU", F::Mono16, sixteen({0}), F::BGRU, {0, 0, 0, 255}},
        {"BGRU16 keeps full alpha",
         F::BGRU16,
         sixteen({0, 32768, 65535, 65535}),
         F::BGRU,
         {0, 128, 255, 255}},
        {"BGRU16 keeps zero alpha",
         F::BGRU16,
         sixteen({0, 32768, 65535, 0}),
         F::BGRU,
         {0, 128, 255, 0}},
        {"BGRU16 to BGR16", F::BGRU16, sixteen({1, 2, 3, 4}), F::BGR16, sixteen({1, 2, 3})},
        {"BGRU16 to BGR", F::BGRU16, sixteen({0, 32768, 65535, 0}), F::BGR, {0, 128, 255}},
        {"RGB8 to Mono8", F::RGB8, {255, 0, 0}, F::Mono8, {76}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The table entry is const and the image wraps a writable pointer, so each case works on a
        // copy that outlives the image.
        std::vector<uint8_t> pixel = c.pixel;
        Image source(1, 1, static_cast<unsigned int>(pixel.size()), pixel.data(),
                     static_cast<unsigned int>(pixel.size()), c.source);
        Image destination;
        ASSERT_EQ(source.Convert(c.output, &destination), ErrorType::Ok);
        EXPECT_EQ(Bytes(destination), c.expected);
    }
}

// Packs Y, Cb, Cr per pixel into the camera layouts; pixels that share a
// chroma pair take the pair of the group's first pixel.
std::vector<uint8_t> PackYuv(F format, const std::vector<uint8_t>& y,
                             const std::vector<uint8_t>& cb, const std::vector<uint8_t>& cr)
{
    // YUV444 uses three bytes per pixel, YUV422 four bytes per two pixels and YUV411 six bytes per
    // four pixels. The pixel count must be a multiple of the group size, because the loops read
    // the luma of the whole group.
    std::vector<uint8_t> out;
    const size_t n = y.size();
    if (format == F::YUV444) {
        for (size_t i = 0; i < n; ++i) {
            out.insert(out.end(), {cb[i], y[i], cr[i]});
        }
    } else if (format == F::YUV422) {
        for (size_t i = 0; i < n; i += 2) {
            out.insert(out.end(), {cb[i], y[i], cr[i], y[i + 1]});
        }
    } else {
        for (size_t i = 0; i < n; i += 4) {
            out.insert(out.end(), {cb[i], y[i], y[i + 1], cr[i], y[i + 2], y[i + 3]});
        }
    }
    return out;
}

TEST(ImageConverterValues, YuvColourBarsWithinOneLevelOfBt601)
{
    // Eight 75% colour bars (white, yellow, cyan, green, magenta, red, blue,
    // black), eight pixels wide, in studio-range BT.601.
    const double bars[8][3] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                               {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {0, 0, 0}};
    // Bars start at multiples of eight columns, so no group of two or four pixels crosses an edge
    // and sharing chroma loses nothing.
    const unsigned int cols = 64;
    const unsigned int rows = 2;
    std::vector<uint8_t> y(cols * rows), cb(cols * rows), cr(cols * rows);
    for (unsigned int i = 0; i < cols * rows; ++i) {
        const double* rgb = bars[(i % cols) / 8];
        const double luma = 0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2];
        // Luma 0 to 255 maps to 16 to 235. The white bar has luma 191, so Y is 16 + 164.04,
        // rounded to 180, with both chroma values at the neutral 128.
        y[i] = static_cast<uint8_t>(std::lround(16 + luma * 219 / 255));
        cb[i] = static_cast<uint8_t>(std::lround(128 + (rgb[2] - luma) * 224 / 255 / 1.772));
        cr[i] = static_cast<uint8_t>(std::lround(128 + (rgb[0] - luma) * 224 / 255 / 1.402));
    }
    for (F format : {F::YUV444, F::YUV422, F::YUV411}) {
        for (F output : {F::BGR, F::RGB8, F::BGRU, F::RGBU}) {
            SCOPED_TRACE(Name(format) + " -> " + Name(output));
            std::vector<uint8_t> packed = PackYuv(format, y, cb, cr);
            // The stride follows from the packed size: YUV411 needs 192 bytes for the 128 pixels,
            // so 96 per row.
            const unsigned int stride = static_cast<unsigned int>(packed.size() / rows);
            Image source(rows, cols, stride, packed.data(),
                         static_cast<unsigned int>(packed.size()), format);
            Image destination;
            ASSERT_EQ(source.Convert(output, &destination), ErrorType::Ok);
            const bool redFirst = output == F::RGB8 || output == F::RGBU;
            const unsigned int channels = FourChannelOutput(output) ? 4 : 3;
            for (unsigned int i = 0; i < cols * rows; ++i) {
                // The same decoding in floating point, as a reference: for the white bar 1.164 x
                // (180 - 16) is 190.9. The converted pixel may differ from it by one level, and
                // from the original bar by two, since that path also includes rounding Y, Cb and
                // Cr to bytes.
                const double c = 1.164 * (y[i] - 16);
                double want[3] = {c + 1.596 * (cr[i] - 128),
                                  c - 0.813 * (cr[i] - 128) - 0.392 * (cb[i] - 128),
                                  c + 2.017 * (cb[i] - 128)};
                const uint8_t* pixel = destination.GetData() + i * channels;
                for (int k = 0; k < 3; ++k) {
                    // The formula can fall slightly outside 0 to 255 where a stored byte cannot.
                    const double clamped = std::min(255.0, std::max(0.0, want[k]));
                    // The reference is in red, green, blue order, so for outputs that start with
                    // blue channel k is found at 2 - k.
                    const int got = pixel[redFirst ? k : 2 - k];
                    ASSERT_LE(std::abs(got - std::lround(clamped)), 1) << "pixel " << i;
                    // And within one level of the bar the camera saw.
                    ASSERT_LE(std::abs(got - bars[(i % cols) / 8][k]), 2) << "pixel " << i;
                }
                if (channels == 4) {
                    ASSERT_EQ(pixel[3], 255);
                }
            }
        }
    }
}

TEST(ImageConverterValues, YuvBlackAndSharedChroma)
{
    // YUV422: U Y0 V Y1 - Y 16 with neutral chroma is black; both pixels of a
    // group use its one chroma pair.
    std::vector<uint8_t> packed = {128, 16, 128, 16, 90, 120, 200, 160};
    Image source(1, 4, 8, packed.data(), 8, F::YUV422);
    Image destination;
    ASSERT_EQ(source.Convert(F::BGR, &destination), ErrorType::Ok);
    const std::vector<uint8_t> out = Bytes(destination);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 6), std::vector<uint8_t>(6, 0));
    // The second group holds U 90, V 200 and lumas 120 and 160. Both expected pixels therefore use
    // the same chroma arguments and differ in luma, and they are compared in blue, green, red
    // order.
    uint8_t r, g, b;
    Primitives::YCbCrToRgbPixel(120, 90, 200, &r, &g, &b);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 6, out.begin() + 9),
              (std::vector<uint8_t>{b, g, r}));
    Primitives::YCbCrToRgbPixel(160, 90, 200, &r, &g, &b);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 9, out.end()), (std::vector<uint8_t>{b, g, r}));
}

TEST(ImageConverterValues, IdenticalFormatCopiesDescriptionTimeStampAndMetadata)
{
    std::vector<uint8_t> pixels(3 * 20);
    for (size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<uint8_t>(i);
    }
    // Five YUV422 pixels fill 10 of the 20 bytes in a row. A copy to the same format has to keep
    // the stride and the padding bytes, not just the pixels.
    Image source(3, 5, 20, pixels.data(), 60, F::YUV422);  // stride 20, padded rows
    ImageAccess::Impl(source)->timeStamp.seconds = 1234;
    ImageAccess::Impl(source)->metadata.embeddedValues[0] = 0xCAFE;
    Image copy;
    ASSERT_EQ(source.Convert(F::YUV422, &copy), ErrorType::Ok);
    EXPECT_EQ(copy.GetStride(), 20u);
    EXPECT_EQ(Bytes(copy), pixels);
    EXPECT_EQ(copy.GetTimeStamp().seconds, 1234);
    EXPECT_EQ(copy.GetMetadata().embeddedValues[0], 0xCAFEu);

    // Into another format only pixels arrive: the destination keeps its own.
    Image converted;
    // Marked with values of its own before converting, so values taken over from the source would
    // be noticed.
    ImageAccess::Impl(converted)->timeStamp.seconds = 99;
    ImageAccess::Impl(converted)->metadata.embeddedValues[0] = 7;
    ASSERT_EQ(source.Convert(F::BGR, &converted), ErrorType::Ok);
    EXPECT_EQ(converted.GetTimeStamp().seconds, 99);
    EXPECT_EQ(converted.GetMetadata().embeddedValues[0], 7u);
}

// ---------------------------------------------------------------------------
// Refusals and mended faults

TEST(ImageConverterRefusals, ArgumentsDestinationAndSourceBuffers)
{
    std::vector<uint8_t> pixels(64, 9);
    Image source(4, 4, 12, pixels.data(), 48, F::RGB8);
    Image destination;
    // Called on the converter because a null source cannot be expressed through Image::Convert.
    ExpectError(ImageConverter::GetInstance()->Convert(nullptr, F::BGR, &destination),
                ErrorType::InvalidParameter,
                "The source image pointer was NULL or contained a NULL buffer.");
    // Gives back the reference GetInstance took. A reference left over would keep the user count
    // above zero and fail the life test at the end.
    ImageConverter::ReleaseInstance();
    // A default image holds no buffer and gets the same message as a null pointer.
    Image empty;
    ExpectError(empty.Convert(F::BGR, &destination), ErrorType::InvalidParameter,
                "The source image pointer was NULL or contained a NULL buffer.");
    ExpectError(source.Convert(F::BGR, nullptr), ErrorType::InvalidParameter,
                "The destination image pointer was NULL.");

    // A source whose buffer is shorter than its rows x stride is not read.
    Image shortSource(4, 4, 12, pixels.data(), 47, F::RGB8);
    // Four rows of 12 bytes need 48, so 47 is the largest size that must be refused.
    ExpectError(shortSource.Convert(F::BGR, &destination), ErrorType::InvalidParameter,
                "The source image buffer is too small for its dimensions.");

    // The destination is the source, or shares its buffer: refused before the
    // destination is re-dimensioned, so the source keeps its pixels.
    Image sharing(source);
    // Starts one row into the source's memory. Its data pointer differs from the source's, so
    // comparing start addresses alone would miss the overlap.
    Image overlapping(2, 4, 12, pixels.data() + 12, 36, F::RGB8);
    for (Image* alias : {&source, &sharing, &overlapping}) {
        ExpectError(source.Convert(F::BGRU, alias), ErrorType::InvalidParameter,
                    "The destination image is the source image or shares its buffer.");
    }
    EXPECT_EQ(source.GetPixelFormat(), F::RGB8);
    EXPECT_EQ(pixels, std::vector<uint8_t>(64, 9));

    // A caller buffer too small for the output.
    std::vector<uint8_t> small(47);
    Image tooSmall(4, 4, 12, small.data(), 47, F::BGR);
    const Error refused = source.Convert(F::BGR, &tooSmall);
    ExpectError(refused, ErrorType::Failed,
                "Conversion failed because the destination image would not accept the required "
                "dimensions.");
    // The outer error names the failed conversion, and its cause keeps the reason: BGR needs 48
    // bytes and the caller's buffer has 47.
    EXPECT_EQ(refused.GetCause().GetType(), ErrorType::BufferTooSmall);

    ExpectError(ImageConverter::GetInstance()->ConvertInPlace(&source, F::BGR),
                ErrorType::NotImplemented, "Not implemented.");
    ImageConverter::ReleaseInstance();
}

TEST(ImageConverterRefusals, Yuv411NeedsRowsAndWholeGroups)
{
    std::vector<uint8_t> packed(64, 128);
    // Zero rows with a valid width, then six columns, which is not a multiple of four. Both
    // buffers are large enough, so the shape is the sole reason to refuse.
    Image noRows(0, 8, 12, packed.data(), 64, F::YUV411);
    Image oddGroups(2, 6, 9, packed.data(), 64, F::YUV411);
    for (Image* source : {&noRows, &oddGroups}) {
        for (F output : {F::BGR, F::BGRU, F::RGB8, F::RGBU}) {
            SCOPED_TRACE(Name(output));
            Image destination;
            const Error error = source->Convert(output, &destination);
            // The blue-first outputs report the bad shape directly. The red-first ones report a
            // failed conversion and carry the InvalidParameter error as its cause.
            if (output == F::BGR || output == F::BGRU) {
                ExpectError(error, ErrorType::InvalidParameter,
                            "A YUV411 image needs at least one row and a column count that is a "
                            "multiple of 4.");
            } else {
                EXPECT_EQ(error.GetType(), ErrorType::ImageConversionFailed);
                EXPECT_EQ(error.GetCause().GetType(), ErrorType::InvalidParameter);
            }
        }
    }
}

TEST(ImageConverterRefusals, DestinationStridesAndNonOutputFormats)
{
    Image wide(2, 640, F::Mono8);
    Image destination;
    ASSERT_EQ(wide.Convert(F::BGR, &destination), ErrorType::Ok);
    // 640 pixels of three bytes, with no padding added.
    EXPECT_EQ(destination.GetStride(), 1920u);

    Image raw(2, 641, F::Raw16);
    Image rgb16;
    // The result is not looked at, since raw data without a tile pattern cannot become RGB16. The
    // destination is dimensioned all the same: 641 x 6 bytes is 3846.
    raw.Convert(F::RGB16, &rgb16);
    EXPECT_EQ(rgb16.GetStride(), 3846u);

    Image target;
    ExpectError(wide.Convert(F::YUV422, &target), ErrorType::InvalidParameter,
                "The specified pixel format is not a valid output type.");
    // The refused output still changed the destination: 640 YUV422 pixels at two bytes each give
    // 1280.
    EXPECT_EQ(target.GetPixelFormat(), F::YUV422);
    EXPECT_EQ(target.GetStride(), 1280u);
}

TEST(ImageConverterRefusals, JpegOnAConverterNotInitialised)
{
    std::vector<uint8_t> pixels(8, 0);
    ImageConverter converter;  // constructed directly, never initialised
    // Eight zero bytes are no JPEG stream, so the expected error also shows that the missing
    // initialisation is noticed before decoding starts.
    Image jpeg(1, 1, 2, pixels.data(), 8, F::JPEG);
    Image destination;
    ExpectError(converter.Convert(&jpeg, F::BGR, &destination), ErrorType::NotInitialized,
                "Image Converter Object not initialized.");
}

// ---------------------------------------------------------------------------
// JPEG frames

TEST(ImageConverterJpeg, FramesAgreeWithDjpegInEveryOutput)
{
    // Neither 53 nor 37 is a multiple of 8, so the blocks at the right and bottom edges are only
    // partly used.
    const unsigned int cols = 53;
    const unsigned int rows = 37;
    std::vector<uint8_t> frame = TestFrames::Compress(cols, rows, 3);
    const std::vector<uint8_t> rgb = TestFrames::DecodeWithDjpeg(frame, false);
    // Without a reference of the right size the test fails here instead of comparing nothing.
    ASSERT_EQ(rgb.size(), size_t(cols) * rows * 3) << "djpeg gave no usable output";
    // A camera frame: the buffer is rows x stride bytes, the stream shorter.
    frame.resize(std::max<size_t>(frame.size(), size_t(rows) * cols * 2));
    Image source(rows, cols, cols * 2, frame.data(), static_cast<unsigned int>(frame.size()),
                 F::JPEG);
    struct Case {
        F output;
        int channels;
        // For each output channel, the index of the matching channel in djpeg's red, green, blue
        // pixels; BGR reads them as 2, 1, 0.
        int order[3];
    };
    const Case cases[] = {{F::BGR, 3, {2, 1, 0}},
                          {F::RGB8, 3, {0, 1, 2}},
                          {F::BGRU, 4, {2, 1, 0}},
                          {F::RGBU, 4, {0, 1, 2}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(Name(c.output));
        Image destination;
        ASSERT_EQ(source.Convert(c.output, &destination), ErrorType::Ok);
        for (size_t i = 0; i < size_t(cols) * rows; ++i) {
            for (int k = 0; k < 3; ++k) {
                ASSERT_EQ(destination.GetData()[i * c.channels + k], rgb[3 * i + c.order[k]]) << i;
            }
            if (c.channels == 4) {
                ASSERT_EQ(destination.GetData()[i * 4 + 3], 255);
            }
        }
    }
    // Mono8 goes through RGB8 and the grey weights.
    Image grey;
    ASSERT_EQ(source.Convert(F::Mono8, &grey), ErrorType::Ok);
    std::vector<uint8_t> expected(size_t(cols) * rows);
    // The expected grey comes from djpeg's pixels, so the comparison covers the decoding as well
    // as the step to grey. The function returns 0 on success.
    ASSERT_EQ(Primitives::RgbToGray(rgb.data(), int32_t(cols * 3), expected.data(), int32_t(cols),
                                    {int32_t(cols), int32_t(rows)}),
              0);
    EXPECT_EQ(Bytes(grey), expected);
}

TEST(ImageConverterJpeg, FrameOfAnotherSizeIsRefused)
{
    std::vector<uint8_t> frame = TestFrames::Compress(40, 30, 3);
    // Large enough for the biggest shape below, 64 rows of 128 bytes, so a short buffer cannot be
    // the reason for the refusals.
    frame.resize(std::max<size_t>(frame.size(), 64 * 64 * 2));
    // The frame has 30 rows of 40 columns. The pairs claim one column too many, one row too many,
    // both too large, and one row too few; the last shows that a smaller picture is not cut out of
    // the frame either.
    for (auto [rows, cols] :
         {std::pair<unsigned, unsigned>{30, 41}, {31, 40}, {64, 64}, {29, 40}}) {
        Image source(rows, cols, cols * 2, frame.data(), static_cast<unsigned int>(frame.size()),
                     F::JPEG);
        Image destination;
        ExpectError(source.Convert(F::BGR, &destination), ErrorType::ImageLibraryFailure,
                    "Failed on JPEG decompression call. Status: 0xfffffffe.");
    }
}

TEST(ImageConverterJpeg, SourceHoldingOnlyTheStreamIsDecoded)
{
    // The image wraps just the compressed bytes, fewer than rows x stride.
    std::vector<uint8_t> frame = TestFrames::Compress(64, 48, 3);
    ASSERT_LT(frame.size(), 64u * 48u * 2u);
    // Rows times stride would be 6144 bytes. An RGB8 source that short is refused as too small,
    // but for JPEG the data size is the length of the stream.
    Image source(48, 64, 128, frame.data(), static_cast<unsigned int>(frame.size()), F::JPEG);
    Image destination;
    EXPECT_EQ(source.Convert(F::BGRU, &destination), ErrorType::Ok);

    // A stream cut short is refused, not padded into a picture.
    Image cut(48, 64, 128, frame.data(), static_cast<unsigned int>(frame.size() / 2), F::JPEG);
    ExpectError(cut.Convert(F::BGRU, &destination), ErrorType::ImageLibraryFailure,
                "Failed on JPEG decompression call. Status: 0xfffffffe.");
}

// ---------------------------------------------------------------------------
// Threads and the converter's life

TEST(ImageConverterThreads, ConcurrentConversionsGiveTheSingleThreadResults)
{
    const Sources sources;
    const unsigned int rows = 48;
    const unsigned int cols = 64;
    std::vector<uint8_t> frame = TestFrames::Compress(cols, rows, 3);
    frame.resize(std::max<size_t>(frame.size(), rows * cols * 2));
    struct Job {
        std::unique_ptr<Image> source;
        F output;
        std::vector<uint8_t> expected;
    };
    std::vector<Job> jobs;
    // Converts each job once on the main thread before the workers start, and keeps that result as
    // the reference for the concurrent runs.
    const auto addJob = [&](F format, F output) {
        Job job;
        if (format == F::JPEG) {
            // Borrows frame, which must therefore keep its memory and contents until the threads
            // have been joined.
            job.source = std::make_unique<Image>(rows, cols, cols * 2, frame.data(),
                                                 static_cast<unsigned int>(frame.size()), F::JPEG);
        } else {
            job.source = std::make_unique<Image>(rows, cols, format);
            for (unsigned int i = 0; i < job.source->GetDataSize(); ++i) {
                // Adding the job's index gives each job a pattern of its own, so data mixed up
                // between two conversions would not match.
                job.source->GetData()[i] = static_cast<uint8_t>(i * 13 + jobs.size());
            }
        }
        job.output = output;
        Image expected;
        EXPECT_EQ(job.source->Convert(output, &expected), ErrorType::Ok);
        job.expected = Bytes(expected);
        jobs.push_back(std::move(job));
    };
    addJob(F::YUV422, F::BGR);
    addJob(F::Mono12, F::BGRU);  // the alpha worker fills while the loop writes
    addJob(F::JPEG, F::BGRU);
    addJob(F::Mono16, F::Mono8);
    addJob(F::BGR, F::RGBU);  // through the alpha worker
    addJob(F::YUV411, F::RGB8);
    addJob(F::BGRU16, F::BGR);

    // One int per job, written only by that job's thread, so no lock is needed. A vector of bool
    // could pack neighbouring flags into one byte, and the writes would then race.
    std::vector<int> failures(jobs.size(), 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < jobs.size(); ++t) {
        // The job index is captured by value because the loop changes t while the threads run. The
        // jobs are captured by reference, so the vector must not grow before the joins.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 15; ++round) {
                Image destination;
                const Error error = jobs[t].source->Convert(jobs[t].output, &destination);
                // The comparison adds 1 for each failed round. Assertions are left to the main
                // thread after the joins.
                failures[t] += (error != ErrorType::Ok || Bytes(destination) != jobs[t].expected);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, std::vector<int>(jobs.size(), 0));
}

TEST(ImageConverterLife, LastReleaseDeletesAndNextImageCreatesAnInitialisedOne)
{
    {
        Image holder(2, 2, F::Mono8);
        // An image counts as a user of the converter for as long as it lives, so the count is at
        // least one inside this block.
        EXPECT_GE(Singleton<ImageConverter>::UserCount(), 1);
    }
    // Holds only when nothing else in the process still uses the converter, so an image or a
    // GetInstance reference left behind by an earlier test would show up here.
    ASSERT_EQ(Singleton<ImageConverter>::UserCount(), 0);
    // A fresh instance, initialised by the image constructor: JPEG decoding works.
    std::vector<uint8_t> frame = TestFrames::Compress(16, 8, 3);
    frame.resize(std::max<size_t>(frame.size(), 16 * 8 * 2));
    Image source(8, 16, 32, frame.data(), static_cast<unsigned int>(frame.size()), F::JPEG);
    // Checked before destination exists, because a second image would raise the count.
    EXPECT_EQ(Singleton<ImageConverter>::UserCount(), 1);
    Image destination;
    // Success shows that the new instance is initialised, as a converter without initialisation
    // refuses JPEG with NotInitialized.
    EXPECT_EQ(source.Convert(F::BGR, &destination), ErrorType::Ok);
}

}  // namespace
}  // namespace Quilvex2
