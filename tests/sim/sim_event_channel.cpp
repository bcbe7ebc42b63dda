/*
 * Serves a queue of events to a reader thread through static functions that take the channel as an
 * untyped pointer. A posted event wakes the waiter, which then fetches it with a separate read;
 * the wait itself removes nothing. The read serialises the event into the caller's buffer, and the
 * id and data are decoded from that buffer alone, without the channel or its lock. The queue, the
 * cancel flag and the counters share one mutex.
 */
#include "tests/sim/sim_event_channel.h"

namespace Quilvex2::sim {

namespace {

void Put64(uint8_t* out, uint64_t value)
{
    // The shift runs from 56 down to 0, so the byte order does not depend on the host's.
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
    }
}

uint64_t Get64(const uint8_t* in)
{
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        value = (value << 8) | in[i];
    }
    return value;
}

}  // namespace

void SimEventChannel::Post(uint64_t id, uint64_t data)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back({id, data});
    }
    wake_.notify_all();
}

uint32_t SimEventChannel::Flushes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return flushes_;
}

uint32_t SimEventChannel::Cancels() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return cancels_;
}

HALError SimEventChannel::WaitForEvent(void* channel, uint64_t* size)
{
    auto* self = static_cast<SimEventChannel*>(channel);
    if (self == nullptr || size == nullptr) {
        return kHalInvalidArgument;
    }
    std::unique_lock<std::mutex> lock(self->mutex_);
    // The predicate is tested before sleeping, so an event or cancel that came before the wait is
    // not lost, and a spurious wake goes back to sleep.
    self->wake_.wait(lock, [self] { return self->cancelled_ || !self->events_.empty(); });
    // A cancel wins over queued events, which stay for a later wait. Clearing the flag makes it
    // end one wait only; two cancels before a wait merge into one, though both are counted.
    if (self->cancelled_) {
        self->cancelled_ = false;
        return kHalFailure;
    }
    *size = kEventBytes;
    return kHalSuccess;
}

HALError SimEventChannel::ReadEvent(void* channel, void* buffer, uint64_t* size, int32_t)
{
    auto* self = static_cast<SimEventChannel*>(channel);
    if (self == nullptr || buffer == nullptr || size == nullptr) {
        return kHalInvalidArgument;
    }
    std::lock_guard<std::mutex> lock(self->mutex_);
    // An empty queue fails at once; the timeout is ignored.
    if (self->events_.empty()) {
        return kHalFailure;
    }
    // On entry size is the buffer's capacity. The check comes before the pop, so a caller with too
    // small a buffer can retry without losing the event.
    if (*size < kEventBytes) {
        return kHalBufferTooSmall;
    }
    const Event event = self->events_.front();
    self->events_.pop_front();
    Put64(static_cast<uint8_t*>(buffer), event.id);
    Put64(static_cast<uint8_t*>(buffer) + 8, event.data);
    *size = kEventBytes;
    return kHalSuccess;
}

HALError SimEventChannel::GetEventId(const void* buffer, uint64_t size, uint64_t* id)
{
    return Word(buffer, size, 0, id);
}

HALError SimEventChannel::GetEventData(const void* buffer, uint64_t size, uint64_t* data)
{
    return Word(buffer, size, 8, data);
}

HALError SimEventChannel::Word(const void* buffer, uint64_t size, uint64_t at, uint64_t* word)
{
    if (buffer == nullptr || word == nullptr || size < kEventBytes) {
        return kHalInvalidArgument;
    }
    *word = Get64(static_cast<const uint8_t*>(buffer) + at);
    return kHalSuccess;
}

HALError SimEventChannel::FlushEvents(void* channel)
{
    auto* self = static_cast<SimEventChannel*>(channel);
    if (self == nullptr) {
        return kHalInvalidArgument;
    }
    std::lock_guard<std::mutex> lock(self->mutex_);
    // A pending cancel survives the flush and still ends the next wait.
    self->events_.clear();
    ++self->flushes_;
    return kHalSuccess;
}

HALError SimEventChannel::CancelEventWait(void* channel)
{
    auto* self = static_cast<SimEventChannel*>(channel);
    if (self == nullptr) {
        return kHalInvalidArgument;
    }
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->cancelled_ = true;
        ++self->cancels_;
    }
    // All waiters wake, but the first to take the lock consumes the flag; the others sleep on
    // unless events are queued.
    self->wake_.notify_all();
    return kHalSuccess;
}

}  // namespace Quilvex2::sim
