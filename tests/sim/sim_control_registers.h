// Trigger, strobe, general-purpose pin and memory-channel registers of the
// simulated camera, defined on a SimCamera by the tests that need them, with
// the read-only, reserved and self-clearing bits a camera has and pins whose
// direction cannot change.
#pragma once

#include <array>
#include <cstdint>

#include "tests/sim/sim_camera.h"

namespace Quilvex2::sim {

struct ControlRegisterOptions {
    /// TRIGGER_INQ: present, read-out, on/off, polarity, value readable,
    /// sources 0-3, software trigger, modes 0-5 and 14-15.
    uint32_t triggerInquiry = 0x8FF1FC03;
    /// TRIGGER_MODE as the camera starts: present, with bits a writer must
    /// keep (30-26, 20, 15-12) set so that a write that drops them shows.
    uint32_t triggerMode = 0x80000000 | 0x14000000 | 0x00100000 | 0x0000A000;
    /// PIO_DIRECTION as the camera starts: pin n is bit 31 - n, 1 = output.
    uint32_t pioDirection = 0xF0000000;
    /// Pins whose direction a write cannot change (optoisolated pins).
    uint32_t fixedPins = 0;

    /// OPT_FUNCTION_INQ: bit 28 says the camera has strobe outputs.
    uint32_t optionalFunctionInquiry = 0x10000000;
    /// Quadlet offset of the strobe block from the register space base: by
    /// default inside the command block a GigE camera serves over GVCP.
    uint32_t strobeBlockQuadlets = (0xF0F01300u - 0xF0000000u) / 4;
    /// Strobe control inquiry: output n exists when bit 31 - n is set.
    uint32_t strobeControlInquiry = 0xF0000000;
    /// Per output: present, read-out, on/off, polarity, minimum 0, maximum 0xFFF.
    std::array<uint32_t, 4> strobeInquiry{0x8E000FFF, 0x8E000FFF, 0x8E000FFF, 0x8E000FFF};
    /// Per output: present and off; bits 30-26 set so that a write that drops
    /// them shows.
    std::array<uint32_t, 4> strobeControl{0x84000000, 0x84000000, 0x84000000, 0x84000000};

    /// Memory channels the camera offers (BASIC_FUNC_INQ bits 3-0).
    uint32_t memoryChannels = 2;
    /// Reads of MEMORY_SAVE that still see the save running (0: done before
    /// the first read).
    uint32_t memorySaveReads = 1;
    /// Bits of MEMORY_SAVE the camera sets when a save starts and never
    /// clears (a camera that reports an odd state besides the save bit).
    uint32_t memorySaveStuckBits = 0;
};

/// The strobe block's start as the camera's 48-bit address.
uint64_t StrobeBlockAddress(const ControlRegisterOptions& options);

/// Defines (or redefines) the registers on `camera`.
void DefineControlRegisters(SimCamera& camera, const ControlRegisterOptions& options = {});

}  // namespace Quilvex2::sim
