// Image streaming with asynchronous bulk transfers on endpoint 0x81. Every
// buffer of the stream engine keeps its transfers queued, so the camera can
// send as many images as there are buffers without waiting for the host, and
// the payload lands in the engine's buffer without a copy. Completions run on
// the libusb event thread under the handle's stream mutex; a transfer's state
// is freed only after libusb has given it back.
#include "core/hal/usb/usb_stream.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "core/hal/platform/platform.h"
#include "core/hal/usb/u3v.h"

namespace {

constexpr uint8_t kStreamEndpoint = 0x81;
constexpr unsigned kNoTimeout = 0;

// SIRM registers written at start, as offsets from the SIRM.
constexpr uint32_t kSirmPayloadTransferSize = 0x1C;
constexpr uint32_t kSirmPayloadTransferCount = 0x20;
constexpr uint32_t kSirmPayloadFinalTransfer1 = 0x24;
constexpr uint32_t kSirmPayloadFinalTransfer2 = 0x28;
/// A camera register cleared before the stream is enabled.
constexpr uint64_t kStreamResetRegister = 0x0000FFFFF0F04028;

/// How long a plain stop waits for a camera that has left the bus.
constexpr auto kGoneCameraPause = std::chrono::milliseconds(100);

enum Stage : int { kLeader = 0, kPayload = 1, kTrailer = 2, kStageCount = 3 };

/// What a completion needs to find its buffer again.
struct TransferContext {
    HALBuffer* buffer = nullptr;
    private_handle_t* handle = nullptr;
    int stage = 0;  // plain bulk uses none
};

}  // namespace

/// One buffer of a USB3 Vision stream; guarded by the handle's stream mutex.
struct u3v_buffer_state_t {
    uint8_t leaderBuffer[kU3VLeaderTrailerBytes] = {};
    uint8_t trailerBuffer[kU3VLeaderTrailerBytes] = {};
    uint64_t leaderLength = kU3VLeaderTrailerBytes;
    uint64_t payloadLength = 0;
    uint64_t trailerLength = kU3VLeaderTrailerBytes;
    libusb_transfer* transfers[kStageCount] = {};
    uint8_t* payload = nullptr;
    // Per stage: false while libusb holds its transfer. Each completion
    // marks only its own stage, so that the state is never freed under a
    // transfer still in flight.
    bool idle[kStageCount] = {true, true, true};
    bool wanted[kStageCount] = {true, true, true};  // cleared by a stop
    uint32_t bufferIndex = 0;
    TransferContext contexts[kStageCount];
    // Of the image now in the transfers: which stages arrived whole, and what
    // the leader and trailer said. Reset when its leader goes out.
    bool arrived[kStageCount] = {};
    U3VImageInfo info;
};

/// One buffer of a plain bulk stream; guarded by the handle's stream mutex.
struct usb_bulk_buffer_state_t {
    uint32_t bufferIndex = 0;
    libusb_transfer* transfer = nullptr;
    bool idle = true;
    bool wanted = true;
    TransferContext context;
};

namespace {

// Guards g_orphans. Plain bulk transfers that libusb still held when the
// stop of a stream of a gone camera gave up waiting: their state is freed by
// their own completion instead, which then touches neither the handle nor
// the buffer (both may be gone by then).
Quilvex2::Mutex g_orphanMutex;
std::unordered_map<libusb_transfer*, usb_bulk_buffer_state_t*>
    g_orphans QV2_GUARDED_BY(g_orphanMutex);

bool IsStreaming(private_handle_t* camera)
{
    Quilvex2::RecursiveLockGuard lock(camera->stateMutex);
    return camera->streaming;
}

bool StopRequested(private_handle_t* camera)
{
    Quilvex2::RecursiveLockGuard lock(camera->stateMutex);
    return camera->stopRequested;
}

/// Hands a finished image to the stream engine, unless the stream is stopping.
void Deliver(private_handle_t* camera, HALBuffer* buffer, HALError status)
{
    if (!IsStreaming(camera) || camera->callback == nullptr) {
        return;
    }
    buffer->notificationIndex = 0;
    buffer->timeStampMicroseconds = HAL_GetTimeMicroseconds();
    camera->callback(buffer, camera->callbackData, status);
}

/// Submits a transfer; true when libusb now holds it. Busy means it already does.
bool Submit(libusb_transfer* transfer)
{
    const int result = libusb_submit_transfer(transfer);
    return result == 0 || result == LIBUSB_ERROR_BUSY;
}

/// Statuses after which the buffer goes out again at once: the camera is
/// still there, so a buffer left resting would starve the stream.
bool ResubmitAfter(int status)
{
    return status == LIBUSB_TRANSFER_ERROR || status == LIBUSB_TRANSFER_TIMED_OUT ||
           status == LIBUSB_TRANSFER_STALL || status > LIBUSB_TRANSFER_NO_DEVICE;
}

u3v_buffer_state_t* U3VState(HALBuffer* buffer)
{
    return static_cast<u3v_buffer_state_t*>(buffer->layerState);
}

usb_bulk_buffer_state_t* BulkState(HALBuffer* buffer)
{
    return static_cast<usb_bulk_buffer_state_t*>(buffer->layerState);
}

void LIBUSB_CALL U3VTransferComplete(libusb_transfer* transfer);
void LIBUSB_CALL BulkTransferComplete(libusb_transfer* transfer);

/// Step U (and Q.3): under the stream mutex, sends out every stage of the
/// buffer that is wanted and idle, leader first. 1 when one could not go out;
/// the later stages then stay idle.
HALError SubmitU3VBuffer(private_handle_t* camera, HALBuffer* buffer)
{
    u3v_buffer_state_t* state = U3VState(buffer);
    for (int stage = kLeader; stage < kStageCount; ++stage) {
        if (!state->wanted[stage] || !state->idle[stage]) {
            continue;
        }
        libusb_transfer*& transfer = state->transfers[stage];
        if (transfer == nullptr) {
            transfer = libusb_alloc_transfer(0);
            if (transfer == nullptr) {
                return kHalFailure;
            }
            state->contexts[stage] = TransferContext{buffer, camera, stage};
            uint8_t* into = stage == kLeader    ? state->leaderBuffer
                            : stage == kPayload ? state->payload
                                                : state->trailerBuffer;
            const uint64_t length = stage == kLeader    ? state->leaderLength
                                    : stage == kPayload ? state->payloadLength
                                                        : state->trailerLength;
            libusb_fill_bulk_transfer(transfer, camera->usbHandle, kStreamEndpoint, into,
                                      static_cast<int>(length), U3VTransferComplete,
                                      &state->contexts[stage], kNoTimeout);
        }
        if (stage == kLeader) {
            // A new image begins: nothing of the last one may be reported for it.
            std::fill(std::begin(state->arrived), std::end(state->arrived), false);
            state->info = U3VImageInfo();
            buffer->receivedSize = 0;
        }
        if (!Submit(transfer)) {
            return kHalFailure;
        }
        state->idle[stage] = false;
    }
    return kHalSuccess;
}

/// Whether the image whose trailer just arrived is whole: every stage
/// arrived, the camera reports no error and the payload is as long as the
/// trailer says.
bool ImageComplete(const u3v_buffer_state_t& state, const HALBuffer& buffer)
{
    for (int stage = kLeader; stage < kStageCount; ++stage) {
        if (!state.arrived[stage] || !state.idle[stage]) {
            return false;
        }
    }
    return state.info.payloadStatus == 0 && state.info.validPayloadSize == buffer.receivedSize;
}

void LIBUSB_CALL U3VTransferComplete(libusb_transfer* transfer)
{
    const auto* context = static_cast<const TransferContext*>(transfer->user_data);
    private_handle_t* camera = context->handle;
    HALBuffer* buffer = context->buffer;
    Quilvex2::RecursiveLockGuard lock(camera->streamMutex);
    u3v_buffer_state_t* state = U3VState(buffer);
    const int stage = context->stage;
    const bool completed = transfer->status == LIBUSB_TRANSFER_COMPLETED;
    const size_t received = transfer->actual_length > 0 ? transfer->actual_length : 0;
    state->idle[stage] = true;
    switch (stage) {
    case kLeader:
        state->arrived[kLeader] =
            completed && U3VParseLeader(state->leaderBuffer, received, &state->info);
        break;
    case kPayload:
        if (completed) {
            buffer->receivedSize = static_cast<uint32_t>(received);
        }
        state->arrived[kPayload] = completed;
        break;
    default:
        if (completed) {
            state->arrived[kTrailer] = U3VParseTrailer(state->trailerBuffer, received,
                                                       state->info.payloadType, &state->info);
            Deliver(camera, buffer,
                    ImageComplete(*state, *buffer) ? kHalSuccess : kHalIncompleteImage);
        } else if (ResubmitAfter(transfer->status)) {
            U3VQueueBuffer(camera, buffer);
        }
        break;
    }
}

/// Clears every wanted flag and cancels what libusb holds, under the stream mutex.
template <typename Each> void CancelAll(private_handle_t* camera, Each each)
{
    Quilvex2::RecursiveLockGuard lock(camera->streamMutex);
    HALBufferArray* buffers = camera->buffers;
    for (uint64_t i = 0; i < buffers->count; ++i) {
        if (buffers->buffers[i].layerState != nullptr) {
            each(buffers->buffers[i]);
        }
    }
}

/// Waits, yielding, until `allIdle` holds under the stream mutex, or until
/// `giveUp` says to stop waiting.
template <typename AllIdle, typename GiveUp>
bool WaitIdle(private_handle_t* camera, AllIdle allIdle, GiveUp giveUp)
{
    for (;;) {
        {
            Quilvex2::RecursiveLockGuard lock(camera->streamMutex);
            if (allIdle()) {
                return true;
            }
        }
        if (giveUp()) {
            Quilvex2::RecursiveLockGuard lock(camera->streamMutex);
            return allIdle();
        }
        std::this_thread::yield();
    }
}

bool U3VAllIdle(private_handle_t* camera)
{
    HALBufferArray* buffers = camera->buffers;
    for (uint64_t i = 0; i < buffers->count; ++i) {
        const u3v_buffer_state_t* state = U3VState(&buffers->buffers[i]);
        if (state != nullptr &&
            !(state->idle[kLeader] && state->idle[kPayload] && state->idle[kTrailer])) {
            return false;
        }
    }
    return true;
}

/// Cancels every USB3 Vision transfer, waits for libusb to give each back and
/// frees the states (F1 and P.2 to P.5 without the interface).
void U3VTearDown(private_handle_t* camera)
{
    CancelAll(camera, [](HALBuffer& buffer) {
        u3v_buffer_state_t* state = U3VState(&buffer);
        for (int stage = kLeader; stage < kStageCount; ++stage) {
            state->wanted[stage] = false;
            if (!state->idle[stage]) {
                libusb_cancel_transfer(state->transfers[stage]);
            }
        }
    });
    WaitIdle(
        camera, [camera] { return U3VAllIdle(camera); }, [] { return false; });
    Quilvex2::RecursiveLockGuard lock(camera->streamMutex);
    HALBufferArray* buffers = camera->buffers;
    for (uint64_t i = 0; i < buffers->count; ++i) {
        u3v_buffer_state_t* state = U3VState(&buffers->buffers[i]);
        if (state == nullptr) {
            continue;
        }
        for (libusb_transfer* transfer : state->transfers) {
            libusb_free_transfer(transfer);
        }
        delete state;
        buffers->buffers[i].layerState = nullptr;
    }
}

HALError U3VWriteSirm(private_handle_t* camera, uint32_t sirm, uint32_t offset, uint64_t value,
                      uint16_t bytes)
{
    uint8_t data[8] = {};
    U3VStore<uint64_t>(data, value);
    return U3VMemWrite(camera, static_cast<uint32_t>(sirm + offset), data, bytes);
}

/// Steps 4 to 6 of the start: the camera sends each payload as one final
/// transfer of the buffer's size.
HALError U3VConfigureAndEnable(private_handle_t* camera, uint64_t bufferSize)
{
    uint32_t sirm = 0;
    HALError result = U3VGetSIRMAddress(camera, &sirm);
    if (result == kHalSuccess) {
        result = U3VWriteSirm(camera, sirm, kSirmPayloadTransferSize, 0, 4);
    }
    if (result == kHalSuccess) {
        result = U3VWriteSirm(camera, sirm, kSirmPayloadTransferCount, 0, 4);
    }
    if (result == kHalSuccess) {
        result = U3VWriteSirm(camera, sirm, kSirmPayloadFinalTransfer1, bufferSize, 8);
    }
    if (result == kHalSuccess) {
        result = U3VWriteSirm(camera, sirm, kSirmPayloadFinalTransfer2, 0, 4);
    }
    if (result == kHalSuccess) {
        uint8_t zero[4] = {};
        result = U3VMemWrite(camera, kStreamResetRegister, zero, sizeof(zero));
    }
    if (result == kHalSuccess) {
        result = U3VSetStreamEnable(camera, true);
    }
    return result;
}

void LIBUSB_CALL BulkTransferComplete(libusb_transfer* transfer)
{
    // Held for the whole completion, so that a stop cannot make this transfer
    // an orphan between the look-up and the use of its state.
    Quilvex2::LockGuard orphans(g_orphanMutex);
    const auto orphan = g_orphans.find(transfer);
    if (orphan != g_orphans.end()) {
        delete orphan->second;
        g_orphans.erase(orphan);
        libusb_free_transfer(transfer);
        return;
    }
    const auto* context = static_cast<const TransferContext*>(transfer->user_data);
    private_handle_t* camera = context->handle;
    HALBuffer* buffer = context->buffer;
    Quilvex2::RecursiveLockGuard lock(camera->streamMutex);
    BulkState(buffer)->idle = true;
    if (transfer->status == LIBUSB_TRANSFER_COMPLETED) {
        buffer->receivedSize = static_cast<uint32_t>(std::max(transfer->actual_length, 0));
        const bool whole = buffer->imageSize == 0 || buffer->receivedSize == buffer->imageSize;
        Deliver(camera, buffer, whole ? kHalSuccess : kHalIncompleteImage);
    } else if (ResubmitAfter(transfer->status)) {
        HAL_UsbBulkQueueBuffer(camera, buffer);
    }
}

/// Sends one plain bulk buffer out, under the stream mutex.
void SubmitBulkBuffer(HALBuffer* buffer)
{
    usb_bulk_buffer_state_t* state = BulkState(buffer);
    buffer->receivedSize = 0;
    state->idle = !Submit(state->transfer);
}

/// The checks both give-backs start with: 4 for an absent handle or buffer,
/// 1 once a stop was requested.
HALError CheckGiveBack(private_handle_t* camera, const HALBuffer* buffer)
{
    if (camera == nullptr || buffer == nullptr) {
        return kHalNoDevice;
    }
    return StopRequested(camera) ? kHalFailure : kHalSuccess;
}

/// Step 1 of both stops: true when a stream was running and is now marked
/// stopped; a stream never started leaves nothing to do.
bool BeginStop(private_handle_t* camera)
{
    Quilvex2::RecursiveLockGuard lock(camera->stateMutex);
    camera->stopRequested = true;
    if (!camera->streaming) {
        return false;
    }
    camera->streaming = false;
    return true;
}

bool CameraGone(private_handle_t* camera)
{
    return camera->device == nullptr || HAL_UsbIsGone(camera->device);
}

}  // namespace

bool U3VParseLeader(const uint8_t* leader, size_t received, U3VImageInfo* info)
{
    if (leader == nullptr || received < kU3VLeaderMinBytes ||
        U3VLoad<uint32_t>(leader) != kU3VLeaderPrefix) {
        return false;
    }
    info->payloadType = U3VLoad<uint16_t>(leader + 18);
    info->pixelFormat = U3VLoad<uint32_t>(leader + 28);
    info->width = U3VLoad<uint32_t>(leader + 32);
    info->height = U3VLoad<uint32_t>(leader + 36);
    info->offsetX = U3VLoad<uint32_t>(leader + 40);
    info->offsetY = U3VLoad<uint32_t>(leader + 44);
    info->paddingX = U3VLoad<uint16_t>(leader + 48);
    info->spare = 0;
    return true;
}

bool U3VParseTrailer(const uint8_t* trailer, size_t received, uint32_t payloadType,
                     U3VImageInfo* info)
{
    const bool extraWord =
        payloadType != kU3VPayloadImage && payloadType != kU3VPayloadImageWithChunks;
    if (trailer == nullptr ||
        received < (extraWord ? kU3VTrailerExtraMinBytes : kU3VTrailerMinBytes) ||
        U3VLoad<uint32_t>(trailer) != kU3VTrailerPrefix) {
        return false;
    }
    info->payloadStatus = U3VLoad<uint16_t>(trailer + 16);
    info->validPayloadSize = U3VLoad<uint64_t>(trailer + 20);
    if (extraWord) {
        info->trailerExtraWord = U3VLoad<uint32_t>(trailer + 32);
    }
    return true;
}

bool HAL_UsbStreamIsU3V(private_handle_t* camera)
{
    Quilvex2::RecursiveLockGuard lock(camera->stateMutex);
    return camera->streamIsU3V;
}

const U3VImageInfo* U3VBufferImageInfo(const HALBuffer* buffer)
{
    const auto* state = static_cast<const u3v_buffer_state_t*>(buffer->layerState);
    return state == nullptr ? nullptr : &state->info;
}

const char* HAL_UsbTransferStatusText(int status)
{
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return "Transfer completed without error. Not all data was necessarily transmitted.";
    case LIBUSB_TRANSFER_ERROR:
        return "Transfer failed.";
    case LIBUSB_TRANSFER_TIMED_OUT:
        return "Transfer timed out.";
    case LIBUSB_TRANSFER_CANCELLED:
        return "Transfer was cancelled.";
    case LIBUSB_TRANSFER_STALL:
        return "For bulk/interrupt endpoints: halt condition detected (endpoint stalled). For "
               "control endpoints: control request not supported.";
    case LIBUSB_TRANSFER_NO_DEVICE:
        return "Device was disconnected.";
    case LIBUSB_TRANSFER_OVERFLOW:
        return "Device sent more data than requested.";
    default:
        return "Unknown transfer type";
    }
}

HALError U3VIsoStart(private_handle_t* camera, HALBufferArray* buffers, HALBufferCallback callback,
                     void* callbackData)
{
    if (camera == nullptr) {
        return kHalNoDevice;
    }
    if (IsStreaming(camera)) {
        return kHalBusy;  // the running stream's states would be lost
    }
    const int streamInterface = static_cast<int>(camera->streamInterface);
    // F0: nothing is in flight yet.
    const auto failEarly = [&] {
        HAL_UsbReleaseInterface(camera->usbHandle, streamInterface, false);
        return kHalIoFailure;
    };
    if (HAL_UsbAcquireInterface(camera->usbHandle, streamInterface, nullptr) != kHalSuccess) {
        return failEarly();
    }
    if (U3VSetStreamEnable(camera, false) != kHalSuccess) {
        return failEarly();
    }
    if (buffers == nullptr || buffers->count == 0 || buffers->buffers == nullptr) {
        return failEarly();
    }
    for (uint64_t i = 0; i < buffers->count; ++i) {
        if (buffers->buffers[i].data == nullptr || buffers->buffers[i].size == 0 ||
            buffers->buffers[i].size > static_cast<uint64_t>(INT32_MAX)) {
            return failEarly();
        }
    }
    {
        Quilvex2::RecursiveLockGuard lock(camera->streamMutex);
        camera->buffers = buffers;
        for (uint64_t i = 0; i < buffers->count; ++i) {
            HALBuffer& buffer = buffers->buffers[i];
            auto* state = new (std::nothrow) u3v_buffer_state_t;
            if (state == nullptr) {
                for (uint64_t j = 0; j < i; ++j) {
                    delete U3VState(&buffers->buffers[j]);
                    buffers->buffers[j].layerState = nullptr;
                }
                return failEarly();
            }
            state->payloadLength = buffer.size;
            state->payload = buffer.data;
            state->bufferIndex = static_cast<uint32_t>(i);
            buffer.layerState = state;
        }
    }
    // F1: the states exist, and maybe transfers in flight.
    const auto failLate = [&] {
        {
            Quilvex2::RecursiveLockGuard lock(camera->stateMutex);
            camera->streaming = false;
        }
        U3VTearDown(camera);
        HAL_UsbReleaseInterface(camera->usbHandle, streamInterface, false);
        return kHalIoFailure;
    };
    if (U3VConfigureAndEnable(camera, buffers->buffers[0].size) != kHalSuccess) {
        return failLate();
    }
    {
        Quilvex2::RecursiveLockGuard lock(camera->stateMutex);
        camera->callback = callback;
        camera->callbackData = callbackData;
        camera->streaming = true;
        camera->streamIsU3V = true;
        camera->stopRequested = false;
    }
    HALError submitted = kHalSuccess;
    {
        Quilvex2::RecursiveLockGuard lock(camera->streamMutex);
        for (uint64_t i = 0; i < buffers->count && submitted == kHalSuccess; ++i) {
            submitted = SubmitU3VBuffer(camera, &buffers->buffers[i]);
        }
    }
    // Outside the stream mutex: the tear-down waits for completions, which take it.
    return submitted == kHalSuccess ? kHalSuccess : failLate();
}

HALError U3VQueueBuffer(HALUsbDevice camera, HALBuffer* buffer)
{
    if (const HALError refused = CheckGiveBack(camera, buffer); refused != kHalSuccess) {
        return refused;
    }
    Quilvex2::RecursiveLockGuard lock(camera->streamMutex);
    const u3v_buffer_state_t* state = U3VState(buffer);
    if (state == nullptr) {
        return kHalFailure;  // not a buffer of the running stream
    }
    if (!state->idle[kTrailer]) {
        return kHalBusy;
    }
    return SubmitU3VBuffer(camera, buffer);
}

HALError U3VIsoStop(private_handle_t* camera)
{
    if (camera == nullptr) {
        return kHalInvalidArgument;
    }
    if (!BeginStop(camera)) {
        return kHalSuccess;
    }
    U3VTearDown(camera);
    HAL_UsbReleaseInterface(camera->usbHandle, static_cast<int>(camera->streamInterface), false);
    return kHalSuccess;
}

HALError HAL_UsbBulkStreamStart(HALUsbDevice camera, HALBufferArray* buffers,
                                HALBufferCallback callback, void* callbackData)
{
    if (camera == nullptr) {
        return kHalNoDevice;
    }
    if (buffers == nullptr || buffers->buffers == nullptr) {
        return kHalInvalidArgument;
    }
    if (IsStreaming(camera)) {
        return kHalBusy;  // the running stream's states would be lost
    }
    Quilvex2::RecursiveLockGuard lock(camera->streamMutex);
    for (uint64_t i = 0; i < buffers->count; ++i) {
        HALBuffer& buffer = buffers->buffers[i];
        auto* state = new (std::nothrow) usb_bulk_buffer_state_t;
        libusb_transfer* transfer = state == nullptr ? nullptr : libusb_alloc_transfer(0);
        if (transfer == nullptr || buffer.size > static_cast<uint64_t>(INT32_MAX)) {
            // Nothing is in flight yet: the stream is refused as a whole.
            libusb_free_transfer(transfer);
            delete state;
            for (uint64_t j = 0; j < i; ++j) {
                libusb_free_transfer(BulkState(&buffers->buffers[j])->transfer);
                delete BulkState(&buffers->buffers[j]);
                buffers->buffers[j].layerState = nullptr;
            }
            return transfer == nullptr ? kHalOutOfMemory : kHalInvalidArgument;
        }
        state->bufferIndex = static_cast<uint32_t>(i);
        state->transfer = transfer;
        state->context = TransferContext{&buffer, camera, 0};
        libusb_fill_bulk_transfer(transfer, camera->usbHandle, kStreamEndpoint, buffer.data,
                                  static_cast<int>(buffer.size), BulkTransferComplete,
                                  &state->context, kNoTimeout);
        buffer.layerState = state;
    }
    {
        Quilvex2::RecursiveLockGuard stateLock(camera->stateMutex);
        camera->callback = callback;
        camera->callbackData = callbackData;
        camera->buffers = buffers;
        camera->streaming = true;
        camera->streamIsU3V = false;
        camera->stopRequested = false;
    }
    for (uint64_t i = 0; i < buffers->count; ++i) {
        SubmitBulkBuffer(&buffers->buffers[i]);
    }
    return kHalSuccess;
}

HALError HAL_UsbBulkQueueBuffer(HALUsbDevice camera, HALBuffer* buffer)
{
    if (const HALError refused = CheckGiveBack(camera, buffer); refused != kHalSuccess) {
        return refused;
    }
    Quilvex2::RecursiveLockGuard lock(camera->streamMutex);
    const usb_bulk_buffer_state_t* state = BulkState(buffer);
    if (state == nullptr) {
        return kHalFailure;  // not a buffer of the running stream
    }
    if (state->wanted && state->idle) {
        SubmitBulkBuffer(buffer);
    }
    return kHalSuccess;
}

HALError HAL_UsbBulkStreamStop(HALUsbDevice camera)
{
    if (camera == nullptr) {
        return kHalNoDevice;
    }
    if (!BeginStop(camera)) {
        return kHalSuccess;
    }
    CancelAll(camera, [](HALBuffer& buffer) {
        usb_bulk_buffer_state_t* state = BulkState(&buffer);
        state->wanted = false;
        if (!state->idle) {
            libusb_cancel_transfer(state->transfer);
        }
    });
    const auto allIdle = [camera] {
        HALBufferArray* buffers = camera->buffers;
        for (uint64_t i = 0; i < buffers->count; ++i) {
            const usb_bulk_buffer_state_t* state = BulkState(&buffers->buffers[i]);
            if (state != nullptr && !state->idle) {
                return false;
            }
        }
        return true;
    };
    // A camera that has left the bus may never give its transfers back:
    // after one pause the stop goes on without them.
    WaitIdle(camera, allIdle, [camera] {
        if (!CameraGone(camera)) {
            return false;
        }
        std::this_thread::sleep_for(kGoneCameraPause);
        return true;
    });
    // The orphan list before the stream mutex, as the completion takes them.
    Quilvex2::LockGuard orphans(g_orphanMutex);
    Quilvex2::RecursiveLockGuard lock(camera->streamMutex);
    HALBufferArray* buffers = camera->buffers;
    for (uint64_t i = 0; i < buffers->count; ++i) {
        usb_bulk_buffer_state_t* state = BulkState(&buffers->buffers[i]);
        if (state == nullptr) {
            continue;
        }
        if (state->idle) {
            libusb_free_transfer(state->transfer);
            delete state;
        } else {
            g_orphans.emplace(state->transfer, state);
        }
        buffers->buffers[i].layerState = nullptr;
    }
    return kHalSuccess;
}
