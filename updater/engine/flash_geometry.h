// Flash chip layouts by chip identifier, and the address questions the
// firmware engine asks about the chips of one camera.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/common/private.h"

namespace Quilvex2::Firmware {

/// Processor architectures of the cameras the engine programs.
enum class Arch { Unknown, C6x, Cm1, Flm1, Rx62, Arm, St91x, Cp3278, Microblaze };

/// One bank per string; one character per erase sector of 2^(c & 31) bytes.
using FlashLayout = std::vector<std::string>;

/// The layout of chip `id`, or null for an id the engine does not know.
const FlashLayout* flash_layout(uint32_t id);
/// Total bytes of chip `id` and its bank count; 0 for an unknown id.
uint32_t flash_size(uint32_t id, uint32_t& bankCount);
/// Size of the bank holding chip offset `offset`; 0 beyond the chip.
uint32_t flash_bank(uint32_t id, uint32_t offset, uint32_t& bankStart, uint32_t& bankIndex);
/// Size of the erase sector holding `offset` (index over the whole chip); 0 beyond the chip.
uint32_t flash_sector(uint32_t id, uint32_t offset, uint32_t& sectorStart, uint32_t& sectorIndex);

/// The flash chips of one camera, as the boot monitor reports them.
class ChipList {
public:
    static constexpr uint32_t kMaxChips = 16;

    struct Chip {
        uint32_t base = 0;
        uint32_t id = 0;
    };

    Arch arch = Arch::Unknown;
    uint32_t count = 0;
    Chip chips[kMaxChips] = {};

    /// The chip id assumed when the monitor reports none, for `arch`.
    uint32_t flash_default_chip() const;
    uint32_t chip_id(uint32_t index) const;
    uint32_t chip_base(uint32_t index) const;
    uint32_t chip_size(uint32_t index) const;
    /// True when [address, address + length) lies inside chip `index`.
    bool flash_contains(uint32_t index, uint32_t address, uint32_t length) const;
    /// True when [address, address + length) lies inside one of the chips.
    bool flash_contains_any(uint32_t address, uint32_t length) const;
    /// Absolute start of the erase sector holding `address`; 0 when no chip holds it.
    uint32_t flash_find_sector(uint32_t address, uint32_t& size, uint32_t& sectorIndex) const;

private:
    const Chip& chip(uint32_t index) const;
    // Chips to try in order: the reported ones, and chip 0 when none was.
    uint32_t chipsToTry() const;
};

}  // namespace Quilvex2::Firmware
