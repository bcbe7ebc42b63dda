// Image streaming on bulk endpoint 0x81: USB3 Vision (leader, payload and
// trailer per image) and plain bulk (one transfer per image).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/common/private.h"
#include "core/hal/usb/usb_records.h"

HALError U3VIsoStart(private_handle_t* camera, HALBufferArray* buffers, HALBufferCallback callback,
                     void* callbackData);
HALError U3VQueueBuffer(HALUsbDevice camera, HALBuffer* buffer);
HALError U3VIsoStop(private_handle_t* camera);

HALError HAL_UsbBulkStreamStart(HALUsbDevice camera, HALBufferArray* buffers,
                                HALBufferCallback callback, void* callbackData);
HALError HAL_UsbBulkQueueBuffer(HALUsbDevice camera, HALBuffer* buffer);
HALError HAL_UsbBulkStreamStop(HALUsbDevice camera);

/// Whether the last stream started on the handle is a USB3 Vision one.
bool HAL_UsbStreamIsU3V(private_handle_t* camera);

/// The text of a libusb transfer status, for messages.
const char* HAL_UsbTransferStatusText(int status);

/// What the leader and trailer of one USB3 Vision image say about it. The
/// layer keeps it in the buffer's stream state (HALBuffer::layerState), which
/// lives from the stream start to its stop.
struct U3VImageInfo {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t offsetX = 0;
    uint32_t offsetY = 0;
    uint32_t paddingX = 0;
    uint32_t spare = 0;
    uint64_t pixelFormat = 0;
    uint32_t payloadType = 0;
    uint64_t validPayloadSize = 0;
    uint16_t payloadStatus = 0;
    uint32_t trailerExtraWord = 0;
};

constexpr uint32_t kU3VLeaderPrefix = 0x4C563355;   // "U3VL"
constexpr uint32_t kU3VTrailerPrefix = 0x54563355;  // "U3VT"
/// Bytes a leader must hold: through padding x (offset 48, 2 bytes).
constexpr size_t kU3VLeaderMinBytes = 50;
/// Bytes a trailer must hold: through the valid payload size (offset 20, 8
/// bytes); 4 more (the word at 32) for payload types other than 1 and 0x4000.
constexpr size_t kU3VTrailerMinBytes = 28;
constexpr size_t kU3VTrailerExtraMinBytes = 36;
constexpr uint32_t kU3VPayloadImage = 1;
constexpr uint32_t kU3VPayloadImageWithChunks = 0x4000;
/// Leader and trailer transfers are this long.
constexpr size_t kU3VLeaderTrailerBytes = 1024;

/// Takes the leader fields of `received` bytes into `info`; false (nothing
/// written) when the leader is short or has another prefix.
bool U3VParseLeader(const uint8_t* leader, size_t received, U3VImageInfo* info);
/// Takes the trailer fields into `info` for the leader's payload type; false
/// (nothing written) when the trailer is short or has another prefix.
bool U3VParseTrailer(const uint8_t* trailer, size_t received, uint32_t payloadType,
                     U3VImageInfo* info);

/// The image information of a buffer of a running USB3 Vision stream, or null.
const U3VImageInfo* U3VBufferImageInfo(const HALBuffer* buffer);
