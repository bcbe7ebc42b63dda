// The engine's device layer: the one camera the engine talks to, reached
// through a DeviceChannel (a serial line, or the core C interface for the
// regular buses); register and memory access in the camera's 48-bit address
// space; and the arming of the camera's boot monitor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/common/private.h"
#include "updater/engine/device_channel.h"
#include "updater/engine/monitor_registers.h"
#include "updater/engine/progress.h"
#include "updater/engine/report.h"

namespace Quilvex2::Firmware {

/// The current device. One record at a time: opening another closes and
/// frees the one before.
struct pup_device {
    /// The open link: the serial port or the C-interface context; null while closed.
    std::unique_ptr<DeviceChannel> channel;
    /// Serial number used to reconnect (0 when not yet learned).
    uint32_t serial = 0;
    /// The channel is open.
    bool connected = false;

    /// The open serial port, or 0 for the C-interface channel or a closed device.
    int ttyFd() const { return channel ? channel->TtyFd() : 0; }
};

/// Largest block one transfer through the C interface moves: 128 bytes at
/// start; options and the camera may lower it. Process-wide.
uint32_t max_transfer_size();
void set_max_transfer_size(uint32_t bytes);

/// The path of serial port `number`: the pattern with "%u" replaced by the
/// number ("/dev/ttyUSB%u" unless set). Process-wide.
void set_serial_port_pattern(const std::string& pattern);
std::string serial_port_path(uint32_t number);

/// Opens the camera and makes it the current device: `text` containing "COM"
/// opens serial port `node` (port 0 for 63 and above); other text is the
/// camera's decimal serial number; without text the camera with index
/// `node`. Null on failure, with the reason on standard error; the device
/// is then closed.
pup_device* pup_init(uint32_t node, const char* text);
/// The current device, or null before the first pup_init.
pup_device* pup_current();
/// Closes the current device; closing again does nothing.
void pup_close();
/// Opens the current device's link again (the C-interface channel, with a
/// known serial number): true when it is open.
bool pup_reconnect();
/// Reads the camera's largest write size and lowers the maximum transfer
/// size to it. A camera that takes only 2 bytes, or whose size cannot be
/// read, cannot be served: the device is closed and false returned.
bool pup_negotiate_transfer_size();

/// Transfers through the current device: bytes moved, or -1 (also for any
/// argument that is zero, and for a count that is not a multiple of 4).
int pup_read_quad(uint16_t high, uint32_t low, uint32_t* value);
int pup_write_quad(uint16_t high, uint32_t low, uint32_t value);
int pup_read_block(uint16_t high, uint32_t low, void* buffer, uint32_t count);
int pup_write_block(uint16_t high, uint32_t low, const void* buffer, uint32_t count);
/// A quadlet write made at most once, for a register that acts on every
/// write (the jump word): a failed transfer is not healed by a second one,
/// since the write may have been taken and only its answer lost. 4 when
/// written; 0 when the transfer was made and failed (taken or not);
/// kWriteRefused when the camera answered that it refuses it; -1 when it
/// could not be made.
constexpr int kWriteRefused = -2;
int pup_write_quad_once(uint16_t high, uint32_t low, uint32_t value);
/// True when exactly 4 bytes moved.
bool pup_read_reg(uint16_t high, uint32_t low, uint32_t* value);
bool pup_write_reg(uint16_t high, uint32_t low, uint32_t value);
/// Monitor memory (address high 0xD001) at any alignment: true on success.
bool pup_read_mem(uint32_t address, void* buffer, uint32_t count);
bool pup_write_mem(uint32_t address, const void* buffer, uint32_t count);
bool pup_write_mem_quad(uint32_t address, uint32_t value);

/// Arm writes monitor_arm makes before it gives up on a monitor that keeps
/// showing its idle or a transitional state.
constexpr int kMaxArmWrites = 20;
/// Returns once the monitor whose window starts at `base` is armed; every
/// other outcome is a fatal report. `stage`, when given, advances with each
/// wait.
void monitor_arm(pup_device* device, uint32_t base, ProgressStage* stage);
/// Opens the camera with serial number `serial` and arms its monitor, whose
/// window starts at `base`: 0 armed (the device stays open), 1 when it cannot
/// be opened.
int pup_arm_monitor(uint32_t serial, uint32_t base = kMonitorBase);

}  // namespace Quilvex2::Firmware
