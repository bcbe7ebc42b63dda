/*
 * Runs the updater's main window: it lists the cameras on the bus, takes the user's choices and
 * programs the selected cameras on a thread of its own. That thread and the bus manager's threads
 * never touch a widget; they store text or numbers under a mutex and emit a dispatcher, whose
 * handler then runs on the window's thread. updateMutex_ is held for a whole update, and the
 * window's thread just tries it, so refreshing and forcing addresses are skipped meanwhile instead
 * of freezing the window. Closing during an update is put off until the thread has reported that
 * it is done.
 */
#include "updater/gui/updater_window.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "quilvex2/camera_info.h"
#include "updater/engine/engine_clock.h"
#include "updater/engine/firmware_archive.h"
#include "updater/engine/progress.h"
#include "updater/engine/report.h"
#include "updater/gui/icon/refit_icon_pixdata.h"

namespace Quilvex2::Firmware {

namespace {

constexpr const char* kNotConnected =
    "Camera detected but could not be connected\nManual reboot may be required";
constexpr const char* kConfirmUpdate =
    "\nWARNING. \nDo not connect or disconnect ANY camera while updating firmware !!\nContinue?";
constexpr const char* kUpdateFailed =
    "Update Error.\n One or more devices failed.\nFailed cameras must be reboot before\n"
    "attempting again.\n (View log for details)";
// After Force IP: the camera takes its new address, then the buses are
// scanned again. On the engine's clock, which tests shorten.
constexpr int kForceIpSettleMs = 1000;
// The pause after the rescan that follows Force IP, before the list is enabled again.
constexpr int kRescanSettleMs = 50;
// The most GigE cameras one refresh takes from discovery.
constexpr uint32_t kDiscoveryRoom = 256;

// The window whose engine callbacks are installed; set and cleared on the
// window's thread while no update runs, read by the update thread.
UpdaterWindow* g_window = nullptr;

// Guards g_busEventDispatcher: the bus callback runs on the bus manager's
// threads and may still be under way when the window lets go of its
// dispatchers.
std::mutex g_busEventMutex;
// Null while no window listens; OnBusEvent then drops the event.
Glib::Dispatcher* g_busEventDispatcher = nullptr;

// Texts from cameras and the engine may hold bytes that are no UTF-8; the
// toolkit refuses such a text whole. Each bad byte becomes '?'.
Glib::ustring Displayable(const std::string& text)
{
    // Valid stretches are copied whole and the scan resumes one byte after each bad one, so the
    // bytes 'A', 0xFF, 'B' become "A?B". A zero byte inside the text counts as bad too, since the
    // length is given to the check.
    std::string clean;
    clean.reserve(text.size());
    const char* at = text.data();
    const char* end = text.data() + text.size();
    while (at < end) {
        const char* bad = nullptr;
        if (g_utf8_validate(at, end - at, &bad)) {
            clean.append(at, end);
            break;
        }
        clean.append(at, bad);
        clean.push_back('?');
        at = bad + 1;
    }
    return Glib::ustring(clean);
}

// Widgets missing from the window definition are null, and callers pass them on without a test.
void SetSensitive(Gtk::Widget* widget, bool sensitive)
{
    if (widget != nullptr) {
        widget->set_sensitive(sensitive);
    }
}

}  // namespace

UpdaterWindow::UpdaterWindow() = default;

// The update thread uses this object and its dispatchers, so it has to end before anything is torn
// down. Destroying a std::thread that is still joinable would also end the program.
UpdaterWindow::~UpdaterWindow()
{
    if (updateThread_.joinable()) {
        updateThread_.join();
    }
    widgets_.DeleteWindows();
}

const char* UpdaterWindow::GetInterfaceTypeName(InterfaceType type)
{
    return InterfaceTypeName(type);
}

// Returns -1 when the definition cannot be loaded or has no main window, and 0 once the window has
// been closed. The main window is the one widget the rest of the code uses without a null test,
// hence the early return without it.
int UpdaterWindow::Run(int argc, char** argv)
{
    // One toolkit start per process; a second window of the same process
    // (the tests') uses the first.
    if (Gtk::Main::instance() == nullptr) {
        // Never deleted, so the toolkit lives as long as the process and later windows can use it.
        static Gtk::Main* kit = new Gtk::Main(argc, argv);
        (void)kit;
    }
    try {
        definition_ = Gnome::Glade::Xml::create(WindowDefinitionPath());
    } catch (const Gnome::Glade::XmlError& error) {
        g_critical("%s", error.what().c_str());
        return -1;
    }
    if (!widgets_.TakeMainWindow(definition_)) {
        return -1;
    }
    // Glib::Dispatcher needs the thread system started, so this comes before ConnectSignals
    // creates the dispatchers.
    if (!Glib::thread_supported()) {
        Glib::thread_init();
    }
    widgets_.TakeTheRest(definition_);
    if (widgets_.TextOptionsTextBox != nullptr) {
        widgets_.TextOptionsTextBox->hide();
    }
    if (widgets_.TextingOptionsLabel != nullptr) {
        widgets_.TextingOptionsLabel->hide();
    }
    // Both combo boxes show their first row ("Select Part", "Select MO").
    for (Gtk::ComboBoxEntry* box : {widgets_.partsCombobox, widgets_.mosCombobox}) {
        if (box != nullptr) {
            box->set_active(0);
        }
    }
    // Connected after the combo boxes got their first row, so that setting it does not run
    // OnPartChanged. The bus callbacks are registered later still, when the dispatcher they emit
    // exists.
    ConnectSignals();
    BuildIcon();
    RegisterBusCallbacks();

    Gtk::Window::set_default_icon(icon_);
    cameraList_ = Gtk::ListStore::create(camListColumns_);
    if (widgets_.cameraTreeview != nullptr) {
        Gtk::TreeView& view = *widgets_.cameraTreeview;
        view.set_model(cameraList_);
        const RefitGUICrossPlatform::CamListColumns& c = camListColumns_;
        // The order here is the order on screen, counted from 0, so column 1 is the name. The
        // spaces pad the headings and are part of the titles.
        for (auto [title, field] : {std::pair{" Node ", &c.node},
                                    {" Name       ", &c.name},
                                    {" Type  ", &c.type},
                                    {" Color  ", &c.color},
                                    {" Serial Number ", &c.serialNumber},
                                    {" Firmware Version  ", &c.firmwareVersion},
                                    {" Firmware Build Date  ", &c.firmwareBuildDate}}) {
            // cameraColumns_ owns the column objects, which must outlive the view's use of them.
            TextColumn& text = *cameraColumns_.emplace_back(std::make_unique<TextColumn>(title));
            text.column.add_attribute(text.cell.property_text(), *field);
            view.append_column(text.column);
        }
    }
    // This only stores the text and emits; the log view shows it when the main loop handles the
    // dispatcher.
    AppendLog(kCameraLinkHint);

    RefreshCameraList();
    SetBusy(false);
    // Ends when the main window is hidden (Finish).
    Gtk::Main::run(*widgets_.mainWindow);
    return 0;
}

// Wires each widget that exists to its handler, then creates the dispatchers. This has to run on
// the window's thread, because a dispatcher's handlers run in the main loop of the thread that
// created it.
void UpdaterWindow::ConnectSignals()
{
    WindowWidgets& w = widgets_;
    w.mainWindow->signal_delete_event().connect(sigc::mem_fun(*this, &UpdaterWindow::OnDelete));
    const auto onClick = [this](Gtk::Button* button, void (UpdaterWindow::*handler)()) {
        if (button != nullptr) {
            button->signal_clicked().connect(sigc::mem_fun(*this, handler));
        }
    };
    onClick(w.browseButton, &UpdaterWindow::OnBrowseClicked);
    onClick(w.updateButton, &UpdaterWindow::OnUpdateClicked);
    onClick(w.refreshButton, &UpdaterWindow::OnRefreshClicked);
    onClick(w.exitButton, &UpdaterWindow::OnClose);
    onClick(w.encryptButton, &UpdaterWindow::OnEncryptClicked);
    onClick(w.forceipButton, &UpdaterWindow::OnForceIPClicked);
    onClick(w.CancelFileButton, &UpdaterWindow::OnCancelFileClicked);
    onClick(w.SelectFileButton, &UpdaterWindow::OnSelectFileClicked);
    if (w.cameraTreeview != nullptr) {
        w.cameraTreeview->signal_cursor_changed().connect(
            sigc::mem_fun(*this, &UpdaterWindow::OnSelectionChanged));
    }
    if (w.OldFileChooserDialog != nullptr) {
        w.OldFileChooserDialog->set_transient_for(*w.mainWindow);
        // Closed by its frame: hidden, to be shown again.
        w.OldFileChooserDialog->signal_delete_event().connect([this](GdkEventAny*) {
            OnCancelFileClicked();
            return true;
        });
    }
    if (w.partsCombobox != nullptr) {
        w.partsCombobox->signal_changed().connect(
            sigc::mem_fun(*this, &UpdaterWindow::OnPartChanged));
        w.partsCombobox->signal_key_release_event().connect(
            sigc::mem_fun(*this, &UpdaterWindow::OnPartsKeyRelease));
    }

    busEventDispatcher_ = std::make_unique<Glib::Dispatcher>();
    busEventDispatcher_->connect(sigc::mem_fun(*this, &UpdaterWindow::OnBusChanged));
    updateFailedDispatcher_ = std::make_unique<Glib::Dispatcher>();
    updateFailedDispatcher_->connect(sigc::mem_fun(*this, &UpdaterWindow::OnUpdateFailed));
    logDispatcher_ = std::make_unique<Glib::Dispatcher>();
    logDispatcher_->connect(sigc::mem_fun(*this, &UpdaterWindow::ShowLog));
    updateDoneDispatcher_ = std::make_unique<Glib::Dispatcher>();
    updateDoneDispatcher_->connect(sigc::mem_fun(*this, &UpdaterWindow::OnUpdateDone));
    progressDispatcher_ = std::make_unique<Glib::Dispatcher>();
    progressDispatcher_->connect(sigc::mem_fun(*this, &UpdaterWindow::ShowProgress));
    {
        std::lock_guard<std::mutex> lock(g_busEventMutex);
        g_busEventDispatcher = busEventDispatcher_.get();
    }
    // Installed last, when the dispatchers that the two engine callbacks emit are in place.
    g_window = this;
    fw_progress_callback = &UpdaterWindow::ProgressCallback;
    fw_warning_callback = &UpdaterWindow::WarningCallback;
}

void UpdaterWindow::BuildIcon()
{
    icon_ = Gdk::Pixbuf::create_from_inline(sizeof kWindowIconPixdata, kWindowIconPixdata);
}

// Without a bus manager both handles stay null and the window works without arrival and removal
// events.
void UpdaterWindow::RegisterBusCallbacks()
{
    if (busManager == nullptr) {
        return;
    }
    busManager->RegisterCallback(&UpdaterWindow::OnBusEvent, BusCallbackType::Arrival, this,
                                 &arrivalHandle_);
    busManager->RegisterCallback(&UpdaterWindow::OnBusEvent, BusCallbackType::Removal, this,
                                 &removalHandle_);
}

void UpdaterWindow::UnregisterBusCallbacks()
{
    if (busManager != nullptr) {
        for (void** handle : {&arrivalHandle_, &removalHandle_}) {
            if (*handle != nullptr) {
                busManager->UnregisterCallback(*handle);
            }
        }
    }
    // Cleared in either case, so a second call finds nothing to unregister.
    arrivalHandle_ = nullptr;
    removalHandle_ = nullptr;
}

// Runs on a bus manager thread, so it does no more than wake the window's thread, where
// OnBusChanged reads the cameras. The mutex is held across emit so that Finish cannot take the
// dispatcher away in between.
void UpdaterWindow::OnBusEvent(void*, unsigned int)
{
    std::lock_guard<std::mutex> lock(g_busEventMutex);
    if (g_busEventDispatcher != nullptr) {
        g_busEventDispatcher->emit();
    }
}

// The engine's progress hook. An overall figure of 99 is passed on as 97 and one of 50 as 50; the
// step's own figure is not limited here.
void UpdaterWindow::ProgressCallback(const char* stage, uint32_t address, int global, int step)
{
    if (g_window != nullptr) {
        // The last points are the restart wait's, which the flow reports.
        g_window->SetProgress(stage, static_cast<int>(address), std::min(global, 97), step);
    }
}

// Adds to the log text directly instead of through AppendLog, which would lock logMutex_ a second
// time on the same thread. The warning about resetting is not logged: it just sets
// resetWarningSeen.
void UpdaterWindow::WarningCallback(const char* text)
{
    UpdaterWindow* window = g_window;
    if (window == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(window->logMutex_);
    if (std::strstr(text, "not sure how to reset") != nullptr) {
        window->resetWarningSeen = true;
    } else {
        window->logText_ += "Warning:\n";
        window->logText_ += text;
        window->logText_ += "\n";
    }
    if (window->logDispatcher_) {
        window->logDispatcher_->emit();
    }
}

// May be called from the window's thread or the update thread. The text is added under the mutex
// and ShowLog later shows all of it, so several calls before the main loop gets its turn lose
// nothing.
void UpdaterWindow::AppendLog(const char* text)
{
    std::lock_guard<std::mutex> lock(logMutex_);
    if (!logDispatcher_) {
        // No window (an update from the command line that asked for window
        // mode): the messages go where the command line's do.
        std::fputs(text, stdout);
        return;
    }
    logText_ += text;
    logDispatcher_->emit();
}

// Keeps just the latest values, so reports that come faster than the main loop draws replace one
// another. An action that ends in "restart" is shown as "restarting. Please wait....".
void UpdaterWindow::SetProgress(const char* action, int value, int overall, int step)
{
    std::lock_guard<std::mutex> lock(progressMutex_);
    progressAction_ = action;
    if (progressAction_.find("restart") != std::string::npos) {
        progressAction_ += "ing. Please wait....";
    }
    progressValue_ = value;
    progressGlobal_ = overall;
    progressLocal_ = step;
    if (progressDispatcher_) {
        progressDispatcher_->emit();
    }
}

// Swaps the two groups of widgets: progress display on and controls off during an update, and the
// reverse after it. The Exit button is off too, but the window's frame can still ask to close,
// which OnClose handles.
void UpdaterWindow::SetBusy(bool busy)
{
    WindowWidgets& w = widgets_;
    for (Gtk::Widget* widget : std::initializer_list<Gtk::Widget*>{
             w.globalProgressbar, w.localProgressbar, w.actionLabel}) {
        SetSensitive(widget, busy);
    }
    for (Gtk::Widget* widget : std::initializer_list<Gtk::Widget*>{
             w.cameraTreeview, w.refreshButton, w.forceipButton, w.fileAddrEntry, w.updateButton,
             w.browseButton, w.mosCombobox, w.partsCombobox, w.TextOptionsTextBox,
             w.orbiscaHeadCheckButton, w.eraseMemChannelsCheckButton, w.encryptButton,
             w.exitButton}) {
        SetSensitive(widget, !busy);
    }
}

// Force IP works on one camera, so its button is on just when exactly one row is selected and its
// type contains "GigE". Two selected GigE rows turn it off.
void UpdaterWindow::OnSelectionChanged()
{
    if (widgets_.cameraTreeview == nullptr) {
        return;
    }
    Glib::RefPtr<Gtk::TreeSelection> selection = widgets_.cameraTreeview->get_selection();
    bool gigE = false;
    if (selection->count_selected_rows() == 1) {
        const std::vector<Gtk::TreeModel::Path> rows = selection->get_selected_rows();
        const Gtk::TreeModel::Row row = *cameraList_->get_iter(rows.front());
        const Glib::ustring type = row[camListColumns_.type];
        gigE = type.find("GigE") != Glib::ustring::npos;
    }
    SetSensitive(widgets_.forceipButton, gigE);
}

void UpdaterWindow::DisableList()
{
    OnSelectionChanged();
    SetSensitive(widgets_.refreshButton, false);
    SetSensitive(widgets_.cameraTreeview, false);
}

void UpdaterWindow::EnableList()
{
    OnSelectionChanged();
    SetSensitive(widgets_.refreshButton, true);
    SetSensitive(widgets_.cameraTreeview, true);
}

// Every text passes through Displayable, since names and versions come straight from the cameras.
void UpdaterWindow::AppendRow(const char* node, const char* name, const char* type,
                              const char* color, const std::string& serial,
                              const char* firmwareVersion, const char* firmwareBuildDate)
{
    Gtk::TreeModel::Row row = *cameraList_->append();
    row[camListColumns_.node] = Displayable(node);
    row[camListColumns_.name] = Displayable(name);
    row[camListColumns_.type] = Displayable(type);
    row[camListColumns_.color] = Displayable(color);
    row[camListColumns_.serialNumber] = Displayable(serial);
    row[camListColumns_.firmwareVersion] = Displayable(firmwareVersion);
    row[camListColumns_.firmwareBuildDate] = Displayable(firmwareBuildDate);
}

// Refills the list in two passes: first the cameras the bus manager can connect to, then the GigE
// cameras that discovery saw but the first pass did not reach. Does nothing while an update runs;
// OnUpdateDone calls it again afterwards.
void UpdaterWindow::RefreshCameraList()
{
    std::unique_lock<std::mutex> lock(updateMutex_, std::try_to_lock);
    if (!lock.owns_lock() || !cameraList_ || busManager == nullptr) {
        return;
    }
    cameraList_->clear();

    std::vector<CameraInfo> unreached(kDiscoveryRoom);
    // Goes in as the room in the array and comes back as the number found. The resize below limits
    // it to that room, so a larger count cannot add empty entries.
    uint32_t discovered = kDiscoveryRoom;
    if (GeneralBusManager::DiscoverGigECameras(unreached.data(), &discovered) != 0) {
        discovered = 0;
    }
    unreached.resize(std::min(discovered, kDiscoveryRoom));

    std::set<uint32_t> listed;
    uint32_t port = 0;
    int appended = 0;
    // There is no count to go by: the loop ends at the first index the bus manager refuses.
    for (uint32_t index = 0;; ++index) {
        MRXGuid guid{};
        if (busManager->GetCameraFromIndex(index, &guid, &port) != 0) {
            break;
        }
        GeneralCamera camera;
        if (camera.Connect(&guid) != 0) {
            // The message box runs a main loop of its own, in which a bus event can call this
            // method again. The mutex must be free by then, as this thread may not try a
            // std::mutex it already holds. The cameras after this one are not listed.
            lock.unlock();
            ShowMessage(kNotConnected, Gtk::MESSAGE_ERROR);
            return;
        }
        CameraInfo info;
        if (camera.GetCameraInfo(&info) == 0) {
            // A serial-link camera can answer on two probes.
            if (!listed.insert(info.serialNumber).second) {
                camera.Disconnect();
                continue;
            }
        } else {
            // A camera that connects but gives no information still gets a row, built from a
            // default record.
            info = CameraInfo();
        }
        // Strikes the camera just reached from the discovery results, by hardware address or by
        // serial number. What is left after the loop are the cameras that need Force IP.
        unreached.erase(std::remove_if(unreached.begin(), unreached.end(),
                                       [&info](const CameraInfo& other) {
                                           return std::memcmp(other.macAddress.octets,
                                                              info.macAddress.octets, 6) == 0 ||
                                                  other.serialNumber == info.serialNumber;
                                       }),
                        unreached.end());

        const bool serialLink =
            camera.State() == kGeneralSerial || camera.State() == kGeneralSerialSecond;
        // Numbers the rows, not the bus indexes: when index 1 is a duplicate and is skipped, the
        // camera at index 2 gets node 1.
        const std::string node = std::to_string(appended++);
        AppendRow(node.c_str(), info.modelName,
                  serialLink ? "Camera Link" : GetInterfaceTypeName(info.interfaceType),
                  info.isColorCamera ? "Color  " : " B/W    ", std::to_string(info.serialNumber),
                  info.firmwareVersion[0] != '\0' ? info.firmwareVersion : "Reboot may be required",
                  info.firmwareBuildTime);
        // The first camera is selected from the start, so a single camera needs no click.
        if (index == 0 && widgets_.cameraTreeview != nullptr) {
            widgets_.cameraTreeview->get_selection()->select(cameraList_->children().begin());
        }
        camera.Disconnect();
    }

    for (const CameraInfo& info : unreached) {
        // A monitor keeps its model name; any other camera in this pass shows a communication
        // error in the name column.
        const bool monitor = std::strstr(info.modelName, "MRX GigE Monitor") != nullptr;
        AppendRow(std::to_string(info.nodeNumber).c_str(),
                  monitor ? info.modelName : "Comm. error. Please try updating", "GigE", "N/A",
                  std::to_string(info.serialNumber), "N/A",
                  "ForceIP is required before updating is possible");
    }
    if (widgets_.cameraTreeview != nullptr) {
        widgets_.cameraTreeview->get_selection()->set_mode(Gtk::SELECTION_MULTIPLE);
    }
}

// Returns when the user has answered. Until then a nested main loop runs, so dispatcher handlers
// go on working and the caller must hold no mutex they need.
void UpdaterWindow::ShowMessage(const char* text, Gtk::MessageType type)
{
    Gtk::MessageDialog box(*widgets_.mainWindow, text, false, type, Gtk::BUTTONS_OK, true);
    box.run();
}

bool UpdaterWindow::OnDelete(GdkEventAny*)
{
    OnClose();
    // True stops the toolkit from destroying the window, which Finish hides and the destructor
    // deletes.
    return true;
}

void UpdaterWindow::OnClose()
{
    // The update thread still reports through the dispatchers, whose
    // handlers run on this thread: waiting for it here could wait for ever.
    // The window stays until the thread has said it is done.
    if (updating_) {
        // OnUpdateDone reads this after joining the thread and then calls Finish.
        closeRequested_ = true;
        return;
    }
    Finish();
}

// Cuts the window off from the other threads before hiding it. The bus callbacks go first, then
// the dispatcher pointer is cleared under its mutex for a callback still under way, then the
// engine's hooks. The comparisons leave the pointers alone if another window has set them since.
void UpdaterWindow::Finish()
{
    UnregisterBusCallbacks();
    {
        std::lock_guard<std::mutex> lock(g_busEventMutex);
        if (g_busEventDispatcher == busEventDispatcher_.get()) {
            g_busEventDispatcher = nullptr;
        }
    }
    if (g_window == this) {
        fw_progress_callback = nullptr;
        fw_warning_callback = nullptr;
        g_window = nullptr;
    }
    if (widgets_.OldFileChooserDialog != nullptr) {
        widgets_.OldFileChooserDialog->hide();
    }
    // Hiding the main window ends the main loop in Run, so it comes last.
    widgets_.mainWindow->hide();
}

void UpdaterWindow::OnBrowseClicked()
{
    if (widgets_.OldFileChooserDialog != nullptr) {
        widgets_.OldFileChooserDialog->show();
    }
}

void UpdaterWindow::OnCancelFileClicked()
{
    if (widgets_.OldFileChooserDialog != nullptr) {
        widgets_.OldFileChooserDialog->hide();
    }
}

void UpdaterWindow::OnSelectFileClicked()
{
    if (widgets_.OldFileChooserDialog == nullptr) {
        return;
    }
    if (widgets_.fileAddrEntry != nullptr) {
        widgets_.fileAddrEntry->set_text(
            Displayable(widgets_.OldFileChooserDialog->get_filename()));
    }
    widgets_.OldFileChooserDialog->hide();
}

// An edit of the combo box's text leaves no active row and changes nothing. Picking a row empties
// the file name and the text options, so that entries made for another part are not carried over.
void UpdaterWindow::OnPartChanged()
{
    if (widgets_.partsCombobox == nullptr || !widgets_.partsCombobox->get_active()) {
        return;
    }
    if (widgets_.fileAddrEntry != nullptr) {
        widgets_.fileAddrEntry->set_text("");
    }
    if (widgets_.TextOptionsTextBox != nullptr) {
        widgets_.TextOptionsTextBox->set_text("");
    }
}

bool UpdaterWindow::OnPartsKeyRelease(GdkEventKey*)
{
    // True ends the handling of the key release here, before the toolkit's own handler.
    return true;
}

// The mutex is released before RefreshCameraList, which tries the same one itself and could not
// take it while it is held here.
void UpdaterWindow::OnRefreshClicked()
{
    DisableList();
    {
        // The update thread renews the bus manager; it is left alone while
        // an update holds it.
        std::unique_lock<std::mutex> lock(updateMutex_, std::try_to_lock);
        if (lock.owns_lock() && busManager != nullptr) {
            busManager->RescanBus();
        }
    }
    RefreshCameraList();
    EnableList();
}

// Acts just on a single selected row and while no update runs; otherwise the list is merely
// switched off and on again. The mutex stays held through both pauses, so no update can start
// using the bus in between. The pauses run on the window's thread, which does not respond
// meanwhile.
void UpdaterWindow::OnForceIPClicked()
{
    DisableList();
    Glib::RefPtr<Gtk::TreeSelection> selection = widgets_.cameraTreeview != nullptr
                                                     ? widgets_.cameraTreeview->get_selection()
                                                     : Glib::RefPtr<Gtk::TreeSelection>();
    std::unique_lock<std::mutex> lock(updateMutex_, std::try_to_lock);
    if (selection && selection->count_selected_rows() == 1 && lock.owns_lock()) {
        const std::vector<Gtk::TreeModel::Path> rows = selection->get_selected_rows();
        const Gtk::TreeModel::Row row = *cameraList_->get_iter(rows.front());
        const Glib::ustring serial = row[camListColumns_.serialNumber];
        // The serial number is read back from the row's text, so "12345" becomes 12345.
        GeneralBusManager::ForceAllIPAddressesAutomatically(
            static_cast<uint32_t>(std::strtoul(serial.c_str(), nullptr, 10)));
        engine_sleep_ms(kForceIpSettleMs);
        if (busManager != nullptr) {
            busManager->RescanBus();
        }
        engine_sleep_ms(kRescanSettleMs);
    }
    // Assigning an empty lock releases the mutex, if it was taken at all.
    lock = std::unique_lock<std::mutex>();
    EnableList();
}

void UpdaterWindow::OnEncryptClicked()
{
    const std::string file =
        widgets_.fileAddrEntry != nullptr ? widgets_.fileAddrEntry->get_text().raw() : "";
    // The same limit as in BuildUpdateArguments: a name of 260 bytes passes, one of 261 is
    // refused.
    if (file.empty() || file.size() > kMaxFileNameBytes) {
        AppendLog("\nPlease Select a file\n");
        return;
    }
    if (file.find(".zim") == std::string::npos) {
        AppendLog("\nInvalid file extension\n");
        return;
    }
    std::string destination;
    try {
        destination = ConvertFirmwareArchive(file);
    } catch (const std::exception&) {
        // An unreadable package or an unwritable directory: said in the log
        // rather than ending the program.
        AppendLog("\n\nError. File may not not exists or you dont have permission to access "
                  "it.\n");
        return;
    }
    char text[512];
    // A line longer than 511 characters is cut off rather than written past the buffer.
    std::snprintf(text, sizeof text, "\nDone.\nDestination file : %s\n", destination.c_str());
    AppendLog(text);
}

// Copies everything the update needs out of the widgets while still on the window's thread. A
// missing widget leaves its field empty or false.
UpdateRequest UpdaterWindow::TakeRequest()
{
    UpdateRequest request;
    const WindowWidgets& w = widgets_;
    if (w.fileAddrEntry != nullptr) {
        request.file = w.fileAddrEntry->get_text().raw();
    }
    if (w.cameraTreeview != nullptr) {
        // Selected paths come in list order.
        for (const Gtk::TreeModel::Path& path :
             w.cameraTreeview->get_selection()->get_selected_rows()) {
            const Gtk::TreeModel::Row row = *cameraList_->get_iter(path);
            CameraRow taken;
            taken.node = Glib::ustring(row[camListColumns_.node]).raw();
            taken.name = Glib::ustring(row[camListColumns_.name]).raw();
            taken.serial = Glib::ustring(row[camListColumns_.serialNumber]).raw();
            request.rows.push_back(taken);
        }
    }
    request.orbiscaHead =
        w.orbiscaHeadCheckButton != nullptr && w.orbiscaHeadCheckButton->get_active();
    request.eraseMemChannels =
        w.eraseMemChannelsCheckButton != nullptr && w.eraseMemChannelsCheckButton->get_active();
    if (w.TextOptionsTextBox != nullptr) {
        request.textOptions = w.TextOptionsTextBox->get_text().raw();
    }
    return request;
}

void UpdaterWindow::OnUpdateClicked()
{
    // Assigning to updateThread_ while it still holds a thread would end the program, so a second
    // start is refused until OnUpdateDone has joined the first.
    if (updating_) {
        return;
    }
    {
        Gtk::MessageDialog ask(*widgets_.mainWindow, kConfirmUpdate, false, Gtk::MESSAGE_WARNING,
                               Gtk::BUTTONS_YES_NO, true);
        if (ask.run() == Gtk::RESPONSE_NO) {
            return;
        }
    }
    // Taken after the question is answered: the list can be refilled while the box is up, and the
    // rows must be the ones selected now.
    UpdateRequest request = TakeRequest();
    if (request.rows.empty()) {
        AppendLog("\nError. Please select at least one camera to Update\n");
        ShowMessage("\nError. \nPlease select at least one camera to Update", Gtk::MESSAGE_ERROR);
        return;
    }
    if (request.file.empty()) {
        AppendLog("\nError. Please select firmware file\n");
        ShowMessage("\nError. \nPlease select firmware file", Gtk::MESSAGE_ERROR);
        return;
    }
    // Stored before the thread starts, because UpdateSelectedRow reads request_ there without a
    // lock.
    request_ = request;
    try {
        updateThread_ = std::thread(&UpdaterWindow::UpdateThread, this, std::move(request));
    } catch (const std::system_error&) {
        // g_error ends the program, so the lines below run just when the thread exists.
        g_error("Cannot create refit thread \n");
    }
    // Setting this after the start is early enough: OnUpdateDone clears it on this same thread,
    // which cannot happen before this handler returns.
    updating_ = true;
    SetBusy(true);
}

// Programs the rows one after another; a failed row is remembered and the next one still runs. The
// failure is emitted before the end of the update, and the end is always emitted, since
// OnUpdateDone has to join the thread and enable the controls.
void UpdaterWindow::UpdateThread(UpdateRequest request)
{
    std::lock_guard<std::mutex> lock(updateMutex_);
    updateFailed_ = false;
    for (const CameraRow& row : request.rows) {
        UpdateSelectedRow(row);
    }
    if (updateFailed_) {
        updateFailedDispatcher_->emit();
    }
    updateDoneDispatcher_->emit();
}

void UpdaterWindow::UpdateSelectedRow(const CameraRow& row)
{
    std::string skipped;
    std::vector<std::string> arguments = BuildUpdateArguments(request_, row, &skipped);
    // Logged before the test for an empty vector, because a row without a usable serial number
    // gives a message and still gets updated, by its node.
    if (!skipped.empty()) {
        AppendLog(skipped.c_str());
    }
    if (arguments.empty()) {
        return;
    }
    // The pointers lead into the strings of arguments, which must stay unchanged until RunUpdate
    // returns. The closing null is not counted: "fw.zim" with serial number 1234 and no further
    // options gives 5 arguments and 6 pointers.
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    if (RunUpdate(static_cast<int>(arguments.size()), argv.data()) != 0) {
        updateFailed_ = true;
        SetFirmwareUpdateMode(false);
    }
}

void UpdaterWindow::ShowProgress()
{
    std::lock_guard<std::mutex> lock(progressMutex_);
    // A progress bar takes 0 to 1, so 45 becomes 0.45 and a value of 120 is limited to 1.
    const auto fraction = [](int percent) { return std::clamp(percent, 0, 100) / 100.0; };
    if (widgets_.globalProgressbar != nullptr) {
        widgets_.globalProgressbar->set_fraction(fraction(progressGlobal_));
    }
    if (widgets_.localProgressbar != nullptr) {
        widgets_.localProgressbar->set_fraction(fraction(progressLocal_));
    }
    if (widgets_.actionLabel != nullptr) {
        widgets_.actionLabel->set_text("Action : " + Displayable(progressAction_));
    }
}

// Replaces the whole text each time, so it does not matter how many messages one call covers.
// Moving the cursor to the end and scrolling to it keeps the newest line in view.
void UpdaterWindow::ShowLog()
{
    std::lock_guard<std::mutex> lock(logMutex_);
    if (widgets_.logTextView == nullptr) {
        return;
    }
    if (!logBuffer_) {
        logBuffer_ = widgets_.logTextView->get_buffer();
    }
    logBuffer_->set_text(Displayable(logText_));
    logBuffer_->place_cursor(logBuffer_->end());
    widgets_.logTextView->scroll_to(logBuffer_->get_insert());
}

void UpdaterWindow::OnUpdateDone()
{
    // The thread has nothing left to do but end.
    if (updateThread_.joinable()) {
        // Joining also makes sure the thread has released updateMutex_; without that the refresh
        // at the end could find it taken and leave the old rows.
        updateThread_.join();
    }
    updating_ = false;
    // A close asked for during the update is carried out now, without resetting controls that are
    // about to be hidden.
    if (closeRequested_) {
        Finish();
        return;
    }
    if (widgets_.globalProgressbar != nullptr) {
        widgets_.globalProgressbar->set_fraction(0);
    }
    if (widgets_.localProgressbar != nullptr) {
        widgets_.localProgressbar->set_fraction(0);
    }
    {
        std::lock_guard<std::mutex> lock(progressMutex_);
        if (widgets_.actionLabel != nullptr) {
            widgets_.actionLabel->set_text("Update Complete.");
        }
    }
    SetBusy(false);
    RefreshCameraList();
}

void UpdaterWindow::OnUpdateFailed()
{
    ShowMessage(kUpdateFailed, Gtk::MESSAGE_ERROR);
}

void UpdaterWindow::OnBusChanged()
{
    // On the window's thread, after OnBusEvent's emit. While an update holds the mutex this
    // returns at once and the rows stay as they are.
    RefreshCameraList();
    EnableList();
}

}  // namespace Quilvex2::Firmware
