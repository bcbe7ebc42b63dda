#include "core/hal/gige/gvsp_receiver.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "core/config/settings.h"
#include "core/hal/gige/gige_camera.h"
#include "core/hal/gige/gvsp_packet.h"
#include "core/hal/gige/gvsp_resend.h"
#include "core/hal/gige/updater_stream.h"
#include "core/hal/platform/platform.h"

namespace Quilvex2::gige {

namespace {

constexpr size_t kPacketBuffers = 1000;
constexpr int kIdleWaitMs = 200;
// Bytes of the ring's blocks read before the time-outs and figures are seen
// to again.
constexpr size_t kRingBytesPerTurn = size_t{8} << 20;
// With the ring, the socket carries only strays: it is read when the wait
// says so, and after this many turns that found blocks without waiting.
constexpr unsigned kTurnsBetweenSocketReads = 64;
constexpr int kMinReceiveBuffer = 1 << 20;
// Asked for so that a burst of several images fits while the thread copies;
// the kernel may grant less, and below kMinReceiveBuffer the layer warns.
constexpr int kWantedReceiveBuffer = 64 << 20;

// What woke the stream thread (epoll_event.data.u32).
enum WaitTag : uint32_t { kSocketReady, kWakeReady, kRingReady };

bool Watch(int set, int fd, WaitTag tag)
{
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = tag;
    return epoll_ctl(set, EPOLL_CTL_ADD, fd, &event) == 0;
}

uint64_t SteadyMicroseconds()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

uint64_t RealtimeMicroseconds()
{
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_nsec) / 1000u;
}

}  // namespace

HALError GvspReceiver::Create(uint32_t imageSize, uint32_t packetSize, bool gvsp,
                              in_addr_t cameraIp, in_addr_t hostIp,
                              std::unique_ptr<GvspReceiver>* receiver)
{
    std::unique_ptr<GvspReceiver> r(new GvspReceiver);
    r->imageSize_ = imageSize;
    r->packetSize_ = packetSize;
    r->gvsp_ = gvsp;
    r->cameraIp_ = cameraIp;
    r->hostIp_ = hostIp;
    // One figure for the placement and the packet count: a payload packet
    // carries the packet size less the IP, UDP and GVSP headers.
    r->packetsPerImage_ =
        gvsp ? gvsp::PacketsPerImage(imageSize, packetSize > gvsp::kPacketOverhead
                                                    ? packetSize - gvsp::kPacketOverhead
                                                    : 0)
             : 0;
    if (gvsp && (packetSize <= gvsp::kPacketOverhead || imageSize == 0)) {
        return kHalInvalidArgument;
    }

    const bool opened = r->socket_.Open();
    r->wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    r->wait_ = epoll_create1(EPOLL_CLOEXEC);
    if (!opened || r->wake_ < 0 || r->wait_ < 0 ||
        !Watch(r->wait_, r->socket_.Fd(), kSocketReady) || !Watch(r->wait_, r->wake_, kWakeReady)) {
        return kHalNoDevice;
    }
    const int fd = r->socket_.Fd();
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kWantedReceiveBuffer,
                   sizeof kWantedReceiveBuffer) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kWantedReceiveBuffer, sizeof kWantedReceiveBuffer);
    }
    int granted = 0;
    socklen_t length = sizeof granted;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length) == 0 &&
        granted < kMinReceiveBuffer) {
        std::fprintf(stderr,
                     "Warning: Default Linux receive buffer setting is lower than expected. You "
                     "may experience poor GEV streaming performance. (Related Related KB : %s)\n",
                     Quilvex2::Settings::kGigEReceiveBufferArticle);
    }
    r->socket_.SetFlag(SO_BROADCAST, true);
    if (!r->socket_.BindFirstFree(Ipv4Endpoint(INADDR_ANY, 0), kFirstStreamPort,
                                  kFirstStreamPort + kFurtherStreamPorts, &r->port_)) {
        return kHalFailure;
    }
    try {
        r->packetData_.assign(kPacketBuffers * packetSize, 0);
    } catch (const std::bad_alloc&) {
        return kHalOutOfMemory;
    }
    *receiver = std::move(r);
    return kHalSuccess;
}

GvspReceiver::~GvspReceiver()
{
    Stop();
    if (wake_ >= 0) {
        close(wake_);
    }
    if (wait_ >= 0) {
        close(wait_);
    }
}

HALError GvspReceiver::Start(HALBufferArray* buffers, HALBufferCallback callback, void* userData,
                             const PacketResendInfo& resend, ResendFunction sendResend,
                             void* resendContext, Counters counters, uint16_t sourcePort)
{
    if (buffers == nullptr || (buffers->count > 0 && buffers->buffers == nullptr)) {
        return kHalInvalidArgument;
    }
    if (thread_.joinable()) {
        return kHalBusy;
    }
    for (uint64_t i = 0; i < buffers->count; ++i) {
        const HALBuffer& b = buffers->buffers[i];
        // A buffer must hold a whole image: the assembler places packets
        // anywhere inside the image.
        if (b.data == nullptr || b.size < imageSize_) {
            return kHalFailure;
        }
    }
    const StreamReceive receive = HAL_GigEGetLayerSettings().streamReceive;
    const bool ring = receive != StreamReceive::UdpSocket && OpenRing(htons(sourcePort));
    if (receive == StreamReceive::PacketRing && !ring) {
        return kHalFailure;
    }
    onRing_ = ring;
    callback_ = callback;
    userData_ = userData;
    resend_ = resend;
    sendResend_ = sendResend;
    resendContext_ = resendContext;
    counters_ = counters;
    // A new stream: the port of an earlier one's first packet is forgotten.
    sourcePort_ = htons(sourcePort);
    foreign_ = 0;
    {
        LockGuard lock(statsMutex_);
        stats_ = StreamStats{};
    }
    {
        LockGuard lock(queueMutex_);
        array_ = *buffers;
        queued_.clear();
        owner_.assign(array_.count, Owner::Queued);
        for (uint64_t i = 0; i < array_.count; ++i) {
            queued_.push_back(&array_.buffers[i]);
        }
    }
    uint64_t drained = 0;
    while (read(wake_, &drained, sizeof drained) > 0) {
    }
    running_ = true;
    try {
        thread_ = std::thread(&GvspReceiver::Run, this);
    } catch (const std::system_error&) {
        running_ = false;
        CloseRing();
        return kHalFailure;
    }
    return kHalSuccess;
}

bool GvspReceiver::OpenRing(in_port_t sourcePort)
{
    int interfaceIndex = 0;
    uint32_t mtu = 0;
    const size_t blockSize = PacketRing::BlockSizeFor(imageSize_, packetSize_);
    if (!StreamInterface(cameraIp_, hostIp_, socket_.Fd(), &interfaceIndex, &mtu) ||
        !ring_.Open(
            interfaceIndex,
            RingFilter(cameraIp_, sourcePort, htons(port_), membership_.imr_multiaddr.s_addr),
            blockSize, static_cast<uint32_t>(PacketRing::kStreamBytes / blockSize))) {
        return false;
    }
    // From now on a datagram of the camera reaches one of the two, never
    // both; what the socket held before stays and is read as ever.
    const std::vector<sock_filter> rest =
        SocketFilter(interfaceIndex, cameraIp_, sourcePort, membership_.imr_multiaddr.s_addr, mtu);
    const sock_fprog program{static_cast<unsigned short>(rest.size()),
                             const_cast<sock_filter*>(rest.data())};
    if (!Watch(wait_, ring_.Fd(), kRingReady)) {
        ring_.Close();
        return false;
    }
    if (setsockopt(socket_.Fd(), SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) {
        epoll_ctl(wait_, EPOLL_CTL_DEL, ring_.Fd(), nullptr);
        ring_.Close();
        return false;
    }
    return true;
}

void GvspReceiver::CloseRing()
{
    if (ring_.IsOpen()) {
        epoll_ctl(wait_, EPOLL_CTL_DEL, ring_.Fd(), nullptr);
        ring_.Close();
        setsockopt(socket_.Fd(), SOL_SOCKET, SO_DETACH_FILTER, nullptr, 0);
    }
    onRing_ = false;
}

void GvspReceiver::Stop()
{
    running_ = false;
    if (wake_ >= 0) {
        const uint64_t one = 1;
        (void)!write(wake_, &one, sizeof one);
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    CloseRing();
    // Closing the socket would leave too, but a receiver a buffer give-back
    // still holds may outlive the stream.
    LeaveGroup();
    LockGuard lock(queueMutex_);
    queued_.clear();
    owner_.assign(owner_.size(), Owner::Engine);
    array_ = HALBufferArray{};
}

void GvspReceiver::LeaveGroup()
{
    if (membership_.imr_multiaddr.s_addr != 0) {
        setsockopt(socket_.Fd(), IPPROTO_IP, IP_DROP_MEMBERSHIP, &membership_, sizeof membership_);
        membership_ = ip_mreqn{};
    }
}

HALError GvspReceiver::JoinGroup(in_addr_t group, in_addr_t interfaceIp)
{
    LeaveGroup();  // a start tried again after a failure joins afresh
    ip_mreqn request{};
    request.imr_multiaddr.s_addr = group;
    request.imr_address.s_addr = interfaceIp;
    if (setsockopt(socket_.Fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0) {
        return kHalFailure;
    }
    membership_ = request;
    return kHalSuccess;
}

HALError GvspReceiver::Queue(HALBuffer* buffer)
{
    if (buffer == nullptr) {
        return kHalInvalidArgument;
    }
    LockGuard lock(queueMutex_);
    if (array_.buffers == nullptr) {
        return kHalSuccess;  // no stream: the buffer stays with the stream engine
    }
    if (buffer < array_.buffers || buffer >= array_.buffers + array_.count) {
        return kHalInvalidArgument;  // not a buffer of this stream
    }
    Owner& owner = owner_[static_cast<size_t>(buffer - array_.buffers)];
    if (owner == Owner::Engine) {
        owner = Owner::Queued;
        queued_.push_back(buffer);
    }
    return kHalSuccess;
}

size_t GvspReceiver::QueuedBuffers()
{
    LockGuard lock(queueMutex_);
    return queued_.size();
}

HALBuffer* GvspReceiver::TakeBuffer()
{
    LockGuard lock(queueMutex_);
    if (queued_.empty()) {
        return nullptr;
    }
    HALBuffer* buffer = queued_.front();
    queued_.pop_front();
    owner_[static_cast<size_t>(buffer - array_.buffers)] = Owner::Held;
    return buffer;
}

void GvspReceiver::Deliver(HALBuffer* buffer, HALError status)
{
    {
        std::lock_guard<std::mutex> lock(buffer->mutex);
        buffer->timeStampMicroseconds = HAL_GetTimeMicroseconds();
    }
    {
        LockGuard lock(queueMutex_);
        owner_[static_cast<size_t>(buffer - array_.buffers)] = Owner::Engine;
    }
    if (callback_ != nullptr) {
        callback_(buffer, userData_, status);
    }
}

bool GvspReceiver::SendResend(uint16_t blockId, uint32_t first, uint32_t last)
{
    if (sendResend_ == nullptr ||
        sendResend_(resendContext_, blockId, first, last) != kHalSuccess) {
        return false;
    }
    if (counters_.resendRequested != nullptr) {
        *counters_.resendRequested += last - first + 1;
    }
    return true;
}

uint64_t GvspReceiver::NowUs()
{
    return SteadyMicroseconds();
}

void GvspReceiver::SetCapture(std::shared_ptr<std::vector<OriginalPacket>> packets,
                              const std::vector<uint32_t>* packetIds)
{
    LockGuard lock(captureMutex_);
    if (packetIds == nullptr || packetIds->empty()) {
        captureIds_.reset();
        captureOn_ = false;
        return;
    }
    captureIds_ = std::make_shared<std::vector<uint32_t>>(*packetIds);
    capturedPackets_ = std::move(packets);
    captureOn_ = capturedPackets_ != nullptr;
}

bool GvspReceiver::Captured(const uint8_t* datagram, size_t size)
{
    gvsp::Packet packet{};
    if (!gvsp::ParsePacket(datagram, size, &packet) || packet.status != gvsp::kStatusSuccess) {
        return false;
    }
    LockGuard lock(captureMutex_);
    if (!captureIds_ || !capturedPackets_ ||
        std::find(captureIds_->begin(), captureIds_->end(), packet.packetId) ==
            captureIds_->end()) {
        return false;
    }
    OriginalPacket original;
    original.blockId = packet.blockId;
    original.packetId = packet.packetId;
    original.payloadLength = static_cast<uint32_t>(packet.payloadSize);
    original.payload = std::shared_ptr<uint8_t[]>(new uint8_t[packet.payloadSize + 1]);
    std::memcpy(original.payload.get(), packet.payload, packet.payloadSize);
    capturedPackets_->push_back(std::move(original));
    return true;
}

GvspReceiver::StreamStats GvspReceiver::Stats()
{
    LockGuard lock(statsMutex_);
    return stats_;
}

uint64_t GvspReceiver::ThreadCpuMicroseconds()
{
    clockid_t clock{};
    timespec used{};
    if (!thread_.joinable() || pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 ||
        clock_gettime(clock, &used) != 0) {
        return 0;
    }
    return static_cast<uint64_t>(used.tv_sec) * 1000000u +
           static_cast<uint64_t>(used.tv_nsec) / 1000u;
}

bool GvspReceiver::FromStreamSource(const sockaddr_in& sender)
{
    if (sender.sin_family != AF_INET || sender.sin_addr.s_addr != cameraIp_) {
        return false;
    }
    const in_port_t port = sourcePort_.load(std::memory_order_relaxed);
    if (port == 0) {
        // The camera reported no source port: the first packet names it,
        // and the stream keeps it.
        sourcePort_.store(sender.sin_port, std::memory_order_relaxed);
        return true;
    }
    return sender.sin_port == port;
}

void GvspReceiver::Run()
{
    if (gvsp_) {
        GigEGrabLoop();
    } else {
        HAL_GigEUpdaterStreamLoop();
    }
}

// The GVSP stream: datagrams received in batches and assembled on this
// thread, which alone holds the buffers being filled.
void GvspReceiver::GigEGrabLoop()
{
    gvsp::AssemblerConfig config;
    config.imageSize = imageSize_;
    config.payloadPerPacket = packetSize_ - gvsp::kPacketOverhead;
    config.resend = resend_.enabled;
    config.maxResendPackets = resend_.maxResendPackets;
    config.resendTimeoutUs = uint64_t{resend_.resendTimeoutMs} * 1000;
    config.maxBlockLag = resend_.maxBlockLag;
    gvsp::FrameAssembler assembler(config, *this);
    ReceiveLoop(&assembler, nullptr);
    assembler.Abandon();
}

// The updater-mode stream of a camera without a control channel.
void GvspReceiver::HAL_GigEUpdaterStreamLoop()
{
    gvsp::UpdaterAssembler updater(imageSize_, *this);
    ReceiveLoop(nullptr, &updater);
    updater.Abandon();
}

bool GvspReceiver::Dispatch(const uint8_t* datagram, size_t size, const sockaddr_in& sender,
                            bool cut, uint64_t nowUs, uint64_t arrivedUs,
                            gvsp::FrameAssembler* assembler, gvsp::UpdaterAssembler* updater)
{
    // Only the camera's stream source streams to us: a datagram from
    // anywhere else never reaches an assembler, not even its block ids. A
    // datagram cut by the buffer is no whole packet.
    if (!FromStreamSource(sender)) {
        ++foreign_;
        if (counters_.foreign != nullptr) {
            ++*counters_.foreign;
        }
        return false;
    }
    if (cut) {
        return true;
    }
    if (assembler) {
        if (resend_.enabled && captureOn_ && Captured(datagram, size)) {
            return true;
        }
        assembler->Accept(datagram, size, nowUs, arrivedUs);
    } else {
        updater->Accept(datagram, size);
    }
    return true;
}

bool GvspReceiver::ReadRing(gvsp::FrameAssembler* assembler, gvsp::UpdaterAssembler* updater)
{
    const in_port_t port = htons(port_);
    const size_t blockSize = ring_.BlockSize();
    const size_t blocksPerTurn = std::max<size_t>(1, kRingBytesPerTurn / blockSize);
    size_t blocks = 0;
    for (; blocks < blocksPerTurn; ++blocks) {
        const uint8_t* block = ring_.ReadyBlock();
        if (block == nullptr) {
            break;
        }
        const uint64_t now = SteadyMicroseconds();
        // The kernel stamps each packet on the real-time clock; the
        // assembler's clock is the steady one.
        const uint64_t realNow = RealtimeMicroseconds();
        RingBlockReader reader(block, blockSize);
        RingPacket packet{};
        while (reader.Next(&packet)) {
            RingDatagram d{};
            // The kernel filter chose these already; the checks cost little
            // and the block is not trusted.
            if (ParseIpv4Udp(packet.data, packet.size, &d) && d.destinationPort == port) {
                // Not later than now, whatever the block says.
                const uint64_t age = realNow - std::min(realNow, packet.timeNs / 1000);
                const uint64_t arrived = now - std::min(now, age);
                // As the socket's packet buffers cut what exceeds them.
                Dispatch(d.data, d.size, d.sender, d.size > packetSize_, now, arrived, assembler,
                         updater);
            }
        }
        // Every packet of the block is placed (or dropped) by now.
        ring_.ReleaseBlock();
    }
    return blocks > 0;
}

void GvspReceiver::ReceiveLoop(gvsp::FrameAssembler* assembler, gvsp::UpdaterAssembler* updater)
{
    const size_t batch = kPacketBuffers;
    std::vector<mmsghdr> messages(batch);
    std::vector<iovec> vectors(batch);
    std::vector<sockaddr_in> senders(batch);
    uint32_t receivedSoFar = 0;
    for (size_t i = 0; i < batch; ++i) {
        vectors[i] = iovec{packetData_.data() + i * packetSize_, packetSize_};
        messages[i].msg_hdr = msghdr{};
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = &senders[i];
        messages[i].msg_hdr.msg_namelen = sizeof senders[i];
    }

    // Under load each turn is one recvmmsg (or, with the ring, the blocks
    // handed over); the wait (and the wake-up on stop) comes only when
    // nothing is left to read.
    const bool ring = ring_.IsOpen();
    bool idle = true;
    // Without the ring the socket is read every turn; with it, when the wait
    // finds something there, and now and then while blocks keep coming. Once
    // the stream itself comes through the socket too (datagrams that came in
    // fragments), it is read every turn, and before the ring: the ring hands
    // a block over only when it is full or a moment after its first packet,
    // so what waits on the socket is mostly older than what the block holds
    // (a trailer read before its frame's last packet would end the frame).
    bool readSocket = !ring;
    // What the socket holds arrived no earlier than the last read that
    // emptied it began (the datagrams carry no time of their own).
    uint64_t socketArrivals = 0;
    bool streamOnSocket = false;
    unsigned turnsWithoutSocket = 0;
    while (running_) {
        if (idle) {
            int waitMs = kIdleWaitMs;
            if (assembler) {
                const uint64_t deadline = assembler->NextDeadlineUs();
                const uint64_t now = SteadyMicroseconds();
                if (deadline != UINT64_MAX) {
                    const uint64_t left = deadline > now ? deadline - now : 0;
                    waitMs = static_cast<int>(std::min<uint64_t>(kIdleWaitMs, (left + 999) / 1000));
                }
            }
            epoll_event events[3];
            const int ready = epoll_wait(wait_, events, 3, waitMs);
            if (ready < 0 && errno != EINTR) {
                break;
            }
            bool woken = !running_;
            for (int i = 0; i < ready; ++i) {
                switch (events[i].data.u32) {
                case kWakeReady:
                    woken = true;
                    break;
                case kSocketReady:
                    readSocket = true;
                    break;
                case kRingReady:
                    if ((events[i].events & EPOLLERR) != 0) {
                        // The interface went down: the ring takes up again
                        // when it comes back, as the socket would.
                        ring_.ClearError();
                    }
                    break;
                default:
                    break;
                }
            }
            if (woken) {
                break;
            }
        }
        idle = true;
        if (readSocket) {
            const uint64_t reading = SteadyMicroseconds();
            const int got = recvmmsg(socket_.Fd(), messages.data(), static_cast<unsigned>(batch),
                                     MSG_DONTWAIT, nullptr);
            if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                break;  // the socket failed: nothing more arrives until the stream stops
            }
            idle = got <= 0;
            const uint64_t now = SteadyMicroseconds();
            for (int i = 0; i < got; ++i) {
                messages[i].msg_hdr.msg_namelen = sizeof senders[i];  // for the next turn
                streamOnSocket =
                    Dispatch(packetData_.data() + size_t(i) * packetSize_, messages[i].msg_len,
                             senders[i], (messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0, now,
                             socketArrivals, assembler, updater) ||
                    streamOnSocket;
            }
            if (got < static_cast<int>(batch)) {
                socketArrivals = reading;  // the socket was emptied after this
            }
            if (ring) {
                readSocket = got > 0 || streamOnSocket;  // until it is empty
                turnsWithoutSocket = 0;
            }
        }
        if (ring && ReadRing(assembler, updater)) {
            idle = false;
            readSocket = readSocket || ++turnsWithoutSocket >= kTurnsBetweenSocketReads;
        }
        if (assembler) {
            assembler->Expire(SteadyMicroseconds());
        }
        const gvsp::AssemblerStats& s = assembler ? assembler->Stats() : updater->Stats();
        if (counters_.resendReceived != nullptr && s.resendReceived != receivedSoFar) {
            *counters_.resendReceived += static_cast<uint32_t>(s.resendReceived - receivedSoFar);
            receivedSoFar = static_cast<uint32_t>(s.resendReceived);
        }
        LockGuard lock(statsMutex_);
        static_cast<gvsp::AssemblerStats&>(stats_) = s;
        stats_.foreign = foreign_;
    }
}

}  // namespace Quilvex2::gige
