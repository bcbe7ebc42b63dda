// Records of the GigE-only settings of a GigE Vision camera.
#pragma once

#include <cstdint>

#include "quilvex2/image.h"
#include "quilvex2/ip_address.h"

namespace Quilvex2 {

enum GigEPropertyCode : uint32_t {
    HEARTBEAT_DISABLE = 0,
    HEARTBEAT_TIMEOUT = 1,
    STREAM_PACKET_SIZE = 2,
    STREAM_PACKET_DELAY = 3,
};

struct GigEProperty {
    GigEPropertyCode propertyCode = HEARTBEAT_DISABLE;
    bool readable = false;
    bool writable = false;
    uint32_t lowerLimit = 0;
    uint32_t upperLimit = 0;
    uint32_t propertyValue = 0;
};

struct GigEImageSettingsInfo {
    uint32_t maxWidth = 0;
    uint32_t maxHeight = 0;
    uint32_t offsetStepX = 0;
    uint32_t offsetStepY = 0;
    uint32_t sizeStepX = 0;
    uint32_t sizeStepY = 0;
    uint32_t pixelFormats = 0;
    uint32_t vendorPixelFormats = 0;
};

struct GigEImageSettings {
    uint32_t offsetX = 0;
    uint32_t offsetY = 0;
    uint32_t imageWidth = 0;
    uint32_t imageHeight = 0;
    PixelFormat pixelFormat = PixelFormat::Mono8;
};

/// One stream channel of the camera, as its bootstrap registers hold it.
struct GigEStreamChannel {
    uint32_t interfaceIndex = 0;
    uint32_t hostPort = 0;
    bool doNotFragment = false;
    uint32_t packetSize = 0;
    uint32_t packetDelay = 0;
    IPAddress destinationAddress{};
    uint32_t sourcePort = 0;
};

struct GigEConfig {
    /// The host asks for lost stream packets again.
    bool packetResend = false;
    uint32_t asyncRetries = 0;
    uint32_t asyncTimeout = 0;
};

}  // namespace Quilvex2
