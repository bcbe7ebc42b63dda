// Time from SyncManager::Start to the synchronised status (GetSyncStatus 0)
// with two simulated IEEE 1394 buses, one camera on each and one clock 20 ppm
// fast, beside the engine's fixed waits for that road and, measured in the
// same run, a thread that only sleeps those waits.
//
// The fixed waits of two buses without a timing-bus master: 3000 ms between
// the two measurements that choose the reference, 50 ms after discovery, and
// 20 sleeps of the 50 ms pass period before the status is set at the start of
// pass 20 (passes 0 to 19 each end with one): 3000 + 50 + 20 x 50 = 4050 ms.
//
//   StartToSynchronised  manual time per start; counters fixed_waits_ms
//                        (4050), over_waits_ms (the time beyond them) and
//                        ratio (the time over the waits; the goal is 1.2 or
//                        less)
//   BareWaits            the same waits slept and nothing else (the yardstick
//                        of this machine's sleeps), with the same counters
//
// The bus manager also discovers GigE cameras, so this program runs itself
// again inside a private network namespace (unshare -n, lo up) unless it
// already is in one (QV2_IN_NETNS set); that needs root or CAP_SYS_ADMIN.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/private_network.h"
#include "cohorta/sync_manager.h"
#include "tests/sim/ieee1394/fake_raw1394.h"
#include "tests/sim/ieee1394/sim_1394_cameras.h"
#include "tests/sim/ieee1394/sim_cdev.h"
#include "tests/sim/sim_camera.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace sim = Quilvex2::sim;

constexpr int kReferenceChoiceMs = 3000;
constexpr int kSettleMs = 50;
constexpr int kPassPeriodMs = 50;
constexpr int kPassesBeforeSynchronised = 20;
constexpr int kFixedWaitsMs =
    kReferenceChoiceMs + kSettleMs + kPassesBeforeSynchronised * kPassPeriodMs;
constexpr auto kPoll = std::chrono::milliseconds(1);
constexpr auto kGiveUp = std::chrono::seconds(30);

void SetWaitCounters(benchmark::State& state, double totalMs)
{
    const double perStartMs = totalMs / static_cast<double>(state.iterations());
    state.counters["fixed_waits_ms"] = kFixedWaitsMs;
    state.counters["over_waits_ms"] = perStartMs - kFixedWaitsMs;
    state.counters["ratio"] = perStartMs / kFixedWaitsMs;
}

void StartToSynchronised(benchmark::State& state)
{
    sim::FakeRaw1394& fake = sim::FakeRaw1394::Get();
    double totalMs = 0;
    for (auto _ : state) {
        fake.Clear();
        sim::SimCdev kernel;
        for (int port = 0; port < 2; ++port) {
            sim::CameraIdentity identity;
            identity.serialNumber = 0x7000 + static_cast<uint32_t>(port);
            const int bus =
                sim::AddOnPortOfItsOwn(kernel, std::make_shared<sim::SimCamera>(identity));
            fake.SetClock(bus, {(3 + port) * sim::kCycleTicksPerSecond, port * 20.0, 0});
        }
        kernel.Install();
        {
            // The manager's bus manager enumerates before the clock starts.
            CohortaLibrary::SyncManager manager;
            const auto started = Clock::now();
            if (manager.Start() != CohortaLibrary::SYNC_ERROR_OK) {
                state.SkipWithError("Start failed");
                break;
            }
            CohortaLibrary::MRXSyncMessage status = manager.GetSyncStatus();
            while (status != CohortaLibrary::SYNC_MESSAGE_SYNCHRONISED &&
                   Clock::now() - started < kGiveUp) {
                std::this_thread::sleep_for(kPoll);
                status = manager.GetSyncStatus();
            }
            const std::chrono::duration<double> elapsed = Clock::now() - started;
            if (status != CohortaLibrary::SYNC_MESSAGE_SYNCHRONISED) {
                state.SkipWithError(
                    ("never synchronised; status " + std::to_string(status)).c_str());
                break;
            }
            state.SetIterationTime(elapsed.count());
            totalMs += elapsed.count() * 1e3;
            manager.Stop();
        }
        kernel.Uninstall();
    }
    fake.Clear();
    SetWaitCounters(state, totalMs);
}
BENCHMARK(StartToSynchronised)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BareWaits(benchmark::State& state)
{
    double totalMs = 0;
    for (auto _ : state) {
        const auto started = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(kReferenceChoiceMs));
        std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
        for (int pass = 0; pass < kPassesBeforeSynchronised; ++pass) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kPassPeriodMs));
        }
        const std::chrono::duration<double> elapsed = Clock::now() - started;
        state.SetIterationTime(elapsed.count());
        totalMs += elapsed.count() * 1e3;
    }
    SetWaitCounters(state, totalMs);
}
BENCHMARK(BareWaits)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv)
{
    if (!bench::RunBenchmarksInPrivateNetwork(argc, argv)) {
        return 1;
    }
    return 0;
}
