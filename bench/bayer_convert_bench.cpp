// Frames per second of Bayer conversions through Image::Convert, per
// algorithm, beside the same algorithm called directly on one thread without
// the worker pool (the demosaic library's entry, or the interpolation and
// scaling primitives for the converter's own method), on wall-clock time.
// The two are measured in alternating batches of some 40 ms within
// one benchmark, so that a change of the machine's load (other processes, a
// neighbour on the same host) falls on both alike. A summary gives each ratio
// against its goal: the pool's split into halves (tile replication, rows in
// fours) at least 1.5 times the single-thread rate, every other route at most
// 5% below it.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/image_bench_pairing.h"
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
// RGBU is measured for the split alone, the one route where the red-first
// layout takes a way of its own through the pool.
const PixelFormat kOutputs[] = {PixelFormat::BGR, PixelFormat::BGRU, PixelFormat::RGBU};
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
               std::to_string(size.cols) + "x" + std::to_string(size.rows) + "/" + OutputName() +
               "/" + Name(algorithm);
    }
    const char* OutputName() const
    {
        return output == PixelFormat::BGR ? "BGR" : (output == PixelFormat::BGRU ? "BGRU" : "RGBU");
    }
    bool Split() const { return algorithm == A::TileReplication && size.rows % 4 == 0; }
};

// One conversion of a frame through Image::Convert, into the same destination each time.
class ThroughConvert {
public:
    explicit ThroughConvert(const Case& c)
        : bytes_(c.source == PixelFormat::Raw16 ? 2 : 1),
          mosaic_(BayerTest::Mosaic(c.size.rows, c.size.cols, bytes_)),
          source_(c.size.rows, c.size.cols, c.size.cols * bytes_, mosaic_.data(),
                  static_cast<unsigned int>(mosaic_.size()), c.source, BayerTileFormat::GRBG),
          output_(c.output)
    {
        source_.SetColorProcessing(c.algorithm);
    }
    bool Frame()
    {
        const bool ok = source_.Convert(output_, &destination_) == ErrorType::Ok;
        benchmark::DoNotOptimize(destination_.GetData());
        benchmark::ClobberMemory();
        return ok;
    }
    const uint8_t* Mosaic() const { return mosaic_.data(); }
    // Packed rows after the first frame.
    uint8_t* Destination() { return destination_.GetData(); }

private:
    uint32_t bytes_;
    std::vector<uint8_t> mosaic_;
    Image source_;
    Image destination_;
    PixelFormat output_;
};

// The same work on this thread alone, from the same mosaic into the same
// (packed) destination buffer as the converter's, so that both routes touch
// the same memory.
class Direct {
public:
    Direct(const Case& c, const uint8_t* mosaic, uint8_t* destination)
        : sixteen_(c.source == PixelFormat::Raw16), mosaic_(mosaic),
          rows_(static_cast<int>(c.size.rows)), cols_(static_cast<int>(c.size.cols)),
          channels_(c.output == PixelFormat::BGR ? 3 : 4), out_(destination),
          tile_(ToBayerToColorTile(BayerTileFormat::GRBG)),
          outputCode_(ToBayerToColorFormat(c.output)),
          algorithmCode_(ToBayerToColorAlgorithm(c.algorithm)),
          // The interpolation writes three channels (16 bits for 16-bit
          // samples), scaled and widened into the output afterwards.
          own_(c.algorithm == A::IppCfaInterpolation),
          wide_(own_ && sixteen_ ? size_t(rows_) * cols_ * 3 : 0),
          narrow_(own_ && channels_ == 4 ? size_t(rows_) * cols_ * 3 : 0)
    {}
    bool Frame()
    {
        int result = 0;
        if (own_) {
            Interpolate();
        } else {
            result = BayerToColor(sixteen_ ? 1 : 0, mosaic_, rows_, cols_, outputCode_, out_,
                                  algorithmCode_, tile_);
        }
        benchmark::DoNotOptimize(out_);
        benchmark::ClobberMemory();
        return result == 0;
    }

private:
    void Interpolate()
    {
        const Primitives::Size size{cols_, rows_};
        const Primitives::Rect whole{0, 0, cols_, rows_};
        static const int32_t kKeep[3] = {0, 1, 2};
        uint8_t* three = channels_ == 4 ? narrow_.data() : out_;
        if (sixteen_) {
            Primitives::CfaToRgb16(reinterpret_cast<const uint16_t*>(mosaic_), whole, size,
                                   cols_ * 2, wide_.data(), cols_ * 6, Primitives::kGridGBRG);
            Primitives::Scale16To8(wide_.data(), cols_ * 6, three, cols_ * 3, size, 3);
        } else {
            Primitives::CfaToRgb8(mosaic_, whole, size, cols_, three, cols_ * 3,
                                  Primitives::kGridGBRG);
        }
        if (channels_ == 4) {
            Primitives::ThreeToFour(three, cols_ * 3, out_, cols_ * 4, size, kKeep, 255);
        }
    }

    bool sixteen_;
    const uint8_t* mosaic_;
    int rows_, cols_, channels_;
    uint8_t* out_;
    int tile_, outputCode_, algorithmCode_;
    bool own_;
    std::vector<uint16_t> wide_;
    std::vector<uint8_t> narrow_;
};

// Each iteration is one batch through the converter and one batch on one
// thread, of the same number of frames.
void Paired(benchmark::State& state, const Case& c)
{
    ThroughConvert convert(c);
    // The first frame sizes the destination that both routes write.
    if (BenchPairing::TimeBatch(convert, 2) < 0) {
        state.SkipWithError("conversion failed");
        return;
    }
    Direct direct(c, convert.Mosaic(), convert.Destination());
    // Warm the one-thread route too.
    if (BenchPairing::TimeBatch(direct, 1) < 0) {
        state.SkipWithError("conversion failed");
        return;
    }
    BenchPairing::MeasurePair(state, convert, direct, "convert", "oneThread");
}

class SummaryReporter : public benchmark::ConsoleReporter {
public:
    struct Rates {
        double convert = 0, oneThread = 0, ratio = 0;
    };
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        // The median of the repetitions: another process's burst on this
        // machine can hold up a worker and make a mean say little.
        for (const Run& run : runs) {
            if (run.aggregate_name != "median") {
                continue;
            }
            const auto value = [&](const char* name) {
                const auto found = run.counters.find(name);
                return found != run.counters.end() ? found->second.value : 0.0;
            };
            rates[run.run_name.function_name] = {value("convert"), value("oneThread"),
                                                 value("ratio")};
        }
    }
    std::map<std::string, Rates> rates;
};

}  // namespace

int main(int argc, char** argv)
{
    std::vector<Case> cases;
    for (PixelFormat source : kSources) {
        for (const FrameSize& size : kSizes) {
            for (PixelFormat output : kOutputs) {
                for (A algorithm : kAlgorithms) {
                    if (output != PixelFormat::RGBU || algorithm == A::TileReplication) {
                        cases.push_back({source, size, output, algorithm});
                    }
                }
            }
        }
    }
    for (const Case& c : cases) {
        BenchPairing::RegisterPaired(
            c.Label(), [c](benchmark::State& state) { Paired(state, c); }, 5);
    }
    benchmark::Initialize(&argc, argv);
    // One image for the whole run keeps the converter and its pool alive
    // between the benchmarks.
    const Image keepConverter;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nFrames per second, wall clock, through the converter and on one thread in "
                "alternating batches; median of 5 runs. Goal: split (tile replication) >= 1.50x "
                "the one-thread rate; every other route >= 0.95x.\n");
    std::printf("%-46s %10s %10s %7s %6s %s\n", "case", "convert", "oneThread", "ratio", "goal",
                "");
    for (const Case& c : cases) {
        const auto found = reporter.rates.find(c.Label());
        if (found == reporter.rates.end()) {
            continue;
        }
        const SummaryReporter::Rates& r = found->second;
        const double goal = c.Split() ? 1.50 : 0.95;
        std::printf("%-46s %10.1f %10.1f %7.2f %6.2f %s\n", c.Label().c_str(), r.convert,
                    r.oneThread, r.ratio, goal, r.ratio >= goal ? "met" : "MISSED");
    }
    return 0;
}
