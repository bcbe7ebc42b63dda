// The FFmpeg command line beside the recorder: the same frames, written once
// into a raw file, recorded by ffmpeg with the recorder's settings and by
// the recorder, alternately in the same run. ffmpeg's figure is the time it
// reports for its transcoding (-benchmark's rtime): its start-up, option
// parsing and the opening of the raw input are left out, while the
// recorder's figure runs from Open to Close. Files go to $TMPDIR (else
// /tmp): on a disk, writing back the dirty pages of earlier rounds soon
// sets the pace of both, so point it at a tmpfs such as /dev/shm to see the
// programs' own cost.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include "bench/alternating_batches.h"
#include "quilvex2/image.h"
#include "quilvex2/video.h"

namespace Quilvex2::BenchFfmpeg {

inline std::string Directory()
{
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr ? dir : "/tmp";
}

/// Writes `count` frames, taken in turn from `frames`, one after the other
/// into `file`; false when it cannot.
inline bool WriteRawFile(const std::string& file,
                         const std::vector<std::vector<unsigned char>>& frames, unsigned count)
{
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr) {
        return false;
    }
    bool written = true;
    for (unsigned f = 0; f < count && written; ++f) {
        const std::vector<unsigned char>& frame = frames[f % frames.size()];
        written = std::fwrite(frame.data(), 1, frame.size(), out) == frame.size();
    }
    return std::fclose(out) == 0 && written;
}

/// The bytes of `file`, 0 when there is none.
inline double FileBytes(const std::string& file)
{
    struct stat st;
    return stat(file.c_str(), &st) == 0 ? double(st.st_size) : 0.0;
}

/// Runs ffmpeg on the raw packed BGR frames of `raw` (cols x rows at `rate`
/// frames per second) with the output arguments `output`; the seconds of its
/// transcoding, or a negative value when it failed.
inline double RunFfmpeg(const std::string& raw, unsigned cols, unsigned rows, int rate,
                        const std::string& output)
{
    const std::string command = std::string(QV2_FFMPEG) +
                                " -hide_banner -nostdin -nostats -benchmark -y"
                                " -f rawvideo -pix_fmt bgr24 -s " +
                                std::to_string(cols) + "x" + std::to_string(rows) + " -r " +
                                std::to_string(rate) + " -i '" + raw + "' " + output + " 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    std::string printed;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        printed.append(buffer, n);
    }
    const int status = pclose(pipe);
    const size_t at = printed.find("rtime=");
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || at == std::string::npos) {
        std::fprintf(stderr, "%s\n%s\n", command.c_str(), printed.c_str());
        return -1;
    }
    return std::atof(printed.c_str() + at + 6);
}

/// Records `frames` frames, frameAt(f) for frame f, into `name` with
/// `option`, from Open to Close; false when a step failed.
template <typename Option, typename FrameAt>
bool RecordFrames(const std::string& name, Option& option, unsigned frames, FrameAt frameAt)
{
    Quilvex2Video video;
    if (video.Open(name.c_str(), &option) != ErrorType::Ok) {
        return false;
    }
    for (unsigned f = 0; f < frames; ++f) {
        if (video.Append(frameAt(f)) != ErrorType::Ok) {
            return false;
        }
    }
    return video.Close() == ErrorType::Ok;
}

/// The seconds `body` takes, or a negative value when it returns false.
template <typename Body> double Seconds(Body body)
{
    const auto start = std::chrono::steady_clock::now();
    if (!body()) {
        return -1;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// Each iteration is one recording of `frames` frames by `ours` and one by
/// `ffmpeg`, each returning its seconds (negative on failure), which goes
/// first alternating. Sets the counters ours_fps and ffmpeg_fps (the median
/// rates) and ratio (the median of our rate over ffmpeg's in each
/// iteration, which a load that comes and goes disturbs least).
template <typename Ours, typename Theirs>
void MeasureBeside(benchmark::State& state, unsigned frames, Ours ours, Theirs ffmpeg)
{
    std::vector<double> oursRates;
    std::vector<double> theirRates;
    std::vector<double> ratios;
    bool oursFirst = true;
    for (auto _ : state) {
        double a = 0;
        double b = 0;
        if (oursFirst) {
            a = ours();
            b = ffmpeg();
        } else {
            b = ffmpeg();
            a = ours();
        }
        oursFirst = !oursFirst;
        if (a <= 0 || b <= 0) {
            state.SkipWithError(a <= 0 ? "the recorder failed" : "ffmpeg failed");
            return;
        }
        oursRates.push_back(frames / a);
        theirRates.push_back(frames / b);
        ratios.push_back(b / a);
        state.SetIterationTime(a + b);
    }
    state.counters["ours_fps"] = bench::Median(oursRates);
    state.counters["ffmpeg_fps"] = bench::Median(theirRates);
    state.counters["ratio"] = bench::Median(ratios);
}

}  // namespace Quilvex2::BenchFfmpeg
