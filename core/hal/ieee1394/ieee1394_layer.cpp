// The IEEE 1394 layer before its libraw1394 and firewire-cdev paths exist:
// no port is counted and no camera found, so every operation that needs a
// node record answers 4 (no device); the operations this bus never offers
// keep their fixed answers.
#include "core/hal/ieee1394/ieee1394_layer.h"

namespace {

HALError EmptyList(IEEE1394CameraInfo_t**, uint64_t* count)
{
    if (count == nullptr) {
        return kHalInvalidArgument;
    }
    *count = 0;
    return kHalSuccess;
}

}  // namespace

HALError HAL_1394GetNumPorts(uint64_t* count)
{
    return EmptyList(nullptr, count);
}

HALError HAL_1394GetCameras(IEEE1394CameraInfo_t** cameras, uint64_t* count)
{
    return EmptyList(cameras, count);
}

HALError HAL_1394GetDevices(IEEE1394CameraInfo_t** devices, uint64_t* count)
{
    return EmptyList(devices, count);
}

HALError HAL_1394RegisterBusEvents(void** registration, HALBusEventCallback, void*)
{
    // No port, so nothing to watch.
    if (registration != nullptr) {
        *registration = nullptr;
    }
    return kHalSuccess;
}

HALError HAL_1394DeregisterBusEvents(void*)
{
    return kHalSuccess;
}

HALError HAL_1394CloseCamera(IEEE1394CameraInfo_t*)
{
    return kHalSuccess;  // no record is ever made here
}

HALError HAL_1394FreeHandle(IEEE1394CameraInfo_t*)
{
    return kHalSuccess;
}

HALError HAL_1394GetConfigInfo(IEEE1394CameraInfo_t*, uint32_t*, uint32_t*, uint32_t*, uint32_t*,
                               uint32_t*, char*, char*, uint32_t*, uint32_t*)
{
    return kHalNoDevice;
}

HALError HAL_1394GetBusInfo(IEEE1394CameraInfo_t*, uint64_t*, uint64_t*, uint64_t*)
{
    return kHalNoDevice;
}

HALError HAL_1394GetBusNumber(IEEE1394CameraInfo_t*, uint16_t* bus)
{
    return bus == nullptr ? kHalInvalidArgument : kHalNoDevice;
}

HALError HAL_1394GetNodeNumber(IEEE1394CameraInfo_t*, uint16_t* node)
{
    return node == nullptr ? kHalInvalidArgument : kHalNoDevice;
}

HALError HAL_1394SetNodeNumber(IEEE1394CameraInfo_t*, uint32_t)
{
    return kHalNoDevice;
}

HALError HAL_1394SetBusNumber(IEEE1394CameraInfo_t*, uint32_t)
{
    return kHalNoDevice;
}

HALError HAL_1394GetDriverType(IEEE1394CameraInfo_t*, uint32_t*)
{
    return kHalNoDevice;
}

HALError HAL_1394UsesMultipleTransfers(IEEE1394CameraInfo_t*, bool* multiple)
{
    if (multiple == nullptr) {
        return kHalInvalidArgument;
    }
    *multiple = false;
    return kHalSuccess;
}

HALError HAL_1394CheckDriverCompatibility(IEEE1394CameraInfo_t*, const Quilvex2::QV2Version*,
                                          std::string*)
{
    return kHalNotSupported;
}

HALError HAL_1394GetDriverDeviceName(IEEE1394CameraInfo_t*, std::string&)
{
    return kHalNotSupported;
}

HALError HAL_1394GetTopologyInfo(IEEE1394CameraInfo_t*, void*)
{
    return kHalNotSupported;
}

HALError HAL_1394GetHostLinkSpeed(IEEE1394CameraInfo_t*, uint32_t*)
{
    return kHalNotSupported;
}

HALError HAL_1394GetMaxTransferSize(IEEE1394CameraInfo_t*, uint32_t*)
{
    return kHalNotSupported;
}

HALError HAL_1394SetBusSpeed(IEEE1394CameraInfo_t*, uint32_t)
{
    return kHalNotSupported;
}

HALError HAL_1394ReadPhyRegister(IEEE1394CameraInfo_t*, uint32_t, uint32_t, uint32_t, uint32_t*)
{
    return kHalNotImplemented;
}

HALError HAL_1394WritePhyRegister(IEEE1394CameraInfo_t*, uint32_t, uint32_t, uint32_t, uint32_t)
{
    return kHalNotImplemented;
}

HALError HAL_1394WriteQuadlet(IEEE1394CameraInfo_t*, uint32_t, uint16_t, uint32_t, bool)
{
    return kHalNoDevice;
}

HALError HAL_1394ReadQuadlet(IEEE1394CameraInfo_t*, uint32_t, uint16_t, uint32_t*)
{
    return kHalNoDevice;
}

HALError HAL_1394WriteBlock(IEEE1394CameraInfo_t*, uint32_t, uint16_t, const uint32_t*, uint32_t)
{
    return kHalNoDevice;
}

HALError HAL_1394ReadBlock(IEEE1394CameraInfo_t*, uint32_t, uint16_t, uint32_t*, uint32_t)
{
    return kHalNoDevice;
}

HALError HAL_1394GetAsyncTimeoutRetries(IEEE1394CameraInfo_t*, uint32_t*, uint32_t*)
{
    return kHalSuccess;  // the layer keeps no time-out or retry setting
}

HALError HAL_1394SetAsyncTimeoutRetries(IEEE1394CameraInfo_t*, uint32_t, uint32_t)
{
    return kHalSuccess;
}

HALError HAL_1394GetSelfIds(IEEE1394CameraInfo_t*, uint64_t* node, uint64_t* port, uint64_t* count,
                            uint8_t*)
{
    if (node == nullptr || port == nullptr || count == nullptr) {
        return kHalInvalidArgument;
    }
    return kHalNoDevice;
}

HALError HAL_1394GetMaxBusSpeed(IEEE1394CameraInfo_t*, uint32_t*)
{
    return kHalNoDevice;
}

HALError HAL_1394ReadCycleTimer(IEEE1394CameraInfo_t*, uint32_t*)
{
    return kHalNoDevice;
}

HALError HAL_1394FireBusReset(IEEE1394CameraInfo_t*)
{
    return kHalNoDevice;
}

HALError HAL_1394ScanNodes(IEEE1394CameraInfo_t*, bool*)
{
    return kHalNoDevice;
}

HALError HAL_1394SetBandwidthAllocation(IEEE1394CameraInfo_t* camera, bool)
{
    return camera == nullptr ? kHalInvalidArgument : kHalNoDevice;
}

HALError HAL_1394GetBandwidthAllocation(IEEE1394CameraInfo_t* camera, bool* on)
{
    return camera == nullptr || on == nullptr ? kHalInvalidArgument : kHalNoDevice;
}

HALError HAL_1394InitializeIso(IEEE1394CameraInfo_t*, const HALIsoSettings*)
{
    return kHalNoDevice;
}

HALError HAL_1394StartIso(IEEE1394CameraInfo_t*, HALBufferArray*, HALBufferCallback, void*)
{
    return kHalNoDevice;
}

HALError HAL_1394QueueBuffer(IEEE1394CameraInfo_t*, HALBuffer*)
{
    return kHalNoDevice;
}

HALError HAL_1394StopIso(IEEE1394CameraInfo_t* camera)
{
    return camera == nullptr ? kHalInvalidArgument : kHalNoDevice;
}

HALError HAL_1394CleanupIso(IEEE1394CameraInfo_t*)
{
    return kHalNoDevice;
}
