/*
 * Lays out the registers through which a host discovers and selects image modes, and translates
 * the current selection back into a frame format. DefineVideoModeRegisters writes the inquiries
 * for the fixed modes and one register block per Format 7 mode, and hooks the setting bit register
 * so that a write there runs the camera's check of the region, coding and packet size.
 * VideoModeFrameFormat goes the other way: it reads the current format and mode, then takes the
 * frame from the fixed table or follows the block offset to the region the host has set. The
 * registers are the shared state between the two directions, so they must be defined before a
 * frame format is asked for.
 */
#include "tests/sim/sim_video_mode_registers.h"

#include "core/iidc/iidc_registers.h"

namespace Quilvex2::sim {

namespace {

constexpr uint32_t kFormat7BlockStride = 0x100;
constexpr uint32_t kFixedFormats = 3;
constexpr uint32_t kFixedModesPerFormat = 8;

struct FixedMode {
    uint32_t width;
    uint32_t height;
    SimPixelFormat pixelFormat;
};

// By format and mode as the camera numbers them; width 0: no such mode.
constexpr FixedMode kFixedModes[kFixedFormats][kFixedModesPerFormat] = {
    {{160, 120, SimPixelFormat::YUV444},
     {320, 240, SimPixelFormat::YUV422},
     {640, 480, SimPixelFormat::YUV411},
     {640, 480, SimPixelFormat::YUV422},
     {640, 480, SimPixelFormat::RGB8},
     {640, 480, SimPixelFormat::Mono8},
     {640, 480, SimPixelFormat::Mono16},
     {0, 0, SimPixelFormat::Mono8}},
    {{800, 600, SimPixelFormat::YUV422},
     {800, 600, SimPixelFormat::RGB8},
     {800, 600, SimPixelFormat::Mono8},
     {1024, 768, SimPixelFormat::YUV422},
     {1024, 768, SimPixelFormat::RGB8},
     {1024, 768, SimPixelFormat::Mono8},
     {800, 600, SimPixelFormat::Mono16},
     {1024, 768, SimPixelFormat::Mono16}},
    {{1280, 960, SimPixelFormat::YUV422},
     {1280, 960, SimPixelFormat::RGB8},
     {1280, 960, SimPixelFormat::Mono8},
     {1600, 1200, SimPixelFormat::YUV422},
     {1600, 1200, SimPixelFormat::RGB8},
     {1600, 1200, SimPixelFormat::Mono8},
     {1280, 960, SimPixelFormat::Mono16},
     {1600, 1200, SimPixelFormat::Mono16}},
};

// What a Format 7 colour coding puts on the wire, by ID.
SimPixelFormat CodingPixelFormat(uint32_t id)
{
    // The position in the array is the coding ID. IDs 7 and 8 share the formats of 5 and 6, and an
    // ID past the end falls back to Mono8.
    constexpr SimPixelFormat kByCoding[] = {
        SimPixelFormat::Mono8,  SimPixelFormat::YUV411, SimPixelFormat::YUV422,
        SimPixelFormat::YUV444, SimPixelFormat::RGB8,   SimPixelFormat::Mono16,
        SimPixelFormat::RGB16,  SimPixelFormat::Mono16, SimPixelFormat::RGB16,
        SimPixelFormat::Raw8,   SimPixelFormat::Raw16,  SimPixelFormat::Mono12,
        SimPixelFormat::Raw12,
    };
    return id < sizeof(kByCoding) / sizeof(kByCoding[0]) ? kByCoding[id] : SimPixelFormat::Mono8;
}

uint32_t Pair(uint32_t upper, uint32_t lower)
{
    return (upper << 16) | (lower & 0xFFFF);
}

uint32_t Upper(uint32_t value)
{
    return value >> 16;
}

uint32_t Lower(uint32_t value)
{
    return value & 0xFFFF;
}

// A unit of 0 makes the check fail instead of dividing by zero. The value 0 passes for any other
// unit, which suits positions; sizes therefore need their own test against 0.
bool Multiple(uint32_t value, uint32_t unit)
{
    return unit != 0 && value % unit == 0;
}

// ID 0 is the top bit, so the scan finds the lowest ID offered: 0x20000000 gives 2. An empty mask
// also gives 0, the same answer as a mask that offers ID 0.
uint32_t FirstCoding(uint32_t codings)
{
    for (uint32_t id = 0; id < 32; ++id) {
        if ((codings & (0x80000000u >> id)) != 0) {
            return id;
        }
    }
    return 0;
}

// The camera's own check when the setting bit register is written: the region, the
// coding and the packet size against the mode's maxima and units.
void CheckFormat7Settings(SimCamera& camera, uint64_t block)
{
    using namespace iidc;
    const auto peek = [&camera, block](uint32_t offset) { return camera.Peek(block + offset); };
    const uint32_t setting = peek(kFormat7SettingBit);
    // Without error checking the register is left as it is, so the invalid flags stay as they
    // were.
    if ((setting & kFormat7ErrorCheckingPresent) == 0) {
        return;
    }
    const uint32_t max = peek(kFormat7MaxImageSize);
    const uint32_t unit = peek(kFormat7UnitSizeInquiry);
    const uint32_t unitPosition = peek(kFormat7UnitPositionInquiry);
    const uint32_t position = peek(kFormat7ImagePosition);
    const uint32_t size = peek(kFormat7ImageSize);
    const uint32_t coding = peek(kFormat7ColorCodingId) >> 24;
    // With a width unit of 8, a left unit of 4 and a maximum of 1280, a 640 wide region at left
    // 640 just fits, while left 644 keeps the units but ends at 1284 and fails. The halves are
    // 16-bit values, so their sums cannot overflow. The test of coding < 32 must come before the
    // shift, which is undefined for larger counts.
    const bool imageValid =
        Upper(size) != 0 && Lower(size) != 0 && Multiple(Upper(size), Upper(unit)) &&
        Multiple(Lower(size), Lower(unit)) && Multiple(Upper(position), Upper(unitPosition)) &&
        Multiple(Lower(position), Lower(unitPosition)) &&
        Upper(position) + Upper(size) <= Upper(max) &&
        Lower(position) + Lower(size) <= Lower(max) && coding < 32 &&
        (peek(kFormat7ColorCodingInquiry) & (0x80000000u >> coding)) != 0;
    // The inquiry holds the unit in its upper half and the maximum in its lower half. With 4 and
    // 4096, a packet of 2048 bytes passes and one of 2050 does not.
    const uint32_t packets = peek(kFormat7PacketInquiry);
    const uint32_t packetSize = Upper(peek(kFormat7BytePerPacket));
    const bool packetValid =
        packetSize != 0 && Multiple(packetSize, Upper(packets)) && packetSize <= Lower(packets);
    // Both flags are dropped first and then set afresh, so a corrected setting clears the error an
    // earlier one left. The remaining bits keep their values.
    uint32_t flagged = setting & ~(kFormat7ImageInvalid | kFormat7PacketInvalid);
    flagged |= (imageValid ? 0 : kFormat7ImageInvalid) | (packetValid ? 0 : kFormat7PacketInvalid);
    camera.Poke(block + kFormat7SettingBit, flagged);
}

}  // namespace

uint64_t Format7BlockAddress(const VideoModeRegisterOptions& options, uint32_t mode)
{
    // The 64-bit operand keeps the sum from wrapping at 32 bits. With the default address, mode 9
    // lies at low address 0xF0F08000 + 0x900 = 0xF0F08900.
    return 0xFFFF00000000 | (uint64_t{options.format7BlockAddress} + kFormat7BlockStride * mode);
}

void DefineVideoModeRegisters(SimCamera& camera, const VideoModeRegisterOptions& options)
{
    using namespace iidc;
    const auto readOnly = [&camera](uint64_t address, uint32_t value) {
        camera.DefineRegister(address, {value, 0, 0, 1});
    };
    readOnly(camera.Command(kVideoFormatInquiry), options.formats);
    for (uint32_t format = 0; format < kFixedFormats; ++format) {
        readOnly(camera.Command(kVideoModeInquiry0 + 4 * format), options.fixedModes[format]);
        for (uint32_t mode = 0; mode < kFixedModesPerFormat; ++mode) {
            // Rates are defined for all eight modes of a format, including those the mode inquiry
            // leaves out, such as mode 7 of Format 0 by default.
            readOnly(camera.Command(kFrameRateInquiry0 + kFrameRateInquiryFormatStride * format +
                                    4 * mode),
                     options.rates);
        }
    }
    // Format 7 modes 8 to 31 keep their high bits in bits 25-24.
    const uint64_t currentMode = camera.Command(kCurrentVideoMode);
    // The present value is read back before the register is redefined, so the selected mode
    // survives. The mask opens bits 31-29 and 25-24 to the host.
    camera.DefineRegister(currentMode, {camera.Peek(currentMode), 0xE3000000, 0, 1});

    uint32_t format7Modes = 0;
    for (const auto& [mode, mode7] : options.format7Modes) {
        // Modes are numbered from the top bit, so the default modes 0, 1 and 9 add up to
        // 0xC0400000. Keys must stay below 32 for the shift to be defined.
        format7Modes |= 0x80000000u >> mode;
        const uint64_t block = Format7BlockAddress(options, mode);
        // The block is published as a quadlet offset from kRegisterSpace; VideoModeFrameFormat
        // reverses this to find the block again.
        readOnly(camera.Command(kFormat7BlockInquiry0 + 4 * mode),
                 static_cast<uint32_t>((block - kRegisterSpace) / 4));
        readOnly(block + kFormat7MaxImageSize, Pair(mode7.maxWidth, mode7.maxHeight));
        readOnly(block + kFormat7UnitSizeInquiry, Pair(mode7.widthStep, mode7.heightStep));
        readOnly(block + kFormat7UnitPositionInquiry, Pair(mode7.leftStep, mode7.topStep));
        readOnly(block + kFormat7ColorCodingInquiry, mode7.codings);
        readOnly(block + kFormat7VendorColorCodingInquiry, mode7.vendorCodings);
        readOnly(block + kFormat7PacketInquiry, Pair(mode7.packetUnit, mode7.maxPacketSize));
        camera.DefineRegister(block + kFormat7ImagePosition, {0, 0xFFFFFFFF, 0, 1});
        camera.DefineRegister(block + kFormat7ImageSize,
                              {Pair(mode7.maxWidth, mode7.maxHeight), 0xFFFFFFFF, 0, 1});
        // The ID sits in the top byte, the part the host may write, and is shifted back down by 24
        // wherever it is read.
        camera.DefineRegister(block + kFormat7ColorCodingId,
                              {FirstCoding(mode7.codings) << 24, 0xFF000000, 0, 1});
        // The recommended size (lower half) is the camera's to say.
        camera.DefineRegister(
            block + kFormat7BytePerPacket,
            {Pair(mode7.recommendedPacketSize, mode7.recommendedPacketSize), 0xFFFF0000, 0, 1});
        // The host can set the settings bit, which then clears by itself after settingsReads
        // reads. The error-checking bit is outside the writable mask, so a host cannot turn the
        // check on or off.
        camera.DefineRegister(block + kFormat7SettingBit,
                              {options.errorChecking ? kFormat7ErrorCheckingPresent : 0,
                               kFormat7SettingsBit, kFormat7SettingsBit, options.settingsReads});
        // The check hangs on this one register, so the host may write region, coding and packet
        // size in any order and pass through invalid combinations before it sets the bit. The
        // block address is captured by value because it is local to the loop; the camera is
        // captured by reference.
        camera.OnWrite(block + kFormat7SettingBit,
                       [&camera, block](uint32_t) { CheckFormat7Settings(camera, block); });
    }
    // This has to follow the loop, which gathers the mode bits.
    readOnly(camera.Command(kVideoModeInquiry0 + 4 * kFormat7), format7Modes);
}

uint32_t SelectedMode(uint32_t format, uint32_t currentVideoMode)
{
    // Mode 9 is written as 0x21000000: the top byte 0x21 gives 0x08 from its two low bits and 1
    // from its three high bits, together 9. For other formats the two low bits are ignored.
    const uint32_t modeBits = currentVideoMode >> 24;
    return format == iidc::kFormat7 ? ((modeBits << 3) & 0x18) | (modeBits >> 5) : modeBits >> 5;
}

std::optional<FrameFormat> FixedModeFrameFormat(uint32_t format, uint32_t mode)
{
    // The range tests come first because they guard the table lookup. Width 0 then rejects mode 7
    // of Format 0.
    if (format >= kFixedFormats || mode >= kFixedModesPerFormat ||
        kFixedModes[format][mode].width == 0) {
        return std::nullopt;
    }
    FrameFormat frame;
    frame.width = kFixedModes[format][mode].width;
    frame.height = kFixedModes[format][mode].height;
    frame.pixelFormat = kFixedModes[format][mode].pixelFormat;
    return frame;
}

FrameFormat VideoModeFrameFormat(const SimCamera& camera)
{
    using namespace iidc;
    const uint32_t format = camera.Peek(camera.Command(kCurrentVideoFormat)) >> 29;
    const uint32_t mode = SelectedMode(format, camera.Peek(camera.Command(kCurrentVideoMode)));
    if (format != kFormat7) {
        return FixedModeFrameFormat(format, mode).value_or(FrameFormat());
    }
    const uint64_t blockInquiry = camera.Command(kFormat7BlockInquiry0 + 4 * mode);
    // A mode without a block has no inquiry register to follow, so the result is a default frame
    // format.
    if (!camera.IsDefined(blockInquiry)) {
        return FrameFormat();
    }
    // Widening before the multiplication keeps a large quadlet offset from wrapping at 32 bits.
    const uint64_t block = kRegisterSpace + 4 * uint64_t{camera.Peek(blockInquiry)};
    // Size and coding are read on each call, so a region the host has just written shows in the
    // next frame format, whether or not the camera flagged it as invalid.
    const uint32_t size = camera.Peek(block + kFormat7ImageSize);
    FrameFormat frame;
    frame.width = Upper(size);
    frame.height = Lower(size);
    frame.pixelFormat = CodingPixelFormat(camera.Peek(block + kFormat7ColorCodingId) >> 24);
    return frame;
}

}  // namespace Quilvex2::sim
