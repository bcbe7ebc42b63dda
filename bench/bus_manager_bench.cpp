// How long a bus manager takes to list 16 simulated GigE cameras, beside the
// wait the GigE layer spends on one discovery answer round (a receive that
// ends after the fixed silence), measured in the same run.
//
// GigE discovery broadcasts, so this program runs itself again inside a
// private network namespace with only lo up (bench/private_network.h).
//
//   SilenceWait         one receive that waits out the discovery silence
//                       (the yardstick)
//   ListSixteenCameras  a first bus manager made, the cameras counted and
//                       each serial number read, the bus manager gone
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench/private_network.h"
#include "core/hal/gige/gige_camera.h"
#include "quilvex2/bus_manager.h"
#include "tests/sim/gige/sim_gige_camera.h"
#include "tests/sim/sim_camera.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kCameras = 16;

// Median milliseconds of each benchmark, for the summary.
double g_silenceMs = 0;
double g_listMs = 0;

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

double MsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void SilenceWait(benchmark::State& state)
{
    const uint32_t silenceUs = Quilvex2::gige::HAL_GigEGetLayerSettings().discoveryTimeoutUs;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{static_cast<time_t>(silenceUs / 1000000),
                    static_cast<suseconds_t>(silenceUs % 1000000)};
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
        state.SkipWithError("no socket");
        return;
    }
    std::vector<double> times;
    for (auto _ : state) {
        uint8_t buffer[256];
        const auto start = Clock::now();
        benchmark::DoNotOptimize(recv(fd, buffer, sizeof buffer, 0));
        times.push_back(MsSince(start));
    }
    close(fd);
    g_silenceMs = Median(times);
    state.counters["median_ms"] = g_silenceMs;
}
BENCHMARK(SilenceWait)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void ListSixteenCameras(benchmark::State& state)
{
    using namespace Quilvex2;
    std::vector<std::unique_ptr<sim::SimCamera>> models;
    std::vector<std::unique_ptr<sim::SimGigECamera>> servers;
    for (unsigned n = 0; n < kCameras; ++n) {
        sim::CameraIdentity rom;
        rom.serialNumber = 5000 + n;
        models.push_back(std::make_unique<sim::SimCamera>(rom));
        sim::GigEIdentity identity;
        identity.ip = 0x7F000002 + n;
        identity.macLow = (identity.macLow & 0xFF000000) | (n + 1);
        servers.push_back(std::make_unique<sim::SimGigECamera>(*models.back(), identity));
    }
    std::vector<double> times;
    for (auto _ : state) {
        const auto start = Clock::now();
        BusManager manager;
        unsigned count = 0;
        unsigned serial = 0;
        if (manager.GetNumOfCameras(&count) != ErrorType::Ok || count != kCameras) {
            state.SkipWithError("the bus manager did not list every camera");
            return;
        }
        for (unsigned index = 0; index < count; ++index) {
            manager.GetCameraSerialNumberFromIndex(index, &serial);
        }
        times.push_back(MsSince(start));
    }
    g_listMs = Median(times);
    state.counters["median_ms"] = g_listMs;
}
BENCHMARK(ListSixteenCameras)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    if (!bench::RunBenchmarksInPrivateNetwork(argc, argv)) {
        return 1;
    }
    if (g_silenceMs > 0 && g_listMs > 0) {
        std::printf("\nListing %u GigE cameras: %.1f ms; one discovery answer round's wait: "
                    "%.1f ms; ratio %.2f (goal: at most 1.5)\n",
                    kCameras, g_listMs, g_silenceMs, g_listMs / g_silenceMs);
    }
    return 0;
}
