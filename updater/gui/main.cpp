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
    std::fputs(Quilvex2::Firmware::kCameraLinkHint, stdout);
    return window.RunUpdate(argc, argv);
}
