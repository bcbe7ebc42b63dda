// A simulated GigE Vision camera: serves one SimCamera over real UDP, GVCP on
// its control port (DISCOVERY, FORCEIP, READREG, WRITEREG, READMEM, WRITEMEM)
// and the maker's register protocol, with the GigE bootstrap registers as a
// second register space (address high 0). Replies are encoded here, byte by
// byte, independently of the client's packet code.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <netinet/in.h>

#include "core/hal/gige/gige_ports.h"
#include "tests/sim/sim_camera.h"

namespace Quilvex2::sim {

/// Bootstrap register addresses (space 0).
namespace bootstrap {
constexpr uint32_t kVersion = 0x0000;
constexpr uint32_t kDeviceMode = 0x0004;
constexpr uint32_t kMacHigh = 0x0008;
constexpr uint32_t kMacLow = 0x000C;
constexpr uint32_t kCurrentIp = 0x0024;
constexpr uint32_t kCurrentMask = 0x0034;
constexpr uint32_t kCurrentGateway = 0x0044;
constexpr uint32_t kHeartbeatTimeout = 0x0938;
constexpr uint32_t kCcp = 0x0A00;
constexpr uint32_t kScp0 = 0x0D00;
constexpr uint32_t kScps0 = 0x0D04;
constexpr uint32_t kScda0 = 0x0D18;
constexpr uint32_t kStreamChannelCount = 0x0904;
constexpr uint32_t kGvspCapability = 0x092C;
constexpr uint32_t kGvcpCapability = 0x0934;
constexpr uint32_t kGvcpConfiguration = 0x0954;
constexpr uint32_t kScpd0 = 0x0D08;
constexpr uint32_t kScsp0 = 0x0D1C;
/// Stream channel n's registers: channel 0's plus n times this.
constexpr uint32_t kStreamChannelStride = 0x40;
/// GVCP capability bits: heartbeat can be disabled; packet resend.
constexpr uint32_t kHeartbeatDisableCapability = 0x20000000;
constexpr uint32_t kPacketResendCapability = 0x4;
}  // namespace bootstrap

/// Camera registers of a GigE camera (command-register offsets): the limits
/// of the packet delay and the binning factors less one (horizontal in bits
/// 31-16, vertical in 15-0).
constexpr uint32_t kPacketDelayMinimumRegister = 0x4040;
constexpr uint32_t kPacketDelayMaximumRegister = 0x4044;
constexpr uint32_t kBinningRegister = 0x4210;
/// The GigE camera's second memory-channel register, beside the IIDC one at
/// 0x618: the updater writes its guard value to both to clear the channels.
constexpr uint32_t kGigEMemoryChannelRegister = 0x1F3C;

struct GigEIdentity {
    // The first three octets are the maker's OUI.
    uint16_t macHigh = Settings::kVendorOui >> 8;
    uint32_t macLow = (Settings::kVendorOui & 0xFF) << 24 | 0x000001;
    uint32_t ip = 0x7F000002;  // host order
    uint32_t mask = 0xFF000000;
    uint32_t gateway = 0;
    std::string manufacturerName = "Sim Vendor";
    std::string modelName = "Sim GigE Camera";
    std::string deviceVersion = "1.0";
    std::string manufacturerInfo = "";
    std::string serialNumber = "12345";
    std::string userDefinedName = "";
};

struct GigEServeOptions {
    /// Control port; 0 takes a free one (no broadcast socket then).
    uint16_t port = gige::kGvcpPort;
    /// Device the broadcast socket listens on (empty: any).
    std::string device = "lo";
    /// A network namespace (e.g. "/proc/<pid>/ns/net") to create the sockets
    /// in; empty for the caller's own.
    std::string netns;
    /// Stream channels the camera has (only channel 0 streams); each has its
    /// registers, and SCSPx reads the stream socket's port on channel 0.
    uint32_t streamChannels = 1;
    /// The GVCP capability register.
    uint32_t gvcpCapability =
        bootstrap::kHeartbeatDisableCapability | bootstrap::kPacketResendCapability;
    /// The GVSP capability register (bit 31: SCSPx exist).
    uint32_t gvspCapability = 0x80000000;
    /// The packet-delay limit registers, when the camera has them.
    bool packetDelayLimits = true;
    uint32_t packetDelayMinimum = 10;
    uint32_t packetDelayMaximum = 8000;
};

/// One GVCP command as the camera saw it.
struct GvcpLogEntry {
    std::chrono::steady_clock::time_point time;
    uint16_t command;
    uint16_t id;
    uint32_t firstAddress;  // READREG/WRITEREG/READMEM/WRITEMEM; 0 otherwise
    uint32_t count;         // registers or bytes; PACKETRESEND: packets asked for
    uint16_t blockId = 0;   // PACKETRESEND only
};

/// How one frame goes out on the stream channel.
struct GvspFrameScript {
    /// Packet ids in send order (0 leader, 1..N payload, N + 1 trailer); an id
    /// may repeat (duplicated) or be left out (lost). Empty: all, in order.
    std::vector<uint32_t> order;
    bool loseBlock = false;             // nothing goes out; the block id is used up
    std::vector<uint32_t> neverResend;  // ids the camera refuses to send again
    uint32_t packetGapUs = 0;           // pause after each packet
};

/// What the camera does to its next command replies (each used once).
enum class GigEFault {
    Silence,      // no reply at all
    Pending,      // PENDING_ACK(pendingMs), then the reply after delayMs
    Delay,        // the reply after delayMs (the next command is served after it)
    StaleAck,     // an acknowledge with the previous id before the reply
    ForeignAck,   // a wrong acknowledge with the right id from another port first
    ErrorStatus,  // the reply with status `status`
    Truncate,     // the reply cut to `size` bytes
    FewerValues,  // a READREG reply carrying one value fewer (length consistent)
};

struct GigEFaultPlan {
    GigEFault fault;
    uint16_t pendingMs = 0;
    uint32_t delayMs = 0;
    uint16_t status = 0x8001;
    uint32_t size = 4;
    uint32_t repeat = 1;  // Pending: PENDING_ACKs before the reply
};

class SimGigECamera {
public:
    SimGigECamera(SimCamera& camera, GigEIdentity identity, GigEServeOptions options = {});
    ~SimGigECamera();
    SimGigECamera(const SimGigECamera&) = delete;
    SimGigECamera& operator=(const SimGigECamera&) = delete;

    uint16_t Port() const { return port_; }
    /// Address the camera reports (changed by FORCEIP), host order.
    uint32_t CurrentIp() const;

    /// Applies to the next GVCP register or memory command, in order.
    void QueueFault(const GigEFaultPlan& fault);
    /// Every command goes unanswered while set.
    void SetSilent(bool silent);
    /// Gone from the network while set, as a camera that loses its power or
    /// its cable: nothing is answered, discovery included, and no stream
    /// packet goes out.
    void SetVanished(bool vanished);
    /// Drops off the network for `away` (for good when it is the maximum), as
    /// a camera that restarts: nothing is answered, discovery included, and
    /// nothing streams. It comes back at `comeBackAt` (host order) when
    /// given: at an address other than its own it answers only DISCOVERY and
    /// FORCEIP, until a FORCEIP gives it its own address back. Takes only
    /// this camera's lock, so the camera's own register hooks may call it.
    void DropOff(std::chrono::milliseconds away, std::optional<uint32_t> comeBackAt = {});
    /// True while dropped off.
    bool Away() const;
    /// A junk datagram goes before every DISCOVERY answer while set.
    void SetStrayBeforeDiscovery(bool stray);
    /// FORCEIP: answered with this status (0 accepts), or not at all.
    void SetForceIpAnswer(bool answer, uint16_t status = 0);

    std::vector<GvcpLogEntry> Log() const;
    void ClearLog();

    // The stream channel: GVSP from the frame source to SCDA0:SCP0, packets
    // of SCPS0's size (IP and UDP headers included).
    /// Sends the next frame; returns its block id (0 when the channel is
    /// closed or no frame comes).
    uint16_t SendGvspFrame(const GvspFrameScript& script = {});
    /// Takes the next frame and its block id without sending anything, so that
    /// whole blocks can be reordered, interleaved or delayed with
    /// SendGvspPackets; 0 when no frame comes.
    uint16_t PrepareGvspFrame();
    /// Sends packets of frames taken before: {block id, packet id} in order.
    void SendGvspPackets(const std::vector<std::pair<uint16_t, uint32_t>>& packets);
    /// Payload packets of one frame at the current packet size.
    uint32_t PacketsPerFrame() const;
    /// Block ids run 1 .. 65535 and wrap to 1.
    void SetNextBlockId(uint16_t id);
    /// Loses this share of first sends at random (resends are not lost).
    void SetRandomLoss(double share, uint32_t seed = 1);
    /// PACKETRESEND is answered (packets sent again, status 0x0100) or ignored.
    void SetResendAnswer(bool answer, uint32_t delayMs = 0);
    /// Streams the first frame again and again (benchmarks: the sender then
    /// spends no time drawing test images).
    void SetRepeatFrame(bool repeat);
    /// Sends raw bytes from the stream socket to the stream destination.
    void SendStreamDatagram(const std::vector<uint8_t>& datagram);
    /// Streams by itself, as a camera does, while its ISO_EN bit is set and
    /// the stream channel has a destination: `framesPerSecond` frames a
    /// second, back to back when 0; a negative rate stops (the default).
    /// Loss and resend settings apply as to SendGvspFrame.
    void SetFreeRunning(double framesPerSecond);

private:
    void Serve();
    void Handle(int socket, const uint8_t* data, size_t size, const sockaddr_in& from);
    void HandleGvcp(const uint8_t* data, size_t size, const sockaddr_in& from);
    void HandleVendor(const uint8_t* data, size_t size, const sockaddr_in& from);
    void SendTo(int socket, const std::vector<uint8_t>& packet, const sockaddr_in& to);
    void SendTestPacket(uint32_t scps);
    bool NextFault(GigEFaultPlan* fault);
    // Under mutex_: off the network (vanished or dropped off).
    bool GoneLocked() const;
    void FreeRun();
    void HandleResend(const uint8_t* payload, uint32_t length, const GvcpLogEntry& entry);
    struct SentFrame {
        uint16_t blockId;
        std::shared_ptr<const std::vector<uint8_t>> image;
        uint32_t packetSize;
        std::vector<uint32_t> neverResend;
        sockaddr_in destination;  // SCDA0:SCP0 when the frame was taken
    };
    void SendGvspPacket(const SentFrame& frame, uint32_t packetId, uint16_t status,
                        std::vector<uint8_t>* scratch);
    sockaddr_in StreamDestination() const;
    // Takes the next frame and stores it for resends; false when none comes.
    bool TakeFrame(const std::vector<uint32_t>& neverResend, SentFrame* frame);

    SimCamera& camera_;
    GigEIdentity identity_;
    int unicast_ = -1;
    int broadcast_ = -1;
    int foreign_ = -1;
    int stream_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread server_;
    // Guards everything below.
    mutable std::mutex mutex_;
    std::deque<GigEFaultPlan> faults_;
    bool silent_ = false;
    bool vanished_ = false;
    // DropOff: away until then; the address it comes back at; whether it
    // sits at an address other than its own.
    std::chrono::steady_clock::time_point awayUntil_{};
    std::optional<uint32_t> comeBackAt_;
    bool elsewhere_ = false;
    bool strayBeforeDiscovery_ = false;
    bool forceIpAnswer_ = true;
    uint16_t forceIpStatus_ = 0;
    std::vector<GvcpLogEntry> log_;
    uint16_t nextBlockId_ = 1;
    double lossShare_ = 0;
    std::mt19937 random_;
    bool resendAnswer_ = true;
    uint32_t resendDelayMs_ = 0;
    std::deque<SentFrame> sentFrames_;  // the latest frames, for resends
    bool repeatFrame_ = false;
    std::shared_ptr<const std::vector<uint8_t>> repeated_;

    // The free-running sender.
    std::mutex freeRunMutex_;
    std::condition_variable freeRunWake_;
    double freeRunRate_ = -1;  // guarded by freeRunMutex_
    std::thread freeRunner_;   // started by the first SetFreeRunning
};

}  // namespace Quilvex2::sim
