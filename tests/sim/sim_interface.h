// A HardwareInterface over one SimCamera, in process: register access goes to
// the register model, bus events come from its unplug and bus-reset
// switches, and a completion thread of its own fills stream buffers from the
// frame source, free-running or as a test scripts it. Feature, camera and
// stream-engine tests use it where no socket has to be crossed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/hal/adapters/hardware_interface.h"
#include "tests/sim/sim_camera.h"

namespace Quilvex2::sim {

struct SimInterfaceOptions {
    /// The bus the interface poses as: its driver, speed and interface-type
    /// answers and the bus events it raises follow the layer of that bus.
    HALBusKind bus = kHalBus1394;
    /// Time between two completions of the free-running stream.
    uint32_t framePeriodUs = 1000;
    /// The free-running stream sends only while the camera's iso-enable bit
    /// is set, as an IIDC camera does.
    bool gateOnIsoEnable = true;
    /// IEEE 1394 only: the error counter of each PHY port of the camera's
    /// node, nullopt for a port with nothing connected. Without ports the
    /// PHY registers cannot be read, as on the other buses.
    std::vector<std::optional<unsigned>> phyPorts;
};

/// Answers that replace those of the bus the interface poses as.
struct SimAnswerOverrides {
    /// Driver code, speed code and host link speed (whose query answers 20
    /// without one).
    std::optional<unsigned> driverCode;
    std::optional<unsigned> speedCode;
    std::optional<unsigned> hostLinkSpeed;
    /// The channel OpenEventChannel hands out (answering 0); without one it
    /// answers 20, as every bus layer does.
    void* eventChannel = nullptr;
};

/// One completion of a scripted stream, made in script order.
struct ScriptedCompletion {
    HALError status = kHalSuccess;
    /// Reported as it stands (a fault may claim more than the buffer holds);
    /// nullopt: the bytes copied. At most the buffer's size is ever written.
    std::optional<uint32_t> receivedSize;
    /// nullopt: the frame counter of the frame copied.
    std::optional<uint32_t> blockId;
    /// Made this long after the previous completion (or the stream start).
    uint32_t delayUs = 0;
    /// The callback gets a null buffer and no frame is used.
    bool withoutBuffer = false;
};

/// The stream operations a test can make fail.
enum class StreamCall { InitializeIso, StartIso, StopIso, CleanupIso, QueueBuffer };

class SimInterface final : public HardwareInterface {
public:
    /// `camera` must outlive the interface.
    explicit SimInterface(SimCamera& camera, SimInterfaceOptions options = {});
    /// Ends a stream and the bus-event thread still running, without a stop callback.
    ~SimInterface() override;

    HALError CheckDriverCompatibility(const QV2Version* libraryVersion,
                                      std::string* message) override;
    HALError GetDriverDeviceName(std::string& name) override;
    HALError Close() override;
    HALError FreeHandle() override;
    HALError GetConfigInfo(unsigned* commandRegisterBase, unsigned* vendorId,
                           unsigned* serialNumber, unsigned* unitSoftwareVersion,
                           unsigned* unitSubSoftwareVersion, char* vendorName, char* modelName,
                           unsigned* vendorNameSize, unsigned* modelNameSize) override;
    HALError GetSelfIds(uint64_t* nodeNumber, uint64_t* busNumber, uint64_t* count,
                        uint8_t* data) override;
    HALError GetUsbSelfIds(UsbSelfId* entries) override;
    HALError GetTopologyInfo(void* info) override;
    HALError GetBusInfo(uint64_t* a, uint64_t* busNumber, uint64_t* c) override;
    HALError GetAsyncTimeoutRetries(unsigned* timeout, unsigned* retries) override;
    HALError SetAsyncTimeoutRetries(unsigned timeout, unsigned retries) override;
    HALError WriteQuadlet(uint64_t addressLow, uint16_t addressHigh, unsigned value,
                          bool broadcast) override;
    HALError ReadQuadlet(uint64_t addressLow, uint16_t addressHigh, unsigned* value) override;
    HALError WriteBlock(uint64_t addressLow, uint16_t addressHigh, const unsigned* data,
                        unsigned count) override;
    HALError ReadBlock(uint64_t addressLow, uint16_t addressHigh, unsigned* data,
                       unsigned count) override;
    HALError InitializeIso(const HALIsoSettings* settings, HALStreamStopCallback stopCallback,
                           const std::weak_ptr<Iso>& stopContext) override;
    HALError CleanupIso(HALIsoSettings settings) override;
    HALError StartIso(HALBufferArray* buffers, HALBufferCallback callback, void* userData) override;
    HALError FlushIso() override;
    HALError StopIso() override;
    HALError QueueBuffer(HALBuffer* buffer) override;
    HALError OpenEventChannel(void** channel) override;
    HALError CloseEventChannel(void** channel) override;
    HALError GetDriverType(unsigned* code) override;
    HALError NotifyIsoStop(bool inProgress) override;
    HALError AcquireInterfaces() override;
    HALError ReleaseInterfaces() override;
    HALError GetHostLinkSpeed(unsigned* code) override;
    HALError ReadPhyRegister(unsigned page, unsigned port, unsigned reg, unsigned* value) override;
    HALError WritePhyRegister(unsigned page, unsigned port, unsigned reg, unsigned value) override;
    HALError ReservedOperation() override;
    HALError SetBandwidthAllocation(bool on) override;
    HALError GetBandwidthAllocation(bool* on) override;
    HALError GetMaxBusSpeed(unsigned* speed) override;
    HALError SetBusSpeed(unsigned speed) override;
    InterfaceType GetInterfaceType() override;
    bool UsesMultipleTransfers() override;
    HALError FireBusReset() override;
    HALError GetHostAdapterStats(HostAdapterStats* stats) override;
    HALError GetHostCycleTime(TimeStamp* time) override;
    HALError ResetBusEventCounts() override;

    // Bus events, as a layer's register and deregister functions offer them.
    /// 2 without a callback, 12 while one is registered.
    HALError RegisterBusEvents(HALBusEventCallback callback, void* context);
    /// Delivers the events raised before it, then stops the event thread; 0,
    /// also when nothing is registered. Refused (12) from inside the callback.
    HALError DeregisterBusEvents();

    /// Replaces the answers above; set before the interface is used.
    void SetAnswerOverrides(const SimAnswerOverrides& overrides);

    // The stream, for tests.
    /// Appends to the script and makes the stream scripted: from now on
    /// completions come only as the script says.
    void ScriptCompletions(const std::vector<ScriptedCompletion>& script);
    /// Drops what is left of the script and returns to the free-running stream.
    void FreeRun();
    /// The next call of `call` answers `status` (once), after doing its work
    /// as far as a layer that fails at the end would: InitializeIso still
    /// stores the stop callback, StopIso still stops; QueueBuffer keeps nothing.
    void FailStreamCall(StreamCall call, HALError status);
    /// Buffers given to the interface and not yet completed.
    size_t QueuedBufferCount() const;
    /// Completions made since construction.
    uint64_t CompletionCount() const;
    /// Completions whose callback has returned.
    uint64_t DeliveredCount() const;
    /// QueueBuffer calls that reached a running stream, accepted or not.
    uint64_t QueueBufferCalls() const;
    /// The thread of the latest QueueBuffer call.
    std::thread::id LastQueueBufferThread() const;
    /// Runs `hook` on the completion thread just before each callback, with
    /// the buffer the callback gets (null for a completion without one).
    void OnCompletion(std::function<void(const HALBuffer*)> hook);

private:
    static HALError CloseDevice(void* handle);
    template <typename Call> HALError Locked(Call call)
    {
        return WithHandleLocked<SimInterface*>([&](SimInterface*) { return call(); });
    }
    HALError TakeStreamFault(StreamCall call);
    void StopStream();
    void RunCompletions();
    // Under streamMutex_: whether the free-running camera sends now.
    bool TransmittingLocked() const;
    void OnBusChange(BusChange change);
    void RunBusEvents();

    SimCamera& camera_;
    const SimInterfaceOptions options_;
    SimAnswerOverrides overrides_;
    uint64_t busListener_ = 0;

    // Guarded by the object lock (mutex_).
    unsigned asyncTimeout_ = 0;
    unsigned asyncRetries_ = 0;
    std::thread completionThread_;

    // Guards the stream state below; never held while the buffer callback runs.
    mutable std::mutex streamMutex_;
    std::condition_variable streamWake_;
    bool running_ = false;
    bool stopping_ = false;
    HALBufferArray* buffers_ = nullptr;
    HALBufferCallback callback_ = nullptr;
    void* userData_ = nullptr;
    std::deque<HALBuffer*> queued_;
    bool scripted_ = false;
    std::deque<ScriptedCompletion> script_;
    std::vector<std::pair<StreamCall, HALError>> streamFaults_;
    uint64_t completions_ = 0;
    uint64_t delivered_ = 0;
    uint64_t queueBufferCalls_ = 0;
    std::function<void(const HALBuffer*)> completionHook_;
    std::thread::id lastQueueBufferThread_;

    // Serialises RegisterBusEvents and DeregisterBusEvents, and guards eventThread_.
    std::mutex registrationMutex_;
    std::thread eventThread_;
    // The event thread's id while it runs, so that a deregistration from
    // inside the callback is told apart before it waits for the lock.
    std::atomic<std::thread::id> eventThreadId_{};
    // Guards the bus-event state below; never held while the event callback runs.
    std::mutex eventMutex_;
    std::condition_variable eventWake_;
    HALBusEventCallback eventCallback_ = nullptr;
    void* eventContext_ = nullptr;
    bool eventsStopping_ = false;
    std::deque<HALBusEventType> events_;
};

}  // namespace Quilvex2::sim
