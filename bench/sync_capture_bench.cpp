// The synchronised capture start of three simulated IEEE 1394 cameras
// (640 x 480 Mono8 at 15 frames a second, each on a port of its own), found
// by the bus manager through the fake libraw1394 and streaming from the
// simulated kernel. Each iteration times one Camera::StartSyncCapture; the
// cameras are stopped again outside the timed part.
//
//   StartSyncCapture   counters call_ms (the mean call), budget_ms (the fixed
//                      pause of 550 ms plus 12 frame intervals at 15 frames a
//                      second) and over_budget_ms (call_ms - budget_ms; the
//                      goal is at most 200)
//
// The simulated cameras begin a frame at most every 1/15 s, as cameras
// running at that rate do, so the flush and the grab wait for frames as they
// would on a real bus.
// The bus manager also discovers GigE cameras: the program runs itself in a
// private network namespace.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/private_network.h"
#include "quilvex2/bus_manager.h"
#include "quilvex2/camera.h"
#include "tests/sim/ieee1394/fake_raw1394.h"
#include "tests/sim/ieee1394/sim_1394_cameras.h"
#include "tests/sim/ieee1394/sim_cdev.h"
#include "tests/sim/sim_camera.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace Quilvex2;

constexpr int kCameras = 3;
constexpr double kFrameIntervalMs = 1000.0 / 15.0;
constexpr double kFixedPauseMs = 550.0;
constexpr double kBudgetMs = kFixedPauseMs + 12 * kFrameIntervalMs;

double g_callMs = 0;

void BM_StartSyncCapture(benchmark::State& state)
{
    sim::FakeRaw1394& bus = sim::FakeRaw1394::Get();
    bus.Clear();
    sim::SimCdev kernel;
    std::vector<std::shared_ptr<sim::SimCamera>> models;
    for (int k = 0; k < kCameras; ++k) {
        models.push_back(sim::MakeStampingCamera(0x5101 + static_cast<uint32_t>(k),
                                                 sim::CycleStampClock{10, 100, 0}));
        sim::AddOnPortOfItsOwn(kernel, models.back());
    }
    kernel.PaceFrames(15.0);
    kernel.Install();
    {
        std::vector<std::unique_ptr<Camera>> cameras;
        std::vector<const Camera*> list;
        {
            BusManager manager;
            for (const auto& model : models) {
                MRXGuid guid;
                auto camera = std::make_unique<Camera>();
                if (manager.GetCameraFromSerialNumber(model->Identity().serialNumber, &guid) !=
                        ErrorType::Ok ||
                    camera->Connect(&guid) != ErrorType::Ok) {
                    state.SkipWithError("a simulated camera did not connect");
                    return;
                }
                list.push_back(camera.get());
                cameras.push_back(std::move(camera));
            }
        }
        double totalMs = 0;
        for (auto _ : state) {
            const auto begin = Clock::now();
            const Error synced = Camera::StartSyncCapture(kCameras, list.data(), nullptr, nullptr);
            const double ms =
                std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
            state.SetIterationTime(ms / 1000.0);
            totalMs += ms;
            if (synced != ErrorType::Ok) {
                state.SkipWithError(synced.GetDescription());
                break;
            }
            for (auto& camera : cameras) {
                camera->StopCapture();
            }
        }
        g_callMs = totalMs / static_cast<double>(state.iterations());
        state.counters["call_ms"] = g_callMs;
        state.counters["budget_ms"] = kBudgetMs;
        state.counters["over_budget_ms"] = g_callMs - kBudgetMs;
    }
    kernel.Uninstall();
    bus.Clear();
}
BENCHMARK(BM_StartSyncCapture)
    ->Name("StartSyncCapture")
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    if (!bench::RunBenchmarksInPrivateNetwork(argc, argv)) {
        return 1;
    }
    if (g_callMs > 0) {
        std::printf("\nStartSyncCapture of %d cameras: %.1f ms; fixed pause plus 12 frame "
                    "intervals at 15 frames a second: %.1f ms; difference %+.1f ms (goal: at "
                    "most +200)\n",
                    kCameras, g_callMs, kBudgetMs, g_callMs - kBudgetMs);
    }
    return 0;
}
