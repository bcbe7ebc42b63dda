// The GVSP assembler on its own: datagrams in any order, no socket, no clock.
#include "core/hal/gige/gvsp_frame_assembler.h"

#include <limits>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "core/hal/gige/tests/gvsp_test_packets.h"

namespace {

using namespace Quilvex2::gige;

using gvsp::AssemblerConfig;
using gvsp::FrameAssembler;
using gvsp_test::Packet;
using gvsp_test::ResendAsk;
using gvsp_test::Sink;

// With 256 bytes a packet, packets 1 to 3 are full and packet 4 carries the remaining 1000 - 768 =
// 232 bytes.
constexpr uint32_t kImage = 1000;
constexpr uint32_t kPerPacket = 256;  // 4 payload packets: ids 1..4, trailer 5

// The timeout is 100 ms in microseconds. A lag of 2 means that a block's open requests are given
// up once a block two ahead shows up.
AssemblerConfig Config(bool resend = false, uint32_t maxResend = 10)
{
    AssemblerConfig c;
    c.imageSize = kImage;
    c.payloadPerPacket = kPerPacket;
    c.resend = resend;
    c.maxResendPackets = maxResend;
    c.resendTimeoutUs = 100000;
    c.maxBlockLag = 2;
    return c;
}

// Status 0 is an ordinary packet and 0x0100 a resent one, which is accepted only when resend is
// on.
struct Arrival {
    uint16_t block;
    uint32_t id;
    uint16_t status = 0;
};

// The two times differ in meaning: nowUs is when the datagram is handled, arrivedUs when it came
// in. They apply to the whole list, so a test that needs time to pass calls this again.
void Feed(FrameAssembler& a, const std::vector<Arrival>& arrivals, uint64_t nowUs = 1000,
          uint64_t arrivedUs = 1000)
{
    for (const Arrival& x : arrivals) {
        const auto d = Packet(x.block, x.id, kImage, kPerPacket, x.status);
        a.Accept(d.data(), d.size(), nowUs, arrivedUs);
    }
}

// Order and repeats in ids are kept, which is how the tests express reordering and duplicates.
std::vector<Arrival> Block(uint16_t block, std::vector<uint32_t> ids)
{
    std::vector<Arrival> out;
    for (uint32_t id : ids) {
        out.push_back({block, id});
    }
    return out;
}

std::vector<Arrival> operator+(std::vector<Arrival> a, const std::vector<Arrival>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bool ImageIntact(const HALBuffer& b, uint16_t block)
{
    for (uint64_t i = 0; i < kImage; ++i) {
        if (b.data[i] != gvsp_test::ImageByte(block, i)) {
            return false;
        }
    }
    return true;
}

TEST(GvspPacketsPerImage, OneFigureForCountAndPlacement)
{
    // 1,000,000 bytes at packet size 9000: 8964 bytes a packet, 112 packets,
    // the last one cut at the image end.
    EXPECT_EQ(gvsp::PacketsPerImage(1000000, 9000 - 36), 112u);
    // An exact fit needs one packet and a single byte more needs a second. A payload size of 0
    // yields 0 packets instead of a division by zero.
    EXPECT_EQ(gvsp::PacketsPerImage(8964, 8964), 1u);
    EXPECT_EQ(gvsp::PacketsPerImage(8965, 8964), 2u);
    EXPECT_EQ(gvsp::PacketsPerImage(5, 0), 0u);
}

TEST(GvspPacketsPerImage, LastPacketLandsAtItsOffsetAndIsCut)
{
    AssemblerConfig c = Config();
    c.imageSize = 1000000;
    c.payloadPerPacket = 8964;
    Sink sink(1, c.imageSize);
    FrameAssembler a(c, sink);
    // Id 0 is the leader, 1 to 112 the payload and 113 the trailer. Packet 112 starts at 111 *
    // 8964 = 995004, leaving 4996 bytes for it; the checks below read its first and last byte.
    for (uint32_t id = 0; id <= 113; ++id) {
        const auto d = Packet(9, id, c.imageSize, c.payloadPerPacket);
        a.Accept(d.data(), d.size(), 0);
    }
    ASSERT_EQ(sink.Statuses(), std::vector<HALError>{kHalSuccess});
    const HALBuffer& b = *sink.deliveries[0].buffer;
    EXPECT_EQ(sink.deliveries[0].receivedSize, 1000000u);
    EXPECT_EQ(b.data[111 * 8964], gvsp_test::ImageByte(9, 111 * 8964));
    EXPECT_EQ(b.data[999999], gvsp_test::ImageByte(9, 999999));
    EXPECT_TRUE(sink.GuardsIntact());
}

// PrintTo makes a failing case show up by name instead of as a dump of its bytes.
struct ResendOffCase {
    const char* name;
    std::vector<Arrival> arrivals;
    std::vector<HALError> statuses;
    friend void PrintTo(const ResendOffCase& c, std::ostream* os) { *os << c.name; }
};

class GvspResendOff : public ::testing::TestWithParam<ResendOffCase> {};

TEST_P(GvspResendOff, DeliversEachBufferOnceWithItsStatus)
{
    const ResendOffCase& c = GetParam();
    Sink sink(4, kImage);
    FrameAssembler a(Config(), sink);
    Feed(a, c.arrivals);
    EXPECT_EQ(sink.Statuses(), c.statuses);
    for (const auto& d : sink.deliveries) {
        EXPECT_EQ(d.blockId, 0u);  // block ids are reported with resend only
        if (d.status == kHalSuccess) {
            EXPECT_EQ(d.receivedSize, kImage);
        }
    }
    EXPECT_TRUE(sink.GuardsIntact());
}

// A missing leader does no harm, but a missing trailer leaves the block incomplete even with its
// payload all there. Going from block 1 to 3 skips one block and costs one empty buffer, while
// 65535 to 1 skips none, since 0 is not used as a block id. Block 7 after 10 counts as behind, not
// as a long jump forward.
INSTANTIATE_TEST_SUITE_P(
    GvspFrameAssembler, GvspResendOff,
    ::testing::Values(
        ResendOffCase{"InOrder", Block(1, {0, 1, 2, 3, 4, 5}), {kHalSuccess}},
        ResendOffCase{"Reordered", Block(1, {0, 3, 1, 4, 2, 5}), {kHalSuccess}},
        ResendOffCase{"NoLeader", Block(1, {1, 2, 3, 4, 5}), {kHalSuccess}},
        ResendOffCase{"LostPacket", Block(1, {0, 1, 3, 4, 5}), {kHalIncompleteImage}},
        // Counting bytes would call this complete: packet 1 twice, 2 never.
        ResendOffCase{
            "DuplicateDoesNotFillGap", Block(1, {0, 1, 1, 3, 4, 5}), {kHalIncompleteImage}},
        ResendOffCase{"LostTrailerEndsWithNextBlock",
                      Block(1, {0, 1, 2, 3, 4}) + Block(2, {0, 1, 2, 3, 4, 5}),
                      {kHalIncompleteImage, kHalSuccess}},
        ResendOffCase{"LostBlockGivesOneEmptyBuffer",
                      Block(1, {0, 1, 2, 3, 4, 5}) + Block(3, {0, 1, 2, 3, 4, 5}),
                      {kHalSuccess, kHalIncompleteImage, kHalSuccess}},
        ResendOffCase{"BlockIdWrapCountsForward",
                      Block(65535, {0, 1, 2, 3, 4, 5}) + Block(1, {0, 1, 2, 3, 4, 5}),
                      {kHalSuccess, kHalSuccess}},
        ResendOffCase{"BlockBehindIsDropped",
                      Block(10, {0, 1, 2, 3, 4, 5}) + Block(7, {0, 1, 2, 3, 4, 5}),
                      {kHalSuccess}},
        ResendOffCase{"LatePacketOfFinishedBlockIsDropped",
                      Block(4, {0, 1, 2, 3, 4, 5}) + Block(4, {2, 5}),
                      {kHalSuccess}},
        ResendOffCase{"ResentPacketWithoutResendIsDropped",
                      Block(1, {0, 1, 2, 3}) + std::vector<Arrival>{{1, 4, 0x0100}} + Block(1, {5}),
                      {kHalIncompleteImage}},
        ResendOffCase{"OtherStatusIsDropped",
                      Block(1, {0, 1, 2, 3}) + std::vector<Arrival>{{1, 4, 0x8001}} + Block(1, {5}),
                      {kHalIncompleteImage}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GvspFrameAssembler, PlacesEveryPacketAtItsOffset)
{
    Sink sink(1, kImage);
    FrameAssembler a(Config(), sink);
    // Packet 4 belongs at offset 768 although it comes first. The status alone would not reveal
    // swapped packets, hence the comparison of the bytes.
    Feed(a, Block(3, {0, 4, 2, 1, 3, 5}));
    ASSERT_EQ(sink.Statuses(), std::vector<HALError>{kHalSuccess});
    EXPECT_TRUE(ImageIntact(*sink.deliveries[0].buffer, 3));
}

TEST(GvspFrameAssembler, WithoutBufferPacketsAreDroppedUntilOneIsFree)
{
    Sink sink(1, kImage);
    // The only buffer is not returned after block 1, so block 2 finds none and produces no
    // delivery, not even an incomplete one.
    sink.recycle = false;
    FrameAssembler a(Config(), sink);
    Feed(a, Block(1, {0, 1, 2, 3, 4, 5}) + Block(2, {0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(sink.Statuses(), std::vector<HALError>{kHalSuccess});
}

TEST(GvspFrameAssembler, UnknownFormatDeliversTheHeldBufferIncomplete)
{
    Sink sink(2, kImage);
    FrameAssembler a(Config(), sink);
    Feed(a, Block(1, {0, 1, 2}));
    // Format 7 is not one the assembler knows. The buffer goes out at once, and the rest of block
    // 1 must not open it again: the second check finds just one more delivery, for block 2.
    const auto odd = gvsp_test::Datagram(1, 7, 3, std::vector<uint8_t>(kPerPacket, 1));
    a.Accept(odd.data(), odd.size(), 0);
    EXPECT_EQ(sink.Statuses(), std::vector<HALError>{kHalIncompleteImage});
    Feed(a, Block(1, {3, 4, 5}) + Block(2, {0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(sink.Statuses(), (std::vector<HALError>{kHalIncompleteImage, kHalSuccess}));
}

TEST(GvspFrameAssembler, MalformedPacketsNeverWriteOutsideTheBuffer)
{
    // The buffer holds exactly the image; guards behind it catch any overrun.
    Sink sink(1, kImage);
    FrameAssembler a(Config(), sink);
    // Opens the block first, so that the bad packets meet a held buffer they could damage.
    Feed(a, Block(1, {0, 1}));
    std::vector<std::vector<uint8_t>> bad;
    for (size_t n = 0; n < 8; ++n) {
        bad.push_back(std::vector<uint8_t>(n, 0x03));  // shorter than a header
    }
    const std::vector<uint8_t> big(4096, 0xEE);
    bad.push_back(gvsp_test::Datagram(1, 3, 0, big));         // payload id 0
    bad.push_back(gvsp_test::Datagram(1, 3, 5, big));         // the trailer's id as payload
    bad.push_back(gvsp_test::Datagram(1, 3, 0xFFFFFF, big));  // far beyond the image
    bad.push_back(gvsp_test::Datagram(1, 3, 4, big));         // last packet, too long: cut
    bad.push_back(gvsp_test::Datagram(1, 3, 2, std::vector<uint8_t>(10, 0xEE)));  // too short
    bad.push_back(gvsp_test::Datagram(1, 2, 0xFFFFFF));  // trailer beyond the block
    for (const auto& d : bad) {
        a.Accept(d.data(), d.size(), 0);
    }
    EXPECT_TRUE(sink.GuardsIntact());
    EXPECT_TRUE(sink.deliveries.empty());
    // Eight datagrams shorter than a header plus five of the six others. The overlong packet 4 is
    // not among them: it is cut to 232 bytes and counts as received.
    EXPECT_EQ(a.Stats().malformed, 13u);
    // The short packet 2 was not counted: the image stays incomplete.
    Feed(a, Block(1, {3, 5}));
    // Packets 1, 3 and 4 are in. Had the short packet 2 been counted, this would report success.
    EXPECT_EQ(sink.Statuses(), std::vector<HALError>{kHalIncompleteImage});
    EXPECT_TRUE(sink.GuardsIntact());
}

// Resend on.

TEST(GvspResend, GapIsAskedForAndResentPacketsCompleteTheImage)
{
    Sink sink(2, kImage);
    FrameAssembler a(Config(true), sink);
    Feed(a, Block(6, {0, 1, 4, 5}));
    // Each entry is block, first id and last id, both ends included. The jump from 1 to 4 makes
    // one request for 2 and 3.
    EXPECT_EQ(sink.asks, (std::vector<ResendAsk>{{6, 2, 3}}));
    // The trailer has arrived, yet the block stays open while a request is pending. The resent
    // packets may then come in any order.
    EXPECT_TRUE(sink.deliveries.empty());
    EXPECT_EQ(a.PendingRequests(), 1u);
    Feed(a, {{6, 3, 0x0100}, {6, 2, 0x0100}});
    ASSERT_EQ(sink.Statuses(), std::vector<HALError>{kHalSuccess});
    EXPECT_EQ(sink.deliveries[0].blockId, 6u);
    EXPECT_TRUE(ImageIntact(*sink.deliveries[0].buffer, 6));
    EXPECT_EQ(a.PendingRequests(), 0u);
    EXPECT_EQ(a.Stats().resendReceived, 2u);
}

TEST(GvspResend, LostTailAndTrailerAreAskedForWhenTheNextBlockBegins)
{
    Sink sink(3, kImage);
    FrameAssembler a(Config(true), sink);
    Feed(a, Block(1, {0, 1, 2}) + Block(2, {0}));
    // Nothing after packet 2 of block 1 hints at a loss until the leader of block 2 arrives. The
    // request then runs up to id 5, the trailer.
    EXPECT_EQ(sink.asks, (std::vector<ResendAsk>{{1, 3, 5}}));
    Feed(a, {{1, 3, 0x0100}, {1, 4, 0x0100}, {1, 5, 0x0100}});
    EXPECT_EQ(sink.Statuses(), std::vector<HALError>{kHalSuccess});
}

TEST(GvspResend, BudgetLimitsTheGapAndThePendingRequests)
{
    struct Case {
        const char* name;
        uint32_t budget;
        std::vector<uint32_t> ids;
        size_t asks;
        std::vector<HALError> statuses;
        HALError refusal;
    };
    // 40 packets of 25 bytes: room for gaps of every width.
    const Case cases[] = {
        {"GapOfTenAskedWithBudgetTen", 10, {0, 1, 2, 3, 4, 15}, 1, {}, kHalSuccess},
        {"GapOfElevenRefused",
         10,
         {0, 1, 2, 3, 4, 16},
         0,
         {kHalIncompleteImage},
         kHalBufferTooSmall},
        {"ThirdRequestRefusedWithBudgetTwo",
         2,
         {0, 2, 4, 6},
         2,
         {kHalIncompleteImage},
         kHalBufferTooSmall},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AssemblerConfig config = Config(true, c.budget);
        config.payloadPerPacket = 25;
        Sink sink(2, kImage);
        FrameAssembler a(config, sink);
        for (uint32_t id : c.ids) {
            const auto d = Packet(1, id, kImage, 25);
            a.Accept(d.data(), d.size(), 0);
        }
        EXPECT_EQ(sink.asks.size(), c.asks);
        EXPECT_EQ(sink.Statuses(), c.statuses);
        EXPECT_EQ(a.Stats().lastRefusal, c.refusal);
    }
}

TEST(GvspResend, FailedSendDeliversIncomplete)
{
    Sink sink(2, kImage);
    // With no request on its way there is nothing to wait for, so the buffer is delivered as soon
    // as packet 3 reveals the gap, without trailer or timeout.
    sink.sendWorks = false;
    FrameAssembler a(Config(true), sink);
    Feed(a, Block(1, {0, 1, 3}));
    EXPECT_EQ(sink.Statuses(), std::vector<HALError>{kHalIncompleteImage});
    EXPECT_EQ(a.Stats().lastRefusal, kHalTransferFailure);
}

TEST(GvspResend, TimedOutRequestDeliversIncompleteAndLateResendIsIgnored)
{
    Sink sink(2, kImage);
    FrameAssembler a(Config(true), sink);
    Feed(a, Block(1, {0, 1, 3, 4, 5}), 1000);
    // 1000 plus the timeout of 100000. The deadline itself counts as expired: 100999 keeps the
    // block, 101000 ends it. With no request left, the next deadline is the largest uint64_t.
    EXPECT_EQ(a.NextDeadlineUs(), 101000u);
    a.Expire(100999);
    EXPECT_TRUE(sink.deliveries.empty());
    a.Expire(101000);
    EXPECT_EQ(sink.Statuses(), std::vector<HALError>{kHalIncompleteImage});
    EXPECT_EQ(a.NextDeadlineUs(), std::numeric_limits<uint64_t>::max());
    Feed(a, {{1, 2, 0x0100}}, 200000);
    EXPECT_EQ(sink.deliveries.size(), 1u);
    // The late packet must not open block 1 anew, or a second buffer would be tied up for it.
    EXPECT_EQ(a.OpenBlocks(), 0u);
}

TEST(GvspResend, RequestsOfBlocksTwoBehindAreAbandonedOnce)
{
    Sink sink(4, kImage);
    FrameAssembler a(Config(true), sink);
    Feed(a, Block(10, {0, 1, 3, 4, 5}) + Block(11, {0, 1, 2, 3, 4, 5}));
    // Deliveries are listed in the order they finish, so block 11 overtakes block 10, which still
    // waits for packet 2.
    EXPECT_EQ(sink.Statuses(), std::vector<HALError>{kHalSuccess});  // block 11
    // 12 - 10 reaches the lag of 2, so the leader alone is enough to give up block 10.
    Feed(a, Block(12, {0}));
    EXPECT_EQ(sink.Statuses(), (std::vector<HALError>{kHalSuccess, kHalIncompleteImage}));
    Feed(a, Block(12, {1, 2, 3, 4, 5}) + Block(13, {0}));
    // The third delivery is block 12. Block 13 must not report block 10 a second time.
    EXPECT_EQ(sink.deliveries.size(), 3u);
}

// Datagrams are read in batches: a packet of a block two ahead read after a
// request went out may have been waiting since before it, and says nothing
// about an answer still on its way.
TEST(GvspResend, OnlyPacketsThatCameAfterTheRequestAbandonIt)
{
    struct Case {
        const char* name;
        uint64_t laterArrivedUs;  // the packets of blocks 11 and 12
        std::vector<HALError> statuses;
    };
    // An arrival at exactly the request time already counts as after it. At 4999 block 10 survives
    // and the resent packet completes it; at 5000 block 12 ends it as incomplete.
    const Case cases[] = {
        {"CameBeforeTheRequest", 4999, {kHalSuccess, kHalSuccess}},
        {"CameAfterTheRequest", 5000, {kHalSuccess, kHalIncompleteImage}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sink sink(4, kImage);
        FrameAssembler a(Config(true), sink);
        sink.nowUs = 5000;  // the request for packet 2 goes out at 5000
        Feed(a, Block(10, {0, 1, 3, 4, 5}), 5000, 4000);
        ASSERT_EQ(sink.asks, (std::vector<ResendAsk>{{10, 2, 2}}));
        Feed(a, Block(11, {0, 1, 2, 3, 4, 5}) + Block(12, {0, 1}), 5000, c.laterArrivedUs);
        // Arrives in both cases, but in the second one block 10 is already delivered and the
        // packet changes nothing.
        Feed(a, {{10, 2, 0x0100}}, 6000, 6000);
        EXPECT_EQ(sink.Statuses(), c.statuses);
    }
}

TEST(GvspResend, LostBlockIsAskedForWholeWhenTheBudgetAllows)
{
    Sink sink(4, kImage);
    FrameAssembler a(Config(true), sink);
    Feed(a, Block(1, {0, 1, 2, 3, 4, 5}) + Block(3, {0}));
    // The request starts at 1, not 0, since an image completes without its leader. Its five
    // packets fit the budget of ten; with resend off the same loss gives an empty buffer.
    EXPECT_EQ(sink.asks, (std::vector<ResendAsk>{{2, 1, 5}}));
    Feed(a, {{2, 1, 0x100}, {2, 2, 0x100}, {2, 3, 0x100}, {2, 4, 0x100}, {2, 5, 0x100}});
    EXPECT_EQ(sink.Statuses(), (std::vector<HALError>{kHalSuccess, kHalSuccess}));
}

TEST(GvspResend, AbandonForgetsHeldBuffersWithoutDelivering)
{
    Sink sink(2, kImage);
    FrameAssembler a(Config(true), sink);
    // Leaves block 1 holding a buffer and a pending request for packet 2, so that Abandon has both
    // to drop. Unlike a timeout, it reports no incomplete image.
    Feed(a, Block(1, {0, 1, 3}));
    a.Abandon();
    EXPECT_EQ(a.PendingRequests(), 0u);
    EXPECT_EQ(a.OpenBlocks(), 0u);
    EXPECT_TRUE(sink.deliveries.empty());
}

}  // namespace
