// A 1 MiB image programmed into the simulated boot monitor by the firmware
// engine's program_target (pre-zeroing, erasing,
// writing and verifying), straight through the direct channel with the
// monitor's flash timings at zero, beside the monitor's own time for the same
// operations: every transfer the engine made, recorded once and replayed
// straight to the monitor in the same run (from memory laid out as the
// engine's, so that the replay costs what the monitor's part of the engine's
// run costs, no more). The engine's own processor time is the difference:
// thread processor time, so the engine's sleeps count only for what the
// sleeping itself costs. The two alternate in batches so that a drift of the
// machine's load hits both alike; the summary gives medians and the spread.
// Goal: the engine adds at most 10% to the monitor's time.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/alternating_batches.h"
#include "tests/sim/monitor/sim_boot_monitor.h"
#include "tests/sim/monitor/sim_direct_channel.h"
#include "updater/engine/device.h"
#include "updater/engine/engine_clock.h"
#include "updater/engine/engine_run.h"
#include "updater/engine/programming.h"

namespace {

using namespace Quilvex2;

constexpr uint32_t kBytes = 1 << 20;
constexpr uint32_t kKiB = kBytes / 1024;
constexpr uint32_t kAddress = 0x100000;  // bank 1 of chip 0x001F00C0
// Enough batches that the median holds still on a machine others use too.
constexpr int kBatches = 41;
constexpr int kRounds = 4;

double ThreadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// One transfer as the engine made it. The replay hands the monitor what the
// engine handed it, from memory laid out as the engine's is: written bytes
// from one store in the order they went (as the image lies in one block),
// runs of zeros from one small block (as the engine pre-zeroes from one),
// reads into one small buffer (as the engine reads piece by piece), the
// records themselves compact; so that the replay costs no more than the
// monitor's part of the engine's run.
struct Transfer {
    uint32_t low;
    uint16_t high;
    bool write;
    bool zeros;      // written bytes, all zero
    uint32_t count;  // bytes
    size_t offset;   // written bytes: where they lie in the store
};

// Transfers and the bytes they wrote.
struct Record {
    std::vector<Transfer> transfers;
    std::vector<uint8_t> store;

    bool operator==(const Record& other) const
    {
        return store == other.store &&
               std::equal(transfers.begin(), transfers.end(), other.transfers.begin(),
                          other.transfers.end(), [](const Transfer& a, const Transfer& b) {
                              return a.low == b.low && a.high == b.high && a.write == b.write &&
                                     a.zeros == b.zeros && a.count == b.count &&
                                     a.offset == b.offset;
                          });
    }
};

constexpr uint32_t kLargestTransfer = 1024;
alignas(8) const uint8_t kZeros[kLargestTransfer] = {};

// The direct channel, writing down every transfer while `record` is set.
class RecordingChannel final : public Firmware::DeviceChannel {
public:
    RecordingChannel(sim::SimCamera& camera, Record** record) : direct_(camera), record_(record) {}
    int ReadBlock(uint16_t high, uint32_t low, void* buffer, uint32_t count) override
    {
        if (*record_ != nullptr) {
            (*record_)->transfers.push_back({low, high, false, false, count, 0});
        }
        return direct_.ReadBlock(high, low, buffer, count);
    }
    int WriteBlock(uint16_t high, uint32_t low, const void* buffer, uint32_t count) override
    {
        if (Record* record = *record_) {
            const auto* bytes = static_cast<const uint8_t*>(buffer);
            const bool zeros = count <= kLargestTransfer && std::memcmp(bytes, kZeros, count) == 0;
            record->transfers.push_back({low, high, true, zeros, count, record->store.size()});
            if (!zeros) {
                record->store.insert(record->store.end(), bytes, bytes + count);
            }
        }
        return direct_.WriteBlock(high, low, buffer, count);
    }
    uint32_t MaxBlockBytes() const override { return direct_.MaxBlockBytes(); }

private:
    sim::SimDirectChannel direct_;
    Record** record_;
};

struct Bed {
    Bed() : monitor(camera, Options()), direct(camera)
    {
        monitor.SetState(Settings::kMonitorArmValue);
        image.resize(Firmware::kHeaderBytes + kBytes - Firmware::kHeaderBytes);
        uint32_t seed = 12345;
        for (size_t i = Firmware::kHeaderBytes; i < image.size(); ++i) {
            seed = seed * 1103515245 + 12345;
            image[i] = static_cast<uint8_t>(seed >> 16);
        }
        const uint32_t group[3] = {~0u, ~0u, ~0u};
        Firmware::header_build(image.data(), kBytes - Firmware::kHeaderBytes, "DATA", 1, 1, group);
        // No restart between blocks (the architecture runs on); every wait of
        // the engine as short as its clock allows.
        run.programName = "bench";
        run.chips.arch = Firmware::Arch::Cm1;
        run.chips.count = 1;
        run.chips.chips[0] = {0, 0x001F00C0};
        run.interfaceKind = InterfaceType::Usb2;
        // As with a front end's progress: no per-sector lines on the output.
        run.progress.callbacksOn = true;
        Firmware::set_engine_time_scale(1e-6);
        Firmware::set_bus_channel_opener([this](Firmware::pup_device& device, uint32_t, uint32_t) {
            device.serial = camera.Identity().serialNumber;
            // The engine's own link is the direct channel; a run that records
            // has one that writes down what goes through it.
            return recordTo != nullptr ? std::unique_ptr<Firmware::DeviceChannel>(
                                             std::make_unique<RecordingChannel>(camera, &recordTo))
                                       : std::make_unique<sim::SimDirectChannel>(camera);
        });
        if (!RecordOneRun(recorded)) {
            std::abort();
        }
    }
    ~Bed()
    {
        Firmware::pup_close();
        Firmware::set_bus_channel_opener({});
    }
    static sim::SimBootMonitorOptions Options()
    {
        sim::SimBootMonitorOptions options;
        options.erasePolls = 0;
        options.restartMs = 0;
        return options;
    }

    // The block to program, as the check pass hands it over, on a camera
    // the engine has open.
    bool Prepare()
    {
        target = Firmware::make_target(kAddress, image, 1);
        target.checked = true;
        camera.ClearTrace();  // the model's trace would grow without end
        return Firmware::pup_current() != nullptr && Firmware::pup_current()->connected
                   ? true
                   : Firmware::pup_init(64, nullptr) != nullptr;
    }

    // One run of the engine on a link of its own that records the transfers
    // of programming (not those of opening the camera, which the measured
    // runs do not repeat); the link goes afterwards.
    bool RecordOneRun(Record& record)
    {
        Firmware::pup_close();
        record = Record{};
        recordTo = &record;
        const bool prepared = Prepare();
        record.transfers.clear();
        record.store.clear();
        const bool done = prepared && Program();
        recordTo = nullptr;
        Firmware::pup_close();
        return done;
    }

    // The engine programs the image; false when it fails.
    bool Program()
    {
        try {
            Firmware::program_target(Firmware::pup_current(), target, run);
        } catch (const Firmware::FatalError&) {
            return false;
        }
        return target.state == 0;
    }

    // The monitor alone: the same transfers, straight to it.
    bool Replay()
    {
        const uint8_t* store = recorded.store.data();
        for (const Transfer& transfer : recorded.transfers) {
            const uint32_t count = transfer.count;
            int done = -1;
            if (count > kLargestTransfer && !transfer.write) {
                return false;
            } else if (!transfer.write) {
                done = direct.ReadBlock(transfer.high, transfer.low, readBack, count);
            } else {
                const uint8_t* bytes = transfer.zeros ? kZeros : store + transfer.offset;
                done = direct.WriteBlock(transfer.high, transfer.low, bytes, count);
            }
            if (done != static_cast<int>(count)) {
                return false;
            }
        }
        return true;
    }

    sim::SimCamera camera;
    sim::SimBootMonitor monitor;
    sim::SimDirectChannel direct;
    std::vector<uint8_t> image;
    Firmware::EngineRun run;
    Firmware::FlashTarget target;
    Record recorded;
    Record* recordTo = nullptr;  // while a run records
    alignas(8) uint8_t readBack[kLargestTransfer];
};

Bed& TheBed()
{
    static Bed bed;
    return bed;
}

void EngineProgramsOneMiB(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        const bool prepared = TheBed().Prepare();
        state.ResumeTiming();
        if (!prepared || !TheBed().Program()) {
            state.SkipWithError("programming failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}
BENCHMARK(EngineProgramsOneMiB)->Unit(benchmark::kMillisecond);

void MonitorAloneSameTransfers(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        TheBed().camera.ClearTrace();
        state.ResumeTiming();
        if (!TheBed().Replay()) {
            state.SkipWithError("replay failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}
BENCHMARK(MonitorAloneSameTransfers)->Unit(benchmark::kMillisecond);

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
    std::vector<double> engine;   // the engine's own seconds per batch
    std::vector<double> monitor;  // the monitor's seconds per batch
    std::vector<double> shares;   // engine / monitor, per batch pair
    std::vector<double> wholes;   // the engine's whole programming per batch
    for (int batch = 0; batch < kBatches; ++batch) {
        double whole = 0;
        double alone = 0;
        for (int round = 0; round < kRounds; ++round) {
            if (!bed.Prepare()) {
                std::printf("programming failed\n");
                return 1;
            }
            double start = ThreadCpuSeconds();
            if (!bed.Program()) {
                std::printf("programming failed\n");
                return 1;
            }
            whole += ThreadCpuSeconds() - start;
            bed.camera.ClearTrace();
            start = ThreadCpuSeconds();
            if (!bed.Replay()) {
                std::printf("replay failed\n");
                return 1;
            }
            alone += ThreadCpuSeconds() - start;
        }
        wholes.push_back(whole / kRounds);
        monitor.push_back(alone / kRounds);
        engine.push_back(std::max(0.0, whole - alone) / kRounds);
        shares.push_back(engine.back() / monitor.back());
    }
    if (bed.monitor.PeekMemory(kAddress, kBytes) != bed.image) {
        std::printf("the flash does not hold the image\n");
        return 1;
    }
    // The replay stands for the measured runs only if they made the
    // transfers it makes: a run recorded now must match the first.
    Record again;
    if (!bed.RecordOneRun(again) || !(again == bed.recorded)) {
        std::printf("the engine's transfers differ from run to run: no fair replay\n");
        return 1;
    }
    // The erase polls' waits, which the protocol asks for: one before each
    // read of the erase register. Sleeping is no processor time, but going
    // to sleep and waking again is; what one such wait costs, measured here
    // alone, tells how much of the engine's share is that.
    const uint32_t eraseRegister = bed.run.monitorBase + Firmware::monitor_register::kErase;
    const auto waits =
        std::count_if(bed.recorded.transfers.begin(), bed.recorded.transfers.end(),
                      [&](const Transfer& t) { return !t.write && t.low == eraseRegister; });
    std::vector<double> waitCosts;
    for (int batch = 0; batch < kBatches; ++batch) {
        const double start = ThreadCpuSeconds();
        Firmware::engine_sleep_ms(50);
        waitCosts.push_back(ThreadCpuSeconds() - start);
    }
    // The image's own check, which the check pass makes once before any
    // block is programmed (its CRC over the whole image): engine time too.
    Firmware::FlashTarget whole = Firmware::make_target(kAddress, bed.image, 1);
    std::vector<double> checks;
    for (int batch = 0; batch < kBatches; ++batch) {
        const double start = ThreadCpuSeconds();
        if (Firmware::block_check(whole) != nullptr) {
            std::printf("the image does not check\n");
            return 1;
        }
        checks.push_back(ThreadCpuSeconds() - start);
    }
    const auto perKiB = [](double seconds) { return seconds * 1e6 / kKiB; };
    const auto [shareMin, shareMax] = std::minmax_element(shares.begin(), shares.end());
    std::printf("\n1 MiB programmed into the simulated monitor (direct channel, flash timings "
                "zero), processor time per KiB, median of %d alternating batches of %d:\n",
                kBatches, kRounds);
    std::printf("%-44s %8.3f us/KiB\n", "the monitor, the same transfers alone",
                perKiB(bench::Median(monitor)));
    std::printf("%-44s %8.3f us/KiB\n", "the engine's own (whole programming less that)",
                perKiB(bench::Median(engine)));
    std::printf("engine / monitor: %.3f median, %.3f..%.3f over the batches (goal: at most "
                "0.10)\n",
                bench::Median(shares), *shareMin, *shareMax);
    std::printf("%-44s %8.3f us/KiB (%ld waits, %.1f us each)\n",
                "of the engine's: going to sleep and waking",
                perKiB(waits * bench::Median(waitCosts)), static_cast<long>(waits),
                bench::Median(waitCosts) * 1e6);
    // The least batch of each is the one the machine disturbed least: their
    // difference, beside the medians, shows what a quiet machine would give.
    const double leastWhole = *std::min_element(wholes.begin(), wholes.end());
    const double leastAlone = *std::min_element(monitor.begin(), monitor.end());
    std::printf("least batches: monitor %.3f us/KiB, engine %.3f us/KiB, engine / monitor %.3f\n",
                perKiB(leastAlone), perKiB(leastWhole - leastAlone),
                (leastWhole - leastAlone) / leastAlone);
    std::printf("%-44s %8.3f us/KiB\n", "the image's own check, once in the check pass",
                perKiB(bench::Median(checks)));
    std::printf("engine with that check / monitor: %.3f\n",
                (bench::Median(engine) + bench::Median(checks)) / bench::Median(monitor));
    std::printf("%zu transfers per MiB\n", bed.recorded.transfers.size());
    double load[3] = {};
    if (getloadavg(load, 3) == 3) {
        std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    }
    return 0;
}
