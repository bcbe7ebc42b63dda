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

}  // namespace Quilvex2::Firmware
