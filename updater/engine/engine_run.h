// What one engine run knows while it programs a camera: the camera's chips
// and hardware description, the monitor it talks to, the run's switches and
// its progress. fw_main makes one per run; the programming steps share it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/common/private.h"
#include "quilvex2/interface_type.h"
#include "updater/engine/flash_geometry.h"
#include "updater/engine/monitor_registers.h"
#include "updater/engine/package.h"
#include "updater/engine/progress.h"
#include "updater/engine/restart.h"

namespace Quilvex2::Firmware {

/// Bits of the run flags (option -@).
namespace run_flag {
/// Print the timestamp of the block the flash holds, in the check pass.
constexpr uint32_t kPrintTimestamp = 1u << 1;
/// Read each erased sector back.
constexpr uint32_t kVerifyErase = 1u << 2;
/// Write a piece again when its verification fails.
constexpr uint32_t kRewriteOnMismatch = 1u << 3;
/// Leave sectors that are already blank alone.
constexpr uint32_t kSkipBlank = 1u << 4;
}  // namespace run_flag

/// The boot images a camera starts when no other is named.
constexpr uint32_t kDefaultBootPair[2] = {0x4000, 0xF0000};

/// The serial-number patch of option -p: stored serial and hwinfo[0] to find,
/// and what they become.
struct SerialPatch {
    std::string text;
    uint32_t oldSerial = 0;
    uint32_t oldHw0 = 0;
    uint32_t newSerial = 0;
    uint32_t newHw0 = 0;
    /// False for the serial-only form: hwinfo[0] stays the camera's own.
    bool withHwinfo = false;
};

struct EngineRun {
    std::string programName = "fw";
    /// The camera's flash chips; its architecture is chips.arch.
    ChipList chips;
    HardwareInfo hw;
    /// HardwareInfo came from option -S, not from the camera.
    bool hwinfoGiven = false;
    /// The two boot images the monitor may run from.
    uint32_t bootPair[2] = {kDefaultBootPair[0], kDefaultBootPair[1]};
    uint32_t monitorBase = kMonitorBase;
    uint32_t runFlags = 0;
    /// Zero a sector before erasing it.
    bool preZero = true;
    bool verbose = false;
    /// Program blocks whatever the flash holds; EEPROM checks off.
    bool force = false;
    std::optional<SerialPatch> patch;
    InterfaceType interfaceKind = InterfaceType::Unknown;
    /// Set for GigE cameras: their restarts rediscover them.
    RediscoveryRecord* rediscovery = nullptr;
    Progress progress;
};

}  // namespace Quilvex2::Firmware
