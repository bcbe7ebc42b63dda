// Thread counts for the tests that check that nothing is left running.
#pragma once

#include <thread>

#include <dirent.h>

namespace Quilvex2::Testing {

/// Threads of this process now.
inline int ThreadCount()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        closedir(dir);
    }
    return count;
}

/// The count to compare against later: a sanitizer's runtime starts a thread
/// of its own at the first thread the process creates, so one is created and
/// joined first.
inline int BaselineThreadCount()
{
    std::thread([] {}).join();
    return ThreadCount();
}

}  // namespace Quilvex2::Testing
