// GigE capture through the public camera class: 1920 x 1200 Mono8 from the
// simulated GigE camera in a second network namespace, over a veth pair with
// an MTU of 9000 and of 1500, streaming by itself as fast as it can, fetched
// with GigECamera::RetrieveBuffer. Beside each run, in the same run, a plain
// UDP receive loop takes the same datagrams from the same camera (the limit
// of this machine and this sender). The capture runs once with the stream
// through the packet ring and once through the UDP socket alone. Then 30
// frames a second with 1 % of the packets lost at random and packet resend
// on, on both paths.
//
// Processor time per frame is the receiving side's: this process's time less
// the simulated camera's own threads (its server and its sender).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench/private_network.h"
#include "bench/process_time.h"
#include "bench/udp_batch.h"
#include "core/hal/gige/gige_camera.h"
#include "core/hal/gige/gvcp_packet.h"
#include "core/iidc/iidc_registers.h"
#include "quilvex2/gige_camera.h"
#include "quilvex2/image.h"
#include "tests/sim/gige/sim_gige_camera.h"
#include "tests/sim/sim_camera.h"
#include "tests/sim/sim_video_mode_registers.h"

namespace {

using bench::ClockNs;
using bench::Threads;

using Clock = std::chrono::steady_clock;
namespace sim = Quilvex2::sim;
namespace iidc = Quilvex2::iidc;

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1200;
constexpr uint32_t kFrameBytes = kWidth * kHeight;
constexpr uint32_t kHostIp = 0xC6120001;    // 198.18.0.1, this end of the pair
constexpr uint32_t kCameraIp = 0xC6120002;  // 198.18.0.2, the camera's end
constexpr char kHostDevice[] = "qv2bhost";
constexpr char kCameraDevice[] = "qv2bcam";
constexpr uint32_t kGvspOverhead = 20 + 8 + 8;  // IP, UDP and GVSP headers
constexpr uint32_t kFrameInfo = 0x12F8;
constexpr uint32_t kIsoEnable = 0x614;
constexpr uint32_t kTransmitting = 0x80000000;
constexpr auto kWarmUp = std::chrono::milliseconds(300);
constexpr auto kMeasured = std::chrono::seconds(3);

// ---------------------------------------------------------------------------
// The second namespace and the veth pair

/// Runs a program with its arguments (no shell) and waits for it.
bool Run(const std::vector<std::string>& words)
{
    const pid_t child = fork();
    if (child == 0) {
        std::vector<char*> args;
        for (const std::string& word : words) {
            args.push_back(const_cast<char*>(word.c_str()));
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

std::string NamespaceOf(pid_t pid)
{
    char link[256] = {};
    const std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
    const ssize_t length = readlink(path.c_str(), link, sizeof link - 1);
    return length > 0 ? std::string(link, static_cast<size_t>(length)) : std::string();
}

/// A namespace of its own for the camera (alive while a placeholder process
/// sleeps in it) and a veth pair into it.
class CameraNetwork {
public:
    CameraNetwork()
    {
        peer_ = fork();
        if (peer_ == 0) {
            execlp("unshare", "unshare", "-n", "sleep", "86400", static_cast<char*>(nullptr));
            _exit(127);
        }
        const std::string own = NamespaceOf(getpid());
        for (int i = 0; i < 100 && (NamespaceOf(peer_).empty() || NamespaceOf(peer_) == own); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const std::string pid = std::to_string(peer_);
        ready_ = NamespaceOf(peer_) != own &&
                 Run({"ip", "link", "add", kHostDevice, "type", "veth", "peer", "name",
                      kCameraDevice}) &&
                 Run({"ip", "link", "set", kCameraDevice, "netns", pid}) &&
                 Run({"ip", "addr", "add", "198.18.0.1/24", "dev", kHostDevice}) &&
                 Run({"ip", "link", "set", kHostDevice, "up"}) &&
                 Run({"nsenter", "-t", pid, "-n", "ip", "link", "set", "lo", "up"}) &&
                 Run({"nsenter", "-t", pid, "-n", "ip", "addr", "add", "198.18.0.2/24", "dev",
                      kCameraDevice}) &&
                 Run({"nsenter", "-t", pid, "-n", "ip", "link", "set", kCameraDevice, "up"});
    }
    ~CameraNetwork()
    {
        if (peer_ > 0) {
            kill(peer_, SIGTERM);
            waitpid(peer_, nullptr, 0);
        }
    }
    CameraNetwork(const CameraNetwork&) = delete;
    CameraNetwork& operator=(const CameraNetwork&) = delete;

    bool Ready() const { return ready_; }
    std::string Namespace() const { return "/proc/" + std::to_string(peer_) + "/ns/net"; }

    bool SetMtu(uint32_t mtu) const
    {
        const std::string value = std::to_string(mtu);
        return Run({"ip", "link", "set", kHostDevice, "mtu", value}) &&
               Run({"nsenter", "-t", std::to_string(peer_), "-n", "ip", "link", "set",
                    kCameraDevice, "mtu", value});
    }

private:
    pid_t peer_ = -1;
    bool ready_ = false;
};

CameraNetwork* g_network = nullptr;

// ---------------------------------------------------------------------------
// The camera

/// The simulated camera in its namespace, in Format 7 at 1920 x 1200 Mono8,
/// streaming the same frame again and again (no time spent drawing).
struct ServedCamera {
    explicit ServedCamera(uint32_t packetSize)
    {
        const std::set<std::string> before = Threads();
        sim::CameraIdentity rom;
        rom.serialNumber = 7001;
        model = std::make_unique<sim::SimCamera>(rom);
        sim::VideoModeRegisterOptions modes;
        sim::Format7ModeOptions mode0;
        mode0.maxWidth = kWidth;
        mode0.maxHeight = kHeight;
        modes.format7Modes = {{0, mode0}};
        sim::DefineVideoModeRegisters(*model, modes);
        const uint64_t block = sim::Format7BlockAddress(modes, 0);
        model->Poke(model->Command(iidc::kCurrentVideoFormat), iidc::kFormat7 << 29);
        model->Poke(model->Command(iidc::kCurrentVideoMode), 0);
        model->Poke(block + iidc::kFormat7ImageSize, kWidth << 16 | kHeight);
        model->Poke(block + iidc::kFormat7ColorCodingId, sim::kCodingMono8 << 24);
        model->DefineRegister(model->Command(kFrameInfo), sim::RegisterBits{});

        sim::GigEIdentity identity;
        identity.ip = kCameraIp;
        identity.mask = 0xFFFFFF00;
        identity.serialNumber = "7001";
        sim::GigEServeOptions options;
        options.device = kCameraDevice;
        options.netns = g_network->Namespace();
        server = std::make_unique<sim::SimGigECamera>(*model, identity, options);
        // The stream's packet size, headers included (the server has set
        // its bootstrap registers up by now).
        model->Poke(sim::bootstrap::kScps0, packetSize);
        server->SetRepeatFrame(true);
        // The sender thread starts with the first rate and waits while the
        // rate is negative.
        server->SetFreeRunning(0);
        server->SetFreeRunning(-1);
        ownThreads = bench::ThreadsSince(before);
    }

    /// Processor time of the camera's own threads so far.
    uint64_t CpuNs() const { return bench::ThreadsCpuNs(ownThreads); }

    std::unique_ptr<sim::SimCamera> model;
    std::unique_ptr<sim::SimGigECamera> server;
    std::vector<std::string> ownThreads;
};

// ---------------------------------------------------------------------------
// Runs

struct Figures {
    double framesPerSecond = 0;
    double cpuUsPerFrame = 0;
    uint64_t frames = 0;      // whole frames (raw: datagrams / datagrams per frame)
    uint64_t incomplete = 0;  // retrieved incomplete
    uint64_t skipped = 0;     // missing from the block-id sequence
    uint64_t resendRequested = 0;
    double completeShare = 0;
};

uint32_t DatagramsPerFrame(uint32_t packetSize)
{
    const uint32_t payload = packetSize - kGvspOverhead;
    return (kFrameBytes + payload - 1) / payload + 2;  // leader and trailer
}

// The same camera aimed at a plain socket: a receive loop of recvmmsg
// batches that counts the datagrams and does nothing else.
Figures RawUdp(ServedCamera& camera, uint32_t packetSize)
{
    sockaddr_in address{};
    const int rx = bench::OpenReceiveSocket(kHostIp, &address);

    std::atomic<bool> measuring{false};
    std::atomic<bool> done{false};
    uint64_t datagrams = 0;
    uint64_t cpuNs = 0;
    std::thread receiver([&] {
        bench::DatagramBatch batch(1000, packetSize);
        bool counting = false;
        uint64_t cpu0 = 0;
        while (!done) {
            if (!counting && measuring) {
                counting = true;
                cpu0 = ClockNs(CLOCK_THREAD_CPUTIME_ID);
            }
            pollfd p{rx, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) {
                continue;
            }
            int n = 0;
            while ((n = batch.Receive(rx)) > 0) {
                if (counting) {
                    datagrams += static_cast<uint64_t>(n);
                }
            }
        }
        cpuNs = ClockNs(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    });

    sim::SimCamera& model = *camera.model;
    model.Poke(sim::bootstrap::kScda0, kHostIp);
    model.Poke(sim::bootstrap::kScp0, ntohs(address.sin_port));
    model.Poke(model.Command(kIsoEnable), kTransmitting);
    camera.server->SetFreeRunning(0);
    std::this_thread::sleep_for(kWarmUp);
    measuring = true;
    const auto start = Clock::now();
    std::this_thread::sleep_for(kMeasured);
    done = true;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    receiver.join();
    camera.server->SetFreeRunning(-1);
    model.Poke(model.Command(kIsoEnable), 0);
    model.Poke(sim::bootstrap::kScp0, 0);
    close(rx);

    Figures f;
    f.frames = datagrams / DatagramsPerFrame(packetSize);
    f.framesPerSecond = static_cast<double>(f.frames) / seconds;
    f.cpuUsPerFrame = f.frames ? static_cast<double>(cpuNs) / 1000.0 / f.frames : 0;
    f.completeShare = 1;
    return f;
}

// Packet resend on for the host interface the camera is reached through:
// the layer keeps the switch per interface (the camera class's own switch
// is not built yet), and reports block ids only with resend on.
void ResendOn()
{
    GigECameraInfo_t host;
    host.hostAddress.sin_addr.s_addr = htonl(kHostIp);
    const PacketResendInfo resend{true, 10, 100, 2};
    HAL_GigESetPacketResendInfo(&host, &resend);
}

// GigECamera fetching with RetrieveBuffer while the camera streams at
// `framesPerSecond` (0: as fast as it can), for `duration` after a warm-up.
Figures Capture(ServedCamera& camera, double framesPerSecond, double loss, Clock::duration duration)
{
    Figures f;
    Quilvex2::GigECamera gige;
    if (gige.Connect(nullptr) != Quilvex2::ErrorType::Ok) {
        std::fprintf(stderr, "no camera found\n");
        return f;
    }
    Quilvex2::QV2Config config;
    gige.GetConfiguration(&config);
    config.grabMode = Quilvex2::GRABMODE_KEEP_ALL;
    config.grabTimeout = 1000;
    config.bufferCount = 16;
    gige.SetConfiguration(&config);
    ResendOn();
    camera.server->SetRandomLoss(loss, 7);
    camera.server->SetFreeRunning(framesPerSecond);
    const Quilvex2::Error started = gige.StartCapture();
    if (started != Quilvex2::ErrorType::Ok) {
        std::fprintf(stderr, "capture start failed: %s\n", started.GetDescription());
        return f;
    }
    Quilvex2::Image image;
    const auto warmEnd = Clock::now() + kWarmUp;
    while (Clock::now() < warmEnd) {
        gige.RetrieveBuffer(&image);
    }
    gige.ResetStats();
    camera.server->ClearLog();
    const uint64_t process0 = ClockNs(CLOCK_PROCESS_CPUTIME_ID);
    const uint64_t camera0 = camera.CpuNs();
    const auto start = Clock::now();
    const auto end = start + duration;
    uint64_t otherErrors = 0;
    while (Clock::now() < end) {
        const Quilvex2::Error retrieved = gige.RetrieveBuffer(&image);
        if (retrieved == Quilvex2::ErrorType::Ok) {
            ++f.frames;
        } else if (retrieved == Quilvex2::ErrorType::ImageConsistencyError) {
            ++f.incomplete;
        } else {
            ++otherErrors;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const uint64_t cpuNs =
        (ClockNs(CLOCK_PROCESS_CPUTIME_ID) - process0) - (camera.CpuNs() - camera0);
    Quilvex2::CameraStats stats;
    gige.GetStats(&stats);
    image.ReleaseBuffer();
    gige.StopCapture();
    camera.server->SetFreeRunning(-1);
    camera.server->SetRandomLoss(0, 7);
    gige.Disconnect();

    const uint64_t delivered = f.frames + f.incomplete;
    f.skipped = stats.imagesSkipped;
    // Counted where the camera hears the requests.
    for (const sim::GvcpLogEntry& entry : camera.server->Log()) {
        if (entry.command == Quilvex2::gige::gvcp::kPacketResendCommand) {
            f.resendRequested += entry.count;
        }
    }
    f.framesPerSecond = static_cast<double>(f.frames) / seconds;
    f.cpuUsPerFrame = delivered ? static_cast<double>(cpuNs) / 1000.0 / delivered : 0;
    const uint64_t expected = delivered + f.skipped;
    f.completeShare = expected ? static_cast<double>(f.frames) / expected : 0;
    if (otherErrors != 0) {
        std::fprintf(stderr, "%" PRIu64 " retrieves failed otherwise\n", otherErrors);
    }
    return f;
}

struct Row {
    uint32_t mtu;
    Figures raw;
    Figures capture;     // through the packet ring
    Figures captureUdp;  // through the UDP socket alone
};
std::vector<Row> g_rows;
std::vector<Row> g_lossy;

void Report(benchmark::State& state, const Figures& f)
{
    state.counters["frames_per_s"] = f.framesPerSecond;
    state.counters["cpu_us_per_frame"] = f.cpuUsPerFrame;
    state.counters["incomplete"] = static_cast<double>(f.incomplete);
    state.counters["skipped"] = static_cast<double>(f.skipped);
    state.counters["complete_share"] = f.completeShare;
}

/// Streams from now on take `path` (the GigE layer's setting).
void SetPath(Quilvex2::gige::StreamReceive path)
{
    Quilvex2::gige::GigELayerSettings settings = Quilvex2::gige::HAL_GigEGetLayerSettings();
    settings.streamReceive = path;
    Quilvex2::gige::HAL_GigESetLayerSettings(settings);
}

// One run at the MTU the benchmark's argument names: the capture at
// `framesPerSecond` (0: as fast as the camera can) on each receive path, and
// with `raw` the raw UDP limit beside it, the better of a run before and one
// after.
void Measure(benchmark::State& state, double framesPerSecond, double loss, Clock::duration duration,
             bool raw, std::vector<Row>* rows)
{
    const auto mtu = static_cast<uint32_t>(state.range(0));
    if (!g_network->SetMtu(mtu)) {
        state.SkipWithError("cannot set the MTU");
        return;
    }
    Row row{mtu, {}, {}, {}};
    for (auto _ : state) {
        ServedCamera camera(mtu);
        const Figures before = raw ? RawUdp(camera, mtu) : Figures{};
        SetPath(Quilvex2::gige::StreamReceive::PacketRing);
        row.capture = Capture(camera, framesPerSecond, loss, duration);
        SetPath(Quilvex2::gige::StreamReceive::UdpSocket);
        row.captureUdp = Capture(camera, framesPerSecond, loss, duration);
        SetPath(Quilvex2::gige::StreamReceive::Automatic);
        const Figures after = raw ? RawUdp(camera, mtu) : Figures{};
        row.raw = before.framesPerSecond >= after.framesPerSecond ? before : after;
    }
    Report(state, row.capture);
    state.counters["udp_path_cpu_us_per_frame"] = row.captureUdp.cpuUsPerFrame;
    if (raw) {
        state.counters["of_raw_udp"] = row.capture.framesPerSecond / row.raw.framesPerSecond;
    }
    rows->push_back(row);
}

void AsFastAsTheCameraSends(benchmark::State& state)
{
    Measure(state, 0, 0, kMeasured, true, &g_rows);
}
BENCHMARK(AsFastAsTheCameraSends)
    ->Arg(9000)
    ->Arg(1500)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void LossyWithResendAt30(benchmark::State& state)
{
    Measure(state, 30, 0.01, std::chrono::seconds(10), false, &g_lossy);
}
BENCHMARK(LossyWithResendAt30)
    ->Arg(9000)
    ->Arg(1500)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    bench::EnterPrivateNetwork(argc, argv);
    CameraNetwork network;
    if (!network.Ready()) {
        std::fprintf(stderr, "cannot make the camera's namespace and veth pair\n");
        return 77;
    }
    g_network = &network;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!g_rows.empty()) {
        std::printf("\n1920x1200 Mono8 over a veth pair, camera streaming as fast as it can "
                    "(GigECamera::RetrieveBuffer beside raw UDP of the same datagrams):\n");
        std::printf("%5s | %8s %10s | %-4s %8s %10s %10s %8s | %s\n", "MTU", "raw fps", "raw cpu/f",
                    "path", "fps", "cpu us/f", "incomplete", "skipped",
                    "of raw (goal >= 0.6, none lost)");
        for (const Row& r : g_rows) {
            for (const Figures* f : {&r.capture, &r.captureUdp}) {
                std::printf("%5u | %8.1f %10.0f | %-4s %8.1f %10.0f %10" PRIu64 " %8" PRIu64
                            " | %.2f\n",
                            r.mtu, r.raw.framesPerSecond, r.raw.cpuUsPerFrame,
                            f == &r.capture ? "ring" : "udp", f->framesPerSecond, f->cpuUsPerFrame,
                            f->incomplete, f->skipped, f->framesPerSecond / r.raw.framesPerSecond);
            }
        }
    }
    for (const Row& r : g_lossy) {
        for (const Figures* f : {&r.capture, &r.captureUdp}) {
            std::printf("MTU %u, 30 fps, 1%% random loss, resend on, %s: %.1f fps, %.0f cpu "
                        "us/frame, %" PRIu64 " packets asked again, %.2f%% complete (goal >= "
                        "99.5%%)\n",
                        r.mtu, f == &r.capture ? "ring" : "udp", f->framesPerSecond,
                        f->cpuUsPerFrame, f->resendRequested, 100 * f->completeShare);
        }
    }
    return 0;
}
