// Demosaic speed of every algorithm on a 2448 x 2048 mosaic, one thread, in
// megapixels per second, beside the memory's own speed: a memcpy of four
// bytes per pixel (what one byte read and three written would cost).
//   MP/s        megapixels demosaiced (or copied) per second
//   ofBaseline  that rate as a fraction of the memcpy rate of the same run (the
//               fastest memcpy repetition, so that a slow one flatters nothing)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/image/bayer/bayer_to_color.h"

namespace {

using namespace Quilvex2;

constexpr int kRows = 2048;
constexpr int kCols = 2448;
constexpr size_t kPixels = static_cast<size_t>(kRows) * kCols;

// A camera-like mosaic: smooth content with noise, so that data-dependent
// choices go both ways.
template <typename T> const std::vector<T>& Mosaic()
{
    static const std::vector<T> mosaic = [] {
        std::vector<T> m(kPixels);
        std::mt19937 rng(1);
        std::uniform_int_distribution<int> noise(-6, 6);
        const int scale = sizeof(T) == 2 ? 256 : 1;
        for (int y = 0; y < kRows; ++y) {
            for (int x = 0; x < kCols; ++x) {
                const int v = ((x / 7 + y / 5) % 200) + 20 + noise(rng);
                m[static_cast<size_t>(y) * kCols + x] =
                    static_cast<T>(std::clamp(v, 0, 255) * scale);
            }
        }
        return m;
    }();
    return mosaic;
}

// The baseline's pixels per second: the fastest of its own benchmark's
// repetitions in this run (it runs first); measured here only when it was
// filtered out.
double g_baselineRate = 0;

double BaselineRate()
{
    if (g_baselineRate == 0) {
        std::vector<uint8_t> from(kPixels * 4, 1), to(kPixels * 4, 2);
        double best = 1e30;
        for (int i = 0; i < 20; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            std::memcpy(to.data(), from.data(), from.size());
            benchmark::ClobberMemory();
            best = std::min(
                best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        g_baselineRate = kPixels / best;
    }
    return g_baselineRate;
}

// Pixels per second of `seconds` spent on the state's iterations.
double Rate(benchmark::State& state, double seconds)
{
    return static_cast<double>(kPixels) * state.iterations() / seconds;
}

void SetRates(benchmark::State& state, double rate)
{
    state.counters["MP/s"] = rate / 1e6;
    state.counters["ofBaseline"] = rate / BaselineRate();
}

void MemcpyBaseline(benchmark::State& state)
{
    std::vector<uint8_t> from(kPixels * 4, 1), to(kPixels * 4, 2);
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::ClobberMemory();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    const double rate = Rate(state, seconds);
    g_baselineRate = std::max(g_baselineRate, rate);
    SetRates(state, rate);
}
BENCHMARK(MemcpyBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

// args: algorithm code, input depth code, output type code
void Demosaic(benchmark::State& state)
{
    const int algorithm = static_cast<int>(state.range(0));
    const int depth = static_cast<int>(state.range(1));
    const int type = static_cast<int>(state.range(2));
    const size_t bytesPerPixel = type == kBayerOutputBGR8 ? 3 : (type == kBayerOutputBGRU8 ? 4 : 6);
    std::vector<uint8_t> destination(kPixels * bytesPerPixel, 0);
    const void* source = depth == kBayerInput8
                             ? static_cast<const void*>(Mosaic<uint8_t>().data())
                             : static_cast<const void*>(Mosaic<uint16_t>().data());
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const int result = BayerToColor(depth, source, kRows, kCols, type, destination.data(),
                                        algorithm, kBayerTileRGGB);
        if (result != kBayerSuccess) {
            state.SkipWithError("demosaic failed");
            break;
        }
        benchmark::ClobberMemory();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    SetRates(state, Rate(state, seconds));
}

void Layouts(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"algorithm", "depth", "type"});
    for (int algorithm = 0; algorithm < 6; ++algorithm) {
        b->Args({algorithm, kBayerInput8, kBayerOutputBGR8});
        b->Args({algorithm, kBayerInput8, kBayerOutputBGRU8});
        b->Args({algorithm, kBayerInput16, kBayerOutputBGR16});
    }
}
BENCHMARK(Demosaic)->Apply(Layouts)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
