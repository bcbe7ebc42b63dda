// The IEEE 1394 cycle clock as the simulated cameras and host adapters keep
// it: 24.576 MHz ticks, 3072 a cycle, 8000 cycles a second, wrapping every
// 128 seconds, read as the cycle-time register word (seconds in bits 31-25,
// cycle count 24-12, cycle offset 11-0).
#pragma once

#include <cstdint>

namespace Quilvex2::sim {

constexpr int64_t kCycleTicksPerCycle = 3072;
constexpr int64_t kCyclesPerSecond = 8000;
constexpr int64_t kCycleTicksPerSecond = kCycleTicksPerCycle * kCyclesPerSecond;
constexpr int64_t kCycleWrapTicks = 128 * kCycleTicksPerSecond;

/// The cycle-time register word of a tick count (taken modulo the wrap).
inline uint32_t CycleTimerWord(int64_t ticks)
{
    const int64_t wrapped = (ticks % kCycleWrapTicks + kCycleWrapTicks) % kCycleWrapTicks;
    const int64_t cycles = wrapped / kCycleTicksPerCycle;
    return static_cast<uint32_t>((cycles / kCyclesPerSecond) << 25 |
                                 (cycles % kCyclesPerSecond) << 12 | wrapped % kCycleTicksPerCycle);
}

}  // namespace Quilvex2::sim
