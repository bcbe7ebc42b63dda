#include "core/hal/gige/packet_ring.h"

#include <cstring>
#include <string>

#include <ifaddrs.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/hal/gige/gvcp_packet.h"
#include "core/hal/gige/gvsp_frame_assembler.h"
#include "core/hal/gige/gvsp_packet.h"

namespace Quilvex2::gige {

namespace {

constexpr size_t kIpv4HeaderSize = 20;
constexpr size_t kUdpHeaderSize = 8;
constexpr uint16_t kFragmentBits = 0x3FFF;  // more-fragments flag and fragment offset
constexpr size_t kFrameSize = 2048;         // the ring's frame unit, which TPACKET_V3 only checks
// A filter's answer for a packet it takes: the whole packet.
constexpr uint32_t kWholePacket = 0x40000;
constexpr size_t kStatusOffset = offsetof(tpacket_block_desc, hdr.bh1.block_status);

/// Builds a classic filter whose jumps may name the two ends, "take" and
/// "drop", which Finish places after the program.
class FilterBuilder {
public:
    static constexpr uint8_t kTake = 0xFE;
    static constexpr uint8_t kDrop = 0xFF;

    void Statement(uint16_t code, uint32_t k) { program_.push_back(BPF_STMT(code, k)); }
    /// Jumps to `ifTrue` or `ifFalse`: kTake, kDrop or 0 (the next instruction).
    void Jump(uint16_t code, uint32_t k, uint8_t ifTrue, uint8_t ifFalse)
    {
        program_.push_back(BPF_JUMP(code, k, ifTrue, ifFalse));
    }

    std::vector<sock_filter> Finish()
    {
        const size_t take = program_.size();
        const size_t drop = take + 1;
        for (size_t i = 0; i < program_.size(); ++i) {
            sock_filter& f = program_[i];
            if (BPF_CLASS(f.code) != BPF_JMP) {
                continue;
            }
            auto resolve = [&](uint8_t& target) {
                if (target == kTake) {
                    target = static_cast<uint8_t>(take - i - 1);
                } else if (target == kDrop) {
                    target = static_cast<uint8_t>(drop - i - 1);
                }
            };
            resolve(f.jt);
            resolve(f.jf);
        }
        program_.push_back(BPF_STMT(BPF_RET | BPF_K, kWholePacket));
        program_.push_back(BPF_STMT(BPF_RET | BPF_K, 0));
        return std::move(program_);
    }

private:
    std::vector<sock_filter> program_;
};

}  // namespace

RingBlockReader::RingBlockReader(const uint8_t* block, size_t blockSize)
    : block_(block), blockSize_(blockSize)
{
    if (block == nullptr || blockSize < sizeof(tpacket_block_desc)) {
        return;
    }
    tpacket_block_desc desc;
    std::memcpy(&desc, block, sizeof desc);
    left_ = desc.hdr.bh1.num_pkts;
    offset_ = desc.hdr.bh1.offset_to_first_pkt;
}

bool RingBlockReader::Next(RingPacket* packet)
{
    while (left_ > 0) {
        --left_;
        const size_t at = offset_;
        if (at < sizeof(tpacket_block_desc) || at > blockSize_ ||
            blockSize_ - at < sizeof(tpacket3_hdr)) {
            left_ = 0;  // a link out of the block: nothing after it can be trusted
            return false;
        }
        // Copied out: a header the kernel did not write may sit anywhere.
        tpacket3_hdr header;
        std::memcpy(&header, block_ + at, sizeof header);
        if (left_ > 0) {
            if (header.tp_next_offset == 0) {
                left_ = 0;  // the same header again and again
            }
            offset_ = at + header.tp_next_offset;
        }
        const size_t room = blockSize_ - at;
        if (header.tp_net < sizeof header || header.tp_net > room ||
            header.tp_snaplen > room - header.tp_net) {
            continue;
        }
        if (header.tp_snaplen < header.tp_len) {
            continue;  // cut short: not a whole datagram
        }
        packet->data = block_ + at + header.tp_net;
        packet->size = header.tp_snaplen;
        packet->timeNs = uint64_t{header.tp_sec} * 1000000000u + header.tp_nsec;
        return true;
    }
    return false;
}

bool ParseIpv4Udp(const uint8_t* packet, size_t size, RingDatagram* datagram)
{
    if (packet == nullptr || size < kIpv4HeaderSize || (packet[0] >> 4) != 4 ||
        packet[9] != IPPROTO_UDP) {
        return false;
    }
    const size_t headerSize = size_t{packet[0] & 0x0Fu} * 4;
    const size_t total = gvcp::LoadBe16(packet + 2);
    if (headerSize < kIpv4HeaderSize || total > size || total < headerSize + kUdpHeaderSize ||
        (gvcp::LoadBe16(packet + 6) & kFragmentBits) != 0) {
        return false;
    }
    const uint8_t* udp = packet + headerSize;
    const size_t udpLength = gvcp::LoadBe16(udp + 4);
    if (udpLength < kUdpHeaderSize || udpLength > total - headerSize) {
        return false;  // as the kernel drops it on the way to a socket
    }
    datagram->sender = sockaddr_in{};
    datagram->sender.sin_family = AF_INET;
    std::memcpy(&datagram->sender.sin_addr.s_addr, packet + 12, 4);
    std::memcpy(&datagram->sender.sin_port, udp, 2);
    std::memcpy(&datagram->destinationPort, udp + 2, 2);
    datagram->data = udp + kUdpHeaderSize;
    datagram->size = udpLength - kUdpHeaderSize;
    return true;
}

std::vector<sock_filter> RingFilter(in_addr_t cameraIp, in_port_t sourcePort,
                                    in_port_t destinationPort, in_addr_t group)
{
    using F = FilterBuilder;
    F f;
    // Received here (host, broadcast or multicast), not sent: a packet
    // socket on the loopback interface sees every packet twice otherwise.
    f.Statement(BPF_LD | BPF_W | BPF_ABS, SKF_AD_OFF + SKF_AD_PKTTYPE);
    f.Jump(BPF_JMP | BPF_JGT | BPF_K, PACKET_MULTICAST, F::kDrop, 0);
    // A tagged packet belongs to the VLAN's interface, not this one.
    f.Statement(BPF_LD | BPF_W | BPF_ABS, SKF_AD_OFF + SKF_AD_VLAN_TAG_PRESENT);
    f.Jump(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, F::kDrop);
    // IPv4 carrying UDP, from the camera, and whole.
    f.Statement(BPF_LD | BPF_B | BPF_ABS, 0);
    f.Statement(BPF_ALU | BPF_AND | BPF_K, 0xF0);
    f.Jump(BPF_JMP | BPF_JEQ | BPF_K, 0x40, 0, F::kDrop);
    f.Statement(BPF_LD | BPF_B | BPF_ABS, 9);
    f.Jump(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, F::kDrop);
    f.Statement(BPF_LD | BPF_W | BPF_ABS, 12);
    f.Jump(BPF_JMP | BPF_JEQ | BPF_K, ntohl(cameraIp), 0, F::kDrop);
    // Multicast only to the group joined: the host takes no other, though
    // the interface may pass it (loopback passes every group).
    f.Statement(BPF_LD | BPF_W | BPF_ABS, 16);
    f.Statement(BPF_ALU | BPF_AND | BPF_K, kMulticastMask);
    f.Jump(BPF_JMP | BPF_JEQ | BPF_K, kMulticastNet, 0, 2);
    f.Statement(BPF_LD | BPF_W | BPF_ABS, 16);
    f.Jump(BPF_JMP | BPF_JEQ | BPF_K, group != 0 ? ntohl(group) : 0xFFFFFFFF, 0, F::kDrop);
    f.Statement(BPF_LD | BPF_H | BPF_ABS, 6);
    f.Jump(BPF_JMP | BPF_JSET | BPF_K, kFragmentBits, F::kDrop, 0);
    // The ports, behind an IP header of any length.
    f.Statement(BPF_LDX | BPF_B | BPF_MSH, 0);
    f.Statement(BPF_LD | BPF_H | BPF_IND, 2);
    f.Jump(BPF_JMP | BPF_JEQ | BPF_K, ntohs(destinationPort), 0, F::kDrop);
    if (sourcePort != 0) {
        f.Statement(BPF_LD | BPF_H | BPF_IND, 0);
        f.Jump(BPF_JMP | BPF_JEQ | BPF_K, ntohs(sourcePort), 0, F::kDrop);
    }
    return f.Finish();
}

std::vector<sock_filter> SocketFilter(int interfaceIndex, in_addr_t cameraIp, in_port_t sourcePort,
                                      in_addr_t group, uint32_t mtu)
{
    // A UDP socket's filter starts at the UDP header; the IP header lies
    // behind SKF_NET_OFF.
    using F = FilterBuilder;
    F f;
    f.Statement(BPF_LD | BPF_W | BPF_ABS, SKF_AD_OFF + SKF_AD_IFINDEX);
    f.Jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(interfaceIndex), 0, F::kTake);
    // To a group another socket of the host joined.
    f.Statement(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_NET_OFF) + 16);
    f.Statement(BPF_ALU | BPF_AND | BPF_K, kMulticastMask);
    f.Jump(BPF_JMP | BPF_JEQ | BPF_K, kMulticastNet, 0, 2);
    f.Statement(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_NET_OFF) + 16);
    f.Jump(BPF_JMP | BPF_JEQ | BPF_K, group != 0 ? ntohl(group) : 0xFFFFFFFF, 0, F::kTake);
    f.Statement(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_NET_OFF) + 12);
    f.Jump(BPF_JMP | BPF_JEQ | BPF_K, ntohl(cameraIp), 0, F::kTake);
    if (sourcePort != 0) {
        f.Statement(BPF_LD | BPF_H | BPF_ABS, 0);
        f.Jump(BPF_JMP | BPF_JEQ | BPF_K, ntohs(sourcePort), 0, F::kTake);
    }
    // Reassembled: no single packet on the interface could hold it.
    f.Statement(BPF_LD | BPF_H | BPF_ABS, static_cast<uint32_t>(SKF_NET_OFF) + 2);
    f.Jump(BPF_JMP | BPF_JGT | BPF_K, mtu, F::kTake, F::kDrop);
    return f.Finish();
}

bool StreamInterface(in_addr_t cameraIp, in_addr_t hostIp, int socket, int* interfaceIndex,
                     uint32_t* mtu)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return false;
    }
    std::string loopback;
    std::string host;
    bool local = (ntohl(cameraIp) >> 24) == 127;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr) {
            continue;
        }
        if ((entry->ifa_flags & IFF_LOOPBACK) != 0 && loopback.empty()) {
            loopback = entry->ifa_name;
        }
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        const in_addr_t address =
            reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
        local = local || address == cameraIp;
        if (address == hostIp && host.empty()) {
            host = entry->ifa_name;
        }
    }
    freeifaddrs(list);
    // A camera on one of this host's own addresses streams over loopback,
    // whichever interface holds that address.
    std::string name = local ? loopback : host;
    name = name.substr(0, name.find(':'));  // an address label is no interface
    if (name.empty() || name.size() >= IFNAMSIZ) {
        return false;
    }
    ifreq request{};
    std::memcpy(request.ifr_name, name.c_str(), name.size());
    const unsigned index = if_nametoindex(name.c_str());
    if (index == 0 || ioctl(socket, SIOCGIFMTU, &request) != 0 || request.ifr_mtu <= 0) {
        return false;
    }
    *interfaceIndex = static_cast<int>(index);
    *mtu = static_cast<uint32_t>(request.ifr_mtu);
    return true;
}

PacketRing::~PacketRing()
{
    Close();
}

size_t PacketRing::BlockSizeFor(uint32_t imageSize, uint32_t packetSize)
{
    uint64_t bytes = imageSize;
    if (packetSize > gvsp::kPacketOverhead) {
        // Leader, payload packets and trailer, each at its own aligned place
        // behind its header, its link address and the 16 bytes kept for a
        // link header, after the block's own header.
        const uint64_t packets =
            uint64_t{gvsp::PacketsPerImage(imageSize, packetSize - gvsp::kPacketOverhead)} + 2;
        const uint64_t place = TPACKET_ALIGN(TPACKET_ALIGN(TPACKET3_HDRLEN) + 16 + packetSize);
        bytes = TPACKET_ALIGN(sizeof(tpacket_block_desc)) + packets * place;
    }
    size_t size = kSmallestBlock;
    while (size < kLargestBlock && size < bytes) {
        size *= 2;
    }
    return size;
}

bool PacketRing::Open(int interfaceIndex, const std::vector<sock_filter>& filter, size_t blockSize,
                      uint32_t blocks)
{
    Close();
    if (blockSize < kSmallestBlock || blockSize > kLargestBlock ||
        (blockSize & (blockSize - 1)) != 0) {
        return false;
    }
    // Protocol 0: nothing is received before the filter is attached and the
    // socket bound to the interface.
    fd_ = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        return false;
    }
    const int version = TPACKET_V3;
    const int on = 1;
    sock_fprog program{static_cast<unsigned short>(filter.size()),
                       const_cast<sock_filter*>(filter.data())};
    if (setsockopt(fd_, SOL_PACKET, PACKET_VERSION, &version, sizeof version) != 0 ||
        setsockopt(fd_, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) {
        Close();
        return false;
    }
    // Sent packets are not even offered to the filter (older kernels lack
    // the option; the filter drops them there).
    setsockopt(fd_, SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on);
    bool ring = false;
    for (uint32_t n = blocks; !ring && n >= blocks / 8 && n > 0; n /= 2) {
        tpacket_req3 request{};
        request.tp_block_size = static_cast<unsigned>(blockSize);
        request.tp_block_nr = n;
        request.tp_frame_size = kFrameSize;
        request.tp_frame_nr = static_cast<unsigned>(n * (blockSize / kFrameSize));
        request.tp_retire_blk_tov = kBlockTimeoutMs;
        ring = setsockopt(fd_, SOL_PACKET, PACKET_RX_RING, &request, sizeof request) == 0;
        blocks_ = ring ? n : 0;
    }
    blockSize_ = blockSize;
    if (!ring) {
        Close();
        return false;
    }
    void* map = mmap(nullptr, size_t{blocks_} * blockSize_, PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_POPULATE, fd_, 0);
    if (map == MAP_FAILED) {
        Close();
        return false;
    }
    map_ = static_cast<uint8_t*>(map);
    next_ = 0;
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_IP);
    address.sll_ifindex = interfaceIndex;
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        Close();
        return false;
    }
    return true;
}

void PacketRing::Close()
{
    if (map_ != nullptr) {
        munmap(map_, size_t{blocks_} * blockSize_);
        map_ = nullptr;
    }
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    blocks_ = 0;
    blockSize_ = 0;
    next_ = 0;
}

const uint8_t* PacketRing::ReadyBlock() const
{
    if (map_ == nullptr) {
        return nullptr;
    }
    uint8_t* block = map_ + size_t{next_} * blockSize_;
    const uint32_t status =
        __atomic_load_n(reinterpret_cast<uint32_t*>(block + kStatusOffset), __ATOMIC_ACQUIRE);
    return (status & TP_STATUS_USER) != 0 ? block : nullptr;
}

void PacketRing::ReleaseBlock()
{
    uint8_t* block = map_ + size_t{next_} * blockSize_;
    __atomic_store_n(reinterpret_cast<uint32_t*>(block + kStatusOffset), TP_STATUS_KERNEL,
                     __ATOMIC_RELEASE);
    next_ = (next_ + 1) % blocks_;
}

void PacketRing::ClearError() const
{
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
}

}  // namespace Quilvex2::gige
