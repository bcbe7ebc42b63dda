// The window toolkit under the dialogs: started on first use, on the
// process's display.
#pragma once

#include "core/common/private.h"

namespace Quilvex2::Dialogs {

/// Whether the toolkit runs; the first call starts it (leaving the
/// process's locale alone) unless the application has. False when there is
/// no display to show windows on.
bool ToolkitReady();

}  // namespace Quilvex2::Dialogs
