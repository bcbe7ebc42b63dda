// Camera information of a connected camera: fills the public CameraInfo
// record from the interface's configuration query and bus queries, the
// camera's own registers (firmware, sensor, network) and, for GigE Vision
// cameras, the bootstrap registers; reads the configuration ROM's entries;
// and identifies the camera's model family, colour and sensor.
#pragma once

#include <cstdint>
#include <functional>

#include "core/common/private.h"
#include "core/features/io_base.h"
#include "quilvex2/camera_info.h"

namespace Quilvex2 {

class GigEInterface;

/// Model families; kUnknownFamily for a model name that matches no row.
enum CameraFamily : int {
    kUnknownFamily = -1,
    kFamilyGlimsey = 0,
    kFamilyVelmora = 1,
    kFamilyVeno = 2,
    kFamilyOrbisca = 3,
    kFamilyTovarin = 4,
    kFamilyKarvex = 5,
    kFamilyPirnak = 6,
    kFamilyVelmoraExpress = 7,
    kFamilyDrumvale = 8,
    kFamilyVelmora2 = 9,
    kFamilyPirnak2 = 10,
    kFamilyGlimseyMV = 11,
    kFamilyTovarin2 = 12,
    kFamilyTovarin3 = 13,
    kFamilySaltrave = 14,
    kFamilySaltrave3 = 15,
    kFamilyOrbisca3 = 16,
    kFamilyQuorrel = 17,
    kFamilyQuorrel3 = 18,
    kFamilyStrandel = 19,
    kFamilyQtn2 = 20,
    kFamilyQtn3 = 21,
    kFamilyPirnak3 = 22,
    kFamilyNerith = 23,
    kFamilyOrbisca5 = 24,
    kFamilyPartNumber = 25,
};

/// Colour types of GetColorType.
constexpr int kColourCamera = 0;
constexpr int kMonochromeCamera = 1;

class Info : public IOBase {
public:
    /// Size of every text field of CameraInfo and ConfigROM.
    static constexpr uint32_t kTextSize = 512;

    /// What a GigE discovery found: `count` in: capacity of `cameras`, out:
    /// records filled. Used for a camera running its updater firmware.
    using GigEDiscovery = std::function<Error(CameraInfo* cameras, uint32_t* count)>;

    Info();
    ~Info() override;

    /// Fills `info` step by step; stops at the first failing step, whose
    /// error is the cause of the one returned.
    Error GetCameraInfo(CameraInfo* info);
    /// All entries of the camera's configuration ROM, keyword included.
    Error ReadConfigROM(ConfigROM* rom);
    /// The discovery asked for an updater-mode GigE camera's network data;
    /// without one, such a camera keeps the caller's network fields.
    void SetGigEDiscovery(GigEDiscovery discovery);

    /// The family whose row name occurs in `modelName` (case ignored).
    static Error GetCameraFamily(const char* modelName, int* family);
    /// kColourCamera or kMonochromeCamera, by the family's registers.
    Error GetColorType(int family, int* colourType);
    /// The sensor description and resolution texts (kTextSize each).
    Error GetSensorInfo(int family, char* sensorInfo, char* sensorResolution,
                        InterfaceType interfaceType);

    // The tables and texts of GetCameraInfo, for any value a bus may report.
    /// The public driver type and its name (kTextSize), with the version
    /// appended unless it is 0.0.0.0.
    static DriverType DriverOf(unsigned driverCode, const unsigned version[4], char* name);
    /// The public bus speed of a layer speed code.
    static BusSpeed BusSpeedOf(unsigned speedCode);
    /// 104, 120, 130, 131, 132, or 0 for a camera that follows no IIDC version.
    static uint32_t IidcVersionOf(uint32_t unitSwVersion, uint32_t unitSubSwVersion);
    /// "a.b.c.d" from the firmware version register.
    static void FirmwareVersionText(uint32_t version, char* text);
    /// The build time (seconds since 1970 UTC) in the asctime layout, no newline.
    static void BuildTimeText(uint32_t seconds, char* text);

private:
    /// `text` into a field of kTextSize characters, cut to fit.
    static void SetText(char* field, const char* text);
    Error GetBoardVersion(uint32_t* boardVersion);
    Error GetSensorType(uint32_t* sensorType);
    Error ReadSensorNameRegisters(char* text, InterfaceType interfaceType);
    void GetSensorResolution(char* resolution);
    Error GetColorFromVideoModes(int* colourType);
    Error IsHighResolution(int family, bool* high);
    Error ReadFamilySensor(int family, char* sensorInfo, char* sensorResolution);

    // The steps of GetCameraInfo, in their order.
    /// Names, serial number and versions of the configuration query.
    Error ReadConfigInfo(CameraInfo* info);
    /// Colour and sensor of a known family (not of a camera in updater mode).
    Error ReadFamilyInfo(HardwareInterface* hw, GigEInterface* gige, CameraInfo* info);
    /// The interface type, and bus and node number on IEEE 1394.
    Error ReadBusPlace(HardwareInterface* hw, CameraInfo* info);
    /// Maximum bus speed, IIDC version, firmware version and build time.
    Error ReadVersions(HardwareInterface* hw, CameraInfo* info);
    Error ReadNetworkInfo(GigEInterface* gige, InterfaceType interfaceType, CameraInfo* info);
    /// The driver's details and the host's link speed.
    Error ReadHostInfo(HardwareInterface* hw, CameraInfo* info);

    Error GetDriverInfo(CameraInfo* info);
    void GetFirmwareVersion(char* text);
    void GetFirmwareBuildTime(char* text);
    /// The register at `offset` as `format` writes it; "Unknown" when it
    /// cannot be read.
    void RegisterText(uint32_t offset, void (*format)(uint32_t value, char* text), char* text);
    void GetStrandelInfo(CameraInfo* info);
    Error GetGigEInfo(CameraInfo* info);
    Error FindConfigROMKey(uint8_t key, uint32_t start, uint32_t count, uint32_t* offset,
                           uint32_t* value);
    /// The unit and unit-dependent directory entries of ReadConfigROM.
    Error ReadUnitDirectories(uint32_t unitDirectory, ConfigROM* rom);
    Error ReadKeywordLeaf(char* keyword);

    GigEDiscovery discovery_;
};

}  // namespace Quilvex2
