// Allocation for the C interfaces: no exception may cross a C function, so
// the objects they hand out are made here, and running out of memory
// becomes a null pointer or the interface's own code.
#pragma once

#include <cstdint>
#include <new>
#include <utility>

#include "core/common/private.h"

namespace Quilvex2::CInterface {

/// A new T, or null when memory ran out making it (the object's own
/// allocations included).
template <typename T, typename... Args> T* NewOrNull(Args&&... args)
{
    try {
        return new T(std::forward<Args>(args)...);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

/// A new T stored in `*handle` as the C interface's opaque handle: `invalid`
/// for a null `handle` (nothing is made), `outOfMemory` when none could be
/// made, else 0.
template <typename T, typename Handle>
int32_t NewHandle(Handle* handle, int32_t invalid, int32_t outOfMemory)
{
    if (handle == nullptr) {
        return invalid;
    }
    T* made = NewOrNull<T>();
    if (made == nullptr) {
        return outOfMemory;
    }
    *handle = reinterpret_cast<Handle>(made);
    return 0;
}

}  // namespace Quilvex2::CInterface
