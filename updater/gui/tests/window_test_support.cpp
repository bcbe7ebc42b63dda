/*
 * Drives the updater's window from inside its own process and reads back what it shows. Widgets
 * are looked up by name in the live widget tree, mouse and key input goes out through xdotool
 * commands, and message boxes are counted by a hook on the toolkit's map signal. A Scenario ties
 * these together: a timer in the main loop polls the current step's condition, runs its action
 * once the condition holds, and moves on. A step that takes too long turns the ticks into attempts
 * to close the window, so a stuck run still ends.
 */
#include "updater/gui/tests/window_test_support.h"

#include <cstring>

#include <sys/stat.h>

// The toolkit's worker threads (fonts, files) and the main loop share records
// under the uninstrumented libraries' own locks and atomics, which the thread
// checker does not see: races inside those libraries are not reported.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_suppressions()
{
    return "race:libfontconfig.so\nrace:libpangoft2-1.0.so\nrace:libglib-2.0.so\n"
           "race:libgobject-2.0.so\nrace:libgio-2.0.so\n";
}

namespace Quilvex2::Firmware::window_test {

// The result of mkdir is ignored because the directory exists from the second call on. Just the
// last path level is created, so its parent must be there already.
std::string ScreenshotPath(const char* name)
{
    mkdir(QV2_SCREENSHOT_DIR, 0755);
    return std::string(QV2_SCREENSHOT_DIR) + "/" + name;
}

namespace {

// Counts map events, so a box hidden and shown again counts twice. It stays 0 until
// CountMessageBoxes has installed its hook.
int g_boxesShown = 0;

void OnMapped(GtkWidget* widget, gpointer)
{
    if (GTK_IS_MESSAGE_DIALOG(widget)) {
        ++g_boxesShown;
    }
}

std::string BoxText(GtkWidget* box)
{
    // g_object_get hands out a copy of the text, which is freed here once it is in the string.
    gchar* text = nullptr;
    g_object_get(G_OBJECT(box), "text", &text, nullptr);
    std::string own = text != nullptr ? text : "";
    g_free(text);
    return own;
}

std::string Coordinates(gui_test::Point point)
{
    return std::to_string(point.x) + " " + std::to_string(point.y);
}

}  // namespace

// A null root gives null, which lets WindowWidget pass on MainWindow's result unchecked. With
// several widgets of one name, the first in the order of Descendants wins.
GtkWidget* Named(GtkWidget* root, const char* name)
{
    if (root == nullptr) {
        return nullptr;
    }
    if (std::strcmp(gtk_widget_get_name(root), name) == 0) {
        return root;
    }
    for (GtkWidget* widget : gui_test::Descendants(root)) {
        if (std::strcmp(gtk_widget_get_name(widget), name) == 0) {
            return widget;
        }
    }
    return nullptr;
}

GtkWidget* MainWindow()
{
    return gui_test::FindWindow(kWindowTitle);
}

GtkWidget* WindowWidget(const char* name)
{
    return Named(MainWindow(), name);
}

GtkWidget* MessageBox(const char* text)
{
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item != nullptr; item = item->next) {
        GtkWidget* window = GTK_WIDGET(item->data);
        if (GTK_IS_MESSAGE_DIALOG(window) && gtk_widget_get_visible(window) &&
            BoxText(window).find(text) != std::string::npos) {
            // The loop runs on after a match, so with several matching boxes the last in the
            // toolkit's list is returned.
            found = window;
        }
    }
    g_list_free(windows);
    return found;
}

int MessageBoxesShown()
{
    return g_boxesShown;
}

// The hook fires for every widget of the process that is mapped, and OnMapped picks out the
// message dialogs. The static flag keeps a second call from adding a second hook, which would
// count each box twice.
void CountMessageBoxes()
{
    static bool counting = false;
    if (!counting) {
        counting = true;
        g_type_class_ref(GTK_TYPE_WIDGET);  // its signals exist once its class does
        g_signal_add_emission_hook(
            g_signal_lookup("map", GTK_TYPE_WIDGET), 0,
            [](GSignalInvocationHint*, guint, const GValue* values, gpointer) -> gboolean {
                OnMapped(GTK_WIDGET(g_value_get_object(&values[0])), nullptr);
                // TRUE keeps the hook installed; FALSE would remove it after the first widget.
                return TRUE;
            },
            nullptr, nullptr);
    }
}

// The cell area is relative to the tree view's bin window, so that window's screen origin is
// added. With an origin of (100, 200) and a 60 by 20 cell at (40, 44), the point is (170, 254),
// the cell's centre. Nothing scrolls here: the row has to be in view for a click to reach it.
gui_test::Point RowPoint(GtkWidget* treeView, int row, int column)
{
    gui_test::Point point;
    GtkTreeView* view = GTK_TREE_VIEW(treeView);
    GtkTreePath* path = gtk_tree_path_new_from_indices(row, -1);
    GdkRectangle cell;
    gtk_tree_view_get_cell_area(view, path, gtk_tree_view_get_column(view, column), &cell);
    gtk_tree_path_free(path);
    gdk_window_get_origin(gtk_tree_view_get_bin_window(view), &point.x, &point.y);
    point.x += cell.x + cell.width / 2;
    point.y += cell.y + cell.height / 2;
    return point;
}

GtkWidget* TreeViewWithColumn(GtkWidget* root, const char* title)
{
    for (GtkWidget* widget : gui_test::Descendants(root)) {
        if (!GTK_IS_TREE_VIEW(widget)) {
            continue;
        }
        GList* columns = gtk_tree_view_get_columns(GTK_TREE_VIEW(widget));
        bool found = false;
        for (GList* item = columns; item != nullptr; item = item->next) {
            const char* own = gtk_tree_view_column_get_title(GTK_TREE_VIEW_COLUMN(item->data));
            // The whole title has to match, padding spaces included.
            found = found || (own != nullptr && std::strcmp(own, title) == 0);
        }
        g_list_free(columns);
        if (found) {
            return widget;
        }
    }
    return nullptr;
}

int RowCount(GtkWidget* treeView)
{
    GtkTreeModel* model = gtk_tree_view_get_model(GTK_TREE_VIEW(treeView));
    return model != nullptr ? gtk_tree_model_iter_n_children(model, nullptr) : 0;
}

std::vector<std::string> CameraRows()
{
    GtkWidget* list = WindowWidget("cameraTreeview");
    if (list == nullptr || gtk_tree_view_get_model(GTK_TREE_VIEW(list)) == nullptr) {
        return {};
    }
    return gui_test::ListedRows(gtk_widget_get_parent(list));
}

std::string LogText()
{
    GtkWidget* view = WindowWidget("logTextView");
    if (view == nullptr) {
        return {};
    }
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    std::string own = text;
    g_free(text);
    return own;
}

double Fraction(const char* name)
{
    GtkWidget* bar = WindowWidget(name);
    // The -1 tells a missing bar from one that stands at 0.
    return bar != nullptr ? gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(bar)) : -1;
}

bool Sensitive(const char* name)
{
    GtkWidget* widget = WindowWidget(name);
    return widget != nullptr && gtk_widget_get_sensitive(widget);
}

void Click(gui_test::Point point, const std::string& modifier)
{
    std::string command = "timeout 20 xdotool mousemove " + Coordinates(point) + " sleep 0.1";
    if (!modifier.empty()) {
        command += " keydown " + modifier + " click 1 keyup " + modifier;
    } else {
        command += " click 1";
    }
    gui_test::Run(command);
}

void ClickWidget(GtkWidget* widget)
{
    Click(gui_test::CentreOf(widget));
}

void Type(const std::string& text, const std::string& keys)
{
    // Whatever follows "type" is text: the keys go in a command of their own.
    if (!text.empty()) {
        gui_test::Run("timeout 30 xdotool type --delay 40 '" + text + "'");
    }
    if (!keys.empty()) {
        gui_test::Run("timeout 10 xdotool key " + keys);
    }
}

void AskToClose(GtkWidget* window)
{
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    // gdk_event_free drops a reference to the event's window, so the event needs one of its own.
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    event->any.send_event = TRUE;
    gtk_main_do_event(event);
    gdk_event_free(event);
}

void Scenario::Step(std::string what, std::function<bool()> ready, std::function<void()> act,
                    std::chrono::seconds limit)
{
    // The limit starts to count when the step becomes the current one, not when it is added.
    steps_.push_back({std::move(what), std::move(ready), std::move(act), limit});
}

void Scenario::Start()
{
    next_ = 0;
    failure_.clear();
    if (!steps_.empty()) {
        deadline_ = std::chrono::steady_clock::now() + steps_.front().limit;
    }
    source_ = g_timeout_add(40, &Scenario::Tick, this);
}

Scenario::~Scenario()
{
    // Tick zeroes source_ when the timer ends by itself, so a timer is removed here just while it
    // could still call into this object.
    if (source_ != 0) {
        g_source_remove(source_);
    }
}

gboolean Scenario::Tick(gpointer self)
{
    auto* scenario = static_cast<Scenario*>(self);
    if (scenario->TickOnce()) {
        return TRUE;
    }
    scenario->source_ = 0;
    return FALSE;
}

// Returns whether the timer should go on. The deadline is checked before the step's condition, so
// a step that becomes ready too late still fails.
bool Scenario::TickOnce()
{
    if (watch_) {
        watch_();
    }
    const bool allDone = next_ >= steps_.size();
    if (failure_.empty() && std::chrono::steady_clock::now() > deadline_) {
        failure_ = allDone ? "the window did not close" : "not seen in time: " + steps_[next_].what;
    }
    if (!failure_.empty()) {
        // Leave every box and close the window, so that the program ends;
        // again on each tick while the window stays, since a box that is
        // still up holds the grab that keeps the close request from it.
        GList* windows = gtk_window_list_toplevels();
        for (GList* item = windows; item != nullptr; item = item->next) {
            if (GTK_IS_MESSAGE_DIALOG(item->data) &&
                gtk_widget_get_visible(GTK_WIDGET(item->data))) {
                gtk_dialog_response(GTK_DIALOG(item->data), GTK_RESPONSE_DELETE_EVENT);
            }
        }
        g_list_free(windows);
        GtkWidget* window = MainWindow();
        if (window != nullptr) {
            AskToClose(window);
        }
        return window != nullptr;
    }
    // With every step taken, the ticks go on just to watch the deadline for the window's closing.
    if (allDone) {
        return true;
    }
    Entry& step = steps_[next_];
    if (!step.ready()) {
        return true;
    }
    if (step.act) {
        step.act();
    }
    ++next_;
    // After the last step the window has a while to close.
    deadline_ = std::chrono::steady_clock::now() +
                (next_ < steps_.size() ? steps_[next_].limit : std::chrono::seconds(60));
    return true;
}

}  // namespace Quilvex2::Firmware::window_test
