// The widgets of the updater's window, found by name in its definition file.
#pragma once

#include <string>

#include <gtkmm.h>
#include <libglademm/xml.h>

#include "core/common/private.h"

namespace Quilvex2::Firmware {

/// The file the window is laid out in.
constexpr const char* kWindowDefinitionName = "RefitGUI2.glade";

/// Where the window's definition is read from: beside the running program,
/// else in the data directory installed with it, else in the one configured.
std::string WindowDefinitionPath();
/// Puts another file in its place (the tests' definitions); an empty path
/// gives the place back.
void SetWindowDefinitionPath(const std::string& path);

struct WindowWidgets {
    Gtk::Window* mainWindow = nullptr;
    Gtk::TreeView* cameraTreeview = nullptr;
    Gtk::Button* browseButton = nullptr;
    Gtk::Button* updateButton = nullptr;
    Gtk::Button* exitButton = nullptr;
    Gtk::Button* refreshButton = nullptr;
    Gtk::Button* forceipButton = nullptr;
    Gtk::Button* encryptButton = nullptr;
    Gtk::FileChooserDialog* OldFileChooserDialog = nullptr;
    Gtk::Button* CancelFileButton = nullptr;
    Gtk::Button* SelectFileButton = nullptr;
    Gtk::CheckButton* orbiscaHeadCheckButton = nullptr;
    Gtk::CheckButton* eraseMemChannelsCheckButton = nullptr;
    Gtk::LinkButton* urlButton = nullptr;
    Gtk::ProgressBar* globalProgressbar = nullptr;
    Gtk::ProgressBar* localProgressbar = nullptr;
    Gtk::Entry* fileAddrEntry = nullptr;
    Gtk::Entry* TextOptionsTextBox = nullptr;
    Gtk::Label* actionLabel = nullptr;
    Gtk::Label* TextingOptionsLabel = nullptr;
    Gtk::TextView* logTextView = nullptr;
    Gtk::ScrolledWindow* scrolledwindow1 = nullptr;
    Gtk::ComboBoxEntry* mosCombobox = nullptr;
    Gtk::ComboBoxEntry* partsCombobox = nullptr;

    /// Takes the main window; false (logged) when the definition has none
    /// of that kind, and then nothing else is taken.
    bool TakeMainWindow(const Glib::RefPtr<Gnome::Glade::Xml>& definition);
    /// Takes every other widget. One the definition lacks, or holds as
    /// another kind, is logged and stays null.
    void TakeTheRest(const Glib::RefPtr<Gnome::Glade::Xml>& definition);
    /// Deletes both top-level windows, which belong to the program, with
    /// every widget in them, and forgets every widget.
    void DeleteWindows();
};

}  // namespace Quilvex2::Firmware
