// The plain UDP receiving side of the streaming benchmarks: the baseline a
// stream layer is measured against.
#pragma once

#include <cstdint>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace bench {

/// A UDP socket bound to `ip` (host order) at a free port, with a receive
/// buffer of 64 MB asked for (a burst of several frames fits); `address`
/// gets the address it is bound to. -1 on failure.
inline int OpenReceiveSocket(uint32_t ip, sockaddr_in* address)
{
    const int socketFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int big = 64 << 20;
    if (setsockopt(socketFd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0) {
        setsockopt(socketFd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
    *address = sockaddr_in{};
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(ip);
    socklen_t length = sizeof *address;
    if (socketFd < 0 ||
        bind(socketFd, reinterpret_cast<const sockaddr*>(address), sizeof *address) != 0 ||
        getsockname(socketFd, reinterpret_cast<sockaddr*>(address), &length) != 0) {
        return -1;
    }
    return socketFd;
}

/// recvmmsg's arrays for up to `count` datagrams of up to `size` bytes each.
class DatagramBatch {
public:
    DatagramBatch(size_t count, size_t size)
        : data_(count * size), messages_(count), vectors_(count)
    {
        for (size_t i = 0; i < count; ++i) {
            vectors_[i] = iovec{data_.data() + i * size, size};
            messages_[i].msg_hdr = msghdr{};
            messages_[i].msg_hdr.msg_iov = &vectors_[i];
            messages_[i].msg_hdr.msg_iovlen = 1;
        }
    }

    /// One recvmmsg without waiting: the datagrams received, or a negative
    /// value when none was waiting.
    int Receive(int socketFd)
    {
        return recvmmsg(socketFd, messages_.data(), static_cast<unsigned>(messages_.size()),
                        MSG_DONTWAIT, nullptr);
    }

private:
    std::vector<uint8_t> data_;
    std::vector<mmsghdr> messages_;
    std::vector<iovec> vectors_;
};

}  // namespace bench
