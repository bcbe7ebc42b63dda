// The arming cases of the boot monitor, shared by the tests of every device
// channel: each serves a monitor in the case's state, opens it and arms it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/config/settings.h"
#include "tests/sim/monitor/sim_boot_monitor.h"
#include "updater/engine/device.h"

namespace Quilvex2::Firmware::test_support {

struct ArmCase {
    const char* name;
    uint32_t state;
    std::vector<uint32_t> armSteps;
    uint32_t maker;
    uint32_t version;
    std::string fatal;  // empty: armed
    uint32_t armWrites;
    uint32_t stage;
};

inline std::string Formatted(const char* format, uint32_t a, uint32_t b = 0)
{
    char text[96];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

inline std::vector<ArmCase> ArmCases()
{
    constexpr uint32_t kArm = Settings::kMonitorArmValue;
    constexpr uint32_t kIdle = Settings::kMonitorIdleMarker;
    constexpr uint32_t kStep = (kArm & 0xFFFF0000) | 0x0042;
    constexpr uint32_t kOui = Settings::kVendorOui;
    return {
        {"idle", kIdle, {kArm}, kOui, kMonitorVersion, "", 1, 0x8000},
        {"transitional", kStep, {kArm}, kOui, kMonitorVersion, "", 1, 1024},
        {"idle then a step", kIdle, {kStep, kArm}, kOui, kMonitorVersion, "", 2, 0x8000 + 1024},
        {"armed already", kArm, {kArm}, kOui, kMonitorVersion, "", 0, 0},
        {"unknown state",
         0x12345678,
         {kArm},
         kOui,
         kMonitorVersion,
         Formatted("device in unknown state: %08X\n", 0x12345678),
         0,
         0},
        {"another maker",
         kIdle,
         {kArm},
         0x123456,
         kMonitorVersion,
         Formatted("unsupported monitor: %06X/%06X\n", 0x123456, kMonitorVersion),
         0,
         0},
        {"another version",
         kIdle,
         {kArm},
         kOui,
         0x800001,
         Formatted("unsupported monitor: %06X/%06X\n", kOui, 0x800001),
         0,
         0},
        // The monitor never gets past a step: the arm writes are bounded.
        {"stuck in a step",
         kIdle,
         {kStep},
         kOui,
         kMonitorVersion,
         Formatted("monitor won't arm: %08X\n", kStep),
         kMaxArmWrites,
         0x8000 + 1024 * (kMaxArmWrites - 1)},
        // The arm write itself is refused.
        {"arm refused", kIdle, {}, kOui, kMonitorVersion, "monitor arm cmd failed\n", 0, 0},
    };
}

/// Runs every case: `serve(options)` sets up a camera whose monitor has the
/// case's state and returns it, opened (the current device) or not.
template <typename Serve> void CheckArmCases(Serve serve)
{
    for (const ArmCase& c : ArmCases()) {
        SCOPED_TRACE(c.name);
        sim::SimBootMonitorOptions options;
        options.state = c.state;
        options.armSteps = c.armSteps;
        options.maker = c.maker;
        options.version = c.version;
        const sim::SimBootMonitor& monitor = serve(options);
        pup_device* device = pup_current();
        ASSERT_NE(device, nullptr);
        ASSERT_TRUE(device->connected);
        ProgressStage stage;
        testing::internal::CaptureStderr();
        std::string fatal;
        try {
            monitor_arm(device, kMonitorBase, &stage);
        } catch (const FatalError& error) {
            fatal = error.what();
        }
        const std::string errors = testing::internal::GetCapturedStderr();
        if (c.fatal.empty()) {
            EXPECT_EQ(fatal, "");
            EXPECT_TRUE(monitor.Armed());
            EXPECT_TRUE(device->connected);
        } else {
            EXPECT_EQ(fatal, c.fatal);
            EXPECT_NE(errors.find("Fatal Error: " + c.fatal), std::string::npos);
            EXPECT_FALSE(device->connected);
        }
        EXPECT_EQ(monitor.ArmWrites(), c.armWrites);
        EXPECT_EQ(stage.current, c.stage);
    }
}

}  // namespace Quilvex2::Firmware::test_support
