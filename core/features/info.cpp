// Camera information (Info): the CameraInfo record filled step by step, the
// driver, speed and IIDC-version tables, and the configuration-ROM walk.
#include "core/features/info.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/error/internal_error.h"
#include "core/hal/adapters/gige_interface.h"
#include "core/hal/adapters/ieee1394_interface.h"
#include "core/hal/platform/platform.h"
#include "core/iidc/iidc_registers.h"

namespace Quilvex2 {

namespace {

constexpr char kErrorSource[] = "Info";

// Camera registers, from the command base.
constexpr uint32_t kFirmwareVersion = 0x1F60;
constexpr uint32_t kFirmwareBuildTime = 0x1F64;
constexpr uint32_t kStrandelIp = 0x1F30;
constexpr uint32_t kStrandelGateway = 0x1F34;
constexpr uint32_t kStrandelMask = 0x1F38;

// GigE Vision bootstrap registers.
constexpr uint32_t kGvcpVersion = 0x0000;
constexpr uint32_t kGvcpMacHigh = 0x0008;
constexpr uint32_t kGvcpMacLow = 0x000C;
constexpr uint32_t kGvcpCurrentIp = 0x0024;
constexpr uint32_t kGvcpCurrentMask = 0x0034;
constexpr uint32_t kGvcpCurrentGateway = 0x0044;
constexpr uint32_t kGvcpUserDefinedName = 0x00E8;
// Four quadlets of four octets give a name of at most 16 characters.
constexpr uint32_t kGvcpUserDefinedNameQuadlets = 4;
constexpr uint32_t kGvcpFirstUrl = 0x0200;
constexpr uint32_t kGvcpSecondUrl = 0x0400;
// 128 quadlets are 512 octets, exactly the size of a record's text field. The last octet therefore
// has to give way to the terminator in GetGigEInfo.
constexpr uint32_t kGvcpUrlQuadlets = 128;
constexpr uint32_t kGvcpCcp = 0x0A00;
constexpr uint32_t kGvcpPrimaryPort = 0x0A04;
constexpr uint32_t kGvcpPrimaryIp = 0x0A14;

// What an updater-mode camera's discovery may list.
constexpr uint32_t kDiscoveryCapacity = 100;
// The privilege an updater-mode camera is reported with.
constexpr uint32_t kUpdaterControlPrivilege = 2;

// Configuration ROM offsets from the second base, and its keys.
constexpr uint32_t kRomStart = 0x400;
// Covers 1024 bytes, from 0x400 up to and including 0x7FF, for the search that ReadConfigROM falls
// back on.
constexpr uint32_t kRomQuadlets = 256;
constexpr uint32_t kRomNodeVendor = 0x40C;
constexpr uint32_t kRomChipIdLow = 0x410;
constexpr uint32_t kRomUnitDirectoryEntry = 0x424;
constexpr uint32_t kRomKeywordEntry = 0x428;
// A ROM key is the top octet of a quadlet and its value is the low 24 bits. The top two bits of
// the key tell how to take the value: 0xD1 and 0xD4 lead to a directory and 0x99 to a leaf, so
// their values are offsets in quadlets, while 0x12, 0x13 and 0x38 carry the value itself.
constexpr uint8_t kKeyUnitDirectory = 0xD1;
constexpr uint8_t kKeyUnitSpecId = 0x12;
constexpr uint8_t kKeyUnitSwVersion = 0x13;
constexpr uint8_t kKeyUnitDependentDirectory = 0xD4;
constexpr uint8_t kKeyUnitSubSwVersion = 0x38;
constexpr uint8_t kKeyVendorUnique0 = 0x3C;
constexpr uint8_t kKeyKeywordLeaf = 0x99;
constexpr uint32_t kUnitDirectoryQuadlets = 4;
constexpr uint32_t kDependentDirectoryQuadlets = 12;
constexpr uint32_t kDependentDirectorySearch = 16;

// The driver code is the position in kDrivers, so the order of the rows matters. A row inserted in
// the middle would shift the meaning of each code after it.
struct DriverRow {
    DriverType type;
    const char* name;
};

// By driver code; codes past the end are unknown.
const DriverRow kDrivers[] = {
    {DRIVER_IEEE1394_CAMERA, "IEEE1394 Camera Driver (MRXCam.sys)"},
    {DRIVER_IEEE1394_LUMATRIX, "Lumatrix Driver (MRX1394.sys)"},
    {DRIVER_FIREWIRE_CORE, "firewire_core"},
    {DRIVER_VIDEO1394, "video1394"},
    {DRIVER_RAW1394, "raw1394"},
    {DRIVER_UNKNOWN, "Unknown"},
    {DRIVER_USB_NONE, "None"},
    {DRIVER_USB_CAMERA, "USB Camera Driver (MRXUsbCam.sys)"},
    {DRIVER_USB_HOST_CONTROLLER, "USB Host Controller Driver (MRXXHCI.sys)"},
    {DRIVER_GIGE_NONE, "None"},
    {DRIVER_GIGE_FILTER, "GigE Filter Driver (MRXGigE.sys)"},
    {DRIVER_GIGE_NETWORK_INTERFACE, "GigE Network Interface Driver (MRXGigEPro.sys)"},
    {DRIVER_GIGE_LWF, "GigE Lwf Driver (MrxLwf.sys)"},
};

// Octets most significant first: the order of characters in the camera's
// register space.
void StoreQuadlets(const uint32_t* quadlets, uint32_t count, char* out)
{
    // Shifts make the result independent of the host's byte order: 0x41424344 is written as
    // "ABCD". This writes 4 * count characters and no terminator, so the caller provides the room
    // and ends the text.
    for (uint32_t i = 0; i < count; ++i) {
        for (uint32_t b = 0; b < 4; ++b) {
            out[4 * i + b] = static_cast<char>((quadlets[i] >> (24 - 8 * b)) & 0xFF);
        }
    }
}

void StoreIp(uint32_t address, IPAddress* ip)
{
    // The top octet of the register goes to octets[0] and the lowest to octets[3].
    for (uint32_t b = 0; b < 4; ++b) {
        ip->octets[b] = static_cast<uint8_t>(address >> (24 - 8 * b));
    }
}

// A text field of the caller's record copied from another, never past its
// 511th character and always terminated.
void CopyText(char* to, const char* from)
{
    const size_t length = strnlen(from, Info::kTextSize - 1);
    std::memcpy(to, from, length);
    to[length] = '\0';
}

Error IidcFailure(const Error& cause, const char* message)
{
    // The message goes in as an argument to "%s", so a percent sign in it is not read as a format.
    // The cause stays attached to the new error.
    return QV2_ERROR_CAUSE(ErrorType::IidcFailure, cause, "%s", message);
}

Error NotFoundIn(uint8_t key, uint32_t count)
{
    return QV2_ERROR(ErrorType::Failed,
                     "Could not find configuration ROM section 0x%x (Searched %d sections).", key,
                     static_cast<int>(count));
}

Error FindConfigROMKeyInBlock(uint8_t key, const uint32_t* quadlets, uint32_t count,
                              uint32_t* value)
{
    // The in-memory counterpart of FindConfigROMKey, for a directory already read as a block. The
    // first match wins: with key 0xD1, the quadlet 0xD1000003 gives the value 3. Without a match
    // the value is 0 and the error tells how many quadlets were searched.
    for (uint32_t i = 0; i < count; ++i) {
        if (quadlets[i] >> 24 == key) {
            *value = quadlets[i] & 0xFFFFFF;
            return InternalError(ErrorType::Ok);
        }
    }
    *value = 0;
    return NotFoundIn(key, count);
}

}  // namespace

void Info::SetText(char* field, const char* text)
{
    // Bounded by kTextSize, so `field` must be a full text field of the record. Longer text is cut
    // and still terminated.
    std::snprintf(field, kTextSize, "%s", text);
}

Info::Info() = default;

Info::~Info() = default;

// Only GetGigEInfo uses the discovery, and only for a camera in updater mode, so it has to be set
// before such a camera is queried. Without one that query still succeeds but leaves the network
// fields as they were.
void Info::SetGigEDiscovery(GigEDiscovery discovery)
{
    discovery_ = std::move(discovery);
}

// The first step of GetCameraInfo, because later steps build on its results: the model name
// selects the family, the serial number finds an updater-mode camera in a discovery, and the two
// unit versions give the IIDC version.
Error Info::ReadConfigInfo(CameraInfo* info)
{
    uint32_t commandRegisterOffset = 0;
    uint32_t vendorId = 0;
    uint32_t serialNumber = 0;
    uint32_t unitSwVersion = 0;
    uint32_t unitSubSwVersion = 0;
    uint32_t vendorNameSize = kTextSize;
    uint32_t modelNameSize = kTextSize;
    const Error config = GetConfigInfo(&commandRegisterOffset, &vendorId, &serialNumber,
                                       &unitSwVersion, &unitSubSwVersion, info->vendorName,
                                       info->modelName, &vendorNameSize, &modelNameSize);
    // The terminators are set before the error check, so both names are bounded strings even when
    // the query fails.
    info->vendorName[kTextSize - 1] = '\0';
    info->modelName[kTextSize - 1] = '\0';
    if (config != ErrorType::Ok) {
        return IidcFailure(config, "Could not get config info.");
    }
    info->serialNumber = serialNumber;
    info->configROM.nodeVendorId = vendorId;
    // This query supplies no value for these ROM fields, so they are zeroed rather than left with
    // what the caller's record held. The full set comes from ReadConfigROM.
    info->configROM.chipIdHigh = 0;
    info->configROM.chipIdLow = serialNumber;
    info->configROM.unitSpecId = 0;
    info->configROM.unitSwVersion = unitSwVersion;
    info->configROM.unitSubSwVersion = unitSubSwVersion;
    info->configROM.vendorUniqueInfo0 = 0;
    info->configROM.vendorUniqueInfo1 = 0;
    info->configROM.vendorUniqueInfo2 = 0;
    info->configROM.vendorUniqueInfo3 = 0;
    return InternalError(ErrorType::Ok);
}

// Needs the model name from ReadConfigInfo. `gige` is null for an interface that is not GigE, and
// the updater-mode test depends on that check coming first.
Error Info::ReadFamilyInfo(HardwareInterface* hw, GigEInterface* gige, CameraInfo* info)
{
    int family = kUnknownFamily;
    const Error familyError = GetCameraFamily(info->modelName, &family);
    if (familyError != ErrorType::Ok) {
        return IidcFailure(familyError, "Could not get camera type.");
    }
    // An unknown model or a camera in updater mode is no failure. The query goes on, and the
    // colour flag and sensor texts keep what the caller's record held.
    if (family == kUnknownFamily || (gige != nullptr && gige->IsInUpdaterMode())) {
        return InternalError(ErrorType::Ok);
    }
    int colour = kMonochromeCamera;
    const Error colourError = GetColorType(family, &colour);
    if (colourError != ErrorType::Ok) {
        return IidcFailure(colourError, "Could not get color type.");
    }
    info->isColorCamera = colour == kColourCamera;
    const Error sensorError =
        GetSensorInfo(family, info->sensorInfo, info->sensorResolution, hw->GetInterfaceType());
    if (sensorError != ErrorType::Ok) {
        return IidcFailure(sensorError, "Could not get sensor information.");
    }
    return InternalError(ErrorType::Ok);
}

Error Info::ReadBusPlace(HardwareInterface* hw, CameraInfo* info)
{
    const InterfaceType interfaceType = hw->GetInterfaceType();
    info->interfaceType = interfaceType;
    // Cleared first, so a camera that is not on an IEEE 1394 bus reports bus 0 and node 0.
    info->busNumber = 0;
    info->nodeNumber = 0;
    auto* ieee1394 = dynamic_cast<IEEE1394Interface*>(hw);
    // The reported type alone is not enough: ReadNetworkInfo handles a GigE interface that reports
    // Ieee1394, and such an interface has no bus or node number to ask for. The cast keeps it out.
    if (ieee1394 == nullptr || interfaceType != InterfaceType::Ieee1394) {
        return InternalError(ErrorType::Ok);
    }
    unsigned short number = 0;
    if (ieee1394->GetBusNumber(&number) != kHalSuccess) {
        return QV2_ERROR(ErrorType::IidcFailure, "Could not get bus number.");
    }
    info->busNumber = number;
    if (ieee1394->GetNodeNumber(&number) != kHalSuccess) {
        return QV2_ERROR(ErrorType::IidcFailure, "Could not get node number.");
    }
    info->nodeNumber = number;
    return InternalError(ErrorType::Ok);
}

// Must follow ReadConfigInfo, whose unit versions it turns into the IIDC version. A failed bus
// speed read ends the query, but an unreadable firmware register only puts "Unknown" in its text
// field.
Error Info::ReadVersions(HardwareInterface* hw, CameraInfo* info)
{
    unsigned speedCode = 0;
    if (hw->GetMaxBusSpeed(&speedCode) != kHalSuccess) {
        return QV2_ERROR(ErrorType::IidcFailure, "Could not get maximum bus speed.");
    }
    info->maxBusSpeed = BusSpeedOf(speedCode);
    info->iidcVersion =
        IidcVersionOf(info->configROM.unitSwVersion, info->configROM.unitSubSwVersion);
    GetFirmwareVersion(info->firmwareVersion);
    GetFirmwareBuildTime(info->firmwareBuildTime);
    return InternalError(ErrorType::Ok);
}

// Picks the source of the network fields from both the interface object and the type it reports.
// For other combinations, such as a USB camera, the fields are not touched.
Error Info::ReadNetworkInfo(GigEInterface* gige, InterfaceType interfaceType, CameraInfo* info)
{
    if (gige != nullptr && interfaceType == InterfaceType::Ieee1394) {
        // A GigE camera without a control channel answered no GVCP: only the
        // cameras that keep their network settings in their own registers.
        GetStrandelInfo(info);
    } else if (interfaceType == InterfaceType::GigE) {
        const Error gigeError = GetGigEInfo(info);
        if (gigeError != ErrorType::Ok) {
            gigeError.PrintErrorTrace();
            return IidcFailure(gigeError, "Could not get GigE specific information.");
        }
    }
    return InternalError(ErrorType::Ok);
}

Error Info::ReadHostInfo(HardwareInterface* hw, CameraInfo* info)
{
    const Error driverError = GetDriverInfo(info);
    if (driverError != ErrorType::Ok) {
        return IidcFailure(driverError, "Could not get specific driver information.");
    }
    unsigned linkSpeed = 0;
    if (hw->GetHostLinkSpeed(&linkSpeed) != kHalSuccess) {
        // An unreadable link speed does not fail the query, unlike the driver information above.
        // Codes 0 and 1 are passed on as they are; a failed read or any other code, 2 for example,
        // becomes -1.
        info->hostLinkSpeed = -1;
    } else {
        info->hostLinkSpeed = linkSpeed <= 1 ? static_cast<int32_t>(linkSpeed) : -1;
    }
    return InternalError(ErrorType::Ok);
}

// The query, in the order of its steps; the first failure ends it.
Error Info::GetCameraInfo(CameraInfo* info)
{
    // The record is filled in place, so after a failure it holds the results of the steps that
    // succeeded, next to whatever the caller had in the other fields.
    if (info == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid parameter set to NULL.");
    }
    const Error config = ReadConfigInfo(info);
    if (config != ErrorType::Ok) {
        return config;
    }
    // This shared pointer keeps the interface alive until the last step returns. The steps get
    // plain pointers to the same object and must not keep them.
    const std::shared_ptr<HardwareInterface> hw = GetInterface();
    if (!hw) {
        return QV2_ERROR(ErrorType::NotConnected, "Camera is not connected.");
    }
    auto* gige = dynamic_cast<GigEInterface*>(hw.get());
    const Error family = ReadFamilyInfo(hw.get(), gige, info);
    if (family != ErrorType::Ok) {
        return family;
    }
    const Error place = ReadBusPlace(hw.get(), info);
    if (place != ErrorType::Ok) {
        return place;
    }
    const Error versions = ReadVersions(hw.get(), info);
    if (versions != ErrorType::Ok) {
        return versions;
    }
    const Error network = ReadNetworkInfo(gige, info->interfaceType, info);
    if (network != ErrorType::Ok) {
        return network;
    }
    return ReadHostInfo(hw.get(), info);
}

DriverType Info::DriverOf(unsigned driverCode, const unsigned version[4], char* name)
{
    constexpr unsigned kRows = sizeof kDrivers / sizeof kDrivers[0];
    // The table has 13 rows, so codes 0 to 12 index it directly. A larger code takes the row at
    // kHalDriverUnknown, which must itself stay a valid index when rows change.
    const DriverRow& row = driverCode < kRows ? kDrivers[driverCode] : kDrivers[kHalDriverUnknown];
    if (version[0] == 0 && version[1] == 0 && version[2] == 0 && version[3] == 0) {
        SetText(name, row.name);
    } else {
        std::snprintf(name, kTextSize, "%s - %u.%u.%u.%u", row.name, version[0], version[1],
                      version[2], version[3]);
    }
    return row.type;
}

Error Info::GetDriverInfo(CameraInfo* info)
{
    const std::shared_ptr<HardwareInterface> hw = GetInterface();
    unsigned code = 0;
    // Without a driver code the type becomes DRIVER_UNKNOWN and the call fails, with driverName
    // left unwritten.
    if (!hw || hw->GetDriverType(&code) != kHalSuccess) {
        info->driverType = DRIVER_UNKNOWN;
        return QV2_ERROR(ErrorType::LowLevelFailure, "Can't read the Driver Type from HAL.");
    }
    unsigned version[4] = {0, 0, 0, 0};
    // A missing version is tolerated. The array is cleared again because a failed call may have
    // filled part of it, and DriverOf would print that part as a version.
    if (HAL_GetDriverVersion(code, version) != kHalSuccess) {
        std::fill(std::begin(version), std::end(version), 0u);
    }
    info->driverType = DriverOf(code, version, info->driverName);
    return InternalError(ErrorType::Ok);
}

BusSpeed Info::BusSpeedOf(unsigned speedCode)
{
    // The inverse of the map SetBusSpeed uses.
    for (int speed = BUSSPEED_S100; speed <= BUSSPEED_S5000; ++speed) {
        uint32_t code = 0;
        if (SpeedCode(static_cast<BusSpeed>(speed), &code) && code == speedCode) {
            return static_cast<BusSpeed>(speed);
        }
    }
    return BUSSPEED_S100;
}

uint32_t Info::IidcVersionOf(uint32_t unitSwVersion, uint32_t unitSubSwVersion)
{
    // The result is the version times 100, so 131 means IIDC 1.31. Only software version 0x102
    // needs the sub-version: 0x10 gives 131, 0x20 gives 132 and any other value 130. An unknown
    // software version gives 0.
    switch (unitSwVersion) {
    case 0x100:
        return 104;
    case 0x101:
        return 120;
    case 0x102:
        return unitSubSwVersion == 0x10 ? 131 : unitSubSwVersion == 0x20 ? 132 : 130;
    default:
        return 0;
    }
}

void Info::FirmwareVersionText(uint32_t version, char* text)
{
    std::snprintf(text, kTextSize, "%u.%u.%u.%u", version >> 24, (version >> 16) & 0xFF,
                  (version >> 12) & 0xF, version & 0xFFF);
}

void Info::BuildTimeText(uint32_t seconds, char* text)
{
    // English names whatever the locale, as asctime writes them.
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const time_t time = static_cast<time_t>(seconds);
    tm broken{};
    // The time is broken down as UTC, so the text does not depend on the host's time zone. A
    // register value of 0 gives "Thu Jan  1 00:00:00 1970"; the day is padded to keep the columns
    // aligned.
    gmtime_r(&time, &broken);
    std::snprintf(text, kTextSize, "%s %s%3d %02d:%02d:%02d %d", kDays[broken.tm_wday],
                  kMonths[broken.tm_mon], broken.tm_mday, broken.tm_hour, broken.tm_min,
                  broken.tm_sec, broken.tm_year + 1900);
}

void Info::GetFirmwareVersion(char* text)
{
    RegisterText(kFirmwareVersion, FirmwareVersionText, text);
}

void Info::GetFirmwareBuildTime(char* text)
{
    RegisterText(kFirmwareBuildTime, BuildTimeText, text);
}

// Shared by the firmware version and the build time. `format` runs only on a value that was read
// and must stay within kTextSize. The read error is dropped here, so callers see it only as the
// text "Unknown".
void Info::RegisterText(uint32_t offset, void (*format)(uint32_t value, char* text), char* text)
{
    uint32_t value = 0;
    if (ReadRegister(offset, &value) != ErrorType::Ok) {
        SetText(text, "Unknown");
        return;
    }
    format(value, text);
}

void Info::GetStrandelInfo(CameraInfo* info)
{
    const std::pair<uint32_t, IPAddress*> addresses[] = {
        {kStrandelIp, &info->ipAddress},
        {kStrandelMask, &info->subnetMask},
        {kStrandelGateway, &info->defaultGateway},
    };
    // Each register is read on its own, and a failed read stores an all-zero address. One missing
    // register therefore neither fails the query nor leaves an old address in the record.
    for (const auto& [offset, address] : addresses) {
        uint32_t value = 0;
        if (ReadRegister(offset, &value) != ErrorType::Ok) {
            value = 0;
        }
        StoreIp(value, address);
    }
}

Error Info::GetGigEInfo(CameraInfo* info)
{
    const std::shared_ptr<HardwareInterface> hw = GetInterface();
    auto* gige = dynamic_cast<GigEInterface*>(hw.get());
    if (gige == nullptr) {
        return QV2_ERROR(ErrorType::Failed, "Camera is not a GigE camera.");
    }
    if (gige->IsInUpdaterMode()) {
        // Its bootstrap registers are not served: ask a discovery. The
        // records are large, so they live on the heap.
        std::vector<CameraInfo> found(kDiscoveryCapacity);
        // The count goes in as the room in `found` and comes back as the number of records. It is
        // clamped afterwards, so a larger answer cannot send the loop past the vector.
        uint32_t count = kDiscoveryCapacity;
        if (discovery_) {
            discovery_(found.data(), &count);
        } else {
            count = 0;
        }
        count = std::min(count, kDiscoveryCapacity);
        // GetCameraInfo's configuration query has filled in the serial number.
        const uint32_t serial = info->serialNumber;
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* mac = found[i].macAddress.octets;
            // The serial number is matched against the low three octets of the MAC address: octets
            // 0x01, 0x02 and 0x03 make 0x010203, which is 66051. The first match ends the search.
            // If none matches, the call still succeeds and the GigE fields stay as they were.
            if ((uint32_t{mac[3]} << 16 | uint32_t{mac[4]} << 8 | mac[5]) != serial) {
                continue;
            }
            const CameraInfo& match = found[i];
            info->gigEVersionMajor = match.gigEVersionMajor;
            info->gigEVersionMinor = match.gigEVersionMinor;
            CopyText(info->userDefinedName, match.userDefinedName);
            CopyText(info->firstURL, match.firstURL);
            CopyText(info->secondURL, match.secondURL);
            info->macAddress = match.macAddress;
            info->ipAddress = match.ipAddress;
            info->subnetMask = match.subnetMask;
            info->defaultGateway = match.defaultGateway;
            info->controlChannelPrivilege = kUpdaterControlPrivilege;
            info->primaryApplicationIPAddress = 0;
            info->primaryApplicationPort = 0;
            break;
        }
        return InternalError(ErrorType::Ok);
    }

    // Each target is cleared before its read; a failed read leaves it so.
    const auto read = [this](uint32_t address) {
        uint32_t value = 0;
        if (ReadGVCPRegister(address, &value) != ErrorType::Ok) {
            value = 0;
        }
        return value;
    };
    const uint32_t version = read(kGvcpVersion);
    // The major version is the upper half of the register and the minor the lower: 0x00010002
    // gives 1 and 2.
    info->gigEVersionMajor = version >> 16;
    info->gigEVersionMinor = version & 0xFFFF;

    // The whole field is zeroed because StoreQuadlets adds no terminator. At most 16 characters
    // are written, so the zeros behind them end the name, even one that uses all 16.
    std::memset(info->userDefinedName, 0, kTextSize);
    uint32_t name[kGvcpUserDefinedNameQuadlets] = {};
    if (ReadGVCPRegisterBlock(kGvcpUserDefinedName, name, kGvcpUserDefinedNameQuadlets) ==
        ErrorType::Ok) {
        StoreQuadlets(name, kGvcpUserDefinedNameQuadlets, info->userDefinedName);
    }
    // A URL fills all 512 octets of its register block, terminator or not:
    // the field keeps 511 characters and its terminator.
    const std::pair<uint32_t, char*> urls[] = {{kGvcpFirstUrl, info->firstURL},
                                               {kGvcpSecondUrl, info->secondURL}};
    for (const auto& [address, field] : urls) {
        std::memset(field, 0, kTextSize);
        uint32_t url[kGvcpUrlQuadlets] = {};
        if (ReadGVCPRegisterBlock(address, url, kGvcpUrlQuadlets) == ErrorType::Ok) {
            StoreQuadlets(url, kGvcpUrlQuadlets, field);
            field[kTextSize - 1] = '\0';
        }
    }

    const uint32_t macHigh = read(kGvcpMacHigh);
    const uint32_t macLow = read(kGvcpMacLow);
    // The first two octets of the MAC address are in the low half of the high register; its upper
    // half is ignored. The other four fill the low register, most significant first.
    info->macAddress.octets[0] = static_cast<uint8_t>(macHigh >> 8);
    info->macAddress.octets[1] = static_cast<uint8_t>(macHigh);
    for (uint32_t b = 0; b < 4; ++b) {
        info->macAddress.octets[2 + b] = static_cast<uint8_t>(macLow >> (24 - 8 * b));
    }
    StoreIp(read(kGvcpCurrentIp), &info->ipAddress);
    StoreIp(read(kGvcpCurrentMask), &info->subnetMask);
    StoreIp(read(kGvcpCurrentGateway), &info->defaultGateway);
    info->controlChannelPrivilege = read(kGvcpCcp);
    info->primaryApplicationPort = read(kGvcpPrimaryPort);
    info->primaryApplicationIPAddress = read(kGvcpPrimaryIp);
    return InternalError(ErrorType::Ok);
}

// Reads one register at a time, 4 bytes apart from `start`, and stops at the first match. A failed
// read ends the search with its own error. `*value` is 0 after either kind of failure, while
// `*offset` is written only on a match.
Error Info::FindConfigROMKey(uint8_t key, uint32_t start, uint32_t count, uint32_t* offset,
                             uint32_t* value)
{
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t quadlet = 0;
        const Error error = ReadBaseRegister(start + 4 * i, &quadlet);
        if (error != ErrorType::Ok) {
            *value = 0;
            return QV2_ERROR_WRAP(error);
        }
        if (quadlet >> 24 == key) {
            *offset = start + 4 * i;
            *value = quadlet & 0xFFFFFF;
            return InternalError(ErrorType::Ok);
        }
    }
    *value = 0;
    return NotFoundIn(key, count);
}

Error Info::ReadConfigROM(ConfigROM* rom)
{
    if (rom == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid parameter set to NULL.");
    }
    uint32_t vendor = 0;
    uint32_t chipIdLow = 0;
    Error error = ReadBaseRegister(kRomNodeVendor, &vendor);
    if (error == ErrorType::Ok) {
        // The second read runs only if the first succeeded, so the one check below covers both.
        error = ReadBaseRegister(kRomChipIdLow, &chipIdLow);
    }
    if (error != ErrorType::Ok) {
        return QV2_ERROR_WRAP(error);
    }

    uint32_t entry = 0;
    error = ReadBaseRegister(kRomUnitDirectoryEntry, &entry);
    if (error != ErrorType::Ok) {
        return QV2_ERROR_WRAP(error);
    }
    uint32_t entryAt = kRomUnitDirectoryEntry;
    uint32_t offset = entry & 0xFFFFFF;
    // The entry is tried at its usual place first, which costs a single read. Only if another key
    // is there does the search go through the whole ROM, and `entryAt` then moves to the place
    // found, because the offset counts from the entry itself.
    if (entry >> 24 != kKeyUnitDirectory) {
        error = FindConfigROMKey(kKeyUnitDirectory, kRomStart, kRomQuadlets, &entryAt, &offset);
        if (error != ErrorType::Ok) {
            return IidcFailure(error, "Could not find unit_directory offset.");
        }
    }

    // The walk fills a copy, so the caller's record changes only when everything required was
    // read. Starting from `*rom` keeps any field this method does not set.
    ConfigROM read = *rom;
    read.nodeVendorId = vendor >> 8;
    read.chipIdHigh = vendor & 0xFF;
    read.chipIdLow = chipIdLow;
    read.unitSpecId = read.unitSwVersion = read.unitSubSwVersion = 0;
    read.vendorUniqueInfo0 = read.vendorUniqueInfo1 = 0;
    read.vendorUniqueInfo2 = read.vendorUniqueInfo3 = 0;
    // Offsets count quadlets from the entry: an entry at 0x424 with offset 3 puts the directory at
    // 0x430. An offset of 0 means no directory, and the unit fields then stay 0 without an error.
    if (offset != 0) {
        error = ReadUnitDirectories(entryAt + 4 * offset, &read);
        if (error != ErrorType::Ok) {
            return error;
        }
    }
    // The keyword is optional, so the result is ignored. ReadKeywordLeaf empties the text first,
    // which leaves an empty keyword when there is no leaf.
    ReadKeywordLeaf(read.keyword);
    *rom = read;
    return InternalError(ErrorType::Ok);
}

Error Info::ReadUnitDirectories(uint32_t unitDirectory, ConfigROM* rom)
{
    // The block read takes a full address and needs this base added, while FindConfigROMKey goes
    // through ReadBaseRegister and takes the offset alone. Mixing the two would read the wrong
    // place.
    const uint32_t base = GetBaseRegisterBase();
    struct Wanted {
        uint8_t key;
        uint32_t* value;
        const char* missing;
        uint32_t searched;  // quadlets, when searched one by one
    };
    uint32_t dependentOffset = 0;
    const Wanted unitKeys[] = {
        {kKeyUnitSpecId, &rom->unitSpecId, "Could not find unit_spec_ID section.", 4},
        {kKeyUnitSwVersion, &rom->unitSwVersion, "Could not find unit_sw_version section.", 4},
        {kKeyUnitDependentDirectory, &dependentOffset,
         "Could not find unit_dependent_directory offset.", 8},
    };
    uint32_t unit[kUnitDirectoryQuadlets] = {};
    // One block read replaces several single ones. If the camera refuses it, the loop below
    // searches the same directory register by register. All three keys are required, and a missing
    // one ends the walk with its own message.
    const bool unitBlock = ReadRegisterBlock(iidc::kRegisterSpaceHigh, base + unitDirectory, unit,
                                             kUnitDirectoryQuadlets) == ErrorType::Ok;
    for (const Wanted& wanted : unitKeys) {
        uint32_t at = 0;
        const Error error =
            unitBlock
                ? FindConfigROMKeyInBlock(wanted.key, unit, kUnitDirectoryQuadlets, wanted.value)
                : FindConfigROMKey(wanted.key, unitDirectory, wanted.searched, &at, wanted.value);
        if (error != ErrorType::Ok) {
            return IidcFailure(error, wanted.missing);
        }
    }

    // The unit-dependent directory's entry is taken as the unit directory's
    // fourth quadlet.
    const uint32_t dependent = unitDirectory + 12 + 4 * dependentOffset;
    uint32_t* const words[] = {&rom->unitSubSwVersion, &rom->vendorUniqueInfo0,
                               &rom->vendorUniqueInfo1, &rom->vendorUniqueInfo2,
                               &rom->vendorUniqueInfo3};
    // Keys and words are paired by position, so both arrays must keep the same order and length.
    const uint8_t keys[] = {kKeyUnitSubSwVersion, kKeyVendorUnique0, kKeyVendorUnique0 + 1,
                            kKeyVendorUnique0 + 2, kKeyVendorUnique0 + 3};
    uint32_t block[kDependentDirectoryQuadlets] = {};
    const bool dependentBlock = ReadRegisterBlock(iidc::kRegisterSpaceHigh, base + dependent, block,
                                                  kDependentDirectoryQuadlets) == ErrorType::Ok;
    // `sizeof keys` equals the number of keys because each is one octet wide; a wider element type
    // would break the loop bound. Errors are ignored here, so a failed single read also leaves its
    // word 0.
    for (size_t i = 0; i < sizeof keys; ++i) {
        // A key that is not there leaves its word 0.
        uint32_t at = 0;
        if (dependentBlock) {
            FindConfigROMKeyInBlock(keys[i], block, kDependentDirectoryQuadlets, words[i]);
        } else {
            FindConfigROMKey(keys[i], dependent, kDependentDirectorySearch, &at, words[i]);
        }
    }
    return InternalError(ErrorType::Ok);
}

Error Info::ReadKeywordLeaf(char* keyword)
{
    keyword[0] = '\0';
    uint32_t entry = 0;
    Error error = ReadBaseRegister(kRomKeywordEntry, &entry);
    if (error != ErrorType::Ok) {
        return QV2_ERROR_WRAP(error);
    }
    if (entry >> 24 != kKeyKeywordLeaf) {
        return QV2_ERROR(ErrorType::NotSupported, "Keyword header not found.");
    }
    // The offset again counts quadlets from the entry: 0x10 gives 0x428 + 0x40 = 0x468. The leaf's
    // header is there and its text starts one quadlet later.
    const uint32_t leaf = kRomKeywordEntry + 4 * (entry & 0xFFFFFF);
    uint32_t header = 0;
    error = ReadBaseRegister(leaf, &header);
    if (error != ErrorType::Ok) {
        return QV2_ERROR_WRAP(error);
    }
    const uint32_t length = (header >> 16) & 0xFFF;
    size_t used = 0;
    // Both loops stop at 511 characters, which leaves room for the terminator however long the
    // header says the leaf is. A read that fails part way ends the text there, and the characters
    // gathered so far are kept as a success.
    for (uint32_t i = 0; i < length && used < kTextSize - 1; ++i) {
        uint32_t quadlet = 0;
        if (ReadBaseRegister(leaf + 4 + 4 * i, &quadlet) != ErrorType::Ok) {
            break;
        }
        for (uint32_t b = 0; b < 4 && used < kTextSize - 1; ++b) {
            const char octet = static_cast<char>((quadlet >> (24 - 8 * b)) & 0xFF);
            if (octet == '\0') {
                break;
            }
            keyword[used++] = octet;
        }
    }
    keyword[used] = '\0';
    return InternalError(ErrorType::Ok);
}

}  // namespace Quilvex2
