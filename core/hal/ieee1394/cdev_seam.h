// The system calls the layer makes on the kernel's firewire character
// devices, behind one table, so that a test can stand a simulated kernel
// behind device lookup and isochronous receive. Production uses the system's.
#pragma once

#include <string>
#include <vector>

#include <poll.h>
#include <sys/types.h>

#include "core/common/private.h"

struct CdevSeam {
    int (*open)(const char* path, int flags);
    int (*close)(int fd);
    int (*ioctl)(int fd, unsigned long request, void* argument);
    void* (*mmap)(void* address, size_t length, int protection, int flags, int fd, off_t offset);
    int (*munmap)(void* address, size_t length);
    ssize_t (*read)(int fd, void* buffer, size_t count);
    int (*poll)(struct pollfd* fds, nfds_t count, int timeoutMs);
    /// The entry names of "/dev"; false when the directory cannot be read.
    bool (*listDevices)(std::vector<std::string>* names);
};

/// The table in use: the system's, or the one a test installed.
const CdevSeam& HAL_1394Cdev();

/// Installs a table, or puts the system's back with null. The table must
/// outlive its installation; no stream may run while it changes.
void HAL_1394SetCdevSeam(const CdevSeam* seam);
