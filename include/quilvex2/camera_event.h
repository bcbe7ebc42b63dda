// Camera events: asynchronous notifications a USB3 Vision or GigE Vision
// camera sends, delivered to an application's callback by name.
#pragma once

#include <cstdint>
#include <string>

namespace Quilvex2 {

/// What an event callback receives.
struct EventCallbackData {
    void* eventUserData;     ///< the application's first user word
    uint64_t eventUserWord;  ///< the application's second user word
    const char* eventName;
    uint64_t eventId;    ///< the id the camera sent
    uint64_t eventData;  ///< the event's data word
    uint64_t reserved[2];
};

/// Called on the camera's event thread, one event at a time.
using EventCallback = void (*)(EventCallbackData* data);

/// The argument of the registration operations.
struct EventOptions {
    EventCallback eventCallback = nullptr;
    const char* eventName = nullptr;  ///< terminated; case matters
    void* eventUserData = nullptr;
    uint64_t eventUserWord = 0;
};

/// One event a camera offers: its name and id, the two register writes that
/// switch it on or off, and the application's registration.
struct CameraEvent {
    EventCallback eventCallback = nullptr;
    std::string eventName;
    uint64_t eventId = 0;
    uint64_t selectRegister = 0;  ///< written first with selectValue
    uint64_t selectValue = 0;
    uint64_t controlRegister = 0;  ///< written second with enableValue or disableValue
    uint64_t enableValue = 0;
    uint64_t disableValue = 0;
    void* eventUserData = nullptr;
    uint64_t eventUserWord = 0;
    bool enabled = false;             ///< switched on in the camera
    bool callbackRegistered = false;  ///< an application callback is registered
};

}  // namespace Quilvex2
