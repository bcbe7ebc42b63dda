// Recording 1920 x 1080 BGR frames into an uncompressed AVI file, beside
// plain buffered writes of the same bytes into the same directory in the same
// run: the recorder's own cost is what separates the two figures. And the
// same recording beside the FFmpeg command line writing the same frames into
// an uncompressed AVI file.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/ffmpeg_beside.h"
#include "quilvex2/image.h"
#include "quilvex2/video.h"

namespace {

using namespace Quilvex2;
using BenchFfmpeg::Directory;

constexpr unsigned int kRows = 1080;
constexpr unsigned int kCols = 1920;
constexpr unsigned int kFramesPerFile = 30;
constexpr size_t kFrameBytes = size_t{kRows} * kCols * 3;
constexpr int kFrameRate = 30;

Image MakeFrame(std::vector<unsigned char>& bytes)
{
    bytes.resize(kFrameBytes);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<unsigned char>(i / 3 + i / (kCols * 3));
    }
    return Image(kRows, kCols, kCols * 3, bytes.data(), static_cast<unsigned>(bytes.size()),
                 PixelFormat::BGR);
}

void ReportRate(benchmark::State& state)
{
    const double bytes = double(state.iterations()) * kFramesPerFile * kFrameBytes;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["MB/s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
}

void BM_RecordAvi(benchmark::State& state)
{
    std::vector<unsigned char> bytes;
    Image frame = MakeFrame(bytes);
    const std::string name = Directory() + "/qv2_record_bench";
    AVIOption option;
    for (auto _ : state) {
        Quilvex2Video video;
        if (video.Open(name.c_str(), &option) != ErrorType::Ok) {
            state.SkipWithError("Open failed");
            break;
        }
        for (unsigned int f = 0; f < kFramesPerFile; ++f) {
            if (video.Append(&frame) != ErrorType::Ok) {
                state.SkipWithError("Append failed");
                break;
            }
        }
        if (video.Close() != ErrorType::Ok) {
            state.SkipWithError("Close failed");
            break;
        }
    }
    std::remove((name + "-0000.avi").c_str());
    ReportRate(state);
}
BENCHMARK(BM_RecordAvi)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same bytes written with fwrite, one block per frame, to a fresh file.
void BM_PlainBufferedWrite(benchmark::State& state)
{
    std::vector<unsigned char> bytes;
    MakeFrame(bytes);
    const std::string name = Directory() + "/qv2_plain_bench.bin";
    for (auto _ : state) {
        std::FILE* file = std::fopen(name.c_str(), "wb");
        if (file == nullptr) {
            state.SkipWithError("fopen failed");
            break;
        }
        for (unsigned int f = 0; f < kFramesPerFile; ++f) {
            std::fwrite(bytes.data(), 1, bytes.size(), file);
        }
        std::fclose(file);
    }
    std::remove(name.c_str());
    ReportRate(state);
}
BENCHMARK(BM_PlainBufferedWrite)->UseRealTime()->Unit(benchmark::kMillisecond);

// One recording of kFramesPerFile frames each, alternately: the recorder
// from Open to Close, and ffmpeg writing the raw frames as uncompressed BGR.
void BM_RecordAviBesideFfmpeg(benchmark::State& state)
{
    std::vector<std::vector<unsigned char>> frames(1);
    Image frame = MakeFrame(frames[0]);
    const std::string raw = Directory() + "/qv2_record_bench_frames.bgr";
    if (!BenchFfmpeg::WriteRawFile(raw, frames, kFramesPerFile)) {
        state.SkipWithError("raw frames not written");
        return;
    }
    const std::string name = Directory() + "/qv2_record_beside";
    const std::string theirs = Directory() + "/qv2_record_beside_ffmpeg.avi";
    AVIOption option;
    option.frameRate = kFrameRate;
    BenchFfmpeg::MeasureBeside(
        state, kFramesPerFile,
        [&] {
            const double seconds = BenchFfmpeg::Seconds([&] {
                return BenchFfmpeg::RecordFrames(name, option, kFramesPerFile,
                                                 [&](unsigned) { return &frame; });
            });
            std::remove((name + "-0000.avi").c_str());
            return seconds;
        },
        [&] {
            const double seconds =
                BenchFfmpeg::RunFfmpeg(raw, kCols, kRows, kFrameRate,
                                       "-c:v rawvideo -pix_fmt bgr24 -f avi '" + theirs + "'");
            std::remove(theirs.c_str());
            return seconds;
        });
    std::remove(raw.c_str());
}
BENCHMARK(BM_RecordAviBesideFfmpeg)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
