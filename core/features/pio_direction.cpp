/*
 * Switches single pins with a read-modify-write of the shared direction register, followed by a
 * second read that checks the result. A failed register access returns at once, with the
 * lower-level error kept as the cause.
 */
#include "core/features/pio_direction.h"

#include "core/error/internal_error.h"
#include "core/iidc/iidc_registers.h"

namespace Quilvex2 {

namespace {

constexpr char kErrorSource[] = "PioDirection";

}  // namespace

Error ReadPinDirection(IOBase& io, uint32_t* direction)
{
    const Error read = io.ReadRegister(iidc::kPioDirection, direction);
    if (read != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, read,
                               "Failed to read GPIO pin direction.");
    }
    return InternalError(ErrorType::Ok);
}

Error WritePinDirection(IOBase& io, uint32_t direction, bool broadcast)
{
    const Error written = io.WriteRegister(iidc::kPioDirection, direction, broadcast);
    if (written != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterWriteFailed, written,
                               "Failed to write GPIO pin direction.");
    }
    return InternalError(ErrorType::Ok);
}

Error SwitchPin(IOBase& io, uint32_t pin, bool output, bool broadcast, ErrorType refusal,
                uint32_t* previous)
{
    const uint32_t bit = PinBit(pin);
    uint32_t direction = 0;
    Error result = ReadPinDirection(io, &direction);
    if (result != ErrorType::Ok) {
        return result;
    }
    // Stored before the write, so the caller has the old direction even when the write fails or
    // the pin refuses to switch.
    if (previous != nullptr) {
        *previous = direction;
    }
    // Pin 2 has bit 0x20000000: with 0x80000000 read, output writes 0xA0000000 and input writes
    // 0x80000000 unchanged.
    result = WritePinDirection(io, output ? direction | bit : direction & ~bit, broadcast);
    if (result != ErrorType::Ok) {
        return result;
    }
    // Read back: an optoisolated pin keeps its direction whatever is written.
    result = ReadPinDirection(io, &direction);
    if (result != ErrorType::Ok) {
        return result;
    }
    // Only this pin's bit is compared; a difference in the other pins does not count as a refusal.
    if (((direction & bit) != 0) != output) {
        return QV2_ERROR(refusal, "Failed to set GPIO pin direction. Pin may be optoisolated.");
    }
    return InternalError(ErrorType::Ok);
}

}  // namespace Quilvex2
