// Saving, statistics and down-sampling of a 2448 x 2048 frame, each beside a
// memcpy of the same bytes measured in the same run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "quilvex2/image.h"
#include "quilvex2/image_downsample_converter.h"
#include "quilvex2/image_statistics.h"

namespace {

using namespace Quilvex2;

constexpr unsigned int kRows = 2048;
constexpr unsigned int kCols = 2448;

// A frame with smooth content, as a camera gives, so codecs do realistic work.
Image MakeFrame(PixelFormat format, BayerTileFormat tile = BayerTileFormat::None)
{
    Image image(kRows, kCols, format, tile);
    uint8_t* data = image.GetData();
    const unsigned int stride = image.GetStride();
    for (unsigned int y = 0; y < kRows; ++y) {
        for (unsigned int i = 0; i < stride; ++i) {
            // The value climbs by one every three bytes and every two rows, and the three byte
            // positions lie 40 apart: row 10, byte 7 gives 2 + 5 + 40 = 47. Sums above 255 wrap to
            // the low byte. Widening y first keeps the offset calculation in size_t.
            data[size_t{y} * stride + i] =
                static_cast<uint8_t>((i / 3 + y / 2 + (i % 3) * 40) & 0xFF);
        }
    }
    return image;
}

// Seconds one memcpy of `bytes` takes, the best of several.
double MemcpySeconds(size_t bytes)
{
    std::vector<uint8_t> from(bytes, 1), to(bytes, 0);
    // Starts far above any real copy time, so the first pass replaces it. Interruptions only make
    // a pass longer, so the minimum comes closest to the undisturbed speed.
    double best = 1e9;
    for (int i = 0; i < 10; ++i) {
        const auto start = std::chrono::steady_clock::now();
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
        best = std::min(
            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// The directory is removed with rmdir, which works only when it is empty, so users must delete
// their files before this object goes out of scope.
struct TempDir {
    std::string path;
    TempDir()
    {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/qv2-files-bench-XXXXXX";
        if (mkdtemp(pattern) != nullptr) {
            path = pattern;
        }
    }
    ~TempDir() { rmdir(path.c_str()); }
};

void Save(benchmark::State& state, PixelFormat format, ImageFileFormat fileFormat,
          const char* extension)
{
    Image frame = MakeFrame(format);
    // Counts the frame's bytes in memory, not the size of the written file, so compressed and
    // uncompressed formats are rated on the same scale.
    const size_t bytes = size_t{frame.GetStride()} * frame.GetRows();
    TempDir dir;
    const std::string file = dir.path + "/frame." + extension;
    for (auto _ : state) {
        const Error e = frame.Save(file.c_str(), fileFormat);
        if (e != ErrorType::Ok) {
            state.SkipWithError(e.GetDescription());
            // Leaves the loop rather than the function, so the file is still deleted below and the
            // directory can go too.
            break;
        }
    }
    std::remove(file.c_str());
    // This counter kind multiplies by the iteration count itself, so it is given the megabytes of
    // a single save.
    state.counters["MB/s"] =
        benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["memcpy_MB/s"] = bytes / 1e6 / MemcpySeconds(bytes);
}

void Statistics(benchmark::State& state, PixelFormat format)
{
    Image frame = MakeFrame(format);
    const size_t bytes = size_t{frame.GetStride()} * frame.GetRows();
    ImageStatistics statistics;
    statistics.EnableAll();
    // Summed by hand because the result is shown as milliseconds per call, next to the memcpy's;
    // the status check stays outside the timed span.
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const Error e = frame.CalculateStatistics(&statistics);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (e != ErrorType::Ok) {
            state.SkipWithError(e.GetDescription());
            break;
        }
    }
    // Guards against dividing by zero when no iteration was counted. Half a second over 100
    // iterations gives 5 ms.
    state.counters["ms"] = state.iterations() > 0 ? seconds * 1e3 / state.iterations() : 0;
    state.counters["memcpy_ms"] = MemcpySeconds(bytes) * 1e3;
}

void Downsample(benchmark::State& state, PixelFormat format, BayerTileFormat tile, int factor)
{
    Image frame = MakeFrame(format, tile);
    const size_t bytes = size_t{frame.GetStride()} * frame.GetRows();
    // Counts source pixels whatever the factor, about 5.01 million a frame, so a run with factor 2
    // is also rated by what it reads, not by its smaller output.
    const double megapixels = double(kRows) * kCols / 1e6;
    ImageDownsampleConverter converter;
    Image out;
    for (auto _ : state) {
        const Error e = converter.Convert(&frame, PixelFormat::BGR, &out, factor);
        if (e != ErrorType::Ok) {
            state.SkipWithError(e.GetDescription());
            break;
        }
        benchmark::DoNotOptimize(out.GetData());
    }
    state.counters["MP/s"] =
        benchmark::Counter(megapixels, benchmark::Counter::kIsIterationInvariantRate);
    // The same source pixels moved by memcpy, as megapixels per second.
    state.counters["memcpy_MP/s"] = megapixels / MemcpySeconds(bytes);
}

// The second argument names the benchmark and the rest go to the function after the state. Wall
// time is used because processor time would leave out waiting for the disk.
BENCHMARK_CAPTURE(Save, PGM_Mono8, PixelFormat::Mono8, ImageFileFormat::FileFormatPGM, "pgm")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Save, PPM_BGR, PixelFormat::BGR, ImageFileFormat::FileFormatPPM, "ppm")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Save, BMP_BGR, PixelFormat::BGR, ImageFileFormat::FileFormatBMP, "bmp")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Save, JPEG_BGR, PixelFormat::BGR, ImageFileFormat::FileFormatJPEG, "jpg")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// A fixed count replaces the library's own search for one, so this case saves only twice per
// measurement.
BENCHMARK_CAPTURE(Save, JPEG2000_BGR, PixelFormat::BGR, ImageFileFormat::FileFormatJPEG2000, "jp2")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK_CAPTURE(Save, TIFF_BGR, PixelFormat::BGR, ImageFileFormat::FileFormatTIFF, "tif")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Save, PNG_BGR, PixelFormat::BGR, ImageFileFormat::FileFormatPNG, "png")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Save, RAW_BGR, PixelFormat::BGR, ImageFileFormat::FileFormatRAW, "raw")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Statistics, Grey_Mono8, PixelFormat::Mono8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Statistics, Colour_BGR, PixelFormat::BGR)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// The mosaic's tile layout goes with the frame; the formats that are not raw pass None.
BENCHMARK_CAPTURE(Downsample, Raw8_RGGB_factor1, PixelFormat::Raw8, BayerTileFormat::RGGB, 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Downsample, RGB8_factor1, PixelFormat::RGB8, BayerTileFormat::None, 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Downsample, Mono8_factor2, PixelFormat::Mono8, BayerTileFormat::None, 2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
