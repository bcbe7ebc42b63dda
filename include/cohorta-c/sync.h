// Keeping the IEEE 1394 cycle clocks of the machine's buses in step, for C
// callers. The results are this interface's own codes, not the core C
// interface's. Compiles as C99 and as C++.
//
// Command codes (syncStart, syncStop, syncRescanMasterTimingBus):
//   0 done, 1 failed, 2 start refused (already started), 3 stop refused
//   (not started), 4 invalid context, 5 other.
// Status codes (syncGetStatus):
//   0 synchronised, 2 created and not started, 3 stopped, 4 synchronisation
//   thread starting, 5 no reference bus found, 6 the thread failed to start,
//   7 camera enumeration failed, 8 fewer than two buses, 9 handling a bus
//   reset, 10 no engine (also for a null context), 11 other.
#pragma once

#include "quilvex2-c/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/// A synchronisation manager, as an opaque handle the caller owns from
/// syncCreateContext to syncDestroyContext.
typedef struct _syncHandle* syncContext;

/// A new manager; no thread runs until syncStart. 4 for a null output.
QV2_API int syncCreateContext(syncContext* context);
/// Stops a started manager, then deletes it.
QV2_API int syncDestroyContext(syncContext context);
QV2_API int syncStart(syncContext context);
QV2_API int syncStop(syncContext context);
/// Checks again whether a timing-bus master is present; 1 before syncStart.
QV2_API int syncRescanMasterTimingBus(syncContext context);
QV2_API int syncGetStatus(syncContext context);
/// Whole seconds since the clocks were last found in step; 0 while not in step.
QV2_API double syncGetTimeSinceSynced(syncContext context);
QV2_API BOOL syncIsTimingBusConnected(syncContext context);
QV2_API BOOL syncEnableCrossPCSynchronization(syncContext context);
QV2_API BOOL syncDisableCrossPCSynchronization(syncContext context);
QV2_API BOOL syncQueryCrossPCSynchronizationSetting(syncContext context);

#ifdef __cplusplus
}
#endif
