// RefitConsole3 as a user runs it: each test starts the program as a child
// process (the test bed's build, whose settings come from its environment)
// inside this test's private network namespace, where the cameras it
// reaches are simulated: serial-link cameras on pseudo-terminals served by
// this test process. What the program printed, its exit status and what the
// camera's flash holds afterwards tell the outcome.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sys/mman.h>

#include <gtest/gtest.h>

#include "core/config/settings.h"
#include "tests/sim/gige/sim_gige_camera.h"
#include "tests/sim/sim_identity_registers.h"
#include "tests/sim/usb/fake_libusb.h"
#include "updater/console/tests/child_process.h"
#include "updater/engine/device.h"
#include "updater/engine/firmware_archive.h"
#include "updater/engine/monitor_registers.h"
#include "updater/engine/tests/firmware_files.h"
#include "updater/engine/tests/gige_addresses.h"
#include "updater/engine/tests/serial_link.h"
#include "updater/engine/tests/update_outcome.h"
#include "updater/engine/update_flow.h"

namespace Quilvex2::Firmware {
namespace {

using test_support::BlockPlan;
using test_support::BuildBlock;
using test_support::ChildOutcome;
using test_support::ChildProcess;
using test_support::ExpectLines;
using test_support::ReadWholeFile;
using test_support::SerialLinkCamera;
using test_support::SerialPorts;

constexpr const char* kProgram = QV2_CONSOLE_TESTBED;
constexpr uint32_t kSerial = 5150;
constexpr uint32_t kFirmware = 0x100000;
constexpr uint32_t kSettings = 0x40000;
constexpr const char* kHint =
    "If Camera Link camera(s) is connected but not displayed, please try running refitGUI from "
    "the command line (./refitGuiLinux) with sudo.\nThank you.\n";
constexpr const char* kModeOn = "Set firmware update mode successfully in QV2.\n";
constexpr const char* kModeLine = "Set firmware update mode successfully in QV2.";

// A monitor image: a block with an entry point, which the monitor starts.
std::vector<uint8_t> MonitorImage(uint32_t address)
{
    BlockPlan plan;
    plan.address = address;
    plan.entryOffset = kHeaderBytes;
    plan.seed = 7;
    plan.dataLength = 512;
    return BuildBlock(plan);
}

/// How a package the engine refuses is damaged.
enum class Spoil {
    None,
    ByteChanged,     // one byte of an image changed: its checksum does not match
    CutShort,        // an image shorter than its header says
    OffSectorStart,  // an image's address is not the start of an erase sector
    PastFlash,       // an image's address lies past the flash
    OversizedList,   // a file list longer than the engine reads
    NotAZip,         // no package at all
};

/// The passes of the restart wait: the dots printed just before the report
/// that starts with `report`.
size_t RestartWaitPasses(const std::string& out, const std::string& report = "Update Error")
{
    size_t end = out.find("\n\n" + report);
    if (end == std::string::npos) {
        return 0;
    }
    size_t passes = 0;
    while (end > 0 && out[end - 1] == '.') {
        --end;
        ++passes;
    }
    return passes;
}

std::string StillInMonitor(uint32_t serial)
{
    return test_support::StillInBootMonitor("Camera (Serial Number = " + std::to_string(serial) +
                                            ")");
}

/// The restart wait found the camera back at its first passes, not after the
/// many of a camera that never returns.
void ExpectFoundAtOnce(const std::string& out, const std::string& report = "Update Error")
{
    const size_t passes = RestartWaitPasses(out, report);
    EXPECT_GE(passes, 1u) << out;
    EXPECT_LE(passes, 3u) << out;
}

class Console : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("QV2_IN_NETNS") == nullptr) {
            GTEST_SKIP() << "the updater discovers GigE cameras: only inside a private network "
                            "namespace";
        }
        char pattern[] = "/tmp/qv2-console-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        tmp_ = dir_ + "/tmp";
        ASSERT_EQ(mkdir(tmp_.c_str(), 0700), 0);
    }
    void TearDown() override
    {
        camera_.reset();
        if (!dir_.empty()) {
            std::system(("rm -rf " + dir_).c_str());
        }
    }

    std::vector<std::string> Environment(double timeScale = 0.05) const
    {
        return {"QV2_TESTBED_SERIAL_PORTS=" + ports_.Pattern(),
                "QV2_TESTBED_TIME_SCALE=" + std::to_string(timeScale), "TMPDIR=" + tmp_};
    }

    ChildOutcome Run(const std::vector<std::string>& args, double timeScale = 0.05)
    {
        ChildProcess child(kProgram, args, Environment(timeScale));
        return child.Wait();
    }

    /// A serial-link camera on port 3 running its old firmware (version
    /// 0x100 at kFirmware), with monitor images at both boot addresses.
    void ServeSerialCamera()
    {
        sim::SimBootMonitorOptions options = SerialLinkCamera::QuickMonitor();
        options.firmwareAddress = kFirmware;
        options.restartMs = 30;
        sim::SimSerialOptions serialOptions;
        serialOptions.recordLines = false;
        camera_ = std::make_unique<SerialLinkCamera>(kSerial, true, serialOptions, options);
        for (uint32_t address : {options.hardwareInfo[6], options.hardwareInfo[7]}) {
            camera_->monitor->PokeMemory(address, MonitorImage(address));
        }
        BlockPlan old;
        old.version = 0x0100;
        camera_->monitor->PokeMemory(kFirmware, BuildBlock(old));
        ports_.Link(3, camera_->line->Path());
    }

    /// A package for the camera's hardware (0x10203), or for another;
    /// `spoil` damages it the way a refused package is damaged.
    std::string Package(const std::string& name, uint32_t hardware = 0x10203,
                        Spoil spoil = Spoil::None)
    {
        BlockPlan firmware;
        firmware.version = 0x0201;
        firmware.dataLength = 6000;
        firmware.seed = 11;
        BlockPlan settings;
        settings.version = 3;
        settings.seed = 12;
        firmwareImage_ = BuildBlock(firmware);
        settingsImage_ = BuildBlock(settings);
        std::vector<uint8_t> firmwareEntry = firmwareImage_;
        if (spoil == Spoil::ByteChanged) {
            firmwareEntry[kHeaderBytes + 100] ^= 0x40;
        } else if (spoil == Spoil::CutShort) {
            firmwareEntry.resize(firmwareEntry.size() - 1000);
        }
        char id[16];
        std::snprintf(id, sizeof id, "%x", hardware);
        // The camera's hardware is listed; the images are for `hardware`.
        const std::string camera = "10203:ffffffff";
        const std::string line = std::string(id) + ":ffffffff";
        const char* firmwareAddress = spoil == Spoil::OffSectorStart ? "100100"
                                      : spoil == Spoil::PastFlash    ? "4000000"
                                                                     : "100000";
        std::string manifest = "[Setup]\nSyntaxVersion=100\nUpdateVersion=100\n[DeviceList]\n" +
                               camera + "\n[DeviceArch]\n" + camera + " arm\n[FileList]\n40000 " +
                               line + " settings.bin\n" + firmwareAddress + " " + line +
                               " firmware.bin\n";
        if (spoil == Spoil::OversizedList) {
            manifest.append(Settings::kFirmwareManifestMaxBytes, '\n');
        }
        const std::string path = dir_ + "/" + name;
        if (spoil == Spoil::NotAZip) {
            FILE* file = std::fopen(path.c_str(), "wb");
            std::fputs("no zip", file);
            std::fclose(file);
            return path;
        }
        test_support::WriteZip(path, {{"file-list", manifest},
                                      {"firmware.bin", test_support::Text(firmwareEntry)},
                                      {"settings.bin", test_support::Text(settingsImage_)}});
        return path;
    }

    bool Updated() const
    {
        const auto& monitor = *camera_->monitor;
        return monitor.PeekMemory(kFirmware, static_cast<uint32_t>(firmwareImage_.size())) ==
                   firmwareImage_ &&
               monitor.PeekMemory(kSettings, static_cast<uint32_t>(settingsImage_.size())) ==
                   settingsImage_;
    }

    /// The camera's answer to one command-mode line.
    std::string Ask(const std::string& command)
    {
        while (camera_->monitor->Restarting()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return test_support::AskCommandMode(camera_->line->Path(), command);
    }

    /// Files left in the program's temporary directory. The thread
    /// sanitizer's runtime makes one of its own there as a program starts
    /// ("tsan.rodata.<pid>") and removes it at once: not the program's.
    std::vector<std::string> TemporaryFiles() const
    {
        std::vector<std::string> names;
        DIR* dir = opendir(tmp_.c_str());
        if (dir == nullptr) {
            return names;
        }
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != ".." && name.rfind("tsan.rodata.", 0) != 0) {
                names.push_back(name);
            }
        }
        closedir(dir);
        return names;
    }

    std::string Encrypted(const std::string& package)
    {
        const std::string encrypted = ConvertFirmwareArchive(package);
        EXPECT_NE(encrypted.find(".ez2"), std::string::npos) << encrypted;
        return encrypted;
    }

    std::string dir_;
    std::string tmp_;
    SerialPorts ports_;
    std::unique_ptr<SerialLinkCamera> camera_;
    std::vector<uint8_t> firmwareImage_;
    std::vector<uint8_t> settingsImage_;
};

// A GigE camera on the loopback network of this test's namespace, with its
// boot monitor. Every restart takes it off the network for a while: a
// restart into a monitor image brings it back where it was; one into its
// firmware (entry 0), at another address.
struct GigEBed {
    static constexpr uint32_t kHome = 0x7F000002;       // 127.0.0.2
    static constexpr uint32_t kElsewhere = 0x7F000009;  // 127.0.0.9

    explicit GigEBed(uint32_t serial, uint32_t base = kMonitorBase)
        : model(Identity(serial)), monitor(model, Options(this, base))
    {
        monitor.AnswerJump(true);
        const sim::SimBootMonitorOptions& options = monitor.Options();
        for (uint32_t address : {options.hardwareInfo[6], options.hardwareInfo[7]}) {
            monitor.PokeMemory(address, MonitorImage(address));
        }
        BlockPlan old;
        old.version = 0x0100;
        monitor.PokeMemory(kFirmware, BuildBlock(old));
        sim::GigEIdentity identity;
        identity.ip = kHome;
        identity.serialNumber = std::to_string(serial);
        server = std::make_unique<sim::SimGigECamera>(model, identity);
        restarting.store(server.get());
    }
    ~GigEBed()
    {
        // No restart reaches the server from here on.
        restarting.store(nullptr);
        server->DropOff(std::chrono::milliseconds(0));
    }

    static sim::CameraIdentity Identity(uint32_t serial)
    {
        sim::CameraIdentity rom;
        rom.serialNumber = serial;
        return rom;
    }
    static sim::SimBootMonitorOptions Options(GigEBed* bed, uint32_t base)
    {
        sim::SimBootMonitorOptions options = SerialLinkCamera::QuickMonitor();
        options.base = base;
        options.restartMs = 0;  // the network decides how long it is away
        options.firmwareAddress = kFirmware;
        // The restart is heard on the camera's own thread, which starts
        // before `server` is set: it reads the camera through `restarting`.
        options.onRestart = [bed](uint32_t entry) {
            sim::SimGigECamera* camera = bed->restarting.load();
            if (camera == nullptr || bed->stayOnRestart.load()) {
                return;
            }
            if (entry == 0) {
                camera->DropOff(std::chrono::milliseconds(300), kElsewhere);
            } else {
                camera->DropOff(std::chrono::milliseconds(300));
            }
        };
        return options;
    }
    uint32_t FirmwareVersion()
    {
        uint32_t version = 0;
        EXPECT_EQ(model.ReadQuadlet(model.Command(sim::identity::kFirmwareVersion), &version),
                  sim::Answer::Ok);
        return version;
    }

    std::atomic<sim::SimGigECamera*> restarting{nullptr};
    /// Set: a restart keeps the camera on the network at its own address,
    /// back in its firmware before anyone asks.
    std::atomic<bool> stayOnRestart{false};
    sim::SimCamera model;
    sim::SimBootMonitor monitor;
    std::unique_ptr<sim::SimGigECamera> server;
};

std::string Usage()
{
    return kUpdateUsageText;
}

TEST_F(Console, ExitStatusesAndTextsWithoutACamera)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string out;  // the whole of standard output
    };
    const std::vector<std::string> thirty(29, "-Quiet");
    std::vector<std::string> many = {"fw.zim", "-SNR1"};
    many.insert(many.end(), thirty.begin(), thirty.end());
    const Case cases[] = {
        {"no arguments", {}, 255, "Invalid arguments, please use ? for more help\n"},
        {"question mark", {"?"}, 255, std::string(kHint) + kModeOn + Usage()},
        {"unknown serial number",
         {"fw.zim", "-SNR1234"},
         255,
         std::string(kHint) + kModeOn + "Could not find camera serial = 1234.\n"},
        {"unknown node",
         {"fw.zim", "-N2"},
         255,
         std::string(kHint) + kModeOn + "No camera at node = 2.\n"},
        {"serial number 0 names no camera",
         {"fw.zim", "-SNR0"},
         255,
         std::string(kHint) + kModeOn + Usage()},
        {"node with letters", {"fw.zim", "-Nx"}, 255, std::string(kHint) + kModeOn + Usage()},
        {"window mode is silent", {"fw.zim", "-SNR1234", "-GUI"}, 255, kHint},
        {"too many arguments", many, 255,
         std::string(kHint) + kModeOn + "Could not find camera serial = 1.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildOutcome outcome = Run(c.args);
        EXPECT_FALSE(outcome.timedOut);
        EXPECT_EQ(outcome.exitStatus, c.status) << outcome.err;
        EXPECT_EQ(outcome.out, c.out);
    }
}

// The whole road of a serial-link camera: the probe finds it, the flow
// switches it into its boot monitor, the engine programs it over the serial
// line and restarts it, and the restart wait sees it back with its new
// firmware.
TEST_F(Console, UpdatesASerialLinkCamera)
{
    ServeSerialCamera();
    const std::string package = Package("serial.zim");
    const ChildOutcome outcome = Run({package, "-SNR" + std::to_string(kSerial)});
    ASSERT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;
    EXPECT_TRUE(Updated());
    EXPECT_EQ(Ask("dfv"), sim::FirmwareVersionText(0x0201));
    EXPECT_TRUE(camera_->line->InCommandMode());
    // Progress lines, the dots of the restart wait; no success text of its
    // own and no manual reboot asked for, since the camera came back.
    EXPECT_NE(outcome.out.find("\nLoading firmware... please wait...\n"), std::string::npos);
    EXPECT_NE(outcome.out.find("\nAction : write\n"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("\nAction : restart\n"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("."), std::string::npos);
    EXPECT_EQ(outcome.out.find("successfully updated"), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.out.rfind("Set firmware update mode successfully in QV2.\n"),
              outcome.out.size() - std::strlen(kModeOn));
}

TEST_F(Console, UpdatesASerialLinkCameraByListPosition)
{
    ServeSerialCamera();
    const std::string package = Package("serial.zim");
    // No core camera: position 0 is the first serial camera found.
    const ChildOutcome outcome = Run({package, "-N0"});
    ASSERT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;
    EXPECT_TRUE(Updated());
    EXPECT_EQ(Ask("dfv"), sim::FirmwareVersionText(0x0201));
}

// The usage text offers "-HideConsole": taken by the flow, not handed to the
// engine (which would refuse it), it changes nothing.
TEST_F(Console, HideConsoleChangesNothing)
{
    ServeSerialCamera();
    const std::string package = Package("serial.zim");
    const ChildOutcome outcome = Run({package, "-SNR" + std::to_string(kSerial), "-HideConsole"});
    ASSERT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;
    EXPECT_TRUE(Updated());
    EXPECT_EQ(Ask("dfv"), sim::FirmwareVersionText(0x0201));
    EXPECT_EQ(outcome.err.find("invalid option"), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.out.find("Update Error"), std::string::npos) << outcome.out;
}

TEST_F(Console, WithoutTheRestartWaitAManualRebootIsAskedFor)
{
    ServeSerialCamera();
    const std::string package = Package("serial.zim");
    const ChildOutcome outcome = Run({"-SNR" + std::to_string(kSerial), package, "-dontWait"});
    ASSERT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;
    EXPECT_TRUE(Updated());
    EXPECT_NE(outcome.out.find("Camera (Serial Number = " + std::to_string(kSerial) +
                               "), successfully updated but may need manual reboot.\n"),
              std::string::npos)
        << outcome.out;
}

// A package with no line for the camera's hardware changes nothing: it is
// reported as nothing to do, not as an update.
TEST_F(Console, NothingToDoIsNotAnUpdate)
{
    ServeSerialCamera();
    const std::string package = Package("other.zim", 0x70707);
    const ChildOutcome outcome = Run({package, "-SNR" + std::to_string(kSerial)});
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;
    EXPECT_FALSE(Updated());
    EXPECT_NE(outcome.out.find("nothing to do"), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.out.find("successfully updated"), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.out.find("may need manual reboot"), std::string::npos) << outcome.out;
}

// Every package the engine refuses leaves the flash as it was, and the
// camera, which the flow switched into its boot monitor for the engine, is
// sent back into its firmware over the serial line: the restart wait finds
// it at its first passes instead of polling for a camera that never returns.
// A package with nothing for the camera's hardware ends the same way.
TEST_F(Console, ARefusedPackageSendsTheSerialLinkCameraBackToItsFirmware)
{
    struct Case {
        const char* name;
        Spoil spoil;
        uint32_t hardware;
        int status;
    };
    const Case cases[] = {
        {"one image byte changed", Spoil::ByteChanged, 0x10203, 255},
        {"an image cut short", Spoil::CutShort, 0x10203, 255},
        {"an address off a sector start", Spoil::OffSectorStart, 0x10203, 255},
        {"an address past the flash", Spoil::PastFlash, 0x10203, 255},
        {"an oversized file list", Spoil::OversizedList, 0x10203, 255},
        {"not a zip", Spoil::NotAZip, 0x10203, 255},
        {"nothing for the camera's hardware", Spoil::None, 0x70707, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServeSerialCamera();
        const std::vector<uint8_t> before = camera_->monitor->PeekMemory(0, 0x200000);
        const std::string package = Package("refused.zim", c.hardware, c.spoil);
        const ChildOutcome outcome = Run({package, "-SNR" + std::to_string(kSerial)});
        EXPECT_FALSE(outcome.timedOut);
        EXPECT_EQ(outcome.exitStatus, c.status) << outcome.out << outcome.err;
        EXPECT_TRUE(camera_->monitor->PeekMemory(0, 0x200000) == before);
        EXPECT_TRUE(camera_->line->InCommandMode());
        ASSERT_FALSE(camera_->monitor->Jumps().empty());
        EXPECT_EQ(camera_->monitor->Jumps().back(), 0u);
        EXPECT_EQ(Ask("dfv"), sim::FirmwareVersionText(0x0100));
        if (c.status != 0) {
            // The messages as before: the engine's reason, then unplugging,
            // each message on lines of its own.
            ExpectLines(
                outcome.out,
                {"Update Error:", "The following error occurred on camera serial number = " +
                                      std::to_string(kSerial) + " during the firmware update: "});
            ExpectLines(outcome.out,
                        {"The device must be unplugged before attempting again.", kModeLine});
            ExpectFoundAtOnce(outcome.out);
        } else {
            ExpectLines(outcome.out,
                        {"Camera (Serial Number = " + std::to_string(kSerial) +
                             "): nothing to do, the firmware package holds no firmware for this "
                             "camera.",
                         kModeLine});
            ExpectFoundAtOnce(outcome.out, "Camera");
        }
        EXPECT_EQ(outcome.out.find("boot monitor"), std::string::npos) << outcome.out;
        camera_.reset();
    }
}

// The flow takes the camera into its boot monitor for the engine. When it
// cannot send it back into its firmware afterwards, the program says so
// after its report, a run with nothing to do fails, and no restart is waited
// for (a GigE camera is looked for once, which would give it its address
// back). A camera that cannot be found or connected any more: below, with
// a USB camera.
TEST_F(Console, ACameraThatCannotBeSentBackIsToldToBeInItsBootMonitor)
{
    using Fault = test_support::ReturnFault;
    struct Case {
        const char* name;
        bool gige;
        Fault fault;
        Spoil spoil;
        uint32_t hardware;
        const char* report;  // how the report starts
        size_t passes;       // of the restart wait
    };
    const Case cases[] = {
        {"serial-link camera, port gone, nothing to do", false, Fault::PortGone, Spoil::None,
         0x70707, "Camera", 0},
        {"serial-link camera, port gone, refused", false, Fault::PortGone, Spoil::ByteChanged,
         0x10203, "Update", 0},
        {"serial-link camera, jump word refused, nothing to do", false, Fault::JumpRefused,
         Spoil::None, 0x70707, "Camera", 0},
        {"GigE camera, jump word refused, nothing to do", true, Fault::JumpRefused, Spoil::None,
         0x70707, "Camera", 1},
        {"GigE camera, jump word refused, refused", true, Fault::JumpRefused, Spoil::ByteChanged,
         0x10203, "Update", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t serial = c.gige ? 9413 : kSerial;
        std::unique_ptr<GigEBed> bed;
        if (c.gige) {
            bed = std::make_unique<GigEBed>(serial);
        } else {
            ServeSerialCamera();
        }
        const sim::SimBootMonitor& monitor = c.gige ? bed->monitor : *camera_->monitor;
        test_support::ArrangeReturnFault(c.gige ? bed->model : *camera_->camera, c.fault,
                                         serial_port_path(3));
        const std::string package = Package("refused.zim", c.hardware, c.spoil);
        const ChildOutcome outcome = Run({package, "-SNR" + std::to_string(serial)}, 0.2);
        EXPECT_FALSE(outcome.timedOut);
        EXPECT_EQ(outcome.exitStatus, 255) << outcome.out << outcome.err;
        ExpectLines(outcome.out, {StillInMonitor(serial), kModeLine});
        EXPECT_TRUE(monitor.Armed());
        EXPECT_TRUE(monitor.Jumps().empty());
        EXPECT_EQ(RestartWaitPasses(outcome.out, c.report), c.passes) << outcome.out;
        if (c.gige) {
            EXPECT_EQ(bed->server->CurrentIp(), GigEBed::kHome);
        } else {
            EXPECT_FALSE(camera_->line->InCommandMode());
            camera_.reset();
        }
    }
}

// A camera sent back into its firmware that never comes back (its port gone
// once the jump is written) is told of after the restart wait, which is the
// short one of a camera that gets no new firmware; with nothing to do, the
// run fails.
TEST_F(Console, ACameraThatDoesNotComeBackIsToldOf)
{
    ServeSerialCamera();
    // The jump answered, so that the camera hears of it.
    camera_->monitor->AnswerJump(true);
    const std::string port = serial_port_path(3);
    camera_->camera->OnWrite(uint64_t{kRegisterSpaceHigh} << 32 | kDefaultJumpWord,
                             [&port](uint32_t value) {
                                 if (value == 0) {
                                     unlink(port.c_str());
                                 }
                             });
    const ChildOutcome outcome =
        Run({Package("other.zim", 0x70707), "-SNR" + std::to_string(kSerial)}, 0.01);
    EXPECT_EQ(outcome.exitStatus, 255) << outcome.out << outcome.err;
    ExpectLines(outcome.out,
                {"Camera (Serial Number = " + std::to_string(kSerial) +
                     ") was sent back into its firmware but did not come back: it may still be in "
                     "its boot monitor. Power the camera off and on, or run the update again.",
                 kModeLine});
    EXPECT_EQ(RestartWaitPasses(outcome.out, "Camera"), 60u) << outcome.out;
    ASSERT_FALSE(camera_->monitor->Jumps().empty());
    EXPECT_EQ(camera_->monitor->Jumps().back(), 0u);
}

// Refusals the check pass makes leave the flash untouched (above); one that
// depends on the bank the monitor runs from comes only at its block's turn.
// The block before it is then written, whole and valid; the refused block's
// space is as it was; and the camera goes back into its firmware.
TEST_F(Console, ABlockRefusedAtItsTurnLeavesTheBlocksBeforeItWritten)
{
    ServeSerialCamera();
    // Into blank flash of the bank beside the monitor's.
    constexpr uint32_t kEarlier = 0x180000;
    BlockPlan earlier;
    earlier.address = kEarlier;
    earlier.version = 4;
    earlier.dataLength = 6000;
    earlier.seed = 11;
    const std::vector<uint8_t> earlierImage = BuildBlock(earlier);
    // From the last sector of the monitor's bank into the next bank.
    constexpr uint32_t kSpanning = 0x70000;
    BlockPlan spanning;
    spanning.address = kSpanning;
    spanning.version = 3;
    spanning.dataLength = 0x18000;
    spanning.seed = 13;
    const std::string package = dir_ + "/spanning.zim";
    const std::string line = "10203:ffffffff";
    test_support::WriteZip(
        package, {{"file-list", "[Setup]\nSyntaxVersion=100\nUpdateVersion=100\n"
                                "[DeviceList]\n" +
                                    line + "\n[DeviceArch]\n" + line + " arm\n[FileList]\n180000 " +
                                    line + " earlier.bin\n70000 " + line + " spanning.bin\n"},
                  {"earlier.bin", test_support::Text(earlierImage)},
                  {"spanning.bin", test_support::Text(BuildBlock(spanning))}});
    const std::vector<uint8_t> spaceBefore = camera_->monitor->PeekMemory(kSpanning, 0x20000);

    const ChildOutcome outcome = Run({package, "-SNR" + std::to_string(kSerial)});
    EXPECT_EQ(outcome.exitStatus, 255) << outcome.out << outcome.err;
    EXPECT_NE(outcome.out.find("spans banks"), std::string::npos) << outcome.out;
    EXPECT_EQ(camera_->monitor->PeekMemory(kEarlier, static_cast<uint32_t>(earlierImage.size())),
              earlierImage);
    EXPECT_TRUE(camera_->monitor->PeekMemory(kSpanning, 0x20000) == spaceBefore);
    EXPECT_TRUE(camera_->line->InCommandMode());
    ASSERT_FALSE(camera_->monitor->Jumps().empty());
    EXPECT_EQ(camera_->monitor->Jumps().back(), 0u);
    EXPECT_EQ(Ask("dfv"), sim::FirmwareVersionText(0x0100));
    ExpectFoundAtOnce(outcome.out);
}

TEST_F(Console, EngineFailuresGiveTheirStatus)
{
    ServeSerialCamera();
    // A package the engine cannot read.
    const std::string broken = dir_ + "/broken.zim";
    FILE* file = std::fopen(broken.c_str(), "wb");
    std::fputs("no zip", file);
    std::fclose(file);
    const ChildOutcome outcome = Run({broken, "-SNR" + std::to_string(kSerial), "-dontWait"});
    EXPECT_EQ(outcome.exitStatus, 255) << outcome.out << outcome.err;
    EXPECT_NE(outcome.out.find("\nUpdate Error:\nThe following error occurred on camera serial "
                               "number = " +
                               std::to_string(kSerial) + " during the firmware update: \n"),
              std::string::npos)
        << outcome.out;
}

// The console program has no calibration files: a ".cal" file goes to the
// engine unchanged, unchecked against the camera (this one names another
// camera), and the engine, which takes it for a package, stops at it.
TEST_F(Console, HandsACalibrationFileToTheEngineUnchanged)
{
    ServeSerialCamera();
    const std::string file = dir_ + "/lens.cal";
    FILE* out = std::fopen(file.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs("# lens calibration\nSerialNumber 1\nFocalLength 4.382\n", out);
    std::fclose(out);
    const std::vector<uint8_t> flashBefore = camera_->monitor->PeekMemory(0, 0x200000);

    const ChildOutcome outcome = Run({file, "-SNR" + std::to_string(kSerial), "-dontWait"});
    EXPECT_EQ(outcome.exitStatus, 255) << outcome.out << outcome.err;
    EXPECT_NE(outcome.out.find("\nLoading firmware... please wait...\n"), std::string::npos)
        << outcome.out;
    EXPECT_EQ(outcome.out.find("calibration"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("\nUpdate Error:\nThe following error occurred on camera serial "
                               "number = " +
                               std::to_string(kSerial) + " during the firmware update: \n" +
                               kProgram + ": bad file file: " + file +
                               "\nThe device must be unplugged before attempting again."),
              std::string::npos)
        << outcome.out;
    EXPECT_EQ(camera_->monitor->PeekMemory(0, 0x200000), flashBefore);
}

TEST_F(Console, AFileNameLongerThanItsArgumentIsAnArgumentError)
{
    ServeSerialCamera();
    const std::string name = dir_ + "/" + std::string(280, 'f') + ".zim";
    const ChildOutcome outcome = Run({name, "-SNR" + std::to_string(kSerial)});
    EXPECT_EQ(outcome.exitStatus, 255);
    EXPECT_NE(outcome.out.find(Usage()), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.out.find("Loading firmware"), std::string::npos) << outcome.out;
}

// The decrypted copy of an encrypted archive is gone after the run, whether
// the update succeeds, fails, or a signal ends the program meanwhile.
TEST_F(Console, DecryptedArchiveIsGoneOnEveryPath)
{
    ServeSerialCamera();
    const std::string good = Encrypted(Package("good.zim"));
    ChildOutcome outcome = Run({good, "-SNR" + std::to_string(kSerial)});
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;
    EXPECT_TRUE(Updated());
    EXPECT_TRUE(TemporaryFiles().empty());

    // An archive that decrypts to no package: the engine fails.
    const std::string junk = dir_ + "/junk.zim";
    FILE* file = std::fopen(junk.c_str(), "wb");
    std::fputs("not a package at all", file);
    std::fclose(file);
    outcome = Run({Encrypted(junk), "-SNR" + std::to_string(kSerial), "-dontWait"});
    EXPECT_EQ(outcome.exitStatus, 255) << outcome.out << outcome.err;
    EXPECT_TRUE(TemporaryFiles().empty());

    // Ended by a signal mid-update: on the engine's real clock the update
    // takes long enough to be caught with its copy in place.
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        ChildProcess child(kProgram, {good, "-SNR" + std::to_string(kSerial)}, Environment(1.0));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (TemporaryFiles().empty() && std::chrono::steady_clock::now() < deadline) {
            child.OutSoFar();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_FALSE(TemporaryFiles().empty());
        kill(child.Pid(), signal);
        outcome = child.Wait();
        EXPECT_EQ(outcome.signal, signal) << outcome.out;
        EXPECT_TRUE(TemporaryFiles().empty());
    }
}

/// Where a camera's boot monitor answers, and the engine's option that
/// looks for it there (none for the usual base).
struct MonitorAt {
    const char* name;
    uint32_t base;
    std::vector<std::string> option;
};
const MonitorAt kMonitorBases[] = {
    {"monitor at the usual base", kMonitorBase, {}},
    {"monitor at the other base, -O", kMonitorBaseAlternate, {"-O"}},
};

std::vector<std::string> Arguments(std::vector<std::string> arguments,
                                   const std::vector<std::string>& more)
{
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

// A GigE camera, found by serial number: its heartbeat is switched off and
// on again, its monitor armed before the engine runs (wherever it answers);
// while programming (into the other bank) the engine waits for it; at the
// end (into the new firmware) it comes back at another address, where the
// restart wait finds it by discovery and forces its address back.
TEST_F(Console, UpdatesAGigECamera)
{
    constexpr uint32_t kGigESerial = 9411;
    for (const MonitorAt& at : kMonitorBases) {
        SCOPED_TRACE(at.name);
        GigEBed bed(kGigESerial, at.base);
        const std::string package = Package("gige.zim");
        const ChildOutcome outcome =
            Run(Arguments({package, "-SNR" + std::to_string(kGigESerial)}, at.option), 0.2);
        EXPECT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;
        EXPECT_EQ(bed.monitor.PeekMemory(kFirmware, static_cast<uint32_t>(firmwareImage_.size())),
                  firmwareImage_);
        EXPECT_EQ(bed.monitor.PeekMemory(kSettings, static_cast<uint32_t>(settingsImage_.size())),
                  settingsImage_);
        EXPECT_GE(bed.monitor.ArmWrites(), 1u);
        ASSERT_FALSE(bed.monitor.Jumps().empty());
        EXPECT_EQ(bed.monitor.Jumps().back(), 0u);
        EXPECT_EQ(outcome.out.find("Heartbeat"), std::string::npos) << outcome.out;
        EXPECT_EQ(outcome.out.find("may need manual reboot"), std::string::npos) << outcome.out;
        // Back at its own address, reporting the new firmware.
        EXPECT_FALSE(bed.server->Away());
        EXPECT_EQ(bed.server->CurrentIp(), GigEBed::kHome);
        EXPECT_EQ(bed.FirmwareVersion(), 0x0201u);
    }
}

// A refused package, and one with nothing for the camera: the flash stays as
// it was, and the monitor the flow armed (at the base the engine looks at)
// starts the camera's firmware again; the restart wait finds it and gives it
// its address back.
TEST_F(Console, ARefusedPackageSendsTheGigECameraBackToItsFirmware)
{
    constexpr uint32_t kGigESerial = 9412;
    struct Case {
        const MonitorAt& at;
        bool refused;  // else nothing for the camera
        // The monitor leaves before it answers the jump (the camera counts
        // as sent back: its monitor no longer answers that it is armed).
        bool jumpAnswerLost;
        // ... and the camera is back in its firmware, answering at the
        // monitor's window, before the flow asks.
        bool backBeforeAsked = false;
    };
    const Case cases[] = {
        {kMonitorBases[0], true, false},      {kMonitorBases[0], false, false},
        {kMonitorBases[1], true, false},      {kMonitorBases[1], false, false},
        {kMonitorBases[0], false, true},      {kMonitorBases[0], false, true, true},
        {kMonitorBases[1], true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.at.name) + (c.refused ? ", refused" : ", other") +
                     (c.jumpAnswerLost ? ", jump answer lost" : "") +
                     (c.backBeforeAsked ? ", back before asked" : ""));
        GigEBed bed(kGigESerial, c.at.base);
        bed.monitor.AnswerJump(!c.jumpAnswerLost);
        bed.stayOnRestart.store(c.backBeforeAsked);
        const std::vector<uint8_t> before = bed.monitor.PeekMemory(0, 0x200000);
        const std::string package = c.refused ? Package("gige.zim", 0x10203, Spoil::ByteChanged)
                                              : Package("gige.zim", 0x70707);
        const ChildOutcome outcome =
            Run(Arguments({package, "-SNR" + std::to_string(kGigESerial)}, c.at.option), 0.2);
        EXPECT_EQ(outcome.exitStatus, c.refused ? 255 : 0) << outcome.out << outcome.err;
        EXPECT_TRUE(bed.monitor.PeekMemory(0, 0x200000) == before);
        ASSERT_FALSE(bed.monitor.Jumps().empty());
        EXPECT_EQ(bed.monitor.Jumps().back(), 0u);
        EXPECT_FALSE(bed.monitor.Armed());
        EXPECT_EQ(bed.FirmwareVersion(), 0x0100u);
        // Back at its own address: the restart wait gave it back.
        EXPECT_EQ(bed.server->CurrentIp(), GigEBed::kHome);
        EXPECT_EQ(outcome.out.find("boot monitor"), std::string::npos) << outcome.out;
        if (c.refused) {
            ExpectFoundAtOnce(outcome.out);
        } else {
            EXPECT_NE(outcome.out.find("nothing to do"), std::string::npos) << outcome.out;
            ExpectFoundAtOnce(outcome.out, "Camera");
        }
    }
}

// "-O" given by mistake for a camera whose monitor is at the usual base: the
// engine finds no monitor where it looks and stops. A serial-link camera,
// which the flow itself switched into its monitor, is sent back into its
// firmware through the monitor that is there; a GigE camera was never armed
// and is left running its firmware. The run fails with the engine's status,
// the flash is as it was, and the camera is found again at once.
TEST_F(Console, AMistakenOtherBaseLeavesNoCameraInItsBootMonitor)
{
    constexpr const char* kReboot = "Please reboot the camera and restart updating. ";
    for (const bool gige : {false, true}) {
        SCOPED_TRACE(gige ? "GigE camera" : "serial-link camera");
        const uint32_t serial = gige ? 9414 : kSerial;
        std::unique_ptr<GigEBed> bed;
        if (gige) {
            bed = std::make_unique<GigEBed>(serial);
        } else {
            ServeSerialCamera();
        }
        const sim::SimBootMonitor& monitor = gige ? bed->monitor : *camera_->monitor;
        const std::vector<uint8_t> before = monitor.PeekMemory(0, 0x200000);
        const ChildOutcome outcome =
            Run({Package("good.zim"), "-SNR" + std::to_string(serial), "-O"});
        EXPECT_FALSE(outcome.timedOut);
        EXPECT_EQ(outcome.exitStatus, 10) << outcome.out << outcome.err;
        ExpectLines(outcome.out, {kReboot, kModeLine});
        EXPECT_EQ(outcome.out.find("boot monitor"), std::string::npos) << outcome.out;
        ExpectFoundAtOnce(outcome.out, "Please");
        EXPECT_TRUE(monitor.PeekMemory(0, 0x200000) == before);
        EXPECT_FALSE(monitor.Armed());
        EXPECT_FALSE(monitor.InBootMonitor());
        if (gige) {
            EXPECT_EQ(monitor.ArmWrites(), 0u);
            EXPECT_TRUE(monitor.Jumps().empty());
            EXPECT_EQ(bed->server->CurrentIp(), GigEBed::kHome);
        } else {
            EXPECT_TRUE(camera_->line->InCommandMode());
            ASSERT_FALSE(monitor.Jumps().empty());
            EXPECT_EQ(monitor.Jumps().back(), 0u);
            EXPECT_EQ(Ask("dfv"), sim::FirmwareVersionText(0x0100));
            camera_.reset();
        }
    }
}

// A USB camera lives inside the program's own process, behind the fake
// libusb of the test bed's build: the test hands it the flash it starts with
// and reads back the flash, the firmware version it reports and its boot
// monitor's state at the end.
struct UsbOutcome {
    std::string serial;
    ChildOutcome outcome;
    std::vector<uint8_t> flashBefore;
    std::vector<uint8_t> flashAfter;
    unsigned version = 0;
    /// "armed" or "idle", then the entry points written to the jump word.
    std::string monitor;
};

class UsbConsole : public Console {
protected:
    UsbOutcome RunWithUsbCamera(const std::string& package, const MonitorAt& at = kMonitorBases[0],
                                const std::vector<std::string>& more = {})
    {
        const uint32_t serial = static_cast<uint32_t>(getpid()) * 4 + 3;
        const std::string flash = dir_ + "/usb-flash.bin";
        UsbOutcome result;
        result.serial = std::to_string(serial);
        std::vector<uint8_t>& bytes = result.flashBefore;
        bytes.assign(kFirmware, 0xFF);
        const sim::SimBootMonitorOptions options;
        for (uint32_t address : {options.hardwareInfo[6], options.hardwareInfo[7]}) {
            const std::vector<uint8_t> image = MonitorImage(address);
            std::copy(image.begin(), image.end(), bytes.begin() + address);
        }
        BlockPlan old;
        old.version = 0x0100;
        const std::vector<uint8_t> firmware = BuildBlock(old);
        bytes.insert(bytes.end(), firmware.begin(), firmware.end());
        bytes.resize(kFirmware + 0x10000, 0xFF);
        FILE* file = std::fopen(flash.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);

        std::vector<std::string> environment = Environment(0.1);
        environment.push_back("QV2_TESTBED_USB_CAMERA=" + std::to_string(serial));
        environment.push_back("QV2_TESTBED_USB_FLASH=" + flash);
        char base[16];
        std::snprintf(base, sizeof base, "%x", at.base);
        environment.push_back(std::string("QV2_TESTBED_USB_MONITOR_BASE=") + base);
        environment.insert(environment.end(), more.begin(), more.end());
        ChildProcess child(kProgram,
                           Arguments({package, "-SNR" + std::to_string(serial)}, at.option),
                           environment);
        result.outcome = child.Wait();
        char lock[64];
        std::snprintf(lock, sizeof lock, "/MRX_CTL_0x%04X_%u", Settings::kUsbVendorId, serial);
        shm_unlink(lock);

        result.flashAfter = ReadWholeFile(flash + ".after");
        if (FILE* version = std::fopen((flash + ".version").c_str(), "r")) {
            EXPECT_EQ(std::fscanf(version, "%x", &result.version), 1);
            std::fclose(version);
        }
        const std::vector<uint8_t> monitor = ReadWholeFile(flash + ".monitor");
        result.monitor.assign(monitor.begin(), monitor.end());
        return result;
    }
};

TEST_F(UsbConsole, UpdatesAUsbCamera)
{
    const UsbOutcome usb = RunWithUsbCamera(Package("usb.zim"));
    const ChildOutcome& outcome = usb.outcome;
    ASSERT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;
    const std::vector<uint8_t>& after = usb.flashAfter;
    ASSERT_GE(after.size(), kFirmware + firmwareImage_.size());
    EXPECT_TRUE(
        std::equal(firmwareImage_.begin(), firmwareImage_.end(), after.begin() + kFirmware));
    EXPECT_TRUE(
        std::equal(settingsImage_.begin(), settingsImage_.end(), after.begin() + kSettings));
    EXPECT_EQ(usb.version, 0x0201u);
    EXPECT_EQ(outcome.out.find("may need manual reboot"), std::string::npos) << outcome.out;
}

// A refused package, and one with nothing for the camera: the flash stays
// as it was and the camera's monitor (at the base the engine looks at)
// starts its firmware again (entry 0), which then reports its old version;
// the camera is found again at the restart wait's first passes.
TEST_F(UsbConsole, ARefusedPackageSendsTheUsbCameraBackToItsFirmware)
{
    for (const MonitorAt& at : kMonitorBases) {
        for (const uint32_t hardware : {0x10203u, 0x70707u}) {
            SCOPED_TRACE(std::string(at.name) + (hardware == 0x10203u ? ", refused" : ", other"));
            const bool refused = hardware == 0x10203u;
            const UsbOutcome usb = RunWithUsbCamera(
                Package("usb.zim", hardware, refused ? Spoil::ByteChanged : Spoil::None), at);
            const ChildOutcome& outcome = usb.outcome;
            EXPECT_EQ(outcome.exitStatus, refused ? 255 : 0) << outcome.out << outcome.err;
            EXPECT_TRUE(usb.flashAfter == usb.flashBefore);
            EXPECT_EQ(usb.version, 0x0100u);
            EXPECT_EQ(usb.monitor.substr(0, 4), "idle") << usb.monitor;
            EXPECT_EQ(usb.monitor.substr(usb.monitor.find_last_of(' ') + 1), "0\n") << usb.monitor;
            if (refused) {
                ExpectFoundAtOnce(outcome.out);
            } else {
                EXPECT_NE(outcome.out.find("nothing to do"), std::string::npos) << outcome.out;
                ExpectFoundAtOnce(outcome.out, "Camera");
            }
        }
    }
}

// "-O" given by mistake for a USB camera whose monitor is at the usual base:
// the engine finds no monitor at the other base; the camera is never armed,
// never restarted, and found again at once, running its old firmware.
TEST_F(UsbConsole, AMistakenOtherBaseLeavesTheUsbCameraRunningItsFirmware)
{
    const MonitorAt mistaken = {"monitor at the usual base, -O", kMonitorBase, {"-O"}};
    const UsbOutcome usb = RunWithUsbCamera(Package("usb.zim"), mistaken);
    const ChildOutcome& outcome = usb.outcome;
    EXPECT_EQ(outcome.exitStatus, 10) << outcome.out << outcome.err;
    EXPECT_TRUE(usb.flashAfter == usb.flashBefore);
    EXPECT_EQ(usb.version, 0x0100u);
    EXPECT_EQ(usb.monitor, "idle\n");
    EXPECT_EQ(outcome.out.find("boot monitor"), std::string::npos) << outcome.out;
    ExpectFoundAtOnce(outcome.out, "Please");
}

// A camera gone from its bus while in its boot monitor (unplugged once the
// engine armed the monitor) can be neither found nor connected to send it
// back: the program says it is still in its boot monitor and waits for no
// restart.
TEST_F(UsbConsole, ACameraUnpluggedInItsBootMonitorIsToldToBeThere)
{
    const UsbOutcome usb = RunWithUsbCamera(Package("usb.zim", 0x70707), kMonitorBases[0],
                                            {"QV2_TESTBED_USB_UNPLUG_AT_ARM=1"});
    const ChildOutcome& outcome = usb.outcome;
    // The engine loses the monitor it armed.
    EXPECT_EQ(outcome.exitStatus, 10) << outcome.out << outcome.err;
    const std::vector<std::string> lines = test_support::Lines(outcome.out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2],
              test_support::StillInBootMonitor("Camera (Serial Number = " + usb.serial + ")"))
        << outcome.out;
    EXPECT_EQ(lines.back(), kModeLine);
    EXPECT_EQ(RestartWaitPasses(outcome.out, "Please"), 0u) << outcome.out;
    EXPECT_EQ(usb.monitor, "armed\n");
    EXPECT_TRUE(usb.flashAfter == usb.flashBefore);
}

}  // namespace
}  // namespace Quilvex2::Firmware
