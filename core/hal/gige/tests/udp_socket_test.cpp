// The layer's one socket class: binding at the first free port of a range
// and receiving before a deadline, on loopback.
#include "core/hal/gige/udp_socket.h"

#include <cerrno>
#include <chrono>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/hal/gige/gige_camera.h"

namespace {

using namespace Quilvex2::gige;

constexpr uint32_t kLoopback = 0x7F000001;

// Asks the kernel which port the socket holds, so the port reported by BindFirstFree is checked
// against an independent source. The kernel gives it in network byte order, hence ntohs.
uint16_t BoundPort(const UdpSocket& socket)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(socket.Fd(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// Fills a range of three ports socket by socket. The sockets stay open to the end of the test,
// because closing one would free its port and change what the next search finds.
TEST(UdpSocket, BindsTheFirstFreePortOfItsRange)
{
    UdpSocket first;
    ASSERT_TRUE(first.Open());
    uint16_t port = 0;
    ASSERT_TRUE(first.BindFirstFree(Ipv4Endpoint(kLoopback, 0), kFirstStreamPort,
                                    kFirstStreamPort + 2, &port));
    EXPECT_EQ(port, kFirstStreamPort);
    EXPECT_EQ(BoundPort(first), kFirstStreamPort);

    UdpSocket second;
    ASSERT_TRUE(second.Open());
    ASSERT_TRUE(second.BindFirstFree(Ipv4Endpoint(kLoopback, 0), kFirstStreamPort,
                                     kFirstStreamPort + 2, &port));
    EXPECT_EQ(port, kFirstStreamPort + 1) << "the port in use is passed over";

    // Takes the last port of the range through a range of one, and leaves out the optional port
    // result.
    UdpSocket third;
    ASSERT_TRUE(third.Open());
    ASSERT_TRUE(third.BindFirstFree(Ipv4Endpoint(kLoopback, 0), kFirstStreamPort + 2,
                                    kFirstStreamPort + 2));
    UdpSocket none;
    ASSERT_TRUE(none.Open());
    // The variable still holds the second socket's port, so it is cleared to show that a failed
    // search leaves it unwritten.
    port = 0;
    EXPECT_FALSE(none.BindFirstFree(Ipv4Endpoint(kLoopback, 0), kFirstStreamPort,
                                    kFirstStreamPort + 2, &port))
        << "every port of the range taken";
    EXPECT_EQ(port, 0) << "no port reported without a bind";
    UdpSocket last;
    ASSERT_TRUE(last.Open());
    // Occupies port 65535, so the next search finds its first candidate in use and has to step
    // past it. The step gives 65536, which cut to 16 bits would be 0, and binding to 0 would
    // succeed on a port of the system's choice.
    ASSERT_TRUE(last.BindFirstFree(Ipv4Endpoint(kLoopback, 0), 0xFFFF, 0xFFFF));
    EXPECT_FALSE(none.BindFirstFree(Ipv4Endpoint(kLoopback, 0), 0xFFFF, 0x1FFFF))
        << "the range ends at the last port, never wrapping to port 0 (any port)";
}

// Uses an address that bind refuses with EADDRNOTAVAIL, which ends the search at the first port
// instead of walking up to 65535.
TEST(UdpSocket, StopsAtABindErrorOtherThanAPortInUse)
{
    UdpSocket socket;
    ASSERT_TRUE(socket.Open());
    // 192.0.2.1 belongs to no interface here: every port would fail alike.
    EXPECT_FALSE(socket.BindFirstFree(Ipv4Endpoint(0xC0000201, 0), kFirstStreamPort, 0xFFFF));
    EXPECT_EQ(errno, EADDRNOTAVAIL) << "the first failure is the last bind tried";
}

TEST(UdpSocket, ReceivesADatagramBeforeTheDeadlineOrTimesOut)
{
    UdpSocket receiver;
    ASSERT_TRUE(receiver.Open());
    uint16_t port = 0;
    ASSERT_TRUE(
        receiver.BindFirstFree(Ipv4Endpoint(kLoopback, 0), kFirstStreamPort, 0xFFFF, &port));
    uint8_t buffer[4] = {};
    size_t size = 0;
    sockaddr_in sender{};
    const auto start = std::chrono::steady_clock::now();
    // Nothing has been sent yet, so this call has to wait out its whole 20 ms. An early return
    // from poll must lead to another poll, not to a timeout.
    EXPECT_EQ(receiver.ReceiveBefore(buffer, sizeof buffer, &size, &sender, DeadlineAfterUs(20000)),
              ReceiveStatus::Timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20))
        << "not before the deadline";

    UdpSocket other;
    ASSERT_TRUE(other.Open());
    // Six bytes against a buffer of four: the call reports 6 while only 1, 2, 3, 4 are stored, so
    // a caller can detect the cut by comparing the size with its capacity.
    const std::vector<uint8_t> datagram = {1, 2, 3, 4, 5, 6};
    const sockaddr_in to = Ipv4Endpoint(kLoopback, port);
    ASSERT_EQ(sendto(other.Fd(), datagram.data(), datagram.size(), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to),
              6);
    ASSERT_EQ(
        receiver.ReceiveBefore(buffer, sizeof buffer, &size, &sender, DeadlineAfterUs(1000000)),
        ReceiveStatus::Datagram);
    EXPECT_EQ(size, 6u) << "the datagram's real length, though cut to the buffer";
    EXPECT_EQ(buffer[3], 4);
    EXPECT_EQ(ntohl(sender.sin_addr.s_addr), kLoopback);
}

// Follows one descriptor through a move and a release. Each step leaves -1 behind, so exactly one
// owner remains to close it.
TEST(UdpSocket, OwnsItsDescriptorUntilReleased)
{
    UdpSocket a;
    ASSERT_TRUE(a.Open());
    const int fd = a.Fd();
    UdpSocket b(std::move(a));
    EXPECT_FALSE(a.IsOpen());
    EXPECT_EQ(b.Fd(), fd);
    const int released = b.Release();
    EXPECT_EQ(released, fd);
    EXPECT_FALSE(b.IsOpen());
    b.Close();  // nothing to close: the descriptor is the caller's now
    // F_GETFD fails with -1 on a closed descriptor, so this result shows both that Close left it
    // open and that Open set close-on-exec.
    EXPECT_EQ(fcntl(released, F_GETFD), FD_CLOEXEC);
    close(released);
}

}  // namespace
