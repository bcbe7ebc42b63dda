// A stream's datagrams through a memory-mapped packet ring (TPACKET_V3), for
// a process that may open a packet socket: the kernel fills whole blocks with
// the packets one kernel filter picks and hands each block over at once, so
// the stream thread wakes once per block instead of once per few datagrams,
// and reads every datagram in place (its only copy is the one into the image).
//
// The block walk and the IPv4/UDP parsing do no I/O. A block is as untrusted
// as a datagram: every count, offset and length in it is checked against the
// block before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <linux/filter.h>
#include <netinet/in.h>

#include "core/common/private.h"

namespace Quilvex2::gige {

/// IPv4 multicast addresses: 224.0.0.0/4 (host order).
constexpr uint32_t kMulticastMask = 0xF0000000;
constexpr uint32_t kMulticastNet = 0xE0000000;

/// One packet of a block as the ring holds it: the IPv4 packet from its
/// network header on, the bytes of it the block holds, and when the kernel
/// received it (CLOCK_REALTIME, nanoseconds).
struct RingPacket {
    const uint8_t* data;
    size_t size;
    uint64_t timeNs;
};

/// The packets of one block the kernel has handed over, in order. A packet
/// the kernel cut short, or whose place or size does not fit the block, is
/// skipped; a count or a link that leads outside the block ends the walk.
class RingBlockReader {
public:
    RingBlockReader(const uint8_t* block, size_t blockSize);
    /// The next whole packet; false when the block holds no further one.
    bool Next(RingPacket* packet);

private:
    const uint8_t* block_;
    size_t blockSize_;
    uint32_t left_ = 0;  // packets the block claims still to come
    size_t offset_ = 0;  // of the next packet's header
};

/// One UDP datagram found in the ring: its sender and destination port
/// (network order) and its payload.
struct RingDatagram {
    sockaddr_in sender;
    in_port_t destinationPort;
    const uint8_t* data;
    size_t size;
};

/// A whole, unfragmented IPv4 UDP datagram in `packet` (`size` bytes from
/// the IP header on); false for anything else, or for lengths that do not
/// fit each other or the bytes held. Link padding after the IP packet is not
/// part of the datagram.
bool ParseIpv4Udp(const uint8_t* packet, size_t size, RingDatagram* datagram);

/// The kernel filter of a stream's ring: IPv4 UDP packets that reach this
/// host (not those it sends; multicast only to `group`, the one joined, 0
/// for none), not fragments and not VLAN-tagged, from `cameraIp` to
/// `destinationPort` and, when it is not 0, from `sourcePort` (all network
/// order).
std::vector<sock_filter> RingFilter(in_addr_t cameraIp, in_port_t sourcePort,
                                    in_port_t destinationPort, in_addr_t group);

/// The filter of the stream's UDP socket while the ring runs: the datagrams
/// the ring does not take, and only those. That is whatever arrives on
/// another interface than `interfaceIndex`, to another multicast group than
/// `group`, or from another sender than `cameraIp` (and `sourcePort` when
/// not 0), and what came in fragments (longer than the interface's `mtu`),
/// which the ring leaves to the kernel's reassembly.
std::vector<sock_filter> SocketFilter(int interfaceIndex, in_addr_t cameraIp, in_port_t sourcePort,
                                      in_addr_t group, uint32_t mtu);

/// The interface a stream from `cameraIp` reaches this host on, and its MTU:
/// the loopback interface when the address is one of this host's own (or a
/// loopback address), else the interface holding `hostIp` (both network
/// order). `socket` is any
/// socket to ask the MTU through. False when there is none.
bool StreamInterface(in_addr_t cameraIp, in_addr_t hostIp, int socket, int* interfaceIndex,
                     uint32_t* mtu);

class PacketRing {
public:
    /// Bytes of a stream's ring: half a second of a gigabit link, so that a
    /// stream thread held up for a while (its first writes into fresh
    /// buffers, a loaded machine) loses nothing, yet few enough that the
    /// blocks the kernel fills next are still near the caches when they come
    /// round again (twice this size cost the reader about half as much time
    /// again per image on loopback).
    static constexpr size_t kStreamBytes = size_t{64} << 20;
    /// Bounds of a block: the smallest holds any IPv4 datagram whole.
    static constexpr size_t kSmallestBlock = size_t{128} << 10;
    static constexpr size_t kLargestBlock = size_t{1} << 20;
    /// A block is handed over when full, or a moment after its first packet
    /// (the kernel counts this in ticks of its clock: a few milliseconds).
    static constexpr unsigned kBlockTimeoutMs = 1;

    /// The block size for a stream of `imageSize`-byte images in packets of
    /// `packetSize` bytes (from the IP header on): room for every packet of
    /// an image, each behind the header the kernel puts before it, where the
    /// bounds allow, so that the stream thread wakes about once per image. A
    /// block handed over late may hold packets of the images after one whose
    /// resend it asks for; they came before the request, and the assembler
    /// does not count them against it.
    static size_t BlockSizeFor(uint32_t imageSize, uint32_t packetSize);

    PacketRing() = default;
    ~PacketRing();
    PacketRing(const PacketRing&) = delete;
    PacketRing& operator=(const PacketRing&) = delete;

    /// A ring of `blocks` blocks of `blockSize` bytes (a power of two from
    /// kSmallestBlock to kLargestBlock; fewer blocks when the system gives no
    /// more, down to an eighth) on interface `interfaceIndex`, for the IPv4
    /// packets that pass `filter`. False, holding nothing, when the process
    /// may not open a packet socket or the system gives no ring.
    bool Open(int interfaceIndex, const std::vector<sock_filter>& filter, size_t blockSize,
              uint32_t blocks);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }
    /// Readable (poll) while a block waits to be read.
    int Fd() const { return fd_; }
    uint32_t Blocks() const { return blocks_; }
    size_t BlockSize() const { return blockSize_; }

    /// The next block in ring order once the kernel has handed it over,
    /// else null. It stays this thread's until ReleaseBlock.
    const uint8_t* ReadyBlock() const;
    /// Hands the block ReadyBlock gave back to the kernel and moves on.
    void ReleaseBlock();
    /// Clears an error the socket reports (its interface went down); the
    /// ring goes on when the interface comes back.
    void ClearError() const;

private:
    int fd_ = -1;
    uint8_t* map_ = nullptr;
    uint32_t blocks_ = 0;
    size_t blockSize_ = 0;
    uint32_t next_ = 0;  // the block to read next
};

}  // namespace Quilvex2::gige
