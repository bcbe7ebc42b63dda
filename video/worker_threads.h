// The threads of a small pool of the recorder's: started together, each
// running the pool's loop, and ended together by the pool's stop flag, set
// under the pool's mutex, and a wake-up of the condition they wait on.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/common/private.h"

namespace Quilvex2 {

class WorkerThreads {
public:
    WorkerThreads(std::mutex& mutex, bool& stop, std::condition_variable& wake)
        : mutex_(mutex), stop_(stop), wake_(wake)
    {}
    ~WorkerThreads() { Stop(); }
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;

    /// Starts `count` threads running `loop`. When one cannot be started,
    /// ends those that did and throws std::system_error.
    template <typename Loop> void Start(unsigned int count, Loop loop)
    {
        try {
            for (unsigned int i = 0; i < count; ++i) {
                threads_.emplace_back(loop);
            }
        } catch (...) {
            Stop();
            throw;
        }
    }

    /// Sets the stop flag, wakes the threads and joins them; each ends
    /// after the work it has, if any.
    void Stop()
    {
        if (threads_.empty()) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        for (std::thread& thread : threads_) {
            thread.join();
        }
        threads_.clear();
    }

    bool Running() const { return !threads_.empty(); }

private:
    std::mutex& mutex_;
    bool& stop_;
    std::condition_variable& wake_;
    std::vector<std::thread> threads_;
};

}  // namespace Quilvex2
