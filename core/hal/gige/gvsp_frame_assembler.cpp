#include "core/hal/gige/gvsp_frame_assembler.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

namespace Quilvex2::gige::gvsp {

uint32_t PacketsPerImage(uint32_t imageSize, uint32_t payloadPerPacket)
{
    if (payloadPerPacket == 0) {
        return 0;
    }
    return static_cast<uint32_t>((uint64_t{imageSize} + payloadPerPacket - 1) / payloadPerPacket);
}

FrameAssembler::FrameAssembler(const AssemblerConfig& config, AssemblerSink& sink)
    : config_(config), sink_(sink)
{
    config_.maxBlockLag = std::clamp<uint32_t>(config_.maxBlockLag, 1, 49);
    packetsPerImage_ = gvsp::PacketsPerImage(config_.imageSize, config_.payloadPerPacket);
    bitmapWords_ = (size_t{packetsPerImage_} + 2 + 63) / 64;
}

bool FrameAssembler::Test(const std::vector<uint64_t>& bits, uint32_t id)
{
    return (bits[id / 64] >> (id % 64)) & 1;
}

void FrameAssembler::Set(std::vector<uint64_t>& bits, uint32_t id)
{
    bits[id / 64] |= uint64_t{1} << (id % 64);
}

size_t FrameAssembler::OpenBlocks() const
{
    return static_cast<size_t>(
        std::count_if(blocks_.begin(), blocks_.end(), [](const Block& b) { return b.open; }));
}

FrameAssembler::Block* FrameAssembler::Find(uint16_t id)
{
    for (Block& b : blocks_) {
        if (b.open && b.id == id) {
            return &b;
        }
    }
    return nullptr;
}

FrameAssembler::Block* FrameAssembler::Open(uint16_t id, uint64_t)
{
    Block* block = nullptr;
    for (Block& b : blocks_) {
        if (!b.open) {
            block = &b;
            break;
        }
    }
    if (block == nullptr) {
        blocks_.emplace_back();
        block = &blocks_.back();
    }
    block->open = true;
    block->id = id;
    block->received.assign(bitmapWords_, 0);
    block->requested.assign(bitmapWords_, 0);
    block->payloadCount = 0;
    block->receivedBytes = 0;
    block->highest = 0;
    block->trailerSeen = false;
    block->askedUs = 0;
    block->requests.clear();
    block->buffer = sink_.TakeBuffer();
    if (block->buffer != nullptr) {
        std::lock_guard<std::mutex> lock(block->buffer->mutex);
        block->buffer->receivedSize = 0;
        block->buffer->notificationIndex = 0;
        block->buffer->blockId = config_.resend ? id : 0;
    }
    return block;
}

void FrameAssembler::Accept(const uint8_t* datagram, size_t size, uint64_t nowUs,
                            uint64_t arrivedUs)
{
    Packet packet{};
    if (!ParsePacket(datagram, size, &packet)) {
        ++stats_.malformed;
        return;
    }
    const bool resent = packet.status == kStatusResent;
    if (packet.status != kStatusSuccess && !(resent && config_.resend)) {
        ++stats_.dropped;
        return;
    }
    Block* block = Find(packet.blockId);
    if (packet.format != kFormatLeader && packet.format != kFormatTrailer &&
        packet.format != kFormatPayload) {
        // A block this assembler cannot lay out: whatever it holds is
        // delivered as incomplete rather than kept.
        ++stats_.malformed;
        if (block != nullptr && !resent) {
            Finish(*block, kHalIncompleteImage, nowUs);
        }
        return;
    }
    if (block == nullptr) {
        if (resent) {
            ++stats_.dropped;  // its request was abandoned or answered already
            return;
        }
        if (haveCurrent_ && CompareBlocks(packet.blockId, current_) != BlockOrder::Ahead) {
            ++stats_.dropped;  // a finished block, or one behind the newest
            return;
        }
        StartBlock(packet.blockId, nowUs);
        block = Find(packet.blockId);
    }
    if (block != nullptr) {
        Place(*block, packet, nowUs);
    }
    if (config_.resend && !resent) {
        Purge(packet.blockId, arrivedUs, nowUs);
    }
}

void FrameAssembler::StartBlock(uint16_t id, uint64_t nowUs)
{
    if (haveCurrent_) {
        // The blocks still open are finished, or (with resend) asked for
        // what they miss up to their trailer.
        for (Block& b : blocks_) {
            if (!b.open) {
                continue;
            }
            if (!config_.resend || b.buffer == nullptr) {
                Finish(b, kHalIncompleteImage, nowUs);
            } else if (!b.trailerSeen &&
                       !RequestMissing(b, b.highest + 1, packetsPerImage_ + 1, nowUs)) {
                Finish(b, kHalIncompleteImage, nowUs);
            } else {
                MaybeFinish(b, nowUs);
            }
        }
        // Whole blocks lost between the newest and this one: one buffer is
        // finished incomplete for them, or asked for again in full.
        const uint16_t expected = NextBlockId(current_);
        if (id != expected) {
            Block* lost = Open(expected, nowUs);
            if (!config_.resend || lost->buffer == nullptr ||
                !RequestMissing(*lost, 1, packetsPerImage_ + 1, nowUs)) {
                Finish(*lost, kHalIncompleteImage, nowUs);
            }
        }
    }
    haveCurrent_ = true;
    current_ = id;
    Open(id, nowUs);
}

void FrameAssembler::Place(Block& block, const Packet& packet, uint64_t nowUs)
{
    if (packet.format == kFormatLeader) {
        if (packet.packetId != 0) {
            ++stats_.malformed;
        }
        return;  // the leader carries nothing the buffer needs
    }
    if (packet.format == kFormatTrailer) {
        PlaceTrailer(block, packet, nowUs);
    } else {
        PlacePayload(block, packet, nowUs);
    }
}

void FrameAssembler::PlaceTrailer(Block& block, const Packet& packet, uint64_t nowUs)
{
    const uint32_t id = packet.packetId;
    const uint32_t trailerId = packetsPerImage_ + 1;
    if (id == 0 || id > trailerId) {
        ++stats_.malformed;
        return;
    }
    if (block.trailerSeen) {
        ++stats_.duplicates;
        return;
    }
    block.trailerSeen = true;
    Set(block.received, trailerId);
    block.highest = std::max(block.highest, trailerId);
    CountReceived(block, trailerId, packet.status == kStatusResent);
    if (block.buffer == nullptr) {
        return;
    }
    // The trailer is the last packet sent: what is missing now is lost.
    if (block.payloadCount < packetsPerImage_ &&
        (!config_.resend || !RequestMissing(block, 1, packetsPerImage_, nowUs))) {
        Finish(block, kHalIncompleteImage, nowUs);
        return;
    }
    MaybeFinish(block, nowUs);
}

void FrameAssembler::PlacePayload(Block& block, const Packet& packet, uint64_t nowUs)
{
    // Ids 1 .. packetsPerImage, each of a known place and length.
    const uint32_t id = packet.packetId;
    if (id == 0 || id > packetsPerImage_) {
        ++stats_.malformed;
        return;
    }
    const uint64_t offset = uint64_t{id - 1} * config_.payloadPerPacket;
    const uint64_t length =
        std::min<uint64_t>(config_.payloadPerPacket, uint64_t{config_.imageSize} - offset);
    if (packet.payloadSize < length) {
        ++stats_.malformed;  // a short packet would leave a hole behind a set bit
        return;
    }
    if (Test(block.received, id)) {
        ++stats_.duplicates;
        return;
    }
    if (block.buffer == nullptr) {
        ++stats_.dropped;
        return;
    }
    if (!CopyPayload(*block.buffer, packet, offset, length)) {
        ++stats_.malformed;
        return;
    }
    block.receivedBytes += static_cast<uint32_t>(length);
    Set(block.received, id);
    ++block.payloadCount;
    CountReceived(block, id, packet.status == kStatusResent);
    // A gap before a first-sent packet: the packets in it are lost (the
    // camera sends in order).
    if (config_.resend && packet.status != kStatusResent && id > block.highest + 1 &&
        !RequestMissing(block, block.highest + 1, id - 1, nowUs)) {
        block.highest = std::max(block.highest, id);
        Finish(block, kHalIncompleteImage, nowUs);
        return;
    }
    block.highest = std::max(block.highest, id);
    MaybeFinish(block, nowUs);
}

bool FrameAssembler::CopyPayload(HALBuffer& buffer, const Packet& packet, uint64_t offset,
                                 uint64_t length)
{
    // The buffer is this thread's alone until it is delivered: its image
    // bytes need no lock, and its fields are set once, when it is finished
    // (a lock per packet would wait for each copy's stores to drain).
    if (offset + length > buffer.size) {
        return false;
    }
    std::memcpy(buffer.data + offset, packet.payload, length);
    return true;
}

void FrameAssembler::CountReceived(Block& block, uint32_t id, bool resent)
{
    ++stats_.accepted;
    if (resent) {
        ++stats_.resendReceived;
    }
    // Requests never overlap: at most one waits for this id.
    for (Request& r : block.requests) {
        if (r.missing > 0 && r.first <= id && id <= r.last) {
            if (--r.missing == 0) {
                --pending_;
            }
            break;
        }
    }
}

bool FrameAssembler::RequestMissing(Block& block, uint32_t first, uint32_t last, uint64_t nowUs)
{
    last = std::min(last, packetsPerImage_ + 1);
    uint32_t id = std::max<uint32_t>(first, 1);
    while (id <= last) {
        if (Test(block.received, id) || Test(block.requested, id)) {
            ++id;
            continue;
        }
        uint32_t end = id;
        while (end + 1 <= last && !Test(block.received, end + 1) &&
               !Test(block.requested, end + 1)) {
            ++end;
        }
        if (!Ask(block, id, end, nowUs)) {
            return false;
        }
        id = end + 1;
    }
    return true;
}

bool FrameAssembler::Ask(Block& block, uint32_t first, uint32_t last, uint64_t nowUs)
{
    if (last - first >= config_.maxResendPackets || pending_ >= config_.maxResendPackets) {
        ++stats_.resendRefused;
        stats_.lastRefusal = kHalBufferTooSmall;
        return false;
    }
    if (!sink_.SendResend(block.id, first, last)) {
        ++stats_.resendRefused;
        stats_.lastRefusal = kHalTransferFailure;
        return false;
    }
    block.askedUs = sink_.NowUs();
    for (uint32_t id = first; id <= last; ++id) {
        Set(block.requested, id);
    }
    block.requests.push_back(
        Request{first, last, last - first + 1, nowUs + config_.resendTimeoutUs});
    ++pending_;
    stats_.resendRequested += last - first + 1;
    return true;
}

void FrameAssembler::MaybeFinish(Block& block, uint64_t nowUs)
{
    if (block.open && block.trailerSeen && block.payloadCount == packetsPerImage_) {
        Finish(block, block.buffer != nullptr ? kHalSuccess : kHalIncompleteImage, nowUs);
    }
}

void FrameAssembler::Finish(Block& block, HALError status, uint64_t)
{
    for (const Request& r : block.requests) {
        if (r.missing > 0) {
            --pending_;
        }
    }
    block.requests.clear();
    block.open = false;
    HALBuffer* buffer = block.buffer;
    block.buffer = nullptr;
    if (buffer == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(buffer->mutex);
        buffer->notificationIndex = 0;
        buffer->receivedSize = status == kHalSuccess ? config_.imageSize : block.receivedBytes;
    }
    ++(status == kHalSuccess ? stats_.complete : stats_.incomplete);
    sink_.Deliver(buffer, status);
}

// The camera has moved on `maxBlockLag` blocks since a block's request only
// when a packet that far ahead came after the request went out: one read in
// the same batch as the block's gap, or in the batch after, may have been
// waiting in the socket or the ring before it, while the answer was still
// to come.
void FrameAssembler::Purge(uint16_t newest, uint64_t arrivedUs, uint64_t nowUs)
{
    for (Block& b : blocks_) {
        if (b.open && BlocksBehind(b.id, newest) >= config_.maxBlockLag && arrivedUs >= b.askedUs) {
            Finish(b, kHalIncompleteImage, nowUs);
        }
    }
}

void FrameAssembler::Expire(uint64_t nowUs)
{
    for (Block& b : blocks_) {
        if (!b.open) {
            continue;
        }
        const bool late = std::any_of(b.requests.begin(), b.requests.end(), [&](const Request& r) {
            return r.missing > 0 && r.deadlineUs <= nowUs;
        });
        if (late) {
            Finish(b, kHalIncompleteImage, nowUs);
        }
    }
}

uint64_t FrameAssembler::NextDeadlineUs() const
{
    uint64_t next = std::numeric_limits<uint64_t>::max();
    for (const Block& b : blocks_) {
        if (!b.open) {
            continue;
        }
        for (const Request& r : b.requests) {
            if (r.missing > 0) {
                next = std::min(next, r.deadlineUs);
            }
        }
    }
    return next;
}

void FrameAssembler::Abandon()
{
    for (Block& b : blocks_) {
        for (const Request& r : b.requests) {
            if (r.missing > 0) {
                --pending_;
            }
        }
        b.requests.clear();
        b.open = false;
        b.buffer = nullptr;
    }
}

}  // namespace Quilvex2::gige::gvsp
