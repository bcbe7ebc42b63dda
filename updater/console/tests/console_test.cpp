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

#include "tests/sim/gige/sim_gige_camera.h"
#include "tests/sim/sim_identity_registers.h"
#include "tests/sim/usb/fake_libusb.h"
#include "updater/console/tests/child_process.h"
#include "updater/engine/firmware_archive.h"
#include "updater/engine/tests/firmware_files.h"
#include "updater/engine/tests/gige_addresses.h"
#include "updater/engine/tests/serial_link.h"
#include "updater/engine/update_flow.h"

namespace Quilvex2::Firmware {
namespace {

using test_support::BlockPlan;
using test_support::BuildBlock;
using test_support::ChildOutcome;
using test_support::ChildProcess;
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

    /// A package for the camera's hardware (0x10203), or for another.
    std::string Package(const std::string& name, uint32_t hardware = 0x10203)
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
        char id[16];
        std::snprintf(id, sizeof id, "%x", hardware);
        // The camera's hardware is listed; the images are for `hardware`.
        const std::string camera = "10203:ffffffff";
        const std::string line = std::string(id) + ":ffffffff";
        const std::string manifest =
            "[Setup]\nSyntaxVersion=100\nUpdateVersion=100\n[DeviceList]\n" + camera +
            "\n[DeviceArch]\n" + camera + " arm\n[FileList]\n40000 " + line +
            " settings.bin\n100000 " + line + " firmware.bin\n";
        const std::string path = dir_ + "/" + name;
        test_support::WriteZip(path, {{"file-list", manifest},
                                      {"firmware.bin", test_support::Text(firmwareImage_)},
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

    /// Files left in the program's temporary directory.
    std::vector<std::string> TemporaryFiles() const
    {
        std::vector<std::string> names;
        DIR* dir = opendir(tmp_.c_str());
        if (dir == nullptr) {
            return names;
        }
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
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
        {"no arguments", {}, 255, "Invalid arguments, please use ? for more help"},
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
// reported as nothing to do, not as an update, and the camera is not waited
// for as if it restarted.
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
    EXPECT_EQ(outcome.out.find("\n."), std::string::npos) << outcome.out;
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

// A GigE camera, found by serial number on the loopback network of this
// test's namespace: its heartbeat is switched off and on again, its monitor
// armed before the engine runs, and every restart takes it off the network
// for a while: while programming (into the other bank) the engine waits for
// it; at the end (into the new firmware) it comes back at another address,
// where the restart wait finds it by discovery and forces its address back.
TEST_F(Console, UpdatesAGigECamera)
{
    constexpr uint32_t kGigESerial = 9411;
    constexpr uint32_t kHome = 0x7F000002;              // 127.0.0.2
    static constexpr uint32_t kElsewhere = 0x7F000009;  // 127.0.0.9
    sim::CameraIdentity rom;
    rom.serialNumber = kGigESerial;
    sim::SimCamera model(rom);
    sim::SimBootMonitorOptions options = SerialLinkCamera::QuickMonitor();
    options.restartMs = 0;  // the network decides how long it is away
    options.firmwareAddress = kFirmware;
    std::unique_ptr<sim::SimGigECamera> server;
    // The restart is heard on the camera's own thread, which starts before
    // `server` is set: it reads the camera through this pointer instead.
    std::atomic<sim::SimGigECamera*> restarting{nullptr};
    // Restarts while programming bring it back where it was (the engine
    // waits for it); the last one, into its firmware, at another address.
    options.onRestart = [&restarting](uint32_t entry) {
        sim::SimGigECamera* camera = restarting.load();
        if (camera == nullptr) {
            return;
        }
        if (entry == 0) {
            camera->DropOff(std::chrono::milliseconds(300), kElsewhere);
        } else {
            camera->DropOff(std::chrono::milliseconds(300));
        }
    };
    sim::SimBootMonitor monitor(model, options);
    monitor.AnswerJump(true);
    for (uint32_t address : {options.hardwareInfo[6], options.hardwareInfo[7]}) {
        monitor.PokeMemory(address, MonitorImage(address));
    }
    BlockPlan old;
    old.version = 0x0100;
    monitor.PokeMemory(kFirmware, BuildBlock(old));
    sim::GigEIdentity identity;
    identity.ip = kHome;
    identity.serialNumber = std::to_string(kGigESerial);
    server = std::make_unique<sim::SimGigECamera>(model, identity);
    restarting.store(server.get());

    const std::string package = Package("gige.zim");
    const ChildOutcome outcome = Run({package, "-SNR" + std::to_string(kGigESerial)}, 0.2);
    server->DropOff(std::chrono::milliseconds(0));
    ASSERT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;
    EXPECT_EQ(monitor.PeekMemory(kFirmware, static_cast<uint32_t>(firmwareImage_.size())),
              firmwareImage_);
    EXPECT_EQ(monitor.PeekMemory(kSettings, static_cast<uint32_t>(settingsImage_.size())),
              settingsImage_);
    EXPECT_GE(monitor.ArmWrites(), 1u);
    ASSERT_FALSE(monitor.Jumps().empty());
    EXPECT_EQ(monitor.Jumps().back(), 0u);
    EXPECT_EQ(outcome.out.find("Heartbeat"), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.out.find("may need manual reboot"), std::string::npos) << outcome.out;
    // Back at its own address, reporting the new firmware.
    EXPECT_FALSE(server->Away());
    EXPECT_EQ(server->CurrentIp(), kHome);
    uint32_t version = 0;
    ASSERT_EQ(model.ReadQuadlet(model.Command(sim::identity::kFirmwareVersion), &version),
              sim::Answer::Ok);
    EXPECT_EQ(version, 0x0201u);
}

// A USB camera lives inside the program's own process, behind the fake
// libusb of the test bed's build: the test hands it the flash it starts with
// and reads back the flash and the firmware version it reports at the end.
TEST_F(Console, UpdatesAUsbCamera)
{
    const uint32_t serial = static_cast<uint32_t>(getpid()) * 4 + 3;
    const std::string flash = dir_ + "/usb-flash.bin";
    {
        std::vector<uint8_t> bytes(kFirmware, 0xFF);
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
    }
    const std::string package = Package("usb.zim");
    std::vector<std::string> environment = Environment(0.1);
    environment.push_back("QV2_TESTBED_USB_CAMERA=" + std::to_string(serial));
    environment.push_back("QV2_TESTBED_USB_FLASH=" + flash);
    ChildProcess child(kProgram, {package, "-SNR" + std::to_string(serial)}, environment);
    const ChildOutcome outcome = child.Wait();
    char lock[64];
    std::snprintf(lock, sizeof lock, "/MRX_CTL_0x%04X_%u", Settings::kUsbVendorId, serial);
    shm_unlink(lock);
    ASSERT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;

    std::vector<uint8_t> after;
    {
        FILE* file = std::fopen((flash + ".after").c_str(), "rb");
        ASSERT_NE(file, nullptr);
        uint8_t buffer[65536];
        for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
            after.insert(after.end(), buffer, buffer + got);
        }
        std::fclose(file);
    }
    ASSERT_GE(after.size(), kFirmware + firmwareImage_.size());
    EXPECT_TRUE(
        std::equal(firmwareImage_.begin(), firmwareImage_.end(), after.begin() + kFirmware));
    EXPECT_TRUE(
        std::equal(settingsImage_.begin(), settingsImage_.end(), after.begin() + kSettings));
    FILE* file = std::fopen((flash + ".version").c_str(), "r");
    ASSERT_NE(file, nullptr);
    unsigned version = 0;
    EXPECT_EQ(std::fscanf(file, "%x", &version), 1);
    std::fclose(file);
    EXPECT_EQ(version, 0x0201u);
    EXPECT_EQ(outcome.out.find("may need manual reboot"), std::string::npos) << outcome.out;
}

}  // namespace
}  // namespace Quilvex2::Firmware
