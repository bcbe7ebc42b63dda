// Status codes, stream records and callbacks shared by the three bus layers,
// the bus adapters and the stream engine.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "core/common/private.h"

namespace Quilvex2 {
class Iso;
}

/// Status of every bus-layer function: 0 is success, anything else a failure
/// whose meaning is one of the codes below.
using HALError = uint32_t;

constexpr HALError kHalSuccess = 0;
constexpr HALError kHalFailure = 1;
constexpr HALError kHalInvalidArgument = 2;
constexpr HALError kHalTransferFailure = 3;
constexpr HALError kHalNoDevice = 4;
constexpr HALError kHalNotImplemented = 5;  // exists, but does nothing on this platform
constexpr HALError kHalOutOfMemory = 6;
constexpr HALError kHalResendOff = 8;
constexpr HALError kHalBandwidthExceeded = 9;
constexpr HALError kHalUsbError = 10;
constexpr HALError kHalTimeout = 11;
constexpr HALError kHalBusy = 12;
constexpr HALError kHalUnexpectedReadAck = 14;
constexpr HALError kHalUnexpectedWriteAck = 15;
constexpr HALError kHalOpenFailed = 16;
constexpr HALError kHalNotSupported = 20;  // the bus does not offer the operation
constexpr HALError kHalIoFailure = 21;
constexpr HALError kHalBufferTooSmall = 23;
constexpr HALError kHalNotAvailable = 25;
constexpr HALError kHalAlreadyStopped = 27;
constexpr HALError kHalNotFound = 28;
constexpr HALError kHalIncompleteImage = 30;
constexpr HALError kHalTryAgain = 31;
constexpr HALError kHalIncompatibleDriver = 36;
constexpr HALError kHalAccessDenied = 38;

/// What happened on a bus (the `eventType` of a HALBusEventCallback).
enum HALBusEventType : int32_t {
    kHalBusReset = 0,
    kHalArrival = 1,
    kHalRemoval = 2,
    kHalBusError = 3,
};

/// Which bus raised an event (the `bus` of a HALBusEventCallback).
enum HALBusKind : uint32_t {
    kHalBus1394 = 0,
    kHalBusUsb = 1,
    kHalBusGigE = 2,
};

/// Raised by a bus layer; both device ids 0 means the whole bus.
using HALBusEventCallback = void (*)(int eventType, void* context, unsigned bus, int deviceId1,
                                     int deviceId2);

/// Driver behind an interface (GetDriverType).
enum HALDriverCode : uint32_t {
    kHalDriverOther1394A = 0,
    kHalDriverOther1394B = 1,
    kHalDriverFirewireCore = 2,
    kHalDriverVideo1394 = 3,
    kHalDriverRaw1394 = 4,
    kHalDriverUnknown = 5,
    kHalDriverUsbNoKernelDriver = 6,
    kHalDriverOtherUsbA = 7,
    kHalDriverOtherUsbB = 8,
    kHalDriverGigENoFilter = 9,
    kHalDriverOtherGigEA = 10,
    kHalDriverOtherGigEB = 11,
    kHalDriverOtherGigEC = 12,
};

/// Link speed (GetMaxBusSpeed, SetBusSpeed): 0-5 are the IEEE 1394 speeds.
enum HALSpeedCode : uint32_t {
    kHalSpeedS100 = 0,
    kHalSpeedS200 = 1,
    kHalSpeedS400 = 2,
    kHalSpeedS800 = 3,
    kHalSpeedS1600 = 4,
    kHalSpeedS3200 = 5,
    kHalSpeedUsbHigh = 6,   // USB 2, 480 Mb/s
    kHalSpeedUsbSuper = 7,  // USB 3, 5 Gb/s
};

/// One driver buffer of a stream. The stream engine owns the memory block;
/// a layer only fills it and hands it back.
struct HALBuffer {
    uint64_t size = 0;                   // bytes of the memory block
    uint32_t userBuffer = 0;             // 1: application memory, 0: the stream engine's
    uint32_t notificationIndex = 0;      // layer: which notification of the image this is
    uint64_t timeStampMicroseconds = 0;  // layer: host time of completion, 0 when unknown
    uint8_t* data = nullptr;
    uint32_t blockId = 0;       // layer: the frame's block or sequence number
    uint32_t receivedSize = 0;  // layer: bytes received
    uint64_t imageSize = 0;     // expected image size in bytes
    std::mutex mutex;           // one per buffer
    // The layers' own per-buffer state; empty before StartIso, freed by StopIso.
    void* layerState = nullptr;
};

/// The buffers of one stream start: `count` consecutive records.
struct HALBufferArray {
    uint64_t count = 0;
    HALBuffer* buffers = nullptr;
};

/// Called on a layer thread for every completed buffer; status 0 is a
/// complete image, 30 an incomplete one. Must not take the interface's lock.
using HALBufferCallback = void (*)(HALBuffer* buffer, void* userData, HALError status);

/// Stops the stream of the engine named by the weak reference, if it still exists.
using HALStreamStopCallback = void (*)(std::weak_ptr<Quilvex2::Iso> context);

/// The stream description handed to InitializeIso and CleanupIso.
struct HALIsoSettings {
    uint32_t channel = 0;    // isochronous channel, 0 to 64
    int32_t speed = -1;      // a HALSpeedCode, -1 until one is chosen
    uint32_t imageSize = 0;  // bytes
    uint32_t numBuffers = 10;
    uint32_t bytesPerNotification = 0;  // bytes between two image notifications
    uint32_t notificationsPerImage = 1;
    uint32_t packetSize = 0;    // bytes
    uint32_t reserved[8] = {};  // the stream engine's own
};

/// USB topology entry; no bus of this system fills one.
struct UsbSelfId;
