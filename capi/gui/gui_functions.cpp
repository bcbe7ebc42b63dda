// The dialog C interface: a record of the two dialogs, and one forwarding
// call each. A record that lacks either dialog is left alone; nothing the
// dialogs might throw leaves a C function.
#include <memory>

#include "capi/common/context_record.h"
#include "quilvex2-c/gui.h"
#include "quilvexgui/camera_control_dlg.h"
#include "quilvexgui/camera_selection_dlg.h"

using namespace Quilvex2;

namespace {

/// What a qv2GuiContext points to, in this order.
struct GuiContext {
    CameraSelectionDlg* selection;
    CameraControlDlg* control;
};

/// The record when it holds both dialogs, else null.
GuiContext* Ready(void* context)
{
    auto* record = static_cast<GuiContext*>(context);
    if (record == nullptr || record->selection == nullptr || record->control == nullptr) {
        return nullptr;
    }
    return record;
}

/// Calls `call` with a ready record; nothing for one that is not.
template <typename Call> void WhenReady(void* context, Call call)
{
    if (GuiContext* record = Ready(context)) {
        try {
            call(*record);
        } catch (...) {
            // A dialog's failure ends the call, never the caller.
        }
    }
}

}  // namespace

extern "C" {

int qv2CreateGUIContext(qv2GuiContext* context)
{
    if (context == nullptr) {
        return 1;
    }
    std::unique_ptr<GuiContext> record;
    std::unique_ptr<CameraControlDlg> control;
    std::unique_ptr<CameraSelectionDlg> selection;
    try {
        record = std::make_unique<GuiContext>(GuiContext{nullptr, nullptr});
        control = std::make_unique<CameraControlDlg>();
        selection = std::make_unique<CameraSelectionDlg>();
    } catch (...) {
        return 1;
    }
    record->control = control.release();
    record->selection = selection.release();
    *context = record.release();
    return 0;
}

int qv2DestroyGUIContext(qv2GuiContext context)
{
    GuiContext* record = Ready(context);
    if (record == nullptr) {
        return 1;
    }
    try {
        delete record->control;
        record->control = nullptr;
        delete record->selection;
        record->selection = nullptr;
    } catch (...) {
        // The dialogs' windows are gone whatever the toolkit said.
    }
    delete record;
    return 0;
}

void qv2GUIConnect(qv2GuiContext context, qv2Context cameraContext)
{
    const CInterface::ContextRecord* core = CInterface::CompleteRecordOf(cameraContext);
    if (core == nullptr) {
        return;
    }
    WhenReady(context, [&](GuiContext& record) { record.control->Connect(core->camera); });
}

void qv2GUIDisconnect(qv2GuiContext context)
{
    WhenReady(context, [](GuiContext& record) { record.control->Disconnect(); });
}

void qv2Disonnect(qv2GuiContext context)
{
    qv2GUIDisconnect(context);
}

void qv2Show(qv2GuiContext context)
{
    WhenReady(context, [](GuiContext& record) { record.control->Show(); });
}

void qv2Hide(qv2GuiContext context)
{
    WhenReady(context, [](GuiContext& record) { record.control->Hide(); });
}

BOOL qv2IsVisible(qv2GuiContext context)
{
    BOOL visible = 0;
    WhenReady(context, [&](GuiContext& record) { visible = record.control->IsVisible() ? 1 : 0; });
    return visible;
}

void qv2ShowModal(qv2GuiContext context, bool* okSelected, MRXGuid* guids, uint32_t* count)
{
    WhenReady(context,
              [&](GuiContext& record) { record.selection->ShowModal(okSelected, guids, count); });
}

}  // extern "C"

void qv2SetCameraSelectionDialogTitle(void* context, const char* title)
{
    WhenReady(context, [&](GuiContext& record) { record.selection->SetTitle(title); });
}

void qv2SetCameraControlDialogTitle(void* context, const char* title)
{
    WhenReady(context, [&](GuiContext& record) { record.control->SetTitle(title); });
}
