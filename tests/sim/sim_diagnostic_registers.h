// Diagnostic registers of the simulated camera: the embedded-image-information
// switches (FRAME_INFO, whose writable bits are the items the camera can
// embed), the transmit failure count, two raw values and the voltage and
// current arrays described by their inquiry pairs (IEEE 754 singles).
#pragma once

#include <cstdint>
#include <vector>

#include "tests/sim/sim_camera.h"

namespace Quilvex2::sim {

/// Command-register offsets.
constexpr uint32_t kFrameInfoRegister = 0x12F8;
constexpr uint32_t kXmitFailureRegister = 0x12FC;
constexpr uint32_t kRaw12E0Register = 0x12E0;
constexpr uint32_t kRaw12E4Register = 0x12E4;
constexpr uint32_t kVoltageLoInquiry = 0x1A50;
constexpr uint32_t kVoltageHiInquiry = 0x1A54;
constexpr uint32_t kCurrentLoInquiry = 0x1A58;
constexpr uint32_t kCurrentHiInquiry = 0x1A5C;

struct DiagnosticRegisterOptions {
    /// FRAME_INFO's switches as the camera starts; bit 31 always reads set.
    uint32_t frameInfo = 0;
    /// Items the camera can embed (bits 0-9); a write changes only these.
    uint32_t embeddable = 0x0FF;
    uint32_t transmitFailures = 7;
    uint32_t raw12E0 = 0x12E01234;
    uint32_t raw12E4 = 0x12E45678;
    /// The arrays and where their values lie (command-register offsets);
    /// empty: the array's LO_INQ says it does not exist.
    std::vector<float> voltages{3.3F, 5.0F, 12.0F};
    uint32_t voltageOffset = 0x1B00;
    std::vector<float> currents{0.25F, 0.5F};
    uint32_t currentOffset = 0x1B40;
};

/// Defines (or redefines) the registers on `camera`.
void DefineDiagnosticRegisters(SimCamera& camera, const DiagnosticRegisterOptions& options = {});

}  // namespace Quilvex2::sim
