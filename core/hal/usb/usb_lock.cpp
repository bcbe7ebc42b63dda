// The cross-process camera lock. The shared-memory object keeps the segment
// layout of a named recursive mutex of the interprocess library (a 16-byte
// header whose first word is the initialisation state, then the mutex at
// byte 16), so that processes of either kind meet on one object. The mutex
// is a process-shared, recursive and robust pthread mutex: a process that
// dies while holding it does not block the others for ever.
#include "core/hal/usb/usb_lock.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kHeaderBytes = 16;
constexpr size_t kSegmentBytes = kHeaderBytes + sizeof(pthread_mutex_t);
static_assert(kSegmentBytes == 56, "the lock object is 56 bytes");

// Initialisation states of the segment header.
constexpr uint32_t kUninitialized = 0;
constexpr uint32_t kInitializing = 1;
constexpr uint32_t kInitialized = 2;

// Every process makes the object readable and writable by all users, at the
// first creation as at a renewal, so that a user of another account can
// still open it.
constexpr mode_t kLockPermissions = 0666;

// How long a process that opens an object another process is creating
// waits for the creator to finish.
constexpr int kInitWaitSteps = 200;
constexpr std::chrono::milliseconds kInitWaitStep{1};

std::atomic<uint32_t> g_probeMs{kUsbLockProbeMs};

std::atomic<uint32_t>* StateWord(void* segment)
{
    return static_cast<std::atomic<uint32_t>*>(segment);
}

pthread_mutex_t* MutexOf(void* segment)
{
    return reinterpret_cast<pthread_mutex_t*>(static_cast<char*>(segment) + kHeaderBytes);
}

bool InitializeMutex(pthread_mutex_t* mutex)
{
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0) {
        return false;
    }
    const bool made = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
                      pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0 &&
                      pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
                      pthread_mutex_init(mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    return made;
}

// Opens or creates the object "/" + name and maps it; null on failure.
void* OpenSegmentOnce(const std::string& name, bool* abandoned)
{
    const std::string path = "/" + name;
    bool created = true;
    int fd = ::shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, kLockPermissions);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = ::shm_open(path.c_str(), O_RDWR, kLockPermissions);
    }
    if (fd < 0) {
        return nullptr;
    }
    if (created) {
        // The umask must not narrow the permissions.
        ::fchmod(fd, kLockPermissions);
        if (::ftruncate(fd, kSegmentBytes) != 0) {
            ::close(fd);
            ::shm_unlink(path.c_str());
            return nullptr;
        }
    } else {
        // The creator may not have sized the object yet.
        struct stat info {};
        for (int step = 0; step < kInitWaitSteps; ++step) {
            if (::fstat(fd, &info) == 0 && static_cast<size_t>(info.st_size) >= kSegmentBytes) {
                break;
            }
            std::this_thread::sleep_for(kInitWaitStep);
        }
        if (static_cast<size_t>(info.st_size) < kSegmentBytes) {
            ::close(fd);
            *abandoned = true;
            return nullptr;
        }
    }
    void* segment = ::mmap(nullptr, kSegmentBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (segment == MAP_FAILED) {
        return nullptr;
    }
    std::atomic<uint32_t>* state = StateWord(segment);
    if (created) {
        state->store(kInitializing);
        if (!InitializeMutex(MutexOf(segment))) {
            ::munmap(segment, kSegmentBytes);
            ::shm_unlink(path.c_str());
            return nullptr;
        }
        state->store(kInitialized);
        return segment;
    }
    for (int step = 0; step < kInitWaitSteps && state->load() != kInitialized; ++step) {
        std::this_thread::sleep_for(kInitWaitStep);
    }
    if (state->load() != kInitialized) {
        ::munmap(segment, kSegmentBytes);
        *abandoned = true;
        return nullptr;
    }
    return segment;
}

void* OpenSegment(const std::string& name)
{
    bool abandoned = false;
    void* segment = OpenSegmentOnce(name, &abandoned);
    if (segment == nullptr && abandoned) {
        // Its creator died before it had built the mutex: nobody can use
        // that object, so it is made anew.
        ::shm_unlink(("/" + name).c_str());
        segment = OpenSegmentOnce(name, &abandoned);
    }
    return segment;
}

// Takes the mutex; a holder that died leaves it to the next taker, which
// marks it consistent again.
int Lock(pthread_mutex_t* mutex, const timespec* deadline)
{
    const int result =
        deadline == nullptr ? pthread_mutex_lock(mutex) : pthread_mutex_timedlock(mutex, deadline);
    if (result == EOWNERDEAD) {
        pthread_mutex_consistent(mutex);
        return 0;
    }
    return result;
}

}  // namespace

/// The process's mapping of one camera's lock object.
struct usb_camera_lock_t {
    void* segment = nullptr;
    std::string name;
};

void HAL_UsbSetLockProbe(uint32_t milliseconds)
{
    g_probeMs.store(milliseconds);
}

std::string HAL_UsbLockName(uint32_t vendorId, const std::string& serialText)
{
    char name[128];
    if (serialText == "12345678") {
        std::snprintf(name, sizeof(name), "MRX_CTL_0x%04X_%s", vendorId, serialText.c_str());
    } else {
        unsigned int serialNumber = 0;
        std::istringstream text(serialText);
        text >> std::hex >> serialNumber;
        std::snprintf(name, sizeof(name), "MRX_CTL_0x%04X_%u", vendorId, serialNumber);
    }
    return name;
}

HALError HAL_UsbOpenLock(private_handle_t* handle)
{
    if (handle == nullptr || handle->device == nullptr) {
        return kHalFailure;
    }
    auto* lock = new (std::nothrow) usb_camera_lock_t;
    if (lock == nullptr) {
        return kHalFailure;
    }
    lock->name = HAL_UsbLockName(handle->device->vendorId, handle->device->serial);
    lock->segment = OpenSegment(lock->name);
    if (lock->segment == nullptr) {
        delete lock;
        return kHalFailure;
    }
    timespec deadline{};
    ::clock_gettime(CLOCK_REALTIME, &deadline);
    const uint32_t probeMs = g_probeMs.load();
    deadline.tv_sec += static_cast<time_t>(probeMs / 1000);
    deadline.tv_nsec += static_cast<long>(probeMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    const int probe = Lock(MutexOf(lock->segment), &deadline);
    if (probe == 0) {
        pthread_mutex_unlock(MutexOf(lock->segment));
    } else {
        // Held for the whole probe (or unusable): made anew under the same name.
        ::munmap(lock->segment, kSegmentBytes);
        lock->segment = nullptr;
        if (::shm_unlink(("/" + lock->name).c_str()) != 0) {
            delete lock;
            return kHalFailure;
        }
        lock->segment = OpenSegment(lock->name);
        if (lock->segment == nullptr) {
            delete lock;
            return kHalFailure;
        }
    }
    handle->lock = lock;
    return kHalSuccess;
}

void HAL_UsbCloseLock(private_handle_t* handle)
{
    if (handle == nullptr || handle->lock == nullptr) {
        return;
    }
    ::munmap(handle->lock->segment, kSegmentBytes);
    delete handle->lock;
    handle->lock = nullptr;
}

HALError HAL_UsbTakeLock(private_handle_t* handle)
{
    if (handle == nullptr || handle->lock == nullptr) {
        return kHalNoDevice;
    }
    if (Lock(MutexOf(handle->lock->segment), nullptr) != 0) {
        return kHalFailure;
    }
    // Not under the registry mutex: it is never taken while a camera lock is held.
    if (handle->device == nullptr || HAL_UsbIsGone(handle->device)) {
        pthread_mutex_unlock(MutexOf(handle->lock->segment));
        return kHalNoDevice;
    }
    return kHalSuccess;
}

void HAL_UsbReleaseLock(private_handle_t* handle)
{
    if (handle != nullptr && handle->lock != nullptr) {
        pthread_mutex_unlock(MutexOf(handle->lock->segment));
    }
}
