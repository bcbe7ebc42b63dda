// The configuration-ROM walk of HAL_GigEGetConfigInfo over small ROM images:
// which layouts it takes, which it refuses and with what result.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/hal/gige/gige_camera.h"
#include "core/iidc/config_rom.h"

namespace {

using namespace Quilvex2;

// Differs from kHalTransferFailure, the walk's own refusal, so a test can tell a bus failure
// handed through from a layout that was turned down.
constexpr HALError kBusResult = kHalTimeout;

// Packs a directory entry: key in the top 8 bits, value in the low 24. Entry(0xD1, 3) gives
// 0xD1000003. The value is not masked, so one above 0xFFFFFF would change the key.
uint32_t Entry(uint8_t key, uint32_t value)
{
    return (uint32_t{key} << 24) | value;
}

// ROM offsets of the image below.
constexpr uint32_t kRootEntry1 = 0x18;
constexpr uint32_t kRootEntry4 = 0x24;
// The root header announces five entries, 0x18 to 0x28. GoodRom leaves this last one zero, so an
// edit can fill it without displacing another entry.
constexpr uint32_t kRootEntry5 = 0x28;
constexpr uint32_t kUnit = 0x30;
constexpr uint32_t kDependent = 0x40;
constexpr uint32_t kVendorLeaf = 0x58;
constexpr uint32_t kModelLeaf = 0x6C;

// A well-formed ROM: root directory, unit directory at 0x30, unit-dependent
// directory at 0x40 (command base, vendor leaf, model leaf, sub-version) and
// the two name leaves.
std::vector<uint32_t> GoodRom()
{
    // 31 quadlets, the last at 0x78 holding the model text. Whatever is not set below reads as
    // zero, and Walk fails reads from 0x7C on.
    std::vector<uint32_t> rom(0x7C / 4, 0);
    rom[0x00 / 4] = 0x04040000;
    rom[0x0C / 4] = 0x02D5E101;
    rom[0x10 / 4] = 0x00C0FFEE;                    // serial number
    rom[0x14 / 4] = 0x00050000;                    // root directory
    rom[kRootEntry1 / 4] = Entry(0x03, 0x02D5E1);  // module vendor id
    rom[0x1C / 4] = Entry(0x0C, 0x0083C0);         // node capabilities
    rom[0x20 / 4] = Entry(0x17, 0x000001);         // model id
    rom[kRootEntry4 / 4] = Entry(0xD1, 3);         // unit directory: 0x24 + 12
    rom[kUnit / 4] = 0x00030000;                   // unit directory
    rom[0x34 / 4] = Entry(0x12, 0x00A02D);         // unit specifier id
    rom[0x38 / 4] = Entry(0x13, 0x000102);         // unit software version
    rom[0x3C / 4] = Entry(0xD4, 1);                // unit-dependent directory at 0x40
    rom[kDependent / 4] = 0x00040000;              // unit-dependent directory
    // The entry holds the address in quadlets: 0x3C0000 * 4 is the 0xF00000 that the first test
    // expects.
    rom[0x44 / 4] = Entry(0x40, 0x3C0000);         // command base / 4
    // A leaf offset counts quadlets from its own entry: (0x58 - 0x48) / 4 = 4 here, and (0x6C -
    // 0x4C) / 4 = 8 for the model. Moving an entry therefore means computing its offset again.
    rom[0x48 / 4] = Entry(0x81, (kVendorLeaf - 0x48) / 4);
    rom[0x4C / 4] = Entry(0x82, (kModelLeaf - 0x4C) / 4);
    rom[0x50 / 4] = Entry(0x38, 0x000010);  // unit sub-software version
    // The length 4 covers the two zero quadlets at 0x5C and 0x60 as well as the two of text. The
    // low half is non-zero so that the test can see the whole header come back as the vendor id.
    rom[kVendorLeaf / 4] = 0x0004ABCD;      // 2 text quadlets, a CRC
    rom[0x64 / 4] = 0x56656E64;             // "Vend"
    rom[0x68 / 4] = 0x6F720000;             // "or"
    rom[kModelLeaf / 4] = 0x00030000;       // 1 text quadlet
    rom[0x78 / 4] = 0x43616D31;             // "Cam1"
    return rom;
}

// What one walk leaves behind. The initial values are what the caller's variables hold before the
// call, so an output that was not written stays recognisable.
struct Outputs {
    HALError result = 0;
    uint32_t base = 0x12345678;  // kept when the ROM holds no command base
    uint32_t vendorId = 0, serial = 0, unitSw = 0, unitSubSw = 0;
    uint32_t vendorSize = 0, modelSize = 0;
    std::string vendor, model;
    // Reads at or past kConfigRomBytes. The walk has to refuse such offsets itself instead of
    // leaving that to the bus.
    int readsOutside = 0;
};

// The walk over `rom` with 64-byte name buffers (or none), the bus failing
// reads at `failAt` and past the image.
Outputs Walk(const std::vector<uint32_t>& rom, bool buffers = true, uint32_t failAt = UINT32_MAX)
{
    Outputs out;
    iidc::ConfigRomWalker walker([&](uint32_t offset, uint32_t* quadlet) {
        // Counted before the failure check below, because a read this far out also lies past the
        // image and would otherwise return unnoticed.
        if (offset >= iidc::kConfigRomBytes) {
            ++out.readsOutside;
        }
        if (offset == failAt || offset / 4 >= rom.size()) {
            return kBusResult;
        }
        *quadlet = rom[offset / 4];
        return kHalSuccess;
    });
    // Zeroed so that both names read as empty strings when no buffer is passed or the walk stops
    // before the text.
    char vendor[64] = {};
    char model[64] = {};
    // The sizes go in as buffer capacities and come back as the walk's result, so they have to be
    // set before each call.
    out.vendorSize = sizeof vendor;
    out.modelSize = sizeof model;
    out.result = gige::ConfigInfoFromRom(
        walker, &out.base, &out.vendorId, &out.serial, &out.unitSw, &out.unitSubSw,
        buffers ? vendor : nullptr, buffers ? model : nullptr, &out.vendorSize, &out.modelSize);
    out.vendor = vendor;
    out.model = model;
    return out;
}

TEST(GigEConfigRom, GoodRomGivesIdentityNamesAndSizes)
{
    const Outputs out = Walk(GoodRom());
    ASSERT_EQ(out.result, kHalSuccess);
    EXPECT_EQ(out.serial, 0x00C0FFEEu);
    EXPECT_EQ(out.base, 0xF00000u);
    EXPECT_EQ(out.vendorId, 0x0004ABCDu) << "the vendor leaf's header";
    EXPECT_EQ(out.unitSw, 0x000102u);
    EXPECT_EQ(out.unitSubSw, 0x000010u);
    EXPECT_EQ(out.vendor, "Vendor");
    EXPECT_EQ(out.vendorSize, 6u);
    EXPECT_EQ(out.model, "Cam1");
    EXPECT_EQ(out.modelSize, 4u);

    // Without buffers the sizes are the room to provide: text quadlets * 4 plus a terminator, so 2
    // * 4 + 1 = 9 and 1 * 4 + 1 = 5. The padding after "or" is counted here, but not in the 6
    // reported with a buffer.
    const Outputs sizes = Walk(GoodRom(), false);
    ASSERT_EQ(sizes.result, kHalSuccess);
    EXPECT_EQ(sizes.vendorSize, 9u);
    EXPECT_EQ(sizes.modelSize, 5u);
}

TEST(GigEConfigRom, TakesTheLayoutsItAcceptsAndRefusesTheOthers)
{
    using Edit = std::function<void(std::vector<uint32_t>&)>;
    struct Case {
        const char* what;
        Edit edit;
        HALError result;
    };
    // Two refusals sit exactly on the 0x400 boundary. The model leaf gets length (0x400 - 0x6C) /
    // 4 = 229, which puts its last quadlet at 0x400, the first offset outside. The unit directory
    // offset 0xF7 gives 0x24 + 0x3DC = 0x400. The ROM cut at 0x74 ends within the permitted range,
    // so there the bus result is expected.
    const Case cases[] = {
        {"unit directory entry first in the root: its offset still counts from 0x24",
         [](auto& r) {
             r[kRootEntry4 / 4] = Entry(0x17, 1);
             // Counted from its own address this entry would lead to 0x18 + 12 = 0x24, back into
             // the root directory. Success needs 0x24 + 12 = 0x30.
             r[kRootEntry1 / 4] = Entry(0xD1, 3);
         },
         kHalSuccess},
        {"unit directory entry fifth in the root",
         [](auto& r) {
             r[kRootEntry4 / 4] = Entry(0x17, 1);
             r[kRootEntry5 / 4] = Entry(0xD1, 3);
         },
         kHalSuccess},
        {"no unit directory among root entries 1 to 5",
         [](auto& r) { r[kRootEntry4 / 4] = Entry(0x17, 1); }, kHalTransferFailure},
        {"unit-dependent entry first in the unit directory",
         [](auto& r) {
             // Unlike the root's unit directory entry, this offset counts from the entry's own
             // place: (0x40 - 0x34) / 4 = 3.
             r[0x34 / 4] = Entry(0xD4, (kDependent - 0x34) / 4);
             r[0x3C / 4] = Entry(0x12, 0x00A02D);
         },
         kHalSuccess},
        {"no unit-dependent entry", [](auto& r) { r[0x3C / 4] = Entry(0x14, 1); },
         kHalTransferFailure},
        {"software version not the unit directory's second entry",
         [](auto& r) { std::swap(r[0x34 / 4], r[0x38 / 4]); }, kHalTransferFailure},
        {"sub-software version not the unit-dependent directory's fourth entry",
         [](auto& r) {
             r[0x44 / 4] = Entry(0x38, 0x10);
             r[0x50 / 4] = Entry(0x40, 0x3C0000);
         },
         kHalTransferFailure},
        {"leaves in the other order",
         [](auto& r) {
             // Both offsets change with the swap: (0x6C - 0x48) / 4 = 9 and (0x58 - 0x4C) / 4 = 3.
             r[0x48 / 4] = Entry(0x82, (kModelLeaf - 0x48) / 4);
             r[0x4C / 4] = Entry(0x81, (kVendorLeaf - 0x4C) / 4);
         },
         kHalSuccess},
        {"no model leaf", [](auto& r) { r[0x4C / 4] = Entry(0x3C, 0); }, kHalTransferFailure},
        {"a vendor leaf without text", [](auto& r) { r[kVendorLeaf / 4] = 0x00020000; },
         kHalTransferFailure},
        {"a model leaf of length 1", [](auto& r) { r[kModelLeaf / 4] = 0x00010000; },
         kHalTransferFailure},
        {"a runaway leaf length", [](auto& r) { r[kVendorLeaf / 4] = 0xFFFF0000; },
         kHalTransferFailure},
        {"a leaf running past the ROM's end",
         [](auto& r) { r[kModelLeaf / 4] = ((0x400 - kModelLeaf) / 4) << 16; },
         kHalTransferFailure},
        {"a unit directory past the ROM's end",
         [](auto& r) { r[kRootEntry4 / 4] = Entry(0xD1, 0xF7); }, kHalTransferFailure},
        {"the largest unit directory offset",
         [](auto& r) { r[kRootEntry4 / 4] = Entry(0xD1, 0xFFFFFF); }, kHalTransferFailure},
        {"a unit directory entry pointing at itself",
         [](auto& r) { r[kRootEntry4 / 4] = Entry(0xD1, 0); }, kHalTransferFailure},
        {"a unit-dependent entry pointing at itself", [](auto& r) { r[0x3C / 4] = Entry(0xD4, 0); },
         kHalTransferFailure},
        {"a leaf entry pointing at itself", [](auto& r) { r[0x48 / 4] = Entry(0x81, 0); },
         kHalTransferFailure},
        {"a ROM that ends inside the model leaf", [](auto& r) { r.resize(0x74 / 4); }, kBusResult},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint32_t> rom = GoodRom();
        c.edit(rom);
        const Outputs out = Walk(rom);
        EXPECT_EQ(out.result, c.result);
        // Checked for refused layouts too: a bad offset has to be caught before it is read, not by
        // the read failing.
        EXPECT_EQ(out.readsOutside, 0);
        if (c.result == kHalSuccess) {
            EXPECT_EQ(out.vendor, "Vendor");
            EXPECT_EQ(out.model, "Cam1");
        }
    }
}

TEST(GigEConfigRom, FailedReadsEndTheWalk)
{
    struct Case {
        const char* what;
        uint32_t failAt;
        HALError result;
    };
    // A failed serial number read is reported as an invalid argument, while the later reads hand
    // the bus result through unchanged.
    const Case cases[] = {
        {"the serial number", 0x10, kHalInvalidArgument},
        {"a root entry", kRootEntry1, kBusResult},
        {"the unit software version", 0x38, kBusResult},
        {"the sub-software version", 0x50, kBusResult},
        {"the vendor leaf's header", kVendorLeaf, kBusResult},
        {"the model text", 0x78, kBusResult},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Walk(GoodRom(), true, c.failAt).result, c.result);
    }
}

TEST(GigEConfigRom, WithoutACommandBaseEntryTheCallersValueStays)
{
    std::vector<uint32_t> rom = GoodRom();
    // Replaces the command base entry instead of removing it, so the sub-software version remains
    // the fourth entry, where the walk requires it.
    rom[0x44 / 4] = Entry(0x3D, 7);
    const Outputs out = Walk(rom);
    EXPECT_EQ(out.result, kHalSuccess);
    EXPECT_EQ(out.base, 0x12345678u);
}

}  // namespace
