// The process-wide bus master: enumerates the IEEE 1394, USB and GigE buses,
// keeps the camera registry with its generation numbers, follows bus events
// on a worker thread and delivers the application's bus callbacks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/common/mutex.h"
#include "core/common/private.h"
#include "core/common/singleton.h"
#include "quilvex2/bus_callback.h"
#include "quilvex2/error.h"
#include "quilvex2/interface_type.h"
#include "quilvex2/ip_address.h"
#include "quilvex2/mrx_guid.h"

namespace Quilvex2 {

class HardwareInterface;
class TopologyNode;

/// One enumerated camera or IEEE 1394 port, owned by the list that holds it.
struct BusMasterHandle {
    uint32_t serialNumber = 0;  // 0 for ports
    MRXGuid guid;
    // Shared with every camera object connected through it.
    std::shared_ptr<HardwareInterface> hardwareInterface;
    // Low address of the camera's command registers, as its configuration says.
    uint32_t commandBase = 0;

    /// Same identity (all four guid words); serial numbers are not compared.
    bool operator==(const BusMasterHandle& other) const { return guid == other.guid; }
    /// Gives the old handle's IEEE 1394 interface this one's node number when it moved.
    void UpdateNodeNumber(const BusMasterHandle& oldHandle) const;
    /// The same for the bus number.
    void UpdateBusNumber(const BusMasterHandle& oldHandle) const;
    /// Sets the stream-enable register again on a streaming IEEE 1394 camera
    /// that is still the same camera; reports nothing.
    void ReenableIsoStream() const;
};

class BusMaster : public Singleton<BusMaster> {
public:
    using HandleList = std::vector<BusMasterHandle*>;

    /// How long Initialize waits for the worker's start-up by default.
    static constexpr std::chrono::milliseconds kInitializeTimeout{40000};

    /// Starts the worker once and waits for its start-up.
    Error Initialize(std::chrono::milliseconds timeout = kInitializeTimeout);
    bool IsInitialized();
    bool IsStopRequested();
    /// Wakes the worker for a rescan; a wake-up is never lost.
    void RequestRescan();
    /// Wakes the worker and waits until the cycle that takes this wake-up
    /// has ended, or `limit` has passed.
    void RescanAndWait(std::chrono::milliseconds limit);

    // Requests on one camera or device, found by its identity (bus_master_requests.cpp).
    Error FireBusReset(const MRXGuid& guid);
    Error ReadPhyRegister(const MRXGuid& guid, unsigned page, unsigned port, unsigned address,
                          unsigned* value);
    Error WritePhyRegister(const MRXGuid& guid, unsigned page, unsigned port, unsigned address,
                           unsigned value);
    Error GetUsbLinkInfo(const MRXGuid& guid, unsigned* value);
    Error GetUsbPortStatus(const MRXGuid& guid, unsigned* value);
    /// Whether the GigE camera is free or held by this process.
    Error IsCameraControlable(const MRXGuid* guid, bool* controlable);

    // The registry.
    Error GetNumOfCameras(unsigned* count);
    Error GetCameraFromIndex(unsigned index, MRXGuid* guid);
    Error GetCameraFromSerialNumber(unsigned serialNumber, MRXGuid* guid);
    Error GetCameraSerialNumberFromIndex(unsigned index, unsigned* serialNumber);
    Error GetCameraFromIPAddress(IPAddress address, MRXGuid* guid);
    Error GetNumOfDevices(unsigned* count);
    Error GetDeviceFromIndex(unsigned index, MRXGuid* guid);
    /// The shared forms: the reference keeps the interface alive through a
    /// rescan that drops the camera meanwhile (its calls then answer 4).
    Error GetHwInterfaceFromSerialNumber(int32_t serialNumber,
                                         std::shared_ptr<HardwareInterface>* hwInterface);
    Error GetHwInterfaceFromGuid(const MRXGuid& guid,
                                 std::shared_ptr<HardwareInterface>* hwInterface);
    /// The pointer forms: valid only until the next rescan may run.
    Error GetHwInterfaceFromSerialNumber(int32_t serialNumber, HardwareInterface** hwInterface);
    std::shared_ptr<HardwareInterface> GetHwInterfaceFromGuid(const MRXGuid& guid);
    Error GetHwInterfaceFromGuid(const MRXGuid& guid, HardwareInterface** hwInterface);
    Error GetInterfaceTypeFromGuid(const MRXGuid& guid, InterfaceType* type);
    uint32_t GetGeneration(int32_t serialNumber);
    void IncrementGeneration(int32_t serialNumber);
    /// Merges a rescan's list into the current one: known cameras keep their
    /// handle, the rest of `newList` arrives, what it lacks is removed.
    static Error UpdateCameraList(HandleList& current, HandleList& newList, HandleList& arrived,
                                  HandleList& removed);

    // Bus callbacks.
    Error RegisterCallback(BusEventCallback callback, BusCallbackType type, void* userData,
                           void** handle);
    Error UnregisterCallback(void* handle);
    /// The bus layers' event callback; `context` is the bus master.
    static void OnBusEvent(int eventType, void* context, unsigned bus, int deviceId1,
                           int deviceId2);

    // Identities.
    static Error GenerateGuid(const char* first, const char* second, uint32_t number,
                              MRXGuid* guid);
    static Error GenerateGuid(uint32_t a, uint32_t b, uint32_t c, uint32_t d, MRXGuid* guid);

    // Enumeration, one bus each; what a bus cannot say is missing from the list.
    static Error Enumerate1394Cameras(HandleList* list);
    static Error EnumerateUsbCameras(HandleList* list);
    static Error EnumerateGigECameras(HandleList* list);
    Error GetCameraList(HandleList* list);
    Error GetDeviceList(HandleList* list);

    /// The tree of every bus with its cameras, built under mainMutex_ (topology.cpp).
    Error GetTopology(TopologyNode* root);

private:
    friend class Singleton<BusMaster>;
    struct CallbackRegistry;
    struct Registrations;

    BusMaster();
    ~BusMaster();

    void WorkerThread();
    /// The worker's start-up; false (with startupStatus_ set) when it failed.
    bool StartUp(Registrations* registrations);
    void RunCycle();
    void ConfirmStartUp(uint32_t status);
    void SetInitialized(bool initialized);
    /// Returns the serial number of this wake-up.
    uint64_t Wake();
    void AnnounceIdle(uint64_t serial);
    void SignalCallbacks(BusCallbackType type, uint32_t serialNumber);

    // Owns the registrations and the delivery thread; shared with that
    // thread so that a callback which drops the last user of the bus master
    // returns into state that still exists.
    std::shared_ptr<CallbackRegistry> callbacks_;

    // Lock order: the singleton mutex, then initializeMutex_, then
    // mainMutex_, then stateMutex_, then enumerationMutex_; generationMutex_,
    // stopMutex_ and initDoneMutex_ come after those that are held when they
    // are taken, and the callback registry's own mutex comes last: it is
    // never held while a callback runs or while another of these is taken.
    // wakeUpMutex_ and idleMutex_ are taken alone.

    // Serialises Initialize, so that a second caller waits for the worker
    // the first one started instead of starting another.
    Mutex initializeMutex_;

    // Guards initialized_.
    Mutex stateMutex_ QV2_ACQUIRED_AFTER(initializeMutex_, mainMutex_);
    bool initialized_ QV2_GUARDED_BY(stateMutex_) = false;

    std::thread workerThread_;  // started and joined under initializeMutex_ or by the destructor

    // Guards cameraList_, newCameraList_ and deviceList_; held by the worker
    // for a whole cycle and by every query.
    Mutex mainMutex_ QV2_ACQUIRED_AFTER(initializeMutex_);
    HandleList cameraList_ QV2_GUARDED_BY(mainMutex_);
    HandleList newCameraList_ QV2_GUARDED_BY(mainMutex_);
    HandleList deviceList_ QV2_GUARDED_BY(mainMutex_);

    // Held for the whole of GetCameraList, so that two enumerations never
    // run at once.
    Mutex enumerationMutex_ QV2_ACQUIRED_AFTER(mainMutex_, stateMutex_);

    Mutex generationMutex_ QV2_ACQUIRED_AFTER(mainMutex_);
    std::map<int32_t, uint32_t> generationMap_ QV2_GUARDED_BY(generationMutex_);

    Mutex stopMutex_ QV2_ACQUIRED_AFTER(mainMutex_);
    bool stopRequested_ QV2_GUARDED_BY(stopMutex_) = false;

    // Guards wakeRequested_ and wakeSerial_; wakeRequested_ is set by every
    // wake-up and cleared by the worker when it takes it, so one given
    // mid-cycle starts the next cycle.
    Mutex wakeUpMutex_;
    std::condition_variable wakeUpCondition_;
    bool wakeRequested_ QV2_GUARDED_BY(wakeUpMutex_) = false;
    uint64_t wakeSerial_ QV2_GUARDED_BY(wakeUpMutex_) = 0;  // counts the wake-ups given

    // Guards idleSerial_: the last wake-up (by wakeSerial_) whose cycle has
    // ended; announced each time the worker is about to sleep.
    Mutex idleMutex_;
    std::condition_variable idleCondition_;
    uint64_t idleSerial_ QV2_GUARDED_BY(idleMutex_) = 0;

    // Guards startupConfirmed_, startupStatus_ and workerEnded_.
    Mutex initDoneMutex_ QV2_ACQUIRED_AFTER(initializeMutex_);
    std::condition_variable initDoneCondition_;
    bool startupConfirmed_ QV2_GUARDED_BY(initDoneMutex_) = false;
    uint32_t startupStatus_ QV2_GUARDED_BY(initDoneMutex_) = 0;
    bool workerEnded_ QV2_GUARDED_BY(initDoneMutex_) = true;

    // Bus resets reported by the layers' threads and not yet handled.
    std::atomic<int32_t> pendingBusResets_{0};
    // A bus error came while a cycle held mainMutex_: the worker re-enables
    // the streams at the end of that cycle.
    std::atomic<bool> pendingBusError_{false};
};

/// A reference on the bus master for the length of one call: the last
/// release closes every interface, so it is held while an interface found
/// through it is in use.
class BusMasterReference {
public:
    BusMasterReference() : master_(Singleton<BusMaster>::GetInstance()) {}
    ~BusMasterReference() { Singleton<BusMaster>::ReleaseInstance(); }
    BusMasterReference(const BusMasterReference&) = delete;
    BusMasterReference& operator=(const BusMasterReference&) = delete;

    BusMaster* operator->() const { return master_; }
    BusMaster* get() const { return master_; }

private:
    BusMaster* master_;
};

}  // namespace Quilvex2
