// H.264 recordings, read back by ffprobe and ffmpeg as independent readers.
#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "quilvex2/video.h"
#include "quilvex2/video_encoder.h"
#include "video/tests/video_test_support.h"

namespace Quilvex2 {
namespace {

using namespace video_test;

// The text Append must return when no encoder exists. The refusal test compares it word for word,
// which separates a recording that did not open from one that rejects a frame.
constexpr const char* kNotInitialized = "Tarnvik video encoding engine has not been initialized.";

// Unless told otherwise a test records at 15 frames per second and 1,000,000 bits per second.
// Nothing is checked or adjusted, because the refusal test passes its bad values through here too.
H264Option Option(unsigned width, unsigned height, float rate = 15.0f, unsigned bitrate = 1000000)
{
    H264Option option;
    option.width = width;
    option.height = height;
    option.frameRate = rate;
    option.bitrate = bitrate;
    return option;
}

struct Packet {
    double time;
    bool key;
    long size;
};

// The packets of the video stream in decoding order.
std::vector<Packet> Packets(const std::string& file)
{
    std::istringstream lines(ProbeEntries(file, "packet=pts_time,size,flags", false) + "\n");
    std::vector<Packet> out;
    std::string line;
    // Kept outside the loop because one packet is spread over three lines. It is not reset, so a
    // field missing from the output would keep the previous packet's value.
    Packet p{0, false, 0};
    while (std::getline(lines, line)) {
        if (line.rfind("pts_time=", 0) == 0) {
            p.time = std::stod(line.substr(9));
        } else if (line.rfind("size=", 0) == 0) {
            p.size = std::stol(line.substr(5));
        } else if (line.rfind("flags=", 0) == 0) {
            // ffprobe marks a key packet with a capital K, which the lower-case prefix cannot
            // match. The flags line completes a packet, so the time and size lines have to come
            // before it.
            p.key = line.find('K') != std::string::npos;
            out.push_back(p);
        }
    }
    return out;
}

// Returns void because a failing ASSERT_EQ returns from the function it stands in. That ends this
// loop but not the calling test, which goes on to its own checks.
void Record(Quilvex2Video& video, unsigned rows, unsigned cols, unsigned stride, int frames)
{
    for (int f = 0; f < frames; ++f) {
        // The frame is destroyed at the end of the pass, so the recording may not depend on the
        // caller's pixels once Append has returned.
        Source source = CameraLike(rows, cols, stride, f);
        ASSERT_EQ(video.Append(&source.image), ErrorType::Ok) << "frame " << f;
    }
}

TEST_F(VideoTest, H264ContainerFollowsTheFileNamesExtension)
{
    // A name without an extension gets .mp4, while .mkv and .avi are kept and choose the
    // container. The last column holds ffprobe's own format names.
    const struct {
        const char* given;
        const char* written;
        const char* container;
    } cases[] = {
        {"clip", "clip.mp4", "mov,mp4,m4a,3gp,3g2,mj2"},
        {"clip.mkv", "clip.mkv", "matroska,webm"},
        {"other.avi", "other.avi", "avi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        Quilvex2Video video;
        H264Option option = Option(64, 48);
        ASSERT_EQ(video.Open((dir_ + "/" + c.given).c_str(), &option), ErrorType::Ok);
        Record(video, 48, 64, 64 * 3, 4);
        // Opening another recording finishes this one first.
        MJPGOption next;
        ASSERT_EQ(video.Open((dir_ + "/after").c_str(), &next), ErrorType::Ok);
        const std::string file = dir_ + "/" + c.written;
        EXPECT_EQ(RunCapture(std::string(QV2_FFPROBE) +
                             " -v error -show_entries format=format_name -of default=nw=1 '" +
                             file + "'"),
                  std::string("format_name=") + c.container + "\n");
        EXPECT_EQ(ProbeEntries(file, "stream=codec_name,width,height,nb_read_frames"),
                  "codec_name=h264\nwidth=64\nheight=48\nnb_read_frames=4\n");
    }
    // An H.264 recording is one file under its plain name; the -0000 number belongs to MJPEG
    // recordings.
    EXPECT_FALSE(Exists(dir_ + "/clip-0000.mp4"));
}

TEST_F(VideoTest, H264HoldsEveryFrameWithKeyFramesAndTimeStampsOfTheFrameRate)
{
    // A fractional rate is cut to a whole number, not rounded: 29.97 is recorded as 29/1. The
    // probed rate and the time stamps are both checked against perSecond.
    const struct {
        float rate;
        int perSecond;
        int frames;
    } cases[] = {{15.0f, 15, 100}, {29.97f, 29, 40}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        const std::string file = dir_ + "/t" + std::to_string(c.perSecond) + ".mp4";
        Quilvex2Video video;
        H264Option option = Option(160, 120, c.rate);
        ASSERT_EQ(video.Open(file.c_str(), &option), ErrorType::Ok);
        Record(video, 120, 160, 160 * 3, c.frames);
        ASSERT_EQ(video.Close(), ErrorType::Ok);

        EXPECT_EQ(ProbeEntries(file, "stream=r_frame_rate,nb_read_frames"),
                  "r_frame_rate=" + std::to_string(c.perSecond) +
                      "/1\nnb_read_frames=" + std::to_string(c.frames) + "\n");
        std::vector<Packet> packets = Packets(file);
        ASSERT_EQ(packets.size(), static_cast<size_t>(c.frames));
        // Decoding order can differ from display order when frames refer to later ones. After
        // sorting by time, the index is the frame number.
        std::sort(packets.begin(), packets.end(),
                  [](const Packet& a, const Packet& b) { return a.time < b.time; });
        // Stands for a key frame just before the recording, so a first key at frame 0 gives a gap
        // of 1. Keys at 0 and 5 pass; keys at 0 and 6 with none between fail.
        int lastKey = -1;
        for (int k = 0; k < c.frames; ++k) {
            // At 29 per second frame 29 is due at 1.0 s. The requested 29.97 would put it near
            // 0.968 s, far outside the tolerance.
            EXPECT_NEAR(packets[k].time, double(k) / c.perSecond, 1e-3) << "frame " << k;
            if (packets[k].key) {
                EXPECT_LE(k - lastKey, 5) << "key frames apart before " << k;
                lastKey = k;
            }
        }
        EXPECT_TRUE(packets[0].key);
        // The loop compares key frames with one another, so the tail needs its own check: of 100
        // frames, the last key must be frame 95 or later.
        EXPECT_LE(c.frames - lastKey, 5);
    }
}

TEST_F(VideoTest, H264BitRateIsNearTheTargetOverTenSeconds)
{
    constexpr unsigned kTarget = 400000;
    const std::string file = dir_ + "/rate.mp4";
    Quilvex2Video video;
    H264Option option = Option(320, 240, 15.0f, kTarget);
    ASSERT_EQ(video.Open(file.c_str(), &option), ErrorType::Ok);
    // 150 frames at 15 per second make the ten seconds the byte count is divided by below; a
    // change to one has to be carried to the other.
    Record(video, 240, 320, 320 * 3, 150);
    ASSERT_EQ(video.Close(), ErrorType::Ok);
    long bytes = 0;
    for (const Packet& p : Packets(file)) {
        bytes += p.size;
    }
    // Packet bytes alone are counted, without the container's own. The bounds of 320,000 and
    // 480,000 bits per second equal 400,000 and 600,000 bytes over the ten seconds.
    const double rate = bytes * 8 / 10.0;
    EXPECT_GT(rate, 0.8 * kTarget);
    EXPECT_LT(rate, 1.2 * kTarget);
}

TEST_F(VideoTest, H264EncodesStridedAndConvertedFramesWithoutShear)
{
    constexpr unsigned kRows = 120, kCols = 160;
    const struct {
        const char* name;
        unsigned stride;
        PixelFormat format;
    } cases[] = {
        {"bgr rows padded with 0xEE", kCols * 3 + 24, PixelFormat::BGR},
        {"mono8 rows padded", kCols + 8, PixelFormat::Mono8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir_ + "/s.mkv";
        Quilvex2Video video;
        H264Option option = Option(kCols, kRows, 15.0f, 4000000);
        ASSERT_EQ(video.Open(file.c_str(), &option), ErrorType::Ok);
        std::string expected;
        constexpr int kFrames = 6;
        for (int f = 0; f < kFrames; ++f) {
            // The buffer is made for the larger BGR layout, and Wrap then describes it for either
            // case. BGR rows take 504 bytes for 480 of pixels, Mono8 rows 168 for 160.
            Source source = CameraLike(kRows, kCols * 3, kCols * 3 + 24, f);
            if (c.format == PixelFormat::Mono8) {
                source.Wrap(kRows, kCols, c.stride, c.format);
                for (unsigned r = 0; r < kRows; ++r) {
                    for (unsigned col = 0; col < kCols; ++col) {
                        // The decoded video has three samples a pixel, so a grey value is expected
                        // in all three.
                        expected.append(3, static_cast<char>(source.bytes[r * c.stride + col]));
                    }
                }
            } else {
                source.Wrap(kRows, kCols, c.stride, c.format);
                expected += PackedRows(source, kRows, kCols * 3, c.stride);
            }
            ASSERT_EQ(video.Append(&source.image), ErrorType::Ok);
        }
        ASSERT_EQ(video.Close(), ErrorType::Ok);
        const std::string decoded = Decode(file);
        ASSERT_EQ(decoded.size(), expected.size());
        // The ratio covers all six frames end to end, 6 * 120 * 160 * 3 = 345,600 bytes. Reading
        // the BGR rows at 480 bytes instead of 504 would displace row r by 24 * r bytes, eight
        // more pixels per row, and pull the ratio down.
        EXPECT_GE(Psnr(decoded, expected), 30.0);
    }
}

void ExpectError(const Error& error, ErrorType type, const char* text)
{
    EXPECT_EQ(error.GetType(), type);
    EXPECT_STREQ(error.GetDescription(), text);
}

TEST_F(VideoTest, H264RefusesBadOptionsLeavingNoEncoderAndNoOpenFile)
{
    // The width 0x80000000 is even, so parity does not refuse it; it is one more than the largest
    // signed 32-bit value. NaN fails all ordered comparisons, so a check written as rate < 1 would
    // not catch it. The last three cases have valid numbers and fail on the file or its container.
    const struct {
        const char* name;
        const char* file;
        H264Option option;
    } cases[] = {
        {"odd width", "a.mp4", Option(641, 480)},
        {"odd height", "a.mp4", Option(640, 481)},
        {"no height", "a.mp4", Option(640, 0)},
        {"frame rate below 1", "a.mp4", Option(640, 480, 0.5f)},
        {"frame rate not a number", "a.mp4", Option(640, 480, NAN)},
        {"bit rate 9", "a.mp4", Option(640, 480, 15.0f, 9)},
        {"width past 32 bits", "a.mp4", Option(0x80000000u, 480)},
        {"extension naming no container", "a.nosuchformat", Option(64, 48)},
        {"missing directory", "missing/a.mp4", Option(64, 48)},
        {"container without video", "a.wav", Option(64, 48)},
    };
    Source frame = CameraLike(48, 64, 64 * 3, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int descriptors = OpenDescriptors();
        Quilvex2Video video;
        H264Option option = c.option;
        ExpectError(video.Open((dir_ + "/" + c.file).c_str(), &option), ErrorType::Failed,
                    "Failed to initialize Tarnvik video encoding engine.");
        // The video object still exists here, so the failed Open itself must have released the
        // file; leaving that to the destructor would show as an extra descriptor.
        EXPECT_EQ(OpenDescriptors(), descriptors);
        ExpectError(video.Append(&frame.image), ErrorType::Failed, kNotInitialized);
        EXPECT_EQ(video.Close(), ErrorType::Ok);
    }
    // Neighbours of refused values: 640 x 480 beside 641 and 481, and a bit rate of 10 beside 9,
    // which makes 10 the lowest accepted.
    const struct {
        const char* name;
        H264Option option;
    } accepted[] = {
        {"640 x 480", Option(640, 480)},
        {"bit rate 10", Option(64, 48, 15.0f, 10)},
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.name);
        Quilvex2Video video;
        H264Option option = c.option;
        EXPECT_EQ(video.Open((dir_ + "/ok.mp4").c_str(), &option), ErrorType::Ok);
        EXPECT_EQ(video.Close(), ErrorType::Ok);
    }
    Quilvex2Video video;
    // The cast picks the H.264 overload; a bare nullptr would fit the MJPGOption pointer equally
    // well and not compile.
    ExpectError(video.Open((dir_ + "/n.mp4").c_str(), static_cast<H264Option*>(nullptr)),
                ErrorType::Failed, "H264Options not specified.");
}

TEST_F(VideoTest, H264RefusesFramesThatDoNotMatchTheOption)
{
    const std::string file = dir_ + "/m.mp4";
    Quilvex2Video video;
    H264Option option = Option(64, 48);
    ASSERT_EQ(video.Open(file.c_str(), &option), ErrorType::Ok);
    std::vector<unsigned char> bytes(64 * 3 * 48, 90);
    struct Case {
        const char* name;
        Image image;
    };
    // The wider image has 24 * 384 = 9,216 bytes, as many as a good 48 x 64 frame, so comparing
    // sizes alone would let it through. The short stride is 189 bytes for a 192-byte row, and the
    // short buffer lacks a single byte.
    const Case refused[] = {
        {"narrower", Image(48, 32, 32 * 3, bytes.data(), 32 * 3 * 48, PixelFormat::BGR)},
        {"wider", Image(24, 128, 128 * 3, bytes.data(), 128 * 3 * 24, PixelFormat::BGR)},
        {"fewer rows", Image(24, 64, 64 * 3, bytes.data(), 64 * 3 * 24, PixelFormat::BGR)},
        {"buffer shorter than the rows",
         Image(48, 64, 64 * 3, bytes.data(), 64 * 3 * 48 - 1, PixelFormat::BGR)},
        {"stride shorter than a row",
         Image(48, 64, 64 * 3 - 3, bytes.data(), 64 * 3 * 48, PixelFormat::BGR)},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        Image image = c.image;
        ExpectError(video.Append(&image), ErrorType::Failed, "Could not append to H264 AVI file.");
    }
    // A frame without data is passed over; a matching one is recorded.
    Image empty(48, 64, 64 * 3, nullptr, 0, PixelFormat::BGR);
    EXPECT_EQ(video.Append(&empty), ErrorType::Ok);
    Image good(48, 64, 64 * 3, bytes.data(), 64 * 3 * 48, PixelFormat::BGR);
    // The refusals above must leave the recording usable, and the count of 1 below shows that
    // neither they nor the empty frame were recorded.
    ASSERT_EQ(video.Append(&good), ErrorType::Ok);
    ASSERT_EQ(video.Close(), ErrorType::Ok);
    EXPECT_EQ(ProbeEntries(file, "stream=nb_read_frames"), "nb_read_frames=1\n");
}

// Records into `file` while it may not grow past what the header took, so
// the frames and the trailer never reach it; true when Close says so once
// and leaves nothing open.
bool CloseFailsOnAFullFile(const std::string& file)
{
    const int descriptors = OpenDescriptors();
    Quilvex2Video video;
    H264Option option = Option(64, 48);
    if (video.Open(file.c_str(), &option) != ErrorType::Ok) {
        return false;
    }
    struct stat st;
    if (stat(file.c_str(), &st) != 0) {
        return false;
    }
    // Set after Open has written the header, so that Open succeeds and growth beyond the present
    // size fails.
    if (!LimitFileSize(static_cast<uint64_t>(st.st_size))) {
        return false;
    }
    Source frame = CameraLike(48, 64, 64 * 3, 0);
    for (int f = 0; f < 3; ++f) {
        video.Append(&frame.image);  // the encoder holds the first frames back
    }
    const Error closed = video.Close();
    // The operands run left to right: descriptors are counted before the second Close, so the
    // first must have closed the file although it failed. The second returns Ok because the error
    // has been reported.
    return closed == ErrorType::Failed &&
           std::string(closed.GetDescription()) == "Could not finish the H.264 file." &&
           OpenDescriptors() == descriptors && video.Close() == ErrorType::Ok;
}

TEST_F(VideoTest, H264CloseReportsAContainerThatCouldNotBeFinished)
{
    // In a child process: the file size limit is the process's.
    EXPECT_EXIT(std::exit(CloseFailsOnAFullFile(dir_ + "/full.mp4") ? 0 : 1),
                ::testing::ExitedWithCode(0), "");
}

// Records small frames at a low bit rate into `file`, which may grow only a
// little past what Open wrote: far less than the container would buffer.
// True when an Append fails once the encoder's output meets the full disk,
// every later one fails the same way, and Close reports it.
bool AppendFailsOnceTheDiskIsFull(const std::string& file)
{
    Quilvex2Video video;
    // The 60 frames below last 4 seconds, which at 10,000 bits per second is about 5,000 bytes,
    // well over the 2,000 allowed beyond the header.
    H264Option option = Option(64, 48, 15.0f, 10000);
    struct stat st;
    if (video.Open(file.c_str(), &option) != ErrorType::Ok || stat(file.c_str(), &st) != 0 ||
        !LimitFileSize(static_cast<uint64_t>(st.st_size) + 2000)) {
        return false;
    }
    Error first;
    for (int f = 0; f < 60; ++f) {
        Source frame = CameraLike(48, 64, 64 * 3, f);
        const Error appended = video.Append(&frame.image);
        // A default Error is Undefined and stands for no failure yet. After the first failure, an
        // Append that succeeds or fails with another text has a different description and ends the
        // check.
        if (first == ErrorType::Undefined) {
            first = appended != ErrorType::Ok ? appended : first;
        } else if (std::string(appended.GetDescription()) != first.GetDescription()) {
            return false;
        }
    }
    const Error closed = video.Close();
    // Close has to repeat the append error, not the message about finishing the file, so the first
    // cause is not hidden.
    return first == ErrorType::Failed &&
           std::string(first.GetDescription()) == "Could not append to H264 AVI file." &&
           std::string(closed.GetDescription()) == first.GetDescription();
}

TEST_F(VideoTest, H264AppendFailsOnceItsOutputMeetsAFullDisk)
{
    EXPECT_EXIT(std::exit(AppendFailsOnceTheDiskIsFull(dir_ + "/full.mp4") ? 0 : 1),
                ::testing::ExitedWithCode(0), "");
}

TEST_F(VideoTest, H264ThreadsStopWithTheirRecording)
{
    // The encoder's own, the conversion's helpers and the encoding thread.
    ExpectThreadsEndWithTheirRecording(dir_, Option(256, 256), 256, 256, ".mp4");
}

TEST(VideoEncoder, RefusesMissingArguments)
{
    VideoEncoderConfig config{};
    // Non-null to begin with, so finding null after the failed calls shows that the pointer was
    // cleared and did not merely start that way.
    VideoEncoderState* state = reinterpret_cast<VideoEncoderState*>(&config);
    EXPECT_EQ(QV2CreateVideoEncoder(nullptr, &config), -22);
    EXPECT_EQ(QV2CreateVideoEncoder(&state, nullptr), -22);
    EXPECT_EQ(state, nullptr);
    EXPECT_EQ(QV2CreateVideoEncoder(&state, &config), -22);  // all zero
    EXPECT_EQ(state, nullptr);
    const unsigned char data[3] = {};
    EXPECT_EQ(QV2WriteFrame(nullptr, data), -22);
    // The state is null by now, so both calls have nothing to destroy and still succeed; cleanup
    // needs no check of whether creation worked.
    EXPECT_EQ(QV2DestroyVideoEncoder(&state), 0);
    EXPECT_EQ(QV2DestroyVideoEncoder(nullptr), 0);
}

}  // namespace
}  // namespace Quilvex2
