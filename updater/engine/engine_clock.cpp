#include "updater/engine/engine_clock.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

namespace Quilvex2::Firmware {
namespace {

// Read by the engine's thread and by a restart's rediscovery thread.
std::atomic<double> g_scale{1.0};

// A day: no wait of the engine is meant to be longer.
constexpr int kLongestWaitMs = 24 * 60 * 60 * 1000;

}  // namespace

void set_engine_time_scale(double scale)
{
    g_scale.store(scale > 0 ? scale : 1.0);
}

double engine_time_scale()
{
    return g_scale.load();
}

int engine_wait_ms(int ms)
{
    if (ms <= 0) {
        return 0;
    }
    const double scaled = std::ceil(ms * g_scale.load());
    return scaled < 1 ? 1 : scaled > kLongestWaitMs ? kLongestWaitMs : static_cast<int>(scaled);
}

void engine_sleep_ms(int ms)
{
    const int wait = engine_wait_ms(ms);
    if (wait > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    }
}

EngineTime engine_now()
{
    return std::chrono::steady_clock::now();
}

double engine_elapsed_ms(EngineTime start)
{
    const double realMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return realMs / g_scale.load();
}

}  // namespace Quilvex2::Firmware
