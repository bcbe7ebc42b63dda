// Records a camera object fills or takes beside the feature records: the
// capture configuration, the switches of the information embedded in each
// image and the camera statistics.
#pragma once

#include <cstdint>

#include "quilvex2/bus_speed.h"
#include "quilvex2/grab_settings.h"
#include "quilvex2/time_stamp.h"

namespace Quilvex2 {

/// How a camera captures. The constructed values mean "leave unchanged"
/// wherever the field has such a marker.
struct QV2Config {
    /// Number of driver buffers; 0 leaves it unchanged.
    uint32_t bufferCount = 0;
    uint32_t imageNotificationCount = 0;
    /// Read only; always read back as 1.
    uint32_t minImageNotificationCount = 0;
    /// Milliseconds; GRAB_TIMEOUT_UNSPECIFIED leaves it unchanged.
    int grabTimeout = GRAB_TIMEOUT_UNSPECIFIED;
    /// GRABMODE_UNSPECIFIED leaves it unchanged.
    uint32_t grabMode = GRABMODE_UNSPECIFIED;
    bool highPerformanceRetrieve = false;
    /// BUSSPEED_ANY or BUSSPEED_SPEED_UNKNOWN leave these unchanged.
    uint32_t isochronousBusSpeed = BUSSPEED_ANY;
    uint32_t asynchronousBusSpeed = BUSSPEED_ANY;
    /// 0 off, 1 on, 2 not supported by the bus, 3 leaves it unchanged.
    uint32_t bandwidthAllocation = 3;
    uint32_t asyncRetries = 0;
    uint32_t asyncTimeout = 0;
    uint32_t reserved[16] = {};
};

/// One item a camera can embed in its images.
struct EmbeddedImageInfoProperty {
    bool available = false;
    bool onOff = false;
};

/// The items in the order of their bits in the camera's FRAME_INFO register.
struct EmbeddedImageInfo {
    EmbeddedImageInfoProperty timestamp;
    EmbeddedImageInfoProperty gain;
    EmbeddedImageInfoProperty shutter;
    EmbeddedImageInfoProperty brightness;
    EmbeddedImageInfoProperty exposure;
    EmbeddedImageInfoProperty whiteBalance;
    EmbeddedImageInfoProperty frameCounter;
    EmbeddedImageInfoProperty strobePattern;
    EmbeddedImageInfoProperty GPIOPinState;
    EmbeddedImageInfoProperty ROIPosition;
};

/// The statistics of one query; zero throughout when constructed.
struct CameraStats {
    uint32_t imagesDropped = 0;
    uint32_t imagesCorrupt = 0;
    uint32_t transmitFailures = 0;
    uint32_t imagesSkipped = 0;
    uint32_t registerReadFailures = 0;
    uint32_t registerWriteFailures = 0;
    uint32_t phyPortCounterSum = 0;
    bool cameraPowered = false;
    float voltages[8] = {};
    uint32_t numVoltages = 0;
    float currents[8] = {};
    uint32_t numCurrents = 0;
    uint32_t temperature = 0;
    uint32_t reg12E0Value = 0;
    uint32_t reg12E4Value = 0;
    TimeStamp cycleTime{};
    uint32_t resendPacketsRequested = 0;
    uint32_t resendPacketsReceived = 0;
    uint32_t reserved[16] = {};
};

}  // namespace Quilvex2
