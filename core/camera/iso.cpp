/*
 * Takes finished buffers from the driver layer, hands them out as images and gives them back for
 * reuse. A completion enters the completed queue, and the event queue when no callback is set,
 * under queueMutex_; RetrieveBuffer or WaitForBufferEvent takes an entry out and BuildImage
 * describes the buffer in place. When the image lets go, BufferAvailCallback queues a job, and
 * RequeueBuffer accepts a buffer only for the run it came from. Layout and stream settings share
 * settingsMutex_; image parameters and user buffers are refused while streaming, since images are
 * built from them.
 */
#include "core/camera/iso.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

#include "core/camera/stream_registers.h"
#include "core/error/internal_error.h"
#include "core/hal/adapters/gige_interface.h"
#include "core/iidc/iidc_registers.h"
#include "core/image/image_impl.h"

namespace Quilvex2 {

namespace {

static constexpr char kErrorSource[] = "Iso";

using stream_registers::kBayerTileMapping;
using stream_registers::kFrameInfo;
constexpr uint32_t kEmbeddingOn = stream_registers::kOn;
constexpr uint32_t kEmbeddedWords = 10;
// Block ids run 1 .. 65535 and wrap to 1 (0 means the layer gave none), so
// gaps are counted modulo 65535; a step of more than half of that is a frame
// arriving late or repeated, not a gap.
constexpr uint32_t kBlockIdModulus = 0xFFFF;
// 32767: a larger step is read as a frame from behind. With last id 10, id 9 gives a step of 65534
// and so counts as late.
constexpr uint32_t kLargestForwardGap = kBlockIdModulus / 2;

constexpr char kNotStarted[] = "Isochronous image transfer is not started.";
constexpr char kEventNotStarted[] = "Isoch not started.";
constexpr char kTimedOut[] = "No buffer arrived within the specified timeout.";
constexpr char kCameraLost[] = "The camera was lost: it left its heartbeat unanswered.";

uint32_t BigEndianWord(const uint8_t* bytes)
{
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 |
           uint32_t{bytes[3]};
}

bool CarriesBayerTile(PixelFormat format)
{
    return format == PixelFormat::Raw8 || format == PixelFormat::Raw12 ||
           format == PixelFormat::Raw16 || format == PixelFormat::RGB8;
}

}  // namespace

// ---------------------------------------------------------------------------
// Completions

void Iso::BufferCompleteCallback(HALBuffer* buffer, void* userData, HALError status)
{
    if (userData != nullptr) {
        static_cast<Iso*>(userData)->OnBufferComplete(buffer, static_cast<int>(status));
    }
}

void Iso::OnBufferComplete(HALBuffer* buffer, int status)
{
    if (buffer == nullptr) {
        return;
    }
    const std::shared_ptr<HardwareInterface> hw = GetInterface();
    if (!hw || !hw->HasValidHandle()) {
        return;
    }
    // Read once, so that queueing and waking below agree even if the setting changes in between.
    const bool withCallback = hasCallback_.load();
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        if (!queueRun_) {
            return;  // stopped: the layer's stop reclaims it
        }
        if (buffer->notificationIndex != 0) {
            // Part of an image: never on this system's buses, but a layer
            // could deliver one; it goes straight back.
            hw->QueueBuffer(buffer);
            return;
        }
        // The status travels with the buffer; RetrieveBufferWithin looks at it when the image is
        // handed out.
        const CompletedBuffer entry{0, buffer, status};
        QueueCompletionLocked(entry, !withCallback, hw.get());
    }
    // Woken after the lock is released, so that a waiter does not wake only
    // to wait for it; the entry was queued under it, so no wake-up is lost.
    if (!withCallback) {
        eventReady_.notify_one();
        retrieveReady_.notify_one();
    } else {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        // With a callback set, the event is counted under its own mutex, so several completions
        // before the waiter wakes are all remembered.
        ++pendingEvents_;
        pendingWake_.notify_one();
    }
}

void Iso::QueueCompletionLocked(const CompletedBuffer& entry, bool toEventQueue,
                                HardwareInterface* hw)
{
    // Events are kept only without a callback. Each one refers to the same buffer as an entry of
    // the completed queue, so whoever takes one must drop the other.
    if (toEventQueue) {
        events_.push_back(entry);
    }
    CountSkippedLocked(entry.buffer->blockId);
    if (grabMode_.load() == GRABMODE_KEEP_NEWEST) {
        // Each older entry leaves the queue as it goes back, so none is left
        // behind for a reader while the driver owns it. A buffer the driver
        // refuses stays out of circulation until the next start; the new
        // entry is kept either way.
        while (!completed_.empty()) {
            HALBuffer* older = completed_.front().buffer;
            completed_.pop_front();
            if (hw->QueueBuffer(older) == kHalSuccess) {
                droppedCount_.fetch_add(1);
            }
        }
        // The event for the new buffer is the last one. The size test also keeps end() - 1 from
        // being formed on an empty queue, as it can be with a callback.
        if (events_.size() > 1) {
            // Each older event shared its buffer with an entry just given back.
            events_.erase(events_.begin(), events_.end() - 1);
        }
    }
    completed_.push_back(entry);
}

void Iso::CountSkippedLocked(uint32_t blockId)
{
    // Counts the ids missing between the last frame and this one, with queueMutex_ held. Id 0
    // tells nothing and leaves the last id alone.
    if (blockId == 0) {
        return;
    }
    // The first numbered frame only sets the starting point, so frames before it are not counted
    // as skipped.
    if (lastBlockId_ == 0) {
        lastBlockId_ = blockId;
        return;
    }
    // Adding the modulus first keeps the difference from going below zero. From 10 to 13 the step
    // is 3, so 2 frames were skipped; from 65535 to 1 it is 1, so none were.
    const uint32_t step = static_cast<uint32_t>(
        (uint64_t{blockId} + kBlockIdModulus - lastBlockId_ % kBlockIdModulus) % kBlockIdModulus);
    if (step == 0 || step > kLargestForwardGap) {
        return;  // repeated or late: neither a gap nor a new last id
    }
    skippedCount_.fetch_add(step - 1);
    lastBlockId_ = blockId;
}

// ---------------------------------------------------------------------------
// Handing images out

Error Iso::RetrieveBuffer(Image* image)
{
    return RetrieveBufferWithin(image, grabTimeout_.load());
}

Error Iso::RetrieveBufferWithin(Image* image, int timeout)
{
    if (image == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid Image object.");
    }
    // Filled under the lock and used after it, so that the slower image building does not hold up
    // the driver's completions.
    Taken taken;
    {
        std::unique_lock<std::mutex> lock(queueMutex_);
        // Checked before the wait and again after it: a stop ends the wait, and then no entry may
        // be handed out.
        if (!queueRun_) {
            return NotStartedLocked(kNotStarted);
        }
        // Pending image events are discarded: their buffers are the entries
        // of the completed queue.
        events_.clear();
        if (completed_.empty()) {
            // A stop satisfies the condition too; otherwise a caller without a time limit would
            // sleep on after the stream ended. A timeout of 0 or below, other than the no-limit
            // value, does not wait at all.
            const auto ready = [this] { return !queueRun_ || !completed_.empty(); };
            if (timeout == GRAB_TIMEOUT_NO_LIMIT) {
                retrieveReady_.wait(lock, ready);
            } else if (timeout <= 0 ||
                       !retrieveReady_.wait_for(lock, std::chrono::milliseconds(timeout), ready)) {
                return QV2_ERROR(ErrorType::Timeout, kTimedOut);
            }
        }
        if (!queueRun_) {
            return NotStartedLocked(kNotStarted);
        }
        if (completed_.empty()) {
            return QV2_ERROR(ErrorType::IsochRetrieveBufferFailed, "No new buffer.");
        }
        if (grabMode_.load() == GRABMODE_KEEP_ALL) {
            taken.entry = completed_.front();
            completed_.pop_front();
        } else {
            taken.entry = completed_.back();
            completed_.pop_back();
        }
        // Shared references to the buffer array and the run: a stop after this point cannot take
        // the array away while the image is being built.
        taken.array = array_;
        taken.run = queueRun_;
    }
    Error built = BuildImage(image, taken);
    if (built != ErrorType::Ok) {
        return built;
    }
    if (taken.entry.status == static_cast<int>(kHalIncompleteImage)) {
        // The image is filled in even though an error is returned, and it holds the buffer until
        // it is released or used again.
        corruptCount_.fetch_add(1);
        return QV2_ERROR(ErrorType::ImageConsistencyError,
                         "There is an image consistency issue with this image.");
    }
    return built;
}

Error Iso::NotStartedLocked(const char* notStarted)
{
    // Tells a lost camera from a stream that was stopped or never started. Called with queueMutex_
    // held.
    if (endedByLoss_) {
        return QV2_ERROR(ErrorType::NotConnected, kCameraLost);
    }
    return QV2_ERROR(ErrorType::IsochNotStarted, "%s", notStarted);
}

Error Iso::WaitForBufferEvent(Image* image, unsigned int eventNumber)
{
    if (image == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid Image object.");
    }
    if (eventNumber != 0) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid event number specified.");
    }
    const int timeout = grabTimeout_.load();
    Taken taken;
    {
        std::unique_lock<std::mutex> lock(queueMutex_);
        if (!queueRun_) {
            return NotStartedLocked(kEventNotStarted);
        }
        // The condition is tested before any timed wait, so an event already queued is returned
        // even with a timeout of 0.
        const auto ready = [this] { return !queueRun_ || !events_.empty(); };
        if (timeout == GRAB_TIMEOUT_NO_LIMIT) {
            eventReady_.wait(lock, ready);
        } else if (!ready() &&
                   (timeout <= 0 ||
                    !eventReady_.wait_for(lock, std::chrono::milliseconds(timeout), ready))) {
            return QV2_ERROR(ErrorType::Timeout, kTimedOut);
        }
        if (!queueRun_) {
            return NotStartedLocked(kEventNotStarted);
        }
        // Events are taken oldest first, whatever the grab mode; in newest mode the older ones
        // have already been removed when the last buffer came in.
        taken.entry = events_.front();
        events_.pop_front();
        // The image lent out here owns the buffer alone: its twin leaves the
        // completed queue, so neither a retrieval nor the newest-image mode
        // can hand the buffer on while the image is in use.
        const auto twin =
            std::find_if(completed_.begin(), completed_.end(), [&](const CompletedBuffer& entry) {
                return entry.buffer == taken.entry.buffer;
            });
        if (twin != completed_.end()) {
            completed_.erase(twin);
        }
        taken.array = array_;
        taken.run = queueRun_;
    }
    return BuildImage(image, taken);
}

Error Iso::BuildImage(Image* image, const Taken& taken)
{
    uint32_t rows = 0;
    uint32_t cols = 0;
    uint32_t bitsPerPixel = 0;
    PixelFormat format = PixelFormat::Mono8;
    uint32_t embedded = 0;
    BayerTileFormat tile = BayerTileFormat::None;
    {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        rows = rows_;
        cols = cols_;
        bitsPerPixel = bitsPerPixel_;
        format = pixelFormat_;
        embedded = embeddedInfo_;
        tile = bayerTile_;
    }
    const bool highPerformance = highPerformance_.load();
    // The register is read with no lock held, so setters do not wait for the camera. In
    // high-performance mode the tile set with the layout, or the last one read, is used instead.
    if (CarriesBayerTile(format) && !highPerformance) {
        // The camera's tile now, kept for the images built without reading it.
        GetBayerTileFormat(&tile);
        std::lock_guard<std::mutex> lock(settingsMutex_);
        bayerTile_ = tile;
    }

    HALBuffer* const buffer = taken.entry.buffer;
    // Valid only because the buffer is an element of this very array; the index is what the
    // requeue job uses to find it again.
    const auto index = static_cast<unsigned int>(buffer - taken.array->buffers);
    // The image claims rows x stride bytes of the buffer: a layout the buffer
    // cannot hold is refused, and the buffer goes back at once.
    const uint64_t stride = (uint64_t{cols} * bitsPerPixel + 7) / 8;
    // Rows are padded to whole bytes: 641 pixels of 12 bits are 7692 bits, hence a stride of 962
    // bytes.
    const uint64_t dataSize = stride * rows;
    if (dataSize > buffer->size || dataSize > std::numeric_limits<uint32_t>::max()) {
        // Without an image to release it the buffer would not return, so it takes the same route
        // from here. The caller's image has not been touched yet.
        QueueRequeueJob(static_cast<int>(index), taken.array, taken.run);
        return QV2_ERROR(ErrorType::ImageConsistencyError,
                         "The image layout needs %llu bytes, but the buffer holds %llu.",
                         static_cast<unsigned long long>(dataSize),
                         static_cast<unsigned long long>(buffer->size));
    }
    // A layer's received count is not trusted beyond the buffer.
    const auto received =
        static_cast<uint32_t>(std::min<uint64_t>(buffer->receivedSize, buffer->size));

    // The caller's image lets go of what it held (a buffer of ours goes
    // back) and then describes the driver buffer in place: no temporary
    // image, no copy.
    image->ReleaseBuffer();
    Image::ImageImpl* impl = ImageAccess::Impl(*image);
    impl->rows = rows;
    impl->cols = cols;
    impl->stride = static_cast<uint32_t>(stride);
    impl->pixelFormat = format;
    impl->bayerTileFormat = tile;
    impl->bitsPerPixel = Image::DetermineBitsPerPixel(format);
    impl->colorProcessing = ColorProcessingAlgorithm::DefaultProcessing;
    // The engine's array owns the memory; the image only points into it.
    impl->data = std::shared_ptr<unsigned char>(buffer->data, [](unsigned char*) {});
    impl->dataSize = static_cast<uint32_t>(dataSize);
    impl->receivedDataSize = received;
    // The memory belongs to the stream, so the image must not replace it with a block of its own.
    impl->canReallocate = false;
    impl->timeStamp = TimeStamp{};
    impl->metadata = ImageMetadata{};
    impl->blockId = buffer->blockId;
    // Only the buffer lent now may be reported when the image lets go; a callback left from before
    // would name another one. The run is passed as a weak pointer, so an image held past a stop
    // does not keep its run alive.
    impl->bufferAvailCallbacks.clear();
    impl->AddBufferAvailCallback(&Iso::BufferAvailCallback, index, anchor_,
                                 boost::weak_ptr<void>(taken.run), taken.array);

    if (!highPerformance) {
        // The camera's current setting is asked for each image; a failed read counts as no
        // embedded data. High-performance mode saves this read and relies on the value from
        // SetEmbeddedImageInfo.
        uint32_t value = 0;
        embedded = ReadRegister(kFrameInfo, &value) == ErrorType::Ok ? value : 0;
    }
    if ((embedded & kEmbeddingOn) != 0) {
        // Only words the frame really delivered are read.
        const uint32_t available =
            std::min<uint32_t>(kEmbeddedWords, static_cast<uint32_t>(received / 4));
        // The frame holds only the words that are switched on, packed without gaps. With bits 0
        // and 2 set, the first word goes to slot 0 and the second to slot 2.
        uint32_t next = 0;
        for (uint32_t k = 0; k < kEmbeddedWords && next < available; ++k) {
            if ((embedded & (1u << k)) != 0) {
                impl->metadata.embeddedValues[k] = BigEndianWord(buffer->data + 4 * next);
                ++next;
            }
        }
        if ((embedded & 1u) != 0 && available > 0) {
            // Splits the cycle time into 7, 13 and 12 bits: 0x02001001 gives 1 second, count 1 and
            // offset 1.
            const uint32_t cycle = impl->metadata.embeddedValues[0];
            impl->timeStamp.cycleSeconds = cycle >> 25;
            impl->timeStamp.cycleCount = (cycle >> 12) & 0x1FFF;
            impl->timeStamp.cycleOffset = cycle & 0xFFF;
        }
    }
    // Filled for every image, embedded data or not. An arrival of 2500000 microseconds becomes 2
    // seconds and 500000 microseconds.
    const uint64_t arrival = buffer->timeStampMicroseconds;
    impl->timeStamp.seconds = static_cast<int64_t>(arrival / 1000000);
    impl->timeStamp.microSeconds = static_cast<uint32_t>(arrival % 1000000);

    return InternalError(ErrorType::Ok);
}

// ---------------------------------------------------------------------------
// Giving buffers back

Error Iso::BufferAvailCallback(unsigned int index, boost::weak_ptr<void> iso,
                               boost::weak_ptr<void> run, boost::shared_ptr<void> array)
{
    // Runs when an image lets go of its buffer, possibly after a stop or after the engine is gone,
    // so both are reached through weak pointers. A run that has ended is no error: there is
    // nothing left to return the buffer to.
    const boost::shared_ptr<Anchor> anchor = boost::static_pointer_cast<Anchor>(iso.lock());
    const boost::shared_ptr<StreamStatus> status =
        boost::static_pointer_cast<StreamStatus>(run.lock());
    if (!anchor || !status || !status->started.load()) {
        return InternalError(ErrorType::Ok);  // its run has ended: nothing goes back
    }
    // Under the anchor's lock the engine cannot be destroyed meanwhile.
    std::lock_guard<std::mutex> lock(anchor->mutex);
    // The anchor can outlive the engine; a null pointer then says it is gone.
    if (anchor->iso != nullptr) {
        anchor->iso->QueueRequeueJob(static_cast<int>(index),
                                     boost::static_pointer_cast<HALBufferArray>(array), status);
    }
    return InternalError(ErrorType::Ok);
}

Error Iso::QueueRequeueJob(int index, boost::shared_ptr<HALBufferArray> array,
                           boost::shared_ptr<StreamStatus> run)
{
    {
        // Only notes the job, so the thread that lets an image go neither calls the driver nor
        // waits for it. Array and run travel with the index, since an index means nothing in
        // another run's array.
        std::lock_guard<std::mutex> lock(jobMutex_);
        jobs_.push_back(Job{index, std::move(array), std::move(run)});
    }
    jobWake_.notify_one();
    return InternalError(ErrorType::Ok);
}

Error Iso::RequeueBuffer(int index, const boost::shared_ptr<HALBufferArray>& array,
                         const boost::shared_ptr<StreamStatus>& run)
{
    // Gives one buffer back to the driver. The run is compared by identity with the current one,
    // because an index from an old run could be in range for the new array too.
    const Error connected = CheckConnected();
    if (connected != ErrorType::Ok) {
        return QV2_ERROR_WRAP(connected);
    }
    // A job of an earlier run finds its run ended: its buffer must not reach
    // the driver of the run now current.
    if (!run || !run->started.load() || CurrentRun() != run) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Grab not started.");
    }
    if (!array || index < 0 || static_cast<uint64_t>(index) >= array->count) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid buffer index %d.", index);
    }
    const std::shared_ptr<HardwareInterface> hw = GetInterface();
    const HALError status = hw ? hw->QueueBuffer(&array->buffers[index]) : kHalNoDevice;
    if (status != kHalSuccess) {
        return QV2_ERROR(ErrorType::LowLevelFailure,
                         "Low level failure requeueing buffer. Error: 0x%x.", status);
    }
    return InternalError(ErrorType::Ok);
}

boost::shared_ptr<Iso::StreamStatus> Iso::CurrentRun()
{
    std::lock_guard<std::mutex> lock(statusMutex_);
    return status_;
}

bool Iso::IsStreaming()
{
    if (CheckConnected() != ErrorType::Ok) {
        return false;
    }
    std::lock_guard<std::mutex> lock(statusMutex_);
    return status_ && status_->started.load();
}

// ---------------------------------------------------------------------------
// Settings

Error Iso::SetUserBuffers(unsigned char* memory, int bufferSize, int bufferCount)
{
    if (IsStreaming()) {
        return QV2_ERROR(ErrorType::IsochAlreadyStarted,
                         "Isochronous image transfer has been started.");
    }
    if (memory == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "ppMemBuffers parameter is not set.");
    }
    // The product of two ints fits 64 bits; the block must also lie inside
    // the address space.
    const uint64_t total =
        bufferSize > 0 && bufferCount > 0 ? uint64_t(bufferSize) * uint64_t(bufferCount) : 0;
    const auto start = reinterpret_cast<uintptr_t>(memory);
    // Rejects zero or negative sizes and a block whose end would pass the top of the address
    // space. Subtracting the start address keeps the test itself from overflowing.
    if (total == 0 || total > std::numeric_limits<uintptr_t>::max() - start) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid user buffer size %d or count %d.",
                         bufferSize, bufferCount);
    }
    std::lock_guard<std::mutex> lock(settingsMutex_);
    // The pointer is kept and nothing is copied: the memory must stay valid as long as streams use
    // it. Once driverBuffers_ is false, SetBufferSize and SetNumBuffers leave these values alone.
    userMemory_ = memory;
    bufferSize_ = static_cast<uint32_t>(bufferSize);
    config_.numBuffers = static_cast<uint32_t>(bufferCount);
    driverBuffers_ = false;
    return InternalError(ErrorType::Ok);
}

namespace {

Error NullParameter()
{
    return QV2_ERROR(ErrorType::InvalidParameter, "Invalid NULL parameter.");
}

Error NullGrabModeParameter()
{
    return QV2_ERROR(ErrorType::InvalidParameter, "Invalid grabmode parameter.");
}

/// The getters' pattern: a null out-parameter refused, else the value read.
template <typename T, typename Read>
Error Report(T* out, Read read, Error (*refuse)() = &NullParameter)
{
    if (out == nullptr) {
        return refuse();
    }
    *out = read();
    return InternalError(ErrorType::Ok);
}

}  // namespace

Error Iso::SetBufferSize(uint32_t bytes)
{
    std::lock_guard<std::mutex> lock(settingsMutex_);
    // With the application's own memory the size is fixed; the request is passed over and still
    // succeeds, so a start can set its layout without knowing whose buffers are used.
    if (driverBuffers_) {
        bufferSize_ = bytes;
    }
    return InternalError(ErrorType::Ok);
}

Error Iso::GetBufferSize(uint32_t* bytes)
{
    return Report(bytes, [this] {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        return bufferSize_;
    });
}

Error Iso::SetImageSize(uint32_t bytes)
{
    std::lock_guard<std::mutex> lock(settingsMutex_);
    config_.imageSize = bytes;
    return InternalError(ErrorType::Ok);
}

Error Iso::GetImageSize(uint32_t* bytes)
{
    return Report(bytes, [this] {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        return config_.imageSize;
    });
}

Error Iso::SetNumBuffers(uint32_t count)
{
    std::lock_guard<std::mutex> lock(settingsMutex_);
    // As in SetBufferSize: a count given with user memory stays, since more buffers would run past
    // its end.
    if (driverBuffers_) {
        config_.numBuffers = count;
    }
    return InternalError(ErrorType::Ok);
}

Error Iso::GetNumBuffers(uint32_t* count)
{
    return Report(count, [this] {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        return config_.numBuffers;
    });
}

Error Iso::SetImageNotifications(uint32_t count)
{
    // 0 and 1 are both accepted and change nothing, so the count that GetImageNotifications
    // reports can be written back.
    if (count >= 2) {
        return QV2_ERROR(ErrorType::InvalidParameter,
                         "Partial image notifications are not supported on Linux.");
    }
    return InternalError(ErrorType::Ok);  // the count stays 1
}

Error Iso::GetImageNotifications(uint32_t* count)
{
    return Report(count, [] { return 1u; });
}

Error Iso::GetMinImageNotifications(uint32_t* count)
{
    return GetImageNotifications(count);
}

Error Iso::SetGrabTimeout(int milliseconds)
{
    grabTimeout_.store(milliseconds);
    return InternalError(ErrorType::Ok);
}

Error Iso::GetGrabTimeout(int* milliseconds)
{
    return Report(milliseconds, [this] { return grabTimeout_.load(); });
}

Error Iso::SetPacketSize(uint32_t bytes)
{
    std::lock_guard<std::mutex> lock(settingsMutex_);
    config_.packetSize = bytes;
    return InternalError(ErrorType::Ok);
}

Error Iso::GetPacketSize(uint32_t* bytes)
{
    return Report(bytes, [this] {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        return config_.packetSize;
    });
}

Error Iso::SetGrabMode(uint32_t mode)
{
    if (mode >= GRABMODE_UNSPECIFIED) {
        return NullGrabModeParameter();
    }
    grabMode_.store(mode);
    return InternalError(ErrorType::Ok);
}

Error Iso::GetGrabMode(uint32_t* mode)
{
    return Report(
        mode, [this] { return grabMode_.load(); }, &NullGrabModeParameter);
}

Error Iso::SetHighPerformanceRetrieve(bool on)
{
    // When on, images are built from the stored tile and embedded-data settings; when off, these
    // are read from the camera while each image is built, the tile only for formats that carry
    // one.
    highPerformance_.store(on);
    return InternalError(ErrorType::Ok);
}

Error Iso::GetHighPerformanceRetrieve(bool* on)
{
    return Report(
        on, [this] { return highPerformance_.load(); }, &NullGrabModeParameter);
}

Error Iso::SetImageParameters(uint32_t rows, uint32_t cols, uint32_t bitsPerPixel,
                              PixelFormat format, BayerTileFormat tile)
{
    // Buffers in flight are described with these values, so they must not change under a running
    // stream.
    if (IsStreaming()) {
        return QV2_ERROR(ErrorType::IsochAlreadyStarted,
                         "Cannot change image parameters when streaming.");
    }
    std::lock_guard<std::mutex> lock(settingsMutex_);
    rows_ = rows;
    cols_ = cols;
    bitsPerPixel_ = bitsPerPixel;
    pixelFormat_ = format;
    bayerTile_ = tile;
    return InternalError(ErrorType::Ok);
}

Error Iso::SetEmbeddedImageInfo(uint32_t value)
{
    std::lock_guard<std::mutex> lock(settingsMutex_);
    embeddedInfo_ = value;
    return InternalError(ErrorType::Ok);
}

Error Iso::SetReceiverMode(bool on)
{
    std::lock_guard<std::mutex> lock(settingsMutex_);
    // In this mode SetIsochronousBusSpeed stores the speed but writes no camera register.
    receiverMode_ = on;
    return InternalError(ErrorType::Ok);
}

bool Iso::GetReceiverMode()
{
    std::lock_guard<std::mutex> lock(settingsMutex_);
    return receiverMode_;
}

uint32_t Iso::GetMulticastAddress()
{
    std::lock_guard<std::mutex> lock(settingsMutex_);
    return multicastAddress_;
}

Error Iso::SetMulticastAddress(uint32_t address)
{
    std::lock_guard<std::mutex> lock(settingsMutex_);
    multicastAddress_ = address;
    return InternalError(ErrorType::Ok);
}

Error Iso::GetBayerTileFormat(BayerTileFormat* tile)
{
    if (tile == nullptr) {
        return NullParameter();
    }
    uint32_t value = 0;
    *tile = BayerTileFormat::None;
    // An unreadable register is reported as success with tile None, so callers cannot tell it from
    // a camera without a tile.
    if (ReadRegister(kBayerTileMapping, &value) != ErrorType::Ok) {
        return InternalError(ErrorType::Ok);
    }
    static constexpr struct {
        char text[5];
        BayerTileFormat tile;
    } kTiles[] = {{"RGGB", BayerTileFormat::RGGB},
                  {"GRBG", BayerTileFormat::GRBG},
                  {"GBRG", BayerTileFormat::GBRG},
                  {"BGGR", BayerTileFormat::BGGR}};
    for (const auto& known : kTiles) {
        // The register holds four letters, first letter highest: "RGGB" reads as 0x52474742. Any
        // other text leaves the tile at None.
        if (value == BigEndianWord(reinterpret_cast<const uint8_t*>(known.text))) {
            *tile = known.tile;
        }
    }
    return InternalError(ErrorType::Ok);
}

// ---------------------------------------------------------------------------
// Bus speed and bandwidth

namespace {

using iidc::kIsoChannelSpeed;
constexpr uint32_t kLegacyS200 = 0x1000000;
constexpr uint32_t kLegacyS400 = 0x2000000;
// Clears bits 24 and 25, which hold the speed, and bit 15, which marks the 1394b layout.
constexpr uint32_t kLegacyClear = 0xFCFF7FFF;
constexpr uint32_t kOperationMode1394b = 0x8000;

}  // namespace

// Stores the speed code and, unless in receiver mode, writes it to the camera in the layout its
// bus uses. The code is worked out first, so an invalid speed is refused before anything changes.
Error Iso::SetIsochronousBusSpeed(BusSpeed speed)
{
    const Error connected = CheckConnected();
    if (connected != ErrorType::Ok) {
        return QV2_ERROR_WRAP(connected);
    }
    const std::shared_ptr<HardwareInterface> hw = GetInterface();
    // The bus's fastest speed chooses both the code for "fastest" and the
    // register layout below: asked once.
    unsigned fastest = 0;
    const bool fastestKnown = hw && hw->GetMaxBusSpeed(&fastest) == kHalSuccess;
    uint32_t code = 0;
    // For the fastest speed the bus must answer; with a speed given outright an unknown maximum is
    // tolerated.
    if (speed == BUSSPEED_S_FASTEST) {
        if (!hw) {
            return QV2_ERROR(ErrorType::LowLevelFailure, "No Hardware Interface present.");
        }
        if (!fastestKnown) {
            return QV2_ERROR(ErrorType::LowLevelFailure, "Failed to read fastest bus speed.");
        }
        if (fastest >= 8) {
            return QV2_ERROR(ErrorType::InvalidParameter, "Invalid speed parameter.");
        }
        code = fastest;
    } else if (!IOBase::SpeedCode(speed, &code)) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid speed parameter.");
    }
    bool receiver = false;
    {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        // Stored before the register access, so a failed read or write below leaves the new speed
        // in the settings.
        config_.speed = static_cast<int32_t>(code);
        receiver = receiverMode_;
    }
    if (receiver) {
        return InternalError(ErrorType::Ok);
    }
    uint32_t value = 0;
    const Error read = ReadRegister(kIsoChannelSpeed, &value);
    if (read != ErrorType::Ok) {
        return QV2_ERROR_WRAP(read);
    }
    // An unknown maximum is treated as S400, which picks the older layout.
    const unsigned layout = fastestKnown ? fastest : kHalSpeedS400;
    if (layout < kHalSpeedS800 || layout == kHalSpeedUsbHigh) {
        // Example: 0x01008000 is cleared to 0, and S400 then makes it 0x02000000. A code with no
        // case here, such as S100, leaves the field at 0.
        value &= kLegacyClear;
        if (code == kHalSpeedS200) {
            value |= kLegacyS200;
        } else if (code == kHalSpeedS400 || code == kHalSpeedUsbHigh) {
            value |= kLegacyS400;
        }
    } else {
        // The speed sits in the low three bits: 0x00000002 with code 3 becomes 0x00008003.
        value = (value & ~0x7u) | kOperationMode1394b;
        if (code >= kHalSpeedS200 && code <= kHalSpeedS3200) {
            value |= code;
        }
    }
    const Error written = WriteRegister(kIsoChannelSpeed, value);
    if (written != ErrorType::Ok) {
        return QV2_ERROR_WRAP(written);
    }
    return InternalError(ErrorType::Ok);
}

Error Iso::GetIsochronousBusSpeed(BusSpeed* speed)
{
    if (speed == nullptr) {
        return NullParameter();
    }
    const Error connected = CheckConnected();
    if (connected != ErrorType::Ok) {
        return QV2_ERROR_WRAP(connected);
    }
    int32_t code = -1;
    {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        code = config_.speed;
    }
    // USB and GigE answer from the interface type and ignore the stored code; other buses
    // translate it. The index test guards the table, whose six codes run from 0 to 5.
    switch (GetInterfaceType()) {
    case InterfaceType::Usb2:
        *speed = BUSSPEED_S480;
        break;
    case InterfaceType::Usb3:
        *speed = BUSSPEED_S5000;
        break;
    case InterfaceType::GigE:
        *speed = BUSSPEED_SPEED_UNKNOWN;
        break;
    default: {
        static constexpr BusSpeed kByCode[] = {BUSSPEED_S100, BUSSPEED_S200,  BUSSPEED_S400,
                                               BUSSPEED_S800, BUSSPEED_S1600, BUSSPEED_S3200};
        *speed = code >= 0 && code <= 5 ? kByCode[code] : BUSSPEED_SPEED_UNKNOWN;
        break;
    }
    }
    return InternalError(ErrorType::Ok);
}

Error Iso::SetBandwidthAllocation(uint32_t value)
{
    if (value > 1) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Could not set the bandwidth allocation.");
    }
    const Error connected = CheckConnected();
    if (connected != ErrorType::Ok) {
        return QV2_ERROR_WRAP(connected);
    }
    const std::shared_ptr<HardwareInterface> hw = GetInterface();
    if (!hw || hw->SetBandwidthAllocation(value == 1) != kHalSuccess) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Could not set the bandwidth allocation.");
    }
    return InternalError(ErrorType::Ok);
}

Error Iso::GetBandwidthAllocation(uint32_t* value)
{
    if (value == nullptr) {
        return NullParameter();
    }
    const Error connected = CheckConnected();
    if (connected != ErrorType::Ok) {
        return QV2_ERROR_WRAP(connected);
    }
    const std::shared_ptr<HardwareInterface> hw = GetInterface();
    bool on = false;
    // Three answers: 1 for on, 0 for off, 2 for not supported. SetBandwidthAllocation refuses 2,
    // and SetConfiguration leaves it out.
    const HALError status = hw ? hw->GetBandwidthAllocation(&on) : kHalNoDevice;
    if (status == kHalNotSupported) {
        *value = 2;
    } else if (status == kHalSuccess) {
        *value = on ? 1 : 0;
    } else {
        return QV2_ERROR(ErrorType::InvalidParameter, "Could set the bandwidth allocation.");
    }
    return InternalError(ErrorType::Ok);
}

// ---------------------------------------------------------------------------
// GigE packet resend

Error Iso::GetGigEConfig(GigEConfig* config)
{
    if (config == nullptr) {
        return NullParameter();
    }
    const std::shared_ptr<HardwareInterface> hw = GetInterface();
    // The cast gives null for a missing interface as well as for another bus, so both get the same
    // error.
    auto* gige = dynamic_cast<GigEInterface*>(hw.get());
    if (gige == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "This camera is not using a GigE Interface.");
    }
    PacketResendInfo info;
    const HALError status = gige->GetPacketResendInfo(&info);
    if (status != kHalSuccess) {
        return QV2_ERROR(ErrorType::LowLevelFailure, "Failure to read pkt resnd info. Error: 0x%x.",
                         status);
    }
    config->packetResend = info.enabled;
    return InternalError(ErrorType::Ok);
}

Error Iso::SetGigEConfig(bool packetResend)
{
    const std::shared_ptr<HardwareInterface> hw = GetInterface();
    auto* gige = dynamic_cast<GigEInterface*>(hw.get());
    if (gige == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "This camera is not using a GigE Interface.");
    }
    PacketResendInfo info;  // the fixed limits: 10 packets, 100 ms, 2 blocks
    // Only the switch comes from the caller. The limits in force are not read first, so a change
    // of the switch also sets them back to their defaults.
    info.enabled = packetResend;
    const HALError status = gige->SetPacketResendInfo(&info);
    if (status != kHalSuccess) {
        return QV2_ERROR(ErrorType::LowLevelFailure,
                         "Failure to write pkt resnd info. Error: 0x%x.", status);
    }
    return InternalError(ErrorType::Ok);
}

// ---------------------------------------------------------------------------
// GigE packet-resend counters

namespace {

template <typename Call>
uint32_t ReadGigECount(const std::shared_ptr<HardwareInterface>& hw, Call call)
{
    auto* gige = dynamic_cast<GigEInterface*>(hw.get());
    unsigned count = 0;
    // 0 stands for no GigE interface and for a failed call as well as for a real count of 0.
    if (gige == nullptr || call(*gige, &count) != kHalSuccess) {
        return 0;
    }
    return count;
}

}  // namespace

uint32_t Iso::GetResendRequestedCount()
{
    return ReadGigECount(GetInterface(), [](GigEInterface& gige, unsigned* count) {
        return gige.GetPacketResendRequestedCount(count);
    });
}

uint32_t Iso::GetResendReceivedCount()
{
    return ReadGigECount(GetInterface(), [](GigEInterface& gige, unsigned* count) {
        return gige.GetPacketResendReceivedCount(count);
    });
}

Error Iso::ResetResendRequestedCount()
{
    const std::shared_ptr<HardwareInterface> hw = GetInterface();
    auto* gige = dynamic_cast<GigEInterface*>(hw.get());
    // On another bus there is nothing to reset, which counts as success; only a failing GigE call
    // is an error.
    if (gige != nullptr && gige->ResetPacketResendRequestedCount() != kHalSuccess) {
        return QV2_ERROR(ErrorType::Failed, "Error resetting packet resend request counter.");
    }
    return InternalError(ErrorType::Ok);
}

Error Iso::ResetResendReceivedCount()
{
    const std::shared_ptr<HardwareInterface> hw = GetInterface();
    auto* gige = dynamic_cast<GigEInterface*>(hw.get());
    if (gige != nullptr && gige->ResetPacketResendReceivedCount() != kHalSuccess) {
        return QV2_ERROR(ErrorType::Failed, "Error resetting packet resend received counter.");
    }
    return InternalError(ErrorType::Ok);
}

}  // namespace Quilvex2
