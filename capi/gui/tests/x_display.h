// A display for the dialog tests: a virtual X server of the test's own
// (inside the test's private network namespace), the toolkit's main loop
// turned by hand, a look into the toolkit's widgets to find where to click,
// and the desktop tools (xdotool, import) that click and take screenshots as
// a user's session would.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <sys/types.h>

namespace gui_test {

/// An X server on a display number of its own, for this process's windows;
/// it ends with the process that started it.
class XServer {
public:
    XServer();  // sets DISPLAY once the server answers
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    bool Running() const { return display_ >= 0; }
    /// Why there is none (empty while it runs).
    const std::string& Problem() const { return problem_; }

private:
    pid_t pid_ = -1;
    int pipe_ = -1;  // the server's display-number pipe, held while it runs
    int display_ = -1;
    std::string problem_;
};

/// Whether a program is on the PATH.
bool HaveProgram(const char* name);

/// Why a test that shows windows cannot run here, or empty when it can. It
/// runs only inside a private network namespace, where its X server's
/// display is its own (`alsoNeeds`, when given, names what else of the test
/// wants one), and with Xvfb and the desktop `tools` installed.
std::string WhyNoDisplay(const char* alsoNeeds, std::initializer_list<const char*> tools = {});

/// The process's X server, started on first use: the toolkit keeps the
/// display it first opened.
const XServer& ProcessXServer();

/// Runs a shell command line (the tools' own, bounded by `timeout`); true
/// when it succeeded.
bool Run(const std::string& command);

/// Turns the toolkit's main loop until `done` or `limit` has passed; true
/// when done.
bool PumpUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(20));

/// The visible top-level window with this title, or null.
GtkWidget* FindWindow(const char* title);

/// Every widget below `root` (internal children too), depth first.
std::vector<GtkWidget*> Descendants(GtkWidget* root);

/// The point at the middle of `widget` on the screen.
struct Point {
    int x = 0;
    int y = 0;
};
Point CentreOf(GtkWidget* widget);

/// The text of each row of the first tree view below `root`: its columns
/// joined by " | ".
std::vector<std::string> ListedRows(GtkWidget* root);
/// Where the first row of that list is on the screen.
Point FirstRowOf(GtkWidget* root);

/// The visible button below `root` with this stock item or label.
GtkWidget* FindButton(GtkWidget* root, const char* label);
/// The visible label below `root` with exactly this text.
GtkWidget* FindLabel(GtkWidget* root, const char* text);
/// The first spin button of the table row that holds `label`.
GtkWidget* SpinButtonBeside(GtkWidget* label);

/// Saves the visible top-level window with this title (a plain text, no
/// quotes) as a PNG.
bool Screenshot(const std::string& path, const std::string& title);

}  // namespace gui_test
