// The camera's standard features as registers of a SimCamera: for every
// feature of the property table an inquiry register, a control register with
// its read-only presence and reserved bits and a self-clearing one-push bit,
// an absolute-value offset register and, where the camera offers one, a block
// of absolute minimum, maximum and value (IEEE 754 singles).
#pragma once

#include <cstdint>

#include "tests/sim/sim_camera.h"

namespace Quilvex2::sim {

/// What the features look like after DefineFeatureRegisters: every feature is
/// present with absolute values and manual, automatic, on/off, one-push and
/// read-out support, limits kFeatureMinimum..kFeatureMaximum, value
/// kFeatureValue and absolute block kAbsoluteMinimum, kAbsoluteMaximum,
/// kAbsoluteValue, except the features named below.
constexpr uint32_t kFeatureMinimum = 0x010;
constexpr uint32_t kFeatureMaximum = 0xFF0;
constexpr uint32_t kFeatureValue = 0x123;
constexpr float kAbsoluteMinimum = 1.5F;
constexpr float kAbsoluteMaximum = 250.25F;
constexpr float kAbsoluteValue = 12.5F;
/// Bits 23-12 of the trigger-mode control register as the camera starts:
/// source 2 (bits 23-21), mode 3 (bits 19-16).
constexpr uint32_t kTriggerModeSourceAndMode = (2u << 21) | (3u << 16);

/// Register index (offset from 0x500 or 0x800, divided by 4) of the features
/// that differ: sharpness has no absolute values; hue claims them but its
/// offset register reads 0; tilt is not present.
constexpr uint32_t kFeatureWithoutAbsolute = 2;
constexpr uint32_t kFeatureWithoutAbsoluteBlock = 4;
constexpr uint32_t kFeatureNotPresent = 34;

/// Where a feature's absolute block lies (48-bit address): outside the
/// command block, so that a GigE camera serves it by the maker's register
/// protocol while the control registers go over GVCP.
uint64_t AbsoluteBlockAddress(uint32_t featureIndex);

/// Defines (or redefines) the feature registers on `camera`.
void DefineFeatureRegisters(SimCamera& camera);

}  // namespace Quilvex2::sim
