// Frames per second of Bayer conversions through Image::Convert, per
// algorithm, beside the same algorithm called directly on one thread without
// the worker pool (the demosaic library's entry, or the interpolation and
// scaling primitives for the converter's own method), measured in the same
// run on wall-clock time. A summary gives each ratio against its goal: the
// pool's split into halves (tile replication, rows in fours) at least 1.7
// times the single-thread rate, every other route at most 5% below it.
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/image/bayer/bayer_to_color.h"
#include "core/image/bayer_processor.h"
#include "core/image/primitives/image_primitives.h"
#include "core/image/tests/bayer_test_support.h"
#include "quilvex2/image.h"

namespace {

using namespace Quilvex2;
using A = ColorProcessingAlgorithm;

struct FrameSize {
    uint32_t cols;
    uint32_t rows;
};

const FrameSize kSizes[] = {{1920, 1200}, {2448, 2048}};
const PixelFormat kSources[] = {PixelFormat::Raw8, PixelFormat::Raw16};
const PixelFormat kOutputs[] = {PixelFormat::BGR, PixelFormat::BGRU};
const A kAlgorithms[] = {
    A::TileReplication,           A::EdgeDirectedReplication,    A::GradientCorrectedLinear,
    A::WeightedVariableGradients, A::DirectionalColorDifference, A::InverseGradientWeighted,
    A::IppCfaInterpolation};

const char* Name(A algorithm)
{
    switch (algorithm) {
    case A::TileReplication:
        return "TileReplication";
    case A::EdgeDirectedReplication:
        return "EdgeDirected";
    case A::GradientCorrectedLinear:
        return "GradientCorrected";
    case A::WeightedVariableGradients:
        return "WeightedVariable";
    case A::DirectionalColorDifference:
        return "DirectionalColorDiff";
    case A::InverseGradientWeighted:
        return "InverseGradient";
    default:
        return "OwnBilinear";
    }
}

struct Case {
    PixelFormat source;
    FrameSize size;
    PixelFormat output;
    A algorithm;

    std::string Label() const
    {
        return std::string(source == PixelFormat::Raw8 ? "Raw8" : "Raw16") + "/" +
               std::to_string(size.cols) + "x" + std::to_string(size.rows) + "/" +
               (output == PixelFormat::BGR ? "BGR" : "BGRU") + "/" + Name(algorithm);
    }
    bool Split() const { return algorithm == A::TileReplication && size.rows % 4 == 0; }
};

void SetFrameRate(benchmark::State& state)
{
    state.counters["frames/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void ThroughConvert(benchmark::State& state, const Case& c)
{
    const uint32_t bytes = c.source == PixelFormat::Raw16 ? 2 : 1;
    std::vector<uint8_t> mosaic = BayerTest::Mosaic(c.size.rows, c.size.cols, bytes);
    Image source(c.size.rows, c.size.cols, c.size.cols * bytes, mosaic.data(),
                 static_cast<unsigned int>(mosaic.size()), c.source, BayerTileFormat::GRBG);
    source.SetColorProcessing(c.algorithm);
    Image destination;
    if (source.Convert(c.output, &destination) != ErrorType::Ok) {
        state.SkipWithError("conversion failed");
        return;
    }
    for (auto _ : state) {
        source.Convert(c.output, &destination);
        benchmark::DoNotOptimize(destination.GetData());
        benchmark::ClobberMemory();
    }
    SetFrameRate(state);
}

// The same work on this thread alone, straight into packed buffers.
void Direct(benchmark::State& state, const Case& c)
{
    const bool sixteen = c.source == PixelFormat::Raw16;
    const std::vector<uint8_t> mosaic =
        BayerTest::Mosaic(c.size.rows, c.size.cols, sixteen ? 2 : 1);
    const int rows = static_cast<int>(c.size.rows);
    const int cols = static_cast<int>(c.size.cols);
    const int channels = c.output == PixelFormat::BGRU ? 4 : 3;
    std::vector<uint8_t> out(size_t(rows) * cols * channels);
    const int tile = ToBayerToColorTile(BayerTileFormat::GRBG);
    const int outputCode = ToBayerToColorFormat(c.output);
    const int algorithmCode = ToBayerToColorAlgorithm(c.algorithm);
    // The interpolation writes three channels (16 bits for 16-bit samples),
    // scaled and widened into the output afterwards.
    const bool own = c.algorithm == A::IppCfaInterpolation;
    std::vector<uint16_t> wide(own && sixteen ? size_t(rows) * cols * 3 : 0);
    std::vector<uint8_t> narrow(own && channels == 4 ? size_t(rows) * cols * 3 : 0);
    const Primitives::Size size{cols, rows};
    const Primitives::Rect whole{0, 0, cols, rows};
    static const int32_t kKeep[3] = {0, 1, 2};
    const auto interpolate = [&] {
        uint8_t* three = channels == 4 ? narrow.data() : out.data();
        if (sixteen) {
            Primitives::CfaToRgb16(reinterpret_cast<const uint16_t*>(mosaic.data()), whole, size,
                                   cols * 2, wide.data(), cols * 6, Primitives::kGridGBRG);
            Primitives::Scale16To8(wide.data(), cols * 6, three, cols * 3, size, 3);
        } else {
            Primitives::CfaToRgb8(mosaic.data(), whole, size, cols, three, cols * 3,
                                  Primitives::kGridGBRG);
        }
        if (channels == 4) {
            Primitives::ThreeToFour(three, cols * 3, out.data(), cols * 4, size, kKeep, 255);
        }
    };
    for (auto _ : state) {
        if (own) {
            interpolate();
        } else {
            BayerToColor(sixteen ? 1 : 0, mosaic.data(), rows, cols, outputCode, out.data(),
                         algorithmCode, tile);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    SetFrameRate(state);
}

class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        // The median of the repetitions: another process's burst on this
        // machine can hold up a worker and make a mean say little.
        for (const Run& run : runs) {
            const auto frames = run.counters.find("frames/s");
            if (frames != run.counters.end() && run.aggregate_name == "median") {
                rates[run.run_name.function_name] = frames->second.value;
            }
        }
    }
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv)
{
    std::vector<Case> cases;
    for (PixelFormat source : kSources) {
        for (const FrameSize& size : kSizes) {
            for (PixelFormat output : kOutputs) {
                for (A algorithm : kAlgorithms) {
                    cases.push_back({source, size, output, algorithm});
                }
            }
        }
    }
    for (const Case& c : cases) {
        benchmark::RegisterBenchmark(("Convert/" + c.Label()).c_str(),
                                     [c](benchmark::State& state) { ThroughConvert(state, c); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->MinTime(0.2)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true);
        benchmark::RegisterBenchmark(("OneThread/" + c.Label()).c_str(),
                                     [c](benchmark::State& state) { Direct(state, c); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->MinTime(0.2)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true);
    }
    benchmark::Initialize(&argc, argv);
    // One image for the whole run keeps the converter and its pool alive
    // between the benchmarks.
    const Image keepConverter;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nFrames per second, wall clock, median of 5 runs. Goal: split (tile replication) "
                ">= 1.70x the "
                "one-thread rate; every other route >= 0.95x.\n");
    std::printf("%-46s %10s %10s %7s %6s %s\n", "case", "convert", "oneThread", "ratio", "goal",
                "");
    for (const Case& c : cases) {
        const auto convert = reporter.rates.find("Convert/" + c.Label());
        const auto direct = reporter.rates.find("OneThread/" + c.Label());
        if (convert == reporter.rates.end() || direct == reporter.rates.end()) {
            continue;
        }
        const double ratio = convert->second / direct->second;
        const double goal = c.Split() ? 1.70 : 0.95;
        std::printf("%-46s %10.1f %10.1f %7.2f %6.2f %s\n", c.Label().c_str(), convert->second,
                    direct->second, ratio, goal, ratio >= goal ? "met" : "MISSED");
    }
    return 0;
}
