// Thread and descriptor counts for the tests that check that nothing is left
// running or open.
#pragma once

#include <chrono>
#include <thread>

#include <dirent.h>

namespace Quilvex2::Testing {

/// Entries of a directory of this process's /proc (".", ".." left out).
inline int ProcEntries(const char* directory)
{
    int count = 0;
    if (DIR* dir = opendir(directory)) {
        while (dirent* entry = readdir(dir)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        closedir(dir);
    }
    return count;
}

/// Threads of this process now.
inline int ThreadCount()
{
    return ProcEntries("/proc/self/task");
}

/// Open descriptors of this process now.
inline int DescriptorCount()
{
    return ProcEntries("/proc/self/fd");
}

/// The count to compare against later: a sanitizer's runtime starts a thread
/// of its own at the first thread the process creates, so one is created and
/// joined first.
inline int BaselineThreadCount()
{
    std::thread([] {}).join();
    return ThreadCount();
}

/// Waits up to `limit` for the threads and descriptors to be back to these
/// counts: a stream layer may end its thread and close its socket a moment
/// after a stop returns. True when they are.
inline bool WaitForCounts(int threads, int descriptors,
                          std::chrono::milliseconds limit = std::chrono::seconds(3))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (ThreadCount() != threads || DescriptorCount() != descriptors) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace Quilvex2::Testing
