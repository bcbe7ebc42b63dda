// Format7 against the simulated camera's Format 7 mode blocks: the mode and
// coding encodings, the order in which a region is moved, the settings-bit
// handshake and the camera's own check, packet sizes in bytes and as a
// percentage, and a trial that always puts the camera back.
#include "core/features/format7.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "core/features/dcam_format.h"
#include "core/features/tests/video_mode_fixture.h"

namespace Quilvex2::control_test {
namespace {

using namespace iidc;
using Format7Test = VideoModeTest<Format7>;

// The braces zero the fields not set here. The cast lets a test ask for a mode number that the
// enumeration does not name, such as 32.
Format7ImageSettings Region(uint32_t mode, uint32_t left, uint32_t top, uint32_t width,
                            uint32_t height, PixelFormat pixelFormat = PixelFormat::Mono8)
{
    Format7ImageSettings settings{};
    settings.mode = static_cast<Mode>(mode);
    settings.left = left;
    settings.top = top;
    settings.width = width;
    settings.height = height;
    settings.pixelFormat = pixelFormat;
    return settings;
}

bool IsCause(const Error& error, ErrorType type, const char* message)
{
    return error.GetType() == type && std::string(error.GetDescription()) == message;
}

TEST(Format7Encoding, ModesUseBothFieldsOfTheModeRegister)
{
    // The low three bits of the mode number go to bits 29 to 31 and the rest start at bit 24. Mode
    // 9 is 8 + 1, giving 1 << 29 and 1 << 24, or 0x21000000; mode 31 is 3 * 8 + 7, giving
    // 0xE3000000.
    EXPECT_EQ(Format7::EncodeMode(0), 0u);
    EXPECT_EQ(Format7::EncodeMode(7), 0xE0000000u);
    EXPECT_EQ(Format7::EncodeMode(9), 0x21000000u);
    EXPECT_EQ(Format7::EncodeMode(31), 0xE3000000u);
    for (uint32_t mode = 0; mode < 32; ++mode) {
        EXPECT_EQ(Format7::DecodeMode(Format7::EncodeMode(mode)), mode);
    }
}

TEST(Format7Encoding, ColourCodingsAndBitsPerPixel)
{
    struct Case {
        uint32_t id;
        PixelFormat format;
        uint32_t bits;
    };
    const Case cases[] = {
        {0, PixelFormat::Mono8, 8},        {1, PixelFormat::YUV411, 12},
        {2, PixelFormat::YUV422, 16},      {3, PixelFormat::YUV444, 24},
        {4, PixelFormat::RGB8, 24},        {5, PixelFormat::Mono16, 16},
        {6, PixelFormat::RGB16, 48},       {7, PixelFormat::SignedMono16, 16},
        {8, PixelFormat::SignedRGB16, 48}, {9, PixelFormat::Raw8, 8},
        {10, PixelFormat::Raw16, 16},      {11, PixelFormat::Mono12, 12},
        {12, PixelFormat::Raw12, 12},      {255, PixelFormat::JPEG, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(Format7::ColorCodingIdToPixelFormat(c.id), c.format);
        EXPECT_EQ(Format7::PixelFormatToColorCodingId(c.format), c.id);
        uint32_t bits = 0;
        ASSERT_EQ(Format7::GetBitsPerPixel(c.format, &bits), ErrorType::Ok);
        EXPECT_EQ(bits, c.bits);
    }
    // Unknown ids fall back to Mono8, and a format without a coding gives 0, which is also Mono8's
    // id. A result of 0 therefore does not tell a caller that the format was Mono8.
    EXPECT_EQ(Format7::ColorCodingIdToPixelFormat(200), PixelFormat::Mono8);
    EXPECT_EQ(Format7::ColorCodingIdToPixelFormat(13), PixelFormat::Mono8);
    EXPECT_EQ(Format7::PixelFormatToColorCodingId(PixelFormat::BGR), 0u);

    for (const PixelFormat output : {PixelFormat::RGBU, PixelFormat::BGR16, PixelFormat::BGRU16}) {
        // Preset to a value other than zero, so that the last check proves the output is cleared
        // on failure.
        uint32_t bits = 7;
        const Error error = Format7::GetBitsPerPixel(output, &bits);
        EXPECT_EQ(error, ErrorType::InvalidParameter);
        EXPECT_STREQ(error.GetDescription(), "Pixel format doesn't exist.");
        EXPECT_EQ(bits, 0u);
    }
}

TEST(Format7Percentage, PacketSizesAreWholeUnitsWithinTheMaximum)
{
    struct Case {
        float percentage;
        uint32_t max;
        uint32_t unit;
        uint32_t packetSize;
    };
    // The share of the maximum is rounded to the nearest unit, half a unit going down, then held
    // between one unit and the largest multiple that fits. 25% of 1000 is 250, or 20 * 12 + 10, so
    // 252; 98.15% of 1080 is about 1060, which would round to 1100 and so drops to 1000.
    const Case cases[] = {
        {50.0f, 4096, 4, 2048},
        {33.3f, 4096, 4, 1364},
        {1.0f, 4096, 4, 40},
        {0.0f, 4096, 4, 4},
        {0.05f, 4096, 4, 4},
        {99.99f, 4096, 4, 4096},
        {100.0f, 4096, 4, 4096},
        {150.0f, 4096, 4, 4096},
        {25.0f, 1000, 12, 252},  // 250 rounds up
        {75.0f, 1000, 12, 744},  // remainder 6, half the unit, rounds down
        {10.0f, 1000, 8, 96},
        // A maximum that is no multiple of the unit: the answer stays a
        // multiple within it (not the maximum, nor the maximum less a unit).
        {98.15f, 1080, 100, 1000},
        {100.0f, 1080, 100, 1000},
        {99.9f, 1003, 4, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.percentage << "% of " << c.max << " by " << c.unit);
        uint32_t size = 0;
        ASSERT_EQ(Format7::PacketSizeFromPercentage(c.percentage, c.max, c.unit, &size),
                  ErrorType::Ok);
        EXPECT_EQ(size, c.packetSize);
    }

    uint32_t size = 0;
    Error error = Format7::PacketSizeFromPercentage(50.0f, 4096, 0, &size);
    EXPECT_EQ(error, ErrorType::InvalidPacketSize);
    // NaN compares false with any number, so a plain test for "less than zero" would let it
    // through; it has to be refused as well.
    for (const float bad : {-1.0f, std::numeric_limits<float>::quiet_NaN()}) {
        error = Format7::PacketSizeFromPercentage(bad, 4096, 4, &size);
        EXPECT_EQ(error, ErrorType::InvalidParameter);
        EXPECT_STREQ(error.GetDescription(), "Invalid percentage.");
    }
}

TEST_F(Format7Test, InfoReportsTheModeBlock)
{
    Format7Info info{};
    info.mode = Mode::Mode9;
    // A marker in a reserved field, to show that a successful call clears it instead of handing it
    // back.
    info.reserved[0] = 77;
    bool supported = false;
    ASSERT_EQ(object.GetFormat7Info(&info, &supported), ErrorType::Ok);
    EXPECT_TRUE(supported);
    const sim::Format7ModeOptions& mode9 = options_.format7Modes.at(9);
    EXPECT_EQ(info.mode, Mode::Mode9);
    EXPECT_EQ(info.maxWidth, mode9.maxWidth);
    EXPECT_EQ(info.maxHeight, mode9.maxHeight);
    EXPECT_EQ(info.widthStep, mode9.widthStep);
    EXPECT_EQ(info.heightStep, mode9.heightStep);
    EXPECT_EQ(info.leftStep, mode9.leftStep);
    EXPECT_EQ(info.topStep, mode9.topStep);
    EXPECT_EQ(info.pixelFormats, mode9.codings);
    EXPECT_EQ(info.vendorPixelFormats, mode9.vendorCodings);
    EXPECT_EQ(info.packetSize, mode9.recommendedPacketSize);
    EXPECT_EQ(info.packetUnit, mode9.packetUnit);
    EXPECT_EQ(info.maxPacketSize, mode9.maxPacketSize);
    // The recommended size over the maximum: 2048 of 4096 for mode 9.
    EXPECT_FLOAT_EQ(info.percentage, 50.0f);
    EXPECT_EQ(info.reserved[0], 0u);

    // A mode the camera lacks, and a camera without Format 7.
    info.mode = Mode::Mode2;
    // A mode the camera lacks is not an error: the call returns Ok and supported turns false. This
    // marker shows that the field is then left as it was.
    info.maxWidth = 5;
    ASSERT_EQ(object.GetFormat7Info(&info, &supported), ErrorType::Ok);
    EXPECT_FALSE(supported);
    EXPECT_EQ(info.maxWidth, 5u);
    sim::VideoModeRegisterOptions without;
    // Only the top bit is set, which stands for format 0, so the bit for Format 7 is clear. The
    // step count below demands that one access is enough to find out.
    without.formats = 0x80000000;
    Connect(without);
    info.mode = Mode::Mode0;
    supported = true;
    ASSERT_EQ(object.GetFormat7Info(&info, &supported), ErrorType::Ok);
    EXPECT_FALSE(supported);
    EXPECT_EQ(Steps(camera).size(), 1u);
}

TEST_F(Format7Test, ModesAbove31AreRefusedBeforeAnyAccess)
{
    Format7Info info{};
    info.mode = static_cast<Mode>(32);
    bool supported = true;
    EXPECT_STREQ(object.GetFormat7Info(&info, &supported).GetDescription(), "Invalid Mode.");
    const Format7ImageSettings settings = Region(32, 0, 0, 640, 480);
    bool valid = true;
    Format7PacketInfo packets{};
    EXPECT_STREQ(object.ValidateFormat7Settings(&settings, &valid, &packets).GetDescription(),
                 "Invalid mode.");
    // The argument's type chooses the overload: 0u is a packet size in bytes, 50.0f a percentage.
    // A plain 0 would convert equally well to both and not compile.
    EXPECT_STREQ(object.SetFormat7Configuration(&settings, 0u).GetDescription(), "Invalid Mode.");
    EXPECT_EQ(object.SetFormat7Configuration(&settings, 50.0f), ErrorType::IidcFailure);
    EXPECT_TRUE(Steps(camera).empty());
}

// What the camera reports after a setting, and the frames it sends in it.
TEST_F(Format7Test, EachRegionIsAppliedAndFramesHaveItsSize)
{
    struct Case {
        Format7ImageSettings settings;
        uint32_t packetSize;
    };
    const Case cases[] = {
        {Region(0, 0, 0, 1280, 960), 4096},
        {Region(0, 64, 32, 320, 240, PixelFormat::Mono16), 1024},
        {Region(1, 16, 16, 608, 448, PixelFormat::RGB8), 0},  // recommended size
        {Region(9, 8, 4, 2016, 1500, PixelFormat::YUV422), 3000},
        {Region(9, 1024, 768, 1024, 768, PixelFormat::Mono12), 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << static_cast<uint32_t>(c.settings.mode)
                                        << " width " << c.settings.width);
        ASSERT_EQ(object.SetFormat7Configuration(&c.settings, c.packetSize), ErrorType::Ok);

        Format7ImageSettings read{};
        uint32_t packetSize = 0;
        float percentage = 0;
        ASSERT_EQ(object.GetFormat7Configuration(&read, &packetSize, &percentage), ErrorType::Ok);
        EXPECT_EQ(read.mode, c.settings.mode);
        EXPECT_EQ(read.left, c.settings.left);
        EXPECT_EQ(read.top, c.settings.top);
        EXPECT_EQ(read.width, c.settings.width);
        EXPECT_EQ(read.height, c.settings.height);
        EXPECT_EQ(read.pixelFormat, c.settings.pixelFormat);
        const sim::Format7ModeOptions& mode =
            options_.format7Modes.at(static_cast<uint32_t>(c.settings.mode));
        // A packet size of 0 asks for the mode's recommended size, so that is what must be read
        // back. The percentage follows from the size in use: 512 of mode 9's 4096 is 12.5%.
        const uint32_t expectedPacket =
            c.packetSize == 0 ? mode.recommendedPacketSize : c.packetSize;
        EXPECT_EQ(packetSize, expectedPacket);
        EXPECT_FLOAT_EQ(percentage, 100.0f * expectedPacket / mode.maxPacketSize);

        VideoMode videoMode{};
        FrameRate frameRate{};
        DcamFormat dcam;
        // A second object on the same interface reads the current mode from the camera, so this
        // check does not lean on anything the Format7 object remembers.
        dcam.SetIO(interface, kCommandBase, kRegisterSpaceBase);
        ASSERT_EQ(dcam.GetVideoModeAndFrameRate(&videoMode, &frameRate), ErrorType::Ok);
        EXPECT_EQ(videoMode, VideoMode::Format7);

        uint32_t bits = 0;
        ASSERT_EQ(Format7::GetBitsPerPixel(read.pixelFormat, &bits), ErrorType::Ok);
        std::vector<uint8_t> frame;
        ASSERT_TRUE(camera.NextFrame(&frame));
        // The product is formed before dividing by 8, since 12 / 8 alone would be 1. The Mono12
        // region needs 1024 * 768 * 12 / 8 = 1179648 bytes.
        EXPECT_EQ(frame.size(), size_t{read.width} * read.height * bits / 8);
    }
}

TEST_F(Format7Test, ARegionIsMovedSoThatItNeverLeavesTheSensor)
{
    struct Case {
        const char* what;
        Format7ImageSettings from;
        Format7ImageSettings to;
        std::vector<uint32_t> writes;  // block registers written, in order
    };
    // A direct move takes six writes: position and size in the order that fits, the coding, the
    // settings bit, the packet size and the settings bit again. The detour puts three more in
    // front: the smallest size, the new position and a settings bit.
    const uint32_t P = kFormat7ImagePosition;
    const uint32_t S = kFormat7ImageSize;
    const uint32_t B = kFormat7SettingBit;
    const uint32_t C = kFormat7ColorCodingId;
    const uint32_t K = kFormat7BytePerPacket;
    // Mode 0 spans 1280 x 960. In the first case the old size fits at the new place, as 320 + 640
    // = 960. In the second it does not, as 800 + 640 = 1440, but the new size fits at the old
    // place. In the third both orders fail: 1440 is too wide, and 480 + 960 = 1440 is too tall.
    const Case cases[] = {
        {"the new position fits with the current size: position first",
         Region(0, 0, 0, 640, 480),
         Region(0, 320, 240, 960, 720),
         {P, S, C, B, K, B}},
        {"the new position needs the new size: size first",
         Region(0, 0, 0, 640, 480),
         Region(0, 800, 0, 400, 480),
         {S, P, C, B, K, B}},
        {"neither fits: through the smallest size",
         Region(0, 640, 480, 640, 480),
         Region(0, 800, 0, 480, 960),
         {S, P, B, S, P, C, B, K, B}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(object.SetFormat7Configuration(&c.from, 1024u), ErrorType::Ok);
        camera.ClearTrace();
        ASSERT_EQ(object.SetFormat7Configuration(&c.to, 1024u), ErrorType::Ok);
        std::vector<uint32_t> writes;
        std::vector<uint32_t> sizes;
        for (const Step& step : Steps(camera)) {
            // The settings bit has the highest of the five offsets, so it marks the upper end of
            // the window. Writes outside the mode's block are dropped.
            if (step.op == Op::Write && step.offset >= BlockLow(0, 0) &&
                step.offset <= BlockLow(0, B)) {
                writes.push_back(step.offset - BlockLow(0, 0));
                if (step.offset == BlockLow(0, S)) {
                    sizes.push_back(step.value);
                }
            }
        }
        EXPECT_EQ(writes, c.writes);
        if (c.writes.size() > 6) {
            // The smallest size is the mode's size units.
            EXPECT_EQ(sizes.front(), (8u << 16) | 2u);
        }
        // Width is in the upper half and height in the lower, so 480 x 960 is 0x01E003C0. Even
        // after a detour the last size written must be the one asked for.
        EXPECT_EQ(sizes.back(), (c.to.width << 16) | c.to.height);
    }
}

TEST_F(Format7Test, TheCameraCheckRefusesValuesBreakingItsUnits)
{
    struct Case {
        const char* what;
        Format7ImageSettings settings;
        uint32_t packetSize;
        ErrorType type;
        ErrorType flagType;
        const char* flag;
    };
    // Faults in the region or the coding share one flag and lie two causes deep; packet size
    // faults have their own flag, one cause deep. 644 is 80 * 8 + 4, 800 + 640 = 1440 passes the
    // edge, 1022 is 2 over a multiple of 4, and 4100 is a multiple of 4 but too large.
    const Case cases[] = {
        {"width not a multiple of 8", Region(0, 0, 0, 644, 480), 1024, ErrorType::IidcFailure,
         ErrorType::PropertyNotPresent, "Invalid image size setting."},
        {"left not a multiple of 4", Region(0, 2, 0, 640, 480), 1024, ErrorType::IidcFailure,
         ErrorType::PropertyNotPresent, "Invalid image size setting."},
        {"past the sensor", Region(0, 800, 0, 640, 480), 1024, ErrorType::IidcFailure,
         ErrorType::PropertyNotPresent, "Invalid image size setting."},
        {"a coding the mode lacks", Region(0, 0, 0, 640, 480, PixelFormat::Raw16), 1024,
         ErrorType::IidcFailure, ErrorType::PropertyNotPresent, "Invalid image size setting."},
        {"packet not a multiple of 4", Region(0, 0, 0, 640, 480), 1022, ErrorType::Failed,
         ErrorType::InvalidPacketSize, "Invalid packet size setting."},
        {"packet above the maximum", Region(0, 0, 0, 640, 480), 4100, ErrorType::Failed,
         ErrorType::InvalidPacketSize, "Invalid packet size setting."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Error error = object.SetFormat7Configuration(&c.settings, c.packetSize);
        EXPECT_EQ(error, c.type);
        // The flag is the innermost cause, one or two levels down.
        Error cause = error.GetCause();
        if (c.type == ErrorType::IidcFailure) {
            EXPECT_STREQ(error.GetDescription(), "Error setting Format 7 information.");
            ASSERT_EQ(cause, ErrorType::Failed);
            // With a start of 0, rfind looks at position 0 only, which makes this a test for a
            // prefix. The text after it is not compared.
            EXPECT_EQ(
                std::string(cause.GetDescription()).rfind("Invalid Format7 image size (L:", 0), 0u);
            cause = cause.GetCause();
        } else {
            EXPECT_STREQ(error.GetDescription(), "Error in Format7 settings bit.");
        }
        EXPECT_TRUE(IsCause(cause, c.flagType, c.flag)) << cause.GetDescription();
    }

    sim::VideoModeRegisterOptions unchecked;
    // Even a region that is valid elsewhere is refused on a camera without the check, and the
    // reason again lies two causes deep.
    unchecked.errorChecking = false;
    Connect(unchecked);
    const Format7ImageSettings settings = Region(0, 0, 0, 640, 480);
    const Error error = object.SetFormat7Configuration(&settings, 1024u);
    EXPECT_TRUE(IsCause(error.GetCause().GetCause(), ErrorType::PropertyNotPresent,
                        "Format7 error checking not present."));
}

TEST_F(Format7Test, ASettingsBitThatNeverClearsTimesOut)
{
    sim::VideoModeRegisterOptions options;
    // The bit stays set for more reads than the poll limit, so the wait has to end by its own
    // count.
    options.settingsReads = 1000000;
    Connect(options);
    const Format7ImageSettings settings = Region(0, 0, 0, 640, 480);
    const Error error = object.SetFormat7Configuration(&settings, 1024u);
    EXPECT_EQ(error, ErrorType::IidcFailure);
    EXPECT_STREQ(error.GetDescription(), "Error setting Format 7 information.");
    EXPECT_TRUE(IsCause(error.GetCause(), ErrorType::Timeout, "Format 7 settings bit timeout."));
    size_t polls = 0;
    for (const Step& step : Steps(camera)) {
        // Counts reads of the settings bit in mode 0's block alone. The exact match below means
        // that the loop neither gives up early nor reads once more after its last try.
        polls += step.op == Op::Read && step.offset == BlockLow(0, kFormat7SettingBit) ? 1 : 0;
    }
    EXPECT_EQ(polls, Format7::kSettingsBitPolls);
}

// Register halves hold 16 bits: a larger value would be cut and the camera
// configured differently while the call succeeded.
TEST_F(Format7Test, ValuesAbove16BitsAreRefusedBeforeAnyAccess)
{
    struct Case {
        const char* what;
        Format7ImageSettings settings;
        uint32_t packetSize;
        ErrorType type;
    };
    // Cut to 16 bits, 0x10000 + 640 would become 640 and 0x10000 + 1024 would become 1024, both
    // values the camera accepts, so its own check would not notice.
    const Case cases[] = {
        {"left", Region(0, 0x10000, 0, 640, 480), 1024, ErrorType::InvalidParameter},
        {"top", Region(0, 0, 0x10004, 640, 480), 1024, ErrorType::InvalidParameter},
        {"width cut to 640", Region(0, 0, 0, 0x10000 + 640, 480), 1024,
         ErrorType::InvalidParameter},
        {"height", Region(0, 0, 0, 640, 0x20000), 1024, ErrorType::InvalidParameter},
        {"packet cut to 1024", Region(0, 0, 0, 640, 480), 0x10000 + 1024,
         ErrorType::InvalidPacketSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(object.SetFormat7Configuration(&c.settings, c.packetSize), c.type);
        if (c.type == ErrorType::InvalidParameter) {
            bool valid = true;
            Format7PacketInfo packets{};
            EXPECT_EQ(object.ValidateFormat7Settings(&c.settings, &valid, &packets), c.type);
            // A refusal before the trial leaves the caller's flag as it was, unlike a trial that
            // starts and then fails, which sets it to false.
            EXPECT_TRUE(valid);
        }
    }
    EXPECT_TRUE(Steps(camera).empty());
}

// Serves the tests that try a region and then look at what became of the camera. Start comes
// first: it sets the camera up, stores a snapshot in before_ and clears the trace. A test may then
// arm a fault through WhenStreamStops, run the trial, and compare a new Snapshot with before_.
class Format7Trial : public Format7Test {
protected:
    /// The camera in `start` with its stream on, as a later comparison sees it.
    void Start(const Format7ImageSettings* start, uint32_t packetSize)
    {
        if (start != nullptr) {
            ASSERT_EQ(object.SetFormat7Configuration(start, packetSize), ErrorType::Ok);
        } else {
            DcamFormat dcam;
            dcam.SetIO(interface, kCommandBase, kRegisterSpaceBase);
            ASSERT_EQ(dcam.SetVideoModeAndFrameRate(VideoMode::Rgb_1024x768, FrameRate::Fps15),
                      ErrorType::Ok);
        }
        // The stream is switched on before the snapshot, so the enable is part of what must come
        // back. The trace is cleared last, so that the tests see the trial's accesses and not the
        // setup.
        camera.Poke(Command(kIsoEnable), 0x80000000);
        before_ = Snapshot();
        camera.ClearTrace();
    }

    // Gathers four command registers and four from a mode block. Peek adds no steps to the trace,
    // so a test can take a snapshot first and still find the trial's last access at the end.
    std::vector<uint32_t> Snapshot() const
    {
        std::vector<uint32_t> values;
        for (const uint32_t offset :
             {kCurrentVideoFormat, kCurrentVideoMode, kCurrentFrameRate, kIsoEnable}) {
            values.push_back(camera.Peek(Command(offset)));
        }
        // The mode the camera starts in; the trial mode's block is the trial's.
        {
            // Fixed at mode 0, so a start region has to use mode 0 and a trial region another
            // mode, or the comparison would miss a change or see the trial's own values.
            const uint32_t mode = 0;
            for (const uint32_t offset : {kFormat7ImagePosition, kFormat7ImageSize,
                                          kFormat7ColorCodingId, kFormat7BytePerPacket}) {
                values.push_back(camera.Peek(Block(mode, offset)));
            }
        }
        return values;
    }

    /// Runs `action` once the trial has turned the stream off.
    void WhenStreamStops(std::function<void()> action)
    {
        // The action is copied into the hook, which outlives this call. Giving the stream back
        // writes 0x80000000 to the same register, so the test for 0 keeps the action from running
        // again then.
        camera.OnWrite(Command(kIsoEnable), [action](uint32_t value) {
            if (value == 0) {
                action();
            }
        });
    }

    std::vector<uint32_t> before_;
};

TEST_F(Format7Trial, ValidationReportsThePacketSizesAndPutsTheCameraBack)
{
    const Format7ImageSettings format7 = Region(0, 8, 4, 640, 480, PixelFormat::Mono16);
    for (const Format7ImageSettings* start :
         {static_cast<const Format7ImageSettings*>(nullptr), &format7}) {
        SCOPED_TRACE(start == nullptr ? "from a fixed mode" : "from Format 7");
        Start(start, 1000);
        const Format7ImageSettings trial = Region(9, 0, 0, 1024, 768, PixelFormat::RGB8);
        bool valid = false;
        Format7PacketInfo packets{};
        ASSERT_EQ(object.ValidateFormat7Settings(&trial, &valid, &packets), ErrorType::Ok);
        EXPECT_TRUE(valid);
        EXPECT_EQ(packets.recommendedBytesPerPacket, 2048u);
        EXPECT_EQ(packets.maxBytesPerPacket, 4096u);
        EXPECT_EQ(packets.unitBytesPerPacket, 4u);
        EXPECT_EQ(Snapshot(), before_);
        // The stream was off from before the first change to the end.
        const std::vector<Step> steps = Steps(camera);
        // Equal iterators mean that the first write of the call was the one that stopped the
        // stream. The last step must then write back the value it had.
        const auto off = std::find(steps.begin(), steps.end(), W(kIsoEnable, 0));
        const auto firstWrite = std::find_if(steps.begin(), steps.end(),
                                             [](const Step& step) { return step.op == Op::Write; });
        EXPECT_EQ(off, firstWrite);
        EXPECT_EQ(steps.back(), W(kIsoEnable, 0x80000000));
    }
}

TEST_F(Format7Trial, AFailureInTheMiddleStillPutsTheCameraBack)
{
    struct Case {
        uint64_t failingAccess;  // counted from the write that stops the stream
        const char* message;
    };
    // 1 format, 2 mode, 3 block offset, 4-11 region and inquiry reads, 12
    // position, 13 size, 14 coding, 15 settings bit, 16-17 its polls, 18
    // check, 19-20 packet registers.
    const Case cases[] = {
        {1, "Error setting Format 7 and mode."},     {2, "Error setting Format 7 and mode."},
        {3, "Error getting mode offset in bytes."},  {13, "Error setting Format 7 information."},
        {16, "Error setting Format 7 information."}, {20, "Error getting packet information."},
    };
    const Format7ImageSettings start = Region(0, 8, 4, 640, 480, PixelFormat::Mono16);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failingAccess);
        Start(&start, 1000);
        // Arming the fault when the stream stops keeps earlier reads from shifting the numbers, so
        // access 13 is the size write. The restore that follows must still get through.
        WhenStreamStops([this, &c] { camera.FailAccess(c.failingAccess, sim::Answer::Busy); });
        const Format7ImageSettings trial = Region(9, 8, 4, 1024, 768);
        bool valid = true;
        Format7PacketInfo packets{};
        const Error error = object.ValidateFormat7Settings(&trial, &valid, &packets);
        EXPECT_EQ(error, ErrorType::IidcFailure);
        EXPECT_STREQ(error.GetDescription(), c.message);
        EXPECT_FALSE(valid);
        EXPECT_EQ(Snapshot(), before_);
        // Replaces the hook, so that a later write of 0 to the stream register does not arm this
        // round's failure again.
        WhenStreamStops([] {});
    }
}

// A restore that fails leaves the camera in the trial mode: the caller hears
// of it, and the stream enable is still given back.
TEST_F(Format7Trial, AFailedRestoreIsReported)
{
    // The start has to be a fixed mode, which has a frame rate to bring back. The fault is tied to
    // that register's address, so the trial itself runs through and the restore fails.
    Start(nullptr, 0);
    // Only the restore writes the frame rate.
    WhenStreamStops(
        [this] { camera.SetAddressFault(Command(kCurrentFrameRate), sim::Answer::Timeout); });
    const Format7ImageSettings trial = Region(1, 0, 0, 320, 240);
    bool valid = false;
    Format7PacketInfo packets{};
    const Error error = object.ValidateFormat7Settings(&trial, &valid, &packets);
    EXPECT_EQ(error, ErrorType::IidcFailure);
    EXPECT_STREQ(error.GetDescription(),
                 "Unable to restore the camera's image settings after validation.");
    EXPECT_EQ(error.GetCause(), ErrorType::RegisterWriteFailed);
    EXPECT_EQ(camera.Peek(Command(kIsoEnable)), 0x80000000u);
    EXPECT_EQ(Steps(camera).back(), W(kIsoEnable, 0x80000000));

    // The percentage form passes it on.
    EXPECT_EQ(object.SetFormat7Configuration(&trial, 50.0f), ErrorType::IidcFailure);
}

TEST_F(Format7Test, PercentagesBecomeWholePacketUnits)
{
    // A mode whose maximum is no multiple of its unit.
    sim::VideoModeRegisterOptions options;
    options.format7Modes[2] = {640, 480, 8, 2, 4, 2};
    options.format7Modes[2].packetUnit = 100;
    options.format7Modes[2].maxPacketSize = 1080;
    options.format7Modes[2].recommendedPacketSize = 500;
    Connect(options);
    struct Case {
        float percentage;
        uint32_t packetSize;
    };
    // 50% of 1080 is 540, nearest to 500, and 0% still gives one unit, 100.
    for (const Case& c :
         {Case{100.0f, 1000}, Case{98.15f, 1000}, Case{50.0f, 500}, Case{0.0f, 100}}) {
        SCOPED_TRACE(c.percentage);
        const Format7ImageSettings settings = Region(2, 0, 0, 640, 480);
        ASSERT_EQ(object.SetFormat7Configuration(&settings, c.percentage), ErrorType::Ok);
        EXPECT_EQ(camera.Peek(Block(2, kFormat7BytePerPacket)) >> 16, c.packetSize);
    }

    // A camera that reports a packet unit of 0 is refused, not divided by.
    camera.Poke(Command(kCurrentVideoFormat), 0);
    camera.Poke(Command(kCurrentVideoMode), 0);
    options.format7Modes[2].packetUnit = 0;
    Connect(options);
    const Format7ImageSettings settings = Region(2, 0, 0, 640, 480);
    // The percentage form runs a trial to learn the unit and the maximum, so a unit of 0 turns up
    // only after registers have changed, and the camera must be put back before the error is
    // returned.
    const Error error = object.SetFormat7Configuration(&settings, 50.0f);
    EXPECT_EQ(error, ErrorType::InvalidPacketSize);
    EXPECT_EQ(camera.Peek(Command(kCurrentVideoFormat)), 0u);  // the trial was undone
}

TEST_F(Format7Test, ConfigurationOutsideFormat7AndNullArguments)
{
    Format7ImageSettings settings{};
    uint32_t packetSize = 0;
    float percentage = 0;
    Error error = object.GetFormat7Configuration(&settings, &packetSize, &percentage);
    EXPECT_EQ(error, ErrorType::NotInFormat7);
    EXPECT_STREQ(error.GetDescription(), "Not in Format7.");

    EXPECT_STREQ(object.GetFormat7Configuration(nullptr, &packetSize, &percentage).GetDescription(),
                 "Invalid image settings.");
    EXPECT_STREQ(object.GetFormat7Configuration(&settings, nullptr, &percentage).GetDescription(),
                 "Invalid packet size.");
    EXPECT_STREQ(object.GetFormat7Configuration(&settings, &packetSize, nullptr).GetDescription(),
                 "Invalid percentage.");
    const Format7ImageSettings empty = Region(0, 0, 0, 0, 480);
    EXPECT_STREQ(object.SetFormat7Configuration(&empty, 0u).GetDescription(),
                 "Invalid image size.");
    bool valid = false;
    Format7PacketInfo packets{};
    EXPECT_STREQ(object.ValidateFormat7Settings(&empty, &valid, &packets).GetDescription(),
                 "Zero height and/or width.");
    // The settings have a zero width too, so this message shows that the null flag is checked
    // before the size.
    EXPECT_STREQ(object.ValidateFormat7Settings(&empty, nullptr, &packets).GetDescription(),
                 "Invalid settings flag parameter.");
    bool supported = false;
    EXPECT_EQ(object.GetFormat7Info(nullptr, &supported), ErrorType::InvalidParameter);
    // The later calls add nothing to the count: null pointers and empty regions are turned away
    // before the camera is touched.
    EXPECT_EQ(Steps(camera).size(), 1u);  // the format read of the first call
}

}  // namespace
}  // namespace Quilvex2::control_test
