// The updater's window on a virtual X server, with simulated cameras, each
// test in a private network namespace: a GigE camera with its boot monitor
// on UDP, a serial-link camera behind a pseudo-terminal (the serial-port
// path setting points at a link named like the port) and a USB camera on the
// fake libusb. A user's session runs in the window's own main loop: xdotool
// clicks the rows and check boxes, chooses the package or calibration file
// and presses Update; the tests then look at the window (rows, progress,
// log, message boxes, which buttons answer) and at what the cameras' flash
// and registers hold. The cases of a calibration file that need no check box
// run the window's update flow without the window, with the vector the
// window builds. Screenshots go to screenshots/ in the build tree.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/iidc/iidc_registers.h"
#include "tests/sim/gige/sim_gige_camera.h"
#include "tests/sim/monitor/sim_boot_monitor.h"
#include "tests/sim/monitor/sim_serial_camera.h"
#include "tests/sim/sim_identity_registers.h"
#include "tests/sim/usb/fake_libusb.h"
#include "tests/sim/usb/sim_vendor_usb_camera.h"
#include "updater/engine/device.h"
#include "updater/engine/engine_clock.h"
#include "updater/engine/image_header.h"
#include "updater/engine/monitor_registers.h"
#include "updater/engine/tests/firmware_files.h"
#include "updater/engine/tests/update_outcome.h"
#include "updater/gui/tests/window_test_support.h"
#include "updater/gui/updater_window.h"

namespace Quilvex2::Firmware {
namespace {

using namespace window_test;
using test_support::BlockPlan;
using test_support::BuildBlock;
using test_support::ExpectLines;

constexpr uint32_t kGigESerial = 9401;
constexpr uint32_t kSerialLinkSerial = 7702;
constexpr uint32_t kSerialPort = 3;
constexpr uint32_t kFirmware = 0x100000;
// Waits of the flow and the engine run at a tenth.
constexpr double kClock = 0.1;

/// A camera with its boot monitor, its firmware at kFirmware.
struct MonitoredCamera {
    static sim::SimBootMonitorOptions Quick()
    {
        sim::SimBootMonitorOptions options;
        options.restartMs = 20;
        options.erasePolls = 1;
        options.firmwareAddress = kFirmware;
        return options;
    }

    MonitoredCamera(uint32_t serial, const std::string& model,
                    const sim::SimBootMonitorOptions& options = Quick())
    {
        sim::CameraIdentity identity;
        identity.serialNumber = serial;
        identity.modelName = model;
        camera = std::make_shared<sim::SimCamera>(identity);
        monitor = std::make_unique<sim::SimBootMonitor>(*camera, options);
        for (uint32_t address : {options.hardwareInfo[6], options.hardwareInfo[7]}) {
            BlockPlan image;
            image.address = address;
            image.entryOffset = kHeaderBytes;
            image.seed = 7;
            image.dataLength = 512;
            monitor->PokeMemory(address, BuildBlock(image));
        }
        BlockPlan old;
        old.version = 0x0100;
        monitor->PokeMemory(kFirmware, BuildBlock(old));
    }
    // Shared with a simulated USB camera that serves it.
    std::shared_ptr<sim::SimCamera> camera;
    std::unique_ptr<sim::SimBootMonitor> monitor;
};

class Window : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string why =
            gui_test::WhyNoDisplay("the bus master broadcasts", {"xdotool", "import"});
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        ASSERT_TRUE(gui_test::ProcessXServer().Running()) << gui_test::ProcessXServer().Problem();
        CountMessageBoxes();
        sim::FakeUsbBus::Instance().Reset();
        set_engine_time_scale(kClock);
        // The head box's engine option changes it for the process.
        transferSize_ = max_transfer_size();
        char pattern[] = "/tmp/qv2-window-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // The file chooser keeps the files it opened in the user's data.
        setenv("XDG_DATA_HOME", dir_.c_str(), 1);
        set_serial_port_pattern(dir_ + "/ttyUSB%u");
        SetWindowDefinitionPath(QV2_WINDOW_DEFINITION);
    }

    void TearDown() override
    {
        if (usbCamera_ != nullptr) {
            char lock[64];
            std::snprintf(lock, sizeof lock, "/MRX_CTL_0x%04X_%u", Settings::kUsbVendorId,
                          usbCamera_->camera->Identity().serialNumber);
            shm_unlink(lock);
            usbCamera_.reset();
        }
        set_max_transfer_size(transferSize_);
        serialLink_.reset();
        serialCamera_.reset();
        gige_.reset();
        gigECamera_.reset();
        set_serial_port_pattern("/dev/ttyUSB%u");
        set_engine_time_scale(1);
        SetWindowDefinitionPath("");
        if (!dir_.empty()) {
            std::system(("rm -rf " + dir_).c_str());
        }
        sim::FakeUsbBus::Instance().Reset();
    }

    void ServeGigECamera(const sim::SimBootMonitorOptions& options = MonitoredCamera::Quick())
    {
        gigECamera_ = std::make_unique<MonitoredCamera>(kGigESerial, "Sim GigE Camera", options);
        gigECamera_->monitor->AnswerJump(true);
        sim::GigEIdentity identity;
        identity.serialNumber = std::to_string(kGigESerial);
        gige_ = std::make_unique<sim::SimGigECamera>(*gigECamera_->camera, identity);
    }

    void ServeSerialCamera()
    {
        serialCamera_ = std::make_unique<MonitoredCamera>(kSerialLinkSerial, "Sim Serial Camera");
        // Over the serial line the monitor leaves without answering the jump word.
        serialCamera_->monitor->AnswerJump(false);
        sim::SimSerialOptions options;
        options.commandMode = true;
        options.recordLines = false;
        options.model = "Sim Serial Camera";
        serialLink_ = std::make_unique<sim::SimSerialCamera>(*serialCamera_->camera,
                                                             *serialCamera_->monitor, options);
        ASSERT_EQ(symlink(serialLink_->Path().c_str(), serial_port_path(kSerialPort).c_str()), 0);
    }

    /// A package whose firmware image every simulated camera takes; for
    /// another `hardware` it holds nothing for them, and `byteChanged`
    /// spoils one byte of the image, so that its checksum does not match.
    std::string Package(uint32_t dataLength = 20000, uint32_t hardware = 0x10203,
                        bool byteChanged = false)
    {
        BlockPlan plan;
        plan.version = 0x0201;
        plan.dataLength = dataLength;
        plan.seed = 11;
        firmwareImage_ = BuildBlock(plan);
        std::vector<uint8_t> image = firmwareImage_;
        if (byteChanged) {
            image[kHeaderBytes + 100] ^= 0x40;
        }
        char line[32];
        std::snprintf(line, sizeof line, "%x:ffffffff", hardware);
        const std::string path = dir_ + "/new-firmware.zim";
        std::remove(path.c_str());
        test_support::WriteZip(
            path, {{"file-list",
                    "[Setup]\nSyntaxVersion=100\nUpdateVersion=100\n[DeviceList]\n10203:ffffffff\n"
                    "[DeviceArch]\n10203:ffffffff arm\n[FileList]\n100000 " +
                        std::string(line) + " firmware.bin\n"},
                   {"firmware.bin", test_support::Text(image)}});
        return path;
    }

    bool Holds(const MonitoredCamera& camera) const
    {
        return camera.monitor->PeekMemory(
                   kFirmware, static_cast<uint32_t>(firmwareImage_.size())) == firmwareImage_;
    }

    /// Runs the window with `scenario` until the window closes.
    int RunWindow(Scenario& scenario)
    {
        UpdaterWindow window;
        scenario.Start();
        char name[] = "refitGuiLinux";
        char* argv[] = {name, nullptr};
        return window.Run(1, argv);
    }

    /// Steps of a user who selects the rows `rows` (clicking the first,
    /// ctrl-clicking the others), chooses `package` in the file chooser and
    /// presses Update, then Yes in the confirmation box.
    void SelectChooseAndUpdate(Scenario& scenario, std::vector<int> rows, size_t listed,
                               const std::string& package)
    {
        scenario.Step(
            "the cameras listed and drawn",
            [this, listed] { return CameraRows().size() == listed && ++drawnTicks_ > 10; },
            [this, rows, listed] {
                shownRows_ = CameraRows();
                if (listed > 1) {  // the picture of the list keeps both kinds of camera
                    EXPECT_TRUE(
                        gui_test::Screenshot(ScreenshotPath("window_cameras.png"), kWindowTitle));
                }
                GtkWidget* list = WindowWidget("cameraTreeview");
                for (size_t i = 0; i < rows.size(); ++i) {
                    Click(RowPoint(list, rows[i]), i == 0 ? "" : "ctrl");
                }
                ClickWidget(WindowWidget("browseButton"));
            });
        scenario.Step(
            "the file chooser",
            [] {
                GtkWidget* chooser = gui_test::FindWindow("Choose a firmware file");
                return chooser != nullptr && gtk_widget_get_mapped(chooser);
            },
            [package] {
                // The chooser opens in the package's folder, as after an
                // earlier visit.
                GtkWidget* chooser = gui_test::FindWindow("Choose a firmware file");
                gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser),
                                                    package.substr(0, package.rfind('/')).c_str());
            });
        scenario.Step(
            "the package in the chooser's list",
            [this] {
                GtkWidget* chooser = gui_test::FindWindow("Choose a firmware file");
                GtkWidget* files = TreeViewWithColumn(chooser, "Name");
                return files != nullptr && RowCount(files) >= 1 && ++drawnTicks_ > 25;
            },
            [] {
                // Sorted by name, the package comes first; then Open.
                GtkWidget* chooser = gui_test::FindWindow("Choose a firmware file");
                Click(RowPoint(TreeViewWithColumn(chooser, "Name"), 0, 0));
                ClickWidget(Named(chooser, "SelectFileButton"));
            });
        scenario.Step(
            "the package's name in the file field",
            [package] {
                GtkWidget* entry = WindowWidget("fileAddrEntry");
                return entry != nullptr && package == gtk_entry_get_text(GTK_ENTRY(entry)) &&
                       gui_test::FindWindow("Choose a firmware file") == nullptr;
            },
            [] { ClickWidget(WindowWidget("updateButton")); });
        scenario.Step(
            "the confirmation box",
            [] { return MessageBox("Do not connect or disconnect ANY camera") != nullptr; },
            [] {
                GtkWidget* box = MessageBox("Do not connect or disconnect ANY camera");
                ClickWidget(gui_test::FindButton(box, GTK_STOCK_YES));
            });
    }

    std::string dir_;
    std::unique_ptr<MonitoredCamera> gigECamera_;
    std::unique_ptr<sim::SimGigECamera> gige_;
    std::unique_ptr<MonitoredCamera> serialCamera_;
    std::unique_ptr<sim::SimSerialCamera> serialLink_;
    std::unique_ptr<MonitoredCamera> usbCamera_;  // on the fake USB bus
    uint32_t transferSize_ = 0;
    std::vector<uint8_t> firmwareImage_;
    std::vector<std::string> shownRows_;
    int drawnTicks_ = 0;
};

/// The writes of the memory-channel guard value at the camera's command
/// register `offset` that it answered with `answer`.
size_t GuardWrites(const sim::SimCamera& camera, uint32_t offset,
                   sim::Answer answer = sim::Answer::Ok)
{
    size_t writes = 0;
    for (const sim::Access& access : camera.Trace()) {
        writes += access.kind == sim::AccessKind::WriteQuadlet &&
                  access.address == camera.Command(offset) &&
                  access.firstValue == Settings::kMemoryChannelGuardValue &&
                  access.answer == answer;
    }
    return writes;
}

// Everything the running update left in the window, as seen from the
// window's thread.
struct UpdateWatch {
    std::set<double> globalFractions;
    bool busySeen = false;
    bool inputsQuietWhileBusy = true;
    bool screenshotTaken = false;
};

void WatchUpdate(UpdateWatch& watch)
{
    if (MainWindow() == nullptr || Sensitive("updateButton")) {
        return;
    }
    watch.busySeen = true;
    for (const char* input :
         {"cameraTreeview", "refreshButton", "updateButton", "browseButton", "fileAddrEntry",
          "encryptButton", "exitButton", "orbiscaHeadCheckButton", "eraseMemChannelsCheckButton",
          "partsCombobox", "mosCombobox"}) {
        watch.inputsQuietWhileBusy = watch.inputsQuietWhileBusy && !Sensitive(input);
    }
    const double fraction = Fraction("globalProgressbar");
    watch.globalFractions.insert(fraction);
    if (!watch.screenshotTaken && fraction > 0.3) {
        watch.screenshotTaken =
            gui_test::Screenshot(ScreenshotPath("window_updating.png"), kWindowTitle);
    }
}

TEST_F(Window, ListsBothCamerasAndUpdatesTheSelectedOneFromTheChosenPackage)
{
    ServeGigECamera();
    ServeSerialCamera();
    const std::string package = Package();

    Scenario scenario;
    UpdateWatch watch;
    scenario.Watch([&] { WatchUpdate(watch); });
    SelectChooseAndUpdate(scenario, {1}, 2, package);
    std::string log;
    scenario.Step(
        "the update done and the window idle again",
        [&] { return watch.busySeen && Sensitive("updateButton"); },
        [&] {
            log = LogText();
            GtkWidget* label = WindowWidget("actionLabel");
            EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(label)), "Update Complete.");
            EXPECT_FALSE(Sensitive("globalProgressbar"));
            EXPECT_EQ(Fraction("globalProgressbar"), 0);
            ClickWidget(WindowWidget("exitButton"));
        },
        std::chrono::seconds(180));
    EXPECT_EQ(RunWindow(scenario), 0);
    ASSERT_TRUE(scenario.Done()) << scenario.Failure() << "\nlog:\n" << log;

    ASSERT_EQ(shownRows_.size(), 2u);
    EXPECT_EQ(shownRows_[0].rfind("0 | Sim GigE Camera | GigE | ", 0), 0u) << shownRows_[0];
    EXPECT_NE(shownRows_[0].find(" | 9401 | "), std::string::npos) << shownRows_[0];
    EXPECT_EQ(shownRows_[1].rfind("1 | Sim Serial Camera | Camera Link | ", 0), 0u)
        << shownRows_[1];
    EXPECT_NE(shownRows_[1].find(" | 7702 | "), std::string::npos) << shownRows_[1];

    EXPECT_TRUE(Holds(*serialCamera_)) << log;
    EXPECT_FALSE(Holds(*gigECamera_)) << "the row not selected was updated too";
    EXPECT_TRUE(watch.busySeen);
    EXPECT_TRUE(watch.inputsQuietWhileBusy);
    EXPECT_GE(watch.globalFractions.size(), 3u) << "the progress bar did not move";
    EXPECT_TRUE(watch.screenshotTaken);
    EXPECT_NE(log.find("Camera (Serial Number = 7702) successfully updated."), std::string::npos)
        << log;
    EXPECT_EQ(log.rfind(kStartHint, 0), 0u) << log;
}

/// Where `text` first stands in `log`, or npos.
std::string::size_type At(const std::string& log, const std::string& text)
{
    return log.find(text);
}

TEST_F(Window, UpdatesTwoRowsInListOrderAndShowsOneErrorBoxAtTheEndWhenOneFails)
{
    ServeGigECamera();
    ServeSerialCamera();
    // The GigE camera's erases never complete: its update fails, and the
    // serial-link camera after it is updated all the same.
    gigECamera_->monitor->StallErase(true);
    const std::string package = Package();

    Scenario scenario;
    UpdateWatch watch;
    scenario.Watch([&] { WatchUpdate(watch); });
    SelectChooseAndUpdate(scenario, {0, 1}, 2, package);
    int boxesBefore = 0;
    scenario.Step(
        "the update under way", [&] { return watch.busySeen; },
        [&] { boxesBefore = MessageBoxesShown(); });
    scenario.Step(
        "the error box", [] { return MessageBox("One or more devices failed.") != nullptr; },
        [] {
            GtkWidget* box = MessageBox("One or more devices failed.");
            ClickWidget(gui_test::FindButton(box, GTK_STOCK_OK));
        },
        std::chrono::seconds(240));
    std::string log;
    int boxesAfter = 0;
    scenario.Step(
        "the window idle again",
        [] { return Sensitive("updateButton") && MessageBox("One or more") == nullptr; },
        [&] {
            log = LogText();
            boxesAfter = MessageBoxesShown();
            ClickWidget(WindowWidget("exitButton"));
        });
    EXPECT_EQ(RunWindow(scenario), 0);
    ASSERT_TRUE(scenario.Done()) << scenario.Failure() << "\nlog:\n" << log;

    EXPECT_FALSE(Holds(*gigECamera_));
    EXPECT_TRUE(Holds(*serialCamera_)) << log;
    // One box for both cameras, after both.
    EXPECT_EQ(boxesAfter - boxesBefore, 1);
    // Each message of the log on lines of its own.
    ExpectLines(log, {"The device must be unplugged before attempting again.",
                      "Set firmware update mode successfully in QV2."});
    const auto failed = At(log, "error occurred on camera serial number = 9401");
    const auto updated = At(log, "Camera (Serial Number = 7702) successfully updated.");
    ASSERT_NE(failed, std::string::npos) << log;
    ASSERT_NE(updated, std::string::npos) << log;
    EXPECT_LT(failed, updated) << "not in list order:\n" << log;
}

TEST_F(Window, WhatTheUpdateUsesIsWhatTheWindowShowedWhenUpdateWasPressed)
{
    ServeGigECamera();
    ServeSerialCamera();
    const std::string package = Package();

    Scenario scenario;
    UpdateWatch watch;
    scenario.Watch([&] { WatchUpdate(watch); });
    SelectChooseAndUpdate(scenario, {0, 1}, 2, package);
    // While the first camera is updated, the window's fields change (as a
    // refresh or a handler of the window's own may change them): the file
    // field empties, the head box is ticked, the selection goes.
    scenario.Step(
        "the update under way", [&] { return watch.busySeen; },
        [] {
            gtk_entry_set_text(GTK_ENTRY(WindowWidget("fileAddrEntry")), "");
            gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(WindowWidget("orbiscaHeadCheckButton")),
                                         TRUE);
            gtk_tree_selection_unselect_all(
                gtk_tree_view_get_selection(GTK_TREE_VIEW(WindowWidget("cameraTreeview"))));
        });
    std::string log;
    scenario.Step(
        "the update done", [&] { return Sensitive("updateButton"); },
        [&] {
            log = LogText();
            ClickWidget(WindowWidget("exitButton"));
        },
        std::chrono::seconds(240));
    EXPECT_EQ(RunWindow(scenario), 0);
    ASSERT_TRUE(scenario.Done()) << scenario.Failure() << "\nlog:\n" << log;
    EXPECT_TRUE(Holds(*gigECamera_)) << log;
    EXPECT_TRUE(Holds(*serialCamera_)) << log;
    EXPECT_EQ(At(log, "Please Select a file"), std::string::npos) << log;
    // The erase box was never ticked.
    EXPECT_EQ(GuardWrites(*gigECamera_->camera, iidc::kMemorySave), 0u);
    EXPECT_EQ(GuardWrites(*gigECamera_->camera, sim::kGigEMemoryChannelRegister), 0u);
}

TEST_F(Window, ClosedDuringAnUpdateItStaysUpUntilTheUpdateEndsThenTheProgramEnds)
{
    ServeSerialCamera();
    // Large enough to be closed in the middle of.
    const std::string package = Package(200000);

    Scenario scenario;
    UpdateWatch watch;
    std::set<double> afterClose;
    bool closeAsked = false;
    bool shownAfterClose = true;
    scenario.Watch([&] {
        WatchUpdate(watch);
        if (closeAsked) {
            shownAfterClose = shownAfterClose && MainWindow() != nullptr;
            afterClose.insert(Fraction("globalProgressbar"));
        }
    });
    SelectChooseAndUpdate(scenario, {0}, 1, package);
    scenario.Step(
        "the update a fifth done", [] { return Fraction("globalProgressbar") > 0.2; },
        [&] {
            // The window manager's close box: the update thread still works.
            AskToClose(MainWindow());
            closeAsked = true;
            afterClose.insert(Fraction("globalProgressbar"));
        },
        std::chrono::seconds(120));
    EXPECT_EQ(RunWindow(scenario), 0);
    EXPECT_TRUE(scenario.Done()) << scenario.Failure();
    // The window went on showing the update until its end, then closed.
    EXPECT_TRUE(shownAfterClose);
    EXPECT_GE(afterClose.size(), 3u) << "the window stopped answering after the close request";
    EXPECT_TRUE(Holds(*serialCamera_));
}

TEST_F(Window, RefreshForceIpEncryptAndTheConfirmationRules)
{
    ServeSerialCamera();
    const std::string package = Package();
    Scenario scenario;
    UpdateWatch watch;
    scenario.Watch([&] { WatchUpdate(watch); });
    GtkWidget* list = nullptr;
    scenario.Step(
        "the serial-link camera listed",
        [&] { return CameraRows().size() == 1 && ++drawnTicks_ > 10; },
        [&] {
            // A GigE camera comes; Refresh finds it.
            ServeGigECamera();
            ClickWidget(WindowWidget("refreshButton"));
        });
    scenario.Step(
        "both listed and drawn",
        [settled = 0]() mutable {
            // The list lays its new rows out before they can be clicked.
            return CameraRows().size() == 2 && Sensitive("refreshButton") && ++settled > 10;
        },
        [&] {
            list = WindowWidget("cameraTreeview");
            Click(RowPoint(list, 1));
        });
    scenario.Step(
        "Force IP off for the serial-link row", [] { return !Sensitive("forceipButton"); },
        [&] { Click(RowPoint(list, 0)); });
    scenario.Step(
        "Force IP on for the GigE row", [] { return Sensitive("forceipButton"); },
        [&] {
            gige_->ClearLog();
            ClickWidget(WindowWidget("forceipButton"));
        });
    scenario.Step(
        "the camera looked for (a camera at a fitting address keeps it)",
        [&] {
            for (const sim::GvcpLogEntry& entry : gige_->Log()) {
                if (entry.command == 0x0002 && Sensitive("refreshButton")) {
                    return true;
                }
            }
            return false;
        },
        [&] {
            // Nothing selected: Update asks, then refuses.
            gtk_tree_selection_unselect_all(gtk_tree_view_get_selection(GTK_TREE_VIEW(list)));
            ClickWidget(WindowWidget("updateButton"));
        });
    const auto answer = [](const char* text, const char* button) {
        return [text, button] { ClickWidget(gui_test::FindButton(MessageBox(text), button)); };
    };
    const auto showing = [](const char* text) {
        return [text] { return MessageBox(text) != nullptr; };
    };
    scenario.Step("the confirmation", showing("Do not connect"),
                  answer("Do not connect", GTK_STOCK_YES));
    scenario.Step("no camera selected", showing("Please select at least one camera"),
                  [&, answer] { answer("Please select at least one camera", GTK_STOCK_OK)(); });
    scenario.Step(
        "the box gone", [] { return MessageBox("Please select") == nullptr; },
        [&] {
            // A camera, but no file.
            Click(RowPoint(list, 1));
            ClickWidget(WindowWidget("updateButton"));
        });
    scenario.Step("the confirmation again", showing("Do not connect"),
                  answer("Do not connect", GTK_STOCK_YES));
    scenario.Step("no file", showing("Please select firmware file"),
                  answer("Please select firmware file", GTK_STOCK_OK));
    scenario.Step(
        "that box gone", [] { return MessageBox("Please select") == nullptr; },
        [&] {
            // A file typed in, then No.
            ClickWidget(WindowWidget("fileAddrEntry"));
            Type(package);
            ClickWidget(WindowWidget("updateButton"));
        });
    scenario.Step("the confirmation a third time", showing("Do not connect"),
                  answer("Do not connect", GTK_STOCK_NO));
    std::string log;
    scenario.Step(
        "the box gone again", [] { return MessageBox("Do not connect") == nullptr; },
        // Encrypt the package beside itself.
        [] { ClickWidget(WindowWidget("encryptButton")); });
    scenario.Step(
        "the archive made", [] { return LogText().find("Destination file") != std::string::npos; },
        [&] {
            log = LogText();
            ClickWidget(WindowWidget("exitButton"));
        });
    EXPECT_EQ(RunWindow(scenario), 0);
    ASSERT_TRUE(scenario.Done()) << scenario.Failure() << "\nlog:\n" << LogText();
    EXPECT_FALSE(watch.busySeen) << "an update started";
    EXPECT_FALSE(Holds(*serialCamera_));
    EXPECT_NE(At(log, "\nError. Please select at least one camera to Update\n"), std::string::npos)
        << log;
    EXPECT_NE(At(log, "\nError. Please select firmware file\n"), std::string::npos) << log;
    const std::string archive = dir_ + "/new-firmware.ez2";
    EXPECT_NE(At(log, "\nDone.\nDestination file : " + archive + "\n"), std::string::npos) << log;
    EXPECT_EQ(access(archive.c_str(), R_OK), 0);
}

// Calibration files and memory channels. The calibration rows the cameras
// below belong to: a family row (the model register decides) and a head row
// (the head's model register decides, and only with the head box ticked). The
// bits of the models outside the rows' masks are set, as a camera's own
// revision bits would be.
constexpr const Settings::CalibrationAddressSetting& kFamilyRow =
    Settings::kCalibrationAddressRows[1];
constexpr const Settings::CalibrationAddressSetting& kHeadRow =
    Settings::kCalibrationAddressRows[6];
static_assert(kFamilyRow.enabled != 0 && kFamilyRow.headRow == 0);
static_assert(kHeadRow.enabled != 0 && kHeadRow.headRow != 0);
constexpr uint32_t kFamilyModel = kFamilyRow.modelValue | (~kFamilyRow.mask & 0x00005A3C);
constexpr uint32_t kHeadModel = kHeadRow.modelValue | (~kHeadRow.mask & 0x00000C35);
// A model of no family in the table.
constexpr uint32_t kOtherModel = 0x00010203;
// The family row's address lies beyond the usual chip's 2 MiB: a serial flash
// of 4 MiB in one bank, where the engine writes anywhere above the image the
// monitor runs from.
constexpr uint32_t kLargeChip = 0xEF4016;
static_assert(kFamilyRow.calibrationAddress >= 0x100000 &&
              kFamilyRow.calibrationAddress < 0x400000);
static_assert(kHeadRow.calibrationAddress >= 0x100000 && kHeadRow.calibrationAddress < 0x400000);

const char* const kLoadingCalibration = "\nLoading calibration file... please wait...\n";
const char* const kNoAddress = "Could not get firmware address.  \nIf updating the Orbisca Head, "
                               "\nmake sure 'Orbisca Head' is selected";

std::string CalibrationText(uint32_t serial)
{
    return "# lens calibration\nSerialNumber " + std::to_string(serial) +
           "\nFocalLength 4.382\nPrincipalPoint 812.50 603.25\nDistortion -0.2174 0.0452 0.0003\n";
}

std::string WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
}

/// What "-M<address>:TEXT:<file>" has the engine write at the address: a
/// header of the block's own (type "TEXT", the file's modification time, no
/// version, no group), then the file's bytes as they stand.
std::vector<uint8_t> TextBlock(const std::string& path, const std::string& text)
{
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0);
    std::vector<uint8_t> block(kHeaderBytes + text.size());
    std::copy(text.begin(), text.end(), block.begin() + kHeaderBytes);
    const uint32_t noGroup[3] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    header_build(block.data(), static_cast<uint32_t>(text.size()), "TEXT",
                 static_cast<uint32_t>(info.st_mtime), 0, noGroup);
    return block;
}

bool Blank(const MonitoredCamera& camera, uint32_t address)
{
    return camera.monitor->PeekMemory(address, 256) == std::vector<uint8_t>(256, 0xFF);
}

/// The camera's model registers: the model and, when given, a head.
void DefineModel(sim::SimCamera& camera, std::optional<uint32_t> model,
                 std::optional<uint32_t> headSerial = {}, std::optional<uint32_t> headModel = {})
{
    sim::IdentityRegisters registers;
    registers.firmwareVersion = std::nullopt;  // the monitor serves it
    registers.firmwareBuildTime = std::nullopt;
    registers.format7MaxSize = std::nullopt;
    registers.boardVersion = model;
    registers.headSerialNumber = headSerial;
    registers.headModel = headModel;
    sim::DefineIdentityRegisters(camera, registers);
}

struct FlowRun {
    int result = 0;
    std::string out;        // the flow's messages and what the engine printed
    int restartPasses = 0;  // in window mode
};

/// The window's program object, counting the passes of the restart wait,
/// which window mode shows as progress.
class CountingWindow : public UpdaterWindow {
public:
    void SetProgress(const char* action, int value, int overall, int step) override
    {
        restartPasses += std::strcmp(action, "restart") == 0 ? 1 : 0;
        UpdaterWindow::SetProgress(action, value, overall, step);
    }
    int restartPasses = 0;
};

/// The window program's update flow run in this process without its window,
/// as its command line runs it: the check boxes count as not set, and the
/// messages of window mode ("-GUI") go to standard output.
FlowRun RunFlow(std::vector<std::string> arguments)
{
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    FlowRun run;
    testing::internal::CaptureStdout();
    {
        CountingWindow window;
        run.result = window.RunUpdate(static_cast<int>(arguments.size()), argv.data());
        run.restartPasses = window.restartPasses;
    }
    std::fflush(stdout);
    run.out = testing::internal::GetCapturedStdout();
    return run;
}

/// The vector the window builds for the camera's row with `file`, with the
/// head box ticked or not.
std::vector<std::string> RowArguments(const std::string& file, const CameraRow& row,
                                      bool head = false)
{
    UpdateRequest request;
    request.file = file;
    request.orbiscaHead = head;
    std::string log;
    return BuildUpdateArguments(request, row, &log);
}

const CameraRow kGigERow = {"0", "Sim GigE Camera", std::to_string(kGigESerial)};
const CameraRow kSerialLinkRow = {"0", "Sim Serial Camera", std::to_string(kSerialLinkSerial)};

std::vector<std::string> GigERowArguments(const std::string& file)
{
    return RowArguments(file, kGigERow);
}

// The checks of a calibration file against the camera, and where its text
// goes, through the flow with the vector the window builds for the camera's
// row (neither check box ticked).
TEST_F(Window, CalibrationFileIsCheckedAgainstTheCameraAndWrittenAtItsFamilysAddress)
{
    struct Case {
        const char* what;
        // None: the register's read fails, which ends the lookup (at the
        // first head row for the head's model).
        std::optional<uint32_t> model;
        std::optional<uint32_t> headModel;
        std::string text;
        int result;
        std::string message;
    };
    const std::string matching = CalibrationText(kGigESerial);
    const Case cases[] = {
        {"a file of this camera", kFamilyModel, {}, matching, 0, kLoadingCalibration},
        {"a file without a serial number line",
         kFamilyModel,
         {},
         "# lens calibration\nSerial 9401\nFocalLength 4.382\n",
         -1,
         "\nCould not find the serial number in the specified calibration\nfile.  This check is "
         "required before loading a calibration file.\n"},
        {"another camera's file",
         kFamilyModel,
         {},
         CalibrationText(kGigESerial + 1),
         -1,
         "\nThe camera serial number (9401) and the calibration file\nserial number (9402) do not "
         "match.  This appears to be the wrong\ncalibration file. \nIf this is a OB2, make sure "
         "the OB2 head checkbox head is checked.\n"},
        {"a model of no family", kOtherModel, 0, matching, -1, kNoAddress},
        {"a head's model without the head box", kOtherModel, kHeadModel, matching, -1, kNoAddress},
        {"no model register", {}, {}, matching, -1, kNoAddress},
    };
    sim::SimBootMonitorOptions options = MonitoredCamera::Quick();
    options.chips = {{0, kLargeChip}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServeGigECamera(options);
        DefineModel(*gigECamera_->camera, c.model, std::nullopt, c.headModel);
        const std::string file = WriteFile(dir_ + "/lens.cal", c.text);

        const FlowRun run = RunFlow(GigERowArguments(file));
        EXPECT_EQ(run.result, c.result);
        EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out;
        if (c.result == 0) {
            const std::vector<uint8_t> block = TextBlock(file, c.text);
            EXPECT_EQ(gigECamera_->monitor->PeekMemory(kFamilyRow.calibrationAddress,
                                                       static_cast<uint32_t>(block.size())),
                      block);
            EXPECT_NE(run.out.find("Camera (Serial Number = 9401) successfully updated."),
                      std::string::npos)
                << run.out;
        } else {
            // Refused before the engine: the monitor was never armed.
            EXPECT_EQ(run.out.find(kLoadingCalibration), std::string::npos) << run.out;
            EXPECT_EQ(gigECamera_->monitor->ArmWrites(), 0u);
            EXPECT_TRUE(Blank(*gigECamera_, kFamilyRow.calibrationAddress));
        }
        EXPECT_TRUE(Blank(*gigECamera_, kHeadRow.calibrationAddress));
        gige_.reset();
        gigECamera_.reset();
    }
}

/// How an update the window ran ended, and the log as it then stood.
struct UpdateOutcome {
    bool failed = false;  // the error box came
    std::string log;
};

/// Steps that wait for the update under way to end, answer the error box
/// when it comes, and keep the outcome.
void AwaitUpdate(Scenario& scenario, UpdateWatch& watch, UpdateOutcome* outcome)
{
    constexpr const char* kFailed = "One or more devices failed.";
    scenario.Step(
        "the update over",
        [&watch] {
            return watch.busySeen && (MessageBox(kFailed) != nullptr ||
                                      (Sensitive("updateButton") && MessageBox("") == nullptr));
        },
        [outcome] {
            if (GtkWidget* box = MessageBox(kFailed)) {
                outcome->failed = true;
                ClickWidget(gui_test::FindButton(box, GTK_STOCK_OK));
            }
        },
        std::chrono::seconds(180));
    scenario.Step(
        "the window idle again",
        [] { return Sensitive("updateButton") && MessageBox("") == nullptr; },
        [&watch, outcome] {
            outcome->log = LogText();
            watch.busySeen = false;
        });
}

/// Steps of a user who, once `ready`, presses Update again (the list and the
/// file as they are), then Yes; `before` runs just before the press.
void UpdateAgain(
    Scenario& scenario, std::function<void()> before = {},
    std::function<bool()> ready = [] { return true; })
{
    scenario.Step("ready to update again", std::move(ready), [before] {
        if (before) {
            before();
        }
        ClickWidget(WindowWidget("updateButton"));
    });
    scenario.Step(
        "the confirmation box again",
        [] { return MessageBox("Do not connect or disconnect ANY camera") != nullptr; },
        [] {
            GtkWidget* box = MessageBox("Do not connect or disconnect ANY camera");
            ClickWidget(gui_test::FindButton(box, GTK_STOCK_YES));
        });
}

// The head box, ticked as a user does: the head's serial number is checked
// against the file instead of the camera's, and the head row of the table
// gives the address. The box also has the engine look for the boot monitor
// at its other base ("-O"): the camera is a USB camera whose monitor answers
// there.
TEST_F(Window, WithTheHeadBoxTheHeadIsCheckedAndItsCalibrationGoesToTheHeadRowsAddress)
{
    // The USB layer's lock of the camera is shared between processes: a
    // serial number of this process's own.
    const uint32_t usbSerial = static_cast<uint32_t>(getpid()) * 4 + 1;
    constexpr uint32_t kHeadSerial = 6120;
    sim::SimBootMonitorOptions options = MonitoredCamera::Quick();
    options.base = kMonitorBaseAlternate;
    options.chips = {{0, kLargeChip}};
    usbCamera_ = std::make_unique<MonitoredCamera>(usbSerial, "Sim USB Camera", options);
    usbCamera_->monitor->AnswerJump(true);
    sim::SimCamera& camera = *usbCamera_->camera;
    // No head fitted yet: its serial number reads 0.
    DefineModel(camera, kOtherModel, 0, kHeadModel);
    sim::FakeUsbBus::Instance().Add(1, 2,
                                    std::make_shared<sim::SimVendorUsbCamera>(usbCamera_->camera));
    const std::string text = CalibrationText(kHeadSerial);
    const std::string file = WriteFile(dir_ + "/head.cal", text);

    Scenario scenario;
    UpdateWatch watch;
    scenario.Watch([&] { WatchUpdate(watch); });
    bool tickedBefore = true;
    scenario.Step(
        "the camera listed and drawn",
        [this] { return CameraRows().size() == 1 && ++drawnTicks_ > 10; },
        [&] {
            GtkWidget* box = WindowWidget("orbiscaHeadCheckButton");
            tickedBefore = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(box));
            ClickWidget(box);
        });
    SelectChooseAndUpdate(scenario, {0}, 1, file);
    UpdateOutcome noHead;
    AwaitUpdate(scenario, watch, &noHead);
    // Another head, then the file's own.
    UpdateAgain(scenario, [&] {
        camera.Poke(camera.Command(sim::identity::kHeadSerialNumber), kHeadSerial + 1);
    });
    UpdateOutcome otherHead;
    AwaitUpdate(scenario, watch, &otherHead);
    UpdateAgain(scenario, [&] {
        camera.Poke(camera.Command(sim::identity::kHeadSerialNumber), kHeadSerial);
    });
    UpdateOutcome ownHead;
    AwaitUpdate(scenario, watch, &ownHead);
    scenario.Step(
        "the outcome kept", [] { return true; }, [] { ClickWidget(WindowWidget("exitButton")); });
    EXPECT_EQ(RunWindow(scenario), 0);
    ASSERT_TRUE(scenario.Done()) << scenario.Failure() << "\nlog:\n" << LogText();
    EXPECT_FALSE(tickedBefore);

    // Each update's part of the log.
    const std::string first = noHead.log;
    const std::string second = otherHead.log.substr(std::min(first.size(), otherHead.log.size()));
    const std::string third =
        ownHead.log.substr(std::min(otherHead.log.size(), ownHead.log.size()));
    EXPECT_TRUE(noHead.failed);
    EXPECT_NE(At(first, "\nError. Can't read head serial number, is this a OB2? \n"),
              std::string::npos)
        << first;
    EXPECT_TRUE(otherHead.failed);
    EXPECT_NE(At(second, "\nThe camera serial number (" + std::to_string(usbSerial) +
                             ") and the calibration file\nOB2 head serial number (6120) do not "
                             "match. This appears to be the wrong\ncalibration file.\n"),
              std::string::npos)
        << second;
    EXPECT_EQ(At(first + second, kLoadingCalibration), std::string::npos) << first + second;
    EXPECT_FALSE(ownHead.failed) << third;
    EXPECT_NE(At(third, kLoadingCalibration), std::string::npos) << third;
    EXPECT_NE(At(third, "Camera (Serial Number = " + std::to_string(usbSerial) +
                            ") successfully updated."),
              std::string::npos)
        << third;

    // Written by the last update where the head row says; nothing where the
    // camera's own family would have it.
    const std::vector<uint8_t> block = TextBlock(file, text);
    EXPECT_EQ(usbCamera_->monitor->PeekMemory(kHeadRow.calibrationAddress,
                                              static_cast<uint32_t>(block.size())),
              block);
    EXPECT_TRUE(Blank(*usbCamera_, kFamilyRow.calibrationAddress));
}

// The erase box, ticked as a user does: after a failed update the memory
// channels are left alone; after a good one the guard value goes to both of
// a GigE camera's memory-channel registers.
TEST_F(Window, WithTheEraseBoxTheMemoryChannelsAreClearedAfterAGoodUpdateOnly)
{
    ServeGigECamera();
    const sim::SimCamera& camera = *gigECamera_->camera;
    const std::string package = Package();
    // Chosen first (its name sorts first), and not a package at all.
    const std::string broken = WriteFile(dir_ + "/broken.zim", "no zip");

    Scenario scenario;
    UpdateWatch watch;
    scenario.Watch([&] { WatchUpdate(watch); });
    scenario.Step(
        "the camera listed and drawn",
        [this] { return CameraRows().size() == 1 && ++drawnTicks_ > 10; },
        [] { ClickWidget(WindowWidget("eraseMemChannelsCheckButton")); });
    SelectChooseAndUpdate(scenario, {0}, 1, broken);
    UpdateOutcome failed;
    AwaitUpdate(scenario, watch, &failed);
    size_t writesAfterFailure = 0;
    scenario.Step(
        "the failure seen", [] { return true; },
        [&] {
            writesAfterFailure = GuardWrites(camera, iidc::kMemorySave) +
                                 GuardWrites(camera, sim::kGigEMemoryChannelRegister);
            // The package typed over the broken one.
            ClickWidget(WindowWidget("fileAddrEntry"));
            Type("", "ctrl+a");
            Type(package);
        });
    UpdateAgain(scenario, {}, [package] {
        return package == gtk_entry_get_text(GTK_ENTRY(WindowWidget("fileAddrEntry")));
    });
    UpdateOutcome good;
    AwaitUpdate(scenario, watch, &good);
    scenario.Step(
        "the outcome kept", [] { return true; }, [] { ClickWidget(WindowWidget("exitButton")); });
    EXPECT_EQ(RunWindow(scenario), 0);
    ASSERT_TRUE(scenario.Done()) << scenario.Failure() << "\nlog:\n" << LogText();

    EXPECT_TRUE(failed.failed) << failed.log;
    EXPECT_EQ(writesAfterFailure, 0u);
    EXPECT_FALSE(good.failed) << good.log;
    EXPECT_TRUE(Holds(*gigECamera_)) << good.log;
    EXPECT_NE(At(good.log, "Camera (Serial Number = 9401) successfully updated."),
              std::string::npos)
        << good.log;
    EXPECT_EQ(At(good.log, "failed to restore default memory channels"), std::string::npos)
        << good.log;
    EXPECT_EQ(GuardWrites(camera, iidc::kMemorySave), 1u);
    EXPECT_EQ(GuardWrites(camera, sim::kGigEMemoryChannelRegister), 1u);
    EXPECT_EQ(camera.Peek(camera.Command(sim::kGigEMemoryChannelRegister)),
              Settings::kMemoryChannelGuardValue);
}

// "-clearMemChannel" on the program's command line: the same clearing, after
// a good update only; a refused first write leaves the second undone.
TEST_F(Window, ClearMemChannelOptionClearsTheMemoryChannelsAfterAGoodUpdateOnly)
{
    struct Case {
        const char* what;
        bool goodPackage;
        bool firstWriteRefused;
        int result;
        size_t writes;  // at each of the two registers
        bool warned;    // the command line tells that the channels were not cleared
    };
    const Case cases[] = {
        {"a good update", true, false, 0, 1, false},
        {"a failed update", false, false, -1, 0, false},
        {"the first write refused", true, true, 0, 0, true},
    };
    const std::string package = Package();
    const std::string broken = WriteFile(dir_ + "/broken.zim", "no zip");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServeGigECamera();
        sim::SimCamera& camera = *gigECamera_->camera;
        if (c.firstWriteRefused) {
            camera.SetWriteFault(camera.Command(iidc::kMemorySave), sim::Answer::Failed);
        }
        const FlowRun run = RunFlow({"refitGuiLinux", c.goodPackage ? package : broken,
                                     "-SNR" + std::to_string(kGigESerial), "-clearMemChannel"});
        EXPECT_EQ(run.result, c.result) << run.out;
        EXPECT_EQ(Holds(*gigECamera_), c.goodPackage);
        EXPECT_EQ(GuardWrites(camera, iidc::kMemorySave), c.writes);
        EXPECT_EQ(GuardWrites(camera, sim::kGigEMemoryChannelRegister), c.writes);
        EXPECT_EQ(GuardWrites(camera, iidc::kMemorySave, sim::Answer::Failed) > 0,
                  c.firstWriteRefused);
        EXPECT_EQ(run.out.find("Warning : failed to restore default memory channels") !=
                      std::string::npos,
                  c.warned)
            << run.out;
        if (c.warned) {
            ExpectLines(run.out, {"Warning : failed to restore default memory channels",
                                  "Set firmware update mode successfully in QV2."});
        }
        gige_.reset();
        gigECamera_.reset();
    }
}

// The head box also has the engine look for the boot monitor at its other
// base ("-O"). A camera whose monitor answers there is updated through it;
// after a refused package, or one with nothing for it, it is sent back into
// its firmware through that monitor: the flash as it was, the monitor no
// longer armed, its last jump to the firmware, the old version answered,
// and the restart wait over at its first passes.
TEST_F(Window, WithTheHeadBoxAPackageGoesThroughTheMonitorAtTheOtherBase)
{
    struct Case {
        const char* what;
        bool usb;
        uint32_t hardware;
        bool byteChanged;
        int result;
        uint32_t version;  // what the camera answers afterwards
    };
    const Case cases[] = {
        {"GigE camera, a good package", false, 0x10203, false, 0, 0x0201},
        {"GigE camera, one byte changed", false, 0x10203, true, -1, 0x0100},
        {"GigE camera, nothing for it", false, 0x70707, false, 0, 0x0100},
        {"USB camera, one byte changed", true, 0x10203, true, -1, 0x0100},
        {"USB camera, nothing for it", true, 0x70707, false, 0, 0x0100},
    };
    // The USB layer's lock of the camera is shared between processes: a
    // serial number of this process's own. The USB camera stays plugged in
    // for both of its cases.
    const uint32_t usbSerial = static_cast<uint32_t>(getpid()) * 4 + 2;
    const CameraRow usbRow = {"0", "Sim USB Camera", std::to_string(usbSerial)};
    sim::SimBootMonitorOptions options = MonitoredCamera::Quick();
    options.base = kMonitorBaseAlternate;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.usb && usbCamera_ == nullptr) {
            usbCamera_ = std::make_unique<MonitoredCamera>(usbSerial, "Sim USB Camera", options);
            usbCamera_->monitor->AnswerJump(true);
            sim::FakeUsbBus::Instance().Add(
                1, 2, std::make_shared<sim::SimVendorUsbCamera>(usbCamera_->camera));
        } else if (!c.usb) {
            ServeGigECamera(options);
        }
        MonitoredCamera& camera = c.usb ? *usbCamera_ : *gigECamera_;
        const std::vector<uint8_t> before = camera.monitor->PeekMemory(0, 0x200000);
        const size_t jumpsBefore = camera.monitor->Jumps().size();

        const FlowRun run = RunFlow(RowArguments(Package(20000, c.hardware, c.byteChanged),
                                                 c.usb ? usbRow : kGigERow, true));
        EXPECT_EQ(run.result, c.result) << run.out;
        if (c.version == 0x0201) {
            EXPECT_TRUE(Holds(camera));
        } else {
            EXPECT_TRUE(camera.monitor->PeekMemory(0, 0x200000) == before);
        }
        EXPECT_FALSE(camera.monitor->Armed());
        ASSERT_GT(camera.monitor->Jumps().size(), jumpsBefore);
        EXPECT_EQ(camera.monitor->Jumps().back(), 0u);
        uint32_t version = 0;
        EXPECT_EQ(camera.camera->ReadQuadlet(
                      camera.camera->Command(sim::identity::kFirmwareVersion), &version),
                  sim::Answer::Ok);
        EXPECT_EQ(version, c.version);
        EXPECT_GE(run.restartPasses, 1) << run.out;
        EXPECT_LE(run.restartPasses, 3) << run.out;
        EXPECT_EQ(run.out.find("boot monitor"), std::string::npos) << run.out;
        if (!c.usb) {
            gige_.reset();
            gigECamera_.reset();
        }
    }
}

// The flow takes the camera into its boot monitor for the engine. When it
// cannot send it back into its firmware afterwards, the log says so, the
// update fails (also with nothing to do), and no restart is waited for (a
// GigE camera is looked for once, which would give it its address back).
TEST_F(Window, ACameraThatCannotBeSentBackIsToldToBeInItsBootMonitor)
{
    using Fault = test_support::ReturnFault;
    struct Case {
        const char* what;
        bool gige;
        Fault fault;
        uint32_t hardware;
        bool byteChanged;
    };
    const Case cases[] = {
        {"serial-link camera, port gone, nothing to do", false, Fault::PortGone, 0x70707, false},
        {"serial-link camera, jump word refused, refused", false, Fault::JumpRefused, 0x10203,
         true},
        {"GigE camera, jump word refused, nothing to do", true, Fault::JumpRefused, 0x70707, false},
        {"GigE camera, jump word refused, refused", true, Fault::JumpRefused, 0x10203, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.gige) {
            ServeGigECamera();
        } else {
            ServeSerialCamera();
        }
        MonitoredCamera& camera = c.gige ? *gigECamera_ : *serialCamera_;
        const std::string port = serial_port_path(kSerialPort);
        test_support::ArrangeReturnFault(*camera.camera, c.fault, port);
        const CameraRow& row = c.gige ? kGigERow : kSerialLinkRow;

        const FlowRun run = RunFlow(RowArguments(Package(20000, c.hardware, c.byteChanged), row));
        EXPECT_EQ(run.result, -1) << run.out;
        ExpectLines(run.out, {test_support::StillInBootMonitor(
                                  "Camera (Serial Number = " + row.serial + ")"),
                              "Set firmware update mode successfully in QV2."});
        EXPECT_TRUE(camera.monitor->Armed());
        EXPECT_TRUE(camera.monitor->Jumps().empty());
        EXPECT_EQ(run.restartPasses, c.gige ? 1 : 0) << run.out;
        if (c.gige) {
            gige_.reset();
            gigECamera_.reset();
        } else {
            serialLink_.reset();
            serialCamera_.reset();
            unlink(port.c_str());
        }
    }
}

}  // namespace
}  // namespace Quilvex2::Firmware
