#include "core/image/bayer/shared_plane.h"

#include <cstdlib>
#include <new>

#include <sys/mman.h>

namespace Quilvex2 {

namespace {

// Working planes of a large image span many megabytes and are touched once
// per call: on huge pages they take a few hundred page faults instead of
// tens of thousands.
constexpr size_t kHugePage = size_t{2} << 20;

void* AllocateArray(size_t bytes)
{
    const size_t alignment = bytes >= 2 * kHugePage ? kHugePage : 64;
    const size_t rounded = (bytes + alignment - 1) / alignment * alignment;
    void* array = nullptr;
    if (posix_memalign(&array, alignment, rounded == 0 ? alignment : rounded) != 0) {
        throw std::bad_alloc();
    }
    if (alignment == kHugePage) {
        madvise(array, rounded, MADV_HUGEPAGE);  // a hint: without it the plane still works
    }
    return array;
}

}  // namespace

SharedPlane* CreateSharedPlane(size_t elementCount, size_t elementSize, void* buffer)
{
    void* owned = nullptr;
    if (buffer == nullptr) {
        owned = AllocateArray(elementCount * elementSize);
        buffer = owned;
    }
    SharedPlane* plane;
    try {
        plane = new SharedPlane;
    } catch (...) {
        std::free(owned);
        throw;
    }
    plane->referenceCount.store(0, std::memory_order_relaxed);
    plane->elementCount = elementCount;
    plane->data = buffer;
    plane->ownedArray = owned;
    AtomicIncrement(plane);
    return plane;
}

void AtomicIncrement(SharedPlane* plane)
{
    plane->referenceCount.fetch_add(1, std::memory_order_relaxed);
}

bool AtomicDecrementAndTest(SharedPlane* plane)
{
    return plane->referenceCount.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

void ReleaseSharedPlane(SharedPlane* plane)
{
    if (AtomicDecrementAndTest(plane)) {
        std::free(plane->ownedArray);
        delete plane;
    }
}

}  // namespace Quilvex2
