// The direction of one general-purpose pin (PIO_DIRECTION: pin n is bit
// 31 - n, 1 = output), as the trigger and the strobe outputs switch it.
#pragma once

#include <cstdint>

#include "core/common/private.h"
#include "core/features/io_base.h"
#include "quilvex2/error.h"

namespace Quilvex2 {

/// The pin's bit in PIO_DIRECTION.
constexpr uint32_t PinBit(uint32_t pin)
{
    return 0x80000000u >> (pin % 32);
}

/// Reads PIO_DIRECTION into `direction`.
Error ReadPinDirection(IOBase& io, uint32_t* direction);
/// Writes PIO_DIRECTION.
Error WritePinDirection(IOBase& io, uint32_t direction, bool broadcast);

/// Makes `pin` an output or an input and reads the register back: a pin the
/// camera did not switch gives `refusal` ("Failed to set GPIO pin
/// direction. Pin may be optoisolated."). `previous` receives the direction
/// read before the change.
Error SwitchPin(IOBase& io, uint32_t pin, bool output, bool broadcast, ErrorType refusal,
                uint32_t* previous = nullptr);

}  // namespace Quilvex2
