// The cross-process camera lock: a named recursive mutex in POSIX shared
// memory, one per camera, held around every control transaction.
#pragma once

#include <cstdint>
#include <string>

#include "core/common/private.h"
#include "core/hal/usb/usb_records.h"

/// The lock name of a camera ("MRX_CTL_0x%04X_%u", or "..._%s" for the
/// unprogrammed serial text).
std::string HAL_UsbLockName(uint32_t vendorId, const std::string& serialText);

/// Opens or creates the handle's lock object and probes it; a lock held for
/// 2 s is renewed. 0, or 1 when the lock cannot be had.
HALError HAL_UsbOpenLock(private_handle_t* handle);
/// Drops the handle's mapping of the lock object; the object stays.
void HAL_UsbCloseLock(private_handle_t* handle);

/// Takes the handle's lock (waiting without a limit). 4, with the lock
/// released again, when the camera's registry entry is gone.
HALError HAL_UsbTakeLock(private_handle_t* handle);
void HAL_UsbReleaseLock(private_handle_t* handle);

/// How long an open waits for a held lock before it takes the holder for
/// dead. Tests shorten it; production keeps the default.
constexpr uint32_t kUsbLockProbeMs = 2000;
void HAL_UsbSetLockProbe(uint32_t milliseconds);
