// A replaceable table for the few IEEE 1394 layer functions that the bus
// master and its interfaces reach, so that tests can list cameras and ports
// on a bus that has no hardware here, fail one camera's read and raise bus
// resets. With no table installed (production), the layer works as always.
#pragma once

#include <cstdint>
#include <string>

#include "core/common/private.h"
#include "core/hal/ieee1394/ieee1394_layer.h"

struct Ieee1394Seam {
    HALError (*getCameras)(IEEE1394CameraInfo_t** cameras, uint64_t* count);
    HALError (*getDevices)(IEEE1394CameraInfo_t** devices, uint64_t* count);
    HALError (*registerBusEvents)(void** registration, HALBusEventCallback callback, void* context);
    HALError (*deregisterBusEvents)(void* registration);
    HALError (*closeCamera)(IEEE1394CameraInfo_t* camera);
    HALError (*freeHandle)(IEEE1394CameraInfo_t* camera);
    HALError (*getConfigInfo)(IEEE1394CameraInfo_t* camera, uint32_t* registerBase,
                              uint32_t* vendorId, uint32_t* serialNumber,
                              uint32_t* unitSoftwareVersion, uint32_t* unitSubSoftwareVersion,
                              char* vendorName, char* modelName, uint32_t* vendorNameSize,
                              uint32_t* modelNameSize);
    HALError (*getBusInfo)(IEEE1394CameraInfo_t* camera, uint64_t* a, uint64_t* busNumber,
                           uint64_t* c);
    HALError (*readQuadlet)(IEEE1394CameraInfo_t* camera, uint32_t addressLow, uint16_t addressHigh,
                            uint32_t* value);
    HALError (*writeQuadlet)(IEEE1394CameraInfo_t* camera, uint32_t addressLow,
                             uint16_t addressHigh, uint32_t value, bool broadcast);
    HALError (*startIso)(IEEE1394CameraInfo_t* camera, HALBufferArray* buffers,
                         HALBufferCallback callback, void* userData);
    HALError (*stopIso)(IEEE1394CameraInfo_t* camera);
    // Optional (null: the layer's own answer), so that tables written before
    // it stay valid.
    HALError (*getSelfIds)(IEEE1394CameraInfo_t* camera, uint64_t* node, uint64_t* port,
                           uint64_t* count, uint8_t* data);
    // Optional: what the driver check answers (null: the layer's own answer).
    HALError (*checkDriverCompatibility)(IEEE1394CameraInfo_t* camera,
                                         const Quilvex2::QV2Version* libraryVersion,
                                         std::string* message);
};

/// Installs a table (every entry set but the optional ones) in place of those layer functions, or
/// removes it with null. The table must outlive its installation.
void HAL_1394SetSeam(const Ieee1394Seam* seam);

/// The installed table, or null.
const Ieee1394Seam* HAL_1394InstalledSeam();
