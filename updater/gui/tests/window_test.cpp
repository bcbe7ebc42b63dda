// The updater's window on a virtual X server, with simulated cameras, each
// test in a private network namespace: a GigE camera with its boot monitor
// on UDP and a serial-link camera behind a pseudo-terminal (the serial-port
// path setting points at a link named like the port). A user's session runs
// in the window's own main loop: xdotool clicks the rows, chooses the
// package and presses Update; the tests then look at the window (rows,
// progress, log, message boxes, which buttons answer) and at what the
// cameras' flash holds. Screenshots go to screenshots/ in the build tree.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/sim/gige/sim_gige_camera.h"
#include "tests/sim/monitor/sim_boot_monitor.h"
#include "tests/sim/monitor/sim_serial_camera.h"
#include "tests/sim/usb/fake_libusb.h"
#include "updater/engine/device.h"
#include "updater/engine/engine_clock.h"
#include "updater/engine/tests/firmware_files.h"
#include "updater/gui/tests/window_test_support.h"
#include "updater/gui/updater_window.h"

namespace Quilvex2::Firmware {
namespace {

using namespace window_test;
using test_support::BlockPlan;
using test_support::BuildBlock;

constexpr uint32_t kGigESerial = 9401;
constexpr uint32_t kSerialLinkSerial = 7702;
constexpr uint32_t kSerialPort = 3;
constexpr uint32_t kFirmware = 0x100000;
// Waits of the flow and the engine run at a tenth.
constexpr double kClock = 0.1;

std::string ScreenshotPath(const char* name)
{
    mkdir(QV2_SCREENSHOT_DIR, 0755);
    return std::string(QV2_SCREENSHOT_DIR) + "/" + name;
}

/// A camera with its boot monitor, its firmware at kFirmware.
struct MonitoredCamera {
    explicit MonitoredCamera(uint32_t serial, const std::string& model)
    {
        sim::CameraIdentity identity;
        identity.serialNumber = serial;
        identity.modelName = model;
        camera = std::make_unique<sim::SimCamera>(identity);
        sim::SimBootMonitorOptions options;
        options.restartMs = 20;
        options.erasePolls = 1;
        options.firmwareAddress = kFirmware;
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
    std::unique_ptr<sim::SimCamera> camera;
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

    void ServeGigECamera()
    {
        gigECamera_ = std::make_unique<MonitoredCamera>(kGigESerial, "Sim GigE Camera");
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

    /// A package whose firmware image every simulated camera takes.
    std::string Package(uint32_t dataLength = 20000)
    {
        BlockPlan plan;
        plan.version = 0x0201;
        plan.dataLength = dataLength;
        plan.seed = 11;
        firmwareImage_ = BuildBlock(plan);
        const std::string path = dir_ + "/new-firmware.zim";
        test_support::WriteZip(
            path, {{"file-list",
                    "[Setup]\nSyntaxVersion=100\nUpdateVersion=100\n[DeviceList]\n10203:ffffffff\n"
                    "[DeviceArch]\n10203:ffffffff arm\n[FileList]\n100000 10203:ffffffff "
                    "firmware.bin\n"},
                   {"firmware.bin", test_support::Text(firmwareImage_)}});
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
    std::vector<uint8_t> firmwareImage_;
    std::vector<std::string> shownRows_;
    int drawnTicks_ = 0;
};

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

}  // namespace
}  // namespace Quilvex2::Firmware
