// The image modes of the simulated camera: the fixed video modes of Formats
// 0 to 2 with their frame-rate inquiries, and the register block of each
// Format 7 mode (maxima, units, region, colour coding, packet sizes and the
// settings-bit handshake with the camera's own check of the unit rules).
// Frames follow the mode the registers select.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>

#include "tests/sim/frame_source.h"
#include "tests/sim/sim_camera.h"

namespace Quilvex2::sim {

/// Colour coding IDs of a Format 7 mode (bit 31 - ID of the coding inquiry).
constexpr uint32_t kCodingMono8 = 0;
constexpr uint32_t kCodingYuv422 = 2;
constexpr uint32_t kCodingRgb8 = 4;
constexpr uint32_t kCodingMono16 = 5;
constexpr uint32_t kCodingRaw8 = 9;
constexpr uint32_t kCodingMono12 = 11;

/// One Format 7 mode. The region starts as the whole sensor in the first
/// coding offered, with the recommended packet size in use.
struct Format7ModeOptions {
    uint32_t maxWidth = 1280;
    uint32_t maxHeight = 960;
    uint32_t widthStep = 8;
    uint32_t heightStep = 2;
    uint32_t leftStep = 4;
    uint32_t topStep = 2;
    uint32_t codings = (0x80000000u >> kCodingMono8) | (0x80000000u >> kCodingYuv422) |
                       (0x80000000u >> kCodingRgb8) | (0x80000000u >> kCodingMono16) |
                       (0x80000000u >> kCodingRaw8) | (0x80000000u >> kCodingMono12);
    uint32_t vendorCodings = 0x00000001;
    uint32_t packetUnit = 4;
    uint32_t maxPacketSize = 4096;
    uint32_t recommendedPacketSize = 2048;
};

struct VideoModeRegisterOptions {
    /// V_FORMAT_INQ: Formats 0, 1, 2 and 7.
    uint32_t formats = 0xE1000000;
    /// V_MODE_INQ of Formats 0, 1 and 2: every mode.
    std::array<uint32_t, 3> fixedModes{0xFE000000, 0xFF000000, 0xFF000000};
    /// V_RATE_INQ of every fixed mode: 3.75 to 60 frames per second.
    uint32_t rates = 0x7C000000;
    /// The Format 7 modes (V_MODE_INQ_7 follows from them).
    std::map<uint32_t, Format7ModeOptions> format7Modes{
        {0, {}},
        {1, {640, 480, 16, 16, 16, 16}},
        {9, {2048, 1536, 32, 4, 8, 4}},
    };
    /// Low address of mode 0's block; mode n's lies 0x100 x n further.
    uint32_t format7BlockAddress = 0xF0F08000;
    /// Bit 31 of the setting bit register: the camera checks the settings.
    bool errorChecking = true;
    /// Reads of the setting bit register until the settings bit clears
    /// (a large value: it never does).
    uint32_t settingsReads = 1;
};

/// The 48-bit address of a Format 7 mode's block.
uint64_t Format7BlockAddress(const VideoModeRegisterOptions& options, uint32_t mode);

/// Defines (or redefines) the video-mode registers on `camera`; the current
/// format, mode and rate keep their values.
void DefineVideoModeRegisters(SimCamera& camera, const VideoModeRegisterOptions& options = {});

/// The mode a current-mode register value selects in `format`: bits 31-29,
/// and in Format 7 bits 25-24 as the mode's bits 4-3 (modes 8 to 31).
uint32_t SelectedMode(uint32_t format, uint32_t currentVideoMode);

/// The frame of a fixed mode (Formats 0 to 2), or nullopt for a mode no
/// format has.
std::optional<FrameFormat> FixedModeFrameFormat(uint32_t format, uint32_t mode);

/// The frame format the camera's current format and mode select: for Format
/// 7 the region size and colour coding of the mode's block.
FrameFormat VideoModeFrameFormat(const SimCamera& camera);

}  // namespace Quilvex2::sim
