/*
 * Translates between the application's property structures and the camera's packed feature
 * registers. Each public call finds the property's row in a constant table, then uses the row's
 * three register offsets: inquiry for the capabilities, value for the setting, and absolute offset
 * to locate the floating-point block. Floats are multiplied by the row's scale on the way out and
 * divided by it on the way in. Setting is a read-modify-write under a mutex, and it hands over to
 * SetAbsolute when the caller asks for absolute control.
 */
#include "core/features/property_manager.h"

#include <cstring>

#include "core/error/internal_error.h"
#include "core/iidc/iidc_registers.h"

namespace Quilvex2 {

static constexpr char kErrorSource[] = "PropertyManager";

namespace {

// In register order, not type order; the last row ends the table.
constexpr PropertyDescription kPropertyTable[] = {
    {BRIGHTNESS, "Brightness", 0x500, 0x800, 0x700, "Percent", "%", 1.0F},
    {AUTO_EXPOSURE, "Auto Exposure", 0x504, 0x804, 0x704, "Exposure Value", "EV", 1.0F},
    {SHARPNESS, "Sharpness", 0x508, 0x808, 0x708, "", "", 1.0F},
    {WHITE_BALANCE, "White Balance", 0x50C, 0x80C, 0x70C, "Kelvin", "K", 1.0F},
    {HUE, "Hue", 0x510, 0x810, 0x710, "Degree", "deg", 1.0F},
    {SATURATION, "Saturation", 0x514, 0x814, 0x714, "Percent", "%", 1.0F},
    {GAMMA, "Gamma", 0x518, 0x818, 0x718, "", "", 1.0F},
    {SHUTTER, "Shutter", 0x51C, 0x81C, 0x71C, "Milliseconds", "ms", 1000.0F},
    {GAIN, "Gain", 0x520, 0x820, 0x720, "Decibels", "dB", 1.0F},
    {IRIS, "Iris", 0x524, 0x824, 0x724, "F Number", "F", 1.0F},
    {FOCUS, "Focus", 0x528, 0x828, 0x728, "Meters", "m", 1.0F},
    {TEMPERATURE, "Temperature", 0x52C, 0x82C, 0x72C, "Celcius", "C", 0.01F},
    {TRIGGER_MODE, "Trigger Mode", 0x530, 0x830, 0x730, "Times", "t", 1.0F},
    {TRIGGER_DELAY, "Trigger Delay", 0x534, 0x834, 0x734, "Seconds", "s", 1.0F},
    {FRAME_RATE, "Frame Rate", 0x53C, 0x83C, 0x73C, "Frames Per Second", "fps", 1.0F},
    {ZOOM, "Zoom", 0x580, 0x880, 0x780, "Power", "X", 1.0F},
    {PAN, "Pan", 0x584, 0x884, 0x784, "Degrees", "deg", 1.0F},
    {TILT, "Tilt", 0x588, 0x888, 0x788, "Degrees", "deg", 1.0F},
    {static_cast<PropertyType>(-1), "", 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, "", "", -1.0F},
};

using iidc::kAbsoluteControl;
using iidc::kAbsoluteSupported;
using iidc::kAutoSupported;
using iidc::kManualSupported;
using iidc::kOnePushSupported;
using iidc::kOnOffSupported;
using iidc::kReadOutSupported;
constexpr uint32_t kPresent = iidc::kPresence;
constexpr uint32_t kOnePush = iidc::kOnePush;
constexpr uint32_t kOn = iidc::kFeatureOn;
constexpr uint32_t kAutomatic = iidc::kAutomaticMode;
constexpr uint32_t kValueB = 0x00FFF000;
constexpr uint32_t kValueA = 0x00000FFF;

// Extracts bits 23-12: 0x82014064 gives 0x014, which is 20, while the low field, 0x064, is 100.
constexpr uint32_t High12(uint32_t word)
{
    return (word >> 12) & 0xFFF;
}

// For these types bits 23-12 of the control word carry a second value. GetProperty and SetProperty
// both ask here, so reading and writing stay in agreement about the layout.
bool HasValueB(PropertyType type)
{
    return type == WHITE_BALANCE || type == SHUTTER;
}

uint32_t SetBit(uint32_t word, uint32_t bit, bool on)
{
    return on ? (word | bit) : (word & ~bit);
}

}  // namespace

// The description points into the constant table, so it stays valid for the life of the program
// and must not be freed.
bool FindPropertyDescription(PropertyType type, const PropertyDescription** description)
{
    for (const PropertyDescription& row : kPropertyTable) {
        // Tested before the type, so a caller passing type -1 gets false and not the end row with
        // its 0xFFFFFFFF offsets.
        if (row.inquiryRegister == 0xFFFFFFFF) {
            break;  // the end row is never a match
        }
        if (row.type == type) {
            *description = &row;
            return true;
        }
    }
    return false;
}

// The intermediate result may wrap below zero when the block lies under the command base; unsigned
// arithmetic makes the later addition wrap back to the right address.
uint32_t PropertyManager::AbsoluteRegister(uint32_t quadletOffset, uint32_t registerInBlock)
{
    // The block lies at register-space base + 4q; ReadRegister adds the
    // command base, so take it off again (modulo 2^32).
    return iidc::kRegisterSpaceBase + 4 * quadletOffset - GetRegisterBase() + registerInBlock;
}

// The caller sets info->type before the call; it selects the row. The integer fields come from one
// inquiry word, and the absolute limits need three more reads, made only when the feature is
// present and supports absolute values.
Error PropertyManager::GetPropertyInfo(PropertyInfo* info)
{
    if (info == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid PropertyInfo parameter.");
    }
    const PropertyDescription* row = nullptr;
    if (!FindPropertyDescription(info->type, &row)) {
        return QV2_ERROR(ErrorType::Failed, "Feature lookup failed.");
    }
    uint32_t inquiry = 0;
    Error error = ReadRegister(row->inquiryRegister, &inquiry);
    if (error != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, error,
                               "Failed to read property info register.");
    }
    // Cleared first, as the early return below leaves the limits at 0 and the unit texts empty for
    // a feature without absolute values.
    info->absMin = 0;
    info->absMax = 0;
    info->present = (inquiry & kPresent) != 0;
    info->autoSupported = (inquiry & kAutoSupported) != 0;
    info->manualSupported = (inquiry & kManualSupported) != 0;
    info->onOffSupported = (inquiry & kOnOffSupported) != 0;
    info->onePushSupported = (inquiry & kOnePushSupported) != 0;
    info->absValSupported = (inquiry & kAbsoluteSupported) != 0;
    info->readOutSupported = (inquiry & kReadOutSupported) != 0;
    // The inquiry word packs both integer limits: 0x001003FF in its low 24 bits means a minimum of
    // 1 and a maximum of 1023.
    info->min = High12(inquiry);
    info->max = inquiry & 0xFFF;
    std::memset(info->pUnits, 0, sizeof(info->pUnits));
    std::memset(info->pUnitAbbr, 0, sizeof(info->pUnitAbbr));
    if (!info->present || !info->absValSupported) {
        return InternalError(ErrorType::Ok);
    }

    uint32_t quadletOffset = 0;
    error = ReadRegister(row->absoluteOffsetRegister, &quadletOffset);
    if (error != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, error,
                               "Failed to read property absolute value CSR offset register.");
    }
    // The inquiry word promised absolute values but the camera gives no block, so this is an
    // error. The flags and integer limits in info are already filled in by then.
    if (quadletOffset == 0) {
        return QV2_ERROR(ErrorType::PropertyNotPresent, "Absolute value CSR offset not supported.");
    }
    uint32_t minimum = 0;
    uint32_t maximum = 0;
    error = ReadRegister(AbsoluteRegister(quadletOffset, iidc::kAbsoluteMinimum), &minimum);
    // The maximum is read only after the minimum succeeded, so error holds the first failure and
    // one check below covers both reads.
    if (error == ErrorType::Ok) {
        error = ReadRegister(AbsoluteRegister(quadletOffset, iidc::kAbsoluteMaximum), &maximum);
    }
    if (error != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, error,
                               "Failed to read property absolute value CSR offset register.");
    }
    // For the shutter the scale is 1000: a camera value of 0.02 seconds is reported as 20 ms.
    info->absMin = row->scale * iidc::BitsFloat(minimum);
    info->absMax = iidc::BitsFloat(maximum) * row->scale;
    // The copy stops one short of the buffer, and the earlier memset has zeroed the last octet, so
    // the text is terminated even when it is cut.
    std::strncpy(info->pUnits, row->units, sizeof(info->pUnits) - 1);
    std::strncpy(info->pUnitAbbr, row->abbreviation, sizeof(info->pUnitAbbr) - 1);
    return InternalError(ErrorType::Ok);
}

// The caller sets property->type. The control word supplies the flags and integer values; the
// absolute value takes two further reads and is fetched whether or not absolute control is
// switched on.
Error PropertyManager::GetProperty(Property* property)
{
    if (property == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid property parameter.");
    }
    const PropertyDescription* row = nullptr;
    if (!FindPropertyDescription(property->type, &row)) {
        return QV2_ERROR(ErrorType::Failed, "Feature lookup failed.");
    }
    uint32_t control = 0;
    Error error = ReadRegister(row->valueRegister, &control);
    if (error != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, error,
                               "Feature register read failed.");
    }
    // Both start at 0 because several returns below succeed without setting them.
    property->absValue = 0;
    property->valueB = 0;
    property->present = (control & kPresent) != 0;
    property->absControl = (control & kAbsoluteControl) != 0;
    property->onePush = (control & kOnePush) != 0;
    property->onOff = (control & kOn) != 0;
    property->autoManualMode = (control & kAutomatic) != 0;
    property->valueA = control & kValueA;
    // An absent feature is not an error here: the caller gets Ok and must look at the present
    // flag.
    if (!property->present) {
        return InternalError(ErrorType::Ok);
    }
    if (HasValueB(property->type)) {
        property->valueB = High12(control);
    }
    if (property->type == WHITE_BALANCE) {
        return InternalError(ErrorType::Ok);  // no absolute value for white balance
    }

    uint32_t quadletOffset = 0;
    error = ReadRegister(row->absoluteOffsetRegister, &quadletOffset);
    if (error != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, error,
                               "Property absolute offset inquiry read failed.");
    }
    // Without an absolute block the integer setting still stands, so the call succeeds with
    // absValue 0, unlike GetPropertyInfo and SetAbsolute, which report an error.
    if (quadletOffset == 0) {
        return InternalError(ErrorType::Ok);
    }
    uint32_t value = 0;
    error = ReadRegister(AbsoluteRegister(quadletOffset, iidc::kAbsoluteValue), &value);
    if (error != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, error,
                               "Property register read failed.");
    }
    property->absValue = row->scale * iidc::BitsFloat(value);
    return InternalError(ErrorType::Ok);
}

// The current control word is the starting point for the new one, so bits that the property does
// not describe survive. Integer values are masked to 12 bits and not checked against the limits: a
// valueA of 0x1005 is written as 0x005.
Error PropertyManager::SetProperty(const Property* property, bool broadcast)
{
    if (property == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid property parameter.");
    }
    const PropertyDescription* row = nullptr;
    if (!FindPropertyDescription(property->type, &row)) {
        return QV2_ERROR(ErrorType::Failed, "Property lookup failed.");
    }
    // Held until the function returns, which includes the whole of SetAbsolute. The checks above
    // need no lock because they touch only the argument and the constant table.
    LockGuard lock(setMutex_);
    uint32_t current = 0;
    const Error error = ReadRegister(row->valueRegister, &current);
    if (error != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, error,
                               "Property read register failed.");
    }
    // Checked before anything is written. The camera's own presence bit decides; the caller's
    // present field is ignored.
    if ((current & kPresent) == 0) {
        return QV2_ERROR(ErrorType::PropertyNotPresent, "Property not present.");
    }
    uint32_t control = SetBit(current, kAbsoluteControl, property->absControl);
    control = SetBit(control, kOnePush, property->onePush);
    control = SetBit(control, kOn, property->onOff);
    control = SetBit(control, kAutomatic, property->autoManualMode);
    // In absolute mode valueA and valueB are not used, and the control word keeps the integer
    // fields just read.
    if (property->absControl) {
        return SetAbsolute(*row, *property, control, broadcast);
    }

    // Keeps the top octet, with its presence and mode bits, and rebuilds the rest. White balance
    // with top octet 0x82, valueA 0x200 and valueB 0x180 gives 0x82180200. For types without a
    // second value, bits 23-12 are written as 0 unless the branch below keeps them.
    uint32_t word = (control & 0xFF000000) | (property->valueA & kValueA);
    if (HasValueB(property->type)) {
        word |= (property->valueB & 0xFFF) << 12;
    } else if (property->type == TRIGGER_MODE) {
        // Bits 23-12 of the trigger-mode register are the trigger source and
        // mode, which this setting does not own: keep them.
        word |= current & kValueB;
    }
    const Error written = WriteRegister(row->valueRegister, word, broadcast);
    if (written != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterWriteFailed, written,
                               "Failed to write IIDC register.");
    }
    return InternalError(ErrorType::Ok);
}

// Runs with setMutex_ already held by SetProperty and must not take it again. The control word
// passed in already has the absolute-control bit set.
Error PropertyManager::SetAbsolute(const PropertyDescription& row, const Property& property,
                                   uint32_t controlWord, bool broadcast)
{
    // Refused before the first write, so the camera's setting is left as it was.
    if (property.type == WHITE_BALANCE) {
        return QV2_ERROR(ErrorType::PropertyNotPresent,
                         "Absolute value for white balance is not available.");
    }
    // The control register goes to absolute mode before the value is written.
    if (WriteRegister(row.valueRegister, controlWord, broadcast) != ErrorType::Ok) {
        return QV2_ERROR(ErrorType::RegisterWriteFailed, "Property write register failed.");
    }
    // After a failed step the new control word is written once more; its
    // answer changes nothing about the failure reported.
    const auto rewriteControl = [&] { WriteRegister(row.valueRegister, controlWord, broadcast); };
    uint32_t quadletOffset = 0;
    if (ReadRegister(row.absoluteOffsetRegister, &quadletOffset) != ErrorType::Ok) {
        rewriteControl();
        return QV2_ERROR(ErrorType::RegisterReadFailed,
                         "Failed to read absolute value CSR offset register.");
    }
    if (quadletOffset == 0) {
        rewriteControl();
        return QV2_ERROR(ErrorType::PropertyNotPresent, "Property absolute value not supported.");
    }
    // Undoes the scaling done when reading: a shutter of 20 ms is divided by 1000 and sent as the
    // bit pattern of 0.02.
    const Error error = WriteRegister(AbsoluteRegister(quadletOffset, iidc::kAbsoluteValue),
                                      iidc::FloatBits(property.absValue / row.scale), broadcast);
    if (error != ErrorType::Ok) {
        rewriteControl();
        return QV2_ERROR_CAUSE(ErrorType::RegisterWriteFailed, error,
                               "Failed to write absolute value register.");
    }
    return InternalError(ErrorType::Ok);
}

}  // namespace Quilvex2
