// The synchronisation C interface's two code tables: a manager's result or
// status in, the C interface's own code out. Exported with these signatures.
#pragma once

#include "cohorta/sync_manager.h"
#include "core/common/private.h"
#include "quilvex2/export.h"

/// The command code of a Start, Stop or RescanMasterTimingBus result.
QV2_API int translate(CohortaLibrary::MRXSyncError error);
/// The status code of a GetSyncStatus answer.
QV2_API int translate(CohortaLibrary::MRXSyncMessage message);
