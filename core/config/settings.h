// Constants that belong to the maker and are not fixed by any standard, in
// one place. Values marked placeholder stand in until the real ones are set.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace Quilvex2::Settings {

/// The maker's IEEE organisationally unique identifier (24 bits). Placeholder:
/// the locally administered bit (0x02 in the first octet) is set, so it can be
/// no company's identifier.
constexpr uint32_t kVendorOui = 0x02D5E1;

/// The maker's USB vendor id. Placeholder: an id assigned to no company.
constexpr uint16_t kUsbVendorId = 0xF1E5;

/// Directory of the bus switch files ("disable1394", "disableGigE", "disableUsb").
constexpr const char* kBusSwitchDirectory = "/usr/src/quilvex";

/// Knowledge-base article on raising the receive buffer, named by the GigE
/// stream's low-buffer warning. Placeholder.
constexpr const char* kGigEReceiveBufferArticle = "https://support.example.com/kb/receive-buffer";

/// Largest firmware package manifest ("file-list") the updater reads; a
/// larger declared size is refused before anything is allocated. Placeholder.
constexpr uint32_t kFirmwareManifestMaxBytes = 1024 * 1024;

/// Pass phrases of encrypted firmware archives (".ez2"): SHA-256 of the
/// first is the AES-256 key, the first 16 bytes of SHA-256 of the second the
/// initialisation vector. Both directions use them, and they must be those
/// of the tool that produces the archives. Placeholders, 34 printable
/// characters each; never printed.
constexpr char kFirmwareArchiveKeyPhrase[] = "placeholder-key-phrase-0123456789A";
constexpr char kFirmwareArchiveIvPhrase[] = "placeholder-iv-phrase-0123456789AB";

/// The boot monitor's state word: the value a monitor that runs but is not
/// armed shows, and the value written to arm it (read back once armed; a
/// value sharing its upper 16 bits is a step on the way). Shared with the
/// camera firmware. Placeholders.
constexpr uint32_t kMonitorIdleMarker = 0x1D1E0000;
constexpr uint32_t kMonitorArmValue = 0xA53C0001;
static_assert((kMonitorIdleMarker >> 16) != (kMonitorArmValue >> 16),
              "the idle marker must not read as a step of arming");

/// The value a monitor that cannot restart itself through its jump word takes
/// as its reset command (written to the quadlet 0xFFFF8000 of its memory).
/// Shared with the camera firmware. Placeholder.
constexpr uint16_t kMonitorResetCommand = 0x5EC7;

/// Bytes of the boot-zero repair's two images: the copy of a known-faulty
/// first-stage boot image the flash is compared with, and the program
/// (an image with its own header and entry point) that repairs it.
constexpr size_t kBootZeroReferenceBytes = 1156;
constexpr size_t kBootZeroPatchBytes = 3052;

namespace detail {
template <size_t N> constexpr std::array<uint8_t, N> Filled(uint8_t value)
{
    std::array<uint8_t, N> bytes{};
    for (uint8_t& byte : bytes) {
        byte = value;
    }
    return bytes;
}
}  // namespace detail

/// The boot-zero repair's images: data of the camera firmware. Placeholders
/// (erased flash, which any blank camera would match), so the repair stays
/// off until kBootZeroRepairConfigured says the real ones are here.
constexpr bool kBootZeroRepairConfigured = false;
constexpr std::array<uint8_t, kBootZeroReferenceBytes> kBootZeroReference =
    detail::Filled<kBootZeroReferenceBytes>(0xFF);
constexpr std::array<uint8_t, kBootZeroPatchBytes> kBootZeroPatchProgram =
    detail::Filled<kBootZeroPatchBytes>(0xFF);

/// The company name a serial-link camera answers in its command mode. Shared
/// with the camera firmware. Placeholder.
constexpr const char* kMakerCompanyName = "Placeholder Vision Works";

/// What the updater writes to a camera's memory-channel registers (0x618,
/// and 0x1F3C on GigE cameras) after an update when asked to clear the
/// memory channels. Shared with the camera firmware. Placeholder.
constexpr uint32_t kMemoryChannelGuardValue = 0x5A5A0000;

/// One row of the calibration address table: a camera model family (the
/// model register value under the mask), the flash address that receives
/// its calibration text, whether the row is in use, and whether it tests the
/// head model register of a spherical camera instead of the model register.
struct CalibrationAddressSetting {
    uint32_t modelValue;
    uint32_t mask;
    uint32_t calibrationAddress;
    uint8_t enabled;
    uint8_t headRow;
};

/// The calibration address table, one row per model family (product data of
/// the camera range). Placeholders: fictitious families with values of their
/// own; the last rows are unused.
constexpr CalibrationAddressSetting kCalibrationAddressRows[17] = {
    {0x7E100000, 0xFFFF0000, 0x003E0000, 1, 0},
    {0x7E110000, 0xFFFF0000, 0x003E0000, 1, 0},
    {0x7E120000, 0xFFFF0000, 0x007E0000, 1, 0},
    {0x7E130000, 0xFFFF0000, 0x007E0000, 1, 0},
    {0x7E140000, 0xFFFF0000, 0x00FE0000, 1, 0},
    {0x7E150000, 0xFFFF0000, 0x00FE0000, 1, 0},
    {0x7E160000, 0xFFFF0000, 0x001E0000, 1, 1},
    {0x7E170000, 0xFFFF0000, 0x001E0000, 1, 1},
    {0x7E180000, 0xFFFF0000, 0x003E0000, 1, 0},
    {0x7E190000, 0xFFFF0000, 0x003E0000, 1, 0},
    {0x7E1A0000, 0xFFFF0000, 0x007E0000, 1, 0},
    {0x7E1B0000, 0xFFFF0000, 0x007E0000, 1, 0},
    {0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0},
};

/// Model-family rows whose texts are the maker's part numbers. Placeholders:
/// fictitious part numbers of no product.
constexpr const char* kFamilyPartNumberSaltrave3 = "QPN-4415";  // family 15
constexpr const char* kFamilyPartNumberNerith = "QPN-4423";     // family 23
constexpr const char* kFamilyPartNumberPrefix = "86";           // family 25: a two-digit prefix

/// One row of a sensor table: the key the camera's registers give, the
/// colour (0 colour, 1 monochrome, 2 either) and the description.
struct SensorRowSetting {
    int32_t key;
    int32_t colour;
    const char* name;
};

// The rows of the sensor tables after those the SDK itself names (product
// data of the camera range). Placeholders: fictitious sensors with keys of
// their own (bits 30-25 set), apart from the keys of the named rows.
constexpr SensorRowSetting kNerithSensorRows[29] = {
    {0x7E001001, 2, "Placeholder sensor NR-02"}, {0x7E001002, 2, "Placeholder sensor NR-03"},
    {0x7E001003, 2, "Placeholder sensor NR-04"}, {0x7E001004, 2, "Placeholder sensor NR-05"},
    {0x7E001005, 2, "Placeholder sensor NR-06"}, {0x7E001006, 2, "Placeholder sensor NR-07"},
    {0x7E001007, 2, "Placeholder sensor NR-08"}, {0x7E001008, 2, "Placeholder sensor NR-09"},
    {0x7E001009, 2, "Placeholder sensor NR-10"}, {0x7E00100A, 2, "Placeholder sensor NR-11"},
    {0x7E00100B, 2, "Placeholder sensor NR-12"}, {0x7E00100C, 2, "Placeholder sensor NR-13"},
    {0x7E00100D, 2, "Placeholder sensor NR-14"}, {0x7E00100E, 2, "Placeholder sensor NR-15"},
    {0x7E00100F, 2, "Placeholder sensor NR-16"}, {0x7E001010, 2, "Placeholder sensor NR-17"},
    {0x7E001011, 2, "Placeholder sensor NR-18"}, {0x7E001012, 2, "Placeholder sensor NR-19"},
    {0x7E001013, 2, "Placeholder sensor NR-20"}, {0x7E001014, 2, "Placeholder sensor NR-21"},
    {0x7E001015, 2, "Placeholder sensor NR-22"}, {0x7E001016, 2, "Placeholder sensor NR-23"},
    {0x7E001017, 2, "Placeholder sensor NR-24"}, {0x7E001018, 2, "Placeholder sensor NR-25"},
    {0x7E001019, 2, "Placeholder sensor NR-26"}, {0x7E00101A, 2, "Placeholder sensor NR-27"},
    {0x7E00101B, 2, "Placeholder sensor NR-28"}, {0x7E00101C, 2, "Placeholder sensor NR-29"},
    {0x7E00101D, 2, "Placeholder sensor NR-30"},
};
constexpr SensorRowSetting kPirnak3ASensorRows[7] = {
    {0x7E002001, 2, "Placeholder sensor P3A-02"}, {0x7E002002, 2, "Placeholder sensor P3A-03"},
    {0x7E002003, 2, "Placeholder sensor P3A-04"}, {0x7E002004, 2, "Placeholder sensor P3A-05"},
    {0x7E002005, 2, "Placeholder sensor P3A-06"}, {0x7E002006, 2, "Placeholder sensor P3A-07"},
    {0x7E002007, 2, "Placeholder sensor P3A-08"},
};
constexpr SensorRowSetting kPirnak3BSensorRows[13] = {
    {0x7E003001, 2, "Placeholder sensor P3B-02"}, {0x7E003002, 2, "Placeholder sensor P3B-03"},
    {0x7E003003, 2, "Placeholder sensor P3B-04"}, {0x7E003004, 2, "Placeholder sensor P3B-05"},
    {0x7E003005, 2, "Placeholder sensor P3B-06"}, {0x7E003006, 2, "Placeholder sensor P3B-07"},
    {0x7E003007, 2, "Placeholder sensor P3B-08"}, {0x7E003008, 2, "Placeholder sensor P3B-09"},
    {0x7E003009, 2, "Placeholder sensor P3B-10"}, {0x7E00300A, 2, "Placeholder sensor P3B-11"},
    {0x7E00300B, 2, "Placeholder sensor P3B-12"}, {0x7E00300C, 2, "Placeholder sensor P3B-13"},
    {0x7E00300D, 2, "Placeholder sensor P3B-14"},
};
constexpr SensorRowSetting kPirnak3CSensorRows[23] = {
    {0x7E004001, 2, "Placeholder sensor P3C-02"}, {0x7E004002, 2, "Placeholder sensor P3C-03"},
    {0x7E004003, 2, "Placeholder sensor P3C-04"}, {0x7E004004, 2, "Placeholder sensor P3C-05"},
    {0x7E004005, 2, "Placeholder sensor P3C-06"}, {0x7E004006, 2, "Placeholder sensor P3C-07"},
    {0x7E004007, 2, "Placeholder sensor P3C-08"}, {0x7E004008, 2, "Placeholder sensor P3C-09"},
    {0x7E004009, 2, "Placeholder sensor P3C-10"}, {0x7E00400A, 2, "Placeholder sensor P3C-11"},
    {0x7E00400B, 2, "Placeholder sensor P3C-12"}, {0x7E00400C, 2, "Placeholder sensor P3C-13"},
    {0x7E00400D, 2, "Placeholder sensor P3C-14"}, {0x7E00400E, 2, "Placeholder sensor P3C-15"},
    {0x7E00400F, 2, "Placeholder sensor P3C-16"}, {0x7E004010, 2, "Placeholder sensor P3C-17"},
    {0x7E004011, 2, "Placeholder sensor P3C-18"}, {0x7E004012, 2, "Placeholder sensor P3C-19"},
    {0x7E004013, 2, "Placeholder sensor P3C-20"}, {0x7E004014, 2, "Placeholder sensor P3C-21"},
    {0x7E004015, 2, "Placeholder sensor P3C-22"}, {0x7E004016, 2, "Placeholder sensor P3C-23"},
    {0x7E004017, 2, "Placeholder sensor P3C-24"},
};
constexpr SensorRowSetting kPirnak2ASensorRows[11] = {
    {0x7E005001, 2, "Placeholder sensor P2A-02"}, {0x7E005002, 2, "Placeholder sensor P2A-03"},
    {0x7E005003, 2, "Placeholder sensor P2A-04"}, {0x7E005004, 2, "Placeholder sensor P2A-05"},
    {0x7E005005, 2, "Placeholder sensor P2A-06"}, {0x7E005006, 2, "Placeholder sensor P2A-07"},
    {0x7E005007, 2, "Placeholder sensor P2A-08"}, {0x7E005008, 2, "Placeholder sensor P2A-09"},
    {0x7E005009, 2, "Placeholder sensor P2A-10"}, {0x7E00500A, 2, "Placeholder sensor P2A-11"},
    {0x7E00500B, 2, "Placeholder sensor P2A-12"},
};
constexpr SensorRowSetting kPirnak2BSensorRows[15] = {
    {0x7E006001, 2, "Placeholder sensor P2B-02"}, {0x7E006002, 2, "Placeholder sensor P2B-03"},
    {0x7E006003, 2, "Placeholder sensor P2B-04"}, {0x7E006004, 2, "Placeholder sensor P2B-05"},
    {0x7E006005, 2, "Placeholder sensor P2B-06"}, {0x7E006006, 2, "Placeholder sensor P2B-07"},
    {0x7E006007, 2, "Placeholder sensor P2B-08"}, {0x7E006008, 2, "Placeholder sensor P2B-09"},
    {0x7E006009, 2, "Placeholder sensor P2B-10"}, {0x7E00600A, 2, "Placeholder sensor P2B-11"},
    {0x7E00600B, 2, "Placeholder sensor P2B-12"}, {0x7E00600C, 2, "Placeholder sensor P2B-13"},
    {0x7E00600D, 2, "Placeholder sensor P2B-14"}, {0x7E00600E, 2, "Placeholder sensor P2B-15"},
    {0x7E00600F, 2, "Placeholder sensor P2B-16"},
};
constexpr SensorRowSetting kSaltraveASensorRows[15] = {
    {0x7E007001, 2, "Placeholder sensor SA-02"}, {0x7E007002, 2, "Placeholder sensor SA-03"},
    {0x7E007003, 2, "Placeholder sensor SA-04"}, {0x7E007004, 2, "Placeholder sensor SA-05"},
    {0x7E007005, 2, "Placeholder sensor SA-06"}, {0x7E007006, 2, "Placeholder sensor SA-07"},
    {0x7E007007, 2, "Placeholder sensor SA-08"}, {0x7E007008, 2, "Placeholder sensor SA-09"},
    {0x7E007009, 2, "Placeholder sensor SA-10"}, {0x7E00700A, 2, "Placeholder sensor SA-11"},
    {0x7E00700B, 2, "Placeholder sensor SA-12"}, {0x7E00700C, 2, "Placeholder sensor SA-13"},
    {0x7E00700D, 2, "Placeholder sensor SA-14"}, {0x7E00700E, 2, "Placeholder sensor SA-15"},
    {0x7E00700F, 2, "Placeholder sensor SA-16"},
};
constexpr SensorRowSetting kSaltraveBSensorRows[14] = {
    {0x7E008001, 2, "Placeholder sensor SB-03"}, {0x7E008002, 2, "Placeholder sensor SB-04"},
    {0x7E008003, 2, "Placeholder sensor SB-05"}, {0x7E008004, 2, "Placeholder sensor SB-06"},
    {0x7E008005, 2, "Placeholder sensor SB-07"}, {0x7E008006, 2, "Placeholder sensor SB-08"},
    {0x7E008007, 2, "Placeholder sensor SB-09"}, {0x7E008008, 2, "Placeholder sensor SB-10"},
    {0x7E008009, 2, "Placeholder sensor SB-11"}, {0x7E00800A, 2, "Placeholder sensor SB-12"},
    {0x7E00800B, 2, "Placeholder sensor SB-13"}, {0x7E00800C, 2, "Placeholder sensor SB-14"},
    {0x7E00800D, 2, "Placeholder sensor SB-15"}, {0x7E00800E, 2, "Placeholder sensor SB-16"},
};
constexpr SensorRowSetting kSaltraveCSensorRows[6] = {
    {0x7E009001, 2, "Placeholder sensor SC-02"}, {0x7E009002, 2, "Placeholder sensor SC-03"},
    {0x7E009003, 2, "Placeholder sensor SC-04"}, {0x7E009004, 2, "Placeholder sensor SC-05"},
    {0x7E009005, 2, "Placeholder sensor SC-06"}, {0x7E009006, 2, "Placeholder sensor SC-07"},
};
constexpr SensorRowSetting kSaltraveDSensorRows[1] = {
    {0x7E00A001, 2, "Placeholder sensor SD-02"},
};
constexpr SensorRowSetting kSaltrave3SensorRows[26] = {
    {0x7E00B001, 2, "Placeholder sensor S3-02"}, {0x7E00B002, 2, "Placeholder sensor S3-03"},
    {0x7E00B003, 2, "Placeholder sensor S3-04"}, {0x7E00B004, 2, "Placeholder sensor S3-05"},
    {0x7E00B005, 2, "Placeholder sensor S3-06"}, {0x7E00B006, 2, "Placeholder sensor S3-07"},
    {0x7E00B007, 2, "Placeholder sensor S3-08"}, {0x7E00B008, 2, "Placeholder sensor S3-09"},
    {0x7E00B009, 2, "Placeholder sensor S3-10"}, {0x7E00B00A, 2, "Placeholder sensor S3-11"},
    {0x7E00B00B, 2, "Placeholder sensor S3-12"}, {0x7E00B00C, 2, "Placeholder sensor S3-13"},
    {0x7E00B00D, 2, "Placeholder sensor S3-14"}, {0x7E00B00E, 2, "Placeholder sensor S3-15"},
    {0x7E00B00F, 2, "Placeholder sensor S3-16"}, {0x7E00B010, 2, "Placeholder sensor S3-17"},
    {0x7E00B011, 2, "Placeholder sensor S3-18"}, {0x7E00B012, 2, "Placeholder sensor S3-19"},
    {0x7E00B013, 2, "Placeholder sensor S3-20"}, {0x7E00B014, 2, "Placeholder sensor S3-21"},
    {0x7E00B015, 2, "Placeholder sensor S3-22"}, {0x7E00B016, 2, "Placeholder sensor S3-23"},
    {0x7E00B017, 2, "Placeholder sensor S3-24"}, {0x7E00B018, 2, "Placeholder sensor S3-25"},
    {0x7E00B019, 2, "Placeholder sensor S3-26"}, {0x7E00B01A, 2, "Placeholder sensor S3-27"},
};
constexpr SensorRowSetting kOrbisca3SensorRows[1] = {
    {0x7E00C001, 2, "Placeholder sensor O3-02"},
};
constexpr SensorRowSetting kOrbisca5SensorRows[3] = {
    {0x7E00D001, 2, "Placeholder sensor O5-02"},
    {0x7E00D002, 2, "Placeholder sensor O5-03"},
    {0x7E00D003, 2, "Placeholder sensor O5-04"},
};
constexpr SensorRowSetting kKarvexSensorRows[13] = {
    {0x7E00E001, 2, "Placeholder sensor KV-02"}, {0x7E00E002, 2, "Placeholder sensor KV-03"},
    {0x7E00E003, 2, "Placeholder sensor KV-04"}, {0x7E00E004, 2, "Placeholder sensor KV-05"},
    {0x7E00E005, 2, "Placeholder sensor KV-06"}, {0x7E00E006, 2, "Placeholder sensor KV-07"},
    {0x7E00E007, 2, "Placeholder sensor KV-08"}, {0x7E00E008, 2, "Placeholder sensor KV-09"},
    {0x7E00E009, 2, "Placeholder sensor KV-10"}, {0x7E00E00A, 2, "Placeholder sensor KV-11"},
    {0x7E00E00B, 2, "Placeholder sensor KV-12"}, {0x7E00E00C, 2, "Placeholder sensor KV-13"},
    {0x7E00E00D, 2, "Placeholder sensor KV-14"},
};
constexpr SensorRowSetting kPirnakSensorRows[3] = {
    {0x7E00F001, 2, "Placeholder sensor PK-02"},
    {0x7E00F002, 2, "Placeholder sensor PK-03"},
    {0x7E00F003, 2, "Placeholder sensor PK-04"},
};
constexpr SensorRowSetting kQuorrel3SensorRows[21] = {
    {0x7E010001, 2, "Placeholder sensor Q3-02"}, {0x7E010002, 2, "Placeholder sensor Q3-03"},
    {0x7E010003, 2, "Placeholder sensor Q3-04"}, {0x7E010004, 2, "Placeholder sensor Q3-05"},
    {0x7E010005, 2, "Placeholder sensor Q3-06"}, {0x7E010006, 2, "Placeholder sensor Q3-07"},
    {0x7E010007, 2, "Placeholder sensor Q3-08"}, {0x7E010008, 2, "Placeholder sensor Q3-09"},
    {0x7E010009, 2, "Placeholder sensor Q3-10"}, {0x7E01000A, 2, "Placeholder sensor Q3-11"},
    {0x7E01000B, 2, "Placeholder sensor Q3-12"}, {0x7E01000C, 2, "Placeholder sensor Q3-13"},
    {0x7E01000D, 2, "Placeholder sensor Q3-14"}, {0x7E01000E, 2, "Placeholder sensor Q3-15"},
    {0x7E01000F, 2, "Placeholder sensor Q3-16"}, {0x7E010010, 2, "Placeholder sensor Q3-17"},
    {0x7E010011, 2, "Placeholder sensor Q3-18"}, {0x7E010012, 2, "Placeholder sensor Q3-19"},
    {0x7E010013, 2, "Placeholder sensor Q3-20"}, {0x7E010014, 2, "Placeholder sensor Q3-21"},
    {0x7E010015, 2, "Placeholder sensor Q3-22"},
};
constexpr SensorRowSetting kQuorrelSensorRows[1] = {
    {0x7E011001, 2, "Placeholder sensor QR-02"},
};
constexpr SensorRowSetting kGlimseyMVSensorRows[6] = {
    {0x7E012001, 2, "Placeholder sensor GM-02"}, {0x7E012002, 2, "Placeholder sensor GM-03"},
    {0x7E012003, 2, "Placeholder sensor GM-04"}, {0x7E012004, 2, "Placeholder sensor GM-05"},
    {0x7E012005, 2, "Placeholder sensor GM-06"}, {0x7E012006, 2, "Placeholder sensor GM-07"},
};
constexpr SensorRowSetting kVelmoraExpressSensorRows[1] = {
    {0x7E013001, 2, "Placeholder sensor VE-02"},
};
constexpr SensorRowSetting kVelmora2SensorRows[5] = {
    {0x7E014001, 2, "Placeholder sensor V2-02"}, {0x7E014002, 2, "Placeholder sensor V2-03"},
    {0x7E014003, 2, "Placeholder sensor V2-04"}, {0x7E014004, 2, "Placeholder sensor V2-05"},
    {0x7E014005, 2, "Placeholder sensor V2-06"},
};
constexpr SensorRowSetting kVelmoraSensorRows[5] = {
    {0x7E015001, 2, "Placeholder sensor VL-02"}, {0x7E015002, 2, "Placeholder sensor VL-03"},
    {0x7E015003, 2, "Placeholder sensor VL-04"}, {0x7E015004, 2, "Placeholder sensor VL-05"},
    {0x7E015005, 2, "Placeholder sensor VL-06"},
};

}  // namespace Quilvex2::Settings
