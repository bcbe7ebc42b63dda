// The bus a camera or device is attached to.
#pragma once

#include <cstdint>

namespace Quilvex2 {

/// Bus of a camera. The C interface mirrors these values.
enum class InterfaceType : uint32_t {
    Ieee1394 = 0,
    Usb2 = 1,
    Usb3 = 2,
    GigE = 3,
    Unknown = 4,
};

}  // namespace Quilvex2
