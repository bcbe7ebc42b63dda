// The IEEE 1394 cycle timer as the cycle fields of a TimeStamp.
#pragma once

#include <cstdint>

#include "core/common/private.h"
#include "quilvex2/time_stamp.h"

namespace Quilvex2 {

/// Seconds and microseconds become 0; cycle seconds are bits 25-31 of
/// `timer`, cycle count bits 12-24 and cycle offset bits 0-11.
inline void FillCycleTime(uint32_t timer, TimeStamp* timeStamp)
{
    timeStamp->seconds = 0;
    timeStamp->microSeconds = 0;
    timeStamp->cycleSeconds = timer >> 25;
    timeStamp->cycleCount = (timer >> 12) & 0x1FFF;
    timeStamp->cycleOffset = timer & 0xFFF;
}

}  // namespace Quilvex2
