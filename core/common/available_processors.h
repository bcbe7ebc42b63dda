// The processors this process may run on: a container, or a process pinned
// to some processors, has fewer than the machine.
#pragma once

#include <thread>

#include <sched.h>

#include "core/common/private.h"

namespace Quilvex2 {

inline unsigned int AvailableProcessors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return static_cast<unsigned int>(CPU_COUNT(&set));
    }
    return std::thread::hardware_concurrency();
}

}  // namespace Quilvex2
