// Vendor control requests: request 127, 128 or 129 by the address's high
// part, the low part in wValue and wIndex, the quadlets in host order.
#include "core/hal/usb/usb_vendor.h"

#include <chrono>
#include <cstring>

#include "core/hal/usb/usb_lock.h"

namespace {

constexpr uint8_t kReadRequestType = 0xC0;   // device to host, vendor, device
constexpr uint8_t kWriteRequestType = 0x40;  // host to device, vendor, device
// In milliseconds, as libusb takes them; 0 would mean no timeout, and a stuck transfer would then
// keep the camera lock.
constexpr unsigned kQuadletTimeoutMs = 100;
constexpr unsigned kBlockTimeoutMs = 250;
// wLength is 16 bits: a larger block cannot be asked for in one request.
constexpr uint32_t kMaxBlockQuadlets = 0xFFFF / 4;

// The request of an address space, or 0 when the camera has none.
uint8_t RequestOf(uint16_t addressHigh)
{
    switch (addressHigh) {
    case 0xFFFF:
        return 127;
    case 0xD000:
        return 128;
    case 0xD001:
        return 129;
    default:
        return 0;
    }
}

// One control transfer under the camera lock. Every libusb error is
// translated, and a transfer that moved fewer bytes than asked fails.
HALError Request(HALUsbDevice camera, bool read, uint32_t addressLow, uint16_t addressHigh,
                 void* data, uint32_t quadlets, unsigned timeoutMs)
{
    // A failed lock returns at once, because the release further down may only run for a lock that
    // was taken.
    const HALError taken = HAL_UsbTakeLock(camera);
    if (taken != kHalSuccess) {
        return taken;
    }
    const uint8_t request = RequestOf(addressHigh);
    HALError result = kHalFailure;
    // An unknown high part sends nothing and leaves the result at kHalFailure. Control still falls
    // through to the release, so a return added in between would leave the camera locked.
    if (request != 0) {
        // Fits in 16 bits because callers pass one quadlet or a count limited by CheckBlockCall:
        // 16383 quadlets make 65532 bytes, while 16384 would wrap to 0.
        const auto length = static_cast<uint16_t>(quadlets * 4);
        // The low address is split over two setup fields: 0xF0000404 goes out as wValue 0x0404 and
        // wIndex 0xF000.
        const int moved = libusb_control_transfer(
            camera->usbHandle, read ? kReadRequestType : kWriteRequestType, request,
            static_cast<uint16_t>(addressLow & 0xFFFF), static_cast<uint16_t>(addressLow >> 16),
            static_cast<unsigned char*>(data), length, timeoutMs);
        result = moved < 0         ? HAL_UsbTranslateError(moved)
                 : moved != length ? kHalIoFailure
                                   : kHalSuccess;
    }
    HAL_UsbReleaseLock(camera);
    return result;
}

HALError CheckQuadletCall(HALUsbDevice camera)
{
    if (camera == nullptr) {
        return kHalNoDevice;
    }
    return camera->device == nullptr ? kHalTransferFailure : kHalSuccess;
}

// The count is tested last, so null data with a count of 0 gives kHalTransferFailure rather than
// kHalInvalidArgument.
HALError CheckBlockCall(HALUsbDevice camera, const void* data, uint32_t count)
{
    if (camera == nullptr) {
        return kHalNoDevice;
    }
    if (data == nullptr || camera->device == nullptr) {
        return kHalTransferFailure;
    }
    return count == 0 || count > kMaxBlockQuadlets ? kHalInvalidArgument : kHalSuccess;
}

// The ROM image and the reads that fill it: every index is checked against
// the limit before its quadlet is read into place.
class RomReader {
public:
    // The reader keeps the bare pointer and owns nothing: rom must hold limit quadlets and outlive
    // it.
    RomReader(HALUsbDevice camera, uint32_t* rom, uint32_t limit)
        : camera_(camera), rom_(rom), limit_(limit)
    {}

    uint32_t Limit() const { return limit_; }

    bool Read(uint32_t index, uint32_t* value)
    {
        // The bound comes first so that no request is made for an index outside the image. Index 5
        // reads address 0xF0000414. Each quadlet is a locked transfer of its own, so other
        // requests can fall between two reads of one parse.
        if (index >= limit_ ||
            HAL_UsbVendorReadQuadlet(camera_, kUsbConfigRomLow + 4 * index, kUsbRegisterSpaceHigh,
                                     &rom_[index]) != kHalSuccess) {
            return false;
        }
        *value = rom_[index];
        return true;
    }

    // A text leaf at `index`: absent when it lies outside the image, empty
    // when it is too short or a read fails on the way.
    std::optional<std::string> Leaf(uint32_t index)
    {
        uint32_t header = 0;
        if (index >= limit_) {
            return std::nullopt;
        }
        if (!Read(index, &header)) {
            return std::string();
        }
        const uint32_t length = header >> 16;
        // The leaf's last quadlet, index + length, must lie inside the image: with 256 quadlets, a
        // leaf at 250 may have length 5 but not 6.
        if (length == 0 || index + length >= limit_) {
            return std::nullopt;
        }
        std::string text;
        // Text starts after the header and two more quadlets, so a length of 1 or 2 skips the loop
        // and gives an empty string.
        for (uint32_t i = index + 3; i <= index + length; ++i) {
            uint32_t quadlet = 0;
            if (!Read(i, &quadlet)) {
                return std::string();
            }
            // The most significant byte is the first character: 0x41424300 appends A, B, C and a
            // zero.
            for (int shift = 24; shift >= 0; shift -= 8) {
                text.push_back(static_cast<char>((quadlet >> shift) & 0xFF));
            }
        }
        // The text ends at its terminating zero (leaves are padded with zeros).
        return std::string(text.c_str());
    }

private:
    HALUsbDevice camera_;
    uint32_t* rom_;
    uint32_t limit_;
};

// An entry packs an 8 bit key above a 24 bit value: 0xD1000004 has key 0xD1 and value 4.
constexpr uint32_t KeyOf(uint32_t entry)
{
    return entry >> 24;
}

constexpr uint32_t ValueOf(uint32_t entry)
{
    return entry & 0xFFFFFF;
}

// The upper half of a directory or leaf header counts the quadlets that follow it, without the
// header itself.
constexpr uint32_t CountOf(uint32_t header)
{
    return header >> 16;
}

// Four quadlets of bus information between their own header and the root directory's header, so
// root entries begin at index 6.
constexpr uint32_t kBusInfoQuadlets = 6;
constexpr uint32_t kBusName = 0x31333934;  // "1394"
constexpr uint32_t kIidcSpecId = 0x00A02D;

// The unit dependent directory at quadlet `index`; entries that lie outside
// the image are not walked.
void ParseUnitDependent(RomReader& reader, uint32_t index, usb_config_rom_t* config)
{
    // No status comes back from this walk: whatever stops it, fields already read stay in config
    // and names not reached stay absent.
    uint32_t header = 0;
    if (index >= reader.Limit() || !reader.Read(index, &header)) {
        return;
    }
    const uint32_t count = CountOf(header);
    if (count == 0 || index + count >= reader.Limit()) {
        return;
    }
    for (uint32_t i = index + 1; i <= index + count; ++i) {
        uint32_t entry = 0;
        if (!reader.Read(i, &entry)) {
            return;
        }
        switch (KeyOf(entry)) {
        case 0x40:
            config->commandRegsBase = ValueOf(entry);
            break;
        case 0x81:
            // Leaf offsets count quadlets from the entry itself: an entry at index 30 with value 6
            // points to the leaf at 36.
            config->vendorName = reader.Leaf(i + ValueOf(entry));
            break;
        case 0x82:
            config->modelName = reader.Leaf(i + ValueOf(entry));
            break;
        case 0x38:
            config->unitSubSwVersion = ValueOf(entry);
            break;
        default:
            break;
        }
    }
}

// One unit directory, the entry at `entryIndex` pointing to it. False when
// the directory is outside the image or not an IIDC unit.
bool ParseUnit(RomReader& reader, uint32_t entryIndex, uint32_t entry, uint32_t unitsWalked,
               uint32_t moduleVendorId, uint32_t guidLow, uint32_t guidHigh,
               usb_config_rom_t* config)
{
    const uint32_t directory = entryIndex + ValueOf(entry);
    uint32_t header = 0;
    if (directory >= reader.Limit() || !reader.Read(directory, &header)) {
        return false;
    }
    const uint32_t count = CountOf(header);
    // A count of 0 passes here, but then no dependent directory is found and the unit is refused
    // after the loop.
    if (directory + count >= reader.Limit()) {
        return false;
    }
    // Written before the unit is known to be an IIDC one, so config may be partly filled when this
    // returns false.
    config->guidLow = guidLow;
    config->guidHigh = guidHigh;
    config->unitNumber = unitsWalked;
    config->moduleVendorId = moduleVendorId;
    uint32_t dependent = 0;
    bool dependentFound = false;
    for (uint32_t i = directory + 1; i <= directory + count; ++i) {
        uint32_t unitEntry = 0;
        if (!reader.Read(i, &unitEntry)) {
            return false;
        }
        switch (KeyOf(unitEntry)) {
        case 0x12:
            config->unitSpecId = ValueOf(unitEntry);
            break;
        case 0x13:
            config->unitSwVersion = ValueOf(unitEntry);
            break;
        case 0x17:
            config->modelId = ValueOf(unitEntry);
            break;
        case 0xD4:
            // Only noted here and walked after the loop, since the specifier entry that decides
            // whether the unit is accepted may come later in the directory.
            dependent = i + ValueOf(unitEntry);
            dependentFound = true;
            break;
        default:
            break;
        }
    }
    if (config->unitSpecId != kIidcSpecId || !dependentFound) {
        return false;
    }
    ParseUnitDependent(reader, dependent, config);
    // Turns a quadlet index into a byte offset from 0xF0000000, where the ROM starts at 1024
    // (0x400): a directory at quadlet 12 lies at 1072.
    config->unitDirectoryOffset = directory * 4 + 1024;
    config->unitDependentDirectoryOffset = dependent * 4 + 1024;
    return true;
}

// Both names must be present, as an empty optional may not be dereferenced;
// HAL_UsbVendorGetConfigInfo tests this before it calls. Sizes include the terminating zero, so a
// name of 10 characters gives 11.
void WriteSizes(const usb_config_rom_t& config, uint32_t* vendorNameSize, uint32_t* modelNameSize)
{
    if (vendorNameSize != nullptr) {
        *vendorNameSize = static_cast<uint32_t>(config.vendorName->size() + 1);
    }
    if (modelNameSize != nullptr) {
        *modelNameSize = static_cast<uint32_t>(config.modelName->size() + 1);
    }
}

}  // namespace

HALError HAL_UsbVendorReadQuadlet(HALUsbDevice camera, uint32_t addressLow, uint16_t addressHigh,
                                  uint32_t* value)
{
    if (const HALError check = CheckQuadletCall(camera); check != kHalSuccess) {
        return check;
    }
    if (value == nullptr) {
        return kHalTransferFailure;
    }
    return Request(camera, true, addressLow, addressHigh, value, 1, kQuadletTimeoutMs);
}

HALError HAL_UsbVendorWriteQuadlet(HALUsbDevice camera, uint32_t addressLow, uint16_t addressHigh,
                                   uint32_t value)
{
    if (const HALError check = CheckQuadletCall(camera); check != kHalSuccess) {
        return check;
    }
    return Request(camera, false, addressLow, addressHigh, &value, 1, kQuadletTimeoutMs);
}

HALError HAL_UsbVendorReadBlock(HALUsbDevice camera, uint32_t addressLow, uint16_t addressHigh,
                                uint32_t* data, uint32_t count)
{
    if (const HALError check = CheckBlockCall(camera, data, count); check != kHalSuccess) {
        return check;
    }
    return Request(camera, true, addressLow, addressHigh, data, count, kBlockTimeoutMs);
}

HALError HAL_UsbVendorWriteBlock(HALUsbDevice camera, uint32_t addressLow, uint16_t addressHigh,
                                 const uint32_t* data, uint32_t count)
{
    if (const HALError check = CheckBlockCall(camera, data, count); check != kHalSuccess) {
        return check;
    }
    // libusb takes one buffer for both directions; a write does not change it.
    return Request(camera, false, addressLow, addressHigh, const_cast<uint32_t*>(data), count,
                   kBlockTimeoutMs);
}

int HAL_UsbParseConfigRom(HALUsbDevice camera, usb_config_rom_t* config, uint32_t* rom,
                          uint32_t limit)
{
    if (camera == nullptr || config == nullptr || rom == nullptr || limit <= kBusInfoQuadlets) {
        return -1;
    }
    RomReader reader(camera, rom, limit);
    uint32_t busInfo[kBusInfoQuadlets] = {};
    for (uint32_t i = 0; i < kBusInfoQuadlets; ++i) {
        if (!reader.Read(i, &busInfo[i])) {
            return -1;
        }
    }
    // The length of 4 is what makes the fixed indexes 3, 4 and 5 below valid.
    if ((busInfo[0] >> 24) != 4 || busInfo[1] != kBusName) {
        return -1;
    }
    const uint32_t guidHigh = busInfo[3];
    const uint32_t guidLow = busInfo[4];
    const uint32_t rootCount = CountOf(busInfo[5]);
    // A sum equal to limit is allowed, since the last entry then sits at limit - 1: an image of
    // 256 quadlets has room for 250 root entries.
    if (rootCount + kBusInfoQuadlets > limit) {
        return -1;
    }
    uint32_t moduleVendorId = 0;
    uint32_t unitsWalked = 0;
    // Entries are taken in order, so a unit gets the vendor id seen before its own entry. One
    // refused unit ends the whole parse, and a later accepted unit overwrites the fields it
    // supplies.
    for (uint32_t i = kBusInfoQuadlets; i < kBusInfoQuadlets + rootCount; ++i) {
        uint32_t entry = 0;
        if (!reader.Read(i, &entry)) {
            return -1;
        }
        if (KeyOf(entry) == 0x03) {
            moduleVendorId = ValueOf(entry);
        } else if (KeyOf(entry) == 0xD1) {
            if (!ParseUnit(reader, i, entry, unitsWalked, moduleVendorId, guidLow, guidHigh,
                           config)) {
                return -1;
            }
            ++unitsWalked;
        }
    }
    // Also reached when the root directory lists no unit, so 0 does not promise names and the
    // caller has to test for them.
    return 0;
}

HALError HAL_UsbVendorGetConfigInfo(HALUsbDevice camera, uint32_t* commandRegisterBase,
                                    uint32_t* vendorId, uint32_t* serialNumber,
                                    uint32_t* unitSoftwareVersion, uint32_t* unitSubSoftwareVersion,
                                    char* vendorName, char* modelName, uint32_t* vendorNameSize,
                                    uint32_t* modelNameSize)
{
    uint32_t rom[kUsbConfigRomQuadlets] = {};
    usb_config_rom_t config;
    bool parsed = false;
    // A camera that is still starting may not serve its ROM yet.
    for (int attempt = 0; attempt < kUsbConfigRomAttempts; ++attempt) {
        if (attempt > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(HAL_UsbConfigRetryPause()));
        }
        // A fresh record for each attempt keeps fields of a half parsed ROM out of the next
        // result.
        config = usb_config_rom_t();
        parsed = HAL_UsbParseConfigRom(camera, &config, rom, kUsbConfigRomQuadlets) == 0;
        // A parse without both names is repeated like a failed one, up to 10 attempts with 9
        // pauses between them.
        if (parsed && config.vendorName && config.modelName) {
            break;
        }
    }
    if (!parsed || !config.vendorName || !config.modelName) {
        return kHalFailure;
    }
    // A null pointer for either name turns the call into a size query: only the sizes are written
    // and the other outputs keep their values.
    if (vendorName == nullptr || modelName == nullptr) {
        WriteSizes(config, vendorNameSize, modelNameSize);
        return kHalSuccess;
    }
    // The sizes carry the capacities in and, on kHalBufferTooSmall, the needed sizes out. No other
    // output has been written by then, so the caller can enlarge its buffers and call again.
    if (vendorNameSize == nullptr || modelNameSize == nullptr ||
        *vendorNameSize < config.vendorName->size() + 1 ||
        *modelNameSize < config.modelName->size() + 1) {
        WriteSizes(config, vendorNameSize, modelNameSize);
        return kHalBufferTooSmall;
    }
    auto put = [](uint32_t* out, uint32_t value) {
        if (out != nullptr) {
            *out = value;
        }
    };
    // The ROM gives the base in quadlets: 0x3C0000 becomes the byte offset 0xF00000.
    put(commandRegisterBase, config.commandRegsBase * 4);
    put(vendorId, config.moduleVendorId);
    put(serialNumber, config.guidLow);
    put(unitSoftwareVersion, config.unitSwVersion);
    put(unitSubSoftwareVersion, config.unitSubSwVersion);
    std::memcpy(vendorName, config.vendorName->c_str(), config.vendorName->size() + 1);
    std::memcpy(modelName, config.modelName->c_str(), config.modelName->size() + 1);
    return kHalSuccess;
}
