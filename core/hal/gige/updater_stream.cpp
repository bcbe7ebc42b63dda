/*
 * Assembles images from numbered datagrams, copying each to its index times the size of datagram
 * 0. Accept takes a buffer from the sink at index 0, and Finish gives it back through Deliver,
 * either when no datagram is missing or when a new index 0 arrives too early. The buffer's mutex
 * covers writes to the buffer alone; the assembler's own state has no lock, so calls must not
 * overlap.
 */
#include "core/hal/gige/updater_stream.h"

#include <cstring>
#include <mutex>

namespace Quilvex2::gige::gvsp {

UpdaterAssembler::UpdaterAssembler(uint32_t imageSize, AssemblerSink& sink)
    : imageSize_(imageSize), sink_(sink)
{}

// Needs a held buffer. The assembler lets go of it before Deliver, so it no longer refers to a
// buffer that the sink now has.
void UpdaterAssembler::Finish(HALError status)
{
    HALBuffer* buffer = buffer_;
    buffer_ = nullptr;
    started_ = false;
    {
        std::lock_guard<std::mutex> lock(buffer->mutex);
        buffer->notificationIndex = 0;
        buffer->blockId = 0;
        buffer->receivedSize = status == kHalSuccess ? static_cast<uint32_t>(copied_) : 0;
    }
    ++(status == kHalSuccess ? stats_.complete : stats_.incomplete);
    sink_.Deliver(buffer, status);
}

void UpdaterAssembler::Accept(const uint8_t* data, size_t size)
{
    UpdaterDatagram datagram{};
    if (!ParseUpdaterDatagram(data, size, &datagram)) {
        ++stats_.malformed;
        return;
    }
    if (datagram.index == 0) {
        if (buffer_ != nullptr && started_) {
            Finish(kHalIncompleteImage);
        }
        buffer_ = sink_.TakeBuffer();
        if (buffer_ == nullptr) {
            ++stats_.dropped;
            return;
        }
        started_ = true;
        chunk_ = datagram.size;
        // Rounds up: 20000 bytes in chunks of 8000 make 3 datagrams, the last with at least 4000.
        count_ = static_cast<uint32_t>((uint64_t{imageSize_} + chunk_ - 1) / chunk_);
        missing_ = count_;
        copied_ = 0;
        seen_.assign((size_t{count_} + 63) / 64, 0);
    } else if (buffer_ == nullptr || !started_) {
        ++stats_.dropped;
        return;
    }

    const uint32_t index = datagram.index;
    const uint64_t offset = uint64_t{index} * chunk_;
    // Every datagram but the last carries a whole chunk; the last at least
    // reaches the image's end. Anything else would leave a hole.
    if (index >= count_ || datagram.size > chunk_ ||
        datagram.size < std::min<uint64_t>(chunk_, uint64_t{imageSize_} - offset) ||
        offset + datagram.size > buffer_->size) {
        ++stats_.malformed;
        return;
    }
    // Tested only after the size checks, so a refused datagram leaves its bit clear and can still
    // be sent correctly.
    if ((seen_[index / 64] >> (index % 64)) & 1) {
        ++stats_.duplicates;
        return;
    }
    seen_[index / 64] |= uint64_t{1} << (index % 64);
    {
        std::lock_guard<std::mutex> lock(buffer_->mutex);
        std::memcpy(buffer_->data + offset, datagram.data, datagram.size);
    }
    copied_ += datagram.size;
    ++stats_.accepted;
    if (--missing_ == 0) {
        Finish(kHalSuccess);
    }
}

void UpdaterAssembler::Abandon()
{
    buffer_ = nullptr;
    started_ = false;
}

}  // namespace Quilvex2::gige::gvsp
