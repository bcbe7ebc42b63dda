// Quadlet reads against the simulated GigE camera on loopback, through the
// register object (IOBase::ReadRegister: connection check, shared interface,
// error rules) and through the bare GigE adapter (GigEInterface::ReadQuadlet)
// in the same run. The two alternate in batches so that a drift of the
// machine's load hits both alike; the summary compares the median batch
// rates. Goal: the register object within 10% of the bare adapter. Unicast
// on 127.0.0.1 only; run inside a private network namespace.
#include <cstdio>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/alternating_batches.h"
#include "core/features/io_base.h"
#include "core/hal/adapters/gige_interface.h"
#include "core/hal/gige/gige_camera.h"
#include "core/iidc/iidc_registers.h"
#include "tests/sim/gige/sim_gige_camera.h"

namespace {

using namespace Quilvex2;

constexpr uint32_t kLoopback = 0x7F000001;
/// The shutter's control register, served over GVCP.
constexpr uint32_t kOffset = iidc::kFeatureControl + 4 * iidc::kShutter;
constexpr int kBatches = 21;
constexpr int kReadsPerBatch = 2000;

struct Bed {
    Bed()
    {
        sim::GigEIdentity identity;
        identity.ip = kLoopback;
        sim::GigEServeOptions options;
        options.port = 0;
        server = std::make_unique<sim::SimGigECamera>(model, identity, options);
        GigECameraInfo_t* record = gige::GigECreateCamera(
            gige::Ipv4Endpoint(kLoopback, 0), gige::Ipv4Endpoint(kLoopback, server->Port()));
        record->controlReady = true;
        adapter = std::make_shared<GigEInterface>(record);
        io.SetIO(adapter, iidc::kGigECommandBase, iidc::kRegisterSpaceBase);
    }
    ~Bed()
    {
        io.ReleaseIO();
        adapter->Close();
    }

    bool ReadBare()
    {
        unsigned value = 0;
        return adapter->ReadQuadlet(iidc::kGigECommandBase + kOffset, iidc::kRegisterSpaceHigh,
                                    &value) == kHalSuccess;
    }
    bool ReadThroughIOBase()
    {
        uint32_t value = 0;
        return io.ReadRegister(kOffset, &value) == ErrorType::Ok;
    }

    sim::SimCamera model;
    std::unique_ptr<sim::SimGigECamera> server;
    std::shared_ptr<GigEInterface> adapter;
    IOBase io;
};

Bed& TheBed()
{
    static Bed bed;
    return bed;
}

void BareAdapter(benchmark::State& state)
{
    for (auto _ : state) {
        if (!TheBed().ReadBare()) {
            state.SkipWithError("read failed");
            break;
        }
    }
    state.counters["reads_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BareAdapter)->UseRealTime()->Unit(benchmark::kMicrosecond);

void ThroughIOBase(benchmark::State& state)
{
    for (auto _ : state) {
        if (!TheBed().ReadThroughIOBase()) {
            state.SkipWithError("read failed");
            break;
        }
    }
    state.counters["reads_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(ThroughIOBase)->UseRealTime()->Unit(benchmark::kMicrosecond);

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
    const auto batch = [](auto read) {
        return [read] {
            for (int i = 0; i < kReadsPerBatch; ++i) {
                if (!read()) {
                    return false;
                }
            }
            return true;
        };
    };
    const bench::Alternated rates =
        bench::AlternatingMedians(kBatches, kReadsPerBatch, batch([&] { return bed.ReadBare(); }),
                                  batch([&] { return bed.ReadThroughIOBase(); }));
    const double bareRate = rates.first;
    const double ioRate = rates.second;
    if (bareRate == 0 || ioRate == 0) {
        std::printf("reads failed: is the loopback interface up?\n");
        return 1;
    }
    std::printf("\nQuadlet reads per second, median of %d alternating batches of %d:\n", kBatches,
                kReadsPerBatch);
    std::printf("%-22s %12.0f\n", "bare GigE adapter", bareRate);
    std::printf("%-22s %12.0f\n", "through IOBase", ioRate);
    std::printf("IOBase / bare adapter: %.3f (goal: at least 0.90)\n", ioRate / bareRate);
    return 0;
}
