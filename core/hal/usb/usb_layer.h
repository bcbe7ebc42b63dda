// The USB bus layer: plain functions on a camera handle, over a process-wide
// registry of the maker's cameras that libusb-1.0 finds.
#pragma once

#include <cstdint>
#include <string>

#include "core/common/private.h"
#include "core/hal/hal_types.h"

namespace Quilvex2 {
struct QV2Version;
}

/// The record of an opened camera; HALUsbDevice points to it.
struct private_handle_t;
using HALUsbDevice = private_handle_t*;

/// The bus monitor started by HAL_UsbRegisterBusEvents.
struct usb_monitor_t;

// The registry's life: made at library load, torn down at unload.
HALError HAL_UsbInitialize();
void HAL_UsbExit();

// Enumeration and bus events.
/// One scan of the bus; `changes` (may be null) counts cameras that entered
/// the registry plus entries newly marked gone.
HALError HAL_UsbEnumerate(uint32_t* changes);
HALError HAL_UsbGetCameraCount(uint32_t* count);
HALError HAL_UsbGetCameras(HALUsbDevice* cameras, uint32_t* count);
HALError HAL_UsbCloseCamera(HALUsbDevice camera);
HALError HAL_UsbRegisterBusEvents(usb_monitor_t** monitor, HALBusEventCallback callback,
                                  void* context);
HALError HAL_UsbDeregisterBusEvents(usb_monitor_t* monitor);

// Register access and configuration.
HALError HAL_UsbReadQuadlet(HALUsbDevice camera, uint32_t addressLow, uint16_t addressHigh,
                            uint32_t* value);
HALError HAL_UsbWriteQuadlet(HALUsbDevice camera, uint32_t addressLow, uint16_t addressHigh,
                             uint32_t value);
HALError HAL_UsbReadBlock(HALUsbDevice camera, uint32_t addressLow, uint16_t addressHigh,
                          uint32_t* data, uint32_t count);
HALError HAL_UsbWriteBlock(HALUsbDevice camera, uint32_t addressLow, uint16_t addressHigh,
                           const uint32_t* data, uint32_t count);
HALError HAL_UsbGetConfigInfo(HALUsbDevice camera, uint32_t* commandRegisterBase,
                              uint32_t* vendorId, uint32_t* serialNumber,
                              uint32_t* unitSoftwareVersion, uint32_t* unitSubSoftwareVersion,
                              char* vendorName, char* modelName, uint32_t* vendorNameSize,
                              uint32_t* modelNameSize);
HALError HAL_UsbGetAsyncTimeoutRetries(HALUsbDevice camera, uint32_t* timeout, uint32_t* retries);
HALError HAL_UsbSetAsyncTimeoutRetries(HALUsbDevice camera, uint32_t timeout, uint32_t retries);

// Streaming.
HALError HAL_UsbInitializeIso(HALUsbDevice camera, const HALIsoSettings* settings);
HALError HAL_UsbCleanupIso(HALUsbDevice camera, HALIsoSettings settings);
HALError HAL_UsbStartIso(HALUsbDevice camera, HALBufferArray* buffers, HALBufferCallback callback,
                         void* userData);
/// A no-op on every bus; the IEEE 1394 interface calls it too, with no handle.
HALError HAL_UsbFlushIso(HALUsbDevice camera);
HALError HAL_UsbStopIso(HALUsbDevice camera);
HALError HAL_UsbQueueBuffer(HALUsbDevice camera, HALBuffer* buffer);
HALError HAL_UsbNotifyIsoStop(HALUsbDevice camera, bool inProgress);

// Queries and fixed answers.
HALError HAL_UsbCheckDriverCompatibility(HALUsbDevice camera,
                                         const Quilvex2::QV2Version* libraryVersion,
                                         std::string* message);
HALError HAL_UsbGetDriverDeviceName(HALUsbDevice camera, std::string& name);
HALError HAL_UsbGetSelfIds(HALUsbDevice camera, UsbSelfId* entries);
HALError HAL_UsbOpenEventChannel(HALUsbDevice camera, void** channel);
HALError HAL_UsbCloseEventChannel(HALUsbDevice camera, void** channel);
// Camera events: the layer opens no event channel, so each answers 20.
HALError HAL_UsbWaitForEvent(void* channel, uint64_t* size);
HALError HAL_UsbReadEvent(void* channel, void* buffer, uint64_t* size, int32_t timeoutMs);
HALError HAL_UsbGetEventId(const void* buffer, uint64_t size, uint64_t* id);
HALError HAL_UsbGetEventData(const void* buffer, uint64_t size, uint64_t* data);
HALError HAL_UsbFlushEvents(void* channel);
HALError HAL_UsbCancelEventWait(void* channel);
HALError HAL_UsbGetDriverType(HALUsbDevice camera, uint32_t* code);
HALError HAL_UsbAcquireInterfaces(HALUsbDevice camera);
HALError HAL_UsbReleaseInterfaces(HALUsbDevice camera);
HALError HAL_UsbGetHostLinkSpeed(HALUsbDevice camera, uint32_t* code);
HALError HAL_UsbReservedOperation(HALUsbDevice camera);
/// 6 for USB 2, 7 for USB 3 (a HALSpeedCode).
HALError HAL_UsbGetLinkSpeed(HALUsbDevice camera, uint32_t* code);
HALError HAL_UsbGetLinkInfo(HALUsbDevice camera, uint32_t* info);
HALError HAL_UsbGetPortStatus(HALUsbDevice camera, uint32_t* status);
bool HAL_UsbIsU3VDevice(HALUsbDevice camera);

// Entries nothing in the library calls: an event query (20), two reserved
// 64-bit queries that answer 0 (the first refuses a null output with 2), a
// reserved operation (0), and the first 256 quadlets of the configuration
// ROM in one block read (256, or -1 on failure).
HALError HAL_UsbGetEventCount(void* channel, uint64_t* count);
HALError HAL_UsbGetReservedCounter(HALUsbDevice camera, uint64_t* value);
HALError HAL_UsbGetReservedFlags(HALUsbDevice camera, uint64_t* value);
HALError HAL_UsbReservedReset(HALUsbDevice camera);
int HAL_UsbReadConfigRom(HALUsbDevice camera, uint32_t* rom);

// Process-wide switches.
/// Stores the low byte as the USB3 Vision switch (on at load); always 0.
HALError HAL_UsbSetU3VEnabled(int enable);
/// Refused with 1 while the USB3 Vision switch is on; else stores the low byte
/// as the switch that keeps unprogrammed cameras at enumeration (off at load).
HALError HAL_UsbSetAcceptUnprogrammedSerial(int accept);
/// 1 while the accept-unprogrammed switch is off; else 0, and a true argument
/// sets the repair flag (a false one leaves it as it is).
HALError HAL_UsbSetRepairUnprogrammedSerial(bool repair);
