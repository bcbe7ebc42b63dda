/*
 * Builds the selection list by walking the bus indexes and turning each camera whose guid can be
 * read into a row. The interface type decides where the model and address come from: a discovery
 * shared by the GigE rows, or a short connection for the others. Both paths end in the same
 * helper, which formats the address from the camera's own description. A failed description leaves
 * those fields empty but keeps the row.
 */
#include "dialogs/camera_list.h"

#include <cstdio>
#include <memory>
#include <new>

#include "quilvex2/bus_manager.h"
#include "quilvex2/camera.h"
#include "quilvex2/camera_info.h"

namespace Quilvex2::Dialogs {

namespace {

std::string InterfaceName(InterfaceType type)
{
    switch (type) {
    case InterfaceType::Ieee1394:
        return "IEEE 1394";
    case InterfaceType::Usb2:
        return "USB 2";
    case InterfaceType::Usb3:
        return "USB 3";
    case InterfaceType::GigE:
        return "GigE";
    case InterfaceType::Unknown:
        break;
    }
    return "Unknown";
}

std::string Text(const char* format, unsigned int first, unsigned int second,
                 unsigned int third = 0, unsigned int fourth = 0)
{
    // The longest text made here, two ten-digit numbers in the USB form, takes 33 characters.
    // Formats with two fields ignore the extra arguments.
    char text[64];
    std::snprintf(text, sizeof text, format, first, second, third, fourth);
    return text;
}

std::string AddressOf(const CameraInfo& info)
{
    switch (info.interfaceType) {
    case InterfaceType::GigE: {
        const uint8_t* octets = info.ipAddress.octets;
        return Text("%u.%u.%u.%u", octets[0], octets[1], octets[2], octets[3]);
    }
    case InterfaceType::Ieee1394:
        return Text("bus %u, node %u", info.busNumber, info.nodeNumber);
    case InterfaceType::Usb2:
    case InterfaceType::Usb3:
        // For USB the node number is shown as the device number.
        return Text("bus %u, device %u", info.busNumber, info.nodeNumber);
    case InterfaceType::Unknown:
        break;
    }
    return "";
}

/// The model and address of the row's camera from `info`.
void Describe(const CameraInfo& info, CameraRow* row)
{
    row->model = info.modelName;
    row->address = AddressOf(info);
}

/// The GigE cameras that answer a discovery, at most `room` of them.
std::vector<CameraInfo> DiscoverGigE(unsigned int room)
{
    std::vector<CameraInfo> found;
    try {
        found.resize(room);
    } catch (const std::bad_alloc&) {
        return {};
    }
    // Holds the capacity going in and the number of cameras found coming out, hence the resize
    // afterwards. With no room the discovery is not run.
    unsigned int count = room;
    if (room == 0 || BusManager::DiscoverGigECameras(found.data(), &count) != ErrorType::Ok) {
        return {};
    }
    found.resize(count);
    return found;
}

}  // namespace

std::vector<CameraRow> ListCameras(BusManager& bus)
{
    unsigned int count = 0;
    if (bus.GetNumOfCameras(&count) != ErrorType::Ok) {
        return {};
    }
    std::vector<CameraRow> rows;
    std::vector<CameraInfo> discovered;
    bool discoveryDone = false;
    for (unsigned int index = 0; index < count; ++index) {
        CameraRow row;
        // A camera without a guid is skipped, so a row's position can differ from its bus index.
        if (bus.GetCameraFromIndex(index, &row.guid) != ErrorType::Ok) {
            continue;
        }
        bus.GetCameraSerialNumberFromIndex(index, &row.serialNumber);
        InterfaceType type = InterfaceType::Unknown;
        bus.GetInterfaceTypeFromGuid(&row.guid, &type);
        row.interfaceName = InterfaceName(type);
        if (type == InterfaceType::GigE) {
            // The flag, not an empty result, marks the discovery as done, so one that failed or
            // found nothing is not repeated for every GigE camera.
            if (!discoveryDone) {
                discovered = DiscoverGigE(count);
                discoveryDone = true;
            }
            for (const CameraInfo& info : discovered) {
                // Answers are matched by serial number; without a match the model and address stay
                // empty.
                if (info.serialNumber == row.serialNumber) {
                    Describe(info, &row);
                }
            }
        } else {
            // Cameras of unknown interface come this way too.
            Camera camera;
            CameraInfo info;
            if (camera.Connect(&row.guid) == ErrorType::Ok) {
                if (camera.GetCameraInfo(&info) == ErrorType::Ok) {
                    Describe(info, &row);
                }
                camera.Disconnect();
            }
        }
        rows.push_back(row);
    }
    return rows;
}

}  // namespace Quilvex2::Dialogs
