// The IEEE 1394 layer before its libraw1394 and firewire-cdev paths exist:
// no port is counted and no camera found, so every operation that needs a
// node record answers 4 (no device); the operations this bus never offers
// keep their fixed answers.
#include "core/hal/ieee1394/ieee1394_layer.h"

#include <atomic>

#include "core/hal/ieee1394/ieee1394_records.h"
#include "core/hal/ieee1394/ieee1394_seam.h"

namespace {

// The installed test table, or null (production).
std::atomic<const Ieee1394Seam*> g_seam{nullptr};

}  // namespace

void HAL_1394SetSeam(const Ieee1394Seam* seam)
{
    g_seam.store(seam);
}

const Ieee1394Seam* HAL_1394InstalledSeam()
{
    return g_seam.load();
}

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
    if (const auto* seam = g_seam.load(); seam != nullptr) {
        return seam->getCameras(cameras, count);
    }
    return EmptyList(cameras, count);
}

HALError HAL_1394GetDevices(IEEE1394CameraInfo_t** devices, uint64_t* count)
{
    if (const auto* seam = g_seam.load(); seam != nullptr) {
        return seam->getDevices(devices, count);
    }
    return EmptyList(devices, count);
}

HALError HAL_1394RegisterBusEvents(void** registration, HALBusEventCallback callback, void* context)
{
    if (const auto* seam = g_seam.load(); seam != nullptr) {
        return seam->registerBusEvents(registration, callback, context);
    }
    // No port, so nothing to watch.
    if (registration != nullptr) {
        *registration = nullptr;
    }
    return kHalSuccess;
}

HALError HAL_1394DeregisterBusEvents(void* registration)
{
    if (const auto* seam = g_seam.load(); seam != nullptr) {
        return seam->deregisterBusEvents(registration);
    }
    return kHalSuccess;
}

HALError HAL_1394CloseCamera(IEEE1394CameraInfo_t* camera)
{
    if (const auto* seam = g_seam.load(); seam != nullptr) {
        return seam->closeCamera(camera);
    }
    return kHalSuccess;  // no record is ever made here
}

HALError HAL_1394FreeHandle(IEEE1394CameraInfo_t* camera)
{
    if (const auto* seam = g_seam.load(); seam != nullptr) {
        return seam->freeHandle(camera);
    }
    return kHalSuccess;
}

HALError HAL_1394GetConfigInfo(IEEE1394CameraInfo_t* camera, uint32_t* registerBase,
                               uint32_t* vendorId, uint32_t* serialNumber,
                               uint32_t* unitSoftwareVersion, uint32_t* unitSubSoftwareVersion,
                               char* vendorName, char* modelName, uint32_t* vendorNameSize,
                               uint32_t* modelNameSize)
{
    if (const auto* seam = g_seam.load(); seam != nullptr) {
        return seam->getConfigInfo(camera, registerBase, vendorId, serialNumber,
                                   unitSoftwareVersion, unitSubSoftwareVersion, vendorName,
                                   modelName, vendorNameSize, modelNameSize);
    }
    return kHalNoDevice;
}

HALError HAL_1394GetBusInfo(IEEE1394CameraInfo_t* camera, uint64_t* a, uint64_t* busNumber,
                            uint64_t* c)
{
    if (const auto* seam = g_seam.load(); seam != nullptr) {
        return seam->getBusInfo(camera, a, busNumber, c);
    }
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

HALError HAL_1394CheckDriverCompatibility(IEEE1394CameraInfo_t* camera,
                                          const Quilvex2::QV2Version* libraryVersion,
                                          std::string* message)
{
    if (const auto* seam = g_seam.load();
        seam != nullptr && seam->checkDriverCompatibility != nullptr) {
        return seam->checkDriverCompatibility(camera, libraryVersion, message);
    }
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

HALError HAL_1394SwitchA()
{
    return kHalNotSupported;
}

HALError HAL_1394SwitchB()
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

HALError HAL_1394WriteQuadlet(IEEE1394CameraInfo_t* camera, uint32_t addressLow,
                              uint16_t addressHigh, uint32_t value, bool broadcast)
{
    if (const auto* seam = g_seam.load(); seam != nullptr) {
        return seam->writeQuadlet(camera, addressLow, addressHigh, value, broadcast);
    }
    return kHalNoDevice;
}

HALError HAL_1394ReadQuadlet(IEEE1394CameraInfo_t* camera, uint32_t addressLow,
                             uint16_t addressHigh, uint32_t* value)
{
    if (const auto* seam = g_seam.load(); seam != nullptr) {
        return seam->readQuadlet(camera, addressLow, addressHigh, value);
    }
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

HALError HAL_1394GetSelfIds(IEEE1394CameraInfo_t* camera, uint64_t* node, uint64_t* port,
                            uint64_t* count, uint8_t* data)
{
    if (node == nullptr || port == nullptr || count == nullptr) {
        return kHalInvalidArgument;
    }
    if (const auto* seam = g_seam.load(); seam != nullptr && seam->getSelfIds != nullptr) {
        return seam->getSelfIds(camera, node, port, count, data);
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

std::mutex& HAL_1394EventMutex()
{
    static std::mutex mutex;
    return mutex;
}
