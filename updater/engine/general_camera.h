// One vocabulary for the two kinds of camera the updater reaches: cameras of
// the core library (IEEE 1394, USB, GigE) and serial-link cameras on a USB
// serial adapter. GeneralBusManager lists and finds both (core cameras
// first), GeneralCamera holds one of either kind, and every operation of this
// layer answers a GeneralError; nothing here prints or throws.
#pragma once

#include <cstdint>

#include "core/common/private.h"
#include "quilvex2/bus_callback.h"
#include "quilvex2/bus_manager.h"
#include "quilvex2/camera.h"
#include "quilvex2/camera_info.h"
#include "quilvex2/error.h"
#include "quilvex2/mrx_guid.h"
#include "updater/engine/serial_camera.h"

namespace Quilvex2::Firmware {

/// A result code in the numbering of Quilvex2::ErrorType; 0 is success.
class GeneralError {
public:
    GeneralError(int code = 0) : code_(code) {}
    GeneralError(const Error& error) : code_(static_cast<int>(error.GetType())) {}

    int Code() const { return code_; }

    bool operator==(ErrorType type) const { return code_ == static_cast<int>(type); }
    bool operator!=(ErrorType type) const { return !(*this == type); }
    bool operator==(const GeneralError& other) const { return code_ == other.code_; }
    bool operator!=(const GeneralError& other) const { return !(*this == other); }
    bool operator==(const Error& error) const { return code_ == static_cast<int>(error.GetType()); }
    bool operator!=(const Error& error) const { return !(*this == error); }

private:
    int32_t code_;
};

/// What a GeneralCamera is connected to.
enum GeneralCameraState : uint32_t {
    kGeneralNone = 0,
    kGeneralCore = 1,
    /// Serial camera connected on the first attempt with a kind-2 descriptor.
    kGeneralSerial = 2,
    /// Serial camera connected with a kind-3 descriptor, or on the second
    /// attempt with a kind-2 one.
    kGeneralSerialSecond = 3,
};

class GeneralCamera final {
public:
    GeneralCamera() = default;
    GeneralCamera(const GeneralCamera&) = delete;
    GeneralCamera& operator=(const GeneralCamera&) = delete;

    /// The kind the descriptor's word 2 names: 0, 7 without a descriptor,
    /// 4 when the connection fails (the state is then unchanged).
    GeneralError Connect(MRXGuid* descriptor);
    /// False (and state 0 from then on) once the link is gone.
    virtual bool IsConnected();
    /// State 0 whatever the result.
    GeneralError Disconnect();
    GeneralError GetSerialNumber(uint32_t* serial);
    GeneralError GetCameraInfo(CameraInfo* info);
    /// Register access of core cameras, each tried up to three times; 2 on a
    /// serial camera, 4 without a camera, the hardware untouched.
    GeneralError ReadRegister(uint32_t address, uint32_t* value);
    GeneralError WriteRegister(uint32_t address, uint32_t value, bool broadcast = false);
    GeneralError ReadRegisterBlock(uint16_t addressHigh, uint32_t addressLow, uint32_t* quadlets,
                                   uint32_t count);
    GeneralError WriteRegisterBlock(uint16_t addressHigh, uint32_t addressLow,
                                    const uint32_t* quadlets, uint32_t count);
    /// Serial cameras only (2 on a core camera).
    GeneralError EnterUpdateMode();
    /// A core camera restarts through its boot monitor's jump word.
    GeneralError Reboot();

    GeneralCameraState State() const { return state_; }

private:
    bool IsSerial() const { return state_ == kGeneralSerial || state_ == kGeneralSerialSecond; }

    GeneralCameraState state_ = kGeneralNone;
    Camera camera_;
    SerialCamera serialCamera_;
};

class GeneralBusManager {
public:
    GeneralBusManager() = default;
    GeneralBusManager(const GeneralBusManager&) = delete;
    GeneralBusManager& operator=(const GeneralBusManager&) = delete;
    ~GeneralBusManager() = default;

    /// Core cameras plus serial cameras.
    GeneralError GetNumOfCameras(uint32_t* count);
    /// Positions 0 to (core count - 1) are core cameras, the serial cameras
    /// follow; `port` (or null) is where the serial walk starts and goes on.
    GeneralError GetCameraFromIndex(uint32_t index, MRXGuid* guid, uint32_t* port);
    GeneralError GetCameraFromSerialNumber(uint32_t serial, MRXGuid* guid);
    GeneralError RescanBus();
    GeneralError RegisterCallback(BusEventCallback callback, BusCallbackType type, void* userData,
                                  void** handle);
    GeneralError UnregisterCallback(void* handle);
    /// `size` gives the room in the array and returns the count found.
    static GeneralError DiscoverGigECameras(CameraInfo* cameras, uint32_t* size);
    static GeneralError ForceAllIPAddressesAutomatically(uint32_t serial);

    SerialBusManager& Serial() { return serialManager_; }

private:
    BusManager busManager_;
    SerialBusManager serialManager_;
};

}  // namespace Quilvex2::Firmware
