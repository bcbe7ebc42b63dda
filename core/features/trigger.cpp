/*
 * Reads and sets the camera's trigger through its registers. The two getters read one register
 * each and split it into a record. Setting the mode is a read, change and write: the current
 * register and the inquiry are read first, the pin of the chosen source is made an input, and the
 * mode is written last. Errors from register access are wrapped with a message and keep the bus
 * error as their cause. Both writing calls check first whether the bus can broadcast.
 */
#include "core/features/trigger.h"

#include "core/error/internal_error.h"
#include "core/features/broadcast.h"
#include "core/features/pio_direction.h"
#include "core/iidc/iidc_registers.h"

namespace Quilvex2 {

namespace {

constexpr char kErrorSource[] = "Trigger";

// Sources 0 to 3, matching the four-bit source mask of the inquiry register, although the mode
// register's source field could hold up to 7.
constexpr uint32_t kSourceCount = 4;

constexpr bool Bit(uint32_t value, unsigned bit)
{
    return ((value >> bit) & 1u) != 0;
}

constexpr uint32_t Field(uint32_t value, unsigned low, uint32_t mask)
{
    return (value >> low) & mask;
}

// The fields SetTriggerMode writes; every other bit goes back as the camera
// reported it.
constexpr uint32_t kOnOffBit = 1u << 25;
// Bit 20, between the source and mode fields, belongs to neither mask and is therefore preserved.
constexpr uint32_t kPolarityBit = 1u << 24;
constexpr uint32_t kSourceMask = 0x7u << 21;
constexpr uint32_t kModeMask = 0xFu << 16;
constexpr uint32_t kParameterMask = 0xFFFu;

}  // namespace

Error Trigger::GetTriggerModeInfo(TriggerModeInfo* info)
{
    if (info == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter,
                         "Invalid trigger mode information parameter.");
    }
    uint32_t inquiry = 0;
    const Error read = ReadRegister(iidc::kTriggerInquiry, &inquiry);
    *info = TriggerModeInfo{};
    // The record has been reset by now, so a failed read or an absent trigger leaves default
    // values and not the caller's old ones.
    if (read != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, read,
                               "Failed to read trigger inquiry register.");
    }
    if (!Bit(inquiry, 31)) {
        return QV2_ERROR(ErrorType::PropertyNotPresent, "Trigger functionality is not present.");
    }
    info->present = true;
    info->readOutSupported = Bit(inquiry, 27);
    info->onOffSupported = Bit(inquiry, 26);
    info->polaritySupported = Bit(inquiry, 25);
    info->valueReadable = Bit(inquiry, 24);
    // Source 0 is the highest of these four bits: a mask of 0xA means sources 0 and 2.
    info->sourceMask = Field(inquiry, 20, 0xF);
    info->softwareTriggerSupported = Bit(inquiry, 16);
    info->modeMask = Field(inquiry, 0, 0xFFFF);
    return InternalError(ErrorType::Ok);
}

Error Trigger::GetTriggerMode(TriggerMode* mode)
{
    if (mode == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid trigger mode parameter.");
    }
    uint32_t value = 0;
    const Error read = ReadRegister(iidc::kTriggerMode, &value);
    *mode = TriggerMode{};
    if (read != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, read,
                               "Failed to read trigger mode register.");
    }
    // Bit 31 of the mode register repeats the presence flag, so no inquiry read is needed here.
    if (!Bit(value, 31)) {
        return QV2_ERROR(ErrorType::PropertyNotPresent, "Trigger functionality is not present.");
    }
    mode->onOff = Bit(value, 25);
    mode->polarity = Field(value, 24, 0x1);
    mode->source = Field(value, 21, 0x7);
    mode->mode = Field(value, 16, 0xF);
    mode->parameter = Field(value, 0, 0xFFF);
    return InternalError(ErrorType::Ok);
}

// The order of the steps is a rule: everything that can be refused by reading comes first, then
// the pin, then the mode. A refused source therefore changes nothing on the camera.
Error Trigger::SetTriggerMode(const TriggerMode* mode, bool broadcast)
{
    if (mode == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid trigger mode parameter.");
    }
    Error result = CheckBroadcast(*this, broadcast);
    if (result != ErrorType::Ok) {
        return result;
    }
    uint32_t current = 0;
    result = ReadRegister(iidc::kTriggerMode, &current);
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, result,
                               "Failed to read trigger mode register.");
    }
    if (!Bit(current, 31)) {
        return QV2_ERROR(ErrorType::Failed, "Trigger functionality is not present.");
    }
    // The source picks the pin to switch: one the camera does not offer
    // would turn an unrelated pin into an input.
    uint32_t inquiry = 0;
    result = ReadRegister(iidc::kTriggerInquiry, &inquiry);
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, result,
                               "Failed to read trigger inquiry register.");
    }
    const uint32_t sources = Field(inquiry, 20, 0xF);
    // The range test must stay on the left. It keeps the shift below 32, beyond which the result
    // is undefined, and stops a large source from being cut down to a valid one by the mask used
    // further down.
    if (mode->source >= kSourceCount || (sources & (0x8u >> mode->source)) == 0) {
        return QV2_ERROR(ErrorType::InvalidParameter,
                         "Trigger source %u is not available on this camera.", mode->source);
    }
    // False asks for an input. If the pin cannot be switched the call ends here, so the mode never
    // selects a source whose pin did not change.
    result = SwitchPin(*this, mode->source, false, broadcast, ErrorType::TriggerAccessFailed);
    if (result != ErrorType::Ok) {
        return result;
    }
    // Each value is masked before it is shifted, so one that is too wide cannot disturb its
    // neighbours. On, polarity 3, source 2, mode 0x1F and parameter 0x1234 give 0x034F0234, joined
    // with the preserved bits.
    const uint32_t written =
        (current & ~(kOnOffBit | kPolarityBit | kSourceMask | kModeMask | kParameterMask)) |
        (mode->onOff ? kOnOffBit : 0) | ((mode->polarity & 0x1) << 24) |
        ((mode->source & 0x7) << 21) | ((mode->mode & 0xF) << 16) |
        (mode->parameter & kParameterMask);
    result = WriteRegister(iidc::kTriggerMode, written, broadcast);
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterWriteFailed, result,
                               "Failed to write trigger mode register.");
    }
    return InternalError(ErrorType::Ok);
}

Error Trigger::FireSoftwareTrigger(bool broadcast)
{
    Error result = CheckBroadcast(*this, broadcast);
    if (result != ErrorType::Ok) {
        return result;
    }
    // Sent without reading any register first, so a camera that lacks the trigger is noticed only
    // if the write itself fails.
    result = WriteRegister(iidc::kSoftwareTrigger, 0x80000000, broadcast);
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterWriteFailed, result,
                               "Failed to write software trigger register.");
    }
    return InternalError(ErrorType::Ok);
}

}  // namespace Quilvex2
