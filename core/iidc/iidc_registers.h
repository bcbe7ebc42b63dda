// The IIDC register map every bus layer and the feature and camera objects
// share: where the configuration ROM and the command registers lie, the
// command-register offsets, feature numbers and the bits of a feature's
// registers. Only facts of the camera's register space live here; each bus
// decides how it reaches them.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/common/private.h"

namespace Quilvex2::iidc {

/// The camera's register space: address high 0xFFFF, and low addresses from
/// 0xF0000000 (48-bit address 0xFFFFF0000000).
constexpr uint16_t kRegisterSpaceHigh = 0xFFFF;
constexpr uint32_t kRegisterSpaceBase = 0xF0000000;

/// The configuration ROM: 1 KB from this low address.
constexpr uint32_t kConfigRomAddress = 0xF0000400;
constexpr uint32_t kConfigRomBytes = 0x400;

/// The command base a GigE camera uses (low address); other buses read it
/// from the ROM's command-registers entry.
constexpr uint32_t kGigECommandBase = 0xF0F00000;
/// The command-register block a GigE camera serves over GVCP.
constexpr uint32_t kGigECommandBlockBytes = 0x10000;

// Command-register offsets, from the command base.
constexpr uint32_t kInitialize = 0x000;
constexpr uint32_t kVideoFormatInquiry = 0x100;
constexpr uint32_t kVideoModeInquiry0 = 0x180;  // + 4 x format
constexpr uint32_t kFrameRateInquiry0 = 0x200;  // format 0: + 4 x mode
constexpr uint32_t kBasicFunctionInquiry = 0x400;
constexpr uint32_t kFeatureHighInquiry = 0x404;
constexpr uint32_t kFeatureLowInquiry = 0x408;
constexpr uint32_t kOptionalFunctionInquiry = 0x40C;
constexpr uint32_t kAdvancedFeatureInquiry = 0x480;
constexpr uint32_t kFeatureInquiry = 0x500;        // + 4 x feature
constexpr uint32_t kAbsoluteValueInquiry = 0x700;  // + 4 x feature: quadlet offset of the block
constexpr uint32_t kCurrentFrameRate = 0x600;
constexpr uint32_t kCurrentVideoMode = 0x604;
constexpr uint32_t kCurrentVideoFormat = 0x608;
constexpr uint32_t kIsoChannelSpeed = 0x60C;
constexpr uint32_t kCameraPower = 0x610;
constexpr uint32_t kIsoEnable = 0x614;
constexpr uint32_t kMemorySave = 0x618;
constexpr uint32_t kOneShot = 0x61C;
constexpr uint32_t kMemorySaveChannel = 0x620;
constexpr uint32_t kCurrentMemoryChannel = 0x624;
constexpr uint32_t kVideoModeError = 0x628;
constexpr uint32_t kFeatureErrorHigh = 0x640;
constexpr uint32_t kFeatureErrorLow = 0x644;
constexpr uint32_t kFeatureControl = 0x800;  // + 4 x feature

/// An absolute-value block lies at (quadlet offset x 4) from the register
/// space base; these are its registers.
constexpr uint32_t kAbsoluteMinimum = 0x0;
constexpr uint32_t kAbsoluteMaximum = 0x4;
constexpr uint32_t kAbsoluteValue = 0x8;

// Feature numbers: the index of a feature's inquiry and control registers.
constexpr uint32_t kBrightness = 0;
constexpr uint32_t kAutoExposure = 1;
constexpr uint32_t kSharpness = 2;
constexpr uint32_t kWhiteBalance = 3;
constexpr uint32_t kHue = 4;
constexpr uint32_t kSaturation = 5;
constexpr uint32_t kGamma = 6;
constexpr uint32_t kShutter = 7;
constexpr uint32_t kGain = 8;
constexpr uint32_t kIris = 9;
constexpr uint32_t kFocus = 10;
constexpr uint32_t kTemperature = 11;
constexpr uint32_t kTrigger = 12;
constexpr uint32_t kTriggerDelay = 13;
constexpr uint32_t kWhiteShading = 14;
constexpr uint32_t kFrameRate = 15;
constexpr uint32_t kZoom = 32;
constexpr uint32_t kPan = 33;
constexpr uint32_t kTilt = 34;
constexpr uint32_t kOpticalFilter = 35;
constexpr uint32_t kCaptureSize = 48;
constexpr uint32_t kCaptureQuality = 49;

// Bits of inquiry and control registers.
constexpr uint32_t kPresence = 0x80000000;
constexpr uint32_t kOnePush = 0x04000000;  // in a feature control register

// ---- Camera properties ----
// Inquiry register bits (0x500 + 4 x feature), besides kPresence.
constexpr uint32_t kAbsoluteSupported = 1u << 30;
constexpr uint32_t kOnePushSupported = 1u << 28;
constexpr uint32_t kReadOutSupported = 1u << 27;
constexpr uint32_t kOnOffSupported = 1u << 26;
constexpr uint32_t kAutoSupported = 1u << 25;
constexpr uint32_t kManualSupported = 1u << 24;
// Control register bits (0x800 + 4 x feature), besides kPresence and kOnePush.
constexpr uint32_t kAbsoluteControl = 1u << 30;
constexpr uint32_t kFeatureOn = 1u << 25;
constexpr uint32_t kAutomaticMode = 1u << 24;

// An absolute-value register holds an IEEE 754 single; these move its bits
// between the register and the float without a numeric conversion.
inline uint32_t FloatBits(float value)
{
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

inline float BitsFloat(uint32_t bits)
{
    float value = 0;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

}  // namespace Quilvex2::iidc

// Trigger, strobe and general-purpose pin registers (command-base offsets,
// bit 31 the most significant).
namespace Quilvex2::iidc {

constexpr uint32_t kTriggerInquiry = kFeatureInquiry + 4 * kTrigger;  // 0x530
constexpr uint32_t kTriggerMode = kFeatureControl + 4 * kTrigger;     // 0x830
constexpr uint32_t kSoftwareTrigger = 0x62C;
/// Where the strobe block lies: its quadlet offset from the register space base.
constexpr uint32_t kStrobeOutputInquiry = 0x48C;
/// One bit per general-purpose pin: pin n is bit 31 - n, 1 = output.
constexpr uint32_t kPioDirection = 0x11F8;

/// In the optional-function inquiry: the camera has strobe outputs.
constexpr uint32_t kStrobeOutputsPresent = 0x10000000;
/// Number of memory channels, in the basic-function inquiry.
constexpr uint32_t kMemoryChannelCountMask = 0x0000000F;

// The strobe block, from its start: the control inquiry (output n present
// when bit 31 - n is set), then per output an inquiry and a control register.
constexpr uint32_t kStrobeControlInquiry = 0x000;
constexpr uint32_t kStrobeInquiry0 = 0x100;  // + 4 x output
constexpr uint32_t kStrobeControl0 = 0x200;  // + 4 x output
constexpr uint32_t kStrobeOutputCount = 4;

}  // namespace Quilvex2::iidc

// Video formats, modes and frame rates, the Format 7 mode blocks and the
// look-up-table registers (bit 31 the most significant).
namespace Quilvex2::iidc {

/// Format f is present in the video-format inquiry when bit 31 - f is set.
constexpr uint32_t kFormat7 = 7;
/// Format 7 only: + 4 x mode, the quadlet offset of the mode's block from the
/// register space base. (The other formats have frame-rate inquiries here:
/// kFrameRateInquiry0 + 32 x format + 4 x mode.)
constexpr uint32_t kFormat7BlockInquiry0 = 0x2E0;
constexpr uint32_t kFrameRateInquiryFormatStride = 32;

// A Format 7 mode block, from its start.
constexpr uint32_t kFormat7MaxImageSize = 0x00;
constexpr uint32_t kFormat7UnitSizeInquiry = 0x04;
constexpr uint32_t kFormat7ImagePosition = 0x08;
constexpr uint32_t kFormat7ImageSize = 0x0C;
constexpr uint32_t kFormat7ColorCodingId = 0x10;
constexpr uint32_t kFormat7ColorCodingInquiry = 0x14;
constexpr uint32_t kFormat7VendorColorCodingInquiry = 0x30;
constexpr uint32_t kFormat7PacketInquiry = 0x40;
constexpr uint32_t kFormat7BytePerPacket = 0x44;
constexpr uint32_t kFormat7UnitPositionInquiry = 0x4C;
constexpr uint32_t kFormat7SettingBit = 0x7C;
// Bits of the setting bit register.
constexpr uint32_t kFormat7ErrorCheckingPresent = 1u << 31;
constexpr uint32_t kFormat7SettingsBit = 1u << 30;
constexpr uint32_t kFormat7ImageInvalid = 1u << 23;
constexpr uint32_t kFormat7PacketInvalid = 1u << 22;

// Look-up tables. The IIDC control block is present when the optional-function
// inquiry has this bit; its quadlet offset from the register space base is in
// kLutBlockOffset.
constexpr uint32_t kLutBlockPresent = 1u << 27;
constexpr uint32_t kLutBlockOffset = 0x490;
/// The vendor registers: control and inquiry, and the data block's quadlet
/// offset from the register space base.
constexpr uint32_t kLutVendorControl = 0x1A40;
constexpr uint32_t kLutVendorLocation = 0x1A44;
// The IIDC control block, from its start.
constexpr uint32_t kLutControlInquiry = 0x00;
constexpr uint32_t kLutBankStatus = 0x04;
constexpr uint32_t kLutControl = 0x08;
constexpr uint32_t kLutBankOffset0 = 0x0C;  // + 4 x bank: quadlet offset of the bank's table

}  // namespace Quilvex2::iidc
