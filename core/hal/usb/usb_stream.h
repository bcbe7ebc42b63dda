// Image streaming on bulk endpoint 0x81: USB3 Vision (leader, payload and
// trailer per image) and plain bulk (one transfer per image).
#pragma once

#include "core/hal/usb/usb_records.h"

HALError U3VIsoStart(private_handle_t* camera, HALBufferArray* buffers, HALBufferCallback callback,
                     void* callbackData);
HALError U3VQueueBuffer(HALUsbDevice camera, HALBuffer* buffer);
HALError U3VIsoStop(private_handle_t* camera);

HALError HAL_UsbBulkStreamStart(HALUsbDevice camera, HALBufferArray* buffers,
                                HALBufferCallback callback, void* callbackData);
HALError HAL_UsbBulkQueueBuffer(HALUsbDevice camera, HALBuffer* buffer);
HALError HAL_UsbBulkStreamStop(HALUsbDevice camera);
