// One GigE stream: the receive socket, its packet buffers, the driver-buffer
// queue and the stream thread, which receives datagrams in batches and feeds
// them to the GVSP assembler (or, for a camera without a control channel, to
// the updater-mode assembler). The assembler and every buffer it holds are
// owned by the stream thread alone, so no buffer is ever delivered by one
// thread while another still writes into it.
//
// Locks: queueMutex_, statsMutex_ and captureMutex_ are each taken alone,
// never one inside another, and none is held while a buffer is delivered.
// The camera record's receiverMutex is taken before captureMutex_ (the
// capture settings are handed over under it).
//
// Where the process may open a packet socket, the camera's datagrams come
// through a packet ring on the interface they arrive on instead, and the
// socket, still bound (the port stays taken and no datagram is refused with
// an ICMP error), filters itself down to what the ring does not take. Both
// paths feed the same assemblers through the same source check.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include <netinet/in.h>

#include "core/common/mutex.h"
#include "core/common/private.h"
#include "core/common/thread_annotations.h"
#include "core/hal/gige/gige_layer.h"
#include "core/hal/gige/gvsp_frame_assembler.h"
#include "core/hal/gige/packet_ring.h"
#include "core/hal/gige/udp_socket.h"

namespace Quilvex2::gige {

namespace gvsp {
class UpdaterAssembler;
}

class GvspReceiver : public gvsp::AssemblerSink {
public:
    /// Opens and binds the receive socket (kFirstStreamPort or the next free one)
    /// and allocates the packet buffers. `packetSize` counts the IP and UDP
    /// headers; `cameraIp` (network order) is the stream source's address and
    /// `hostIp` (network order) the address of the interface it is reached
    /// through.
    static HALError Create(uint32_t imageSize, uint32_t packetSize, bool gvsp, in_addr_t cameraIp,
                           in_addr_t hostIp, std::unique_ptr<GvspReceiver>* receiver);
    ~GvspReceiver() override;
    GvspReceiver(const GvspReceiver&) = delete;
    GvspReceiver& operator=(const GvspReceiver&) = delete;

    uint16_t Port() const { return port_; }
    int Socket() const { return socket_.Fd(); }
    uint32_t PacketsPerImage() const { return packetsPerImage_; }
    uint32_t PacketSize() const { return packetSize_; }
    uint32_t ImageSize() const { return imageSize_; }
    /// Started and not stopped since.
    bool Running() const { return running_; }
    /// The running stream comes through a packet ring (not the socket alone).
    bool OnPacketRing() const { return onRing_; }
    /// Buffers waiting for the next images now.
    size_t QueuedBuffers() QV2_EXCLUDES(queueMutex_);

    /// Queues every buffer of the array and starts the stream thread. The
    /// resend settings apply to a GVSP stream; `sendResend` asks the camera.
    /// `sourcePort` is the UDP port the camera reports it streams from, 0
    /// when it reports none. The layer setting `streamReceive` says whether
    /// the stream may, or must, come through a packet ring.
    using ResendFunction = HALError (*)(void* context, uint16_t blockId, uint32_t first,
                                        uint32_t last);
    struct Counters {
        std::atomic<uint32_t>* resendRequested;  // packets asked for again
        std::atomic<uint32_t>* resendReceived;   // resent packets that filled a gap
        std::atomic<uint64_t>* foreign;          // datagrams not from the stream source
    };
    HALError Start(HALBufferArray* buffers, HALBufferCallback callback, void* userData,
                   const PacketResendInfo& resend, ResendFunction sendResend, void* resendContext,
                   Counters counters, uint16_t sourcePort) QV2_EXCLUDES(queueMutex_, statsMutex_);
    /// Ends the stream thread (woken at once), forgets every buffer and
    /// leaves the multicast group joined; idempotent.
    void Stop() QV2_EXCLUDES(queueMutex_);
    /// Joins the multicast group `group` (network order) on the host
    /// interface whose address is `interfaceIp` (network order), so that a
    /// stream the camera sends to that group reaches the socket.
    HALError JoinGroup(in_addr_t group, in_addr_t interfaceIp);
    /// Gives a delivered buffer back; one queued or held already stays where it is.
    HALError Queue(HALBuffer* buffer) QV2_EXCLUDES(queueMutex_);
    void SetCapture(std::shared_ptr<std::vector<OriginalPacket>> packets,
                    const std::vector<uint32_t>* packetIds) QV2_EXCLUDES(captureMutex_);

    /// The one sender whose datagrams make up the stream: the camera's
    /// address and the UDP port it streams from (both network order).
    /// Every datagram from elsewhere is dropped before it reaches an
    /// assembler, and counted. The port is the one the camera reported at
    /// the start; when it reported none, 0 until the stream's first datagram
    /// from the camera's address names it, and kept until the stream stops.
    struct StreamSource {
        in_addr_t address = 0;
        in_port_t port = 0;
    };
    StreamSource Source() const { return {cameraIp_, sourcePort_.load()}; }
    /// The assembler's figures and the datagrams dropped as not from the
    /// stream source, copied by the stream thread after each batch.
    struct StreamStats : gvsp::AssemblerStats {
        uint64_t foreign = 0;
    };
    StreamStats Stats() QV2_EXCLUDES(statsMutex_);
    /// Processor time the stream thread has used so far (0 when not running).
    uint64_t ThreadCpuMicroseconds();

    // AssemblerSink, called on the stream thread only.
    HALBuffer* TakeBuffer() override QV2_EXCLUDES(queueMutex_);
    void Deliver(HALBuffer* buffer, HALError status) override QV2_EXCLUDES(queueMutex_);
    bool SendResend(uint16_t blockId, uint32_t first, uint32_t last) override;
    uint64_t NowUs() override;

private:
    GvspReceiver() = default;
    void Run();
    void LeaveGroup();
    void GigEGrabLoop();
    void HAL_GigEUpdaterStreamLoop();
    void ReceiveLoop(gvsp::FrameAssembler* assembler, gvsp::UpdaterAssembler* updater)
        QV2_EXCLUDES(statsMutex_);
    // The ring's blocks handed over by now (a few megabytes at most, so that time-outs
    // are not held up); false when none was.
    bool ReadRing(gvsp::FrameAssembler* assembler, gvsp::UpdaterAssembler* updater);
    // One datagram from `sender`, from the socket or the ring, read at
    // `nowUs`, having arrived no earlier than `arrivedUs`; `cut` when it did
    // not fit a packet buffer. False when it was not the stream's.
    bool Dispatch(const uint8_t* datagram, size_t size, const sockaddr_in& sender, bool cut,
                  uint64_t nowUs, uint64_t arrivedUs, gvsp::FrameAssembler* assembler,
                  gvsp::UpdaterAssembler* updater);
    bool Captured(const uint8_t* datagram, size_t size) QV2_EXCLUDES(captureMutex_);
    // On the stream thread: whether a datagram from `sender` is the stream's.
    bool FromStreamSource(const sockaddr_in& sender);
    // Opens the ring for a stream from `sourcePort` (network order, 0 when
    // not known) and narrows the socket to what the ring leaves; false, with
    // nothing changed, when no ring can be had.
    bool OpenRing(in_port_t sourcePort);
    void CloseRing();

    enum class Owner : uint8_t { Engine, Queued, Held };

    UdpSocket socket_;
    int wake_ = -1;  // eventfd that ends the stream thread's wait at once
    // The stream thread's wait: the socket, wake_ and, while open, the ring
    // (one set kept by the kernel, rather than three descriptors looked at
    // again on every wait).
    int wait_ = -1;
    uint16_t port_ = 0;
    uint32_t imageSize_ = 0;
    uint32_t packetSize_ = 0;
    uint32_t packetsPerImage_ = 0;
    bool gvsp_ = true;
    in_addr_t cameraIp_ = 0;
    in_addr_t hostIp_ = 0;
    // Opened by Start and closed by Stop, read by the stream thread between.
    PacketRing ring_;
    std::atomic<bool> onRing_{false};
    // The stream source's port (network order), 0 while not known; written
    // by Start and then only by the stream thread.
    std::atomic<in_port_t> sourcePort_{0};
    uint64_t foreign_ = 0;             // stream thread only
    ip_mreqn membership_{};            // the group joined; imr_multiaddr 0 when none
    std::vector<uint8_t> packetData_;  // kPacketBuffers x packetSize_

    std::atomic<bool> running_{false};
    std::thread thread_;
    HALBufferCallback callback_ = nullptr;
    void* userData_ = nullptr;
    PacketResendInfo resend_{};
    ResendFunction sendResend_ = nullptr;
    void* resendContext_ = nullptr;
    Counters counters_{};
    Mutex statsMutex_;
    StreamStats stats_ QV2_GUARDED_BY(statsMutex_);

    // The stream's buffers, which of them are free for the next image, and
    // who has each.
    Mutex queueMutex_;
    HALBufferArray array_ QV2_GUARDED_BY(queueMutex_){};
    std::deque<HALBuffer*> queued_ QV2_GUARDED_BY(queueMutex_);
    std::vector<Owner> owner_ QV2_GUARDED_BY(queueMutex_);

    // The capture settings, replaced while the stream runs; captureOn_ lets
    // the stream thread skip the lock while capture is off.
    Mutex captureMutex_;
    std::atomic<bool> captureOn_{false};
    std::shared_ptr<std::vector<OriginalPacket>> capturedPackets_ QV2_GUARDED_BY(captureMutex_);
    std::shared_ptr<std::vector<uint32_t>> captureIds_ QV2_GUARDED_BY(captureMutex_);
};

}  // namespace Quilvex2::gige
