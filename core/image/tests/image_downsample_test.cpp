/*
 * Tests a converter that shrinks an image by taking one pixel, or one Bayer tile, from each block
 * of 2^factor by 2^factor and writing it as a three or four byte colour. The pixel tests fill a
 * Source with seeded random bytes, run Convert, and let ExpectReduced compare the result with
 * ReferencePixel, which works from the source bytes alone. Other tests fix the edges: arguments
 * refused before the destination is touched, format pairs refused only after it has been
 * dimensioned, and sources or buffers that are too small. YUV has no reference model here, so it
 * is held against the full-size conversion.
 */
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "quilvex2/image.h"
#include "quilvex2/image_downsample_converter.h"

namespace Quilvex2 {
namespace {

// A source over its own bytes, with junk padding after each row so that a
// reader using columns instead of the stride sees wrong values.
struct Source {
    // The image is built over this vector's storage, so the vector must not be resized once the
    // constructor has finished.
    std::vector<uint8_t> bytes;
    unsigned int rows, cols, stride, sampleBytes;
    Image image;

    Source(unsigned int r, unsigned int c, PixelFormat format, BayerTileFormat tile,
           unsigned int padding, uint32_t seed)
        : rows(r), cols(c)
    {
        // Bits are turned into bytes for the whole row, not for one pixel: 45 columns of a 16-bit
        // format give 45 * 16 / 8 = 90 bytes, and padding 7 makes the stride 97.
        const unsigned int rowBytes = c * Image::DetermineBitsPerPixel(format) / 8;
        // The test for zero columns only avoids a division by zero. The result is bytes per whole
        // pixel, so 3 for RGB8, and At relies on it to step along a row.
        sampleBytes = rowBytes / (c == 0 ? 1 : c);
        stride = rowBytes + padding;
        bytes.resize(size_t{stride} * rows);
        // A fixed seed gives the same bytes on each run, so a failing pixel can be reproduced.
        // Padding bytes are filled from the same stream as the pixels.
        std::mt19937 generator(seed);
        for (uint8_t& b : bytes) {
            b = static_cast<uint8_t>(generator());
        }
        // This has to come after the resize, because the image is given the address and size the
        // vector has now.
        image = Image(rows, cols, stride, bytes.data(), static_cast<unsigned int>(bytes.size()),
                      format, tile);
    }

    // Widening to size_t before multiplying keeps the offset out of 32-bit arithmetic. For a
    // 16-bit sample the address is that of its low byte, and callers add the index of the byte
    // they want.
    const uint8_t* At(unsigned int row, unsigned int col) const
    {
        return bytes.data() + size_t{row} * stride + size_t{col} * sampleBytes;
    }
};

bool RedFirst(PixelFormat output)
{
    return output == PixelFormat::RGB8 || output == PixelFormat::RGBU;
}

unsigned int OutputBytes(PixelFormat output)
{
    // The comparisons bind tighter than the conditional, so both four-byte formats give 4 and
    // whatever else is passed gives 3.
    return output == PixelFormat::RGBU || output == PixelFormat::BGRU ? 4 : 3;
}

// Red, green, blue of output pixel (y, x), straight from the definition.
void ReferencePixel(const Source& s, PixelFormat format, BayerTileFormat tile, unsigned int step,
                    unsigned int y, unsigned int x, uint8_t rgb[3])
{
    // The step is a power of two and at least 2, so row and col are even and land on the top left
    // of a 2 x 2 tile, whatever the factor. That is why the tile pattern needs no adjusting by
    // position.
    const unsigned int row = y * step, col = x * step;
    // Samples are stored low byte first, so index 1 is the high byte of a 16-bit sample and index
    // 0 the only byte of an 8-bit one. RGB8 would give 2 here, but it returns before the value is
    // used.
    const unsigned int high = s.sampleBytes - 1;  // 16-bit samples give their high byte
    if (format == PixelFormat::RGB8) {
        std::memcpy(rgb, s.At(row, col), 3);
        return;
    }
    if (format == PixelFormat::Mono8 || format == PixelFormat::Mono16) {
        rgb[0] = rgb[1] = rgb[2] = s.At(row, col)[high];
        return;
    }
    // Reading one row down and one column right stays inside the image because the step is at
    // least 2. With 37 rows and step 2 there are 18 output rows, the last starts at row 34, and
    // row 35 still exists.
    const uint8_t tl = s.At(row, col)[high], tr = s.At(row, col + 1)[high];
    const uint8_t bl = s.At(row + 1, col)[high], br = s.At(row + 1, col + 1)[high];
    // Each tile has two greens, and the one in the top row is the one taken: top right for RGGB
    // and BGGR, top left for GRBG and GBRG. The two are not averaged, so a converter that blends
    // them fails here.
    switch (tile) {
    case BayerTileFormat::RGGB:
        rgb[0] = tl, rgb[1] = tr, rgb[2] = br;
        break;
    case BayerTileFormat::GRBG:
        rgb[0] = tr, rgb[1] = tl, rgb[2] = bl;
        break;
    case BayerTileFormat::GBRG:
        rgb[0] = bl, rgb[1] = tl, rgb[2] = tr;
        break;
    case BayerTileFormat::BGGR:
        rgb[0] = br, rgb[1] = tr, rgb[2] = tl;
        break;
    default:
        // With no tile pattern the samples have no colour meaning, so the top left one is spread
        // over all three channels as grey.
        rgb[0] = rgb[1] = rgb[2] = tl;
    }
}

// Checks every output pixel, and that the fourth byte kept its fill value.
void ExpectReduced(const Source& s, PixelFormat format, BayerTileFormat tile, unsigned int factor,
                   PixelFormat output, Image& destination, uint8_t fill)
{
    // The factor is an exponent, not a divisor: factor 3 means a step of 8, so 37 x 45 becomes 4 x
    // 5. The integer divisions below drop leftover rows and columns.
    const unsigned int step = 1u << factor;
    // A failing ASSERT in a helper like this one leaves only the helper. The calling test is
    // marked as failed but goes on with its next case.
    ASSERT_EQ(destination.GetRows(), s.rows / step);
    ASSERT_EQ(destination.GetCols(), s.cols / step);
    ASSERT_EQ(destination.GetPixelFormat(), output);
    const unsigned int n = OutputBytes(output);
    // The output is expected to be tightly packed, with no padding at the end of a row.
    ASSERT_EQ(destination.GetStride(), destination.GetCols() * n);
    const bool redFirst = RedFirst(output);
    for (unsigned int y = 0; y < destination.GetRows(); ++y) {
        for (unsigned int x = 0; x < destination.GetCols(); ++x) {
            uint8_t rgb[3];
            ReferencePixel(s, format, tile, step, y, x, rgb);
            const uint8_t* p = destination(y, x);
            // The reference is in red, green, blue order, so only the outer two swap for the BGR
            // layouts and green stays in the middle.
            const uint8_t expected[3] = {redFirst ? rgb[0] : rgb[2], rgb[1],
                                         redFirst ? rgb[2] : rgb[0]};
            ASSERT_EQ(std::memcmp(p, expected, 3), 0) << "pixel " << y << "," << x;
            if (n == 4) {
                // The converter must leave the fourth byte as it found it. The callers use a fill
                // such as 0x5A or 0xA5 so that writing 0 or 255 there would show.
                ASSERT_EQ(p[3], fill) << "fourth byte of pixel " << y << "," << x;
            }
        }
    }
}

// A destination over a caller buffer pre-filled with `fill`, big enough for
// any reduction of `source`.
struct Destination {
    // Declared before the image because members are initialised in this order, and the image's
    // initialiser needs the vector's data pointer.
    std::vector<uint8_t> bytes;
    Image image;
    Destination(size_t size, uint8_t fill)
        : bytes(size, fill), image(bytes.data(), static_cast<unsigned int>(size))
    {}
};

constexpr PixelFormat kOutputs[] = {PixelFormat::RGB8, PixelFormat::RGBU, PixelFormat::BGR,
                                    PixelFormat::BGRU};

TEST(ImageDownsample, BayerTilesEveryOutputBothDepths)
{
    // None is included because a raw source without a tile pattern still converts, to grey, rather
    // than being refused.
    const BayerTileFormat tiles[] = {BayerTileFormat::None, BayerTileFormat::RGGB,
                                     BayerTileFormat::GRBG, BayerTileFormat::GBRG,
                                     BayerTileFormat::BGGR};
    for (PixelFormat format : {PixelFormat::Raw8, PixelFormat::Raw16}) {
        for (BayerTileFormat tile : tiles) {
            for (PixelFormat output : kOutputs) {
                for (unsigned int factor : {1u, 2u, 3u}) {
                    SCOPED_TRACE(testing::Message()
                                 << std::hex << static_cast<uint32_t>(format) << " tile "
                                 << static_cast<int>(tile) << " out "
                                 << static_cast<uint32_t>(output) << " factor " << factor);
                    // Both sizes are odd, so each factor leaves a remainder: 18 x 22, 9 x 11 and 4
                    // x 5 pixels. The seed changes with the factor, so the bytes do too.
                    Source s(37, 45, format, tile, 7, 1 + factor);
                    Destination d(40000, 0x5A);
                    ImageDownsampleConverter converter;
                    ASSERT_EQ(converter.Convert(&s.image, output, &d.image, factor), ErrorType::Ok);
                    ExpectReduced(s, format, tile, factor, output, d.image, 0x5A);
                }
            }
        }
    }
}

// A wide row padding makes stride / columns differ from the sample size: the
// sample size must come from the pixel format.
TEST(ImageDownsample, SampleSizeComesFromThePixelFormatNotTheStride)
{
    for (PixelFormat format : {PixelFormat::Raw8, PixelFormat::Raw16}) {
        SCOPED_TRACE(static_cast<uint32_t>(format));
        // With padding 41 the strides are 61 and 81 bytes, and dividing by 20 columns would give 3
        // and 4 instead of the true sample sizes 1 and 2.
        Source s(12, 20, format, BayerTileFormat::GRBG, 41, 3);
        // Exactly the 6 rows of 10 four-byte pixels that factor 1 needs, so this also shows that a
        // buffer with nothing to spare is accepted.
        Destination d(4 * 10 * 6, 0);
        ImageDownsampleConverter converter;
        ASSERT_EQ(converter.Convert(&s.image, PixelFormat::RGBU, &d.image, 1), ErrorType::Ok);
        ExpectReduced(s, format, BayerTileFormat::GRBG, 1, PixelFormat::RGBU, d.image, 0);
    }
}

TEST(ImageDownsample, OddRggbImageTakesTheTileAndDropsTheLastRowAndColumn)
{
    Source s(1001, 1001, PixelFormat::Raw8, BayerTileFormat::RGGB, 0, 9);
    // No caller buffer here, so the converter has to get the storage for the result by
    // dimensioning an empty image.
    Image destination;
    ImageDownsampleConverter converter;
    ASSERT_EQ(converter.Convert(&s.image, PixelFormat::BGR, &destination, 1), ErrorType::Ok);
    EXPECT_EQ(destination.GetRows(), 500u);
    EXPECT_EQ(destination.GetCols(), 500u);
    EXPECT_EQ(destination.GetStride(), 1500u);
    // These three are spelled out by hand so that the tile layout is checked once without going
    // through ReferencePixel, where a mistake could hide one in the converter.
    EXPECT_EQ(destination(0, 0)[0], *s.At(1, 1));  // blue
    EXPECT_EQ(destination(0, 0)[1], *s.At(0, 1));  // green, top row
    EXPECT_EQ(destination(0, 0)[2], *s.At(0, 0));  // red
    ExpectReduced(s, PixelFormat::Raw8, BayerTileFormat::RGGB, 1, PixelFormat::BGR, destination, 0);
}

TEST(ImageDownsample, GreyAndColourSourcesEveryOutputEveryFactor)
{
    // 1030 x 2050 so that even factor 10 (step 1024) gives pixels.
    for (PixelFormat format : {PixelFormat::Mono8, PixelFormat::Mono16, PixelFormat::RGB8}) {
        // At factor 10 this leaves 1030 / 1024 = 1 row and 2050 / 1024 = 2 columns. The refusal
        // test below shows that 11 is out of range, so the loop covers the full span of factors.
        Source s(1030, 2050, format, BayerTileFormat::None, 5, 4);
        for (PixelFormat output : kOutputs) {
            for (unsigned int factor = 1; factor <= 10; ++factor) {
                // The formats read best in hex, but the stream stays in hex until told otherwise,
                // and factor 10 would then print as "a".
                SCOPED_TRACE(testing::Message()
                             << std::hex << static_cast<uint32_t>(format) << " out "
                             << static_cast<uint32_t>(output) << std::dec << " factor " << factor);
                // Sized for the largest result, factor 1 with four bytes a pixel: 515 rows of 1025
                // columns. Higher factors and three-byte outputs use only part of it.
                Destination d(4 * 1025 * 515, 0xA5);
                ImageDownsampleConverter converter;
                ASSERT_EQ(converter.Convert(&s.image, output, &d.image, factor), ErrorType::Ok);
                ExpectReduced(s, format, BayerTileFormat::None, factor, output, d.image, 0xA5);
            }
        }
    }
}

TEST(ImageDownsample, SixteenBitGreyGivesTheHighByte)
{
    // The other three pixels are zero on purpose. Taking the low byte would give 0x34, and
    // averaging the block would give 0x048D and so 0x04; only picking the first pixel's high byte
    // gives 0x12.
    std::vector<uint8_t> bytes = {0x34, 0x12, 0, 0, 0, 0, 0, 0};  // 2 x 2, 0x1234 first
    Image source(2, 2, 4, bytes.data(), 8, PixelFormat::Mono16);
    Image destination;
    ImageDownsampleConverter converter;
    ASSERT_EQ(converter.Convert(&source, PixelFormat::RGB8, &destination, 1), ErrorType::Ok);
    EXPECT_EQ(destination(0, 0)[0], 0x12);
    EXPECT_EQ(destination(0, 0)[1], 0x12);
    EXPECT_EQ(destination(0, 0)[2], 0x12);
}

TEST(ImageDownsample, RefusalsLeaveTheDestinationAlone)
{
    Source s(8, 8, PixelFormat::Mono8, BayerTileFormat::None, 0, 1);
    ImageDownsampleConverter converter;
    // An odd size and a format that can be recognised afterwards. The one image serves all rows of
    // the table, so a change made by one row would also show in those after it.
    Image destination(3, 5, PixelFormat::BGR);
    struct Row {
        const Image* source;
        Image* destination;
        int factor;
        const char* message;
    };
    Image noBuffer(8, 8, PixelFormat::Mono8);
    // Leaves an image object that exists but has no pixels, which must be reported with the same
    // message as a null pointer.
    noBuffer.ReleaseBuffer();
    std::vector<uint8_t> shortBytes(60);
    // Eight rows of stride 8 need 64 bytes and the image is told it has 60, so reading the last
    // row would run past the end.
    Image tooShort(8, 8, 8, shortBytes.data(), 60, PixelFormat::Mono8);
    const Row table[] = {
        {&s.image, &destination, 0, "Downsample factor value is invalid."},
        {&s.image, &destination, 11, "Downsample factor value is invalid."},
        {nullptr, &destination, 1, "The source image pointer was NULL or contained a NULL buffer."},
        {&noBuffer, &destination, 1,
         "The source image pointer was NULL or contained a NULL buffer."},
        {&tooShort, &destination, 1,
         "The source image's buffer is smaller than its dimensions require."},
        {&s.image, nullptr, 1, "The destination image pointer was NULL."},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.message);
        const Error result =
            converter.Convert(row.source, PixelFormat::BGR, row.destination, row.factor);
        // Type, text and reported file name are all compared exactly, so rewording a message in
        // the converter means changing this table too.
        EXPECT_EQ(result.GetType(), ErrorType::InvalidParameter);
        EXPECT_STREQ(result.GetDescription(), row.message);
        EXPECT_STREQ(result.GetFilename(), "ImageDownsampleConverter");
        EXPECT_EQ(destination.GetRows(), 3u);
        EXPECT_EQ(destination.GetCols(), 5u);
        EXPECT_EQ(destination.GetPixelFormat(), PixelFormat::BGR);
    }
}

// A destination that was the source, or shared its buffer, was re-dimensioned
// over the pixels being read: success with wrong pixels and a changed source.
TEST(ImageDownsample, DestinationSharingTheSourceBufferIsRefusedAsConvertRefusesIt)
{
    Source s(16, 16, PixelFormat::RGB8, BayerTileFormat::None, 0, 7);
    // A separate copy of the bytes, to prove that no refused call wrote to the source.
    const std::vector<uint8_t> before = s.bytes;
    Image copy(s.image);
    // Starts 48 bytes in, which is the source's second row, and covers 4 rows of 12 bytes. Its
    // start address differs from the source's, so a check that compares only the two pointers
    // would miss it.
    Image overlapping(4, 4, 12, s.bytes.data() + 48, 48, PixelFormat::RGB8);
    Image* const destinations[] = {&s.image, &copy, &overlapping};
    ImageDownsampleConverter converter;
    for (Image* destination : destinations) {
        // The image's own Convert is asked first and its answer taken as the expected one, so the
        // two refusals must keep the same type and text if either is changed.
        const Error expected = s.image.Convert(PixelFormat::BGR, destination);
        const Error result = converter.Convert(&s.image, PixelFormat::BGR, destination, 1);
        EXPECT_EQ(result.GetType(), ErrorType::InvalidParameter);
        EXPECT_EQ(result.GetType(), expected.GetType());
        EXPECT_STREQ(result.GetDescription(), expected.GetDescription());
        EXPECT_EQ(s.image.GetRows(), 16u);
        EXPECT_EQ(s.image.GetPixelFormat(), PixelFormat::RGB8);
        EXPECT_EQ(s.bytes, before);
    }
    // The overlapping destination must keep its own dimensions as well, not just leave the shared
    // bytes alone.
    EXPECT_EQ(overlapping.GetRows(), 4u);
}

TEST(ImageDownsample, UnsupportedPairsAfterTheDestinationIsDimensioned)
{
    struct Row {
        PixelFormat source;
        PixelFormat output;
        ErrorType type;
        const char* message;
    };
    const char* kNotImplemented = "Not implemented yet.";
    const char* kUnsupported =
        "The input pixel format is not supported for conversion to the desired output format.";
    // The two error types split the refusals, and callers can tell them apart: a BGR source is
    // NotImplemented while an RGBU one is InvalidParameter. The output counts too, since Mono8 is
    // accepted as a source elsewhere but fails here with Mono8 as the output.
    const Row table[] = {
        {PixelFormat::Mono8, PixelFormat::Mono8, ErrorType::NotImplemented, kNotImplemented},
        {PixelFormat::RGB8, PixelFormat::Mono16, ErrorType::NotImplemented, kNotImplemented},
        {PixelFormat::BGR, PixelFormat::BGR, ErrorType::NotImplemented, kNotImplemented},
        {PixelFormat::BGRU, PixelFormat::RGB8, ErrorType::NotImplemented, kNotImplemented},
        {PixelFormat::Raw12, PixelFormat::BGRU, ErrorType::NotImplemented, kNotImplemented},
        {PixelFormat::Mono12, PixelFormat::RGBU, ErrorType::NotImplemented, kNotImplemented},
        {PixelFormat::YUV422, PixelFormat::RGB8, ErrorType::NotImplemented, kNotImplemented},
        {PixelFormat::YUV444, PixelFormat::RGBU, ErrorType::NotImplemented, kNotImplemented},
        {PixelFormat::RGBU, PixelFormat::BGR, ErrorType::InvalidParameter, kUnsupported},
        {PixelFormat::RGB16, PixelFormat::RGB8, ErrorType::InvalidParameter, kUnsupported},
        {PixelFormat::JPEG, PixelFormat::BGRU, ErrorType::InvalidParameter, kUnsupported},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(testing::Message() << std::hex << static_cast<uint32_t>(row.source) << " to "
                                        << static_cast<uint32_t>(row.output));
        Image source(16, 24, row.source);
        // A fresh image for each row, so the dimensions checked below can only come from this
        // call.
        Image destination;
        ImageDownsampleConverter converter;
        const Error result = converter.Convert(&source, row.output, &destination, 2);
        EXPECT_EQ(result.GetType(), row.type);
        EXPECT_STREQ(result.GetDescription(), row.message);
        // Factor 2 is a step of 4, so 16 x 24 becomes 4 x 6. Unlike the refusals of bad arguments,
        // these calls fail with the destination already changed.
        EXPECT_EQ(destination.GetRows(), 4u);
        EXPECT_EQ(destination.GetCols(), 6u);
        EXPECT_EQ(destination.GetPixelFormat(), row.output);
    }
}

TEST(ImageDownsample, SourceSmallerThanTheStepGivesAnEmptyImage)
{
    std::vector<uint8_t> bytes(9, 1);
    // Factor 2 steps by 4, and 3 / 4 is 0 in both directions. That counts as success with no
    // pixels, so callers must be ready for an empty result.
    Image source(3, 3, 3, bytes.data(), 9, PixelFormat::Mono8);
    Image destination;
    ImageDownsampleConverter converter;
    ASSERT_EQ(converter.Convert(&source, PixelFormat::BGR, &destination, 2), ErrorType::Ok);
    EXPECT_EQ(destination.GetRows(), 0u);
    EXPECT_EQ(destination.GetCols(), 0u);
}

TEST(ImageDownsample, DestinationThatRefusesTheDimensions)
{
    Source s(64, 64, PixelFormat::Mono8, BayerTileFormat::None, 0, 1);
    std::vector<uint8_t> small(10);
    // The result would be 32 x 32 pixels of 3 bytes, 3072 in all, and this image has a caller
    // buffer of 10.
    Image destination(small.data(), 10);
    ImageDownsampleConverter converter;
    const Error result = converter.Convert(&s.image, PixelFormat::BGR, &destination, 1);
    EXPECT_EQ(result.GetType(), ErrorType::Failed);
    EXPECT_STREQ(result.GetDescription(),
                 "Conversion failed because the destination image would not accept the required "
                 "dimensions.");
    // The outer error says only that the conversion failed; the reason is kept as its cause and
    // must not be lost when the error is wrapped.
    EXPECT_EQ(result.GetCause().GetType(), ErrorType::BufferTooSmall);
}

// YUV sources go through the image converter at full size: the reduction
// must equal every step-th pixel of that conversion.
TEST(ImageDownsample, YuvSourcesReduceTheFullSizeConversion)
{
    for (PixelFormat format : {PixelFormat::YUV411, PixelFormat::YUV422, PixelFormat::YUV444}) {
        for (PixelFormat output : {PixelFormat::BGR, PixelFormat::BGRU}) {
            SCOPED_TRACE(testing::Message() << std::hex << static_cast<uint32_t>(format) << " to "
                                            << static_cast<uint32_t>(output));
            Source s(18, 40, format, BayerTileFormat::None, 4, 6);
            Image full;
            const Error converted = s.image.Convert(output, &full);
            if (converted == ErrorType::NotImplemented) {
                // Skipping returns from the test at once, so the remaining format and output pairs
                // are not tried either.
                GTEST_SKIP() << "the image converter offers no YUV conversion in this build";
            }
            ASSERT_EQ(converted, ErrorType::Ok);
            Destination d(4 * 20 * 9, 0x33);
            ImageDownsampleConverter converter;
            ASSERT_EQ(converter.Convert(&s.image, output, &d.image, 1), ErrorType::Ok);
            ASSERT_EQ(d.image.GetRows(), 9u);
            ASSERT_EQ(d.image.GetCols(), 20u);
            for (unsigned int y = 0; y < 9; ++y) {
                for (unsigned int x = 0; x < 20; ++x) {
                    // Factor 1 keeps every second row and column, so output pixel (3, 5) must
                    // equal (6, 10) of the full conversion. Only three bytes are compared because
                    // the fourth has its own rule below.
                    ASSERT_EQ(std::memcmp(d.image(y, x), full(2 * y, 2 * x), 3), 0)
                        << y << "," << x;
                    if (output == PixelFormat::BGRU) {
                        // The fourth byte must still be the caller's fill, not one carried over
                        // from the full-size conversion.
                        ASSERT_EQ(d.image(y, x)[3], 0x33);
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace Quilvex2
