// The IEEE 1394 layer's entry points that a test table can replace, and the
// fixed answers of the operations this bus never offers. The work itself is
// in the layer's units: ieee1394_nodes.cpp (ports, enumeration, records),
// ieee1394_async.cpp (register access) and ieee1394_bus_events.cpp (bus
// events, self-IDs, bus speed, cycle timer).
#include "core/hal/ieee1394/ieee1394_layer.h"

#include <atomic>

#include "core/hal/ieee1394/ieee1394_internal.h"
#include "core/hal/ieee1394/ieee1394_records.h"
#include "core/hal/ieee1394/ieee1394_seam.h"

namespace {

// The installed test table, or null (production).
std::atomic<const Ieee1394Seam*> g_seam{nullptr};

}  // namespace

// The table is swapped by storing one pointer; passing null sends later calls back to the ieee1394
// functions. Nothing is copied, so the table must stay alive while it is installed and until calls
// that already loaded it have returned. The store does not wait for such calls: they finish on the
// old table.
void HAL_1394SetSeam(const Ieee1394Seam* seam)
{
    g_seam.store(seam);
}

// Other units use this when they have to look at single members; the isochronous unit, for
// instance, takes the table over only when its startIso is set.
const Ieee1394Seam* HAL_1394InstalledSeam()
{
    return g_seam.load();
}

namespace {

// Each entry point calls this once and keeps the result, so its null check and the call it makes
// use the same table even if another thread swaps it in between.
const Ieee1394Seam* Seam()
{
    return g_seam.load();
}

}  // namespace

// Any installed table makes this true, even one without startIso, which the isochronous unit
// passes over.
bool HAL_1394RecordsFromSeam()
{
    return Seam() != nullptr;
}

HALError HAL_1394GetCameras(IEEE1394CameraInfo_t** cameras, uint64_t* count)
{
    // Only the table pointer is tested, not the member, so an installed table must fill in
    // getCameras. The same holds for the other members called here without a check of their own.
    if (const auto* seam = Seam(); seam != nullptr) {
        return seam->getCameras(cameras, count);
    }
    return ieee1394::GetCameras(cameras, count);
}

HALError HAL_1394GetDevices(IEEE1394CameraInfo_t** devices, uint64_t* count)
{
    if (const auto* seam = Seam(); seam != nullptr) {
        return seam->getDevices(devices, count);
    }
    return ieee1394::GetDevices(devices, count);
}

// The table is looked up afresh on each call, so a registration has to be removed under the same
// table that made it; otherwise the handle reaches an implementation that did not issue it.
HALError HAL_1394RegisterBusEvents(void** registration, HALBusEventCallback callback, void* context)
{
    if (const auto* seam = Seam(); seam != nullptr) {
        return seam->registerBusEvents(registration, callback, context);
    }
    return ieee1394::RegisterBusEvents(registration, callback, context);
}

HALError HAL_1394DeregisterBusEvents(void* registration)
{
    if (const auto* seam = Seam(); seam != nullptr) {
        return seam->deregisterBusEvents(registration);
    }
    return ieee1394::DeregisterBusEvents(registration);
}

HALError HAL_1394CloseCamera(IEEE1394CameraInfo_t* camera)
{
    if (const auto* seam = Seam(); seam != nullptr) {
        return seam->closeCamera(camera);
    }
    return ieee1394::CloseCamera(camera);
}

HALError HAL_1394FreeHandle(IEEE1394CameraInfo_t* camera)
{
    if (const auto* seam = Seam(); seam != nullptr) {
        return seam->freeHandle(camera);
    }
    return ieee1394::FreeHandle(camera);
}

HALError HAL_1394GetConfigInfo(IEEE1394CameraInfo_t* camera, uint32_t* registerBase,
                               uint32_t* vendorId, uint32_t* serialNumber,
                               uint32_t* unitSoftwareVersion, uint32_t* unitSubSoftwareVersion,
                               char* vendorName, char* modelName, uint32_t* vendorNameSize,
                               uint32_t* modelNameSize)
{
    if (const auto* seam = Seam(); seam != nullptr) {
        return seam->getConfigInfo(camera, registerBase, vendorId, serialNumber,
                                   unitSoftwareVersion, unitSubSoftwareVersion, vendorName,
                                   modelName, vendorNameSize, modelNameSize);
    }
    return ieee1394::GetConfigInfo(camera, registerBase, vendorId, serialNumber,
                                   unitSoftwareVersion, unitSubSoftwareVersion, vendorName,
                                   modelName, vendorNameSize, modelNameSize);
}

HALError HAL_1394GetBusInfo(IEEE1394CameraInfo_t* camera, uint64_t* a, uint64_t* busNumber,
                            uint64_t* c)
{
    if (const auto* seam = Seam(); seam != nullptr) {
        return seam->getBusInfo(camera, a, busNumber, c);
    }
    return ieee1394::GetBusInfo(camera, a, busNumber, c);
}

// The record is ignored, so a null camera gets the same answer; only the output pointer is
// checked.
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
    // This member is optional: with no table, or with one that leaves it null, the answer is
    // kHalNotSupported and the message stays untouched.
    if (const auto* seam = Seam(); seam != nullptr && seam->checkDriverCompatibility != nullptr) {
        return seam->checkDriverCompatibility(camera, libraryVersion, message);
    }
    return kHalNotSupported;
}

// The string is not written, so a caller must check the status before using it.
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

// The answer differs from kHalNotSupported above, so callers can tell the two cases apart; the
// value is not written.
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
    if (const auto* seam = Seam(); seam != nullptr) {
        return seam->writeQuadlet(camera, addressLow, addressHigh, value, broadcast);
    }
    return ieee1394::WriteQuadlet(camera, addressLow, addressHigh, value, broadcast);
}

HALError HAL_1394ReadQuadlet(IEEE1394CameraInfo_t* camera, uint32_t addressLow,
                             uint16_t addressHigh, uint32_t* value)
{
    if (const auto* seam = Seam(); seam != nullptr) {
        return seam->readQuadlet(camera, addressLow, addressHigh, value);
    }
    return ieee1394::ReadQuadlet(camera, addressLow, addressHigh, value);
}

HALError HAL_1394GetSelfIds(IEEE1394CameraInfo_t* camera, uint64_t* node, uint64_t* port,
                            uint64_t* count, uint8_t* data)
{
    // These outputs are checked before the dispatch, so both implementations receive them
    // non-null; data is passed on as it is, null included.
    if (node == nullptr || port == nullptr || count == nullptr) {
        return kHalInvalidArgument;
    }
    // A table without getSelfIds falls through to the ieee1394 function, whereas a missing
    // checkDriverCompatibility ends in a fixed answer.
    if (const auto* seam = Seam(); seam != nullptr && seam->getSelfIds != nullptr) {
        return seam->getSelfIds(camera, node, port, count, data);
    }
    return ieee1394::GetSelfIds(camera, node, port, count, data);
}

HALError HAL_1394GetBandwidthAllocation(IEEE1394CameraInfo_t* camera, bool* on)
{
    if (camera == nullptr || on == nullptr) {
        return kHalInvalidArgument;
    }
    // Records of a table are not node records, so this returns before the lock or the flag is
    // touched. A null argument is still reported first, table or not.
    if (HAL_1394RecordsFromSeam()) {
        return kHalNoDevice;
    }
    Quilvex2::LockGuard lock(camera->lock);
    *on = camera->bandwidthAllocation;
    return kHalSuccess;
}

Quilvex2::Mutex& HAL_1394EventMutex()
{
    // Built on the first call, which C++ makes thread-safe, so it does not depend on the order in
    // which units initialise. All records share it; the receive thread takes it only around its
    // read, after poll has reported data, and so never holds it while waiting in poll.
    static Quilvex2::Mutex mutex;
    return mutex;
}
