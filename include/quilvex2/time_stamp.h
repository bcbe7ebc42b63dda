// The capture time of an image and the cycle time of a host adapter, in a
// header of its own so that the hardware layer needs no image header.
#pragma once

#include <cstdint>

namespace Quilvex2 {

/// Capture time of an image.
struct TimeStamp {
    int64_t seconds;
    uint32_t microSeconds;
    uint32_t cycleSeconds;  ///< IEEE 1394 cycle-time seconds, 0 to 127
    uint32_t cycleCount;    ///< 0 to 7999
    uint32_t cycleOffset;   ///< 0 to 3071
    uint32_t reserved[8];
};

}  // namespace Quilvex2
