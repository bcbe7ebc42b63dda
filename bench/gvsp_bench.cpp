// GVSP streaming from the simulated camera over loopback (127.0.0.1 only, in
// a private network namespace): 1 MB and 5 MB frames at packet sizes 1500
// and 9000, received, assembled and delivered by the stream layer, beside a
// plain UDP sender and receiver moving the same datagrams in the same run
// (this machine's loopback limit). Then 5 MB frames at 30 per second with 1 %
// of the packets lost at random and packet resend on.
//
// Then the two receive paths side by side: 512 x 512 Mono8 frames from the
// simulated camera, at packet sizes 1500 and 9000 (loopback's MTU set to
// match), through the packet ring, through the UDP socket alone, and into a
// bare packet-ring reader of the same datagrams written here, taking turns
// in the same run: it only walks the blocks and reads every cache line of
// each payload; or copies each payload into one image buffer, one after the
// other; or does the least a receiver that delivers whole images must do
// (each payload to its place in images taken in turn from as many buffers as
// the stream layer gets, lost packets asked for again). Then the same at 1 %
// loss with resend at 200 frames a second (about half of what a gigabit link
// carries). Processor time is the
// receiving thread's. The stream layer's runs of the first part take the
// path the layer picks: the ring, where the program may open one.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench/private_network.h"
#include "bench/udp_batch.h"
#include "core/hal/gige/gige_camera.h"
#include "core/hal/gige/gvcp_packet.h"
#include "core/hal/gige/gvsp_packet.h"
#include "core/hal/gige/gvsp_receiver.h"
#include "tests/sim/frame_source.h"
#include "tests/sim/gige/sim_gige_camera.h"

namespace {

using namespace Quilvex2::gige;

using Clock = std::chrono::steady_clock;
constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kOneMegabyte = 1024 * 1024;
constexpr uint32_t kFiveMegabytes = 2560 * 2048;
constexpr uint32_t kSmallFrame = 512 * 512;
// Image buffers the stream layer's runs are given.
constexpr size_t kStreamBuffers = 8;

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

uint32_t WidthOf(uint32_t frameBytes)
{
    return frameBytes == kOneMegabyte ? 1024 : frameBytes == kSmallFrame ? 512 : 2560;
}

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
        const uint32_t width = WidthOf(frameBytes);
        model.SetFrameFormat(Quilvex2::sim::FrameFormat{width, frameBytes / width,
                                                        Quilvex2::sim::SimPixelFormat::Mono8});
        model.Poke(Quilvex2::sim::bootstrap::kScps0, packetSize);
    }
    ~Camera() { HAL_GigEFreeCamera(record); }
    Quilvex2::sim::SimCamera model;
    std::unique_ptr<Quilvex2::sim::SimGigECamera> server;
    GigECameraInfo_t* record = nullptr;
};

/// Streams from now on take `path` (the layer's setting).
void SetPath(StreamReceive path)
{
    GigELayerSettings settings = HAL_GigEGetLayerSettings();
    settings.streamReceive = path;
    HAL_GigESetLayerSettings(settings);
}

/// Sends `frames` frames, at `framesPerSecond` (0: back to back), and one
/// more, not counted, when a lost trailer would leave the last one open.
void SendFrames(Quilvex2::sim::SimGigECamera& server, uint32_t frames, double loss,
                double framesPerSecond, Clock::time_point start)
{
    for (uint32_t f = 0; f < frames; ++f) {
        if (framesPerSecond > 0) {
            std::this_thread::sleep_until(
                start + std::chrono::microseconds(static_cast<int64_t>(f * 1e6 / framesPerSecond)));
        }
        server.SendGvspFrame();
    }
    if (loss > 0) {
        server.SendGvspFrame();
    }
}

// `framesPerSecond` 0: back to back; `path` the receive path the stream takes.
Figures Stream(uint32_t frameBytes, uint32_t packetSize, uint32_t frames, bool resend, double loss,
               double framesPerSecond, StreamReceive path = StreamReceive::Automatic)
{
    SetPath(path);
    Camera camera(frameBytes, packetSize);
    PacketResendInfo info{resend, 10, 100, 2};
    HAL_GigESetPacketResendInfo(camera.record, &info);
    HALIsoSettings settings;
    settings.imageSize = frameBytes;
    Engine engine(camera.record, kStreamBuffers, frameBytes);
    if (HAL_GigEInitializeIso(camera.record, &settings) != kHalSuccess ||
        HAL_GigEStartIso(camera.record, &engine.array, &Engine::Callback, &engine) != kHalSuccess) {
        return {};
    }
    std::shared_ptr<GvspReceiver> receiver;
    {
        Quilvex2::LockGuard lock(camera.record->stream.receiverMutex);
        receiver = camera.record->stream.receiver;
    }
    camera.server->SetRandomLoss(loss, 7);
    camera.server->SetRepeatFrame(true);
    const uint64_t cpu0 = receiver->ThreadCpuMicroseconds();
    const auto start = Clock::now();
    SendFrames(*camera.server, frames, loss, framesPerSecond, start);
    engine.WaitFor(frames, std::chrono::milliseconds(1000));
    const uint64_t cpuUs = receiver->ThreadCpuMicroseconds() - cpu0;
    const bool onRing = receiver->OnPacketRing();
    {
        const GvspReceiver::StreamStats s = receiver->Stats();
        std::lock_guard<std::mutex> lock(engine.mutex);
        if (engine.complete < frames) {
            // Why frames were given up.
            std::fprintf(stderr,
                         "%s, packet %u: %u of %u frames complete; incomplete %llu, packets asked "
                         "again %llu, come again %llu, requests refused %llu (last %d), dropped "
                         "%llu, duplicates %llu\n",
                         onRing ? "ring" : "udp", packetSize, engine.complete, frames,
                         static_cast<unsigned long long>(s.incomplete),
                         static_cast<unsigned long long>(s.resendRequested),
                         static_cast<unsigned long long>(s.resendReceived),
                         static_cast<unsigned long long>(s.resendRefused),
                         static_cast<int>(s.lastRefusal),
                         static_cast<unsigned long long>(s.dropped),
                         static_cast<unsigned long long>(s.duplicates));
        }
    }
    receiver.reset();
    HAL_GigEStopIso(camera.record);
    SetPath(StreamReceive::Automatic);
    if (onRing != (path == StreamReceive::PacketRing) && path != StreamReceive::Automatic) {
        std::fprintf(stderr, "the stream did not take the path asked for\n");
        return {};
    }
    Figures f;
    std::lock_guard<std::mutex> lock(engine.mutex);
    const uint32_t delivered = std::min(engine.complete + engine.incomplete, frames);
    const uint32_t complete = std::min(engine.complete, frames);
    const double seconds = std::chrono::duration<double>(engine.last - start).count();
    f.megabytesPerSecond = complete * (frameBytes / 1e6) / seconds;
    f.framesPerSecond = delivered / seconds;
    // Per complete frame: an incomplete one is no frame the caller can use.
    f.cpuUsPerFrame = complete ? static_cast<double>(cpuUs) / complete : 0;
    f.completeShare = static_cast<double>(complete) / frames;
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

// ---------------------------------------------------------------------------
// The receive paths side by side

/// Sets loopback's MTU (inside this program's own network namespace).
bool SetLoopbackMtu(uint32_t mtu)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::snprintf(request.ifr_name, IFNAMSIZ, "lo");
    request.ifr_mtu = static_cast<int>(mtu);
    const bool done = ioctl(fd, SIOCSIFMTU, &request) == 0;
    close(fd);
    return done;
}

/// The least a receiver that delivers whole images does with each stream
/// packet: it places each payload at its packet's place in the image of its
/// block, the images taken in turn from as many buffers as the stream
/// layer's runs get; it asks the camera once for each gap, as soon as a
/// packet after it or the trailer shows it, and places what comes again. An
/// image is delivered when its payload and trailer are all in; a block
/// pushed out of the few it keeps open is given up.
struct Delivery {
    Delivery(uint32_t imageBytes, uint32_t packetSize, uint16_t cameraPort, size_t buffers)
        : imageSize(imageBytes), payloadPerPacket(packetSize - 36),
          packetsPerImage(PacketsPerFrame(imageBytes, packetSize)), images(buffers)
    {
        for (std::vector<uint8_t>& image : images) {
            image.resize(imageBytes);
        }
        camera.sin_family = AF_INET;
        camera.sin_addr.s_addr = htonl(kLoopback);
        camera.sin_port = htons(cameraPort);
        for (Open& o : open) {
            o.received.assign((packetsPerImage + 2 + 63) / 64, 0);
        }
    }

    struct Open {
        bool used = false;
        uint64_t started = 0;
        uint16_t block = 0;
        uint32_t count = 0;    // payload packets in
        uint32_t highest = 0;  // the highest first-sent payload id
        bool trailer = false;
        uint8_t* image = nullptr;
        std::vector<uint64_t> received;
    };

    /// One UDP payload: the stream header and what follows it.
    void Take(const uint8_t* d, size_t size, int socket)
    {
        if (size < 8) {
            return;
        }
        const bool resent = ((d[0] << 8) | d[1]) == 0x0100;
        const auto block = static_cast<uint16_t>((d[2] << 8) | d[3]);
        const uint8_t format = d[4] & 0x0F;
        const uint32_t id = (uint32_t{d[5]} << 16) | (uint32_t{d[6]} << 8) | d[7];
        Open* o = Find(block, !resent, socket);
        if (o == nullptr) {
            return;
        }
        if (format == 3 && id >= 1 && id <= packetsPerImage) {
            if ((o->received[id / 64] >> (id % 64) & 1) == 0) {
                const size_t offset = size_t{id - 1} * payloadPerPacket;
                const size_t length =
                    std::min<size_t>({payloadPerPacket, imageSize - offset, size - 8});
                std::memcpy(o->image + offset, d + 8, length);
                o->received[id / 64] |= uint64_t{1} << (id % 64);
                ++o->count;
            }
            if (!resent) {
                if (id > o->highest + 1) {
                    Ask(socket, block, o->highest + 1, id - 1);
                }
                o->highest = std::max(o->highest, id);
            }
        } else if (format == 2 && !o->trailer) {
            o->trailer = true;
            if (!resent && o->highest < packetsPerImage) {
                Ask(socket, block, o->highest + 1, packetsPerImage);
                o->highest = packetsPerImage;
            }
        }
        if (o->trailer && o->count == packetsPerImage) {
            ++complete;
            o->used = false;
        }
    }

    Open* Find(uint16_t block, bool start, int socket)
    {
        for (Open& o : open) {
            if (o.used && o.block == block) {
                return &o;
            }
        }
        if (!start) {
            return nullptr;
        }
        // A new block: what the open ones miss up to their trailers is lost.
        Open* taken = &open[0];
        for (Open& o : open) {
            if (o.used && !o.trailer && o.highest <= packetsPerImage) {
                Ask(socket, o.block, o.highest + 1, packetsPerImage + 1);
                o.highest = packetsPerImage + 1;
            }
            if (taken->used && (!o.used || o.started < taken->started)) {
                taken = &o;
            }
        }
        Open& o = *taken;  // a free one, else the one opened first, given up
        o.used = true;
        o.started = ++opened;
        o.block = block;
        o.count = 0;
        o.highest = 0;
        o.trailer = false;
        o.image = images[next++ % images.size()].data();
        std::fill(o.received.begin(), o.received.end(), 0);
        return &o;
    }

    void Ask(int socket, uint16_t block, uint32_t first, uint32_t last)
    {
        uint8_t payload[gvsp::kResendPayloadSize];
        gvsp::BuildResendPayload(block, first, last, payload);
        const std::vector<uint8_t> command =
            gvcp::BuildCommand(gvcp::kPacketResendCommand, 0x00, requestId = requestId % 0xFFFF + 1,
                               payload, sizeof payload);
        sendto(socket, command.data(), command.size(), MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&camera), sizeof camera);
    }

    size_t imageSize;
    uint32_t payloadPerPacket;
    uint32_t packetsPerImage;
    std::vector<std::vector<uint8_t>> images;
    size_t next = 0;
    uint64_t opened = 0;
    Open open[4];
    sockaddr_in camera{};
    uint16_t requestId = 0;
    uint64_t complete = 0;
};

/// The yardstick of the ring path: a minimal TPACKET_V3 reader with a ring
/// of the stream's geometry (for images of `imageSize` bytes) on lo, whose kernel filter takes the
/// UDP datagrams to one port that lo receives (not those it sends). It walks each block, reads
/// every cache line of each packet (or copies each packet's payload into an image buffer, one
/// after the other), and hands the block back. The socket bound to the port keeps it taken and
/// drops everything.
class BareRing {
public:
    BareRing(uint32_t imageSize, uint32_t packetSize)
        : blockSize_(PacketRing::BlockSizeFor(imageSize, packetSize)),
          blocks_(static_cast<uint32_t>(PacketRing::kStreamBytes / blockSize_))
    {
        socket_ = bench::OpenReceiveSocket(kLoopback, &address_);
        sock_filter dropAll = BPF_STMT(BPF_RET | BPF_K, 0);
        sock_fprog none{1, &dropAll};
        setsockopt(socket_, SOL_SOCKET, SO_ATTACH_FILTER, &none, sizeof none);
        sock_filter filter[] = {
            BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),
            BPF_STMT(BPF_LD | BPF_H | BPF_IND, 2),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ntohs(address_.sin_port), 0, 1),
            BPF_STMT(BPF_RET | BPF_K, 0x40000),
            BPF_STMT(BPF_RET | BPF_K, 0),
        };
        sock_fprog program{sizeof filter / sizeof filter[0], filter};
        const int version = TPACKET_V3;
        const int on = 1;
        tpacket_req3 request{};
        request.tp_block_size = static_cast<unsigned>(blockSize_);
        request.tp_block_nr = blocks_;
        request.tp_frame_size = 2048;
        request.tp_frame_nr = static_cast<unsigned>(blocks_ * (blockSize_ / 2048));
        request.tp_retire_blk_tov = PacketRing::kBlockTimeoutMs;
        sockaddr_ll lo{};
        lo.sll_family = AF_PACKET;
        lo.sll_protocol = htons(ETH_P_IP);
        lo.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
        ring_ = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ready_ = socket_ >= 0 && ring_ >= 0 &&
                 setsockopt(ring_, SOL_PACKET, PACKET_VERSION, &version, sizeof version) == 0 &&
                 setsockopt(ring_, SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on) == 0 &&
                 setsockopt(ring_, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0 &&
                 setsockopt(ring_, SOL_PACKET, PACKET_RX_RING, &request, sizeof request) == 0;
        if (ready_) {
            void* map = mmap(nullptr, blocks_ * blockSize_, PROT_READ | PROT_WRITE,
                             MAP_SHARED | MAP_POPULATE, ring_, 0);
            map_ = map == MAP_FAILED ? nullptr : static_cast<uint8_t*>(map);
            ready_ = map_ != nullptr &&
                     bind(ring_, reinterpret_cast<const sockaddr*>(&lo), sizeof lo) == 0;
        }
    }
    ~BareRing()
    {
        if (map_ != nullptr) {
            munmap(map_, blocks_ * blockSize_);
        }
        close(ring_);
        close(socket_);
    }
    BareRing(const BareRing&) = delete;
    BareRing& operator=(const BareRing&) = delete;

    bool Ready() const { return ready_; }
    uint16_t Port() const { return ntohs(address_.sin_port); }

    /// Reads until `expected` datagrams came (with `delivery`: until it
    /// holds `expected` complete images) or none came for a second; the
    /// datagrams read, this thread's processor time, the last arrival. With
    /// `image`, each payload past the IP, UDP and stream headers is copied
    /// into it, packet after packet, starting again at its beginning when
    /// the next would not fit.
    void Read(uint64_t expected, uint64_t* datagrams, uint64_t* cpuUs, Clock::time_point* last,
              std::vector<uint8_t>* image, Delivery* delivery = nullptr)
    {
        const uint64_t cpu0 = ThreadCpuUs();
        uint64_t got = 0;
        uint32_t next = 0;
        volatile uint8_t sink = 0;
        size_t placed = 0;
        while (delivery != nullptr ? delivery->complete < expected : got < expected) {
            uint8_t* block = map_ + size_t{next} * blockSize_;
            auto* desc = reinterpret_cast<tpacket_block_desc*>(block);
            if ((__atomic_load_n(&desc->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER) ==
                0) {
                pollfd p{ring_, POLLIN, 0};
                if (poll(&p, 1, 1000) <= 0) {
                    break;  // the rest was lost
                }
                continue;
            }
            uint8_t sum = 0;
            auto* packet =
                reinterpret_cast<tpacket3_hdr*>(block + desc->hdr.bh1.offset_to_first_pkt);
            for (uint32_t i = 0; i < desc->hdr.bh1.num_pkts; ++i) {
                const uint8_t* data = reinterpret_cast<uint8_t*>(packet) + packet->tp_net;
                const uint32_t headers = (data[0] & 0x0Fu) * 4 + 8;
                if (delivery != nullptr) {
                    if (packet->tp_snaplen > headers) {
                        delivery->Take(data + headers, packet->tp_snaplen - headers, socket_);
                    }
                } else if (image != nullptr) {
                    const uint32_t bytes =
                        packet->tp_snaplen > headers + 8 ? packet->tp_snaplen - headers - 8 : 0;
                    if (placed + bytes > image->size()) {
                        placed = 0;
                    }
                    std::memcpy(image->data() + placed, data + headers + 8,
                                std::min<size_t>(bytes, image->size()));
                    placed += bytes;
                } else {
                    for (uint32_t at = 0; at < packet->tp_snaplen; at += 64) {
                        sum = static_cast<uint8_t>(sum + data[at]);
                    }
                }
                packet = reinterpret_cast<tpacket3_hdr*>(reinterpret_cast<uint8_t*>(packet) +
                                                         packet->tp_next_offset);
            }
            sink = sum;
            got += desc->hdr.bh1.num_pkts;
            *last = Clock::now();
            __atomic_store_n(&desc->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
            next = (next + 1) % blocks_;
        }
        (void)sink;
        *datagrams = got;
        *cpuUs = ThreadCpuUs() - cpu0;
    }

private:
    size_t blockSize_;
    uint32_t blocks_;
    int socket_ = -1;
    int ring_ = -1;
    sockaddr_in address_{};
    uint8_t* map_ = nullptr;
    bool ready_ = false;
};

/// What the bare ring reader does with the packets.
enum class BareWork { Walk, Copy, Deliver };

// The simulated camera's stream into the bare ring reader.
Figures Bare(uint32_t frameBytes, uint32_t packetSize, uint32_t frames, double loss,
             double framesPerSecond, BareWork work)
{
    Camera camera(frameBytes, packetSize);
    BareRing ring(frameBytes, packetSize);
    if (!ring.Ready()) {
        std::fprintf(stderr, "no packet ring for the bare reader (needs CAP_NET_RAW)\n");
        return {};
    }
    Quilvex2::sim::SimCamera& model = camera.model;
    model.Poke(Quilvex2::sim::bootstrap::kScda0, kLoopback);
    model.Poke(Quilvex2::sim::bootstrap::kScp0, ring.Port());
    camera.server->SetRandomLoss(loss, 7);
    camera.server->SetRepeatFrame(true);
    const uint64_t perFrame = PacketsPerFrame(frameBytes, packetSize) + 2;
    uint64_t expected = static_cast<uint64_t>(static_cast<double>(perFrame * frames) * (1 - loss));
    std::vector<uint8_t> image(work == BareWork::Copy ? frameBytes : 0);
    std::unique_ptr<Delivery> delivery;
    if (work == BareWork::Deliver) {
        delivery = std::make_unique<Delivery>(frameBytes, packetSize, camera.server->Port(),
                                              kStreamBuffers);
        expected = frames;
    }
    uint64_t datagrams = 0;
    uint64_t cpuUs = 0;
    Clock::time_point last;
    std::thread reader([&] {
        ring.Read(expected, &datagrams, &cpuUs, &last, work == BareWork::Copy ? &image : nullptr,
                  delivery.get());
    });
    const auto start = Clock::now();
    SendFrames(*camera.server, frames, loss, framesPerSecond, start);
    reader.join();
    Figures f;
    // Frames: those delivered whole, or as many as the datagrams that came
    // would fill.
    const double got = delivery != nullptr
                           ? static_cast<double>(std::min<uint64_t>(delivery->complete, frames))
                           : static_cast<double>(datagrams) / static_cast<double>(perFrame);
    const double seconds = std::chrono::duration<double>(last - start).count();
    f.framesPerSecond = got / seconds;
    f.megabytesPerSecond = got * (frameBytes / 1e6) / seconds;
    f.cpuUsPerFrame = got > 0 ? static_cast<double>(cpuUs) / got : 0;
    f.completeShare = got / frames;
    return f;
}

enum PathIndex { kRing, kUdp, kBare, kBareCopy, kBareDeliver, kPaths };
const char* const kPathNames[kPaths] = {"ring", "udp", "bare ring", "bare+copy", "bare+deliver"};

struct PathRow {
    const char* what;
    uint32_t packetSize;
    std::vector<Figures> runs[kPaths];
};
std::vector<PathRow> g_paths;

/// The median run's figures and the spread of processor time per frame.
struct Summary {
    Figures median;
    double lowestCpu = 0;
    double highestCpu = 0;
    double allComplete = 0;     // share of complete frames over every run
    double lowestComplete = 0;  // of the run with the fewest
};

/// The ring path's processor time per frame over another path's, round by
/// round (each pair measured one after the other): the median and spread of
/// the ratios, which the machine's drifting load moves less than the times.
struct Ratio {
    double median = 0;
    double lowest = 0;
    double highest = 0;
};

Ratio RingOver(const std::vector<Figures>& ring, const std::vector<Figures>& other)
{
    std::vector<double> ratios;
    for (size_t i = 0; i < ring.size() && i < other.size(); ++i) {
        if (other[i].cpuUsPerFrame > 0) {
            ratios.push_back(ring[i].cpuUsPerFrame / other[i].cpuUsPerFrame);
        }
    }
    if (ratios.empty()) {
        return {};
    }
    std::sort(ratios.begin(), ratios.end());
    return {ratios[ratios.size() / 2], ratios.front(), ratios.back()};
}

Summary Summarise(std::vector<Figures> runs)
{
    Summary s;
    if (runs.empty()) {
        return s;
    }
    std::sort(runs.begin(), runs.end(),
              [](const Figures& a, const Figures& b) { return a.cpuUsPerFrame < b.cpuUsPerFrame; });
    s.median = runs[runs.size() / 2];
    s.lowestCpu = runs.front().cpuUsPerFrame;
    s.highestCpu = runs.back().cpuUsPerFrame;
    s.lowestComplete = 1;
    for (const Figures& f : runs) {
        s.allComplete += f.completeShare / static_cast<double>(runs.size());
        s.lowestComplete = std::min(s.lowestComplete, f.completeShare);
    }
    return s;
}

// The readers take turns, each round in another order: the ring path first,
// then the others in an order that turns round by round, so that each ratio
// pairs runs made close together.
void ComparePaths(benchmark::State& state, const char* what, uint32_t frames, double loss,
                  double framesPerSecond)
{
    const auto packetSize = static_cast<uint32_t>(state.range(0));
    constexpr int kRounds = 7;
    if (!SetLoopbackMtu(packetSize)) {
        state.SkipWithError("cannot set loopback's MTU");
        return;
    }
    PathRow row{what, packetSize, {}};
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            for (int turn = 0; turn < kPaths; ++turn) {
                const int path = turn == 0 ? kRing : 1 + (turn - 1 + round) % (kPaths - 1);
                const bool resend = loss > 0;
                Figures f;
                if (path == kRing) {
                    f = Stream(kSmallFrame, packetSize, frames, resend, loss, framesPerSecond,
                               StreamReceive::PacketRing);
                } else if (path == kUdp) {
                    f = Stream(kSmallFrame, packetSize, frames, resend, loss, framesPerSecond,
                               StreamReceive::UdpSocket);
                } else {
                    f = Bare(kSmallFrame, packetSize, frames, loss, framesPerSecond,
                             path == kBare       ? BareWork::Walk
                             : path == kBareCopy ? BareWork::Copy
                                                 : BareWork::Deliver);
                }
                row.runs[path].push_back(f);
            }
        }
    }
    SetLoopbackMtu(65536);
    const Summary ring = Summarise(row.runs[kRing]);
    state.counters["ring_cpu_us_per_frame"] = ring.median.cpuUsPerFrame;
    state.counters["ring_complete_share"] = ring.median.completeShare;
    state.counters["ring_over_udp"] = RingOver(row.runs[kRing], row.runs[kUdp]).median;
    state.counters["ring_over_bare"] = RingOver(row.runs[kRing], row.runs[kBare]).median;
    state.counters["ring_over_bare_copy"] = RingOver(row.runs[kRing], row.runs[kBareCopy]).median;
    state.counters["ring_over_bare_deliver"] =
        RingOver(row.runs[kRing], row.runs[kBareDeliver]).median;
    g_paths.push_back(row);
}

void ReceivePaths(benchmark::State& state)
{
    ComparePaths(state, "nothing lost", state.range(0) == 1500 ? 3000 : 6000, 0, 0);
}
BENCHMARK(ReceivePaths)
    ->Arg(1500)
    ->Arg(9000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void ReceivePathsLossyWithResend(benchmark::State& state)
{
    ComparePaths(state, "1% lost, resend, 200 fps", 400, 0.01, 200);
}
BENCHMARK(ReceivePathsLossyWithResend)
    ->Arg(1500)
    ->Arg(9000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void PrintPaths()
{
    if (g_paths.empty()) {
        return;
    }
    std::printf("\n512x512 Mono8 from the simulated camera over loopback, the receive paths "
                "taking turns (median of 7 runs, lowest..highest; complete: over every run, and "
                "the lowest run; the ratio is the ring's\n"
                "processor time per frame over the other's, run after run):\n");
    std::printf("%-26s %6s | %-12s %9s %21s %9s %9s | %s\n", "", "packet", "path", "fps",
                "cpu us/frame", "complete", "(lowest)", "ring / this");
    for (const PathRow& r : g_paths) {
        for (int path = 0; path < kPaths; ++path) {
            const Summary s = Summarise(r.runs[path]);
            char spread[64];
            std::snprintf(spread, sizeof spread, "%.0f (%.0f..%.0f)", s.median.cpuUsPerFrame,
                          s.lowestCpu, s.highestCpu);
            std::printf("%-26s %6u | %-12s %9.1f %21s %8.2f%% %8.2f%% | ", r.what, r.packetSize,
                        kPathNames[path], s.median.framesPerSecond, spread, 100 * s.allComplete,
                        100 * s.lowestComplete);
            if (path == kRing) {
                std::printf("(goal: <= 1.3 x bare, <= 0.3 x udp, 100%% complete)\n");
            } else {
                const Ratio ratio = RingOver(r.runs[kRing], r.runs[path]);
                std::printf("%.2f (%.2f..%.2f)\n", ratio.median, ratio.lowest, ratio.highest);
            }
        }
    }
    std::printf("(bare ring, bare+copy: complete is the share of datagrams that arrived; they ask "
                "for no resend. bare+deliver: complete images, placed in %zu buffers taken in "
                "turn, lost packets asked for again)\n",
                kStreamBuffers);
}

}  // namespace

int main(int argc, char** argv)
{
    // The packet rings and the MTU are this program's own, in a network
    // namespace of its own.
    bench::EnterPrivateNetwork(argc, argv);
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
    PrintPaths();
    return 0;
}
