// refitGuiLinux: the firmware updater with a window. Without arguments it
// shows the window; with arguments it updates one camera from the command
// line, through the same update flow.
#include <cstdio>

#include "updater/gui/updater_window.h"

int main(int argc, char** argv)
{
    Quilvex2::Firmware::UpdaterWindow window;
    if (argc < 2) {
        return window.Run(argc, argv);
    }
    std::fputs("If Camera Link camera(s) is connected but not displayed, please try running "
               "refitGUI from the command line (./refitGuiLinux) with sudo.\nThank you.\n",
               stdout);
    return window.RunUpdate(argc, argv);
}
