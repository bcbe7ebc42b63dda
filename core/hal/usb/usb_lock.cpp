// Placeholder until the cross-process camera lock is written.
#include "core/hal/usb/usb_lock.h"

std::string HAL_UsbLockName(uint32_t vendorId, const std::string& serialText)
{
    return {};
}

HALError HAL_UsbOpenLock(private_handle_t* handle)
{
    return kHalNotImplemented;
}

HALError HAL_UsbTakeLock(private_handle_t* handle)
{
    return kHalNotImplemented;
}

void HAL_UsbReleaseLock(private_handle_t* handle)
{}
