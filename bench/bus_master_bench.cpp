// The bus master's event path and its idle cost, beside a bare
// condition-variable hand-off between two threads measured in the same run.
//
// GigE enumeration broadcasts, so this program runs itself again inside a
// private network namespace (unshare -n, lo up) unless it already is in one
// (QV2_IN_NETNS set); that needs root or CAP_SYS_ADMIN.
//
//   BareHandOff/ms     one wake-up of a thread asleep for ms by another (the
//                      yardstick; 500 ms is about as long as a rescan)
//   EventToCallback    a bus reset reported by a layer to the application's
//                      callback, the rescan itself left out: (worker starts
//                      listing - event) + (callback - listing done); the
//                      rescan is the counter rescan_us; wake_us and
//                      delivery_us are the two parts of the time
//   IdleProcessorTime  processor time of the whole process over 10 s while a
//                      started bus master has nothing to do (counter cpu_ms)
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/private_network.h"
#include "core/bus/bus_master.h"
#include "core/hal/ieee1394/ieee1394_seam.h"

namespace {

using Clock = std::chrono::steady_clock;
using Quilvex2::BusCallbackType;
using Quilvex2::BusMaster;
using Quilvex2::Singleton;

// Moments of one bus event's way, written by the layer stand-in, the worker
// and the callback.
std::atomic<int64_t> g_listingStartNs{0};
std::atomic<int64_t> g_listingDoneNs{0};
HALBusEventCallback g_callback = nullptr;
void* g_context = nullptr;

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// An IEEE 1394 layer with one port and no camera that stamps when the worker
// starts a rescan (the camera listing) and when the rescan is done (the port
// listing, the last bus query before the callbacks are started).
const Ieee1394Seam kStampingLayer = {
    [](IEEE1394CameraInfo_t**, uint64_t* count) {
        // Only the first cycle after the event counts: a reset counted while
        // the worker slept brings a second one.
        int64_t unset = 0;
        g_listingStartNs.compare_exchange_strong(unset, NowNs());
        *count = 0;
        return kHalSuccess;
    },
    [](IEEE1394CameraInfo_t**, uint64_t* count) {
        *count = 0;
        int64_t unset = 0;
        g_listingDoneNs.compare_exchange_strong(unset, NowNs());
        return kHalSuccess;
    },
    [](void** registration, HALBusEventCallback callback, void* context) {
        *registration = nullptr;
        g_callback = callback;
        g_context = context;
        return kHalSuccess;
    },
    [](void*) { return kHalSuccess; },
    [](IEEE1394CameraInfo_t*) { return kHalSuccess; },
    [](IEEE1394CameraInfo_t*) { return kHalSuccess; },
    [](IEEE1394CameraInfo_t*, uint32_t*, uint32_t*, uint32_t*, uint32_t*, uint32_t*, char*, char*,
       uint32_t*, uint32_t*) { return kHalNoDevice; },
    [](IEEE1394CameraInfo_t*, uint64_t*, uint64_t*, uint64_t*) { return kHalNoDevice; },
    [](IEEE1394CameraInfo_t*, uint32_t, uint16_t, uint32_t*) { return kHalNoDevice; },
    [](IEEE1394CameraInfo_t*, uint32_t, uint16_t, uint32_t, bool) { return kHalNoDevice; },
    [](IEEE1394CameraInfo_t*, HALBufferArray*, HALBufferCallback, void*) { return kHalNoDevice; },
    [](IEEE1394CameraInfo_t*) { return kHalNoDevice; },
};

// Where the callback reports to the benchmark thread.
struct Arrival {
    std::mutex mutex;
    std::condition_variable arrived;
    int64_t atNs = 0;  // guarded by mutex; 0 until the callback ran
};

void OnReset(void* userData, unsigned)
{
    const int64_t now = NowNs();
    auto* arrival = static_cast<Arrival*>(userData);
    std::lock_guard<std::mutex> lock(arrival->mutex);
    arrival->atNs = now;
    arrival->arrived.notify_one();
}

void BareHandOff(benchmark::State& state)
{
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable woken;
    bool signalled = false;  // guarded by mutex
    bool stop = false;       // guarded by mutex
    int64_t sentNs = 0;      // guarded by mutex
    int64_t latencyNs = -1;  // guarded by mutex; -1 until the waiter reported
    std::thread waiter([&] {
        std::unique_lock<std::mutex> lock(mutex);
        while (true) {
            wake.wait(lock, [&] { return signalled || stop; });
            if (stop) {
                return;
            }
            latencyNs = NowNs() - sentNs;
            signalled = false;
            woken.notify_one();
        }
    });
    for (auto _ : state) {
        // The waiter sleeps first (the argument, in ms), as the worker and
        // the delivery thread sleep between events: waking a thread that
        // slept a while costs more than waking one that has only just gone
        // to sleep. The delivery thread sleeps through a whole rescan.
        std::this_thread::sleep_for(std::chrono::milliseconds(state.range(0)));
        std::unique_lock<std::mutex> lock(mutex);
        latencyNs = -1;
        sentNs = NowNs();
        signalled = true;
        wake.notify_one();
        woken.wait(lock, [&] { return latencyNs >= 0; });
        state.SetIterationTime(static_cast<double>(latencyNs) * 1e-9);
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    wake.notify_one();
    waiter.join();
}
BENCHMARK(BareHandOff)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Arg(5)
    ->Arg(500)
    ->Iterations(20);

void EventToCallback(benchmark::State& state)
{
    HAL_1394SetSeam(&kStampingLayer);
    BusMaster* master = Singleton<BusMaster>::GetInstance();
    if (master->Initialize() != Quilvex2::ErrorType::Ok) {
        state.SkipWithError("the bus master did not start");
        Singleton<BusMaster>::ReleaseInstance();
        HAL_1394SetSeam(nullptr);
        return;
    }
    Arrival arrival;
    void* handle = nullptr;
    master->RegisterCallback(&OnReset, BusCallbackType::BusReset, &arrival, &handle);
    double rescanNs = 0;
    double wakeNs = 0;
    double deliveryNs = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the worker sleeps
        {
            std::lock_guard<std::mutex> lock(arrival.mutex);
            arrival.atNs = 0;
        }
        g_listingStartNs = 0;
        g_listingDoneNs = 0;
        const int64_t eventNs = NowNs();
        g_callback(kHalBusReset, g_context, kHalBus1394, 0, 0);
        std::unique_lock<std::mutex> lock(arrival.mutex);
        arrival.arrived.wait(lock, [&] { return arrival.atNs != 0; });
        const int64_t start = g_listingStartNs.load();
        const int64_t done = g_listingDoneNs.load();
        rescanNs += static_cast<double>(done - start);
        wakeNs += static_cast<double>(start - eventNs);
        deliveryNs += static_cast<double>(arrival.atNs - done);
        state.SetIterationTime(static_cast<double>((start - eventNs) + (arrival.atNs - done)) *
                               1e-9);
        lock.unlock();
        // A reset counted while the worker slept gives a second cycle (the
        // count is cleared only at the top of its loop): let it pass.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        while (true) {
            std::unique_lock<std::mutex> again(arrival.mutex);
            if (!arrival.arrived.wait_for(again, std::chrono::seconds(3),
                                          [&] { return arrival.atNs != 0; })) {
                break;
            }
            arrival.atNs = 0;
        }
    }
    const auto perIterationUs = [&](double totalNs) {
        return benchmark::Counter(totalNs / 1000.0 / static_cast<double>(state.iterations()));
    };
    state.counters["rescan_us"] = perIterationUs(rescanNs);
    state.counters["wake_us"] = perIterationUs(wakeNs);
    state.counters["delivery_us"] = perIterationUs(deliveryNs);
    master->UnregisterCallback(handle);
    Singleton<BusMaster>::ReleaseInstance();
    HAL_1394SetSeam(nullptr);
}
BENCHMARK(EventToCallback)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(10);

double ProcessCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

void IdleProcessorTime(benchmark::State& state)
{
    BusMaster* master = Singleton<BusMaster>::GetInstance();
    if (master->Initialize() != Quilvex2::ErrorType::Ok) {
        state.SkipWithError("the bus master did not start");
        Singleton<BusMaster>::ReleaseInstance();
        return;
    }
    for (auto _ : state) {
        const double before = ProcessCpuMs();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        state.counters["cpu_ms"] = benchmark::Counter(ProcessCpuMs() - before);
    }
    Singleton<BusMaster>::ReleaseInstance();
}
BENCHMARK(IdleProcessorTime)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv)
{
    if (!bench::RunBenchmarksInPrivateNetwork(argc, argv)) {
        return 1;
    }
    return 0;
}
