// GVCP register reads against the simulated camera on loopback, beside a raw
// UDP echo of the same datagram sizes measured in the same run: the round
// trip's median and 99th percentile, and reads per second while the
// heartbeat reads its register too. Unicast on 127.0.0.1 only.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "core/hal/gige/gige_camera.h"
#include "tests/sim/gige/sim_gige_camera.h"

namespace {

using namespace Quilvex2::gige;

using Clock = std::chrono::steady_clock;
constexpr uint32_t kLoopback = 0x7F000001;
// Each benchmark runs exactly this many iterations, so the reserved vectors need not grow while
// timing. It also gives the 99th percentile substance: 199 of 20000 samples lie above it.
constexpr int kRoundTrips = 20000;

struct Latency {
    double medianUs = 0;
    double p99Us = 0;
    double perSecond = 0;
};
// Results outlive their benchmarks here because main prints them after all have run. The echo is
// registered first, and the register reads divide by its figures, so keep that order.
Latency g_echo;
Latency g_readReg;
Latency g_withHeartbeat;
double g_echoPerSecond = 0;

// Sorts the caller's vector in place and needs at least one sample; TimeReads checks for that
// before calling.
Latency Summarise(std::vector<double>& samplesUs, double seconds)
{
    std::sort(samplesUs.begin(), samplesUs.end());
    Latency l;
    // With 20000 samples this takes index 10000, the upper of the two middle values, and the next
    // line takes index 19800.
    l.medianUs = samplesUs[samplesUs.size() / 2];
    l.p99Us = samplesUs[samplesUs.size() * 99 / 100];
    // The rate comes from the wall time of the whole loop, so it also includes the bookkeeping
    // between samples.
    l.perSecond = static_cast<double>(samplesUs.size()) / seconds;
    return l;
}

void Report(benchmark::State& state, const Latency& l)
{
    state.counters["median_us"] = l.medianUs;
    state.counters["p99_us"] = l.p99Us;
    state.counters["per_s"] = l.perSecond;
}

// A UDP echo server on loopback: the floor any request and reply can reach.
class EchoServer {
public:
    EchoServer()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Port 0 lets the kernel pick a free port. getsockname reads it back before the thread
        // starts, so Address() is complete once the constructor returns.
        const sockaddr_in address = Ipv4Endpoint(kLoopback, 0);
        bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address_;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &length);
        thread_ = std::thread([this] {
            uint8_t buffer[2048];
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                // The 20 ms limit is what lets the thread notice stop_ when no datagrams come; the
                // destructor waits about that long at most.
                if (poll(&p, 1, 20) <= 0) {
                    continue;
                }
                sockaddr_in from{};
                socklen_t fromLength = sizeof from;
                const ssize_t got = recvfrom(fd_, buffer, sizeof buffer, 0,
                                             reinterpret_cast<sockaddr*>(&from), &fromLength);
                if (got > 0) {
                    // Replies as large as a one-register acknowledge.
                    sendto(fd_, buffer, 12, 0, reinterpret_cast<sockaddr*>(&from), fromLength);
                }
            }
        });
    }
    ~EchoServer()
    {
        // The order matters: the descriptor is closed only after the thread has ended, otherwise
        // the loop could poll a closed or reused number.
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    sockaddr_in Address() const { return address_; }

private:
    int fd_ = -1;
    sockaddr_in address_{};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void RawUdpEcho(benchmark::State& state)
{
    EchoServer server;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = server.Address();
    uint8_t request[12] = {0x42, 0x01, 0x00, 0x80, 0x00, 0x04};
    uint8_t reply[64];
    std::vector<double> samples;
    samples.reserve(kRoundTrips);
    const auto start = Clock::now();
    for (auto _ : state) {
        // A sample spans send, wait and receive. The end time is read before push_back runs, so
        // storing the sample is not part of it.
        const auto t0 = Clock::now();
        sendto(fd, request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 1000);
        // poll has already done the waiting, for up to a second; MSG_DONTWAIT keeps recv from
        // blocking if nothing came.
        recv(fd, reply, sizeof reply, MSG_DONTWAIT);
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    close(fd);
    g_echo = Summarise(samples, seconds);
    g_echoPerSecond = g_echo.perSecond;
    Report(state, g_echo);
}
// Real time is used because the thread spends much of a round trip asleep in poll, which processor
// time would not show.
BENCHMARK(RawUdpEcho)->Iterations(kRoundTrips)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Simulated camera and client record in one process. The destructor body frees the record first,
// then the members go in reverse order: the server before the model it was built on.
struct Camera {
    Camera()
    {
        Quilvex2::sim::GigEIdentity identity;
        identity.ip = kLoopback;
        Quilvex2::sim::GigEServeOptions options;
        options.port = 0;
        server = std::make_unique<Quilvex2::sim::SimGigECamera>(model, identity, options);
        // The server must exist by now, since its port was chosen by the system and is asked for
        // here.
        record =
            GigECreateCamera(Ipv4Endpoint(kLoopback, 0), Ipv4Endpoint(kLoopback, server->Port()));
        // Set by hand, as nothing in this fixture opens control of the camera.
        record->controlReady = true;
    }
    ~Camera() { HAL_GigEFreeCamera(record); }
    Quilvex2::sim::SimCamera model;
    std::unique_ptr<Quilvex2::sim::SimGigECamera> server;
    GigECameraInfo_t* record = nullptr;
};

Latency TimeReads(benchmark::State& state, GigECameraInfo_t* record)
{
    std::vector<double> samples;
    samples.reserve(kRoundTrips);
    const auto start = Clock::now();
    for (auto _ : state) {
        const auto t0 = Clock::now();
        uint32_t value = 0;
        if (HAL_GvcpReadRegister(record, 0x0D04, &value) != kHalSuccess) {
            // The loop ends at the first failed read; samples taken before it are still
            // summarised.
            state.SkipWithError("READREG failed");
            break;
        }
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Without samples the result is all zeros, since Summarise would index an empty vector.
    return samples.empty() ? Latency{} : Summarise(samples, seconds);
}

void ReadRegRoundTrip(benchmark::State& state)
{
    Camera camera;
    g_readReg = TimeReads(state, camera.record);
    Report(state, g_readReg);
    state.counters["of_echo_median"] = g_readReg.medianUs / g_echo.medianUs;
}
BENCHMARK(ReadRegRoundTrip)->Iterations(kRoundTrips)->UseRealTime()->Unit(benchmark::kMicrosecond);

void ReadRegWithHeartbeat(benchmark::State& state)
{
    Camera camera;
    // A 30 ms camera time-out: the heartbeat reads every 10 ms between ours.
    camera.model.Poke(Quilvex2::sim::bootstrap::kHeartbeatTimeout, 30);
    // The heartbeat runs around the timed loop only and is switched off before the camera's
    // destructor frees the record.
    HAL_GigEEnableHeartbeat(camera.record, true);
    g_withHeartbeat = TimeReads(state, camera.record);
    HAL_GigEEnableHeartbeat(camera.record, false);
    Report(state, g_withHeartbeat);
    // Compares rates, not medians: 15000 reads against 30000 echoes a second gives 0.5.
    state.counters["of_echo_rate"] = g_withHeartbeat.perSecond / g_echoPerSecond;
}
BENCHMARK(ReadRegWithHeartbeat)
    ->Iterations(kRoundTrips)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows from argv, so whatever is left is reported as an
    // error.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A median stays 0 when its benchmark was filtered out or got no samples; leaving here avoids
    // dividing by it below.
    if (g_echo.medianUs == 0 || g_readReg.medianUs == 0) {
        return 0;
    }
    std::printf("\nLoopback round trips, %d each (microseconds):\n", kRoundTrips);
    std::printf("%-28s %10s %10s %12s\n", "", "median", "p99", "per second");
    std::printf("%-28s %10.1f %10.1f %12.0f\n", "raw UDP echo (baseline)", g_echo.medianUs,
                g_echo.p99Us, g_echo.perSecond);
    std::printf("%-28s %10.1f %10.1f %12.0f\n", "READREG", g_readReg.medianUs, g_readReg.p99Us,
                g_readReg.perSecond);
    std::printf("%-28s %10.1f %10.1f %12.0f\n", "READREG, heartbeat running",
                g_withHeartbeat.medianUs, g_withHeartbeat.p99Us, g_withHeartbeat.perSecond);
    // Medians of 30 and 20 microseconds print 1.50, within the goal. The goal is only printed and
    // does not affect the exit code.
    std::printf("READREG median / echo median: %.2f (goal: at most 2)\n",
                g_readReg.medianUs / g_echo.medianUs);
    return 0;
}
