// The two simulated-camera programs as a user runs them: each test starts
// the built program as a child process inside its own private network
// namespace (the GigE camera answers discovery broadcasts), waits for its
// ready line, ends it with a signal and reads what it printed. A package a
// program writes is handed to the firmware engine, which programs a
// simulated camera from it.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/sim/tools/sim_tool_support.h"
#include "updater/console/tests/child_process.h"
#include "updater/engine/tests/engine_fixture.h"
#include "updater/engine/tests/serial_link.h"

namespace Quilvex2::Firmware {
namespace {

using test_support::ChildOutcome;
using test_support::ChildProcess;
using test_support::EngineOutcome;
using test_support::RunEngine;

constexpr const char* kGigEProgram = QV2_SIM_GIGE_CAMERA;
constexpr const char* kSerialProgram = QV2_SIM_SERIAL_CAMERA;
constexpr const char* kConsoleUpdater = QV2_CONSOLE_TESTBED;

/// A program started with `args` and waited for until it printed its ready
/// line (or ended).
class Running {
public:
    Running(const std::string& program, const std::vector<std::string>& args)
        : child_(program, args)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (child_.OutSoFar().find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const std::string& out = child_.OutSoFar();
        ready_ = out.substr(0, out.find('\n'));
    }

    /// The first line it printed.
    const std::string& ReadyLine() const { return ready_; }

    /// Ends it with `signal`.
    ChildOutcome Stop(int signal)
    {
        kill(child_.Pid(), signal);
        return child_.Wait(std::chrono::seconds(30));
    }

private:
    ChildProcess child_;
    std::string ready_;
};

class SimTools : public test_support::DirectCamera {
protected:
    void SetUp() override
    {
        if (std::getenv("QV2_IN_NETNS") == nullptr) {
            GTEST_SKIP() << "the GigE camera answers discovery: only inside a private network "
                            "namespace";
        }
        DirectCamera::SetUp();
    }
};

TEST_F(SimTools, UsageListsTheNewOptionsAndBadValuesAreRefused)
{
    const std::string gigeUsage = "[--serial N] [--boot-monitor default|other] [--package FILE]";
    const std::string serialUsage = "[--serial N] [--link PATH] [--package FILE]";
    struct Case {
        const char* name;
        const char* program;
        std::vector<std::string> args;
        int status;
        std::string err;  // a part of standard error
    };
    const std::vector<Case> cases = {
        {"unknown boot monitor", kGigEProgram, {"--boot-monitor", "alternate"}, 2, gigeUsage},
        {"boot monitor without a value", kGigEProgram, {"--boot-monitor"}, 2, gigeUsage},
        {"serial number 0", kGigEProgram, {"--serial", "0"}, 2, gigeUsage},
        {"serial number too large", kGigEProgram, {"--serial", "900000001"}, 2, gigeUsage},
        {"serial number with a sign", kGigEProgram, {"--serial", "+7001"}, 2, gigeUsage},
        {"package without a file", kGigEProgram, {"--serial", "7", "--package"}, 2, gigeUsage},
        {"package in no directory",
         kGigEProgram,
         {"--package", "/nonexistent/g.zim"},
         1,
         "cannot write /nonexistent/g.zim"},
        {"serial tool: serial number 0", kSerialProgram, {"--serial", "0"}, 2, serialUsage},
        {"serial tool: serial number with letters",
         kSerialProgram,
         {"--serial", "70x1"},
         2,
         serialUsage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess child(c.program, c.args);
        const ChildOutcome outcome = child.Wait(std::chrono::seconds(30));
        EXPECT_EQ(outcome.exitStatus, c.status);
        EXPECT_EQ(outcome.out, "");
        EXPECT_NE(outcome.err.find(c.err), std::string::npos) << outcome.err;
    }
}

// A fresh camera runs its firmware, version 100; the GigE camera without a
// boot monitor ends as it always has.
TEST_F(SimTools, AFreshCameraEndsRunningItsFirmware)
{
    const std::string fresh = "firmware version 100, running its firmware";
    struct Case {
        const char* program;
        std::vector<std::string> args;
        int signal;
        std::string ready;  // a part of the ready line
        std::string end;
    };
    const Case cases[] = {
        {kGigEProgram,
         {"--boot-monitor", "default", "--serial", "7001"},
         SIGTERM,
         "serial number 7001, boot monitor at 0xF3000000",
         fresh},
        {kGigEProgram,
         {"--serial", "900000000", "--boot-monitor", "other"},
         SIGINT,
         "serial number 900000000, boot monitor at 0xFFFF0000",
         fresh},
        {kGigEProgram, {}, SIGTERM, "serial number 12345", "stopped by signal 15"},
        {kSerialProgram, {"--serial", "7002"}, SIGTERM, "serial 7002", fresh},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ready);
        Running program(c.program, c.args);
        EXPECT_EQ(program.ReadyLine().rfind("ready ", 0), 0u) << program.ReadyLine();
        EXPECT_NE(program.ReadyLine().find(c.ready), std::string::npos) << program.ReadyLine();
        const ChildOutcome outcome = program.Stop(c.signal);
        EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
        // The ready line, then the end line alone.
        EXPECT_EQ(outcome.out, program.ReadyLine() + "\n" + c.end + "\n");
    }
}

TEST_F(SimTools, ASerialCameraSwitchedIntoItsMonitorEndsThere)
{
    Running program(kSerialProgram, {});
    const std::string& ready = program.ReadyLine();
    ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready;
    const std::string line = ready.substr(6, ready.find(' ', 6) - 6);
    EXPECT_EQ(test_support::AskCommandMode(line, "update"), "OK");
    const ChildOutcome outcome = program.Stop(SIGTERM);
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
    EXPECT_EQ(outcome.out, ready + "\nfirmware version 100, in its boot monitor\n");
}

// Each program's package, handed to the engine, takes a camera laid out as
// the programs' are (version 100 in the bank the monitor does not run from)
// to version 201. Their monitors answer where their flash lies: the engine
// need not warn that it does not know.
TEST_F(SimTools, PackagesTakeTheFirmwareFrom100To201)
{
    const struct {
        const char* program;
        std::vector<std::string> extra;
    } programs[] = {
        {kGigEProgram, {"--boot-monitor", "default"}},
        {kSerialProgram, {}},
    };
    for (const auto& p : programs) {
        SCOPED_TRACE(p.program);
        const std::string package = dir_ + "/update.zim";
        std::remove(package.c_str());
        std::vector<std::string> args = {"--package", package};
        args.insert(args.end(), p.extra.begin(), p.extra.end());
        Running program(p.program, args);
        EXPECT_EQ(program.ReadyLine().rfind("ready ", 0), 0u) << program.ReadyLine();
        EXPECT_EQ(program.Stop(SIGTERM).exitStatus, 0);

        sim::SimBootMonitorOptions options = sim::tools::ProgramMonitorOptions();
        options.restartMs = Usual().restartMs;
        Serve(options, false);
        sim::tools::LoadFactoryFlash(*monitor_);
        const EngineOutcome outcome = RunEngine({"-B", package});
        EXPECT_EQ(outcome.code, 0) << outcome.fatal << outcome.err << outcome.out;
        EXPECT_NE(outcome.out.find("01100000: old version\n"), std::string::npos) << outcome.out;
        EXPECT_EQ(outcome.out.find("unknown flash"), std::string::npos) << outcome.out;
        EXPECT_EQ(monitor_->FirmwareVersion(), 0x0201u);
        pup_close();
    }
}

// The console updater on its real clock updates the GigE camera with the
// program's own package, with its monitor at either base ("-O" for the
// other; "-HideConsole", which the usage text offers, changes nothing): the restarts keep the
// camera away for less than the updater waits, and the one into its firmware, which brings it back
// at another address, ends where the restart wait forces its address back. A damaged package is
// refused, and the camera ends running its old firmware.
TEST_F(SimTools, TheConsoleUpdaterTakesTheGigECameraTo201)
{
    struct Case {
        const char* monitor;
        std::vector<std::string> option;
        bool damaged;
        int status;
        const char* end;
    };
    const Case cases[] = {
        {"default", {"-HideConsole"}, false, 0, "firmware version 201, running its firmware"},
        {"other", {"-O"}, false, 0, "firmware version 201, running its firmware"},
        {"other", {"-O"}, true, 255, "firmware version 100, running its firmware"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.monitor) + (c.damaged ? ", damaged" : ""));
        const std::string package = dir_ + "/g.zim";
        std::remove(package.c_str());
        Running camera(kGigEProgram,
                       {"--boot-monitor", c.monitor, "--serial", "7001", "--package", package});
        ASSERT_EQ(camera.ReadyLine().rfind("ready ", 0), 0u) << camera.ReadyLine();
        std::string file = package;
        if (c.damaged) {
            // One byte of its firmware image changed: its checksum does not match.
            std::vector<uint8_t> image = sim::tools::UpdateFirmwareImage();
            image[kHeaderBytes + 100] ^= 0x40;
            file = dir_ + "/damaged.zim";
            std::remove(file.c_str());
            ASSERT_TRUE(sim::tools::WriteUpdatePackage(
                file, sim::tools::ProgramMonitorOptions().hardwareInfo[1], image));
        }
        std::vector<std::string> args = {file, "-SNR7001"};
        args.insert(args.end(), c.option.begin(), c.option.end());
        ChildProcess updater(kConsoleUpdater, args,
                             {"QV2_TESTBED_SERIAL_PORTS=" + dir_ + "/ttyUSB%u",
                              "QV2_TESTBED_TIME_SCALE=1", "TMPDIR=" + dir_});
        const ChildOutcome updated = updater.Wait(std::chrono::seconds(120));
        EXPECT_EQ(updated.exitStatus, c.status) << updated.out << updated.err;
        EXPECT_EQ(updated.out.find("may need manual reboot"), std::string::npos) << updated.out;
        EXPECT_EQ(updated.out.find("boot monitor"), std::string::npos) << updated.out;
        EXPECT_EQ(updated.out.find("unknown flash"), std::string::npos) << updated.out;
        if (c.damaged) {
            EXPECT_NE(updated.out.find("checksum mismatch"), std::string::npos) << updated.out;
        } else {
            EXPECT_NE(updated.out.find("\nAction : restart\n"), std::string::npos) << updated.out;
        }
        const ChildOutcome outcome = camera.Stop(SIGTERM);
        EXPECT_EQ(outcome.out, camera.ReadyLine() + "\n" + c.end + "\n");
    }
}

}  // namespace
}  // namespace Quilvex2::Firmware
