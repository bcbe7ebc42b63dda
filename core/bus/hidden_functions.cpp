#include "core/bus/hidden_functions.h"

#include <array>
#include <atomic>
#include <utility>

#include "core/bus/bus_master.h"
#include "core/error/internal_error.h"
#include "core/hal/adapters/hardware_interface.h"
#include "core/hal/ieee1394/ieee1394_layer.h"
#include "core/hal/usb/usb_layer.h"
#include "quilvex2/camera_info.h"
#include "quilvex2/internal.h"

namespace Quilvex2 {
namespace HiddenFunctions {
namespace {

constexpr char kErrorSource[] = "Internal";

std::atomic<CameraInfoQuery> g_cameraInfoQuery{nullptr};

// "Success" for a layer's 0, "Failed" for anything else, reported at `line`
// of the entry that asked.
Error StatusResult(HALError status, int line)
{
    if (status == kHalSuccess) {
        return InternalError(line, kErrorSource, __DATE__, __TIME__, ErrorType::Ok, "Success");
    }
    return InternalError(line, kErrorSource, __DATE__, __TIME__, ErrorType::Failed, "Failed");
}

// The serial number of a connected camera, through the camera layer's query.
bool CameraSerialNumber(CameraBase* camera, uint32_t* serialNumber)
{
    const CameraInfoQuery query = g_cameraInfoQuery.load();
    CameraInfo info{};
    if (query == nullptr || query(camera, &info) != ErrorType::Ok) {
        return false;
    }
    *serialNumber = info.serialNumber;
    return true;
}

// The interface of the camera with this serial number, held by `found`.
bool FindBySerialNumber(BusMasterReference& master, uint32_t serialNumber,
                        std::shared_ptr<HardwareInterface>* found)
{
    return master->GetHwInterfaceFromSerialNumber(static_cast<int32_t>(serialNumber), found) ==
               ErrorType::Ok &&
           *found != nullptr;
}

// The checks, lookup and bus test of entries 3 and 4, then `query` on the
// interface: only an IEEE 1394 interface has a host adapter to ask.
// `outMissing` names the entry's out-parameter when it is null.
template <typename Query>
Error WithHostAdapter(const MRXGuid* guid, const void* out, const char* outMissing, Query query)
{
    if (guid == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid guid parameter.");
    }
    if (out == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "%s", outMissing);
    }
    BusMasterReference master;
    std::shared_ptr<HardwareInterface> hw;
    if (Error lookup = master->GetHwInterfaceFromGuid(*guid, &hw); lookup != ErrorType::Ok) {
        return lookup;
    }
    if (hw->GetInterfaceType() != InterfaceType::Ieee1394) {
        return QV2_ERROR(ErrorType::NotImplemented, "Not implemented for this type of interface.");
    }
    return query(*hw);
}

}  // namespace

void SetCameraInfoQuery(CameraInfoQuery query)
{
    g_cameraInfoQuery.store(query);
}

Error SetGigEHeartbeatForCamera(CameraBase* camera, bool enable)
{
    if (camera == nullptr) {
        return QV2_ERROR(ErrorType::Failed, "GigeCamera pointer is NULL");
    }
    uint32_t serialNumber = 0;
    if (!CameraSerialNumber(camera, &serialNumber)) {
        return QV2_ERROR(ErrorType::Failed, "GetCameraInfo() failed.");
    }
    BusMasterReference master;
    std::shared_ptr<HardwareInterface> hw;
    if (!FindBySerialNumber(master, serialNumber, &hw)) {
        return QV2_ERROR(ErrorType::Failed, "GetHwInterfaceFromSerialNumber() failed");
    }
    return StatusResult(hw->EnableHeartbeat(enable), __LINE__);
}

Error Set1394SwitchA()
{
    return StatusResult(HAL_1394SwitchA(), __LINE__);
}

Error Set1394SwitchB()
{
    return StatusResult(HAL_1394SwitchB(), __LINE__);
}

Error GetHostAdapterStats(const MRXGuid* guid, HostAdapterStats* stats)
{
    return WithHostAdapter(guid, stats, "Invalid stats parameter.", [&](HardwareInterface& hw) {
        return StatusResult(hw.GetHostAdapterStats(stats), __LINE__);
    });
}

Error GetHostCycleTime(const MRXGuid* guid, TimeStamp* time)
{
    return WithHostAdapter(guid, time, "Invalid Timestamp parameter.", [&](HardwareInterface& hw) {
        const HALError status = hw.GetHostCycleTime(time);
        if (status != kHalSuccess) {
            return Error(QV2_ERROR(ErrorType::LowLevelFailure,
                                   "Unable to get host cycle time. Error 0x%x",
                                   static_cast<unsigned>(status)));
        }
        return StatusResult(status, __LINE__);
    });
}

Error SetGigEPacketCapture(CameraBase* camera,
                           std::shared_ptr<std::vector<OriginalPacket>>* capture,
                           const std::vector<unsigned>* packetIds)
{
    uint32_t serialNumber = 0;
    if (camera == nullptr || !CameraSerialNumber(camera, &serialNumber)) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid parameter.");
    }
    BusMasterReference master;
    std::shared_ptr<HardwareInterface> hw;
    if (!FindBySerialNumber(master, serialNumber, &hw)) {
        return StatusResult(kHalFailure, __LINE__);
    }
    // The layer keeps its own copy of the reference; a null address has no
    // vector to share, so it is passed on as an empty reference.
    std::shared_ptr<std::vector<OriginalPacket>> shared =
        capture != nullptr ? *capture : std::shared_ptr<std::vector<OriginalPacket>>();
    return StatusResult(hw->SetPacketCapture(std::move(shared), packetIds), __LINE__);
}

Error SetUsb3VisionEnabled(int enable)
{
    return StatusResult(HAL_UsbSetU3VEnabled(enable), __LINE__);
}

Error SetGigEHeartbeatBySerial(unsigned serialNumber, bool enable)
{
    BusMasterReference master;
    std::shared_ptr<HardwareInterface> hw;
    if (!FindBySerialNumber(master, serialNumber, &hw)) {
        return QV2_ERROR(ErrorType::Failed, "GetHwInterfaceFromSerialNumber() failed");
    }
    // A GigE camera without a control channel calls itself IEEE 1394 here:
    // its heartbeat would keep nothing alive.
    if (hw->GetInterfaceType() != InterfaceType::GigE) {
        return QV2_ERROR(ErrorType::Failed, "Specified camera is not GigE");
    }
    return StatusResult(hw->EnableHeartbeat(enable), __LINE__);
}

Error SetAcceptUnprogrammedSerial(int accept)
{
    return StatusResult(HAL_UsbSetAcceptUnprogrammedSerial(accept), __LINE__);
}

Error SetRepairUnprogrammedSerial(bool repair)
{
    return StatusResult(HAL_UsbSetRepairUnprogrammedSerial(repair), __LINE__);
}

namespace {

// Constant data in index order: each address is fixed at load.
const std::array<void*, kEntryCount> kTable = {
    reinterpret_cast<void*>(&SetGigEHeartbeatForCamera),
    reinterpret_cast<void*>(&Set1394SwitchA),
    reinterpret_cast<void*>(&Set1394SwitchB),
    reinterpret_cast<void*>(&GetHostAdapterStats),
    reinterpret_cast<void*>(&GetHostCycleTime),
    reinterpret_cast<void*>(&SetGigEPacketCapture),
    reinterpret_cast<void*>(&SetUsb3VisionEnabled),
    reinterpret_cast<void*>(&SetGigEHeartbeatBySerial),
    reinterpret_cast<void*>(&SetAcceptUnprogrammedSerial),
    reinterpret_cast<void*>(&SetRepairUnprogrammedSerial),
};

}  // namespace
}  // namespace HiddenFunctions

void* Internal::GetInternal(unsigned key)
{
    // Unsigned, so a key below the base wraps far past the table.
    const unsigned index = key - HiddenFunctions::kKeyBase;
    return index < HiddenFunctions::kEntryCount ? HiddenFunctions::kTable[index] : nullptr;
}

}  // namespace Quilvex2
