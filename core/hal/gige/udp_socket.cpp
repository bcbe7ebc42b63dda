/*
 * Waits for datagrams against an absolute deadline and manages the descriptor they arrive on. A
 * socket is opened, then bound, then read; the member ReceiveBefore passes its descriptor to the
 * free function here, which also serves bare descriptors. A descriptor of -1 means that nothing is
 * owned, and Close, Release and the moves all keep to that, so a descriptor is closed by one owner
 * at most.
 */
#include "core/hal/gige/udp_socket.h"

#include <cerrno>
#include <utility>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Quilvex2::gige {

using Clock = std::chrono::steady_clock;

std::chrono::steady_clock::time_point DeadlineAfterUs(uint64_t microseconds)
{
    return Clock::now() + std::chrono::microseconds(microseconds);
}

// Polls, then reads without blocking, and goes round again until a datagram, the deadline or an
// error ends the loop. The time left is worked out afresh on each round, so retries don't extend
// the wait. A deadline already past still polls once with 0 ms and can return a waiting datagram.
ReceiveStatus ReceiveBefore(int socket, uint8_t* buffer, size_t capacity, size_t* size,
                            sockaddr_in* sender, std::chrono::steady_clock::time_point deadline)
{
    int interruptions = 0;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Round up so that a wait of less than a millisecond still polls once.
        const int waitMs = left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
        pollfd fd{socket, POLLIN, 0};
        const int ready = poll(&fd, 1, Clock::now() >= deadline ? 0 : waitMs);
        if (ready < 0) {
            // A signal during poll restarts the wait while time is left; after the deadline it
            // counts as a timeout, not as a failure.
            if (errno == EINTR && Clock::now() < deadline) {
                continue;
            }
            return ready < 0 && errno == EINTR ? ReceiveStatus::Timeout : ReceiveStatus::Failed;
        }
        if (ready == 0) {
            if (Clock::now() < deadline) {
                continue;
            }
            return ReceiveStatus::Timeout;
        }
        socklen_t length = sizeof *sender;
        // MSG_DONTWAIT keeps a readiness report with no datagram behind it from blocking past the
        // deadline. MSG_TRUNC makes the result the full datagram length even when the buffer is
        // shorter.
        const ssize_t got = recvfrom(socket, buffer, capacity, MSG_DONTWAIT | MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(sender), &length);
        if (got >= 0) {
            *size = static_cast<size_t>(got);
            return ReceiveStatus::Datagram;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            continue;  // taken by nobody else; poll again until the deadline
        }
        // Both errors share one allowance of two retries per call; the third fails. Interruptions
        // of poll are not counted here.
        if ((errno == EINTR || errno == ENOBUFS) && ++interruptions <= 2) {
            continue;
        }
        return ReceiveStatus::Failed;
    }
}

UdpSocket::~UdpSocket()
{
    Close();
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1))
{}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept
{
    // Without this test a self-move would close the socket it is meant to keep.
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

bool UdpSocket::Open()
{
    // Reopening closes the descriptor held before, which would otherwise leak.
    Close();
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return fd_ >= 0;
}

void UdpSocket::Close()
{
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

int UdpSocket::Release()
{
    return std::exchange(fd_, -1);
}

bool UdpSocket::BindFirstFree(sockaddr_in address, uint32_t firstPort, uint32_t lastPort,
                              uint16_t* port)
{
    // The 32-bit counter can pass 65535 and end the loop; a 16-bit one would wrap to 0. An empty
    // range, first above last, returns false without a bind.
    for (uint32_t p = firstPort; p <= lastPort && p <= 0xFFFF; ++p) {
        address.sin_port = htons(static_cast<uint16_t>(p));
        if (bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            if (port != nullptr) {
                *port = static_cast<uint16_t>(p);
            }
            return true;
        }
        if (errno != EADDRINUSE) {
            return false;
        }
    }
    return false;
}

bool UdpSocket::SetFlag(int option, bool on)
{
    return SetFlag(fd_, option, on);
}

bool UdpSocket::SetReceiveTimeout(uint32_t timeoutUs)
{
    return SetReceiveTimeout(fd_, timeoutUs);
}

bool UdpSocket::SetReceiveTimeout(int fd, uint32_t timeoutUs)
{
    timeval tv{};
    // Splits the value because tv_usec must stay below one million: 1500000 becomes 1 s and 500000
    // us. Zero means no timeout to SO_RCVTIMEO, so a receive then blocks without limit.
    tv.tv_sec = timeoutUs / 1000000;
    tv.tv_usec = timeoutUs % 1000000;
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

bool UdpSocket::SetFlag(int fd, int option, bool on)
{
    const int value = on ? 1 : 0;
    return setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) == 0;
}

}  // namespace Quilvex2::gige
