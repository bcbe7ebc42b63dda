// Frames per second of a 2448x2048 Bayer image converted to BGR through the
// C interface (qv2ConvertImageTo, with its argument checks and the refresh
// of the destination record) beside the same conversion through
// Image::Convert, in alternating batches within one benchmark. The C path
// copies no pixels of its own: goal at least 0.98 times the class rate.
#include <cstdio>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/image_bench_pairing.h"
#include "core/image/tests/bayer_test_support.h"
#include "quilvex2-c/image.h"
#include "quilvex2/image.h"

namespace {

using namespace Quilvex2;

constexpr uint32_t kCols = 2448;
constexpr uint32_t kRows = 2048;
constexpr double kGoal = 0.98;
const char* const kName = "Raw8_RGGB_2448x2048_to_BGR";
// The machine may be shared: the median of many runs steadies the ratio.
constexpr int kRepetitions = 9;

class ThroughC {
public:
    explicit ThroughC(std::vector<uint8_t>& mosaic)
    {
        qv2CreateImage(&source_);
        qv2CreateImage(&destination_);
        qv2SetImageDimensions(&source_, kRows, kCols, kCols,
                              static_cast<uint32_t>(PixelFormat::Raw8),
                              static_cast<uint32_t>(BayerTileFormat::RGGB));
        qv2SetImageData(&source_, mosaic.data(), static_cast<uint32_t>(mosaic.size()));
    }
    ~ThroughC()
    {
        qv2DestroyImage(&destination_);
        qv2DestroyImage(&source_);
    }
    bool Frame()
    {
        const bool ok = qv2ConvertImageTo(static_cast<uint32_t>(PixelFormat::BGR), &source_,
                                          &destination_) == 0;
        benchmark::DoNotOptimize(destination_.pData);
        benchmark::ClobberMemory();
        return ok;
    }

private:
    qv2Image source_;
    qv2Image destination_;
};

class ThroughClass {
public:
    explicit ThroughClass(std::vector<uint8_t>& mosaic)
        : source_(kRows, kCols, kCols, mosaic.data(), static_cast<unsigned int>(mosaic.size()),
                  PixelFormat::Raw8, BayerTileFormat::RGGB)
    {}
    bool Frame()
    {
        const bool ok = source_.Convert(PixelFormat::BGR, &destination_) == ErrorType::Ok;
        benchmark::DoNotOptimize(destination_.GetData());
        benchmark::ClobberMemory();
        return ok;
    }

private:
    Image source_;
    Image destination_;
};

void Paired(benchmark::State& state)
{
    std::vector<uint8_t> mosaic = BayerTest::Mosaic(kRows, kCols, 1);
    ThroughC c(mosaic);
    ThroughClass cpp(mosaic);
    // The first frames size the destinations and start the converter's workers.
    if (BenchPairing::TimeBatch(c, 2) < 0 || BenchPairing::TimeBatch(cpp, 2) < 0) {
        state.SkipWithError("conversion failed");
        return;
    }
    BenchPairing::MeasurePair(state, c, cpp, "qv2ConvertImageTo", "ImageConvert");
}

}  // namespace

int main(int argc, char** argv)
{
    BenchPairing::RegisterPaired(kName, Paired, kRepetitions);
    benchmark::Initialize(&argc, argv);
    // One image for the whole run keeps the converter and its pool alive.
    const Image keepConverter;
    BenchPairing::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const double ratio = reporter.Median(kName, "ratio");
    std::printf("\nFrames per second, wall clock, in alternating batches; median of %d runs.\n",
                kRepetitions);
    std::printf("%-30s %18s %14s %7s %6s\n", "case", "qv2ConvertImageTo", "Image::Convert", "ratio",
                "goal");
    std::printf("%-30s %18.1f %14.1f %7.3f %6.2f %s\n", kName,
                reporter.Median(kName, "qv2ConvertImageTo"), reporter.Median(kName, "ImageConvert"),
                ratio, kGoal, ratio >= kGoal ? "met" : "MISSED");
    return 0;
}
