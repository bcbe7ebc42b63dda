// Capture through the C interface against the class library it wraps: the
// simulated GigE camera (640 x 480 Mono8, streaming the same frame back to
// back on loopback) is captured through qv2RetrieveBuffer with a context of
// the shipped libquilvex-c, and through Camera::RetrieveBuffer of the shipped
// libquilvex, in alternate runs of the same process. Frames per second and
// processor time per frame (this process's, less the simulated camera's own
// threads; and the retrieving thread's alone, where the two paths differ) of
// each run; the medians and spreads of both, and the C path's share of the
// class path's frame rate (goal: at least 0.97, at no more processor time
// per frame).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <time.h>

#include <benchmark/benchmark.h>

#include "bench/private_network.h"
#include "bench/process_time.h"
#include "core/iidc/iidc_registers.h"
#include "quilvex2-c/context.h"
#include "quilvex2-c/image.h"
#include "quilvex2/bus_manager.h"
#include "quilvex2/camera.h"
#include "quilvex2/image.h"
#include "tests/sim/gige/sim_streaming_camera.h"

namespace {

using bench::ClockNs;
using bench::Threads;

using Clock = std::chrono::steady_clock;
namespace sim = Quilvex2::sim;

constexpr uint32_t kWidth = 640;
constexpr uint32_t kHeight = 480;
constexpr uint32_t kFormat7 = Quilvex2::iidc::kFormat7 << 29;
using Quilvex2::iidc::kCurrentVideoFormat;
using Quilvex2::iidc::kCurrentVideoMode;
constexpr int kRounds = 8;
constexpr auto kWarmUp = std::chrono::milliseconds(300);
constexpr auto kMeasured = std::chrono::seconds(2);

/// The simulated camera, streaming as fast as it can once its stream is on,
/// with the threads that are its own.
struct ServedCamera {
    ServedCamera()
    {
        const std::set<std::string> before = Threads();
        sim::StreamingCameraOptions options;
        options.width = kWidth;
        options.height = kHeight;
        served = std::make_unique<sim::ServedStreamingCamera>(options, 0x7F000002);
        served->server->SetRepeatFrame(true);
        served->server->SetFreeRunning(0);
        ownThreads = bench::ThreadsSince(before);
    }
    uint64_t CpuNs() const { return bench::ThreadsCpuNs(ownThreads); }
    std::unique_ptr<sim::ServedStreamingCamera> served;
    std::vector<std::string> ownThreads;
};

struct Figures {
    double framesPerSecond = 0;
    double cpuUsPerFrame = 0;        // the process's, less the camera's threads
    double callerCpuUsPerFrame = 0;  // the retrieving thread's
};

/// Retrieves for the warm-up, then counts frames for the measured span.
template <typename Retrieve> Figures Measure(const ServedCamera& camera, Retrieve retrieve)
{
    const auto warmEnd = Clock::now() + kWarmUp;
    while (Clock::now() < warmEnd) {
        retrieve();
    }
    const uint64_t process0 = ClockNs(CLOCK_PROCESS_CPUTIME_ID);
    const uint64_t caller0 = ClockNs(CLOCK_THREAD_CPUTIME_ID);
    const uint64_t camera0 = camera.CpuNs();
    const auto start = Clock::now();
    uint64_t frames = 0;
    while (Clock::now() - start < kMeasured) {
        frames += retrieve() ? 1 : 0;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const uint64_t callerNs = ClockNs(CLOCK_THREAD_CPUTIME_ID) - caller0;
    const uint64_t cpuNs =
        (ClockNs(CLOCK_PROCESS_CPUTIME_ID) - process0) - (camera.CpuNs() - camera0);
    Figures f;
    if (frames > 0) {
        const double count = static_cast<double>(frames);
        f.framesPerSecond = count / seconds;
        f.cpuUsPerFrame = static_cast<double>(cpuNs) / 1000.0 / count;
        f.callerCpuUsPerFrame = static_cast<double>(callerNs) / 1000.0 / count;
    }
    return f;
}

Figures ThroughC(const ServedCamera& camera)
{
    qv2Context context = nullptr;
    qv2Image image;
    if (qv2CreateContext(&context) != 0 || qv2Connect(context, nullptr) != 0 ||
        qv2WriteRegister(context, kCurrentVideoFormat, kFormat7) != 0 ||
        qv2WriteRegister(context, kCurrentVideoMode, 0) != 0) {
        std::fprintf(stderr, "the C context found no camera\n");
        qv2DestroyContext(context);
        return {};
    }
    _qv2Config config;
    qv2GetConfiguration(context, &config);
    config.grabMode = 1;
    config.grabTimeout = 1000;
    config.bufferCount = 16;
    qv2SetConfiguration(context, &config);
    qv2CreateImage(&image);
    Figures f;
    if (qv2StartCapture(context) == 0) {
        f = Measure(camera, [&] { return qv2RetrieveBuffer(context, &image) == 0; });
        qv2StopCapture(context);
    }
    qv2DestroyImage(&image);
    qv2Disconnect(context);
    qv2DestroyContext(context);
    return f;
}

Figures ThroughClass(const ServedCamera& camera)
{
    using namespace Quilvex2;
    Camera object;
    if (object.Connect(nullptr) != ErrorType::Ok ||
        object.WriteRegister(kCurrentVideoFormat, kFormat7) != ErrorType::Ok ||
        object.WriteRegister(kCurrentVideoMode, 0) != ErrorType::Ok) {
        std::fprintf(stderr, "the camera object found no camera\n");
        return {};
    }
    QV2Config config;
    object.GetConfiguration(&config);
    config.grabMode = GRABMODE_KEEP_ALL;
    config.grabTimeout = 1000;
    config.bufferCount = 16;
    object.SetConfiguration(&config);
    Image image;
    Figures f;
    if (object.StartCapture() == ErrorType::Ok) {
        f = Measure(camera, [&] { return object.RetrieveBuffer(&image) == ErrorType::Ok; });
        image.ReleaseBuffer();
        object.StopCapture();
    }
    object.Disconnect();
    return f;
}

std::vector<Figures> g_c;
std::vector<Figures> g_class;

void AlternateCAndClassPaths(benchmark::State& state)
{
    for (auto _ : state) {
        ServedCamera camera;
        // One bus manager for the whole run: the bus master stays up
        // between the runs and neither path pays for its start.
        Quilvex2::BusManager bus;
        for (int round = 0; round < kRounds; ++round) {
            // Which path goes first changes every round.
            if (round % 2 == 0) {
                g_c.push_back(ThroughC(camera));
                g_class.push_back(ThroughClass(camera));
            } else {
                g_class.push_back(ThroughClass(camera));
                g_c.push_back(ThroughC(camera));
            }
        }
    }
}
BENCHMARK(AlternateCAndClassPaths)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

/// The median of `values` and their range, as text.
std::string Spread(const std::vector<double>& values, const char* format, double* median)
{
    *median = Median(values);
    char text[128];
    const std::string f = std::string(format) + " (" + format + " to " + format + ")";
    std::snprintf(text, sizeof text, f.c_str(), *median,
                  *std::min_element(values.begin(), values.end()),
                  *std::max_element(values.begin(), values.end()));
    return text;
}

struct Medians {
    double fps = 0;
    double cpu = 0;
    double caller = 0;
};

Medians Summarise(const char* name, const std::vector<Figures>& runs)
{
    std::vector<double> rates;
    std::vector<double> times;
    std::vector<double> callers;
    for (const Figures& f : runs) {
        rates.push_back(f.framesPerSecond);
        times.push_back(f.cpuUsPerFrame);
        callers.push_back(f.callerCpuUsPerFrame);
    }
    Medians m;
    const std::string fps = Spread(rates, "%.1f", &m.fps);
    const std::string cpu = Spread(times, "%.1f", &m.cpu);
    const std::string caller = Spread(callers, "%.2f", &m.caller);
    std::printf("%-24s %s fps   %s us/frame   %s us/frame\n", name, fps.c_str(), cpu.c_str(),
                caller.c_str());
    return m;
}

}  // namespace

int main(int argc, char** argv)
{
    if (!bench::RunBenchmarksInPrivateNetwork(argc, argv)) {
        return 1;
    }
    if (g_c.empty() || g_class.empty()) {
        return 0;
    }
    std::printf("\n%ux%u Mono8 from the simulated GigE camera on loopback, %d runs of each path "
                "(median, range):\n%-24s %s   %s   %s\n",
                kWidth, kHeight, kRounds, "", "frames per second", "processor, less the camera",
                "retrieving thread");
    const Medians c = Summarise("qv2RetrieveBuffer", g_c);
    const Medians cls = Summarise("Camera::RetrieveBuffer", g_class);
    std::printf("C path, of the medians: %.3f x the frame rate (goal >= 0.97), %.3f x the "
                "processor time per frame (goal <= 1), %.3f x the retrieving thread's\n",
                cls.fps > 0 ? c.fps / cls.fps : 0, cls.cpu > 0 ? c.cpu / cls.cpu : 0,
                cls.caller > 0 ? c.caller / cls.caller : 0);
    // Each round's two runs follow each other and share the machine's load:
    // their ratios scatter less than the runs themselves.
    std::vector<double> fpsRatios;
    std::vector<double> cpuRatios;
    for (size_t i = 0; i < g_c.size() && i < g_class.size(); ++i) {
        if (g_class[i].framesPerSecond > 0 && g_class[i].cpuUsPerFrame > 0) {
            fpsRatios.push_back(g_c[i].framesPerSecond / g_class[i].framesPerSecond);
            cpuRatios.push_back(g_c[i].cpuUsPerFrame / g_class[i].cpuUsPerFrame);
        }
    }
    if (!fpsRatios.empty()) {
        std::printf("C path, round by round (median, range): %.3f x the frame rate (%.3f to "
                    "%.3f), %.3f x the processor time per frame (%.3f to %.3f)\n",
                    Median(fpsRatios), *std::min_element(fpsRatios.begin(), fpsRatios.end()),
                    *std::max_element(fpsRatios.begin(), fpsRatios.end()), Median(cpuRatios),
                    *std::min_element(cpuRatios.begin(), cpuRatios.end()),
                    *std::max_element(cpuRatios.begin(), cpuRatios.end()));
    }
    return 0;
}
