/*
 * Routes camera and bus calls to one of two backends, the core library or the serial link, and
 * folds their answers into one result code. A successful Connect records in state_ which backend
 * holds the camera; the later camera calls branch on that value, so before Connect those that
 * return a result answer kNotConnected. Register traffic goes to core cameras alone and is
 * repeated on failure. On the bus side, lookups ask the core library first and turn to the serial
 * manager afterwards, which puts core cameras first in the index order.
 */
#include "updater/engine/general_camera.h"

namespace Quilvex2::Firmware {
namespace {

// Counts the first call too: a failing access is made three times, not four.
constexpr int kRegisterAttempts = 3;
// The boot monitor's jump word: a zero written there restarts the camera.
constexpr uint16_t kJumpWordHigh = 0xFFFF;
constexpr uint32_t kJumpWordLow = 0xF3000060;

const GeneralError kNotImplemented(static_cast<int>(ErrorType::NotImplemented));
const GeneralError kNotConnected(static_cast<int>(ErrorType::NotConnected));
const GeneralError kInvalidParameter(static_cast<int>(ErrorType::InvalidParameter));
const GeneralError kNotFound(12);

// Up to three calls in a row, no pause between; the last call's type.
template <typename Call> GeneralError WithRetries(Call call)
{
    // The loop runs at least once, so this initial value is never what a caller sees. Two failures
    // followed by a success count as success.
    Error error;
    for (int attempt = 0; attempt < kRegisterAttempts; ++attempt) {
        error = call();
        if (error.GetType() == ErrorType::Ok) {
            break;
        }
    }
    return error;
}

}  // namespace

GeneralError GeneralCamera::Connect(MRXGuid* descriptor)
{
    if (descriptor == nullptr) {
        return kInvalidParameter;
    }
    switch (descriptor->value[serial_descriptor::kKind]) {
    case serial_descriptor::kKindSerial:
        if (serialCamera_.Connect(descriptor) == 0) {
            state_ = kGeneralSerial;
            return 0;
        }
        // A second, identical attempt follows at once. Success here is recorded as
        // kGeneralSerialSecond, so State() shows that the first attempt failed; IsSerial accepts
        // both values, so later calls treat them alike.
        if (serialCamera_.Connect(descriptor) == 0) {
            state_ = kGeneralSerialSecond;
            return 0;
        }
        return kNotConnected;
    case serial_descriptor::kKindSerialSecond:
        if (serialCamera_.Connect(descriptor) == 0) {
            state_ = kGeneralSerialSecond;
            return 0;
        }
        return kNotConnected;
    default:
        // The core error's own type is not passed on.
        if (camera_.Connect(descriptor).GetType() != ErrorType::Ok) {
            return kNotConnected;
        }
        state_ = kGeneralCore;
        return 0;
    }
}

bool GeneralCamera::IsConnected()
{
    bool connected = false;
    if (state_ == kGeneralCore) {
        connected = camera_.IsConnected();
    } else if (IsSerial()) {
        connected = serialCamera_.IsConnected();
    }
    // A lost link clears the state, so this query changes the object: register calls made after it
    // get kNotConnected without reaching the hardware until Connect succeeds again.
    if (!connected) {
        state_ = kGeneralNone;
    }
    return connected;
}

GeneralError GeneralCamera::Disconnect()
{
    // Stays in place when no camera is held, so a second Disconnect in a row answers
    // kNotConnected.
    GeneralError result = kNotConnected;
    if (state_ == kGeneralCore) {
        result = camera_.Disconnect();
    } else if (IsSerial()) {
        result = serialCamera_.Disconnect();
    }
    // Must come after the branches above, which need the old state to pick the backend.
    state_ = kGeneralNone;
    return result;
}

GeneralError GeneralCamera::GetSerialNumber(uint32_t* serial)
{
    if (state_ == kGeneralCore) {
        if (serial == nullptr) {
            return kInvalidParameter;
        }
        // The number is taken out of the full info record, and *serial is left untouched when that
        // record cannot be read.
        CameraInfo info;
        const Error error = camera_.GetCameraInfo(&info);
        if (error.GetType() == ErrorType::Ok) {
            *serial = info.serialNumber;
        }
        return error;
    }
    if (IsSerial()) {
        return serialCamera_.GetSerialNumber(serial);
    }
    return kNotConnected;
}

GeneralError GeneralCamera::GetCameraInfo(CameraInfo* info)
{
    if (state_ == kGeneralCore) {
        return camera_.GetCameraInfo(info);
    }
    if (IsSerial()) {
        return serialCamera_.GetCameraInfo(info);
    }
    return kNotConnected;
}

GeneralError GeneralCamera::ReadRegister(uint32_t address, uint32_t* value)
{
    if (state_ != kGeneralCore) {
        return IsSerial() ? kNotImplemented : kNotConnected;
    }
    // The lambda's references stay valid because WithRetries is done with it before returning. The
    // library's Error then converts to a GeneralError, which keeps only its type.
    return WithRetries([&] { return camera_.ReadRegister(address, value); });
}

GeneralError GeneralCamera::WriteRegister(uint32_t address, uint32_t value, bool broadcast)
{
    if (state_ != kGeneralCore) {
        return IsSerial() ? kNotImplemented : kNotConnected;
    }
    // A write reported as failed is sent again, so a register may see the same value up to three
    // times. This matters where a write triggers an action.
    return WithRetries([&] { return camera_.WriteRegister(address, value, broadcast); });
}

GeneralError GeneralCamera::ReadRegisterBlock(uint16_t addressHigh, uint32_t addressLow,
                                              uint32_t* quadlets, uint32_t count)
{
    if (state_ != kGeneralCore) {
        return IsSerial() ? kNotImplemented : kNotConnected;
    }
    return WithRetries(
        [&] { return camera_.ReadRegisterBlock(addressHigh, addressLow, quadlets, count); });
}

GeneralError GeneralCamera::WriteRegisterBlock(uint16_t addressHigh, uint32_t addressLow,
                                               const uint32_t* quadlets, uint32_t count)
{
    if (state_ != kGeneralCore) {
        return IsSerial() ? kNotImplemented : kNotConnected;
    }
    // A retry repeats the whole block from its first quadlet, not from the point of failure.
    return WithRetries(
        [&] { return camera_.WriteRegisterBlock(addressHigh, addressLow, quadlets, count); });
}

GeneralError GeneralCamera::EnterUpdateMode()
{
    if (state_ == kGeneralCore) {
        // The engine puts core cameras into their boot monitor itself.
        return kNotImplemented;
    }
    if (IsSerial()) {
        return serialCamera_.EnterUpdateMode();
    }
    return kNotConnected;
}

GeneralError GeneralCamera::Reboot()
{
    if (state_ == kGeneralCore) {
        const uint32_t zero = 0;
        // Going through WriteRegisterBlock gives the restart the same three attempts. state_ is
        // not changed here; IsConnected or Disconnect clears it later.
        return WriteRegisterBlock(kJumpWordHigh, kJumpWordLow, &zero, 1);
    }
    if (IsSerial()) {
        return serialCamera_.Reboot();
    }
    return kNotConnected;
}

GeneralError GeneralBusManager::GetNumOfCameras(uint32_t* count)
{
    if (count == nullptr) {
        return kInvalidParameter;
    }
    // Both counts go into locals first, so *count is written only when both managers have
    // answered. With 2 core cameras and 1 serial camera it becomes 3.
    unsigned int core = 0;
    const Error error = busManager_.GetNumOfCameras(&core);
    if (error.GetType() != ErrorType::Ok) {
        return error;
    }
    uint32_t serial = 0;
    const int result = serialManager_.GetNumOfCameras(&serial);
    if (result != 0) {
        return result;
    }
    *count = core + serial;
    return 0;
}

GeneralError GeneralBusManager::GetCameraFromIndex(uint32_t index, MRXGuid* guid, uint32_t* port)
{
    if (guid == nullptr) {
        return kInvalidParameter;
    }
    unsigned int core = 0;
    // Unlike in GetNumOfCameras, a failed count is not returned: core becomes 0 and the index may
    // still find a serial camera.
    if (busManager_.GetNumOfCameras(&core).GetType() != ErrorType::Ok) {
        core = 0;
    }
    unsigned int serial = 0;
    // The guid is reached in two steps, from index to serial number and from serial number to
    // guid. If either fails, the range check below decides whether the serial manager gets a turn.
    if (busManager_.GetCameraSerialNumberFromIndex(index, &serial).GetType() == ErrorType::Ok &&
        busManager_.GetCameraFromSerialNumber(serial, guid).GetType() == ErrorType::Ok) {
        return 0;
    }
    // Past the core cameras the index counts serial cameras.
    if (index < core) {
        // A core position whose lookup failed has to stop here, because index - core would wrap to
        // a huge unsigned position.
        return kNotFound;
    }
    // With 2 core cameras, index 2 becomes serial position 0 and index 3 position 1. The serial
    // manager's own error code is replaced by kNotFound.
    return serialManager_.GetCameraFromIndex(index - core, guid, port) == 0 ? GeneralError(0)
                                                                            : kNotFound;
}

GeneralError GeneralBusManager::GetCameraFromSerialNumber(uint32_t serial, MRXGuid* guid)
{
    if (guid == nullptr) {
        return kInvalidParameter;
    }
    // The core library wins if both managers know the number. Its error is dropped, since the
    // serial manager is asked next.
    if (busManager_.GetCameraFromSerialNumber(serial, guid).GetType() == ErrorType::Ok) {
        return 0;
    }
    return serialManager_.GetCameraFromSerialNumber(serial, guid) == 0 ? GeneralError(0)
                                                                       : kNotFound;
}

GeneralError GeneralBusManager::RescanBus()
{
    return busManager_.RescanBus();
}

GeneralError GeneralBusManager::RegisterCallback(BusEventCallback callback, BusCallbackType type,
                                                 void* userData, void** handle)
{
    return busManager_.RegisterCallback(callback, type, userData, handle);
}

GeneralError GeneralBusManager::UnregisterCallback(void* handle)
{
    return busManager_.UnregisterCallback(handle);
}

GeneralError GeneralBusManager::DiscoverGigECameras(CameraInfo* cameras, uint32_t* size)
{
    if (size == nullptr) {
        return kInvalidParameter;
    }
    // A local of the library's parameter type carries the size in and out. It is copied back after
    // a failure as well, so *size may change even when the result is not 0.
    unsigned int room = *size;
    const Error error = BusManager::DiscoverGigECameras(cameras, &room);
    *size = room;
    return error;
}

GeneralError GeneralBusManager::ForceAllIPAddressesAutomatically(uint32_t serial)
{
    return BusManager::ForceAllIPAddressesAutomatically(serial);
}

}  // namespace Quilvex2::Firmware
