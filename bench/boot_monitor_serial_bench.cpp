// One MiB into the simulated boot monitor's flash over a pseudo-terminal,
// through the firmware engine's device layer (pup_write_mem in the 1024-byte
// pieces the flash programming uses; the serial channel's "W" commands of
// 256 bytes, CRC and reply checks), beside the same request lines written
// raw to the pseudo-terminal, each followed by a plain read of its reply
// line, in the same run: the bare transport of the same exchange, with the
// same simulated monitor answering. The two alternate in batches so that a
// drift of the machine's load hits both alike; the summary gives the median
// batch rates and compares the two by the median ratio of neighbouring
// batches. Goal: the device layer at least 0.8 of the raw writes.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench/alternating_batches.h"
#include "tests/sim/monitor/sim_boot_monitor.h"
#include "tests/sim/monitor/sim_serial_camera.h"
#include "updater/engine/device.h"
#include "updater/engine/monitor_protocol.h"
#include "updater/engine/tests/monitor_line.h"

namespace {

using namespace Quilvex2;

constexpr uint32_t kBytes = 1 << 20;
constexpr uint32_t kFlashAddress = 0x100000;  // the upper half of chip 0x001F00C0
constexpr uint32_t kPiece = 1024;             // what the flash programming hands over
constexpr int kBatches = 15;

// "W d001 address 100 words... crc\n" for every 256 bytes, as the engine
// sends them.
std::vector<std::string> RequestLines(const std::vector<uint8_t>& data)
{
    std::vector<std::string> lines;
    for (uint32_t at = 0; at < data.size(); at += Firmware::kMonPieceBytes) {
        std::vector<uint32_t> words = {Firmware::kMemorySpaceHigh, kFlashAddress + at,
                                       Firmware::kMonPieceBytes};
        for (uint32_t i = 0; i < Firmware::kMonPieceBytes; i += 4) {
            const uint8_t* b = &data[at + i];
            words.push_back(uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 |
                            uint32_t{b[3]} << 24);
        }
        lines.push_back(Firmware::test_support::MonitorLine('W', words) + "\n");
    }
    return lines;
}

struct Bed {
    Bed() : monitor(camera), serial(camera, monitor, Options())
    {
        monitor.SetState(Settings::kMonitorArmValue);
        data.resize(kBytes);
        uint32_t seed = 12345;
        for (uint8_t& byte : data) {
            seed = seed * 1103515245 + 12345;
            byte = static_cast<uint8_t>(seed >> 16);
        }
        lines = RequestLines(data);
        char pattern[] = "/tmp/qv2-bench-ttyXXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            std::abort();
        }
        directory = pattern;
        Firmware::set_serial_port_pattern(directory + "/ttyUSB%u");
        if (symlink(serial.Path().c_str(), Firmware::serial_port_path(0).c_str()) != 0) {
            std::abort();
        }
        raw = Firmware::tty_open(serial.Path().c_str(), 115200);
        fcntl(raw, F_SETFL, fcntl(raw, F_GETFL) & ~O_NONBLOCK);
    }
    ~Bed()
    {
        Firmware::pup_close();
        close(raw);
        unlink(Firmware::serial_port_path(0).c_str());
        rmdir(directory.c_str());
    }
    static sim::SimSerialOptions Options()
    {
        sim::SimSerialOptions options;
        options.recordLines = false;
        return options;
    }

    bool ThroughDeviceLayer()
    {
        if (Firmware::pup_current() == nullptr || !Firmware::pup_current()->connected) {
            if (Firmware::pup_init(0, "COM") == nullptr) {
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

    // The same lines, each written and its reply read, with nothing checked.
    bool RawWrites()
    {
        char reply[256];
        for (const std::string& line : lines) {
            if (write(raw, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
                return false;
            }
            for (;;) {
                const ssize_t got = read(raw, reply, sizeof reply);
                if (got <= 0) {
                    return false;
                }
                if (reply[got - 1] == '\n') {
                    break;
                }
            }
        }
        return true;
    }

    sim::SimCamera camera;
    sim::SimBootMonitor monitor;
    sim::SimSerialCamera serial;
    std::vector<uint8_t> data;
    std::vector<std::string> lines;
    std::string directory;
    int raw = -1;
};

Bed& TheBed()
{
    static Bed bed;
    return bed;
}

void RawPseudoTerminal(benchmark::State& state)
{
    for (auto _ : state) {
        if (!TheBed().RawWrites()) {
            state.SkipWithError("raw writes failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}
BENCHMARK(RawPseudoTerminal)->UseRealTime()->Unit(benchmark::kMillisecond);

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
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    Bed& bed = TheBed();
    const auto [rawRate, deviceRate, ratio] = bench::AlternatingMedians(
        kBatches, 1.0, [&] { return bed.RawWrites(); }, [&] { return bed.ThroughDeviceLayer(); });
    if (rawRate == 0 || deviceRate == 0) {
        std::printf("writes failed\n");
        return 1;
    }
    const std::vector<uint8_t> flash = bed.monitor.PeekMemory(kFlashAddress, kBytes);
    if (flash != bed.data) {
        std::printf("the flash does not hold what was written\n");
        return 1;
    }
    std::printf("\n1 MiB into the simulated monitor's flash over a pseudo-terminal, MiB/s, "
                "median of %d alternating batches:\n",
                kBatches);
    std::printf("%-34s %8.2f\n", "raw request lines (same exchange)", rawRate);
    std::printf("%-34s %8.2f\n", "through the device layer", deviceRate);
    std::printf("device layer / raw writes: %.3f, median of the batch pairs (goal: at least "
                "0.80)\n",
                ratio);
    return 0;
}
