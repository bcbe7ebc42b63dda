// A reference-counted working plane of the demosaic kernels: either a view
// of a caller's buffer or an array of its own. Each kernel call creates its
// planes with one reference and drops it before it returns.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/common/private.h"

namespace Quilvex2 {

struct SharedPlane {
    std::atomic<int32_t> referenceCount;
    size_t elementCount;  // rows x cols, whatever the element size
    void* data;           // first element
    void* ownedArray;     // what the plane allocated itself; null for a caller's buffer
};

/// A plane with one reference over `buffer`, or over a new uninitialised
/// array of elementCount x elementSize bytes when `buffer` is null. An
/// allocation failure throws std::bad_alloc.
SharedPlane* CreateSharedPlane(size_t elementCount, size_t elementSize, void* buffer);

/// Adds one reference.
void AtomicIncrement(SharedPlane* plane);
/// Drops one reference; true when it was the last.
bool AtomicDecrementAndTest(SharedPlane* plane);
/// Drops one reference and frees the plane (and its own array) with the last.
void ReleaseSharedPlane(SharedPlane* plane);

namespace bayer {

// Holds one reference for the length of a kernel call, so that every path
// out of the call, an exception included, releases it.
template <typename T> class PlaneRef {
public:
    PlaneRef(size_t elementCount, T* buffer = nullptr)
        : plane_(CreateSharedPlane(elementCount, sizeof(T), buffer))
    {}
    PlaneRef(size_t elementCount, const T* buffer)
        : PlaneRef(elementCount, const_cast<T*>(buffer))  // only read through const views
    {}
    ~PlaneRef() { ReleaseSharedPlane(plane_); }
    PlaneRef(const PlaneRef&) = delete;
    PlaneRef& operator=(const PlaneRef&) = delete;

    T* data() const { return static_cast<T*>(plane_->data); }

private:
    SharedPlane* plane_;
};

}  // namespace bayer
}  // namespace Quilvex2
