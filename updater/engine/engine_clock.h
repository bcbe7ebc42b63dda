// The engine's one clock: every pause and time-out of an update goes through
// it, so that tests run the same code on a shorter clock. Production keeps
// the scale at 1 and so the waits as given.
#pragma once

#include <chrono>

#include "core/common/private.h"

namespace Quilvex2::Firmware {

/// Multiplies every engine wait by `scale` (1 in production; tests shorten).
void set_engine_time_scale(double scale);
double engine_time_scale();

/// `ms` milliseconds of engine time in real milliseconds: 0 stays 0, any
/// other wait lasts at least 1 ms.
int engine_wait_ms(int ms);
/// Sleeps `ms` milliseconds of engine time.
void engine_sleep_ms(int ms);

/// A moment on the engine's clock, which is steady: a step of the wall
/// clock (a time service, a user) moves no time-out.
using EngineTime = std::chrono::steady_clock::time_point;
EngineTime engine_now();
/// Engine milliseconds since `start`.
double engine_elapsed_ms(EngineTime start);

}  // namespace Quilvex2::Firmware
