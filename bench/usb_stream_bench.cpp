// USB3 Vision streaming of 1 MB frames (1024 x 1024 Mono8) from the
// simulated USB3 Vision camera on the fake libusb, in the same run:
//
//   FakeAlone      the fake delivering the same frames with no layer in
//                  between: the benchmark submits each buffer's leader,
//                  payload and trailer transfers itself and sends them out
//                  again when the trailer is in: the yardstick
//   ThroughLayer   the USB layer's stream (U3VIsoStart, the completions on the
//                  registry's event thread, U3VQueueBuffer for each image)
//
// Both use the camera found and opened by the registry's scan, eight buffers,
// and give each image back from the benchmark thread, as the stream engine's
// job-queue thread does. Counters: frames_per_s; host_cpu_us_per_frame, the
// process's processor time per frame less the camera's own (drawing each
// image and copying it into the transfers, the same on both sides and ten
// times all the rest); and on ThroughLayer layer_cpu_us_per_frame, its host
// time less the yardstick's of the same run, and rate_vs_fake.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <time.h>

#include <benchmark/benchmark.h>
#include <libusb.h>

#include "core/hal/usb/usb_layer.h"
#include "core/hal/usb/usb_records.h"
#include "core/hal/usb/usb_stream.h"
#include "tests/sim/frame_source.h"
#include "tests/sim/sim_camera.h"
#include "tests/sim/usb/fake_libusb.h"
#include "tests/sim/usb/sim_u3v_device.h"

namespace {

namespace sim = Quilvex2::sim;

constexpr uint32_t kWidth = 1024;
constexpr uint32_t kHeight = 1024;
constexpr size_t kFrameBytes = size_t{kWidth} * kHeight;
constexpr size_t kBuffers = 8;
constexpr size_t kTrailerBytes = 1024;

double ProcessCpuUs()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

/// The process's processor time less the simulated camera's.
double HostCpuUs(const sim::SimU3VDevice& camera)
{
    return ProcessCpuUs() - camera.StreamCpuUs();
}

/// Images handed from the completion thread to the benchmark thread.
struct Handoff {
    std::mutex mutex;  // guards ready
    std::condition_variable cv;
    std::deque<size_t> ready;

    void Push(size_t index)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ready.push_back(index);
        }
        cv.notify_one();
    }
    size_t Pop()
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [this] { return !ready.empty(); });
        const size_t index = ready.front();
        ready.pop_front();
        return index;
    }
};

/// The camera on the fake bus, found and opened once by the registry (which
/// keeps a camera's handle for the whole process), and the buffers.
struct Camera {
    Camera()
    {
        sim::FakeUsbBus::Instance().Reset();
        model.SetFrameFormat(sim::FrameFormat{kWidth, kHeight, sim::SimPixelFormat::Mono8});
        device = std::make_shared<sim::SimU3VDevice>(model);
        sim::FakeUsbBus::Instance().Add(1, 3, device);
        HALUsbDevice handles[8] = {};
        uint32_t count = 8;
        HAL_UsbGetCameras(handles, &count);
        handle = count == 1 ? handles[0] : nullptr;
        records = std::make_unique<HALBuffer[]>(kBuffers);
        for (size_t i = 0; i < kBuffers; ++i) {
            memory.emplace_back(kFrameBytes);
            records[i].data = memory.back().data();
            records[i].size = kFrameBytes;
            records[i].imageSize = kFrameBytes;
        }
        array.count = kBuffers;
        array.buffers = records.get();
    }

    sim::SimCamera model;
    std::shared_ptr<sim::SimU3VDevice> device;
    HALUsbDevice handle = nullptr;
    std::unique_ptr<HALBuffer[]> records;
    std::vector<std::vector<uint8_t>> memory;
    HALBufferArray array;
};

/// One run: the shared camera with the registry's monitor (and so its libusb
/// event thread) running.
struct Bench {
    Bench() : camera(Shared()), handle(camera.handle), records(camera.records.get())
    {
        HAL_UsbRegisterBusEvents(
            &monitor, [](int, void*, unsigned, int, int) {}, nullptr);
    }
    ~Bench() { HAL_UsbDeregisterBusEvents(monitor); }

    static Camera& Shared()
    {
        static Camera* camera = new Camera;  // lives to the end of the process
        return *camera;
    }

    Camera& camera;
    HALUsbDevice handle;
    HALBuffer* records;
    usb_monitor_t* monitor = nullptr;
    Handoff handoff;
};

// The yardstick's last figures, for the layer's run to compare with.
double g_fakeFramesPerSecond = 0;
double g_fakeCpuUsPerFrame = 0;

void Report(benchmark::State& state, double seconds, double cpuUs)
{
    const double frames = static_cast<double>(state.iterations());
    state.counters["frames_per_s"] = frames / seconds;
    state.counters["host_cpu_us_per_frame"] = cpuUs / frames;
    state.SetBytesProcessed(static_cast<int64_t>(frames * kFrameBytes));
}

/// One buffer's three transfers of the yardstick, sent out by the benchmark.
struct RawBuffer {
    std::vector<uint8_t> leader = std::vector<uint8_t>(kTrailerBytes);
    std::vector<uint8_t> trailer = std::vector<uint8_t>(kTrailerBytes);
    libusb_transfer* transfers[3] = {};
    Handoff* handoff = nullptr;
    size_t index = 0;
};

void LIBUSB_CALL RawComplete(libusb_transfer* transfer)
{
    auto* raw = static_cast<RawBuffer*>(transfer->user_data);
    if (transfer == raw->transfers[2]) {
        raw->handoff->Push(raw->index);
    }
}

void FakeAlone(benchmark::State& state)
{
    Bench bench;
    if (bench.handle == nullptr) {
        state.SkipWithError("the registry found no camera");
        return;
    }
    libusb_device_handle* usb = bench.handle->usbHandle;
    libusb_claim_interface(usb, 1);
    std::vector<RawBuffer> raw(kBuffers);
    for (size_t i = 0; i < kBuffers; ++i) {
        raw[i].handoff = &bench.handoff;
        raw[i].index = i;
        uint8_t* into[3] = {raw[i].leader.data(), bench.records[i].data, raw[i].trailer.data()};
        const size_t length[3] = {kTrailerBytes, kFrameBytes, kTrailerBytes};
        for (int s = 0; s < 3; ++s) {
            raw[i].transfers[s] = libusb_alloc_transfer(0);
            libusb_fill_bulk_transfer(raw[i].transfers[s], usb, 0x81, into[s],
                                      static_cast<int>(length[s]), RawComplete, &raw[i], 0);
        }
    }
    // Enabled in the camera's memory directly: no control traffic is measured.
    bench.camera.device->SetStreamEnabled(true);
    for (RawBuffer& r : raw) {
        for (libusb_transfer* t : r.transfers) {
            libusb_submit_transfer(t);
        }
    }
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = HostCpuUs(*bench.camera.device);
    for (auto _ : state) {
        const size_t index = bench.handoff.Pop();
        for (libusb_transfer* t : raw[index].transfers) {
            libusb_submit_transfer(t);
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpuUs = HostCpuUs(*bench.camera.device) - cpuStart;
    Report(state, seconds, cpuUs);
    g_fakeFramesPerSecond = static_cast<double>(state.iterations()) / seconds;
    g_fakeCpuUsPerFrame = cpuUs / static_cast<double>(state.iterations());

    bench.camera.device->SetStreamEnabled(false);
    for (RawBuffer& r : raw) {
        for (libusb_transfer* t : r.transfers) {
            libusb_cancel_transfer(t);
        }
    }
    while (sim::FakeUsbBus::Instance().PendingTransfers() != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (RawBuffer& r : raw) {
        for (libusb_transfer* t : r.transfers) {
            libusb_free_transfer(t);
        }
    }
    libusb_release_interface(usb, 1);
}
BENCHMARK(FakeAlone)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(3000);

void LayerComplete(HALBuffer* buffer, void* data, HALError)
{
    auto* bench = static_cast<Bench*>(data);
    bench->handoff.Push(static_cast<size_t>(buffer - bench->records));
}

void ThroughLayer(benchmark::State& state)
{
    Bench bench;
    if (bench.handle == nullptr) {
        state.SkipWithError("the registry found no camera");
        return;
    }
    if (U3VIsoStart(bench.handle, &bench.camera.array, LayerComplete, &bench) != kHalSuccess) {
        state.SkipWithError("the stream did not start");
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = HostCpuUs(*bench.camera.device);
    for (auto _ : state) {
        const size_t index = bench.handoff.Pop();
        U3VQueueBuffer(bench.handle, &bench.records[index]);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpuUs = HostCpuUs(*bench.camera.device) - cpuStart;
    U3VIsoStop(bench.handle);
    Report(state, seconds, cpuUs);
    const double frames = static_cast<double>(state.iterations());
    if (g_fakeFramesPerSecond > 0) {
        state.counters["rate_vs_fake"] = frames / seconds / g_fakeFramesPerSecond;
        state.counters["layer_cpu_us_per_frame"] = cpuUs / frames - g_fakeCpuUsPerFrame;
    }
}
BENCHMARK(ThroughLayer)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(3000);

}  // namespace

BENCHMARK_MAIN();
