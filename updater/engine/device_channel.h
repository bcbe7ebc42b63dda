// The links the engine reaches a camera's boot monitor by: a serial line for
// serial-link cameras, or the core C interface for cameras on the regular
// buses. The device layer (device.h) sees only this interface, so that the
// open, close, reconnect and transfer rules are written once for both.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Quilvex2::Firmware {

struct pup_device;

class DeviceChannel {
public:
    virtual ~DeviceChannel() = default;  // closes the link

    /// Bytes moved (a multiple of 4), or a negative code.
    virtual int ReadBlock(uint16_t high, uint32_t low, void* buffer, uint32_t count) = 0;
    virtual int WriteBlock(uint16_t high, uint32_t low, const void* buffer, uint32_t count) = 0;
    /// Largest aligned block the memory functions hand over in one call.
    virtual uint32_t MaxBlockBytes() const = 0;
    /// Opens the link again after a failed transfer, for `device` (whose
    /// serial number names the camera); false when this link cannot.
    virtual bool Reconnect(pup_device& device) { return false; }
    /// The serial port's descriptor, or 0 for a link without one.
    virtual int TtyFd() const { return 0; }
};

/// Opens a serial port read-write in raw mode at `baud` (both directions):
/// the descriptor, or -1.
int tty_open(const char* path, int baud);

/// The serial channel over the port at `path`, at 115200 baud; null when the
/// port cannot be opened.
std::unique_ptr<DeviceChannel> open_serial_channel(const std::string& path);

}  // namespace Quilvex2::Firmware
