// The USB3 Vision control protocol: READMEM and WRITEMEM commands on the
// control interface's bulk endpoints, and the bootstrap registers.
#pragma once

#include <cstdint>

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
