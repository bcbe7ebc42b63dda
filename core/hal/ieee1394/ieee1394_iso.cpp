#include "core/hal/ieee1394/ieee1394_iso.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include <fcntl.h>
#include <linux/firewire-cdev.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include "core/hal/ieee1394/cdev_seam.h"
#include "core/hal/ieee1394/ieee1394_internal.h"
#include "core/hal/ieee1394/ieee1394_seam.h"

namespace {

constexpr uint64_t kAnyChannelUpTo15 = 0xFFFF;
constexpr uint32_t kAbiVersionAsked = 3;
constexpr uint32_t kSplitPacketBytes = 8192;  // packets this large are described as two halves
constexpr uint32_t kPiecesPerWord = 8;
constexpr uint32_t kPayloadLimit = 0xFFFF;  // bits 0..15 of a control word
constexpr size_t kResourceEventBytes = 40;
constexpr size_t kReceiveEventFixedBytes = 88;
constexpr int kPollWaitMs = 1000;
constexpr size_t kGuidQuadlet = 4;  // ROM quadlet that a device file is matched by

// The fixed part every event starts with: closure and type.
constexpr size_t kEventHeadBytes = offsetof(fw_cdev_event_common, type) + sizeof(__u32);

// The stream whose receive thread this is, so that a stop from inside its
// callback is refused instead of waiting for itself.
thread_local const _juju_iso_info_t* t_receiving = nullptr;

/// The driver buffer a stream buffer belongs to, kept in its layer field
/// from start to stop.
struct IsoBufferIndex {
    uint32_t index = 0;
};

void Close(int fd)
{
    if (fd >= 0) {
        HAL_1394Cdev().close(fd);
    }
}

int Ioctl(int fd, unsigned long request, void* argument)
{
    return HAL_1394Cdev().ioctl(fd, request, argument);
}

uint32_t IndexOf(const HALBuffer* buffer)
{
    return static_cast<const IsoBufferIndex*>(buffer->layerState)->index;
}

HALError QueueDriverBuffer(const _juju_iso_info_t& state, uint32_t index)
{
    fw_cdev_queue_iso queue = {};
    queue.packets = reinterpret_cast<uintptr_t>(state.descriptorWords.data());
    queue.data = reinterpret_cast<uintptr_t>(state.map + size_t{index} * state.frameBytes);
    queue.size = static_cast<uint32_t>(state.descriptorWords.size() * sizeof(uint32_t));
    queue.handle = state.contextHandle;
    return Ioctl(state.fd, FW_CDEV_IOC_QUEUE_ISO, &queue) < 0 ? kHalIoFailure : kHalSuccess;
}

/// Unmaps and frees the descriptor list of a state whose reservation and
/// device file are released elsewhere (or still held on purpose).
void ReleaseMapping(_juju_iso_info_t* state)
{
    if (state->map != nullptr) {
        HAL_1394Cdev().munmap(const_cast<uint8_t*>(state->map), state->mapLength);
        state->map = nullptr;
    }
    state->descriptorWords.clear();
}

void FreeState(_juju_iso_info_t* state)
{
    if (state->wakeFd >= 0) {
        ::close(state->wakeFd);
    }
    delete state;
}

/// Undoes the steps of an initialise that failed after the reservation.
HALError AbandonInitialize(_juju_iso_info_t* state, HALError status)
{
    ReleaseMapping(state);
    HAL_1394CdevDeallocateIsoResources(state->fd, state);
    Close(state->fd);
    FreeState(state);
    return status;
}

void DeleteIndexRecords(HALBufferArray* buffers)
{
    if (buffers == nullptr) {
        return;
    }
    for (uint64_t i = 0; i < buffers->count; ++i) {
        delete static_cast<IsoBufferIndex*>(buffers->buffers[i].layerState);
        buffers->buffers[i].layerState = nullptr;
    }
}

void Complete(_juju_iso_info_t* state, HALBuffer* buffer, HALError status)
{
    buffer->notificationIndex = 0;
    buffer->timeStampMicroseconds = 0;  // no host time stamp on this bus
    if (status == kHalSuccess) {
        const uint8_t* area = state->map + static_cast<size_t>(IndexOf(buffer)) * state->frameBytes;
        std::memcpy(buffer->data, area, state->frameBytes);
        buffer->receivedSize = state->frameBytes;
    } else {
        buffer->receivedSize = 0;
    }
    state->callback(buffer, state->callbackContext, status);
}

enum class Wait { Interrupt, Stopped, Failed };

/// Waits for the interrupt event that ends the driver buffer at the head of
/// the kernel's queue.
Wait WaitForInterrupt(_juju_iso_info_t* state, std::vector<uint8_t>* events)
{
    pollfd fds[2] = {{state->fd, POLLIN, 0}, {state->wakeFd, POLLIN, 0}};
    for (;;) {
        {
            Quilvex2::LockGuard lock(state->queueMutex);
            if (!state->running) {
                return Wait::Stopped;
            }
        }
        fds[0].revents = 0;
        fds[1].revents = 0;
        const int ready = HAL_1394Cdev().poll(fds, 2, kPollWaitMs);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // A device that went away reports an error or a hang-up for good.
        if (ready < 0 || (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            return Wait::Failed;
        }
        if (ready == 0 || (fds[0].revents & POLLIN) == 0) {
            continue;  // the wake-up, or nothing yet: the running flag decides
        }
        ssize_t got = 0;
        {
            Quilvex2::LockGuard lock(HAL_1394EventMutex());
            got = HAL_1394Cdev().read(state->fd, events->data(), events->size());
        }
        if (got < 0) {
            return Wait::Failed;
        }
        // A record too short to carry its type is not an event of ours.
        if (static_cast<size_t>(got) < kEventHeadBytes) {
            continue;
        }
        fw_cdev_event_common head;
        std::memcpy(&head, events->data(), kEventHeadBytes);
        if (head.type == FW_CDEV_EVENT_ISO_INTERRUPT) {
            return Wait::Interrupt;
        }
    }
}

void ReceiveThread(_juju_iso_info_t* state)
{
    t_receiving = state;
    std::vector<uint8_t> events;
    try {
        events.resize(kReceiveEventFixedBytes + 8 * size_t{state->packetsPerFrame});
    } catch (const std::bad_alloc&) {
        return;  // no room for an event: the stream ends silently, as on a failed read
    }
    for (;;) {
        HALBuffer* buffer = nullptr;
        {
            Quilvex2::UniqueLock lock(state->queueMutex);
            state->queueChanged.wait(lock, [state]() QV2_REQUIRES(state->queueMutex) {
                return !state->running || !state->pending.empty();
            });
            if (!state->running) {
                return;
            }
            buffer = state->pending.front();
            state->pending.pop_front();
        }
        switch (WaitForInterrupt(state, &events)) {
        case Wait::Interrupt:
            Complete(state, buffer, kHalSuccess);
            break;
        case Wait::Stopped:
            // Nothing arrived for the buffer held: it comes back once, as an
            // incomplete image with nothing received, never as a full one.
            Complete(state, buffer, kHalIncompleteImage);
            return;
        case Wait::Failed:
            return;  // the event channel failed: the stream ends silently
        }
    }
}

/// Ends a running receive thread and forgets the stream buffers of the
/// start. False when called from the receive thread itself, which cannot
/// wait for its own end.
bool StopReceiving(IEEE1394CameraInfo_t* camera, _juju_iso_info_t* state)
{
    if (t_receiving == state) {
        return false;
    }
    {
        Quilvex2::LockGuard lock(state->queueMutex);
        state->running = false;
    }
    state->queueChanged.notify_all();
    const uint64_t one = 1;
    if (::write(state->wakeFd, &one, sizeof one) < 0) {
        // The poll wait still ends within its time-out.
    }
    if (camera->isoThread.joinable()) {
        camera->isoThread.join();
    }
    uint64_t drained = 0;
    if (::read(state->wakeFd, &drained, sizeof drained) < 0) {
        // Nothing was written: nothing to drain.
    }
    Quilvex2::LockGuard lock(state->queueMutex);
    state->pending.clear();
    DeleteIndexRecords(state->buffers);
    state->buffers = nullptr;
    return true;
}

/// The driver buffers' descriptor list; false when it cannot be described
/// or its memory cannot be had.
bool BuildDescriptorWords(_juju_iso_info_t* state)
{
    try {
        state->descriptorWords = HAL_1394IsoDescriptorList(state->packetsPerFrame,
                                                           state->packetBytes, state->headerSize);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return !state->descriptorWords.empty();
}

// Mode 3 bodies of the five entry points.

HALError InitializeCdev(IEEE1394CameraInfo_t* camera, const HALIsoSettings* settings)
{
    if (camera->cdevIso != nullptr) {
        return kHalFailure;  // a stream is initialised already
    }
    const uint32_t frameBytes = settings->imageSize;
    const uint32_t packetBytes = settings->packetSize;
    const uint32_t bufferCount = settings->numBuffers;
    if (packetBytes == 0 || frameBytes < packetBytes || bufferCount == 0 ||
        uint64_t{frameBytes} * bufferCount > std::numeric_limits<uint32_t>::max()) {
        return kHalInvalidArgument;
    }
    const uint32_t units = HAL_1394BandwidthUnits(packetBytes, settings->speed);

    std::string path;
    if (HAL_1394FindDeviceFile(camera->configRom[kGuidQuadlet], &path) != kHalSuccess ||
        path == "none" || path.size() >= sizeof(_juju_iso_info_t::devicePath)) {
        return kHalFailure;
    }
    const int fd = HAL_1394Cdev().open(path.c_str(), O_RDWR);
    if (fd < 0) {
        return kHalFailure;
    }
    _juju_iso_info_t* state = nullptr;
    const HALError allocated =
        HAL_1394CdevAllocateIsoResources(fd, kAnyChannelUpTo15, units, &state);
    if (allocated != kHalSuccess) {
        Close(fd);
        return allocated;
    }
    std::snprintf(state->devicePath, sizeof state->devicePath, "%s", path.c_str());
    state->fd = fd;
    state->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->wakeFd < 0) {
        return AbandonInitialize(state, kHalFailure);
    }

    fw_cdev_get_info info = {};
    info.version = kAbiVersionAsked;
    if (Ioctl(fd, FW_CDEV_IOC_GET_INFO, &info) < 0) {
        state->headerSize = 0;
    } else {
        state->headerSize = info.version < 2 ? 4 : 8;
    }

    fw_cdev_create_iso_context create = {};
    create.type = FW_CDEV_ISO_CONTEXT_RECEIVE;
    create.header_size = state->headerSize;
    create.channel = static_cast<__u32>(state->channel);
    create.speed = static_cast<__u32>(settings->speed);
    if (Ioctl(fd, FW_CDEV_IOC_CREATE_ISO_CONTEXT, &create) < 0) {
        return AbandonInitialize(state, kHalIoFailure);
    }
    state->contextHandle = create.handle;

    state->packetBytes = packetBytes;
    state->speed = static_cast<uint32_t>(settings->speed);
    state->packetsPerFrame = frameBytes / packetBytes;
    state->frameBytes = frameBytes;
    state->bufferCount = bufferCount;
    state->mapLength = bufferCount * frameBytes;
    void* map = HAL_1394Cdev().mmap(nullptr, state->mapLength, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED || map == nullptr) {
        return AbandonInitialize(state, kHalFailure);
    }
    state->map = static_cast<const uint8_t*>(map);

    if (!BuildDescriptorWords(state)) {
        return AbandonInitialize(state, kHalOutOfMemory);
    }
    for (uint32_t i = 0; i < bufferCount; ++i) {
        if (QueueDriverBuffer(*state, i) != kHalSuccess) {
            return AbandonInitialize(state, kHalIoFailure);
        }
    }
    fw_cdev_start_iso start = {};
    start.cycle = -1;  // at once
    start.sync = 1;
    start.tags = FW_CDEV_ISO_CONTEXT_MATCH_ALL_TAGS;
    start.handle = state->contextHandle;
    if (Ioctl(fd, FW_CDEV_IOC_START_ISO, &start) < 0) {
        return AbandonInitialize(state, kHalIoFailure);
    }
    camera->cdevIso = state;
    return kHalSuccess;
}

HALError StartCdev(IEEE1394CameraInfo_t* camera, HALBufferArray* buffers,
                   HALBufferCallback callback, void* userData)
{
    _juju_iso_info_t* state = camera->cdevIso;
    if (state == nullptr || camera->isoThread.joinable()) {
        return kHalFailure;  // not initialised, or started already
    }
    // Stream buffer i fills from driver buffer i, so the two sets must match.
    if (buffers == nullptr || callback == nullptr || buffers->count != state->bufferCount) {
        return kHalInvalidArgument;
    }
    for (uint64_t i = 0; i < buffers->count; ++i) {
        const HALBuffer& buffer = buffers->buffers[i];
        if (buffer.data == nullptr || buffer.size < state->frameBytes) {
            return kHalInvalidArgument;
        }
    }
    {
        Quilvex2::LockGuard lock(state->queueMutex);
        for (uint64_t i = 0; i < buffers->count; ++i) {
            HALBuffer& buffer = buffers->buffers[i];
            buffer.layerState = new IsoBufferIndex{static_cast<uint32_t>(i)};
            state->pending.push_back(&buffer);
        }
        state->callbackContext = userData;
        state->running = true;
        state->buffers = buffers;
        state->callback = callback;
    }
    camera->isoThread = std::thread(ReceiveThread, state);
    const HALError written = HAL_1394SetIsoChannelAndSpeed(
        camera, static_cast<uint32_t>(state->channel), static_cast<int>(state->speed));
    if (written != kHalSuccess) {
        // The camera sends nothing on a channel it was not told: the thread
        // ends here, so that no clean-up unmaps the ring under it.
        StopReceiving(camera, state);
    }
    return written;
}

HALError QueueCdev(IEEE1394CameraInfo_t* camera, HALBuffer* buffer)
{
    _juju_iso_info_t* state = camera->cdevIso;
    if (state == nullptr || buffer == nullptr) {
        return kHalInvalidArgument;
    }
    Quilvex2::LockGuard lock(state->queueMutex);
    // Only a buffer of the current start carries an index record.
    if (!state->running || buffer->layerState == nullptr) {
        return kHalInvalidArgument;
    }
    const uint32_t index = IndexOf(buffer);
    if (index >= state->bufferCount) {
        return kHalInvalidArgument;
    }
    if (QueueDriverBuffer(*state, index) != kHalSuccess) {
        return kHalIoFailure;
    }
    state->pending.push_back(buffer);
    state->queueChanged.notify_one();
    return kHalSuccess;
}

HALError StopCdev(IEEE1394CameraInfo_t* camera)
{
    _juju_iso_info_t* state = camera->cdevIso;
    if (state == nullptr) {
        return kHalSuccess;
    }
    return StopReceiving(camera, state) ? kHalSuccess : kHalFailure;
}

HALError CleanupCdev(IEEE1394CameraInfo_t* camera)
{
    _juju_iso_info_t* state = camera->cdevIso;
    if (state == nullptr) {
        return kHalSuccess;
    }
    // A thread still running reads the ring: it ends before the ring goes.
    if (!StopReceiving(camera, state)) {
        return kHalFailure;
    }
    fw_cdev_stop_iso stop = {};
    stop.handle = state->contextHandle;
    const bool stopped = Ioctl(state->fd, FW_CDEV_IOC_STOP_ISO, &stop) >= 0;
    // A context that refuses to stop ends with its descriptor; the rest is
    // released either way, so that the record can stream again.
    ReleaseMapping(state);
    HAL_1394CdevDeallocateIsoResources(state->fd, state);
    Close(state->fd);
    FreeState(state);
    camera->cdevIso = nullptr;
    return stopped ? kHalSuccess : kHalIoFailure;
}

/// A test table that serves the stream owns its records, which are not
/// node records.
const Ieee1394Seam* StreamSeam()
{
    const Ieee1394Seam* seam = HAL_1394InstalledSeam();
    return seam != nullptr && seam->startIso != nullptr ? seam : nullptr;
}

/// The answer of an isochronous operation on a record that does not run
/// firewire-cdev receive, or success to go on.
HALError ModeAnswer(const IEEE1394CameraInfo_t* camera)
{
    if (StreamSeam() != nullptr) {
        return kHalNoDevice;  // the table's records have no receive path here
    }
    switch (camera->isoMode) {
    case kIso1394Cdev:
        return kHalSuccess;
    case kIso1394Unsupported:
        return kHalNotSupported;
    default:
        return kHalFailure;
    }
}

}  // namespace

uint32_t HAL_1394BandwidthUnits(uint32_t bytes, int32_t speed)
{
    const uint32_t quadlets = bytes / 4;
    const int32_t s = std::max<int32_t>(speed, kHalSpeedS100);
    if (s > 3) {
        const int32_t shift = s - 4;
        return shift >= 32 ? 0 : quadlets >> shift;
    }
    return quadlets << (4 - s);
}

std::vector<uint32_t> HAL_1394IsoDescriptorList(uint32_t packetsPerFrame, uint32_t packetBytes,
                                                uint8_t headerSize)
{
    const uint32_t pieces = packetBytes < kSplitPacketBytes ? 1 : 2;
    const uint64_t total = uint64_t{packetsPerFrame} * pieces;
    const uint32_t pieceBytes = packetBytes / pieces;
    if (total == 0 ||
        uint64_t{pieceBytes} * std::min<uint64_t>(total, kPiecesPerWord) > kPayloadLimit) {
        return {};
    }
    std::vector<uint32_t> words;
    words.reserve(static_cast<size_t>((total + kPiecesPerWord - 1) / kPiecesPerWord));
    for (uint64_t left = total; left > 0;) {
        const auto e = static_cast<uint32_t>(std::min<uint64_t>(kPiecesPerWord, left));
        words.push_back(FW_CDEV_ISO_PAYLOAD_LENGTH(pieceBytes * e) |
                        FW_CDEV_ISO_HEADER_LENGTH(e * uint32_t{headerSize}));
        left -= e;
    }
    words.front() |= FW_CDEV_ISO_SYNC;
    words.back() |= FW_CDEV_ISO_INTERRUPT;
    return words;
}

int HAL_1394CdevReadEvent(int fd, _juju_iso_info_t* state)
{
    uint8_t event[kResourceEventBytes];
    const ssize_t got = HAL_1394Cdev().read(fd, event, sizeof event);
    if (got < 0) {
        return -1;
    }
    // Only a whole resource event for this state is taken; the closure is
    // compared, never followed.
    if (static_cast<size_t>(got) < sizeof(fw_cdev_event_iso_resource)) {
        return 0;
    }
    fw_cdev_event_iso_resource resource;
    std::memcpy(&resource, event, sizeof resource);
    if (resource.closure != reinterpret_cast<uintptr_t>(state)) {
        return 0;
    }
    if (resource.type == FW_CDEV_EVENT_ISO_RESOURCE_ALLOCATED) {
        state->allocated = 1;
    } else if (resource.type == FW_CDEV_EVENT_ISO_RESOURCE_DEALLOCATED) {
        state->deallocated = 1;
    } else {
        return 0;
    }
    state->channel = resource.channel;
    state->bandwidth = resource.bandwidth;
    return 0;
}

HALError HAL_1394CdevAllocateIsoResources(int fd, uint64_t channels, uint32_t bandwidth,
                                          _juju_iso_info_t** out)
{
    auto state = std::make_unique<_juju_iso_info_t>();
    fw_cdev_allocate_iso_resource request = {};
    request.closure = reinterpret_cast<uintptr_t>(state.get());
    request.channels = channels;
    request.bandwidth = static_cast<__s32>(bandwidth);
    if (Ioctl(fd, FW_CDEV_IOC_ALLOCATE_ISO_RESOURCE, &request) < 0) {
        return errno == EINVAL ? kHalNotSupported : kHalFailure;
    }
    state->resourceHandle = request.handle;
    while (state->allocated == 0) {
        if (HAL_1394CdevReadEvent(fd, state.get()) < 0) {
            // A late answer names this state only as a closure that is
            // compared, never followed, so the state can go.
            return kHalOutOfMemory;
        }
    }
    if (channels != 0 && state->channel < 0) {
        return kHalInvalidArgument;
    }
    if (bandwidth != 0 && state->bandwidth == 0) {
        return kHalBandwidthExceeded;
    }
    *out = state.release();
    return kHalSuccess;
}

HALError HAL_1394CdevDeallocateIsoResources(int fd, _juju_iso_info_t* state)
{
    if (state->deallocated != 0) {
        return kHalSuccess;
    }
    fw_cdev_deallocate request = {};
    request.handle = state->resourceHandle;
    if (Ioctl(fd, FW_CDEV_IOC_DEALLOCATE_ISO_RESOURCE, &request) < 0) {
        return errno == EINVAL ? kHalNotSupported : kHalFailure;
    }
    while (state->deallocated == 0) {
        if (HAL_1394CdevReadEvent(fd, state) < 0) {
            return kHalFailure;
        }
    }
    return kHalSuccess;
}

HALError HAL_1394InitializeIso(IEEE1394CameraInfo_t* camera, const HALIsoSettings* settings)
{
    if (camera == nullptr || settings == nullptr) {
        return kHalInvalidArgument;
    }
    if (const HALError mode = ModeAnswer(camera); mode != kHalSuccess) {
        return mode;
    }
    return InitializeCdev(camera, settings);
}

HALError HAL_1394StartIso(IEEE1394CameraInfo_t* camera, HALBufferArray* buffers,
                          HALBufferCallback callback, void* userData)
{
    if (const Ieee1394Seam* seam = StreamSeam(); seam != nullptr) {
        return seam->startIso(camera, buffers, callback, userData);
    }
    if (camera == nullptr) {
        return kHalInvalidArgument;
    }
    if (const HALError mode = ModeAnswer(camera); mode != kHalSuccess) {
        return mode;
    }
    return StartCdev(camera, buffers, callback, userData);
}

HALError HAL_1394QueueBuffer(IEEE1394CameraInfo_t* camera, HALBuffer* buffer)
{
    if (camera == nullptr) {
        return kHalInvalidArgument;
    }
    if (const HALError mode = ModeAnswer(camera); mode != kHalSuccess) {
        return mode;
    }
    return QueueCdev(camera, buffer);
}

HALError HAL_1394StopIso(IEEE1394CameraInfo_t* camera)
{
    if (const Ieee1394Seam* seam = StreamSeam(); seam != nullptr && seam->stopIso != nullptr) {
        return seam->stopIso(camera);
    }
    if (camera == nullptr) {
        return kHalInvalidArgument;
    }
    if (const HALError mode = ModeAnswer(camera); mode != kHalSuccess) {
        return mode;
    }
    return StopCdev(camera);
}

HALError HAL_1394CleanupIso(IEEE1394CameraInfo_t* camera)
{
    if (camera == nullptr) {
        return kHalInvalidArgument;
    }
    if (const HALError mode = ModeAnswer(camera); mode != kHalSuccess) {
        return mode;
    }
    return CleanupCdev(camera);
}
