// Start-up of a program that links libquilvex, beside the same empty program
// linked against nothing, against libquilvex together with the image-file
// library (as libquilvex was linked before it opened that library on first
// use), and against libaravis, the yardstick, where it is installed. The
// programs are started in turn, so that each sees the same load of the
// machine; the figures are the medians of the wall time from spawn to exit.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

extern char** environ;

namespace {

struct Program {
    const char* counter;
    const char* path;  // empty when it could not be built here
    std::vector<double> milliseconds;
};

// Milliseconds from spawning the program to its exit; negative when it could
// not be started or failed.
double StartMilliseconds(const char* path)
{
    const auto start = std::chrono::steady_clock::now();
    char* const argv[] = {const_cast<char*>(path), nullptr};
    pid_t child = 0;
    if (posix_spawn(&child, path, nullptr, nullptr, argv, environ) != 0) {
        return -1;
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

void ProgramStartUp(benchmark::State& state)
{
    std::vector<Program> programs = {
        {"empty_ms", QV2_START_EMPTY, {}},
        {"libquilvex_ms", QV2_START_QUILVEX, {}},
        {"libquilvex+image_ms", QV2_START_QUILVEX_WITH_IMAGE_FILES, {}},
        {"libaravis_ms", QV2_START_ARAVIS, {}},
    };
    programs.erase(std::remove_if(programs.begin(), programs.end(),
                                  [](const Program& p) { return p.path[0] == '\0'; }),
                   programs.end());
    size_t first = 0;
    for (auto _ : state) {
        double total = 0;
        // Each round starts with another program, so that none always
        // follows the same one.
        for (size_t i = 0; i < programs.size(); ++i) {
            Program& program = programs[(first + i) % programs.size()];
            const double ms = StartMilliseconds(program.path);
            if (ms < 0) {
                state.SkipWithError((std::string("could not run ") + program.path).c_str());
                return;
            }
            program.milliseconds.push_back(ms);
            total += ms;
        }
        first = (first + 1) % programs.size();
        state.SetIterationTime(total / 1000.0);
    }
    double quilvex = 0;
    double aravis = 0;
    for (const Program& program : programs) {
        const double median = Median(program.milliseconds);
        state.counters[program.counter] = median;
        quilvex = std::string(program.counter) == "libquilvex_ms" ? median : quilvex;
        aravis = std::string(program.counter) == "libaravis_ms" ? median : aravis;
    }
    if (aravis > 0) {
        state.counters["libquilvex/libaravis"] = quilvex / aravis;
    } else {
        state.SetLabel("libaravis is not installed: no yardstick");
    }
}

BENCHMARK(ProgramStartUp)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
