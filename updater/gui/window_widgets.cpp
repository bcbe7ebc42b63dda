#include "updater/gui/window_widgets.h"

#include <mutex>
#include <vector>

#include <unistd.h>

namespace Quilvex2::Firmware {

namespace {

// The installed data directory relative to the installed program's.
constexpr const char* kDataDirectoryFromProgram = QV2_UPDATER_DATA_FROM_PROGRAM;

// Guards g_definitionPath.
std::mutex g_definitionMutex;
std::string g_definitionPath;

std::string ProgramDirectory()
{
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        return {};
    }
    std::string program(path, static_cast<size_t>(length));
    const std::string::size_type slash = program.rfind('/');
    return slash == std::string::npos ? std::string() : program.substr(0, slash);
}

// Every widget at or under `widget` that has a wrapper of the binding, the
// deepest first, each with a reference of the caller's.
void CollectWrapped(GtkWidget* widget, std::vector<GtkWidget*>* wrapped)
{
    if (GTK_IS_CONTAINER(widget)) {
        gtk_container_forall(
            GTK_CONTAINER(widget),
            [](GtkWidget* child, gpointer data) {
                CollectWrapped(child, static_cast<std::vector<GtkWidget*>*>(data));
            },
            wrapped);
    }
    if (Glib::ObjectBase::_get_current_wrapper(G_OBJECT(widget)) != nullptr) {
        wrapped->push_back(GTK_WIDGET(g_object_ref(widget)));
    }
}

// Deletes `window` and every wrapper the binding made of the widgets in it
// (it wraps each widget of the definition it hands out, and the definition's
// widgets are of its own types). A wrapper still there when its widget is finalized goes
// with it and leaves a little of the binding behind; and destroying a
// container while widgets in it still have wrappers has the binding wrap
// more of them on the way (the boxes and labels around them). So each
// wrapper goes while its widget is alive, the deepest first, the reference
// taken here keeping the widget until then.
void DeleteWithItsWidgets(Gtk::Window* window)
{
    if (window == nullptr) {
        return;
    }
    std::vector<GtkWidget*> wrapped;
    CollectWrapped(GTK_WIDGET(window->gobj()), &wrapped);
    for (GtkWidget* widget : wrapped) {
        // Looked up again: deleting a wrapper can take others with it.
        delete dynamic_cast<Gtk::Object*>(Glib::ObjectBase::_get_current_wrapper(G_OBJECT(widget)));
    }
    for (GtkWidget* widget : wrapped) {
        g_object_unref(widget);
    }
}

}  // namespace

std::string WindowDefinitionPath()
{
    {
        std::lock_guard<std::mutex> lock(g_definitionMutex);
        if (!g_definitionPath.empty()) {
            return g_definitionPath;
        }
    }
    // Beside the program first: the build tree keeps a copy there. Then the
    // data directory as seen from the program's own directory, where
    // `cmake --install` lays it out whatever prefix it was given; last the
    // data directory the build was configured for. Never the working
    // directory, whose file would lay out whatever window it liked.
    const std::string program = ProgramDirectory();
    std::vector<std::string> places;
    if (!program.empty()) {
        places = {program, program + "/" + kDataDirectoryFromProgram};
    }
    places.emplace_back(QV2_UPDATER_DATA_DIR);
    for (const std::string& place : places) {
        const std::string path = place + "/" + kWindowDefinitionName;
        if (access(path.c_str(), R_OK) == 0) {
            return path;
        }
    }
    // Not found anywhere: loading it says where it was expected.
    return places.back() + "/" + kWindowDefinitionName;
}

void SetWindowDefinitionPath(const std::string& path)
{
    std::lock_guard<std::mutex> lock(g_definitionMutex);
    g_definitionPath = path;
}

bool WindowWidgets::TakeMainWindow(const Glib::RefPtr<Gnome::Glade::Xml>& definition)
{
    // get_widget logs a widget that is missing or of another kind through
    // GLib and leaves the pointer null.
    definition->get_widget("mainWindow", mainWindow);
    return mainWindow != nullptr;
}

void WindowWidgets::TakeTheRest(const Glib::RefPtr<Gnome::Glade::Xml>& definition)
{
    definition->get_widget("cameraTreeview", cameraTreeview);
    definition->get_widget("browseButton", browseButton);
    definition->get_widget("updateButton", updateButton);
    definition->get_widget("exitButton", exitButton);
    definition->get_widget("refreshButton", refreshButton);
    definition->get_widget("forceipButton", forceipButton);
    definition->get_widget("encryptButton", encryptButton);
    definition->get_widget("OldFileChooserDialog", OldFileChooserDialog);
    definition->get_widget("CancelFileButton", CancelFileButton);
    definition->get_widget("SelectFileButton", SelectFileButton);
    definition->get_widget("orbiscaHeadCheckButton", orbiscaHeadCheckButton);
    definition->get_widget("eraseMemChannelsCheckButton", eraseMemChannelsCheckButton);
    definition->get_widget("urlButton", urlButton);
    definition->get_widget("globalProgressbar", globalProgressbar);
    definition->get_widget("localProgressbar", localProgressbar);
    definition->get_widget("fileAddrEntry", fileAddrEntry);
    definition->get_widget("TextOptionsTextBox", TextOptionsTextBox);
    definition->get_widget("actionLabel", actionLabel);
    definition->get_widget("TextingOptionsLabel", TextingOptionsLabel);
    definition->get_widget("logTextView", logTextView);
    definition->get_widget("scrolledwindow1", scrolledwindow1);
    definition->get_widget("mosCombobox", mosCombobox);
    definition->get_widget("partsCombobox", partsCombobox);
}

void WindowWidgets::DeleteWindows()
{
    DeleteWithItsWidgets(OldFileChooserDialog);
    DeleteWithItsWidgets(mainWindow);
    *this = WindowWidgets();
}

}  // namespace Quilvex2::Firmware
