// Two routes over the same work measured in alternating batches of some
// 40 ms within one benchmark, so that a change of the machine's load (other
// processes, a neighbour on the same host) falls on both alike. A route is
// any object with `bool Frame()` that does one frame of work and answers
// whether it succeeded.
#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace Quilvex2::BenchPairing {

/// Runs `frames` frames and returns the seconds they took, or a negative
/// value when one failed.
template <typename Route> double TimeBatch(Route& route, int frames)
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
        if (!route.Frame()) {
            return -1;
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// Each iteration is one batch of `ours` and one of `theirs`, of the same
/// number of frames (sized to some 40 ms of `theirs`). Sets the counters
/// `oursName` and `theirsName` (frames per second) and `ratio` (our rate over
/// theirs). Both routes should have run a frame already (warm caches, sized
/// destinations).
template <typename Ours, typename Theirs>
void MeasurePair(benchmark::State& state, Ours& ours, Theirs& theirs, const char* oursName,
                 const char* theirsName)
{
    const double one = TimeBatch(theirs, 1);
    if (one < 0) {
        state.SkipWithError("conversion failed");
        return;
    }
    const int frames = std::max(1, static_cast<int>(0.04 / std::max(one, 1e-6)));
    double oursSeconds = 0;
    double theirsSeconds = 0;
    for (auto _ : state) {
        const double a = TimeBatch(ours, frames);
        const double b = TimeBatch(theirs, frames);
        if (a < 0 || b < 0) {
            state.SkipWithError("conversion failed");
            return;
        }
        oursSeconds += a;
        theirsSeconds += b;
        state.SetIterationTime(a + b);
    }
    const double total = double(state.iterations()) * frames;
    state.counters[oursName] = total / oursSeconds;
    state.counters[theirsName] = total / theirsSeconds;
    state.counters["ratio"] = theirsSeconds / oursSeconds;
}

/// Registers `body` (a function of the benchmark state that calls
/// MeasurePair) with the batches' own time, `repetitions` runs reported by
/// their aggregates only.
template <typename Body> void RegisterPaired(const std::string& name, Body body, int repetitions)
{
    benchmark::RegisterBenchmark(name.c_str(), body)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->MinTime(0.4)
        ->Repetitions(repetitions)
        ->ReportAggregatesOnly(true);
}

/// The console report, keeping besides the median over the repetitions of
/// each paired benchmark's counters (another process's burst on the machine
/// can hold up one batch and make a mean say little).
class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.aggregate_name != "median") {
                continue;
            }
            for (const auto& counter : run.counters) {
                medians_[run.run_name.function_name][counter.first] = counter.second.value;
            }
        }
    }
    /// The median of `counter` of the benchmark `name`; 0 when it did not run.
    double Median(const std::string& name, const std::string& counter) const
    {
        const auto benchmark = medians_.find(name);
        if (benchmark == medians_.end()) {
            return 0;
        }
        const auto found = benchmark->second.find(counter);
        return found == benchmark->second.end() ? 0 : found->second;
    }

private:
    std::map<std::string, std::map<std::string, double>> medians_;
};

}  // namespace Quilvex2::BenchPairing
