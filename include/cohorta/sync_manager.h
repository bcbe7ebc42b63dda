// Keeps the IEEE 1394 cycle clocks of the machine's buses in step, so that
// cameras on different buses share one time base.
#pragma once

#include <memory>

#include "quilvex2/export.h"

namespace CohortaLibrary {

/// Result of Start, Stop and RescanMasterTimingBus. Both enumerations have a
/// fixed type, so that every int is one of their values: the C interface's
/// tables translate the values they do not name as well.
enum MRXSyncError : int {
    SYNC_ERROR_OK = 0,
    SYNC_ERROR_FAILED = 1,
    SYNC_ERROR_START_REFUSED = 2,  ///< no engine, or already started
    SYNC_ERROR_STOP_REFUSED = 3,   ///< no engine, or not started
};

/// Answer of GetSyncStatus.
enum MRXSyncMessage : int {
    SYNC_MESSAGE_SYNCHRONISED = 0,
    SYNC_MESSAGE_NOT_STARTED = 1,
    SYNC_MESSAGE_STOPPED = 2,
    SYNC_MESSAGE_SYNCHRONISING = 3,
    SYNC_MESSAGE_NO_REFERENCE = 4,  ///< of two buses, no reference could be chosen
    SYNC_MESSAGE_THREAD_FAILED = 5,
    SYNC_MESSAGE_ENUMERATION_FAILED = 6,
    SYNC_MESSAGE_TOO_FEW_BUSES = 7,
    SYNC_MESSAGE_BUS_RESET = 8,
    SYNC_MESSAGE_NO_ENGINE = 9,
    SYNC_MESSAGE_UNKNOWN = 10,
};

class QV2_API SyncManager {
public:
    /// Makes the engine; no thread runs until Start.
    SyncManager();
    /// Stops the thread, then releases the engine.
    ~SyncManager();
    SyncManager(const SyncManager&) = delete;
    SyncManager& operator=(const SyncManager&) = delete;

    /// Starts the synchronisation thread.
    MRXSyncError Start();
    /// Stops the thread; 1 when it did not leave in time.
    MRXSyncError Stop();
    /// Checks again whether a timing-bus master is present; restarts when that changed.
    MRXSyncError RescanMasterTimingBus();
    MRXSyncMessage GetSyncStatus();
    /// Whole seconds since the clocks were last found in step; 0 while not in step.
    double GetTimeSinceSynced();
    /// Whether the latest discovery found a timing-bus master.
    bool IsTimingBusConnected();
    bool EnableCrossPCSynchronization();
    bool DisableCrossPCSynchronization();
    bool QueryCrossPCSynchronizationSetting();

private:
    struct Cell;
    std::unique_ptr<Cell> cell_;
};

}  // namespace CohortaLibrary
