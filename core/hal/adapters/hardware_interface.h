// The one object through which everything above the bus layers talks to one
// opened camera or device. Each bus implements it by forwarding every
// operation to one plain function of its layer (gige_interface.h,
// ieee1394_interface.h, usb_interface.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/private.h"
#include "core/hal/hal_types.h"
#include "quilvex2/interface_type.h"
#include "quilvex2/time_stamp.h"

struct OriginalPacket;

namespace Quilvex2 {

struct QV2Version;
struct HostAdapterStats;

/// The virtual operations are in a fixed slot order: append, never reorder.
class HardwareInterface {
public:
    HardwareInterface(const HardwareInterface&) = delete;
    HardwareInterface& operator=(const HardwareInterface&) = delete;

    /// Does not close the layer handle: the owner calls Close (or FreeHandle) first.
    virtual ~HardwareInterface();

    virtual bool HasValidHandle();
    virtual HALError CheckDriverCompatibility(const QV2Version* libraryVersion,
                                              std::string* message) = 0;
    virtual HALError GetDriverDeviceName(std::string& name) = 0;
    /// Ends a running stream through the stop callback, then closes the layer handle.
    virtual HALError Close() = 0;
    virtual HALError FreeHandle() = 0;
    virtual HALError GetConfigInfo(unsigned* commandRegisterBase, unsigned* vendorId,
                                   unsigned* serialNumber, unsigned* unitSoftwareVersion,
                                   unsigned* unitSubSoftwareVersion, char* vendorName,
                                   char* modelName, unsigned* vendorNameSize,
                                   unsigned* modelNameSize) = 0;
    virtual HALError GetSelfIds(uint64_t* nodeNumber, uint64_t* busNumber, uint64_t* count,
                                uint8_t* data) = 0;
    virtual HALError GetUsbSelfIds(UsbSelfId* entries) = 0;
    virtual HALError GetTopologyInfo(void* info) = 0;
    virtual HALError GetBusInfo(uint64_t* a, uint64_t* busNumber, uint64_t* c) = 0;
    virtual HALError GetAsyncTimeoutRetries(unsigned* timeout, unsigned* retries) = 0;
    virtual HALError SetAsyncTimeoutRetries(unsigned timeout, unsigned retries) = 0;
    virtual HALError WriteQuadlet(uint64_t addressLow, uint16_t addressHigh, unsigned value,
                                  bool broadcast) = 0;
    virtual HALError ReadQuadlet(uint64_t addressLow, uint16_t addressHigh, unsigned* value) = 0;
    virtual HALError WriteBlock(uint64_t addressLow, uint16_t addressHigh, const unsigned* data,
                                unsigned count) = 0;
    virtual HALError ReadBlock(uint64_t addressLow, uint16_t addressHigh, unsigned* data,
                               unsigned count) = 0;
    /// The stop callback pair is stored whatever the layer answers.
    virtual HALError InitializeIso(const HALIsoSettings* settings,
                                   HALStreamStopCallback stopCallback,
                                   const std::weak_ptr<Iso>& stopContext) = 0;
    virtual HALError CleanupIso(HALIsoSettings settings) = 0;
    /// 0 marks the interface as streaming.
    virtual HALError StartIso(HALBufferArray* buffers, HALBufferCallback callback,
                              void* userData) = 0;
    virtual HALError FlushIso() = 0;
    /// Clears the streaming mark before the layer is called, whatever it answers.
    virtual HALError StopIso() = 0;
    virtual HALError QueueBuffer(HALBuffer* buffer) = 0;
    virtual HALError OpenEventChannel(void** channel) = 0;
    virtual HALError CloseEventChannel(void** channel) = 0;
    virtual HALError GetDriverType(unsigned* code) = 0;
    virtual HALError NotifyIsoStop(bool inProgress) = 0;
    virtual HALError AcquireInterfaces() = 0;
    virtual HALError ReleaseInterfaces() = 0;
    virtual HALError GetHostLinkSpeed(unsigned* code) = 0;
    virtual HALError ReadPhyRegister(unsigned page, unsigned port, unsigned reg,
                                     unsigned* value) = 0;
    virtual HALError WritePhyRegister(unsigned page, unsigned port, unsigned reg,
                                      unsigned value) = 0;
    virtual HALError ReservedOperation() = 0;
    virtual HALError SetBandwidthAllocation(bool on) = 0;
    virtual HALError GetBandwidthAllocation(bool* on) = 0;
    virtual HALError GetMaxBusSpeed(unsigned* speed) = 0;
    virtual HALError SetBusSpeed(unsigned speed) = 0;
    virtual InterfaceType GetInterfaceType() = 0;
    virtual bool UsesMultipleTransfers() = 0;
    virtual HALError FireBusReset() = 0;
    virtual HALError GetHostAdapterStats(HostAdapterStats* stats) = 0;
    virtual HALError GetHostCycleTime(TimeStamp* time) = 0;
    virtual HALError ResetBusEventCounts() = 0;
    virtual HALError EnableHeartbeat(bool on);
    virtual HALError SetPacketCapture(std::shared_ptr<std::vector<OriginalPacket>> packets,
                                      const std::vector<unsigned>* packetIds);
    virtual HALError GetMaxTransferSize(unsigned* bytes);

    /// Counts one bus event that names this interface's device. Statistics
    /// only: taken without the object lock.
    void CountBusEvent(HALBusEventType type);
    uint32_t GetArrivalCount() const { return arrivalCount_.load(std::memory_order_relaxed); }
    uint32_t GetRemovalCount() const { return removalCount_.load(std::memory_order_relaxed); }
    uint32_t GetBusResetCount() const { return busResetCount_.load(std::memory_order_relaxed); }
    uint32_t GetBusErrorCount() const { return busErrorCount_.load(std::memory_order_relaxed); }
    bool IsStreaming() const { return streaming_.load(); }

protected:
    /// Takes ownership of the layer's handle of the device (never null).
    explicit HardwareInterface(void* handle);

    void* Handle() const { return handle_.load(); }

    /// Runs `call` with the layer handle; once the handle is gone, answers 4
    /// (no device) without reaching the layer, which may not test for it.
    template <typename LayerHandle, typename Call> HALError WithHandle(Call call) const
    {
        void* handle = handle_.load();
        return handle != nullptr ? call(static_cast<LayerHandle>(handle)) : kHalNoDevice;
    }

    /// The same under the object lock, so that Close cannot free the handle meanwhile.
    template <typename LayerHandle, typename Call> HALError WithHandleLocked(Call call)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return WithHandle<LayerHandle>(call);
    }

    /// The close sequence: ends a running stream through the stop callback
    /// (made without the lock, since the stream engine's stop path comes back
    /// in through StopIso and CleanupIso), then, under the lock, hands the
    /// handle to `closeLayer` and forgets it. The handle is taken under the
    /// lock so that no locked call is still using it when it is freed, and a
    /// second close finds none and calls nothing (4).
    HALError CloseSequence(HALError (*closeLayer)(void* handle));

    /// Frees the handle under the lock with `freeLayer`, without the close sequence.
    HALError ReleaseHandle(HALError (*freeLayer)(void* handle));

    /// Stores the stop callback pair; caller holds mutex_.
    void StoreStopCallback(HALStreamStopCallback stopCallback,
                           const std::weak_ptr<Iso>& stopContext);

    void ZeroBusEventCounts();

    // The object lock: serialises the layer calls that the adapters mark as
    // locked (register access, time-outs, stream set-up, start and stop,
    // close), and guards stopCallback_ and stopContext_.
    std::mutex mutex_;
    // Bus-event counters, written by the bus master without the lock.
    std::atomic<uint32_t> arrivalCount_{0};
    std::atomic<uint32_t> removalCount_{0};
    std::atomic<uint32_t> busResetCount_{0};
    std::atomic<uint32_t> busErrorCount_{0};
    // The layer's handle; changed only under mutex_. The unlocked operations
    // (buffer requeue, driver queries) read it without the lock, so their
    // callers must have finished with the interface before it is closed, as
    // the stream engine has once its stream is stopped.
    std::atomic<void*> handle_;
    // Set by a StartIso that returned 0, cleared by StopIso and Close (under
    // mutex_); read without it by the IEEE 1394 buffer requeue.
    std::atomic<bool> streaming_{false};
    HALStreamStopCallback stopCallback_ = nullptr;  // guarded by mutex_
    std::weak_ptr<Iso> stopContext_;                // guarded by mutex_
};

}  // namespace Quilvex2
