// The GigE Vision bus layer: plain functions on a camera record. Until the
// control channel and the stream receiver are built, the layer finds no
// cameras, so no record exists and every operation on one answers 4.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/hal/hal_types.h"

namespace Quilvex2 {
struct QV2Version;
}

/// One GigE camera known to the layer; made by enumeration only.
struct GigECameraInfo_t;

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
HALError HAL_GigERegisterBusEvents(void** registration, HALBusEventCallback callback,
                                   void* context);
HALError HAL_GigEDeregisterBusEvents(void* registration);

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
HALError HAL_GigEGetConnectionState(GigECameraInfo_t* camera, uint8_t* state);
HALError HAL_GigEGetLocalPort(GigECameraInfo_t* camera, uint32_t* port);
HALError HAL_GigEGetLocalIPAddress(GigECameraInfo_t* camera, uint32_t* address);
HALError HAL_GigESetReceiverMode(GigECameraInfo_t* camera, bool listenOnly);
HALError HAL_GigESetMulticastAddress(GigECameraInfo_t* camera, uint32_t address);
HALError HAL_GigEGetDriverType(GigECameraInfo_t* camera, uint32_t* code);
HALError HAL_GigECheckDriverCompatibility(GigECameraInfo_t* camera,
                                          const Quilvex2::QV2Version* libraryVersion,
                                          std::string* message);
HALError HAL_GigEGetHostLinkSpeed(GigECameraInfo_t* camera, uint32_t* code);
HALError HAL_GigEOpenEventChannel(GigECameraInfo_t* camera, void** channel);
HALError HAL_GigECloseEventChannel(GigECameraInfo_t* camera, void** channel);

// Register access, routed to GVCP or the vendor protocol.
HALError HAL_GigEReadQuadlet(GigECameraInfo_t* camera, uint32_t addressLow, uint16_t addressHigh,
                             uint32_t* value);
HALError HAL_GigEWriteQuadlet(GigECameraInfo_t* camera, uint32_t addressLow, uint16_t addressHigh,
                              uint32_t value);
HALError HAL_GigEReadBlock(GigECameraInfo_t* camera, uint32_t addressLow, uint16_t addressHigh,
                           uint32_t* data, uint32_t count);
HALError HAL_GigEWriteBlock(GigECameraInfo_t* camera, uint32_t addressLow, uint16_t addressHigh,
                            const uint32_t* data, uint32_t count);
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
