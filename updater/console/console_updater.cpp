/*
 * Runs the update flow from the command line and stores the progress it reports.
 */
#include "updater/console/console_updater.h"

#include <cstdio>
#include <cstring>

namespace Quilvex2::Firmware {

void ConsoleUpdater::SetProgress(const char* action, int value, int overall, int step)
{
    progressAction_ = action != nullptr ? action : "";
    // The suffix goes at the very end of the text: "restart" becomes "restarting. Please
    // wait....".
    if (progressAction_.find("restart") != std::string::npos) {
        progressAction_ += "ing. Please wait....";
    }
    progressValue_ = value;
    progressOverall_ = overall;
    progressStep_ = step;
}

int RunConsole(int argc, char** argv)
{
    ConsoleUpdater updater;
    if (argc < 2) {
        std::fputs("Invalid arguments, please use ? for more help\n", stdout);
        std::fflush(stdout);
        return -1;
    }
    std::fputs(kCameraLinkHint, stdout);
    // Flushed so that the hint is out before the update starts, even into a pipe.
    std::fflush(stdout);
    return updater.RunUpdate(argc, argv);
}

}  // namespace Quilvex2::Firmware
