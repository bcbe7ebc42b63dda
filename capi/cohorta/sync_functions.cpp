// The synchronisation C interface: a handle is the address of a heap cell
// that holds (and owns) one SyncManager.
#include "capi/cohorta/sync_translate.h"
#include "capi/common/new_or_null.h"
#include "cohorta-c/sync.h"
#include "cohorta/sync_manager.h"

using CohortaLibrary::SyncManager;

namespace {

/// The command code for a null context; also for a null output.
constexpr int kInvalidContext = 4;
/// The command code of a failure.
constexpr int kFailed = 1;
/// The status code without an engine.
constexpr int kNoEngine = 10;

struct SyncCell {
    SyncManager* manager;
};

SyncManager* ManagerOf(syncContext context)
{
    const auto* cell = reinterpret_cast<const SyncCell*>(context);
    return cell == nullptr ? nullptr : cell->manager;
}

/// Runs `operation` on the context's manager; `none` without one.
template <typename Result, typename Operation>
Result Call(syncContext context, Result none, Operation operation)
{
    SyncManager* manager = ManagerOf(context);
    return manager == nullptr ? none : operation(*manager);
}

}  // namespace

extern "C" {

int syncCreateContext(syncContext* context)
{
    if (context == nullptr) {
        return kInvalidContext;
    }
    auto* cell = Quilvex2::CInterface::NewOrNull<SyncCell>(SyncCell{nullptr});
    SyncManager* manager =
        cell == nullptr ? nullptr : Quilvex2::CInterface::NewOrNull<SyncManager>();
    if (manager == nullptr) {
        delete cell;
        return kFailed;
    }
    cell->manager = manager;
    *context = reinterpret_cast<syncContext>(cell);
    return 0;
}

int syncDestroyContext(syncContext context)
{
    auto* cell = reinterpret_cast<SyncCell*>(context);
    if (cell == nullptr) {
        return kInvalidContext;
    }
    // The manager's destructor stops a started engine first.
    delete cell->manager;
    cell->manager = nullptr;
    delete cell;
    return 0;
}

int syncStart(syncContext context)
{
    return Call(context, kInvalidContext, [](SyncManager& m) { return translate(m.Start()); });
}

int syncStop(syncContext context)
{
    return Call(context, kInvalidContext, [](SyncManager& m) { return translate(m.Stop()); });
}

int syncRescanMasterTimingBus(syncContext context)
{
    return Call(context, kInvalidContext,
                [](SyncManager& m) { return translate(m.RescanMasterTimingBus()); });
}

int syncGetStatus(syncContext context)
{
    return Call(context, kNoEngine, [](SyncManager& m) { return translate(m.GetSyncStatus()); });
}

double syncGetTimeSinceSynced(syncContext context)
{
    return Call(context, 0.0, [](SyncManager& m) { return m.GetTimeSinceSynced(); });
}

BOOL syncIsTimingBusConnected(syncContext context)
{
    return Call(context, 0, [](SyncManager& m) { return m.IsTimingBusConnected() ? 1 : 0; });
}

BOOL syncEnableCrossPCSynchronization(syncContext context)
{
    return Call(context, 0,
                [](SyncManager& m) { return m.EnableCrossPCSynchronization() ? 1 : 0; });
}

BOOL syncDisableCrossPCSynchronization(syncContext context)
{
    return Call(context, 0,
                [](SyncManager& m) { return m.DisableCrossPCSynchronization() ? 1 : 0; });
}

BOOL syncQueryCrossPCSynchronizationSetting(syncContext context)
{
    return Call(context, 0,
                [](SyncManager& m) { return m.QueryCrossPCSynchronizationSetting() ? 1 : 0; });
}

}  // extern "C"
