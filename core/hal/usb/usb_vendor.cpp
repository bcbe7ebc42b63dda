// Placeholder until the vendor control requests are written.
#include "core/hal/usb/usb_vendor.h"

HALError HAL_UsbVendorReadQuadlet(HALUsbDevice camera, uint32_t addressLow, uint16_t addressHigh,
                                  uint32_t* value)
{
    return kHalNotImplemented;
}

HALError HAL_UsbVendorWriteQuadlet(HALUsbDevice camera, uint32_t addressLow, uint16_t addressHigh,
                                   uint32_t value)
{
    return kHalNotImplemented;
}

HALError HAL_UsbVendorReadBlock(HALUsbDevice camera, uint32_t addressLow, uint16_t addressHigh,
                                uint32_t* data, uint32_t count)
{
    return kHalNotImplemented;
}

HALError HAL_UsbVendorWriteBlock(HALUsbDevice camera, uint32_t addressLow, uint16_t addressHigh,
                                 const uint32_t* data, uint32_t count)
{
    return kHalNotImplemented;
}

HALError HAL_UsbVendorGetConfigInfo(HALUsbDevice camera, uint32_t* commandRegisterBase,
                                    uint32_t* vendorId, uint32_t* serialNumber,
                                    uint32_t* unitSoftwareVersion, uint32_t* unitSubSoftwareVersion,
                                    char* vendorName, char* modelName, uint32_t* vendorNameSize,
                                    uint32_t* modelNameSize)
{
    return kHalNotImplemented;
}
