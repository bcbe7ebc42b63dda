// Start and stop of the stream engine, its job thread and its image-event
// thread.
#include <chrono>
#include <cstring>
#include <limits>
#include <new>

#include <boost/make_shared.hpp>

#include "core/camera/iso.h"
#include "core/camera/stream_registers.h"
#include "core/error/internal_error.h"
#include "core/hal/adapters/gige_interface.h"
#include "core/hal/adapters/usb_interface.h"
#include "core/iidc/iidc_registers.h"

namespace Quilvex2 {

namespace {

// Starts and stops image streaming and runs the two threads that serve it. A start sizes and
// builds the buffers, prepares the hardware layer, launches the threads, starts the layer and only
// then switches the camera's transmission on; a stop ends the threads and the run before it stops
// the layer and releases the buffers. state_ moves from Stopped through Starting, Started and
// Stopping under stateMutex_, so that starts and stops exclude one another. Completed images wait
// in completed_, from where the image-event thread hands them to the callback, while the job
// thread gives buffers back for reuse.
static constexpr char kErrorSource[] = "Iso";

using iidc::kBasicFunctionInquiry;
using iidc::kCameraPower;
using iidc::kIsoEnable;
using stream_registers::kFrameInfo;
using stream_registers::kHasPowerControl;
using stream_registers::kOn;
// With the interval below this allows 21 x 100 ms, about 2.1 seconds plus the time of the reads,
// for the power bit to show.
constexpr int kPowerPolls = 21;
constexpr std::chrono::milliseconds kPowerPollInterval{100};
constexpr int kIsoEnableAttempts = 10;

// Integer division drops the remainder, so adding unit - 1 first carries a partial unit up: 1025
// in units of 1024 gives 2048 / 1024 * 1024 = 2048, and 1024 stays 1024. A unit of 0 returns the
// value unchanged instead of dividing by zero.
uint64_t RoundUp(uint64_t value, uint64_t unit)
{
    return unit == 0 ? value : (value + unit - 1) / unit * unit;
}

// Deleter of the shared buffer array: it runs when the last holder lets go, which may be after the
// engine has dropped array_.
void DeleteBufferArray(HALBufferArray* array)
{
    // A shared pointer made from a null pointer and a deleter still calls the deleter, as happens
    // when the allocation in BuildBufferArray fails.
    if (array == nullptr) {
        return;
    }
    for (uint64_t i = 0; i < array->count && array->buffers != nullptr; ++i) {
        // Memory marked as the user's belongs to the application; only blocks that
        // BuildBufferArray allocated itself are freed here.
        if (array->buffers[i].userBuffer == 0) {
            delete[] array->buffers[i].data;
        }
    }
    delete[] array->buffers;
    delete array;
}

}  // namespace

Iso::Iso() : anchor_(boost::make_shared<Anchor>())
{
    // The anchor is shared and can outlive the engine, so whoever holds it must look at this
    // pointer under the anchor's mutex.
    anchor_->iso = this;
}

Iso::~Iso()
{
    {
        // From here on a released image finds no engine.
        std::lock_guard<std::mutex> lock(anchor_->mutex);
        anchor_->iso = nullptr;
    }
    {
        // A stop running on another thread still uses the members, so destruction waits until it
        // has set Stopped.
        std::unique_lock<std::mutex> lock(stateMutex_);
        stateChanged_.wait(lock, [this] { return state_ != RunState::Stopping; });
    }
    StopIsochronous();  // refused (and harmless) when not started
    // Needed apart from the stop: a callback can be set with no stream started, and a refused stop
    // never reaches the image-event thread. Destroying a std::thread that is still joinable would
    // terminate the process.
    StopImageEvents();
    if (jobThread_.joinable()) {
        StopWorkQueue();
    }
}

// ---------------------------------------------------------------------------
// Start

Error Iso::NeededBufferSize(HardwareInterface* hw, uint64_t* bytes)
{
    uint64_t imageSize = 0;
    uint64_t packetSize = 0;
    // Bits per row are rounded up to whole bytes before the rows are counted: 1281 columns of 12
    // bits are 15372 bits, so 1922 bytes, and 1024 such rows need 1968128. Widening cols_ first
    // keeps the product in 64 bits.
    uint64_t layout = 0;
    {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        imageSize = config_.imageSize;
        packetSize = config_.packetSize;
        // Images built over a buffer claim rows x stride bytes of it.
        layout = (uint64_t{cols_} * bitsPerPixel_ + 7) / 8 * rows_;
    }
    const uint64_t needed = std::max(imageSize, layout);
    switch (hw->GetInterfaceType()) {
    case InterfaceType::GigE:
        *bytes = needed;
        break;
    case InterfaceType::Usb3:
        *bytes = RoundUp(needed, 1024);
        break;
    // Other than for USB3 Vision, the size is rounded to whole packets first and to 512
    // afterwards: 10500 bytes with packets of 1000 become 11000, then 11264. The final size is
    // thus a multiple of 512 but not necessarily of the packet size.
    case InterfaceType::Usb2: {
        auto* usb = dynamic_cast<UsbInterface*>(hw);
        if (usb == nullptr) {
            return QV2_ERROR(ErrorType::InvalidParameter,
                             "Failed to determine if this is a USB interface.");
        }
        *bytes =
            usb->IsUsb3Vision() ? RoundUp(needed, 512) : RoundUp(RoundUp(needed, packetSize), 512);
        break;
    }
    default:
        *bytes = RoundUp(needed, packetSize);
        break;
    }
    return InternalError(ErrorType::Ok);
}

// Builds the records in a local array and publishes it in array_ only when complete, so a failure
// leaves array_ as it was and the local pointer's deleter cleans up.
Error Iso::BuildBufferArray(uint64_t bufferSize)
{
    uint32_t count = 0;
    unsigned char* userMemory = nullptr;
    uint64_t imageSize = 0;
    {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        count = config_.numBuffers;
        userMemory = driverBuffers_ ? nullptr : userMemory_;
        imageSize = config_.imageSize;
    }
    // The zero count must be tested first, since the last test divides by it. That test keeps
    // count x bufferSize within 64 bits, so the offsets into user memory below cannot wrap.
    if (count == 0 || bufferSize == 0 ||
        bufferSize > std::numeric_limits<uint64_t>::max() / count) {
        return QV2_ERROR(ErrorType::InvalidSettings, "Cannot stream into %u buffers of %llu bytes.",
                         count, static_cast<unsigned long long>(bufferSize));
    }
    boost::shared_ptr<HALBufferArray> array(new (std::nothrow) HALBufferArray, DeleteBufferArray);
    HALBuffer* records = array ? new (std::nothrow) HALBuffer[count] : nullptr;
    if (records == nullptr) {
        return QV2_ERROR(ErrorType::MemoryAllocationFailed, "Failed allocating buffer records.");
    }
    // Attached before the blocks are allocated, so that a return from inside the loop lets the
    // deleter free the blocks obtained so far.
    array->buffers = records;
    array->count = count;
    for (uint32_t i = 0; i < count; ++i) {
        HALBuffer& buffer = records[i];
        buffer.size = bufferSize;
        buffer.imageSize = imageSize;
        if (userMemory != nullptr) {
            buffer.userBuffer = 1;
            // User memory is one contiguous block cut into equal parts: with buffers of 4096
            // bytes, record 2 starts at offset 8192. The application must therefore provide count
            // x bufferSize bytes.
            buffer.data = userMemory + i * bufferSize;
        } else {
            buffer.data = new (std::nothrow) uint8_t[bufferSize];
            if (buffer.data == nullptr) {
                return QV2_ERROR(ErrorType::MemoryAllocationFailed,
                                 "Failed allocating memory for buffers.");
            }
        }
    }
    std::lock_guard<std::mutex> lock(queueMutex_);
    array_ = std::move(array);
    return InternalError(ErrorType::Ok);
}

// Succeeds at once when the camera has no power control or is already on; otherwise writes the
// power bit and polls until it reads back. Running out of polls is reported as LowLevelFailure,
// which StartIsochronous tells apart from a failed register access.
Error Iso::PowerUpCamera()
{
    uint32_t inquiry = 0;
    const Error inquired = ReadRegister(kBasicFunctionInquiry, &inquiry);
    if (inquired != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, inquired,
                               "Failed to read power bit.");
    }
    if ((inquiry & kHasPowerControl) == 0) {
        return InternalError(ErrorType::Ok);
    }
    uint32_t power = 0;
    const Error read = ReadRegister(kCameraPower, &power);
    if (read != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, read, "Failed to read power bit.");
    }
    if (power != 0) {
        return InternalError(ErrorType::Ok);
    }
    const Error written = WriteRegister(kCameraPower, kOn);
    if (written != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterWriteFailed, written,
                               "Failed to write power bit.");
    }
    for (int i = 0; i < kPowerPolls; ++i) {
        std::this_thread::sleep_for(kPowerPollInterval);
        // A failed read counts as not ready yet and uses up one poll, instead of ending the wait.
        if (ReadRegister(kCameraPower, &power) == ErrorType::Ok && power == kOn) {
            return InternalError(ErrorType::Ok);
        }
    }
    return QV2_ERROR(ErrorType::LowLevelFailure, "Failed to check setting of power bit.\n");
}

// Writes the enable bit and believes it only when it reads back as kOn. Called once the layer is
// already receiving, so the first images have buffers to land in. The NotifyIsoStop(true) made
// here is matched by NotifyIsoStop(false) on success and in cleanUp alike.
Error Iso::SwitchTransmissionOn(HardwareInterface* hw)
{
    // StopWorkQueue goes first: while the camera is connected it clears the enable bit, so
    // transmission is told to end before the layer stops.
    const auto cleanUp = [&] {
        StopWorkQueue();
        hw->StopIso();
        hw->NotifyIsoStop(false);
    };
    hw->NotifyIsoStop(true);
    Error written;
    // Attempts follow one another without a pause; if none succeeds, the error of the last one
    // becomes the cause reported.
    for (int attempt = 0; attempt < kIsoEnableAttempts; ++attempt) {
        written = WriteRegister(kIsoEnable, kOn);
        if (written == ErrorType::Ok) {
            break;
        }
    }
    if (written != ErrorType::Ok) {
        cleanUp();
        return QV2_ERROR_CAUSE(ErrorType::RegisterWriteFailed, written, "Failed to write iso bit.");
    }
    uint32_t value = 0;
    const Error read = ReadRegister(kIsoEnable, &value);
    if (read != ErrorType::Ok) {
        cleanUp();
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, read, "Failed to read iso bit.");
    }
    if (value != kOn) {
        cleanUp();
        return QV2_ERROR(ErrorType::IsochStartFailed, "Iso bit was not successfully set.");
    }
    hw->NotifyIsoStop(false);
    return InternalError(ErrorType::Ok);
}

// Claims the Starting state, checks the settings, builds the buffers, prepares the layer and
// brings up the threads before StartIso. Until settle publishes the outcome, a second start is
// refused as already started and a stop as not started.
Error Iso::StartIsochronous(ImageEventCallback callback, const void* callbackData,
                            std::weak_ptr<Iso> self)
{
    const Error connected = CheckConnected();
    if (connected != ErrorType::Ok) {
        return QV2_ERROR_WRAP(connected);
    }
    {
        std::unique_lock<std::mutex> lock(stateMutex_);
        // A stop still in progress finishes first.
        stateChanged_.wait(lock, [this] { return state_ != RunState::Stopping; });
        if (state_ != RunState::Stopped) {
            return QV2_ERROR(ErrorType::IsochAlreadyStarted,
                             "Isochronous image transfer has already been started.");
        }
        state_ = RunState::Starting;
    }
    // Every refusal below leaves the engine stopped, holding no buffers.
    bool reachedStart = false;
    // Every return after the claim of Starting must pass through here, or state_ would stay at
    // Starting and refuse later starts and stops. The argument is evaluated before the call, so
    // the work inside it is finished when the new state becomes visible.
    const auto settle = [&](const Error& result) {
        if (!reachedStart) {
            std::lock_guard<std::mutex> lock(queueMutex_);
            array_.reset();
        }
        std::lock_guard<std::mutex> lock(stateMutex_);
        state_ = reachedStart ? RunState::Started : RunState::Stopped;
        stateChanged_.notify_all();
        return result;
    };

    bool receiver = false;
    bool driverBuffers = true;
    unsigned char* userMemory = nullptr;
    uint32_t packetSize = 0;
    uint32_t userBufferSize = 0;
    {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        receiver = receiverMode_;
        driverBuffers = driverBuffers_;
        userMemory = userMemory_;
        packetSize = config_.packetSize;
        userBufferSize = bufferSize_;
    }
    if (!driverBuffers && userMemory == nullptr) {
        return settle(QV2_ERROR(
            ErrorType::InvalidSettings,
            "User Buffers are not set, but camera is trying to start capture using user buffers."));
    }
    // Transmission is switched off before the stream is configured. A receiver only listens to the
    // stream, so in that mode the start writes neither the enable bit nor the power bit.
    if (!receiver) {
        const Error stopped = WriteRegister(kIsoEnable, 0);
        if (stopped != ErrorType::Ok) {
            return settle(QV2_ERROR_CAUSE(ErrorType::RegisterWriteFailed, stopped,
                                          "Failed to write iso bit."));
        }
    }
    // Must be refused here: RoundUp takes a unit of 0 as no rounding and would let the bad setting
    // through unnoticed.
    if (packetSize == 0) {
        return settle(QV2_ERROR(ErrorType::InvalidSettings,
                                "Packet Size is set to 0.  The camera isn't configured properly."));
    }
    const std::shared_ptr<HardwareInterface> hw = GetInterface();
    if (!hw) {
        return settle(QV2_ERROR(ErrorType::NotConnected, "Hardware Interface is NULL."));
    }
    uint64_t needed = 0;
    const Error sized = NeededBufferSize(hw.get(), &needed);
    if (sized != ErrorType::Ok) {
        return settle(sized);
    }
    uint64_t bufferSize = needed;
    // User buffers are checked, never resized. If a USB3 image needs 1000000 bytes, needed is
    // 1000448: a user size of 1000000 fails the multiple-of-1024 test, 999424 passes it but is too
    // small, and 1000448 is accepted.
    if (!driverBuffers) {
        bufferSize = userBufferSize;
        if (hw->GetInterfaceType() == InterfaceType::Usb3 && bufferSize % 1024 != 0) {
            return settle(
                QV2_ERROR(ErrorType::InvalidSettings,
                          "User-specified image buffer not rounded to 1024 bytes required for "
                          "USB3."));
        }
        if (bufferSize < needed) {
            return settle(
                QV2_ERROR(ErrorType::InvalidSettings,
                          "User-specified image buffers are too small for given image size."));
        }
    } else if (needed > std::numeric_limits<uint32_t>::max()) {
        return settle(QV2_ERROR(ErrorType::InvalidSettings,
                                "An image of %llu bytes does not fit a stream buffer.",
                                static_cast<unsigned long long>(needed)));
    } else {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        bufferSize_ = static_cast<uint32_t>(needed);
    }
    const Error built = BuildBufferArray(bufferSize);
    if (built != ErrorType::Ok) {
        return settle(built);
    }
    uint32_t multicast = 0;
    {
        // Has to precede the copy of config_ into settings, which is what the layer receives.
        std::lock_guard<std::mutex> lock(settingsMutex_);
        config_.notificationsPerImage = 1;
        config_.bytesPerNotification = 0;
        multicast = multicastAddress_;
    }
    if (hw->GetInterfaceType() == InterfaceType::GigE) {
        auto* gige = dynamic_cast<GigEInterface*>(hw.get());
        if (gige == nullptr || gige->SetMulticastAddress(multicast) != kHalSuccess) {
            return settle(
                QV2_ERROR(ErrorType::InitFailed, "Could not set the multicast address.\n"));
        }
        if (gige->SetReceiverMode(receiver ? 1 : 0) != kHalSuccess) {
            return settle(QV2_ERROR(ErrorType::InitFailed, "Could not set the receiver mode.\n"));
        }
    }
    const Error reconnected = CheckConnected();
    if (reconnected != ErrorType::Ok) {
        return settle(QV2_ERROR_WRAP(reconnected));
    }
    bool speedSet = true;
    {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        // A speed of -1 means none was chosen. Stop puts -1 back when it cleans up the layer, so a
        // chosen speed does not carry over to the next start.
        speedSet = config_.speed != -1;
    }
    if (!speedSet) {
        SetIsochronousBusSpeed(BUSSPEED_S_FASTEST);  // a bus without the choice keeps its own
    }
    uint32_t frameInfo = 0;
    const Error info = ReadRegister(kFrameInfo, &frameInfo);
    if (info != ErrorType::Ok) {
        return settle(QV2_ERROR_WRAP(info));
    }
    {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        embeddedInfo_ = frameInfo;
    }
    if (!receiver) {
        const Error powered = PowerUpCamera();
        if (powered != ErrorType::Ok) {
            // After a failed register access StopWorkQueue serves to clear the enable bit and
            // flush the layer; the job thread has not been started yet, so there is nothing to
            // join. A power-up that merely timed out skips this.
            if (powered.GetType() != ErrorType::LowLevelFailure) {
                StopWorkQueue();
                hw->StopIso();
            }
            return settle(powered);
        }
    }
    // The layer is called with a copy, so settingsMutex_ is not held during the call, and the same
    // copy serves CleanupIso if the start fails.
    HALIsoSettings settings;
    {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        settings = config_;
    }
    // The layer gets a weak pointer for its stop callback, so it does not keep the engine alive
    // and a late callback finds an expired pointer.
    const HALError initialized = hw->InitializeIso(&settings, &Iso::StreamStopCallback, self);
    if (initialized == kHalBandwidthExceeded) {
        return settle(QV2_ERROR(ErrorType::IsochBandwidthExceeded,
                                "Isochronous bandwidth has been exceeded.\n"));
    }
    if (initialized != kHalSuccess) {
        return settle(QV2_ERROR(ErrorType::LowLevelFailure,
                                "Failed isochronous initialization. Error: 0x%x.", initialized));
    }

    // The run, the job thread and the image-event thread exist before the
    // layer's first completion can arrive, so that none is lost; a layer
    // that refuses to start undoes them.
    StartWorkQueue();
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        // Entries left from an earlier run refer to its buffers and must not be delivered in this
        // one.
        completed_.clear();
        events_.clear();
        lastBlockId_ = 0;
    }
    droppedCount_.store(0);
    corruptCount_.store(0);
    skippedCount_.store(0);
    // A null callback leaves one set earlier through SetCallback in place.
    if (callback != nullptr) {
        SetCallback(callback, callbackData);
    }
    // Each run has its own status object. EndRun marks that object as ended and never revives it,
    // so whoever still holds it after a restart sees that its run is over.
    const boost::shared_ptr<StreamStatus> run = boost::make_shared<StreamStatus>(true);
    HALBufferArray* array = nullptr;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        self_ = self;
        // Remembers the interface this run started on, so that Stop can still reach it when
        // GetInterface no longer yields a usable one.
        streamInterface_ = hw;
    }
    {
        std::lock_guard<std::mutex> lock(statusMutex_);
        status_ = run;
    }
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        queueRun_ = run;
        endedByLoss_ = false;
        array = array_.get();
    }
    // The layer receives raw pointers to the array and the engine. array_ keeps the buffers alive
    // for it, which is why Stop releases array_ only after stopping the layer.
    const HALError started = hw->StartIso(array, &Iso::BufferCompleteCallback, this);
    if (started != kHalSuccess) {
        AbandonStart();
        // The layer's prepared stream goes too: a GigE layer holds a socket
        // and its packet buffers there, and would refuse the next start.
        hw->StopIso();
        hw->CleanupIso(settings);
        if (started == kHalOutOfMemory) {
            return settle(QV2_ERROR(ErrorType::MemoryAllocationFailed,
                                    "Failed allocating memory for buffers. Error: 0x%x.", started));
        }
        return settle(QV2_ERROR(ErrorType::LowLevelFailure,
                                "Failed isochronous start. Error: 0x%x.", started));
    }
    // Set before transmission is switched on: from here settle keeps the buffers and reports
    // Started whatever the result, because the layer is running.
    reachedStart = true;
    if (receiver) {
        return settle(InternalError(ErrorType::Ok));
    }
    // A failure here leaves the engine started: the application stops it.
    return settle(SwitchTransmissionOn(hw.get()));
}

// Undoes the threads and the run when the layer refuses to start. It leaves state_ at Starting;
// settle sets Stopped once the layer has been cleaned up too.
void Iso::AbandonStart()
{
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        streamInterface_.reset();
    }
    StopImageEvents();
    EndRun(false);
    StopWorkQueue();
    std::lock_guard<std::mutex> lock(queueMutex_);
    completed_.clear();
    events_.clear();
    array_.reset();
}

// ---------------------------------------------------------------------------
// Stop

void Iso::EndRun(bool lost)
{
    {
        std::lock_guard<std::mutex> lock(statusMutex_);
        if (status_) {
            status_->started.store(false);
        }
        // A fresh ended status takes its place, so status_ is not null between runs.
        status_ = boost::make_shared<StreamStatus>(false);
    }
    // Waiters wake under the lock they wait with, after the run has ended,
    // so that none misses the stop.
    std::lock_guard<std::mutex> lock(queueMutex_);
    queueRun_.reset();
    endedByLoss_ = lost;
    retrieveReady_.notify_all();
    eventReady_.notify_all();
}

Error Iso::StopIsochronous()
{
    return Stop(false);
}

// Shared by the application's stop and the layer's own, which byLayer tells apart. It claims
// Stopping, ends the image events, the run and the job thread, then stops and cleans up the layer,
// and ends in Stopped even when it returns an error, so a new start remains possible.
Error Iso::Stop(bool byLayer)
{
    if (eventThreadId_.load() == std::this_thread::get_id()) {
        // The stop waits for the image-event thread, which is this one.
        return QV2_ERROR(ErrorType::IsochStopFailed,
                         "The stream cannot be stopped from inside its image event callback.");
    }
    std::shared_ptr<HardwareInterface> streamInterface;
    {
        // Tested and set in one step: of two racing stops (an unplug and
        // the application) only one goes on.
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (state_ != RunState::Started) {
            return QV2_ERROR(ErrorType::IsochNotStarted, "Isoch not started.");
        }
        state_ = RunState::Stopping;
        streamInterface = std::move(streamInterface_);
    }
    // A GigE camera that dropped this host's control has its stream ended by
    // the bus master: a waiter learns that the camera was lost, not only
    // that the stream stopped.
    const bool lost = byLayer && GigEInterface::IsControlLost(streamInterface.get());
    StopImageEvents();
    EndRun(lost);
    // The job thread is already gone if SwitchTransmissionOn failed and cleaned up while the
    // engine stayed started.
    if (jobThread_.joinable()) {
        StopWorkQueue();
    }
    // The layer is stopped with no engine lock held: its stop waits for its
    // completion threads, which take the engine's locks.
    Error result = InternalError(ErrorType::Ok);
    const std::shared_ptr<HardwareInterface> hw = GetInterface();
    if (CheckConnected() == ErrorType::Ok && hw) {
        const HALError stopped = hw->StopIso();
        // A failed stop is noted but does not skip the cleanup. If the cleanup fails as well, its
        // error replaces this one.
        if (stopped != kHalSuccess) {
            result = QV2_ERROR(ErrorType::LowLevelFailure,
                               "Failure to stop isochronous transmission. Error: 0x%x.", stopped);
        }
        HALIsoSettings settings;
        {
            std::lock_guard<std::mutex> lock(settingsMutex_);
            config_.speed = -1;
            settings = config_;
        }
        const HALError cleaned = hw->CleanupIso(settings);
        if (cleaned != kHalSuccess) {
            result =
                QV2_ERROR(ErrorType::LowLevelFailure,
                          "Failure to cleanup isochronous transmission. Error: 0x%x.", cleaned);
        }
    } else {
        result = QV2_ERROR(ErrorType::InvalidParameter, "Hardware Interface is NULL.");
        // The register access is gone, but the layer must not go on
        // completing into this engine.
        if (streamInterface) {
            streamInterface->StopIso();
        }
    }
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        completed_.clear();
        events_.clear();
        array_.reset();
    }
    std::lock_guard<std::mutex> lock(stateMutex_);
    state_ = RunState::Stopped;
    // Wakes a start or a destructor that is waiting for the stop to finish.
    stateChanged_.notify_all();
    return result;
}

void Iso::StreamStopCallback(std::weak_ptr<Iso> context)
{
    // The locked pointer keeps the engine alive for the whole of the stop.
    if (const std::shared_ptr<Iso> iso = context.lock()) {
        iso->Stop(true);
    }
}

// ---------------------------------------------------------------------------
// The job thread

void Iso::StartWorkQueue()
{
    {
        std::lock_guard<std::mutex> lock(jobMutex_);
        // Must be cleared before the thread starts, or the thread would see the old stop request
        // and return at once. The previous thread must have been joined by now, since assigning
        // over a joinable std::thread terminates the process.
        jobStop_ = false;
        jobs_.clear();
    }
    jobThread_ = std::thread([this] { WorkQueueThread(); });
}

// Quiets the camera and the layer if they can be reached, then ends the job thread in any case. A
// receiver leaves the enable bit alone. Calling it with no thread running is allowed and simply
// skips the join.
Error Iso::StopWorkQueue()
{
    bool receiver = false;
    {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        receiver = receiverMode_;
    }
    const std::shared_ptr<HardwareInterface> hw = GetInterface();
    if (hw && CheckConnected() == ErrorType::Ok) {
        if (!receiver) {
            hw->NotifyIsoStop(true);
            WriteRegister(kIsoEnable, 0);
            hw->NotifyIsoStop(false);
        }
        hw->FlushIso();
    }
    {
        // Set under the lock the thread tests it with; otherwise the wake-up could fall between
        // its test and its sleep and be lost, and the join would never return.
        std::lock_guard<std::mutex> lock(jobMutex_);
        jobStop_ = true;
    }
    jobWake_.notify_all();
    if (jobThread_.joinable()) {
        jobThread_.join();
    }
    // Jobs that were never run are moved out and destroyed after jobMutex_ is released, so
    // whatever they hold is let go without the lock.
    std::vector<Job> dropped;
    {
        std::lock_guard<std::mutex> lock(jobMutex_);
        dropped.swap(jobs_);
    }
    return InternalError(ErrorType::Ok);
}

void Iso::WorkQueueThread()
{
    std::unique_lock<std::mutex> lock(jobMutex_);
    while (true) {
        // Tested and waited for under the lock the producer appends under:
        // a job added meanwhile ends the wait.
        jobWake_.wait(lock, [this] { return jobStop_ || !jobs_.empty(); });
        // The stop wins over waiting jobs; StopWorkQueue discards those that remain.
        if (jobStop_) {
            return;
        }
        Job job = std::move(jobs_.back());  // the most recent first
        jobs_.pop_back();
        // Run without the list's lock, so that releasing an image never
        // waits for a requeue in progress.
        lock.unlock();
        RequeueBuffer(job.index, job.array, job.run);
        // Lets go of what the job holds before the lock is retaken, so that the thread does not
        // keep a buffer array or a run while it sleeps.
        job = Job{};
        lock.lock();
    }
}

// ---------------------------------------------------------------------------
// Image events

Error Iso::SetCallback(ImageEventCallback callback, const void* callbackData)
{
    if (eventThreadId_.load() == std::this_thread::get_id()) {
        // The callback lock is held around this very call.
        return QV2_ERROR(ErrorType::IsochAlreadyStarted,
                         "The image callback cannot be changed from inside itself.");
    }
    std::thread ending;
    {
        std::lock_guard<std::mutex> lock(callbackMutex_);
        callback_ = callback;
        callbackData_ = callbackData;
        hasCallback_.store(callback != nullptr);
        if (callback != nullptr && !eventThread_.joinable()) {
            {
                // pendingMutex_ is nested inside callbackMutex_ here. The thread releases
                // pendingMutex_ before it takes callbackMutex_, so the two orders cannot deadlock;
                // keep it so.
                std::lock_guard<std::mutex> pending(pendingMutex_);
                eventStop_ = false;
                pendingEvents_ = 0;
            }
            eventThread_ = std::thread([this] { ImageEventThread(); });
        } else if (callback == nullptr && eventThread_.joinable()) {
            {
                std::lock_guard<std::mutex> pending(pendingMutex_);
                eventStop_ = true;
            }
            pendingWake_.notify_all();
            // Moving the thread out leaves eventThread_ not joinable, so no other caller tries to
            // join it as well.
            ending = std::move(eventThread_);
        }
    }
    // Joined without the callback lock, which the thread takes to call back.
    if (ending.joinable()) {
        ending.join();
    }
    return InternalError(ErrorType::Ok);
}

// Clears the callback as well as ending the thread, so after a stop the application must supply
// its callback again.
void Iso::StopImageEvents()
{
    SetCallback(nullptr, nullptr);
}

void Iso::ImageEventThread()
{
    // The published id lets Stop and SetCallback recognise a call made from inside the callback,
    // which would otherwise wait for itself.
    eventThreadId_.store(std::this_thread::get_id());
    std::unique_lock<std::mutex> lock(pendingMutex_);
    while (true) {
        pendingWake_.wait(lock, [this] { return eventStop_ || pendingEvents_ > 0; });
        if (eventStop_) {
            break;
        }
        // One count stands for one attempt at delivery: with 3 pending, ProcessImageEvent runs
        // three times unless a stop comes between. The count is taken down under the lock, before
        // the image is processed without it.
        --pendingEvents_;
        lock.unlock();
        ProcessImageEvent();
        lock.lock();
    }
    eventThreadId_.store(std::thread::id());
}

// Takes the oldest completed entry, builds an image over it and calls back. The entry, the array
// and the run are taken under one lock, so they belong together even if the stream stops right
// afterwards.
void Iso::ProcessImageEvent()
{
    Taken taken;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        // In the newest-image mode a completion may have given this event's
        // entry back already: then there is nothing to deliver.
        if (!queueRun_ || completed_.empty()) {
            return;
        }
        taken.entry = completed_.front();
        completed_.pop_front();
        taken.array = array_;
        taken.run = queueRun_;
    }
    // Declared before the callback lock, so it is destroyed after that lock is released. The
    // pointer given to the callback is valid only during the call.
    Image image;
    if (BuildImage(&image, taken) != ErrorType::Ok) {
        return;
    }
    std::lock_guard<std::mutex> lock(callbackMutex_);
    // Tested again because the callback may have been cleared while the image was being built; the
    // image is then dropped without a call.
    if (callback_ != nullptr) {
        callback_(&image, callbackData_);
    }
}

}  // namespace Quilvex2
