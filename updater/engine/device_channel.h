// The links the engine reaches a camera's boot monitor by: a serial line for
// serial-link cameras, or the core C interface for cameras on the regular
// buses. The device layer (device.h) sees only this interface, so that the
// open, close, reconnect and transfer rules are written once for both.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/common/private.h"

namespace Quilvex2::Firmware {

struct pup_device;

class DeviceChannel {
public:
    virtual ~DeviceChannel() = default;  // closes the link

    /// Bytes moved (a multiple of 4), or a negative code.
    virtual int ReadBlock(uint16_t high, uint32_t low, void* buffer, uint32_t count) = 0;
    virtual int WriteBlock(uint16_t high, uint32_t low, const void* buffer, uint32_t count) = 0;
    /// Whether the negative `code` of a transfer is the camera's answer that
    /// it refuses the access, rather than a transfer lost on the way; false
    /// for a link that cannot tell.
    virtual bool Refuses(int code) const { return false; }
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

/// Opens the link to a camera on the regular buses: the one with serial
/// number `serial`, or with index `node` when `serial` is 0, storing its
/// serial number in `device`. Null on failure, with the reason on standard
/// error.
///
/// The build's own link: the core C interface (USB3 Vision support switched
/// off first, so USB cameras answer through their vendor requests). A failed
/// transfer reopens it with up to six new connections, 100 ms apart.
std::unique_ptr<DeviceChannel> open_c_interface_channel(pup_device& device, uint32_t node,
                                                        uint32_t serial);

/// An opener of links to cameras on the regular buses, as
/// open_c_interface_channel.
using BusChannelOpener = std::function<std::unique_ptr<DeviceChannel>(
    pup_device& device, uint32_t node, uint32_t serial)>;
/// Puts `opener` in the place of the build's own bus link for every later
/// pup_init; an empty one gives the place back. For test beds that reach
/// their simulated cameras another way.
void set_bus_channel_opener(BusChannelOpener opener);

}  // namespace Quilvex2::Firmware
