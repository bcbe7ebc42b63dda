// What the window tests share: the widgets of the updater's window found by
// their names, the points a user clicks, and a scenario of steps that runs
// inside the window's own main loop (each step waits for what the window
// shows, then acts as a user would, through the desktop tools).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "capi/gui/tests/x_display.h"

namespace Quilvex2::Firmware::window_test {

constexpr const char* kWindowTitle = "Quilvex2 Firmware Updater";
/// What the window's log starts with, and the program prints first when it
/// updates from its command line.
constexpr const char* kStartHint =
    "If Camera Link camera(s) is connected but not displayed, please try running refitGUI from "
    "the command line (./refitGuiLinux) with sudo.\nThank you.\n";

/// Where the screenshot `name` goes (screenshots/ in the build tree).
std::string ScreenshotPath(const char* name);

/// The widget below `root` (or `root` itself) whose name is `name`: the
/// definition's widgets carry their names.
GtkWidget* Named(GtkWidget* root, const char* name);
/// The updater's main window while it is shown, else null.
GtkWidget* MainWindow();
/// A widget of the main window by name (null while the window is not shown).
GtkWidget* WindowWidget(const char* name);

/// The visible message box whose text contains `text`, or null.
GtkWidget* MessageBox(const char* text);
/// The number of message boxes shown so far in this process.
int MessageBoxesShown();
/// Starts counting the message boxes shown (once per process).
void CountMessageBoxes();

/// Where row `row` of a tree view lies on the screen, in column `column`.
gui_test::Point RowPoint(GtkWidget* treeView, int row, int column = 1);
/// The tree view below `root` with a column titled `title`, or null.
GtkWidget* TreeViewWithColumn(GtkWidget* root, const char* title);
/// The number of rows a tree view shows.
int RowCount(GtkWidget* treeView);
/// The texts of the camera list's rows, columns joined by " | ".
std::vector<std::string> CameraRows();
/// The log view's whole text.
std::string LogText();
/// A progress bar's fraction.
double Fraction(const char* name);
bool Sensitive(const char* name);

/// Clicks with the mouse at `point`, with `modifier` ("ctrl") held when given.
void Click(gui_test::Point point, const std::string& modifier = "");
void ClickWidget(GtkWidget* widget);
/// Types `text` and then the keys of `keys` (xdotool key names).
void Type(const std::string& text, const std::string& keys = "");
/// What a window manager sends when the window's close box is pressed.
void AskToClose(GtkWidget* window);

/// A user's session with the window: steps, each waiting until `ready` and
/// then doing `act`, on the window's thread, between the main loop's other
/// work. A step that is not ready within its limit fails the scenario,
/// which then closes the window so that the program under test ends.
class Scenario {
public:
    Scenario() = default;
    ~Scenario();
    Scenario(const Scenario&) = delete;
    Scenario& operator=(const Scenario&) = delete;

    void Step(std::string what, std::function<bool()> ready, std::function<void()> act = {},
              std::chrono::seconds limit = std::chrono::seconds(90));
    /// Called on every tick while the scenario runs (to watch the window).
    void Watch(std::function<void()> watch) { watch_ = std::move(watch); }
    /// Starts it in the default main context; it runs once the main loop does.
    void Start();
    /// Every step taken (and the window closed: the scenario closes a
    /// window still open a minute after its last step, and fails).
    bool Done() const { return next_ == steps_.size() && failure_.empty(); }
    const std::string& Failure() const { return failure_; }

private:
    struct Entry {
        std::string what;
        std::function<bool()> ready;
        std::function<void()> act;
        std::chrono::seconds limit;
    };
    static gboolean Tick(gpointer self);
    bool TickOnce();

    std::vector<Entry> steps_;
    std::function<void()> watch_;
    guint source_ = 0;
    size_t next_ = 0;
    std::chrono::steady_clock::time_point deadline_;
    std::string failure_;
};

}  // namespace Quilvex2::Firmware::window_test
