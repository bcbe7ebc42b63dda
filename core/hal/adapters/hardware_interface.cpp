/*
 * Holds what the bus adapters share: the layer handle, the stop callback pair, the bus-event
 * counters and the close path. CloseSequence takes the streaming mark and the callback under the
 * lock, calls back without it, then has ReleaseHandle lock again to take and free the handle.
 * Operations that only some buses offer answer kHalNotSupported here until an adapter overrides
 * them.
 */
#include "core/hal/adapters/hardware_interface.h"

namespace Quilvex2 {

HardwareInterface::HardwareInterface(void* handle) : handle_(handle)
{}

HardwareInterface::~HardwareInterface() = default;

bool HardwareInterface::HasValidHandle()
{
    return handle_.load() != nullptr;
}

HALError HardwareInterface::EnableHeartbeat(bool)
{
    return kHalNotSupported;
}

HALError HardwareInterface::SetPacketCapture(std::shared_ptr<std::vector<OriginalPacket>>,
                                             const std::vector<unsigned>*)
{
    return kHalNotSupported;
}

HALError HardwareInterface::GetMaxTransferSize(unsigned*)
{
    return kHalNotSupported;
}

void HardwareInterface::CountBusEvent(HALBusEventType type)
{
    // Event types without a case here are left uncounted.
    switch (type) {
    case kHalBusReset:
        busResetCount_.fetch_add(1, std::memory_order_relaxed);
        break;
    case kHalArrival:
        arrivalCount_.fetch_add(1, std::memory_order_relaxed);
        break;
    case kHalRemoval:
        removalCount_.fetch_add(1, std::memory_order_relaxed);
        break;
    case kHalBusError:
        busErrorCount_.fetch_add(1, std::memory_order_relaxed);
        break;
    }
}

void HardwareInterface::ZeroBusEventCounts()
{
    arrivalCount_.store(0, std::memory_order_relaxed);
    removalCount_.store(0, std::memory_order_relaxed);
    busResetCount_.store(0, std::memory_order_relaxed);
    busErrorCount_.store(0, std::memory_order_relaxed);
}

void HardwareInterface::StoreStopCallback(HALStreamStopCallback stopCallback,
                                          const std::weak_ptr<Iso>& stopContext)
{
    stopCallback_ = stopCallback;
    stopContext_ = stopContext;
}

HALError HardwareInterface::CloseSequence(HALError (*closeLayer)(void* handle))
{
    // Local copies, so the callback can be made after the lock is dropped; they stay empty when no
    // stream was running.
    HALStreamStopCallback stopCallback = nullptr;
    std::weak_ptr<Iso> stopContext;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Cleared under the lock, so that of two racing closes only one
        // makes the callback.
        if (streaming_.exchange(false)) {
            stopCallback = stopCallback_;
            stopContext = stopContext_;
        }
    }
    if (stopCallback != nullptr) {
        stopCallback(stopContext);
    }
    return ReleaseHandle(closeLayer);
}

HALError HardwareInterface::ReleaseHandle(HALError (*freeLayer)(void* handle))
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapping in null before freeing means later calls find no handle instead of a freed one.
    void* handle = handle_.exchange(nullptr);
    if (handle == nullptr) {
        return kHalNoDevice;
    }
    return freeLayer(handle);
}

}  // namespace Quilvex2
