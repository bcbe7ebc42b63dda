// The firmware updater's window: lists every camera the updater reaches,
// lets the user choose a firmware package and updates the selected cameras
// one after the other on an update thread, through the update flow. The
// window's thread alone touches widgets; the update thread works from a copy
// of what the window showed when Update was pressed and reports back through
// the log text, the progress state and dispatchers.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtkmm.h>
#include <libglademm/xml.h>

#include "core/common/private.h"
#include "quilvex2/interface_type.h"
#include "updater/engine/update_flow.h"
#include "updater/gui/update_request.h"
#include "updater/gui/window_widgets.h"

namespace RefitGUICrossPlatform {

/// The rows of "partsCombobox".
class PartColumns : public Gtk::TreeModel::ColumnRecord {
public:
    PartColumns() { add(text); }
    Gtk::TreeModelColumn<Glib::ustring> text;
};

/// The rows of "mosCombobox".
class MoColumns : public Gtk::TreeModel::ColumnRecord {
public:
    MoColumns() { add(text); }
    Gtk::TreeModelColumn<Glib::ustring> text;
};

/// The camera list, one text column per field shown.
class CamListColumns : public Gtk::TreeModel::ColumnRecord {
public:
    CamListColumns()
    {
        add(node);
        add(name);
        add(type);
        add(color);
        add(serialNumber);
        add(firmwareVersion);
        add(firmwareBuildDate);
    }
    Gtk::TreeModelColumn<Glib::ustring> node;
    Gtk::TreeModelColumn<Glib::ustring> name;
    Gtk::TreeModelColumn<Glib::ustring> type;
    Gtk::TreeModelColumn<Glib::ustring> color;
    Gtk::TreeModelColumn<Glib::ustring> serialNumber;
    Gtk::TreeModelColumn<Glib::ustring> firmwareVersion;
    Gtk::TreeModelColumn<Glib::ustring> firmwareBuildDate;
};

}  // namespace RefitGUICrossPlatform

namespace Quilvex2::Firmware {

class UpdaterWindow : public UpdaterBase {
public:
    UpdaterWindow();
    ~UpdaterWindow() override;

    /// Shows the window and runs until it is closed: 0, or -1 when the
    /// window definition has no main window.
    int Run(int argc, char** argv);

    /// "IEEE-1394", "USB 2.0", "USB 3.0", "GigE", or "Unknown interface".
    static const char* GetInterfaceTypeName(InterfaceType type);

protected:
    void AppendLog(const char* text) override;
    void SetProgress(const char* action, int value, int overall, int step) override;
    bool HandlesCalibrationFiles() const override { return true; }
    bool HeadCheckBoxSet() const override { return request_.orbiscaHead; }
    bool EraseMemChannelsCheckBoxSet() const override { return request_.eraseMemChannels; }
    void RegisterBusCallbacks() override;

private:
    // The engine's callbacks, while the window runs.
    static void ProgressCallback(const char* stage, uint32_t address, int global, int step);
    static void WarningCallback(const char* text);
    // The bus callback: runs on the bus manager's threads.
    static void OnBusEvent(void* data, unsigned int serialNumber);

    void ConnectSignals();
    void BuildIcon();
    void SetBusy(bool busy);
    void DisableList();
    void EnableList();
    void RefreshCameraList();
    void AppendRow(const char* node, const char* name, const char* type, const char* color,
                   const std::string& serial, const char* firmwareVersion,
                   const char* firmwareBuildDate);
    void ShowMessage(const char* text, Gtk::MessageType type);
    void UnregisterBusCallbacks();

    // Signal handlers, on the window's thread.
    bool OnDelete(GdkEventAny* event);
    void OnClose();
    void OnBrowseClicked();
    void OnCancelFileClicked();
    void OnSelectFileClicked();
    void OnUpdateClicked();
    void OnRefreshClicked();
    void OnForceIPClicked();
    void OnEncryptClicked();
    void OnSelectionChanged();
    void OnPartChanged();
    bool OnPartsKeyRelease(GdkEventKey* event);

    // Dispatcher handlers, on the window's thread.
    void OnBusChanged();
    void OnUpdateFailed();
    void ShowLog();
    void OnUpdateDone();
    void ShowProgress();

    // The update thread.
    void UpdateThread(UpdateRequest request);
    void UpdateSelectedRow(const CameraRow& row);
    /// The window's thread: what Update asks for, from the widgets.
    UpdateRequest TakeRequest();
    /// Ends the main loop once nothing can reach the window any more.
    void Finish();

    /// A column of the camera list, showing one field of the rows as text.
    struct TextColumn {
        explicit TextColumn(const Glib::ustring& title) : column(title, cell) {}
        Gtk::CellRendererText cell;  // before its column, which lets it go first
        Gtk::TreeViewColumn column;
    };

    Glib::RefPtr<Gnome::Glade::Xml> definition_;
    // The window owns the columns it adds to the camera list and their
    // cells: a column or cell the toolkit manages leaves a little of the
    // binding behind when the list lets it go. The list goes in the
    // destructor's body, before them.
    std::vector<std::unique_ptr<TextColumn>> cameraColumns_;
    WindowWidgets widgets_;
    Glib::RefPtr<Gtk::TextBuffer> logBuffer_;
    Glib::RefPtr<Gdk::Pixbuf> icon_;
    RefitGUICrossPlatform::PartColumns partColumns_;
    RefitGUICrossPlatform::MoColumns moColumns_;
    RefitGUICrossPlatform::CamListColumns camListColumns_;
    Glib::RefPtr<Gtk::ListStore> cameraList_;

    // The bus-callback registrations; the update flow replaces them when it
    // renews the bus manager, on the update thread, while the window's
    // thread leaves them alone.
    void* arrivalHandle_ = nullptr;
    void* removalHandle_ = nullptr;

    std::unique_ptr<Glib::Dispatcher> busEventDispatcher_;
    std::unique_ptr<Glib::Dispatcher> updateFailedDispatcher_;
    std::unique_ptr<Glib::Dispatcher> logDispatcher_;
    std::unique_ptr<Glib::Dispatcher> updateDoneDispatcher_;
    std::unique_ptr<Glib::Dispatcher> progressDispatcher_;

    // Held by the update thread for its whole run; the list refresh and the
    // other users of the bus manager on the window's thread only try it.
    std::mutex updateMutex_;
    // Guards logText_.
    std::mutex logMutex_;
    std::string logText_;
    // Guards the progress state below.
    std::mutex progressMutex_;
    std::string progressAction_;
    int progressValue_ = 0;
    int progressGlobal_ = 0;
    int progressLocal_ = 0;

    // Written by the update thread, read by the window's thread after the
    // update-failed dispatcher.
    std::atomic<bool> updateFailed_{false};
    // The update thread; started and joined on the window's thread.
    std::thread updateThread_;
    // The window's thread: an update runs, and the window was asked to
    // close meanwhile.
    bool updating_ = false;
    bool closeRequested_ = false;
    // What the running update works from; the update thread reads it
    // (the check boxes, through the flow) and nothing writes it meanwhile.
    UpdateRequest request_;
};

}  // namespace Quilvex2::Firmware
