// The camera dialogs for C callers: a selection dialog that lists the
// cameras and hands back the chosen ones, and a control dialog bound to the
// camera of a core context (quilvex2-c/context.h). The functions do nothing
// (or answer 0) for a null dialog context. Compiles as C99 and as C++.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "quilvex2-c/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/// The two dialogs, as an untyped handle the caller owns from
/// qv2CreateGUIContext to qv2DestroyGUIContext.
typedef void* qv2GuiContext;

/// 0; 1 when `context` is null (or no memory was left).
QV2_API int qv2CreateGUIContext(qv2GuiContext* context);
/// 0; 1 for a null context (nothing is freed then).
QV2_API int qv2DestroyGUIContext(qv2GuiContext context);
/// Binds the control dialog to the core context's camera, which stays the
/// caller's: disconnect the dialog (or destroy it) before destroying the
/// core context. Does nothing for a core context without a camera.
QV2_API void qv2GUIConnect(qv2GuiContext context, qv2Context cameraContext);
QV2_API void qv2GUIDisconnect(qv2GuiContext context);
/// The same as qv2GUIDisconnect, under the name it has always been
/// exported by.
QV2_API void qv2Disonnect(qv2GuiContext context);
/// Shows or hides the control dialog; the application's window-toolkit main
/// loop delivers its changes to the camera.
QV2_API void qv2Show(qv2GuiContext context);
QV2_API void qv2Hide(qv2GuiContext context);
QV2_API BOOL qv2IsVisible(qv2GuiContext context);
/// Shows the selection dialog until the user closes it: `*okSelected`
/// becomes true when cameras were chosen and confirmed, their guids go to
/// `guids` (at most `*count` of them, the room there) and their number to
/// `*count`.
QV2_API void qv2ShowModal(qv2GuiContext context, bool* okSelected, MRXGuid* guids, uint32_t* count);

#ifdef __cplusplus
}

/// The dialogs' window titles. Exported with their C++ names, which encode
/// the parameter types: only callers that declare them this way link them.
QV2_API void qv2SetCameraSelectionDialogTitle(void* context, const char* title);
QV2_API void qv2SetCameraControlDialogTitle(void* context, const char* title);
#endif
