// Bayer sources through Image::Convert: the route each image takes, every
// algorithm against the library or the plain interpolation, padded sources,
// the refusals and their order, and conversions on several threads.
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/image/bayer/bayer_to_color.h"
#include "core/image/bayer_processor.h"
#include "core/image/image_converter.h"
#include "core/image/tests/bayer_test_support.h"
#include "quilvex2/image.h"

namespace Quilvex2 {
namespace {

using F = PixelFormat;
using A = ColorProcessingAlgorithm;
using T = BayerTileFormat;

// These algorithms go to the library through the converter's pool. IppCfaInterpolation is left out
// because the converter does that one itself; tests that want all seven append it.
const A kPoolAlgorithms[] = {
    A::TileReplication,           A::EdgeDirectedReplication,    A::GradientCorrectedLinear,
    A::WeightedVariableGradients, A::DirectionalColorDifference, A::InverseGradientWeighted};
const T kTiles[] = {T::RGGB, T::GRBG, T::GBRG, T::BGGR};

// Spells the tile order for ReferenceBilinear. Any value other than the first three falls through
// to BGGR, so callers must pass a real pattern and not T::None.
const char* Pattern(T tile)
{
    switch (tile) {
    case T::RGGB:
        return "RGGB";
    case T::GRBG:
        return "GRBG";
    case T::GBRG:
        return "GBRG";
    default:
        return "BGGR";
    }
}

// Enum values are printed as numbers, which also works for the out-of-range tiles and algorithms
// the refusal cases cast in.
std::string Describe(F source, F output, A algorithm, T tile, uint32_t rows)
{
    return "source " + std::to_string(static_cast<uint32_t>(source)) + " output " +
           std::to_string(static_cast<uint32_t>(output)) + " algorithm " +
           std::to_string(static_cast<int>(algorithm)) + " tile " +
           std::to_string(static_cast<int>(tile)) + " rows " + std::to_string(rows);
}

// Keeps the process-wide default for the length of a test.
class DefaultProcessing {
public:
    explicit DefaultProcessing(A algorithm) { Image::SetDefaultColorProcessing(algorithm); }
    // Goes back to TileReplication rather than to the value found on construction, so two of these
    // must not be nested.
    ~DefaultProcessing() { Image::SetDefaultColorProcessing(A::TileReplication); }
};

// A Bayer image over its own storage, its rows `padding` bytes apart beyond
// their samples, optionally starting at an odd address.
struct Source {
    Source(F format, uint32_t rows, uint32_t cols, T tile, A algorithm, uint32_t padding = 0,
           bool oddAddress = false)
        : rows(rows), cols(cols), tile(tile)
    {
        const uint32_t bytes = format == F::Raw16 ? 2 : 1;
        packed = BayerTest::Mosaic(rows, cols, bytes);
        const uint32_t rowBytes = cols * bytes;
        const uint32_t stride = rowBytes + padding;
        // The extra byte makes room for the shift by one when oddAddress is set. With 20 rows of
        // 18 Raw16 samples and 6 bytes of padding, the stride is 42 and the storage 841 bytes.
        // Whatever the row copies don't overwrite stays 0xC7, so padding mistaken for samples is
        // likely to show up in the result.
        storage.assign(size_t{stride} * rows + 1, 0xC7);
        uint8_t* data = storage.data() + (oddAddress ? 1 : 0);
        for (uint32_t y = 0; y < rows; ++y) {
            std::memcpy(data + size_t{y} * stride, &packed[size_t{y} * rowBytes], rowBytes);
        }
        // The image is given a pointer into storage, which must not be resized from here on. As
        // the last member, image is destroyed before the vector it points into.
        image = std::make_unique<Image>(rows, cols, stride, data, stride * rows, format, tile);
        image->SetColorProcessing(algorithm);
    }

    uint32_t rows;
    uint32_t cols;
    T tile;
    std::vector<uint8_t> packed;  // the samples, rows without padding
    std::vector<uint8_t> storage;
    std::unique_ptr<Image> image;
};

bool RedFirst(F output)
{
    return output == F::RGB8 || output == F::RGBU || output == F::RGB16;
}

// Counts samples per pixel, not bytes: BGR16 and RGB16 give 3, and Expected doubles the size for
// them separately.
size_t Channels(F output)
{
    return output == F::BGRU || output == F::RGBU ? 4 : 3;
}

// 16-bit samples onto 0..255 as the converter's scaling rounds them.
uint8_t Scaled(uint32_t v)
{
    // Subtracting v / 256 keeps the top of the range from overflowing: 65535 becomes 65535 - 255 +
    // 128 = 65408, and dividing by 256 gives 255. Without it the sum would be 65663, which gives
    // 256 and wraps to 0 in the cast. At the low end 127 gives 0 and 128 gives 1.
    return static_cast<uint8_t>((v - v / 256 + 128) / 256);
}

// What `output` must hold for the source's samples demosaiced by `algorithm`:
// the library called directly for its algorithms, the plain bilinear
// interpolation for the converter's own, and alpha 255 in four channels.
std::vector<uint8_t> Expected(const Source& s, bool sixteen, A algorithm, F output)
{
    const size_t pixels = size_t{s.rows} * s.cols;
    const size_t channels = Channels(output);
    const bool wideOutput = output == F::BGR16 || output == F::RGB16;
    // Filling with 255 up front provides the alpha bytes, since the interpolation loop below
    // writes just three channels per pixel.
    std::vector<uint8_t> out(pixels * channels * (wideOutput ? 2 : 1), 255);
    if (algorithm != A::IppCfaInterpolation) {
        const int code = ToBayerToColorFormat(output);
        // The library reads the unpadded samples and writes straight into the requested layout, so
        // no channel swap or scaling follows. A return value of 0 is success.
        EXPECT_EQ(BayerToColor(sixteen ? 1 : 0, s.packed.data(), s.rows, s.cols, code, out.data(),
                               ToBayerToColorAlgorithm(algorithm), ToBayerToColorTile(s.tile)),
                  0);
        return out;
    }
    // Both sample depths are widened to 32 bits so that one loop can write the output for either.
    std::vector<uint32_t> rgb;
    if (sixteen) {
        std::vector<uint16_t> samples(pixels);
        // The samples sit in a byte vector, so they are copied into real uint16_t storage instead
        // of being read through a cast pointer.
        std::memcpy(samples.data(), s.packed.data(), pixels * 2);
        const auto r =
            BayerTest::ReferenceBilinear(samples.data(), s.rows, s.cols, Pattern(s.tile));
        rgb.assign(r.begin(), r.end());
    } else {
        const auto r =
            BayerTest::ReferenceBilinear(s.packed.data(), s.rows, s.cols, Pattern(s.tile));
        rgb.assign(r.begin(), r.end());
    }
    for (size_t p = 0; p < pixels; ++p) {
        for (size_t c = 0; c < 3; ++c) {
            // The reference holds red, green, blue in that order. For a blue-first output the
            // index is mirrored: channel 0 reads index 2, channel 1 stays at 1, channel 2 reads
            // index 0.
            const uint32_t v = rgb[p * 3 + (RedFirst(output) ? c : 2 - c)];
            if (wideOutput) {
                const uint16_t wide = static_cast<uint16_t>(v);
                std::memcpy(&out[(p * 3 + c) * 2], &wide, 2);
            } else {
                // Stepping by channels skips the alpha byte: in a four-channel output pixel 1
                // starts at byte 4, and byte 7 keeps its 255. Values from 16-bit samples are
                // interpolated first and scaled afterwards, so rounding happens once.
                out[p * channels + c] = sixteen ? Scaled(v) : static_cast<uint8_t>(v);
            }
        }
    }
    return out;
}

// Takes whole strides, padding included. Comparing the result with Expected therefore also
// requires the converted image to have no gaps between its rows.
std::vector<uint8_t> Bytes(const Image& image)
{
    return std::vector<uint8_t>(image.GetData(),
                                image.GetData() + size_t{image.GetRows()} * image.GetStride());
}

// The 16-bit outputs are listed for 16-bit sources alone. Expected relies on this, because it
// stores wide values without scaling them up from 8 bits.
std::vector<F> OutputsOf(F source)
{
    if (source == F::Raw8) {
        return {F::BGR, F::RGB8, F::BGRU, F::RGBU};
    }
    return {F::BGR, F::RGB8, F::BGRU, F::RGBU, F::BGR16, F::RGB16};
}

TEST(BayerConversion, EveryAlgorithmThroughTheImageSettingAndTheProcessDefault)
{
    std::vector<A> algorithms(std::begin(kPoolAlgorithms), std::end(kPoolAlgorithms));
    algorithms.push_back(A::IppCfaInterpolation);
    size_t round = 0;
    for (F format : {F::Raw8, F::Raw16}) {
        for (A algorithm : algorithms) {
            // 12 rows split tile replication over the workers, 14 do not.
            for (uint32_t rows : {12u, 14u}) {
                // Each algorithm uses two neighbouring tiles per format. Raw16 begins at round 14,
                // two steps further in the cycle of four, so over both formats each algorithm
                // meets all four patterns. Changing the number of algorithms or row counts can
                // break that.
                const T tile = kTiles[round++ % 4];
                for (F output : OutputsOf(format)) {
                    SCOPED_TRACE(Describe(format, output, algorithm, tile, rows));
                    const Source own(format, rows, 16, tile, algorithm);
                    const std::vector<uint8_t> expected =
                        Expected(own, format == F::Raw16, algorithm, output);
                    Image destination;
                    ASSERT_EQ(own.image->Convert(output, &destination), ErrorType::Ok);
                    EXPECT_EQ(Bytes(destination), expected);

                    // The same with the image's setting left at the default.
                    const DefaultProcessing byDefault(algorithm);
                    // Built anew with the same size, so it matches expected as long as Mosaic
                    // returns the same samples for the same arguments. The override above lasts
                    // until the end of this loop body and must be in place when Convert runs.
                    const Source defaulted(format, rows, 16, tile, A::DefaultProcessing);
                    Image other;
                    ASSERT_EQ(defaulted.image->Convert(output, &other), ErrorType::Ok);
                    EXPECT_EQ(Bytes(other), expected);
                }
            }
        }
    }
}

TEST(BayerConversion, PaddedAndOddAddressedSourcesGiveThePixelsOfPackedOnes)
{
    std::vector<A> algorithms(std::begin(kPoolAlgorithms), std::end(kPoolAlgorithms));
    algorithms.push_back(A::IppCfaInterpolation);
    for (F format : {F::Raw8, F::Raw16}) {
        for (A algorithm : algorithms) {
            // The third output keeps the depth of the source, 16 bits for Raw16 and 8 bits for
            // Raw8; the first two are 8-bit for either.
            for (F output : {F::BGR, F::RGBU, format == F::Raw16 ? F::BGR16 : F::RGB8}) {
                SCOPED_TRACE(Describe(format, output, algorithm, T::GBRG, 20));
                const Source packed(format, 20, 18, T::GBRG, algorithm);
                Image fromPacked;
                ASSERT_EQ(packed.image->Convert(output, &fromPacked), ErrorType::Ok);
                // The packed result is checked against the reference first, so that the padded one
                // below is compared with something known to be right.
                EXPECT_EQ(Bytes(fromPacked),
                          Expected(packed, format == F::Raw16, algorithm, output));
                // Odd padding for 8 bits; for 16 bits whole samples at an odd address.
                const Source padded(format, 20, 18, T::GBRG, algorithm, format == F::Raw16 ? 6 : 5,
                                    format == F::Raw16);
                Image fromPadded;
                ASSERT_EQ(padded.image->Convert(output, &fromPadded), ErrorType::Ok);
                EXPECT_EQ(Bytes(fromPadded), Bytes(fromPacked));
            }
        }
    }
}

TEST(BayerConversion, GreyWithoutATilePatternOrWithoutColourProcessing)
{
    struct Case {
        F format;
        T tile;
        A algorithm;
    };
    // Without a tile pattern the algorithm isn't looked at: the unknown value 9 still converts to
    // grey here, whereas RefusalsInTheirOrder expects an error for it when a tile is set.
    const Case cases[] = {
        {F::Raw8, T::None, A::TileReplication},          {F::Raw8, T::None, A::IppCfaInterpolation},
        {F::Raw8, T::None, static_cast<A>(9)},           {F::Raw8, T::RGGB, A::NoColorProcessing},
        {F::Raw16, T::None, A::GradientCorrectedLinear}, {F::Raw16, T::BGGR, A::NoColorProcessing}};
    for (const Case& c : cases) {
        for (F output : {F::BGR, F::RGB8, F::BGRU, F::RGBU}) {
            SCOPED_TRACE(Describe(c.format, output, c.algorithm, c.tile, 6));
            // Three bytes of padding make the Raw16 stride 23, so every second row starts at an
            // odd distance from the first.
            const Source s(c.format, 6, 10, c.tile, c.algorithm, 3);
            Image destination;
            ASSERT_EQ(s.image->Convert(output, &destination), ErrorType::Ok);
            const size_t channels = Channels(output);
            for (size_t p = 0; p < size_t{6} * 10; ++p) {
                uint32_t grey = s.packed[p];
                if (c.format == F::Raw16) {
                    uint16_t v;
                    std::memcpy(&v, &s.packed[2 * p], 2);
                    // This rounding differs from Scaled, which serves the interpolated route. A
                    // sample of 128 gives (32640 + 32767) / 65535 = 0 here but 1 there, and 129 is
                    // the first to give 1. The product stays far below the 32-bit limit even for
                    // 65535.
                    grey = (v * 255u + 32767) / 65535;  // the nearest of 256 levels
                }
                for (size_t k = 0; k < channels; ++k) {
                    ASSERT_EQ(destination.GetData()[p * channels + k], k == 3 ? 255 : grey)
                        << "pixel " << p << " channel " << k;
                }
            }
        }
    }
}

TEST(BayerConversion, RefusalsInTheirOrder)
{
    const char* kTile = "The bayer tile pattern was not recognized.";
    const char* kMethod = "The selected color processing method was not recognized.";
    const char* kFailed = "The color processing encountered an error.";
    const char* kTemporary = "Failed to internally convert to temporary image.";
    struct Case {
        F format;
        uint32_t rows;
        uint32_t cols;
        // Tile and algorithm are plain numbers so that the table can hold values that are not
        // valid enumerators.
        uint32_t tile;
        uint32_t algorithm;
        F output;
        ErrorType type;
        const char* text;
    };
    // Where both the tile and the method are bad, the tile is the one reported. The interpolation
    // on a 1 x 1 Raw16 image yields Failed for BGR16 and RGB8, but ImageConversionFailed with the
    // temporary-image text for BGRU. Callers can see both type and text, so a change to the
    // converter's route that alters either one fails here.
    const Case cases[] = {
        {F::Raw8, 4, 4, 1, 9, F::BGR, ErrorType::InvalidParameter, kMethod},
        {F::Raw8, 4, 4, 5, 9, F::BGR, ErrorType::InvalidParameter, kTile},  // the tile first
        {F::Raw8, 4, 4, 1, 9, F::BGRU, ErrorType::InvalidParameter, kMethod},
        {F::Raw8, 4, 4, 6, 2, F::RGBU, ErrorType::InvalidParameter, kTile},
        {F::Raw16, 4, 4, 5, 9, F::RGB16, ErrorType::InvalidParameter, kTile},
        {F::Raw16, 4, 4, 0, 2, F::BGR16, ErrorType::InvalidParameter, kTile},
        {F::Raw16, 4, 4, 2, 1, F::BGR16, ErrorType::InvalidParameter, kTile},
        {F::Raw16, 4, 4, 2, 10, F::RGB8, ErrorType::InvalidParameter, kMethod},
        {F::Raw12, 4, 4, 7, 2, F::BGR, ErrorType::InvalidParameter, kTile},
        // The library refuses odd counts for gradient-corrected linear.
        {F::Raw8, 5, 5, 1, 4, F::BGR, ErrorType::Failed, kFailed},
        {F::Raw16, 5, 5, 1, 4, F::BGRU, ErrorType::Failed, kFailed},
        // The interpolation needs 2 x 2 pixels.
        {F::Raw8, 1, 1, 1, 6, F::BGR, ErrorType::Failed, kFailed},
        {F::Raw16, 1, 1, 1, 6, F::RGB8, ErrorType::Failed, kFailed},
        {F::Raw16, 1, 1, 1, 6, F::BGR16, ErrorType::Failed, kFailed},
        {F::Raw16, 1, 1, 1, 6, F::BGRU, ErrorType::ImageConversionFailed, kTemporary},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Describe(c.format, c.output, static_cast<A>(c.algorithm),
                              static_cast<T>(c.tile), c.rows));
        // Two bytes per pixel is enough for each format in the table. A 4 x 4 Raw12 image has a
        // stride of 6 and needs 24 of the 32 bytes, so no case is refused because of a short
        // buffer.
        std::vector<uint8_t> pixels(size_t{c.rows} * c.cols * 2, 40);
        const uint32_t stride =
            c.format == F::Raw12 ? c.cols * 3 / 2 : c.cols * (c.format == F::Raw16 ? 2 : 1);
        Image source(c.rows, c.cols, stride, pixels.data(),
                     static_cast<unsigned int>(pixels.size()), c.format, static_cast<T>(c.tile));
        source.SetColorProcessing(static_cast<A>(c.algorithm));
        Image destination;
        const Error result = source.Convert(c.output, &destination);
        EXPECT_EQ(result.GetType(), c.type) << result.GetDescription();
        EXPECT_STREQ(result.GetDescription(), c.text);
        EXPECT_STREQ(result.GetFilename(), "ImageConverter");
        EXPECT_EQ(result.GetCause().GetType(), ErrorType::Undefined);  // nothing passed on
    }
}

TEST(BayerConversion, PoolAlgorithmsNeedAnInitialisedConverter)
{
    Source s(F::Raw8, 4, 4, T::RGGB, A::EdgeDirectedReplication);
    ImageConverter converter;  // constructed directly, never initialised
    Image destination;
    // Calls the local converter directly; Image::Convert would not go through this uninitialised
    // object.
    const Error result = converter.Convert(s.image.get(), F::BGRU, &destination);
    EXPECT_EQ(result.GetType(), ErrorType::NotInitialized);
    EXPECT_STREQ(result.GetDescription(), "Image Converter Object not initialized.");
    // The converter's own interpolation needs no pool.
    s.image->SetColorProcessing(A::IppCfaInterpolation);
    EXPECT_EQ(converter.Convert(s.image.get(), F::BGR, &destination), ErrorType::Ok);
}

// Packed 12-bit pairs of the 16-bit mosaic's upper 12 bits.
std::vector<uint8_t> Pack12(const std::vector<uint8_t>& samples16, size_t count)
{
    // Two samples take three bytes, so 96 samples need 144. The count must be even, because each
    // pass of the loop reads a pair.
    std::vector<uint8_t> packed((count * 3 + 1) / 2);
    for (size_t i = 0; i < count; i += 2) {
        uint16_t p;
        uint16_t q;
        std::memcpy(&p, &samples16[2 * i], 2);
        std::memcpy(&q, &samples16[2 * i + 2], 2);
        p >>= 4;
        q >>= 4;
        packed[i / 2 * 3] = static_cast<uint8_t>(p >> 4);
        // The middle byte holds the low four bits of both samples, the first one's in its lower
        // half. The 16-bit samples 0xABCD and 0x1234 are cut to 0xABC and 0x123 and stored as
        // 0xAB, 0x3C, 0x12.
        packed[i / 2 * 3 + 1] = static_cast<uint8_t>((p & 15) | (q & 15) << 4);
        packed[i / 2 * 3 + 2] = static_cast<uint8_t>(q >> 4);
    }
    return packed;
}

TEST(BayerConversion, TwelveBitSourcesAreDemosaicedWithTheProcessDefault)
{
    const uint32_t rows = 8;
    const uint32_t cols = 12;
    // Supplies the mosaic and nothing more: its image is not converted, so the algorithm passed
    // here has no effect.
    const Source wide(F::Raw16, rows, cols, T::GRBG, A::DefaultProcessing);
    std::vector<uint8_t> packed = Pack12(wide.packed, size_t{rows} * cols);
    Image raw12(rows, cols, cols * 3 / 2, packed.data(), static_cast<unsigned int>(packed.size()),
                F::Raw12, T::GRBG);
    // Its own setting plays no part.
    raw12.SetColorProcessing(A::IppCfaInterpolation);
    for (A byDefault : {A::TileReplication, A::GradientCorrectedLinear}) {
        const DefaultProcessing setting(byDefault);
        // The unpacked images the converter demosaics: the upper 8 bits, and
        // the 12 bits shifted left by 4.
        Image eight;
        Image sixteen;
        ASSERT_EQ(raw12.Convert(F::Raw8, &eight), ErrorType::Ok);
        ASSERT_EQ(raw12.Convert(F::Raw16, &sixteen), ErrorType::Ok);
        // The reference images name their algorithm explicitly, so they don't depend on the
        // process default that is being tested.
        eight.SetColorProcessing(byDefault);
        sixteen.SetColorProcessing(byDefault);
        for (F output : {F::BGR, F::RGBU, F::BGR16, F::RGB16}) {
            SCOPED_TRACE(Describe(F::Raw12, output, byDefault, T::GRBG, rows));
            Image fromTwelve;
            Image reference;
            ASSERT_EQ(raw12.Convert(output, &fromTwelve), ErrorType::Ok);
            const bool wideOutput = output == F::BGR16 || output == F::RGB16;
            // Wide outputs are compared with the demosaiced 16-bit image, the others with the
            // 8-bit one. For a sample of 0xABC that means interpolating from 0xABC0 or from 0xAB,
            // and the two can round differently.
            ASSERT_EQ((wideOutput ? sixteen : eight).Convert(output, &reference), ErrorType::Ok);
            EXPECT_EQ(Bytes(fromTwelve), Bytes(reference));
        }
    }
}

TEST(BayerConversion, SixteenBitInterpolationIntoEightBitsOverChangingSizes)
{
    // Each conversion has its own band buffer: a narrow image of many rows
    // after a wide one, and a large one after that, are each right.
    struct Size {
        uint32_t cols;
        uint32_t rows;
    };
    for (const Size size : {Size{1024, 768}, Size{640, 480}, Size{100, 3000}, Size{130, 17}}) {
        SCOPED_TRACE(std::to_string(size.cols) + "x" + std::to_string(size.rows));
        // Size lists columns first but Source takes rows first, hence the swap. The last size has
        // 17 rows, an odd count, which the interpolation must accept.
        const Source s(F::Raw16, size.rows, size.cols, T::BGGR, A::IppCfaInterpolation);
        Image destination;
        ASSERT_EQ(s.image->Convert(F::BGR, &destination), ErrorType::Ok);
        EXPECT_EQ(Bytes(destination), Expected(s, true, A::IppCfaInterpolation, F::BGR));
    }
}

TEST(BayerConversion, ConcurrentConversionsThroughOnePoolStayCorrect)
{
    struct Job {
        F format;
        A algorithm;
        F output;
        uint32_t rows;
    };
    const Job jobs[] = {{F::Raw8, A::TileReplication, F::BGRU, 64},
                        {F::Raw16, A::TileReplication, F::RGB16, 48},
                        {F::Raw8, A::EdgeDirectedReplication, F::RGB8, 50},
                        {F::Raw16, A::DirectionalColorDifference, F::BGRU, 40},
                        {F::Raw8, A::IppCfaInterpolation, F::RGBU, 30},
                        {F::Raw16, A::InverseGradientWeighted, F::BGR, 44}};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (const Job& job : jobs) {
        // Each thread builds its own source, expected bytes and destination, which leaves the
        // converter and its pool as what the conversions share. The job is captured by value, the
        // counter by reference.
        threads.emplace_back([&wrong, job] {
            const Source s(job.format, job.rows, 40, T::GBRG, job.algorithm);
            const std::vector<uint8_t> expected =
                Expected(s, job.format == F::Raw16, job.algorithm, job.output);
            Image destination;
            for (int i = 0; i < 15; ++i) {
                // The destination is reused for all 15 rounds, so converting into an image that
                // already holds a result is covered too.
                if (s.image->Convert(job.output, &destination) != ErrorType::Ok ||
                    Bytes(destination) != expected) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

TEST(BayerConversion, TheConverterAndItsPoolGoWithTheLastImageAndComeBack)
{
    // The count covers the whole process, so an image kept alive by an earlier test would make the
    // checks below meaningless; the test stops here in that case.
    ASSERT_EQ(ImageConverter::UserCount(), 0) << "an image outlived its test";
    for (int round = 0; round < 5; ++round) {
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t) {
            threads.emplace_back([&wrong, t] {
                // One thread uses tile replication and two use edge-directed replication, so
                // different pool algorithms may overlap while the converter is being created or
                // torn down.
                const A algorithm = t == 0 ? A::TileReplication : A::EdgeDirectedReplication;
                const Source s(F::Raw8, 16, 16, T::RGGB, algorithm);
                Image destination;
                if (s.image->Convert(F::BGRU, &destination) != ErrorType::Ok ||
                    Bytes(destination) != Expected(s, false, algorithm, F::BGRU)) {
                    ++wrong;
                }
            });
        }
        for (std::thread& thread : threads) {
            // Source and destination are locals of the thread function and are destroyed before
            // join returns. The user count may be read only after all three joins.
            thread.join();
        }
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_EQ(ImageConverter::UserCount(), 0);  // every image gone: so is the converter
    }
}

}  // namespace
}  // namespace Quilvex2
