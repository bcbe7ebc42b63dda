// DcamFormat: the fixed-mode table both ways, the static answers of each mode
// (size, pixel format, packet size) and what the camera operations read and
// write on the simulated camera.
#include "core/features/dcam_format.h"

#include <set>
#include <utility>

#include <gtest/gtest.h>

#include "core/features/tests/video_mode_fixture.h"

namespace Quilvex2::control_test {
namespace {

using namespace iidc;
using DcamFormatTest = VideoModeTest<DcamFormat>;

// Tests DcamFormat in two halves. The static half compares its translations, image sizes, pixel
// formats and packet sizes with a hand-written table indexed by VideoMode. The camera half runs on
// the simulated camera and compares the exact sequence of register reads and writes, the errors
// with their causes, and the size of the frames sent afterwards. Modes and rates are mostly given
// as plain numbers cast to the enums, which also allows values outside them: modes 0 to 22 are
// fixed, 23 is Format7 and 24 does not exist.
VideoMode VM(uint32_t value)
{
    return static_cast<VideoMode>(value);
}

// Rates 0 to 7 are fixed, each twice the one before, with 4 being 30 frames per second. 8 is
// Format7 and 9 is out of range.
FrameRate FR(uint32_t value)
{
    return static_cast<FrameRate>(value);
}

// A row's position in the table is its VideoMode number, so rows must not be reordered. The
// numbering does not follow the mode column: VideoMode 10 is format 1 mode 6, and VideoMode 11 is
// format 1 mode 3.
struct FixedModeCase {
    uint32_t format;
    uint32_t mode;
    uint32_t width;
    uint32_t height;
    uint32_t bits;
    PixelFormat pixelFormat;
};

// By VideoMode, written out from the camera's numbering rather than derived.
const FixedModeCase kTable[] = {
    {0, 0, 160, 120, 24, PixelFormat::YUV444},   {0, 1, 320, 240, 16, PixelFormat::YUV422},
    {0, 2, 640, 480, 12, PixelFormat::YUV411},   {0, 3, 640, 480, 16, PixelFormat::YUV422},
    {0, 4, 640, 480, 24, PixelFormat::RGB8},     {0, 5, 640, 480, 8, PixelFormat::Mono8},
    {0, 6, 640, 480, 16, PixelFormat::Mono16},   {1, 0, 800, 600, 16, PixelFormat::YUV422},
    {1, 1, 800, 600, 24, PixelFormat::RGB8},     {1, 2, 800, 600, 8, PixelFormat::Mono8},
    {1, 6, 800, 600, 16, PixelFormat::Mono16},   {1, 3, 1024, 768, 16, PixelFormat::YUV422},
    {1, 4, 1024, 768, 24, PixelFormat::RGB8},    {1, 5, 1024, 768, 8, PixelFormat::Mono8},
    {1, 7, 1024, 768, 16, PixelFormat::Mono16},  {2, 0, 1280, 960, 16, PixelFormat::YUV422},
    {2, 1, 1280, 960, 24, PixelFormat::RGB8},    {2, 2, 1280, 960, 8, PixelFormat::Mono8},
    {2, 6, 1280, 960, 16, PixelFormat::Mono16},  {2, 3, 1600, 1200, 16, PixelFormat::YUV422},
    {2, 4, 1600, 1200, 24, PixelFormat::RGB8},   {2, 5, 1600, 1200, 8, PixelFormat::Mono8},
    {2, 7, 1600, 1200, 16, PixelFormat::Mono16},
};

TEST(DcamFormatTable, EveryFixedModeTranslatesBothWaysWithItsImage)
{
    for (uint32_t i = 0; i < 23; ++i) {
        SCOPED_TRACE(i);
        const FixedModeCase& c = kTable[i];
        uint32_t format = 99;
        uint32_t mode = 99;
        ASSERT_EQ(DcamFormat::VideoModeToFormatMode(VM(i), &format, &mode), ErrorType::Ok);
        EXPECT_EQ(format, c.format);
        EXPECT_EQ(mode, c.mode);
        // Starts at Format7, which none of the 23 fixed modes may give, so a result that was never
        // stored is noticed.
        VideoMode back = VideoMode::Format7;
        ASSERT_EQ(DcamFormat::FormatModeToVideoMode(c.format, c.mode, &back), ErrorType::Ok);
        EXPECT_EQ(back, VM(i));

        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t bits = 0;
        ASSERT_EQ(DcamFormat::GetImageDimensions(VM(i), &width, &height, &bits), ErrorType::Ok);
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
        EXPECT_EQ(bits, c.bits);
        PixelFormat pixelFormat = PixelFormat::BGR;
        ASSERT_EQ(DcamFormat::GetPixelFormatFromVideoMode(VM(i), false, &pixelFormat),
                  ErrorType::Ok);
        EXPECT_EQ(pixelFormat, c.pixelFormat);
        // Raw sensor data changes only the mono modes.
        const PixelFormat bayer = c.pixelFormat == PixelFormat::Mono8    ? PixelFormat::Raw8
                                  : c.pixelFormat == PixelFormat::Mono16 ? PixelFormat::Raw16
                                                                         : c.pixelFormat;
        ASSERT_EQ(DcamFormat::GetPixelFormatFromVideoMode(VM(i), true, &pixelFormat),
                  ErrorType::Ok);
        EXPECT_EQ(pixelFormat, bayer);
    }

    uint32_t format = 0;
    // Starts at 9 to show that Format7 really stores mode 0. The way back ignores the mode number:
    // format 7 with mode 31 is still Format7.
    uint32_t mode = 9;
    ASSERT_EQ(DcamFormat::VideoModeToFormatMode(VideoMode::Format7, &format, &mode), ErrorType::Ok);
    EXPECT_EQ(format, 7u);
    EXPECT_EQ(mode, 0u);
    VideoMode back = VideoMode::Yuv444_160x120;
    ASSERT_EQ(DcamFormat::FormatModeToVideoMode(7, 31, &back), ErrorType::Ok);
    EXPECT_EQ(back, VideoMode::Format7);
}

TEST(DcamFormatTable, NumbersOutsideTheTableAreRefused)
{
    struct Case {
        uint32_t format;
        uint32_t mode;
        const char* message;
    };
    // Format 0 ends at mode 6 and format 1 at mode 7, so these are the first numbers past each
    // end. Formats 3 and 6 bound the gap between the fixed formats and format 7.
    const Case cases[] = {
        {0, 7, "Invalid Mode (7)."},
        {1, 8, "Invalid Mode (8)."},
        {3, 0, "Invalid Format (3)."},
        {6, 0, "Invalid Format (6)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        VideoMode videoMode = VideoMode::Rgb_640x480;
        const Error error = DcamFormat::FormatModeToVideoMode(c.format, c.mode, &videoMode);
        EXPECT_EQ(error, ErrorType::InvalidParameter);
        EXPECT_STREQ(error.GetDescription(), c.message);
        // A refused translation leaves the caller's variable alone. The check on the two fives
        // below does the same for the other direction.
        EXPECT_EQ(videoMode, VideoMode::Rgb_640x480);
    }
    uint32_t format = 5;
    uint32_t mode = 5;
    const Error error = DcamFormat::VideoModeToFormatMode(VM(24), &format, &mode);
    EXPECT_EQ(error, ErrorType::InvalidParameter);
    EXPECT_STREQ(error.GetDescription(), "Invalid Video Mode (24).");
    EXPECT_EQ(format + mode, 10u);
}

TEST(DcamFormatTable, StaticQueriesRefuseFormat7AndUnknownModes)
{
    struct Case {
        uint32_t videoMode;
        const char* bitsMessage;
        const char* otherMessage;
    };
    // The two message columns differ only for mode 24, where the size query spells "Does" with a
    // capital. The comparison is exact, so the texts cannot be unified without changing this test.
    const Case cases[] = {
        {23, "The video mode is ambiguous.", "The video mode is ambiguous."},
        {24, "The video mode Does not exist.", "The video mode does not exist."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.videoMode);
        uint32_t width = 1;
        uint32_t height = 1;
        uint32_t bits = 1;
        Error error = DcamFormat::GetImageDimensions(VM(c.videoMode), &width, &height, &bits);
        EXPECT_EQ(error, ErrorType::InvalidMode);
        EXPECT_STREQ(error.GetDescription(), c.bitsMessage);
        // The size and packet queries set their outputs to 0 when they refuse, while the pixel
        // format query leaves its output as it was. Callers may see either behaviour.
        EXPECT_EQ(width + height + bits, 0u);

        PixelFormat pixelFormat = PixelFormat::BGR;
        error = DcamFormat::GetPixelFormatFromVideoMode(VM(c.videoMode), false, &pixelFormat);
        EXPECT_EQ(error, ErrorType::InvalidMode);
        EXPECT_STREQ(error.GetDescription(), c.otherMessage);
        EXPECT_EQ(pixelFormat, PixelFormat::BGR);

        uint32_t quadlets = 1;
        error = DcamFormat::GetPacketSize(VM(c.videoMode), FrameRate::Fps30, &quadlets);
        EXPECT_EQ(error, ErrorType::InvalidMode);
        EXPECT_STREQ(error.GetDescription(), c.otherMessage);
        EXPECT_EQ(quadlets, 0u);
    }
    uint32_t quadlets = 1;
    // Mode 8 is a valid fixed mode, so it is the rate that is refused here, with its own message.
    const Error error = DcamFormat::GetPacketSize(VM(8), FrameRate::Format7, &quadlets);
    EXPECT_EQ(error, ErrorType::InvalidMode);
    EXPECT_STREQ(error.GetDescription(), "The frame rate does not exist.");
}

TEST(DcamFormatTable, PacketSizesAndTheUnavailableCombinations)
{
    // Exactly these (mode, rate) pairs have no packet size.
    const std::set<std::pair<uint32_t, uint32_t>> unavailable = {
        {0, 0},  {0, 1},  {7, 0},  {8, 0},  {8, 1},  {8, 7},  {9, 0},  {9, 1},  {10, 0}, {11, 7},
        {12, 6}, {12, 7}, {14, 7}, {15, 6}, {15, 7}, {16, 6}, {16, 7}, {18, 6}, {18, 7}, {19, 6},
        {19, 7}, {22, 6}, {22, 7}, {17, 7}, {20, 5}, {20, 6}, {20, 7}, {21, 7},
    };
    for (uint32_t mode = 0; mode < 23; ++mode) {
        for (uint32_t rate = 0; rate < 8; ++rate) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " rate " << rate);
            uint32_t quadlets = 0;
            ASSERT_EQ(DcamFormat::GetPacketSize(VM(mode), FR(rate), &quadlets), ErrorType::Ok);
            // A combination without a packet size is not an error. The call returns Ok and stores
            // kUnavailable, so a caller has to compare the value before using it as a size.
            if (unavailable.count({mode, rate}) != 0) {
                EXPECT_EQ(quadlets, DcamFormat::kUnavailable);
                continue;
            }
            // A frame at 30 frames per second fills 240 packets (256 at 1024 x 768).
            const uint64_t packets = kTable[mode].width == 1024 ? 256 : 240;
            // Written as a product so that no division can hide a remainder. The 16 is there
            // because rate 4 is 30 frames per second, and shifting by 4 multiplies by 16. For mode
            // 0 at rate 2 a frame is 160 * 120 * 24 / 8 = 57600 bytes, and 57600 << 2 = 230400,
            // which equals 15 * 4 * 240 * 16.
            EXPECT_EQ(uint64_t{quadlets} * 4 * packets * 16,
                      (uint64_t{kTable[mode].width} * kTable[mode].height * kTable[mode].bits / 8)
                          << rate);
        }
    }
    struct Known {
        uint32_t mode;
        uint32_t rate;
        uint32_t quadlets;
    };
    // Fixed numbers that do not depend on the formula above, so an error shared by the formula and
    // the code would still show. Mode 1 at 30 frames per second: 153600 bytes over 240 packets is
    // 640 bytes, or 160 quadlets.
    for (const Known& k : {Known{0, 2, 15}, Known{1, 4, 160}, Known{4, 7, 7680}, Known{11, 0, 96},
                           Known{13, 7, 6144}, Known{7, 7, 8000}, Known{10, 7, 8000},
                           Known{20, 4, 6000}, Known{12, 5, 4608}}) {
        uint32_t quadlets = 0;
        ASSERT_EQ(DcamFormat::GetPacketSize(VM(k.mode), FR(k.rate), &quadlets), ErrorType::Ok);
        EXPECT_EQ(quadlets, k.quadlets) << k.mode << " at " << k.rate;
    }
}

TEST_F(DcamFormatTest, SupportFollowsTheModeAndRateInquiries)
{
    // Format 1 without its mode 2 (800 x 600 mono 8); every mode offers 3.75 to 60.
    sim::VideoModeRegisterOptions options;
    // Mode n is bit 31 - n, so 0xDF000000 has bit 29 clear and lacks mode 2. Mode 6 stays on
    // offer, which is why VideoMode 10 is supported and VideoMode 9 is not.
    options.fixedModes[1] = 0xDF000000;
    Connect(options);
    struct Case {
        uint32_t videoMode;
        uint32_t rate;
        bool supported;
    };
    const Case cases[] = {{5, 4, true},  {5, 0, false}, {5, 5, true},  {9, 4, false},
                          {10, 4, true}, {22, 1, true}, {22, 6, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.videoMode << " at " << c.rate);
        camera.ClearTrace();
        // Starts as the opposite of the expected answer, so the call has to store a result in both
        // cases.
        bool supported = !c.supported;
        ASSERT_EQ(object.GetVideoModeAndFrameRateInfo(VM(c.videoMode), FR(c.rate), &supported),
                  ErrorType::Ok);
        EXPECT_EQ(supported, c.supported);
        uint32_t format = 0;
        uint32_t mode = 0;
        ASSERT_EQ(DcamFormat::VideoModeToFormatMode(VM(c.videoMode), &format, &mode),
                  ErrorType::Ok);
        // Each format has one mode inquiry register and a block of eight rate inquiry registers.
        // VideoMode 22 is format 2 mode 7, so its rates are at 64 + 28 = 92 bytes from the first
        // one.
        std::vector<Step> expected{R(kVideoModeInquiry0 + 4 * format, options.fixedModes[format])};
        // VideoMode 9 is the one not on offer, and the rate inquiry is then not read at all.
        if (c.videoMode != 9) {
            expected.push_back(R(kFrameRateInquiry0 + 32 * format + 4 * mode, options.rates));
        }
        EXPECT_EQ(Steps(camera), expected);
    }
}

TEST_F(DcamFormatTest, Format7AndOutOfRangeQueriesAreRefusedUntouched)
{
    struct Case {
        uint32_t videoMode;
        uint32_t rate;
        const char* message;
    };
    const Case cases[] = {
        {23, 4, "Format7 not a valid query."},
        {5, 8, "Format7 not a valid query."},
        {24, 4, "Invalid video mode."},
        {5, 9, "Invalid frame rate."},
    };
    // The query gives the plain reason. The setter runs the same check first and wraps that reason
    // as the cause of its own IidcFailure.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        bool supported = true;
        Error error = object.GetVideoModeAndFrameRateInfo(VM(c.videoMode), FR(c.rate), &supported);
        EXPECT_EQ(error, ErrorType::InvalidParameter);
        EXPECT_STREQ(error.GetDescription(), c.message);
        EXPECT_TRUE(supported);

        error = object.SetVideoModeAndFrameRate(VM(c.videoMode), FR(c.rate));
        EXPECT_EQ(error, ErrorType::IidcFailure);
        EXPECT_STREQ(error.GetDescription(),
                     "Unable to determine if this mode and framerate is supported.");
        EXPECT_STREQ(error.GetCause().GetDescription(), c.message);
    }
    EXPECT_EQ(object.GetVideoModeAndFrameRateInfo(VM(5), FR(4), nullptr),
              ErrorType::InvalidParameter);
    // These arguments are refused before the first register access, so the trace of the whole test
    // stays empty.
    EXPECT_TRUE(Steps(camera).empty());
}

TEST_F(DcamFormatTest, SetWritesFormatModeAndRateAndFramesFollow)
{
    ASSERT_EQ(object.SetVideoModeAndFrameRate(VideoMode::Mono8_640x480, FrameRate::Fps30),
              ErrorType::Ok);
    const std::vector<Step> steps = Steps(camera);
    // Skips the two inquiry reads that check support. What remains must be format, mode and rate
    // in this order. Each number sits in the top three bits: mode 5 is 0xA0000000 and rate 4 is
    // 0x80000000.
    const std::vector<Step> written(steps.begin() + 2, steps.end());
    EXPECT_EQ(written,
              (std::vector<Step>{W(kCurrentVideoFormat, 0), W(kCurrentVideoMode, 0xA0000000),
                                 W(kCurrentFrameRate, 0x80000000)}));

    // Each mode the camera then reports, and the frames it sends, match.
    for (const uint32_t i : {0u, 2u, 8u, 10u, 14u, 17u, 22u}) {
        SCOPED_TRACE(i);
        ASSERT_EQ(object.SetVideoModeAndFrameRate(VM(i), FrameRate::Fps15), ErrorType::Ok);
        EXPECT_EQ(camera.Peek(Command(kVideoModeError)), 0u);
        VideoMode videoMode = VideoMode::Format7;
        FrameRate frameRate = FrameRate::Format7;
        ASSERT_EQ(object.GetVideoModeAndFrameRate(&videoMode, &frameRate), ErrorType::Ok);
        EXPECT_EQ(videoMode, VM(i));
        EXPECT_EQ(frameRate, FrameRate::Fps15);

        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t bits = 0;
        ASSERT_EQ(DcamFormat::GetImageDimensions(videoMode, &width, &height, &bits), ErrorType::Ok);
        std::vector<uint8_t> frame;
        ASSERT_TRUE(camera.NextFrame(&frame));
        // The bits are multiplied before the division by 8, because a pixel need not be a whole
        // number of bytes: 640 * 480 * 12 / 8 = 460800 for VideoMode 2. The cast makes the product
        // size_t from the start.
        EXPECT_EQ(frame.size(), size_t{width} * height * bits / 8);
    }
}

TEST_F(DcamFormatTest, AnUnofferedCombinationWritesNothing)
{
    const Error error = object.SetVideoModeAndFrameRate(VideoMode::Rgb_800x600, FrameRate::Fps240);
    EXPECT_EQ(error, ErrorType::InvalidParameter);
    EXPECT_STREQ(error.GetDescription(),
                 "The given video mode and frame rate is not supported by this camera.");
    // The support check may read the inquiry registers, but a refused setting must leave the
    // camera in its current mode, so a single write here is a failure.
    for (const Step& step : Steps(camera)) {
        EXPECT_EQ(step.op, Op::Read);
    }
}

TEST_F(DcamFormatTest, InFormat7TheAnswerIsFormat7WhateverTheRateRegister)
{
    // Format 7 in the top three bits. Mode 9 does not fit in three bits: the top three hold 1 and
    // bit 24 adds the other 8.
    camera.Poke(Command(kCurrentVideoFormat), 0xE0000000);
    camera.Poke(Command(kCurrentVideoMode), 0x21000000);  // mode 9
    // Rate 3 would be a valid 15 frames per second, so the test shows that Format7 overrides a
    // usable rate as well.
    camera.Poke(Command(kCurrentFrameRate), 0x60000000);
    VideoMode videoMode = VideoMode::Rgb_640x480;
    FrameRate frameRate = FrameRate::Fps30;
    ASSERT_EQ(object.GetVideoModeAndFrameRate(&videoMode, &frameRate), ErrorType::Ok);
    EXPECT_EQ(videoMode, VideoMode::Format7);
    EXPECT_EQ(frameRate, FrameRate::Format7);
    EXPECT_EQ(Steps(camera).size(), 3u);  // the rate is still read

    // A format the table does not know.
    camera.Poke(Command(kCurrentVideoFormat), 0x60000000);
    const Error error = object.GetVideoModeAndFrameRate(&videoMode, &frameRate);
    EXPECT_EQ(error, ErrorType::Failed);
    EXPECT_STREQ(error.GetDescription(), "Failed to get video mode.");
    EXPECT_STREQ(error.GetCause().GetDescription(), "Invalid Format (3).");
}

TEST_F(DcamFormatTest, RegisterFailuresKeepTheirCause)
{
    struct Case {
        const char* what;
        // Counts accesses from 1 within the call under test. The setter makes five: mode inquiry,
        // rate inquiry, then the format, mode and rate writes. The getter makes three reads. An
        // added or reordered access shifts these numbers.
        uint64_t failingAccess;
        bool set;  // SetVideoModeAndFrameRate (5, 4), else GetVideoModeAndFrameRate
        ErrorType type;
        const char* message;
    };
    const Case cases[] = {
        {"mode inquiry", 1, true, ErrorType::IidcFailure,
         "Unable to determine if this mode and framerate is supported."},
        {"format write", 3, true, ErrorType::Failed, "Failed to read current format register."},
        {"mode write", 4, true, ErrorType::RegisterWriteFailed,
         "Failed writing register for current mode."},
        {"rate write", 5, true, ErrorType::RegisterWriteFailed,
         "Failed writing register for current frame rate."},
        {"format read", 1, false, ErrorType::RegisterReadFailed, "Failed to read current format."},
        {"mode read", 2, false, ErrorType::RegisterReadFailed, "Failed to read current mode."},
        {"rate read", 3, false, ErrorType::RegisterReadFailed, "Failed to get current frame rate."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Armed anew for each row, just before the one call it is meant to hit.
        camera.FailAccess(c.failingAccess, sim::Answer::Timeout);
        VideoMode videoMode = VideoMode::Format7;
        FrameRate frameRate = FrameRate::Format7;
        const Error error = c.set ? object.SetVideoModeAndFrameRate(VM(5), FR(4))
                                  : object.GetVideoModeAndFrameRate(&videoMode, &frameRate);
        EXPECT_EQ(error, c.type);
        EXPECT_STREQ(error.GetDescription(), c.message);
        // The cause must be a real error from the failed access, neither Ok nor the Undefined
        // placeholder.
        EXPECT_NE(error.GetCause(), ErrorType::Ok);
        EXPECT_NE(error.GetCause(), ErrorType::Undefined);
        // The getter does not store the mode until the rate has been read too: the "rate read" row
        // fails on the third access and still finds the starting value here.
        EXPECT_EQ(videoMode, VideoMode::Format7);
    }
    VideoMode videoMode{};
    FrameRate frameRate{};
    EXPECT_STREQ(object.GetVideoModeAndFrameRate(nullptr, &frameRate).GetDescription(),
                 "Invalid videoMode.");
    EXPECT_STREQ(object.GetVideoModeAndFrameRate(&videoMode, nullptr).GetDescription(),
                 "Invalid framerate.");
}

}  // namespace
}  // namespace Quilvex2::control_test
