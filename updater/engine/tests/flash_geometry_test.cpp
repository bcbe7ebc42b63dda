/*
 * Checks flash geometry at two levels. The free functions take a chip id and an offset within the
 * chip, return a size and hand back the start and index of the bank or sector through reference
 * arguments. ChipList works with absolute addresses: it finds the chip, applies its base and falls
 * back to defaults of the architecture when no chip was reported. An unknown id or an offset past
 * the end gives size 0.
 */
#include "updater/engine/flash_geometry.h"

#include <gtest/gtest.h>

namespace Quilvex2::Firmware {
namespace {

TEST(FlashGeometry, ChipTableSizesAndBanks)
{
    struct Case {
        uint32_t id;
        uint32_t size;
        uint32_t banks;
    };
    // In the accepted 0xEF40xx rows the low byte is the power of two of the size: 0x15 gives 1 <<
    // 21 = 0x200000 and 0x19 gives 1 << 25 = 0x2000000. The neighbours 0x14 and 0x1A are refused.
    const Case cases[] = {
        {0x00000014, 0x200000, 1}, {0x00002349, 0x200000, 1}, {0x000023F9, 0x400000, 1},
        {0x000122F9, 0x400000, 1}, {0x0001227E, 0x400000, 4}, {0x00BF235F, 0x400000, 4},
        {0xF001227E, 0x400000, 4}, {0x001540EF, 0x100000, 1}, {0x001F00C0, 0x200000, 2},
        {0x001F01C0, 0x200000, 2}, {0x001F00CB, 0x100000, 2}, {0x00BF734B, 0x180000, 2},
        {0x00C222C9, 0x400000, 4}, {0x00C222CB, 0x400000, 5}, {0x12345678, 0x220000, 2},
        {0x87654321, 0x220000, 2}, {0xFF000001, 0x80000, 1},  {0xEF4015, 0x200000, 1},
        {0xEF4019, 0x2000000, 1},  {0xEF4014, 0, 0},          {0xEF401A, 0, 0},
        {0x00000000, 0, 0},        {0xDEADBEEF, 0, 0},
    };
    for (const Case& c : cases) {
        // No row expects 99, so a lookup that leaves the bank count unwritten fails, also for
        // unknown ids, which must set it to 0.
        uint32_t banks = 99;
        EXPECT_EQ(flash_size(c.id, banks), c.size) << std::hex << c.id;
        EXPECT_EQ(banks, c.banks) << std::hex << c.id;
    }
}

TEST(FlashGeometry, BankAndSectorArithmetic)
{
    struct Case {
        uint32_t id, offset;
        uint32_t bankSize, bankStart, bankIndex;
        // Starts are relative to the chip, and the sector index runs on across banks: eight 0x4000
        // sectors fill bank 0 of 0x001F00CB, so offset 0x20000 opens bank 1 with sector 8.
        uint32_t sectorSize, sectorStart, sectorIndex;
    };
    const Case cases[] = {
        {0x001F00CB, 0x1FFFF, 0x20000, 0, 0, 0x4000, 0x1C000, 7},
        {0x001F00CB, 0x20000, 0x100000 - 0x20000, 0x20000, 1, 0x10000, 0x20000, 8},
        {0x001F00CB, 0x0, 0x20000, 0, 0, 0x4000, 0, 0},
        {0x001F00CB, 0xFFFFF, 0xE0000, 0x20000, 1, 0x10000, 0xF0000, 21},
        {0xEF4017, 0x123456, 0x800000, 0, 0, 0x1000, 0x123000, 0x123},
        // Last bank of the dual-boot chip ends with small sectors again.
        {0x0001227E, 0x3FFFFF, 0x80000, 0x380000, 3, 0x2000, 0x3FE000, 77},
        {0x12345678, 0x200000, 0x20000, 0x200000, 1, 0x2000, 0x200000, 32},
    };
    for (const Case& c : cases) {
        uint32_t start = 0, index = 0;
        EXPECT_EQ(flash_bank(c.id, c.offset, start, index), c.bankSize) << std::hex << c.offset;
        EXPECT_EQ(start, c.bankStart);
        EXPECT_EQ(index, c.bankIndex);
        // Overwrites start and index, so the bank's values have to be checked before this call.
        EXPECT_EQ(flash_sector(c.id, c.offset, start, index), c.sectorSize);
        EXPECT_EQ(start, c.sectorStart);
        EXPECT_EQ(index, c.sectorIndex);
    }
    uint32_t start = 0, index = 0;
    // Offset 0x100000 equals the chip's size and is thus the first one outside it.
    EXPECT_EQ(flash_bank(0x001F00CB, 0x100000, start, index), 0u);
    EXPECT_EQ(flash_sector(0x001F00CB, 0x100000, start, index), 0u);
    EXPECT_EQ(flash_sector(0xDEADBEEF, 0, start, index), 0u);
    EXPECT_EQ(flash_layout(0xDEADBEEF), nullptr);
}

TEST(FlashGeometry, ChipListDefaultsByArchitecture)
{
    ChipList list;
    list.arch = Arch::C6x;
    list.count = 1;
    EXPECT_EQ(list.chip_id(0), 0x12345678u);
    EXPECT_EQ(list.chip_base(0), 0x90000000u);
    EXPECT_EQ(list.chip_size(0), 0x200000u);
    // Changing the architecture alone changes the answers, so the defaults are worked out at each
    // call and not stored in the list.
    list.arch = Arch::St91x;
    EXPECT_EQ(list.chip_id(0), 0x12345678u);
    EXPECT_EQ(list.chip_base(0), 0u);
    EXPECT_EQ(list.chip_size(0), 0x100000u);
    list.arch = Arch::Arm;
    EXPECT_EQ(list.chip_id(0), 0x001F00CBu);
    // An unreported chip still has the default size for containment.
    EXPECT_TRUE(list.flash_contains(0, 0xFF000, 0x1000));
    // 0xFF000 + 0x1000 ends exactly at the default size 0x100000; one byte more is outside.
    EXPECT_FALSE(list.flash_contains(0, 0xFF000, 0x1001));
}

TEST(FlashGeometry, ChipListContainmentAndSectors)
{
    ChipList list;
    list.arch = Arch::Arm;
    list.count = 2;
    list.chips[0] = {0x10000001, 0x001F00CB};  // bit 0 is a flag, not address
    list.chips[1] = {0xFFE00000, 0x00000014};  // ends at 2^32
    EXPECT_EQ(list.chip_base(0), 0x10000000u);
    EXPECT_TRUE(list.flash_contains(0, 0x10000000, 0x100000));
    EXPECT_FALSE(list.flash_contains(0, 0x0FFFFFFF, 2));
    EXPECT_TRUE(list.flash_contains(1, 0xFFE00000, 0x200000));
    EXPECT_TRUE(list.flash_contains(1, 0xFFFFFFFF, 1));
    // In 32 bits 0xFFFFFFFF + 2 wraps to 1, so a plain comparison of end addresses would accept
    // this range. The one-byte range above ends at 2^32 and must still pass.
    EXPECT_FALSE(list.flash_contains(1, 0xFFFFFFFF, 2));
    EXPECT_FALSE(list.flash_contains(1, 0xFFDFFFFF, 1));
    // An index beyond the count selects chip 0.
    EXPECT_TRUE(list.flash_contains(7, 0x10000000, 1));

    uint32_t size = 0, index = 0;
    // Address 0x1001FFFF less the base 0x10000000 is offset 0x1FFFF, in the sector at 0x1C000; the
    // base is added back to the result.
    EXPECT_EQ(list.flash_find_sector(0x1001FFFF, size, index), 0x1001C000u);
    EXPECT_EQ(size, 0x4000u);
    EXPECT_EQ(index, 7u);
    EXPECT_EQ(list.flash_find_sector(0xFFFFFFFF, size, index), 0xFFFF0000u);
    EXPECT_EQ(size, 0x10000u);
    EXPECT_EQ(index, 31u);
    EXPECT_EQ(list.flash_find_sector(0x20000000, size, index), 0u);

    ChipList empty;  // no chip reported: chip 0 is still tried
    empty.arch = Arch::Arm;
    // The Arm default chip at base 0 applies: offset 0x23456 lies in its first 0x10000 sector, at
    // 0x20000.
    EXPECT_EQ(empty.flash_find_sector(0x23456, size, index), 0x20000u);
}

}  // namespace
}  // namespace Quilvex2::Firmware
