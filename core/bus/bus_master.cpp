#include "core/bus/bus_master.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <new>
#include <set>
#include <system_error>
#include <utility>

#include "core/bus/guid.h"
#include "core/error/internal_error.h"
#include "core/hal/adapters/gige_interface.h"
#include "core/hal/adapters/hardware_interface.h"
#include "core/hal/adapters/ieee1394_interface.h"
#include "core/hal/adapters/usb_interface.h"
#include "core/hal/gige/gige_layer.h"
#include "core/hal/ieee1394/ieee1394_layer.h"
#include "core/hal/usb/usb_layer.h"
#include "core/iidc/iidc_registers.h"
#include "core/image/bayer/bayer_to_color.h"
#include "core/image/image_converter.h"

namespace Quilvex2 {

namespace {

constexpr char kErrorSource[] = "BusMaster";

// A pointer-form lookup over its shared form, with the same checks and answers.
template <typename SharedLookup>
Error ThroughSharedForm(HardwareInterface** hwInterface, SharedLookup lookup)
{
    std::shared_ptr<HardwareInterface> found;
    const Error result = lookup(hwInterface != nullptr ? &found : nullptr);
    if (result == ErrorType::Ok) {
        *hwInterface = found.get();
    }
    return result;
}

// Records each layer is asked for at most.
constexpr uint64_t k1394CameraCapacity = 256;
constexpr uint32_t kUsbCameraCapacity = 128;
constexpr uint64_t kGigECameraCapacity = 128;
constexpr uint64_t k1394DeviceCapacity = 256;

// Buffer for each name GetConfigInfo returns.
constexpr unsigned kNameBufferBytes = 512;

// The GVCP register holding a GigE camera's current IPv4 address.
constexpr unsigned kGvcpCurrentIpAddress = 0x0024;

// The configuration-ROM quadlet that holds an IEEE 1394 camera's serial
// number, checked before a stream is re-enabled so that a node renumbered by
// a bus reset does not get another camera's stream started.
constexpr uint32_t kSerialNumberQuadlet = iidc::kConfigRomAddress + 0x10;
constexpr uint32_t kIsoEnableOn = 0x80000000;

// A camera's identity as GetConfigInfo gives it.
struct CameraIdentity {
    uint32_t serialNumber = 0;
    uint32_t commandBase = 0;
    std::string vendorName;
    std::string modelName;
};

bool ReadIdentity(HardwareInterface& hwInterface, CameraIdentity* identity)
{
    unsigned commandBase = 0, vendorId = 0, serialNumber = 0, unitSoftware = 0, unitSubSoftware = 0;
    char vendorName[kNameBufferBytes] = {};
    char modelName[kNameBufferBytes] = {};
    unsigned vendorNameSize = kNameBufferBytes;
    unsigned modelNameSize = kNameBufferBytes;
    if (hwInterface.GetConfigInfo(&commandBase, &vendorId, &serialNumber, &unitSoftware,
                                  &unitSubSoftware, vendorName, modelName, &vendorNameSize,
                                  &modelNameSize) != kHalSuccess) {
        return false;
    }
    // The names come from the camera: never trust them to be terminated.
    vendorName[kNameBufferBytes - 1] = '\0';
    modelName[kNameBufferBytes - 1] = '\0';
    identity->serialNumber = serialNumber;
    identity->commandBase = iidc::kRegisterSpaceBase + commandBase;
    identity->vendorName = vendorName;
    identity->modelName = modelName;
    return true;
}

// Wraps one layer record's interface in a handle, or closes the interface and
// answers null when its identity cannot be read: only that camera is missing
// from the pass, never the rest of its bus.
template <typename Extra>
BusMasterHandle* MakeCameraHandle(const std::shared_ptr<HardwareInterface>& hwInterface,
                                  Extra extraText)
{
    CameraIdentity identity;
    std::string extra;
    if (!extraText(&extra) || !ReadIdentity(*hwInterface, &identity)) {
        hwInterface->Close();
        return nullptr;
    }
    auto* handle = new BusMasterHandle;
    handle->serialNumber = identity.serialNumber;
    handle->commandBase = identity.commandBase;
    handle->hardwareInterface = hwInterface;
    handle->guid = HashIdentityText(identity.vendorName + "&" + identity.modelName + "&" +
                                    HexText(identity.serialNumber) + extra);
    return handle;
}

// Builds a handle per layer record (records beyond the capacity the layer
// was given are ignored) and appends it to `list`.
template <typename Record, typename MakeInterface, typename Extra>
void WrapRecords(const std::vector<Record>& records, uint64_t count, BusMaster::HandleList* list,
                 MakeInterface makeInterface, Extra extraText)
{
    count = std::min<uint64_t>(count, records.size());
    for (uint64_t i = 0; i < count; ++i) {
        if (records[i] == nullptr) {
            continue;
        }
        std::shared_ptr<HardwareInterface> hwInterface = makeInterface(records[i]);
        BusMasterHandle* handle = MakeCameraHandle(hwInterface, [&](std::string* text) {
            return extraText(*hwInterface, records[i], text);
        });
        if (handle != nullptr) {
            list->push_back(handle);
        }
    }
}

void CloseAndDelete(BusMasterHandle* handle)
{
    if (handle->hardwareInterface) {
        handle->hardwareInterface->Close();
    }
    delete handle;
}

void FreeAndDelete(BusMasterHandle* handle)
{
    if (handle->hardwareInterface) {
        handle->hardwareInterface->FreeHandle();
    }
    delete handle;
}

template <typename Record> bool NoExtraText(HardwareInterface&, Record, std::string*)
{
    return true;
}

// What a GigE camera adds to its identity text: its IPv4 address and whether it
// is reached without a control channel. False when the address cannot be read.
bool GigEExtraText(HardwareInterface& hwInterface, GigECameraInfo_t* record, std::string* text)
{
    auto* gige = dynamic_cast<GigEInterface*>(&hwInterface);
    const InterfaceType type = hwInterface.GetInterfaceType();
    uint32_t address = 0;
    uint32_t controlFlag = 0;
    HALError status = kHalSuccess;
    if (type == InterfaceType::GigE && gige != nullptr && !gige->IsInUpdaterMode()) {
        unsigned value = 0;
        status = gige->ReadGVCPRegister(kGvcpCurrentIpAddress, &value);
        address = value;
    } else {
        status = HAL_GigEGetIPAddress(record, &address);
        controlFlag = type != InterfaceType::GigE ? 1 : 0;
    }
    if (status != kHalSuccess) {
        return false;
    }
    *text = HexText(address) + HexText(controlFlag);
    return true;
}

// Runs `body` on a thread of its own, or on this one when no thread can be
// started, so that a refusal of the thread library costs time, not results.
template <typename Body> std::thread StartOrRun(Body body)
{
    try {
        return std::thread(body);
    } catch (const std::system_error&) {
        body();
        return std::thread();
    }
}

void JoinAll(std::vector<std::thread>& threads)
{
    for (std::thread& thread : threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

// Closes every handle of `list`, each on its own thread since a close may
// wait for a camera, and empties the list.
void ReleaseInParallel(BusMaster::HandleList& list)
{
    std::vector<std::thread> threads;
    threads.reserve(list.size());
    for (BusMasterHandle* handle : list) {
        threads.push_back(StartOrRun([handle] { CloseAndDelete(handle); }));
    }
    JoinAll(threads);
    list.clear();
}

// The number of handles in a list, with the checks both counts make.
Error CountOf(bool initialized, const BusMaster::HandleList& list, unsigned* count)
{
    if (!initialized) {
        return QV2_ERROR(ErrorType::NotInitialized, "Bus Manager Object not initialized.");
    }
    if (count == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid number of devices parameter.");
    }
    *count = static_cast<unsigned>(list.size());
    return InternalError(ErrorType::Ok);
}

// The checks of every lookup by index, in order: the output, the
// initialisation (then `clear` empties the output), the index.
template <typename Out, typename Clear>
Error CheckIndex(bool initialized, Out* out, const char* outMessage, unsigned index, size_t size,
                 Clear clear)
{
    if (out == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "%s", outMessage);
    }
    if (!initialized) {
        return QV2_ERROR(ErrorType::NotInitialized, "Object not initialized.");
    }
    clear();
    if (index >= size) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid index parameter (%u/%u).", index,
                         static_cast<unsigned>(size));
    }
    return InternalError(ErrorType::Ok);
}

}  // namespace

// ---------------------------------------------------------------------------
// Handles

namespace {

// Gives the old handle's IEEE 1394 interface the number `get` reads from the
// new one, when both are IEEE 1394 interfaces and the number changed (a bus
// reset renumbered the bus).
template <typename Get, typename Set>
void FollowRenumbering(const BusMasterHandle& fresh, const BusMasterHandle& old, Get get, Set set)
{
    auto* current = dynamic_cast<IEEE1394Interface*>(fresh.hardwareInterface.get());
    auto* previous = dynamic_cast<IEEE1394Interface*>(old.hardwareInterface.get());
    if (current == nullptr || previous == nullptr ||
        current->GetInterfaceType() != InterfaceType::Ieee1394 ||
        previous->GetInterfaceType() != InterfaceType::Ieee1394) {
        return;
    }
    unsigned short now = 0;
    unsigned short before = 0;
    if ((current->*get)(&now) == kHalSuccess && (previous->*get)(&before) == kHalSuccess &&
        now != before) {
        (previous->*set)(now);
    }
}

}  // namespace

void BusMasterHandle::UpdateNodeNumber(const BusMasterHandle& oldHandle) const
{
    FollowRenumbering(*this, oldHandle, &IEEE1394Interface::GetNodeNumber,
                      &IEEE1394Interface::SetNodeNumber);
}

void BusMasterHandle::UpdateBusNumber(const BusMasterHandle& oldHandle) const
{
    FollowRenumbering(*this, oldHandle, &IEEE1394Interface::GetBusNumber,
                      &IEEE1394Interface::SetBusNumber);
}

void BusMasterHandle::ReenableIsoStream() const
{
    HardwareInterface* hw = hardwareInterface.get();
    if (hw == nullptr || hw->GetInterfaceType() != InterfaceType::Ieee1394 || !hw->IsStreaming()) {
        return;
    }
    unsigned value = 0;
    if (hw->ReadQuadlet(kSerialNumberQuadlet, iidc::kRegisterSpaceHigh, &value) != kHalSuccess ||
        value != serialNumber) {
        return;
    }
    // The camera's own command base: cameras differ in where their command
    // registers lie.
    hw->WriteQuadlet(commandBase + iidc::kIsoEnable, iidc::kRegisterSpaceHigh, kIsoEnableOn, false);
}

// ---------------------------------------------------------------------------
// Callback registry

struct BusMaster::CallbackRegistry {
    struct Registration {
        BusEventCallback function;
        void* userData;
    };
    struct Delivery {
        std::shared_ptr<Registration> registration;
        uint32_t serialNumber;
    };

    std::vector<std::shared_ptr<Registration>>* ListOf(BusCallbackType type) QV2_REQUIRES(mutex)
    {
        switch (type) {
        case BusCallbackType::BusReset:
            return &reset;
        case BusCallbackType::Arrival:
            return &arrival;
        case BusCallbackType::Removal:
            return &removal;
        }
        return nullptr;
    }

    /// Waits until no callback runs on another thread.
    void WaitForRunningDelivery(UniqueLock& lock, const Registration* only) QV2_REQUIRES(mutex)
    {
        changed.wait(lock, [&]() QV2_REQUIRES(mutex) {
            return running == nullptr || (only != nullptr && running != only) ||
                   std::this_thread::get_id() == deliveryThreadId;
        });
    }

    /// Body of the delivery thread: one callback at a time, in the order the
    /// worker queued them, each only if its registration still exists. No
    /// lock is held while a callback runs, so it may register, unregister or
    /// drop the last user of the bus master.
    static void DeliveryLoop(std::shared_ptr<CallbackRegistry> self)
    {
        UniqueLock lock(self->mutex);
        while (true) {
            self->changed.wait(lock, [&]() QV2_REQUIRES(self->mutex) {
                return self->stopping || !self->queue.empty();
            });
            if (self->stopping) {
                return;
            }
            Delivery delivery = std::move(self->queue.front());
            self->queue.pop_front();
            if (self->live.count(delivery.registration.get()) == 0) {
                continue;
            }
            self->running = delivery.registration.get();
            lock.unlock();
            delivery.registration->function(delivery.registration->userData, delivery.serialNumber);
            lock.lock();
            self->running = nullptr;
            self->changed.notify_all();
        }
    }

    // Guards every member below; taken last of the bus master's locks.
    Mutex mutex;
    // Signalled when the queue grows, on stop and when a callback returns.
    std::condition_variable changed;
    // Every live registration by its handle (the registration's address).
    std::map<void*, std::shared_ptr<Registration>> live QV2_GUARDED_BY(mutex);
    // Registrations by kind, in registration order.
    std::vector<std::shared_ptr<Registration>> reset QV2_GUARDED_BY(mutex);
    std::vector<std::shared_ptr<Registration>> arrival QV2_GUARDED_BY(mutex);
    std::vector<std::shared_ptr<Registration>> removal QV2_GUARDED_BY(mutex);
    std::deque<Delivery> queue QV2_GUARDED_BY(mutex);
    // The callback being called, if any.
    const Registration* running QV2_GUARDED_BY(mutex) = nullptr;
    std::thread deliveryThread QV2_GUARDED_BY(mutex);
    std::thread::id deliveryThreadId QV2_GUARDED_BY(mutex);
    bool stopping QV2_GUARDED_BY(mutex) = false;
};

struct BusMaster::Registrations {
    void* ieee1394 = nullptr;
    usb_monitor_t* usb = nullptr;
    void* gige = nullptr;
};

// ---------------------------------------------------------------------------
// Object, singleton and start-up

BusMaster::BusMaster() : callbacks_(std::make_shared<CallbackRegistry>())
{
    // Kept alive while the bus master lives, so that images converted by
    // camera objects find it without building it again each time.
    Singleton<ImageConverter>::GetInstance();
    BayerToColorInit();
}

BusMaster::~BusMaster()
{
    BayerToColorDeinit();
    Singleton<ImageConverter>::ReleaseInstance();
    {
        LockGuard lock(stopMutex_);
        stopRequested_ = true;
    }
    Wake();
    // Always, whatever the worker's state: a worker left by an Initialize
    // that timed out is still starting and would otherwise run on after its
    // state is freed.
    if (workerThread_.joinable()) {
        workerThread_.join();
    }

    // No callback may run on into freed state: stop deliveries and wait for
    // one running elsewhere. When this runs inside a callback (it dropped the
    // last user), the delivery thread is left to end on its own: it holds the
    // registry it returns into.
    std::thread deliveryThread;
    {
        UniqueLock lock(callbacks_->mutex);
        callbacks_->stopping = true;
        callbacks_->queue.clear();
        callbacks_->arrival.clear();
        callbacks_->removal.clear();
        callbacks_->reset.clear();
        callbacks_->live.clear();
        callbacks_->changed.notify_all();
        callbacks_->WaitForRunningDelivery(lock, nullptr);
        deliveryThread = std::move(callbacks_->deliveryThread);
    }
    if (deliveryThread.joinable()) {
        if (deliveryThread.get_id() == std::this_thread::get_id()) {
            deliveryThread.detach();
        } else {
            deliveryThread.join();
        }
    }

    {
        LockGuard lock(generationMutex_);
        generationMap_.clear();
    }
    LockGuard lock(mainMutex_);
    ReleaseInParallel(cameraList_);
    ReleaseInParallel(newCameraList_);
    for (BusMasterHandle* handle : deviceList_) {
        FreeAndDelete(handle);
    }
    deviceList_.clear();
}

bool BusMaster::IsInitialized()
{
    LockGuard lock(stateMutex_);
    return initialized_;
}

void BusMaster::SetInitialized(bool initialized)
{
    LockGuard lock(stateMutex_);
    initialized_ = initialized;
}

bool BusMaster::IsStopRequested()
{
    LockGuard lock(stopMutex_);
    return stopRequested_;
}

uint64_t BusMaster::Wake()
{
    LockGuard lock(wakeUpMutex_);
    wakeRequested_ = true;
    wakeUpCondition_.notify_one();
    return ++wakeSerial_;
}

void BusMaster::RequestRescan()
{
    Wake();
}

void BusMaster::AnnounceIdle(uint64_t serial)
{
    LockGuard lock(idleMutex_);
    idleSerial_ = serial;
    idleCondition_.notify_all();
}

void BusMaster::RescanAndWait(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const uint64_t serial = Wake();
    UniqueLock lock(idleMutex_);
    idleCondition_.wait_until(lock, deadline,
                              [&]() QV2_REQUIRES(idleMutex_) { return idleSerial_ >= serial; });
}

Error BusMaster::Initialize(std::chrono::milliseconds timeout)
{
    LockGuard initializeLock(initializeMutex_);
    if (IsInitialized()) {
        return InternalError(ErrorType::Ok);
    }
    UniqueLock lock(initDoneMutex_);
    // A worker still starting (its Initialize timed out) is waited for
    // again; only one that ended is replaced.
    if (workerEnded_) {
        lock.unlock();
        if (workerThread_.joinable()) {
            workerThread_.join();
        }
        lock.lock();
        startupConfirmed_ = false;
        startupStatus_ = 0;
        workerEnded_ = false;
        try {
            workerThread_ = std::thread(&BusMaster::WorkerThread, this);
        } catch (const std::system_error& error) {
            workerEnded_ = true;
            return QV2_ERROR(ErrorType::LowLevelFailure,
                             "Could not create the internal thread. Error: 0x%x.",
                             static_cast<unsigned>(error.code().value()));
        }
    }
    if (!initDoneCondition_.wait_for(
            lock, timeout, [this]() QV2_REQUIRES(initDoneMutex_) { return startupConfirmed_; })) {
        return QV2_ERROR(ErrorType::InitFailed,
                         "Timed out waiting for confirmation of initialization.");
    }
    if (startupStatus_ != 0) {
        return QV2_ERROR(ErrorType::LowLevelFailure,
                         "Could not create the internal thread. Error: 0x%x.", startupStatus_);
    }
    return InternalError(ErrorType::Ok);
}

void BusMaster::ConfirmStartUp(uint32_t status)
{
    LockGuard lock(initDoneMutex_);
    startupConfirmed_ = true;
    startupStatus_ = status;
    // A failed worker ends right after this: marked ended together with its
    // answer, so that an Initialize that comes next starts a new one instead
    // of taking this answer again.
    workerEnded_ = status != 0;
    initDoneCondition_.notify_all();
}

bool BusMaster::StartUp(Registrations* registrations)
{
    HandleList cameras;
    HandleList devices;
    GetCameraList(&cameras);
    const bool listed = GetDeviceList(&devices) == ErrorType::Ok && !IsStopRequested();
    HandleList oldCameras;
    HandleList oldDevices;
    if (listed) {
        // Handles left by an earlier failed start are replaced.
        LockGuard lock(mainMutex_);
        oldCameras.swap(cameraList_);
        oldDevices.swap(deviceList_);
        cameraList_.swap(cameras);
        deviceList_.swap(devices);
    }
    ReleaseInParallel(cameras);
    ReleaseInParallel(oldCameras);
    for (BusMasterHandle* handle : devices) {
        FreeAndDelete(handle);
    }
    for (BusMasterHandle* handle : oldDevices) {
        FreeAndDelete(handle);
    }
    if (!listed) {
        SetInitialized(false);
        ConfirmStartUp(1);
        return false;
    }

    HALError status = HAL_1394RegisterBusEvents(&registrations->ieee1394, &OnBusEvent, this);
    int tried = 1;
    if (status == kHalSuccess) {
        status = HAL_UsbRegisterBusEvents(&registrations->usb, &OnBusEvent, this);
        tried = 2;
    }
    if (status == kHalSuccess) {
        status = HAL_GigERegisterBusEvents(&registrations->gige, &OnBusEvent, this);
        tried = 3;
    }
    if (status != kHalSuccess) {
        // Undo every registration tried, the failing one included, so a
        // failed start leaves no layer watching on the bus master's behalf.
        HAL_1394DeregisterBusEvents(registrations->ieee1394);
        if (tried >= 2) {
            HAL_UsbDeregisterBusEvents(registrations->usb);
        }
        if (tried >= 3) {
            HAL_GigEDeregisterBusEvents(registrations->gige);
        }
        SetInitialized(false);
        ConfirmStartUp(static_cast<uint32_t>(status));
        return false;
    }
    SetInitialized(true);
    ConfirmStartUp(0);
    return true;
}

void BusMaster::WorkerThread()
{
    Registrations registrations;
    if (StartUp(&registrations)) {
        uint64_t taken = 0;  // the latest wake-up a cycle has started for
        while (true) {
            // A bus reset counted since the last cycle starts one at once;
            // otherwise sleep until a wake-up, which stays set if it came
            // while a cycle ran.
            if (pendingBusResets_.exchange(0) == 0) {
                AnnounceIdle(taken);
                UniqueLock lock(wakeUpMutex_);
                wakeUpCondition_.wait(
                    lock, [this]() QV2_REQUIRES(wakeUpMutex_) { return wakeRequested_; });
                wakeRequested_ = false;
                taken = wakeSerial_;
            }
            if (IsStopRequested()) {
                break;
            }
            RunCycle();
            if (IsStopRequested()) {
                break;
            }
        }
        SetInitialized(false);
        {
            LockGuard lock(stateMutex_);
            HAL_1394DeregisterBusEvents(registrations.ieee1394);
            HAL_UsbDeregisterBusEvents(registrations.usb);
            HAL_GigEDeregisterBusEvents(registrations.gige);
        }
        LockGuard lock(initDoneMutex_);
        workerEnded_ = true;
    }
}

void BusMaster::RunCycle()
{
    HandleList arrived;
    HandleList removed;
    HandleList oldDevices;
    {
        LockGuard lock(mainMutex_);
        if (IsStopRequested()) {
            return;
        }
        GetCameraList(&newCameraList_);
        if (IsStopRequested()) {
            ReleaseInParallel(newCameraList_);
            return;
        }
        UpdateCameraList(cameraList_, newCameraList_, arrived, removed);
        if (!IsStopRequested()) {
            HandleList devices;
            GetDeviceList(&devices);
            oldDevices.swap(deviceList_);
            deviceList_.swap(devices);
        }
        if (!IsStopRequested()) {
            SignalCallbacks(BusCallbackType::BusReset, 0);
            for (BusMasterHandle* handle : removed) {
                IncrementGeneration(static_cast<int32_t>(handle->serialNumber));
                SignalCallbacks(BusCallbackType::Removal, handle->serialNumber);
            }
            for (BusMasterHandle* handle : arrived) {
                IncrementGeneration(static_cast<int32_t>(handle->serialNumber));
                SignalCallbacks(BusCallbackType::Arrival, handle->serialNumber);
            }
        }
        if (pendingBusError_.exchange(false)) {
            for (BusMasterHandle* handle : cameraList_) {
                handle->ReenableIsoStream();
            }
        }
    }
    // Closed after unlocking: a close stops the camera's stream through its
    // stop callback, which may wait for a stream thread that is itself
    // waiting in a bus query for mainMutex_.
    for (BusMasterHandle* handle : removed) {
        CloseAndDelete(handle);
    }
    for (BusMasterHandle* handle : oldDevices) {
        FreeAndDelete(handle);
    }
}

// ---------------------------------------------------------------------------
// Enumeration

Error BusMaster::Enumerate1394Cameras(HandleList* list)
{
    std::vector<IEEE1394CameraInfo_t*> records(k1394CameraCapacity, nullptr);
    uint64_t count = records.size();
    if (HAL_1394GetCameras(records.data(), &count) != kHalSuccess) {
        return InternalError(ErrorType::Ok);
    }
    WrapRecords(
        records, count, list,
        [](IEEE1394CameraInfo_t* record) { return std::make_shared<IEEE1394Interface>(record); },
        NoExtraText<IEEE1394CameraInfo_t*>);
    return InternalError(ErrorType::Ok);
}

Error BusMaster::EnumerateUsbCameras(HandleList* list)
{
    std::vector<HALUsbDevice> records(kUsbCameraCapacity, nullptr);
    uint32_t count = kUsbCameraCapacity;
    if (HAL_UsbGetCameras(records.data(), &count) != kHalSuccess) {
        return InternalError(ErrorType::Ok);
    }
    WrapRecords(
        records, count, list,
        [](HALUsbDevice record) { return std::make_shared<UsbInterface>(record); },
        NoExtraText<HALUsbDevice>);
    return InternalError(ErrorType::Ok);
}

Error BusMaster::EnumerateGigECameras(HandleList* list)
{
    std::vector<GigECameraInfo_t*> records(kGigECameraCapacity, nullptr);
    uint64_t count = records.size();
    if (HAL_GigEGetCameras(records.data(), &count) != kHalSuccess) {
        return InternalError(ErrorType::Ok);
    }
    WrapRecords(
        records, count, list,
        [](GigECameraInfo_t* record) { return std::make_shared<GigEInterface>(record); },
        GigEExtraText);
    return InternalError(ErrorType::Ok);
}

Error BusMaster::GetCameraList(HandleList* list)
{
    LockGuard lock(enumerationMutex_);
    HandleList lists[3];
    Error (*const enumerate[3])(HandleList*) = {&Enumerate1394Cameras, &EnumerateUsbCameras,
                                                &EnumerateGigECameras};
    // In parallel: a pass takes as long as the slowest bus, not their sum.
    std::vector<std::thread> threads;
    for (int bus = 0; bus < 3; ++bus) {
        HandleList* busList = &lists[bus];
        auto function = enumerate[bus];
        threads.push_back(StartOrRun([function, busList] {
            // Out of memory on one bus leaves that bus short in this pass,
            // as any other failure of its enumeration does.
            try {
                function(busList);
            } catch (const std::bad_alloc&) {
            }
        }));
    }
    JoinAll(threads);
    for (const HandleList& busList : lists) {
        list->insert(list->end(), busList.begin(), busList.end());
    }
    return InternalError(ErrorType::Ok);
}

Error BusMaster::GetDeviceList(HandleList* list)
{
    std::vector<IEEE1394CameraInfo_t*> records(k1394DeviceCapacity, nullptr);
    uint64_t count = records.size();
    const HALError status = HAL_1394GetDevices(records.data(), &count);
    if (status != kHalSuccess) {
        return QV2_ERROR(ErrorType::LowLevelFailure, "Could not get 1394 devices. Error: 0x%x.",
                         static_cast<unsigned>(status));
    }
    count = std::min<uint64_t>(count, records.size());
    for (uint64_t index = 0; index < count; ++index) {
        if (records[index] == nullptr) {
            continue;
        }
        auto hwInterface = std::make_shared<IEEE1394Interface>(records[index]);
        uint64_t a = 0, busNumber = 0, c = 0;
        if (hwInterface->GetBusInfo(&a, &busNumber, &c) != kHalSuccess) {
            hwInterface->FreeHandle();
            continue;
        }
        auto* handle = new BusMasterHandle;
        handle->hardwareInterface = hwInterface;
        GenerateGuid(static_cast<uint32_t>(hwInterface->GetInterfaceType()),
                     static_cast<uint32_t>(busNumber), static_cast<uint32_t>(a),
                     static_cast<uint32_t>(index + static_cast<uint32_t>(c)), &handle->guid);
        list->push_back(handle);
    }
    return InternalError(ErrorType::Ok);
}

// ---------------------------------------------------------------------------
// Identities

Error BusMaster::GenerateGuid(const char* first, const char* second, uint32_t number, MRXGuid* guid)
{
    *guid = HashIdentityText(std::string(first != nullptr ? first : "") + "&" +
                             (second != nullptr ? second : "") + "&" + HexText(number));
    return InternalError(ErrorType::Ok);
}

Error BusMaster::GenerateGuid(uint32_t a, uint32_t b, uint32_t c, uint32_t d, MRXGuid* guid)
{
    *guid = HashIdentityText(HexText(a) + HexText(b) + HexText(c) + HexText(d));
    return InternalError(ErrorType::Ok);
}

// ---------------------------------------------------------------------------
// Registry

Error BusMaster::UpdateCameraList(HandleList& current, HandleList& newList, HandleList& arrived,
                                  HandleList& removed)
{
    for (BusMasterHandle* old : current) {
        auto found =
            std::find_if(newList.begin(), newList.end(),
                         [old](const BusMasterHandle* candidate) { return *candidate == *old; });
        if (found == newList.end()) {
            removed.push_back(old);
            continue;
        }
        BusMasterHandle* fresh = *found;
        fresh->UpdateNodeNumber(*old);
        fresh->UpdateBusNumber(*old);
        old->ReenableIsoStream();
        newList.erase(found);
        // The kept handle's interface lives on in camera objects; the
        // duplicate opened by this pass is closed.
        CloseAndDelete(fresh);
    }
    current.erase(std::remove_if(current.begin(), current.end(),
                                 [&](const BusMasterHandle* handle) {
                                     return std::find(removed.begin(), removed.end(), handle) !=
                                            removed.end();
                                 }),
                  current.end());
    arrived.insert(arrived.end(), newList.begin(), newList.end());
    current.insert(current.end(), newList.begin(), newList.end());
    newList.clear();
    return InternalError(ErrorType::Ok);
}

uint32_t BusMaster::GetGeneration(int32_t serialNumber)
{
    LockGuard lock(generationMutex_);
    return generationMap_[serialNumber];
}

void BusMaster::IncrementGeneration(int32_t serialNumber)
{
    LockGuard lock(generationMutex_);
    ++generationMap_[serialNumber];
}

Error BusMaster::GetNumOfCameras(unsigned* count)
{
    LockGuard lock(mainMutex_);
    return CountOf(IsInitialized(), cameraList_, count);
}

Error BusMaster::GetCameraFromIndex(unsigned index, MRXGuid* guid)
{
    LockGuard lock(mainMutex_);
    const Error checked = CheckIndex(IsInitialized(), guid, "Invalid guid parameter.", index,
                                     cameraList_.size(), [guid] { *guid = MRXGuid(); });
    if (checked != ErrorType::Ok) {
        return checked;
    }
    *guid = cameraList_[index]->guid;
    return checked;
}

Error BusMaster::GetCameraFromSerialNumber(unsigned serialNumber, MRXGuid* guid)
{
    LockGuard lock(mainMutex_);
    if (guid == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid guid parameter.");
    }
    if (!IsInitialized()) {
        return QV2_ERROR(ErrorType::NotInitialized, "Object not initialized.");
    }
    *guid = MRXGuid();
    for (const BusMasterHandle* handle : cameraList_) {
        if (handle->serialNumber == serialNumber) {
            *guid = handle->guid;
            return InternalError(ErrorType::Ok);
        }
    }
    return QV2_ERROR(ErrorType::Failed, "Camera with specified serial number was not found.");
}

Error BusMaster::GetCameraSerialNumberFromIndex(unsigned index, unsigned* serialNumber)
{
    LockGuard lock(mainMutex_);
    const Error checked =
        CheckIndex(IsInitialized(), serialNumber, "Invalid serial number parameter.", index,
                   cameraList_.size(), [] {});
    if (checked != ErrorType::Ok) {
        return checked;
    }
    *serialNumber = cameraList_[index]->serialNumber;
    return checked;
}

Error BusMaster::GetCameraFromIPAddress(IPAddress address, MRXGuid* guid)
{
    LockGuard lock(mainMutex_);
    if (guid == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid MRXGuid.");
    }
    *guid = MRXGuid();
    const uint32_t wanted = (uint32_t{address.octets[0]} << 24) |
                            (uint32_t{address.octets[1]} << 16) |
                            (uint32_t{address.octets[2]} << 8) | uint32_t{address.octets[3]};
    for (const BusMasterHandle* handle : cameraList_) {
        auto* gige = dynamic_cast<GigEInterface*>(handle->hardwareInterface.get());
        if (gige == nullptr || gige->GetInterfaceType() != InterfaceType::GigE) {
            continue;
        }
        unsigned value = 0;
        if (gige->ReadGVCPRegister(kGvcpCurrentIpAddress, &value) == kHalSuccess &&
            value == wanted) {
            *guid = handle->guid;
            return InternalError(ErrorType::Ok);
        }
    }
    return QV2_ERROR(ErrorType::NotFound, "Device with matching MRXGuid was not found.");
}

Error BusMaster::GetNumOfDevices(unsigned* count)
{
    LockGuard lock(mainMutex_);
    return CountOf(IsInitialized(), deviceList_, count);
}

Error BusMaster::GetDeviceFromIndex(unsigned index, MRXGuid* guid)
{
    LockGuard lock(mainMutex_);
    // Unlike the camera lookup, the output is left as it was on failure.
    const Error checked = CheckIndex(IsInitialized(), guid, "Invalid guid parameter.", index,
                                     deviceList_.size(), [] {});
    if (checked != ErrorType::Ok) {
        return checked;
    }
    *guid = deviceList_[index]->guid;
    return checked;
}

Error BusMaster::GetHwInterfaceFromSerialNumber(int32_t serialNumber,
                                                std::shared_ptr<HardwareInterface>* hwInterface)
{
    LockGuard lock(mainMutex_);
    if (!IsInitialized()) {
        return QV2_ERROR(ErrorType::NotInitialized, "Object not initialized.");
    }
    if (hwInterface == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid interface address.");
    }
    for (const BusMasterHandle* handle : cameraList_) {
        if (handle->serialNumber == static_cast<uint32_t>(serialNumber)) {
            *hwInterface = handle->hardwareInterface;
            return InternalError(ErrorType::Ok);
        }
    }
    return QV2_ERROR(ErrorType::NotFound, "Camera not found with specified serial number.");
}

Error BusMaster::GetHwInterfaceFromSerialNumber(int32_t serialNumber,
                                                HardwareInterface** hwInterface)
{
    return ThroughSharedForm(hwInterface, [&](std::shared_ptr<HardwareInterface>* found) {
        return GetHwInterfaceFromSerialNumber(serialNumber, found);
    });
}

std::shared_ptr<HardwareInterface> BusMaster::GetHwInterfaceFromGuid(const MRXGuid& guid)
{
    LockGuard lock(mainMutex_);
    if (!IsInitialized()) {
        return nullptr;
    }
    for (const HandleList* list : {&cameraList_, &deviceList_}) {
        for (const BusMasterHandle* handle : *list) {
            if (handle->guid == guid) {
                return handle->hardwareInterface;
            }
        }
    }
    return nullptr;
}

Error BusMaster::GetHwInterfaceFromGuid(const MRXGuid& guid,
                                        std::shared_ptr<HardwareInterface>* hwInterface)
{
    if (hwInterface == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid interface address.");
    }
    std::shared_ptr<HardwareInterface> found = GetHwInterfaceFromGuid(guid);
    if (!found) {
        return QV2_ERROR(ErrorType::NotFound, "Camera not found with specified guid.");
    }
    *hwInterface = std::move(found);
    return InternalError(ErrorType::Ok);
}

Error BusMaster::GetHwInterfaceFromGuid(const MRXGuid& guid, HardwareInterface** hwInterface)
{
    return ThroughSharedForm(hwInterface, [&](std::shared_ptr<HardwareInterface>* found) {
        return GetHwInterfaceFromGuid(guid, found);
    });
}

Error BusMaster::GetInterfaceTypeFromGuid(const MRXGuid& guid, InterfaceType* type)
{
    if (type == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid interface type address.");
    }
    *type = InterfaceType::Unknown;
    std::shared_ptr<HardwareInterface> found = GetHwInterfaceFromGuid(guid);
    if (!found) {
        return QV2_ERROR(ErrorType::NotFound, "Device with matching MRXGuid was not found.");
    }
    *type = found->GetInterfaceType();
    return InternalError(ErrorType::Ok);
}

// ---------------------------------------------------------------------------
// Bus events and callbacks

void BusMaster::OnBusEvent(int eventType, void* context, unsigned bus, int deviceId1, int deviceId2)
{
    auto* self = static_cast<BusMaster*>(context);
    if (self == nullptr) {
        return;
    }
    std::shared_ptr<HardwareInterface> hwInterface;
    if (deviceId1 != 0 || deviceId2 != 0) {
        const uint32_t interfaceCode = bus == kHalBus1394   ? 0
                                       : bus == kHalBusUsb  ? 1
                                       : bus == kHalBusGigE ? 3
                                                            : 4;
        MRXGuid guid;
        GenerateGuid(interfaceCode, static_cast<uint32_t>(deviceId1),
                     static_cast<uint32_t>(deviceId2), 0xFFFFFFFF, &guid);
        hwInterface = self->GetHwInterfaceFromGuid(guid);
    }
    switch (eventType) {
    case kHalBusReset:
        self->pendingBusResets_.fetch_add(1);
        self->Wake();
        break;
    case kHalBusError: {
        // Never wait for mainMutex_ on a layer's thread: the worker may be
        // waiting for that layer. A busy lock hands the work to the worker.
        if (self->mainMutex_.try_lock()) {
            LockGuard lock(self->mainMutex_, std::adopt_lock);
            for (const BusMasterHandle* handle : self->cameraList_) {
                handle->ReenableIsoStream();
            }
        } else {
            self->pendingBusError_.store(true);
        }
        break;
    }
    default:
        break;
    }
    if (hwInterface && eventType >= kHalBusReset && eventType <= kHalBusError) {
        hwInterface->CountBusEvent(static_cast<HALBusEventType>(eventType));
    }
}

Error BusMaster::RegisterCallback(BusEventCallback callback, BusCallbackType type, void* userData,
                                  void** handle)
{
    if (handle == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid callback handle address.");
    }
    if (!IsInitialized()) {
        return QV2_ERROR(ErrorType::NotInitialized, "Object not initialized.");
    }
    LockGuard lock(callbacks_->mutex);
    auto* list = callbacks_->ListOf(type);
    if (list == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid callback type.");
    }
    auto registration = std::make_shared<CallbackRegistry::Registration>(
        CallbackRegistry::Registration{callback, userData});
    list->push_back(registration);
    callbacks_->live.emplace(registration.get(), registration);
    *handle = registration.get();
    return InternalError(ErrorType::Ok);
}

Error BusMaster::UnregisterCallback(void* handle)
{
    if (!IsInitialized()) {
        return QV2_ERROR(ErrorType::NotInitialized, "Object not initialized.");
    }
    UniqueLock lock(callbacks_->mutex);
    auto found = callbacks_->live.find(handle);
    if (handle == nullptr || found == callbacks_->live.end()) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid callback handle.");
    }
    const CallbackRegistry::Registration* registration = found->second.get();
    for (auto* list : {&callbacks_->reset, &callbacks_->arrival, &callbacks_->removal}) {
        list->erase(std::remove(list->begin(), list->end(), found->second), list->end());
    }
    callbacks_->live.erase(found);
    // Once this returns the callback neither runs nor starts again, unless
    // it is the caller itself (a callback that unregisters itself).
    callbacks_->WaitForRunningDelivery(lock, registration);
    return InternalError(ErrorType::Ok);
}

void BusMaster::SignalCallbacks(BusCallbackType type, uint32_t serialNumber)
{
    LockGuard lock(callbacks_->mutex);
    for (const auto& registration : *callbacks_->ListOf(type)) {
        callbacks_->queue.push_back(CallbackRegistry::Delivery{registration, serialNumber});
    }
    if (callbacks_->queue.empty()) {
        return;
    }
    if (!callbacks_->deliveryThread.joinable()) {
        // Started on first need; when the thread library refuses, the
        // deliveries wait in the queue for the next attempt.
        try {
            callbacks_->deliveryThread = std::thread(&CallbackRegistry::DeliveryLoop, callbacks_);
            callbacks_->deliveryThreadId = callbacks_->deliveryThread.get_id();
        } catch (const std::system_error&) {
            return;
        }
    }
    callbacks_->changed.notify_all();
}

}  // namespace Quilvex2
