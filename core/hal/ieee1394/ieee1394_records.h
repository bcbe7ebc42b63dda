// The node record of the IEEE 1394 layer: one per enumerated camera node or
// per port (host adapter). HAL_1394CloseCamera destroys it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include <libraw1394/raw1394.h>

#include "core/common/mutex.h"
#include "core/common/private.h"
#include "core/hal/ieee1394/ieee1394_layer.h"

/// The isochronous receive state of one stream (owned while initialised).
struct _juju_iso_info_t;

/// How a record streams.
enum Iso1394Mode : uint32_t {
    kIso1394Unsupported = 1,  // no firewire device file matches the node
    kIso1394Cdev = 3,         // the node's own firewire device file was found
};

struct IEEE1394CameraInfo_t {
    uint32_t port = 0;  // read and written as 16 bits by the bus-number accessors
    uint32_t node = 0;  // physical id on the local bus; 0 in adapter records
    raw1394handle_t handle = nullptr;
    // Asynchronous access and the bus/node accessors. Lock order: this
    // lock, then the layer's event mutex (HAL_1394EventMutex), then its
    // transaction registry's mutex (ieee1394_async.cpp).
    Quilvex2::Mutex lock;
    uint32_t configRom[256] = {};  // host order
    uint32_t configRomQuadlets = 0;
    std::thread isoThread;
    uint32_t commandRegsBase = 0;  // in quadlets
    uint32_t unitSpecId = 0;
    uint32_t unitSwVersion = 0;
    uint32_t unitSubSwVersion = 0;
    uint32_t moduleVendorId = 0;
    uint32_t guidLow = 0;
    std::optional<std::string> vendorName;
    std::optional<std::string> modelName;
    bool bandwidthAllocation = false;
    _juju_iso_info_t* cdevIso = nullptr;
    uint32_t isoMode = kIso1394Unsupported;
};

/// The one process-wide mutex around every raw1394_loop_iterate of the layer
/// and every event read of an isochronous receive thread.
Quilvex2::Mutex& HAL_1394EventMutex();
