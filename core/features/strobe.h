// The camera's strobe outputs through the IIDC strobe registers: what each
// output can do, its setting, and the table of points, joined by straight
// lines, between the 12-bit register values of delay and duration and
// milliseconds.
#pragma once

#include <cstdint>

#include "core/common/private.h"
#include "core/features/io_base.h"
#include "quilvex2/error.h"
#include "quilvex2/trigger_strobe.h"

namespace Quilvex2 {

/// The longest delay or duration a strobe register holds (0xFFF).
constexpr float kStrobeMaxMilliseconds = 63.93f;

/// A 12-bit strobe register value in milliseconds.
float StrobeValueToMilliseconds(uint32_t value);
/// Milliseconds as a 12-bit strobe register value; above 63.93 ms is refused
/// and at or below 0 gives 0.
Error StrobeMillisecondsToValue(float milliseconds, uint32_t* value);

class Strobe : public IOBase {
public:
    /// The output is `info->source`. The pin is an output only while the
    /// output's inquiry is read and always gets its direction back.
    Error GetStrobeInfo(StrobeInfo* info);
    Error GetStrobe(StrobeControl* control);
    /// Never broadcast.
    Error SetStrobe(const StrobeControl* control, bool broadcast = false);

private:
    /// OPT_FUNCTION_INQ bit 28, then where the strobe block lies and whether
    /// `source` exists there. A read failure is an error; an output that is
    /// not there is `*present` false.
    Error FindOutput(uint32_t source, bool* present, uint32_t* block);
};

}  // namespace Quilvex2
