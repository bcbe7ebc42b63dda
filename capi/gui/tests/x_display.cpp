/*
 * Starts a private Xvfb server, points DISPLAY at it and lets a test look into GTK windows shown
 * there. The XServer constructor sets DISPLAY, so ProcessXServer has to be called before GTK opens
 * its display. No gtk_main runs here: windows appear and redraw only while PumpUntil turns the
 * loop, and it stands still while Run waits for a shell command. The widget searches flatten the
 * tree with Descendants and take the first match, while CentreOf and FirstRowOf turn what was
 * found into screen coordinates that a separate click tool can use.
 */
#include "capi/gui/tests/x_display.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace gui_test {

namespace {

constexpr int kStartSeconds = 15;

// Called back by gtk_container_forall, with the result vector travelling as `list`. The widget is
// stored before its children are visited, so a parent comes ahead of its contents, and "first" in
// the searches below means first in that order.
void Collect(GtkWidget* widget, gpointer list)
{
    auto* widgets = static_cast<std::vector<GtkWidget*>*>(list);
    widgets->push_back(widget);
    if (GTK_IS_CONTAINER(widget)) {
        gtk_container_forall(GTK_CONTAINER(widget), &Collect, list);
    }
}

GtkTreeView* FirstTreeView(GtkWidget* root)
{
    for (GtkWidget* widget : Descendants(root)) {
        if (GTK_IS_TREE_VIEW(widget)) {
            return GTK_TREE_VIEW(widget);
        }
    }
    return nullptr;
}

// A child property belongs to the pair of container and child, not to the child alone. GTK writes
// the value through the pointer in the property's own type, so `name` must be an unsigned int
// property, as the table's attach positions are.
int ChildProperty(GtkWidget* container, GtkWidget* child, const char* name)
{
    guint value = 0;
    gtk_container_child_get(GTK_CONTAINER(container), child, name, &value, nullptr);
    return static_cast<int>(value);
}

}  // namespace

// Ends either with display_ set and DISPLAY exported, or with a reason in problem_; nothing is
// thrown for a failed start. pid_ and pipe_ keep what was obtained even when the start fails, so
// the destructor can still clean up.
XServer::XServer()
{
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
        problem_ = "no pipe";
        return;
    }
    // The child inherits the write end under the same number across exec: a write end of 6 becomes
    // "-displayfd 6".
    const std::string displayFd = std::to_string(pipeEnds[1]);
    pid_ = fork();
    if (pid_ == 0) {
        close(pipeEnds[0]);
        // Gone with the test, however the test ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, 1);
        dup2(quiet, 2);
        // No reset when the last client leaves: a reset writes the display
        // number again, to a pipe nobody reads any more, and ends the server.
        execlp("Xvfb", "Xvfb", "-displayfd", displayFd.c_str(), "-screen", "0", "1024x768x24",
               "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
        // Reached only when execlp fails. _exit skips the exit handlers and buffered output copied
        // from the test. The write end closes with the child, so the parent's read reports the end
        // at once instead of waiting out the 15 seconds.
        _exit(127);
    }
    // With its own copy of the write end still open, the parent would never see end of file when
    // the server dies.
    close(pipeEnds[1]);
    if (pid_ < 0) {
        close(pipeEnds[0]);
        problem_ = "no process for the X server";
        return;
    }
    // The server writes its display number and a line feed once it takes
    // connections. The pipe stays open while it runs: a write to a pipe
    // nobody holds would end it.
    pipe_ = pipeEnds[0];
    std::string number;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kStartSeconds);
    // A read may deliver only part of the number: "9" and then "9\n" add up to "99\n". Only the
    // line feed tells that it is complete.
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd ready{pipe_, POLLIN, 0};
        char part[16] = {};
        // Zero is a slice of 100 ms without data and -1 an error such as an interrupting signal;
        // both go back to the deadline check.
        if (poll(&ready, 1, 100) != 1) {
            continue;
        }
        const ssize_t got = read(pipe_, part, sizeof part - 1);
        if (got <= 0) {
            break;  // the server ended
        }
        number.append(part, static_cast<size_t>(got));
    }
    if (number.find('\n') == std::string::npos) {
        problem_ = "the X server did not start";
        return;
    }
    // atoi stops at the line feed, so "99\n" gives 99 and DISPLAY becomes ":99", replacing any
    // value inherited from the session.
    display_ = std::atoi(number.c_str());
    setenv("DISPLAY", (":" + std::to_string(display_)).c_str(), 1);
}

XServer::~XServer()
{
    // pid_ is -1 without a child, and kill with -1 would signal every process the user may signal.
    // The pipe is closed only after the wait, so the server has a reader until it is gone.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    if (pipe_ >= 0) {
        close(pipe_);
    }
}

bool HaveProgram(const char* name)
{
    return Run(std::string("command -v ") + name + " >/dev/null 2>&1");
}

// The namespace is checked before the programs, and the first missing program is the one named,
// Xvfb ahead of `tools`. Only the presence of the variable counts, not its value.
std::string WhyNoDisplay(const char* alsoNeeds, std::initializer_list<const char*> tools)
{
    if (std::getenv("QV2_IN_NETNS") == nullptr) {
        const std::string also = alsoNeeds != nullptr ? std::string(alsoNeeds) + " and " : "";
        return also + "the X server takes a display: only inside a private network namespace";
    }
    std::vector<const char*> needed = {"Xvfb"};
    needed.insert(needed.end(), tools);
    for (const char* tool : needed) {
        if (!HaveProgram(tool)) {
            return std::string(tool) + " is not installed (scripts/install-deps.sh installs it)";
        }
    }
    return {};
}

const XServer& ProcessXServer()
{
    // Built once, on the first call. A failed start is kept too: later calls return the same
    // server with the same Problem() and do not try again.
    static XServer server;
    return server;
}

bool Run(const std::string& command)
{
    return std::system(command.c_str()) == 0;
}

// Pending events are drained before `done` is asked, so it sees their effects, and it is asked at
// least once even with a limit of zero. The limit is checked only between rounds, so a slow event
// handler can overrun it.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
        while (gtk_events_pending()) {
            gtk_main_iteration();
        }
        if (done()) {
            return true;
        }
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

GtkWidget* FindWindow(const char* title)
{
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item != nullptr; item = item->next) {
        GtkWidget* window = GTK_WIDGET(item->data);
        const char* own = gtk_window_get_title(GTK_WINDOW(window));
        if (own != nullptr && std::strcmp(own, title) == 0 && gtk_widget_get_visible(window)) {
            found = window;
        }
    }
    // Frees the list alone; the windows in it still belong to GTK, and so does the one returned.
    g_list_free(windows);
    return found;
}

// `root` itself is not in the result. Null or a widget that is no container gives an empty vector,
// so a failed FindWindow can be passed straight into the searches.
std::vector<GtkWidget*> Descendants(GtkWidget* root)
{
    std::vector<GtkWidget*> widgets;
    if (root != nullptr && GTK_IS_CONTAINER(root)) {
        gtk_container_forall(GTK_CONTAINER(root), &Collect, &widgets);
    }
    return widgets;
}

// The widget must be realized, since its GdkWindow is used at once. With a window origin of (100,
// 50) and an allocation of 80x30 at (10, 20), a widget without its own window gives (150, 85); one
// with its own window gives (140, 65), as the origin already includes its position.
Point CentreOf(GtkWidget* widget)
{
    Point point;
    GdkWindow* window = gtk_widget_get_window(widget);
    GtkAllocation area;
    gtk_widget_get_allocation(widget, &area);
    gdk_window_get_origin(window, &point.x, &point.y);
    if (!gtk_widget_get_has_window(widget)) {
        // Drawn on its parent's window, where its allocation lies.
        point.x += area.x;
        point.y += area.y;
    }
    point.x += area.width / 2;
    point.y += area.height / 2;
    return point;
}

// The view only supplies the number of columns; the values come from the model columns 0 up to
// that number, so both must be in the same order. An unsigned 3 and the string "abc" become "3 |
// abc". Null strings and other types leave their place empty, and a missing view or an empty model
// gives no rows.
std::vector<std::string> ListedRows(GtkWidget* root)
{
    std::vector<std::string> rows;
    GtkTreeView* view = FirstTreeView(root);
    if (view == nullptr) {
        return rows;
    }
    GtkTreeModel* model = gtk_tree_view_get_model(view);
    GList* columns = gtk_tree_view_get_columns(view);
    const int shown = static_cast<int>(g_list_length(columns));
    g_list_free(columns);
    GtkTreeIter iter;
    for (gboolean more = gtk_tree_model_get_iter_first(model, &iter); more;
         more = gtk_tree_model_iter_next(model, &iter)) {
        std::string row;
        for (int column = 0; column < shown; ++column) {
            GValue value = G_VALUE_INIT;
            gtk_tree_model_get_value(model, &iter, column, &value);
            row += column > 0 ? " | " : "";
            if (G_VALUE_HOLDS_UINT(&value)) {
                row += std::to_string(g_value_get_uint(&value));
            } else if (G_VALUE_HOLDS_STRING(&value) && g_value_get_string(&value) != nullptr) {
                row += g_value_get_string(&value);
            }
            g_value_unset(&value);
        }
        rows.push_back(row);
    }
    return rows;
}

Point FirstRowOf(GtkWidget* root)
{
    Point point;
    GtkTreeView* view = FirstTreeView(root);
    if (view == nullptr) {
        return point;
    }
    GtkTreePath* first = gtk_tree_path_new_first();
    GdkRectangle cell;
    // Column 1 is the second one, so the view needs at least two. The cell area is relative to the
    // bin window, which lies below the column headers, hence that window's origin and not the
    // widget's. Without a tree view the point stays (0, 0).
    gtk_tree_view_get_cell_area(view, first, gtk_tree_view_get_column(view, 1), &cell);
    gtk_tree_path_free(first);
    gdk_window_get_origin(gtk_tree_view_get_bin_window(view), &point.x, &point.y);
    point.x += cell.x + cell.width / 2;
    point.y += cell.y + cell.height / 2;
    return point;
}

GtkWidget* FindButton(GtkWidget* root, const char* label)
{
    for (GtkWidget* widget : Descendants(root)) {
        if (GTK_IS_BUTTON(widget) && gtk_widget_get_visible(widget)) {
            // For a button made from a stock item this is the stock id, such as "gtk-ok", not the
            // translated text on the screen.
            const char* own = gtk_button_get_label(GTK_BUTTON(widget));
            if (own != nullptr && std::strcmp(own, label) == 0) {
                return widget;
            }
        }
    }
    return nullptr;
}

GtkWidget* FindLabel(GtkWidget* root, const char* text)
{
    for (GtkWidget* widget : Descendants(root)) {
        if (GTK_IS_LABEL(widget) && gtk_widget_get_visible(widget) &&
            std::strcmp(gtk_label_get_text(GTK_LABEL(widget)), text) == 0) {
            return widget;
        }
    }
    return nullptr;
}

GtkWidget* SpinButtonBeside(GtkWidget* label)
{
    GtkWidget* table = gtk_widget_get_parent(label);
    if (table == nullptr || !GTK_IS_TABLE(table)) {
        return nullptr;
    }
    const int line = ChildProperty(table, label, "top-attach");
    GList* children = gtk_container_get_children(GTK_CONTAINER(table));
    GtkWidget* found = nullptr;
    for (GList* item = children; item != nullptr && found == nullptr; item = item->next) {
        GtkWidget* child = GTK_WIDGET(item->data);
        if (ChildProperty(table, child, "top-attach") != line || child == label) {
            continue;
        }
        std::vector<GtkWidget*> inside = Descendants(child);
        // Descendants leaves out its root, and the spin button may be the table's direct child as
        // well as sit inside a box.
        inside.insert(inside.begin(), child);
        for (GtkWidget* widget : inside) {
            if (GTK_IS_SPIN_BUTTON(widget) && gtk_widget_get_visible(widget)) {
                found = widget;
                break;
            }
        }
    }
    g_list_free(children);
    return found;
}

bool Screenshot(const std::string& path, const std::string& title)
{
    // Found by its title as a user's tools find it; the window alone, not
    // the empty screen around it.
    return Run("window=$(timeout 10 xdotool search --sync --onlyvisible --name '^" + title +
               "$' | head -n 1) && [ -n \"$window\" ] && timeout 30 import -window \"$window\" '" +
               path + "'");
}

}  // namespace gui_test
