// One IPv4 UDP socket, closed with its owner: the layer's sockets (control,
// discovery, FORCEIP, stream and packet-size test) are made, bound and read
// through this one class, so that binding and receiving fail alike everywhere.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include <netinet/in.h>

#include "core/common/private.h"

namespace Quilvex2::gige {

enum class ReceiveStatus { Datagram, Timeout, Failed };

/// One datagram on `socket` before `deadline` (EINTR and ENOBUFS tried again
/// twice). `size` is the datagram's real length, which may exceed `capacity`.
ReceiveStatus ReceiveBefore(int socket, uint8_t* buffer, size_t capacity, size_t* size,
                            sockaddr_in* sender, std::chrono::steady_clock::time_point deadline);

std::chrono::steady_clock::time_point DeadlineAfterUs(uint64_t microseconds);

class UdpSocket {
public:
    UdpSocket() = default;
    ~UdpSocket();
    UdpSocket(UdpSocket&& other) noexcept;
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    /// A fresh socket (close-on-exec); false when the system gives none.
    bool Open();
    bool IsOpen() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    /// Closes the socket now; idempotent.
    void Close();
    /// Hands the descriptor to the caller, who closes it.
    int Release();

    /// Binds to `address` at the first free port from `firstPort` to
    /// `lastPort`. A bind that fails for another reason than a port in use
    /// ends the search, since every further port would fail alike.
    bool BindFirstFree(sockaddr_in address, uint32_t firstPort, uint32_t lastPort,
                       uint16_t* port = nullptr);
    /// SO_BROADCAST, SO_REUSEADDR and the like.
    bool SetFlag(int option, bool on);
    /// SO_RCVTIMEO, for the blocking receives of a socket's other users.
    bool SetReceiveTimeout(uint32_t timeoutUs);

    ReceiveStatus ReceiveBefore(uint8_t* buffer, size_t capacity, size_t* size, sockaddr_in* sender,
                                std::chrono::steady_clock::time_point deadline) const
    {
        return gige::ReceiveBefore(fd_, buffer, capacity, size, sender, deadline);
    }

    /// SetReceiveTimeout for a socket kept as a descriptor.
    static bool SetReceiveTimeout(int fd, uint32_t timeoutUs);
    static bool SetFlag(int fd, int option, bool on);

private:
    int fd_ = -1;
};

}  // namespace Quilvex2::gige
