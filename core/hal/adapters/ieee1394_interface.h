// HardwareInterface over the IEEE 1394 layer, plus the bus and node number
// services that callers reach by a checked down-cast.
#pragma once

#include "core/common/private.h"
#include "core/hal/adapters/hardware_interface.h"
#include "core/hal/ieee1394/ieee1394_layer.h"

namespace Quilvex2 {

// Adapts the bus-neutral hardware interface to the IEEE 1394 layer and adds bus and node services
// outside the virtual set. The base class keeps the node record as an untyped handle, and the
// private helpers give it back its type. An operation hands a callable to one of two forwarding
// helpers, which differ in whether the object lock is held during the layer call. Streaming runs
// through InitializeIso, StartIso, StopIso and CleanupIso; QueueBuffer depends on that state.
// After Close, operations that need the handle answer kHalNoDevice.
class IEEE1394Interface : public HardwareInterface {
public:
    /// Takes ownership of an enumerated node record.
    explicit IEEE1394Interface(IEEE1394CameraInfo_t* camera);
    ~IEEE1394Interface() override;

    HALError CheckDriverCompatibility(const QV2Version* libraryVersion,
                                      std::string* message) override;
    HALError GetDriverDeviceName(std::string& name) override;
    // A running stream is stopped first through the callback given to InitializeIso, with the
    // object lock free; the record is then released under the lock. A second call answers
    // kHalNoDevice.
    HALError Close() override;
    HALError FreeHandle() override;
    HALError GetConfigInfo(unsigned* commandRegisterBase, unsigned* vendorId,
                           unsigned* serialNumber, unsigned* unitSoftwareVersion,
                           unsigned* unitSubSoftwareVersion, char* vendorName, char* modelName,
                           unsigned* vendorNameSize, unsigned* modelNameSize) override;
    HALError GetSelfIds(uint64_t* nodeNumber, uint64_t* busNumber, uint64_t* count,
                        uint8_t* data) override;
    HALError GetUsbSelfIds(UsbSelfId* entries) override;
    HALError GetTopologyInfo(void* info) override;
    HALError GetBusInfo(uint64_t* a, uint64_t* busNumber, uint64_t* c) override;
    HALError GetAsyncTimeoutRetries(unsigned* timeout, unsigned* retries) override;
    HALError SetAsyncTimeoutRetries(unsigned timeout, unsigned retries) override;
    HALError WriteQuadlet(uint64_t addressLow, uint16_t addressHigh, unsigned value,
                          bool broadcast) override;
    HALError ReadQuadlet(uint64_t addressLow, uint16_t addressHigh, unsigned* value) override;
    HALError WriteBlock(uint64_t addressLow, uint16_t addressHigh, const unsigned* data,
                        unsigned count) override;
    HALError ReadBlock(uint64_t addressLow, uint16_t addressHigh, unsigned* data,
                       unsigned count) override;
    HALError InitializeIso(const HALIsoSettings* settings, HALStreamStopCallback stopCallback,
                           const std::weak_ptr<Iso>& stopContext) override;
    HALError CleanupIso(HALIsoSettings settings) override;
    HALError StartIso(HALBufferArray* buffers, HALBufferCallback callback, void* userData) override;
    // Reaches the USB layer's flush with a null handle.
    HALError FlushIso() override;
    HALError StopIso() override;
    // Answers kHalFailure without a layer call unless a stream has been started.
    HALError QueueBuffer(HALBuffer* buffer) override;
    HALError OpenEventChannel(void** channel) override;
    HALError CloseEventChannel(void** channel) override;
    HALError GetDriverType(unsigned* code) override;
    HALError NotifyIsoStop(bool inProgress) override;
    HALError AcquireInterfaces() override;
    HALError ReleaseInterfaces() override;
    HALError GetHostLinkSpeed(unsigned* code) override;
    HALError ReadPhyRegister(unsigned page, unsigned port, unsigned reg, unsigned* value) override;
    HALError WritePhyRegister(unsigned page, unsigned port, unsigned reg, unsigned value) override;
    HALError ReservedOperation() override;
    HALError SetBandwidthAllocation(bool on) override;
    HALError GetBandwidthAllocation(bool* on) override;
    HALError GetMaxBusSpeed(unsigned* speed) override;
    HALError SetBusSpeed(unsigned speed) override;
    // Needs no handle, so the answer stays Ieee1394 after Close.
    InterfaceType GetInterfaceType() override;
    // A failed query counts as false.
    bool UsesMultipleTransfers() override;
    HALError FireBusReset() override;
    HALError GetHostAdapterStats(HostAdapterStats* stats) override;
    // Reads the cycle timer and splits it into fields; on a failed read the code is passed on and
    // the record stays untouched.
    HALError GetHostCycleTime(TimeStamp* time) override;
    HALError ResetBusEventCounts() override;
    HALError GetMaxTransferSize(unsigned* bytes) override;

    /// The raw cycle-timer register of the host adapter.
    HALError GetCycleTimer(unsigned* value);
    HALError GetBusNumber(unsigned short* bus);
    /// Also renews the layer's handle on its port.
    HALError GetNodeNumber(unsigned short* node);
    HALError SetNodeNumber(unsigned node);
    HALError SetBusNumber(unsigned bus);

private:
    // The cast is sound because the constructor accepts no other pointer type.
    IEEE1394CameraInfo_t* Camera() const { return static_cast<IEEE1394CameraInfo_t*>(Handle()); }
    template <typename Call> HALError Forward(Call call) const
    {
        // The explicit template argument names the type the callable receives the handle as.
        return WithHandle<IEEE1394CameraInfo_t*>(call);
    }
    // The object lock is a plain std::mutex, so a callable passed here must not call another
    // locking operation of the same adapter: it would deadlock.
    template <typename Call> HALError ForwardLocked(Call call)
    {
        return WithHandleLocked<IEEE1394CameraInfo_t*>(call);
    }
};

/// Splits an IEEE 1394 cycle-timer word into a time stamp: seconds and
/// microseconds 0, cycle seconds bits 25-31, cycle count bits 12-24, cycle
/// offset bits 0-11.
void DecodeCycleTimer(uint32_t cycleTimer, TimeStamp* time);

}  // namespace Quilvex2
