// The selection dialog: a list of the cameras with a refresh button, a
// cancel and an OK button. A double click on a camera chooses it.
#include "quilvexgui/camera_selection_dlg.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/cellrenderertext.h>
#include <gtkmm/dialog.h>
#include <gtkmm/label.h>
#include <gtkmm/liststore.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/stock.h>
#include <gtkmm/treeview.h>
#include <gtkmm/treeviewcolumn.h>

#include "dialogs/camera_list.h"
#include "dialogs/toolkit.h"
#include "quilvex2/bus_manager.h"

namespace Quilvex2 {

namespace {

constexpr int kRefresh = 1;

/// The dialog and every widget it shows. The dialog is a plain one, not a
/// class of its own: the C++ binding wraps a derived window's own children
/// (its box, as the focus moves in), and a wrapper the window does not own
/// leaves a little of the binding behind when destroyed.
class SelectionWindow {
public:
    SelectionWindow()
    {
        window_.set_default_size(560, 300);
        heading_.set_alignment(0.0, 0.5);
        content_.set_spacing(6);
        content_.pack_start(heading_, Gtk::PACK_SHRINK);
        store_ = Gtk::ListStore::create(columns_);
        view_.set_model(store_);
        AddColumn(serialNumber_, columns_.serialNumber);
        AddColumn(model_, columns_.model);
        AddColumn(interfaceName_, columns_.interfaceName);
        AddColumn(address_, columns_.address);
        view_.get_selection()->set_mode(Gtk::SELECTION_MULTIPLE);
        view_.signal_row_activated().connect(
            [this](const Gtk::TreeModel::Path&, Gtk::TreeViewColumn*) {
                window_.response(Gtk::RESPONSE_OK);
            });
        scroller_.set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
        scroller_.set_shadow_type(Gtk::SHADOW_IN);
        scroller_.add(view_);
        content_.pack_start(scroller_);
        // Into the dialog's own box through the toolkit's call, which wraps
        // nothing.
        gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(window_.gobj())),
                           GTK_WIDGET(content_.gobj()), TRUE, TRUE, 0);
        content_.show_all();
        for (auto [button, response] : {std::pair<Gtk::Button*, int>{&refresh_, kRefresh},
                                        {&cancel_, Gtk::RESPONSE_CANCEL},
                                        {&ok_, Gtk::RESPONSE_OK}}) {
            window_.add_action_widget(*button, response);
            button->show();
        }
        ok_.set_can_default(true);
        window_.set_default_response(Gtk::RESPONSE_OK);
        window_.set_border_width(6);
    }

    Gtk::Dialog& Window() { return window_; }

    /// Lists `rows`, the first one chosen.
    void Fill(const std::vector<Dialogs::CameraRow>& rows)
    {
        store_->clear();
        guids_.clear();
        for (const Dialogs::CameraRow& row : rows) {
            Gtk::TreeModel::Row line = *store_->append();
            line[columns_.serialNumber] = row.serialNumber;
            line[columns_.model] = row.model;
            line[columns_.interfaceName] = row.interfaceName;
            line[columns_.address] = row.address;
            line[columns_.index] = static_cast<unsigned int>(guids_.size());
            guids_.push_back(row.guid);
        }
        heading_.set_text(rows.empty() ? "No camera was found." : "Choose the camera to use:");
        if (!rows.empty()) {
            view_.get_selection()->select(store_->children().begin());
        }
    }

    /// The guids of the chosen cameras, in the list's order.
    std::vector<MRXGuid> Chosen()
    {
        std::vector<MRXGuid> chosen;
        for (const Gtk::TreeModel::Path& path : view_.get_selection()->get_selected_rows()) {
            const Gtk::TreeModel::Row line = *store_->get_iter(path);
            const unsigned int index = line[columns_.index];
            if (index < guids_.size()) {
                chosen.push_back(guids_[index]);
            }
        }
        return chosen;
    }

private:
    struct Columns : Gtk::TreeModel::ColumnRecord {
        Columns()
        {
            add(serialNumber);
            add(model);
            add(interfaceName);
            add(address);
            add(index);
        }
        Gtk::TreeModelColumn<unsigned int> serialNumber;
        Gtk::TreeModelColumn<Glib::ustring> model;
        Gtk::TreeModelColumn<Glib::ustring> interfaceName;
        Gtk::TreeModelColumn<Glib::ustring> address;
        Gtk::TreeModelColumn<unsigned int> index;  // into guids_
    };

    /// A column of the list, showing one field of the rows as text.
    struct TextColumn {
        explicit TextColumn(const char* title) : column(title, cell) {}
        Gtk::CellRendererText cell;  // before its column, which lets it go first
        Gtk::TreeViewColumn column;
    };

    template <typename T> void AddColumn(TextColumn& text, const Gtk::TreeModelColumn<T>& field)
    {
        text.column.add_attribute(text.cell.property_text(), field);
        view_.append_column(text.column);
    }

    // First, so that every widget in it leaves it before it goes.
    Gtk::Dialog window_;
    Columns columns_;
    Glib::RefPtr<Gtk::ListStore> store_;
    // The window owns every widget it adds, since one the toolkit manages
    // would leave a little of its binding behind too. The columns come
    // before the list, which lets them go first.
    TextColumn serialNumber_{"Serial number"};
    TextColumn model_{"Model"};
    TextColumn interfaceName_{"Interface"};
    TextColumn address_{"Address"};
    Gtk::VBox content_;
    Gtk::Label heading_;
    Gtk::ScrolledWindow scroller_;
    Gtk::TreeView view_;
    Gtk::Button refresh_{Gtk::Stock::REFRESH};
    Gtk::Button cancel_{Gtk::Stock::CANCEL};
    Gtk::Button ok_{Gtk::Stock::OK};
    std::vector<MRXGuid> guids_;
};

}  // namespace

struct CameraSelectionDlg::Impl {
    std::string title = "Select Camera";
    // Made the first time the dialog is shown: the bus manager starts the
    // bus master, the window needs the toolkit.
    std::unique_ptr<BusManager> bus;
    std::unique_ptr<SelectionWindow> window;
};

CameraSelectionDlg::CameraSelectionDlg() : impl_(new Impl)
{}

CameraSelectionDlg::~CameraSelectionDlg() = default;

void CameraSelectionDlg::ShowModal(bool* okSelected, MRXGuid* guids, unsigned int* count)
{
    const unsigned int room = guids != nullptr && count != nullptr ? *count : 0;
    if (okSelected != nullptr) {
        *okSelected = false;
    }
    if (count != nullptr) {
        *count = 0;
    }
    if (!Dialogs::ToolkitReady()) {
        return;
    }
    if (!impl_->bus) {
        impl_->bus = std::make_unique<BusManager>();
    }
    if (!impl_->window) {
        impl_->window = std::make_unique<SelectionWindow>();
    }
    SelectionWindow& window = *impl_->window;
    window.Window().set_title(impl_->title);
    window.Fill(Dialogs::ListCameras(*impl_->bus));
    int response = window.Window().run();
    while (response == kRefresh) {
        impl_->bus->RescanBus();
        window.Fill(Dialogs::ListCameras(*impl_->bus));
        response = window.Window().run();
    }
    window.Window().hide();
    if (response != Gtk::RESPONSE_OK) {
        return;
    }
    const std::vector<MRXGuid> chosen = window.Chosen();
    if (chosen.empty()) {
        return;
    }
    const unsigned int stored =
        std::min<unsigned int>(room, static_cast<unsigned int>(chosen.size()));
    std::copy(chosen.begin(), chosen.begin() + stored, guids);
    if (count != nullptr) {
        *count = stored;
    }
    if (okSelected != nullptr) {
        *okSelected = true;
    }
}

void CameraSelectionDlg::SetTitle(const char* title)
{
    impl_->title = title != nullptr ? title : "";
    if (impl_->window) {
        impl_->window->Window().set_title(impl_->title);
    }
}

}  // namespace Quilvex2
