// GVSP streaming from the simulated camera over loopback (127.0.0.1 only):
// 1 MB and 5 MB frames at packet sizes 1500 and 9000, received, assembled
// and delivered by the stream layer, beside a plain UDP sender and receiver
// moving the same datagrams in the same run (this machine's loopback limit).
// Then 5 MB frames at 30 per second with 1 % of the packets lost at random
// and packet resend on.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench/udp_batch.h"
#include "core/hal/gige/gige_camera.h"
#include "core/hal/gige/gvsp_receiver.h"
#include "tests/sim/frame_source.h"
#include "tests/sim/gige/sim_gige_camera.h"

namespace {

using namespace Quilvex2::gige;

using Clock = std::chrono::steady_clock;
constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kOneMegabyte = 1024 * 1024;
constexpr uint32_t kFiveMegabytes = 2560 * 2048;

struct Figures {
    double megabytesPerSecond = 0;
    double framesPerSecond = 0;
    double cpuUsPerFrame = 0;
    double completeShare = 0;
};

struct Row {
    const char* what;
    uint32_t frameBytes;
    uint32_t packetSize;
    Figures raw;
    Figures stream;
};
std::vector<Row> g_rows;
Figures g_lossy[2];

uint64_t ThreadCpuUs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_nsec) / 1000u;
}

uint32_t PacketsPerFrame(uint32_t frameBytes, uint32_t packetSize)
{
    const uint32_t payload = packetSize - 36;
    return (frameBytes + payload - 1) / payload;
}

// The baseline: the same datagrams (leader, payload packets, trailer of each
// frame) sent back to back and received in batches, nothing assembled.
Figures RawUdp(uint32_t frameBytes, uint32_t packetSize, uint32_t frames)
{
    sockaddr_in address{};
    const int rx = bench::OpenReceiveSocket(kLoopback, &address);

    const uint32_t perFrame = PacketsPerFrame(frameBytes, packetSize) + 2;
    const uint64_t expected = uint64_t{perFrame} * frames;
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> cpuUs{0};
    Clock::time_point last;
    std::thread receiver([&] {
        bench::DatagramBatch batch(1000, packetSize);
        uint64_t got = 0;
        const uint64_t cpu0 = ThreadCpuUs();
        bool empty = true;
        while (got < expected) {
            pollfd p{rx, POLLIN, 0};
            if (empty && poll(&p, 1, 1000) <= 0) {
                break;  // the rest was lost
            }
            const int n = batch.Receive(rx);
            empty = n <= 0;
            if (n > 0) {
                got += static_cast<uint64_t>(n);
                last = Clock::now();
            }
        }
        received = got;
        cpuUs = ThreadCpuUs() - cpu0;
    });

    const int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::vector<uint8_t> datagram(packetSize - 28, 0x5A);
    const uint32_t payload = packetSize - 36;
    const auto start = Clock::now();
    for (uint32_t f = 0; f < frames; ++f) {
        for (uint32_t id = 0; id < perFrame; ++id) {
            size_t size = datagram.size();
            if (id == 0) {
                size = 8 + 36;
            } else if (id == perFrame - 1) {
                size = 8 + 8;
            } else if (id == perFrame - 2) {
                size = 8 + (frameBytes - (perFrame - 3) * payload);
            }
            sendto(tx, datagram.data(), size, 0, reinterpret_cast<const sockaddr*>(&address),
                   sizeof address);
        }
    }
    receiver.join();
    close(tx);
    close(rx);
    const double seconds = std::chrono::duration<double>(last - start).count();
    Figures f;
    const double share = static_cast<double>(received) / static_cast<double>(expected);
    f.megabytesPerSecond = share * frames * (frameBytes / 1e6) / seconds;
    f.framesPerSecond = share * frames / seconds;
    f.cpuUsPerFrame = static_cast<double>(cpuUs) / (share * frames);
    f.completeShare = share;  // of the datagrams
    return f;
}

// The stream engine's part: buffers handed straight back on completion.
struct Engine {
    Engine(GigECameraInfo_t* r, size_t count, size_t size) : record(r), records(count)
    {
        for (HALBuffer& b : records) {
            memory.emplace_back(size);
            b.data = memory.back().data();
            b.size = size;
            b.imageSize = size;
        }
        array.count = count;
        array.buffers = records.data();
    }
    static void Callback(HALBuffer* buffer, void* user, HALError status)
    {
        auto* self = static_cast<Engine*>(user);
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            ++(status == kHalSuccess ? self->complete : self->incomplete);
            self->last = Clock::now();
        }
        self->wake.notify_all();
        HAL_GigEQueueBuffer(self->record, buffer);
    }
    bool WaitFor(uint32_t frames, std::chrono::milliseconds idle)
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (complete + incomplete < frames) {
            const uint32_t before = complete + incomplete;
            wake.wait_for(lock, idle, [&] { return complete + incomplete != before; });
            if (complete + incomplete == before) {
                return false;
            }
        }
        return true;
    }
    GigECameraInfo_t* record;
    std::vector<HALBuffer> records;
    std::vector<std::vector<uint8_t>> memory;
    HALBufferArray array;
    std::mutex mutex;
    std::condition_variable wake;
    uint32_t complete = 0;
    uint32_t incomplete = 0;
    Clock::time_point last;
};

struct Camera {
    Camera(uint32_t frameBytes, uint32_t packetSize)
    {
        Quilvex2::sim::GigEIdentity identity;
        identity.ip = kLoopback;
        Quilvex2::sim::GigEServeOptions options;
        options.port = 0;
        server = std::make_unique<Quilvex2::sim::SimGigECamera>(model, identity, options);
        record =
            GigECreateCamera(Ipv4Endpoint(kLoopback, 0), Ipv4Endpoint(kLoopback, server->Port()));
        record->controlReady = true;
        const uint32_t width = frameBytes == kOneMegabyte ? 1024 : 2560;
        model.SetFrameFormat(Quilvex2::sim::FrameFormat{width, frameBytes / width,
                                                        Quilvex2::sim::SimPixelFormat::Mono8});
        model.Poke(Quilvex2::sim::bootstrap::kScps0, packetSize);
    }
    ~Camera() { HAL_GigEFreeCamera(record); }
    Quilvex2::sim::SimCamera model;
    std::unique_ptr<Quilvex2::sim::SimGigECamera> server;
    GigECameraInfo_t* record = nullptr;
};

// `framesPerSecond` 0: back to back.
Figures Stream(uint32_t frameBytes, uint32_t packetSize, uint32_t frames, bool resend, double loss,
               double framesPerSecond)
{
    Camera camera(frameBytes, packetSize);
    PacketResendInfo info{resend, 10, 100, 2};
    HAL_GigESetPacketResendInfo(camera.record, &info);
    HALIsoSettings settings;
    settings.imageSize = frameBytes;
    Engine engine(camera.record, 8, frameBytes);
    if (HAL_GigEInitializeIso(camera.record, &settings) != kHalSuccess ||
        HAL_GigEStartIso(camera.record, &engine.array, &Engine::Callback, &engine) != kHalSuccess) {
        return {};
    }
    std::shared_ptr<GvspReceiver> receiver;
    {
        std::lock_guard<std::mutex> lock(camera.record->stream.receiverMutex);
        receiver = camera.record->stream.receiver;
    }
    camera.server->SetRandomLoss(loss, 7);
    camera.server->SetRepeatFrame(true);
    const uint64_t cpu0 = receiver->ThreadCpuMicroseconds();
    const auto start = Clock::now();
    for (uint32_t f = 0; f < frames; ++f) {
        if (framesPerSecond > 0) {
            std::this_thread::sleep_until(
                start + std::chrono::microseconds(static_cast<int64_t>(f * 1e6 / framesPerSecond)));
        }
        camera.server->SendGvspFrame();
    }
    // A frame whose trailer was lost ends with the next one: one more, not counted.
    if (loss > 0) {
        camera.server->SendGvspFrame();
    }
    engine.WaitFor(frames, std::chrono::milliseconds(1000));
    const uint64_t cpuUs = receiver->ThreadCpuMicroseconds() - cpu0;
    receiver.reset();
    HAL_GigEStopIso(camera.record);
    Figures f;
    std::lock_guard<std::mutex> lock(engine.mutex);
    const uint32_t delivered = std::min(engine.complete + engine.incomplete, frames);
    const double seconds = std::chrono::duration<double>(engine.last - start).count();
    f.megabytesPerSecond = std::min(engine.complete, frames) * (frameBytes / 1e6) / seconds;
    f.framesPerSecond = delivered / seconds;
    f.cpuUsPerFrame = delivered ? static_cast<double>(cpuUs) / delivered : 0;
    f.completeShare = static_cast<double>(std::min(engine.complete, frames)) / frames;
    return f;
}

void Report(benchmark::State& state, const Figures& f)
{
    state.counters["MB_per_s"] = f.megabytesPerSecond;
    state.counters["frames_per_s"] = f.framesPerSecond;
    state.counters["cpu_us_per_frame"] = f.cpuUsPerFrame;
    state.counters["complete_share"] = f.completeShare;
}

void Throughput(benchmark::State& state)
{
    const uint32_t frameBytes = static_cast<uint32_t>(state.range(0));
    const uint32_t packetSize = static_cast<uint32_t>(state.range(1));
    const uint32_t frames = frameBytes == kOneMegabyte ? 200 : 40;
    Row row{frameBytes == kOneMegabyte ? "1 MB" : "5 MB", frameBytes, packetSize, {}, {}};
    for (auto _ : state) {
        // The loopback limit: the better of a raw run before and one after.
        const Figures before = RawUdp(frameBytes, packetSize, frames);
        row.stream = Stream(frameBytes, packetSize, frames, false, 0, 0);
        const Figures after = RawUdp(frameBytes, packetSize, frames);
        row.raw = before.megabytesPerSecond >= after.megabytesPerSecond ? before : after;
    }
    Report(state, row.stream);
    state.counters["of_raw_udp"] = row.stream.megabytesPerSecond / row.raw.megabytesPerSecond;
    g_rows.push_back(row);
}
BENCHMARK(Throughput)
    ->Args({kOneMegabyte, 1500})
    ->Args({kOneMegabyte, 9000})
    ->Args({kFiveMegabytes, 1500})
    ->Args({kFiveMegabytes, 9000})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void LossyWithResend(benchmark::State& state)
{
    const uint32_t packetSize = static_cast<uint32_t>(state.range(0));
    Figures f;
    for (auto _ : state) {
        f = Stream(kFiveMegabytes, packetSize, 300, true, 0.01, 30);
    }
    Report(state, f);
    g_lossy[packetSize == 1500 ? 0 : 1] = f;
}
BENCHMARK(LossyWithResend)
    ->Arg(1500)
    ->Arg(9000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!g_rows.empty()) {
        std::printf("\nStreaming over loopback, nothing lost (stream layer beside raw UDP of the "
                    "same datagrams):\n");
        std::printf("%-6s %6s | %9s %8s %10s | %9s %8s %10s %9s | %s\n", "frame", "packet",
                    "raw MB/s", "raw fps", "raw cpu/f", "MB/s", "fps", "cpu us/f", "complete",
                    "of raw (goal >= 0.6)");
        for (const Row& r : g_rows) {
            std::printf("%-6s %6u | %9.1f %8.1f %10.0f | %9.1f %8.1f %10.0f %8.1f%% | %.2f\n",
                        r.what, r.packetSize, r.raw.megabytesPerSecond, r.raw.framesPerSecond,
                        r.raw.cpuUsPerFrame, r.stream.megabytesPerSecond, r.stream.framesPerSecond,
                        r.stream.cpuUsPerFrame, 100 * r.stream.completeShare,
                        r.stream.megabytesPerSecond / r.raw.megabytesPerSecond);
        }
    }
    for (int i = 0; i < 2; ++i) {
        if (g_lossy[i].framesPerSecond > 0) {
            std::printf("5 MB at 30 fps, packet %u, 1%% random loss, resend on: %.1f fps, "
                        "%.0f cpu us/frame, %.2f%% complete (goal >= 99.5%%)\n",
                        i == 0 ? 1500u : 9000u, g_lossy[i].framesPerSecond,
                        g_lossy[i].cpuUsPerFrame, 100 * g_lossy[i].completeShare);
        }
    }
    return 0;
}
