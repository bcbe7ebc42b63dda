// The GigE Vision bus layer: plain functions on a camera record. Cameras are
// found by a broadcast on every IPv4 interface and controlled over one UDP
// socket each (GVCP for the bootstrap and IIDC register block, the maker's
// register protocol for everything else).
//
// Where the entry points live (internal helpers are in Quilvex2::gige):
//   gige_discovery.cpp  HAL_GigEGetCameras, HAL_GvcpDiscovery, HAL_GigEIsUpdaterDevice,
//                       HAL_GvcpForceIP*, HAL_InitializeComm
//   gige_camera.cpp     record life (HAL_GigEFreeCamera, HAL_DeinitializeComm), heartbeat
//                       and the loss of control it finds, HAL_GigEGetConfigInfo, packet
//                       sizes, the small queries and fixed answers, bus-event
//                       registration, the resend settings and counters
//   gvcp_client.cpp     HAL_Gvcp{Read,Write}{Register,RegisterBlock,Memory},
//                       HAL_GigE{Read,Write}{Quadlet,Block} and their routing,
//                       HAL_GigE{Get,Set}AsyncTimeoutRetries, HAL_GigEOpenControlSocket
//   gvsp_stream.cpp     HAL_GigE{Initialize,Cleanup,Start,Stop}Iso, HAL_GigEQueueBuffer,
//                       HAL_GigESetPacketCapture
//   gvsp_resend.cpp     HAL_GvcpPacketResend and the resend budget
//   gvsp_receiver.cpp   the stream socket, packet ring and thread (packet_ring.cpp maps
//                       and walks the ring); gvsp_frame_assembler.cpp and
//                       updater_stream.cpp assemble images; gvcp_packet.cpp and
//                       gvsp_packet.cpp are the socket-free codecs; udp_socket.cpp
//                       binds and receives for every socket of the layer
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/private.h"
#include "core/hal/hal_types.h"

namespace Quilvex2 {
struct QV2Version;
}

/// One GigE camera known to the layer; made by enumeration only, released
/// with HAL_GigEFreeCamera (defined in core/hal/gige/gige_camera.h).
struct GigECameraInfo_t;

/// One decoded DISCOVERY acknowledge: numbers in host order, texts as the
/// camera sent them (not terminated).
struct HALDiscoveryAck {
    // The GigE Vision protocol version the camera follows.
    uint16_t specVersionMajor;
    uint16_t specVersionMinor;
    uint32_t deviceMode;
    uint16_t macHigh;
    uint32_t macLow;
    uint32_t ipConfigOptions;
    uint32_t ipConfigCurrent;
    uint32_t currentIp;
    uint32_t currentSubnetMask;
    uint32_t defaultGateway;
    char manufacturerName[32];
    char modelName[32];
    char deviceVersion[32];
    char manufacturerInfo[48];
    char serialNumber[16];
    char userDefinedName[16];
};

/// Answers kept per discovery call.
constexpr uint32_t kHalDiscoveryCapacity = 256;

/// Packet-resend settings of one host interface.
struct PacketResendInfo {
    bool enabled = false;
    uint32_t maxResendPackets = 10;  // per request, and pending requests at a time
    uint32_t resendTimeoutMs = 100;
    uint32_t maxBlockLag = 2;
};

/// One stream packet kept by the packet-capture hook.
struct OriginalPacket {
    uint32_t blockId = 0;
    uint32_t packetId = 0;
    uint32_t payloadLength = 0;  // datagram length - 8
    std::shared_ptr<uint8_t[]> payload;
};

// Enumeration and bus events.
HALError HAL_GigEGetCameras(GigECameraInfo_t** cameras, uint64_t* count);
/// The bus has no resets of its own: a bus reset for the whole GigE bus
/// (both ids 0) is raised, on the camera's heartbeat thread, when a camera
/// leaves its heartbeat unanswered for longer than its heartbeat time-out.
/// A null callback registers nothing (the registration stays null).
HALError HAL_GigERegisterBusEvents(void** registration, HALBusEventCallback callback,
                                   void* context);
/// Once this returns the registration's callback is not running and never
/// runs again.
HALError HAL_GigEDeregisterBusEvents(void* registration);
/// The camera's IPv4 address in host order.
HALError HAL_GigEGetIPAddress(GigECameraInfo_t* camera, uint32_t* address);

// Discovery and IP configuration (all addresses and masks in host order).
/// DISCOVERY on every IPv4 interface; `count` in: capacity, out: answers.
HALError HAL_GvcpDiscovery(HALDiscoveryAck* answers, uint32_t* count);
bool HAL_GigEIsUpdaterDevice(const HALDiscoveryAck* answer);
/// FORCEIP on every IPv4 interface: 0 once a camera acknowledged it, 11 when
/// none did, 3 when the camera refused it.
HALError HAL_GvcpForceIP(uint16_t macHigh, uint32_t macLow, uint32_t ip, uint32_t mask,
                         uint32_t gateway);
/// Moves every camera outside its interface's subnet (or clashing) into it.
HALError HAL_GvcpForceAllIPAddresses();
/// The same for the first camera with this serial number.
HALError HAL_GvcpForceIPAddressBySerial(uint32_t serialNumber);

// Record life and queries.
HALError HAL_GigEFreeCamera(GigECameraInfo_t* camera);
HALError HAL_GigEEnableHeartbeat(GigECameraInfo_t* camera, bool on);
HALError HAL_GigEGetConfigInfo(GigECameraInfo_t* camera, uint32_t* commandRegisterBase,
                               uint32_t* vendorId, uint32_t* serialNumber,
                               uint32_t* unitSoftwareVersion, uint32_t* unitSubSoftwareVersion,
                               char* vendorName, char* modelName, uint32_t* vendorNameSize,
                               uint32_t* modelNameSize);
HALError HAL_GigEDiscoverPacketSize(GigECameraInfo_t* camera, uint32_t* packetSize);
bool HAL_GigEIsInUpdaterMode(GigECameraInfo_t* camera);
/// Whether the camera has dropped this host's control: its heartbeat went
/// unanswered for longer than its heartbeat time-out and has not been
/// answered since. Register and memory access then answer 4 (no device) at once.
bool HAL_GigEIsControlLost(GigECameraInfo_t* camera);
HALError HAL_GigEGetConnectionState(GigECameraInfo_t* camera, uint8_t* state);
HALError HAL_GigEGetLocalPort(GigECameraInfo_t* camera, uint32_t* port);
HALError HAL_GigEGetLocalIPAddress(GigECameraInfo_t* camera, uint32_t* address);
HALError HAL_GigESetReceiverMode(GigECameraInfo_t* camera, bool listenOnly);
/// The stream's multicast group (host order), joined when the stream starts
/// if it lies in 224.0.0.0/4 and left when it stops; other values join nothing.
HALError HAL_GigESetMulticastAddress(GigECameraInfo_t* camera, uint32_t address);
HALError HAL_GigEGetDriverType(GigECameraInfo_t* camera, uint32_t* code);
HALError HAL_GigECheckDriverCompatibility(GigECameraInfo_t* camera,
                                          const Quilvex2::QV2Version* libraryVersion,
                                          std::string* message);
HALError HAL_GigEGetHostLinkSpeed(GigECameraInfo_t* camera, uint32_t* code);
HALError HAL_GigEOpenEventChannel(GigECameraInfo_t* camera, void** channel);
HALError HAL_GigECloseEventChannel(GigECameraInfo_t* camera, void** channel);

// Camera events on an event channel. This layer opens no event channel, so
// each answers 20 (not supported) and touches none of its arguments.
/// Waits for the next event; `size` receives its length in bytes.
HALError HAL_GigEWaitForEvent(void* channel, uint64_t* size);
/// Reads the waiting event into `buffer` (`size` in: capacity, out: length).
HALError HAL_GigEReadEvent(void* channel, void* buffer, uint64_t* size, int32_t timeoutMs);
HALError HAL_GigEGetEventId(const void* buffer, uint64_t size, uint64_t* id);
HALError HAL_GigEGetEventData(const void* buffer, uint64_t size, uint64_t* data);
/// Drops the events read from the channel and not yet handled.
HALError HAL_GigEFlushEvents(void* channel);
/// Wakes a HAL_GigEWaitForEvent blocked on the channel.
HALError HAL_GigECancelEventWait(void* channel);

// Register access, routed to GVCP or the vendor protocol.
HALError HAL_GigEReadQuadlet(GigECameraInfo_t* camera, uint32_t addressLow, uint16_t addressHigh,
                             uint32_t* value);
HALError HAL_GigEWriteQuadlet(GigECameraInfo_t* camera, uint32_t addressLow, uint16_t addressHigh,
                              uint32_t value);
HALError HAL_GigEReadBlock(GigECameraInfo_t* camera, uint32_t addressLow, uint16_t addressHigh,
                           uint32_t* data, uint32_t count);
HALError HAL_GigEWriteBlock(GigECameraInfo_t* camera, uint32_t addressLow, uint16_t addressHigh,
                            const uint32_t* data, uint32_t count);
/// The configured wait for one acknowledge in microseconds, and the further
/// attempts after a time-out.
HALError HAL_GigEGetAsyncTimeoutRetries(GigECameraInfo_t* camera, uint32_t* timeoutUs,
                                        uint32_t* retries);
HALError HAL_GigESetAsyncTimeoutRetries(GigECameraInfo_t* camera, uint32_t timeoutUs,
                                        uint32_t retries);

// GVCP register and memory access.
HALError HAL_GvcpReadRegister(GigECameraInfo_t* camera, uint32_t address, uint32_t* value);
HALError HAL_GvcpWriteRegister(GigECameraInfo_t* camera, uint32_t address, const uint32_t* value);
HALError HAL_GvcpReadRegisterBlock(GigECameraInfo_t* camera, uint32_t address, uint32_t* values,
                                   uint32_t count);
HALError HAL_GvcpWriteRegisterBlock(GigECameraInfo_t* camera, uint32_t address,
                                    const uint32_t* values, uint32_t count);
HALError HAL_GvcpReadMemory(GigECameraInfo_t* camera, uint32_t address, uint8_t* data,
                            uint32_t quadletCount);
HALError HAL_GvcpWriteMemory(GigECameraInfo_t* camera, uint32_t address, const uint8_t* data,
                             uint32_t quadletCount);

// Streaming.
HALError HAL_GigEInitializeIso(GigECameraInfo_t* camera, const HALIsoSettings* settings);
HALError HAL_GigECleanupIso(GigECameraInfo_t* camera, HALIsoSettings settings);
HALError HAL_GigEStartIso(GigECameraInfo_t* camera, HALBufferArray* buffers,
                          HALBufferCallback callback, void* userData);
HALError HAL_GigEStopIso(GigECameraInfo_t* camera);
HALError HAL_GigEQueueBuffer(GigECameraInfo_t* camera, HALBuffer* buffer);
HALError HAL_GigESetPacketCapture(GigECameraInfo_t* camera,
                                  std::shared_ptr<std::vector<OriginalPacket>> packets,
                                  const std::vector<uint32_t>* packetIds);

// Packet resend.
HALError HAL_GigEGetPacketResendInfo(GigECameraInfo_t* camera, PacketResendInfo* info);
HALError HAL_GigESetPacketResendInfo(GigECameraInfo_t* camera, const PacketResendInfo* info);
HALError HAL_GigEGetPacketResendRequestedCount(GigECameraInfo_t* camera, uint32_t* count);
HALError HAL_GigEGetPacketResendReceivedCount(GigECameraInfo_t* camera, uint32_t* count);
HALError HAL_GigEResetPacketResendRequestedCount(GigECameraInfo_t* camera);
HALError HAL_GigEResetPacketResendReceivedCount(GigECameraInfo_t* camera);
