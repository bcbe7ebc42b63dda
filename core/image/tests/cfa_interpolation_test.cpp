// The converter's own bilinear colour-filter-array interpolation, against a
// plain reference, in bands, and its refusals.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/image/primitives/image_primitives.h"
#include "core/image/tests/bayer_test_support.h"

namespace Quilvex2 {
namespace {

using Primitives::Rect;
using Primitives::Size;

// Runs CfaToRgb8 and CfaToRgb16 on generated mosaics and compares their output exactly with
// ReferenceBilinear, which computes each colour as a rounded mean over mirrored edges. The pattern
// string configures the reference and the code configures the converter, so the two must describe
// the same tile. The source pointer and size describe the whole image, while the output buffer
// starts at the first pixel of the requested region. The last test covers arguments that must be
// turned down with a particular status.
struct Grid {
    int32_t code;
    const char* pattern;
};

// The letters run row by row from the top-left pixel: in "GRBG" row 0 alternates G and R, and row
// 1 alternates B and G.
const Grid kGrids[] = {{Primitives::kGridBGGR, "BGGR"},
                       {Primitives::kGridRGGB, "RGGB"},
                       {Primitives::kGridGBRG, "GBRG"},
                       {Primitives::kGridGRBG, "GRBG"}};

// Copies instead of casting the pointer, so the samples are properly aligned objects of type T.
// The byte count must be a multiple of sizeof(T), since every byte is copied.
template <typename T> std::vector<T> Samples(const std::vector<uint8_t>& bytes)
{
    std::vector<T> samples(bytes.size() / sizeof(T));
    std::memcpy(samples.data(), bytes.data(), bytes.size());
    return samples;
}

// Mirroring about the edge sample keeps the parity of rows and columns, so the tile carries on
// past the border: with 2 rows, row -1 becomes 1 and row 2 becomes 0. At 2x2 every pixel depends
// on this.
TEST(CfaInterpolation, MatchesThePlainBilinearForEveryGridAndSize)
{
    // Sizes from the smallest accepted, odd and even, so that the mirrored
    // edges meet every tile position.
    const Size sizes[] = {{2, 2}, {3, 2}, {2, 3}, {5, 7}, {8, 6}, {37, 21}};
    for (const Grid& grid : kGrids) {
        for (const Size size : sizes) {
            SCOPED_TRACE(std::string(grid.pattern) + " " + std::to_string(size.width) + "x" +
                         std::to_string(size.height));
            const Rect whole{0, 0, size.width, size.height};
            const auto mosaic8 = BayerTest::Mosaic(size.height, size.width, 1);
            // The fill makes a pixel that the converter leaves unwritten show up as a mismatch.
            std::vector<uint8_t> out8(size_t(size.width) * size.height * 3, 0xEE);
            ASSERT_EQ(Primitives::CfaToRgb8(mosaic8.data(), whole, size, size.width, out8.data(),
                                            size.width * 3, grid.code),
                      Primitives::kStatusOk);
            EXPECT_EQ(out8, BayerTest::ReferenceBilinear(mosaic8.data(), size.height, size.width,
                                                         grid.pattern));

            const auto mosaic16 = Samples<uint16_t>(BayerTest::Mosaic(size.height, size.width, 2));
            std::vector<uint16_t> out16(size_t(size.width) * size.height * 3, 0xEEEE);
            // Steps are in bytes even for 16-bit samples: a width of 37 gives 74 for the source
            // and 222 for the three-channel output.
            ASSERT_EQ(Primitives::CfaToRgb16(mosaic16.data(), whole, size, size.width * 2,
                                             out16.data(), size.width * 6, grid.code),
                      Primitives::kStatusOk);
            EXPECT_EQ(out16, BayerTest::ReferenceBilinear(mosaic16.data(), size.height, size.width,
                                                          grid.pattern));
        }
    }
}

TEST(CfaInterpolation, BandsAndPaddedStepsGiveThePixelsOfTheWholeImage)
{
    const Size size{23, 17};
    // Source rows take 32 bytes for 23 samples and output rows 74 bytes for 69, so code that
    // assumed packed rows would drift further with each row.
    const int32_t srcStep = size.width + 9;
    const int32_t dstStep = size.width * 3 + 5;
    const auto packed = BayerTest::Mosaic(size.height, size.width, 1);
    // The padding is not zero, so a sample read past the end of a row would disturb the
    // interpolated colours.
    std::vector<uint8_t> padded(size_t(srcStep) * size.height, 0xA5);
    for (int32_t y = 0; y < size.height; ++y) {
        std::memcpy(&padded[size_t(y) * srcStep], &packed[size_t(y) * size.width], size.width);
    }
    const auto expected =
        BayerTest::ReferenceBilinear(packed.data(), size.height, size.width, "GRBG");
    // Bands of rows, and a region inside the image, each written on its own.
    const Rect regions[] = {
        {0, 0, 23, 5}, {0, 5, 23, 1}, {0, 6, 23, 11}, {4, 3, 9, 13}, {22, 16, 1, 1}};
    // A region's edge is not an image edge: the one-row band at row 5 still needs rows 4 and 6,
    // and the tile position follows image coordinates. The last region is the bottom-right pixel
    // alone, where mirroring applies in both directions.
    for (const Rect roi : regions) {
        SCOPED_TRACE(std::to_string(roi.x) + "," + std::to_string(roi.y));
        std::vector<uint8_t> out(size_t(dstStep) * roi.height, 0x5A);
        ASSERT_EQ(Primitives::CfaToRgb8(padded.data(), roi, size, srcStep, out.data(), dstStep,
                                        Primitives::kGridGRBG),
                  Primitives::kStatusOk);
        for (int32_t j = 0; j < roi.height; ++j) {
            const uint8_t* row = &out[size_t(j) * dstStep];
            // The reference is packed and covers the whole image, so the region's origin is added
            // here: region (4, 3) starts at (3 * 23 + 4) * 3 = 219.
            const uint8_t* want = &expected[(size_t(roi.y + j) * size.width + roi.x) * 3];
            ASSERT_EQ(0, std::memcmp(row, want, size_t(roi.width) * 3)) << "row " << j;
            // Bytes past the region's own pixels must stay as filled, even after the last row. For
            // the region 9 pixels wide these are bytes 27 to 73.
            for (int32_t k = roi.width * 3; k < dstStep; ++k) {
                ASSERT_EQ(row[k], 0x5A) << "padding byte " << k << " of row " << j;
            }
        }
    }
}

TEST(CfaInterpolation, WideRowsInEveryRegionMatchThePlainBilinear)
{
    // Rows wide enough for several vector blocks, odd and even, and regions
    // that start and end at every column parity, so that blocks begin on
    // both kinds of site and the scalar head and tail meet them.
    const Size sizes[] = {{131, 6}, {200, 5}};
    const int32_t starts[] = {0, 1, 2, 3, 34};
    const int32_t endGaps[] = {0, 1, 2, 33};
    for (const Grid& grid : kGrids) {
        for (const Size size : sizes) {
            const auto mosaic = BayerTest::Mosaic(size.height, size.width, 1);
            // Computed once per image, because a pixel's value must not depend on the region it is
            // requested through.
            const auto expected =
                BayerTest::ReferenceBilinear(mosaic.data(), size.height, size.width, grid.pattern);
            for (const int32_t start : starts) {
                for (const int32_t gap : endGaps) {
                    SCOPED_TRACE(std::string(grid.pattern) + " width " +
                                 std::to_string(size.width) + " columns " + std::to_string(start) +
                                 " to " + std::to_string(size.width - gap));
                    // The narrowest region is 131 - 33 - 34 = 64 columns wide, and the widest
                    // takes all 200.
                    const Rect roi{start, 0, size.width - gap - start, size.height};
                    std::vector<uint8_t> out(size_t(roi.width) * roi.height * 3, 0xEE);
                    ASSERT_EQ(Primitives::CfaToRgb8(mosaic.data(), roi, size, size.width,
                                                    out.data(), roi.width * 3, grid.code),
                              Primitives::kStatusOk);
                    for (int32_t y = 0; y < roi.height; ++y) {
                        ASSERT_EQ(0, std::memcmp(&out[size_t(y) * roi.width * 3],
                                                 &expected[(size_t(y) * size.width + start) * 3],
                                                 size_t(roi.width) * 3))
                            << "row " << y;
                    }
                }
            }
        }
    }
}

TEST(CfaInterpolation, Refusals)
{
    std::vector<uint16_t> samples(64, 100);
    std::vector<uint16_t> out(64 * 3);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(samples.data());
    struct Case {
        const char* what;
        Rect roi;
        Size size;
        int32_t srcStep;
        int32_t grid;
        int32_t status;
    };
    // Four 16-bit samples need 8 bytes, so a step of 6 is too short, while 9 is long enough but
    // would put every second row on an odd address. The region past the bottom would end at row 5
    // of 4.
    const Case cases[] = {
        {"one column", {0, 0, 1, 4}, {1, 4}, 16, 0, Primitives::kStatusSizeError},
        {"one row", {0, 0, 4, 1}, {4, 1}, 16, 0, Primitives::kStatusSizeError},
        {"one pixel", {0, 0, 1, 1}, {1, 1}, 16, 0, Primitives::kStatusSizeError},
        {"region past the bottom", {0, 2, 4, 3}, {4, 4}, 16, 0, Primitives::kStatusSizeError},
        {"region left of the image", {-1, 0, 2, 2}, {4, 4}, 16, 0, Primitives::kStatusSizeError},
        {"empty region", {0, 0, 0, 2}, {4, 4}, 16, 0, Primitives::kStatusSizeError},
        {"step shorter than a row", {0, 0, 4, 4}, {4, 4}, 6, 0, Primitives::kStatusStepError},
        {"odd step for 16-bit samples", {0, 0, 4, 4}, {4, 4}, 9, 0, Primitives::kStatusStepError},
        {"grid 4", {0, 0, 4, 4}, {4, 4}, 16, 4, Primitives::kStatusBadArgument},
        {"grid -1", {0, 0, 4, 4}, {4, 4}, 16, -1, Primitives::kStatusBadArgument},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The output step of 24 bytes holds four 6-byte pixels, enough for the widest region in
        // the table, so it is not what gets refused.
        EXPECT_EQ(Primitives::CfaToRgb16(samples.data(), c.roi, c.size, c.srcStep, out.data(), 24,
                                         c.grid),
                  c.status);
    }
    // The step of 8 is valid here. The odd source address alone is refused, with the same status
    // as an odd step.
    EXPECT_EQ(Primitives::CfaToRgb16(reinterpret_cast<const uint16_t*>(bytes + 1), {0, 0, 2, 2},
                                     {2, 2}, 8, out.data(), 12, 0),
              Primitives::kStatusStepError);
    // Region, steps and grid are all usable, which leaves the null source as the only reason to
    // refuse.
    EXPECT_EQ(Primitives::CfaToRgb8(nullptr, {0, 0, 2, 2}, {2, 2}, 2,
                                    reinterpret_cast<uint8_t*>(out.data()), 6, 0),
              Primitives::kStatusNullPointer);
}

}  // namespace
}  // namespace Quilvex2
