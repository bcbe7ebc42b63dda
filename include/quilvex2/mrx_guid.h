// The identity of a camera or device on a bus.
#pragma once

#include <cstdint>

namespace Quilvex2 {

/// Four words derived from a camera's bus identifiers; equal for the same
/// camera in every process and run. There is no ordering.
struct MRXGuid {
    uint32_t value[4] = {0, 0, 0, 0};

    /// True when all four words are equal.
    bool operator==(const MRXGuid& other) const
    {
        return value[0] == other.value[0] && value[1] == other.value[1] &&
               value[2] == other.value[2] && value[3] == other.value[3];
    }
    /// True when any word differs.
    bool operator!=(const MRXGuid& other) const { return !(*this == other); }
};

}  // namespace Quilvex2
