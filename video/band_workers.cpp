/*
 * Shares the bands of one job between the caller and the helpers through counters under one mutex:
 * a thread takes the next index with the lock held, runs it unlocked, and whoever finishes the
 * last band wakes the caller.
 */
#include "video/band_workers.h"

namespace Quilvex2 {

BandWorkers::BandWorkers(unsigned int helpers)
{
    helpers_.Start(helpers, [this] { HelperThread(); });
}

void BandWorkers::Run(unsigned int bands, Task task, void* context)
{
    std::unique_lock<std::mutex> lock(mutex_);
    task_ = task;
    context_ = context;
    bands_ = bands;
    next_ = 0;
    unfinished_ = bands;
    ++job_;
    started_.notify_all();
    RunBands(lock);
    finished_.wait(lock, [&] { return unfinished_ == 0; });
}

void BandWorkers::RunBands(std::unique_lock<std::mutex>& lock)
{
    while (next_ < bands_) {
        const unsigned int band = next_++;
        const Task task = task_;
        void* const context = context_;
        lock.unlock();
        task(context, band);
        lock.lock();
        if (--unfinished_ == 0) {
            finished_.notify_one();
        }
    }
}

void BandWorkers::HelperThread()
{
    std::unique_lock<std::mutex> lock(mutex_);
    // A helper that first gets the lock after a job was posted sits that job out; it still
    // completes, as the caller takes bands too.
    uint64_t seen = job_;
    for (;;) {
        started_.wait(lock, [&] { return stop_ || job_ != seen; });
        if (stop_) {
            return;
        }
        seen = job_;
        RunBands(lock);
    }
}

}  // namespace Quilvex2
