// The two Utilities that ask a camera's interface about its driver: they
// need the bus master to find the interface, so they live with it.
#include <memory>
#include <string>

#include "core/bus/bus_master.h"
#include "core/error/internal_error.h"
#include "core/hal/adapters/hardware_interface.h"
#include "quilvex2/utilities.h"

namespace Quilvex2 {

namespace {

constexpr char kErrorSource[] = "Utilities";

// The interface of the camera or device `guid` names, once the bus master
// has started; `master` is held while a driver query runs on it, since a
// closed interface answers nothing.
Error FindInterface(BusMasterReference& master, const MRXGuid* guid,
                    std::shared_ptr<HardwareInterface>* found)
{
    if (guid == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "pGuid cannot be equal to NULL.");
    }
    const Error started = master->Initialize();
    if (started != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::InitFailed, started,
                               "Failed to initialize Bus Manager object.");
    }
    *found = master->GetHwInterfaceFromGuid(*guid);
    if (!*found) {
        return QV2_ERROR(ErrorType::NotFound, "Camera not found with specified guid.");
    }
    return InternalError(ErrorType::Ok);
}

Error DriverAnswer(HALError status)
{
    if (status != kHalSuccess && status != kHalNotSupported) {
        return QV2_ERROR(ErrorType::LowLevelFailure,
                         "There was a problem determining driver compatibility. Error: 0x%x.",
                         static_cast<unsigned>(status));
    }
    return InternalError(ErrorType::Ok);
}

}  // namespace

Error Utilities::CheckDriver(const MRXGuid* guid)
{
    BusMasterReference master;
    std::shared_ptr<HardwareInterface> hw;
    if (Error found = FindInterface(master, guid, &hw); found != ErrorType::Ok) {
        return found;
    }
    QV2Version version{};
    if (GetLibraryVersion(&version) != ErrorType::Ok) {
        return QV2_ERROR(ErrorType::Failed, "Unable to retrieve library version.");
    }
    std::string message;
    const HALError status = hw->CheckDriverCompatibility(&version, &message);
    if (status == kHalIncompatibleDriver) {
        return QV2_ERROR(ErrorType::IncompatibleDriver, "An incompatible driver was detected. %s.",
                         message.c_str());
    }
    return DriverAnswer(status);
}

Error Utilities::GetDriverDeviceName(const MRXGuid* guid, std::string& name)
{
    BusMasterReference master;
    std::shared_ptr<HardwareInterface> hw;
    if (Error found = FindInterface(master, guid, &hw); found != ErrorType::Ok) {
        return found;
    }
    return DriverAnswer(hw->GetDriverDeviceName(name));
}

}  // namespace Quilvex2
