// A few helper threads that share out the bands of one job with the caller:
// Run hands out the bands, takes its own share of them, and returns once
// every band is done.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/common/private.h"
#include "video/worker_threads.h"

namespace Quilvex2 {

class BandWorkers {
public:
    using Task = void (*)(void* context, unsigned int band);

    /// Starts `helpers` threads. Throws std::system_error, with every
    /// thread it started joined, when it cannot.
    explicit BandWorkers(unsigned int helpers);
    /// Joins every helper (by the last member); a Run cannot be in progress.
    ~BandWorkers() = default;
    BandWorkers(const BandWorkers&) = delete;
    BandWorkers& operator=(const BandWorkers&) = delete;

    /// Runs task(context, band) for every band below `bands`, each once, on
    /// the helpers and the calling thread. One Run at a time.
    void Run(unsigned int bands, Task task, void* context);

private:
    void HelperThread();
    // Takes and runs bands of the current job until none is left to take;
    // called and returns with the lock held.
    void RunBands(std::unique_lock<std::mutex>& lock);

    // Guards the job and stop_. Everything the caller wrote before Run is
    // visible to the helpers, and everything they wrote in their bands to
    // the caller after it, through this lock.
    std::mutex mutex_;
    std::condition_variable started_;   // a new job, or stop_
    std::condition_variable finished_;  // the last band of a job is done
    uint64_t job_ = 0;                  // counts the jobs handed out
    Task task_ = nullptr;
    void* context_ = nullptr;
    unsigned int bands_ = 0;
    unsigned int next_ = 0;        // the next band to take
    unsigned int unfinished_ = 0;  // bands taken or not yet, not done
    bool stop_ = false;
    // Last: they start once every member above exists.
    WorkerThreads helpers_{mutex_, stop_, started_};
};

}  // namespace Quilvex2
