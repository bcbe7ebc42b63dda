// The console updater's program object: the update flow without a window.
// Window mode ("-GUI") makes the flow silent here; ".cal" files are handed to
// the engine as packages; the progress it stores is shown nowhere.
#pragma once

#include <string>

#include "core/common/private.h"
#include "quilvex2/interface_type.h"
#include "updater/engine/update_flow.h"

namespace Quilvex2::Firmware {

class ConsoleUpdater final : public UpdaterBase {
public:
    static const char* GetInterfaceTypeName(InterfaceType type) { return InterfaceTypeName(type); }

    /// What the last SetProgress stored.
    const std::string& ProgressAction() const { return progressAction_; }

protected:
    void SetProgress(const char* action, int value, int overall, int step) override;

private:
    std::string progressAction_;
    int progressValue_ = 0;
    int progressOverall_ = 0;
    int progressStep_ = 0;
};

/// The program's entry: the exit status (-1 becomes 255 in the caller).
int RunConsole(int argc, char** argv);

}  // namespace Quilvex2::Firmware
