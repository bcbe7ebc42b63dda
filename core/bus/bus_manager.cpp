/*
 * Puts a checked front before the shared BusMaster: the constructor takes a reference and starts
 * it, and the destructor gives the reference back. Operations that need the bus pass Precheck
 * first, then forward the call and return its answer through Same, Wrap or unchanged. Forcing
 * addresses and discovery call the GigE layer directly instead, so they also work on an object
 * whose start failed. The address helpers and FillCameraInfo convert between the octet arrays of
 * the public records and that layer's integers.
 */
#include "quilvex2/bus_manager.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <system_error>

#include "core/bus/bus_master.h"
#include "core/error/internal_error.h"
#include "core/hal/gige/gige_layer.h"
#include "quilvex2/camera_info.h"

namespace Quilvex2 {

namespace {

constexpr char kErrorSource[] = "BusManager";

// How long RescanBus waits for the worker's cycle.
constexpr std::chrono::milliseconds kRescanWait{1000};

uint32_t PackAddress(const IPAddress& address)
{
    return uint32_t{address.octets[0]} << 24 | uint32_t{address.octets[1]} << 16 |
           uint32_t{address.octets[2]} << 8 | uint32_t{address.octets[3]};
}

IPAddress UnpackAddress(uint32_t value)
{
    IPAddress address;
    for (int i = 0; i < 4; ++i) {
        // The cast keeps the low eight bits: for 0xC0A8010A and i = 1 the shift is 16, leaving
        // 0xC0A8, and the octet is 0xA8, or 168.
        address.octets[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    }
    return address;
}

// Copies a text field of a discovery answer, which the camera need not have
// terminated, into a record's text field, always terminated.
template <size_t From, size_t To> void CopyText(const char (&from)[From], char (&to)[To])
{
    // Strictly less, so that an answer field filled to its last byte still leaves room for the
    // terminator.
    static_assert(From < To, "the record's field holds the whole answer field");
    const size_t length = strnlen(from, From);
    std::memcpy(to, from, length);
    to[length] = '\0';
}

// Fields of the record not assigned here keep the caller's values.
void FillCameraInfo(const HALDiscoveryAck& answer, CameraInfo* info)
{
    const std::string serial(answer.serialNumber,
                             strnlen(answer.serialNumber, sizeof answer.serialNumber));
    // Parsing stops at the first character that is not a digit, so "123A" gives 123, and text
    // without a leading number gives 0.
    info->serialNumber = static_cast<uint32_t>(std::strtoul(serial.c_str(), nullptr, 10));
    info->interfaceType = InterfaceType::GigE;
    info->gigEVersionMajor = answer.specVersionMajor;
    info->gigEVersionMinor = answer.specVersionMinor;
    CopyText(answer.manufacturerName, info->vendorName);
    CopyText(answer.modelName, info->modelName);
    CopyText(answer.userDefinedName, info->userDefinedName);
    // macHigh holds the first two octets and macLow the other four: 0x0011 and 0x22334455 give
    // 00:11:22:33:44:55.
    info->macAddress.octets[0] = static_cast<uint8_t>(answer.macHigh >> 8);
    info->macAddress.octets[1] = static_cast<uint8_t>(answer.macHigh);
    for (int i = 0; i < 4; ++i) {
        info->macAddress.octets[2 + i] = static_cast<uint8_t>(answer.macLow >> (24 - 8 * i));
    }
    info->ipAddress = UnpackAddress(answer.currentIp);
    info->subnetMask = UnpackAddress(answer.currentSubnetMask);
    info->defaultGateway = UnpackAddress(answer.defaultGateway);
}

}  // namespace

struct BusManager::Impl {
    // Once the constructor is done, this is true exactly while busMaster is set, so a passed
    // Precheck allows busMaster to be dereferenced.
    bool initialized = false;
    BusMaster* busMaster = nullptr;  // one reference held while set
};

BusManager::BusManager() : impl_(new (std::nothrow) Impl)
{
    if (!impl_) {
        return;  // answers InvalidBusManager like a failed start
    }
    try {
        impl_->busMaster = Singleton<BusMaster>::GetInstance();
    } catch (const std::exception&) {
        return;  // the bus master could not be made: invalid
    }
    // The bus master is shared: when another user has already started it, Initialize answers Ok at
    // once.
    if (impl_->busMaster->Initialize() == ErrorType::Ok) {
        impl_->initialized = true;
        return;
    }
    // The start's error is not reported: every call answers InvalidBusManager.
    impl_->busMaster = nullptr;
    // Given back here because the destructor releases only for an initialized object; a reference
    // kept now would never be returned.
    Singleton<BusMaster>::ReleaseInstance();
}

BusManager::~BusManager()
{
    if (impl_ && impl_->initialized) {
        impl_->initialized = false;
        // Cleared first, because the release may destroy the bus master.
        impl_->busMaster = nullptr;
        Singleton<BusMaster>::ReleaseInstance();
    }
}

namespace {

// A bus master failure as a new error of the bus master's own type and text,
// with it as the cause.
Error Same(const Error& result)
{
    if (result == ErrorType::Ok) {
        return result;
    }
    return QV2_ERROR_WRAP(result);
}

// A bus master failure as a bus master failure of this unit's own text.
Error Wrap(const Error& result, const char* message)
{
    if (result == ErrorType::Ok) {
        return result;
    }
    // The text goes through "%s", so a percent sign in it is not read as a format.
    return QV2_ERROR_CAUSE(ErrorType::BusMasterFailure, result, "%s", message);
}

// The checks every member operation makes before it reaches the bus master:
// its argument (`present` false answers type 7 with `message`), then the
// object's own state. `Impl` is deduced, since the record's type is private.
template <typename Impl>
Error Precheck(const Impl* impl, bool present = true, const char* message = "")
{
    if (!present) {
        return QV2_ERROR(ErrorType::InvalidParameter, "%s", message);
    }
    // A null impl means the constructor's allocation failed; a failed start leaves an Impl with
    // initialized false. Both get the same answer.
    if (impl == nullptr || !impl->initialized) {
        return QV2_ERROR(ErrorType::InvalidBusManager, "Invalid Bus Manager object.");
    }
    return InternalError(ErrorType::Ok);
}

}  // namespace

Error BusManager::FireBusReset(MRXGuid* guid)
{
    if (Error checked = Precheck(impl_.get(), guid != nullptr, "Invalid pGuid.");
        checked != ErrorType::Ok) {
        return checked;
    }
    return Same(impl_->busMaster->FireBusReset(*guid));
}

Error BusManager::GetNumOfCameras(unsigned int* numCameras)
{
    if (Error checked = Precheck(impl_.get(), numCameras != nullptr, "Invalid pNumDevices.");
        checked != ErrorType::Ok) {
        return checked;
    }
    return Wrap(impl_->busMaster->GetNumOfCameras(numCameras),
                "Failed to get the number of cameras.");
}

// Reads the current address register of one GigE camera after another until one matches, so the
// call can take as long as those reads. Without a match the guid is reset, and the bus master's
// NotFound becomes the cause of a BusMasterFailure.
Error BusManager::GetCameraFromIPAddress(IPAddress address, MRXGuid* guid)
{
    if (Error checked = Precheck(impl_.get(), guid != nullptr, "Invalid pGuid.");
        checked != ErrorType::Ok) {
        return checked;
    }
    return Wrap(impl_->busMaster->GetCameraFromIPAddress(address, guid),
                "Failed to get the camera from the IP address.");
}

// Valid indexes run from 0 to the camera count less one. A rescan closes the gaps left by removed
// cameras and appends new ones, so an index may mean another camera afterwards.
Error BusManager::GetCameraFromIndex(unsigned int index, MRXGuid* guid)
{
    if (Error checked = Precheck(impl_.get(), guid != nullptr, "Invalid pGuid.");
        checked != ErrorType::Ok) {
        return checked;
    }
    return Wrap(impl_->busMaster->GetCameraFromIndex(index, guid),
                "Failed to get the camera from the index.");
}

Error BusManager::GetCameraFromSerialNumber(unsigned int serialNumber, MRXGuid* guid)
{
    if (Error checked = Precheck(impl_.get(), guid != nullptr, "Invalid pGuid.");
        checked != ErrorType::Ok) {
        return checked;
    }
    return Wrap(impl_->busMaster->GetCameraFromSerialNumber(serialNumber, guid),
                "Failed to get the camera from the serial number.");
}

// An index out of range leaves the output as it was, whereas GetCameraFromIndex resets its guid.
Error BusManager::GetCameraSerialNumberFromIndex(unsigned int index, unsigned int* serialNumber)
{
    if (Error checked = Precheck(impl_.get(), serialNumber != nullptr, "Invalid pSerialNumber.");
        checked != ErrorType::Ok) {
        return checked;
    }
    return Wrap(impl_->busMaster->GetCameraSerialNumberFromIndex(index, serialNumber),
                "Failed to get the serial number from the index.");
}

// A null interfaceType is refused by the bus master, and Same keeps its InvalidParameter type. An
// unknown guid sets the output to Unknown and answers NotFound.
Error BusManager::GetInterfaceTypeFromGuid(MRXGuid* guid, InterfaceType* interfaceType)
{
    if (Error checked = Precheck(impl_.get(), guid != nullptr, "Invalid pGuid.");
        checked != ErrorType::Ok) {
        return checked;
    }
    return Same(impl_->busMaster->GetInterfaceTypeFromGuid(*guid, interfaceType));
}

// Counts the separate IEEE 1394 device list, not the cameras. The bus master checks the pointer
// itself, and its error is returned unwrapped.
Error BusManager::GetNumOfDevices(unsigned int* numDevices)
{
    if (Error checked = Precheck(impl_.get()); checked != ErrorType::Ok) {
        return checked;
    }
    return impl_->busMaster->GetNumOfDevices(numDevices);
}

Error BusManager::GetDeviceFromIndex(unsigned int index, MRXGuid* guid)
{
    if (Error checked = Precheck(impl_.get()); checked != ErrorType::Ok) {
        return checked;
    }
    return impl_->busMaster->GetDeviceFromIndex(index, guid);
}

Error BusManager::ReadPhyRegister(MRXGuid guid, unsigned int page, unsigned int port,
                                  unsigned int address, unsigned int* value)
{
    if (Error checked = Precheck(impl_.get()); checked != ErrorType::Ok) {
        return checked;
    }
    return impl_->busMaster->ReadPhyRegister(guid, page, port, address, value);
}

Error BusManager::WritePhyRegister(MRXGuid guid, unsigned int page, unsigned int port,
                                   unsigned int address, unsigned int value)
{
    if (Error checked = Precheck(impl_.get()); checked != ErrorType::Ok) {
        return checked;
    }
    return impl_->busMaster->WritePhyRegister(guid, page, port, address, value);
}

Error BusManager::GetUsbLinkInfo(MRXGuid guid, unsigned int* value)
{
    if (Error checked = Precheck(impl_.get()); checked != ErrorType::Ok) {
        return checked;
    }
    return impl_->busMaster->GetUsbLinkInfo(guid, value);
}

Error BusManager::GetUsbPortStatus(MRXGuid guid, unsigned int* value)
{
    if (Error checked = Precheck(impl_.get()); checked != ErrorType::Ok) {
        return checked;
    }
    return impl_->busMaster->GetUsbPortStatus(guid, value);
}

Error BusManager::GetTopology(TopologyNode* node)
{
    if (Error checked = Precheck(impl_.get()); checked != ErrorType::Ok) {
        return checked;
    }
    return Same(impl_->busMaster->GetTopology(node));
}

// The callback runs on the bus master's delivery thread. Its registration belongs to the shared
// bus master and outlives this object while other users remain, so unregister before userData goes
// away.
Error BusManager::RegisterCallback(BusEventCallback callback, BusCallbackType type, void* userData,
                                   void** handle)
{
    if (Error checked = Precheck(impl_.get(), callback != nullptr, "Invalid busEventCallback.");
        checked != ErrorType::Ok) {
        return checked;
    }
    // Compared as unsigned, so a negative value becomes a large one and is refused by the same
    // test.
    if (static_cast<uint32_t>(type) > static_cast<uint32_t>(BusCallbackType::Removal)) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid callback type specified.");
    }
    return Wrap(impl_->busMaster->RegisterCallback(callback, type, userData, handle),
                "Failed to register callback.");
}

// Waits for a run of this callback on another thread to end, so the caller must not hold a lock
// the callback needs. A callback may unregister itself without waiting.
Error BusManager::UnregisterCallback(void* handle)
{
    if (Error checked = Precheck(impl_.get(), handle != nullptr, "Invalid callbackHandle.");
        checked != ErrorType::Ok) {
        return checked;
    }
    return Wrap(impl_->busMaster->UnregisterCallback(handle), "Failed to unregister callback.");
}

// Wakes the worker and blocks until it is idle again after a cycle for this request, or until
// kRescanWait has passed.
Error BusManager::RescanBus()
{
    if (Error checked = Precheck(impl_.get()); checked != ErrorType::Ok) {
        return checked;
    }
    // Success whether or not the cycle ended in time: the rescan was asked for.
    impl_->busMaster->RescanAndWait(kRescanWait);
    return InternalError(ErrorType::Ok);
}

Error BusManager::IsCameraControlable(MRXGuid* guid, bool* controlable)
{
    if (Error checked = Precheck(impl_.get()); checked != ErrorType::Ok) {
        return checked;
    }
    return impl_->busMaster->IsCameraControlable(guid, controlable);
}

Error BusManager::ForceIPAddressToCamera(MACAddress macAddress, IPAddress ipAddress,
                                         IPAddress subnetMask, IPAddress defaultGateway)
{
    const auto& mac = macAddress.octets;
    // The split FillCameraInfo reverses: 00:11:22:33:44:55 gives 0x0011 here and 0x22334455 in
    // macLow.
    const uint16_t macHigh = static_cast<uint16_t>(mac[0] << 8 | mac[1]);
    const uint32_t macLow =
        uint32_t{mac[2]} << 24 | uint32_t{mac[3]} << 16 | uint32_t{mac[4]} << 8 | uint32_t{mac[5]};
    const HALError status = HAL_GvcpForceIP(macHigh, macLow, PackAddress(ipAddress),
                                            PackAddress(subnetMask), PackAddress(defaultGateway));
    // Kept apart from other failures so that callers can tell a missing acknowledgement by its
    // error type.
    if (status == kHalTimeout) {
        return QV2_ERROR(ErrorType::Timeout, "Timeout waiting for ForceIP ACK.");
    }
    if (status != kHalSuccess) {
        return QV2_ERROR(ErrorType::LowLevelFailure, "Error setting IP to camera. Error: %X",
                         static_cast<unsigned>(status));
    }
    return InternalError(ErrorType::Ok);
}

Error BusManager::ForceAllIPAddressesAutomatically()
{
    HAL_GvcpForceAllIPAddresses();
    return InternalError(ErrorType::Ok);
}

Error BusManager::ForceAllIPAddressesAutomatically(unsigned int serialNumber)
{
    // Zero is also what FillCameraInfo stores for a serial text without a leading number, so it
    // cannot pick out a camera.
    if (serialNumber == 0) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Serial number cannot be NULL.");
    }
    HAL_GvcpForceIPAddressBySerial(serialNumber);
    return InternalError(ErrorType::Ok);
}

// On entry size is the capacity of cameraInfo, on success the number of records filled: with 8
// records and 3 answers it becomes 3 and the last five stay untouched. The error returns leave it
// unchanged.
Error BusManager::DiscoverGigECameras(CameraInfo* cameraInfo, unsigned int* size)
{
    if (cameraInfo == nullptr || size == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Argument cannot be NULL.");
    }
    if (*size == 0) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Array needs to be at least of size 1.");
    }
    // As many answers as the caller has records: a count no memory can hold
    // is refused here instead of throwing out of the library.
    std::unique_ptr<HALDiscoveryAck[]> answers(new (std::nothrow) HALDiscoveryAck[*size]);
    if (!answers) {
        return QV2_ERROR(ErrorType::MemoryAllocationFailed,
                         "Unable to allocate memory for %u discovery answers.", *size);
    }
    // A copy for the layer to overwrite, so that the capacity in size is still there for the clamp
    // below.
    uint32_t count = *size;
    try {
        HAL_GvcpDiscovery(answers.get(), &count);
    } catch (const std::bad_alloc&) {
        return QV2_ERROR(ErrorType::MemoryAllocationFailed, "Out of memory during discovery.");
    } catch (const std::system_error& error) {
        return QV2_ERROR(ErrorType::LowLevelFailure, "Discovery failed. Error: 0x%x.",
                         static_cast<unsigned>(error.code().value()));
    }
    // A reported count above the capacity would make the loop run past both arrays: 10 answers for
    // 8 records are cut to 8.
    count = std::min<uint32_t>(count, *size);
    *size = count;
    for (uint32_t i = 0; i < count; ++i) {
        FillCameraInfo(answers[i], &cameraInfo[i]);
    }
    return InternalError(ErrorType::Ok);
}

}  // namespace Quilvex2
