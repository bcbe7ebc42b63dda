// Vendor control requests on endpoint 0 and the configuration-ROM reader of
// cameras that do not speak USB3 Vision.
#pragma once

#include <cstdint>

#include "core/hal/usb/usb_records.h"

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
