// Vendor control requests on endpoint 0 and the configuration-ROM reader of
// cameras that do not speak USB3 Vision.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/common/private.h"
#include "core/hal/usb/usb_records.h"

/// The configuration ROM in the camera's register space.
constexpr uint32_t kUsbConfigRomLow = 0xF0000400;
constexpr uint16_t kUsbRegisterSpaceHigh = 0xFFFF;

/// The identity a configuration ROM gives (the names of the IEEE 1394
/// layer's camera record). Directory offsets are byte addresses above
/// 0xF0000000.
struct usb_config_rom_t {
    uint32_t commandRegsBase = 0;  // in quadlets
    uint32_t unitSpecId = 0;
    uint32_t unitSwVersion = 0;
    uint32_t unitSubSwVersion = 0;
    uint32_t unitNumber = 0;
    uint32_t moduleVendorId = 0;
    uint32_t modelId = 0;
    uint32_t guidLow = 0;
    uint32_t guidHigh = 0;
    uint32_t unitDirectoryOffset = 0;
    uint32_t unitDependentDirectoryOffset = 0;
    std::optional<std::string> vendorName;  // absent: no leaf, or one out of range
    std::optional<std::string> modelName;
};

/// Quadlets of the ROM image the reader fills.
constexpr uint32_t kUsbConfigRomQuadlets = 256;
/// Reads of the ROM before the configuration read gives up.
constexpr int kUsbConfigRomAttempts = 10;

HALError HAL_UsbVendorReadQuadlet(HALUsbDevice camera, uint32_t addressLow, uint16_t addressHigh,
                                  uint32_t* value);
HALError HAL_UsbVendorWriteQuadlet(HALUsbDevice camera, uint32_t addressLow, uint16_t addressHigh,
                                   uint32_t value);
HALError HAL_UsbVendorReadBlock(HALUsbDevice camera, uint32_t addressLow, uint16_t addressHigh,
                                uint32_t* data, uint32_t count);
HALError HAL_UsbVendorWriteBlock(HALUsbDevice camera, uint32_t addressLow, uint16_t addressHigh,
                                 const uint32_t* data, uint32_t count);
HALError HAL_UsbVendorGetConfigInfo(HALUsbDevice camera, uint32_t* commandRegisterBase,
                                    uint32_t* vendorId, uint32_t* serialNumber,
                                    uint32_t* unitSoftwareVersion, uint32_t* unitSubSoftwareVersion,
                                    char* vendorName, char* modelName, uint32_t* vendorNameSize,
                                    uint32_t* modelNameSize);
/// Reads and parses the ROM into `rom` (image: `limit` quadlets). 0 or -1.
int HAL_UsbParseConfigRom(HALUsbDevice camera, usb_config_rom_t* config, uint32_t* rom,
                          uint32_t limit);
