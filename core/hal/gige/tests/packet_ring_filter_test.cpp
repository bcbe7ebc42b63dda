// The kernel filters of a stream's packet ring and of its UDP socket, on
// loopback in the test's own network namespace: a datagram of the camera's
// stream source reaches the ring, anything else the socket (where the stream
// thread counts and drops it), and nothing reaches both.
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/hal/gige/gige_camera.h"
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

}  // namespace
