// Processor time for the benchmarks that tell their own threads' time from
// the time of threads they serve (a simulated camera's, say).
#pragma once

#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <time.h>

namespace bench {

/// The ids of this process's threads now.
inline std::set<std::string> Threads()
{
    std::set<std::string> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') {
                ids.insert(entry->d_name);
            }
        }
        closedir(dir);
    }
    return ids;
}

/// Nanoseconds a thread of this process has run (0 once it has ended).
inline uint64_t ThreadCpuNs(const std::string& id)
{
    std::ifstream in("/proc/self/task/" + id + "/schedstat");
    uint64_t ns = 0;
    in >> ns;
    return ns;
}

/// The threads of this process that were not among `before`.
inline std::vector<std::string> ThreadsSince(const std::set<std::string>& before)
{
    std::vector<std::string> born;
    for (const std::string& id : Threads()) {
        if (before.count(id) == 0) {
            born.push_back(id);
        }
    }
    return born;
}

/// Nanoseconds the threads `ids` have run, together.
inline uint64_t ThreadsCpuNs(const std::vector<std::string>& ids)
{
    uint64_t ns = 0;
    for (const std::string& id : ids) {
        ns += ThreadCpuNs(id);
    }
    return ns;
}

/// Nanoseconds on `clock` (this process's or the calling thread's time).
inline uint64_t ClockNs(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

}  // namespace bench
