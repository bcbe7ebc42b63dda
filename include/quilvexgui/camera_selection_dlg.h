// The camera selection dialog: lists the cameras the buses carry (serial
// number, model, interface, address) and hands back the ones the user
// chooses. Its window appears on the process's display the first time it is
// shown; without a display it shows nothing and nothing is chosen. Use it on
// the thread that runs the window toolkit.
#pragma once

#include <memory>

#include "quilvex2/export.h"
#include "quilvex2/mrx_guid.h"

namespace Quilvex2 {

class QV2_API CameraSelectionDlg {
public:
    CameraSelectionDlg();
    ~CameraSelectionDlg();
    CameraSelectionDlg(const CameraSelectionDlg&) = delete;
    CameraSelectionDlg& operator=(const CameraSelectionDlg&) = delete;

    /// Shows the dialog and returns once the user has closed it.
    /// `*okSelected` becomes true when cameras were chosen and confirmed;
    /// their guids go to `guids`, at most `*count` of them (the room there
    /// on entry), and their number to `*count`. Any pointer may be null.
    void ShowModal(bool* okSelected, MRXGuid* guids, unsigned int* count);
    void SetTitle(const char* title);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Quilvex2
