// Camera registers the stream engine reads besides the common IIDC ones of
// core/iidc/iidc_registers.h (offsets from the command-register base).
#pragma once

#include <cstdint>

#include "core/common/private.h"

namespace Quilvex2::stream_registers {

/// Which values the camera embeds in the first bytes of each frame: bit 31
/// on, bits 0 to 9 the values (bit 0 the cycle-time stamp).
constexpr uint32_t kFrameInfo = 0x12F8;
/// The sensor's colour tile as four characters, most significant first.
constexpr uint32_t kBayerTileMapping = 0x1040;
/// Bit 31 of ISO_EN and CAMERA_POWER, and of FRAME_INFO.
constexpr uint32_t kOn = 0x80000000;
/// In BASIC_FUNC_INQ: the camera has power control.
constexpr uint32_t kHasPowerControl = 0x8000;

}  // namespace Quilvex2::stream_registers
