// Entry points into services of the bus layers that the public classes do not
// offer, handed out by numeric key to the system's own libraries and programs.
#pragma once

#include "quilvex2/export.h"

namespace Quilvex2 {

/// Static services; the class has no state.
class QV2_API Internal {
public:
    Internal() = delete;

    /// The address of the entry that `key` names, or null for a key outside
    /// the table; the caller converts it to that entry's function type.
    static void* GetInternal(unsigned key);
};

}  // namespace Quilvex2
