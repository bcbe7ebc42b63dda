// The packet ring's block walk and IPv4/UDP parsing, no socket: packets and
// blocks are laid out here byte by byte as the kernel lays them out, and then
// broken the ways a block the kernel did not write could be.
#include "core/hal/gige/packet_ring.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <linux/if_packet.h>

#include <gtest/gtest.h>

namespace {

using namespace Quilvex2::gige;

constexpr uint32_t kCamera = 0xC0A80102;  // 192.168.1.2
constexpr uint16_t kSourcePort = 20202;
constexpr uint16_t kStreamPort = 8881;

/// An IPv4 packet carrying one UDP datagram of `payload`, with `options`
/// bytes of IP options; lengths as a sender writes them.
std::vector<uint8_t> Ipv4Udp(const std::vector<uint8_t>& payload, size_t options = 0)
{
    const size_t header = 20 + options;
    const size_t total = header + 8 + payload.size();
    std::vector<uint8_t> p(total, 0);
    p[0] = static_cast<uint8_t>(0x40 | (header / 4));
    p[2] = static_cast<uint8_t>(total >> 8);
    p[3] = static_cast<uint8_t>(total);
    p[6] = 0x40;  // do not fragment
    p[8] = 64;
    p[9] = 17;
    p[12] = 192, p[13] = 168, p[14] = 1, p[15] = 2;
    p[16] = 192, p[17] = 168, p[18] = 1, p[19] = 1;
    uint8_t* udp = p.data() + header;
    udp[0] = kSourcePort >> 8, udp[1] = kSourcePort & 0xFF;
    udp[2] = kStreamPort >> 8, udp[3] = kStreamPort & 0xFF;
    udp[4] = static_cast<uint8_t>((8 + payload.size()) >> 8);
    udp[5] = static_cast<uint8_t>(8 + payload.size());
    std::copy(payload.begin(), payload.end(), udp + 8);
    return p;
}

std::vector<uint8_t> Payload(size_t size, uint8_t first)
{
    std::vector<uint8_t> d(size);
    for (size_t i = 0; i < size; ++i) {
        d[i] = static_cast<uint8_t>(first + i);
    }
    return d;
}

TEST(RingDatagram, WholeUdpDatagramsAreTakenAndAnythingElseIsNot)
{
    struct Case {
        const char* name;
        size_t options;
        std::function<void(std::vector<uint8_t>&)> change;
        size_t padding;  // bytes after the IP packet (a link's minimum frame)
        bool taken;
        size_t size;  // of the datagram taken
    };
    const auto set16 = [](size_t at, uint16_t value) {
        return [at, value](std::vector<uint8_t>& p) {
            p[at] = static_cast<uint8_t>(value >> 8);
            p[at + 1] = static_cast<uint8_t>(value);
        };
    };
    const auto none = [](std::vector<uint8_t>&) {};
    const Case cases[] = {
        {"whole", 0, none, 0, true, 30},
        {"behind IP options", 8, none, 0, true, 30},
        {"link padding after it", 0, none, 18, true, 30},
        {"a UDP length short of the IP payload", 0, set16(24, 8 + 10), 0, true, 10},
        {"IPv6", 0, [](std::vector<uint8_t>& p) { p[0] = 0x65; }, 0, false, 0},
        {"a header length below 20", 0, [](std::vector<uint8_t>& p) { p[0] = 0x44; }, 0, false, 0},
        {"a header longer than the packet", 0, [](std::vector<uint8_t>& p) { p[0] = 0x4F; }, 0,
         false, 0},
        {"TCP", 0, [](std::vector<uint8_t>& p) { p[9] = 6; }, 0, false, 0},
        {"a total length past the bytes held", 0, set16(2, 20 + 8 + 30 + 1), 0, false, 0},
        {"a total length without room for UDP", 0, set16(2, 20 + 7), 0, false, 0},
        {"more fragments", 0, set16(6, 0x2000), 0, false, 0},
        {"a fragment offset", 0, set16(6, 0x0001), 0, false, 0},
        {"a UDP length below its header", 0, set16(24, 7), 0, false, 0},
        {"a UDP length past the IP payload", 0, set16(24, 8 + 31), 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> packet = Ipv4Udp(Payload(30, 1), c.options);
        c.change(packet);
        packet.resize(packet.size() + c.padding, 0xEE);
        // An exact-size copy, so that a read past the packet is caught.
        const std::vector<uint8_t> held(packet);
        RingDatagram d{};
        ASSERT_EQ(ParseIpv4Udp(held.data(), held.size(), &d), c.taken);
        if (!c.taken) {
            continue;
        }
        EXPECT_EQ(d.sender.sin_family, AF_INET);
        EXPECT_EQ(ntohl(d.sender.sin_addr.s_addr), kCamera);
        EXPECT_EQ(ntohs(d.sender.sin_port), kSourcePort);
        EXPECT_EQ(ntohs(d.destinationPort), kStreamPort);
        ASSERT_EQ(d.size, c.size);
        EXPECT_EQ(d.data, held.data() + 20 + c.options + 8);
        EXPECT_EQ(d.data[0], 1);
        EXPECT_EQ(d.data[d.size - 1], c.size);
    }
    RingDatagram d{};
    EXPECT_FALSE(ParseIpv4Udp(nullptr, 0, &d));
    const std::vector<uint8_t> shortHeader(19, 0x45);
    EXPECT_FALSE(ParseIpv4Udp(shortHeader.data(), shortHeader.size(), &d));
}

/// One block of a TPACKET_V3 ring as the kernel hands it over: the block
/// descriptor, then each packet's header, its place for the link address
/// and the packet, at aligned offsets.
class Block {
public:
    static constexpr size_t kNet = 80;  // where a packet starts after its header

    explicit Block(size_t size) : bytes_(size, 0) {}

    /// Appends a packet of which the ring holds `held` bytes of `length`.
    size_t Add(const std::vector<uint8_t>& packet, uint32_t length = 0)
    {
        const size_t at = end_;
        tpacket3_hdr h{};
        h.tp_snaplen = static_cast<uint32_t>(packet.size());
        h.tp_len = length != 0 ? length : h.tp_snaplen;
        h.tp_net = kNet;
        h.tp_mac = kNet;
        end_ = (at + kNet + packet.size() + 15) & ~size_t{15};
        std::memcpy(bytes_.data() + at + kNet, packet.data(), packet.size());
        std::memcpy(bytes_.data() + at, &h, sizeof h);
        if (!packets_.empty()) {
            Header(packets_.back()).tp_next_offset = static_cast<uint32_t>(at - packets_.back());
        }
        packets_.push_back(at);
        Descriptor().hdr.bh1.num_pkts = static_cast<uint32_t>(packets_.size());
        Descriptor().hdr.bh1.offset_to_first_pkt = static_cast<uint32_t>(packets_.front());
        return at;
    }

    tpacket3_hdr& Header(size_t at) { return *reinterpret_cast<tpacket3_hdr*>(bytes_.data() + at); }
    tpacket_block_desc& Descriptor()
    {
        return *reinterpret_cast<tpacket_block_desc*>(bytes_.data());
    }
    size_t Packet(size_t i) const { return packets_[i]; }

    /// The first bytes of each packet's datagram the walk gives, in order.
    std::vector<uint8_t> Walk() const
    {
        // An exact-size copy, so that a read past the block is caught.
        const std::vector<uint8_t> block(bytes_);
        std::vector<uint8_t> firsts;
        RingBlockReader reader(block.data(), block.size());
        RingPacket p{};
        while (reader.Next(&p)) {
            EXPECT_GE(p.data, block.data());
            EXPECT_LE(p.data + p.size, block.data() + block.size());
            RingDatagram d{};
            if (ParseIpv4Udp(p.data, p.size, &d) && d.size > 0) {
                firsts.push_back(d.data[0]);
            }
        }
        return firsts;
    }

private:
    std::vector<uint8_t> bytes_;
    size_t end_ = 48;  // the descriptor's room
    std::vector<size_t> packets_;
};

TEST(RingBlock, PacketsComeInOrderAndBrokenOnesAreSkippedOrEndTheWalk)
{
    struct Case {
        const char* name;
        std::function<void(Block&)> change;
        std::vector<uint8_t> expected;  // first payload bytes of the datagrams walked
    };
    constexpr size_t kBlockSize = 4096;
    const Case cases[] = {
        {"as the kernel writes it", [](Block&) {}, {10, 20, 30}},
        {"a packet cut short is skipped",
         [](Block& b) { b.Header(b.Packet(1)).tp_len = b.Header(b.Packet(1)).tp_snaplen + 1; },
         {10, 30}},
        {"a packet running past the block is skipped",
         [](Block& b) { b.Header(b.Packet(1)).tp_snaplen = kBlockSize; },
         {10, 30}},
        {"a packet placed past the block is skipped",
         [](Block& b) { b.Header(b.Packet(1)).tp_net = 0xFFFF; },
         {10, 30}},
        {"a packet placed inside its own header is skipped",
         [](Block& b) { b.Header(b.Packet(1)).tp_net = 8; },
         {10, 30}},
        {"fewer packets claimed", [](Block& b) { b.Descriptor().hdr.bh1.num_pkts = 2; }, {10, 20}},
        {"no packet claimed", [](Block& b) { b.Descriptor().hdr.bh1.num_pkts = 0; }, {}},
        {"more packets claimed than links lead to",
         [](Block& b) { b.Descriptor().hdr.bh1.num_pkts = 0xFFFFFFFF; },
         {10, 20, 30}},
        {"a link back to the same packet ends the walk",
         [](Block& b) { b.Header(b.Packet(1)).tp_next_offset = 0; },
         {10, 20}},
        {"a link out of the block ends the walk",
         [](Block& b) { b.Header(b.Packet(0)).tp_next_offset = 0xFFFFFFF0; },
         {10}},
        {"a link to where no header fits ends the walk",
         [](Block& b) {
             b.Header(b.Packet(0)).tp_next_offset =
                 static_cast<uint32_t>(kBlockSize - 8 - b.Packet(0));
         },
         {10}},
        {"a first packet inside the descriptor",
         [](Block& b) { b.Descriptor().hdr.bh1.offset_to_first_pkt = 8; },
         {}},
        {"a first packet past the block",
         [](Block& b) { b.Descriptor().hdr.bh1.offset_to_first_pkt = 0xFFFFFFFF; },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Block block(kBlockSize);
        for (uint8_t first : {10, 20, 30}) {
            block.Add(Ipv4Udp(Payload(100, first)));
        }
        c.change(block);
        EXPECT_EQ(block.Walk(), c.expected);
    }
}

TEST(RingBlock, ABlockTooSmallForItsDescriptorHoldsNothing)
{
    const std::vector<uint8_t> small(sizeof(tpacket_block_desc) - 1, 0xFF);
    RingBlockReader reader(small.data(), small.size());
    RingPacket p{};
    EXPECT_FALSE(reader.Next(&p));
    RingBlockReader none(nullptr, 4096);
    EXPECT_FALSE(none.Next(&p));
}

}  // namespace
