// Mutexes and locks the thread-safety analysis understands: std::mutex and
// std::lock_guard carry no attributes in libstdc++, so these thin wrappers
// add them and nothing else. A UniqueLock converts to the
// std::unique_lock<std::mutex> that std::condition_variable waits with; the
// analysis counts the mutex as held throughout such a wait, as the caller
// sees it. A predicate given to the wait is analysed as a function of its
// own and states what it reads under: [&]() QV2_REQUIRES(mutex_) { ... }.
#pragma once

#include <mutex>

#include "core/common/private.h"
#include "core/common/thread_annotations.h"

namespace Quilvex2 {

/// std::mutex (Mutex) or std::recursive_mutex (RecursiveMutex) with the
/// capability attributes. The analysis does not know reentrancy: a function
/// that takes a RecursiveMutex while holding it already must leave that to a
/// callee.
template <typename Native> class QV2_CAPABILITY("mutex") BasicMutex {
public:
    BasicMutex() = default;
    BasicMutex(const BasicMutex&) = delete;
    BasicMutex& operator=(const BasicMutex&) = delete;

    void lock() QV2_ACQUIRE() { mutex_.lock(); }
    void unlock() QV2_RELEASE() { mutex_.unlock(); }
    bool try_lock() QV2_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    friend class UniqueLock;
    Native mutex_;
};

using Mutex = BasicMutex<std::mutex>;
using RecursiveMutex = BasicMutex<std::recursive_mutex>;

/// Holds the mutex for its scope, as std::lock_guard does.
template <typename M> class QV2_SCOPED_CAPABILITY BasicLockGuard {
public:
    explicit BasicLockGuard(M& mutex) QV2_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    /// Takes over a mutex the caller has locked already (after try_lock).
    BasicLockGuard(M& mutex, std::adopt_lock_t) QV2_REQUIRES(mutex) : mutex_(mutex) {}
    ~BasicLockGuard() QV2_RELEASE() { mutex_.unlock(); }
    BasicLockGuard(const BasicLockGuard&) = delete;
    BasicLockGuard& operator=(const BasicLockGuard&) = delete;

private:
    M& mutex_;
};

using LockGuard = BasicLockGuard<Mutex>;
using RecursiveLockGuard = BasicLockGuard<RecursiveMutex>;

/// Holds the mutex for its scope, may let it go and take it again within it,
/// and is what a condition variable waits with.
class QV2_SCOPED_CAPABILITY UniqueLock {
public:
    explicit UniqueLock(Mutex& mutex) QV2_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~UniqueLock() QV2_RELEASE() {}
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void lock() QV2_ACQUIRE() { lock_.lock(); }
    void unlock() QV2_RELEASE() { lock_.unlock(); }

    /// For std::condition_variable's waits.
    operator std::unique_lock<std::mutex>&() { return lock_; }

private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace Quilvex2
