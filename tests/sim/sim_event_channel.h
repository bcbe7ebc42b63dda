// A camera's event channel as a bus layer would serve it: events the test
// posts wait in a queue until the event thread reads them. Its functions
// have the form of a bus layer's event functions and take the channel
// pointer that SimInterface hands out (SimAnswerOverrides::eventChannel).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "core/hal/hal_types.h"

namespace Quilvex2::sim {

class SimEventChannel {
public:
    /// Bytes of one event as read: the id, then the data word, each 8
    /// octets most significant first.
    static constexpr uint64_t kEventBytes = 16;

    /// Queues one event; a waiting reader wakes.
    void Post(uint64_t id, uint64_t data);
    /// Calls of FlushEvents and CancelEventWait so far.
    uint32_t Flushes() const;
    uint32_t Cancels() const;

    // The layer's event functions.
    static HALError WaitForEvent(void* channel, uint64_t* size);
    static HALError ReadEvent(void* channel, void* buffer, uint64_t* size, int32_t timeoutMs);
    static HALError GetEventId(const void* buffer, uint64_t size, uint64_t* id);
    static HALError GetEventData(const void* buffer, uint64_t size, uint64_t* data);
    static HALError FlushEvents(void* channel);
    static HALError CancelEventWait(void* channel);

private:
    /// The 8-octet word at `at` of an event read into `buffer`.
    static HALError Word(const void* buffer, uint64_t size, uint64_t at, uint64_t* word);

    struct Event {
        uint64_t id;
        uint64_t data;
    };
    // Guards everything below.
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Event> events_;
    bool cancelled_ = false;  // the next wait (or the one running) returns at once
    uint32_t flushes_ = 0;
    uint32_t cancels_ = 0;
};

}  // namespace Quilvex2::sim
