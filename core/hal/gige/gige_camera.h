// The GigE camera record and the layer's internal helpers: the control
// channel's receive loop, the layer settings tests shorten, and the set-up
// of one camera's control channel that enumeration uses.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <netinet/in.h>

#include "core/common/mutex.h"
#include "core/common/private.h"
#include "core/hal/gige/gige_layer.h"
#include "core/hal/gige/gige_ports.h"
#include "core/hal/gige/udp_socket.h"
#include "core/iidc/iidc_registers.h"

struct ifaddrs;

namespace Quilvex2::iidc {
class ConfigRomWalker;
}
namespace Quilvex2::gige {
class GvspReceiver;
}

/// Stream part of a record. The stream receiver keeps its sockets, packet
/// buffers and threads here; packet-size discovery borrows the socket slot.
struct IsoPrivateGigEInfo {
    Quilvex2::gige::UdpSocket testSocket;
    // Guards receiver (made by InitializeIso, ended by StopIso) and the
    // capture settings; buffer give-back reads the receiver concurrently.
    // Taken before the receiver's own capture lock.
    Quilvex2::Mutex receiverMutex;
    std::shared_ptr<Quilvex2::gige::GvspReceiver> receiver QV2_GUARDED_BY(receiverMutex);
    std::shared_ptr<std::vector<OriginalPacket>> capturedPackets QV2_GUARDED_BY(receiverMutex);
    std::vector<uint32_t> captureIds QV2_GUARDED_BY(receiverMutex);
    // Packets asked for again, and packets that came back; read without a lock.
    std::atomic<uint32_t> resendRequested{0};
    std::atomic<uint32_t> resendReceived{0};
    // Datagrams of the running (or last) stream that came from somewhere
    // other than the camera's stream source, dropped; read without a lock.
    std::atomic<uint64_t> foreignPackets{0};
};

/// The control channel's time-out a record starts with, in microseconds.
constexpr uint32_t kGigEDefaultAsyncTimeoutUs = 250000;

struct GigECameraInfo_t {
    GigECameraInfo_t() = default;
    GigECameraInfo_t(const GigECameraInfo_t&) = delete;
    GigECameraInfo_t& operator=(const GigECameraInfo_t&) = delete;

    // Lock order. registerMutex is held across a whole register operation,
    // and each command of it takes requestIdMutex for its id. heartbeatMutex
    // is taken with no other lock of the record held, and none is taken
    // under it: the heartbeat thread lets it go for its read.
    //   registerMutex -> requestIdMutex

    int controlSocket = -1;
    // Held for the whole of every register, block and memory operation; guards
    // the control socket's traffic, senderAddress, asyncRetries and asyncTimeoutUs.
    Quilvex2::Mutex registerMutex;
    sockaddr_in cameraAddress{};
    sockaddr_in hostAddress{};  // port field 0
    sockaddr_in senderAddress QV2_GUARDED_BY(registerMutex){};
    IsoPrivateGigEInfo stream;
    bool controlReady = false;
    bool receiverMode = false;
    // The stream's multicast group (host order); a stream started while it
    // lies in 224.0.0.0/4 joins it, any other value joins nothing.
    uint32_t multicastAddress = 0;
    bool updaterMode = false;
    uint16_t requestId QV2_GUARDED_BY(requestIdMutex) = 0;
    Quilvex2::Mutex requestIdMutex QV2_ACQUIRED_AFTER(registerMutex);  // guards requestId
    // Set while the heartbeat thread should run; written under heartbeatMutex.
    std::atomic<bool> heartbeatOn{false};
    // Set by the heartbeat thread once the camera has left its heartbeat
    // unanswered for longer than its heartbeat time-out (it has dropped this
    // host's control), cleared when it answers again. While set, register and
    // memory access answer 4 (no device) at once instead of waiting out a
    // time-out and its retries for every register.
    std::atomic<bool> controlLost{false};
    // When the camera last acknowledged a GVCP command: any command keeps its
    // control as the heartbeat does.
    std::atomic<std::chrono::steady_clock::time_point> lastAnswer{};
    std::thread heartbeatThread QV2_GUARDED_BY(heartbeatMutex);
    // Guards starting and stopping heartbeatThread, and wakes its sleep.
    Quilvex2::Mutex heartbeatMutex;
    std::condition_variable heartbeatWake;
    int32_t asyncRetries QV2_GUARDED_BY(registerMutex) = 3;
    uint32_t asyncTimeoutUs QV2_GUARDED_BY(registerMutex) = kGigEDefaultAsyncTimeoutUs;
};

// The entry points below keep the names the rest of the SDK knows them by;
// the layer's own helpers follow in Quilvex2::gige.

/// Next request id of a record: 1 .. 0xFFFF, never 0.
uint16_t HAL_GvcpNextRequestId(GigECameraInfo_t* camera);

/// A UDP socket bound to `host` at the first free port from its port field
/// (kVendorProtocolPort when 0) upward, with the receive time-out and
/// broadcasting on; -1 on failure.
int HAL_GigEOpenControlSocket(sockaddr_in host, uint32_t timeoutUs);

/// Stops the heartbeat and closes the control socket.
HALError HAL_DeinitializeComm(GigECameraInfo_t* camera);
/// The stream packet size from SCPS0 (8004 when it holds no usable size).
HALError HAL_GigEGetPacketSize(GigECameraInfo_t* camera, uint32_t* size);
/// Header and payload of one command.
HALError HAL_GvcpBuildHeader(std::vector<uint8_t>* packet, uint16_t command, uint8_t flags,
                             uint16_t requestId, const uint8_t* payload, size_t length);

/// DISCOVERY on one interface (`count` in: free slots, out: answers kept).
HALError HAL_GvcpDiscoveryOnInterface(const ifaddrs* entry, HALDiscoveryAck* answers,
                                      uint32_t* count);
/// FORCEIP on one interface: 0 on a good acknowledge, 11 without one, 3 on
/// a refusal or a socket failure.
HALError HAL_GvcpForceIPOnInterface(const ifaddrs* entry, uint16_t macHigh, uint32_t macLow,
                                    uint32_t ip, uint32_t mask, uint32_t gateway);
/// Enumeration: one record per camera of every interface (`count` in:
/// capacity, out: cameras).
HALError HAL_InitializeComm(GigECameraInfo_t** cameras, uint64_t* count);

namespace Quilvex2::gige {

/// How a stream started from now on receives: through a packet ring where
/// the process may open one and else through its socket, or through the one
/// path named (a ring that cannot be had then fails the start).
enum class StreamReceive { Automatic, UdpSocket, PacketRing };

/// Waits of the layer that tests may shorten, and the stream path they may
/// force; production keeps the defaults.
struct GigELayerSettings {
    uint32_t discoveryTimeoutUs = 200000;   // silence that ends a discovery receiver
    uint32_t forceIpTimeoutUs = 200000;     // wait for a FORCEIP acknowledge
    uint32_t testPacketTimeoutUs = 200000;  // wait for one packet-size test packet
    StreamReceive streamReceive = StreamReceive::Automatic;
};
GigELayerSettings HAL_GigEGetLayerSettings();
void HAL_GigESetLayerSettings(const GigELayerSettings& settings);

/// A PENDING_ACK extends the wait by its time to completion, but never by
/// less than the usual wait nor this, and at most kGvcpMaxPendingAcks times
/// per command.
constexpr uint32_t kGvcpMinPendingWaitUs = 1000;
constexpr uint32_t kGvcpMaxPendingAcks = 16;

constexpr uint32_t kHeartbeatTimeoutRegister = 0x0938;
/// The heartbeat time-out a GigE Vision camera starts with, in milliseconds:
/// the one that counts until the camera's own has been read.
constexpr uint32_t kDefaultHeartbeatTimeoutMs = 3000;
constexpr uint32_t kCcpRegister = 0x0A00;
constexpr uint32_t kScp0Register = 0x0D00;
constexpr uint32_t kScps0Register = 0x0D04;
constexpr uint32_t kScda0Register = 0x0D18;
/// Stream channel 0's source port on the camera (bits 0-15), present when
/// the GVSP capability register has kSourcePortCapability set.
constexpr uint32_t kScsp0Register = 0x0D1C;
constexpr uint32_t kGvspCapabilityRegister = 0x092C;
constexpr uint32_t kSourcePortCapability = 0x80000000;

/// Sends the command to `destination` (header built with `flags` and `id`).
HALError GvcpSend(int socket, const sockaddr_in& destination, uint16_t command, uint8_t flags,
                  uint16_t id, const uint8_t* payload, size_t length);

/// As ReceiveBefore, as a layer result: 0, 11 (nothing before the deadline)
/// or 3 (the receive failed).
HALError ReceiveReply(int socket, uint8_t* buffer, size_t capacity, size_t* size,
                      sockaddr_in* sender, std::chrono::steady_clock::time_point deadline);

/// An IPv4 socket address from a host-order address and port.
sockaddr_in Ipv4Endpoint(uint32_t ip, uint16_t port);

/// A vendor register read request for `length` bytes, sent to `destination`.
HALError VendorSendRead(int socket, const sockaddr_in& destination, uint16_t addressHigh,
                        uint32_t addressLow, uint16_t length);

/// A record for the camera answering at `camera` through the interface
/// address `host`, with its own control socket; not yet checked over GVCP.
GigECameraInfo_t* GigECreateCamera(const sockaddr_in& host, const sockaddr_in& camera);

/// The control-channel check of enumeration: reads CCP; on success the
/// control channel is ready and the heartbeat runs. An updater-mode camera
/// that does not answer GVCP is kept with broadcasting off. False: the
/// record is no camera to keep.
bool GigESetUpControlChannel(GigECameraInfo_t* camera);

/// The heartbeat: one read of the heartbeat time-out register, also while
/// control is lost (the read tells when the camera is back); one attempt
/// instead of the retries when `once`.
HALError GvcpReadHeartbeat(GigECameraInfo_t* camera, uint32_t* value, bool once);

/// Tells every registration of HAL_GigERegisterBusEvents of a change on the
/// GigE bus (a bus reset for the whole bus), on the caller's thread.
void GigERaiseBusEvent();

/// Stops the heartbeat thread (woken at once) and waits for it to end.
void GigEStopHeartbeat(GigECameraInfo_t* camera);
void GigEStartHeartbeat(GigECameraInfo_t* camera);

/// The fix-up of answer `i` of one interface (host address and mask in host
/// order; `d` the interface's host counter, carried from answer to answer):
/// true with the new `address` when the camera lies outside the subnet or
/// clashes with the host or another answer; false when it stays, or when no
/// host number of the subnet is free.
bool GigEFixUpAddress(uint32_t hostIp, uint32_t mask, const HALDiscoveryAck* answers,
                      uint32_t count, uint32_t i, uint32_t* d, uint32_t* address);

/// Resend settings of a host interface (IPv4 address in host order).
void GigEResetResendSettings(uint32_t hostIp);

/// The configuration-ROM walk of HAL_GigEGetConfigInfo over `rom`, the
/// arguments checked already: the same outputs and results.
HALError ConfigInfoFromRom(iidc::ConfigRomWalker& rom, uint32_t* commandRegisterBase,
                           uint32_t* vendorId, uint32_t* serialNumber,
                           uint32_t* unitSoftwareVersion, uint32_t* unitSubSoftwareVersion,
                           char* vendorName, char* modelName, uint32_t* vendorNameSize,
                           uint32_t* modelNameSize);

}  // namespace Quilvex2::gige
