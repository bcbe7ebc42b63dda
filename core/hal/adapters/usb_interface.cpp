/*
 * Adapts the common hardware interface to the USB layer: nearly every method hands its arguments,
 * with the camera handle kept by the base class, to one HAL_Usb function and returns that
 * function's status. Operations this bus does not offer answer with a fixed status and leave their
 * outputs untouched. Configuration, register and most stream calls go through ForwardLocked, while
 * buffer queuing, event channels and link queries use plain Forward. A stream runs through
 * InitializeIso, StartIso, QueueBuffer, StopIso and CleanupIso, with streaming_ following the
 * start and stop.
 */
#include "core/hal/adapters/usb_interface.h"

namespace Quilvex2 {

namespace {

// Gives CloseSequence a function taking an untyped handle. The cast is valid only because the
// handle began as the HALUsbDevice passed to the constructor.
HALError CloseCamera(void* handle)
{
    return HAL_UsbCloseCamera(static_cast<HALUsbDevice>(handle));
}

}  // namespace

// The handle is stored by the base class alone. Methods here get it back through Forward,
// ForwardLocked or Camera.
UsbInterface::UsbInterface(HALUsbDevice camera) : HardwareInterface(camera)
{}

UsbInterface::~UsbInterface() = default;

HALError UsbInterface::CheckDriverCompatibility(const QV2Version* libraryVersion,
                                                std::string* message)
{
    return Forward([&](HALUsbDevice camera) {
        return HAL_UsbCheckDriverCompatibility(camera, libraryVersion, message);
    });
}

HALError UsbInterface::GetDriverDeviceName(std::string& name)
{
    return Forward([&](HALUsbDevice camera) { return HAL_UsbGetDriverDeviceName(camera, name); });
}

HALError UsbInterface::Close()
{
    return CloseSequence(&CloseCamera);
}

// Frees nothing and says so through its status, so a caller must not count on it to let go of the
// handle; Close is the call that reaches the layer.
HALError UsbInterface::FreeHandle()
{
    return kHalNotImplemented;
}

// No pointer or size is checked here. They reach the layer exactly as the caller gave them, and
// its status is the only answer.
HALError UsbInterface::GetConfigInfo(unsigned* commandRegisterBase, unsigned* vendorId,
                                     unsigned* serialNumber, unsigned* unitSoftwareVersion,
                                     unsigned* unitSubSoftwareVersion, char* vendorName,
                                     char* modelName, unsigned* vendorNameSize,
                                     unsigned* modelNameSize)
{
    return ForwardLocked([&](HALUsbDevice camera) {
        return HAL_UsbGetConfigInfo(camera, commandRegisterBase, vendorId, serialNumber,
                                    unitSoftwareVersion, unitSubSoftwareVersion, vendorName,
                                    modelName, vendorNameSize, modelNameSize);
    });
}

// This form is refused without touching its four outputs. On USB the self ids come from
// GetUsbSelfIds, which has its own entry type.
HALError UsbInterface::GetSelfIds(uint64_t*, uint64_t*, uint64_t*, uint8_t*)
{
    return kHalNotSupported;
}

HALError UsbInterface::GetUsbSelfIds(UsbSelfId* entries)
{
    return ForwardLocked([&](HALUsbDevice camera) { return HAL_UsbGetSelfIds(camera, entries); });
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
    return ForwardLocked([&](HALUsbDevice camera) {
        return HAL_UsbGetAsyncTimeoutRetries(camera, timeout, retries);
    });
}

HALError UsbInterface::SetAsyncTimeoutRetries(unsigned timeout, unsigned retries)
{
    return ForwardLocked([&](HALUsbDevice camera) {
        return HAL_UsbSetAsyncTimeoutRetries(camera, timeout, retries);
    });
}

// The layer takes a 32-bit low address, so higher bits are dropped without an error: 0x1F0000610
// is written at 0xF0000610. The same cut is made in ReadQuadlet, WriteBlock and ReadBlock. The
// last argument has no effect on this bus.
HALError UsbInterface::WriteQuadlet(uint64_t addressLow, uint16_t addressHigh, unsigned value, bool)
{
    return ForwardLocked([&](HALUsbDevice camera) {
        return HAL_UsbWriteQuadlet(camera, static_cast<uint32_t>(addressLow), addressHigh, value);
    });
}

HALError UsbInterface::ReadQuadlet(uint64_t addressLow, uint16_t addressHigh, unsigned* value)
{
    return ForwardLocked([&](HALUsbDevice camera) {
        return HAL_UsbReadQuadlet(camera, static_cast<uint32_t>(addressLow), addressHigh, value);
    });
}

// The count goes on unchanged: a long block is not split here, nor is a count of 0 filtered out.
HALError UsbInterface::WriteBlock(uint64_t addressLow, uint16_t addressHigh, const unsigned* data,
                                  unsigned count)
{
    return ForwardLocked([&](HALUsbDevice camera) {
        return HAL_UsbWriteBlock(camera, static_cast<uint32_t>(addressLow), addressHigh, data,
                                 count);
    });
}

HALError UsbInterface::ReadBlock(uint64_t addressLow, uint16_t addressHigh, unsigned* data,
                                 unsigned count)
{
    return ForwardLocked([&](HALUsbDevice camera) {
        return HAL_UsbReadBlock(camera, static_cast<uint32_t>(addressLow), addressHigh, data,
                                count);
    });
}

HALError UsbInterface::InitializeIso(const HALIsoSettings* settings,
                                     HALStreamStopCallback stopCallback,
                                     const std::weak_ptr<Iso>& stopContext)
{
    // Held over both steps, so no other holder of mutex_ sees the new stop callback without the
    // layer call having been made. Forward is used below because ForwardLocked is not needed once
    // the lock is held; Forward itself must never take mutex_, since a std::mutex cannot be locked
    // twice by one thread.
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored before the layer is initialised, so the callback is in place by the time the layer
    // can report a stop. It stays stored if the initialisation then fails.
    StoreStopCallback(stopCallback, stopContext);
    return Forward([&](HALUsbDevice camera) { return HAL_UsbInitializeIso(camera, settings); });
}

HALError UsbInterface::CleanupIso(HALIsoSettings settings)
{
    return ForwardLocked([&](HALUsbDevice camera) { return HAL_UsbCleanupIso(camera, settings); });
}

HALError UsbInterface::StartIso(HALBufferArray* buffers, HALBufferCallback callback, void* userData)
{
    return ForwardLocked([&](HALUsbDevice camera) {
        const HALError status = HAL_UsbStartIso(camera, buffers, callback, userData);
        // A failed start leaves streaming_ as it was. The flag is set inside the forwarded call,
        // so it changes only after the layer has accepted the buffers and callback.
        if (status == kHalSuccess) {
            streaming_ = true;
        }
        return status;
    });
}

HALError UsbInterface::FlushIso()
{
    return ForwardLocked([&](HALUsbDevice camera) { return HAL_UsbFlushIso(camera); });
}

HALError UsbInterface::StopIso()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared before the layer is asked and whatever it answers: after a failed stop the caller
    // gets the error, but the flag already says that nothing is streaming.
    streaming_ = false;
    return Forward([&](HALUsbDevice camera) { return HAL_UsbStopIso(camera); });
}

// Does not wait for mutex_, so a buffer can be handed back while another call, such as StopIso,
// holds it. Keep it that way when changing the locking.
HALError UsbInterface::QueueBuffer(HALBuffer* buffer)
{
    return Forward([&](HALUsbDevice camera) { return HAL_UsbQueueBuffer(camera, buffer); });
}

HALError UsbInterface::OpenEventChannel(void** channel)
{
    return Forward([&](HALUsbDevice camera) { return HAL_UsbOpenEventChannel(camera, channel); });
}

HALError UsbInterface::CloseEventChannel(void** channel)
{
    return Forward([&](HALUsbDevice camera) { return HAL_UsbCloseEventChannel(camera, channel); });
}

HALError UsbInterface::GetDriverType(unsigned* code)
{
    return Forward([&](HALUsbDevice camera) { return HAL_UsbGetDriverType(camera, code); });
}

// Tells the layer that a stop is beginning or has ended, and reports success even when the layer
// refuses, so callers cannot learn of a failure from it.
HALError UsbInterface::NotifyIsoStop(bool inProgress)
{
    // Its answer changes nothing here.
    Forward([&](HALUsbDevice camera) { return HAL_UsbNotifyIsoStop(camera, inProgress); });
    return kHalSuccess;
}

HALError UsbInterface::AcquireInterfaces()
{
    return Forward([&](HALUsbDevice camera) { return HAL_UsbAcquireInterfaces(camera); });
}

HALError UsbInterface::ReleaseInterfaces()
{
    return Forward([&](HALUsbDevice camera) { return HAL_UsbReleaseInterfaces(camera); });
}

HALError UsbInterface::GetHostLinkSpeed(unsigned* code)
{
    return Forward([&](HALUsbDevice camera) { return HAL_UsbGetHostLinkSpeed(camera, code); });
}

// Physical-layer registers are answered with kHalNotImplemented, not the kHalNotSupported of the
// bandwidth and bus-speed calls. Callers that treat the two statuses differently depend on which
// one each method returns.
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
    return Forward([&](HALUsbDevice camera) { return HAL_UsbReservedOperation(camera); });
}

HALError UsbInterface::SetBandwidthAllocation(bool)
{
    return kHalNotSupported;
}

HALError UsbInterface::GetBandwidthAllocation(bool*)
{
    return kHalNotSupported;
}

// Passes on the raw code of the camera's current link, the same query that GetInterfaceType
// translates. GetHostLinkSpeed asks a separate layer function.
HALError UsbInterface::GetMaxBusSpeed(unsigned* speed)
{
    return Forward([&](HALUsbDevice camera) { return HAL_UsbGetLinkSpeed(camera, speed); });
}

HALError UsbInterface::SetBusSpeed(unsigned)
{
    return kHalNotSupported;
}

// Derives the type from the link speed at the time of the call, so nothing is cached: the
// high-speed code gives Usb2 and the super-speed code gives Usb3. A failed query and any other
// code both give Unknown, and a caller cannot tell these two apart.
InterfaceType UsbInterface::GetInterfaceType()
{
    uint32_t code = 0;
    if (Forward([&](HALUsbDevice camera) { return HAL_UsbGetLinkSpeed(camera, &code); }) !=
        kHalSuccess) {
        return InterfaceType::Unknown;
    }
    switch (code) {
    case kHalSpeedUsbHigh:
        return InterfaceType::Usb2;
    case kHalSpeedUsbSuper:
        return InterfaceType::Usb3;
    default:
        return InterfaceType::Unknown;
    }
}

// A fixed answer that does not ask the camera.
bool UsbInterface::UsesMultipleTransfers()
{
    return false;
}

HALError UsbInterface::FireBusReset()
{
    return kHalNotImplemented;
}

// The stats structure is not cleared or filled, so a caller must look at the status before reading
// it.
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
    return Forward([&](HALUsbDevice camera) { return HAL_UsbGetLinkInfo(camera, info); });
}

HALError UsbInterface::GetUsbPortStatus(unsigned* status)
{
    return Forward([&](HALUsbDevice camera) { return HAL_UsbGetPortStatus(camera, status); });
}

// A bool has no room for an error status, so this takes the handle itself instead of going through
// Forward. Without a camera the answer is false and the layer is not called.
bool UsbInterface::IsUsb3Vision()
{
    HALUsbDevice camera = Camera();
    return camera != nullptr && HAL_UsbIsU3VDevice(camera);
}

}  // namespace Quilvex2
