// Placeholder until the shared USB records and functions are written.
#include "core/hal/usb/usb_records.h"

usb_registry_t& HAL_UsbRegistry()
{
    static usb_registry_t registry;
    return registry;
}

bool HAL_UsbU3VEnabled()
{
    return false;
}

void HAL_UsbAddReference(usb_device_t* entry, UsbReference kind)
{}

void HAL_UsbReleaseReference(usb_device_t* entry, UsbReference kind)
{}

HALError HAL_UsbTranslateError(int libusbResult)
{
    return kHalNotImplemented;
}

HALError HAL_UsbAcquireInterface(libusb_device_handle* handle, int interfaceNumber, bool* detached)
{
    return kHalNotImplemented;
}

HALError HAL_UsbReleaseInterface(libusb_device_handle* handle, int interfaceNumber, bool reattach)
{
    return kHalNotImplemented;
}
