#include "dialogs/toolkit.h"

#include <gtk/gtk.h>
#include <gtkmm/main.h>

namespace Quilvex2::Dialogs {

bool ToolkitReady()
{
    if (Gtk::Main::instance() != nullptr) {
        return true;  // the application's own
    }
    // The application owns the process's locale.
    gtk_disable_setlocale();
    if (!gtk_init_check(nullptr, nullptr)) {
        return false;  // no display yet: asked again next time
    }
    // Lives as long as the process: the toolkit cannot be started twice.
    static Gtk::Main* const main =
        new Gtk::Main(static_cast<int*>(nullptr), static_cast<char***>(nullptr), false);
    return main != nullptr;
}

}  // namespace Quilvex2::Dialogs
