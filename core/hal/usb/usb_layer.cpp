// The USB layer before its device registry exists: no camera is found, so
// every operation that needs a handle answers 4 (no device); the operations
// this bus never offers keep their fixed answers.
#include "core/hal/usb/usb_layer.h"

HALError HAL_UsbGetCameras(HALUsbDevice*, uint32_t* count)
{
    if (count == nullptr) {
        return kHalInvalidArgument;
    }
    *count = 0;
    return kHalSuccess;
}

HALError HAL_UsbCloseCamera(HALUsbDevice)
{
    return kHalNoDevice;
}

HALError HAL_UsbRegisterBusEvents(usb_monitor_t** monitor, HALBusEventCallback callback, void*)
{
    if (monitor == nullptr || callback == nullptr) {
        return kHalInvalidArgument;
    }
    if (*monitor != nullptr) {
        return kHalBusy;
    }
    return kHalSuccess;  // no bus to watch, so no monitor is started
}

HALError HAL_UsbDeregisterBusEvents(usb_monitor_t*)
{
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

HALError HAL_UsbGetConfigInfo(HALUsbDevice, uint32_t*, uint32_t*, uint32_t*, uint32_t*, uint32_t*,
                              char*, char*, uint32_t*, uint32_t*)
{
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

HALError HAL_UsbGetLinkSpeed(HALUsbDevice, uint32_t*)
{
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
