// The layer's camera-event functions: this layer opens no event channel, so
// each answers "not supported" and leaves every output as the caller set it
// (the event thread relies on an untouched id after a failed read).
#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/hal/gige/gige_layer.h"

namespace {

// No byte of it is zero, so a cleared output shows up as well as one that was filled in.
constexpr uint64_t kUntouched = 0x5A5A5A5A5A5A5A5Aull;

// Brings functions with different parameters under one signature, so a single test body covers
// them. Each lambda passes on what its function takes and ignores the rest.
struct EventCall {
    const char* name;
    std::function<HALError(void* channel, uint8_t* buffer, uint64_t* value)> call;
    // Found by GoogleTest through the argument's type; failure messages then show the name instead
    // of the object's bytes.
    friend void PrintTo(const EventCall& c, std::ostream* os) { *os << c.name; }
};

class GigEEventFunctions : public ::testing::TestWithParam<EventCall> {};

TEST_P(GigEEventFunctions, AnswerNotSupportedAndWriteNothing)
{
    // Only its address is used, to have a channel that is not null.
    int channelStandIn = 0;
    uint8_t buffer[16];
    std::fill(std::begin(buffer), std::end(buffer), uint8_t{0xA5});
    uint64_t value = kUntouched;
    // The answer must not depend on the channel, so null gets the same result. Buffer and value
    // are not refilled between the rounds.
    for (void* channel : {static_cast<void*>(&channelStandIn), static_cast<void*>(nullptr)}) {
        EXPECT_EQ(GetParam().call(channel, buffer, &value), kHalNotSupported);
        EXPECT_EQ(value, kUntouched);
        for (uint8_t octet : buffer) {
            EXPECT_EQ(octet, 0xA5);
        }
    }
}

// The last argument turns each name into the test's suffix, so names must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    GigELayer, GigEEventFunctions,
    ::testing::Values(
        EventCall{"WaitForEvent",
                  [](void* channel, uint8_t*, uint64_t* size) {
                      return HAL_GigEWaitForEvent(channel, size);
                  }},
        EventCall{"ReadEvent",
                  [](void* channel, uint8_t* buffer, uint64_t* size) {
                      return HAL_GigEReadEvent(channel, buffer, size, -1);
                  }},
        EventCall{"GetEventId", [](void*, uint8_t* buffer,
                                   uint64_t* id) { return HAL_GigEGetEventId(buffer, 16, id); }},
        EventCall{"GetEventData",
                  [](void*, uint8_t* buffer, uint64_t* data) {
                      // 16 is the size of the buffer in the test body; keep the two equal.
                      return HAL_GigEGetEventData(buffer, 16, data);
                  }},
        EventCall{"FlushEvents",
                  [](void* channel, uint8_t*, uint64_t*) { return HAL_GigEFlushEvents(channel); }},
        EventCall{"CancelEventWait", [](void* channel, uint8_t*,
                                        uint64_t*) { return HAL_GigECancelEventWait(channel); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
