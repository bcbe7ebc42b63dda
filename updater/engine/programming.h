// Programming through the boot monitor: flash blocks (keeping the running
// code out of the region being rewritten, erasing, writing so that a block
// becomes valid only at its very end, reading it back), the camera's
// configuration EEPROMs and their tweak block, the serial-number patch, and
// the repair of one known-bad first-stage boot image.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/common/private.h"
#include "updater/engine/device.h"
#include "updater/engine/engine_run.h"
#include "updater/engine/image_header.h"

namespace Quilvex2::Firmware {

/// The [lo, hi) of flash that may be erased and written while the monitor
/// runs, for a block at `address`: null, or why it cannot be told. In 64
/// bits: a chip may end at the top of the address space.
const char* exec_bank_region(pup_device* device, const ChipList& chips, uint32_t address,
                             uint32_t monitorBase, uint64_t& lo, uint64_t& hi);

/// Programs one block: moves the monitor out of the way, erases, writes and
/// verifies the body, and only then writes and verifies the head, which
/// makes the block valid. A block that is not whole, or whose sectors reach
/// beyond it or the writable region, is refused before anything is erased.
/// Every failure is fatal; a block with state 0 is left alone.
void program_target(pup_device* device, FlashTarget& target, EngineRun& run);

/// Bytes of one EEPROM channel's image, in words.
constexpr uint32_t kEepromImageWords = 8;
/// Bits 0..23 of an EEPROM image's header word.
constexpr uint32_t kEepromMagic = 0x01FECA;
/// The header word of the current format (version 32).
constexpr uint32_t kEepromHeader = 0x2001FECA;

/// One entry of option -E: 0 means not given.
struct EepromEntry {
    uint32_t features = 0;
    uint32_t serial = 0;
    uint32_t tweak6 = 0;
    uint32_t tweak7 = 0;
};
constexpr uint32_t kMaxEepromEntries = 16;

enum class EepromMode {
    None,      // no EEPROM programming
    One,       // "U": one channel
    Two,       // "M": two channels
    PerEntry,  // "O": one channel per entry, serials derived from the camera's
};

/// What option -E asks for. Entries after the last one given repeat it.
struct EepromPlan {
    EepromMode mode = EepromMode::None;
    /// "Z": the consistency checks are off.
    bool checksOff = false;
    std::array<EepromEntry, kMaxEepromEntries> entries{};
};

/// Window of EEPROM channel `channel`.
uint32_t eeprom_window(uint32_t channel);
/// Changes the EEPROM word at `address` one byte at a time (one byte per
/// write cycle) and reads it back.
void eeprom_write_word(pup_device* device, uint32_t address, uint32_t value);
/// Option -E.
void eeprom_program(pup_device* device, const EepromPlan& plan, const EngineRun& run);

/// Longest tweak block, in bytes.
constexpr uint32_t kMaxTweakBytes = 256;
/// Option -T: the tweak block of EEPROM channel 0.
void tweak_program(pup_device* device, const EngineRun& run, uint32_t version,
                   const std::vector<uint8_t>& bytes);

/// Option -p: a target that rewrites the serial number and hwinfo[0] stored
/// in the boot sector at chip 0's base (`hw0Mask`: the bits of hwinfo[0] that
/// must match).
FlashTarget hwinfo_patch(pup_device* device, const EngineRun& run, uint32_t oldSerial,
                         uint32_t oldHw0, uint32_t newSerial, uint32_t newHw0, uint32_t hw0Mask);

/// The boot-zero repair's data: a copy of the faulty image (its bytes 128 on
/// are compared with the flash) and the program that repairs it.
struct BootZeroImages {
    const uint8_t* reference = nullptr;
    size_t referenceBytes = 0;
    const uint8_t* program = nullptr;
    size_t programBytes = 0;
};
/// Replaces the configured images (a test bed's own); none restores them.
void set_bootzero_images(const BootZeroImages* images);
/// Runs the repair when chip 0 holds the faulty image.
void bootzero_repair(pup_device* device, const EngineRun& run);

}  // namespace Quilvex2::Firmware
