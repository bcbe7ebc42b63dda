// The kernel filters of a stream's packet ring and of its UDP socket, on
// loopback in the test's own network namespace: a datagram of the camera's
// stream source reaches the ring, anything else the socket (where the stream
// thread counts and drops it), and nothing reaches both.
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/hal/gige/gige_camera.h"
#include "core/hal/gige/gvsp_frame_assembler.h"
#include "core/hal/gige/packet_ring.h"

namespace {

using namespace Quilvex2::gige;
using namespace std::chrono_literals;

constexpr uint32_t kCamera = 0x7F000002;
constexpr uint32_t kOtherHost = 0x7F000005;
constexpr uint16_t kCameraPort = 20202;
constexpr uint16_t kOtherPort = 20203;

/// A UDP socket bound to `ip`:`port` (host order; port 0 for any free one).
int Bound(uint32_t ip, uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const sockaddr_in at = Ipv4Endpoint(ip, port);
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    return fd;
}

uint16_t PortOf(int fd)
{
    sockaddr_in at{};
    socklen_t length = sizeof at;
    getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
    return ntohs(at.sin_port);
}

/// The tags of every datagram to `port` the ring hands over within a while.
std::set<std::string> FromRing(PacketRing& ring, uint16_t port)
{
    std::set<std::string> tags;
    const auto until = std::chrono::steady_clock::now() + 200ms;
    while (std::chrono::steady_clock::now() < until) {
        const uint8_t* block = ring.ReadyBlock();
        if (block == nullptr) {
            pollfd p{ring.Fd(), POLLIN, 0};
            poll(&p, 1, 20);
            continue;
        }
        RingBlockReader reader(block, ring.BlockSize());
        RingPacket packet{};
        RingDatagram d{};
        while (reader.Next(&packet)) {
            if (ParseIpv4Udp(packet.data, packet.size, &d) && ntohs(d.destinationPort) == port) {
                tags.emplace(reinterpret_cast<const char*>(d.data), d.size);
            }
        }
        ring.ReleaseBlock();
    }
    return tags;
}

std::set<std::string> FromSocket(int fd)
{
    std::set<std::string> tags;
    char data[256];
    ssize_t n = 0;
    while ((n = recv(fd, data, sizeof data, 0)) > 0) {
        tags.emplace(data, static_cast<size_t>(n));
    }
    return tags;
}

TEST(RingFilter, OnlyTheStreamSourceReachesTheRingAndEverythingElseTheSocket)
{
    struct Datagram {
        const char* tag;
        uint32_t from;
        uint16_t fromPort;
        bool toStream;  // else to another port of the host
    };
    const Datagram datagrams[] = {
        {"camera", kCamera, kCameraPort, true},
        {"camera address, other port", kCamera, kOtherPort, true},
        {"other host, camera port", kOtherHost, kCameraPort, true},
        {"camera, to another port", kCamera, kCameraPort, false},
    };
    struct Case {
        const char* name;
        uint16_t sourcePort;  // as the ring is opened with it; 0 when not known
        std::set<std::string> ring;
        std::set<std::string> socket;
    };
    const Case cases[] = {
        {"source port known",
         kCameraPort,
         {"camera"},
         {"camera address, other port", "other host, camera port"}},
        // The stream thread learns the port from the first packet, and drops
        // what comes from the camera's address and another port itself.
        {"source port not known",
         0,
         {"camera", "camera address, other port"},
         {"other host, camera port"}},
    };
    const int loopback = static_cast<int>(if_nametoindex("lo"));
    ASSERT_GT(loopback, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int stream = Bound(INADDR_ANY, 0);
        const int elsewhere = Bound(INADDR_ANY, 0);
        const uint16_t streamPort = PortOf(stream);
        PacketRing ring;
        if (!ring.Open(loopback,
                       RingFilter(htonl(kCamera), htons(c.sourcePort), htons(streamPort), 0),
                       PacketRing::kSmallestBlock, 2)) {
            GTEST_SKIP() << "no packet ring here (needs CAP_NET_RAW)";
        }
        const std::vector<sock_filter> rest =
            SocketFilter(loopback, htonl(kCamera), htons(c.sourcePort), 0, 65536);
        const sock_fprog program{static_cast<unsigned short>(rest.size()),
                                 const_cast<sock_filter*>(rest.data())};
        ASSERT_EQ(setsockopt(stream, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program), 0);

        for (const Datagram& d : datagrams) {
            const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            int reuse = 1;
            setsockopt(sender, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
            const sockaddr_in from = Ipv4Endpoint(d.from, d.fromPort);
            ASSERT_EQ(bind(sender, reinterpret_cast<const sockaddr*>(&from), sizeof from), 0)
                << d.tag;
            const sockaddr_in to =
                Ipv4Endpoint(kCamera, d.toStream ? streamPort : PortOf(elsewhere));
            const std::string tag = d.tag;
            EXPECT_EQ(sendto(sender, tag.data(), tag.size(), 0,
                             reinterpret_cast<const sockaddr*>(&to), sizeof to),
                      static_cast<ssize_t>(tag.size()));
            close(sender);
        }
        EXPECT_EQ(FromRing(ring, streamPort), c.ring);
        EXPECT_EQ(FromSocket(stream), c.socket);
        close(stream);
        close(elsewhere);
    }
}

// The ring's block size is chosen so that the stream thread wakes about once
// per image: every packet of an image, each where the kernel places it, fits
// one block, and the block is no larger than the next power of two asks.
// The room the packets take is read from the blocks the kernel hands over
// (a block may be handed over before the image is in, at its time-out).
TEST(RingBlocks, AnImagesPacketsFitOneBlockOfTheSizeChosenForIt)
{
    struct Case {
        uint32_t imageSize;
        uint32_t packetSize;  // from the IP header on
    };
    const Case cases[] = {
        {512 * 512, 1500},  // an image of exactly a power of two bytes
        {512 * 512, 9000},   {640 * 480, 1500},
        {2048 * 1024, 8192},  // more than the largest block holds
        {100 * 100, 576},
    };
    const int loopback = static_cast<int>(if_nametoindex("lo"));
    ASSERT_GT(loopback, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.imageSize) + " bytes in packets of " +
                     std::to_string(c.packetSize));
        const int stream = Bound(INADDR_ANY, 0);
        const uint16_t streamPort = PortOf(stream);
        const size_t blockSize = PacketRing::BlockSizeFor(c.imageSize, c.packetSize);
        PacketRing ring;
        if (!ring.Open(loopback,
                       RingFilter(htonl(kCamera), htons(kCameraPort), htons(streamPort), 0),
                       blockSize, 8)) {
            GTEST_SKIP() << "no packet ring here (needs CAP_NET_RAW)";
        }
        // Leader, payload packets and trailer, every one as long as a packet
        // may be.
        const uint32_t packets =
            gvsp::PacketsPerImage(c.imageSize, c.packetSize - gvsp::kPacketOverhead) + 2;
        const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int reuse = 1;
        setsockopt(sender, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        const sockaddr_in from = Ipv4Endpoint(kCamera, kCameraPort);
        ASSERT_EQ(bind(sender, reinterpret_cast<const sockaddr*>(&from), sizeof from), 0);
        const sockaddr_in to = Ipv4Endpoint(kCamera, streamPort);
        const std::vector<uint8_t> datagram(c.packetSize - gvsp::kIpUdpOverhead, 0x5A);
        for (uint32_t i = 0; i < packets; ++i) {
            ASSERT_EQ(sendto(sender, datagram.data(), datagram.size(), 0,
                             reinterpret_cast<const sockaddr*>(&to), sizeof to),
                      static_cast<ssize_t>(datagram.size()));
        }
        close(sender);

        uint32_t received = 0;
        size_t room = 0;  // of the packets, and one block header before them
        const auto until = std::chrono::steady_clock::now() + 2s;
        while (received < packets && std::chrono::steady_clock::now() < until) {
            const uint8_t* block = ring.ReadyBlock();
            if (block == nullptr) {
                pollfd p{ring.Fd(), POLLIN, 0};
                poll(&p, 1, 20);
                continue;
            }
            tpacket_block_desc desc;
            std::memcpy(&desc, block, sizeof desc);
            received += desc.hdr.bh1.num_pkts;
            room += desc.hdr.bh1.blk_len - (room == 0 ? 0 : desc.hdr.bh1.offset_to_first_pkt);
            ring.ReleaseBlock();
        }
        ASSERT_EQ(received, packets);
        if (blockSize < PacketRing::kLargestBlock) {
            EXPECT_LE(room, blockSize);
        } else {
            EXPECT_GT(room, blockSize);
        }
        if (blockSize > PacketRing::kSmallestBlock) {
            EXPECT_GT(room, blockSize / 2);
        }
        close(stream);
    }
}

}  // namespace
