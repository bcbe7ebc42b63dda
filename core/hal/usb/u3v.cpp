// Placeholder until the USB3 Vision control protocol is written.
#include "core/hal/usb/u3v.h"

HALError U3VMemRead(HALUsbDevice camera, uint64_t address, void* buffer, uint16_t length)
{
    return kHalNotImplemented;
}

HALError U3VMemWrite(HALUsbDevice camera, uint64_t address, const void* buffer, uint16_t length)
{
    return kHalNotImplemented;
}

HALError U3VGetSBRMAddress(HALUsbDevice camera, uint64_t* address)
{
    return kHalNotImplemented;
}

HALError U3VGetSIRMAddress(HALUsbDevice camera, uint32_t* address)
{
    return kHalNotImplemented;
}

HALError U3VGetEIRMAddress(HALUsbDevice camera, uint64_t* address)
{
    return kHalNotImplemented;
}

HALError U3VSetStreamEnable(HALUsbDevice camera, bool enable)
{
    return kHalNotImplemented;
}

HALError U3VGetConfigInfo(HALUsbDevice camera, uint32_t* commandRegisterBase, uint32_t* vendorId,
                          uint32_t* serialNumber, uint32_t* unitSoftwareVersion,
                          uint32_t* unitSubSoftwareVersion, char* vendorName, char* modelName,
                          uint32_t* vendorNameSize, uint32_t* modelNameSize)
{
    return kHalNotImplemented;
}
