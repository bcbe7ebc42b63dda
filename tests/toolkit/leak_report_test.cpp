// The leak checker in the environment of the tests that run the window
// toolkit (toolkit_test.cmake, toolkit_leaks.supp): the kinds of leak our
// code can make through the toolkit are still reported, the toolkit's own
// are not. Each row runs in a process of its own, forked from the test, that
// starts the toolkit on the test's virtual X server, does what the row says
// and ends, leaving the leak check to the sanitizer's runtime at exit. The
// rows run twice (tests/toolkit/CMakeLists.txt): in the dialog tests'
// environment, and in the updater window tests', which spares what
// window_leaks.supp names as well.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>

#include <gio/gio.h>
#include <gtkmm/cellrenderertext.h>
#include <gtkmm/label.h>
#include <gtkmm/liststore.h>
#include <gtkmm/main.h>
#include <gtkmm/table.h>
#include <gtkmm/treeview.h>
#include <gtkmm/treeviewcolumn.h>
#include <gtkmm/window.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "capi/gui/tests/x_display.h"

namespace {

/// A window showing a table with a label, drawn, then destroyed: the
/// toolkit starts and matches its fonts. Whatever the table holds is the
/// window's to own, unless `managed`.
void ShowTable(bool managed)
{
    auto window = std::make_unique<Gtk::Window>();
    auto table = std::make_unique<Gtk::Table>(1, 1);
    Gtk::Label owned("Property");
    table->attach(managed ? *Gtk::manage(new Gtk::Label("Property")) : owned, 0, 1, 0, 1);
    window->add(*table);
    window->show_all();
    gui_test::PumpUntil([&] { return window->get_mapped(); });
    gui_test::PumpUntil([] { return false; }, std::chrono::milliseconds(200));  // drawn
    window->remove();
    if (!managed) {
        table->remove(owned);
    }
}

/// A window showing a list of one row in one text column, drawn, then
/// destroyed, the way the updater window shows its cameras. The column and
/// its cell are the list's owner's to own, unless `managed`.
void ShowList(bool managed)
{
    struct Fields : Gtk::TreeModel::ColumnRecord {
        Fields() { add(serialNumber); }
        Gtk::TreeModelColumn<Glib::ustring> serialNumber;
    } fields;
    // Before the list, which lets them go before they are destroyed.
    Gtk::CellRendererText cell;
    Gtk::TreeViewColumn column("Serial number", cell);
    auto window = std::make_unique<Gtk::Window>();
    Glib::RefPtr<Gtk::ListStore> rows = Gtk::ListStore::create(fields);
    (*rows->append())[fields.serialNumber] = "9401";
    auto list = std::make_unique<Gtk::TreeView>(rows);
    if (managed) {
        list->append_column("Serial number", fields.serialNumber);
    } else {
        column.add_attribute(cell.property_text(), fields.serialNumber);
        list->append_column(column);
    }
    window->add(*list);
    window->show_all();
    gui_test::PumpUntil([&] { return window->get_mapped(); });
    gui_test::PumpUntil([] { return false; }, std::chrono::milliseconds(200));  // drawn
    window->remove();
}

void NothingLeftBehind()
{
    ShowTable(false);
}

void OwnedColumnInAnOwnedList()
{
    ShowList(false);
}

// The control dialog's column headings once were: the binding deletes a
// managed widget's wrapper while the toolkit frees the widget, and leaves a
// record of the unwrapping behind.
void ManagedLabelInAnOwnedTable()
{
    ShowTable(true);
}

// The updater window's camera list once left these: the binding deletes the
// wrappers of a managed column and of its cell while the toolkit finalizes
// them, as the list lets them go, and leaves a record of each behind.
void ManagedColumnInAnOwnedList()
{
    ShowList(true);
}

// A file our code makes and never lets go of, named through
// g_canonicalize_filename as the file chooser's bookmarks file is: the
// chooser's entry names the window definition's loader, no file function.
void FileNeverReleased()
{
    g_file_new_for_path("/tmp/qv2-never-released");
}

struct Row {
    const char* name;
    void (*leave)();
    // What the leak report shows, down to a frame of this file (its
    // functions call the toolkit last, so their own frames may be gone);
    // null when there is no report.
    const char* report;
    friend void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }
};

const Row kRows[] = {
    {"NothingLeftBehind", &NothingLeftBehind, nullptr},
    {"ManagedLabelInAnOwnedTable", &ManagedLabelInAnOwnedTable,
     "detected memory leaks.*disconnect_cpp_wrapper.*leak_report_test.cpp"},
    {"OwnedColumnInAnOwnedList", &OwnedColumnInAnOwnedList, nullptr},
    {"ManagedColumnInAnOwnedList", &ManagedColumnInAnOwnedList,
     "detected memory leaks.*disconnect_cpp_wrapper.*(TreeViewColumn|CellRendererText)::~.*"
     "leak_report_test.cpp"},
    {"FileNeverReleased", &FileNeverReleased,
     "detected memory leaks.*g_canonicalize_filename.*leak_report_test.cpp"},
};

class LeakReport : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override
    {
        const std::string why = gui_test::WhyNoDisplay(nullptr);
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        ASSERT_TRUE(gui_test::ProcessXServer().Running()) << gui_test::ProcessXServer().Problem();
    }
};

TEST_P(LeakReport, OfAProcessThatEndsWithIt)
{
    const Row& row = GetParam();
    // The toolkit starts in the forked process only: the test's own stays
    // free of it, to fork cleanly for the next row.
    const auto run = [&row] {
        Gtk::Main kit(nullptr, nullptr);
        row.leave();
        std::exit(0);
    };
    if (row.report == nullptr) {
        EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
    } else {
        EXPECT_EXIT(
            run(), [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) != 0; },
            row.report);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, LeakReport, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
