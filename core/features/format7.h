// The scalable Format 7 modes of an IIDC camera: what a mode can do, the
// current region and packet size, a trial of settings that leaves the camera
// as it was, and applying settings with a packet size in bytes or as a
// percentage of the maximum. The camera takes each change of region, coding
// or packet size through its settings-bit handshake.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/common/private.h"
#include "core/features/io_base.h"
#include "quilvex2/error.h"
#include "quilvex2/image.h"
#include "quilvex2/video_mode.h"

namespace Quilvex2 {

class Format7 : public IOBase {
public:
    /// Reads of the setting bit register, 1 ms apart, before the settings bit
    /// counts as stuck.
    static constexpr uint32_t kSettingsBitPolls = 500;

    /// `info->mode` is the mode asked about; a camera without it is
    /// `*supported` false and success.
    Error GetFormat7Info(Format7Info* info, bool* supported);
    Error GetFormat7Configuration(Format7ImageSettings* settings, uint32_t* packetSize,
                                  float* percentage);
    /// Tries the settings and puts back the camera's mode, region, packet
    /// size and stream enable; the stream stops for the trial.
    Error ValidateFormat7Settings(const Format7ImageSettings* settings, bool* valid,
                                  Format7PacketInfo* packetInfo);
    /// A packet size of 0 takes the camera's recommended size.
    Error SetFormat7Configuration(const Format7ImageSettings* settings, uint32_t packetSize);
    /// The packet size as a percentage of the maximum, rounded to the packet unit.
    Error SetFormat7Configuration(const Format7ImageSettings* settings, float percentage);

    static Error GetBitsPerPixel(PixelFormat format, uint32_t* bits);
    static PixelFormat ColorCodingIdToPixelFormat(uint32_t id);
    /// 0 (mono 8) for a format with no coding ID.
    static uint32_t PixelFormatToColorCodingId(PixelFormat format);
    /// A mode (0 to 31) as CUR_V_MODE holds it, and back.
    static uint32_t EncodeMode(uint32_t mode);
    static uint32_t DecodeMode(uint32_t currentVideoMode);
    /// The packet size for `percentage` of `maxPacketSize`: a multiple of
    /// `packetUnit` no larger than the maximum (at least one unit).
    static Error PacketSizeFromPercentage(float percentage, uint32_t maxPacketSize,
                                          uint32_t packetUnit, uint32_t* packetSize);

private:
    struct PacketState {
        uint32_t inUse;
        uint32_t recommended;
        uint32_t unit;
        uint32_t max;
        float percentage;
    };
    /// The camera's configuration before a trial: the region and packet size
    /// in Format 7, the frame rate otherwise.
    struct ImageState {
        uint32_t format;
        uint32_t mode;
        uint32_t frameRate;
        Format7ImageSettings settings;
        uint32_t packetSize;
    };

    /// A register of a mode's block and what its failed access reports.
    struct ModeRegister {
        uint32_t offset;
        const char* failure;
    };
    /// Reads `count` registers of the block at `modeOffset` in turn; the
    /// first failure ends it (type 28 with the register's message).
    Error ReadModeRegisters(uint32_t modeOffset, const ModeRegister* registers, size_t count,
                            uint32_t* values);
    static const ModeRegister kSettingBitRead;
    /// A failure is type 29 with the register's message.
    Error WriteModeRegister(uint32_t modeOffset, const ModeRegister& reg, uint32_t value);

    Error GetModeOffset(uint32_t mode, uint32_t* offset);
    Error ReadModeInquiry(uint32_t offset, Format7Info* info);
    Error ReadImageSettings(uint32_t offset, Format7ImageSettings* settings);
    Error ReadPacketState(uint32_t offset, PacketState* state);
    /// The region, coding and packet state of Format 7 mode `mode`.
    Error ReadModeConfiguration(uint32_t mode, Format7ImageSettings* settings,
                                PacketState* packets);
    Error SetFormat7AndMode(uint32_t mode);
    Error WriteImageSettings(uint32_t offset, const Format7ImageSettings& settings);
    Error SetSettingsBit(uint32_t offset);
    Error WaitForSettingsBit(uint32_t offset, bool* cleared);
    Error CheckSettingsErrors(uint32_t offset, uint32_t mask);
    Error GetCurrentImageState(ImageState* state);
    Error RestoreImageState(const ImageState& state);
};

}  // namespace Quilvex2
