/*
 * Configures the camera's Format 7, the format in which region, pixel format and packet size can
 * be chosen, by reading and writing its registers. Each mode has a register block of its own:
 * callers first turn the mode into a byte offset, then hand that offset to the helpers that read
 * or write the block. A change goes in a fixed order: format and mode, block offset, region and
 * color coding, then packet size. The last two each end with the settings bit being set, polled
 * until the camera clears it, and the error flags checked. A packet size given as a percentage
 * needs limits from the camera, so the settings are first tried out with the stream stopped and
 * the former state is put back before the real change.
 */
#include "core/features/format7.h"

#include <chrono>
#include <cmath>
#include <iterator>
#include <thread>

#include "core/error/internal_error.h"
#include "core/iidc/iidc_registers.h"

namespace Quilvex2 {

namespace {

constexpr char kErrorSource[] = "Format7";

// The mode number has five bits in the register, three in bits 31-29 and two in bits 25-24, so 31
// is the largest that EncodeMode can carry. The bound also keeps the presence test in
// GetFormat7Info within a 32-bit shift.
constexpr uint32_t kMaxMode = 31;
constexpr uint32_t kFieldMax = 0xFFFF;  // each half of a Format 7 register
constexpr unsigned kFieldShift = 29;    // format and rate: bits 31-29
constexpr uint32_t kFormat7Register = iidc::kFormat7 << kFieldShift;
// The coding ID is one byte in the register, and this ID lies outside the run of 0 to 12 that maps
// to pixel format bits, so both conversions treat it before the general rule.
constexpr uint32_t kVendorCodingId = 255;
constexpr uint32_t kLastStandardCodingId = 12;
// The pause between two polls; together with kSettingsBitPolls it sets the least time a camera
// gets before the wait gives up.
constexpr auto kSettingsBitPollInterval = std::chrono::milliseconds(1);
// The image check leaves the packet-size flag alone: the packet size is set
// after the region.
constexpr uint32_t kImageErrorMask = ~iidc::kFormat7PacketInvalid;
// For the check after the packet size is written, when both the image flag and the packet flag
// count.
constexpr uint32_t kAllErrorsMask = 0xFFFFFFFF;

// Packs two values into one register, the first in the high half: Pair(640, 480) gives 0x028001E0.
// Anything above 16 bits is cut off without notice, so callers must check the range before they
// get here.
uint32_t Pair(uint32_t upper, uint32_t lower)
{
    return ((upper & kFieldMax) << 16) | (lower & kFieldMax);
}

// Together with Lower this undoes Pair: 0x028001E0 splits into 640 and 480.
uint32_t Upper(uint32_t value)
{
    return value >> 16;
}

uint32_t Lower(uint32_t value)
{
    return value & kFieldMax;
}

// The cast to unsigned lets one upper bound check cover both ends, since a negative mode value
// turns into a very large number and fails against kMaxMode.
uint32_t ModeOf(const Format7ImageSettings& settings)
{
    return static_cast<uint32_t>(settings.mode);
}

// The camera's register halves hold 16 bits: a larger value would reach it
// cut and configure something else than asked.
bool FitsRegisterFields(const Format7ImageSettings& settings)
{
    return settings.left <= kFieldMax && settings.top <= kFieldMax && settings.width <= kFieldMax &&
           settings.height <= kFieldMax;
}

InternalError TooLargeForRegisters()
{
    return QV2_ERROR(ErrorType::InvalidParameter,
                     "Image position and size must each fit in 16 bits.");
}

}  // namespace

// The low three bits of the mode go to bits 31-29 and the next two to bits 25-24, which is why the
// number is shifted in twice. Mode 10 is binary 01010: the low part 2 gives 0x40000000, the high
// part 1 gives 0x01000000, together 0x41000000. The first shift pushes the high mode bits out of
// the word, and the mask keeps the low ones out of the second part.
uint32_t Format7::EncodeMode(uint32_t mode)
{
    return (mode << 29) | ((mode << 21) & 0x03000000);
}

// The inverse of EncodeMode, working on the top byte alone. For 0x41000000 that byte is 0x41:
// shifted left by 3 and masked it gives 8, shifted right by 5 it gives 2, so the mode is 10. The
// result cannot exceed 31, so it can go to GetModeOffset without a range check.
uint32_t Format7::DecodeMode(uint32_t currentVideoMode)
{
    const uint32_t bits = currentVideoMode >> 24;
    return ((bits << 3) & 0x18) | (bits >> 5);
}

// The pixel format values are single bits counted down from bit 31 by ID, so ID 1 becomes
// 0x40000000 and ID 12 becomes 0x00080000. ID 0 and the IDs from 13 to 254 come back as Mono8 and
// raise no error.
PixelFormat Format7::ColorCodingIdToPixelFormat(uint32_t id)
{
    if (id == kVendorCodingId) {
        return PixelFormat::JPEG;
    }
    if (id >= 1 && id <= kLastStandardCodingId) {
        return static_cast<PixelFormat>(0x80000000u >> id);
    }
    return PixelFormat::Mono8;
}

// The search compares whole values, so a format with several bits set matches no ID. Whatever is
// not found becomes ID 0, and the caller cannot tell this from a format that really has ID 0.
uint32_t Format7::PixelFormatToColorCodingId(PixelFormat format)
{
    if (format == PixelFormat::JPEG) {
        return kVendorCodingId;
    }
    for (uint32_t id = 0; id <= kLastStandardCodingId; ++id) {
        if (static_cast<uint32_t>(format) == 0x80000000u >> id) {
            return id;
        }
    }
    return 0;
}

// These are the bits a pixel takes in the data stream, averaged where color is shared between
// pixels: YUV411 counts as 12 and YUV422 as 16. JPEG is counted as 16.
Error Format7::GetBitsPerPixel(PixelFormat format, uint32_t* bits)
{
    if (bits == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid parameter.");
    }
    *bits = 0;
    // The output is already 0 here, so an unknown format leaves 0 behind along with the error.
    switch (format) {
    case PixelFormat::Mono8:
    case PixelFormat::Raw8:
        *bits = 8;
        break;
    case PixelFormat::YUV411:
    case PixelFormat::Mono12:
    case PixelFormat::Raw12:
        *bits = 12;
        break;
    case PixelFormat::YUV422:
    case PixelFormat::Mono16:
    case PixelFormat::SignedMono16:
    case PixelFormat::Raw16:
    case PixelFormat::JPEG:
        *bits = 16;
        break;
    case PixelFormat::YUV444:
    case PixelFormat::RGB8:
    case PixelFormat::BGR:
        *bits = 24;
        break;
    case PixelFormat::BGRU:
        *bits = 32;
        break;
    case PixelFormat::RGB16:
    case PixelFormat::SignedRGB16:
        *bits = 48;
        break;
    default:
        return QV2_ERROR(ErrorType::InvalidParameter, "Pixel format doesn't exist.");
    }
    return InternalError(ErrorType::Ok);
}

// Turns a share of the maximum into a whole number of packet units, rounded to the nearest, with
// an exact half going down. With a maximum of 4095 and a unit of 8, 50 percent wants 2047 bytes;
// that is 2040 with 7 left over, more than half a unit, so the answer is 2048. At 100 percent or
// more the answer is 4088.
Error Format7::PacketSizeFromPercentage(float percentage, uint32_t maxPacketSize,
                                        uint32_t packetUnit, uint32_t* packetSize)
{
    // NaN needs its own test because it compares false with everything and would pass the check
    // for negative values. Converting NaN or a negative share to an unsigned integer further down
    // would be undefined.
    if (packetSize == nullptr || std::isnan(percentage) || percentage < 0.0f) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid percentage.");
    }
    // The unit is a divisor below, so a camera that reports 0 has to be turned away here.
    if (packetUnit == 0) {
        return QV2_ERROR(ErrorType::InvalidPacketSize,
                         "The camera reports a packet unit of 0 bytes.");
    }
    // Every answer is a whole number of units: the largest that fits is the
    // ceiling, since the maximum itself need not be a multiple.
    const uint32_t largest = maxPacketSize - maxPacketSize % packetUnit;
    uint32_t size = largest;
    // Below 100 percent the product stays under the maximum, so the conversion to an integer
    // cannot overflow. Larger values, infinity included, skip the calculation and keep the
    // ceiling.
    if (percentage < 100.0f) {
        const uint32_t wanted =
            static_cast<uint32_t>(static_cast<double>(percentage) / 100.0 * maxPacketSize);
        const uint32_t remainder = wanted % packetUnit;
        size = wanted - remainder;
        // Rounding up is skipped when it would pass the maximum. With a maximum of 4095 and a unit
        // of 8, a wish for 4094 leaves a remainder of 6, but 4088 plus 8 is 4096, so the size
        // stays at 4088.
        if (remainder > packetUnit / 2 && size + packetUnit <= maxPacketSize) {
            size += packetUnit;
        }
    }
    *packetSize = size == 0 ? packetUnit : size;
    return InternalError(ErrorType::Ok);
}

// The inquiry registers for the modes lie 4 bytes apart, and each gives its block's position in
// quadlets. The result is in bytes: a register value of 0x100 becomes 0x400. The mode must already
// be known to be at most 31, and the offset is left as it was when the read fails.
Error Format7::GetModeOffset(uint32_t mode, uint32_t* offset)
{
    uint32_t quadlets = 0;
    const Error read = ReadRegister(iidc::kFormat7BlockInquiry0 + 4 * mode, &quadlets);
    if (read != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, read, "Error reading register.");
    }
    *offset = quadlets * 4;
    return InternalError(ErrorType::Ok);
}

// Reads the registers in table order and puts each value at the same index, so callers pick values
// by their position in the table. It stops at the first failure, with the earlier values already
// stored, and reports the text of the entry that failed.
Error Format7::ReadModeRegisters(uint32_t modeOffset, const ModeRegister* registers, size_t count,
                                 uint32_t* values)
{
    for (size_t i = 0; i < count; ++i) {
        const Error read = ReadBaseRegister(modeOffset + registers[i].offset, &values[i]);
        if (read != ErrorType::Ok) {
            return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, read, "%s", registers[i].failure);
        }
    }
    return InternalError(ErrorType::Ok);
}

// The register's own failure text goes through a "%s" format, so a percent sign in it could not be
// taken for a conversion.
Error Format7::WriteModeRegister(uint32_t modeOffset, const ModeRegister& reg, uint32_t value)
{
    const Error written = WriteBaseRegister(modeOffset + reg.offset, value);
    if (written != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterWriteFailed, written, "%s", reg.failure);
    }
    return InternalError(ErrorType::Ok);
}

// Fills everything but the mode, which the block does not tell; ReadModeConfiguration sets that.
// The settings are touched only after all three reads succeeded.
Error Format7::ReadImageSettings(uint32_t offset, Format7ImageSettings* settings)
{
    static constexpr ModeRegister kRegisters[] = {
        {iidc::kFormat7ImagePosition, "Error reading Format 7 image position register."},
        {iidc::kFormat7ImageSize, "Error reading Format 7 image size register."},
        {iidc::kFormat7ColorCodingId, "Error reading Format 7 color coding ID register."},
    };
    uint32_t values[std::size(kRegisters)] = {};
    const Error read = ReadModeRegisters(offset, kRegisters, std::size(kRegisters), values);
    if (read != ErrorType::Ok) {
        return read;
    }
    settings->left = Upper(values[0]);
    settings->top = Lower(values[0]);
    settings->width = Upper(values[1]);
    settings->height = Lower(values[1]);
    // The coding ID sits in the top byte of its register, the same place WriteImageSettings shifts
    // it to.
    settings->pixelFormat = ColorCodingIdToPixelFormat(values[2] >> 24);
    return InternalError(ErrorType::Ok);
}

// Two registers carry four numbers: the inquiry register has the unit above the maximum, the byte
// per packet register the size in use above the recommended one. The state is cleared first, so
// after a failed read it holds no stale numbers.
Error Format7::ReadPacketState(uint32_t offset, PacketState* state)
{
    static constexpr ModeRegister kRegisters[] = {
        {iidc::kFormat7PacketInquiry, "Error reading Format 7 packet inquiry register."},
        {iidc::kFormat7BytePerPacket, "Error reading Format 7 byte per packet register."},
    };
    *state = PacketState{};
    uint32_t values[std::size(kRegisters)] = {};
    const Error read = ReadModeRegisters(offset, kRegisters, std::size(kRegisters), values);
    if (read != ErrorType::Ok) {
        return read;
    }
    state->unit = Upper(values[0]);
    state->max = Lower(values[0]);
    state->inUse = Upper(values[1]);
    state->recommended = Lower(values[1]);
    // A maximum of 0 would divide by zero, so the share is then given as 0. Otherwise 2048 bytes
    // in use of 4096 possible gives 50.
    state->percentage = state->max == 0 ? 0.0f
                                        : static_cast<float>(state->inUse) /
                                              static_cast<float>(state->max) * 100.0f;
    return InternalError(ErrorType::Ok);
}

// Reads a mode's current region, pixel format and packet numbers. The mode is entered before any
// access, so after a failure the settings can hold the new mode next to older values.
Error Format7::ReadModeConfiguration(uint32_t mode, Format7ImageSettings* settings,
                                     PacketState* packets)
{
    settings->mode = static_cast<Mode>(mode);
    uint32_t offset = 0;
    Error result = GetModeOffset(mode, &offset);
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::IidcFailure, result,
                               "Error getting mode offset in bytes.");
    }
    result = ReadImageSettings(offset, settings);
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::IidcFailure, result, "Error getting image information.");
    }
    result = ReadPacketState(offset, packets);
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::IidcFailure, result, "Error getting packet information.");
    }
    return InternalError(ErrorType::Ok);
}

// Reads what the mode allows: largest size, step widths and pixel formats. The packet fields come
// out as zero, since GetFormat7Info fills them in from ReadPacketState.
Error Format7::ReadModeInquiry(uint32_t offset, Format7Info* info)
{
    static constexpr ModeRegister kRegisters[] = {
        {iidc::kFormat7MaxImageSize, "Error reading Format 7 max image size register."},
        {iidc::kFormat7UnitSizeInquiry, "Error reading Format 7 unit size inquiry register."},
        {iidc::kFormat7UnitPositionInquiry,
         "Error reading Format 7 unit position inquiry register."},
        {iidc::kFormat7ColorCodingInquiry, "Error reading Format 7 color coding inquiry register."},
        {iidc::kFormat7VendorColorCodingInquiry,
         "Error reading Format 7 vendor unique color coding inquiry register."},
    };
    uint32_t values[std::size(kRegisters)] = {};
    const Error failed = ReadModeRegisters(offset, kRegisters, std::size(kRegisters), values);
    if (failed != ErrorType::Ok) {
        return failed;
    }
    // Built in a local copy so that a failed read leaves the caller's structure alone. The mode is
    // carried over by hand because the copy starts empty and replaces the whole structure.
    Format7Info read{};
    read.mode = info->mode;
    read.maxWidth = Upper(values[0]);
    read.maxHeight = Lower(values[0]);
    read.widthStep = Upper(values[1]);
    read.heightStep = Lower(values[1]);
    read.leftStep = Upper(values[2]);
    read.topStep = Lower(values[2]);
    read.pixelFormats = values[3];
    read.vendorPixelFormats = values[4];
    *info = read;
    return InternalError(ErrorType::Ok);
}

// The format goes first because the mode number counts within the current format. If the second
// write fails, the camera is left in Format 7 with whatever mode it then has.
Error Format7::SetFormat7AndMode(uint32_t mode)
{
    Error result = WriteRegister(iidc::kCurrentVideoFormat, kFormat7Register);
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterWriteFailed, result,
                               "Error writing video format register.");
    }
    result = WriteRegister(iidc::kCurrentVideoMode, EncodeMode(mode));
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterWriteFailed, result,
                               "Error writing video mode register.");
    }
    return InternalError(ErrorType::Ok);
}

// Asks the camera to take over and judge the values written so far. The camera clears the bit
// itself when it is done, so each call is followed by WaitForSettingsBit.
Error Format7::SetSettingsBit(uint32_t offset)
{
    return WriteModeRegister(
        offset, {iidc::kFormat7SettingBit, "Error writing Format 7 setting bit register."},
        iidc::kFormat7SettingsBit);
}

// Shared by the wait and the error check, because the settings bit and the error flags are in the
// same register.
const Format7::ModeRegister Format7::kSettingBitRead = {
    iidc::kFormat7SettingBit, "Error reading Format 7 setting bit register."};

// A timeout is not an error here: the method returns Ok with the flag still false, so a caller has
// to look at both. Only a failed register read ends the polling with an error.
Error Format7::WaitForSettingsBit(uint32_t offset, bool* cleared)
{
    *cleared = false;
    for (uint32_t poll = 0; poll < kSettingsBitPolls; ++poll) {
        uint32_t value = 0;
        const Error read = ReadModeRegisters(offset, &kSettingBitRead, 1, &value);
        if (read != ErrorType::Ok) {
            return read;
        }
        if ((value & iidc::kFormat7SettingsBit) == 0) {
            *cleared = true;
            return InternalError(ErrorType::Ok);
        }
        // The pause follows each poll that still finds the bit set, so a camera that is done at
        // the first read costs no delay.
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + kSettingsBitPollInterval);
    }
    // The caller decides what a bit that never cleared means.
    return InternalError(ErrorType::Ok);
}

// Meant to be called once the settings bit has cleared, as the flags are the camera's verdict on
// the values it took over. A mask must keep the bit that says error checking is present, since
// that bit is tested after masking. A camera without error checking therefore gets an error and
// not a silent pass.
Error Format7::CheckSettingsErrors(uint32_t offset, uint32_t mask)
{
    uint32_t value = 0;
    const Error read = ReadModeRegisters(offset, &kSettingBitRead, 1, &value);
    if (read != ErrorType::Ok) {
        return read;
    }
    value &= mask;
    if ((value & iidc::kFormat7ErrorCheckingPresent) == 0) {
        return QV2_ERROR(ErrorType::PropertyNotPresent, "Format7 error checking not present.");
    }
    if ((value & iidc::kFormat7ImageInvalid) != 0) {
        return QV2_ERROR(ErrorType::PropertyNotPresent, "Invalid image size setting.");
    }
    if ((value & iidc::kFormat7PacketInvalid) != 0) {
        return QV2_ERROR(ErrorType::InvalidPacketSize, "Invalid packet size setting.");
    }
    return InternalError(ErrorType::Ok);
}

// Writes position, size and color coding, has the camera judge them together, and leaves the
// packet size to the caller. The current region and the mode's limits are read first, because they
// decide the order of the writes. The four region values must already fit in 16 bits, which both
// callers check; this also keeps the sums below from overflowing.
Error Format7::WriteImageSettings(uint32_t offset, const Format7ImageSettings& settings)
{
    Format7ImageSettings current{};
    Error result = ReadImageSettings(offset, &current);
    if (result != ErrorType::Ok) {
        return QV2_ERROR_WRAP(result);
    }
    Format7Info inquiry{};
    result = ReadModeInquiry(offset, &inquiry);
    if (result != ErrorType::Ok) {
        return QV2_ERROR_WRAP(result);
    }
    const auto writeSize = [this, offset](uint32_t width, uint32_t height) {
        return WriteModeRegister(
            offset, {iidc::kFormat7ImageSize, "Error writing Format7 image size register."},
            Pair(width, height));
    };
    const auto writePosition = [this, offset, &settings]() {
        return WriteModeRegister(
            offset, {iidc::kFormat7ImagePosition, "Error writing Format7 image position register."},
            Pair(settings.left, settings.top));
    };
    // Sets the bit and waits for it; the flag tells the caller whether the camera answered in
    // time.
    const auto handshake = [this, offset](bool* cleared) -> Error {
        Error step = SetSettingsBit(offset);
        if (step != ErrorType::Ok) {
            return QV2_ERROR_CAUSE(ErrorType::IidcFailure, step,
                                   "Error settting the Format7 settings bit.");
        }
        step = WaitForSettingsBit(offset, cleared);
        if (step != ErrorType::Ok) {
            return QV2_ERROR_CAUSE(ErrorType::IidcFailure, step,
                                   "Error waiting for Format7 settings bit.");
        }
        return InternalError(ErrorType::Ok);
    };

    // The camera must never see a position and a size that together leave
    // the sensor: when the new position does not fit with the current size,
    // the size goes first, and when the new size does not fit at the current
    // position either, the smallest size is taken on the way.
    const bool positionFits = settings.left + current.width <= inquiry.maxWidth &&
                              settings.top + current.height <= inquiry.maxHeight;
    // On a sensor 1280 wide, going from left 0 and width 1280 to left 640 and width 640 lands
    // here: 640 + 1280 is too wide, so the size must shrink before the position moves. The way
    // back, to left 0 and width 1280, takes the other branch, as 0 + 640 fits and the position can
    // go first.
    if (!positionFits) {
        const bool sizeFits = settings.width + current.left <= inquiry.maxWidth &&
                              settings.height + current.top <= inquiry.maxHeight;
        // This happens when the two axes need opposite orders. On a 1280 by 960 sensor, take 640
        // by 960 at (640, 0) and ask for 1280 by 480 at (0, 480). The new top fails with the old
        // height, 480 + 960, and the new width fails at the old left, 1280 + 640.
        if (!sizeFits) {
            bool cleared = false;
            // One step in each direction is taken as the smallest size, leaving room for the new
            // position before the region grows to its final size.
            result = writeSize(inquiry.widthStep, inquiry.heightStep);
            if (result == ErrorType::Ok) {
                result = writePosition();
            }
            if (result == ErrorType::Ok) {
                result = handshake(&cleared);
            }
            if (result != ErrorType::Ok) {
                return result;
            }
        }
        result = writeSize(settings.width, settings.height);
        if (result == ErrorType::Ok) {
            result = writePosition();
        }
    } else {
        result = writePosition();
        if (result == ErrorType::Ok) {
            result = writeSize(settings.width, settings.height);
        }
    }
    if (result != ErrorType::Ok) {
        return result;
    }
    // The coding joins the same handshake as the region, so the camera judges the three registers
    // as one setting.
    result = WriteModeRegister(
        offset, {iidc::kFormat7ColorCodingId, "Error writing Format7 pixel format register."},
        PixelFormatToColorCodingId(settings.pixelFormat) << 24);
    if (result != ErrorType::Ok) {
        return result;
    }
    bool cleared = false;
    result = handshake(&cleared);
    if (result != ErrorType::Ok) {
        return result;
    }
    // Without this check the error flags would be read before the camera has finished judging, and
    // could belong to an earlier setting.
    if (!cleared) {
        return QV2_ERROR(ErrorType::Timeout, "Format 7 settings bit timeout.");
    }
    result = CheckSettingsErrors(offset, kImageErrorMask);
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::Failed, result,
                               "Invalid Format7 image size (L:%u T:%u W:%u H:%u M:%u PF:%u)",
                               settings.left, settings.top, settings.width, settings.height,
                               ModeOf(settings), static_cast<uint32_t>(settings.pixelFormat));
    }
    return InternalError(ErrorType::Ok);
}

// A format or mode the camera lacks is a normal answer: Ok, with the flag false and the info
// untouched. The flag turns true only at the very end. If just the packet read fails, the info
// already holds the new limits with packet fields of zero.
Error Format7::GetFormat7Info(Format7Info* info, bool* supported)
{
    if (info == nullptr || supported == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid parameter.");
    }
    // The caller chooses the mode through the info structure, so this field must be set before the
    // call. The range check comes before any camera access.
    const uint32_t mode = static_cast<uint32_t>(info->mode);
    if (mode > kMaxMode) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid Mode.");
    }
    *supported = false;
    uint32_t formats = 0;
    Error result = ReadRegister(iidc::kVideoFormatInquiry, &formats);
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, result, "Format inquiry failed.");
    }
    if ((formats & (iidc::kPresence >> iidc::kFormat7)) == 0) {
        return InternalError(ErrorType::Ok);
    }
    uint32_t modes = 0;
    result = ReadRegister(iidc::kVideoModeInquiry0 + 4 * iidc::kFormat7, &modes);
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, result, "Mode inquiryfailed.");
    }
    // Presence bits count down from the top, so the mode is a shift to the right. The mode has to
    // be confirmed before its block offset is read, since an absent mode has no block to describe.
    if ((modes & (iidc::kPresence >> mode)) == 0) {
        return InternalError(ErrorType::Ok);
    }
    uint32_t offset = 0;
    result = GetModeOffset(mode, &offset);
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::IidcFailure, result,
                               "Error getting mode offset in bytes.");
    }
    result = ReadModeInquiry(offset, info);
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::IidcFailure, result, "Error reading format7 info.");
    }
    PacketState packets{};
    result = ReadPacketState(offset, &packets);
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::IidcFailure, result, "Error getting packet info.");
    }
    // These numbers describe the mode with its region and pixel format as they are now, and not a
    // region the caller may have in mind; ValidateFormat7Settings gives them for a chosen one.
    info->packetSize = packets.inUse;
    info->packetUnit = packets.unit;
    info->maxPacketSize = packets.max;
    info->percentage = packets.percentage;
    *supported = true;
    return InternalError(ErrorType::Ok);
}

// Reports the active mode, so the caller's mode field is an output here. The packet size and
// percentage are written only when everything was read.
Error Format7::GetFormat7Configuration(Format7ImageSettings* settings, uint32_t* packetSize,
                                       float* percentage)
{
    if (settings == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid image settings.");
    }
    if (packetSize == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid packet size.");
    }
    if (percentage == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid percentage.");
    }
    uint32_t format = 0;
    Error result = ReadRegister(iidc::kCurrentVideoFormat, &format);
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, result,
                               "Error reading Format 7 register.");
    }
    // Outside Format 7 the mode register counts modes of another format, and decoding it would
    // lead to the wrong register block. The error has a type of its own so that callers can tell
    // this case from a failed read.
    if (format >> kFieldShift != iidc::kFormat7) {
        return QV2_ERROR(ErrorType::NotInFormat7, "Not in Format7.");
    }
    uint32_t mode = 0;
    result = ReadRegister(iidc::kCurrentVideoMode, &mode);
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, result,
                               "Error reading Format 7 register");
    }
    PacketState packets{};
    result = ReadModeConfiguration(DecodeMode(mode), settings, &packets);
    if (result != ErrorType::Ok) {
        return result;
    }
    *packetSize = packets.inUse;
    *percentage = packets.percentage;
    return InternalError(ErrorType::Ok);
}

// Applies the settings for real. The arguments are checked before the first write, so a refused
// call changes nothing on the camera. Later failures are not rolled back: the camera keeps the
// values written up to that point. A packet size of 0 asks for the size the camera recommends.
Error Format7::SetFormat7Configuration(const Format7ImageSettings* settings, uint32_t packetSize)
{
    if (settings == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid image settings.");
    }
    if (settings->width == 0 || settings->height == 0) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid image size.");
    }
    if (ModeOf(*settings) > kMaxMode) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid Mode.");
    }
    if (!FitsRegisterFields(*settings)) {
        return TooLargeForRegisters();
    }
    // Pair would cut a larger number: 65536 would reach the camera as 0.
    if (packetSize > kFieldMax) {
        return QV2_ERROR(ErrorType::InvalidPacketSize,
                         "Packet size %u does not fit in the 16-bit packet size field.",
                         packetSize);
    }
    Error result = SetFormat7AndMode(ModeOf(*settings));
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::IidcFailure, result, "Error setting Format 7 and mode.");
    }
    uint32_t offset = 0;
    result = GetModeOffset(ModeOf(*settings), &offset);
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::IidcFailure, result,
                               "Error getting mode offset in bytes.");
    }
    result = WriteImageSettings(offset, *settings);
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::IidcFailure, result,
                               "Error setting Format 7 information.");
    }
    uint32_t size = packetSize;
    // The recommended size is in the lower half of the register. It is read after the new region
    // has been accepted, so it is the camera's answer with these settings in place and not with
    // the former ones.
    if (size == 0) {
        static constexpr ModeRegister kBytePerPacket = {
            iidc::kFormat7BytePerPacket, "Error reading Format 7 byte per packet register."};
        uint32_t perPacket = 0;
        result = ReadModeRegisters(offset, &kBytePerPacket, 1, &perPacket);
        if (result != ErrorType::Ok) {
            return result;
        }
        size = Lower(perPacket);
    }
    // The limits are the camera's to judge, through its own check below.
    result = WriteModeRegister(
        offset, {iidc::kFormat7BytePerPacket, "Error writing Format 7 byte per packet register."},
        Pair(size, 0));
    if (result != ErrorType::Ok) {
        return result;
    }
    // A second handshake, as the packet size was written after the one in WriteImageSettings. This
    // time the packet flag is checked as well.
    result = SetSettingsBit(offset);
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::IidcFailure, result,
                               "Error setting the Format7 settings bit.");
    }
    bool cleared = false;
    result = WaitForSettingsBit(offset, &cleared);
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::IidcFailure, result,
                               "Error waiting for the Format7 settings bit.");
    }
    if (!cleared) {
        return QV2_ERROR(ErrorType::Timeout, "Error waiting for the Format7 settings bit.");
    }
    result = CheckSettingsErrors(offset, kAllErrorsMask);
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::Failed, result, "Error in Format7 settings bit.");
    }
    return InternalError(ErrorType::Ok);
}

// The maximum and the unit must be known before a percentage means anything, so the settings are
// tried out first and then applied with the resulting size. A null settings pointer is caught by
// the validation. The stream is interrupted for the trial.
Error Format7::SetFormat7Configuration(const Format7ImageSettings* settings, float percentage)
{
    // Screened before the trial: no camera access for a value no rule can use.
    if (std::isnan(percentage) || percentage < 0.0f) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid percentage.");
    }
    bool valid = false;
    Format7PacketInfo packets{};
    // An Ok result implies that the settings are valid, so the flag itself needs no look.
    Error result = ValidateFormat7Settings(settings, &valid, &packets);
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::IidcFailure, result,
                               "Error validating Format 7 settings.");
    }
    uint32_t size = 0;
    // The size is never 0 on success, as 0 percent gives one unit. This matters because the other
    // overload would read 0 as a wish for the recommended size.
    result = PacketSizeFromPercentage(percentage, packets.maxBytesPerPacket,
                                      packets.unitBytesPerPacket, &size);
    if (result != ErrorType::Ok) {
        return result;
    }
    return SetFormat7Configuration(settings, size);
}

// Takes the snapshot that RestoreImageState later writes back. What it holds depends on the
// format: a fixed format has a frame rate, while Format 7 has region, pixel format and packet
// size. The other fields stay at their initial values.
Error Format7::GetCurrentImageState(ImageState* state)
{
    if (state == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid current image state parameter.");
    }
    *state = ImageState{};
    uint32_t format = 0;
    uint32_t mode = 0;
    Error result = ReadRegister(iidc::kCurrentVideoFormat, &format);
    if (result == ErrorType::Ok) {
        result = ReadRegister(iidc::kCurrentVideoMode, &mode);
    }
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, result, "Error reading register.");
    }
    // The format is kept as a plain number, without its register position; the restore shifts it
    // back.
    state->format = format >> kFieldShift;
    state->mode = DecodeMode(mode);
    if (state->format != iidc::kFormat7) {
        uint32_t rate = 0;
        result = ReadRegister(iidc::kCurrentFrameRate, &rate);
        if (result != ErrorType::Ok) {
            return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, result,
                                   "Error reading register.");
        }
        state->frameRate = rate >> kFieldShift;
        return InternalError(ErrorType::Ok);
    }
    PacketState packets{};
    result = ReadModeConfiguration(state->mode, &state->settings, &packets);
    if (result != ErrorType::Ok) {
        return result;
    }
    state->packetSize = packets.inUse;
    return InternalError(ErrorType::Ok);
}

// Puts a snapshot back in the order the camera needs: format, mode, then the rest. It stops at the
// first failure, leaving the camera partly restored.
Error Format7::RestoreImageState(const ImageState& state)
{
    const uint32_t modeValue = EncodeMode(state.mode);
    Error result = WriteRegister(iidc::kCurrentVideoFormat, (state.format & 0xFF) << kFieldShift);
    if (result == ErrorType::Ok) {
        result = WriteRegister(iidc::kCurrentVideoMode, modeValue);
    }
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterWriteFailed, result, "Error writting register.");
    }
    if (state.format != iidc::kFormat7) {
        // Bits 25-24 carry the same high mode bits as CUR_V_MODE.
        result = WriteRegister(iidc::kCurrentFrameRate,
                               (modeValue & 0x1FFFFFFF) | (state.frameRate << kFieldShift));
        if (result != ErrorType::Ok) {
            return QV2_ERROR_CAUSE(ErrorType::RegisterWriteFailed, result,
                                   "Error writting register.");
        }
        return InternalError(ErrorType::Ok);
    }
    // This writes format and mode once more and then goes through the full region and packet size
    // sequence with its checks. A saved packet size of 0 would come back as the recommended size.
    result = SetFormat7Configuration(&state.settings, state.packetSize);
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::IidcFailure, result,
                               "Error setting Format 7 configuration.");
    }
    return InternalError(ErrorType::Ok);
}

// Finds out whether the camera takes the settings by really applying them, then puts the former
// state back. Settings the camera refuses give an error with the flag false, not Ok. Arguments
// refused at the start leave the flag as it was. On success the packet limits are those read with
// the trial settings in place.
Error Format7::ValidateFormat7Settings(const Format7ImageSettings* settings, bool* valid,
                                       Format7PacketInfo* packetInfo)
{
    if (settings == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid image settings parameter.");
    }
    if (valid == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid settings flag parameter.");
    }
    if (packetInfo == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid packet info parameter.");
    }
    if (settings->width == 0 || settings->height == 0) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Zero height and/or width.");
    }
    if (ModeOf(*settings) > kMaxMode) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid mode.");
    }
    if (!FitsRegisterFields(*settings)) {
        return TooLargeForRegisters();
    }
    *valid = false;
    // The snapshot must come before the first write of the trial, which overwrites the format and
    // mode registers.
    ImageState state{};
    Error result = GetCurrentImageState(&state);
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::IidcFailure, result,
                               "Error getting current image state.");
    }
    uint32_t streamEnable = 0;
    // Until the stream is stopped nothing has changed: a failure there has
    // nothing to put back.
    result = ReadRegister(iidc::kIsoEnable, &streamEnable);
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, result,
                               "Unable to read the ISO_EN register.");
    }
    // The stream stays off for the whole trial and for the restore, so no images are sent in the
    // trial mode.
    result = WriteRegister(iidc::kIsoEnable, 0);
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterWriteFailed, result,
                               "Unable to write the ISO_EN register.");
    }

    // The trial; whatever step fails, the camera gets its state back.
    const char* failure = nullptr;
    uint32_t offset = 0;
    PacketState packets{};
    result = SetFormat7AndMode(ModeOf(*settings));
    if (result != ErrorType::Ok) {
        failure = "Error setting Format 7 and mode.";
    }
    if (failure == nullptr) {
        result = GetModeOffset(ModeOf(*settings), &offset);
        failure = result != ErrorType::Ok ? "Error getting mode offset in bytes." : nullptr;
    }
    if (failure == nullptr) {
        result = WriteImageSettings(offset, *settings);
        failure = result != ErrorType::Ok ? "Error setting Format 7 information." : nullptr;
    }
    // Read after the region and coding were accepted; earlier, the numbers would be those of the
    // mode's former settings.
    if (failure == nullptr) {
        result = ReadPacketState(offset, &packets);
        failure = result != ErrorType::Ok ? "Error getting packet information." : nullptr;
    }
    if (failure != nullptr) {
        // Both calls are tried whatever their outcome, and their results are not looked at, so
        // that the caller gets the error of the trial itself.
        RestoreImageState(state);
        WriteRegister(iidc::kIsoEnable, streamEnable);
        return QV2_ERROR_CAUSE(ErrorType::IidcFailure, result, "%s", failure);
    }
    packetInfo->recommendedBytesPerPacket = packets.recommended;
    packetInfo->maxBytesPerPacket = packets.max;
    packetInfo->unitBytesPerPacket = packets.unit;
    *valid = true;

    // A failed restore leaves the camera in the trial mode: that is reported,
    // after the stream enable has still been given back.
    const Error restored = RestoreImageState(state);
    const Error streamRestored = WriteRegister(iidc::kIsoEnable, streamEnable);
    if (restored != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::IidcFailure, restored,
                               "Unable to restore the camera's image settings after validation.");
    }
    if (streamRestored != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterWriteFailed, streamRestored,
                               "Unable to restore ISO_EN state.");
    }
    return InternalError(ErrorType::Ok);
}

}  // namespace Quilvex2
