// qv2_sim_serial_camera: serves one simulated serial-link camera (its
// firmware's command mode and its boot monitor) on a pseudo-terminal until
// SIGTERM or SIGINT, so that the console updater can be tried where no camera
// exists. A development tool.
//
//   qv2_sim_serial_camera [--serial N] [--link PATH] [--package FILE]
//
// --serial gives the camera's serial number (1 to 900000000; 5150 unless
// given); --link makes PATH a symbolic link to the camera's line (say
// /tmp/qv2-ports/ttyUSB0, for a serial-port path setting that names it, or
// /dev/ttyUSB0); --package writes a firmware package for the camera's
// hardware that updates its firmware from version 100 to 201 (the version
// words 0x0100 and 0x0201). It prints one line "ready <line> serial N" once
// it answers, and at the end one line with the version of the firmware its
// flash holds and whether the camera runs that firmware (its line is in
// command mode) or sits in its boot monitor:
//
//   firmware version 201, running its firmware
//   firmware version 100, in its boot monitor
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

#include "tests/sim/monitor/sim_boot_monitor.h"
#include "tests/sim/monitor/sim_serial_camera.h"
#include "tests/sim/tools/sim_tool_support.h"

namespace {

using namespace Quilvex2;

int Usage()
{
    std::fprintf(stderr,
                 "usage: qv2_sim_serial_camera [--serial N] [--link PATH] [--package FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    uint32_t serial = 5150;
    std::string link;
    std::string package;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) {
            return Usage();
        }
        const char* value = argv[++i];
        if (option == "--serial") {
            if (!sim::tools::ParseSerialNumber(value, &serial)) {
                return Usage();
            }
        } else if (option == "--link") {
            link = value;
        } else if (option == "--package") {
            package = value;
        } else {
            return Usage();
        }
    }

    sim::tools::BlockStopSignals();
    sim::CameraIdentity identity;
    identity.serialNumber = serial;
    sim::SimCamera camera(identity);
    const sim::SimBootMonitorOptions options = sim::tools::ProgramMonitorOptions();
    sim::SimBootMonitor monitor(camera, options);
    monitor.AnswerJump(false);
    sim::tools::LoadFactoryFlash(monitor);
    sim::SimSerialOptions serialOptions;
    serialOptions.commandMode = true;
    serialOptions.recordLines = false;
    sim::SimSerialCamera line(camera, monitor, serialOptions);

    if (!package.empty() && !sim::tools::WriteUpdatePackage(package, options.hardwareInfo[1])) {
        std::fprintf(stderr, "qv2_sim_serial_camera: cannot write %s\n", package.c_str());
        return 1;
    }
    if (!link.empty()) {
        unlink(link.c_str());
        if (symlink(line.Path().c_str(), link.c_str()) != 0) {
            std::fprintf(stderr, "qv2_sim_serial_camera: cannot link %s: %s\n", link.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }
    std::printf("ready %s serial %u\n", line.Path().c_str(), serial);
    std::fflush(stdout);
    sim::tools::AwaitStopSignal();
    if (!link.empty()) {
        unlink(link.c_str());
    }
    std::printf("%s\n", sim::tools::EndLine(monitor, !line.InCommandMode()).c_str());
    return 0;
}
