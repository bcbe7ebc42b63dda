// Recordings onto a disk that fills up: a recording whose Close succeeds
// holds every frame its Appends accepted, counted by ffprobe; otherwise an
// Append or the Close failed, and after the first failed Append every later
// one fails the same way without writing. Each recording runs in a child
// process, since the disk's limit is the process's (a file size limit) or
// lives in a mount namespace of its own (a small tmpfs).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "video/avi_writer.h"
#include "video/tests/video_test_support.h"

namespace Quilvex2 {
namespace {

using namespace video_test;

enum class Format { Uncompressed, Mjpeg, H264 };
enum class Disk { Unlimited, FileSizeLimit, Tmpfs };

constexpr unsigned kHeight = 8;

struct FillCase {
    Format format;
    unsigned width;
    unsigned frames;
    uint64_t splitAt;  // the writer's limit on a file, 0 for none
    Disk disk;
    uint64_t diskBytes;
    // MJPEG frames go to the workers however small: each is written only by
    // a later Append or by Close.
    bool pooled = false;
};

std::string Describe(const FillCase& c)
{
    const char* format = c.format == Format::Uncompressed ? "uncompressed"
                         : c.format == Format::Mjpeg      ? "mjpeg"
                                                          : "h264";
    const char* disk = c.disk == Disk::Tmpfs ? "tmpfs" : "file size limit";
    return std::string(format) + " " + std::to_string(c.width) + "x" + std::to_string(kHeight) +
           ", " + std::to_string(c.frames) + " frames" +
           (c.splitAt != 0 ? ", split at " + std::to_string(c.splitAt) : "") +
           (c.pooled ? ", through the workers" : "") + ", " + disk + " of " +
           std::to_string(c.diskBytes) + " bytes";
}

// What a child saw; plain bytes, so that it crosses a pipe as it is.
struct Outcome {
    bool ran;  // the child reported back
    unsigned accepted;
    unsigned refused;
    bool closed;          // Close returned success
    char failure[128];    // the first failed Append's description
    char closeText[128];  // Close's description
    char broken[256];     // the first rule the recording broke, empty when none
};

// The files of `dir`, sorted, with the bytes of each.
std::vector<std::pair<std::string, uint64_t>> Files(const std::string& dir)
{
    std::vector<std::pair<std::string, uint64_t>> files;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            struct stat st;
            if (e->d_name[0] != '.' && stat((dir + "/" + e->d_name).c_str(), &st) == 0) {
                files.emplace_back(e->d_name, static_cast<uint64_t>(st.st_size));
            }
        }
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    return files;
}

uint64_t Bytes(const std::vector<std::pair<std::string, uint64_t>>& files)
{
    uint64_t bytes = 0;
    for (const auto& file : files) {
        bytes += file.second;
    }
    return bytes;
}

Source Frame(const FillCase& c, int seed)
{
    // The camera-like noise makes the compressed frames differ in size.
    return c.format == Format::Uncompressed
               ? Source(kHeight, c.width, c.width * 3, PixelFormat::BGR, seed)
               : CameraLike(kHeight, c.width, c.width * 3, seed);
}

Error OpenCase(AVIWriter& writer, const FillCase& c, const std::string& name)
{
    if (c.splitAt != 0) {
        writer.SetFormatLimitForTesting(c.splitAt);
    }
    if (c.pooled) {
        writer.SetJpegPoolPixelsForTesting(0);
    }
    AVIOption avi;
    MJPGOption mjpg;
    H264Option h264;
    h264.width = c.width;
    h264.height = kHeight;
    switch (c.format) {
    case Format::Uncompressed:
        return writer.Open(name.c_str(), &avi);
    case Format::Mjpeg:
        return writer.Open(name.c_str(), &mjpg);
    case Format::H264:
        break;
    }
    return writer.Open((name + ".mp4").c_str(), &h264);
}

// Records the case into `dir`, whose disk is already limited, and checks
// the rules that hold while it records.
void Record(const FillCase& c, const std::string& dir, Outcome& out)
{
    AVIWriter writer;
    const Error opened = OpenCase(writer, c, dir + "/clip");
    if (opened != ErrorType::Ok) {
        // Only a disk too small for the header may refuse the recording.
        if (c.diskBytes >= 1000) {
            std::snprintf(out.broken, sizeof(out.broken), "Open failed: %s",
                          opened.GetDescription());
        }
        return;
    }
    Error first;
    for (unsigned f = 0; f < c.frames && out.broken[0] == 0; ++f) {
        Source frame = Frame(c, static_cast<int>(f));
        const auto before = Files(dir);
        const Error appended = writer.Append(&frame.image);
        if (appended == ErrorType::Ok) {
            ++out.accepted;
            if (out.refused > 0) {
                std::snprintf(out.broken, sizeof(out.broken),
                              "frame %u accepted after a failed Append", f);
            } else if (c.format != Format::H264 && !c.pooled &&
                       Bytes(Files(dir)) <= Bytes(before)) {
                // An H.264 encoder, or the MJPEG workers, may hold frames
                // back; any other AVI frame is written at once.
                std::snprintf(out.broken, sizeof(out.broken),
                              "frame %u accepted, yet none of it reached the file", f);
            }
        } else if (++out.refused == 1) {
            first = appended;
            std::snprintf(out.failure, sizeof(out.failure), "%s", appended.GetDescription());
        } else if (appended.GetType() != first.GetType() ||
                   std::strcmp(appended.GetDescription(), first.GetDescription()) != 0) {
            std::snprintf(out.broken, sizeof(out.broken),
                          "frame %u refused with \"%s\" after \"%s\"", f, appended.GetDescription(),
                          first.GetDescription());
        } else if (Files(dir) != before) {
            std::snprintf(out.broken, sizeof(out.broken), "frame %u refused, yet written", f);
        }
    }
    const Error closed = writer.Close();
    out.closed = closed == ErrorType::Ok;
    std::snprintf(out.closeText, sizeof(out.closeText), "%s", closed.GetDescription());
    if (out.refused > 0 && out.broken[0] == 0 &&
        std::strcmp(closed.GetDescription(), first.GetDescription()) != 0) {
        std::snprintf(out.broken, sizeof(out.broken), "Close said \"%s\" after \"%s\"",
                      closed.GetDescription(), first.GetDescription());
    }
}

// Mounts a tmpfs of `bytes` over `dir` in a mount namespace of this
// process's own; false, with errno set, where that is not allowed.
bool MountTmpfs(const std::string& dir, uint64_t bytes)
{
    const std::string size = "size=" + std::to_string(bytes);
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", dir.c_str(), "tmpfs", 0, size.c_str()) == 0;
}

// Whether a child process may mount a small tmpfs in a namespace of its own
// (root, or the capability to administer the system).
bool TmpfsCanBeMounted(const std::string& dir)
{
    if (mkdir(dir.c_str(), 0755) != 0) {
        return false;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(MountTmpfs(dir, 4096) ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// In the child: limits the disk of `dir`, records, and leaves the files
// where the parent sees them, in `kept`.
void RecordOnDisk(const FillCase& c, const std::string& dir, const std::string& kept, Outcome& out)
{
    if (c.disk == Disk::FileSizeLimit && !LimitFileSize(c.diskBytes)) {
        std::snprintf(out.broken, sizeof(out.broken), "no file size limit");
        return;
    }
    if (c.disk != Disk::Tmpfs) {
        Record(c, dir, out);
        return;
    }
    if (!MountTmpfs(dir, c.diskBytes)) {
        std::snprintf(out.broken, sizeof(out.broken), "no tmpfs: %s", std::strerror(errno));
        return;
    }
    Record(c, dir, out);
    // The tmpfs ends with this process: its files are copied out.
    for (const auto& file : Files(dir)) {
        std::ifstream from(dir + "/" + file.first, std::ios::binary);
        std::ofstream(kept + "/" + file.first, std::ios::binary) << from.rdbuf();
    }
}

struct Child {
    pid_t pid;
    int pipe;
};

// Starts the case in a child process whose output goes to `dir`.log.
Child Start(const FillCase& c, const std::string& dir, const std::string& kept)
{
    int ends[2];
    if (mkdir(dir.c_str(), 0755) != 0 || (kept != dir && mkdir(kept.c_str(), 0755) != 0) ||
        pipe(ends) != 0) {
        return {-1, -1};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(ends[0]);
        const int log = open((dir + ".log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
        Outcome seen{};
        RecordOnDisk(c, dir, kept, seen);
        seen.ran = true;
        const bool sent = write(ends[1], &seen, sizeof(seen)) == sizeof(seen);
        _exit(sent ? 0 : 1);
    }
    close(ends[1]);
    return {pid, ends[0]};
}

Outcome Finish(const Child& child)
{
    Outcome out{};
    if (child.pid <= 0) {
        return out;
    }
    const bool received = read(child.pipe, &out, sizeof(out)) == sizeof(out);
    close(child.pipe);
    int status = 0;
    const bool exited = waitpid(child.pid, &status, 0) == child.pid && WIFEXITED(status) &&
                        WEXITSTATUS(status) == 0;
    out.ran = out.ran && received && exited;
    return out;
}

// Runs the commands several at a time, since each probe takes a while to
// start, and returns what each printed.
std::vector<std::string> RunAll(const std::vector<std::string>& commands)
{
    constexpr size_t kAtOnce = 4;
    std::vector<std::string> out(commands.size());
    for (size_t start = 0; start < commands.size(); start += kAtOnce) {
        const size_t end = std::min(commands.size(), start + kAtOnce);
        std::vector<std::FILE*> pipes;
        for (size_t i = start; i < end; ++i) {
            pipes.push_back(popen(commands[i].c_str(), "r"));
        }
        for (size_t i = start; i < end; ++i) {
            if (std::FILE* pipe = pipes[i - start]) {
                char buffer[4096];
                size_t n;
                while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
                    out[i].append(buffer, n);
                }
                pclose(pipe);
            }
        }
    }
    return out;
}

// The frames ffprobe counts in each directory: its files are read as one
// stream, in the order of their names, as a player of split files would.
std::vector<int> FramesRead(const std::vector<std::string>& dirs)
{
    std::vector<std::string> commands;
    for (const std::string& dir : dirs) {
        std::ofstream list(dir + ".list");
        for (const auto& file : Files(dir)) {
            list << "file '" << dir << "/" << file.first << "'\n";
        }
        commands.push_back(std::string(QV2_FFPROBE) + " -v error -f concat -safe 0 -i '" + dir +
                           ".list' -select_streams v:0 -count_frames"
                           " -show_entries stream=nb_read_frames -of default=nw=1");
    }
    std::vector<int> frames;
    for (const std::string& printed : RunAll(commands)) {
        frames.push_back(printed.rfind("nb_read_frames=", 0) == 0 ? std::atoi(printed.c_str() + 15)
                                                                  : -1);
    }
    return frames;
}

// Frame widths and counts of each format; the AVI forms also with files
// split every few frames, so that the switch to the next file meets the
// full disk too.
std::vector<FillCase> Recordings(const std::vector<unsigned>& widths,
                                 const std::vector<unsigned>& frameCounts, bool split)
{
    std::vector<FillCase> cases;
    for (Format format : {Format::Uncompressed, Format::Mjpeg, Format::H264}) {
        for (unsigned width : widths) {
            for (unsigned frames : frameCounts) {
                cases.push_back({format, width, frames, 0, Disk::Unlimited, 0});
                if (!split || frames == 1 || format == Format::H264) {
                    continue;
                }
                const uint64_t chunk = 8 + (width * 3 + 3) / 4 * 4 * kHeight;
                cases.push_back({format, width, frames,
                                 format == Format::Uncompressed
                                     ? 232 + 3 * (chunk + 16)
                                     : MRXJPEGEncoder::MaxEncodedSize(width, kHeight, 3) + 512,
                                 Disk::Unlimited, 0});
            }
        }
    }
    return cases;
}

class FillingDiskTest : public VideoTest {
protected:
    // Runs the cases, several at a time, each in a directory of its own.
    std::vector<Outcome> Run(const std::vector<FillCase>& cases, const std::string& prefix,
                             std::vector<std::string>& kept)
    {
        constexpr size_t kAtOnce = 4;
        std::vector<Outcome> outcomes;
        for (size_t start = 0; start < cases.size(); start += kAtOnce) {
            std::vector<Child> children;
            for (size_t i = start; i < std::min(cases.size(), start + kAtOnce); ++i) {
                const std::string dir = dir_ + "/" + prefix + std::to_string(i);
                kept.push_back(cases[i].disk == Disk::Tmpfs ? dir + ".kept" : dir);
                children.push_back(Start(cases[i], dir, kept.back()));
            }
            for (const Child& child : children) {
                outcomes.push_back(Finish(child));
            }
        }
        return outcomes;
    }

    // Records each recording on a free disk, then again at file size
    // limits where its largest file just fits, ends in its index or
    // trailer, or fills halfway; and at one that takes the header alone.
    void CheckAtFileSizeLimits(const std::vector<FillCase>& recordings, const std::string& prefix)
    {
        std::vector<std::string> kept;
        const std::vector<Outcome> unlimited = Run(recordings, prefix + "free", kept);
        std::vector<FillCase> cases;
        for (size_t i = 0; i < recordings.size(); ++i) {
            ASSERT_TRUE(unlimited[i].ran && unlimited[i].closed) << Describe(recordings[i]);
            uint64_t largest = 0;
            for (const auto& file : Files(kept[i])) {
                largest = std::max(largest, file.second);
            }
            std::vector<uint64_t> limits = {largest, largest - 1, largest - 24, largest / 2, 300};
            std::sort(limits.begin(), limits.end());
            limits.erase(std::unique(limits.begin(), limits.end()), limits.end());
            for (uint64_t limit : limits) {
                FillCase c = recordings[i];
                c.disk = Disk::FileSizeLimit;
                c.diskBytes = limit;
                cases.push_back(c);
            }
        }
        Check(cases, prefix);
    }

    void Check(const std::vector<FillCase>& cases, const std::string& prefix)
    {
        std::vector<std::string> kept;
        auto t0 = std::chrono::steady_clock::now();
        const std::vector<Outcome> outcomes = Run(cases, prefix, kept);
        auto t1 = std::chrono::steady_clock::now();
        std::vector<std::string> closed;
        for (size_t i = 0; i < cases.size(); ++i) {
            if (outcomes[i].closed) {
                closed.push_back(kept[i]);
            }
        }
        const std::vector<int> frames = FramesRead(closed);
        auto t2 = std::chrono::steady_clock::now();
        fprintf(stderr, "TIMING cases %zu record %lld ms, %zu probes %lld ms\n", cases.size(),
                (long long)std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count(),
                closed.size(),
                (long long)std::chrono::duration_cast<std::chrono::milliseconds>(t2 - t1).count());
        unsigned whole = 0;
        unsigned failed = 0;
        for (size_t i = 0, k = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(Describe(cases[i]));
            const Outcome& out = outcomes[i];
            ASSERT_TRUE(out.ran) << RunCapture("cat '" + dir_ + "/" + prefix + std::to_string(i) +
                                               ".log'");
            EXPECT_STREQ(out.broken, "") << "the first failed Append said \"" << out.failure
                                         << "\", Close \"" << out.closeText << "\"";
            if (!out.closed) {
                ++failed;
                continue;
            }
            EXPECT_EQ(frames[k], static_cast<int>(out.accepted))
                << "Close succeeded, yet the files hold another count of frames than "
                   "the Appends accepted";
            whole += frames[k] == static_cast<int>(cases[i].frames) ? 1 : 0;
            ++k;
        }
        // The table reaches both ends: recordings that fit and ones that do not.
        EXPECT_GT(whole, 0u);
        EXPECT_GT(failed, 0u);
    }
};

TEST_F(FillingDiskTest, AFileSizeLimitLosesNoAcceptedFrameSilently)
{
    CheckAtFileSizeLimits(Recordings({8, 42}, {1, 12}, true), "limit");
}

TEST_F(FillingDiskTest, FramesStillWithTheWorkersAreNotLostSilently)
{
    // A frame's write fails after its Append returned: the next Append, or
    // Close, says so.
    std::vector<FillCase> recordings;
    for (FillCase c : Recordings({8, 42}, {1, 12}, true)) {
        if (c.format == Format::Mjpeg) {
            c.pooled = true;
            recordings.push_back(c);
        }
    }
    CheckAtFileSizeLimits(recordings, "pooled");
}

TEST_F(FillingDiskTest, AFullTmpfsLosesNoAcceptedFrameSilently)
{
    if (!TmpfsCanBeMounted(dir_ + "/probe")) {
        GTEST_SKIP() << "no tmpfs can be mounted in a mount namespace of its own here (that "
                        "needs root or CAP_SYS_ADMIN); the file size limit test still runs";
    }
    std::vector<FillCase> cases;
    for (uint64_t size : {4096, 8192}) {
        for (FillCase c : Recordings({16, 42}, {12}, false)) {
            c.disk = Disk::Tmpfs;
            c.diskBytes = size;
            cases.push_back(c);
        }
    }
    Check(cases, "tmpfs");
}

}  // namespace
}  // namespace Quilvex2
