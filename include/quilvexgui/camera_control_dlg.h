// The camera control dialog: a window bound to one connected camera that
// shows its properties with their current values and lets the user change
// them. The window appears on the process's display when shown; without a
// display nothing is shown. Use it on the thread that runs the window
// toolkit, whose main loop delivers the user's changes.
#pragma once

#include <memory>

#include "quilvex2/export.h"

namespace Quilvex2 {

class CameraBase;

class QV2_API CameraControlDlg {
public:
    CameraControlDlg();
    ~CameraControlDlg();
    CameraControlDlg(const CameraControlDlg&) = delete;
    CameraControlDlg& operator=(const CameraControlDlg&) = delete;

    /// Binds the dialog to `camera`, which must outlive the binding; false
    /// for a null camera (the binding is then released).
    bool Connect(CameraBase* camera);
    /// Releases the binding; false when there was none.
    bool Disconnect();
    void Show();
    void Hide();
    bool IsVisible() const;
    void SetTitle(const char* title);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Quilvex2
