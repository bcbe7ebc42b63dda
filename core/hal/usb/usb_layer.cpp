// The USB layer before its device registry exists: no camera is found, so
// every operation that needs a handle answers 4 (no device); the operations
// this bus never offers keep their fixed answers.
#include "core/hal/usb/usb_layer.h"

#include <atomic>
#include <mutex>

#include "core/hal/usb/usb_seam.h"

namespace {

// The installed test table, or null (production).
std::atomic<const UsbSeam*> g_seam{nullptr};

// Read by every operation without a lock, so it is atomic.
std::atomic<uint8_t> g_u3vEnabled{1};

// Recursive because the device registry, whose mutex this is, takes it again
// inside its scan. Guards g_acceptUnprogrammed and g_repairUnprogrammed.
std::recursive_mutex g_registryMutex;
uint8_t g_acceptUnprogrammed = 0;
bool g_repairUnprogrammed = false;  // kept for the enumeration, which does not read it yet

}  // namespace

void HAL_UsbSetSeam(const UsbSeam* seam)
{
    g_seam.store(seam);
}

HALError HAL_UsbGetCameras(HALUsbDevice* cameras, uint32_t* count)
{
    if (const auto* seam = g_seam.load(); seam != nullptr) {
        return seam->getCameras(cameras, count);
    }
    if (count == nullptr) {
        return kHalInvalidArgument;
    }
    *count = 0;
    return kHalSuccess;
}

HALError HAL_UsbCloseCamera(HALUsbDevice camera)
{
    if (const auto* seam = g_seam.load(); seam != nullptr) {
        return seam->closeCamera(camera);
    }
    return kHalNoDevice;
}

HALError HAL_UsbRegisterBusEvents(usb_monitor_t** monitor, HALBusEventCallback callback,
                                  void* context)
{
    if (const auto* seam = g_seam.load(); seam != nullptr) {
        return seam->registerBusEvents(monitor, callback, context);
    }
    if (monitor == nullptr || callback == nullptr) {
        return kHalInvalidArgument;
    }
    if (*monitor != nullptr) {
        return kHalBusy;
    }
    return kHalSuccess;  // no bus to watch, so no monitor is started
}

HALError HAL_UsbDeregisterBusEvents(usb_monitor_t* monitor)
{
    if (const auto* seam = g_seam.load(); seam != nullptr) {
        return seam->deregisterBusEvents(monitor);
    }
    return kHalSuccess;
}

HALError HAL_UsbReadQuadlet(HALUsbDevice, uint32_t, uint16_t, uint32_t*)
{
    return kHalNoDevice;
}

HALError HAL_UsbWriteQuadlet(HALUsbDevice, uint32_t, uint16_t, uint32_t)
{
    return kHalNoDevice;
}

HALError HAL_UsbReadBlock(HALUsbDevice, uint32_t, uint16_t, uint32_t*, uint32_t)
{
    return kHalNoDevice;
}

HALError HAL_UsbWriteBlock(HALUsbDevice, uint32_t, uint16_t, const uint32_t*, uint32_t)
{
    return kHalNoDevice;
}

HALError HAL_UsbGetConfigInfo(HALUsbDevice camera, uint32_t* commandRegisterBase,
                              uint32_t* vendorId, uint32_t* serialNumber,
                              uint32_t* unitSoftwareVersion, uint32_t* unitSubSoftwareVersion,
                              char* vendorName, char* modelName, uint32_t* vendorNameSize,
                              uint32_t* modelNameSize)
{
    if (const auto* seam = g_seam.load(); seam != nullptr) {
        return seam->getConfigInfo(camera, commandRegisterBase, vendorId, serialNumber,
                                   unitSoftwareVersion, unitSubSoftwareVersion, vendorName,
                                   modelName, vendorNameSize, modelNameSize);
    }
    return kHalNoDevice;
}

HALError HAL_UsbGetAsyncTimeoutRetries(HALUsbDevice, uint32_t*, uint32_t*)
{
    return kHalSuccess;  // nothing is kept, nothing is written
}

HALError HAL_UsbSetAsyncTimeoutRetries(HALUsbDevice, uint32_t, uint32_t)
{
    return kHalSuccess;
}

HALError HAL_UsbInitializeIso(HALUsbDevice, const HALIsoSettings*)
{
    return kHalSuccess;
}

HALError HAL_UsbCleanupIso(HALUsbDevice, HALIsoSettings)
{
    return kHalSuccess;
}

HALError HAL_UsbStartIso(HALUsbDevice, HALBufferArray*, HALBufferCallback, void*)
{
    return kHalNoDevice;
}

HALError HAL_UsbFlushIso(HALUsbDevice)
{
    return kHalSuccess;
}

HALError HAL_UsbStopIso(HALUsbDevice)
{
    return kHalNoDevice;
}

HALError HAL_UsbQueueBuffer(HALUsbDevice, HALBuffer*)
{
    return kHalNoDevice;
}

HALError HAL_UsbNotifyIsoStop(HALUsbDevice camera, bool)
{
    return camera == nullptr ? kHalInvalidArgument : kHalSuccess;
}

HALError HAL_UsbCheckDriverCompatibility(HALUsbDevice, const Quilvex2::QV2Version*, std::string*)
{
    return kHalNotSupported;
}

HALError HAL_UsbGetDriverDeviceName(HALUsbDevice, std::string&)
{
    return kHalNotSupported;
}

HALError HAL_UsbGetSelfIds(HALUsbDevice, UsbSelfId*)
{
    return kHalNotSupported;
}

HALError HAL_UsbOpenEventChannel(HALUsbDevice, void**)
{
    return kHalNotSupported;
}

HALError HAL_UsbCloseEventChannel(HALUsbDevice, void**)
{
    return kHalNotSupported;
}

HALError HAL_UsbWaitForEvent(void*, uint64_t*)
{
    return kHalNotSupported;
}

HALError HAL_UsbReadEvent(void*, void*, uint64_t*, int32_t)
{
    return kHalNotSupported;
}

HALError HAL_UsbGetEventId(const void*, uint64_t, uint64_t*)
{
    return kHalNotSupported;
}

HALError HAL_UsbGetEventData(const void*, uint64_t, uint64_t*)
{
    return kHalNotSupported;
}

HALError HAL_UsbFlushEvents(void*)
{
    return kHalNotSupported;
}

HALError HAL_UsbCancelEventWait(void*)
{
    return kHalNotSupported;
}

HALError HAL_UsbGetDriverType(HALUsbDevice, uint32_t* code)
{
    if (code == nullptr) {
        return kHalInvalidArgument;
    }
    *code = kHalDriverUsbNoKernelDriver;
    return kHalSuccess;
}

HALError HAL_UsbAcquireInterfaces(HALUsbDevice camera)
{
    return camera == nullptr ? kHalInvalidArgument : kHalNoDevice;
}

HALError HAL_UsbReleaseInterfaces(HALUsbDevice camera)
{
    return camera == nullptr ? kHalInvalidArgument : kHalNoDevice;
}

HALError HAL_UsbGetHostLinkSpeed(HALUsbDevice, uint32_t*)
{
    return kHalNotSupported;
}

HALError HAL_UsbReservedOperation(HALUsbDevice)
{
    return kHalNotImplemented;
}

HALError HAL_UsbGetLinkSpeed(HALUsbDevice camera, uint32_t* code)
{
    if (const auto* seam = g_seam.load(); seam != nullptr && seam->getLinkSpeed != nullptr) {
        return seam->getLinkSpeed(camera, code);
    }
    return kHalNoDevice;
}

HALError HAL_UsbGetLinkInfo(HALUsbDevice, uint32_t*)
{
    return kHalNotImplemented;
}

HALError HAL_UsbGetPortStatus(HALUsbDevice, uint32_t*)
{
    return kHalNotImplemented;
}

bool HAL_UsbIsU3VDevice(HALUsbDevice)
{
    return false;
}

HALError HAL_UsbSetU3VEnabled(int enable)
{
    g_u3vEnabled.store(static_cast<uint8_t>(enable));
    return kHalSuccess;
}

HALError HAL_UsbSetAcceptUnprogrammedSerial(int accept)
{
    std::lock_guard<std::recursive_mutex> lock(g_registryMutex);
    // An unprogrammed camera is read through vendor requests, which only
    // serve while USB3 Vision is off.
    if (g_u3vEnabled.load() != 0) {
        return kHalFailure;
    }
    g_acceptUnprogrammed = static_cast<uint8_t>(accept);
    return kHalSuccess;
}

HALError HAL_UsbSetRepairUnprogrammedSerial(bool repair)
{
    std::lock_guard<std::recursive_mutex> lock(g_registryMutex);
    if (g_acceptUnprogrammed == 0) {
        return kHalFailure;
    }
    if (repair) {
        g_repairUnprogrammed = true;
    }
    return kHalSuccess;
}
