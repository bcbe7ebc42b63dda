// The bus master's requests on one camera or device, reached only through
// the BusManager: each finds the interface by identity and holds it while it
// works, so that a rescan removing the camera meanwhile cannot free it.
#include <memory>

#include "core/bus/bus_master.h"
#include "core/error/internal_error.h"
#include "core/hal/adapters/gige_interface.h"
#include "core/hal/adapters/hardware_interface.h"
#include "core/hal/adapters/usb_interface.h"

namespace Quilvex2 {

namespace {

constexpr char kErrorSource[] = "BusMaster";

// GigE Vision bootstrap registers of the control channel.
constexpr unsigned kControlChannelPrivilege = 0x0A00;
// The port and the IP address matter only when the privilege register is nonzero. Together they
// name the application that holds the camera, and both have to match the local side before the
// camera counts as controllable.
constexpr unsigned kPrimaryApplicationPort = 0x0A04;
constexpr unsigned kPrimaryApplicationIp = 0x0A14;

// Turns an identity into a live interface for one call. The request receives a plain reference
// that the local shared pointer keeps valid only until the request returns, so a lambda passed
// here must not store it. An identity that matches nothing ends in NotFound before the request
// runs; otherwise the request's own Error is handed back unchanged.
template <typename Request>
Error WithInterface(BusMaster& master, const MRXGuid& guid, Request request)
{
    const std::shared_ptr<HardwareInterface> hw = master.GetHwInterfaceFromGuid(guid);
    if (!hw) {
        return QV2_ERROR(ErrorType::NotFound, "Camera not found with specified guid.");
    }
    return request(*hw);
}

// Shared body of the two USB calls. They differ only in the UsbInterface member function passed as
// `query`, which is called through the pointer once the cast has shown that the interface is a USB
// one. A camera that is found but sits on another bus gives NotSupported, which a caller can tell
// apart from NotFound.
template <typename Query>
Error UsbQuery(BusMaster& master, const MRXGuid& guid, unsigned* value, Query query)
{
    return WithInterface(master, guid, [&](HardwareInterface& hw) -> Error {
        auto* usb = dynamic_cast<UsbInterface*>(&hw);
        if (usb == nullptr) {
            return QV2_ERROR(ErrorType::NotSupported, "Unsupported Hardware Interface.");
        }
        if ((usb->*query)(value) != kHalSuccess) {
            return QV2_ERROR(ErrorType::LowLevelFailure, "Unable to read card register.");
        }
        return InternalError(ErrorType::Ok);
    });
}

// Turns the layer's status into an Error for the control check. Its callers share one error text,
// so the message does not tell which of the registers failed.
Error ReadCcpRegister(GigEInterface& gige, unsigned address, unsigned* value)
{
    if (gige.ReadGVCPRegister(address, value) != kHalSuccess) {
        return QV2_ERROR(ErrorType::RegisterReadFailed, "Fail to read CCP register!");
    }
    return InternalError(ErrorType::Ok);
}

}  // namespace

Error BusMaster::FireBusReset(const MRXGuid& guid)
{
    return WithInterface(*this, guid, [](HardwareInterface& hw) -> Error {
        if (const HALError status = hw.FireBusReset(); status != kHalSuccess) {
            // The status goes through a variable argument list, where %x expects an unsigned
            // value, hence the cast.
            return QV2_ERROR(ErrorType::LowLevelFailure, "Unable to fire bus reset. Error 0x%x",
                             static_cast<unsigned>(status));
        }
        return InternalError(ErrorType::Ok);
    });
}

Error BusMaster::ReadPhyRegister(const MRXGuid& guid, unsigned page, unsigned port,
                                 unsigned address, unsigned* value)
{
    return WithInterface(*this, guid, [&](HardwareInterface& hw) -> Error {
        if (const HALError status = hw.ReadPhyRegister(page, port, address, value);
            status != kHalSuccess) {
            return QV2_ERROR(ErrorType::LowLevelFailure, "Unable to read phy register. Error 0x%x",
                             static_cast<unsigned>(status));
        }
        return InternalError(ErrorType::Ok);
    });
}

Error BusMaster::WritePhyRegister(const MRXGuid& guid, unsigned page, unsigned port,
                                  unsigned address, unsigned value)
{
    return WithInterface(*this, guid, [&](HardwareInterface& hw) -> Error {
        const HALError status = hw.WritePhyRegister(page, port, address, value);
        // Has to be tested before the general failure check below, which would otherwise report a
        // missing operation as LowLevelFailure and hide the difference from a real write error.
        if (status == kHalNotImplemented) {
            return QV2_ERROR(ErrorType::NotImplemented, "This function has not been implemented.");
        }
        if (status != kHalSuccess) {
            return QV2_ERROR(ErrorType::LowLevelFailure, "Unable to write phy register. Error 0x%x",
                             static_cast<unsigned>(status));
        }
        return InternalError(ErrorType::Ok);
    });
}

Error BusMaster::GetUsbLinkInfo(const MRXGuid& guid, unsigned* value)
{
    return UsbQuery(*this, guid, value, &UsbInterface::GetUsbLinkInfo);
}

Error BusMaster::GetUsbPortStatus(const MRXGuid& guid, unsigned* value)
{
    return UsbQuery(*this, guid, value, &UsbInterface::GetUsbPortStatus);
}

// Answers whether this application could control the camera: yes if nobody holds it, or if the
// holder's port and address are both our own. The returned Error tells only whether the question
// could be answered. A camera held by somebody else gives Ok with `*controlable` false, so callers
// must look at both.
Error BusMaster::IsCameraControlable(const MRXGuid* guid, bool* controlable)
{
    if (guid == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "MRXGuid cannot be NULL.");
    }
    if (controlable == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "The answer's address cannot be NULL.");
    }
    *controlable = false;
    const std::shared_ptr<HardwareInterface> hw = GetHwInterfaceFromGuid(*guid);
    // The lookup is done here rather than through WithInterface, so an unknown identity is not
    // reported as NotFound. It leaves `hw` empty, the cast of a null pointer yields null, and the
    // result is NotSupported, the same as for a camera on another bus.
    auto* gige = dynamic_cast<GigEInterface*>(hw.get());
    if (gige == nullptr) {
        return QV2_ERROR(ErrorType::NotSupported, "Unsupported Hardware Interface.");
    }
    unsigned privilege = 0;
    if (Error read = ReadCcpRegister(*gige, kControlChannelPrivilege, &privilege);
        read != ErrorType::Ok) {
        return read;
    }
    if (privilege == 0) {
        *controlable = true;  // nobody holds the camera
        return InternalError(ErrorType::Ok);
    }
    unsigned holderPort = 0;
    if (Error read = ReadCcpRegister(*gige, kPrimaryApplicationPort, &holderPort);
        read != ErrorType::Ok) {
        return read;
    }
    unsigned localPort = 0;
    if (gige->GetLocalPort(&localPort) != kHalSuccess) {
        return QV2_ERROR(ErrorType::RegisterReadFailed, "Fail to get local application port!");
    }
    // Different ports already prove another holder, so the answer stays false and the address is
    // never read. With holder port 50000 and local port 50001 the call ends here with Ok.
    if (holderPort != localPort) {
        return InternalError(ErrorType::Ok);
    }
    unsigned holderAddress = 0;
    if (Error read = ReadCcpRegister(*gige, kPrimaryApplicationIp, &holderAddress);
        read != ErrorType::Ok) {
        return read;
    }
    // Equal ports are not enough, because applications on two hosts can use the same port number.
    // Only a matching address as well makes the holder this application.
    unsigned localAddress = 0;
    if (gige->GetLocalIPAddress(&localAddress) != kHalSuccess) {
        return QV2_ERROR(ErrorType::RegisterReadFailed,
                         "Fail to get local application IP address!");
    }
    *controlable = holderAddress == localAddress;
    return InternalError(ErrorType::Ok);
}

}  // namespace Quilvex2
