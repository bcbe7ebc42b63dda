/*
 * Keeps one atomic pointer to the table in use, starting at the system's own and never null, so a
 * lookup can dereference it unchecked.
 */
#include "core/hal/ieee1394/cdev_seam.h"

#include <atomic>

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

int SystemOpen(const char* path, int flags)
{
    // Adding O_CLOEXEC keeps a device descriptor from leaking into a program started by exec.
    return ::open(path, flags | O_CLOEXEC);
}

int SystemIoctl(int fd, unsigned long request, void* argument)
{
    // ioctl is variadic, so its address would not fit the table's three-argument pointer.
    return ::ioctl(fd, request, argument);
}

bool SystemListDevices(std::vector<std::string>* names)
{
    DIR* directory = ::opendir("/dev");
    if (directory == nullptr) {
        return false;
    }
    while (const dirent* entry = ::readdir(directory)) {
        names->emplace_back(entry->d_name);
    }
    ::closedir(directory);
    return true;
}

const CdevSeam kSystem = {SystemOpen, ::close, SystemIoctl, ::mmap,
                          ::munmap,   ::read,  ::poll,      SystemListDevices};

std::atomic<const CdevSeam*> g_seam{&kSystem};

}  // namespace

const CdevSeam& HAL_1394Cdev()
{
    return *g_seam.load();
}

void HAL_1394SetCdevSeam(const CdevSeam* seam)
{
    g_seam.store(seam != nullptr ? seam : &kSystem);
}
