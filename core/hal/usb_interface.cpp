/*
 * Puts the hardware interface on top of the HAL_Usb functions: a call passes the handle from
 * Camera() and its arguments down and returns the status that comes back. Register access,
 * identity queries, timeouts and stream control run one at a time under mutex_, while buffer
 * queueing, event channels and link queries go down without it. The streaming_ flag changes only
 * under that mutex, in the start and stop of a stream. Operations that have no USB form answer
 * with a fixed status and leave their outputs untouched.
 */
#include "core/hal/usb_interface.h"

namespace Quilvex2 {

namespace {

// Restores the handle's type for CloseSequence, which is given a function on void*. The cast is
// valid only for a pointer that was a HALUsbDevice to begin with.
HALError CloseCamera(void* handle)
{
    return HAL_UsbCloseCamera(static_cast<HALUsbDevice>(handle));
}

}  // namespace

UsbInterface::UsbInterface(HALUsbDevice camera) : HardwareInterface(camera)
{}

UsbInterface::~UsbInterface() = default;

HALError UsbInterface::CheckDriverCompatibility(const QV2Version* libraryVersion,
                                                std::string* message)
{
    return HAL_UsbCheckDriverCompatibility(Camera(), libraryVersion, message);
}

HALError UsbInterface::GetDriverDeviceName(std::string& name)
{
    return HAL_UsbGetDriverDeviceName(Camera(), name);
}

HALError UsbInterface::Close()
{
    return CloseSequence(&CloseCamera);
}

// Releases nothing; the camera handle is given up through Close.
HALError UsbInterface::FreeHandle()
{
    return kHalNotImplemented;
}

HALError UsbInterface::GetConfigInfo(unsigned* commandRegisterBase, unsigned* vendorId,
                                     unsigned* serialNumber, unsigned* unitSoftwareVersion,
                                     unsigned* unitSubSoftwareVersion, char* vendorName,
                                     char* modelName, unsigned* vendorNameSize,
                                     unsigned* modelNameSize)
{
    // Held for the whole query, so register access and stream calls through this object wait until
    // the identity has been read.
    std::lock_guard<std::mutex> lock(mutex_);
    return HAL_UsbGetConfigInfo(Camera(), commandRegisterBase, vendorId, serialNumber,
                                unitSoftwareVersion, unitSubSoftwareVersion, vendorName, modelName,
                                vendorNameSize, modelNameSize);
}

HALError UsbInterface::GetSelfIds(uint64_t*, uint64_t*, uint64_t*, uint8_t*)
{
    return kHalNotSupported;
}

HALError UsbInterface::GetUsbSelfIds(UsbSelfId* entries)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return HAL_UsbGetSelfIds(Camera(), entries);
}

HALError UsbInterface::GetTopologyInfo(void*)
{
    return kHalNotSupported;
}

HALError UsbInterface::GetBusInfo(uint64_t*, uint64_t*, uint64_t*)
{
    return kHalNotSupported;
}

HALError UsbInterface::GetAsyncTimeoutRetries(unsigned* timeout, unsigned* retries)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return HAL_UsbGetAsyncTimeoutRetries(Camera(), timeout, retries);
}

HALError UsbInterface::SetAsyncTimeoutRetries(unsigned timeout, unsigned retries)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return HAL_UsbSetAsyncTimeoutRetries(Camera(), timeout, retries);
}

HALError UsbInterface::WriteQuadlet(uint64_t addressLow, uint16_t addressHigh, unsigned value, bool)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The USB layer takes a 32 bit low address, so the upper half of addressLow is dropped:
    // 0x1F0F00614 would reach it as 0xF0F00614. The upper part of an address has to come in
    // addressHigh.
    return HAL_UsbWriteQuadlet(Camera(), static_cast<uint32_t>(addressLow), addressHigh, value);
}

HALError UsbInterface::ReadQuadlet(uint64_t addressLow, uint16_t addressHigh, unsigned* value)
{
    // The lock covers this one access. A read followed by WriteQuadlet is not atomic, and another
    // thread may write the register in between.
    std::lock_guard<std::mutex> lock(mutex_);
    return HAL_UsbReadQuadlet(Camera(), static_cast<uint32_t>(addressLow), addressHigh, value);
}

HALError UsbInterface::WriteBlock(uint64_t addressLow, uint16_t addressHigh, const unsigned* data,
                                  unsigned count)
{
    // One lock for the whole block keeps other register access through this object from falling
    // between its quadlets.
    std::lock_guard<std::mutex> lock(mutex_);
    return HAL_UsbWriteBlock(Camera(), static_cast<uint32_t>(addressLow), addressHigh, data, count);
}

HALError UsbInterface::ReadBlock(uint64_t addressLow, uint16_t addressHigh, unsigned* data,
                                 unsigned count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return HAL_UsbReadBlock(Camera(), static_cast<uint32_t>(addressLow), addressHigh, data, count);
}

HALError UsbInterface::InitializeIso(const HALIsoSettings* settings,
                                     HALStreamStopCallback stopCallback,
                                     const std::weak_ptr<Iso>& stopContext)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Handed over before the stream is initialised and under the same lock; a failed
    // initialisation does not take it back. The context is a weak pointer, so passing it does not
    // by itself keep the Iso alive.
    StoreStopCallback(stopCallback, stopContext);
    return HAL_UsbInitializeIso(Camera(), settings);
}

HALError UsbInterface::CleanupIso(HALIsoSettings settings)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return HAL_UsbCleanupIso(Camera(), settings);
}

HALError UsbInterface::StartIso(HALBufferArray* buffers, HALBufferCallback callback, void* userData)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const HALError status = HAL_UsbStartIso(Camera(), buffers, callback, userData);
    // A failed start leaves the flag as it was, so only a start that succeeded can set it.
    if (status == kHalSuccess) {
        streaming_ = true;
    }
    return status;
}

HALError UsbInterface::FlushIso()
{
    // Leaves streaming_ alone: a flush does not count as a stop here.
    std::lock_guard<std::mutex> lock(mutex_);
    return HAL_UsbFlushIso(Camera());
}

HALError UsbInterface::StopIso()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared before the stop and whatever its result, so the flag is false even after a stop that
    // failed.
    streaming_ = false;
    return HAL_UsbStopIso(Camera());
}

// Takes no lock, so a buffer can be queued while another thread is inside StartIso or StopIso.
// With mutex_ taken here it would wait for them, and a call from the thread that already holds
// this non-recursive mutex would be an error.
HALError UsbInterface::QueueBuffer(HALBuffer* buffer)
{
    return HAL_UsbQueueBuffer(Camera(), buffer);
}

HALError UsbInterface::OpenEventChannel(void** channel)
{
    return HAL_UsbOpenEventChannel(Camera(), channel);
}

HALError UsbInterface::CloseEventChannel(void** channel)
{
    return HAL_UsbCloseEventChannel(Camera(), channel);
}

HALError UsbInterface::GetDriverType(unsigned* code)
{
    return HAL_UsbGetDriverType(Camera(), code);
}

HALError UsbInterface::NotifyIsoStop(bool inProgress)
{
    HAL_UsbNotifyIsoStop(Camera(), inProgress);  // its answer changes nothing here
    return kHalSuccess;
}

HALError UsbInterface::AcquireInterfaces()
{
    return HAL_UsbAcquireInterfaces(Camera());
}

HALError UsbInterface::ReleaseInterfaces()
{
    return HAL_UsbReleaseInterfaces(Camera());
}

HALError UsbInterface::GetHostLinkSpeed(unsigned* code)
{
    return HAL_UsbGetHostLinkSpeed(Camera(), code);
}

HALError UsbInterface::ReadPhyRegister(unsigned, unsigned, unsigned, unsigned*)
{
    return kHalNotImplemented;
}

HALError UsbInterface::WritePhyRegister(unsigned, unsigned, unsigned, unsigned)
{
    return kHalNotImplemented;
}

HALError UsbInterface::ReservedOperation()
{
    return HAL_UsbReservedOperation(Camera());
}

HALError UsbInterface::SetBandwidthAllocation(bool)
{
    return kHalNotSupported;
}

HALError UsbInterface::GetBandwidthAllocation(bool*)
{
    return kHalNotSupported;
}

// Gives the raw code of the same link speed query that GetInterfaceType decodes, not the host's
// speed from GetHostLinkSpeed.
HALError UsbInterface::GetMaxBusSpeed(unsigned* speed)
{
    return HAL_UsbGetLinkSpeed(Camera(), speed);
}

HALError UsbInterface::SetBusSpeed(unsigned)
{
    return kHalNotSupported;
}

// Derived from the link speed, asked anew on each call, and not from what the camera could do: a
// USB3 camera whose link runs at high speed is reported as Usb2.
InterfaceType UsbInterface::GetInterfaceType()
{
    uint32_t code = 0;
    if (HAL_UsbGetLinkSpeed(Camera(), &code) != kHalSuccess) {
        return InterfaceType::Unknown;
    }
    switch (code) {
    case kHalSpeedUsbHigh:
        return InterfaceType::Usb2;
    case kHalSpeedUsbSuper:
        return InterfaceType::Usb3;
    // Any other speed gives the same answer as a failed query, so a caller cannot tell the two
    // apart.
    default:
        return InterfaceType::Unknown;
    }
}

bool UsbInterface::UsesMultipleTransfers()
{
    return false;
}

HALError UsbInterface::FireBusReset()
{
    return kHalNotImplemented;
}

HALError UsbInterface::GetHostAdapterStats(HostAdapterStats*)
{
    return kHalNotImplemented;
}

HALError UsbInterface::GetHostCycleTime(TimeStamp*)
{
    return kHalNotImplemented;
}

HALError UsbInterface::ResetBusEventCounts()
{
    return kHalNotImplemented;
}

HALError UsbInterface::GetUsbLinkInfo(unsigned* info)
{
    return HAL_UsbGetLinkInfo(Camera(), info);
}

HALError UsbInterface::GetUsbPortStatus(unsigned* status)
{
    return HAL_UsbGetPortStatus(Camera(), status);
}

bool UsbInterface::IsUsb3Vision()
{
    return HAL_UsbIsU3VDevice(Camera());
}

}  // namespace Quilvex2
