// IEEE 1394 isochronous receive: 1 MB frames (1024 x 1024 Mono8, 256 packets
// of 4096 bytes) from the simulated kernel's ring, through the layer's
// receive thread into the stream engine, fetched with RetrieveBuffer and
// released at once (keep-all mode, ten buffers). Beside it, in the same run,
// the simulated ring alone: the same kernel, camera and ten driver buffers,
// each requeued as soon as its interrupt event is read, with no copy (the
// rate this simulated bus can fill buffers at).
//
//   LayerIntoEngine   counters frames_per_s, cpu_us_per_frame
//   RingAlone         the same counters
//   Ratio             layer_over_ring: LayerIntoEngine's rate over RingAlone's,
//                     both measured again back to back inside this one run
//
// Processor time per frame is the whole process's, so both include the
// simulated camera filling the ring; the layer copies each image once from
// the ring into the stream buffer.
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <linux/firewire-cdev.h>
#include <poll.h>
#include <sys/mman.h>
#include <time.h>

#include <benchmark/benchmark.h>

#include "core/camera/iso.h"
#include "core/hal/adapters/ieee1394_interface.h"
#include "core/hal/ieee1394/cdev_seam.h"
#include "core/hal/ieee1394/ieee1394_iso.h"
#include "core/iidc/iidc_registers.h"
#include "quilvex2/image.h"
#include "tests/sim/ieee1394/fake_raw1394.h"
#include "tests/sim/ieee1394/sim_cdev.h"
#include "tests/sim/sim_camera.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace Quilvex2;
namespace iidc = Quilvex2::iidc;

constexpr uint32_t kWidth = 1024;
constexpr uint32_t kHeight = 1024;
constexpr uint32_t kFrameBytes = kWidth * kHeight;
constexpr uint32_t kPacketBytes = 4096;
constexpr uint32_t kBuffers = 10;
constexpr uint32_t kCommandBase = 0xF0F00000;
constexpr uint32_t kRegisterSpaceBase = 0xF0000000;
constexpr uint32_t kFrameInfo = 0x12F8;
constexpr uint32_t kLegacyChannel0S400 = 0x02000000;
constexpr uint32_t kIsoOn = 0x80000000;
constexpr auto kWarmUp = std::chrono::milliseconds(200);
constexpr auto kMeasured = std::chrono::seconds(2);

uint64_t ProcessCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

struct Rate {
    double framesPerSecond = 0;
    double cpuUsPerFrame = 0;
};

/// Counts the frames `step` delivers over the measured time, after a warm-up.
template <typename Step> Rate Measure(Step step)
{
    const auto warm = Clock::now() + kWarmUp;
    while (Clock::now() < warm) {
        if (!step()) {
            return {};
        }
    }
    const uint64_t cpu = ProcessCpuNs();
    const auto begin = Clock::now();
    uint64_t frames = 0;
    while (Clock::now() - begin < kMeasured) {
        if (!step()) {
            return {};
        }
        ++frames;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    return {frames / seconds,
            static_cast<double>(ProcessCpuNs() - cpu) / 1000.0 / static_cast<double>(frames)};
}

/// A camera of 1 MB frames behind "/dev/fw1" of the simulated kernel, sending
/// the same few frames again and again (no time spent drawing them).
struct Bed {
    Bed()
    {
        camera->SetFrameFormat(sim::FrameFormat{kWidth, kHeight});
        camera->DefineRegister(camera->Command(kFrameInfo), sim::RegisterBits{});
        kernel.AddDevice("fw1", camera);
        kernel.ReuseFrames(4);
        kernel.Install();
    }
    ~Bed() { kernel.Uninstall(); }

    std::shared_ptr<sim::SimCamera> camera = std::make_shared<sim::SimCamera>();
    sim::SimCdev kernel;
};

// ---------------------------------------------------------------------------
// The ring alone: a bare firewire-cdev client of the simulated kernel.

Rate RingAlone()
{
    Bed bed;
    bed.camera->WriteQuadlet(bed.camera->Command(iidc::kIsoChannelSpeed), kLegacyChannel0S400);
    bed.camera->Poke(bed.camera->Command(iidc::kIsoEnable), kIsoOn);
    const CdevSeam& cdev = HAL_1394Cdev();
    const int fd = cdev.open("/dev/fw1", O_RDWR);
    fw_cdev_create_iso_context create = {};
    create.type = FW_CDEV_ISO_CONTEXT_RECEIVE;
    create.header_size = 8;
    create.channel = 0;
    create.speed = kHalSpeedS400;
    const size_t length = size_t{kBuffers} * kFrameBytes;
    void* map = MAP_FAILED;
    if (fd < 0 || cdev.ioctl(fd, FW_CDEV_IOC_CREATE_ISO_CONTEXT, &create) < 0 ||
        (map = cdev.mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0)) == MAP_FAILED) {
        return {};
    }
    const std::vector<uint32_t> words =
        HAL_1394IsoDescriptorList(kFrameBytes / kPacketBytes, kPacketBytes, 8);
    const auto queue = [&](uint32_t index) {
        fw_cdev_queue_iso request = {};
        request.packets = reinterpret_cast<uintptr_t>(words.data());
        request.data =
            reinterpret_cast<uintptr_t>(static_cast<uint8_t*>(map)) + uint64_t{index} * kFrameBytes;
        request.size = static_cast<uint32_t>(words.size() * 4);
        request.handle = create.handle;
        return cdev.ioctl(fd, FW_CDEV_IOC_QUEUE_ISO, &request) == 0;
    };
    for (uint32_t i = 0; i < kBuffers; ++i) {
        queue(i);
    }
    fw_cdev_start_iso start = {};
    start.cycle = -1;
    start.sync = 1;
    start.tags = FW_CDEV_ISO_CONTEXT_MATCH_ALL_TAGS;
    start.handle = create.handle;
    cdev.ioctl(fd, FW_CDEV_IOC_START_ISO, &start);

    std::vector<uint8_t> event(88 + 8 * (kFrameBytes / kPacketBytes));
    uint32_t next = 0;
    const Rate rate = Measure([&] {
        for (;;) {
            pollfd ready = {fd, POLLIN, 0};
            if (cdev.poll(&ready, 1, 1000) <= 0) {
                return false;
            }
            const ssize_t got = cdev.read(fd, event.data(), event.size());
            fw_cdev_event_common head = {};
            if (got >= static_cast<ssize_t>(sizeof head)) {
                std::memcpy(&head, event.data(), sizeof head);
            }
            if (head.type == FW_CDEV_EVENT_ISO_INTERRUPT) {
                break;
            }
        }
        const bool requeued = queue(next);
        next = (next + 1) % kBuffers;
        return requeued;
    });
    fw_cdev_stop_iso stop = {create.handle};
    cdev.ioctl(fd, FW_CDEV_IOC_STOP_ISO, &stop);
    cdev.munmap(map, length);
    cdev.close(fd);
    return rate;
}

// ---------------------------------------------------------------------------
// Through the layer into the stream engine, on the record that enumeration
// over the fake libraw1394 makes.

Rate LayerIntoEngine()
{
    Bed bed;
    sim::FakeRaw1394& bus = sim::FakeRaw1394::Get();
    bus.Clear();
    bus.AddCamera(bus.AddPort(), bed.camera);
    IEEE1394CameraInfo_t* record = nullptr;
    uint64_t count = 1;
    if (HAL_1394GetCameras(&record, &count) != kHalSuccess || count != 1) {
        return {};
    }
    auto hw = std::make_shared<IEEE1394Interface>(record);
    auto iso = std::make_shared<Iso>();
    iso->SetIO(hw, kCommandBase, kRegisterSpaceBase);
    iso->SetImageParameters(kHeight, kWidth, 8, PixelFormat::Mono8, BayerTileFormat::None);
    iso->SetImageSize(kFrameBytes);
    iso->SetPacketSize(kPacketBytes);
    iso->SetNumBuffers(kBuffers);
    iso->SetGrabMode(GRABMODE_KEEP_ALL);
    iso->SetHighPerformanceRetrieve(true);
    iso->SetIsochronousBusSpeed(BUSSPEED_S400);
    Rate rate;
    if (iso->StartIsochronous(nullptr, nullptr, iso) == ErrorType::Ok) {
        Image image;
        rate = Measure([&] {
            if (iso->RetrieveBuffer(&image) != ErrorType::Ok) {
                return false;
            }
            image.ReleaseBuffer();
            return true;
        });
        iso->StopIsochronous();
    }
    iso.reset();
    hw->Close();
    hw.reset();
    bus.Clear();
    return rate;
}

void Report(benchmark::State& state, const Rate& rate)
{
    if (rate.framesPerSecond == 0) {
        state.SkipWithError("the stream did not run");
        return;
    }
    state.counters["frames_per_s"] = rate.framesPerSecond;
    state.counters["cpu_us_per_frame"] = rate.cpuUsPerFrame;
}

void BM_LayerIntoEngine(benchmark::State& state)
{
    for (auto _ : state) {
        Report(state, LayerIntoEngine());
    }
}
BENCHMARK(BM_LayerIntoEngine)
    ->Name("LayerIntoEngine")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_RingAlone(benchmark::State& state)
{
    for (auto _ : state) {
        Report(state, RingAlone());
    }
}
BENCHMARK(BM_RingAlone)
    ->Name("RingAlone")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_Ratio(benchmark::State& state)
{
    for (auto _ : state) {
        const Rate ring = RingAlone();
        const Rate layer = LayerIntoEngine();
        if (ring.framesPerSecond == 0 || layer.framesPerSecond == 0) {
            state.SkipWithError("a stream did not run");
            return;
        }
        state.counters["ring_frames_per_s"] = ring.framesPerSecond;
        state.counters["layer_frames_per_s"] = layer.framesPerSecond;
        state.counters["layer_over_ring"] = layer.framesPerSecond / ring.framesPerSecond;
    }
}
BENCHMARK(BM_Ratio)->Name("Ratio")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
