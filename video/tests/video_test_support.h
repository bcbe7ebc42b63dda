// What the recorder's tests share: the independent readers (FFmpeg's ffprobe
// and ffmpeg, libjpeg's djpeg) run as programs, a scratch directory and
// source images of their own buffer.
#pragma once

#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/testing/thread_count.h"
#include "quilvex2/image.h"
#include "quilvex2/video.h"

namespace Quilvex2 {
namespace video_test {

inline std::string RunCapture(const std::string& command)
{
    std::string out;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        out.append(buffer, n);
    }
    pclose(pipe);
    return out;
}

// What ffprobe prints of the first video stream for `entries`.
inline std::string ProbeEntries(const std::string& file, const std::string& entries,
                                bool countFrames = true)
{
    return RunCapture(std::string(QV2_FFPROBE) + " -v error -select_streams v:0 " +
                      (countFrames ? "-count_frames " : "") + "-show_entries " + entries +
                      " -of default=nw=1 '" + file + "'");
}

// What ffprobe sees of the first video stream after counting its frames.
inline std::string Probe(const std::string& file)
{
    return ProbeEntries(file, "stream=width,height,nb_read_frames,r_frame_rate");
}

// Every frame decoded by ffmpeg as packed BGR, top row first.
inline std::string Decode(const std::string& file)
{
    return RunCapture(std::string(QV2_FFMPEG) + " -v error -i '" + file +
                      "' -f rawvideo -pix_fmt bgr24 -");
}

inline std::vector<unsigned char> ReadAll(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

// FNV-1a of a file's bytes: a recording compared, byte for byte, with one
// of the same frames made by an earlier writer.
inline uint64_t Fingerprint(const std::string& file)
{
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char byte : ReadAll(file)) {
        hash = (hash ^ byte) * 1099511628211ull;
    }
    return hash;
}

inline uint32_t Dword(const std::vector<unsigned char>& bytes, size_t at)
{
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | uint32_t{bytes[at + 3]} << 24;
}

inline std::string FourCc(const std::vector<unsigned char>& bytes, size_t at)
{
    return std::string(bytes.begin() + at, bytes.begin() + at + 4);
}

inline bool Exists(const std::string& file)
{
    struct stat st;
    return stat(file.c_str(), &st) == 0;
}

// The descriptors this process holds open: a failed open must leave none behind.
inline int OpenDescriptors()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) {
            ++count;
        }
        closedir(dir);
    }
    return count;
}

// Lets this process's files grow to `bytes` and no further, like a disk
// that fills up there: a write past the limit fails with EFBIG instead of
// ending the process. For child processes: the limit is the process's.
inline bool LimitFileSize(uint64_t bytes)
{
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0) {
        return false;
    }
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    return setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

// Peak signal-to-noise ratio of two equally long 8-bit sample strings.
inline double Psnr(const std::string& a, const std::string& b)
{
    if (a.size() != b.size() || a.empty()) {
        return 0.0;
    }
    double sum = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d =
            double(static_cast<unsigned char>(a[i])) - static_cast<unsigned char>(b[i]);
        sum += d * d;
    }
    if (sum == 0.0) {
        return 99.0;
    }
    return 10.0 * std::log10(255.0 * 255.0 / (sum / double(a.size())));
}

class VideoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qv2_video_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string dir_;
};

// A source image of its own buffer, filled with a pattern that differs per frame.
struct Source {
    Source(unsigned rows, unsigned cols, unsigned stride, PixelFormat format, int seed)
        : bytes(size_t{rows} * stride), image(rows, cols, stride, nullptr, 0, format)
    {
        for (size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<unsigned char>(i * 7 + seed * 31 + i / stride);
        }
        Wrap(rows, cols, stride, format);
    }
    void Wrap(unsigned rows, unsigned cols, unsigned stride, PixelFormat format)
    {
        image =
            Image(rows, cols, stride, bytes.data(), static_cast<unsigned>(bytes.size()), format);
    }
    std::vector<unsigned char> bytes;
    Image image;
};

// A BGR picture like a camera's: smooth shading, a few hard edges, mild
// sensor noise, moved by `seed`; the bytes past each row's pixels are 0xEE.
inline Source CameraLike(unsigned rows, unsigned cols, unsigned stride, int seed)
{
    Source s(rows, cols, stride, PixelFormat::BGR, 0);
    uint32_t noise = 12345u + static_cast<uint32_t>(seed);
    for (unsigned r = 0; r < rows; ++r) {
        for (unsigned b = 0; b < stride; ++b) {
            unsigned char& at = s.bytes[size_t{r} * stride + b];
            if (b >= cols * 3) {
                at = 0xEE;
                continue;
            }
            const unsigned c = b / 3 + static_cast<unsigned>(seed) * 2;
            const unsigned channel = b % 3;
            noise = noise * 1103515245u + 12345u;
            double v = 60.0 + 120.0 * (0.5 + 0.5 * std::sin((c + r * 0.7) / 23.0 + channel));
            if ((c / 40 + r / 30) % 5 == 0) {
                v = 220.0 - channel * 40.0;  // a bright patch with hard edges
            }
            v += static_cast<int>((noise >> 16) % 7) - 3;
            at = static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    }
    return s;
}

// The frame's pixels as packed rows, the way a decoder hands them back.
inline std::string PackedRows(const Source& source, unsigned rows, unsigned rowBytes,
                              unsigned stride)
{
    std::string out;
    for (unsigned r = 0; r < rows; ++r) {
        out.append(reinterpret_cast<const char*>(&source.bytes[size_t{r} * stride]), rowBytes);
    }
    return out;
}

// Records three rows x cols frames into each of three recordings in `dir`
// with `option`, each ended another way: by Close, by the Open of the next
// recording, by the end of the recorder. Each recording must run threads of
// its own, leave none running and no descriptor open, and hold its frames
// in its file, the name given to Open followed by `suffix`.
template <typename Option>
void ExpectThreadsEndWithTheirRecording(const std::string& dir, Option option, unsigned rows,
                                        unsigned cols, const char* suffix)
{
    // Images keep the converter's own workers while one exists.
    Source frame = CameraLike(rows, cols, cols * 3, 0);
    const int threads = Testing::BaselineThreadCount();
    const int descriptors = Testing::DescriptorCount();
    const std::string names[] = {dir + "/closed", dir + "/reopened", dir + "/deleted"};
    {
        Quilvex2Video video;
        for (const std::string& name : names) {
            SCOPED_TRACE(name);
            ASSERT_EQ(video.Open(name.c_str(), &option), ErrorType::Ok);
            for (int f = 0; f < 3; ++f) {
                ASSERT_EQ(video.Append(&frame.image), ErrorType::Ok);
            }
            EXPECT_GT(Testing::ThreadCount(), threads) << "no thread of the recording's own";
            if (name == names[0]) {
                ASSERT_EQ(video.Close(), ErrorType::Ok);
                EXPECT_TRUE(Testing::WaitForCounts(threads, descriptors));
            }
        }
    }
    EXPECT_TRUE(Testing::WaitForCounts(threads, descriptors));
    for (const std::string& name : names) {
        EXPECT_EQ(ProbeEntries(name + suffix, "stream=nb_read_frames"), "nb_read_frames=3\n")
            << name;
    }
}

// For a child process: records one frame into `name` with `option`, then
// lets the file grow no further, so that Close cannot write the index. True
// when Close says so, leaves no descriptor open and answers a second Close
// with success, a later Append fails, and the next recording, on a disk
// with room again, is whole.
template <typename Option> bool CloseFailsAtTheIndex(const std::string& name, Option option)
{
    const int descriptors = OpenDescriptors();
    Quilvex2Video video;
    Source frame(8, 8, 24, PixelFormat::BGR, 0);
    struct stat st;
    if (video.Open(name.c_str(), &option) != ErrorType::Ok ||
        video.Append(&frame.image) != ErrorType::Ok ||
        stat((name + "-0000.avi").c_str(), &st) != 0 ||
        !LimitFileSize(static_cast<uint64_t>(st.st_size))) {
        return false;
    }
    if (video.Close() != ErrorType::Failed || OpenDescriptors() != descriptors ||
        video.Close() != ErrorType::Ok || video.Append(&frame.image) != ErrorType::Failed ||
        !LimitFileSize(RLIM_INFINITY)) {
        return false;
    }
    const std::string next = name + "-next";
    return video.Open(next.c_str(), &option) == ErrorType::Ok &&
           video.Append(&frame.image) == ErrorType::Ok && video.Close() == ErrorType::Ok &&
           ProbeEntries(next + "-0000.avi", "stream=nb_read_frames") == "nb_read_frames=1\n";
}

}  // namespace video_test
}  // namespace Quilvex2
