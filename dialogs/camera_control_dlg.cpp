// The control dialog: one row per property the camera has, with its value
// (two for white balance), its automatic and on/off switches where the
// camera offers them and its absolute value; a change is written to the
// camera at once and the row shows what the camera then holds.
#include "quilvexgui/camera_control_dlg.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/buttonbox.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/label.h>
#include <gtkmm/spinbutton.h>
#include <gtkmm/stock.h>
#include <gtkmm/table.h>
#include <gtkmm/window.h>

#include "dialogs/toolkit.h"
#include "quilvex2/camera_base.h"

namespace Quilvex2 {

namespace {

constexpr const char* kPropertyNames[] = {
    "Brightness", "Auto exposure", "Sharpness",    "White balance", "Hue",        "Saturation",
    "Gamma",      "Iris",          "Focus",        "Zoom",          "Pan",        "Tilt",
    "Shutter",    "Gain",          "Trigger mode", "Trigger delay", "Frame rate", "Temperature",
};
constexpr int kPropertyCount = sizeof(kPropertyNames) / sizeof(kPropertyNames[0]);
// Name, value(s), switches, absolute value.
constexpr unsigned kColumns = 4;

/// One property's widgets and what the camera said of it.
struct PropertyRow {
    PropertyInfo info{};
    bool absoluteKnown = false;  // the camera told its absolute limits and units
    Gtk::Label name;
    Gtk::HBox values;
    Gtk::SpinButton valueA;
    Gtk::SpinButton valueB;        // white balance only
    Gtk::HBox switches{false, 6};  // before its buttons, which leave it first
    Gtk::CheckButton automatic{"Auto"};
    Gtk::CheckButton on{"On"};
    Gtk::Label absolute;
};

class ControlWindow : public Gtk::Window {
public:
    ControlWindow()
    {
        set_border_width(8);
        box_.set_spacing(8);
        heading_.set_alignment(0.0, 0.5);
        box_.pack_start(heading_, Gtk::PACK_SHRINK);
        box_.pack_start(tableSpace_, Gtk::PACK_SHRINK);
        buttons_.set_layout(Gtk::BUTTONBOX_END);
        buttons_.set_spacing(6);
        buttons_.pack_start(refresh_);
        buttons_.pack_start(close_);
        refresh_.signal_clicked().connect([this] { Reload(); });
        close_.signal_clicked().connect([this] { hide(); });
        box_.pack_end(buttons_, Gtk::PACK_SHRINK);
        add(box_);
        const char* headings[kColumns] = {"Property", "Value", "", "Absolute value"};
        for (unsigned column = 0; column < kColumns; ++column) {
            headings_[column].set_markup(std::string("<b>") + headings[column] + "</b>");
            headings_[column].set_alignment(0.0, 0.5);
        }
    }

    void Bind(CameraBase* camera)
    {
        camera_ = camera;
        Reload();
    }

    /// Reads every property of the camera again and lays the rows out.
    void Reload()
    {
        // The rows' widgets and the headings leave the table before the
        // table goes. (The window owns every widget: a toolkit-managed one
        // would leave a little of its binding behind when destroyed.)
        rows_.clear();
        if (table_) {
            for (Gtk::Label& heading : headings_) {
                table_->remove(heading);
            }
        }
        table_.reset();
        if (camera_ == nullptr) {
            heading_.set_text("No camera connected.");
            show_all_children();
            return;
        }
        CameraInfo info;
        heading_.set_text(camera_->GetCameraInfo(&info) == ErrorType::Ok
                              ? std::string(info.vendorName) + " " + info.modelName +
                                    ", serial number " + std::to_string(info.serialNumber)
                              : std::string("The camera does not describe itself."));
        for (int type = 0; type < kPropertyCount; ++type) {
            auto row = std::make_unique<PropertyRow>();
            row->info.type = static_cast<PropertyType>(type);
            // A property whose absolute part cannot be read is still shown
            // with its plain value.
            const bool described = camera_->GetPropertyInfo(&row->info) == ErrorType::Ok;
            row->absoluteKnown = described && row->info.absValSupported &&
                                 row->info.type != WHITE_BALANCE;  // two values, no absolute one
            if (row->info.present) {
                rows_.push_back(std::move(row));
            }
        }
        table_ = std::make_unique<Gtk::Table>(static_cast<unsigned>(rows_.size()) + 1, kColumns);
        table_->set_col_spacings(12);
        table_->set_row_spacings(4);
        for (unsigned column = 0; column < kColumns; ++column) {
            table_->attach(headings_[column], column, column + 1, 0, 1, Gtk::FILL, Gtk::FILL);
        }
        unsigned line = 1;
        for (const std::unique_ptr<PropertyRow>& row : rows_) {
            Lay(row.get(), line++);
        }
        tableSpace_.pack_start(*table_, Gtk::PACK_SHRINK);
        show_all_children();
        for (const std::unique_ptr<PropertyRow>& row : rows_) {
            row->valueB.set_visible(row->info.type == WHITE_BALANCE);
        }
    }

protected:
    bool on_delete_event(GdkEventAny*) override
    {
        hide();  // closed by the user: kept for the next Show
        return true;
    }

private:
    void Lay(PropertyRow* row, unsigned line)
    {
        const PropertyInfo& info = row->info;
        row->name.set_text(kPropertyNames[info.type]);
        row->name.set_alignment(0.0, 0.5);
        for (Gtk::SpinButton* spin : {&row->valueA, &row->valueB}) {
            spin->set_digits(0);
            spin->set_numeric(true);
            spin->set_width_chars(6);
            spin->set_range(info.min, info.max);
            spin->set_increments(1, 16);
            spin->set_sensitive(info.manualSupported);
            spin->signal_value_changed().connect([this, row] { Write(row); });
            row->values.pack_start(*spin, Gtk::PACK_SHRINK);
        }
        row->values.set_spacing(4);
        row->automatic.set_sensitive(info.autoSupported);
        row->on.set_sensitive(info.onOffSupported);
        row->automatic.signal_toggled().connect([this, row] { Write(row); });
        row->on.signal_toggled().connect([this, row] { Write(row); });
        row->switches.pack_start(row->automatic, Gtk::PACK_SHRINK);
        row->switches.pack_start(row->on, Gtk::PACK_SHRINK);
        row->absolute.set_alignment(0.0, 0.5);
        table_->attach(row->name, 0, 1, line, line + 1, Gtk::FILL, Gtk::FILL);
        table_->attach(row->values, 1, 2, line, line + 1, Gtk::FILL, Gtk::FILL);
        table_->attach(row->switches, 2, 3, line, line + 1, Gtk::FILL, Gtk::FILL);
        table_->attach(row->absolute, 3, 4, line, line + 1, Gtk::FILL, Gtk::FILL);
        Show(row);
    }

    /// Shows what the camera holds now.
    void Show(PropertyRow* row)
    {
        Property property{};
        property.type = row->info.type;
        const bool read = camera_->GetProperty(&property) == ErrorType::Ok;
        updating_ = true;
        row->valueA.set_value(property.valueA);
        row->valueB.set_value(property.valueB);
        row->automatic.set_active(property.autoManualMode);
        row->on.set_active(property.onOff);
        updating_ = false;
        std::string absolute;
        if (read && row->absoluteKnown) {
            char value[32];
            std::snprintf(value, sizeof value, "%.6g ", property.absValue);
            absolute = value;
            absolute += row->info.pUnitAbbr;
        }
        row->absolute.set_text(read ? absolute : "(not readable)");
    }

    /// Writes the row's settings to the camera, then shows what it holds.
    void Write(PropertyRow* row)
    {
        if (updating_ || camera_ == nullptr) {
            return;
        }
        Property property{};
        property.type = row->info.type;
        camera_->GetProperty(&property);
        property.valueA = static_cast<uint32_t>(row->valueA.get_value_as_int());
        property.valueB = static_cast<uint32_t>(row->valueB.get_value_as_int());
        property.autoManualMode = row->automatic.get_active();
        property.onOff = row->on.get_active();
        property.absControl = false;  // the raw value was set
        camera_->SetProperty(&property);
        Show(row);
    }

    CameraBase* camera_ = nullptr;
    bool updating_ = false;
    Gtk::VBox box_;
    Gtk::Label heading_;
    Gtk::VBox tableSpace_;
    std::unique_ptr<Gtk::Table> table_;
    // Both go before the table.
    Gtk::Label headings_[kColumns];
    std::vector<std::unique_ptr<PropertyRow>> rows_;
    Gtk::HButtonBox buttons_;
    Gtk::Button refresh_{Gtk::Stock::REFRESH};
    Gtk::Button close_{Gtk::Stock::CLOSE};
};

}  // namespace

struct CameraControlDlg::Impl {
    std::string title = "Camera Control";
    CameraBase* camera = nullptr;
    // Made the first time the dialog is shown, when the toolkit runs.
    std::unique_ptr<ControlWindow> window;
};

CameraControlDlg::CameraControlDlg() : impl_(new Impl)
{}

CameraControlDlg::~CameraControlDlg() = default;

bool CameraControlDlg::Connect(CameraBase* camera)
{
    impl_->camera = camera;
    if (impl_->window) {
        impl_->window->Bind(camera);
    }
    return camera != nullptr;
}

bool CameraControlDlg::Disconnect()
{
    const bool bound = impl_->camera != nullptr;
    impl_->camera = nullptr;
    if (impl_->window) {
        impl_->window->Bind(nullptr);
    }
    return bound;
}

void CameraControlDlg::Show()
{
    if (!Dialogs::ToolkitReady()) {
        return;
    }
    if (!impl_->window) {
        impl_->window = std::make_unique<ControlWindow>();
        impl_->window->Bind(impl_->camera);
    } else {
        impl_->window->Reload();
    }
    impl_->window->set_title(impl_->title);
    impl_->window->show();
    impl_->window->present();
}

void CameraControlDlg::Hide()
{
    if (impl_->window) {
        impl_->window->hide();
    }
}

bool CameraControlDlg::IsVisible() const
{
    return impl_->window && impl_->window->get_visible();
}

void CameraControlDlg::SetTitle(const char* title)
{
    impl_->title = title != nullptr ? title : "";
    if (impl_->window) {
        impl_->window->set_title(impl_->title);
    }
}

}  // namespace Quilvex2
