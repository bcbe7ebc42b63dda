/*
 * Turns the public synchronisation calls into calls on the one engine held in the manager's cell,
 * and the engine's status into public result codes. Start and Stop first check whether the engine
 * is started, act, then read its status back to choose their answer. Without an engine, each call
 * returns a fixed refusal, failure, zero or false.
 */
#include "cohorta/sync_manager.h"

#include "sync/mrx_sync_object.h"

namespace CohortaLibrary {

struct SyncManager::Cell {
    std::unique_ptr<MRXSyncObject> engine;
};

SyncManager::SyncManager() : cell_(std::make_unique<Cell>())
{
    cell_->engine = std::make_unique<MRXSyncObject>();
}

SyncManager::~SyncManager()
{
    if (cell_->engine) {
        // The result is dropped because the engine is destroyed next, even if nothing was started
        // or the stop failed.
        Stop();
        cell_->engine.reset();
    }
}

MRXSyncError SyncManager::Start()
{
    MRXSyncObject* engine = cell_->engine.get();
    if (engine == nullptr || engine->IsStarted()) {
        return SYNC_ERROR_START_REFUSED;
    }
    engine->startSync();
    // Having too few buses is not reported here: the thread finds that out later, and it shows in
    // GetSyncStatus.
    return engine->isSynced() == SYNC_INTERNAL_THREAD_FAILED ? SYNC_ERROR_FAILED : SYNC_ERROR_OK;
}

MRXSyncError SyncManager::Stop()
{
    MRXSyncObject* engine = cell_->engine.get();
    if (engine == nullptr || !engine->IsStarted()) {
        return SYNC_ERROR_STOP_REFUSED;
    }
    const bool left = engine->stopSync();
    // A thread that left in time is not enough; the status must also read stopped.
    return left && engine->isSynced() == SYNC_INTERNAL_STOPPED ? SYNC_ERROR_OK : SYNC_ERROR_FAILED;
}

MRXSyncError SyncManager::RescanMasterTimingBus()
{
    MRXSyncObject* engine = cell_->engine.get();
    return engine != nullptr && engine->rescanMasterBus() ? SYNC_ERROR_OK : SYNC_ERROR_FAILED;
}

MRXSyncMessage SyncManager::GetSyncStatus()
{
    if (!cell_->engine) {
        return SYNC_MESSAGE_NO_ENGINE;
    }
    const int status = cell_->engine->isSynced();
    // Values 0 to 7 are passed on by number, so both enums must keep them equal; 8 ends up as
    // unknown.
    if (status >= SYNC_INTERNAL_SYNCHRONISED && status <= SYNC_INTERNAL_TOO_FEW_BUSES) {
        return static_cast<MRXSyncMessage>(status);
    }
    return status == SYNC_INTERNAL_BUS_RESET ? SYNC_MESSAGE_BUS_RESET : SYNC_MESSAGE_UNKNOWN;
}

double SyncManager::GetTimeSinceSynced()
{
    return cell_->engine ? cell_->engine->getTimeSinceSynced() : 0.0;
}

bool SyncManager::IsTimingBusConnected()
{
    return cell_->engine && cell_->engine->isTimingBusConnected();
}

bool SyncManager::EnableCrossPCSynchronization()
{
    return cell_->engine && cell_->engine->SetCrossPCSyncing(true);
}

bool SyncManager::DisableCrossPCSynchronization()
{
    return cell_->engine && cell_->engine->SetCrossPCSyncing(false);
}

bool SyncManager::QueryCrossPCSynchronizationSetting()
{
    return cell_->engine && cell_->engine->QueryCorssPCSyncingSetting();
}

}  // namespace CohortaLibrary
