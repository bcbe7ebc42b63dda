// For benchmarks that broadcast or discover: runs the program again inside a
// private network namespace with only lo up (unshare -n), unless it already
// is in one (QV2_IN_NETNS set). Needs root or CAP_SYS_ADMIN.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

namespace bench {

/// Returns only inside a private network namespace; otherwise replaces this
/// process by a copy of itself in a new one, or exits with 77 (skipped) when
/// none can be made.
inline void EnterPrivateNetwork(int argc, char** argv)
{
    if (std::getenv("QV2_IN_NETNS") != nullptr) {
        return;
    }
    std::vector<std::string> words = {"unshare", "-n", "sh", "-c",
                                      "ip link set lo up && QV2_IN_NETNS=1 exec \"$0\" \"$@\""};
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        std::fprintf(stderr, "cannot find this program to run it in a namespace\n");
        std::exit(1);
    }
    self[length] = '\0';
    words.emplace_back(self);
    for (int i = 1; i < argc; ++i) {
        words.emplace_back(argv[i]);
    }
    std::vector<char*> args;
    for (std::string& word : words) {
        args.push_back(word.data());
    }
    args.push_back(nullptr);
    execvp("unshare", args.data());
    std::fprintf(stderr, "cannot make a private network namespace (unshare -n needs root or "
                         "CAP_SYS_ADMIN); this benchmark broadcasts and runs only inside one\n");
    std::exit(77);
}

/// Runs the benchmarks named on the command line inside a private network
/// namespace; false when the command line holds words it does not know.
inline bool RunBenchmarksInPrivateNetwork(int argc, char** argv)
{
    EnterPrivateNetwork(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return false;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return true;
}

}  // namespace bench
