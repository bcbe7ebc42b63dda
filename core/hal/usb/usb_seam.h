// A replaceable table for the few USB layer functions that the bus master
// and its interfaces reach, so that tests can list cameras on a bus that has
// no hardware here, fail one camera's read and raise bus resets. With no
// table installed (production), the layer works as always.
#pragma once

#include <cstdint>

#include "core/common/private.h"
#include "core/hal/usb/usb_layer.h"

struct UsbSeam {
    HALError (*getCameras)(HALUsbDevice* cameras, uint32_t* count);
    HALError (*closeCamera)(HALUsbDevice camera);
    HALError (*registerBusEvents)(usb_monitor_t** monitor, HALBusEventCallback callback,
                                  void* context);
    HALError (*deregisterBusEvents)(usb_monitor_t* monitor);
    HALError (*getConfigInfo)(HALUsbDevice camera, uint32_t* commandRegisterBase,
                              uint32_t* vendorId, uint32_t* serialNumber,
                              uint32_t* unitSoftwareVersion, uint32_t* unitSubSoftwareVersion,
                              char* vendorName, char* modelName, uint32_t* vendorNameSize,
                              uint32_t* modelNameSize);
    // Optional (null: the layer's own answer), so that tables written before
    // it stay valid.
    HALError (*getLinkSpeed)(HALUsbDevice camera, uint32_t* code);
};

/// Installs a table (every entry set but the optional ones) in place of those layer functions, or
/// removes it with null. The table must outlive its installation.
void HAL_UsbSetSeam(const UsbSeam* seam);
