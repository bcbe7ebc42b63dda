/*
 * Checks the byte layout of GVCP commands and acknowledges, and the choice of a new address for
 * cameras that do not fit the interface's subnet. The parser tests start from a well-formed answer
 * built by DiscoveryAck and change a field or the length to see what is accepted. The address
 * tests go through FixUps, which calls GigEFixUpAddress once per answer, in order, with one search
 * counter carried from call to call. Multi-byte fields are big-endian, so expectations are spelled
 * out as bytes or literals.
 */
#include "core/hal/gige/gvcp_packet.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/hal/gige/gige_camera.h"

namespace {

using namespace Quilvex2::gige;

// The length field follows the payload argument: 248 is stored as 0x00 0xF8 and gives a datagram
// of 256 bytes. Only the low byte of the id is written, so callers must stay at 255 or below.
std::vector<uint8_t> DiscoveryAck(uint16_t id, uint16_t status = 0, size_t payload = 248)
{
    std::vector<uint8_t> d(8 + payload, 0);
    d[0] = static_cast<uint8_t>(status >> 8);
    d[1] = static_cast<uint8_t>(status);
    d[3] = 0x03;
    d[4] = static_cast<uint8_t>(payload >> 8);
    d[5] = static_cast<uint8_t>(payload);
    d[7] = static_cast<uint8_t>(id);
    return d;
}

TEST(GvcpPacket, CommandHeaderIsBigEndian)
{
    const uint8_t payload[] = {0xAA, 0xBB, 0xCC, 0xDD};
    const auto packet = gvcp::BuildCommand(0x0080, 0x01, 0x1234, payload, sizeof payload);
    const std::vector<uint8_t> expected = {0x42, 0x01, 0x00, 0x80, 0x00, 0x04,
                                           0x12, 0x34, 0xAA, 0xBB, 0xCC, 0xDD};
    EXPECT_EQ(packet, expected);
}

TEST(GvcpPacket, AckHeaderRefusesDatagramsShorterThanTheyClaim)
{
    const uint8_t ack[] = {0x00, 0x00, 0x00, 0x81, 0x00, 0x08, 0x00, 0x07, 1, 2, 3, 4};
    gvcp::AckHeader header{};
    EXPECT_FALSE(gvcp::ParseAckHeader(ack, 7, &header));   // no whole header
    EXPECT_FALSE(gvcp::ParseAckHeader(ack, 12, &header));  // says 8 bytes, has 4
    // An error status does not make the header invalid: parsing succeeds and hands 0x8003 to the
    // caller. Eight bytes with a length of 0 is the smallest datagram accepted.
    const uint8_t fits[] = {0x80, 0x03, 0x00, 0x83, 0x00, 0x00, 0xFF, 0xFF};
    ASSERT_TRUE(gvcp::ParseAckHeader(fits, sizeof fits, &header));
    EXPECT_EQ(header.status, 0x8003);
    EXPECT_EQ(header.code, 0x0083);
    EXPECT_EQ(header.length, 0);
    EXPECT_EQ(header.id, 0xFFFF);
}

TEST(GvcpPacket, DiscoveryAnswerFieldsComeFromTheirOffsets)
{
    auto d = DiscoveryAck(1);
    d[8 + 1] = 2;  // version 2.1
    d[8 + 3] = 1;
    const uint8_t mac[] = {0x02, 0xD5, 0xE1, 0x01, 0x02, 0x03};
    // Indexes into d include the 8 header bytes, so 18 is payload offset 10. The first two MAC
    // bytes become macHigh, the other four macLow.
    std::copy(mac, mac + 6, &d[18]);
    const uint8_t ip[] = {127, 0, 0, 7};
    std::copy(ip, ip + 4, &d[44]);
    // First byte of a big-endian word, so 255 reads back as 0xFF000000; the 1 in d[79] is the last
    // byte of its word and reads back as 1.
    d[60] = 255;
    d[79] = 1;
    std::memcpy(&d[80], "Maker", 5);
    // Sixteen characters fill the field up to the last byte of the datagram and leave no
    // terminator, which is why the check below passes an explicit length.
    std::memcpy(&d[240], "0123456789ABCDEF", 16);
    HALDiscoveryAck answer{};
    ASSERT_TRUE(gvcp::ParseDiscoveryAck(d.data(), d.size(), 1, &answer));
    EXPECT_EQ(answer.specVersionMajor, 2);
    EXPECT_EQ(answer.specVersionMinor, 1);
    EXPECT_EQ(answer.macHigh, 0x02D5);
    EXPECT_EQ(answer.macLow, 0xE1010203u);
    EXPECT_EQ(answer.currentIp, 0x7F000007u);
    EXPECT_EQ(answer.currentSubnetMask, 0xFF000000u);
    EXPECT_EQ(answer.defaultGateway, 1u);
    EXPECT_EQ(std::string(answer.manufacturerName, 5), "Maker");
    EXPECT_EQ(std::string(answer.userDefinedName, 16), "0123456789ABCDEF");
}

TEST(GvcpPacket, DiscoveryParserRefusesWhatIsNoAnswerToTheRequest)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> datagram;
    };
    auto wrongCode = DiscoveryAck(1);
    wrongCode[3] = 0x05;
    const auto full = DiscoveryAck(1);
    // The short payload is consistent in itself, with 100 announced and 100 present, so it must
    // fail on size alone. The truncated one still announces 248 bytes but carries 32 after its
    // header.
    const Case cases[] = {
        {"another id", DiscoveryAck(2)},
        {"error status", DiscoveryAck(1, 0x8001)},
        {"short payload", DiscoveryAck(1, 0, 100)},
        {"truncated", std::vector<uint8_t>(full.begin(), full.begin() + 40)},
        {"another acknowledge", wrongCode},
        {"empty", {}},
    };
    for (const Case& c : cases) {
        HALDiscoveryAck answer{};
        EXPECT_FALSE(gvcp::ParseDiscoveryAck(c.datagram.data(), c.datagram.size(), 1, &answer))
            << c.what;
    }
}

TEST(GvcpPacket, ForceIpPayloadPlacesAddressesAtTheirOffsets)
{
    const auto p =
        gvcp::BuildForceIpPayload(0x02D5, 0xE1000001, 0xC0A80102, 0xFFFFFF00, 0x01020304);
    ASSERT_EQ(p.size(), 56u);
    EXPECT_EQ(gvcp::LoadBe16(&p[2]), 0x02D5);
    EXPECT_EQ(gvcp::LoadBe32(&p[4]), 0xE1000001u);
    EXPECT_EQ(gvcp::LoadBe32(&p[20]), 0xC0A80102u);
    EXPECT_EQ(gvcp::LoadBe32(&p[36]), 0xFFFFFF00u);
    EXPECT_EQ(gvcp::LoadBe32(&p[52]), 0x01020304u);
}

}  // namespace

namespace {

// Puts the first octet in the top byte, so Ip(192, 168, 1, 10) is 0xC0A8010A. Octets above 255
// would spill into their neighbour.
uint32_t Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    return (a << 24) | (b << 16) | (c << 8) | d;
}

// Where the subnet fix-up puts each answer of one interface (0: stays).
std::vector<uint32_t> FixUps(uint32_t host, uint32_t mask, const std::vector<uint32_t>& current)
{
    std::vector<HALDiscoveryAck> answers(current.size());
    for (size_t i = 0; i < current.size(); ++i) {
        answers[i].currentIp = current[i];
    }
    std::vector<uint32_t> moved;
    // Shared by the calls of the loop. The new addresses are not written back to the answers here,
    // so this counter is what keeps two moved cameras from getting the same one.
    uint32_t d = 0;
    for (uint32_t i = 0; i < answers.size(); ++i) {
        uint32_t address = 0;
        moved.push_back(GigEFixUpAddress(host, mask, answers.data(),
                                         static_cast<uint32_t>(answers.size()), i, &d, &address)
                            ? address
                            : 0);
    }
    return moved;
}

TEST(GigEAddressFixUp, GivesFreeHostNumbersOfTheInterfacesSubnet)
{
    struct Case {
        const char* what;
        uint32_t host;
        uint32_t mask;
        std::vector<uint32_t> current;
        std::vector<uint32_t> expected;
    };
    const uint32_t host = Ip(192, 168, 1, 10);
    const Case cases[] = {
        {"outside, then a camera holding host 1",
         host,
         0xFFFFFF00,
         {Ip(10, 0, 0, 5), Ip(192, 168, 1, 1)},
         {Ip(192, 168, 1, 2), 0}},
        {"a camera at the interface's own address", host, 0xFFFFFF00, {host}, {Ip(192, 168, 1, 1)}},
        {"inside and free: untouched", host, 0xFFFFFF00, {Ip(192, 168, 1, 77)}, {0}},
        {"the counter runs on across answers",
         host,
         0xFFFFFF00,
         {Ip(10, 0, 0, 1), Ip(10, 0, 0, 2)},
         {Ip(192, 168, 1, 1), Ip(192, 168, 1, 2)}},
        // Hosts 1 and 2 of a /30: the interface holds 1, a camera 2; no room
        // for the third, and the search gives up instead of going round.
        {"a full subnet",
         Ip(192, 168, 1, 1),
         0xFFFFFFFC,
         {Ip(192, 168, 1, 2), Ip(10, 0, 0, 1)},
         {0, 0}},
        {"a /31 has no host number to give",
         Ip(192, 168, 1, 0),
         0xFFFFFFFE,
         {Ip(10, 0, 0, 1)},
         {0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FixUps(c.host, c.mask, c.current), c.expected) << c.what;
    }
}

}  // namespace
