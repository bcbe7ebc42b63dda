// The boot monitor's view of a camera: the two address spaces, the camera
// registers the engine reads, and the monitor's own register window.
// Constants only, so that the simulated monitor of the test bed names every
// register as the engine does.
#pragma once

#include <cstdint>

#include "core/common/private.h"

namespace Quilvex2::Firmware {

/// Address high of the control and status registers.
constexpr uint16_t kRegisterSpaceHigh = 0xFFFF;
/// Address high of the monitor's memory: flash and RAM.
constexpr uint16_t kMemorySpaceHigh = 0xD001;

/// Camera registers (address high 0xFFFF).
namespace camera_register {
/// Any successful read shows the camera is up again after a restart.
constexpr uint32_t kAlive = 0xF0000404;
/// Bits 12..15 = n: the camera takes writes of 2 << n bytes.
constexpr uint32_t kMaxWriteSize = 0xF0000408;
/// Bits 8..31 hold the maker's IEEE OUI.
constexpr uint32_t kVendorId = 0xF000040C;
constexpr uint32_t kSerialNumber = 0xF0000410;
}  // namespace camera_register

/// Where the monitor's register window starts: the usual base, and the one
/// option -O selects.
constexpr uint32_t kMonitorBase = 0xF3000000;
constexpr uint32_t kMonitorBaseAlternate = 0xFFFF0000;
/// The base of the other window: the one a camera's monitor may answer at
/// when it does not answer at `base`.
constexpr uint32_t OtherMonitorBase(uint32_t base)
{
    return base == kMonitorBase ? kMonitorBaseAlternate : kMonitorBase;
}
/// The only monitor interface version the engine speaks.
constexpr uint32_t kMonitorVersion = 0x800002;

/// Offsets in the monitor's register window.
namespace monitor_register {
constexpr uint32_t kState = 0x00;
constexpr uint32_t kMaker = 0x04;
constexpr uint32_t kVersion = 0x08;
/// Eight words of hardware description.
constexpr uint32_t kHardwareInfo = 0x20;
constexpr uint32_t kHardwareInfoWords = 8;
/// Writing an entry point starts that image; reading gives where the code runs.
constexpr uint32_t kJump = 0x60;
/// Writing a sector address starts its erase; reading gives 1 once done.
constexpr uint32_t kErase = 0x64;
constexpr uint32_t kChipId = 0x68;
/// Flash base of chip 0; bit 0 is a flag.
constexpr uint32_t kFlashBase = 0x6C;
/// Bit 0: big-endian camera. A successful read also shows that the monitor
/// can restart itself through the jump word.
constexpr uint32_t kFlags = 0x70;
constexpr uint32_t kEepromCount = 0xFF00;
/// Presence word of EEPROM channel n: kEepromPresence + kEepromPresenceStride * n.
constexpr uint32_t kEepromPresence = 0xFF10;
constexpr uint32_t kEepromPresenceStride = 16;
/// Bytes the register window spans before the EEPROM windows.
constexpr uint32_t kWindowBytes = 0x10000;
}  // namespace monitor_register

/// Window of EEPROM channel n: kEepromWindows + kEepromWindowStride * n,
/// whichever base the register window has.
constexpr uint32_t kEepromWindows = 0xF3010000;
constexpr uint32_t kEepromWindowStride = 0x10000;

/// The jump word of the usual monitor base: writing it makes the monitor
/// leave, so its reply may never come.
constexpr uint32_t kDefaultJumpWord = kMonitorBase + monitor_register::kJump;
/// The same at the other base.
constexpr uint32_t kAlternateJumpWord = kMonitorBaseAlternate + monitor_register::kJump;

/// Whether `low` (address high 0xFFFF) is the jump word of a monitor at
/// either base.
constexpr bool IsJumpWord(uint32_t low)
{
    return low == kDefaultJumpWord || low == kAlternateJumpWord;
}

}  // namespace Quilvex2::Firmware
