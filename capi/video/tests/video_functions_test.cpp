// The video C interface: uncompressed, MJPEG and H.264 recordings made from
// qv2Image records, read back by FFmpeg's ffprobe (codec, size, frame count
// and rate); the refusals of null arguments; and the option records'
// conversion, whose reserved words reach the recorder as zeros.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capi/video/video_translate.h"
#include "quilvex2-c/image.h"
#include "quilvex2-c/video.h"
#include "quilvex2/image.h"
#include "video/tests/video_test_support.h"

namespace {

using namespace Quilvex2;
using namespace Quilvex2::video_test;

// The frames and the text expected from ffprobe are both built from these three numbers, so a
// change here reaches both sides of the comparison.
constexpr uint32_t kRows = 48;
constexpr uint32_t kCols = 64;
constexpr int kFrames = 5;

/// qv2Image records of BGR frames that differ from one another.
class Frames {
public:
    Frames()
    {
        for (int i = 0; i < kFrames; ++i) {
            qv2Image frame;
            EXPECT_EQ(qv2CreateImage(&frame), 0);
            // BGR takes three bytes a pixel, so a row is 64 * 3 = 192 bytes with no padding.
            EXPECT_EQ(qv2SetImageDimensions(&frame, kRows, kCols, kCols * 3,
                                            static_cast<uint32_t>(PixelFormat::BGR), 0),
                      0);
            for (uint32_t b = 0; b < frame.dataSize; ++b) {
                // The cast keeps the value modulo 256: byte 200 of frame 1 is 1400 + 40 + 1 =
                // 1441, stored as 161. The frame term shifts the pattern by 0, 40, 80, 120 and
                // 160, so no two of the five frames are alike.
                frame.pData[b] = static_cast<unsigned char>(b * 7 + i * 40 + b / (kCols * 3));
            }
            // The vector's copy of the record takes over the image. The local record has no
            // destructor, so the image is released once, by ~Frames.
            frames_.push_back(frame);
        }
    }
    ~Frames()
    {
        for (qv2Image& frame : frames_) {
            qv2DestroyImage(&frame);
        }
    }
    const std::vector<qv2Image>& All() const { return frames_; }

private:
    std::vector<qv2Image> frames_;
};

// GoogleTest builds a new fixture for each test, so every test gets its own recorder and its own
// set of frames.
class VideoC : public VideoTest {
protected:
    void SetUp() override
    {
        VideoTest::SetUp();
        // A fatal failure here keeps the test body from running with a null handle. TearDown still
        // runs, and destroying a null handle answers 0.
        ASSERT_EQ(qv2VideoCreate(&video_), 0);
        ASSERT_NE(video_, nullptr);
    }
    void TearDown() override
    {
        EXPECT_EQ(qv2VideoDestroy(video_), 0);
        VideoTest::TearDown();
    }

    // The ASSERT macros return from this helper only; after a failed append the calling test goes
    // on to its ffprobe comparison.
    void AppendAll()
    {
        for (const qv2Image& frame : frames_.All()) {
            ASSERT_EQ(qv2VideoAppend(video_, &frame), 0);
        }
        ASSERT_EQ(qv2VideoClose(video_), 0);
    }

    static std::string Expected(const char* codec, const char* rate)
    {
        // For "rawvideo" and "25/1" the lines are codec_name=rawvideo, width=64, height=48,
        // r_frame_rate=25/1 and nb_read_frames=5. The whole text is compared, so the order and the
        // last line break count.
        return std::string("codec_name=") + codec + "\nwidth=" + std::to_string(kCols) +
               "\nheight=" + std::to_string(kRows) + "\nr_frame_rate=" + rate +
               "\nnb_read_frames=" + std::to_string(kFrames) + "\n";
    }
    static std::string Read(const std::string& file)
    {
        return ProbeEntries(file, "stream=codec_name,width,height,r_frame_rate,nb_read_frames");
    }

    qv2VideoContext video_ = nullptr;
    Frames frames_;
};

TEST_F(VideoC, UncompressedAvi)
{
    const _qv2AVIOption option = {25.0f};
    // The AVI name is given without an ending; the recorder adds "-0000.avi", whereas the H.264
    // name is used as given.
    ASSERT_EQ(qv2VideoAVIOpen(video_, (dir_ + "/plain").c_str(), &option), 0);
    AppendAll();
    EXPECT_EQ(Read(dir_ + "/plain-0000.avi"), Expected("rawvideo", "25/1"));
}

TEST_F(VideoC, MjpegAvi)
{
    const _qv2MJPGOption option = {20.0f, 90};
    ASSERT_EQ(qv2VideoMJPGOpen(video_, (dir_ + "/motion").c_str(), &option), 0);
    AppendAll();
    EXPECT_EQ(Read(dir_ + "/motion-0000.avi"), Expected("mjpeg", "20/1"));
}

TEST_F(VideoC, H264)
{
    const _qv2H264Option option = {15.0f, kCols, kRows, 500000};
    ASSERT_EQ(qv2VideoH264Open(video_, (dir_ + "/clip.mp4").c_str(), &option), 0);
    AppendAll();
    EXPECT_EQ(Read(dir_ + "/clip.mp4"), Expected("h264", "15/1"));
}

// A width and height of 0 reach the recorder as they are: the C interface
// answers what the recorder answers for them.
TEST_F(VideoC, H264SizeZeroIsTheRecordersToJudge)
{
    H264Option direct;
    direct.width = 0;
    direct.height = 0;
    Quilvex2Video recorder;
    // The expected code is taken from the class library at run time, so this test holds whether
    // the recorder accepts a zero size or refuses it.
    const int expected =
        static_cast<int>(recorder.Open((dir_ + "/direct.mp4").c_str(), &direct).GetType());
    const _qv2H264Option option = {15.0f, 0, 0, 1000000};
    EXPECT_EQ(qv2VideoH264Open(video_, (dir_ + "/zero.mp4").c_str(), &option), expected);
}

TEST_F(VideoC, SplitSizeAndRefusals)
{
    EXPECT_EQ(qv2VideoSetMaximumSize(video_, 1), 0);
    // 7 is the number of ErrorType::InvalidParameter, which the C functions return before they
    // touch the recorder.
    EXPECT_EQ(qv2VideoSetMaximumSize(nullptr, 1), 7);
    const _qv2AVIOption avi = {15.0f};
    const _qv2MJPGOption mjpg = {15.0f, 75};
    const _qv2H264Option h264 = {15.0f, 0, 0, 1000000};
    const std::string name = dir_ + "/never";
    EXPECT_EQ(qv2VideoAVIOpen(nullptr, name.c_str(), &avi), 7);
    EXPECT_EQ(qv2VideoAVIOpen(video_, nullptr, &avi), 7);
    EXPECT_EQ(qv2VideoAVIOpen(video_, name.c_str(), nullptr), 7);
    EXPECT_EQ(qv2VideoMJPGOpen(video_, name.c_str(), nullptr), 7);
    EXPECT_EQ(qv2VideoMJPGOpen(nullptr, name.c_str(), &mjpg), 7);
    EXPECT_EQ(qv2VideoH264Open(video_, nullptr, &h264), 7);
    EXPECT_EQ(qv2VideoH264Open(nullptr, name.c_str(), &h264), 7);
    // The refused calls must not leave a file behind under the name an AVI recording would have
    // had.
    EXPECT_FALSE(Exists(name + "-0000.avi"));

    // The record itself is not null here; its null imageImpl is what gets it refused.
    qv2Image empty{};
    EXPECT_EQ(qv2VideoAppend(video_, &empty), 7);
    EXPECT_EQ(qv2VideoAppend(video_, nullptr), 7);
    EXPECT_EQ(qv2VideoAppend(nullptr, &frames_.All()[0]), 7);
    // Without an open file the recorder answers for itself.
    Quilvex2Video recorder;
    EXPECT_EQ(qv2VideoAppend(video_, &frames_.All()[0]),
              static_cast<int>(
                  recorder.Append(static_cast<Image*>(frames_.All()[0].imageImpl)).GetType()));
    // The comparison above would also pass if both recorders answered 0, so this line makes sure
    // that the append fails.
    EXPECT_NE(qv2VideoAppend(video_, &frames_.All()[0]), 0);
    EXPECT_EQ(qv2VideoClose(nullptr), 7);
    // Destroy deletes the handle, and deleting null does nothing, so null is a success here and
    // not an invalid argument.
    EXPECT_EQ(qv2VideoDestroy(nullptr), 0);
    EXPECT_EQ(qv2VideoCreate(nullptr), 7);
}

// The C records are the option's fields alone: whatever follows one in the
// caller's memory never reaches the recorder, whose reserved words stay zero.
TEST(VideoTranslate, FieldsConvertedAndReservedWordsZero)
{
    // The bytes after the option stand for the caller's memory. A conversion that copied the size
    // of the larger class record would carry their 0xFF into the reserved words.
    struct {
        _qv2H264Option option;
        unsigned char after[64];
    } h264;
    std::memset(&h264, 0xFF, sizeof(h264));
    // Set after the memset, which would otherwise overwrite the fields.
    h264.option = {24.0f, 320, 240, 2000000};
    H264Option h264Class;
    Translate().ToCpp(&h264.option, &h264Class);
    // 24, 30 and 7.5 are exact in a float, so plain equality is enough for the rates.
    EXPECT_EQ(h264Class.frameRate, 24.0f);
    EXPECT_EQ(h264Class.width, 320u);
    EXPECT_EQ(h264Class.height, 240u);
    EXPECT_EQ(h264Class.bitrate, 2000000u);

    struct {
        _qv2MJPGOption option;
        unsigned char after[64];
    } mjpg;
    std::memset(&mjpg, 0xFF, sizeof(mjpg));
    mjpg.option = {30.0f, 90};
    MJPGOption mjpgClass;
    Translate().ToCpp(&mjpg.option, &mjpgClass);
    EXPECT_EQ(mjpgClass.frameRate, 30.0f);
    EXPECT_EQ(mjpgClass.quality, 90u);

    struct {
        _qv2AVIOption option;
        unsigned char after[64];
    } avi;
    std::memset(&avi, 0xFF, sizeof(avi));
    avi.option = {7.5f};
    AVIOption aviClass;
    Translate().ToCpp(&avi.option, &aviClass);
    EXPECT_EQ(aviClass.frameRate, 7.5f);

    // ASSERT ends the test at the first word that is not zero, instead of reporting up to 256
    // failures for each record.
    for (size_t i = 0; i < 256; ++i) {
        ASSERT_EQ(h264Class.reserved[i], 0u);
        ASSERT_EQ(mjpgClass.reserved[i], 0u);
        ASSERT_EQ(aviClass.reserved[i], 0u);
    }
}

}  // namespace
