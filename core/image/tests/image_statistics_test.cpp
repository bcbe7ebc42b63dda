/*
 * Checks per-channel image statistics (range, mean, histogram) against values worked out
 * independently in the tests. The usual path packs known or seeded random pixels into a padded
 * image, enables some channels, runs the calculation and compares each record with plain loops
 * over the same pixels or with a double-precision colour model. Channels must be enabled before
 * the calculation, because disabled ones are expected to come back cleared. Other tests call the
 * kernels directly to check conversion accuracy and count saturation. The rest cover refused
 * input, state shared between copies, and one calculator reused across image shapes and threads.
 */
#include "quilvex2/image_statistics.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/image/image_stats_calculator.h"
#include "core/image/image_stats_kernels.h"
#include "quilvex2/image.h"

namespace Quilvex2 {
namespace {

using Channel = ImageStatistics::StatisticsChannel;

// An image over its own vector, with `padding` bytes of junk after each row
// so that a reader ignoring the stride sees wrong values.
struct TestImage {
    // Declared before image, so it is destroyed after it: image is built on bytes.data() and must
    // not outlive that storage.
    std::vector<uint8_t> bytes;
    Image image;

    // The pixels argument is tightly packed, with no padding, and must hold at least rows x
    // rowBytes bytes; the copy loop does not check this.
    TestImage(unsigned int rows, unsigned int cols, PixelFormat format, unsigned int padding,
              const std::vector<uint8_t>& pixels)
    {
        // Bits are multiplied by columns before the division, and the result is exact only when a
        // row fills whole bytes. For 101 Mono8 columns and a padding of 3, rowBytes is 101 and
        // stride is 104.
        const unsigned int rowBytes = cols * Image::DetermineBitsPerPixel(format) / 8;
        const unsigned int stride = rowBytes + padding;
        // The padding keeps 0xEE (238) after the rows are copied in, so reading it as pixels would
        // shift the mean and add counts to histogram entry 238.
        bytes.assign(size_t{stride} * rows, 0xEE);
        for (unsigned int r = 0; r < rows; ++r) {
            std::memcpy(bytes.data() + size_t{r} * stride, pixels.data() + size_t{r} * rowBytes,
                        rowBytes);
        }
        image = Image(rows, cols, stride, bytes.data(), static_cast<unsigned int>(bytes.size()),
                      format);
    }
};

// The seed makes runs repeatable, but the standard leaves the distribution's exact output to the
// library. Callers therefore derive expected values from the returned bytes instead of hard-coding
// them.
std::vector<uint8_t> RandomBytes(size_t count, uint32_t seed)
{
    std::mt19937 generator(seed);
    // The distribution is over int because the standard does not allow uint8_t as its type; each
    // value is narrowed when stored.
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<uint8_t> out(count);
    for (uint8_t& b : out) {
        b = static_cast<uint8_t>(byte(generator));
    }
    return out;
}

struct Expected {
    unsigned int minimum = 0, maximum = 0;
    double mean = 0;
    // The parentheses matter: braces around 256 and 0 would make a vector of two elements, and
    // Summarise would then write past its end.
    std::vector<int> histogram = std::vector<int>(256, 0);
};

// Needs at least one value, since it dereferences min_element and divides by the size, and each
// value must lie in 0 to 255 because it indexes the histogram directly.
Expected Summarise(const std::vector<int>& values)
{
    Expected e;
    e.minimum = *std::min_element(values.begin(), values.end());
    e.maximum = *std::max_element(values.begin(), values.end());
    double sum = 0;
    for (int v : values) {
        sum += v;
        ++e.histogram[v];
    }
    e.mean = sum / values.size();
    return e;
}

// Checks one computed 8-bit channel. The range outputs start at the opposite of what is expected
// (1 and 0) and the mean at -1, so an output that was never written shows up as a failure.
void ExpectChannel(const ImageStatistics& statistics, Channel channel, const Expected& expected)
{
    SCOPED_TRACE(static_cast<int>(channel));
    unsigned int rangeMin = 1, rangeMax = 0, pixelMin = 0, pixelMax = 0, bins = 0;
    float mean = -1;
    int* histogram = nullptr;
    // A failed ASSERT leaves only this helper, not the calling test. It still protects the lines
    // below from using a null histogram pointer.
    ASSERT_EQ(statistics.GetStatistics(channel, &rangeMin, &rangeMax, &pixelMin, &pixelMax, &bins,
                                       &mean, &histogram),
              ErrorType::Ok);
    EXPECT_EQ(rangeMin, 0u);
    EXPECT_EQ(rangeMax, 255u);
    EXPECT_EQ(bins, 256u);
    EXPECT_EQ(pixelMin, expected.minimum);
    EXPECT_EQ(pixelMax, expected.maximum);
    EXPECT_FLOAT_EQ(mean, static_cast<float>(expected.mean));
    // Compares the first 256 entries only; an 8-bit calculation leaves the higher entries as they
    // were.
    EXPECT_TRUE(std::equal(expected.histogram.begin(), expected.histogram.end(), histogram));
}

// A cleared channel has all five integer outputs and the mean at zero. Everything starts at 1 so
// that zeros must come from the call.
void ExpectCleared(const ImageStatistics& statistics, Channel channel)
{
    SCOPED_TRACE(static_cast<int>(channel));
    unsigned int values[5] = {1, 1, 1, 1, 1};
    float mean = 1;
    int* histogram = nullptr;
    statistics.GetStatistics(channel, &values[0], &values[1], &values[2], &values[3], &values[4],
                             &mean, &histogram);
    for (unsigned int v : values) {
        EXPECT_EQ(v, 0u);
    }
    EXPECT_EQ(mean, 0.0f);
    // Reads all 65536 entries, not just the 8-bit part, so counts left by an earlier 16-bit image
    // would be caught too.
    EXPECT_TRUE(std::all_of(histogram, histogram + 65536, [](int v) { return v == 0; }));
}

// Double-precision hue, lightness, saturation bytes of the model, rounded.
void ReferenceHls(int r, int g, int b, double out[3])
{
    // Works on channels scaled to 0 to 1 and returns fractional values on a 0 to 255 scale, in the
    // order hue, lightness, saturation. Callers compare with a tolerance, since stored results are
    // whole bytes.
    const double R = r / 255.0, G = g / 255.0, B = b / 255.0;
    const double M = std::max({R, G, B}), m = std::min({R, G, B});
    const double L = (M + m) / 2;
    double H = 0, S = 0;
    // Equal channels mean grey: hue and saturation stay 0, and the divisions below, which would be
    // by zero, are skipped.
    if (M != m) {
        S = L <= 0.5 ? (M - m) / (M + m) : (M - m) / (2 - M - m);
        // Exact comparison works because M is a copy of one of the three values. Ties do not
        // matter: for yellow (255, 255, 0) the red branch gives 1 and the green branch would give
        // 2 - 1 = 1, both 60 degrees.
        if (M == R) {
            H = (G - B) / (M - m);
        } else if (M == G) {
            H = 2 + (B - R) / (M - m);
        } else {
            H = 4 + (R - G) / (M - m);
        }
        H *= 60;
        // Only the red branch can go negative, when blue exceeds green. Magenta (255, 0, 255)
        // gives -1, then -60, and wraps to 300 degrees.
        if (H < 0) {
            H += 360;
        }
    }
    // The full circle maps to 255, so blue at 240 degrees becomes 240 x 255 / 360 = 170.
    out[0] = H * 255 / 360;
    out[1] = L * 255;
    out[2] = S * 255;
}

// Worked by hand: (0 + 0 + 255 + 7) / 4 = 65.5. The three padding bytes after each two-pixel row
// must not enter the counts.
TEST(ImageStatistics, Mono8ExampleFromTheFourPixels)
{
    TestImage t(2, 2, PixelFormat::Mono8, 3, {0, 0, 255, 7});
    ImageStatistics statistics;
    statistics.EnableGreyOnly();
    ASSERT_EQ(t.image.CalculateStatistics(&statistics), ErrorType::Ok);
    Expected e;
    e.minimum = 0;
    e.maximum = 255;
    e.mean = 65.5;
    e.histogram[0] = 2;
    e.histogram[7] = 1;
    e.histogram[255] = 1;
    ExpectChannel(statistics, ImageStatistics::GREY, e);
}

// The odd width of 101 cannot be split into equal even-sized blocks, so leftover pixels at the end
// of each row are covered as well as the stride of 104.
TEST(ImageStatistics, Mono8OfAWidePaddedImage)
{
    const unsigned int rows = 5, cols = 101;
    const std::vector<uint8_t> pixels = RandomBytes(rows * cols, 21);
    TestImage t(rows, cols, PixelFormat::Mono8, 3, pixels);
    ImageStatistics statistics;
    statistics.EnableGreyOnly();
    ASSERT_EQ(t.image.CalculateStatistics(&statistics), ErrorType::Ok);
    ExpectChannel(statistics, ImageStatistics::GREY,
                  Summarise(std::vector<int>(pixels.begin(), pixels.end())));
}

// The histogram pointer refers to the statistics object's own storage, so the test can plant
// values there before the calculation and read them through the same pointer afterwards.
TEST(ImageStatistics, Mono8LeavesHistogramEntriesAbove255Alone)
{
    TestImage t(1, 2, PixelFormat::Mono8, 0, {1, 2});
    ImageStatistics statistics;
    statistics.EnableGreyOnly();
    int* histogram = nullptr;
    statistics.GetHistogram(ImageStatistics::GREY, &histogram);
    // Markers go in the first entry past the 8-bit range and in the very last one, to catch both
    // an overrun by one and a full clear.
    histogram[256] = 42;
    histogram[65535] = 43;
    ASSERT_EQ(t.image.CalculateStatistics(&statistics), ErrorType::Ok);
    EXPECT_EQ(histogram[256], 42);
    EXPECT_EQ(histogram[65535], 43);
}

TEST(ImageStatistics, Mono16FillsAllBinsAndTheSixteenBitRange)
{
    // Samples low byte first: 0x1234, 0xFFFF, 0x0001, 0x1234, on a padded stride.
    TestImage t(2, 2, PixelFormat::Mono16, 2, {0x34, 0x12, 0xFF, 0xFF, 0x01, 0x00, 0x34, 0x12});
    ImageStatistics statistics;
    statistics.EnableGreyOnly();
    int* histogram = nullptr;
    statistics.GetHistogram(ImageStatistics::GREY, &histogram);
    std::fill(histogram, histogram + 65536, 99);  // every entry must be rewritten
    ASSERT_EQ(t.image.CalculateStatistics(&statistics), ErrorType::Ok);
    unsigned int rangeMin = 1, rangeMax = 0, pixelMin = 0, pixelMax = 0, bins = 0;
    float mean = 0;
    // The null histogram argument is accepted; the pointer fetched earlier still refers to the
    // same entries.
    statistics.GetStatistics(ImageStatistics::GREY, &rangeMin, &rangeMax, &pixelMin, &pixelMax,
                             &bins, &mean, nullptr);
    EXPECT_EQ(rangeMin, 0u);
    EXPECT_EQ(rangeMax, 65535u);
    EXPECT_EQ(bins, 65536u);
    EXPECT_EQ(pixelMin, 1u);
    EXPECT_EQ(pixelMax, 65535u);
    // 0x1234 is 4660, so the sum is 9320 + 65535 + 1 = 74856 and the mean is 18714.
    EXPECT_FLOAT_EQ(mean, (0x1234 * 2 + 0xFFFF + 1) / 4.0f);
    // ASSERT stops at the first wrong entry, which avoids up to 65536 separate failure messages.
    for (int k = 0; k < 65536; ++k) {
        const int expected = k == 0x1234 ? 2 : (k == 0xFFFF || k == 1) ? 1 : 0;
        ASSERT_EQ(histogram[k], expected) << "entry " << k;
    }
}

// The three colour channels of every 8-bit colour format, on padded rows,
// against values counted here.
TEST(ImageStatistics, ColourChannelsFollowEachFormatsByteOrder)
{
    struct Row {
        PixelFormat format;
        int bytes;
        // Byte offsets inside a pixel. Green sits at offset 1 in every format of the table, so it
        // has no field here.
        int redAt, blueAt;
    };
    const Row table[] = {{PixelFormat::RGB8, 3, 0, 2},
                         {PixelFormat::BGR, 3, 2, 0},
                         {PixelFormat::RGBU, 4, 0, 2},
                         {PixelFormat::BGRU, 4, 2, 0}};
    // 45 columns: whole 48-byte blocks and a tail in every row.
    const unsigned int rows = 7, cols = 45;
    for (const Row& row : table) {
        SCOPED_TRACE(static_cast<uint32_t>(row.format));
        const std::vector<uint8_t> pixels = RandomBytes(rows * cols * row.bytes, 5);
        TestImage t(rows, cols, row.format, 5, pixels);
        std::vector<int> red, green, blue;
        for (size_t p = 0; p < size_t{rows} * cols; ++p) {
            red.push_back(pixels[p * row.bytes + row.redAt]);
            green.push_back(pixels[p * row.bytes + 1]);
            blue.push_back(pixels[p * row.bytes + row.blueAt]);
        }
        // A new object for each format, so results from the previous format cannot satisfy the
        // checks.
        ImageStatistics statistics;
        statistics.EnableRGBOnly();
        ASSERT_EQ(t.image.CalculateStatistics(&statistics), ErrorType::Ok);
        ExpectChannel(statistics, ImageStatistics::RED, Summarise(red));
        ExpectChannel(statistics, ImageStatistics::GREEN, Summarise(green));
        ExpectChannel(statistics, ImageStatistics::BLUE, Summarise(blue));
        // Colour conversion must not leave anything behind in channels that were not asked for,
        // nor may grey be filled from a colour image.
        for (Channel c : {ImageStatistics::GREY, ImageStatistics::HUE, ImageStatistics::SATURATION,
                          ImageStatistics::LIGHTNESS}) {
            ExpectCleared(statistics, c);
        }
    }
}

// Both images hold the same six blue pixels in opposite byte orders, so their hue, saturation and
// lightness results must be identical, not merely close.
TEST(ImageStatistics, PureBlueInBgrMatchesBlueInRgb)
{
    TestImage bgr(2, 3, PixelFormat::BGR, 1, std::vector<uint8_t>(18, 0));
    TestImage rgb(2, 3, PixelFormat::RGB8, 0, std::vector<uint8_t>(18, 0));
    for (int p = 0; p < 6; ++p) {
        // Index p walks the 2 x 3 image row by row: p = 4 is row 1, column 1. Writing through the
        // image accessor applies the stride, which differs between the two images.
        bgr.image(p / 3, p % 3)[0] = 255;  // blue first
        rgb.image(p / 3, p % 3)[2] = 255;
    }
    ImageStatistics fromBgr, fromRgb;
    fromBgr.EnableAll();
    fromRgb.EnableAll();
    ASSERT_EQ(bgr.image.CalculateStatistics(&fromBgr), ErrorType::Ok);
    ASSERT_EQ(rgb.image.CalculateStatistics(&fromRgb), ErrorType::Ok);
    unsigned int minimum = 0, maximum = 0;
    float mean = 0;
    fromBgr.GetPixelValueRange(ImageStatistics::BLUE, &minimum, &maximum);
    fromBgr.GetMean(ImageStatistics::BLUE, &mean);
    EXPECT_EQ(minimum, 255u);
    EXPECT_EQ(maximum, 255u);
    EXPECT_EQ(mean, 255.0f);
    for (Channel c : {ImageStatistics::RED, ImageStatistics::GREEN}) {
        fromBgr.GetPixelValueRange(c, &minimum, &maximum);
        fromBgr.GetMean(c, &mean);
        EXPECT_EQ(maximum, 0u);
        EXPECT_EQ(mean, 0.0f);
    }
    for (Channel c :
         {ImageStatistics::HUE, ImageStatistics::SATURATION, ImageStatistics::LIGHTNESS}) {
        SCOPED_TRACE(static_cast<int>(c));
        unsigned int a[2], b[2];
        float ma, mb;
        int *ha, *hb;
        fromBgr.GetStatistics(c, nullptr, nullptr, &a[0], &a[1], nullptr, &ma, &ha);
        fromRgb.GetStatistics(c, nullptr, nullptr, &b[0], &b[1], nullptr, &mb, &hb);
        EXPECT_EQ(a[0], b[0]);
        EXPECT_EQ(a[1], b[1]);
        EXPECT_EQ(ma, mb);
        EXPECT_TRUE(std::equal(ha, ha + 256, hb));
    }
    // Blue: hue 240 degrees, lightness and saturation as the model gives.
    unsigned int hue = 0, lightness = 0, saturation = 0;
    // All pixels are the same colour, so the minimum alone identifies the value and the maximum is
    // passed as null.
    fromRgb.GetPixelValueRange(ImageStatistics::HUE, &hue, nullptr);
    fromRgb.GetPixelValueRange(ImageStatistics::LIGHTNESS, &lightness, nullptr);
    fromRgb.GetPixelValueRange(ImageStatistics::SATURATION, &saturation, nullptr);
    EXPECT_EQ(hue, 170u);
    // Lightness is (1 + 0) / 2 x 255 = 127.5, which is stored rounded up to 128.
    EXPECT_EQ(lightness, 128u);
    EXPECT_EQ(saturation, 255u);
}

TEST(ImageStatistics, HlsKernelWithinOneOfDoublePrecisionModel)
{
    // A grid through the whole colour cube, in both channel orders.
    std::vector<uint8_t> rgb;
    for (int r = 0; r < 256; r += 3) {
        for (int g = 0; g < 256; g += 5) {
            for (int b = 0; b < 256; b += 1) {
                rgb.insert(rgb.end(), {uint8_t(r), uint8_t(g), uint8_t(b)});
            }
        }
    }
    // The grid has 86 x 52 x 256 = 1144832 colours, so this count and the byte stride of three
    // times as much fit in int32_t.
    const int32_t pixels = static_cast<int32_t>(rgb.size() / 3);
    std::vector<uint8_t> bgr(rgb.size());
    for (int32_t p = 0; p < pixels; ++p) {
        bgr[3 * p] = rgb[3 * p + 2];
        bgr[3 * p + 1] = rgb[3 * p + 1];
        bgr[3 * p + 2] = rgb[3 * p];
    }
    for (bool blueFirst : {false, true}) {
        SCOPED_TRACE(blueFirst);
        std::vector<uint8_t> hls(rgb.size());
        const std::vector<uint8_t>& src = blueFirst ? bgr : rgb;
        // The whole grid is passed as a single row. Both source orders describe the same colours,
        // so one reference computed from the RGB copy serves both passes.
        ASSERT_EQ(StatsKernels::RgbToHls(src.data(), pixels * 3, hls.data(), pixels * 3,
                                         {pixels, 1}, 3, blueFirst),
                  StatsKernels::kStatusOk);
        int worst = 0;
        for (int32_t p = 0; p < pixels; ++p) {
            double reference[3];
            ReferenceHls(rgb[3 * p], rgb[3 * p + 1], rgb[3 * p + 2], reference);
            for (int c = 0; c < 3; ++c) {
                double difference = std::fabs(hls[3 * p + c] - reference[c]);
                if (c == 0) {
                    // Takes the shorter way round the circle: 0 against 250 counts as 6, not 250.
                    // Lightness and saturation are linear and keep the plain difference.
                    difference = std::min(difference, 256.0 - difference);  // hue is circular
                }
                // Rounds up so that worst is a whole number; subtracting 1e-9 keeps a difference
                // of 1 with floating-point noise from becoming 2.
                worst = std::max(worst, static_cast<int>(std::ceil(difference - 1e-9)));
            }
        }
        EXPECT_LE(worst, 1);
    }
}

// Runs the full path on four-byte pixels; the fourth byte is random and the model never reads it,
// so it must not influence the result.
TEST(ImageStatistics, HlsStatisticsAgreeWithTheModel)
{
    const unsigned int rows = 9, cols = 11;
    const std::vector<uint8_t> pixels = RandomBytes(rows * cols * 4, 11);
    TestImage t(rows, cols, PixelFormat::RGBU, 4, pixels);
    ImageStatistics statistics;
    statistics.EnableHSLOnly();
    ASSERT_EQ(t.image.CalculateStatistics(&statistics), ErrorType::Ok);
    double sums[3] = {0, 0, 0};
    for (size_t p = 0; p < size_t{rows} * cols; ++p) {
        double hls[3];
        ReferenceHls(pixels[4 * p], pixels[4 * p + 1], pixels[4 * p + 2], hls);
        for (int c = 0; c < 3; ++c) {
            sums[c] += hls[c];
        }
    }
    // Matches the order in which ReferenceHls writes its outputs, with lightness before
    // saturation.
    const Channel order[3] = {ImageStatistics::HUE, ImageStatistics::LIGHTNESS,
                              ImageStatistics::SATURATION};
    for (int c = 0; c < 3; ++c) {
        float mean = 0;
        int* histogram = nullptr;
        statistics.GetMean(order[c], &mean);
        statistics.GetHistogram(order[c], &histogram);
        // Each stored byte may differ slightly from the fractional model value, hence a tolerance
        // of one level on the mean instead of equality.
        EXPECT_NEAR(mean, sums[c] / (rows * cols), 1.0) << c;
        int counted = 0;
        for (int k = 0; k < 256; ++k) {
            counted += histogram[k];
        }
        // Each of the 99 pixels must be counted exactly once per channel, which would fail if
        // padding were read or a row end were skipped.
        EXPECT_EQ(counted, static_cast<int>(rows * cols));
    }
}

// For grey input, a maximum of 0 proves that every hue and saturation value is 0. Black and white
// also pin lightness to both ends of its range.
TEST(ImageStatistics, GreyPixelsHaveNoHueOrSaturation)
{
    TestImage t(1, 3, PixelFormat::RGB8, 0, {0, 0, 0, 77, 77, 77, 255, 255, 255});
    ImageStatistics statistics;
    statistics.EnableHSLOnly();
    ASSERT_EQ(t.image.CalculateStatistics(&statistics), ErrorType::Ok);
    for (Channel c : {ImageStatistics::HUE, ImageStatistics::SATURATION}) {
        unsigned int maximum = 1;
        statistics.GetPixelValueRange(c, nullptr, &maximum);
        EXPECT_EQ(maximum, 0u);
    }
    unsigned int minimum = 0, maximum = 0;
    statistics.GetPixelValueRange(ImageStatistics::LIGHTNESS, &minimum, &maximum);
    EXPECT_EQ(minimum, 0u);
    EXPECT_EQ(maximum, 255u);
}

// Enabling one of the three linked channels is enough to get its values. Red maps to hue 0 and
// green to 120 x 255 / 360 = 85, while the six channels left off must read as zero.
TEST(ImageStatistics, OnlyHueEnabledComputesHslThenClearsTheDisabledTwo)
{
    TestImage t(1, 2, PixelFormat::RGB8, 0, {255, 0, 0, 0, 255, 0});
    ImageStatistics statistics;
    statistics.SetChannelStatus(ImageStatistics::HUE, true);
    ASSERT_EQ(t.image.CalculateStatistics(&statistics), ErrorType::Ok);
    unsigned int minimum = 1, maximum = 0, bins = 0;
    statistics.GetPixelValueRange(ImageStatistics::HUE, &minimum, &maximum);
    statistics.GetNumPixelValues(ImageStatistics::HUE, &bins);
    EXPECT_EQ(minimum, 0u);   // red
    EXPECT_EQ(maximum, 85u);  // green, 120 degrees
    EXPECT_EQ(bins, 256u);
    for (Channel c :
         {ImageStatistics::GREY, ImageStatistics::RED, ImageStatistics::GREEN,
          ImageStatistics::BLUE, ImageStatistics::SATURATION, ImageStatistics::LIGHTNESS}) {
        ExpectCleared(statistics, c);
    }
}

// An enabled channel that the image cannot supply is not treated like a disabled one: its range
// and mean return to 0 and its bin count reads 256, but the histogram entries survive. Entry 9
// therefore still holds 2 from the grey image.
TEST(ImageStatistics, EnabledGreyOfAColourImageKeepsOnlyItsOldHistogram)
{
    TestImage grey(1, 2, PixelFormat::Mono8, 0, {9, 9});
    TestImage colour(1, 1, PixelFormat::BGR, 0, {1, 2, 3});
    ImageStatistics statistics;
    statistics.EnableGreyOnly();
    ASSERT_EQ(grey.image.CalculateStatistics(&statistics), ErrorType::Ok);
    statistics.SetChannelStatus(ImageStatistics::RED, true);
    ASSERT_EQ(colour.image.CalculateStatistics(&statistics), ErrorType::Ok);
    unsigned int values[5] = {1, 1, 1, 1, 1};
    float mean = 1;
    int* histogram = nullptr;
    statistics.GetStatistics(ImageStatistics::GREY, &values[0], &values[1], &values[2], &values[3],
                             &values[4], &mean, &histogram);
    EXPECT_EQ(values[0], 0u);
    EXPECT_EQ(values[1], 0u);
    EXPECT_EQ(values[2], 0u);
    EXPECT_EQ(values[3], 0u);
    EXPECT_EQ(values[4], 256u);
    EXPECT_EQ(mean, 0.0f);
    EXPECT_EQ(histogram[9], 2);
    unsigned int red = 0;
    statistics.GetPixelValueRange(ImageStatistics::RED, &red, nullptr);
    EXPECT_EQ(red, 3u);
}

// The reverse case: after a grey image, enabled colour channels keep everything from the last
// colour image, so the blue mean is still 30. A caller reusing the object must know which image
// kind was measured last.
TEST(ImageStatistics, GreyImageLeavesEnabledColourRecordsAsTheyWere)
{
    TestImage colour(1, 1, PixelFormat::RGB8, 0, {10, 20, 30});
    TestImage grey(1, 1, PixelFormat::Mono8, 0, {5});
    ImageStatistics statistics;
    statistics.EnableAll();
    ASSERT_EQ(colour.image.CalculateStatistics(&statistics), ErrorType::Ok);
    ASSERT_EQ(grey.image.CalculateStatistics(&statistics), ErrorType::Ok);
    float mean = 0;
    statistics.GetMean(ImageStatistics::GREY, &mean);
    EXPECT_EQ(mean, 5.0f);
    statistics.GetMean(ImageStatistics::BLUE, &mean);
    EXPECT_EQ(mean, 30.0f);
}

TEST(ImageStatistics, RefusedFormatsStillClearDisabledRecords)
{
    for (PixelFormat format : {PixelFormat::Raw8, PixelFormat::YUV422, PixelFormat::Mono12}) {
        SCOPED_TRACE(static_cast<uint32_t>(format));
        Image image(2, 4, format);
        ImageStatistics statistics;
        statistics.EnableGreyOnly();
        TestImage grey(1, 1, PixelFormat::Mono8, 0, {5});
        statistics.EnableAll();
        ASSERT_EQ(grey.image.CalculateStatistics(&statistics), ErrorType::Ok);
        // Grey is switched off only after it has received real data (mean 5, one count), so the
        // cleared check shows that the refused call erased it, even though it returned an error.
        statistics.SetChannelStatus(ImageStatistics::GREY, false);
        const Error result = image.CalculateStatistics(&statistics);
        EXPECT_EQ(result.GetType(), ErrorType::InvalidSettings);
        EXPECT_STREQ(result.GetDescription(),
                     "The input pixel format cannot be used to calculate image statistics.");
        ExpectCleared(statistics, ImageStatistics::GREY);
    }
}

// The two null checks call the calculator directly, since the image's own method always supplies
// an image. The messages are compared word for word, so changing their text breaks this test.
TEST(ImageStatistics, RefusesMissingArgumentsAndBuffers)
{
    ImageStatsCalculator calculator;
    ImageStatistics statistics;
    statistics.EnableAll();
    Image image(2, 2, PixelFormat::Mono8);

    Error result = calculator.CalculateStatistics(nullptr, &statistics);
    EXPECT_EQ(result.GetType(), ErrorType::InvalidParameter);
    EXPECT_STREQ(result.GetDescription(), "Invalid image pointer.");
    EXPECT_STREQ(result.GetFilename(), "ImageStatsCalculator");
    result = calculator.CalculateStatistics(&image, nullptr);
    EXPECT_EQ(result.GetType(), ErrorType::InvalidParameter);
    EXPECT_STREQ(result.GetDescription(), "Invalid image statistics pointer.");

    // A buffer shorter than rows x stride, and a released one, are refused
    // before a byte is read.
    std::vector<uint8_t> shortBuffer(10);
    for (PixelFormat format : {PixelFormat::Mono8, PixelFormat::Mono16, PixelFormat::BGRU}) {
        // The required sizes are 16, 32 and 64 bytes for the three formats, all above the 10 bytes
        // supplied.
        Image tooShort(4, 4, 4 * Image::DetermineBitsPerPixel(format) / 8, shortBuffer.data(),
                       static_cast<unsigned int>(shortBuffer.size()), format);
        EXPECT_EQ(tooShort.CalculateStatistics(&statistics).GetType(), ErrorType::InvalidParameter);
        Image released(4, 4, format);
        released.ReleaseBuffer();
        EXPECT_EQ(released.CalculateStatistics(&statistics).GetType(), ErrorType::InvalidParameter);
    }
}

// Copy construction and assignment both yield another handle to the same state, so a change
// through one is visible through the others.
TEST(ImageStatistics, CopiesShareTheirRecords)
{
    ImageStatistics original;
    ImageStatistics copy(original);
    ImageStatistics assigned;
    assigned = original;
    // The change comes after both copies were made; independent copies would still report the
    // channel as disabled.
    copy.SetChannelStatus(ImageStatistics::RED, true);
    bool enabled = false;
    ASSERT_EQ(original.GetChannelStatus(ImageStatistics::RED, &enabled), ErrorType::Ok);
    EXPECT_TRUE(enabled);
    assigned.GetChannelStatus(ImageStatistics::RED, &enabled);
    EXPECT_TRUE(enabled);

    TestImage grey(1, 1, PixelFormat::Mono8, 0, {200});
    // Uses a different handle for each step: enable through assigned, calculate through copy, read
    // through original.
    assigned.EnableGreyOnly();
    ASSERT_EQ(grey.image.CalculateStatistics(&copy), ErrorType::Ok);
    float mean = 0;
    original.GetMean(ImageStatistics::GREY, &mean);
    EXPECT_EQ(mean, 200.0f);
}

TEST(ImageStatistics, EnableSetsAndNullOrBadArgumentsAreSafe)
{
    ImageStatistics statistics;
    struct Row {
        Error (ImageStatistics::*enable)();
        // Bit c stands for channel value c: grey is bit 0, red, green and blue are bits 1 to 3,
        // and the three hue, saturation and lightness channels are bits 4 to 6.
        unsigned int mask;  // bit per channel
    };
    const Row table[] = {{&ImageStatistics::EnableAll, 0x7F},
                         {&ImageStatistics::DisableAll, 0x00},
                         {&ImageStatistics::EnableGreyOnly, 0x01},
                         {&ImageStatistics::EnableRGBOnly, 0x0E},
                         {&ImageStatistics::EnableHSLOnly, 0x70}};
    // The rows run on one object in sequence, so each call must also switch off what the previous
    // one enabled: going from 0x01 to 0x0E has to drop grey.
    for (const Row& row : table) {
        ASSERT_EQ((statistics.*row.enable)(), ErrorType::Ok);
        for (int c = 0; c < 7; ++c) {
            bool enabled = false;
            statistics.GetChannelStatus(static_cast<Channel>(c), &enabled);
            // The shift binds tighter than the mask: for 0x0E and channel 2, 0x0E >> 2 is 3, and 3
            // & 1 is 1, so the channel must be on.
            EXPECT_EQ(enabled, (row.mask >> c & 1) != 0) << row.mask << " channel " << c;
        }
    }
    EXPECT_EQ(statistics.GetHistogram(ImageStatistics::GREY, nullptr), ErrorType::Ok);
    EXPECT_EQ(statistics.GetStatistics(ImageStatistics::HUE, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr),
              ErrorType::Ok);
    // Unlike the getters above, which skip null outputs, this one reports a null pointer as an
    // error.
    EXPECT_EQ(statistics.GetChannelStatus(ImageStatistics::GREY, nullptr),
              ErrorType::InvalidParameter);
    // 7 is the first value past the last channel and -1 the one before the first, so both ends of
    // the range check are covered.
    EXPECT_EQ(statistics.SetChannelStatus(static_cast<Channel>(7), true),
              ErrorType::InvalidParameter);
    EXPECT_EQ(statistics.GetMean(static_cast<Channel>(-1), nullptr), ErrorType::InvalidParameter);
}

// The one-pass method derives the mean from the histogram and leaves the pixel value range at 0,
// whereas the two methods must agree on the mean itself.
TEST(ImageStatistics, OnePassGivesMeansAloneFromHistograms)
{
    const std::vector<uint8_t> pixels = RandomBytes(5 * 6 * 3, 3);
    TestImage t(5, 6, PixelFormat::BGR, 2, pixels);
    ImageStatsCalculator calculator;
    ImageStatistics twoPass, onePass;
    twoPass.EnableRGBOnly();
    onePass.EnableRGBOnly();
    ASSERT_EQ(calculator.GetStatisticsColorRGB2Pass(&t.image, &twoPass), ErrorType::Ok);
    ASSERT_EQ(calculator.GetStatisticsColorRGB1Pass(&t.image, &onePass), ErrorType::Ok);
    for (Channel c : {ImageStatistics::RED, ImageStatistics::GREEN, ImageStatistics::BLUE}) {
        float a = 0, b = 0;
        unsigned int maximum = 1;
        twoPass.GetMean(c, &a);
        onePass.GetMean(c, &b);
        onePass.GetPixelValueRange(c, nullptr, &maximum);
        EXPECT_FLOAT_EQ(a, b);
        EXPECT_EQ(maximum, 0u);
    }
    TestImage grey(1, 1, PixelFormat::Mono8, 0, {1});
    const Error refused = calculator.GetStatisticsColorRGB1Pass(&grey.image, &onePass);
    EXPECT_EQ(refused.GetType(), ErrorType::ImageLibraryFailure);
    // The status is printed as unsigned hexadecimal: 0xfffffffe is the 32-bit pattern of -2.
    EXPECT_STREQ(refused.GetDescription(),
                 "Failed on IPP histogram range call. Status: 0xfffffffe.");
}

// A count above 2^31 - 1 once wrapped to a negative histogram entry with
// success. Such an image cannot be allocated here, so the rule is tested
// where the exact count is narrowed into the record, and the exact counter
// against the records on an ordinary image.
TEST(ImageStatistics, CountsBeyondTheRecordSaturate)
{
    constexpr uint64_t kLargest = 2147483647u;
    // The larger inputs are chosen so that a plain 32-bit cast gives a visibly wrong answer: 2^31
    // would become negative, 2^32 would become 0, 2^32 + 5 would become 5, and all ones would
    // become -1.
    const std::pair<uint64_t, int32_t> table[] = {
        {0, 0},
        {kLargest - 1, 2147483646},
        {kLargest, 2147483647},
        {kLargest + 1, 2147483647},
        {uint64_t{1} << 32, 2147483647},
        {(uint64_t{1} << 32) + 5, 2147483647},
        {~uint64_t{0}, 2147483647},
    };
    for (const auto& row : table) {
        EXPECT_EQ(StatsKernels::SaturatedCount(row.first), row.second) << row.first;
    }

    const std::vector<uint8_t> pixels = RandomBytes(7 * 9 * 4, 5);
    for (int32_t channels : {1, 3, 4}) {
        // The same 252 bytes are read as 7 rows of 36 bytes each time, giving widths of 36, 12 and
        // 9 pixels for 1, 3 and 4 channels.
        const StatsKernels::Region roi{9 * 4 / channels, 7};
        uint64_t counts[3][256];
        int32_t records[3][256];
        int32_t* const pointers[3] = {records[0], records[1], records[2]};
        ASSERT_EQ(StatsKernels::HistogramCounts8(pixels.data(), 36, roi, channels, counts),
                  StatsKernels::kStatusOk);
        ASSERT_EQ(StatsKernels::Histogram8(pixels.data(), 36, roi, channels, pointers),
                  StatsKernels::kStatusOk);
        // At most three channels are counted, so the fourth byte of a pixel has no row. With one
        // channel only row 0 is compared, because the other rows of these arrays are never
        // initialised here.
        for (int32_t c = 0; c < std::min(channels, 3); ++c) {
            uint64_t total = 0;
            for (int k = 0; k < 256; ++k) {
                EXPECT_EQ(uint64_t(records[c][k]), counts[c][k]);
                total += counts[c][k];
            }
            EXPECT_EQ(total, uint64_t{7} * roi.width);
        }
    }
}

TEST(ImageStatistics, EmptyImageReportsTheKernelStatus)
{
    std::vector<uint8_t> byte(1);
    // A real one-byte buffer with zero rows and stride gets past the missing and short buffer
    // checks, so the error comes from the kernel, with its status in the message.
    Image empty(0, 0, 0, byte.data(), 1, PixelFormat::Mono8);
    ImageStatistics statistics;
    statistics.EnableGreyOnly();
    const Error result = empty.CalculateStatistics(&statistics);
    EXPECT_EQ(result.GetType(), ErrorType::ImageLibraryFailure);
    EXPECT_STREQ(result.GetDescription(),
                 "Failed on IPP histogram range call. Status: 0xfffffffa.");
}

// The scratch image is reused across calls: an image with more rows at a
// smaller stride, or four channels after three, must still fit it.
TEST(ImageStatistics, ScratchImageFitsEveryImageShape)
{
    struct Shape {
        unsigned int rows, cols;
        PixelFormat format;
        int bytes;
    };
    // The first two shapes need the same 768 pixel bytes but swap rows and stride, so comparing
    // total size alone would not reveal a layout problem. Later entries grow, shrink and change
    // the channel count.
    const Shape shapes[] = {{4, 64, PixelFormat::RGB8, 3},  {64, 4, PixelFormat::RGB8, 3},
                            {64, 5, PixelFormat::BGRU, 4},  {3, 3, PixelFormat::BGR, 3},
                            {80, 80, PixelFormat::RGBU, 4}, {1, 1, PixelFormat::RGB8, 3}};
    ImageStatsCalculator shared;
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.rows * 1000 + shape.cols);
        TestImage t(shape.rows, shape.cols, shape.format, 0,
                    RandomBytes(size_t{shape.rows} * shape.cols * shape.bytes, shape.rows));
        ImageStatistics reused, fresh;
        reused.EnableHSLOnly();
        fresh.EnableHSLOnly();
        // A new calculator per shape gives the reference result with no earlier scratch image,
        // while shared carries its scratch image through the whole list. Equal input must then
        // give exactly equal output.
        ImageStatsCalculator own;
        ASSERT_EQ(shared.CalculateStatistics(&t.image, &reused), ErrorType::Ok);
        ASSERT_EQ(own.CalculateStatistics(&t.image, &fresh), ErrorType::Ok);
        for (Channel c :
             {ImageStatistics::HUE, ImageStatistics::SATURATION, ImageStatistics::LIGHTNESS}) {
            float a = 0, b = 0;
            int *ha = nullptr, *hb = nullptr;
            reused.GetStatistics(c, nullptr, nullptr, nullptr, nullptr, nullptr, &a, &ha);
            fresh.GetStatistics(c, nullptr, nullptr, nullptr, nullptr, nullptr, &b, &hb);
            EXPECT_EQ(a, b);
            EXPECT_TRUE(std::equal(ha, ha + 256, hb));
        }
    }
}

// Every image shares one calculator; hue statistics from many threads at
// once, on images of different shapes, match those computed alone.
TEST(ImageStatistics, SharedCalculatorServesThreadsAtOnce)
{
    constexpr int kThreads = 6;
    // Held by pointer so that growing the vector never copies or moves a TestImage, whose image
    // was built on the address of its own bytes.
    std::vector<std::unique_ptr<TestImage>> images;
    std::vector<float> expected;
    for (int i = 0; i < kThreads; ++i) {
        // Rows rise from 8 to 73 while columns fall from 90 to 35, so concurrent calls need
        // differently shaped scratch images.
        const unsigned int rows = 8 + 13 * i, cols = 90 - 11 * i;
        const PixelFormat format = i % 2 ? PixelFormat::BGRU : PixelFormat::RGB8;
        const int bytes = i % 2 ? 4 : 3;
        images.push_back(std::make_unique<TestImage>(
            rows, cols, format, i, RandomBytes(size_t{rows} * cols * bytes, 100 + i)));
        ImageStatistics alone;
        alone.EnableAll();
        // The expected means are computed before any thread starts, so no concurrent call can
        // disturb them.
        images.back()->image.CalculateStatistics(&alone);
        float mean = 0;
        alone.GetMean(ImageStatistics::HUE, &mean);
        expected.push_back(mean);
    }
    // Sized up front, and each thread changes only its own int element, so no lock is needed.
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop variable changes while threads run.
        // Everything else is captured by reference and stays alive until the joins below.
        threads.emplace_back([&, i] {
            // One object per thread, not copies of a common one, since copies share their records
            // and the threads would overwrite each other's results.
            ImageStatistics statistics;
            statistics.EnableAll();
            for (int round = 0; round < 20; ++round) {
                float mean = -1;
                // The comma expression runs only when the calculation succeeded: it fetches the
                // mean, then compares it. Exact equality is intended, as the same input must give
                // the same float each round.
                if (images[i]->image.CalculateStatistics(&statistics) != ErrorType::Ok ||
                    (statistics.GetMean(ImageStatistics::HUE, &mean), mean != expected[i])) {
                    ++mismatches[i];
                }
            }
        });
    }
    // Joining must come before mismatches is read, and destroying a thread that is still joinable
    // would end the program.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

}  // namespace
}  // namespace Quilvex2
