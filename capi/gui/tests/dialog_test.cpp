// The dialog C interface. Without a display: every function with a null or
// incomplete dialog context does nothing (the table is checked against the
// library's exported names). With a virtual X server and a simulated GigE
// camera, both in the test's private network namespace: the selection
// dialog lists the camera and hands back its guid when a user clicks it and
// OK (xdotool), and a change a user types into the control dialog reaches
// the camera's register. A screenshot of each dialog is kept under the build
// tree (QV2_SCREENSHOT_DIR).
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "capi/common/context_record.h"
#include "capi/gui/tests/x_display.h"
#include "core/iidc/iidc_registers.h"
#include "core/testing/exported_names.h"
#include "quilvex2-c/context.h"
#include "quilvex2-c/gui.h"
#include "tests/sim/gige/sim_streaming_camera.h"

// The toolkit's font worker threads and the main loop share the font
// library's records under the toolkit's own locks, which the thread checker
// does not see: only races inside those two libraries are not reported.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_suppressions()
{
    return "race:libfontconfig.so\nrace:libpangoft2-1.0.so\n";
}

namespace {

using namespace gui_test;
namespace sim = Quilvex2::sim;

constexpr uint32_t kSerialNumber = 6101;
constexpr char kModel[] = "Pirnak3 GigE (simulated)";
constexpr char kSelectionTitle[] = "Select Camera";
constexpr char kControlTitle[] = "Camera Control";
constexpr uint32_t kBrightness = 0;
constexpr uint32_t kNewBrightness = 300;
// The brightness control register, from the command base; value A in the
// low 12 bits.
constexpr uint32_t kBrightnessControl = 0x800;

// --- Without a display ---

/// Each row calls one function with `context` (null, or a record without
/// both dialogs) and answers what it returned or left behind.
struct Row {
    const char* function;
    std::function<int(void* context)> call;
    int expected;
};

const std::vector<Row>& Rows()
{
    static const std::vector<Row> rows = {
        {"qv2CreateGUIContext", [](void*) { return qv2CreateGUIContext(nullptr); }, 1},
        {"qv2DestroyGUIContext", [](void* c) { return qv2DestroyGUIContext(c); }, 1},
        {"qv2GUIConnect",
         [](void* c) {
             qv2GUIConnect(c, nullptr);
             return 0;
         },
         0},
        {"qv2GUIDisconnect",
         [](void* c) {
             qv2GUIDisconnect(c);
             return 0;
         },
         0},
        {"qv2Disonnect",
         [](void* c) {
             qv2Disonnect(c);
             return 0;
         },
         0},
        {"qv2Show",
         [](void* c) {
             qv2Show(c);
             return 0;
         },
         0},
        {"qv2Hide",
         [](void* c) {
             qv2Hide(c);
             return 0;
         },
         0},
        {"qv2IsVisible", [](void* c) { return qv2IsVisible(c); }, 0},
        // Nothing is shown, so the caller's flag and count stay as they were.
        {"qv2ShowModal",
         [](void* c) {
             bool ok = true;
             MRXGuid guid{};
             uint32_t count = 5;
             qv2ShowModal(c, &ok, &guid, &count);
             return ok && count == 5 ? 0 : 1;
         },
         0},
    };
    return rows;
}

TEST(GuiContext, EveryFunctionLeavesANullOrIncompleteContextAlone)
{
    // A record of the two dialog pointers (selection, control) without the
    // selection dialog.
    qv2GuiContext complete = nullptr;
    ASSERT_EQ(qv2CreateGUIContext(&complete), 0);
    void* incomplete[2] = {nullptr, static_cast<void**>(complete)[1]};
    for (void* context : {static_cast<void*>(nullptr), static_cast<void*>(incomplete)}) {
        for (const Row& row : Rows()) {
            SCOPED_TRACE(row.function);
            EXPECT_EQ(row.call(context), row.expected);
        }
        qv2SetCameraSelectionDialogTitle(context, "ignored");
        qv2SetCameraControlDialogTitle(context, "ignored");
    }
    EXPECT_EQ(qv2DestroyGUIContext(complete), 0);
}

TEST(GuiContext, TheTableCoversEveryExportedPlainName)
{
    const std::set<std::string> exported = Quilvex2::Testing::ExportedPlainNames(QV2_GUI_SYMBOLS);
    ASSERT_FALSE(exported.empty()) << QV2_GUI_SYMBOLS;
    std::set<std::string> tabled;
    for (const Row& row : Rows()) {
        tabled.insert(row.function);
    }
    EXPECT_EQ(tabled, exported);
}

TEST(GuiContext, WithoutADisplayNothingIsShownAndNothingChosen)
{
    unsetenv("DISPLAY");
    qv2GuiContext gui = nullptr;
    ASSERT_EQ(qv2CreateGUIContext(&gui), 0);
    qv2Show(gui);
    EXPECT_EQ(qv2IsVisible(gui), 0);
    bool ok = true;
    MRXGuid guid{};
    uint32_t count = 1;
    qv2ShowModal(gui, &ok, &guid, &count);
    EXPECT_FALSE(ok);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(qv2DestroyGUIContext(gui), 0);
}

// --- On a display ---

/// Points the test's clicks go to, found on the toolkit's thread and used
/// on the thread that runs the desktop tools.
class Handover {
public:
    void Give(const std::vector<Point>& points)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        points_ = points;
        given_ = true;
        changed_.notify_all();
    }
    bool Take(std::vector<Point>* points)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(40), [this] { return given_; })) {
            return false;
        }
        *points = points_;
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Point> points_;
    bool given_ = false;
};

std::string ScreenshotPath(const char* name)
{
    mkdir(QV2_SCREENSHOT_DIR, 0755);
    return std::string(QV2_SCREENSHOT_DIR) + "/" + name;
}

class Dialogs : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string why = WhyNoDisplay("the bus master broadcasts", {"xdotool", "import"});
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        ASSERT_TRUE(ProcessXServer().Running()) << ProcessXServer().Problem();
        sim::StreamingCameraOptions options;
        options.serialNumber = kSerialNumber;
        options.modelName = kModel;
        camera = std::make_unique<sim::ServedStreamingCamera>(options, 0x7F000002);
        ASSERT_EQ(qv2CreateGUIContext(&gui), 0);
    }

    void TearDown() override
    {
        if (gui != nullptr) {
            EXPECT_EQ(qv2DestroyGUIContext(gui), 0);
        }
        if (context != nullptr) {
            qv2DestroyContext(context);
        }
    }

    /// A GigE context connected to the simulated camera.
    void Connect()
    {
        ASSERT_EQ(qv2CreateGigEContext(&context), 0);
        ASSERT_EQ(qv2Connect(context, nullptr), 0);
    }

    /// The control dialog's window once it shows `heading`.
    GtkWidget* ControlShowing(const char* heading)
    {
        GtkWidget* window = nullptr;
        PumpUntil([&] {
            window = FindWindow(kControlTitle);
            return window != nullptr && FindLabel(window, heading) != nullptr;
        });
        return window != nullptr && FindLabel(window, heading) != nullptr ? window : nullptr;
    }

    std::unique_ptr<sim::ServedStreamingCamera> camera;
    qv2GuiContext gui = nullptr;
    qv2Context context = nullptr;
};

struct SelectionWatch {
    Handover* handover = nullptr;
    int ticks = 0;
    std::vector<std::string> rows;
};

// Runs in the selection dialog's own loop: once the camera is listed and the
// window has had time to draw itself, hands over where its row and the OK
// button are.
gboolean WatchSelection(gpointer data)
{
    auto* watch = static_cast<SelectionWatch*>(data);
    GtkWidget* window = FindWindow(kSelectionTitle);
    if (window == nullptr || ListedRows(window).empty() || ++watch->ticks < 10) {
        return TRUE;
    }
    watch->rows = ListedRows(window);
    GtkWidget* ok = FindButton(window, GTK_STOCK_OK);
    watch->handover->Give({FirstRowOf(window), ok != nullptr ? CentreOf(ok) : Point{}});
    return FALSE;
}

// Ends a dialog nobody closed, so that a failing test cannot hang.
gboolean CancelSelection(gpointer)
{
    if (GtkWidget* window = FindWindow(kSelectionTitle)) {
        gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_CANCEL);
    }
    return FALSE;
}

TEST_F(Dialogs, TheSelectionDialogListsTheCameraAndHandsBackTheOneClicked)
{
    Handover handover;
    SelectionWatch watch;
    watch.handover = &handover;
    const std::string shot = ScreenshotPath("camera_selection.png");
    std::remove(shot.c_str());
    std::thread user([&] {
        std::vector<Point> points;
        if (!handover.Take(&points)) {
            return;
        }
        Screenshot(shot, kSelectionTitle);
        const Point row = points[0];
        const Point ok = points[1];
        gui_test::Run("timeout 20 xdotool mousemove " + std::to_string(row.x) + " " +
                      std::to_string(row.y) + " click 1 sleep 0.3 mousemove " +
                      std::to_string(ok.x) + " " + std::to_string(ok.y) + " click 1");
    });

    qv2SetCameraSelectionDialogTitle(gui, kSelectionTitle);
    // The dialog's own main loop turns these.
    g_timeout_add(50, &WatchSelection, &watch);
    const guint watchdog = g_timeout_add(60000, &CancelSelection, nullptr);
    bool ok = false;
    MRXGuid chosen[4] = {};
    uint32_t count = 4;
    qv2ShowModal(gui, &ok, chosen, &count);
    g_source_remove(watchdog);
    user.join();

    EXPECT_EQ(watch.rows, std::vector<std::string>{"6101 | Pirnak3 GigE (simulated) | GigE | "
                                                   "127.0.0.2"});
    ASSERT_TRUE(ok) << "the dialog was not confirmed";
    ASSERT_EQ(count, 1u);
    Connect();
    MRXGuid expected;
    ASSERT_EQ(qv2GetCameraFromSerialNumber(context, kSerialNumber, &expected), 0);
    EXPECT_EQ(std::memcmp(&chosen[0], &expected, sizeof expected), 0);
    struct stat saved {};
    EXPECT_EQ(stat(shot.c_str(), &saved), 0) << "no screenshot at " << shot;
}

TEST_F(Dialogs, AValueTypedIntoTheControlDialogReachesTheCamerasRegister)
{
    Connect();
    qv2GUIConnect(gui, context);
    qv2SetCameraControlDialogTitle(gui, kControlTitle);
    qv2Show(gui);
    EXPECT_EQ(qv2IsVisible(gui), 1);
    const std::string heading = std::string("Sim Vendor ") + kModel + ", serial number 6101";
    GtkWidget* window = ControlShowing(heading.c_str());
    ASSERT_NE(window, nullptr) << "no control dialog showing the camera";
    GtkWidget* label = FindLabel(window, "Brightness");
    ASSERT_NE(label, nullptr);
    GtkWidget* spin = SpinButtonBeside(label);
    ASSERT_NE(spin, nullptr);
    PumpUntil([] { return false; }, std::chrono::milliseconds(500));  // drawn

    const Point value = CentreOf(spin);
    std::atomic<bool> typed{false};
    std::thread user([&] {
        // Select the value, type the new one, leave the field.
        gui_test::Run("timeout 20 xdotool mousemove " + std::to_string(value.x) + " " +
                      std::to_string(value.y) +
                      " click --repeat 3 --delay 80 1 sleep 0.2 type --delay 60 " +
                      std::to_string(kNewBrightness) + " && timeout 10 xdotool key Tab");
        typed = true;
    });
    sim::SimCamera& model = *camera->model;
    const auto brightness = [&] { return model.Peek(model.Command(kBrightnessControl)) & 0xFFF; };
    EXPECT_TRUE(PumpUntil([&] { return typed && brightness() == kNewBrightness; }));
    user.join();
    EXPECT_EQ(brightness(), kNewBrightness);
    _Property property{};
    property.type = kBrightness;
    ASSERT_EQ(qv2GetProperty(context, &property), 0);
    EXPECT_EQ(property.valueA, kNewBrightness);

    PumpUntil([] { return false; }, std::chrono::milliseconds(500));  // the new value drawn
    const std::string shot = ScreenshotPath("camera_control.png");
    EXPECT_TRUE(Screenshot(shot, kControlTitle)) << shot;

    qv2Hide(gui);
    PumpUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(qv2IsVisible(gui), 0);
    qv2GUIDisconnect(gui);
}

TEST_F(Dialogs, TheControlDialogBindsOnlyACompleteContextAndLetsGoUnderBothNames)
{
    Connect();
    const std::string heading = std::string("Sim Vendor ") + kModel + ", serial number 6101";
    qv2SetCameraControlDialogTitle(gui, kControlTitle);
    qv2Show(gui);
    ASSERT_NE(ControlShowing("No camera connected."), nullptr);

    for (void (*disconnect)(qv2GuiContext) : {&qv2GUIDisconnect, &qv2Disonnect}) {
        qv2GUIConnect(gui, context);
        ASSERT_NE(ControlShowing(heading.c_str()), nullptr);
        // A core context without its camera binds nothing: the camera stays.
        auto* record = Quilvex2::CInterface::RecordOf(context);
        Quilvex2::CameraBase* own = record->camera;
        record->camera = nullptr;
        qv2GUIConnect(gui, context);
        record->camera = own;
        qv2GUIConnect(gui, nullptr);
        EXPECT_NE(ControlShowing(heading.c_str()), nullptr);
        disconnect(gui);
        EXPECT_NE(ControlShowing("No camera connected."), nullptr);
    }
}

}  // namespace
