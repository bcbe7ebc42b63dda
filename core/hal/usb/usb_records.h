// The records every unit of the USB layer shares: the process-wide registry,
// one registry entry per camera and the handle record of an opened camera
// (HALUsbDevice points to it), with the reference steps, the translation of
// libusb results and the acquiring and releasing of interfaces.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <thread>

#include <libusb.h>

#include "core/common/mutex.h"
#include "core/common/private.h"
#include "core/hal/usb/usb_layer.h"

struct usb_camera_lock_t;

/// One camera known to the process (the scan also builds temporary ones).
/// Two entries are the same camera when vendor id and serial text are equal.
struct usb_device_t {
    HALUsbDevice handle = nullptr;
    uint32_t vendorId = 0;
    std::string serial = "FFFFFFFF";
    uint8_t deviceAddress = 0;
    uint8_t busNumber = 0;
    int32_t useCount = 0;     // the registry's own, every handed-out one, every running stream
    int32_t streamCount = 0;  // streams started and not yet stopped
    int32_t openCount = 0;    // the registry's own plus every handed-out one
    bool gone = false;        // set by a scan that no longer sees the camera; never cleared
};

/// The handle record of an opened camera.
struct private_handle_t {
    usb_device_t* device = nullptr;  // the registry entry (a temporary handle: the caller's record)
    // Lock order: the layer's orphan list (usb_stream.cpp), then
    // streamMutex, then stateMutex: a completion delivers under streamMutex
    // and asks, under stateMutex, whether the stream still runs.
    // Guards streaming, streamIsU3V and stopRequested.
    Quilvex2::RecursiveMutex stateMutex QV2_ACQUIRED_AFTER(streamMutex);
    HALBufferCallback callback = nullptr;
    void* callbackData = nullptr;
    HALBufferArray* buffers = nullptr;
    // Guards the per-buffer transfer state of a stream.
    Quilvex2::RecursiveMutex streamMutex;
    bool stopRequested QV2_GUARDED_BY(stateMutex) = false;
    bool streaming QV2_GUARDED_BY(stateMutex) = false;
    // The path the last started stream took. Its buffers' states are of that
    // path's kind, so the give-backs and the stop follow it, not the switch.
    bool streamIsU3V QV2_GUARDED_BY(stateMutex) = false;
    libusb_device_handle* usbHandle = nullptr;
    usb_camera_lock_t* lock = nullptr;
    uint16_t usbVersion = 0;     // bcdUSB, stored when the camera enters the registry
    uint16_t nextRequestId = 0;  // of the next USB3 Vision command; wraps
    uint64_t sbrmAddress = 0;    // USB3 Vision bootstrap addresses, 0 until read
    uint64_t eirmAddress = 0;
    uint64_t sirmAddress = 0;
    uint32_t streamInterface = 0;
    uint32_t controlInterface = 0;
    int32_t interfaceCount = 0;
    bool isU3V = false;  // answered a USB3 Vision read at open
};

/// A camera removed by a close since the last scan.
struct usb_removed_t {
    uint32_t vendorId = 0;
    std::string serial;
};

/// The process-wide registry (one instance, made at library load).
struct usb_registry_t {
    libusb_context* context = nullptr;
    // Lock order: registryMutex, then contextMutex.
    // Held for each slice of event handling, and for libusb_exit.
    Quilvex2::RecursiveMutex contextMutex QV2_ACQUIRED_AFTER(registryMutex);
    std::thread eventThread;  // the libusb event thread while a monitor runs
    // Guards the two lists, the entries' counts and the layer's monitor
    // counts; held by a scan through its device I/O.
    Quilvex2::RecursiveMutex registryMutex;
    // Appended at the end; entries never move.
    std::list<usb_device_t> devices QV2_GUARDED_BY(registryMutex);
    std::list<usb_removed_t> recentlyRemoved QV2_GUARDED_BY(registryMutex);
};

/// The registry of the process.
usb_registry_t& HAL_UsbRegistry();

/// True when the process-wide USB3 Vision switch is on.
bool HAL_UsbU3VEnabled();
/// The accept-unprogrammed and repair switches (read under the registry mutex).
bool HAL_UsbAcceptUnprogrammed();
bool HAL_UsbRepairUnprogrammed();

/// The pause between two reads of a configuration ROM that is not readable
/// yet. Tests shorten it; production keeps the default.
constexpr uint32_t kUsbConfigRetryPauseMs = 50;
void HAL_UsbSetConfigRetryPause(uint32_t milliseconds);
uint32_t HAL_UsbConfigRetryPause();

/// The gone flag, set under the registry mutex by a scan and read without it
/// by transactions (which hold a camera lock, so may not take the registry
/// mutex).
bool HAL_UsbIsGone(const usb_device_t* entry);
void HAL_UsbMarkGone(usb_device_t* entry);

/// Which counts a reference changes: a hand-out (or the registry's own) moves
/// the use and open counts, a stream the use and stream counts.
enum class UsbReference { kOpen, kStream };

/// Steps R1 and R2: under the registry mutex, and only while the device list
/// is not empty.
void HAL_UsbAddReference(usb_device_t* entry, UsbReference kind);
void HAL_UsbReleaseReference(usb_device_t* entry, UsbReference kind);

/// Opens a handle on `device` for `record` (step O): registered, the record
/// is appended to the registry and the handle points to that entry; else to
/// `record` itself (a temporary handle, freed with HAL_UsbFreeHandle).
HALError HAL_UsbOpenCamera(usb_device_t* record, libusb_device* device, bool registerIt);
/// Closes the libusb handle, drops the lock mapping and frees the record.
void HAL_UsbFreeHandle(private_handle_t* handle);

/// The HALError of a libusb result code.
HALError HAL_UsbTranslateError(int libusbResult);

/// Acquires one interface, detaching a kernel driver first; busy is tried
/// five times, 2 ms apart.
HALError HAL_UsbAcquireInterface(libusb_device_handle* handle, int interfaceNumber, bool* detached);
HALError HAL_UsbReleaseInterface(libusb_device_handle* handle, int interfaceNumber, bool reattach);
