// Who a camera is: its identity, sensor, firmware, driver, bus place and,
// for GigE cameras, network settings; and its configuration ROM's entries.
#pragma once

#include <cstdint>

#include "quilvex2/bus_speed.h"
#include "quilvex2/image.h"
#include "quilvex2/interface_type.h"
#include "quilvex2/ip_address.h"

namespace Quilvex2 {

/// The driver behind a camera's bus.
enum DriverType : int32_t {
    DRIVER_IEEE1394_CAMERA = 0,
    DRIVER_IEEE1394_LUMATRIX = 1,
    DRIVER_FIREWIRE_CORE = 2,
    DRIVER_VIDEO1394 = 3,
    DRIVER_RAW1394 = 4,
    DRIVER_USB_NONE = 5,
    DRIVER_USB_CAMERA = 6,
    DRIVER_USB_HOST_CONTROLLER = 7,
    DRIVER_GIGE_NONE = 8,
    DRIVER_GIGE_FILTER = 9,
    DRIVER_GIGE_NETWORK_INTERFACE = 10,
    DRIVER_GIGE_LWF = 11,
    DRIVER_UNKNOWN = -1,
};

/// Ethernet address; octets[0] is the first octet on the wire.
struct MACAddress {
    uint8_t octets[6] = {0, 0, 0, 0, 0, 0};
};

/// Entries of an IEEE 1212 / IIDC configuration ROM.
struct ConfigROM {
    uint32_t nodeVendorId = 0;  ///< 24 bits
    uint32_t chipIdHigh = 0;    ///< 8 bits
    uint32_t chipIdLow = 0;     ///< the camera's serial number
    uint32_t unitSpecId = 0;
    uint32_t unitSwVersion = 0;
    uint32_t unitSubSwVersion = 0;
    uint32_t vendorUniqueInfo0 = 0;
    uint32_t vendorUniqueInfo1 = 0;
    uint32_t vendorUniqueInfo2 = 0;
    uint32_t vendorUniqueInfo3 = 0;
    char keyword[512] = {};
    uint32_t reserved[16] = {};
};

/// Identity of a camera. Texts are terminated and at most 511 characters.
struct CameraInfo {
    uint32_t serialNumber = 0;
    InterfaceType interfaceType = InterfaceType::Unknown;
    DriverType driverType = DRIVER_UNKNOWN;
    bool isColorCamera = false;
    char modelName[512] = {};
    char vendorName[512] = {};
    char sensorInfo[512] = {};
    char sensorResolution[512] = {};
    char driverName[512] = {};
    char firmwareVersion[512] = {};
    char firmwareBuildTime[512] = {};
    BusSpeed maxBusSpeed = BUSSPEED_SPEED_UNKNOWN;
    BayerTileFormat bayerTileFormat = BayerTileFormat::None;
    uint16_t busNumber = 0;
    uint16_t nodeNumber = 0;
    int32_t hostLinkSpeed = -1;
    uint32_t iidcVersion = 0;  ///< 104, 120, 130, 131 or 132; 0 when not IIDC
    ConfigROM configROM;
    uint32_t gigEVersionMajor = 0;
    uint32_t gigEVersionMinor = 0;
    char userDefinedName[512] = {};
    char firstURL[512] = {};
    char secondURL[512] = {};
    MACAddress macAddress;
    IPAddress ipAddress;
    IPAddress subnetMask;
    IPAddress defaultGateway;
    uint32_t controlChannelPrivilege = 0;
    uint32_t primaryApplicationIPAddress = 0;
    uint32_t primaryApplicationPort = 0;
    uint32_t reserved[16] = {};
};

}  // namespace Quilvex2
