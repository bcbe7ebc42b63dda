/*
 * Converts between datagram bytes and host-order fields, and orders 16-bit block ids that wrap.
 * The parsers check the length before reading and copy no payload: their results point into the
 * caller's datagram and last only as long as it does. CompareBlocks takes its verdict from
 * BlocksBehind, so the two agree on which blocks are late.
 */
#include "core/hal/gige/gvsp_packet.h"

#include "core/hal/gige/gvcp_packet.h"

namespace Quilvex2::gige::gvsp {

namespace {
// A block this many ids or more below the newest one is a wrapped id, so ahead.
constexpr uint32_t kWrapDistance = 50;
}  // namespace

bool ParsePacket(const uint8_t* data, size_t size, Packet* packet)
{
    if (data == nullptr || size < kHeaderSize) {
        return false;
    }
    packet->status = gvcp::LoadBe16(data);
    packet->blockId = gvcp::LoadBe16(data + 2);
    packet->format = data[4];
    packet->packetId = (uint32_t{data[5]} << 16) | (uint32_t{data[6]} << 8) | data[7];
    packet->payload = data + kHeaderSize;
    packet->payloadSize = size - kHeaderSize;
    return true;
}

bool ParseUpdaterDatagram(const uint8_t* data, size_t size, UpdaterDatagram* datagram)
{
    if (data == nullptr || size < 3) {
        return false;
    }
    datagram->index = gvcp::LoadBe16(data);
    datagram->data = data + 2;
    datagram->size = size - 2;
    return true;
}

void BuildResendPayload(uint16_t blockId, uint32_t firstId, uint32_t lastId,
                        uint8_t (&payload)[kResendPayloadSize])
{
    gvcp::StoreBe16(payload, 0);
    gvcp::StoreBe16(payload + 2, blockId);
    // The mask keeps the low 24 bits, so an id of 0x1000000 would go out as 0.
    gvcp::StoreBe32(payload + 4, firstId & kMaxPacketId);
    gvcp::StoreBe32(payload + 8, lastId & kMaxPacketId);
}

uint32_t BlocksBehind(uint16_t block, uint16_t current)
{
    if (block >= current) {
        return 0;
    }
    // With current 100, block 60 gives 40 and is behind; block 50 gives 50, so 0 is returned and
    // CompareBlocks calls it ahead.
    const uint32_t distance = static_cast<uint32_t>(current - block);
    return distance < kWrapDistance ? distance : 0;
}

BlockOrder CompareBlocks(uint16_t block, uint16_t current)
{
    if (block == current) {
        return BlockOrder::Same;
    }
    return BlocksBehind(block, current) > 0 ? BlockOrder::Behind : BlockOrder::Ahead;
}

uint16_t NextBlockId(uint16_t block)
{
    return block == 0xFFFF ? 1 : static_cast<uint16_t>(block + 1);
}

}  // namespace Quilvex2::gige::gvsp
