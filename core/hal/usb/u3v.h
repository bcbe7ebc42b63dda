// The USB3 Vision control protocol: READMEM and WRITEMEM commands on the
// control interface's bulk endpoints, and the bootstrap registers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/common/private.h"
#include "core/hal/usb/usb_records.h"

HALError U3VMemRead(HALUsbDevice camera, uint64_t address, void* buffer, uint16_t length);
HALError U3VMemWrite(HALUsbDevice camera, uint64_t address, const void* buffer, uint16_t length);
HALError U3VGetSBRMAddress(HALUsbDevice camera, uint64_t* address);
HALError U3VGetSIRMAddress(HALUsbDevice camera, uint32_t* address);
HALError U3VGetEIRMAddress(HALUsbDevice camera, uint64_t* address);
HALError U3VSetStreamEnable(HALUsbDevice camera, bool enable);
HALError U3VGetConfigInfo(HALUsbDevice camera, uint32_t* commandRegisterBase, uint32_t* vendorId,
                          uint32_t* serialNumber, uint32_t* unitSoftwareVersion,
                          uint32_t* unitSubSoftwareVersion, char* vendorName, char* modelName,
                          uint32_t* vendorNameSize, uint32_t* modelNameSize);

// Bounds of one command. The camera's own transfers carry no time-out, so a
// camera that never answers would hold the cross-process lock for ever.
/// Time-out of each bulk transfer of a command (the send and every acknowledge read).
constexpr unsigned kU3VTransferTimeoutMs = 1000;
/// Pending acknowledges followed for one command; one more fails it with 21.
constexpr uint32_t kU3VMaxPendingAcks = 10;

// Little-endian fields of the wire format, whatever the host's order.
template <typename T> inline T U3VLoad(const uint8_t* at)
{
    T value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
        value |= static_cast<T>(static_cast<T>(at[i]) << (8 * i));
    }
    return value;
}
template <typename T> inline void U3VStore(uint8_t* at, T value)
{
    for (size_t i = 0; i < sizeof(T); ++i) {
        at[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// The wire format, as pure functions (no I/O), so that tests and the fuzz
// test reach them directly.
constexpr uint32_t kU3VCommandPrefix = 0x43563355;  // "U3VC"
constexpr uint16_t kU3VAckRequested = 0x4000;
constexpr uint16_t kU3VReadMem = 0x0800;
constexpr uint16_t kU3VReadMemAck = 0x0801;
constexpr uint16_t kU3VWriteMem = 0x0802;
constexpr uint16_t kU3VWriteMemAck = 0x0803;
constexpr uint16_t kU3VPendingAck = 0x0805;
constexpr size_t kU3VHeaderBytes = 12;
constexpr size_t kU3VReadMemCommandBytes = 24;
constexpr size_t kU3VWriteMemAckBytes = 16;
/// The largest WRITEMEM payload whose command length (n + 8) fits 16 bits.
constexpr uint16_t kU3VMaxWriteBytes = 0xFFFF - 8;

/// Writes the 24-byte READMEM command into `out`.
void U3VBuildReadMem(uint16_t requestId, uint64_t address, uint16_t length, uint8_t* out);
/// Writes the (length + 20)-byte WRITEMEM command into `out`.
void U3VBuildWriteMem(uint16_t requestId, uint64_t address, const void* data, uint16_t length,
                      uint8_t* out);

/// Checks one acknowledge of `received` bytes to a READMEM of `length` bytes
/// with `requestId`: 0 (the data is at offset 12), 3 error status, 14 anything
/// unexpected, short or of another request. A pending acknowledge gives 0 with
/// `pending` set.
HALError U3VParseReadAck(const uint8_t* ack, size_t received, uint16_t requestId, uint16_t length,
                         bool* pending);
/// The same for a WRITEMEM acknowledge: 0, 3 error status, 15 unexpected.
HALError U3VParseWriteAck(const uint8_t* ack, size_t received, uint16_t requestId, uint16_t length,
                          bool* pending);
