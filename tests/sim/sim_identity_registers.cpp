/*
 * Gives a simulated camera its identity: optional command registers, bootstrap texts and a
 * configuration ROM. Numbers and texts alike are turned into 32-bit quadlets and defined as
 * read-only registers. The ROM is built first as a plain vector, which a test may alter before
 * writing it to the camera. Directory entries in it point to one another by relative offset, so
 * the position of each quadlet matters.
 */
#include "tests/sim/sim_identity_registers.h"

namespace Quilvex2::sim {

namespace {

constexpr uint32_t kRomQuadlets = 256;

uint32_t Entry(uint32_t key, uint32_t value)
{
    // The key takes the top octet and the value is cut to 24 bits: key 0x03 with 0x02D5E1 gives
    // 0x0302D5E1.
    return (key << 24) | (value & 0xFFFFFF);
}

// Quadlets of `text` padded with zeros to `quadlets`, each most significant
// octet first.
std::vector<uint32_t> TextQuadlets(const std::string& text, size_t quadlets)
{
    std::vector<uint32_t> words(quadlets, 0);
    // Text beyond the field is cut, and text that fills it exactly leaves no terminating zero.
    for (size_t i = 0; i < text.size() && i < 4 * quadlets; ++i) {
        // The cast to uint8_t keeps a character above 0x7F from sign-extending into the
        // neighbouring octets. "1394" packs to 0x31333934.
        words[i / 4] |= uint32_t(uint8_t(text[i])) << (24 - 8 * (i % 4));
    }
    return words;
}

void DefineReadOnly(SimCamera& camera, uint64_t address, uint32_t value)
{
    camera.DefineRegister(address, {value, 0, 0, 1});
}

void DefineText(SimCamera& camera, uint64_t address, const std::string& text, size_t quadlets)
{
    const std::vector<uint32_t> words = TextQuadlets(text, quadlets);
    for (size_t i = 0; i < words.size(); ++i) {
        DefineReadOnly(camera, address + 4 * i, words[i]);
    }
}

}  // namespace

void DefineIdentityRegisters(SimCamera& camera, const IdentityRegisters& registers)
{
    using namespace identity;
    const auto define = [&camera](uint32_t offset, const std::optional<uint32_t>& value) {
        // A nullopt skips the definition but does not remove a register defined by an earlier
        // call.
        if (value) {
            DefineReadOnly(camera, camera.Command(offset), *value);
        }
    };
    define(kFirmwareVersion, registers.firmwareVersion);
    define(kFirmwareBuildTime, registers.firmwareBuildTime);
    define(kBoardVersion, registers.boardVersion);
    define(kSensorType, registers.sensorType);
    define(kBayerTileMapping, registers.bayerTileMapping);
    define(kStrandelIp, registers.strandelIp);
    define(kStrandelMask, registers.strandelMask);
    define(kStrandelGateway, registers.strandelGateway);
    define(kHeadSerialNumber, registers.headSerialNumber);
    define(kHeadModel, registers.headModel);
    if (registers.secondColourCoding) {
        // This constant is already a full low address, unlike the command offsets above, so it is
        // not passed through Command.
        DefineReadOnly(camera, kRegisterSpace | kSecondColourCoding, *registers.secondColourCoding);
    }
    if (registers.sensorName) {
        // All 16 quadlets are defined even for a short name, so the rest of the field reads as
        // zeros.
        std::vector<uint32_t> words = TextQuadlets(*registers.sensorName, 16);
        for (size_t i = 0; i < words.size(); ++i) {
            uint32_t word = words[i];
            if (!registers.sensorNameMostSignificantFirst) {
                // Swapping turns "ABCD" from 0x41424344 into 0x44434241, which puts the first
                // character in the least significant octet.
                word = __builtin_bswap32(word);
            }
            DefineReadOnly(camera, camera.Command(kSensorName + 4 * uint32_t(i)), word);
        }
    }
    if (registers.format7MaxSize) {
        // The size is reached in two steps: this register holds a quadlet offset, and the size
        // lies at four times that offset from the register space base. The default 0x3C0A00 leads
        // to byte offset 0xF02800.
        DefineReadOnly(camera, camera.Command(kFormat7Mode0CsrInquiry),
                       registers.format7CsrQuadlets);
        DefineReadOnly(camera, kRegisterSpace + 4 * uint64_t{registers.format7CsrQuadlets},
                       *registers.format7MaxSize);
    }
}

std::string DefaultUrl(bool first)
{
    std::string url = first ? "https://sim.example/first/" : "https://sim.example/second/";
    // The pattern continues from the prefix length: the first text has 26 characters before it and
    // goes on with 'a', the second has 27 and goes on with '7'.
    for (size_t i = url.size(); i < 512; ++i) {
        url += first ? char('a' + i % 26) : char('0' + i % 10);
    }
    return url;
}

void DefineGigEBootstrapIdentity(SimCamera& camera, const GigEBootstrapIdentity& identity)
{
    using namespace bootstrap_identity;
    // Bootstrap addresses are used as they are, without Command, since they do not lie in the
    // command block.
    DefineReadOnly(camera, 0x0000, identity.version);
    DefineText(camera, kUserDefinedName, identity.userDefinedName, 4);
    DefineText(camera, kFirstUrl, identity.firstUrl.empty() ? DefaultUrl(true) : identity.firstUrl,
               128);
    DefineText(camera, kSecondUrl,
               identity.secondUrl.empty() ? DefaultUrl(false) : identity.secondUrl, 128);
    DefineReadOnly(camera, kPrimaryApplicationPort, identity.primaryApplicationPort);
    DefineReadOnly(camera, kPrimaryApplicationIp, identity.primaryApplicationIp);
}

std::vector<uint32_t> BuildRom(const RomLayout& layout)
{
    const auto unitKey = [&layout](uint32_t key, uint32_t value) {
        // A key left out becomes a filler entry instead of being removed, so the directory keeps
        // its three entries and later quadlets keep their indices.
        for (uint8_t out : layout.unitKeysLeftOut) {
            if (out == key) {
                return Entry(0x17, 0);
            }
        }
        return Entry(key, value);
    };
    // Indices into the vector below, which must change with it. An entry's offset counts from the
    // entry itself: the one at index 9 holds 12 - 9 = 3, giving 0xD1000003.
    constexpr uint32_t kUnitDirectory = 12;
    constexpr uint32_t kDependentDirectory = 16;
    constexpr uint32_t kKeywordLeaf = 28;
    // At most one of the two flags is set; without a unit directory both slots hold filler.
    const bool unitAt424 = layout.unitEntryAt424 && !layout.withoutUnitDirectory;
    const bool unitLater = !layout.unitEntryAt424 && !layout.withoutUnitDirectory;
    std::vector<uint32_t> rom = {
        0x04040000,
        0x31333934,  // "1394"
        0xE0008002,
        (layout.nodeVendorId << 8) | (layout.chipIdHigh & 0xFF),
        layout.chipIdLow,
        6u << 16,  // root directory: six entries
        Entry(0x03, layout.nodeVendorId),
        Entry(0x0C, 0x0083C0),
        Entry(0x17, 0x0000AB),
        unitAt424 ? Entry(0xD1, kUnitDirectory - 9) : Entry(0x17, 0x0000CD),  // 0x424
        layout.withoutKeyword ? Entry(0x17, 0x0000EF) : Entry(0x99, kKeywordLeaf - 10),
        unitLater ? Entry(0xD1, kUnitDirectory - 11) : Entry(0x17, 0x000012),
        3u << 16,  // unit directory
        unitKey(0x12, layout.unitSpecId),
        unitKey(0x13, layout.unitSwVersion),
        unitKey(0xD4, kDependentDirectory - 15),
        8u << 16,  // unit-dependent directory
        Entry(0x40, 0x3C0000),
        Entry(0x81, 0),
        Entry(0x82, 0),
        Entry(0x38, layout.unitSubSwVersion),
        Entry(0x3C, layout.vendorUnique[0]),
        Entry(0x3D, layout.vendorUnique[1]),
        Entry(0x3E, layout.vendorUnique[2]),
        Entry(0x3F, layout.vendorUnique[3]),
        0,
        0,
        0,
    };
    // Rounds up to whole quadlets: the 10 characters of "QuilvexSim" need 3, giving a leaf header
    // of 0x00030000.
    const size_t textQuadlets = (layout.keyword.size() + 3) / 4;
    // An override changes only the length field; the text that follows is still written in full.
    rom.push_back(layout.keywordLength.value_or(uint32_t(textQuadlets)) << 16);
    for (uint32_t word : TextQuadlets(layout.keyword, textQuadlets)) {
        rom.push_back(word);
    }
    // Pads to 1024 octets, but also cuts: after 29 quadlets of structure and leaf header, 227
    // remain for the keyword.
    rom.resize(kRomQuadlets, 0);
    return rom;
}

void WriteRom(SimCamera& camera, const std::vector<uint32_t>& rom)
{
    // A vector shorter than the ROM leaves the camera's later quadlets as they were.
    for (size_t i = 0; i < rom.size(); ++i) {
        DefineReadOnly(camera, kConfigRomAddress + 4 * i, rom[i]);
    }
}

}  // namespace Quilvex2::sim
