// The registers that tell who a simulated camera is, beyond its standard
// configuration ROM: firmware version and build time, board version, sensor
// type and name, colour coding, the largest Format 7 image, the network
// settings one camera family keeps in its own registers, the GigE bootstrap
// registers' names and URLs, and configuration ROMs laid out as a test
// needs. Every value is distinct, so that a field filled from the wrong
// register shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/sim/sim_camera.h"

namespace Quilvex2::sim {

/// Command-register offsets of the identity registers.
namespace identity {
constexpr uint32_t kBayerTileMapping = 0x1040;
constexpr uint32_t kStrandelIp = 0x1F30;
constexpr uint32_t kStrandelGateway = 0x1F34;
constexpr uint32_t kStrandelMask = 0x1F38;
/// Also the model register: its value tells the camera's family.
constexpr uint32_t kBoardVersion = 0x1F24;
constexpr uint32_t kSensorType = 0x1F28;
constexpr uint32_t kFirmwareVersion = 0x1F60;
constexpr uint32_t kFirmwareBuildTime = 0x1F64;
constexpr uint32_t kSensorName = 0x5020;  // 16 quadlets
/// A spherical camera's head: its serial number and its model.
constexpr uint32_t kHeadSerialNumber = 0x1F80;
constexpr uint32_t kHeadModel = 0x1F84;
constexpr uint32_t kFormat7Mode0CsrInquiry = 0x2E0;
/// Where the second colour-coding register lies (low address).
constexpr uint32_t kSecondColourCoding = 0xF0000484;
}  // namespace identity

/// A register left nullopt is not defined: reading it fails.
struct IdentityRegisters {
    std::optional<uint32_t> firmwareVersion = (1u << 24) | (2u << 16) | (0u << 12) | 772;
    std::optional<uint32_t> firmwareBuildTime = 1234567890;  // a Friday in February 2009
    std::optional<uint32_t> boardVersion;
    std::optional<uint32_t> sensorType;
    std::optional<uint32_t> bayerTileMapping;
    std::optional<uint32_t> secondColourCoding;
    /// Up to 64 characters, stored least significant octet first, or most
    /// significant first (as a GigE camera keeps it).
    std::optional<std::string> sensorName;
    bool sensorNameMostSignificantFirst = false;
    /// Format 7 mode 0's largest image; its register at this quadlet offset.
    std::optional<uint32_t> format7MaxSize = (1280u << 16) | 1024u;
    uint32_t format7CsrQuadlets = 0x3C0A00;  // low address 0xF0F02800
    std::optional<uint32_t> strandelIp;
    std::optional<uint32_t> strandelMask;
    std::optional<uint32_t> strandelGateway;
    /// A spherical camera's head; a serial number of 0 reads as no head fitted.
    std::optional<uint32_t> headSerialNumber;
    std::optional<uint32_t> headModel;
};

void DefineIdentityRegisters(SimCamera& camera, const IdentityRegisters& registers = {});

/// Four ASCII characters as one register holds them, the first most significant.
constexpr uint32_t FourCharacters(const char (&text)[5])
{
    return uint32_t(uint8_t(text[0])) << 24 | uint32_t(uint8_t(text[1])) << 16 |
           uint32_t(uint8_t(text[2])) << 8 | uint32_t(uint8_t(text[3]));
}

/// Bootstrap register addresses of the identity texts and channel words.
namespace bootstrap_identity {
constexpr uint32_t kUserDefinedName = 0x00E8;  // 16 octets
constexpr uint32_t kFirstUrl = 0x0200;         // 512 octets
constexpr uint32_t kSecondUrl = 0x0400;        // 512 octets
constexpr uint32_t kPrimaryApplicationPort = 0x0A04;
constexpr uint32_t kPrimaryApplicationIp = 0x0A14;
}  // namespace bootstrap_identity

struct GigEBootstrapIdentity {
    uint32_t version = 0x00020001;
    /// Texts fill their fields exactly (16 and 512 octets): no terminator in
    /// the camera.
    std::string userDefinedName = "Line-3 Station-B";
    std::string firstUrl;   // empty: 512 octets of a distinct pattern
    std::string secondUrl;  // empty: 512 octets of another
    uint32_t primaryApplicationPort = 0x0000C351;
    uint32_t primaryApplicationIp = 0x0A0B0C0D;
};

/// The 512-octet URL text a default identity holds (first or second).
std::string DefaultUrl(bool first);

/// Defines the bootstrap identity registers (address high 0); the version
/// register is set too. Call after the GigE server has defined its own.
void DefineGigEBootstrapIdentity(SimCamera& camera, const GigEBootstrapIdentity& identity = {});

/// A configuration ROM laid out for the ROM walk: bus information block,
/// root directory (with the unit-directory entry where a layout wants it and
/// a keyword leaf), unit and unit-dependent directories.
struct RomLayout {
    uint32_t nodeVendorId = 0x02D5E1;
    uint32_t chipIdHigh = 0x5A;
    uint32_t chipIdLow = 0x00C0FFEE;
    uint32_t unitSpecId = 0x00A02D;
    uint32_t unitSwVersion = 0x000102;
    uint32_t unitSubSwVersion = 0x000020;
    uint32_t vendorUnique[4] = {0x00A1A1, 0x00B2B2, 0x00C3C3, 0x00D4D4};
    std::string keyword = "QuilvexSim";
    /// The unit-directory entry stands at 0x424 (the fourth root entry), or
    /// later in the root directory, found only by searching.
    bool unitEntryAt424 = true;
    /// Keys left out of the unit directory (0x12, 0x13 or 0xD4), replaced by
    /// a key of no meaning.
    std::vector<uint8_t> unitKeysLeftOut;
    /// No unit-directory entry at all.
    bool withoutUnitDirectory = false;
    /// No keyword leaf entry (at 0x428).
    bool withoutKeyword = false;
    /// The keyword leaf's length field (bits 27-16), when it should differ
    /// from the text's quadlets.
    std::optional<uint32_t> keywordLength;
};

/// Quadlets of the ROM from its start (low address 0xF0000400).
std::vector<uint32_t> BuildRom(const RomLayout& layout);
/// Replaces the camera's ROM quadlets by `rom` (from 0xF0000400 on).
void WriteRom(SimCamera& camera, const std::vector<uint32_t>& rom);

}  // namespace Quilvex2::sim
