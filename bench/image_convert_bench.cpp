// Speed of Image::Convert on one thread, each conversion beside a memcpy of the
// same number of output bytes measured in the same run, and JPEG frame
// decoding beside libjpeg called directly. Where the build found OpenCV, the
// paths where it is the yardstick (the own bilinear interpolation of a Raw8
// mosaic into BGR, and BGR to BGRU) are measured against it on one thread, in
// alternating batches. A summary with the ratios and the goals follows the
// usual benchmark table.
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <jpeglib.h>

#include "bench/image_bench_pairing.h"
#include "core/image/primitives/tests/jpeg_test_frames.h"
#include "core/image/tests/bayer_test_support.h"
#include "quilvex2/image.h"

#ifdef QV2_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using Quilvex2::Image;
using Quilvex2::PixelFormat;

// Used by every benchmark here except the JPEG ones: 2048 x 2448 is 5,013,504 pixels, so a BGR
// output takes 15,040,512 bytes.
constexpr unsigned int kRows = 2048;
constexpr unsigned int kCols = 2448;
constexpr unsigned int kJpegRows = 1080;
constexpr unsigned int kJpegCols = 1920;

// A row drives two registrations and one summary line. The name becomes part of both benchmark
// names and the summary finds the results by it, so it must be unique within the table.
struct Case {
    const char* name;
    PixelFormat source;
    PixelFormat output;
    double goal;  // of the memcpy rate; 0 when there is no goal
};

const Case kCases[] = {
    {"RGB8_to_BGR_swap", PixelFormat::RGB8, PixelFormat::BGR, 0.7},
    {"Mono8_to_BGR", PixelFormat::Mono8, PixelFormat::BGR, 0.7},
    {"BGR_to_BGRU", PixelFormat::BGR, PixelFormat::BGRU, 0.7},
    {"Mono16_to_Mono8", PixelFormat::Mono16, PixelFormat::Mono8, 0.0},
    {"Mono12_to_Mono16", PixelFormat::Mono12, PixelFormat::Mono16, 0.0},
    {"YUV422_to_BGR", PixelFormat::YUV422, PixelFormat::BGR, 0.3},
};

// The fill depends on the byte index alone, so each run converts the same input.
std::unique_ptr<Image> FilledImage(unsigned int rows, unsigned int cols, PixelFormat format)
{
    auto image = std::make_unique<Image>(rows, cols, format);
    for (unsigned int i = 0; i < image->GetDataSize(); ++i) {
        // The product wraps at 32 bits and its top byte is kept: index 0 gives 0, index 1 gives
        // 158, index 2 gives 60. Neighbouring bytes therefore differ instead of forming a flat or
        // slowly rising image.
        image->GetData()[i] = static_cast<unsigned char>(i * 2654435761u >> 24);
    }
    return image;
}

// Call this after the timing loop, when the iteration count is final. The counter gets the pixels
// of all iterations together, and kIsRate divides them by the measured time.
void SetRate(benchmark::State& state, double pixels)
{
    state.counters["MP/s"] =
        benchmark::Counter(pixels * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
}

void Convert(benchmark::State& state, const Case& c)
{
    const std::unique_ptr<Image> source = FilledImage(kRows, kCols, c.source);
    Image destination;
    // One untimed conversion comes first: a conversion that fails is reported as skipped instead
    // of being timed, and whatever the first call has to set up stays out of the measurement.
    if (source->Convert(c.output, &destination) != Quilvex2::ErrorType::Ok) {
        state.SkipWithError("conversion failed");
        return;
    }
    for (auto _ : state) {
        source->Convert(c.output, &destination);
        // These two calls make the compiler assume that the output is read, so it cannot drop the
        // work as unused.
        benchmark::DoNotOptimize(destination.GetData());
        benchmark::ClobberMemory();
    }
    SetRate(state, double(kRows) * kCols);
}

// A memcpy of `bytes` bytes, its rate given in the pixels those bytes hold.
void Memcpy(benchmark::State& state, size_t bytes, double pixels)
{
    // Filling both vectors writes to their pages before the loop, so the cost of first touching
    // the memory is not timed.
    std::vector<unsigned char> from(bytes, 1);
    std::vector<unsigned char> to(bytes, 2);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    // The rate counts the pixels of the conversion this copy stands beside, not bytes, so the two
    // rates can be divided directly whatever the output's pixel size.
    SetRate(state, pixels);
}

// Compressed on the first call and then shared, so both JPEG benchmarks decode the same bytes.
// Callers that need another length must work on a copy.
std::vector<uint8_t>& JpegFrame()
{
    static std::vector<uint8_t> frame = Quilvex2::TestFrames::Compress(kJpegCols, kJpegRows, 3, 90);
    return frame;
}

// Sets both rates: the summary compares decoders by frames/s, while MP/s keeps the table uniform.
// A frame has 2,073,600 pixels, so 100 frames/s shows as 207.36 MP/s.
void SetFrameRate(benchmark::State& state)
{
    state.counters["frames/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    SetRate(state, double(kJpegRows) * kJpegCols);
}

void JpegThroughConvert(benchmark::State& state)
{
    std::vector<uint8_t> frame = JpegFrame();
    // The image is declared with a stride of two bytes per pixel, so the buffer is zero-padded to
    // at least 1080 x 1920 x 2 = 4,147,200 bytes behind the compressed data. Resizing may move the
    // storage, so it must come before data() is taken below.
    frame.resize(std::max<size_t>(frame.size(), size_t(kJpegRows) * kJpegCols * 2));
    Image source(kJpegRows, kJpegCols, kJpegCols * 2, frame.data(),
                 static_cast<unsigned int>(frame.size()), PixelFormat::JPEG);
    Image destination;
    if (source.Convert(PixelFormat::BGR, &destination) != Quilvex2::ErrorType::Ok) {
        state.SkipWithError("decoding failed");
        return;
    }
    for (auto _ : state) {
        source.Convert(PixelFormat::BGR, &destination);
        benchmark::DoNotOptimize(destination.GetData());
    }
    SetFrameRate(state);
}

// Creates and destroys a decompressor for each frame, so the set-up cost is part of the measured
// time.
void JpegLibraryDirect(benchmark::State& state)
{
    const std::vector<uint8_t>& frame = JpegFrame();
    std::vector<uint8_t> out(size_t(kJpegRows) * kJpegCols * 3);
    for (auto _ : state) {
        jpeg_decompress_struct info;
        jpeg_error_mgr errors;
        // The error manager must be in place before the decompressor is created. The standard one
        // ends the process on a fatal error, so such a failure never shows up as a fast frame.
        info.err = jpeg_std_error(&errors);
        jpeg_create_decompress(&info);
        jpeg_mem_src(&info, frame.data(), frame.size());
        jpeg_read_header(&info, TRUE);
        // This has to stand between the header read, which sets a default output colour space, and
        // the start of decompression, which uses the choice. It makes libjpeg write three bytes
        // per pixel in BGR order.
        info.out_color_space = JCS_EXT_BGR;
        jpeg_start_decompress(&info);
        // Reading a scanline advances output_scanline, which both ends the loop and places the
        // next row: row 10 starts at byte 10 x 1920 x 3 = 57,600.
        while (info.output_scanline < info.output_height) {
            JSAMPROW row = out.data() + size_t(info.output_scanline) * kJpegCols * 3;
            jpeg_read_scanlines(&info, &row, 1);
        }
        jpeg_finish_decompress(&info);
        jpeg_destroy_decompress(&info);
        benchmark::DoNotOptimize(out.data());
    }
    SetFrameRate(state);
}

#ifdef QV2_BENCH_OPENCV

// One conversion through Image::Convert per frame, into the same destination.
class ThroughConvert {
public:
    // Keeps only a reference to the source, which must outlive this object.
    ThroughConvert(const Image& source, PixelFormat output) : source_(source), output_(output) {}
    bool Frame()
    {
        const bool ok = source_.Convert(output_, &destination_) == Quilvex2::ErrorType::Ok;
        benchmark::DoNotOptimize(destination_.GetData());
        benchmark::ClobberMemory();
        return ok;
    }

private:
    const Image& source_;
    Image destination_;
    PixelFormat output_;
};

// The same conversion by cv::cvtColor, over the same input bytes.
class ThroughOpenCv {
public:
    // Wraps the caller's bytes without copying them, so they must outlive this object. No row step
    // is given, so rows are taken as packed, 2448 x channels bytes apart. The cast only satisfies
    // cv::Mat's constructor; the conversion reads this matrix and writes to another.
    ThroughOpenCv(const unsigned char* data, int channels, int code)
        : input_(int(kRows), int(kCols), CV_8UC(channels), const_cast<unsigned char*>(data)),
          code_(code)
    {}
    bool Frame()
    {
        // OpenCV allocates the output on the first call and reuses it afterwards, as size and type
        // stay the same.
        cv::cvtColor(input_, output_, code_);
        benchmark::DoNotOptimize(output_.data);
        benchmark::ClobberMemory();
        return !output_.empty();
    }

private:
    cv::Mat input_;
    cv::Mat output_;
    int code_;
};

// The code must ask cv::cvtColor for the same conversion that source and output ask of
// Image::Convert, or the ratio compares different work.
struct OpenCvCase {
    const char* name;
    PixelFormat source;
    PixelFormat output;
    int code;
};

// A GRBG mosaic: the second row begins blue, green, which OpenCV names BayerGB.
const OpenCvCase kOpenCvCases[] = {
    {"OwnBilinear_Raw8_to_BGR", PixelFormat::Raw8, PixelFormat::BGR, cv::COLOR_BayerGB2BGR},
    {"BGR_to_BGRU", PixelFormat::BGR, PixelFormat::BGRU, cv::COLOR_BGR2BGRA},
};

void AgainstOpenCv(benchmark::State& state, const OpenCvCase& c)
{
    // Declared before the image that is built from it, so it is destroyed after it.
    std::vector<uint8_t> mosaic = Quilvex2::BayerTest::Mosaic(kRows, kCols, 1);
    const std::unique_ptr<Image> source =
        c.source == PixelFormat::Raw8
            ? std::make_unique<Image>(kRows, kCols, kCols, mosaic.data(),
                                      static_cast<unsigned int>(mosaic.size()), PixelFormat::Raw8,
                                      Quilvex2::BayerTileFormat::GRBG)
            : FilledImage(kRows, kCols, c.source);
    source->SetColorProcessing(Quilvex2::ColorProcessingAlgorithm::IppCfaInterpolation);
    // Whole bytes per pixel serve as the channel count: 8 bits give 1 for the mosaic, 24 bits give
    // 3 for BGR.
    const int channels = int(Image::DetermineBitsPerPixel(c.source) / 8);
    ThroughConvert ours(*source, c.output);
    ThroughOpenCv theirs(source->GetData(), channels, c.code);
    // Each side converts one frame before the measurement, which catches failures and keeps
    // OpenCV's first allocation out of the batches.
    if (!ours.Frame() || !theirs.Frame()) {
        state.SkipWithError("conversion failed");
        return;
    }
    // ReportRuns reads counters under these same two names through at(), which throws on a missing
    // key, so change both places together.
    Quilvex2::BenchPairing::MeasurePair(state, ours, theirs, "ours", "opencv");
}

#endif

// Collects each run's rate for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    // The base class prints the usual table first; the rates are then stored by name, a later run
    // of the same name replacing the earlier one.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto rate = run.counters.find("MP/s");
            if (rate != run.counters.end()) {
                rates[run.benchmark_name()] = rate->second.value;
            }
            const auto frames = run.counters.find("frames/s");
            if (frames != run.counters.end()) {
                frameRates[run.benchmark_name()] = frames->second.value;
            }
            // The paired runs: the median of the repetitions, as another
            // process's burst can hold up one batch.
            const auto ratio = run.counters.find("ratio");
            if (ratio != run.counters.end() && run.aggregate_name == "median") {
                // Keyed by the plain function name, because the full name of an aggregate also
                // carries its suffix.
                pairs[run.run_name.function_name] = {run.counters.at("ours").value,
                                                     run.counters.at("opencv").value,
                                                     ratio->second.value};
            }
        }
    }
    // ReportRuns fills this from a brace list, so the order of the members matters.
    struct Pair {
        double ours = 0, opencv = 0, ratio = 0;
    };
    std::map<std::string, double> rates;
    std::map<std::string, double> frameRates;
    std::map<std::string, Pair> pairs;
};

}  // namespace

int main(int argc, char** argv)
{
    for (const Case& c : kCases) {
        const double pixels = double(kRows) * kCols;
        const size_t outBytes = size_t(kRows) * kCols * Image::DetermineBitsPerPixel(c.output) / 8;
        // The lambda runs only later, from RunSpecifiedBenchmarks, and holds its own copy of the
        // case. The summary rebuilds the "Convert/" and "Memcpy/" names to find the results.
        benchmark::RegisterBenchmark((std::string("Convert/") + c.name).c_str(),
                                     [c](benchmark::State& state) { Convert(state, c); })
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(
            (std::string("Memcpy/") + c.name).c_str(),
            [outBytes, pixels](benchmark::State& state) { Memcpy(state, outBytes, pixels); })
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("Jpeg/MRXJPEGDecoder_via_Convert", JpegThroughConvert)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Jpeg/libjpeg_direct", JpegLibraryDirect)
        ->Unit(benchmark::kMillisecond);
    const size_t jpegOut = size_t(kJpegRows) * kJpegCols * 3;
    benchmark::RegisterBenchmark("Memcpy/Jpeg_BGR_output", [jpegOut](benchmark::State& state) {
        Memcpy(state, jpegOut, double(kJpegRows) * kJpegCols);
    })->Unit(benchmark::kMillisecond);

#ifdef QV2_BENCH_OPENCV
    // OpenCV may otherwise spread a conversion over several threads, which would spoil a
    // comparison meant for one.
    cv::setNumThreads(1);
    for (const OpenCvCase& c : kOpenCvCases) {
        Quilvex2::BenchPairing::RegisterPaired(
            std::string("OpenCv/") + c.name,
            [c](benchmark::State& state) { AgainstOpenCv(state, c); }, 3);
    }
#endif

    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nOne thread, %ux%u (JPEG %ux%u). Rates in megapixels per second.\n", kCols, kRows,
                kJpegCols, kJpegRows);
    std::printf("%-20s %12s %12s %8s %8s\n", "conversion", "convert", "memcpy", "ratio", "goal");
    for (const Case& c : kCases) {
        const auto convert = reporter.rates.find(std::string("Convert/") + c.name);
        const auto copy = reporter.rates.find(std::string("Memcpy/") + c.name);
        // A command-line filter can leave out either half of a pair; without both there is no
        // ratio to print.
        if (convert == reporter.rates.end() || copy == reporter.rates.end()) {
            continue;
        }
        const double ratio = convert->second / copy->second;
        // std::to_string(0.7) gives "0.700000", cut to "0.7" and shown as ">=0.7". The temporary
        // string lives until printf returns. A goal of 0 prints "-" and no verdict.
        std::printf("%-20s %12.1f %12.1f %8.2f %8s %s\n", c.name, convert->second, copy->second,
                    ratio, c.goal > 0 ? (">=" + std::to_string(c.goal).substr(0, 3)).c_str() : "-",
                    c.goal > 0 ? (ratio >= c.goal ? "met" : "MISSED") : "");
    }
    const auto ours = reporter.frameRates.find("Jpeg/MRXJPEGDecoder_via_Convert");
    const auto direct = reporter.frameRates.find("Jpeg/libjpeg_direct");
    const auto jpegCopy = reporter.rates.find("Memcpy/Jpeg_BGR_output");
    if (ours != reporter.frameRates.end() && direct != reporter.frameRates.end()) {
        const double ratio = ours->second / direct->second;
        std::printf("JPEG frames/s: decoder %.1f, libjpeg direct %.1f, ratio %.3f (goal >=0.90) %s",
                    ours->second, direct->second, ratio, ratio >= 0.9 ? "met" : "MISSED");
        if (jpegCopy != reporter.rates.end()) {
            // Turns megapixels back into frames: 2073.6 MP/s is 1000 frames/s.
            std::printf("; memcpy of the BGR output %.1f frames/s",
                        jpegCopy->second * 1e6 / (double(kJpegRows) * kJpegCols));
        }
        std::printf("\n");
    }
    if (!reporter.pairs.empty()) {
        std::printf("\nAgainst OpenCV on one thread, frames per second in alternating batches, "
                    "median of 3 runs. Goal: ratio >= 1.00.\n");
        std::printf("%-32s %10s %10s %7s\n", "case", "ours", "opencv", "ratio");
    }
    // Lines come in the map's alphabetical order. The verdict uses the unrounded ratio, so 0.996
    // prints as 1.00 and still counts as missed.
    for (const auto& [name, pair] : reporter.pairs) {
        std::printf("%-32s %10.1f %10.1f %7.2f %s\n", name.c_str(), pair.ours, pair.opencv,
                    pair.ratio, pair.ratio >= 1.0 ? "met" : "MISSED");
    }
    benchmark::Shutdown();
    return 0;
}
