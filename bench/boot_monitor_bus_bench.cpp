// One MiB into the simulated boot monitor's flash over the simulated GigE
// camera (loopback, in a private network namespace), through the firmware
// engine's device layer on its C-interface channel (pup_write_mem in the
// 1024-byte pieces the flash programming hands over, split into blocks of
// the negotiated transfer size, each a register-block write through the core
// C interface), beside the same bytes moved as the same register-block writes
// through the public Camera class in the same run: the bare transport under
// the channel, with the same simulated monitor answering. The two alternate
// in batches so that a drift of the machine's load hits both alike; the
// summary gives the median batch rates and compares the two by the median
// ratio of neighbouring batches. Goal: the device layer at least 0.8 of the
// Camera's writes.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/alternating_batches.h"
#include "bench/private_network.h"
#include "quilvex2/bus_manager.h"
#include "quilvex2/camera.h"
#include "tests/sim/gige/sim_gige_camera.h"
#include "tests/sim/monitor/sim_boot_monitor.h"
#include "updater/engine/device.h"

namespace {

using namespace Quilvex2;

constexpr uint32_t kBytes = 1 << 20;
constexpr uint32_t kFlashAddress = 0x100000;  // the upper half of chip 0x001F00C0
constexpr uint32_t kPiece = 1024;             // what the flash programming hands over
constexpr uint32_t kSerial = 9403;
constexpr int kBatches = 9;

struct Bed {
    Bed() : camera(Rom()), monitor(camera), server(camera, Identity())
    {
        monitor.SetState(Settings::kMonitorArmValue);
        data.resize(kBytes);
        uint32_t seed = 12345;
        for (uint8_t& byte : data) {
            seed = seed * 1103515245 + 12345;
            byte = static_cast<uint8_t>(seed >> 16);
        }
    }
    ~Bed()
    {
        Firmware::pup_close();
        if (direct) {
            direct->Disconnect();
        }
    }
    static sim::CameraIdentity Rom()
    {
        sim::CameraIdentity rom;
        rom.serialNumber = kSerial;
        return rom;
    }
    static sim::GigEIdentity Identity()
    {
        sim::GigEIdentity identity;
        identity.ip = 0x7F000002;
        identity.serialNumber = std::to_string(kSerial);
        return identity;
    }

    bool ThroughDeviceLayer()
    {
        if (Firmware::pup_current() == nullptr || !Firmware::pup_current()->connected) {
            if (Firmware::pup_init(64, std::to_string(kSerial).c_str()) == nullptr) {
                return false;
            }
        }
        for (uint32_t at = 0; at < kBytes; at += kPiece) {
            if (!Firmware::pup_write_mem(kFlashAddress + at, &data[at], kPiece)) {
                return false;
            }
        }
        return true;
    }

    // The blocks the device layer sends, each one register-block write.
    bool ThroughCamera()
    {
        if (!direct) {
            MRXGuid guid;
            auto connected = std::make_unique<Camera>();
            if (manager.GetCameraFromSerialNumber(kSerial, &guid).GetType() != ErrorType::Ok ||
                connected->Connect(&guid).GetType() != ErrorType::Ok) {
                return false;
            }
            direct = std::move(connected);
        }
        const uint32_t block = Firmware::max_transfer_size();
        std::vector<unsigned> quadlets(block / 4);
        for (uint32_t at = 0; at < kBytes; at += block) {
            std::memcpy(quadlets.data(), &data[at], block);
            if (direct
                    ->WriteRegisterBlock(Firmware::kMemorySpaceHigh, kFlashAddress + at,
                                         quadlets.data(), block / 4)
                    .GetType() != ErrorType::Ok) {
                return false;
            }
        }
        return true;
    }

    sim::SimCamera camera;
    sim::SimBootMonitor monitor;
    sim::SimGigECamera server;
    BusManager manager;
    std::unique_ptr<Camera> direct;
    std::vector<uint8_t> data;
};

Bed& TheBed()
{
    static Bed bed;
    return bed;
}

void ThroughCamera(benchmark::State& state)
{
    for (auto _ : state) {
        if (!TheBed().ThroughCamera()) {
            state.SkipWithError("Camera writes failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}
BENCHMARK(ThroughCamera)->UseRealTime()->Unit(benchmark::kMillisecond);

void ThroughDeviceLayer(benchmark::State& state)
{
    for (auto _ : state) {
        if (!TheBed().ThroughDeviceLayer()) {
            state.SkipWithError("device layer writes failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}
BENCHMARK(ThroughDeviceLayer)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    if (!bench::RunBenchmarksInPrivateNetwork(argc, argv)) {
        return 1;
    }
    Bed& bed = TheBed();
    const auto [cameraRate, deviceRate, ratio] = bench::AlternatingMedians(
        kBatches, 1.0, [&] { return bed.ThroughCamera(); },
        [&] { return bed.ThroughDeviceLayer(); });
    if (cameraRate == 0 || deviceRate == 0) {
        std::printf("writes failed\n");
        return 1;
    }
    if (bed.monitor.PeekMemory(kFlashAddress, kBytes) != bed.data) {
        std::printf("the flash does not hold what was written\n");
        return 1;
    }
    std::printf("\n1 MiB into the simulated monitor's flash over the simulated GigE camera, "
                "MiB/s, median of %d alternating batches (blocks of %u bytes):\n",
                kBatches, Firmware::max_transfer_size());
    std::printf("%-44s %8.2f\n", "register-block writes through Camera", cameraRate);
    std::printf("%-44s %8.2f\n", "device layer over the C-interface channel", deviceRate);
    std::printf("device layer / Camera: %.3f, median of the batch pairs (goal: at least 0.80)\n",
                ratio);
    return 0;
}
