// The SDK's main job as scripts/run.sh runs it: the simulated camera program
// and the capture example (and the C sample) through scripts/capture.sh, each
// case in a private network namespace of its own. The saved PNG is read back with an
// independent decoder (pngtopnm) and checked for its size and for the
// camera's known test image.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include <stdlib.h>

#include <gtest/gtest.h>

namespace {

constexpr unsigned int kFrames = 12;

struct Road {
    const char* sensor;
    const char* pixelFormat;
    unsigned int width;
    unsigned int height;
};

void PrintTo(const Road& road, std::ostream* out)
{
    *out << road.sensor << " " << road.pixelFormat << " " << road.width << "x" << road.height;
}

struct Ppm {
    unsigned int width = 0;
    unsigned int height = 0;
    std::vector<unsigned char> pixels;  // RGB, row by row
};

std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A binary 8-bit PPM as pngtopnm writes it; false for anything else.
bool ParsePpm(const std::string& bytes, Ppm* image)
{
    unsigned int maximum = 0;
    int headerLength = 0;
    if (std::sscanf(bytes.c_str(), "P6 %u %u %u%n", &image->width, &image->height, &maximum,
                    &headerLength) != 3 ||
        maximum != 255) {
        return false;
    }
    const size_t start = static_cast<size_t>(headerLength) + 1;  // one white-space octet
    const size_t size = size_t{image->width} * image->height * 3;
    if (bytes.size() < start || bytes.size() - start != size) {
        return false;
    }
    image->pixels.assign(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end());
    return true;
}

// The camera's test image, 8 bits a channel: red ramps along a row, green
// down a column, blue along the diagonal; a mono sensor gives a grey ramp.
void ExpectedColour(bool colour, unsigned int x, unsigned int y, int rgb[3])
{
    if (colour) {
        rgb[0] = static_cast<int>(x & 0xFF);
        rgb[1] = static_cast<int>(y & 0xFF);
        rgb[2] = static_cast<int>((x + y) & 0xFF);
    } else {
        rgb[0] = rgb[1] = rgb[2] = static_cast<int>((x + 2 * y) & 0xFF);
    }
}

class CaptureRoad : public ::testing::TestWithParam<Road> {
protected:
    void SetUp() override
    {
        if (std::getenv("QV2_IN_NETNS") == nullptr) {
            GTEST_SKIP() << "the simulated camera answers discovery broadcasts: only inside a "
                            "private network namespace";
        }
        char pattern[] = "/tmp/qv2-capture-road-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory_ = pattern;
    }

    void TearDown() override
    {
        if (!directory_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(directory_, ignored);
        }
    }

    /// Runs `example` through scripts/capture.sh on the simulated camera of
    /// `road` and checks what every example does: each frame asked for was
    /// retrieved, complete or not, and the PNG it saved holds the camera's
    /// image. What the example printed goes to `printed`.
    void CaptureWith(const char* example, const Road& road, std::string* printed)
    {
        const std::string size = std::to_string(road.width) + "x" + std::to_string(road.height);
        const std::string output = directory_ + "/out";
        const std::string log = directory_ + "/capture.log";
        const std::string command =
            std::string(QV2_CAPTURE_SCRIPT) + " " + QV2_SIM_CAMERA + " " + example + " " + output +
            " " + std::to_string(kFrames) + " --sensor " + road.sensor + " --pixel-format " +
            road.pixelFormat + " --size " + size + " --frame-rate 100 >" + log + " 2>&1";
        const int status = std::system(command.c_str());
        *printed = Slurp(log);
        ASSERT_EQ(status, 0) << *printed;

        // Every frame asked for was retrieved, complete or not.
        unsigned int complete = 0;
        unsigned int incomplete = 0;
        const size_t counts = printed->find("Frames: ");
        ASSERT_NE(counts, std::string::npos) << *printed;
        ASSERT_EQ(std::sscanf(printed->c_str() + counts, "Frames: %u complete, %u incomplete",
                              &complete, &incomplete),
                  2)
            << *printed;
        EXPECT_EQ(complete + incomplete, kFrames) << *printed;

        const std::string png = output + "/capture.png";
        const std::string ppm = directory_ + "/capture.ppm";
        ASSERT_EQ(std::system(("pngtopnm '" + png + "' >'" + ppm + "'").c_str()), 0)
            << "no PNG pngtopnm can read at " << png << "\n"
            << *printed;
        Ppm decoded;
        ASSERT_TRUE(ParsePpm(Slurp(ppm), &decoded))
            << "pngtopnm did not give an 8-bit colour image";
        EXPECT_EQ(decoded.width, road.width);
        EXPECT_EQ(decoded.height, road.height);

        // Points away from the ramps' wraps and from the frame counter in the
        // first pixels, where any demosaic reproduces a linear ramp; a wrong
        // tile swaps red and blue, a wrong byte order scrambles the grey.
        const bool colour = std::string(road.sensor) != "mono";
        constexpr int kTolerance = 6;
        const unsigned int points[][2] = {{100, 60}, {60, 150}, {300, 200}, {180, 20}};
        for (const auto& point : points) {
            const unsigned int x = point[0];
            const unsigned int y = point[1];
            if (x >= decoded.width || y >= decoded.height) {
                continue;
            }
            int expected[3];
            ExpectedColour(colour, x, y, expected);
            const unsigned char* pixel = &decoded.pixels[(size_t{y} * decoded.width + x) * 3];
            for (int channel = 0; channel < 3; ++channel) {
                EXPECT_NEAR(pixel[channel], expected[channel], kTolerance)
                    << "channel " << channel << " at (" << x << ", " << y << ")";
            }
        }
    }

    std::string directory_;
};

TEST_P(CaptureRoad, SavesTheLastFrameAsAPngOfTheCamerasImage)
{
    std::string printed;
    CaptureWith(QV2_CAPTURE_EXAMPLE, GetParam(), &printed);
}

// The C sample does the same through the C interface, and says that its
// image callback ran on one thread of the library's with the frames in the
// order they were taken, and that no thread or descriptor outlived its
// context (it fails otherwise).
using CSampleRoad = CaptureRoad;

TEST_P(CSampleRoad, CapturesThroughTheCInterfaceAndLeavesNothingBehind)
{
    std::string printed;
    CaptureWith(QV2_CAPTURE_C_EXAMPLE, GetParam(), &printed);
    EXPECT_NE(printed.find("Shutter: present"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Callback frames: " + std::to_string(kFrames) +
                           ", on one thread of the library's, in order"),
              std::string::npos)
        << printed;
    unsigned int threads[2] = {};
    unsigned int descriptors[2] = {};
    const size_t counts = printed.find("Threads: ");
    ASSERT_NE(counts, std::string::npos) << printed;
    ASSERT_EQ(std::sscanf(printed.c_str() + counts,
                          "Threads: %u before, %u after; descriptors: %u before, %u after",
                          &threads[0], &threads[1], &descriptors[0], &descriptors[1]),
              4)
        << printed;
    EXPECT_EQ(threads[1], threads[0]);
    EXPECT_EQ(descriptors[1], descriptors[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Sensors, CaptureRoad,
    ::testing::Values(Road{"RGGB", "Raw8", 320, 240}, Road{"GRBG", "Raw12", 320, 240},
                      Road{"GBRG", "Raw8", 328, 248}, Road{"BGGR", "Raw12", 320, 240},
                      Road{"mono", "Mono8", 320, 240}, Road{"mono", "Mono16", 320, 240}),
    [](const ::testing::TestParamInfo<Road>& info) {
        return std::string(info.param.sensor) + info.param.pixelFormat;
    });

INSTANTIATE_TEST_SUITE_P(Sensors, CSampleRoad,
                         ::testing::Values(Road{"RGGB", "Raw8", 320, 240},
                                           Road{"mono", "Mono16", 320, 240}),
                         [](const ::testing::TestParamInfo<Road>& info) {
                             return std::string(info.param.sensor) + info.param.pixelFormat;
                         });

}  // namespace
