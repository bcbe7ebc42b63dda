#include "core/image/bayer/shared_plane.h"

#include <memory>

namespace Quilvex2 {

SharedPlane* CreateSharedPlane(size_t elementCount, size_t elementSize, void* buffer)
{
    std::unique_ptr<uint8_t[]> owned;
    if (buffer == nullptr) {
        owned.reset(new uint8_t[elementCount * elementSize]);
        buffer = owned.get();
    }
    auto* plane = new SharedPlane;
    plane->referenceCount.store(0, std::memory_order_relaxed);
    plane->elementCount = elementCount;
    plane->data = buffer;
    plane->ownedArray = owned.release();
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
        delete[] static_cast<uint8_t*>(plane->ownedArray);
        delete plane;
    }
}

}  // namespace Quilvex2
