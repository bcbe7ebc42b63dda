// Cameras on a USB serial adapter: in camera-command mode their firmware
// answers short text commands ("did", "dvn", ...); when only their boot
// monitor runs, it answers the monitor's "R"/"W" line protocol. A
// SerialCamera is one such camera; SerialBusManager finds them by probing
// the serial ports the port path setting names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/common/private.h"
#include "quilvex2/camera_info.h"
#include "quilvex2/mrx_guid.h"
#include "updater/engine/serial_port.h"

namespace Quilvex2::Firmware {

/// The words of an MRXGuid used as a serial-link camera's descriptor.
namespace serial_descriptor {
constexpr int kPort = 0;
constexpr int kSerial = 1;
constexpr int kKind = 2;
constexpr int kBaud = 3;
/// The two kinds that mark a serial descriptor; any other is a core camera.
constexpr uint32_t kKindSerial = 2;
constexpr uint32_t kKindSerialSecond = 3;
/// Serial ports probed: 0 to kPortCount - 1.
constexpr uint32_t kPortCount = 64;
}  // namespace serial_descriptor

/// True when the descriptor's kind word names a serial-link camera.
bool IsSerialDescriptor(const MRXGuid& descriptor);

/// Copies a camera's answer into a camera-information text: at most 511
/// characters, always terminated.
void CopyCameraText(char (&field)[512], const char* text);

class SerialCamera {
public:
    static constexpr uint32_t kCommandBaud = 9600;
    static constexpr uint32_t kMonitorBaud = 115200;
    /// Bytes of a reply buffer.
    static constexpr size_t kReplyBytes = 512;

    SerialCamera();
    ~SerialCamera();
    SerialCamera(const SerialCamera&) = delete;
    SerialCamera& operator=(const SerialCamera&) = delete;

    /// Opens the port the descriptor names and identifies the camera, first
    /// in camera-command mode, then as a boot monitor: 0, 7 without a
    /// descriptor, 5 when no such camera answers (the port is released).
    int Connect(MRXGuid* descriptor);
    /// 0 in command mode, 28 in monitor mode (model "TPH-", build time
    /// "Unknown") or when a command fails, 4 without a port.
    int GetCameraInfo(CameraInfo* info);
    /// Switches the camera into its boot monitor: 0, or 29.
    int EnterUpdateMode();
    /// Restarts the camera's firmware: 0, 29, or 2 in monitor mode.
    int Reboot();
    bool IsConnected() const { return serialPort_ != nullptr; }
    int GetSerialNumber(uint32_t* serial) const;
    bool IsInMonitorMode() const { return monitorMode_; }
    /// Releases the port, restoring its settings: 0.
    int Disconnect();

private:
    bool SendLine(const char* text, size_t length);
    bool ReadLine(char* reply, size_t size);
    bool SendCommand(const char* command, char* reply, size_t size);
    bool ConnectInCommandMode(MRXGuid* descriptor);
    bool ConnectInMonitorMode(MRXGuid* descriptor);
    bool MonitorRead(uint32_t address, char* reply, size_t size);

    uint32_t port_ = 0;
    uint32_t serial_ = 0;
    uint32_t baud_ = 0;
    std::unique_ptr<SerialPortLinux> serialPort_;
    bool monitorMode_ = true;
};

class SerialBusManager {
public:
    static constexpr uint32_t kNoSkip = 9999;

    /// Connects a temporary camera of the descriptor's kind at `port`: true
    /// with the descriptor filled in; false with it cleared.
    bool ProbePort(uint32_t port, MRXGuid* descriptor);
    /// Successful probes over every port, kind 2 then kind 3.
    int GetNumOfCameras(uint32_t* count);
    int GetCameraFromSerialNumber(uint32_t serial, MRXGuid* descriptor);
    /// With `nextPort`, the first camera from that port on (the port after
    /// it written back); without, the index-th camera found: 0, or 12.
    int GetCameraFromIndex(uint32_t index, MRXGuid* descriptor, uint32_t* nextPort);
    int GetCameraSerialNumberFromIndex(uint32_t index, uint32_t* serial);

    /// The port the probes pass over (kNoSkip: none).
    uint32_t skipPort = kNoSkip;
};

}  // namespace Quilvex2::Firmware
