// GVCP packets without sockets: command headers, acknowledge headers and the
// DISCOVERY answer. Every parser takes the received length and refuses what
// does not fit, so nothing here reads past a datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/common/private.h"
#include "core/hal/gige/gige_layer.h"

namespace Quilvex2::gige::gvcp {

constexpr uint8_t kKey = 0x42;
constexpr uint8_t kFlagAckRequested = 0x01;
constexpr uint8_t kFlagBroadcastAck = 0x10;

constexpr uint16_t kDiscoveryCommand = 0x0002;
constexpr uint16_t kDiscoveryAck = 0x0003;
constexpr uint16_t kForceIpCommand = 0x0004;
constexpr uint16_t kForceIpAck = 0x0005;
constexpr uint16_t kPacketResendCommand = 0x0040;
constexpr uint16_t kReadRegCommand = 0x0080;
constexpr uint16_t kReadRegAck = 0x0081;
constexpr uint16_t kWriteRegCommand = 0x0082;
constexpr uint16_t kWriteRegAck = 0x0083;
constexpr uint16_t kReadMemCommand = 0x0084;
constexpr uint16_t kReadMemAck = 0x0085;
constexpr uint16_t kWriteMemCommand = 0x0086;
constexpr uint16_t kWriteMemAck = 0x0087;
constexpr uint16_t kPendingAck = 0x0089;

constexpr size_t kHeaderSize = 8;
constexpr size_t kDiscoveryPayloadSize = 248;
constexpr size_t kForceIpPayloadSize = 56;

/// Registers one READREG or WRITEREG carries, and bytes of one READMEM or
/// WRITEMEM.
constexpr uint32_t kMaxRegistersPerCommand = 128;
constexpr uint32_t kMaxBytesPerCommand = 512;

struct AckHeader {
    uint16_t status;
    uint16_t code;
    uint16_t length;  // payload bytes the camera says follow
    uint16_t id;
};

inline uint16_t LoadBe16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t LoadBe32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline void StoreBe16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void StoreBe32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

/// Header and payload of one command, ready to send.
std::vector<uint8_t> BuildCommand(uint16_t command, uint8_t flags, uint16_t requestId,
                                  const uint8_t* payload, size_t payloadLength);

/// The acknowledge header of a datagram of `size` bytes; false when the
/// datagram is shorter than a header or than the payload length it states.
bool ParseAckHeader(const uint8_t* data, size_t size, AckHeader* header);

/// A DISCOVERY acknowledge for `expectedId` with status 0 and a full answer,
/// decoded; false for anything else.
bool ParseDiscoveryAck(const uint8_t* data, size_t size, uint16_t expectedId,
                       HALDiscoveryAck* answer);

/// The 56-byte FORCEIP payload (arguments in host order).
std::vector<uint8_t> BuildForceIpPayload(uint16_t macHigh, uint32_t macLow, uint32_t ip,
                                         uint32_t mask, uint32_t gateway);

}  // namespace Quilvex2::gige::gvcp
