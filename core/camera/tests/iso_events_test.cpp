// Image event delivery: the image-event thread and its callback, and how a
// stop meets a callback that runs.
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include "core/camera/tests/iso_fixture.h"
#include "core/testing/thread_count.h"

namespace iso_test {
namespace {

/// What the callbacks of one test saw.
struct Deliveries {
    // Guards the fields below while a stream runs. Tests set `keep`, `block` and `iso` before the
    // start, when no callback can run yet.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint32_t> blockIds;
    std::set<std::thread::id> threads;
    std::vector<Image> kept;  // copies the callback keeps
    bool keep = false;
    // A callback that blocks until released.
    bool block = false;
    bool inside = false;
    Iso* iso = nullptr;
    Error stopFromInside;

    /// Lets a blocked callback, and every later one, return.
    void Unblock()
    {
        std::lock_guard<std::mutex> lock(mutex);
        block = false;
        changed.notify_all();
    }

    // Counts deliveries since the struct was made, not since the last call, because `blockIds` is
    // never cleared. False means five seconds passed first.
    bool WaitFor(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return blockIds.size() >= n; });
    }
};

void Record(Image* image, const void* data)
{
    auto* seen = static_cast<Deliveries*>(const_cast<void*>(data));
    std::unique_lock<std::mutex> lock(seen->mutex);
    // Recorded before the wait below, so WaitFor(1) returns while a blocked callback is still
    // inside.
    seen->blockIds.push_back(image->GetBlockId());
    seen->threads.insert(std::this_thread::get_id());
    if (seen->keep) {
        seen->kept.push_back(*image);
    }
    seen->inside = true;
    seen->changed.notify_all();
    // Waiting releases the mutex, so the test can read the fields and call Unblock while the
    // callback is held here.
    seen->changed.wait(lock, [&] { return !seen->block; });
    seen->inside = false;
}

void StopFromInside(Image*, const void* data)
{
    auto* seen = static_cast<Deliveries*>(const_cast<void*>(data));
    // Called before the mutex is taken, so the lock is never held across a stop.
    const Error result = seen->iso->StopIsochronous();
    std::lock_guard<std::mutex> lock(seen->mutex);
    seen->stopFromInside = result;
    // The 0 is only a marker that lets WaitFor(1) see that the result is stored.
    seen->blockIds.push_back(0);
    seen->changed.notify_all();
}

TEST_F(IsoTest, CallbackRunsOnOneThreadInCompletionOrder)
{
    Deliveries seen;
    // All three images must reach the callback; in newest mode a slow callback could miss some.
    ASSERT_EQ(iso->SetGrabMode(GRABMODE_KEEP_ALL), ErrorType::Ok);
    StartScripted(&Record, &seen);
    Complete(3);
    ASSERT_TRUE(seen.WaitFor(3));
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.blockIds, (std::vector<uint32_t>{1, 2, 3}));
    ASSERT_EQ(seen.threads.size(), 1u);
    EXPECT_NE(*seen.threads.begin(), std::this_thread::get_id());
}

TEST_F(IsoTest, CopyKeptByTheCallbackHoldsTheBufferUntilReleased)
{
    Deliveries seen;
    seen.keep = true;
    StartScripted(&Record, &seen);
    Complete(1);
    ASSERT_TRUE(seen.WaitFor(1));
    // A buffer that wrongly went back would need time to show up, and there is no event to wait
    // for.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(hw->QueuedBufferCount(), kBuffers - 1);
    // Read before the copy goes, so that exactly one further call can be expected.
    const uint64_t calls = hw->QueueBufferCalls();
    {
        std::lock_guard<std::mutex> lock(seen.mutex);
        seen.kept.clear();
    }
    // Polled because the buffer may go back on another thread, after clear() has returned.
    EXPECT_TRUE(Eventually([&] { return hw->QueueBufferCalls() == calls + 1; }));
    EXPECT_EQ(hw->QueuedBufferCount(), kBuffers);
}

TEST_F(IsoTest, StopWaitsForARunningCallback)
{
    Deliveries seen;
    seen.block = true;
    StartScripted(&Record, &seen);
    Complete(1);
    {
        std::unique_lock<std::mutex> lock(seen.mutex);
        ASSERT_TRUE(seen.changed.wait_for(lock, 5s, [&] { return seen.inside; }));
    }
    // Runs on its own thread, as this one has to stay free to unblock the callback.
    auto stop = std::async(std::launch::async, [&] { return iso->StopIsochronous(); });
    EXPECT_EQ(stop.wait_for(50ms), std::future_status::timeout);
    seen.Unblock();
    EXPECT_EQ(stop.get(), ErrorType::Ok);
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_FALSE(seen.inside);
}

TEST_F(IsoTest, StopFromInsideTheCallbackIsRefused)
{
    Deliveries seen;
    seen.iso = iso.get();
    StartScripted(&StopFromInside, &seen);
    Complete(1);
    ASSERT_TRUE(seen.WaitFor(1));
    {
        std::lock_guard<std::mutex> lock(seen.mutex);
        EXPECT_EQ(seen.stopFromInside, ErrorType::IsochStopFailed);
    }
    // The refused stop left the stream running, so a stop from outside the callback still works.
    EXPECT_TRUE(iso->IsStreaming());
    EXPECT_EQ(iso->StopIsochronous(), ErrorType::Ok);
}

TEST_F(IsoTest, NewestModeCallbackSeesTheNewestWhileSlow)
{
    Deliveries seen;
    seen.block = true;
    StartScripted(&Record, &seen);
    Complete(1);
    ASSERT_TRUE(seen.WaitFor(1));
    // Complete returns once the engine has handled all three: 3 replaces 2, 4 replaces 3, and only
    // 4 is left for the callback.
    Complete(3);  // 2 and 3 are dropped while the callback holds up the thread
    seen.Unblock();
    ASSERT_TRUE(seen.WaitFor(2));
    std::this_thread::sleep_for(20ms);
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.blockIds, (std::vector<uint32_t>{1, 4}));
    EXPECT_EQ(iso->GetDroppedCount(), 2u);
}

TEST_F(IsoTest, CallbackStartStopCyclesUnderAFreeRunningStream)
{
    sim::SimInterfaceOptions options;
    options.framePeriodUs = 50;
    // Replaces the engine and camera interface that SetUp made with a pair that uses these
    // options.
    Connect(options);
    Deliveries seen;
    int threads = 0;
    for (size_t cycle = 1; cycle <= 100; ++cycle) {
        ASSERT_EQ(iso->StartIsochronous(&Record, &seen, iso), ErrorType::Ok);
        // Stopped while images keep coming.
        ASSERT_TRUE(seen.WaitFor(cycle));
        ASSERT_EQ(iso->StopIsochronous(), ErrorType::Ok);
        if (cycle == 1) {
            // Taken after a full start and stop, so a thread left behind by any of the other 99
            // cycles would raise the final count.
            threads = Testing::ThreadCount();  // after the runtime's own helpers started
        }
    }
    // The job thread, the image-event thread and the layer's thread have ended.
    EXPECT_EQ(Testing::ThreadCount(), threads);
}

}  // namespace
}  // namespace iso_test
