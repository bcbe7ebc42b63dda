/*
 * Reads and writes the camera's strobe settings through its registers and converts the 12-bit
 * delay and duration fields to and from milliseconds. The three public methods check their
 * arguments and then go through FindOutput, whose block offset is the base for addressing an
 * output's own quadlet, 4 bytes per source. GetStrobeInfo turns the pin to output around its one
 * inquiry read, while SetStrobe switches the pin and then rewrites the control register from its
 * current content. No setting is kept between calls here.
 */
#include "core/features/strobe.h"

#include <cmath>
#include <iterator>

#include "core/error/internal_error.h"
#include "core/features/pio_direction.h"
#include "core/iidc/iidc_registers.h"

namespace Quilvex2 {

namespace {

constexpr char kErrorSource[] = "Strobe";

constexpr char kReadFailed[] = "Failed to read GPIO register.";
constexpr char kNotSupported[] = "Strobe not supported.";

struct TimePoint {
    uint32_t value;
    float milliseconds;
};

// Both columns must rise strictly from one point to the next: the searches take the first segment
// whose upper end is large enough, and the interpolation divides by the difference of neighbouring
// points. The first point must be 0 and the last 0xFFF so that the segments cover the whole 12-bit
// range.
constexpr TimePoint kTimeTable[] = {
    {0x000, 0.0f},  {0x050, 0.078f},
    {0x200, 0.5f},  {0x400, 1.0f},
    {0x600, 2.0f},  {0x800, 4.0f},
    {0x900, 6.0f},  {0xA00, 8.0f},
    {0xB00, 12.0f}, {0xC00, 16.0f},
    {0xD00, 24.0f}, {0xE00, 32.0f},
    {0xF00, 48.0f}, {0xFFF, kStrobeMaxMilliseconds},
};

constexpr uint32_t kValueMask = 0xFFF;
constexpr uint32_t kOnOffBit = 1u << 25;
constexpr uint32_t kPolarityBit = 1u << 24;
// What SetStrobe writes; bits 31-26 go back as the camera reported them.
constexpr uint32_t kWrittenFields = kOnOffBit | kPolarityBit | (kValueMask << 12) | kValueMask;

// Bit 0 is the least significant one, so Bit(value, 25) tests 0x02000000. The position must stay
// below 32, or the shift is undefined.
constexpr bool Bit(uint32_t value, unsigned bit)
{
    return ((value >> bit) & 1u) != 0;
}

// Every field but the source, as a failed query leaves them.
void Clear(StrobeInfo* info)
{
    *info = StrobeInfo{info->source, false, false, false, false, 0.0f, 0.0f};
}

// The source stays, so the caller can still tell which output the cleared result belongs to.
void Clear(StrobeControl* control)
{
    *control = StrobeControl{control->source, false, 0, 0.0f, 0.0f};
}

}  // namespace

// Interpolates inside the segment that holds the value. For 0x700 that is 0x600 to 0x800, or 2 to
// 4 ms: 256/512 of the way gives 3 ms.
float StrobeValueToMilliseconds(uint32_t value)
{
    // Dropping the upper bits lets callers pass a register word shifted into place without masking
    // out its neighbouring fields.
    value &= kValueMask;
    if (value == 0) {
        return 0.0f;
    }
    for (size_t i = 1; i < std::size(kTimeTable); ++i) {
        const TimePoint& low = kTimeTable[i - 1];
        const TimePoint& high = kTimeTable[i];
        // The segments before this one ended below the value, so value - low.value cannot wrap. A
        // value on a table point closes its segment: 0x400 gives 0.5 + 512/512 * 0.5 = 1 ms.
        if (high.value >= value) {
            return low.milliseconds + static_cast<float>(value - low.value) /
                                          static_cast<float>(high.value - low.value) *
                                          (high.milliseconds - low.milliseconds);
        }
    }
    return kStrobeMaxMilliseconds;  // not reached: the table ends at 0xFFF
}

// The inverse walk over the same table, with the fraction cut off. For 5.1 ms the segment is 4 to
// 6 ms, 0.55 * 256 = 140.8 becomes 140, and the result is 0x800 + 140 = 0x88C. On an error *value
// is left untouched.
Error StrobeMillisecondsToValue(float milliseconds, uint32_t* value)
{
    // A NaN makes this comparison and the ones below false, so it runs through the loop without a
    // match and ends in the Failed error.
    if (milliseconds > kStrobeMaxMilliseconds) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid value parameter.");
    }
    if (milliseconds <= 0.0f) {
        *value = 0;
        return InternalError(ErrorType::Ok);
    }
    for (size_t i = 1; i < std::size(kTimeTable); ++i) {
        const TimePoint& low = kTimeTable[i - 1];
        const TimePoint& high = kTimeTable[i];
        if (high.milliseconds >= milliseconds) {
            const float step = (milliseconds - low.milliseconds) /
                               (high.milliseconds - low.milliseconds) *
                               static_cast<float>(high.value - low.value);
            *value = low.value + static_cast<uint32_t>(step);
            return InternalError(ErrorType::Ok);
        }
    }
    return QV2_ERROR(ErrorType::Failed, "Could not find value.");  // not a number
}

// Follows a chain of three reads: the optional function flag, the location of the strobe block,
// and the mask of outputs in that block. *present is cleared first, so the early returns leave it
// false. *block is meaningful only when *present comes back true.
Error Strobe::FindOutput(uint32_t source, bool* present, uint32_t* block)
{
    *present = false;
    uint32_t optional = 0;
    Error read = ReadRegister(iidc::kOptionalFunctionInquiry, &optional);
    if (read != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, read, kReadFailed);
    }
    if ((optional & iidc::kStrobeOutputsPresent) == 0) {
        return InternalError(ErrorType::Ok);
    }
    uint32_t quadlets = 0;
    read = ReadRegister(iidc::kStrobeOutputInquiry, &quadlets);
    if (read != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, read, kReadFailed);
    }
    // The camera reports a quadlet offset; the byte offset wraps as the
    // register space does.
    *block = quadlets * 4;
    // The mask counts from the top: source 0 is bit 31 and source 3 is bit 28. The source must
    // have been range-checked by the caller, or 31 - source would wrap.
    uint32_t outputs = 0;
    read = ReadBaseRegister(*block + iidc::kStrobeControlInquiry, &outputs);
    if (read != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, read, kReadFailed);
    }
    *present = Bit(outputs, 31 - source);
    return InternalError(ErrorType::Ok);
}

Error Strobe::GetStrobeInfo(StrobeInfo* info)
{
    if (info == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid strobeInfo parameter.");
    }
    // The source becomes both a bit position and a register offset below, so it is bounded before
    // the camera is accessed.
    if (info->source >= iidc::kStrobeOutputCount) {
        Clear(info);
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid source.");
    }
    bool present = false;
    uint32_t block = 0;
    Error result = FindOutput(info->source, &present, &block);
    // An absent output is not an error here: the result is Ok with present false. GetStrobe and
    // SetStrobe answer NotSupported instead.
    if (result != ErrorType::Ok || !present) {
        Clear(info);
        return result;
    }
    uint32_t direction = 0;
    result = ReadPinDirection(*this, &direction);
    if (result != ErrorType::Ok) {
        return result;
    }
    // The pin's bit is added to the direction just read, so the other pins keep theirs, and the
    // unmodified word serves to restore it.
    result = WritePinDirection(*this, direction | PinBit(info->source), false);
    if (result != ErrorType::Ok) {
        return result;
    }
    uint32_t inquiry = 0;
    const Error read = ReadBaseRegister(block + iidc::kStrobeInquiry0 + 4 * info->source, &inquiry);
    // The pin gets its direction back whether the inquiry could be read or not.
    const Error restored = WritePinDirection(*this, direction, false);
    // When both the inquiry and the restoring write fail, the caller gets the read error.
    if (read != ErrorType::Ok) {
        Clear(info);
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, read, kReadFailed);
    }
    if (restored != ErrorType::Ok) {
        return restored;
    }
    info->present = Bit(inquiry, 31);
    info->readOutSupported = Bit(inquiry, 27);
    info->onOffSupported = Bit(inquiry, 26);
    info->polaritySupported = Bit(inquiry, 25);
    // The minimum sits in bits 23-12 and the maximum in bits 11-0; the conversion masks off what
    // lies above. Low bits of 0x050FFF give 0.078 ms and 63.93 ms.
    info->minValue = StrobeValueToMilliseconds(inquiry >> 12);
    info->maxValue = StrobeValueToMilliseconds(inquiry);
    return InternalError(ErrorType::Ok);
}

Error Strobe::GetStrobe(StrobeControl* control)
{
    if (control == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid strobe control parameter.");
    }
    if (control->source >= iidc::kStrobeOutputCount) {
        Clear(control);
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid source.");
    }
    bool present = false;
    uint32_t block = 0;
    Error result = FindOutput(control->source, &present, &block);
    // Turning a missing output into an error here lets the failures from this point on share the
    // one clearing exit below.
    if (result == ErrorType::Ok && !present) {
        result = QV2_ERROR(ErrorType::NotSupported, kNotSupported);
    }
    uint32_t value = 0;
    if (result == ErrorType::Ok) {
        const Error read =
            ReadBaseRegister(block + iidc::kStrobeControl0 + 4 * control->source, &value);
        if (read != ErrorType::Ok) {
            result = QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, read, kReadFailed);
        }
    }
    if (result != ErrorType::Ok) {
        Clear(control);
        return result;
    }
    // The same layout that SetStrobe writes: on/off in bit 25, polarity in bit 24, delay in bits
    // 23-12 and duration in bits 11-0.
    control->onOff = Bit(value, 25);
    control->polarity = Bit(value, 24) ? 1 : 0;
    control->delay = StrobeValueToMilliseconds(value >> 12);
    control->duration = StrobeValueToMilliseconds(value);
    return InternalError(ErrorType::Ok);
}

Error Strobe::SetStrobe(const StrobeControl* control, bool broadcast)
{
    if (control == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid strobe control parameter.");
    }
    if (control->source >= iidc::kStrobeOutputCount) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid source.");
    }
    // Refused before any register is read or written, so the camera is unchanged.
    if (broadcast) {
        return QV2_ERROR(ErrorType::NotImplemented, "Invalid broadcast flag.");
    }
    bool present = false;
    uint32_t block = 0;
    Error result = FindOutput(control->source, &present, &block);
    if (result != ErrorType::Ok) {
        return result;
    }
    if (!present) {
        return QV2_ERROR(ErrorType::NotSupported, kNotSupported);
    }
    const uint32_t controlOffset = block + iidc::kStrobeControl0 + 4 * control->source;
    uint32_t current = 0;
    result = ReadBaseRegister(controlOffset, &current);
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, result, kReadFailed);
    }
    // The output's own control register must also report it as present, in addition to the mask
    // that FindOutput read.
    if (!Bit(current, 31)) {
        return QV2_ERROR(ErrorType::NotSupported, kNotSupported);
    }
    result = SwitchPin(*this, control->source, true, false, ErrorType::StrobeAccessFailed);
    if (result != ErrorType::Ok) {
        return result;
    }
    uint32_t delay = 0;
    uint32_t duration = 0;
    result = StrobeMillisecondsToValue(control->delay, &delay);
    if (result == ErrorType::Ok) {
        result = StrobeMillisecondsToValue(control->duration, &duration);
    }
    if (result != ErrorType::Ok) {
        return QV2_ERROR_WRAP(result);
    }
    // Both converted times are at most 0xFFF, so neither can spill into the next field, and only
    // the lowest bit of polarity counts. With current 0x80000000, on, polarity 1, delay 1 ms
    // (0x400) and duration 2 ms (0x600), the word is 0x83400600.
    const uint32_t written = (current & ~kWrittenFields) | (control->onOff ? kOnOffBit : 0) |
                             ((control->polarity & 0x1) << 24) | (delay << 12) | duration;
    result = WriteBaseRegister(controlOffset, written);
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterWriteFailed, result,
                               "Failed to write GPIO register.");
    }
    return InternalError(ErrorType::Ok);
}

}  // namespace Quilvex2
