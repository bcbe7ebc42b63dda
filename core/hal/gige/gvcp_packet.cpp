/*
 * Builds outgoing GVCP commands and decodes what a camera answers, working on byte arrays alone
 * and keeping no state between calls. A payload, such as the FORCEIP one, is laid out first and
 * then wrapped by the command builder. Incoming data takes the opposite path: the header check
 * runs first, and the discovery decoder relies on its length guarantee before reading fixed
 * offsets.
 */
#include "core/hal/gige/gvcp_packet.h"

#include <cstring>

namespace Quilvex2::gige::gvcp {

std::vector<uint8_t> BuildCommand(uint16_t command, uint8_t flags, uint16_t requestId,
                                  const uint8_t* payload, size_t payloadLength)
{
    std::vector<uint8_t> packet(kHeaderSize + payloadLength);
    packet[0] = kKey;
    packet[1] = flags;
    StoreBe16(&packet[2], command);
    StoreBe16(&packet[4], static_cast<uint16_t>(payloadLength));
    StoreBe16(&packet[6], requestId);
    // An empty payload may come with a null pointer, and indexing at kHeaderSize would then be
    // past the end of the vector.
    if (payloadLength != 0) {
        std::memcpy(&packet[kHeaderSize], payload, payloadLength);
    }
    return packet;
}

bool ParseAckHeader(const uint8_t* data, size_t size, AckHeader* header)
{
    if (data == nullptr || size < kHeaderSize) {
        return false;
    }
    header->status = LoadBe16(data);
    header->code = LoadBe16(data + 2);
    header->length = LoadBe16(data + 4);
    header->id = LoadBe16(data + 6);
    // The size check above keeps this subtraction from wrapping. A 256-byte datagram leaves 248,
    // so a stated length up to 248 passes and surplus bytes are tolerated. The header is already
    // filled in even when this yields false.
    return size - kHeaderSize >= header->length;
}

bool ParseDiscoveryAck(const uint8_t* data, size_t size, uint16_t expectedId,
                       HALDiscoveryAck* answer)
{
    AckHeader header{};
    // A stated length of at least 248 that also fits the datagram means 256 bytes are present,
    // which bounds the fixed offsets below. On failure the answer stays untouched.
    if (!ParseAckHeader(data, size, &header) || header.code != kDiscoveryAck ||
        header.id != expectedId || header.status != 0 || header.length < kDiscoveryPayloadSize) {
        return false;
    }
    answer->specVersionMajor = LoadBe16(data + 8);
    answer->specVersionMinor = LoadBe16(data + 10);
    answer->deviceMode = LoadBe32(data + 12);
    answer->macHigh = LoadBe16(data + 18);
    answer->macLow = LoadBe32(data + 20);
    answer->ipConfigOptions = LoadBe32(data + 24);
    answer->ipConfigCurrent = LoadBe32(data + 28);
    answer->currentIp = LoadBe32(data + 44);
    answer->currentSubnetMask = LoadBe32(data + 60);
    answer->defaultGateway = LoadBe32(data + 76);
    // The text fields are copied raw at full width, with no terminator added.
    std::memcpy(answer->manufacturerName, data + 80, sizeof answer->manufacturerName);
    std::memcpy(answer->modelName, data + 112, sizeof answer->modelName);
    std::memcpy(answer->deviceVersion, data + 144, sizeof answer->deviceVersion);
    std::memcpy(answer->manufacturerInfo, data + 176, sizeof answer->manufacturerInfo);
    std::memcpy(answer->serialNumber, data + 224, sizeof answer->serialNumber);
    std::memcpy(answer->userDefinedName, data + 240, sizeof answer->userDefinedName);
    return true;
}

std::vector<uint8_t> BuildForceIpPayload(uint16_t macHigh, uint32_t macLow, uint32_t ip,
                                         uint32_t mask, uint32_t gateway)
{
    // Zero filling matters because the bytes between the stored fields are sent too.
    std::vector<uint8_t> payload(kForceIpPayloadSize, 0);
    StoreBe16(&payload[2], macHigh);
    StoreBe32(&payload[4], macLow);
    StoreBe32(&payload[20], ip);
    StoreBe32(&payload[36], mask);
    StoreBe32(&payload[52], gateway);
    return payload;
}

}  // namespace Quilvex2::gige::gvcp
