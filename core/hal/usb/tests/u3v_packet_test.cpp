// The USB3 Vision wire format alone: commands as the camera must see them,
// and acknowledges, leaders and trailers as the layer accepts or refuses
// them. The expected bytes are written out here, not built by the layer.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "core/hal/usb/u3v.h"
#include "core/hal/usb/usb_stream.h"

namespace {

// Takes ints so that character literals and computed halves such as status >> 8 can stand in one
// braced list; a list of uint8_t would reject the computed ones as narrowing. Each value is cut to
// its low byte.
std::vector<uint8_t> Bytes(std::initializer_list<int> values)
{
    std::vector<uint8_t> out;
    for (int v : values) {
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

/// An acknowledge header: prefix "U3VA", status, command id, length, request id.
std::vector<uint8_t> Ack(uint16_t status, uint16_t commandId, uint16_t length, uint16_t requestId)
{
    // Both halves of every field go low byte first, so command id 0x0801 becomes 01 08. The result
    // is 12 bytes with nothing after them: length is only what the header claims, and the caller
    // appends the data, or too little of it, itself.
    return Bytes({'U', '3', 'V', 'A', status & 0xFF, status >> 8, commandId & 0xFF, commandId >> 8,
                  length & 0xFF, length >> 8, requestId & 0xFF, requestId >> 8});
}

// A READMEM command is a 12-byte header and 12 bytes after it: the 8-byte address, two zero bytes
// and the 2-byte count. The length field (12) counts only the part after the header, and request
// id 0x1234 appears as 34 12.
TEST(U3VCommand, ReadMemIsTwentyFourLittleEndianBytes)
{
    uint8_t out[kU3VReadMemCommandBytes] = {};
    U3VBuildReadMem(0x1234, 0x0000FFFFF0F00614, 4, out);
    const auto expected =
        Bytes({0x55, 0x33, 0x56, 0x43, 0x00, 0x40, 0x00, 0x08, 12,   0,    0x34, 0x12,
               0x14, 0x06, 0xF0, 0xF0, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 4,    0});
    EXPECT_EQ(std::vector<uint8_t>(out, out + sizeof(out)), expected);
}

// Five data bytes make 25 in all: 12 of header, 8 of address, then the data. The length field is 8
// + 5 = 13, and the odd size shows that no padding is added.
TEST(U3VCommand, WriteMemCarriesTheDataAfterTheAddress)
{
    const uint8_t data[] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    std::vector<uint8_t> out(sizeof(data) + 20);
    U3VBuildWriteMem(7, 0x01D8, data, sizeof(data), out.data());
    const auto expected =
        Bytes({0x55, 0x33, 0x56, 0x43, 0x00, 0x40, 0x02, 0x08, 13,   0,    7,    0,   0xD8,
               0x01, 0,    0,    0,    0,    0,    0,    0xAA, 0xBB, 0xCC, 0xDD, 0xEE});
    EXPECT_EQ(out, expected);
}

struct AckCase {
    const char* name;
    std::vector<uint8_t> ack;
    HALError read;  // as a READMEM acknowledge (request 5, 4 bytes)
    // A pending acknowledge is also reported as kHalSuccess, so the result alone does not say that
    // the data has come; a caller has to look at this flag too.
    bool pending;
};

TEST(U3VAck, ReadAcknowledgesAcceptedOrRefused)
{
    // Appends filler without touching the header's length field, so that a case can make the two
    // disagree: a header that says 4 followed by 3 bytes must be refused.
    auto data = [](std::vector<uint8_t> header, size_t bytes) {
        header.resize(header.size() + bytes, 0x5A);
        return header;
    };
    // Only the low twelve status bits decide: 0xF000 leaves 0 and passes, 0x8001 leaves 1 and is a
    // transfer failure. A wrong request id, length, command or size gives kHalUnexpectedReadAck
    // instead, so the caller can tell a camera's error from an answer that does not belong to the
    // request. The pending case carries no data although its length field says 4.
    const AckCase cases[] = {
        {"whole", data(Ack(0, 0x0801, 4, 5), 4), kHalSuccess, false},
        {"status bits above the low twelve are not an error", data(Ack(0xF000, 0x0801, 4, 5), 4),
         kHalSuccess, false},
        {"error status", data(Ack(0x8001, 0x0801, 4, 5), 4), kHalTransferFailure, false},
        {"pending", Ack(0, 0x0805, 4, 5), kHalSuccess, true},
        {"earlier request", data(Ack(0, 0x0801, 4, 4), 4), kHalUnexpectedReadAck, false},
        {"other length", data(Ack(0, 0x0801, 2, 5), 4), kHalUnexpectedReadAck, false},
        {"length said but data short", data(Ack(0, 0x0801, 4, 5), 3), kHalUnexpectedReadAck, false},
        {"header short", Bytes({'U', '3', 'V', 'A', 0, 0, 0x01, 0x08, 4, 0, 5}),
         kHalUnexpectedReadAck, false},
        {"nothing", {}, kHalUnexpectedReadAck, false},
        {"write acknowledge", data(Ack(0, 0x0803, 4, 5), 4), kHalUnexpectedReadAck, false},
    };
    for (const AckCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as the opposite of what is expected, so a parser that leaves the flag unwritten
        // on some path, a refusal included, fails the case.
        bool pending = !c.pending;
        EXPECT_EQ(U3VParseReadAck(c.ack.data(), c.ack.size(), 5, 4, &pending), c.read);
        EXPECT_EQ(pending, c.pending);
    }
}

TEST(U3VAck, WriteAcknowledgesAcceptedOrRefused)
{
    // Appends the 4 bytes that the header's length announces: two zero bytes, then the count
    // written, low byte first. A count of 8 gives 00 00 08 00.
    auto written = [](std::vector<uint8_t> header, uint16_t bytes) {
        header.push_back(0);
        header.push_back(0);
        header.push_back(static_cast<uint8_t>(bytes));
        header.push_back(static_cast<uint8_t>(bytes >> 8));
        return header;
    };
    // Each is parsed as the answer to request 9 that wrote 8 bytes. A count of 7 is refused
    // although the acknowledge is otherwise well formed, so a partial write never passes for a
    // whole one.
    const AckCase cases[] = {
        {"whole", written(Ack(0, 0x0803, 4, 9), 8), kHalSuccess, false},
        {"fewer bytes written", written(Ack(0, 0x0803, 4, 9), 7), kHalUnexpectedWriteAck, false},
        {"earlier request", written(Ack(0, 0x0803, 4, 8), 8), kHalUnexpectedWriteAck, false},
        {"error status", written(Ack(0x0002, 0x0803, 4, 9), 8), kHalTransferFailure, false},
        {"pending", Ack(0, 0x0805, 4, 9), kHalSuccess, true},
        {"no bytes-written field", Ack(0, 0x0803, 4, 9), kHalUnexpectedWriteAck, false},
        {"read acknowledge", written(Ack(0, 0x0801, 4, 9), 8), kHalUnexpectedWriteAck, false},
    };
    for (const AckCase& c : cases) {
        SCOPED_TRACE(c.name);
        bool pending = !c.pending;
        EXPECT_EQ(U3VParseWriteAck(c.ack.data(), c.ack.size(), 9, 8, &pending), c.read);
        EXPECT_EQ(pending, c.pending);
    }
}

// Builds a 52-byte leader whose fields all differ from one another, so that a parser reading a
// wrong offset gets a visibly wrong value. Bytes not set here stay zero.
std::vector<uint8_t> Leader(uint16_t payloadType)
{
    std::vector<uint8_t> leader(52, 0);
    const uint8_t prefix[] = {'U', '3', 'V', 'L'};
    memcpy(leader.data(), prefix, 4);
    leader[18] = static_cast<uint8_t>(payloadType);
    leader[19] = static_cast<uint8_t>(payloadType >> 8);
    const uint32_t fields[] = {0x01080001, 640, 480, 8, 2};  // pixel format at 28, then 32..44
    // Field i starts at 28 + 4 * i, low byte first. The height is field 2, so it starts at 36, and
    // 480 (0x1E0) is stored as E0 01 00 00.
    for (size_t i = 0; i < 5; ++i) {
        for (size_t b = 0; b < 4; ++b) {
            leader[28 + 4 * i + b] = static_cast<uint8_t>(fields[i] >> (8 * b));
        }
    }
    // The horizontal padding is two bytes wide, unlike the 4-byte fields before it; 34 12 must
    // read back as 0x1234.
    leader[48] = 0x34;
    leader[49] = 0x12;
    return leader;
}

TEST(U3VLeader, FieldsTakenFromTheirOffsets)
{
    const auto leader = Leader(1);
    U3VImageInfo info;
    ASSERT_TRUE(U3VParseLeader(leader.data(), leader.size(), &info));
    EXPECT_EQ(info.payloadType, 1u);
    EXPECT_EQ(info.pixelFormat, 0x01080001u);
    EXPECT_EQ(info.width, 640u);
    EXPECT_EQ(info.height, 480u);
    EXPECT_EQ(info.offsetX, 8u);
    EXPECT_EQ(info.offsetY, 2u);
    EXPECT_EQ(info.paddingX, 0x1234u);
}

TEST(U3VLeader, ShortOrForeignLeaderRefusedAndNothingWritten)
{
    auto leader = Leader(1);
    U3VImageInfo info;
    // A marker value: it must still be there after both refusals, which shows that the parser
    // checks size and prefix before it stores anything.
    info.width = 77;
    // Each call has one fault only. Here the prefix is right and the leader is one byte short;
    // below the size is right and the last prefix letter is the trailer's.
    EXPECT_FALSE(U3VParseLeader(leader.data(), kU3VLeaderMinBytes - 1, &info));
    leader[3] = 'T';
    EXPECT_FALSE(U3VParseLeader(leader.data(), leader.size(), &info));
    EXPECT_EQ(info.width, 77u);
}

TEST(U3VTrailer, ExtraWordOnlyForPayloadsOtherThanImages)
{
    std::vector<uint8_t> trailer(36, 0);
    const uint8_t prefix[] = {'U', '3', 'V', 'T'};
    memcpy(trailer.data(), prefix, 4);
    trailer[16] = 0x02;                      // status
    trailer[20] = 0x00, trailer[22] = 0x10;  // valid payload size 0x100000
    trailer[32] = 0xEF, trailer[35] = 0xBE;  // the extra word
    // Payload types 1 and 0x4000 need 28 bytes and report no extra word. Type 2 also needs the
    // word at 32 to 35, so 36 bytes are accepted and 35 refused. Bytes EF 00 00 BE read low byte
    // first give 0xBE0000EF.
    struct {
        uint32_t payloadType;
        size_t received;
        bool accepted;
        uint32_t extra;
    } const cases[] = {
        {1, 28, true, 0},          {0x4000, 28, true, 0}, {1, 27, false, 0},
        {2, 36, true, 0xBE0000EF}, {2, 35, false, 0},
    };
    // The buffer always holds 36 bytes and only the size passed changes. With type 1 and 28 bytes
    // the extra word lies in memory just past the received part, and must still come back as 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.payloadType << ", " << c.received);
        U3VImageInfo info;
        EXPECT_EQ(U3VParseTrailer(trailer.data(), c.received, c.payloadType, &info), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(info.payloadStatus, 2u);
            EXPECT_EQ(info.validPayloadSize, 0x100000u);
        }
        // Checked for refused trailers as well: a refusal must not leave a half-read extra word
        // behind.
        EXPECT_EQ(info.trailerExtraWord, c.extra);
    }
}

// Status 6 is the last one libusb defines, so 7 must give the fallback text, while 5 must have a
// text of its own.
TEST(UsbTransferStatus, TextPerStatus)
{
    EXPECT_STREQ(HAL_UsbTransferStatusText(2), "Transfer timed out.");
    EXPECT_STREQ(HAL_UsbTransferStatusText(6), "Device sent more data than requested.");
    EXPECT_STREQ(HAL_UsbTransferStatusText(7), "Unknown transfer type");
    EXPECT_STRNE(HAL_UsbTransferStatusText(5), "Unknown transfer type");
}

}  // namespace
