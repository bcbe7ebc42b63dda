// The synchronisation engine behind CohortaLibrary::SyncManager: its record
// shared with the synchronisation thread, the thread body, the discovery of
// the buses to keep in step and the paired clock measurement. Exported for
// the library's C users; kept out of include/ because it carries the bus
// manager's and the camera's types.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "cohorta/mrx_cycle_time.h"
#include "core/common/private.h"
#include "quilvex2/camera.h"
#include "quilvex2/camera_info.h"
#include "quilvex2/error.h"
#include "quilvex2/export.h"
#include "quilvex2/mrx_guid.h"

namespace Quilvex2 {
class BusManager;
struct HostAdapterStats;
}  // namespace Quilvex2

/// Engine status.
enum MRXInternalSyncError : int {
    SYNC_INTERNAL_SYNCHRONISED = 0,
    SYNC_INTERNAL_CREATED = 1,
    SYNC_INTERNAL_STOPPED = 2,
    SYNC_INTERNAL_RUNNING = 3,
    SYNC_INTERNAL_NO_REFERENCE = 4,
    SYNC_INTERNAL_THREAD_FAILED = 5,
    SYNC_INTERNAL_ENUMERATION_FAILED = 6,
    SYNC_INTERNAL_TOO_FEW_BUSES = 7,
    SYNC_INTERNAL_UNUSED = 8,
    SYNC_INTERNAL_BUS_RESET = 9,
};

/// One bus to keep in step (or the timing-bus master's, bus number 0xFFFFFFFF).
struct QV2_API SYNC_INFO {
    unsigned int busNumber = 0;
    /// Latest offset (ticks) from this bus's clock to the reference clock.
    long long estimate = 0;
    /// Paired measurements, oldest first: this bus's time, then the reference's.
    std::list<std::vector<MRXCycleTime>> samples;
    /// A camera on this bus, connected while the thread runs; empty for the master's entry.
    std::shared_ptr<Quilvex2::Camera> camera;
    /// The master's device, or the bus's host adapter.
    Quilvex2::MRXGuid guid{};
};

constexpr unsigned int kTimingMasterBus = 0xFFFFFFFFu;
constexpr unsigned int kMaxBuses = 64;
constexpr unsigned int kMaxCameras = 64;

/// The engine's fixed waits, in milliseconds. Tests may shorten them; the
/// library always runs with the defaults.
struct SyncTiming {
    int referenceChoiceMs = 3000;  ///< between the two measurements that order two buses
    int settleMs = 50;             ///< after discovery, before priming
    int primingRetryMs = 100;      ///< after a failed priming measurement
    int fastPeriodMs = 50;         ///< passes before synchronisation
    int slowPeriodMs = 1000;       ///< passes once synchronised
    int jumpPeriodMs = 100;        ///< passes after a jump cleared the history
    int stopTries = 10;            ///< a stop or reset waits stopTries x stopTryMs for the thread
    int stopTryMs = 1000;
};

/// What one synchronisation thread shares with whoever stops it. Each thread
/// has its own, so that a stop request meant for one thread can never be
/// cleared for the next.
class SyncThreadControl {
public:
    explicit SyncThreadControl(const SyncTiming& threadTiming) : timing(threadTiming) {}

    /// The waits of this thread, fixed when it starts.
    const SyncTiming timing;

    void RequestStop();
    bool StopRequested() const { return stop_.load(); }
    /// Sleeps, returning early (false) when a stop is requested.
    bool SleepMs(int ms);
    /// The thread's status writes: none once a stop is requested, so that a
    /// thread told to leave can never overwrite what the stopping side wrote.
    void SetStatus(std::atomic<MRXInternalSyncError>* status, MRXInternalSyncError value);
    /// Called by the thread as its very last step.
    void MarkLeft();
    /// Waits up to `ms` for the thread to leave.
    bool WaitLeft(long long ms);

private:
    std::atomic<bool> stop_{false};
    // Guards left_; stop requests and the thread's leaving are signalled on changed_.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool left_ = false;
};

/// The record shared by the engine and its thread.
struct MRXSyncStruct {
    std::atomic<MRXInternalSyncError> status{SYNC_INTERNAL_CREATED};
    std::unique_ptr<Quilvex2::BusManager> busManager;
    /// Per IEEE 1394 bus number: 0 not in step, 1 reference, 2 corrected.
    std::array<std::atomic<int>, kMaxBuses> busStates{};
    SyncTiming timing;

    // Start, stop, reset and destruction, one at a time: they run on the
    // application's threads and on the bus manager's callback thread. Guards
    // control and thread.
    std::mutex lifecycleMutex;
    /// The running (or not yet finished) thread's control; null when no thread exists.
    std::shared_ptr<SyncThreadControl> control;
    std::thread thread;
};

class QV2_API MRXSyncObject {
public:
    MRXSyncObject();
    ~MRXSyncObject();
    MRXSyncObject(const MRXSyncObject&) = delete;
    MRXSyncObject& operator=(const MRXSyncObject&) = delete;

    void startSync();
    /// True when the thread left (or none ran); false when it did not leave in time.
    bool stopSync();
    /// The bus-reset callback; `data` is the engine's record.
    static void resetSync(void* data, unsigned int serialNumber);
    bool IsStarted() const;
    /// The engine status value.
    int isSynced() const;
    bool isTimingBusConnected() const;
    /// The state of a bus number below 64, else 3.
    int checkBusState(unsigned int busNumber) const;
    bool SetCrossPCSyncing(bool enable);
    bool QueryCorssPCSyncingSetting();
    double getTimeSinceSynced();
    static void resetTimeCounter();

    // Discovery.
    static bool findConnectedMaster(Quilvex2::BusManager* busManager,
                                    std::atomic<MRXInternalSyncError>* status,
                                    Quilvex2::MRXGuid& masterGuid);
    bool rescanMasterBus();
    static bool findNumberof1394Cameras(Quilvex2::BusManager* busManager, unsigned int* count,
                                        unsigned int* indices);
    static bool populateCameraInfoArray(unsigned int count, Quilvex2::BusManager* busManager,
                                        const unsigned int* indices, Quilvex2::CameraInfo* infos);
    static void createSyncVector(MRXSyncStruct* record, SyncThreadControl* control,
                                 std::vector<SYNC_INFO>* buses);
    static int findDeviceMaster(SyncThreadControl* control, std::vector<SYNC_INFO>* buses);
    static void emptySyncVector(std::vector<SYNC_INFO>* buses);

    // Measurement.
    static Quilvex2::Error getWindowsCycleTime(const SYNC_INFO& bus,
                                               Quilvex2::HostAdapterStats* stats,
                                               MRXCycleTime* time, Quilvex2::Error* error);
    static int getCycleTime(const SYNC_INFO& bus, Quilvex2::HostAdapterStats* stats,
                            MRXCycleTime* time, Quilvex2::Error* error);
    static bool determineTimeOffset(const SyncThreadControl* control, const SYNC_INFO& first,
                                    const SYNC_INFO& second, MRXCycleTime* firstTime,
                                    MRXCycleTime* secondTime);
    static void increasePriority(int* policy, int* priority);
    static void decreasePriority(int policy, int priority);
    static void increaseLinuxPriority(int* policy, int* priority);
    static void decreaseLinuxPriority(int policy, int priority);

    /// The thread body; `arg` is a heap-held std::shared_ptr<SyncThreadControl>
    /// together with the record (see the .cpp).
    static void* maintainSync(void* arg);

    /// Shortens the fixed waits (tests only); call before startSync.
    void setTiming(const SyncTiming& timing);
    MRXSyncStruct* record() { return record_.get(); }
    /// Synchronisation threads running in the process.
    static int runningThreads();
    /// Tests only: each thread calls `hook` after its work and before it
    /// counts itself out and reports having left (null: none), so that a test
    /// can hold a thread that was asked to stop.
    static void setBeforeLeavingHook(void (*hook)());

private:
    std::unique_ptr<MRXSyncStruct> record_;
    std::atomic<bool> started_{false};
    void* callbackHandle_ = nullptr;
};

/// A timing-bus master device was found by the latest discovery or re-check.
extern QV2_API std::atomic<bool> m_bSyncAcrossPCs;
/// m_prevTime holds the moment of the latest synchronisation.
extern QV2_API std::atomic<bool> m_bTimerStarted;
/// Local wall-clock time to the second, in microseconds since the epoch;
/// kNotADateTime before the first setting.
extern QV2_API std::atomic<int64_t> m_prevTime;
constexpr int64_t kNotADateTime = INT64_MAX - 1;
