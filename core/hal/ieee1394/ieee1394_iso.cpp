// Isochronous receive of the IEEE 1394 layer.
#include "core/hal/ieee1394/ieee1394_layer.h"
#include "core/hal/ieee1394/ieee1394_seam.h"

HALError HAL_1394InitializeIso(IEEE1394CameraInfo_t*, const HALIsoSettings*)
{
    return kHalNoDevice;
}

HALError HAL_1394StartIso(IEEE1394CameraInfo_t* camera, HALBufferArray* buffers,
                          HALBufferCallback callback, void* userData)
{
    if (const auto* seam = HAL_1394InstalledSeam(); seam != nullptr) {
        return seam->startIso(camera, buffers, callback, userData);
    }
    return kHalNoDevice;
}

HALError HAL_1394QueueBuffer(IEEE1394CameraInfo_t*, HALBuffer*)
{
    return kHalNoDevice;
}

HALError HAL_1394StopIso(IEEE1394CameraInfo_t* camera)
{
    if (const auto* seam = HAL_1394InstalledSeam(); seam != nullptr) {
        return seam->stopIso(camera);
    }
    return camera == nullptr ? kHalInvalidArgument : kHalNoDevice;
}

HALError HAL_1394CleanupIso(IEEE1394CameraInfo_t*)
{
    return kHalNoDevice;
}
