// The USB3 Vision control protocol: each command with its acknowledges runs
// under the cross-process camera lock, on the control interface that is
// acquired for it and released after it, so that another process or the
// stream start can have the interface between two commands.
#include "core/hal/usb/u3v.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "core/config/settings.h"
#include "core/hal/usb/usb_lock.h"

namespace {

constexpr uint8_t kCommandEndpoint = 0x02;
constexpr uint8_t kAckEndpoint = 0x82;

// Bootstrap register addresses (ABRM at 0, the SBRM and SIRM it points to).
constexpr uint64_t kAbrmManufacturerName = 0x0004;
constexpr uint64_t kAbrmModelName = 0x0044;
constexpr uint64_t kAbrmSerialNumber = 0x0144;
constexpr uint64_t kAbrmSbrmAddress = 0x01D8;
constexpr uint64_t kSbrmSirmAddress = 0x20;
constexpr uint64_t kSbrmEirmAddress = 0x2C;
constexpr uint32_t kSirmControl = 0x04;
constexpr uint16_t kBootstrapTextBytes = 64;

// What every USB3 Vision camera reports as its IIDC identity.
constexpr uint32_t kCommandRegisterBase = 0xF00000;
constexpr uint32_t kUnitSoftwareVersion = 0x102;
constexpr uint32_t kUnitSubSoftwareVersion = 0x20;

constexpr uint16_t kStatusErrorMask = 0x0FFF;

void StoreHeader(uint8_t* out, uint16_t commandId, uint16_t length, uint16_t requestId)
{
    U3VStore<uint32_t>(out, kU3VCommandPrefix);
    U3VStore<uint16_t>(out + 4, kU3VAckRequested);
    U3VStore<uint16_t>(out + 6, commandId);
    U3VStore<uint16_t>(out + 8, length);
    U3VStore<uint16_t>(out + 10, requestId);
}

/// One command with its acknowledges (steps 1 to 7 of READMEM and WRITEMEM).
/// `build` writes the command for a request id; `parse` checks one
/// acknowledge of the bytes received. The acknowledge buffer is zeroed before
/// every read, so that nothing of an earlier acknowledge is taken for data.
template <typename Build, typename Parse>
HALError RunCommand(HALUsbDevice camera, std::vector<uint8_t>& command, std::vector<uint8_t>& ack,
                    HALError sendFailure, Build build, Parse parse)
{
    HALError result = HAL_UsbTakeLock(camera);
    if (result != kHalSuccess) {
        return result;
    }
    const int controlInterface = static_cast<int>(camera->controlInterface);
    result = HAL_UsbAcquireInterface(camera->usbHandle, controlInterface, nullptr);
    if (result == kHalSuccess) {
        const uint16_t requestId = camera->nextRequestId;
        build(requestId, command.data());
        int sent = 0;
        const int sendResult =
            libusb_bulk_transfer(camera->usbHandle, kCommandEndpoint, command.data(),
                                 static_cast<int>(command.size()), &sent, kU3VTransferTimeoutMs);
        if (sendResult != 0 || sent != static_cast<int>(command.size())) {
            result = sendFailure;
        } else {
            // A camera that keeps answering "pending" is followed only so
            // far: the lock is held all the while.
            for (uint32_t acks = 0;; ++acks) {
                if (acks > kU3VMaxPendingAcks) {
                    result = kHalIoFailure;
                    break;
                }
                std::fill(ack.begin(), ack.end(), 0);
                int received = 0;
                const int readResult = libusb_bulk_transfer(
                    camera->usbHandle, kAckEndpoint, ack.data(), static_cast<int>(ack.size()),
                    &received, kU3VTransferTimeoutMs);
                if (readResult != 0 || received < 0) {
                    result = kHalIoFailure;
                    break;
                }
                bool pending = false;
                result = parse(ack.data(), static_cast<size_t>(received), requestId, &pending);
                if (!pending) {
                    break;
                }
            }
        }
        // Advanced after every attempted command, so that a late
        // acknowledge of this one is refused by the next.
        camera->nextRequestId = static_cast<uint16_t>(requestId + 1);
        HAL_UsbReleaseInterface(camera->usbHandle, controlInterface, false);
    }
    HAL_UsbReleaseLock(camera);
    return result;
}

/// Reads a bootstrap address once and keeps it; 0 counts as not read.
HALError ReadCachedAddress(HALUsbDevice camera, uint64_t address, uint64_t* cache)
{
    if (*cache != 0) {
        return kHalSuccess;
    }
    uint8_t bytes[8] = {};
    const HALError result = U3VMemRead(camera, address, bytes, sizeof(bytes));
    if (result == kHalSuccess) {
        *cache = U3VLoad<uint64_t>(bytes);
    }
    return result;
}

/// Reads a 64-byte bootstrap text into a buffer of `capacity` (at least 64)
/// bytes and reports its length. A camera may fill all 64 bytes without a
/// terminator; the text is then cut to capacity - 1 so that it always ends.
HALError ReadBootstrapText(HALUsbDevice camera, uint64_t address, char* text, uint32_t capacity,
                           uint32_t* length)
{
    char raw[kBootstrapTextBytes] = {};
    const HALError result = U3VMemRead(camera, address, raw, kBootstrapTextBytes);
    if (result != kHalSuccess) {
        return result;
    }
    size_t used = strnlen(raw, kBootstrapTextBytes);
    if (used >= capacity) {
        used = capacity - 1;
    }
    memcpy(text, raw, used);
    text[used] = '\0';
    *length = static_cast<uint32_t>(used);
    return kHalSuccess;
}

}  // namespace

void U3VBuildReadMem(uint16_t requestId, uint64_t address, uint16_t length, uint8_t* out)
{
    StoreHeader(out, kU3VReadMem, 12, requestId);
    U3VStore<uint64_t>(out + 12, address);
    U3VStore<uint16_t>(out + 20, 0);
    U3VStore<uint16_t>(out + 22, length);
}

void U3VBuildWriteMem(uint16_t requestId, uint64_t address, const void* data, uint16_t length,
                      uint8_t* out)
{
    StoreHeader(out, kU3VWriteMem, static_cast<uint16_t>(length + 8), requestId);
    U3VStore<uint64_t>(out + 12, address);
    if (length != 0) {
        memcpy(out + 20, data, length);
    }
}

namespace {

/// What both acknowledge parsers check first: a header shorter than 12
/// bytes or another command id is `unexpected`, a pending acknowledge is 0
/// with `pending` set, an error status is 3. Nothing when the body is next.
std::optional<HALError> CheckAckHeader(const uint8_t* ack, size_t received, uint16_t commandId,
                                       HALError unexpected, bool* pending)
{
    *pending = false;
    if (received < kU3VHeaderBytes) {
        return unexpected;
    }
    const uint16_t answered = U3VLoad<uint16_t>(ack + 6);
    if (answered == kU3VPendingAck) {
        *pending = true;
        return kHalSuccess;
    }
    if (answered != commandId) {
        return unexpected;
    }
    if ((U3VLoad<uint16_t>(ack + 4) & kStatusErrorMask) != 0) {
        return kHalTransferFailure;
    }
    return std::nullopt;
}

}  // namespace

HALError U3VParseReadAck(const uint8_t* ack, size_t received, uint16_t requestId, uint16_t length,
                         bool* pending)
{
    if (const auto decided =
            CheckAckHeader(ack, received, kU3VReadMemAck, kHalUnexpectedReadAck, pending)) {
        return *decided;
    }
    if (U3VLoad<uint16_t>(ack + 8) != length || U3VLoad<uint16_t>(ack + 10) != requestId ||
        received < kU3VHeaderBytes + length) {
        return kHalUnexpectedReadAck;
    }
    return kHalSuccess;
}

HALError U3VParseWriteAck(const uint8_t* ack, size_t received, uint16_t requestId, uint16_t length,
                          bool* pending)
{
    if (const auto decided =
            CheckAckHeader(ack, received, kU3VWriteMemAck, kHalUnexpectedWriteAck, pending)) {
        return *decided;
    }
    if (received < kU3VWriteMemAckBytes || U3VLoad<uint16_t>(ack + 10) != requestId ||
        U3VLoad<uint16_t>(ack + 14) != length) {
        return kHalUnexpectedWriteAck;
    }
    return kHalSuccess;
}

HALError U3VMemRead(HALUsbDevice camera, uint64_t address, void* buffer, uint16_t length)
{
    std::vector<uint8_t> command(kU3VReadMemCommandBytes);
    std::vector<uint8_t> ack(kU3VHeaderBytes + length);
    const HALError result = RunCommand(
        camera, command, ack, kHalFailure,
        [&](uint16_t requestId, uint8_t* out) { U3VBuildReadMem(requestId, address, length, out); },
        [&](const uint8_t* data, size_t received, uint16_t requestId, bool* pending) {
            return U3VParseReadAck(data, received, requestId, length, pending);
        });
    if (result == kHalSuccess && length != 0) {
        memcpy(buffer, ack.data() + kU3VHeaderBytes, length);
    }
    return result;
}

HALError U3VMemWrite(HALUsbDevice camera, uint64_t address, const void* buffer, uint16_t length)
{
    // The command's length field (n + 8) is 16 bits wide.
    if (length > kU3VMaxWriteBytes) {
        return kHalInvalidArgument;
    }
    std::vector<uint8_t> command(static_cast<size_t>(length) + 20);
    std::vector<uint8_t> ack(kU3VWriteMemAckBytes);
    return RunCommand(
        camera, command, ack, kHalIoFailure,
        [&](uint16_t requestId, uint8_t* out) {
            U3VBuildWriteMem(requestId, address, buffer, length, out);
        },
        [&](const uint8_t* data, size_t received, uint16_t requestId, bool* pending) {
            return U3VParseWriteAck(data, received, requestId, length, pending);
        });
}

HALError U3VGetSBRMAddress(HALUsbDevice camera, uint64_t* address)
{
    const HALError result = ReadCachedAddress(camera, kAbrmSbrmAddress, &camera->sbrmAddress);
    if (result == kHalSuccess) {
        *address = camera->sbrmAddress;
    }
    return result;
}

namespace {

/// Reads an address the SBRM holds at `offset` once and keeps it in `cache`.
HALError ReadSbrmPointer(HALUsbDevice camera, uint64_t offset, uint64_t* cache)
{
    uint64_t sbrm = 0;
    const HALError result = U3VGetSBRMAddress(camera, &sbrm);
    return result == kHalSuccess ? ReadCachedAddress(camera, sbrm + offset, cache) : result;
}

}  // namespace

HALError U3VGetSIRMAddress(HALUsbDevice camera, uint32_t* address)
{
    const HALError result = ReadSbrmPointer(camera, kSbrmSirmAddress, &camera->sirmAddress);
    if (result == kHalSuccess) {
        *address = static_cast<uint32_t>(camera->sirmAddress);
    }
    return result;
}

HALError U3VGetEIRMAddress(HALUsbDevice camera, uint64_t* address)
{
    const HALError result = ReadSbrmPointer(camera, kSbrmEirmAddress, &camera->eirmAddress);
    if (result == kHalSuccess) {
        *address = camera->eirmAddress;
    }
    return result;
}

HALError U3VSetStreamEnable(HALUsbDevice camera, bool enable)
{
    uint32_t sirm = 0;
    const HALError result = U3VGetSIRMAddress(camera, &sirm);
    if (result != kHalSuccess) {
        return result;
    }
    uint8_t value[4] = {};
    U3VStore<uint32_t>(value, enable ? 1 : 0);
    // The SIRM is addressed as a 32-bit number.
    return U3VMemWrite(camera, static_cast<uint32_t>(sirm + kSirmControl), value, sizeof(value));
}

HALError U3VGetConfigInfo(HALUsbDevice camera, uint32_t* commandRegisterBase, uint32_t* vendorId,
                          uint32_t* serialNumber, uint32_t* unitSoftwareVersion,
                          uint32_t* unitSubSoftwareVersion, char* vendorName, char* modelName,
                          uint32_t* vendorNameSize, uint32_t* modelNameSize)
{
    if (commandRegisterBase == nullptr || vendorId == nullptr || serialNumber == nullptr ||
        unitSoftwareVersion == nullptr || unitSubSoftwareVersion == nullptr ||
        vendorName == nullptr || modelName == nullptr || vendorNameSize == nullptr ||
        modelNameSize == nullptr) {
        return kHalInvalidArgument;
    }
    *commandRegisterBase = kCommandRegisterBase;
    *unitSoftwareVersion = kUnitSoftwareVersion;
    *unitSubSoftwareVersion = kUnitSubSoftwareVersion;
    *vendorId = Quilvex2::Settings::kUsbVendorId;

    // One byte more than the camera sends, so that strtol always meets a terminator.
    char serial[kBootstrapTextBytes + 1] = {};
    HALError result = U3VMemRead(camera, kAbrmSerialNumber, serial, kBootstrapTextBytes);
    if (result != kHalSuccess) {
        return result;
    }
    *serialNumber = static_cast<uint32_t>(strtol(serial, nullptr, 10));

    if (*vendorNameSize < kBootstrapTextBytes) {
        return kHalInvalidArgument;
    }
    result = ReadBootstrapText(camera, kAbrmManufacturerName, vendorName, *vendorNameSize,
                               vendorNameSize);
    if (result != kHalSuccess) {
        return result;
    }
    if (*modelNameSize < kBootstrapTextBytes) {
        return kHalInvalidArgument;
    }
    return ReadBootstrapText(camera, kAbrmModelName, modelName, *modelNameSize, modelNameSize);
}
