// Walks arbitrary bytes as one block of the packet ring, and feeds every
// datagram found to both stream assemblers as the receiver does: nothing may
// be read outside the block or written outside the buffers, and the walk
// must end. Half of the inputs are taken as a block byte for byte (any
// descriptor, any packet header); the other half are laid out as the kernel
// lays a block out, around IPv4/UDP packets whose headers the input breaks
// bit by bit, so that the datagrams reach the assemblers.
#include <algorithm>
#include <cstring>
#include <vector>

#include <linux/if_packet.h>

#include "core/hal/gige/packet_ring.h"
#include "core/hal/gige/tests/gvsp_fuzz_sink.h"

namespace {

using namespace Quilvex2::gige;

constexpr size_t kNet = 80;  // a packet's place behind its header

/// One IPv4 UDP packet around `payload`, its header broken as `flags` say.
std::vector<uint8_t> Packet(const uint8_t* payload, size_t size, uint8_t flags)
{
    const size_t header = (flags & 0x01) ? 24 : 20;  // with IP options
    const size_t total = header + 8 + size + ((flags & 0x02) ? 1 : 0);
    std::vector<uint8_t> p(header + 8 + size, 0);
    p[0] = static_cast<uint8_t>(((flags & 0x04) ? 0x60 : 0x40) | (header / 4));
    p[2] = static_cast<uint8_t>(total >> 8);
    p[3] = static_cast<uint8_t>(total);
    p[6] = (flags & 0x08) ? 0x20 : 0x40;  // more fragments, or do not fragment
    p[9] = (flags & 0x10) ? 6 : 17;
    const size_t udpLength = 8 + size + ((flags & 0x20) ? 3 : 0);
    p[header + 4] = static_cast<uint8_t>(udpLength >> 8);
    p[header + 5] = static_cast<uint8_t>(udpLength);
    std::copy(payload, payload + size, p.begin() + static_cast<long>(header + 8));
    return p;
}

/// A block laid out as the kernel does, from chunks of the input: a flag
/// byte, a length byte and that many payload bytes each.
std::vector<uint8_t> LaidOut(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> block(sizeof(tpacket_block_desc), 0);
    uint32_t count = 0;
    size_t previous = 0;
    size_t at = 0;
    while (at + 2 <= size) {
        const uint8_t flags = data[at];
        const size_t length = std::min<size_t>(data[at + 1] % 65, size - at - 2);
        const std::vector<uint8_t> packet = Packet(data + at + 2, length, flags);
        at += 2 + length;
        const size_t offset = (block.size() + 15) & ~size_t{15};
        tpacket3_hdr h{};
        h.tp_snaplen = static_cast<uint32_t>(packet.size());
        h.tp_len = h.tp_snaplen + ((flags & 0x40) ? 1 : 0);  // cut short
        h.tp_net = kNet;
        h.tp_mac = kNet;
        block.resize(offset + kNet + packet.size(), 0);
        std::memcpy(block.data() + offset, &h, sizeof h);
        std::copy(packet.begin(), packet.end(), block.begin() + static_cast<long>(offset + kNet));
        if (count > 0) {
            const uint32_t next = static_cast<uint32_t>(offset - previous);
            std::memcpy(block.data() + previous + offsetof(tpacket3_hdr, tp_next_offset), &next,
                        sizeof next);
        }
        previous = offset;
        ++count;
    }
    tpacket_block_desc desc{};
    // One packet more claimed than laid out, now and then.
    desc.hdr.bh1.num_pkts = count + ((size > 0 && (data[0] & 0x80)) ? 1 : 0);
    desc.hdr.bh1.offset_to_first_pkt = static_cast<uint32_t>((sizeof desc + 15) & ~size_t{15});
    std::memcpy(block.data(), &desc, sizeof desc);
    return block;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4) {
        return 0;
    }
    gvsp_fuzz::Streams streams({data[0], data[1], data[2]});
    // An exact-size block, so that any read past it is caught.
    const std::vector<uint8_t> block =
        (data[3] & 1) ? std::vector<uint8_t>(data + 4, data + size) : LaidOut(data + 4, size - 4);
    RingBlockReader reader(block.data(), block.size());
    RingPacket packet{};
    while (reader.Next(&packet)) {
        RingDatagram datagram{};
        if (ParseIpv4Udp(packet.data, packet.size, &datagram)) {
            streams.Accept(datagram.data, datagram.size);
        }
    }
    return 0;
}
