// The recorder's AVI files, read back by FFmpeg's ffprobe and ffmpeg, which
// share nothing with the writer.
#include "video/avi_writer.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/testing/vtable_slot.h"
#include "quilvex2/video.h"
#include "video/tests/video_test_support.h"

namespace Quilvex2 {
namespace {

using namespace video_test;

// 15 frames per second are stored as 66,666 microseconds per frame.
constexpr const char* kRate15 = "500000/33333";

std::string ProbeText(unsigned width, unsigned height, unsigned frames, const char* rate)
{
    return "width=" + std::to_string(width) + "\nheight=" + std::to_string(height) +
           "\nr_frame_rate=" + rate + "\nnb_read_frames=" + std::to_string(frames) + "\n";
}

// The frame as packed BGR rows, the way ffmpeg hands them back.
std::string ExpectedBgr(const Source& source, unsigned rows, unsigned cols, unsigned stride,
                        PixelFormat format)
{
    std::string out;
    for (unsigned r = 0; r < rows; ++r) {
        for (unsigned c = 0; c < cols; ++c) {
            if (format == PixelFormat::BGR) {
                out.append(reinterpret_cast<const char*>(&source.bytes[r * stride + c * 3]), 3);
            } else {
                out.append(3, static_cast<char>(source.bytes[r * stride + c]));
            }
        }
    }
    return out;
}

struct RecordCase {
    const char* name;
    unsigned rows, cols, stride;
    PixelFormat format;
};

TEST_F(VideoTest, RecordsFramesThatAnIndependentReaderReadsBackExactly)
{
    // Packed rows here are 15, 1923, 39, 24 and 21 bytes, stored in the file as 16, 1924, 40, 24
    // and 24. The fourth case is the one without padding in the file, though its source rows have
    // 4 spare bytes.
    const RecordCase cases[] = {
        {"bgr odd width, rows padded in the file", 7, 5, 15, PixelFormat::BGR},
        {"bgr with a stride longer than the row", 6, 641, 641 * 3 + 9, PixelFormat::BGR},
        {"mono8 odd width, converted", 9, 13, 13, PixelFormat::Mono8},
        {"mono8 padded stride", 4, 8, 12, PixelFormat::Mono8},
        {"raw8 without a tile, taken as grey", 5, 7, 7, PixelFormat::Raw8},
    };
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = dir_ + "/clip";
        Quilvex2Video video;
        AVIOption option;
        option.frameRate = 25.0f;
        ASSERT_EQ(video.Open((name + ".avi").c_str(), &option), ErrorType::Ok);
        std::string expected;
        constexpr int kFrames = 3;
        for (int f = 0; f < kFrames; ++f) {
            Source source(c.rows, c.cols, c.stride, c.format, f);
            ASSERT_EQ(video.Append(&source.image), ErrorType::Ok);
            expected += ExpectedBgr(source, c.rows, c.cols, c.stride, c.format);
        }
        ASSERT_EQ(video.Close(), ErrorType::Ok);

        const std::string file = name + "-0000.avi";
        const std::vector<unsigned char> bytes = ReadAll(file);
        // Stored rows are rounded up to a multiple of 4: 5 columns give (15 + 3) / 4 * 4 = 16
        // bytes, and 7 such rows make a frame of s = 112.
        const uint32_t row = (c.cols * 3 + 3) / 4 * 4;
        const uint32_t s = row * c.rows;
        // 232 bytes are fixed: 224 ahead of the first chunk and 8 for the index header. Each frame
        // adds its s bytes, 8 of chunk header and 16 of index entry. In the first case that is 232
        // + 3 * 136 = 640.
        ASSERT_EQ(bytes.size(), 232 + kFrames * (s + 24));
        EXPECT_EQ(Dword(bytes, 4), bytes.size() - 8);
        EXPECT_EQ(Dword(bytes, 32), 40000u);  // microseconds per frame
        EXPECT_EQ(Dword(bytes, 48), uint32_t{kFrames});
        EXPECT_EQ(Dword(bytes, 64), c.cols);
        EXPECT_EQ(Dword(bytes, 68), c.rows);
        EXPECT_EQ(Dword(bytes, 192), s);
        // The size of the movi list covers the four letters of its type at 220 and the chunks
        // after them: 4 + 3 * 120 = 364 in the first case.
        EXPECT_EQ(Dword(bytes, 216), 4 + kFrames * (s + 8));
        // Row padding is zero in every row, not bytes of the next row.
        for (uint32_t r = 0; r < c.rows; ++r) {
            // The first frame's rows start at 232, after the 224 header bytes and the 8-byte chunk
            // header. With 8 columns a row needs no padding and this loop has no turn.
            for (uint32_t b = c.cols * 3; b < row; ++b) {
                EXPECT_EQ(bytes[232 + r * row + b], 0) << "row " << r;
            }
        }
        // The last index entry points at the last chunk.
        const size_t index = 224 + kFrames * (s + 8);
        EXPECT_EQ(std::string(bytes.begin() + index, bytes.begin() + index + 4), "idx1");
        // Index offsets count from the movi type at 220, not from the start of the file. In the
        // first case the last entry should hold 4 + 2 * 120 = 244, and 220 + 244 = 464 is where
        // the third chunk's tag stands.
        const uint32_t lastOffset = Dword(bytes, index + 8 + (kFrames - 1) * 16 + 8);
        EXPECT_EQ(std::string(bytes.begin() + 220 + lastOffset, bytes.begin() + 224 + lastOffset),
                  "00dc");

        EXPECT_EQ(Probe(file), ProbeText(c.cols, c.rows, kFrames, "25/1"));
        EXPECT_TRUE(Decode(file) == expected);
        std::remove(file.c_str());
    }
}

TEST_F(VideoTest, SplitsAtTheLimitOnTheBytesWrittenIntoFilesValidOnTheirOwn)
{
    struct SplitCase {
        const char* name;
        PixelFormat format;
        unsigned stride;
        unsigned megabytes;
        unsigned frames;
        std::vector<unsigned> perFile;
    };
    // 640 x 480 frames take 921,600 bytes in the file whatever the source.
    const SplitCase cases[] = {
        {"bgr, one frame per megabyte", PixelFormat::BGR, 640 * 3, 1, 3, {1, 1, 1}},
        // The source is a third of the file's bytes: tested on the source, a
        // fourth frame would go into 3 MB.
        {"mono8 tested after conversion", PixelFormat::Mono8, 640, 3, 7, {3, 3, 1}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = dir_ + "/" + std::to_string(c.megabytes) + "split";
        Quilvex2Video video;
        AVIOption option;
        ASSERT_EQ(video.Open(name.c_str(), &option), ErrorType::Ok);
        // Set after Open and before the first frame, so the limit has to govern the file already
        // open. At 1 MB a second frame would make 1,843,200 bytes against 1,048,576; at 3 MB three
        // frames make 2,764,800 of 3,145,728 and a fourth would make 3,686,400.
        video.SetMaximumFileSize(c.megabytes);
        for (unsigned f = 0; f < c.frames; ++f) {
            Source source(480, 640, c.stride, c.format, static_cast<int>(f));
            ASSERT_EQ(video.Append(&source.image), ErrorType::Ok);
        }
        ASSERT_EQ(video.Close(), ErrorType::Ok);
        unsigned total = 0;
        for (size_t i = 0; i < c.perFile.size(); ++i) {
            char suffix[32];
            std::snprintf(suffix, sizeof(suffix), "-%04zu.avi", i);
            const std::string file = name + suffix;
            EXPECT_EQ(Probe(file), ProbeText(640, 480, c.perFile[i], kRate15)) << file;
            EXPECT_LE(c.perFile[i] * 921600.0 / 1048576.0, c.megabytes);
            total += c.perFile[i];
        }
        EXPECT_EQ(total, c.frames);
        char next[32];
        std::snprintf(next, sizeof(next), "-%04zu.avi", c.perFile.size());
        // One number past the last expected file: a writer that opened the next file as soon as
        // one was full, without waiting for another frame, would leave an empty one here in the
        // first case.
        EXPECT_FALSE(Exists(name + next));
    }
}

TEST_F(VideoTest, WithoutLimitSplitsBeforeTheFileWouldPassTheFormatsLimit)
{
    EXPECT_EQ(AVIWriter::kMaxAviFileBytes, 0xFFFFFFFFull);
    // A small stand-in for the 4 GiB limit: room for two 8 x 4 BGR frames of 96 bytes.
    AVIWriter writer;
    // 232 + 2 * 120 = 472 is exactly the size of a two-frame file, so a file may reach the limit
    // itself: refusing equality would put one frame in each file. A third frame would need 592.
    writer.SetFormatLimitForTesting(232 + 2 * (96 + 24));
    AVIOption option;
    const std::string name = dir_ + "/big";
    ASSERT_EQ(writer.Open(name.c_str(), &option), ErrorType::Ok);
    for (int f = 0; f < 5; ++f) {
        Source source(4, 8, 24, PixelFormat::BGR, f);
        ASSERT_EQ(writer.Append(&source.image), ErrorType::Ok);
    }
    ASSERT_EQ(writer.Close(), ErrorType::Ok);
    const unsigned perFile[] = {2, 2, 1};
    for (int i = 0; i < 3; ++i) {
        const std::string file = name + "-000" + std::to_string(i) + ".avi";
        EXPECT_EQ(ReadAll(file).size(), 232 + perFile[i] * (96 + 24));
        EXPECT_EQ(Probe(file), ProbeText(8, 4, perFile[i], kRate15));
    }
    EXPECT_FALSE(Exists(name + "-0003.avi"));
}

TEST_F(VideoTest, UncompressedFilesKeepTheirBytes)
{
    // Rows of 641 pixels take a byte of padding each, more rows than one
    // vectored write takes, a source stride with bytes past the pixels, a
    // Mono8 frame converted on the way, files split after two frames. The
    // fingerprints are of the files an earlier writer made of these frames.
    constexpr unsigned kRows = 600, kCols = 641;
    constexpr uint64_t kFrameBytes = 1924 * kRows;
    AVIWriter writer;
    // The 100 spare bytes are far less than the 1,154,424 a frame adds, so a file still takes at
    // most two frames, but the limit no longer falls exactly on a file's end.
    writer.SetFormatLimitForTesting(232 + 2 * (kFrameBytes + 24) + 100);
    AVIOption option;
    option.frameRate = 24.0f;
    const std::string name = dir_ + "/same";
    ASSERT_EQ(writer.Open(name.c_str(), &option), ErrorType::Ok);
    for (int f = 0; f < 5; ++f) {
        Source frame = f == 3 ? Source(kRows, kCols, kCols + 7, PixelFormat::Mono8, f)
                              : Source(kRows, kCols, kCols * 3 + 5, PixelFormat::BGR, f);
        ASSERT_EQ(writer.Append(&frame.image), ErrorType::Ok);
    }
    ASSERT_EQ(writer.Close(), ErrorType::Ok);
    const uint64_t fingerprints[] = {12635201626972543156ull, 13306709371745735660ull,
                                     5207348322638650848ull};
    for (int i = 0; i < 3; ++i) {
        const std::string file = name + "-000" + std::to_string(i) + ".avi";
        EXPECT_EQ(Fingerprint(file), fingerprints[i]) << file;
    }
    EXPECT_FALSE(Exists(name + "-0003.avi"));
}

TEST_F(VideoTest, TakesTheExtensionFromTheLastPathComponentOnly)
{
    struct NameCase {
        const char* given;
        const char* base;
        bool removed;
    };
    // Just the last extension goes, so clip.x.avi keeps its .x. A dot in a directory name is no
    // extension, and the backslash counts as a separator as well as the slash.
    const NameCase cases[] = {
        {"clip.avi", "clip", true},
        {"clip", "clip", false},
        {"rec.d/clip", "rec.d/clip", false},
        {"rec.d/clip.x.avi", "rec.d/clip.x", true},
        {"dir.x\\clip", "dir.x\\clip", false},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.given);
        AVIWriter writer;
        EXPECT_EQ(writer.RemoveFileExtension(c.given), c.removed);
        EXPECT_EQ(writer.BaseName(), c.base);
    }
    // Open does not make directories, as the error table below shows for missing/e, so this one
    // must exist first. Cutting at the directory's dot would have put rec-0000.avi beside it.
    ASSERT_EQ(mkdir((dir_ + "/rec.d").c_str(), 0755), 0);
    Quilvex2Video video;
    AVIOption option;
    ASSERT_EQ(video.Open((dir_ + "/rec.d/clip").c_str(), &option), ErrorType::Ok);
    ASSERT_EQ(video.Close(), ErrorType::Ok);
    EXPECT_TRUE(Exists(dir_ + "/rec.d/clip-0000.avi"));
}

// Pins the text along with the type, since Failed alone stands for several different errors in the
// table below.
void ExpectError(const Error& error, ErrorType type, const char* text)
{
    EXPECT_EQ(error.GetType(), type);
    EXPECT_STREQ(error.GetDescription(), text);
}

TEST_F(VideoTest, AnswersItsErrorTable)
{
    const std::string name = dir_ + "/e.avi";
    Source frame(4, 4, 12, PixelFormat::BGR, 0);
    Quilvex2Video video;
    AVIOption avi;

    EXPECT_EQ(video.Close(), ErrorType::Ok);  // never opened: no file
    EXPECT_FALSE(Exists(dir_ + "/e-0000.avi"));
    // The text is the same as the recorder's own answer without a writer, but that one has the
    // type InitFailed; Failed shows that the writer answered.
    ExpectError(video.Append(&frame.image), ErrorType::Failed,
                "AVI file has not been initialized.");
    ExpectError(video.Open(name.c_str(), static_cast<AVIOption*>(nullptr)), ErrorType::Failed,
                "AVIOptions not specified.");
    ExpectError(video.Open(name.c_str(), static_cast<MJPGOption*>(nullptr)), ErrorType::Failed,
                "MJPGOptions not specified.");
    ExpectError(video.Open(name.c_str(), static_cast<H264Option*>(nullptr)), ErrorType::Failed,
                "H264Options not specified.");
    EXPECT_EQ(video.Open(nullptr, &avi), ErrorType::InvalidParameter);
    EXPECT_EQ(video.Open(std::string(1024, 'a').c_str(), &avi), ErrorType::InvalidParameter);
    ExpectError(video.Open((dir_ + "/missing/e").c_str(), &avi), ErrorType::Failed,
                "Could not open AVI file.");
    EXPECT_FALSE(Exists(dir_ + "/e-0000.avi"));

    // The rate is stored as whole microseconds per frame in 32 bits: 2e6 would give half a
    // microsecond, cut to 0, and 1e-5 gives 100,000,000,000, past 4,294,967,295. NAN compares
    // false with every number, so a check such as rate <= 0 would let it through.
    for (float rate : {0.0f, -15.0f, NAN, INFINITY, 2e6f, 1e-5f}) {
        SCOPED_TRACE(rate);
        AVIOption bad;
        bad.frameRate = rate;
        EXPECT_EQ(video.Open(name.c_str(), &bad), ErrorType::InvalidParameter);
    }
    EXPECT_FALSE(Exists(dir_ + "/e-0000.avi"));

    ASSERT_EQ(video.Open(name.c_str(), &avi), ErrorType::Ok);
    // Refused frames leave the recording open: the good frame after them is still taken.
    EXPECT_EQ(video.Append(nullptr), ErrorType::InvalidParameter);
    Image empty;
    ExpectError(video.Append(&empty), ErrorType::ImageConversionFailed, "Failed to convert image.");
    ASSERT_EQ(video.Append(&frame.image), ErrorType::Ok);
    // Five rows against the four of the first accepted frame, which sets the size for the
    // recording.
    Source other(5, 4, 12, PixelFormat::BGR, 1);
    ExpectError(video.Append(&other.image), ErrorType::Failed,
                "Could not append image with different dimensions.");
    ASSERT_EQ(video.Close(), ErrorType::Ok);
    EXPECT_EQ(video.Close(), ErrorType::Ok);  // closing twice
    ExpectError(video.Append(&frame.image), ErrorType::Failed,
                "AVI file has not been initialized.");
    EXPECT_EQ(Probe(dir_ + "/e-0000.avi"), ProbeText(4, 4, 1, kRate15));
}

TEST_F(VideoTest, RefusesARowLongerThanTheImagesBuffer)
{
    // The stride claims less than a row of pixels: reading R bytes per row
    // would run off the buffer.
    std::vector<unsigned char> bytes(4 * 6);
    // A BGR row of 4 pixels needs 12 bytes, but the stride says 6. The 24 bytes match 4 * 6, so a
    // check of stride times rows alone would pass, while the last row, starting at 18, would end
    // at 30.
    Image lying(4, 4, 6, bytes.data(), static_cast<unsigned>(bytes.size()), PixelFormat::BGR);
    Quilvex2Video video;
    AVIOption avi;
    ASSERT_EQ(video.Open((dir_ + "/l").c_str(), &avi), ErrorType::Ok);
    EXPECT_NE(video.Append(&lying), ErrorType::Ok);
}

TEST_F(VideoTest, AFailedWriteIsReportedWhereItHappens)
{
    // A link to a device that takes no bytes: the header written by Open
    // already fails, and nothing is left open.
    ASSERT_EQ(symlink("/dev/full", (dir_ + "/full-0000.avi").c_str()), 0);
    Quilvex2Video video;
    AVIOption avi;
    // Open turns the name into full-0000.avi and so follows the link. Opening /dev/full succeeds
    // and writing to it fails for lack of space, hence the header error and not the one for a file
    // that could not be opened.
    ExpectError(video.Open((dir_ + "/full").c_str(), &avi), ErrorType::Failed,
                "Could not write AVI file header.");
    Source frame(2, 2, 6, PixelFormat::BGR, 0);
    ExpectError(video.Append(&frame.image), ErrorType::Failed,
                "AVI file has not been initialized.");
    // After a failed Open the recorder is back in the unopened state, so Close has nothing to
    // write and returns Ok.
    EXPECT_EQ(video.Close(), ErrorType::Ok);

    // In a child process, whose file size limit is its own: the index
    // written by Close does not fit.
    EXPECT_EXIT(std::exit(CloseFailsAtTheIndex(dir_ + "/limit", AVIOption()) ? 0 : 1),
                ::testing::ExitedWithCode(0), "");
}

TEST_F(VideoTest, DeletingTheRecorderFinishesTheFile)
{
    {
        // The inner block ends the recorder's life before the file is probed. Close is not called,
        // so whatever it would still have written has to come from the destructor.
        Quilvex2Video video;
        AVIOption avi;
        ASSERT_EQ(video.Open((dir_ + "/d").c_str(), &avi), ErrorType::Ok);
        Source frame(3, 3, 9, PixelFormat::BGR, 0);
        ASSERT_EQ(video.Append(&frame.image), ErrorType::Ok);
        ASSERT_EQ(video.Append(&frame.image), ErrorType::Ok);
    }
    EXPECT_EQ(Probe(dir_ + "/d-0000.avi"), ProbeText(3, 3, 2, kRate15));
}

TEST(Quilvex2Video, VirtualSlotOrderIsFixed)
{
    using V = Quilvex2Video;
    using test_support::VirtualSlot;
    // Slots 0 and 1 are the two destructors.
    EXPECT_EQ(VirtualSlot(static_cast<Error (V::*)(const char*, AVIOption*)>(&V::Open)), 2);
    // The casts choose among the three overloads of Open. Callers compiled against the class call
    // by slot number, so a virtual added or moved ahead of these would send their calls to another
    // method.
    EXPECT_EQ(VirtualSlot(static_cast<Error (V::*)(const char*, MJPGOption*)>(&V::Open)), 3);
    EXPECT_EQ(VirtualSlot(static_cast<Error (V::*)(const char*, H264Option*)>(&V::Open)), 4);
    EXPECT_EQ(VirtualSlot(&V::Append), 5);
    EXPECT_EQ(VirtualSlot(&V::Close), 6);
    EXPECT_EQ(VirtualSlot(&V::SetMaximumFileSize), 7);
}

}  // namespace
}  // namespace Quilvex2
