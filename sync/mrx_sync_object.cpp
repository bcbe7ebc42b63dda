/*
 * Keeps the cameras of several IEEE 1394 buses in step with one reference bus from a background
 * thread. The thread lists the buses with the reference at index 0, samples each other bus's clock
 * against it, fits the drift over a sliding history and writes the correction to that bus's
 * cameras. Start, stop, bus reset and destruction serialise on the record's lifecycle mutex, and a
 * non-empty control in the record means that a thread still has to be joined. Each thread gets its
 * own SyncThreadControl, which carries the stop request, makes sleeps interruptible and discards
 * status writes once a stop is requested.
 */
#include "sync/mrx_sync_object.h"

#include <cstdio>
#include <ctime>
#include <system_error>

#include <pthread.h>
#include <sched.h>

#include "core/bus/hidden_functions.h"
#include "quilvex2/bus_manager.h"
#include "quilvex2/host_adapter_stats.h"
#include "quilvex2/internal.h"
#include "sync/least_squares.h"
#include "sync/sync_math.h"

using Quilvex2::BusManager;
using Quilvex2::Camera;
using Quilvex2::CameraInfo;
using Quilvex2::Error;
using Quilvex2::ErrorType;
using Quilvex2::HostAdapterStats;
using Quilvex2::InterfaceType;
using Quilvex2::MRXGuid;
using Quilvex2::TimeStamp;

// These three are shared by the whole process, not held per engine: constructing another
// MRXSyncObject clears both flags for the existing ones too.
std::atomic<bool> m_bSyncAcrossPCs{false};
std::atomic<bool> m_bTimerStarted{false};
std::atomic<int64_t> m_prevTime{kNotADateTime};

namespace {

constexpr unsigned short kCorrectionAddressHigh = 0xFFFF;
constexpr unsigned int kCorrectionAddressLow = 0xF0F01200;
constexpr unsigned int kCorrectionQuadlets = 4;
// Passes 0 to 10 gather samples without fitting; the first fit can come in pass 11.
constexpr int kPassesBeforeFit = 10;
// Compared for equality with the pass counter, so the switch to the slow period happens once for
// each climb from a start or a jump.
constexpr long long kPassSynchronised = 20;
constexpr int kReferenceChoiceTries = 100;
constexpr int kMeasurementAttempts = 10;

std::atomic<int> gRunningThreads{0};
std::atomic<void (*)()> gBeforeLeavingHook{nullptr};

/// What a new thread receives: the record and its own control.
struct ThreadStart {
    // A plain pointer: the record has to outlive the thread, which the destructor ensures by
    // joining before it frees anything.
    MRXSyncStruct* record;
    std::shared_ptr<SyncThreadControl> control;
};

// Wall-clock seconds shifted by the zone offset, then scaled: the unit is microseconds, but the
// resolution stays one second.
int64_t LocalSecondsAsMicroseconds()
{
    const time_t now = std::time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    return (static_cast<int64_t>(now) + local.tm_gmtoff) * 1000000;
}

// The cast is unchecked, so Function must be the type that belongs to index. The callers test the
// result for null before calling it.
template <typename Function> Function HiddenEntry(uint32_t index)
{
    return reinterpret_cast<Function>(
        Quilvex2::Internal::GetInternal(Quilvex2::HiddenFunctions::kKeyBase + index));
}

bool QueryAdapterStats(BusManager* busManager, unsigned int deviceIndex, MRXGuid* guid,
                       HostAdapterStats* stats)
{
    if (busManager->GetDeviceFromIndex(deviceIndex, guid) != ErrorType::Ok) {
        return false;
    }
    const auto query = HiddenEntry<Quilvex2::HiddenFunctions::GetHostAdapterStatsFunction>(
        Quilvex2::HiddenFunctions::kGetHostAdapterStatsIndex);
    *stats = HostAdapterStats{};
    return query != nullptr && query(guid, stats) == ErrorType::Ok;
}

// A failed type query counts as not being on IEEE 1394.
bool IsIeee1394(BusManager* busManager, MRXGuid* guid)
{
    InterfaceType type = InterfaceType::Unknown;
    return busManager->GetInterfaceTypeFromGuid(guid, &type) == ErrorType::Ok &&
           type == InterfaceType::Ieee1394;
}

// Kept apart because the callers skip a camera on another bus but give up the whole listing on a
// failure.
enum class CameraQuery { Found, OtherBus, Failed };

/// The information of the camera at `index` when it is on IEEE 1394, read
/// through a camera object connected only for the read.
CameraQuery Read1394CameraInfo(BusManager* busManager, unsigned int index, CameraInfo* info)
{
    MRXGuid guid;
    if (busManager->GetCameraFromIndex(index, &guid) != ErrorType::Ok) {
        return CameraQuery::Failed;
    }
    if (!IsIeee1394(busManager, &guid)) {
        return CameraQuery::OtherBus;
    }
    Camera camera;
    if (camera.Connect(&guid) != ErrorType::Ok || camera.GetCameraInfo(info) != ErrorType::Ok) {
        return CameraQuery::Failed;
    }
    camera.Disconnect();
    return CameraQuery::Found;
}

/// Connects a camera object to the camera at `index`, writes the block, disconnects.
bool WriteCorrectionBlock(BusManager* busManager, Camera* camera, unsigned int index,
                          const uint32_t* quadlets)
{
    MRXGuid guid;
    if (busManager->GetCameraFromIndex(index, &guid) != ErrorType::Ok ||
        camera->Connect(&guid) != ErrorType::Ok) {
        return false;
    }
    const bool written = camera->WriteRegisterBlock(kCorrectionAddressHigh, kCorrectionAddressLow,
                                                    quadlets, kCorrectionQuadlets) == ErrorType::Ok;
    // Done whether or not the write succeeded, because the same camera object is connected to
    // another camera next.
    camera->Disconnect();
    return written;
}

/// Creates a thread with its own control. The caller holds the lifecycle mutex.
bool StartThread(MRXSyncStruct* record)
{
    auto control = std::make_shared<SyncThreadControl>(record->timing);
    auto* start = new ThreadStart{record, control};
    try {
        // On success maintainSync owns start and deletes it. If the constructor throws, no thread
        // has taken it, so it is deleted here.
        record->thread = std::thread(&MRXSyncObject::maintainSync, start);
    } catch (const std::system_error&) {
        delete start;
        record->status = SYNC_INTERNAL_THREAD_FAILED;
        return false;
    }
    // Set only once the thread exists, so that a non-empty control implies a joinable thread. The
    // thread itself uses the control handed over in start and does not depend on this assignment.
    record->control = std::move(control);
    return true;
}

/// Asks the thread to leave and waits the stop time for it; true when no
/// thread is left running. The caller holds the lifecycle mutex.
bool WaitForThread(MRXSyncStruct* record)
{
    if (!record->control) {
        return true;
    }
    record->control->RequestStop();
    // Widened before multiplying, so that the product is not computed in int. For example, 50
    // tries of 100 ms give one wait of 5000 ms, which ends early when the thread leaves.
    const long long waitMs =
        static_cast<long long>(record->timing.stopTries) * record->timing.stopTryMs;
    // On a timeout both the control and the thread object stay in place, so a later call can ask
    // and wait again.
    if (!record->control->WaitLeft(waitMs)) {
        return false;
    }
    // The thread has already marked itself as left, so this is short. It is still needed, since
    // assigning to a joinable std::thread ends the process.
    record->thread.join();
    record->control.reset();
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Thread control

void SyncThreadControl::RequestStop()
{
    {
        // Taking the mutex means a sleeper cannot miss the request between testing stop_ and going
        // to sleep, and that a status write either finishes before this or is dropped.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
}

void SyncThreadControl::SetStatus(std::atomic<MRXInternalSyncError>* status,
                                  MRXInternalSyncError value)
{
    // Test and write share the mutex with RequestStop: once that has returned, this thread's
    // control can no longer overwrite a status set by the stopping side.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stop_) {
        *status = value;
    }
}

bool SyncThreadControl::SleepMs(int ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // True when the full time passed, false when a stop was requested. A request made before the
    // call ends it at once.
    return !changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_.load(); });
}

void SyncThreadControl::MarkLeft()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        left_ = true;
    }
    changed_.notify_all();
}

bool SyncThreadControl::WaitLeft(long long ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // A thread that left before this call is noticed immediately, because left_ stays set; a
    // control therefore serves one thread and is not reused.
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return left_; });
}

// ---------------------------------------------------------------------------
// Lifecycle

MRXSyncObject::MRXSyncObject() : record_(std::make_unique<MRXSyncStruct>())
{
    // A fresh engine starts with no synchronised time and no known timing master.
    m_bTimerStarted = false;
    m_bSyncAcrossPCs = false;
    record_->busManager = std::make_unique<BusManager>();
    void* handle = nullptr;
    // A refused registration is not reported: the engine works, but bus resets do not restart its
    // thread.
    if (record_->busManager->RegisterCallback(&MRXSyncObject::resetSync,
                                              Quilvex2::BusCallbackType::BusReset, record_.get(),
                                              &handle) == ErrorType::Ok) {
        callbackHandle_ = handle;
    }
}

MRXSyncObject::~MRXSyncObject()
{
    // First, so that no bus reset can start a thread any more; it waits for a
    // delivery in progress, which takes the lifecycle mutex, so not under it.
    if (callbackHandle_ != nullptr) {
        record_->busManager->UnregisterCallback(callbackHandle_);
    }
    {
        std::lock_guard<std::mutex> lock(record_->lifecycleMutex);
        if (!WaitForThread(record_.get())) {
            // The thread still uses the record and the bus manager: wait for
            // it to see its stop request instead of freeing them under it.
            record_->thread.join();
            record_->control.reset();
        }
    }
    // Released after the join, since the thread reads its clocks and writes its corrections
    // through the bus manager.
    record_->busManager.reset();
}

void MRXSyncObject::startSync()
{
    std::lock_guard<std::mutex> lock(record_->lifecycleMutex);
    if (record_->control) {
        // A thread exists (running, or ended and not yet stopped): assigning
        // a new one over it would end the process. It stays the only one.
        started_ = true;
        return;
    }
    // Cleared before the thread starts, so getTimeSinceSynced returns 0 until the new thread
    // reaches its synchronised pass.
    m_bTimerStarted = false;
    // A failed creation shows in the status. The control then stays empty, so another startSync
    // tries again.
    StartThread(record_.get());
    started_ = true;
}

bool MRXSyncObject::stopSync()
{
    std::lock_guard<std::mutex> lock(record_->lifecycleMutex);
    // With no thread to stop, the status is left as it is, for example at a failed thread
    // creation.
    if (!record_->control) {
        started_ = false;
        return true;
    }
    if (!WaitForThread(record_.get())) {
        // Still running: the engine stays started, so that no second thread
        // can be started next to it; a later Stop waits for it again.
        return false;
    }
    // Written after the thread has gone. It also tells resetSync that a later bus reset must not
    // start a thread again.
    record_->status = SYNC_INTERNAL_STOPPED;
    started_ = false;
    return true;
}

// Runs as the bus-reset callback with the record as data. It replaces the running thread by a new
// one, because the camera list and the clocks it sampled may no longer hold after a reset.
void MRXSyncObject::resetSync(void* data, unsigned int /*serialNumber*/)
{
    auto* record = static_cast<MRXSyncStruct*>(data);
    std::lock_guard<std::mutex> lock(record->lifecycleMutex);
    // A further reset is ignored until the restarted thread has set its running status, or a stop
    // or failed start has changed the status.
    if (record->status == SYNC_INTERNAL_BUS_RESET) {
        return;
    }
    m_bTimerStarted = false;
    if (record->status == SYNC_INTERNAL_STOPPED) {
        return;
    }
    // The stop request first: from then on the old thread writes no status.
    if (record->control) {
        record->control->RequestStop();
    }
    record->status = SYNC_INTERNAL_BUS_RESET;
    // No thread was running, so there is none to replace; only the status records the reset.
    if (!record->control) {
        return;
    }
    if (!WaitForThread(record)) {
        // No second thread next to one that has not left: the status stays 9
        // and the engine waits for a Stop.
        return;
    }
    if (!StartThread(record)) {
        std::printf("Failed to create thread...\n");
    }
}

bool MRXSyncObject::IsStarted() const
{
    return started_;
}

int MRXSyncObject::isSynced() const
{
    return record_->status;
}

bool MRXSyncObject::isTimingBusConnected() const
{
    return m_bSyncAcrossPCs;
}

// 0 is a bus not in use, 1 the reference, 2 a bus that follows it, and 3 a number outside the
// table.
int MRXSyncObject::checkBusState(unsigned int busNumber) const
{
    return busNumber < kMaxBuses ? record_->busStates[busNumber].load() : 3;
}

bool MRXSyncObject::SetCrossPCSyncing(bool /*enable*/)
{
    return true;
}

bool MRXSyncObject::QueryCorssPCSyncingSetting()
{
    return true;
}

// While the engine is not synchronised, each call moves the start time to now and returns 0.
// Afterwards the result is in whole seconds: 7000000 microseconds give 7.0.
double MRXSyncObject::getTimeSinceSynced()
{
    if (!m_bTimerStarted || record_->status != SYNC_INTERNAL_SYNCHRONISED) {
        resetTimeCounter();
        return 0.0;
    }
    const int64_t elapsedUs = LocalSecondsAsMicroseconds() - m_prevTime;
    return static_cast<double>(static_cast<int32_t>(elapsedUs / 1000000));
}

void MRXSyncObject::resetTimeCounter()
{
    m_prevTime = LocalSecondsAsMicroseconds();
}

// The mutex keeps the values from changing in the middle of a start or a stop wait. The stop wait
// reads them from the record each time.
void MRXSyncObject::setTiming(const SyncTiming& timing)
{
    std::lock_guard<std::mutex> lock(record_->lifecycleMutex);
    record_->timing = timing;
}

int MRXSyncObject::runningThreads()
{
    return gRunningThreads;
}

// The hook runs on the sync thread after its work but before it is marked as left, so a hook that
// blocks also holds up a stop.
void MRXSyncObject::setBeforeLeavingHook(void (*hook)())
{
    gBeforeLeavingHook = hook;
}

// ---------------------------------------------------------------------------
// Discovery

bool MRXSyncObject::findConnectedMaster(BusManager* busManager,
                                        std::atomic<MRXInternalSyncError>* status,
                                        MRXGuid& masterGuid)
{
    // False has two meanings, told apart by the status: untouched means no adapter has the node,
    // while an enumeration error means that the search broke off. The first adapter with the node
    // wins and later ones are not queried.
    unsigned int devices = 0;
    if (busManager->GetNumOfDevices(&devices) != ErrorType::Ok) {
        *status = SYNC_INTERNAL_ENUMERATION_FAILED;
        return false;
    }
    for (unsigned int i = 0; i < devices; ++i) {
        MRXGuid guid;
        HostAdapterStats stats;
        if (!QueryAdapterStats(busManager, i, &guid, &stats)) {
            *status = SYNC_INTERNAL_ENUMERATION_FAILED;
            return false;
        }
        if (stats.listedVendorNodePresent != 0) {
            masterGuid = guid;
            return true;
        }
    }
    return false;
}

bool MRXSyncObject::rescanMasterBus()
{
    if (!started_) {
        return false;
    }
    MRXGuid scratch;
    const bool found = findConnectedMaster(record_->busManager.get(), &record_->status, scratch);
    // The bus is rescanned only when the master has appeared or gone since the flag was last set;
    // with no change the call leaves the bus alone.
    if (found == m_bSyncAcrossPCs) {
        return true;
    }
    m_bSyncAcrossPCs = found;
    record_->busManager->RescanBus();
    return true;
}

// On entry count is the capacity of indices, on success the number filled in; a failure leaves it
// unchanged. With capacity 2 and IEEE 1394 cameras at 0, 2 and 5, indices holds 0 and 2 and count
// becomes 2.
bool MRXSyncObject::findNumberof1394Cameras(BusManager* busManager, unsigned int* count,
                                            unsigned int* indices)
{
    unsigned int cameras = 0;
    if (busManager == nullptr || busManager->GetNumOfCameras(&cameras) != ErrorType::Ok) {
        return false;
    }
    const unsigned int capacity = *count;
    unsigned int listed = 0;
    for (unsigned int i = 0; i < cameras; ++i) {
        CameraInfo info;
        const CameraQuery found = Read1394CameraInfo(busManager, i, &info);
        if (found == CameraQuery::Failed) {
            return false;
        }
        if (found == CameraQuery::Found && info.interfaceType == InterfaceType::Ieee1394 &&
            listed < capacity) {
            indices[listed++] = i;
        }
    }
    *count = listed;
    return true;
}

// Keeps infos[j] paired with indices[j]. A camera found on another bus type leaves its slot as it
// was instead of moving the later ones up.
bool MRXSyncObject::populateCameraInfoArray(unsigned int count, BusManager* busManager,
                                            const unsigned int* indices, CameraInfo* infos)
{
    for (unsigned int j = 0; j < count; ++j) {
        CameraInfo info;
        const CameraQuery found = Read1394CameraInfo(busManager, indices[j], &info);
        if (found == CameraQuery::Failed) {
            return false;
        }
        if (found == CameraQuery::Found) {
            infos[j] = info;
        }
    }
    return true;
}

// Releases the cameras but keeps the entries with their histories and bus numbers.
void MRXSyncObject::emptySyncVector(std::vector<SYNC_INFO>* buses)
{
    for (SYNC_INFO& bus : *buses) {
        bus.camera.reset();
    }
}

// Leaves either a list of at least two buses with the reference first, or an empty list with the
// reason in the status. A bus is represented by its first listed camera.
void MRXSyncObject::createSyncVector(MRXSyncStruct* record, SyncThreadControl* control,
                                     std::vector<SYNC_INFO>* buses)
{
    BusManager* busManager = record->busManager.get();
    // The cameras are released before the status is offered; if a stop is already requested, the
    // status write is dropped.
    auto fail = [&](MRXInternalSyncError status) {
        emptySyncVector(buses);
        buses->clear();
        control->SetStatus(&record->status, status);
    };
    SYNC_INFO entry;
    // The search writes to this local, not to the record, so that its error passes through
    // SetStatus and its stop check. The running value here means that no error occurred.
    std::atomic<MRXInternalSyncError> searchStatus{SYNC_INTERNAL_RUNNING};
    const bool master = findConnectedMaster(busManager, &searchStatus, entry.guid);
    if (searchStatus != SYNC_INTERNAL_RUNNING) {
        // A failed search is reported; the list is built on without a master.
        control->SetStatus(&record->status, searchStatus);
    }
    m_bSyncAcrossPCs = master;
    if (master) {
        entry.busNumber = kTimingMasterBus;
        // This entry has no camera, which makes getWindowsCycleTime read the adapter's clock
        // through the guid instead.
        buses->push_back(entry);
    }

    unsigned int count = kMaxCameras;
    unsigned int indices[kMaxCameras] = {};
    CameraInfo infos[kMaxCameras];
    if (!findNumberof1394Cameras(busManager, &count, indices) ||
        !populateCameraInfoArray(count, busManager, indices, infos)) {
        return fail(SYNC_INTERNAL_ENUMERATION_FAILED);
    }
    unsigned int devices = 0;
    if (busManager->GetNumOfDevices(&devices) != ErrorType::Ok) {
        return fail(SYNC_INTERNAL_ENUMERATION_FAILED);
    }
    for (unsigned int l = 0; l < count; ++l) {
        const unsigned int busNumber = infos[l].busNumber;
        bool known = false;
        for (const SYNC_INFO& bus : *buses) {
            // One entry per bus is enough, as its cameras share one cycle clock: bus numbers 0, 0,
            // 1 give two entries.
            known = known || bus.busNumber == busNumber;
        }
        if (known) {
            continue;
        }
        for (unsigned int d = 0; d < devices; ++d) {
            MRXGuid guid;
            HostAdapterStats stats;
            if (!QueryAdapterStats(busManager, d, &guid, &stats)) {
                return fail(SYNC_INTERNAL_ENUMERATION_FAILED);
            }
            if (stats.busNumber == busNumber) {
                entry.guid = guid;
                break;
            }
        }
        // Unlike the short connections used for listing, this one stays open with the entry,
        // because each clock read of the bus goes through it.
        auto camera = std::make_shared<Camera>();
        MRXGuid cameraGuid;
        if (busManager->GetCameraFromIndex(indices[l], &cameraGuid) != ErrorType::Ok ||
            camera->Connect(&cameraGuid) != ErrorType::Ok) {
            return fail(SYNC_INTERNAL_ENUMERATION_FAILED);
        }
        entry.camera = std::move(camera);
        entry.busNumber = busNumber;
        buses->push_back(entry);
    }
    entry.camera.reset();

    // A timing master counts as a bus here, so a master and one camera bus suffice.
    if (buses->size() < 2) {
        return fail(SYNC_INTERNAL_TOO_FEW_BUSES);
    }
    // The master was added first and so is already the reference; the choice and the neutral
    // writes below concern lists made of camera buses alone.
    if (master) {
        return;
    }
    // With three or more buses no comparison is made, and the first one listed stays the
    // reference.
    if (buses->size() == 2) {
        const int swap = findDeviceMaster(control, buses);
        if (swap < 0) {
            return fail(SYNC_INTERNAL_NO_REFERENCE);
        }
        if (swap == 1) {
            std::swap((*buses)[0], (*buses)[1]);
        }
    }
    // The reference bus's cameras carry no correction.
    const uint32_t neutral[kCorrectionQuadlets] = {};
    Camera camera;
    for (unsigned int l = 0; l < count; ++l) {
        if (infos[l].busNumber == (*buses)[0].busNumber &&
            !WriteCorrectionBlock(busManager, &camera, indices[l], neutral)) {
            return fail(SYNC_INTERNAL_ENUMERATION_FAILED);
        }
    }
}

// Returns 1 to swap the two buses, 0 to keep the order and -1 when no choice was possible, which
// includes a stop request during the wait.
int MRXSyncObject::findDeviceMaster(SyncThreadControl* control, std::vector<SYNC_INFO>* buses)
{
    if (buses->size() > 2) {
        return 0;
    }
    if (buses->size() < 2) {
        return -1;
    }
    const SYNC_INFO& first = (*buses)[0];
    const SYNC_INFO& second = (*buses)[1];
    // After a stop request determineTimeOffset returns false at once, so the remaining tries run
    // out without reading a clock.
    auto measure = [&](MRXCycleTime* t0, MRXCycleTime* t1) {
        for (int attempt = 0; attempt < kReferenceChoiceTries; ++attempt) {
            if (determineTimeOffset(control, first, second, t0, t1)) {
                return true;
            }
        }
        return false;
    };
    MRXCycleTime t0, t1, t0Later, t1Later;
    if (!measure(&t0, &t1) || !control->SleepMs(control->timing.referenceChoiceMs) ||
        !measure(&t0Later, &t1Later)) {
        return -1;
    }
    // The offset runs from the first bus to the second, so growth means that the second clock is
    // faster. Offsets of 100 and later 130 give +30 and the result 1: the faster bus becomes the
    // reference, and so does the second one on a tie.
    const long long before = MRXCycleTime::offsetBetween(t0, t1);
    const long long after = MRXCycleTime::offsetBetween(t0Later, t1Later);
    // The change the short way round: an offset that crosses the wrap while
    // the second bus gains still shows the gain.
    return Cohorta::SignedWrap(after - before) >= 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Measurement

Error MRXSyncObject::getWindowsCycleTime(const SYNC_INFO& bus, HostAdapterStats* /*stats*/,
                                         MRXCycleTime* time, Error* error)
{
    TimeStamp stamp{};
    if (bus.camera) {
        *error = bus.camera->GetCycleTime(&stamp);
    } else {
        const auto read = HiddenEntry<Quilvex2::HiddenFunctions::GetHostCycleTimeFunction>(
            Quilvex2::HiddenFunctions::kGetHostCycleTimeIndex);
        *error = read != nullptr ? read(&bus.guid, &stamp) : Error();
    }
    // On a failed read time keeps its old value, so callers must look at the error before using
    // it.
    if (*error == ErrorType::Ok) {
        *time = MRXCycleTime(stamp.cycleSeconds, stamp.cycleCount, stamp.cycleOffset);
    }
    return *error;
}

// The result is a failure code, 0 for success, the opposite sense of the bool methods around it.
int MRXSyncObject::getCycleTime(const SYNC_INFO& bus, HostAdapterStats* stats, MRXCycleTime* time,
                                Error* error)
{
    return getWindowsCycleTime(bus, stats, time, error) == ErrorType::Ok ? 0 : 1;
}

bool MRXSyncObject::determineTimeOffset(const SyncThreadControl* control, const SYNC_INFO& first,
                                        const SYNC_INFO& second, MRXCycleTime* firstTime,
                                        MRXCycleTime* secondTime)
{
    if (control->StopRequested()) {
        return false;
    }
    HostAdapterStats stats{};
    Error error;
    // A round whose spacing is rejected is repeated, up to ten times; a failed read or a stop
    // request ends the measurement straight away.
    for (int attempt = 0; attempt < kMeasurementAttempts; ++attempt) {
        int oldPolicy = 0;
        int oldPriority = 0;
        // Raised for the nine reads alone and put back before any result is examined, so that no
        // way out of the loop leaves the thread at the raised priority.
        increasePriority(&oldPolicy, &oldPriority);
        // Back to back: the acceptance rule judges the spacing of these reads.
        MRXCycleTime reads[9];
        bool failed = false;
        for (int r = 0; r < 9 && !failed; ++r) {
            // Even reads go to the first bus, odd ones to the second.
            failed = getCycleTime(r % 2 == 0 ? first : second, &stats, &reads[r], &error) != 0;
        }
        decreasePriority(oldPolicy, oldPriority);
        if (failed) {
            return false;
        }
        // The last five reads are judged: 4, 6 and 8 from the first bus enclose 5 and 7 from the
        // second.
        const Cohorta::PairedReads paired{reads[4], reads[5], reads[6], reads[7], reads[8]};
        if (Cohorta::AcceptPairedReads(paired, firstTime, secondTime)) {
            return true;
        }
        if (control->StopRequested()) {
            return false;
        }
    }
    return false;
}

void MRXSyncObject::increasePriority(int* policy, int* priority)
{
    increaseLinuxPriority(policy, priority);
}

void MRXSyncObject::decreasePriority(int policy, int priority)
{
    decreaseLinuxPriority(policy, priority);
}

void MRXSyncObject::increaseLinuxPriority(int* policy, int* priority)
{
    const int highest = sched_get_priority_max(SCHED_RR);
    if (highest == 0) {
        std::fprintf(stderr, "WARNING: Maximum priority is zero. Results may not be optimal.\n");
    }
    // The old policy and priority go back to the caller, which must hand them to decreasePriority
    // on the same thread, as both act on the calling thread.
    sched_param current{};
    pthread_getschedparam(pthread_self(), policy, &current);
    *priority = current.sched_priority;
    sched_param raised{};
    raised.sched_priority = highest;
    // Refused without the privilege: the reads then run at the old priority.
    pthread_setschedparam(pthread_self(), SCHED_RR, &raised);
}

void MRXSyncObject::decreaseLinuxPriority(int policy, int priority)
{
    sched_param old{};
    old.sched_priority = priority;
    pthread_setschedparam(pthread_self(), policy, &old);
}

// ---------------------------------------------------------------------------
// The thread

namespace {

/// The fit and the writes of the passes, with the thread's camera list.
class PassRunner {
public:
    // Keeps pointers to the arrays without copying them, so they must outlive the runner. Entry l
    // of indices and of infos must describe the same camera.
    PassRunner(BusManager* busManager, const unsigned int* indices, const CameraInfo* infos,
               unsigned int count)
        : busManager_(busManager), indices_(indices), infos_(infos), count_(count)
    {}

    /// Fits the bus's history and writes the correction to its cameras.
    void Correct(SYNC_INFO& bus)
    {
        Cohorta::FitRows rows;
        if (!Cohorta::BuildFitRows(bus.samples, &rows)) {
            return;  // fewer than ten samples: no correction until there are
        }
        // The oldest sample goes whether or not a correction results, so that
        // a clock that stays frozen cannot grow the history without end.
        Cohorta::Correction correction;
        // Without a usable fit the estimate stays as it was and nothing is written, so the cameras
        // keep their last correction.
        if (Fit(rows, bus.estimate, &correction)) {
            bus.estimate = correction.estimate;
            for (unsigned int l = 0; l < count_; ++l) {
                if (infos_[l].busNumber == bus.busNumber) {
                    // A camera that cannot be written is left for the next pass.
                    WriteCorrectionBlock(busManager_, &camera_, indices_[l], correction.quadlets);
                }
            }
        }
        // Each fitting pass adds one sample in measure and removes one here, so the history slides
        // forward at a constant length.
        bus.samples.pop_front();
    }

private:
    static bool Fit(Cohorta::FitRows& rows, long long previousEstimate,
                    Cohorta::Correction* correction)
    {
        double coefficients[Cohorta::kFitColumns] = {};
        // A nonzero code, for no memory or an all-zero row, means no correction in this pass.
        if (leastSquares(rows.design, rows.offsets, coefficients, Cohorta::kFitRows,
                         Cohorta::kFitColumns) != 0) {
            return false;
        }
        // The first column of the last row in row-major order: with ten rows of two columns this
        // is element 18.
        const double span = rows.design[(Cohorta::kFitRows - 1) * Cohorta::kFitColumns];
        // False for a frozen clock, which gives no rate.
        return Cohorta::ComputeCorrection(coefficients[0], coefficients[1], span, previousEstimate,
                                          rows.lastElapsedTicks, rows.newestBusTime, correction);
    }

    BusManager* busManager_;
    const unsigned int* indices_;
    const CameraInfo* infos_;
    unsigned int count_;
    Camera camera_;  // reused for every write, connected only around it
};

void RunSync(MRXSyncStruct* record, SyncThreadControl* control)
{
    const SyncTiming& timing = control->timing;
    // Cleared first, so that buses of an earlier run that are gone do not keep their state.
    for (auto& state : record->busStates) {
        state = 0;
    }
    control->SetStatus(&record->status, SYNC_INTERNAL_RUNNING);

    std::vector<SYNC_INFO> buses;
    MRXSyncObject::createSyncVector(record, control, &buses);
    for (size_t i = 0; i < buses.size(); ++i) {
        // Guards the table; a bus number beyond it is still synchronised but has no state to show.
        if (buses[i].busNumber < kMaxBuses) {
            record->busStates[buses[i].busNumber] = i == 0 ? 1 : 2;
        }
    }
    // createSyncVector has already reported why the list is empty, so no status is set here.
    if (buses.size() < 2) {
        MRXSyncObject::emptySyncVector(&buses);
        return;
    }
    BusManager* busManager = record->busManager.get();
    // Listed again because createSyncVector keeps its own arrays to itself; these stay alive for
    // the runner until the thread ends.
    unsigned int count = kMaxCameras;
    unsigned int indices[kMaxCameras] = {};
    CameraInfo infos[kMaxCameras];
    if (!MRXSyncObject::findNumberof1394Cameras(busManager, &count, indices) ||
        !MRXSyncObject::populateCameraInfoArray(count, busManager, indices, infos)) {
        control->SetStatus(&record->status, SYNC_INTERNAL_ENUMERATION_FAILED);
        MRXSyncObject::emptySyncVector(&buses);
        return;
    }
    if (!control->SleepMs(timing.settleMs)) {
        MRXSyncObject::emptySyncVector(&buses);
        return;
    }

    // Stays valid because the list is not resized from here on.
    const SYNC_INFO& reference = buses[0];
    auto measure = [&](SYNC_INFO& bus, Cohorta::Sample* sample) {
        MRXCycleTime referenceTime, busTime;
        // The reference is read as the first clock, but the sample stores the bus time first. A
        // failed measurement adds nothing to the history.
        if (!MRXSyncObject::determineTimeOffset(control, reference, bus, &referenceTime,
                                                &busTime)) {
            return false;
        }
        *sample = Cohorta::Sample{busTime, referenceTime};
        bus.samples.push_back(*sample);
        return true;
    };

    bool stopped = false;
    for (size_t q = 1; q < buses.size() && !stopped; ++q) {
        Cohorta::Sample sample;
        // Retries without a limit until the bus yields its first sample; a stop request is the
        // other way out, and then the passes below are skipped.
        while (!measure(buses[q], &sample)) {
            if (!control->SleepMs(timing.primingRetryMs)) {
                break;
            }
        }
        stopped = control->StopRequested();
    }

    PassRunner runner(busManager, indices, infos, count);
    // Incremented before use, so the first pass is number 0.
    long long pass = -1;
    int periodMs = timing.fastPeriodMs;
    while (!stopped && !control->StopRequested()) {
        if (++pass == kPassSynchronised) {
            control->SetStatus(&record->status, SYNC_INTERNAL_SYNCHRONISED);
            periodMs = timing.slowPeriodMs;
            // The start time is set before the flag, so a reader that sees the flag finds a fresh
            // time. Reaching this pass again after a jump keeps the first start time.
            if (!m_bTimerStarted) {
                MRXSyncObject::resetTimeCounter();
                m_bTimerStarted = true;
            }
        }
        for (size_t q = 1; q < buses.size(); ++q) {
            SYNC_INFO& bus = buses[q];
            Cohorta::Sample sample;
            if (!measure(bus, &sample)) {
                // Skips this bus for one pass; the others go on, and the pass number advances all
                // the same.
                continue;
            }
            if (pass <= kPassesBeforeFit) {
                // While gathering, the plain offset of the newest sample is the estimate, which
                // gives the first fit a previous value to work from.
                bus.estimate = Cohorta::SampleOffset(sample);
                continue;
            }
            // Compares the oldest sample with the newest; the history cannot be empty, as measure
            // has just appended to it.
            if (Cohorta::IsJump(bus.samples.front(), sample)) {
                // All histories go, not just this one, since each was taken against the same
                // reference clock. With the pass back at 0, the remaining buses of this round
                // gather again too, and passes 1 to 10 can refill ten samples before the next fit.
                for (SYNC_INFO& each : buses) {
                    each.samples.clear();
                }
                pass = 0;
                periodMs = timing.jumpPeriodMs;
                continue;
            }
            runner.Correct(bus);
        }
        // The result can be ignored, because the loop condition tests for a stop right after it.
        control->SleepMs(periodMs);
    }
    MRXSyncObject::emptySyncVector(&buses);
}

}  // namespace

void* MRXSyncObject::maintainSync(void* arg)
{
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
    // Its own share of the control, so that the control stays valid after start is released below.
    const std::shared_ptr<SyncThreadControl> control = start->control;
    ++gRunningThreads;
    RunSync(start->record, control.get());
    if (void (*hook)() = gBeforeLeavingHook.load()) {
        hook();
    }
    // Lowered before the thread is marked as left, so that a stop that has returned true no longer
    // finds this thread in the count.
    --gRunningThreads;
    start.reset();
    // Must come last: a waiting stop or destructor goes on from here, so nothing after it may
    // touch the record.
    control->MarkLeft();
    return nullptr;
}
