// The stream engine's completion path, beside a bare condition-variable
// hand-off of a pointer between two threads measured in the same run. The
// layer is the in-process simulated interface, whose completion thread plays
// the bus layer's.
//
//   Throughput        completions as fast as the layer can make them, each
//                     retrieved and released on the application thread
//                     (keep-all mode, ten buffers): counter images_per_s
//   RetrieveLatency   one completion every 200 us while the application
//                     waits in RetrieveBuffer: time from the layer's callback
//                     to RetrieveBuffer's return (the image is released after
//                     the reading, as an application that is done with it
//                     does before it asks for the next), counters median_us,
//                     p99_us;
//                     argument 1 with high-performance retrieve (no register
//                     read per image), 0 without
//   BareHandOff       the same pacing, a pointer handed from one thread to
//                     another waiting on a condition variable: the yardstick
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/camera/iso.h"
#include "tests/sim/frame_source.h"
#include "tests/sim/sim_interface.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace Quilvex2;

constexpr uint32_t kCommandBase = 0xF0F00000;
constexpr uint32_t kRegisterSpaceBase = 0xF0000000;
constexpr uint32_t kFrameInfo = 0x12F8;
constexpr uint32_t kPaceUs = 200;
constexpr uint32_t kLatencySamples = 5000;
constexpr uint32_t kThroughputFrames = 200000;

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

void ReportLatencies(benchmark::State& state, std::vector<int64_t> ns)
{
    std::sort(ns.begin(), ns.end());
    state.counters["median_us"] = static_cast<double>(ns[ns.size() / 2]) / 1000.0;
    state.counters["p99_us"] = static_cast<double>(ns[ns.size() * 99 / 100]) / 1000.0;
}

/// A small Mono8 camera streaming through an engine in keep-all mode.
struct Stream {
    explicit Stream(bool highPerformance)
    {
        camera.DefineRegister(camera.Command(kFrameInfo), sim::RegisterBits{});
        camera.SetFrameFormat(format);
        hw = std::make_shared<sim::SimInterface>(camera);
        iso = std::make_shared<Iso>();
        iso->SetIO(hw, kCommandBase, kRegisterSpaceBase);
        const auto size = static_cast<uint32_t>(sim::FrameBytes(format));
        iso->SetImageParameters(format.height, format.width, 8, PixelFormat::Mono8,
                                BayerTileFormat::None);
        iso->SetImageSize(size);
        iso->SetPacketSize(size);
        iso->SetNumBuffers(10);
        iso->SetGrabMode(GRABMODE_KEEP_ALL);
        iso->SetHighPerformanceRetrieve(highPerformance);
        hw->ScriptCompletions({});
        hw->OnCompletion([this](const HALBuffer* buffer) {
            stamps[buffer->blockId % stamps.size()].store(NowNs(), std::memory_order_relaxed);
        });
        iso->StartIsochronous(nullptr, nullptr, iso);
    }
    ~Stream() { iso->StopIsochronous(); }

    sim::FrameFormat format{32, 8, sim::SimPixelFormat::Mono8};
    sim::SimCamera camera;
    std::shared_ptr<sim::SimInterface> hw;
    std::shared_ptr<Iso> iso;
    std::vector<std::atomic<int64_t>> stamps = std::vector<std::atomic<int64_t>>(1024);
};

void Throughput(benchmark::State& state)
{
    for (auto _ : state) {
        Stream stream(true);
        const auto begin = Clock::now();
        stream.hw->ScriptCompletions(std::vector<sim::ScriptedCompletion>(kThroughputFrames));
        Image image;
        for (uint32_t i = 0; i < kThroughputFrames; ++i) {
            if (stream.iso->RetrieveBuffer(&image) != ErrorType::Ok) {
                state.SkipWithError("RetrieveBuffer failed");
                return;
            }
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        state.counters["images_per_s"] = kThroughputFrames / seconds;
    }
}
BENCHMARK(Throughput)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void RetrieveLatency(benchmark::State& state)
{
    for (auto _ : state) {
        Stream stream(state.range(0) != 0);
        sim::ScriptedCompletion paced;
        paced.delayUs = kPaceUs;
        stream.hw->ScriptCompletions(std::vector<sim::ScriptedCompletion>(kLatencySamples, paced));
        std::vector<int64_t> latencies;
        latencies.reserve(kLatencySamples);
        Image image;
        for (uint32_t i = 0; i < kLatencySamples; ++i) {
            if (stream.iso->RetrieveBuffer(&image) != ErrorType::Ok) {
                state.SkipWithError("RetrieveBuffer failed");
                return;
            }
            const int64_t now = NowNs();
            const unsigned int blockId = image.GetBlockId();
            // The application is done with it before it asks for the next.
            image.ReleaseBuffer();
            latencies.push_back(now - stream.stamps[blockId % stream.stamps.size()].load(
                                          std::memory_order_relaxed));
        }
        ReportLatencies(state, std::move(latencies));
    }
}
BENCHMARK(RetrieveLatency)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BareHandOff(benchmark::State& state)
{
    for (auto _ : state) {
        std::mutex mutex;
        std::condition_variable ready;
        // Pointers handed over and the moment each was; a slow consumer
        // finds several waiting and takes them in order.
        std::vector<int> payloads(kLatencySamples);
        std::vector<std::pair<int*, int64_t>> handed;
        handed.reserve(kLatencySamples);
        std::thread producer([&] {
            auto next = Clock::now();
            for (uint32_t i = 0; i < kLatencySamples; ++i) {
                next += std::chrono::microseconds(kPaceUs);
                std::this_thread::sleep_until(next);
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    handed.emplace_back(&payloads[i], NowNs());
                }
                ready.notify_one();
            }
        });
        std::vector<int64_t> latencies;
        latencies.reserve(kLatencySamples);
        for (uint32_t i = 0; i < kLatencySamples; ++i) {
            std::unique_lock<std::mutex> lock(mutex);
            ready.wait(lock, [&] { return handed.size() > i; });
            benchmark::DoNotOptimize(handed[i].first);
            latencies.push_back(NowNs() - handed[i].second);
        }
        producer.join();
        ReportLatencies(state, std::move(latencies));
    }
}
BENCHMARK(BareHandOff)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
