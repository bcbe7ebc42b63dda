// Reassembles GVSP blocks (leader, payload packets, trailer) into the stream
// engine's buffers and decides when a buffer is finished, complete or not.
// No socket and no clock in here: the receiver passes each datagram with its
// arrival time, and a test can replay any order of arrival without sleeping.
//
// Its only lock is a buffer's own mutex, taken alone when a buffer is
// opened and when it is finished; nothing here is shared between threads.
//
// Completeness is counted per packet id (a bitmap per block), never in bytes,
// so a duplicate cannot hide a lost packet. Every offset and length taken
// from a datagram is checked against the block and the buffer first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/common/private.h"
#include "core/hal/gige/gvsp_packet.h"
#include "core/hal/hal_types.h"

namespace Quilvex2::gige::gvsp {

struct AssemblerConfig {
    uint32_t imageSize = 0;          // bytes per image
    uint32_t payloadPerPacket = 0;   // image bytes in one payload packet
    bool resend = false;             // ask for missing packets
    uint32_t maxResendPackets = 10;  // per request, and requests pending at a time
    uint64_t resendTimeoutUs = 100000;
    uint32_t maxBlockLag = 2;  // requests of blocks this far behind the newest are abandoned
};

/// Payload packets of one image: both the placement and every resend
/// request use this one figure.
uint32_t PacketsPerImage(uint32_t imageSize, uint32_t payloadPerPacket);

/// What the assembler needs from the stream around it.
class AssemblerSink {
public:
    virtual ~AssemblerSink() = default;
    /// The next free buffer, now owned by the assembler; null when none.
    virtual HALBuffer* TakeBuffer() = 0;
    /// Hands a finished buffer back (status 0 or 30) to be time-stamped and
    /// delivered; the assembler no longer touches it.
    virtual void Deliver(HALBuffer* buffer, HALError status) = 0;
    /// Sends one PACKETRESEND; false when it could not go out.
    virtual bool SendResend(uint16_t blockId, uint32_t firstId, uint32_t lastId) = 0;
    /// The time now, on the clock of the arrival times the assembler is
    /// given; a request counts as sent at it. A sink without a clock keeps
    /// 0: every packet then counts as come after every request.
    virtual uint64_t NowUs() { return 0; }
};

struct AssemblerStats {
    uint64_t accepted = 0;    // packets placed or marked
    uint64_t duplicates = 0;  // packet ids already received
    uint64_t malformed = 0;   // short, out of the block, or of an unknown kind
    uint64_t dropped = 0;     // bad status, blocks behind, or no buffer
    uint64_t complete = 0;
    uint64_t incomplete = 0;
    uint64_t resendRequested = 0;        // packets asked for again
    uint64_t resendReceived = 0;         // resent packets that filled a gap
    uint64_t resendRefused = 0;          // requests over the budget or that failed to go out
    HALError lastRefusal = kHalSuccess;  // 23 over the budget, 3 not sent
};

class FrameAssembler {
public:
    FrameAssembler(const AssemblerConfig& config, AssemblerSink& sink);
    FrameAssembler(const FrameAssembler&) = delete;
    FrameAssembler& operator=(const FrameAssembler&) = delete;

    /// One datagram, handled at `nowUs`, which arrived no earlier than
    /// `arrivedUs` (the receiver reads datagrams in batches: a batch may hold
    /// some that came before a request the batch before it made).
    void Accept(const uint8_t* datagram, size_t size, uint64_t nowUs, uint64_t arrivedUs);
    void Accept(const uint8_t* datagram, size_t size, uint64_t nowUs)
    {
        Accept(datagram, size, nowUs, nowUs);
    }
    /// Finishes, incomplete, every block whose resend request is older than
    /// the time-out.
    void Expire(uint64_t nowUs);
    /// The earliest resend deadline, or UINT64_MAX when none is pending.
    uint64_t NextDeadlineUs() const;
    /// Forgets every held buffer without delivering it (the stream stops and
    /// the stream engine takes all its buffers back).
    void Abandon();

    uint32_t PacketsPerImage() const { return packetsPerImage_; }
    size_t OpenBlocks() const;
    uint32_t PendingRequests() const { return pending_; }
    const AssemblerStats& Stats() const { return stats_; }

private:
    struct Request {
        uint32_t first;
        uint32_t last;
        uint32_t missing;  // ids of the range still to come
        uint64_t deadlineUs;
    };
    struct Block {
        bool open = false;
        uint16_t id = 0;
        HALBuffer* buffer = nullptr;
        std::vector<uint64_t> received;   // bit per packet id 0 .. packetsPerImage + 1
        std::vector<uint64_t> requested;  // ids asked for again
        uint32_t payloadCount = 0;        // distinct payload ids placed
        uint32_t receivedBytes = 0;       // image bytes placed
        uint32_t highest = 0;             // highest payload or trailer id seen
        bool trailerSeen = false;
        uint64_t askedUs = 0;  // when its latest request went out (the sink's clock)
        std::vector<Request> requests;
    };

    Block* Find(uint16_t id);
    Block* Open(uint16_t id, uint64_t nowUs);
    void StartBlock(uint16_t id, uint64_t nowUs);
    // A packet of an open block: the leader is only checked, the trailer
    // and the payload packets are placed by the steps below.
    void Place(Block& block, const Packet& packet, uint64_t nowUs);
    // Marks the trailer and asks for (or gives up on) what is still missing.
    void PlaceTrailer(Block& block, const Packet& packet, uint64_t nowUs);
    // Checks the packet's id and length, copies it into the buffer, counts it
    // and asks for a gap it reveals.
    void PlacePayload(Block& block, const Packet& packet, uint64_t nowUs);
    // The one copy of a payload into the image; false when it would not fit.
    static bool CopyPayload(HALBuffer& buffer, const Packet& packet, uint64_t offset,
                            uint64_t length);
    // Counts a packet received and takes it off the request waiting for it.
    void CountReceived(Block& block, uint32_t id, bool resent);
    // Asks for the ids of first..last not yet received nor asked for, one
    // request per run; false when a request was refused or failed.
    bool RequestMissing(Block& block, uint32_t first, uint32_t last, uint64_t nowUs);
    bool Ask(Block& block, uint32_t first, uint32_t last, uint64_t nowUs);
    void MaybeFinish(Block& block, uint64_t nowUs);
    void Finish(Block& block, HALError status, uint64_t nowUs);
    void Purge(uint16_t newest, uint64_t arrivedUs, uint64_t nowUs);
    static bool Test(const std::vector<uint64_t>& bits, uint32_t id);
    static void Set(std::vector<uint64_t>& bits, uint32_t id);

    AssemblerConfig config_;
    AssemblerSink& sink_;
    uint32_t packetsPerImage_;
    size_t bitmapWords_;
    std::vector<Block> blocks_;  // reused; at most a few are open
    bool haveCurrent_ = false;
    uint16_t current_ = 0;  // newest block seen
    uint32_t pending_ = 0;  // requests still waiting for packets
    AssemblerStats stats_;
};

}  // namespace Quilvex2::gige::gvsp
