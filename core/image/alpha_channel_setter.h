// Sets the fourth byte of every pixel of 8-bit four-channel images to 255 on
// a worker thread of its own, so that a conversion can write the colour bytes
// while the worker writes alpha.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <thread>
#include <vector>

#include "core/common/mutex.h"
#include "core/common/private.h"
#include "quilvex2/error.h"

namespace Quilvex2 {

class Image;

class AlphaChannelSetter {
public:
    /// Starts the worker thread.
    AlphaChannelSetter();
    /// Stops the worker after the image it is filling, if any, and joins it.
    ~AlphaChannelSetter();
    AlphaChannelSetter(const AlphaChannelSetter&) = delete;
    AlphaChannelSetter& operator=(const AlphaChannelSetter&) = delete;

    /// Queues an image and returns its ticket at once. The caller keeps the
    /// image, its buffer and its dimensions unchanged until Wait returns, and
    /// may meanwhile write the first three bytes of each pixel.
    int32_t Enqueue(Image* image);
    /// Blocks until the image of `ticket` is done; always OK.
    Error Wait(int32_t ticket);
    /// Enqueue and Wait in one.
    Error SetAlphaAndWait(Image* image);

private:
    struct Entry {
        int32_t ticket;
        Image* image;
    };

    void WorkerThread();
    bool TakeFinished(int32_t ticket) QV2_REQUIRES(doneMutex_);
    static void Fill(Image* image);

    // The worker takes the two locks one at a time: neither is held while
    // the other is taken.
    Mutex queueMutex_;  // guards nextTicket_, queue_ and stopRequested_
    std::condition_variable queueCondition_;
    int32_t nextTicket_ QV2_GUARDED_BY(queueMutex_) = 0;
    std::deque<Entry> queue_ QV2_GUARDED_BY(queueMutex_);
    bool stopRequested_ QV2_GUARDED_BY(queueMutex_) = false;

    Mutex doneMutex_;  // guards finished_
    std::condition_variable doneCondition_;
    // Done, not yet collected by their waiter.
    std::vector<int32_t> finished_ QV2_GUARDED_BY(doneMutex_);

    std::thread worker_;  // last: starts once every member above exists
};

}  // namespace Quilvex2
