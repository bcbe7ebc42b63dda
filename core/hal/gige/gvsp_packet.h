// GVSP datagrams without sockets: the 8-byte stream header, the updater-mode
// datagram, and the PACKETRESEND payload. A datagram is untrusted input: the
// parsers take its received length and refuse what does not fit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/common/private.h"

namespace Quilvex2::gige::gvsp {

constexpr size_t kHeaderSize = 8;
/// IPv4 (20), UDP (8) and GVSP (8) headers: the packet size a camera is set
/// to counts them all, so a payload packet carries the packet size less this.
constexpr uint32_t kPacketOverhead = 36;
/// The UDP payload of a packet of the configured size.
constexpr uint32_t kIpUdpOverhead = 28;

constexpr uint16_t kStatusSuccess = 0x0000;
constexpr uint16_t kStatusResent = 0x0100;

constexpr uint8_t kFormatLeader = 1;
constexpr uint8_t kFormatTrailer = 2;
constexpr uint8_t kFormatPayload = 3;

constexpr uint32_t kMaxPacketId = 0xFFFFFF;

/// One GVSP datagram: header fields in host order and the payload that
/// follows the header inside the datagram.
struct Packet {
    uint16_t status;
    uint16_t blockId;
    uint8_t format;
    uint32_t packetId;  // 24 bits
    const uint8_t* payload;
    size_t payloadSize;
};

/// Decodes the header of a datagram of `size` bytes; false when it is
/// shorter than the header.
bool ParsePacket(const uint8_t* data, size_t size, Packet* packet);

/// One updater-mode datagram: a 2-byte index and at least one image byte.
struct UpdaterDatagram {
    uint16_t index;
    const uint8_t* data;
    size_t size;
};
bool ParseUpdaterDatagram(const uint8_t* data, size_t size, UpdaterDatagram* datagram);

/// The 12-byte PACKETRESEND payload for stream channel 0.
constexpr size_t kResendPayloadSize = 12;
void BuildResendPayload(uint16_t blockId, uint32_t firstId, uint32_t lastId,
                        uint8_t (&payload)[kResendPayloadSize]);

/// Block order of a packet's block `block` against the newest block `current`
/// (16-bit ids that skip 0 when they wrap).
enum class BlockOrder { Same, Ahead, Behind };
BlockOrder CompareBlocks(uint16_t block, uint16_t current);
/// How far `block` lies behind `current` (0 when it is not behind).
uint32_t BlocksBehind(uint16_t block, uint16_t current);
/// The block id that follows `block` (65535 is followed by 1).
uint16_t NextBlockId(uint16_t block);

}  // namespace Quilvex2::gige::gvsp
