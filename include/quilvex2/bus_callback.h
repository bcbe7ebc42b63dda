// Bus callbacks: what the application registers to hear of bus resets and of
// cameras arriving and leaving.
#pragma once

#include <cstdint>

namespace Quilvex2 {

/// The kind of event a bus callback is registered for.
enum class BusCallbackType : uint32_t {
    BusReset = 0,
    Arrival = 1,
    Removal = 2,
};

/// The application's bus callback: its own pointer, and the camera's serial
/// number (0 for a bus reset).
using BusEventCallback = void (*)(void* userData, unsigned int serialNumber);

}  // namespace Quilvex2
