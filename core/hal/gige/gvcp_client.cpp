// The control channel of one camera: GVCP register and memory commands with
// their retries and PENDING_ACK handling, the maker's register protocol, and
// the rule that routes each register access to one or the other.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <sys/socket.h>

#include "core/hal/gige/gige_camera.h"
#include "core/hal/gige/gvcp_packet.h"

namespace Quilvex2::gige {

namespace {

// The command registers a GigE camera serves over GVCP.
constexpr uint32_t kIidcBlockFirst = iidc::kGigECommandBase;
// The last address inside the block, hence the - 1: RoutesToGvcp compares with <= and would
// otherwise take in the byte after the block.
constexpr uint32_t kIidcBlockLast = iidc::kGigECommandBase + iidc::kGigECommandBlockBytes - 1;
// The first byte of a vendor request tells a read from a write. A read request is the header
// alone; a write request carries its data behind the header.
constexpr uint8_t kVendorRead = 0xC0;
constexpr uint8_t kVendorWrite = 0x40;
// Request type (1 byte), opcode (1), low address (4, at offset 2) and data length (2, at offset 6)
// make 8 bytes. Both numbers are stored big-endian, unlike the quadlets that follow them.
constexpr size_t kVendorHeaderSize = 8;
// Larger than any acknowledge this channel expects (8 + 4 + 512 bytes).
constexpr size_t kAckBufferSize = 1024;

// Both sides hold address and port in network byte order, so they can be compared without
// conversion.
bool SameEndpoint(const sockaddr_in& a, const sockaddr_in& b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// One command and its acknowledge. `ackPayload` receives the acknowledge's
// payload (at least `minPayload` bytes, as the camera states its length).
// Only datagrams from the camera's own address and port that carry this
// command's id are looked at; anything else is skipped without extending the
// wait, so a late acknowledge of an earlier attempt cannot fail this one.
HALError Exchange(GigECameraInfo_t* camera, uint16_t command, const uint8_t* payload,
                  size_t payloadLength, uint16_t ackCode, size_t minPayload,
                  std::vector<uint8_t>* ackPayload) QV2_REQUIRES(camera->registerMutex)
{
    // Each exchange takes a fresh id, so a retry does not reuse the id of the attempt before it.
    // That is what lets the id test below tell a late acknowledge from the current one.
    const uint16_t id = HAL_GvcpNextRequestId(camera);
    const HALError sent = GvcpSend(camera->controlSocket, camera->cameraAddress, command,
                                   gvcp::kFlagAckRequested, id, payload, payloadLength);
    if (sent != kHalSuccess) {
        return sent;
    }
    // The deadline is a fixed point in time and not a wait per datagram, so a stream of skipped
    // datagrams cannot keep the loop alive beyond it.
    auto deadline = DeadlineAfterUs(camera->asyncTimeoutUs);
    uint32_t pendingAcks = 0;
    uint8_t buffer[kAckBufferSize];
    for (;;) {
        size_t size = 0;
        sockaddr_in sender{};
        // A time-out is passed on as kHalTimeout, the one result WithRetries repeats; a socket
        // failure ends the whole operation.
        if (const HALError r = ReceiveReply(camera->controlSocket, buffer, sizeof buffer, &size,
                                            &sender, deadline);
            r != kHalSuccess) {
            return r;
        }
        // Stored before the endpoint test, so this field holds the last sender heard, which need
        // not be the camera.
        camera->senderAddress = sender;
        if (!SameEndpoint(sender, camera->cameraAddress)) {
            continue;
        }
        gvcp::AckHeader header{};
        // The length is capped at the buffer size so that the parser is not told of bytes beyond
        // the buffer, whatever size the receive reports.
        const bool complete = gvcp::ParseAckHeader(buffer, std::min(size, sizeof buffer), &header);
        // The id is judged before completeness: a damaged datagram with another id is skipped,
        // while a damaged one with this id fails the command. The size test comes first because a
        // shorter datagram has no full header to take an id from.
        if (size < gvcp::kHeaderSize || header.id != id) {
            continue;
        }
        if (!complete) {
            return kHalTransferFailure;  // shorter than the length it states
        }
        if (header.code == gvcp::kPendingAck) {
            // The wait time sits in bytes 2 and 3 of the payload, so fewer than 4 bytes cannot
            // carry it. The count limits how often the camera may put off its answer to a single
            // command.
            if (header.length < 4 || ++pendingAcks > kGvcpMaxPendingAcks) {
                return kHalTransferFailure;
            }
            // Never less than the usual wait: a time of 0 would otherwise end
            // the wait at once, or (as a socket time-out) never.
            const uint32_t waitUs =
                std::max<uint32_t>({uint32_t{gvcp::LoadBe16(buffer + gvcp::kHeaderSize + 2)} * 1000,
                                    camera->asyncTimeoutUs, kGvcpMinPendingWaitUs});
            // The new deadline counts from now and replaces the old one. A stated time of 500
            // becomes 500 * 1000 = 500000 microseconds, unless the usual time-out or the minimum
            // is longer. The largest 16-bit value gives 65535000, which still fits 32 bits.
            deadline = DeadlineAfterUs(waitUs);
            continue;
        }
        // A refusal by the camera is an answer and not a time-out, so it is reported at once and
        // WithRetries does not send the command again.
        if (header.code != ackCode || header.status != 0 || header.length < minPayload) {
            return kHalTransferFailure;
        }
        // The payload is copied at the length the camera states, which may exceed `minPayload`;
        // callers read no further than the minimum they asked for.
        if (ackPayload != nullptr) {
            ackPayload->assign(buffer + gvcp::kHeaderSize,
                               buffer + gvcp::kHeaderSize + header.length);
        }
        // Set for a matching, successful acknowledge only; pending acknowledges and refusals leave
        // the time as it was.
        camera->lastAnswer = std::chrono::steady_clock::now();
        return kHalSuccess;
    }
}

// Repeats an exchange while it times out, asyncRetries + 1 attempts in all
// (one when `once`). Each attempt is given the record, whose register lock
// it runs under. The attempt is called by its operator's name: called with
// plain parentheses, clang 14's lock analysis reads the record's argument
// one place off and finds the lock missing.
template <typename Attempt>
HALError WithRetries(GigECameraInfo_t* camera, Attempt attempt, bool once = false)
    QV2_REQUIRES(camera->registerMutex)
{
    // Starting from kHalTimeout lets the loop make its first attempt through the same condition
    // that governs the later ones.
    HALError result = kHalTimeout;
    const int32_t attempts = once ? 1 : std::max<int32_t>(camera->asyncRetries, 0) + 1;
    // Success and every failure other than a time-out end the loop, so the result returned is that
    // of the last attempt made.
    for (int32_t i = 0; i < attempts && result == kHalTimeout; ++i) {
        result = attempt.operator()(camera);
    }
    return result;
}

// The command's payload is a list of addresses, 4 bytes each, and the values come back in the same
// order. Three registers from 0x100 are asked for as 0x100, 0x104 and 0x108 in 12 bytes, and 12
// bytes are required in return.
HALError ReadRegisters(GigECameraInfo_t* camera, uint32_t address, uint32_t* values, uint32_t count,
                       bool once = false) QV2_REQUIRES(camera->registerMutex)
{
    std::vector<uint8_t> payload(4 * count);
    for (uint32_t i = 0; i < count; ++i) {
        gvcp::StoreBe32(&payload[4 * i], address + 4 * i);
    }
    // The payload is built once and shared by all attempts; only the request id changes between
    // them, inside Exchange.
    const auto attempt = [&](GigECameraInfo_t* locked) QV2_REQUIRES(locked->registerMutex) {
        std::vector<uint8_t> ack;
        // The full count is required: fewer values would leave outputs unwritten.
        const HALError result = Exchange(locked, gvcp::kReadRegCommand, payload.data(),
                                         payload.size(), gvcp::kReadRegAck, 4 * count, &ack);
        if (result == kHalSuccess) {
            // Exchange has already checked that 4 * count bytes are there, so the indexing stays
            // within the acknowledge. On a failure `values` is not touched.
            for (uint32_t i = 0; i < count; ++i) {
                values[i] = gvcp::LoadBe32(&ack[4 * i]);
            }
        }
        return result;
    };
    return WithRetries(camera, attempt, once);
}

// Each register travels as an address and value pair of 8 bytes, so two registers from 0x100 give
// 16 bytes: 0x100, its value, 0x104, its value. A timed-out command is sent again with the same
// pairs, so the camera may receive one write more than once.
HALError WriteRegisters(GigECameraInfo_t* camera, uint32_t address, const uint32_t* values,
                        uint32_t count) QV2_REQUIRES(camera->registerMutex)
{
    std::vector<uint8_t> payload(8 * count);
    for (uint32_t i = 0; i < count; ++i) {
        gvcp::StoreBe32(&payload[8 * i], address + 4 * i);
        gvcp::StoreBe32(&payload[8 * i + 4], values[i]);
    }
    return WithRetries(camera, [&](GigECameraInfo_t* locked) QV2_REQUIRES(locked->registerMutex) {
        return Exchange(locked, gvcp::kWriteRegCommand, payload.data(), payload.size(),
                        gvcp::kWriteRegAck, 0, nullptr);
    });
}

HALError ReadMemoryChunk(GigECameraInfo_t* camera, uint32_t address, uint8_t* data, uint32_t bytes)
    QV2_REQUIRES(camera->registerMutex)
{
    // The address fills bytes 0 to 3 and the byte count bytes 6 and 7; bytes 4 and 5 stay zero
    // from the initialiser. A full chunk of 512 bytes is stored as 02 00.
    uint8_t payload[8] = {};
    gvcp::StoreBe32(payload, address);
    gvcp::StoreBe16(payload + 6, static_cast<uint16_t>(bytes));
    return WithRetries(camera, [&](GigECameraInfo_t* locked) QV2_REQUIRES(locked->registerMutex) {
        std::vector<uint8_t> ack;
        // The acknowledge repeats the address in front of the data, so 4 bytes more than the data
        // are required.
        HALError result = Exchange(locked, gvcp::kReadMemCommand, payload, sizeof payload,
                                   gvcp::kReadMemAck, 4 + bytes, &ack);
        if (result == kHalSuccess) {
            // An acknowledge for another address is rejected before the copy, so `data` does not
            // receive bytes from the wrong place. The result is not a time-out and therefore is
            // not retried.
            if (gvcp::LoadBe32(ack.data()) != address) {
                return kHalTransferFailure;
            }
            std::memcpy(data, ack.data() + 4, bytes);
        }
        return result;
    });
}

HALError WriteMemoryChunk(GigECameraInfo_t* camera, uint32_t address, const uint8_t* data,
                          uint32_t bytes) QV2_REQUIRES(camera->registerMutex)
{
    std::vector<uint8_t> payload(4 + bytes);
    gvcp::StoreBe32(payload.data(), address);
    // With no data the payload ends at offset 4 and `data` may be null, so both the element access
    // and the copy have to be skipped.
    if (bytes != 0) {
        std::memcpy(&payload[4], data, bytes);
    }
    return WithRetries(camera, [&](GigECameraInfo_t* locked) QV2_REQUIRES(locked->registerMutex) {
        return Exchange(locked, gvcp::kWriteMemCommand, payload.data(), payload.size(),
                        gvcp::kWriteMemAck, 0, nullptr);
    });
}

// Cuts `quadlets` into commands of at most 128 registers (512 bytes); a
// count of 0 is still one command. The first failing chunk ends the
// operation. Each chunk is given the record, whose register lock it runs
// under; it is called by its operator's name, as an attempt of WithRetries is.
template <typename Chunk>
HALError InChunks(GigECameraInfo_t* camera, uint32_t quadlets, Chunk chunk)
    QV2_REQUIRES(camera->registerMutex)
{
    // `done` counts quadlets and not bytes; the chunk turns it into a byte offset. For 300
    // quadlets the calls are (0, 128), (128, 128) and (256, 44).
    uint32_t done = 0;
    // The test stands at the end so that a count of 0 still makes one call, with n = 0.
    do {
        // `done` does not pass `quadlets`, because each step adds at most what is left, so the
        // unsigned subtraction cannot wrap.
        const uint32_t n = std::min(quadlets - done, gvcp::kMaxRegistersPerCommand);
        const HALError result = chunk.operator()(camera, done, n);
        // What earlier chunks did stays done: registers already written keep their new values, and
        // a read has filled the front of the caller's buffer.
        if (result != kHalSuccess) {
            return result;
        }
        done += n;
    } while (done < quadlets);
    return kHalSuccess;
}

// The entry points' common frame: arguments checked, a lost camera answered
// at once, the register lock held across every chunk.
template <typename T, typename Chunk>
HALError LockedInChunks(GigECameraInfo_t* camera, T* data, uint32_t quadlets, Chunk chunk)
{
    // A null buffer is accepted together with a count of 0, since no element of it is read or
    // written then.
    if (camera == nullptr || (data == nullptr && quadlets != 0)) {
        return kHalInvalidArgument;
    }
    // A camera that has dropped this host's control is not waited for: each
    // access would only run out its time-out and retries. Tested before the
    // register lock, which the heartbeat's own read may hold meanwhile.
    if (camera->controlLost.load()) {
        return kHalNoDevice;
    }
    // Holding the lock over all chunks keeps other register traffic of this camera out of the
    // middle of a block, and keeps one command at a time waiting on the shared socket. It also
    // means a long block makes other callers wait until its end.
    LockGuard lock(camera->registerMutex);
    return InChunks(camera, quadlets, chunk);
}

// Turns the upper 16 address bits into the opcode byte that carries them in a vendor request. For
// any other value `opcode` is left as it was, and both callers answer kHalFailure before sending
// anything.
bool VendorOpcode(uint16_t addressHigh, uint8_t* opcode)
{
    switch (addressHigh) {
    case iidc::kRegisterSpaceHigh:
        *opcode = 0x7F;
        return true;
    case 0xD000:
        *opcode = 0x80;
        return true;
    case 0xD001:
        *opcode = 0x81;
        return true;
    default:
        return false;
    }
}

HALError SendAll(int socket, const sockaddr_in& destination, const uint8_t* data, size_t size)
{
    for (;;) {
        const ssize_t sent =
            sendto(socket, data, size, 0, reinterpret_cast<const sockaddr*>(&destination),
                   sizeof destination);
        // A signal can interrupt the call before anything has been sent, so it is simply made
        // again.
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        return sent == static_cast<ssize_t>(size) ? kHalSuccess : kHalTransferFailure;
    }
}

// Waits for the camera's reply to a vendor request at `addressLow`: replies
// for other addresses are skipped while a budget of 2 lasts, datagrams from
// other senders are skipped without cost.
HALError VendorAwaitReply(GigECameraInfo_t* camera, uint32_t addressLow, bool isWrite,
                          uint8_t* data, uint16_t length) QV2_REQUIRES(camera->registerMutex)
{
    // One deadline covers the whole wait, so the replies skipped below use up time as well as
    // budget.
    const auto deadline = DeadlineAfterUs(camera->asyncTimeoutUs);
    // Room for the header, the data asked for and one spare byte: a read of 4 bytes gets 8 + 4 + 1
    // = 13.
    std::vector<uint8_t> buffer(kVendorHeaderSize + length + 1);
    // The first two replies that do not match take the budget to 1 and 0 and are skipped; the
    // third takes it to -1 and fails the access.
    int budget = 2;
    for (;;) {
        size_t size = 0;
        sockaddr_in sender{};
        if (const HALError r = ReceiveReply(camera->controlSocket, buffer.data(), buffer.size(),
                                            &size, &sender, deadline);
            r != kHalSuccess) {
            return r;
        }
        camera->senderAddress = sender;
        if (!SameEndpoint(sender, camera->cameraAddress)) {
            continue;
        }
        // The size test has to stand first, as the address is read from bytes 2 to 5. For a write,
        // a first byte of 0 also disqualifies the reply, so it costs budget like a reply for
        // another address.
        const bool answer = size >= kVendorHeaderSize && gvcp::LoadBe32(&buffer[2]) == addressLow &&
                            (!isWrite || buffer[0] != 0);
        if (!answer) {
            if (--budget < 0) {
                return kHalTransferFailure;
            }
            continue;
        }
        if (!isWrite) {
            // Checked before the copy, so a short reply leaves `data` untouched.
            if (size < kVendorHeaderSize + length) {
                return kHalTransferFailure;  // fewer bytes than were asked for
            }
            std::memcpy(data, &buffer[kVendorHeaderSize], length);
        }
        return kHalSuccess;
    }
}

// The vendor path does not go through WithRetries: the request is sent once and a time-out goes
// straight back to the caller. The retry setting therefore acts on GVCP commands alone.
HALError VendorRead(GigECameraInfo_t* camera, uint32_t addressLow, uint16_t addressHigh,
                    uint8_t* data, uint16_t length) QV2_REQUIRES(camera->registerMutex)
{
    const HALError sent = VendorSendRead(camera->controlSocket, camera->cameraAddress, addressHigh,
                                         addressLow, length);
    if (sent != kHalSuccess) {
        return sent;
    }
    return VendorAwaitReply(camera, addressLow, false, data, length);
}

HALError VendorWrite(GigECameraInfo_t* camera, uint32_t addressLow, uint16_t addressHigh,
                     const uint8_t* data, uint16_t length) QV2_REQUIRES(camera->registerMutex)
{
    uint8_t opcode = 0;
    // The opcode is settled before the request is built, so an address outside the known spaces
    // causes no traffic.
    if (!VendorOpcode(addressHigh, &opcode)) {
        return kHalFailure;
    }
    std::vector<uint8_t> request(kVendorHeaderSize + length);
    request[0] = kVendorWrite;
    request[1] = opcode;
    gvcp::StoreBe32(&request[2], addressLow);
    gvcp::StoreBe16(&request[6], length);
    std::memcpy(&request[kVendorHeaderSize], data, length);
    const HALError sent =
        SendAll(camera->controlSocket, camera->cameraAddress, request.data(), request.size());
    if (sent != kHalSuccess) {
        return sent;
    }
    // A write reply carries nothing to copy, so no buffer is passed and a length of 0 asks for the
    // header alone.
    return VendorAwaitReply(camera, addressLow, true, nullptr, 0);
}

// Judged by the low address alone; the upper 16 bits play no part. Until `controlReady` is set,
// everything goes by the vendor protocol. The block calls pass their start address for each chunk,
// so a block stays on one protocol throughout.
bool RoutesToGvcp(const GigECameraInfo_t* camera, uint32_t addressLow)
{
    return camera->controlReady && addressLow >= kIidcBlockFirst && addressLow <= kIidcBlockLast;
}

// Quadlets as the vendor protocol carries them: least significant byte first.
void QuadletsToWire(const uint32_t* values, uint32_t count, uint8_t* bytes)
{
    // The value 0x12345678 becomes the bytes 78 56 34 12. GVCP carries the same value in the
    // opposite order, so the two paths must not share their conversion.
    for (uint32_t i = 0; i < count; ++i) {
        for (int b = 0; b < 4; ++b) {
            bytes[4 * i + b] = static_cast<uint8_t>(values[i] >> (8 * b));
        }
    }
}

// The inverse of QuadletsToWire: 78 56 34 12 gives 0x12345678 on a host of either byte order. Each
// byte is widened to 32 unsigned bits first, because shifting a promoted int by 24 could reach its
// sign bit.
void QuadletsFromWire(const uint8_t* bytes, uint32_t count, uint32_t* values)
{
    for (uint32_t i = 0; i < count; ++i) {
        values[i] = uint32_t{bytes[4 * i]} | (uint32_t{bytes[4 * i + 1]} << 8) |
                    (uint32_t{bytes[4 * i + 2]} << 16) | (uint32_t{bytes[4 * i + 3]} << 24);
    }
}

}  // namespace

// Keeps a time-out apart from a socket failure. The difference matters to WithRetries, which
// repeats the first and gives up on the second.
HALError ReceiveReply(int socket, uint8_t* buffer, size_t capacity, size_t* size,
                      sockaddr_in* sender, std::chrono::steady_clock::time_point deadline)
{
    switch (ReceiveBefore(socket, buffer, capacity, size, sender, deadline)) {
    case ReceiveStatus::Datagram:
        return kHalSuccess;
    case ReceiveStatus::Timeout:
        return kHalTimeout;
    case ReceiveStatus::Failed:
        break;
    }
    return kHalTransferFailure;
}

// Takes address and port in host order and converts both, so a value already in network order must
// not be passed in.
sockaddr_in Ipv4Endpoint(uint32_t ip, uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(ip);
    address.sin_port = htons(port);
    return address;
}

HALError GvcpSend(int socket, const sockaddr_in& destination, uint16_t command, uint8_t flags,
                  uint16_t id, const uint8_t* payload, size_t length)
{
    const std::vector<uint8_t> packet = gvcp::BuildCommand(command, flags, id, payload, length);
    const ssize_t sent =
        sendto(socket, packet.data(), packet.size(), 0,
               reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
    // A datagram that was not sent whole counts as a transfer failure and not as a time-out, so
    // WithRetries does not repeat it.
    return sent == static_cast<ssize_t>(packet.size()) ? kHalSuccess : kHalTransferFailure;
}

// Works on a bare socket and destination instead of a camera record, so it needs no register lock
// itself. `length` is the number of bytes wanted back, and the request carries no data of its own.
HALError VendorSendRead(int socket, const sockaddr_in& destination, uint16_t addressHigh,
                        uint32_t addressLow, uint16_t length)
{
    uint8_t request[kVendorHeaderSize] = {kVendorRead};
    if (!VendorOpcode(addressHigh, &request[1])) {
        return kHalFailure;
    }
    gvcp::StoreBe32(&request[2], addressLow);
    gvcp::StoreBe16(&request[6], length);
    return SendAll(socket, destination, request, sizeof request);
}

// Does not pass through LockedInChunks, so a camera marked as lost is still asked; the other
// register calls would answer kHalNoDevice without sending. With `once` a time-out is reported
// after a single attempt.
HALError GvcpReadHeartbeat(GigECameraInfo_t* camera, uint32_t* value, bool once)
{
    LockGuard lock(camera->registerMutex);
    return ReadRegisters(camera, kHeartbeatTimeoutRegister, value, 1, once);
}

}  // namespace Quilvex2::gige

using namespace Quilvex2::gige;
using Quilvex2::LockGuard;

// Ids run from 1 to 65535: after 65535 the 16-bit counter wraps to 0 and is moved on to 1, so 0 is
// not handed out. Exchange calls this with the register lock held, which is why the counter has
// its own mutex; taking the register lock here would deadlock.
uint16_t HAL_GvcpNextRequestId(GigECameraInfo_t* camera)
{
    LockGuard lock(camera->requestIdMutex);
    ++camera->requestId;
    if (camera->requestId == 0) {
        camera->requestId = 1;
    }
    return camera->requestId;
}

HALError HAL_GvcpBuildHeader(std::vector<uint8_t>* packet, uint16_t command, uint8_t flags,
                             uint16_t requestId, const uint8_t* payload, size_t length)
{
    *packet = gvcp::BuildCommand(command, flags, requestId, payload, length);
    return kHalSuccess;
}

// Returns an open descriptor that the caller now owns, or -1 when no socket could be opened or
// bound. A port of 0 in `host` starts the search at kVendorProtocolPort; any other port is where
// the search starts.
int HAL_GigEOpenControlSocket(sockaddr_in host, uint32_t timeoutUs)
{
    UdpSocket socket;
    // The search ends at the first free port; one that runs out of ports
    // fails instead of trying for ever.
    const uint32_t first = ntohs(host.sin_port) == 0 ? kVendorProtocolPort : ntohs(host.sin_port);
    if (!socket.Open() || !socket.BindFirstFree(host, first, 0xFFFF)) {
        return -1;
    }
    socket.SetReceiveTimeout(timeoutUs);
    socket.SetFlag(SO_BROADCAST, true);
    // Release gives up the local object's hold on the descriptor, so that it outlives this
    // function.
    return socket.Release();
}

HALError HAL_GvcpReadRegister(GigECameraInfo_t* camera, uint32_t address, uint32_t* value)
{
    // A count of 1 makes exactly one chunk call, so the offset and size it receives can be
    // ignored.
    return LockedInChunks(camera, value, 1,
                          [&](GigECameraInfo_t* locked, uint32_t, uint32_t)
                              QV2_REQUIRES(locked->registerMutex) {
                                  return ReadRegisters(locked, address, value, 1);
                              });
}

HALError HAL_GvcpWriteRegister(GigECameraInfo_t* camera, uint32_t address, const uint32_t* value)
{
    return LockedInChunks(camera, value, 1,
                          [&](GigECameraInfo_t* locked, uint32_t, uint32_t)
                              QV2_REQUIRES(locked->registerMutex) {
                                  return WriteRegisters(locked, address, value, 1);
                              });
}

// The two offsets have different units. For the second chunk `done` is 128, so the address moves
// on by 512 bytes while `values` moves on by 128 elements.
HALError HAL_GvcpReadRegisterBlock(GigECameraInfo_t* camera, uint32_t address, uint32_t* values,
                                   uint32_t count)
{
    return LockedInChunks(camera, values, count,
                          [&](GigECameraInfo_t* locked, uint32_t done,
                              uint32_t n) QV2_REQUIRES(locked->registerMutex) {
                              return ReadRegisters(locked, address + 4 * done, values + done, n);
                          });
}

HALError HAL_GvcpWriteRegisterBlock(GigECameraInfo_t* camera, uint32_t address,
                                    const uint32_t* values, uint32_t count)
{
    return LockedInChunks(camera, values, count,
                          [&](GigECameraInfo_t* locked, uint32_t done,
                              uint32_t n) QV2_REQUIRES(locked->registerMutex) {
                              return WriteRegisters(locked, address + 4 * done, values + done, n);
                          });
}

HALError HAL_GvcpReadMemory(GigECameraInfo_t* camera, uint32_t address, uint8_t* data,
                            uint32_t quadletCount)
{
    return LockedInChunks(camera, data, quadletCount,
                          [&](GigECameraInfo_t* locked, uint32_t done, uint32_t n)
                              QV2_REQUIRES(locked->registerMutex) {
                                  // Here the buffer is counted in bytes, so address and pointer
                                  // advance by the same 4 * done. The bytes arrive as the camera
                                  // sent them, without the byte-order conversion of the register
                                  // calls.
                                  return ReadMemoryChunk(locked, address + 4 * done,
                                                         data + 4 * done, 4 * n);
                              });
}

// A count of 0 still sends one command that holds the address alone, and `data` may then be null.
HALError HAL_GvcpWriteMemory(GigECameraInfo_t* camera, uint32_t address, const uint8_t* data,
                             uint32_t quadletCount)
{
    return LockedInChunks(camera, data, quadletCount,
                          [&](GigECameraInfo_t* locked, uint32_t done, uint32_t n)
                              QV2_REQUIRES(locked->registerMutex) {
                                  return WriteMemoryChunk(locked, address + 4 * done,
                                                          data + 4 * done, 4 * n);
                              });
}

HALError HAL_GigEReadQuadlet(GigECameraInfo_t* camera, uint32_t addressLow, uint16_t addressHigh,
                             uint32_t* value)
{
    return HAL_GigEReadBlock(camera, addressLow, addressHigh, value, 1);
}

// `value` is this call's own copy, and the block write finishes before it returns, so passing its
// address is enough.
HALError HAL_GigEWriteQuadlet(GigECameraInfo_t* camera, uint32_t addressLow, uint16_t addressHigh,
                              uint32_t value)
{
    return HAL_GigEWriteBlock(camera, addressLow, addressHigh, &value, 1);
}

HALError HAL_GigEReadBlock(GigECameraInfo_t* camera, uint32_t addressLow, uint16_t addressHigh,
                           uint32_t* data, uint32_t count)
{
    return LockedInChunks(
        camera, data, count,
        [&](GigECameraInfo_t* locked, uint32_t done, uint32_t n)
            QV2_REQUIRES(locked->registerMutex) {
                // Tests the block's start address and not the chunk's, so all chunks take the same
                // route.
                if (RoutesToGvcp(locked, addressLow)) {
                    return ReadRegisters(locked, addressLow + 4 * done, data + done, n);
                }
                // A chunk has at most 128 quadlets, so 4 * n is at most 512: it fits this buffer
                // and the 16-bit length below.
                uint8_t bytes[gvcp::kMaxBytesPerCommand];
                const HALError result = VendorRead(locked, addressLow + 4 * done, addressHigh,
                                                   bytes, static_cast<uint16_t>(4 * n));
                // Converted only after a full reply, so a failed chunk leaves its part of `data`
                // as it was.
                if (result == kHalSuccess) {
                    QuadletsFromWire(bytes, n, data + done);
                }
                return result;
            });
}

HALError HAL_GigEWriteBlock(GigECameraInfo_t* camera, uint32_t addressLow, uint16_t addressHigh,
                            const uint32_t* data, uint32_t count)
{
    return LockedInChunks(camera, data, count,
                          [&](GigECameraInfo_t* locked, uint32_t done, uint32_t n)
                              QV2_REQUIRES(locked->registerMutex) {
                                  if (RoutesToGvcp(locked, addressLow)) {
                                      return WriteRegisters(locked, addressLow + 4 * done,
                                                            data + done, n);
                                  }
                                  uint8_t bytes[gvcp::kMaxBytesPerCommand];
                                  // The conversion goes through a local buffer because the
                                  // caller's data is const and in host order.
                                  QuadletsToWire(data + done, n, bytes);
                                  return VendorWrite(locked, addressLow + 4 * done, addressHigh,
                                                     bytes, static_cast<uint16_t>(4 * n));
                              });
}

HALError HAL_GigEGetAsyncTimeoutRetries(GigECameraInfo_t* camera, uint32_t* timeoutUs,
                                        uint32_t* retries)
{
    // The output pointers are checked before the camera, so a null camera together with a null
    // output answers kHalInvalidArgument.
    if (timeoutUs == nullptr || retries == nullptr) {
        return kHalInvalidArgument;
    }
    if (camera == nullptr) {
        return kHalNoDevice;
    }
    // Both values are read under the lock that the setter holds, so they belong to the same
    // setting.
    LockGuard lock(camera->registerMutex);
    *timeoutUs = camera->asyncTimeoutUs;
    *retries = static_cast<uint32_t>(camera->asyncRetries);
    return kHalSuccess;
}

HALError HAL_GigESetAsyncTimeoutRetries(GigECameraInfo_t* camera, uint32_t timeoutUs,
                                        uint32_t retries)
{
    // A null record answers kHalNoDevice here, while the register and memory calls answer
    // kHalInvalidArgument for it.
    if (camera == nullptr) {
        return kHalNoDevice;
    }
    // Waits for a running block access to finish, so the time-out and retry count do not change
    // between its chunks.
    LockGuard lock(camera->registerMutex);
    camera->asyncTimeoutUs = timeoutUs;
    camera->asyncRetries = static_cast<int32_t>(std::min<uint32_t>(retries, INT32_MAX));
    // Without an open socket the values are just kept in the record, where Exchange and
    // VendorAwaitReply read the time-out for their deadlines.
    if (camera->controlSocket >= 0) {
        UdpSocket::SetReceiveTimeout(camera->controlSocket, timeoutUs);
    }
    return kHalSuccess;
}
