#include "core/image/alpha_channel_setter.h"

#include <algorithm>
#include <limits>

#include "core/error/internal_error.h"
#include "core/image/image_impl.h"
#include "core/image/primitives/image_primitives.h"

namespace Quilvex2 {

AlphaChannelSetter::AlphaChannelSetter() : worker_(&AlphaChannelSetter::WorkerThread, this)
{}

AlphaChannelSetter::~AlphaChannelSetter()
{
    {
        LockGuard lock(queueMutex_);
        stopRequested_ = true;
    }
    queueCondition_.notify_one();
    // The worker only ever waits for work or fills one image, so it ends
    // promptly; joining without a deadline guarantees that it can no longer
    // reach this object once the members are destroyed.
    if (worker_.joinable()) {
        worker_.join();
    }
}

int32_t AlphaChannelSetter::Enqueue(Image* image)
{
    int32_t ticket;
    {
        LockGuard lock(queueMutex_);
        ticket = nextTicket_;
        // Tickets start again at 0 after the largest one instead of overflowing.
        nextTicket_ = ticket == std::numeric_limits<int32_t>::max() ? 0 : ticket + 1;
        queue_.push_back({ticket, image});
    }
    queueCondition_.notify_one();
    return ticket;
}

bool AlphaChannelSetter::TakeFinished(int32_t ticket)
{
    const auto found = std::find(finished_.begin(), finished_.end(), ticket);
    if (found == finished_.end()) {
        return false;
    }
    finished_.erase(found);
    return true;
}

Error AlphaChannelSetter::Wait(int32_t ticket)
{
    UniqueLock lock(doneMutex_);
    doneCondition_.wait(lock, [&]() QV2_REQUIRES(doneMutex_) { return TakeFinished(ticket); });
    return InternalError(ErrorType::Ok);
}

Error AlphaChannelSetter::SetAlphaAndWait(Image* image)
{
    return Wait(Enqueue(image));
}

void AlphaChannelSetter::Fill(Image* image)
{
    // An image that is missing, empty or not four bytes per pixel within its
    // buffer is left as it is; its ticket still finishes.
    if (image == nullptr || image->GetData() == nullptr) {
        return;
    }
    unsigned int rows = 0;
    unsigned int cols = 0;
    unsigned int stride = 0;
    image->GetDimensions(&rows, &cols, &stride);
    if (RequiredDataSize(rows, cols, stride, 32) > image->GetDataSize() ||
        RowBytes(cols, 32) > stride || stride > uint32_t{std::numeric_limits<int32_t>::max()} ||
        cols > uint32_t{std::numeric_limits<int32_t>::max()} ||
        rows > uint32_t{std::numeric_limits<int32_t>::max()}) {
        return;
    }
    Primitives::SetChannel4(image->GetData(), static_cast<int32_t>(stride),
                            {static_cast<int32_t>(cols), static_cast<int32_t>(rows)}, 3, 255);
}

void AlphaChannelSetter::WorkerThread()
{
    UniqueLock queueLock(queueMutex_);
    for (;;) {
        queueCondition_.wait(queueLock, [&]() QV2_REQUIRES(queueMutex_) {
            return stopRequested_ || !queue_.empty();
        });
        if (stopRequested_) {
            return;  // entries still queued are not filled: no one waits for them
        }
        const Entry entry = queue_.front();
        queue_.pop_front();
        // The queue stays open while this image is filled.
        queueLock.unlock();
        Fill(entry.image);
        {
            LockGuard doneLock(doneMutex_);
            finished_.push_back(entry.ticket);
        }
        doneCondition_.notify_all();
        queueLock.lock();
    }
}

}  // namespace Quilvex2
