// What an update leaves behind, for the updaters' tests: what the program
// printed, line by line (each message stands on lines of its own), and the
// faults that keep the flow from sending a camera back from its boot
// monitor into its firmware.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/config/settings.h"
#include "tests/sim/sim_camera.h"
#include "updater/engine/monitor_registers.h"

namespace Quilvex2::Firmware::test_support {

/// The lines of `out`, each without its line end.
inline std::vector<std::string> Lines(const std::string& out)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(out.substr(start, end - start));
    }
    if (start < out.size()) {
        lines.push_back(out.substr(start));
    }
    return lines;
}

/// `expected` stands in `out` as whole lines, one right after the other.
inline void ExpectLines(const std::string& out, const std::vector<std::string>& expected)
{
    const std::vector<std::string> lines = Lines(out);
    EXPECT_NE(std::search(lines.begin(), lines.end(), expected.begin(), expected.end()),
              lines.end())
        << "no lines \"" << (expected.empty() ? "" : expected.front()) << "\"... in:\n"
        << out;
}

/// What the updaters say of a camera they could not send back from its boot
/// monitor into its firmware; `camera` names it as the messages do
/// ("Camera (Serial Number = 5150)").
inline std::string StillInBootMonitor(const std::string& camera)
{
    return camera +
           " is still in its boot monitor: it could not be sent back into its firmware. Power "
           "the camera off and on, or run the update again.";
}

/// Why a camera cannot be sent back into its firmware after the engine ran.
enum class ReturnFault {
    PortGone,     // its serial port gone once the engine has it open
    JumpRefused,  // the write of its monitor's jump word refused
};

/// Arranges `fault` on `camera`, whose monitor is at the usual base; a
/// serial-link camera's port is `port`, the path the program opens.
inline void ArrangeReturnFault(sim::SimCamera& camera, ReturnFault fault, const std::string& port)
{
    constexpr uint64_t kSpace = uint64_t{kRegisterSpaceHigh} << 32;
    if (fault == ReturnFault::JumpRefused) {
        camera.SetWriteFault(kSpace | (kMonitorBase + monitor_register::kJump),
                             sim::Answer::Failed);
        return;
    }
    // The engine has the port open by the time it arms the monitor.
    camera.OnWrite(kSpace | (kMonitorBase + monitor_register::kState), [port](uint32_t value) {
        if (value == Settings::kMonitorArmValue) {
            unlink(port.c_str());
        }
    });
}

}  // namespace Quilvex2::Firmware::test_support
