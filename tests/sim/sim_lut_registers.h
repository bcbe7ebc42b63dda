// The look-up-table registers of the simulated camera, in either layout: the
// vendor control register with one interleaved data block, or the IIDC
// control block (inquiry, bank status, control with the active bank, bank
// offsets) with a table per bank and channel.
#pragma once

#include <cstdint>

#include "tests/sim/sim_camera.h"

namespace Quilvex2::sim {

enum class LutLayout { Vendor, Iidc };

struct LutRegisterOptions {
    LutLayout layout = LutLayout::Iidc;

    /// LUT_LO_CRTL: present, 3 channels, applied, 10-bit values, 1024 entries.
    uint32_t vendorControl = 0x80000000 | (3u << 26) | (1u << 25) | (10u << 16) | 1024;
    /// Low address of the vendor data block.
    uint32_t vendorBlockAddress = 0xF0F40000;

    /// LUT_Ctrl_Inq: present, 10 input bits, 12 output bits, 2 channels, 2 banks.
    uint32_t iidcInquiry = 0x80000000 | (10u << 19) | (12u << 14) | (2u << 8) | 2;
    /// Bank status: banks 0 and 1 readable, bank 0 writable.
    uint32_t iidcBankStatus = 0xC0008000;
    /// LUT_Ctrl as the camera starts: not applied, bank 0; bit 31 set so
    /// that a write that drops it shows.
    uint32_t iidcControl = 0x80000000;
    /// Low addresses of the control block and of bank 0's table; bank b's
    /// lies 0x10000 x b after bank 0's.
    uint32_t iidcBlockAddress = 0xF0F30000;
    uint32_t iidcTableAddress = 0xF0F80000;
};

/// Quadlets of the vendor data block the options describe.
uint32_t VendorBlockQuadlets(const LutRegisterOptions& options);

/// Defines (or redefines) the look-up-table registers on `camera`, with
/// OPT_FUNCTION_INQ saying which layout it has and every table entry 0.
void DefineLutRegisters(SimCamera& camera, const LutRegisterOptions& options = {});

}  // namespace Quilvex2::sim
