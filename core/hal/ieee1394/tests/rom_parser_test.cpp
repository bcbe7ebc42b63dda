// The configuration-ROM parser alone: which layouts make a camera record and
// which are refused, and what a record takes from an accepted ROM.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/config/settings.h"
#include "core/hal/ieee1394/ieee1394_internal.h"
#include "tests/sim/sim_camera.h"

namespace Quilvex2::sim {
namespace {

// Where the model's ROM puts things (BuildConfigRom): root directory at 5,
// its unit-directory entry at 9, the unit directory at 10 with its
// unit-dependent entry at 13, the unit-dependent directory at 14 with the
// vendor and model leaf entries at 16 and 17.
constexpr size_t kRootEntry0x0C = 7;
constexpr size_t kUnitSpecEntry = 11;
constexpr size_t kDependentEntry = 13;
constexpr size_t kVendorLeafEntry = 16;
constexpr size_t kModelLeafEntry = 17;

std::vector<uint32_t> CameraRom()
{
    return BuildConfigRom(CameraIdentity());
}

HALError Parse(const std::vector<uint32_t>& rom, IEEE1394CameraInfo_t* record)
{
    return HAL_1394ParseConfigRom(record, rom.data(), static_cast<uint32_t>(rom.size()));
}

TEST(RomParser, CameraRomFillsTheRecord)
{
    IEEE1394CameraInfo_t record;
    ASSERT_EQ(Parse(CameraRom(), &record), kHalSuccess);
    const CameraIdentity identity;
    EXPECT_EQ(record.unitSpecId, 0x00A02Du);
    EXPECT_EQ(record.moduleVendorId, Settings::kVendorOui);
    EXPECT_EQ(record.guidLow, identity.serialNumber);
    EXPECT_EQ(record.unitSwVersion, identity.unitSoftwareVersion);
    EXPECT_EQ(record.unitSubSwVersion, identity.unitSubSoftwareVersion);
    EXPECT_EQ(record.commandRegsBase * 4, 0xF00000u);
    EXPECT_EQ(record.vendorName, identity.vendorName);
    EXPECT_EQ(record.modelName, identity.modelName);
}

struct Layout {
    const char* name;
    std::function<void(std::vector<uint32_t>&)> change;
    HALError expected;
};

class RomLayouts : public ::testing::TestWithParam<Layout> {};

TEST_P(RomLayouts, AreAcceptedOrRefused)
{
    std::vector<uint32_t> rom = CameraRom();
    GetParam().change(rom);
    IEEE1394CameraInfo_t record;
    EXPECT_EQ(Parse(rom, &record), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    RomParser, RomLayouts,
    ::testing::Values(
        Layout{"SixQuadletsOnly", [](auto& rom) { rom.resize(6); }, kHalFailure},
        Layout{"OneQuadletOnly", [](auto& rom) { rom.resize(1); }, kHalFailure},
        Layout{"BusInfoLengthNotFour", [](auto& rom) { rom[0] = 0x03040000; }, kHalFailure},
        Layout{"BusNameNot1394", [](auto& rom) { rom[1] = 0x31333935; }, kHalFailure},
        Layout{"RootDirectoryPastTheEnd",
               [](auto& rom) { rom[5] = static_cast<uint32_t>(rom.size() - 5) << 16; },
               kHalFailure},
        Layout{"UnitDirectoryPastTheEnd", [](auto& rom) { rom[9] = 0xD1FFFFFF; }, kHalFailure},
        Layout{"UnitDirectoryLengthPastTheEnd", [](auto& rom) { rom[10] = 0xFFFF0000; },
               kHalFailure},
        Layout{"UnitNotIidc", [](auto& rom) { rom[kUnitSpecEntry] = 0x1200609E; }, kHalFailure},
        Layout{"NoUnitDependentDirectory", [](auto& rom) { rom[kDependentEntry] = 0x3F000001; },
               kHalFailure},
        Layout{"SecondUnitNotIidc",
               [](auto& rom) {
                   // Entry 7 now names a second unit directory, a non-IIDC one.
                   const auto unit = static_cast<uint32_t>(rom.size());
                   rom[kRootEntry0x0C] =
                       0xD1000000 | (unit - static_cast<uint32_t>(kRootEntry0x0C));
                   rom.push_back(1 << 16);
                   rom.push_back(0x1200609E);
               },
               kHalFailure},
        Layout{"UnitDependentDirectoryOutsideIsSkipped",
               [](auto& rom) { rom[kDependentEntry] = 0xD4000100; }, kHalSuccess},
        Layout{"NoRootDirectoryEntries", [](auto& rom) { rom[5] = 0; }, kHalSuccess}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RomParser, LeavesOutsideTheRomOrTooShortGiveNoOrEmptyText)
{
    std::vector<uint32_t> rom = CameraRom();
    rom[kVendorLeafEntry] = 0x81000000 | 0x400;  // far past the end
    const uint32_t modelLeaf =
        static_cast<uint32_t>(kModelLeafEntry) + (rom[kModelLeafEntry] & 0xFFFFFF);
    rom[modelLeaf] = 2 << 16;  // a leaf without text quadlets
    IEEE1394CameraInfo_t record;
    ASSERT_EQ(Parse(rom, &record), kHalSuccess);
    EXPECT_FALSE(record.vendorName.has_value());
    EXPECT_EQ(record.modelName, std::string());
}

TEST(RomParser, UnitDependentDirectoryOutsideLeavesTheCommandBaseUnset)
{
    std::vector<uint32_t> rom = CameraRom();
    rom[kDependentEntry] = 0xD4000100;
    IEEE1394CameraInfo_t record;
    ASSERT_EQ(Parse(rom, &record), kHalSuccess);
    EXPECT_EQ(record.commandRegsBase, 0u);
    EXPECT_FALSE(record.modelName.has_value());
}

TEST(RomParser, CountAboveTheRecordCapacityIsCut)
{
    // A caller's count beyond 256 quadlets never makes the parser look past them.
    std::vector<uint32_t> rom = CameraRom();
    rom.resize(256, 0);
    IEEE1394CameraInfo_t record;
    EXPECT_EQ(HAL_1394ParseConfigRom(&record, rom.data(), 256), kHalSuccess);
    rom[5] = 0x01000000;  // a root directory of 256 entries cannot fit
    EXPECT_EQ(HAL_1394ParseConfigRom(&record, rom.data(), 0xFFFFFFFF), kHalFailure);
}

TEST(RomParser, TextLeafSkipsTheDescriptorQuadletsAndStopsAtThePadding)
{
    const std::vector<uint32_t> leaf = {3 << 16, 0, 0, 0x41424300, 0};
    std::string text;
    ASSERT_TRUE(HAL_1394ReadTextLeaf(leaf.data(), 5, 0, &text));
    EXPECT_EQ(text, "ABC");
    EXPECT_FALSE(HAL_1394ReadTextLeaf(leaf.data(), 3, 0, &text));  // i + L reaches the count
    EXPECT_FALSE(HAL_1394ReadTextLeaf(leaf.data(), 5, 5, &text));
}

}  // namespace
}  // namespace Quilvex2::sim
