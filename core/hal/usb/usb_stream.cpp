// Placeholder until USB image streaming is written.
#include "core/hal/usb/usb_stream.h"

HALError U3VIsoStart(private_handle_t* camera, HALBufferArray* buffers, HALBufferCallback callback,
                     void* callbackData)
{
    return kHalNotImplemented;
}

HALError U3VQueueBuffer(HALUsbDevice camera, HALBuffer* buffer)
{
    return kHalNotImplemented;
}

HALError U3VIsoStop(private_handle_t* camera)
{
    return kHalNotImplemented;
}

HALError HAL_UsbBulkStreamStart(HALUsbDevice camera, HALBufferArray* buffers,
                                HALBufferCallback callback, void* callbackData)
{
    return kHalNotImplemented;
}

HALError HAL_UsbBulkQueueBuffer(HALUsbDevice camera, HALBuffer* buffer)
{
    return kHalNotImplemented;
}

HALError HAL_UsbBulkStreamStop(HALUsbDevice camera)
{
    return kHalNotImplemented;
}
