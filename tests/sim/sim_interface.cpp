/*
 * Plays the hardware layer for one simulated camera, using two threads of its own beside the
 * callers'. Register calls go under the object lock to the camera model, and its answers are
 * translated to HAL codes. A stream circulates buffers: StartIso queues the whole array, the
 * completion thread fills the front buffer and calls back, and QueueBuffer puts it in the queue
 * again until StopStream joins the thread. Bus changes arrive through a camera listener, are
 * queued, and leave on the event thread while a callback is registered. The object lock is taken
 * before streamMutex_, and the stream and event mutexes are released around callbacks.
 */
#include "tests/sim/sim_interface.h"

#include <algorithm>
#include <cstring>

#include "core/hal/platform/platform.h"

namespace Quilvex2::sim {

namespace {

constexpr uint32_t kIsoOn = 0x80000000;  // bit 31 of the iso-enable register
// How often a stream held by the camera (stalled, unplugged, not enabled)
// looks again: the model tells nobody when those switches change.
constexpr std::chrono::milliseconds kCameraPoll{1};

// The answers that depend on the bus the interface poses as, as that bus's
// adapter and layer give them.
struct BusAnswers {
    HALDriverCode driver;
    HALSpeedCode speed;
    InterfaceType type;
    HALError freeHandle;  // 0: frees it, as IEEE 1394 does; others answer 5
};

// IEEE 1394 leaves the switch and takes the final return, so a value without a case gets the 1394
// answers too.
BusAnswers AnswersOf(HALBusKind bus)
{
    switch (bus) {
    case kHalBusUsb:
        return {kHalDriverUsbNoKernelDriver, kHalSpeedUsbHigh, InterfaceType::Usb2,
                kHalNotImplemented};
    case kHalBusGigE:
        return {kHalDriverGigENoFilter, kHalSpeedS1600, InterfaceType::GigE, kHalNotImplemented};
    case kHalBus1394:
        break;
    }
    return {kHalDriverFirewireCore, kHalSpeedS400, InterfaceType::Ieee1394, kHalSuccess};
}

// The IEEE 1394 layer reports every reset of a port, and unplugging a node
// resets its bus; the USB layer reports each change of its device list; the
// GigE layer reports nothing.
bool RaisesBusReset(HALBusKind bus, BusChange change)
{
    switch (bus) {
    case kHalBus1394:
        return true;
    case kHalBusUsb:
        return change != BusChange::Reset;
    case kHalBusGigE:
        break;
    }
    return false;
}

// The translation the USB layer makes of libusb's answers, the one bus that
// tells all four apart: time-out 11, busy 12, I/O failure 21, gone 4.
HALError ToHalError(Answer answer)
{
    switch (answer) {
    case Answer::Ok:
        return kHalSuccess;
    case Answer::Timeout:
        return kHalTimeout;
    case Answer::Busy:
        return kHalBusy;
    case Answer::Failed:
        return kHalIoFailure;
    case Answer::Unplugged:
        return kHalNoDevice;
    }
    // Reached by a value without a case above, so that it still comes out as an error.
    return kHalFailure;
}

// A query's fixed answer, written to its out-parameter.
HALError Report(unsigned* out, unsigned value)
{
    // GetDriverType, GetHostLinkSpeed and GetMaxBusSpeed pass their pointer on unchecked and rely
    // on this test.
    if (out == nullptr) {
        return kHalInvalidArgument;
    }
    *out = value;
    return kHalSuccess;
}

uint64_t RegisterAddress(uint64_t addressLow, uint16_t addressHigh)
{
    // High 0xFFFF and low 0xF0F00614 give 0xFFFFF0F00614. The cast has to come before the shift,
    // since a 16-bit value promotes to int and cannot be shifted by 32; the mask keeps excess bits
    // of addressLow out of the high part.
    return (static_cast<uint64_t>(addressHigh) << 32) | (addressLow & 0xFFFFFFFF);
}

}  // namespace

// The base gets this object's own pointer as its handle, which is what CloseDevice casts back.
SimInterface::SimInterface(SimCamera& camera, SimInterfaceOptions options)
    : HardwareInterface(this), camera_(camera), options_(options)
{
    // Registered in the body, when the members are built, because the listener uses the event
    // mutex and queue as soon as a change is reported.
    busListener_ = camera_.AddBusListener([this](BusChange change) { OnBusChange(change); });
}

SimInterface::~SimInterface()
{
    // The listener captures this, so it is removed first. The event thread is joined before the
    // object lock is taken, because an event callback may be inside a call that needs that lock.
    // StopStream comes last and under the lock, as it requires; a thread still joinable when its
    // member is destroyed would end the process.
    camera_.RemoveBusListener(busListener_);
    DeregisterBusEvents();
    std::lock_guard<std::mutex> lock(mutex_);
    StopStream();
}

// The closing step that Close and FreeHandle hand to the base class. There is no device to let go
// of, so ending the stream is its whole work.
HALError SimInterface::CloseDevice(void* handle)
{
    // Reached with the object lock held. The stop callback has normally
    // stopped the stream already; one whose engine is gone has not.
    static_cast<SimInterface*>(handle)->StopStream();
    return kHalSuccess;
}

HALError SimInterface::CheckDriverCompatibility(const QV2Version*, std::string*)
{
    return kHalNotSupported;
}

HALError SimInterface::GetDriverDeviceName(std::string&)
{
    return kHalNotSupported;
}

HALError SimInterface::Close()
{
    return CloseSequence(&CloseDevice);
}

HALError SimInterface::FreeHandle()
{
    // The bus decides before anything is touched: posing as USB or GigE, the handle and a running
    // stream stay as they are.
    const HALError answer = AnswersOf(options_.bus).freeHandle;
    return answer == kHalSuccess ? ReleaseHandle(&CloseDevice) : answer;
}

HALError SimInterface::GetConfigInfo(unsigned* commandRegisterBase, unsigned* vendorId,
                                     unsigned* serialNumber, unsigned* unitSoftwareVersion,
                                     unsigned* unitSubSoftwareVersion, char* vendorName,
                                     char* modelName, unsigned* vendorNameSize,
                                     unsigned* modelNameSize)
{
    // The command base is reported as an offset from kRegisterSpace, not as a full address.
    return Locked([&] {
        // The two texts are left out of this test, since a null text is a valid way to ask for the
        // sizes.
        if (commandRegisterBase == nullptr || vendorId == nullptr || serialNumber == nullptr ||
            unitSoftwareVersion == nullptr || unitSubSoftwareVersion == nullptr ||
            vendorNameSize == nullptr || modelNameSize == nullptr) {
            return kHalInvalidArgument;
        }
        // A layer reads the ROM once, at enumeration: the answers come from
        // what the ROM was built from, without an access to the model.
        const CameraIdentity& identity = camera_.Identity();
        *commandRegisterBase = static_cast<unsigned>(identity.commandBase - kRegisterSpace);
        *vendorId = identity.vendorId;
        *serialNumber = identity.serialNumber;
        *unitSoftwareVersion = identity.unitSoftwareVersion;
        *unitSubSoftwareVersion = identity.unitSubSoftwareVersion;
        // One more than the length for the terminating zero, which the copies below include: a
        // name of 9 characters needs 10.
        const auto vendorNeeded = static_cast<unsigned>(identity.vendorName.size() + 1);
        const auto modelNeeded = static_cast<unsigned>(identity.modelName.size() + 1);
        // As the IEEE 1394 layer: null texts learn only the sizes, short ones
        // the sizes and 23.
        const bool sizesOnly = vendorName == nullptr || modelName == nullptr;
        // Compared before the caller's sizes are overwritten with the needed ones, and not read at
        // all when only sizes are wanted. One short text is enough to copy neither: with 10 and 6
        // needed, sizes 10 and 5 answer kHalBufferTooSmall and come back as 10 and 6.
        const bool tooShort =
            !sizesOnly && (*vendorNameSize < vendorNeeded || *modelNameSize < modelNeeded);
        *vendorNameSize = vendorNeeded;
        *modelNameSize = modelNeeded;
        if (sizesOnly) {
            return kHalSuccess;
        }
        if (tooShort) {
            return kHalBufferTooSmall;
        }
        std::memcpy(vendorName, identity.vendorName.c_str(), vendorNeeded);
        std::memcpy(modelName, identity.modelName.c_str(), modelNeeded);
        return kHalSuccess;
    });
}

HALError SimInterface::GetSelfIds(uint64_t*, uint64_t*, uint64_t*, uint8_t*)
{
    return kHalNotSupported;
}

HALError SimInterface::GetUsbSelfIds(UsbSelfId*)
{
    return kHalNotSupported;
}

HALError SimInterface::GetTopologyInfo(void*)
{
    return kHalNotSupported;
}

HALError SimInterface::GetBusInfo(uint64_t*, uint64_t*, uint64_t*)
{
    return kHalNotSupported;
}

HALError SimInterface::GetAsyncTimeoutRetries(unsigned* timeout, unsigned* retries)
{
    return Locked([&] {
        if (timeout == nullptr || retries == nullptr) {
            return kHalInvalidArgument;
        }
        *timeout = asyncTimeout_;
        *retries = asyncRetries_;
        return kHalSuccess;
    });
}

HALError SimInterface::SetAsyncTimeoutRetries(unsigned timeout, unsigned retries)
{
    // The pair is only kept for GetAsyncTimeoutRetries to give back; register accesses here
    // neither time out nor retry by it.
    return Locked([&] {
        asyncTimeout_ = timeout;
        asyncRetries_ = retries;
        return kHalSuccess;
    });
}

// One camera on the bus: a broadcast write reaches it like any other.
HALError SimInterface::WriteQuadlet(uint64_t addressLow, uint16_t addressHigh, unsigned value, bool)
{
    return WriteBlock(addressLow, addressHigh, &value, 1);
}

HALError SimInterface::ReadQuadlet(uint64_t addressLow, uint16_t addressHigh, unsigned* value)
{
    // A null value is caught by the test in ReadBlock.
    return ReadBlock(addressLow, addressHigh, value, 1);
}

HALError SimInterface::WriteBlock(uint64_t addressLow, uint16_t addressHigh, const unsigned* data,
                                  unsigned count)
{
    return Locked([&] {
        // The count is in quadlets, not bytes, as the single-quadlet calls show by passing 1. An
        // empty transfer is refused before it reaches the model.
        if (data == nullptr || count == 0) {
            return kHalInvalidArgument;
        }
        return ToHalError(
            camera_.WriteBlock(RegisterAddress(addressLow, addressHigh), data, count));
    });
}

HALError SimInterface::ReadBlock(uint64_t addressLow, uint16_t addressHigh, unsigned* data,
                                 unsigned count)
{
    return Locked([&] {
        if (data == nullptr || count == 0) {
            return kHalInvalidArgument;
        }
        return ToHalError(camera_.ReadBlock(RegisterAddress(addressLow, addressHigh), data, count));
    });
}

// Uses up the oldest fault set for this operation and leaves those for others. With StartIso busy,
// StopIso failed and StartIso no-device set in that order, the first StartIso answers kHalBusy,
// the second kHalNoDevice and the third runs normally. It locks streamMutex_ itself, so the caller
// must not hold it.
HALError SimInterface::TakeStreamFault(StreamCall call)
{
    std::lock_guard<std::mutex> lock(streamMutex_);
    const auto found = std::find_if(streamFaults_.begin(), streamFaults_.end(),
                                    [call](const auto& fault) { return fault.first == call; });
    if (found == streamFaults_.end()) {
        return kHalSuccess;
    }
    const HALError status = found->second;
    streamFaults_.erase(found);
    return status;
}

HALError SimInterface::InitializeIso(const HALIsoSettings* settings,
                                     HALStreamStopCallback stopCallback,
                                     const std::weak_ptr<Iso>& stopContext)
{
    // Locked by hand because the callback must be stored under the object lock but ahead of
    // WithHandle: it is kept whatever the rest answers, null settings included. The settings are
    // not used beyond the null test.
    std::lock_guard<std::mutex> lock(mutex_);
    StoreStopCallback(stopCallback, stopContext);
    return WithHandle<SimInterface*>([&](SimInterface*) {
        if (settings == nullptr) {
            return kHalInvalidArgument;
        }
        return TakeStreamFault(StreamCall::InitializeIso);
    });
}

HALError SimInterface::CleanupIso(HALIsoSettings)
{
    // InitializeIso allocates nothing, so nothing is undone here, and a stream still running goes
    // on.
    return Locked([&] { return TakeStreamFault(StreamCall::CleanupIso); });
}

HALError SimInterface::StartIso(HALBufferArray* buffers, HALBufferCallback callback, void* userData)
{
    return Locked([&] {
        if (buffers == nullptr || buffers->buffers == nullptr || buffers->count == 0 ||
            callback == nullptr) {
            return kHalInvalidArgument;
        }
        // Taken before the plug and running tests, so a set fault is used up even by a start that
        // would have been refused anyway.
        if (const HALError fault = TakeStreamFault(StreamCall::StartIso); fault != kHalSuccess) {
            return fault;
        }
        if (!camera_.IsPlugged()) {
            return kHalNoDevice;
        }
        {
            std::lock_guard<std::mutex> lock(streamMutex_);
            if (running_) {
                return kHalBusy;  // started already: stop it first
            }
            // The script is left alone here, so one set before the start governs the stream from
            // its first completion.
            running_ = true;
            stopping_ = false;
            buffers_ = buffers;
            callback_ = callback;
            userData_ = userData;
            queued_.clear();
            // The whole array starts out with the interface, in array order: the first completion
            // fills buffer 0, and the caller queues a buffer only after getting it back.
            for (uint64_t i = 0; i < buffers->count; ++i) {
                queued_.push_back(&buffers->buffers[i]);
            }
        }
        // running_ is already true while completionThread_ is still being assigned; the object
        // lock held here keeps StopStream from joining in between. The thread reads the stream
        // state at once, so that state has to be complete by now.
        completionThread_ = std::thread([this] { RunCompletions(); });
        streaming_ = true;
        return kHalSuccess;
    });
}

HALError SimInterface::FlushIso()
{
    // Queued buffers stay queued and the stream goes on.
    return Locked([] { return kHalSuccess; });
}

HALError SimInterface::StopIso()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared outside WithHandle, so the flag drops whatever the handle check answers.
    streaming_ = false;
    return WithHandle<SimInterface*>([&](SimInterface*) {
        StopStream();
        return TakeStreamFault(StreamCall::StopIso);
    });
}

HALError SimInterface::QueueBuffer(HALBuffer* buffer)
{
    // Not under the object lock: the stream engine requeues from its own
    // threads while a locked operation may be waiting for this stream.
    return WithHandle<SimInterface*>([&](SimInterface*) {
        if (buffer == nullptr) {
            return kHalInvalidArgument;
        }
        // Must come before the lock below, since TakeStreamFault takes the same non-recursive
        // mutex. A call that fails here is not counted in queueBufferCalls_.
        if (const HALError fault = TakeStreamFault(StreamCall::QueueBuffer); fault != kHalSuccess) {
            return fault;
        }
        std::lock_guard<std::mutex> lock(streamMutex_);
        // Refused from the moment a stop begins, as StopStream empties the queue after the join.
        // Past this test buffers_ is not null, because it is set and cleared together with
        // running_.
        if (!running_ || stopping_) {
            return kHalFailure;
        }
        ++queueBufferCalls_;
        lastQueueBufferThread_ = std::this_thread::get_id();
        // Compares against each element's address instead of testing a range: a pointer into the
        // middle of a buffer is refused, and unrelated pointers are never ordered.
        const HALBuffer* const begin = buffers_->buffers;
        const HALBuffer* const end = begin + buffers_->count;
        if (std::find_if(begin, end, [buffer](const HALBuffer& own) { return &own == buffer; }) ==
            end) {
            return kHalInvalidArgument;  // not a buffer of this stream
        }
        // A buffer queued twice would be filled again while the receiver of its first completion
        // still reads it.
        if (std::find(queued_.begin(), queued_.end(), buffer) != queued_.end()) {
            return kHalBusy;  // given back while still with the layer
        }
        queued_.push_back(buffer);
        // The completion thread may be waiting for a buffer with a frame already due.
        streamWake_.notify_all();
        return kHalSuccess;
    });
}

// Caller holds the object lock, which keeps completionThread_ to one owner.
void SimInterface::StopStream()
{
    {
        std::lock_guard<std::mutex> lock(streamMutex_);
        // Makes a second stop harmless, such as StopIso followed by CloseDevice and the
        // destructor.
        if (!running_) {
            return;
        }
        // Set under the mutex, so the thread cannot test the flag, miss the notification and then
        // wait for good.
        stopping_ = true;
        streamWake_.notify_all();
    }
    // Joined without streamMutex_: a callback still running may requeue.
    completionThread_.join();
    std::lock_guard<std::mutex> lock(streamMutex_);
    running_ = false;
    stopping_ = false;
    buffers_ = nullptr;
    callback_ = nullptr;
    userData_ = nullptr;
    // Buffers not yet completed are dropped here without a callback.
    queued_.clear();
}

bool SimInterface::TransmittingLocked() const
{
    // With the gate off the register is not looked at. Otherwise bit 31 alone decides: 0x80000000
    // sends, 0x7FFFFFFF does not.
    return !options_.gateOnIsoEnable ||
           (camera_.Peek(camera_.Command(iidc::kIsoEnable)) & kIsoOn) != 0;
}

// The completion thread's loop. It holds streamMutex_ except while waiting and around the hook and
// callback. Each wait ends in continue, so after any wake-up the stop flag, the mode, the script
// and the queue are looked at afresh, and a spurious wake-up does no harm.
void SimInterface::RunCompletions()
{
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(streamMutex_);
    Clock::time_point last = Clock::now();
    std::vector<uint8_t> frame;
    while (!stopping_) {
        // A used-up script holds the stream until more is scripted, FreeRun is called or the
        // stream stops.
        if (scripted_ && script_.empty()) {
            streamWake_.wait(lock);
            continue;
        }
        // A copy, because the entry is still needed after it has been popped from the script
        // below.
        const std::optional<ScriptedCompletion> entry =
            scripted_ ? std::optional<ScriptedCompletion>(script_.front()) : std::nullopt;
        // Counted from the return of the previous callback, not from its start: with a period of
        // 1000 and a callback lasting 3000 microseconds, completions start about 4000 apart. A
        // slow receiver therefore meets no burst of overdue frames.
        const Clock::time_point due =
            last + std::chrono::microseconds(entry ? entry->delayUs : options_.framePeriodUs);
        if (Clock::now() < due) {
            streamWake_.wait_until(lock, due);
            continue;
        }
        // A scripted completion without a buffer is held up neither by an empty queue nor by a
        // camera that gives no frame.
        const bool needsBuffer = !entry || !entry->withoutBuffer;
        // last stays as it is, so an overdue completion is made as soon as QueueBuffer wakes the
        // thread.
        if (needsBuffer && queued_.empty()) {
            streamWake_.wait(lock);
            continue;
        }
        uint32_t frameCounter = 0;
        // The frame is asked for only once a buffer is there and the time has come. The iso-enable
        // gate holds for free running only; a scripted completion needs just a frame from the
        // camera.
        if (needsBuffer &&
            ((!entry && !TransmittingLocked()) || !camera_.NextFrame(&frame, &frameCounter))) {
            streamWake_.wait_for(lock, kCameraPoll);
            continue;
        }
        // Popped only now, so an entry that had to wait for its time, a buffer or a frame is still
        // at the front on the next round.
        if (entry) {
            script_.pop_front();
        }
        HALBuffer* buffer = nullptr;
        HALError status = entry ? entry->status : kHalSuccess;
        if (needsBuffer) {
            buffer = queued_.front();
            queued_.pop_front();
            // Locked after streamMutex_, in that order, and released before the callback, which
            // may then lock the buffer itself.
            std::lock_guard<std::mutex> bufferLock(buffer->mutex);
            // A frame of 100 bytes into a buffer of 60 copies 60, and a buffer without memory
            // takes 0.
            const size_t copied =
                buffer->data == nullptr ? 0 : std::min<size_t>(frame.size(), buffer->size);
            if (copied > 0) {
                std::memcpy(buffer->data, frame.data(), copied);
            }
            // Free running, a cut frame is reported as incomplete; a scripted status stands even
            // then.
            if (!entry && copied < frame.size()) {
                status = kHalIncompleteImage;
            }
            buffer->receivedSize =
                entry && entry->receivedSize ? *entry->receivedSize : static_cast<uint32_t>(copied);
            buffer->blockId = entry && entry->blockId ? *entry->blockId : frameCounter;
            buffer->notificationIndex = 0;
            buffer->timeStampMicroseconds = HAL_GetTimeMicroseconds();
        }
        // Counted before the callback, and delivered_ after it, so the two differ by one while a
        // hook or callback is running.
        ++completions_;
        // Copied under the lock, because OnCompletion may replace the hook while this one runs.
        const HALBufferCallback callback = callback_;
        void* const userData = userData_;
        const std::function<void(const HALBuffer*)> hook = completionHook_;
        // The callback may requeue the buffer at once, and QueueBuffer takes this same mutex.
        lock.unlock();
        if (hook) {
            hook(buffer);
        }
        callback(buffer, userData, status);
        lock.lock();
        ++delivered_;
        last = Clock::now();
    }
}

void SimInterface::SetAnswerOverrides(const SimAnswerOverrides& overrides)
{
    // Stored and read without a lock, so this must not run alongside the calls that use the
    // answers.
    overrides_ = overrides;
}

HALError SimInterface::OpenEventChannel(void** channel)
{
    // The channel belongs to whoever set the override; it is handed out here and not freed by the
    // close.
    if (overrides_.eventChannel == nullptr) {
        return kHalNotSupported;
    }
    if (channel == nullptr) {
        return kHalInvalidArgument;
    }
    *channel = overrides_.eventChannel;
    return kHalSuccess;
}

HALError SimInterface::CloseEventChannel(void** channel)
{
    if (overrides_.eventChannel == nullptr) {
        return kHalNotSupported;
    }
    // Unlike OpenEventChannel, a null pointer is accepted here and answers success.
    if (channel != nullptr) {
        *channel = nullptr;
    }
    return kHalSuccess;
}

HALError SimInterface::GetDriverType(unsigned* code)
{
    return Report(code, overrides_.driverCode.value_or(AnswersOf(options_.bus).driver));
}

HALError SimInterface::NotifyIsoStop(bool)
{
    return kHalSuccess;
}

HALError SimInterface::AcquireInterfaces()
{
    return kHalSuccess;
}

HALError SimInterface::ReleaseInterfaces()
{
    return kHalSuccess;
}

HALError SimInterface::GetHostLinkSpeed(unsigned* code)
{
    if (!overrides_.hostLinkSpeed) {
        return kHalNotSupported;
    }
    return Report(code, *overrides_.hostLinkSpeed);
}

// Serves the registers from phyPorts. With ports {0, nullopt, 3}, register 2 reads 3; register 8
// reads 4, 0 and 4 for ports 0 to 2; register 12 reads 0, 0 and 3.
HALError SimInterface::ReadPhyRegister(unsigned page, unsigned port, unsigned reg, unsigned* value)
{
    // Page 0: register 2 the port count, per port register 8 the status
    // (bit 2: connected) and register 12 the error counter.
    constexpr unsigned kPortCount = 2;
    constexpr unsigned kPortStatus = 8;
    constexpr unsigned kPortErrors = 12;
    constexpr unsigned kConnected = 1u << 2;
    const std::vector<std::optional<unsigned>>& ports = options_.phyPorts;
    // A null value answers kHalNotImplemented here too, not kHalInvalidArgument.
    if (options_.bus != kHalBus1394 || ports.empty() || page != 0 || value == nullptr) {
        return kHalNotImplemented;
    }
    // Answered before the port is checked, as the count belongs to the node and the port argument
    // does not matter.
    if (reg == kPortCount) {
        *value = static_cast<unsigned>(ports.size());
        return kHalSuccess;
    }
    if (port >= ports.size()) {
        return kHalNotImplemented;
    }
    // Tests whether the port has a counter, not its value: a connected port with 0 errors still
    // reads as connected.
    if (reg == kPortStatus) {
        *value = ports[port] ? kConnected : 0;
        return kHalSuccess;
    }
    if (reg == kPortErrors) {
        *value = ports[port].value_or(0);
        return kHalSuccess;
    }
    return kHalNotImplemented;
}

HALError SimInterface::WritePhyRegister(unsigned, unsigned, unsigned, unsigned)
{
    return kHalNotImplemented;
}

HALError SimInterface::ReservedOperation()
{
    return kHalNotSupported;
}

HALError SimInterface::SetBandwidthAllocation(bool)
{
    return kHalNotSupported;
}

HALError SimInterface::GetBandwidthAllocation(bool*)
{
    return kHalNotSupported;
}

HALError SimInterface::GetMaxBusSpeed(unsigned* speed)
{
    return Report(speed, overrides_.speedCode.value_or(AnswersOf(options_.bus).speed));
}

HALError SimInterface::SetBusSpeed(unsigned)
{
    return kHalNotSupported;
}

InterfaceType SimInterface::GetInterfaceType()
{
    return AnswersOf(options_.bus).type;
}

bool SimInterface::UsesMultipleTransfers()
{
    return false;
}

HALError SimInterface::FireBusReset()
{
    if (options_.bus != kHalBus1394) {
        return kHalNotImplemented;
    }
    return WithHandle<SimInterface*>([&](SimInterface*) {
        // No event is queued here; OnBusChange does that when the camera reports the reset, and
        // the object lock is not taken for it.
        camera_.BusReset();
        return kHalSuccess;
    });
}

HALError SimInterface::GetHostAdapterStats(HostAdapterStats*)
{
    return kHalNotImplemented;
}

HALError SimInterface::GetHostCycleTime(TimeStamp*)
{
    return kHalNotImplemented;
}

HALError SimInterface::ResetBusEventCounts()
{
    ZeroBusEventCounts();
    return kHalSuccess;
}

HALError SimInterface::RegisterBusEvents(HALBusEventCallback callback, void* context)
{
    if (callback == nullptr) {
        return kHalInvalidArgument;
    }
    std::lock_guard<std::mutex> registration(registrationMutex_);
    // A joinable thread is what marks a registration; there is no separate flag.
    if (eventThread_.joinable()) {
        return kHalBusy;
    }
    {
        // Filled in before the thread starts, so it finds its callback. The stop flag must be
        // cleared because a deregistration leaves it set, and a new thread would end at once.
        std::lock_guard<std::mutex> lock(eventMutex_);
        eventCallback_ = callback;
        eventContext_ = context;
        eventsStopping_ = false;
        events_.clear();
    }
    eventThread_ = std::thread([this] { RunBusEvents(); });
    return kHalSuccess;
}

HALError SimInterface::DeregisterBusEvents()
{
    // Tested before registrationMutex_ is taken: another thread may hold that mutex while joining
    // this one, and both would then wait forever.
    if (eventThreadId_.load() == std::this_thread::get_id()) {
        return kHalBusy;  // the thread cannot wait for itself
    }
    std::lock_guard<std::mutex> registration(registrationMutex_);
    if (!eventThread_.joinable()) {
        return kHalSuccess;
    }
    {
        std::lock_guard<std::mutex> lock(eventMutex_);
        eventsStopping_ = true;
        eventWake_.notify_all();
    }
    // Joined without eventMutex_, which the thread needs to hand out what is left. The callback is
    // cleared only afterwards, so those last events still find it.
    eventThread_.join();
    std::lock_guard<std::mutex> lock(eventMutex_);
    eventCallback_ = nullptr;
    eventContext_ = nullptr;
    return kHalSuccess;
}

void SimInterface::OnBusChange(BusChange change)
{
    if (!RaisesBusReset(options_.bus, change)) {
        return;
    }
    std::lock_guard<std::mutex> lock(eventMutex_);
    // Changes are dropped while nobody is registered, and from the start of a deregistration, so
    // the remaining queue can only shrink.
    if (eventCallback_ != nullptr && !eventsStopping_) {
        // Whatever the change was, the event sent is a bus reset.
        events_.push_back(kHalBusReset);
        eventWake_.notify_all();
    }
}

// The layer's event thread: events go out in the order raised, outside every
// lock of the interface, as a bus master's callback expects.
void SimInterface::RunBusEvents()
{
    // Set before the first callback, so DeregisterBusEvents can recognise a call made from inside
    // one.
    eventThreadId_ = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(eventMutex_);
    while (true) {
        eventWake_.wait(lock, [this] { return eventsStopping_ || !events_.empty(); });
        // The wait ends with an empty queue only when stopping. A stop with two events queued
        // delivers both before coming here.
        if (events_.empty()) {
            // A finished thread's id may be given to a new thread, which would then be refused as
            // if it were this one.
            eventThreadId_ = std::thread::id();
            return;  // stopping, and everything raised is delivered
        }
        const HALBusEventType type = events_.front();
        events_.pop_front();
        const HALBusEventCallback callback = eventCallback_;
        void* const context = eventContext_;
        lock.unlock();
        // Both device ids 0: the event concerns the whole bus.
        callback(type, context, options_.bus, 0, 0);
        lock.lock();
    }
}

void SimInterface::ScriptCompletions(const std::vector<ScriptedCompletion>& script)
{
    std::lock_guard<std::mutex> lock(streamMutex_);
    // Set even for an empty script, which holds a free-running stream until entries are added or
    // FreeRun is called.
    scripted_ = true;
    script_.insert(script_.end(), script.begin(), script.end());
    streamWake_.notify_all();
}

void SimInterface::FreeRun()
{
    std::lock_guard<std::mutex> lock(streamMutex_);
    scripted_ = false;
    script_.clear();
    streamWake_.notify_all();
}

void SimInterface::FailStreamCall(StreamCall call, HALError status)
{
    std::lock_guard<std::mutex> lock(streamMutex_);
    // A status of kHalSuccess lets one call through normally, so success followed by kHalBusy
    // makes only the second call fail.
    streamFaults_.emplace_back(call, status);
}

size_t SimInterface::QueuedBufferCount() const
{
    std::lock_guard<std::mutex> lock(streamMutex_);
    // A buffer leaves the queue before its callback: with four buffers and one being delivered
    // this gives 3, and after a stop 0.
    return queued_.size();
}

uint64_t SimInterface::CompletionCount() const
{
    std::lock_guard<std::mutex> lock(streamMutex_);
    return completions_;
}

uint64_t SimInterface::DeliveredCount() const
{
    std::lock_guard<std::mutex> lock(streamMutex_);
    return delivered_;
}

uint64_t SimInterface::QueueBufferCalls() const
{
    std::lock_guard<std::mutex> lock(streamMutex_);
    // Runs on across streams, as StartIso does not reset it.
    return queueBufferCalls_;
}

void SimInterface::OnCompletion(std::function<void(const HALBuffer*)> hook)
{
    std::lock_guard<std::mutex> lock(streamMutex_);
    // Takes effect from the next completion; an empty function removes the hook.
    completionHook_ = std::move(hook);
}

std::thread::id SimInterface::LastQueueBufferThread() const
{
    std::lock_guard<std::mutex> lock(streamMutex_);
    // A default id, equal to no running thread, until a call has reached a running stream.
    return lastQueueBufferThread_;
}

}  // namespace Quilvex2::sim
