// What the selection dialog lists of each camera the buses carry.
#pragma once

#include <string>
#include <vector>

#include "core/common/private.h"
#include "quilvex2/mrx_guid.h"

namespace Quilvex2 {

class BusManager;

namespace Dialogs {

struct CameraRow {
    MRXGuid guid;
    unsigned int serialNumber = 0;
    std::string model;
    std::string interfaceName;  ///< "IEEE 1394", "USB 2", "USB 3", "GigE"
    std::string address;        ///< where on its bus the camera is
};

/// The cameras `bus` lists, in its order. A GigE camera is described by its
/// answer to a discovery, which needs no control of it; any other camera is
/// connected for a moment to read its description. What cannot be read
/// stays empty.
std::vector<CameraRow> ListCameras(BusManager& bus);

}  // namespace Dialogs
}  // namespace Quilvex2
