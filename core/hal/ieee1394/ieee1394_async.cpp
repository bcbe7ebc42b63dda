// Asynchronous register access over libraw1394: one event-loop step shared
// with the bus-event threads, transactions waited for through the handle's
// descriptor, blocks cut into 64-byte pieces and swapped to the bus's
// big-endian order, and failures turned into the layer's codes.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <endian.h>
#include <poll.h>

#include "core/hal/ieee1394/ieee1394_internal.h"
#include "core/hal/ieee1394/ieee1394_layer.h"
#include "core/hal/kept_past_unload.h"

namespace {

constexpr int kPollStepMs = 100;
constexpr int kTransactionWaitMs = 200;

/// One transaction. It owns the bytes libraw1394 reads into or writes from,
/// and it lives in the registry until its completion has run, so that a
/// completion arriving after the waiter gave up lands in memory that still
/// exists, and never in the waiter's frame.
struct Transaction {
    raw1394handle_t handle = nullptr;
    bool done = false;
    int result = -1;
    bool abandoned = false;
    std::vector<quadlet_t> bytes;
};

std::mutex& RegistryMutex()
{
    static std::mutex mutex;
    return mutex;
}

/// Every transaction that is started and not yet completed, by its tag. Never
/// destroyed: a transaction given up on stays in it until its completion.
std::map<unsigned long, std::unique_ptr<Transaction>>& Registry()
{
    static auto* registry =
        KeptPastUnload(new std::map<unsigned long, std::unique_ptr<Transaction>>());
    return *registry;
}

unsigned long TagOf(const Transaction* transaction)
{
    return reinterpret_cast<unsigned long>(transaction);
}

/// Runs `piece(offset, length)` over a block cut into 64-byte pieces and one
/// remainder; the first failing piece's result ends it.
template <typename Piece> int ForEachPiece(size_t length, Piece piece)
{
    size_t offset = 0;
    for (; offset + kAsync1394PieceBytes <= length; offset += kAsync1394PieceBytes) {
        if (const int result = piece(offset, kAsync1394PieceBytes); result != 0) {
            return result;
        }
    }
    if (offset < length) {
        return piece(offset, length - offset);
    }
    return 0;
}

}  // namespace

int HAL_1394PollEvents(raw1394handle_t handle, int timeoutMs, const std::atomic<bool>* running)
{
    const bool endless = timeoutMs == -1;
    int steps = endless ? 0 : timeoutMs / kPollStepMs;
    if (!endless && steps <= 0) {
        return -1;
    }
    pollfd descriptor{raw1394_get_fd(handle), POLLIN | POLLPRI, 0};
    for (;;) {
        const int ready = ::poll(&descriptor, 1, kPollStepMs);
        if (ready < 0) {
            return ready;
        }
        if (ready > 0) {
            int result = 0;
            {
                std::lock_guard<std::mutex> lock(HAL_1394EventMutex());
                result = raw1394_loop_iterate(handle);
            }
            if (!endless || result < 0) {
                return result;
            }
            continue;
        }
        if (endless) {
            if (running != nullptr && !running->load()) {
                return 0;
            }
        } else if (--steps == 0) {
            return 0;
        }
    }
}

int HAL_1394TagHandler(raw1394handle_t, unsigned long tag, raw1394_errcode_t errcode)
{
    std::lock_guard<std::mutex> lock(RegistryMutex());
    auto found = Registry().find(tag);
    if (found == Registry().end()) {
        return 0;  // not one of ours, or its handle is gone
    }
    Transaction& transaction = *found->second;
    transaction.done = true;
    transaction.result = raw1394_errcode_to_errno(errcode) == 0 ? 0 : -1;
    if (transaction.abandoned) {
        Registry().erase(found);
    }
    return 0;
}

int HAL_1394AsyncTransaction(raw1394handle_t handle, uint16_t nodeId, uint64_t address,
                             size_t length, void* buffer, int kind)
{
    if (kind != kAsync1394Read && kind != kAsync1394Write) {
        return -1;
    }
    Transaction* transaction = nullptr;
    {
        auto owned = std::make_unique<Transaction>();
        owned->handle = handle;
        owned->bytes.resize((length + 3) / 4);
        if (kind == kAsync1394Write) {
            std::memcpy(owned->bytes.data(), buffer, length);
        }
        transaction = owned.get();
        std::lock_guard<std::mutex> lock(RegistryMutex());
        Registry().emplace(TagOf(transaction), std::move(owned));
    }
    const tag_handler_t previous = raw1394_set_tag_handler(handle, HAL_1394TagHandler);
    const int started = kind == kAsync1394Read
                            ? raw1394_start_read(handle, nodeId, address, length,
                                                 transaction->bytes.data(), TagOf(transaction))
                            : raw1394_start_write(handle, nodeId, address, length,
                                                  transaction->bytes.data(), TagOf(transaction));
    if (started >= 0) {
        // Only this thread iterates the handle, so `done` changes only inside
        // the wait below.
        while (!transaction->done) {
            if (HAL_1394PollEvents(handle, kTransactionWaitMs, nullptr) < 0) {
                break;
            }
        }
    }
    raw1394_set_tag_handler(handle, previous);

    std::lock_guard<std::mutex> lock(RegistryMutex());
    if (started >= 0 && !transaction->done) {
        transaction->abandoned = true;  // its completion may still come
        return -1;
    }
    const int result = started < 0 ? started : transaction->result;
    if (result == 0 && kind == kAsync1394Read) {
        std::memcpy(buffer, transaction->bytes.data(), length);
    }
    Registry().erase(TagOf(transaction));
    return result;
}

int HAL_1394AsyncWrite(raw1394handle_t handle, uint16_t nodeId, uint64_t address, size_t length,
                       const uint32_t* source)
{
    std::unique_ptr<uint32_t[]> copy(new (std::nothrow) uint32_t[(length + 3) / 4 + 1]);
    if (copy == nullptr) {
        return -1;
    }
    std::memcpy(copy.get(), source, length);
    for (size_t i = 0; i < length / 4; ++i) {
        copy[i] = htobe32(copy[i]);
    }
    auto* bytes = reinterpret_cast<uint8_t*>(copy.get());
    return ForEachPiece(length, [&](size_t offset, size_t piece) {
        return HAL_1394AsyncTransaction(handle, nodeId, address + offset, piece, bytes + offset,
                                        kAsync1394Write);
    });
}

int HAL_1394AsyncRead(raw1394handle_t handle, uint16_t nodeId, uint64_t address, size_t length,
                      uint32_t* destination)
{
    auto* bytes = reinterpret_cast<uint8_t*>(destination);
    const int result = ForEachPiece(length, [&](size_t offset, size_t piece) {
        return HAL_1394AsyncTransaction(handle, nodeId, address + offset, piece, bytes + offset,
                                        kAsync1394Read);
    });
    if (result == 0) {
        for (size_t i = 0; i < length / 4; ++i) {
            destination[i] = be32toh(destination[i]);
        }
    }
    return result;
}

size_t HAL_1394AbandonedTransactions()
{
    std::lock_guard<std::mutex> lock(RegistryMutex());
    return static_cast<size_t>(
        std::count_if(Registry().begin(), Registry().end(),
                      [](const auto& entry) { return entry.second->abandoned; }));
}

void HAL_1394DestroyHandle(raw1394handle_t handle)
{
    if (handle == nullptr) {
        return;
    }
    raw1394_destroy_handle(handle);
    // No completion can come for a destroyed handle.
    std::lock_guard<std::mutex> lock(RegistryMutex());
    for (auto entry = Registry().begin(); entry != Registry().end();) {
        entry = entry->second->handle == handle ? Registry().erase(entry) : std::next(entry);
    }
}

namespace {

/// The record operations: the whole transfer under the record's lock, and
/// the handle's last error code turned into the layer's.
HALError RecordTransfer(IEEE1394CameraInfo_t* camera, uint32_t addressLow, uint16_t addressHigh,
                        uint32_t* data, size_t length, bool write, bool broadcast)
{
    if (camera == nullptr || data == nullptr) {
        return kHalInvalidArgument;
    }
    if (HAL_1394RecordsFromSeam() || camera->handle == nullptr) {
        return kHalNoDevice;
    }
    std::lock_guard<std::mutex> lock(camera->lock);
    const uint16_t nodeId = broadcast ? 0xFFFF : static_cast<uint16_t>(0xFFC0 | camera->node);
    const uint64_t address = uint64_t{addressHigh} << 32 | addressLow;
    const int result = write ? HAL_1394AsyncWrite(camera->handle, nodeId, address, length, data)
                             : HAL_1394AsyncRead(camera->handle, nodeId, address, length, data);
    if (result >= 0) {
        return kHalSuccess;
    }
    return raw1394_errcode_to_errno(raw1394_get_errcode(camera->handle)) == EAGAIN ? kHalTryAgain
                                                                                   : kHalIoFailure;
}

}  // namespace

HALError ieee1394::WriteQuadlet(IEEE1394CameraInfo_t* camera, uint32_t addressLow,
                                uint16_t addressHigh, uint32_t value, bool broadcast)
{
    return RecordTransfer(camera, addressLow, addressHigh, &value, 4, true, broadcast);
}

HALError ieee1394::ReadQuadlet(IEEE1394CameraInfo_t* camera, uint32_t addressLow,
                               uint16_t addressHigh, uint32_t* value)
{
    return RecordTransfer(camera, addressLow, addressHigh, value, 4, false, false);
}

HALError HAL_1394WriteBlock(IEEE1394CameraInfo_t* camera, uint32_t addressLow, uint16_t addressHigh,
                            const uint32_t* data, uint32_t count)
{
    // The write copies before it swaps; the source is never changed.
    return RecordTransfer(camera, addressLow, addressHigh, const_cast<uint32_t*>(data),
                          size_t{count} * 4, true, false);
}

HALError HAL_1394ReadBlock(IEEE1394CameraInfo_t* camera, uint32_t addressLow, uint16_t addressHigh,
                           uint32_t* data, uint32_t count)
{
    return RecordTransfer(camera, addressLow, addressHigh, data, size_t{count} * 4, false, false);
}

HALError HAL_1394GetAsyncTimeoutRetries(IEEE1394CameraInfo_t*, uint32_t*, uint32_t*)
{
    return kHalSuccess;  // the layer keeps no time-out or retry setting
}

HALError HAL_1394SetAsyncTimeoutRetries(IEEE1394CameraInfo_t*, uint32_t, uint32_t)
{
    return kHalSuccess;
}

HALError HAL_1394SetIsoChannelAndSpeed(IEEE1394CameraInfo_t* camera, uint32_t channel, int speed)
{
    constexpr uint32_t kIsoChannelSpeedLow = 0xF0F0060C;
    if (channel > 64) {
        return kHalFailure;
    }
    uint32_t value = 0;
    if (speed >= 3 && speed <= 5) {
        // 1394b: operation mode bit 15, channel in bits 13..8, speed in 2..0.
        value = 0x8000 | (channel & 0x3F) << 8 | (static_cast<uint32_t>(speed) & 7);
    } else if (speed >= 8) {
        value = channel << 28 | 2u << 24;  // legacy format at S400
    } else {
        value = channel << 28 | (static_cast<uint32_t>(speed) & 3) << 24;
    }
    return HAL_1394WriteQuadlet(camera, kIsoChannelSpeedLow, 0xFFFF, value, false);
}
