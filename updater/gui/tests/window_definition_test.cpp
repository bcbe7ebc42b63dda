// The window's definition file: every widget the window works with is in it,
// under its name and of its kind; a definition that lacks one leaves that
// widget out (logged), and one without the main window ends the window mode
// with -1 before anything is shown. The icon the program holds is a 32 x 32
// picture with an alpha channel.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "capi/gui/tests/x_display.h"
#include "updater/gui/icon/refit_icon_pixdata.h"
#include "updater/gui/tests/window_test_support.h"
#include "updater/gui/updater_window.h"

namespace Quilvex2::Firmware {
namespace {

// Loads the shipped definition, or an edited copy in a temporary directory, through libglade and
// compares the widgets taken from it with one table of names, GTK types and accessors. The fixture
// starts GTK once for the process and collects GLib's warnings in g_logged, which the tests read
// to see which lookups failed. Tests that take widgets themselves need TakeMainWindow to succeed
// before TakeTheRest and finish with DeleteWindows; the window mode test instead hands its edited
// copy over through SetWindowDefinitionPath.
struct Named {
    const char* name;
    // The type's get_type function rather than its value: it is called only when a widget is
    // checked, by which time the fixture has started GTK.
    GType (*kind)();
    // The lambdas return their members' own pointer types, which std::function converts to
    // Gtk::Widget*; a null member stays null, which is how a missing widget shows.
    std::function<Gtk::Widget*(const WindowWidgets&)> taken;
};

// Both widget tests loop over this table, so a widget added to WindowWidgets is covered only once
// it has a row here.
const std::vector<Named>& Widgets()
{
    static const std::vector<Named> widgets = {
        {"mainWindow", &gtk_window_get_type, [](const WindowWidgets& w) { return w.mainWindow; }},
        {"cameraTreeview", &gtk_tree_view_get_type,
         [](const WindowWidgets& w) { return w.cameraTreeview; }},
        {"browseButton", &gtk_button_get_type,
         [](const WindowWidgets& w) { return w.browseButton; }},
        {"updateButton", &gtk_button_get_type,
         [](const WindowWidgets& w) { return w.updateButton; }},
        {"exitButton", &gtk_button_get_type, [](const WindowWidgets& w) { return w.exitButton; }},
        {"refreshButton", &gtk_button_get_type,
         [](const WindowWidgets& w) { return w.refreshButton; }},
        {"forceipButton", &gtk_button_get_type,
         [](const WindowWidgets& w) { return w.forceipButton; }},
        {"encryptButton", &gtk_button_get_type,
         [](const WindowWidgets& w) { return w.encryptButton; }},
        {"OldFileChooserDialog", &gtk_file_chooser_dialog_get_type,
         [](const WindowWidgets& w) { return w.OldFileChooserDialog; }},
        {"CancelFileButton", &gtk_button_get_type,
         [](const WindowWidgets& w) { return w.CancelFileButton; }},
        {"SelectFileButton", &gtk_button_get_type,
         [](const WindowWidgets& w) { return w.SelectFileButton; }},
        {"orbiscaHeadCheckButton", &gtk_check_button_get_type,
         [](const WindowWidgets& w) { return w.orbiscaHeadCheckButton; }},
        {"eraseMemChannelsCheckButton", &gtk_check_button_get_type,
         [](const WindowWidgets& w) { return w.eraseMemChannelsCheckButton; }},
        {"urlButton", &gtk_link_button_get_type,
         [](const WindowWidgets& w) { return w.urlButton; }},
        {"globalProgressbar", &gtk_progress_bar_get_type,
         [](const WindowWidgets& w) { return w.globalProgressbar; }},
        {"localProgressbar", &gtk_progress_bar_get_type,
         [](const WindowWidgets& w) { return w.localProgressbar; }},
        {"fileAddrEntry", &gtk_entry_get_type,
         [](const WindowWidgets& w) { return w.fileAddrEntry; }},
        {"TextOptionsTextBox", &gtk_entry_get_type,
         [](const WindowWidgets& w) { return w.TextOptionsTextBox; }},
        {"actionLabel", &gtk_label_get_type, [](const WindowWidgets& w) { return w.actionLabel; }},
        {"TextingOptionsLabel", &gtk_label_get_type,
         [](const WindowWidgets& w) { return w.TextingOptionsLabel; }},
        {"logTextView", &gtk_text_view_get_type,
         [](const WindowWidgets& w) { return w.logTextView; }},
        {"scrolledwindow1", &gtk_scrolled_window_get_type,
         [](const WindowWidgets& w) { return w.scrolledwindow1; }},
        {"mosCombobox", &gtk_combo_box_entry_get_type,
         [](const WindowWidgets& w) { return w.mosCombobox; }},
        {"partsCombobox", &gtk_combo_box_entry_get_type,
         [](const WindowWidgets& w) { return w.partsCombobox; }},
    };
    return widgets;
}

// GLib's warnings and worse while a test runs.
std::string g_logged;

// The level is a set of bits that may also carry GLib's fatal or recursion flag, so it is masked,
// not compared. Error, critical and warning are 4, 8 and 16, a mask of 28; a plain message has
// level 32, gives 0 and is dropped.
void Remember(const gchar*, GLogLevelFlags level, const gchar* message, gpointer)
{
    if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) == 0) {
        return;
    }
    g_logged += message;
    g_logged += "\n";
}

class Definition : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string why = gui_test::WhyNoDisplay("the bus master broadcasts");
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        ASSERT_TRUE(gui_test::ProcessXServer().Running()) << gui_test::ProcessXServer().Problem();
        // Only one Gtk::Main may exist in a process, so the first test creates it and later ones
        // find it. It and its arguments are static because they must outlive that test; it takes
        // argc and argv by reference and may change them.
        if (Gtk::Main::instance() == nullptr) {
            static int argc = 1;
            static char name[] = "window_definition_test";
            static char* args[] = {name, nullptr};
            static char** argv = args;
            static Gtk::Main kit(argc, argv);
        }
        // mkdtemp writes the final name over the X's, so this must be a writable array. dir_ is
        // set only once the directory exists.
        char pattern[] = "/tmp/qv2-definition-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // Cleared before the handler goes in, so that neither an earlier test's warnings nor those
        // from starting GTK count against this one.
        g_logged.clear();
        g_log_set_default_handler(&Remember, nullptr);
    }

    void TearDown() override
    {
        // The handler belongs to the whole process, not to the fixture, and would otherwise go on
        // collecting after the test.
        g_log_set_default_handler(&g_log_default_handler, nullptr);
        SetWindowDefinitionPath("");
        // gtest calls TearDown even when SetUp skipped or stopped early; dir_ is then still empty
        // and there is nothing to remove.
        if (!dir_.empty()) {
            std::system(("rm -rf " + dir_).c_str());
        }
    }

    /// The shipped definition with `from` replaced by `to` in every place.
    std::string Changed(const std::string& from, const std::string& to)
    {
        std::ifstream in(QV2_WINDOW_DEFINITION);
        std::stringstream text;
        text << in.rdbuf();
        std::string definition = text.str();
        // The search resumes behind the inserted text, so a `to` that contains `from` is not
        // matched again: with "a" to "aa" at 0 it goes on at 2. `from` must not be empty, as it
        // would match without end.
        for (std::string::size_type at = definition.find(from); at != std::string::npos;
             at = definition.find(from, at + to.size())) {
            definition.replace(at, from.size(), to);
        }
        const std::string path = dir_ + "/RefitGUI2.glade";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before a caller loads it.
        std::ofstream(path) << definition;
        return path;
    }

    std::string dir_;
};

TEST_F(Definition, HoldsEveryWidgetOfTheWindowUnderItsNameAndOfItsKind)
{
    Glib::RefPtr<Gnome::Glade::Xml> definition = Gnome::Glade::Xml::create(QV2_WINDOW_DEFINITION);
    WindowWidgets widgets;
    ASSERT_TRUE(widgets.TakeMainWindow(definition));
    widgets.TakeTheRest(definition);
    for (const Named& named : Widgets()) {
        SCOPED_TRACE(named.name);
        Gtk::Widget* widget = named.taken(widgets);
        ASSERT_NE(widget, nullptr);
        // Derived types pass too: a GtkCheckButton would do where a GtkButton is asked for.
        EXPECT_TRUE(g_type_is_a(G_OBJECT_TYPE(widget->gobj()), named.kind()))
            << G_OBJECT_TYPE_NAME(widget->gobj());
        // libglade names a widget after its id, so this catches a member filled from the wrong id,
        // which the type check misses among the many buttons.
        EXPECT_EQ(widget->get_name(), named.name);
    }
    EXPECT_EQ(g_logged, "");
    // Nothing is shown before the window has filled its list.
    EXPECT_FALSE(widgets.mainWindow->is_visible());
    // Both combo boxes come with their rows, the first column text.
    for (Gtk::ComboBoxEntry* box : {widgets.partsCombobox, widgets.mosCombobox}) {
        Glib::RefPtr<Gtk::TreeModel> model = box->get_model();
        ASSERT_TRUE(model);
        EXPECT_GE(model->children().size(), 2u);
        EXPECT_EQ(model->get_column_type(0), G_TYPE_STRING);
    }
    widgets.DeleteWindows();
}

TEST_F(Definition, AWidgetMissingOrOfAnotherKindIsLoggedAndLeftOut)
{
    // "urlButton" gone under another name, "actionLabel" a button.
    std::string path = Changed("id=\"urlButton\"", "id=\"renamedButton\"");
    // The second edit works on the file just written, since another call of Changed would start
    // from the shipped definition and lose the first.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string definition = text.str();
    const std::string label = "<widget class=\"GtkLabel\" id=\"actionLabel\">";
    // The tag must stand in the definition exactly like this: otherwise find gives npos and
    // replace throws std::out_of_range, failing the test. The closing tag names no class and needs
    // no edit.
    definition.replace(definition.find(label), label.size(),
                       "<widget class=\"GtkButton\" id=\"actionLabel\">");
    std::ofstream(path) << definition;

    Glib::RefPtr<Gnome::Glade::Xml> loaded = Gnome::Glade::Xml::create(path);
    WindowWidgets widgets;
    ASSERT_TRUE(widgets.TakeMainWindow(loaded));
    widgets.TakeTheRest(loaded);
    EXPECT_EQ(widgets.urlButton, nullptr);
    EXPECT_EQ(widgets.actionLabel, nullptr);
    for (const Named& named : Widgets()) {
        if (std::string(named.name) != "urlButton" && std::string(named.name) != "actionLabel") {
            EXPECT_NE(named.taken(widgets), nullptr) << named.name;
        }
    }
    // One id is absent and the other has the wrong type, yet both give the same message; exactly
    // two means that no other lookup failed.
    size_t failures = 0;
    for (std::string::size_type at =
             g_logged.find("Gnome::Glade::Xml::get_widget(): dynamic_cast<> failed.");
         at != std::string::npos;
         at = g_logged.find("Gnome::Glade::Xml::get_widget(): dynamic_cast<> failed.", at + 1)) {
        ++failures;
    }
    EXPECT_EQ(failures, 2u) << g_logged;
    widgets.DeleteWindows();
}

TEST_F(Definition, WithoutTheMainWindowTheWindowModeEndsWithMinusOneShowingNothing)
{
    // Only the id changes, so libglade still builds that window under its new name, and the loop
    // over toplevels below would notice it being shown.
    SetWindowDefinitionPath(Changed("id=\"mainWindow\"", "id=\"otherWindow\""));
    UpdaterWindow window;
    char name[] = "refitGuiLinux";
    char* argv[] = {name, nullptr};
    EXPECT_EQ(window.Run(1, argv), -1);
    EXPECT_NE(g_logged.find("Gnome::Glade::Xml::get_widget(): dynamic_cast<> failed."),
              std::string::npos)
        << g_logged;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item != nullptr; item = item->next) {
        EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(item->data)))
            << gtk_widget_get_name(GTK_WIDGET(item->data));
    }
    // Frees the list alone; the windows in it belong to GTK.
    g_list_free(windows);
}

TEST_F(Definition, TheIconIsA32By32PictureWithAlpha)
{
    // sizeof gives the data's length only while kWindowIconPixdata is declared as an array; for a
    // pointer it would be the pointer's size.
    Glib::RefPtr<Gdk::Pixbuf> icon =
        Gdk::Pixbuf::create_from_inline(sizeof kWindowIconPixdata, kWindowIconPixdata);
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->get_width(), 32);
    EXPECT_EQ(icon->get_height(), 32);
    EXPECT_TRUE(icon->get_has_alpha());
    // The installed picture is the same one.
    Glib::RefPtr<Gdk::Pixbuf> file = Gdk::Pixbuf::create_from_file(QV2_WINDOW_ICON);
    // Must hold before the memcmp, which reads the icon's byte count from both buffers. With four
    // bytes a pixel and no padding that is 32 x 4 = 128 a row, 4096 in all.
    ASSERT_EQ(file->get_rowstride() * file->get_height(),
              icon->get_rowstride() * icon->get_height());
    EXPECT_EQ(std::memcmp(file->get_pixels(), icon->get_pixels(),
                          static_cast<size_t>(icon->get_rowstride() * icon->get_height())),
              0);
}

}  // namespace
}  // namespace Quilvex2::Firmware
