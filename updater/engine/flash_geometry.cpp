/*
 * Finds the flash sector or bank that holds an offset or address. A layout is a list of banks,
 * each a string whose characters are the log2 sizes of its sectors, expanded once from a compact
 * table. The free functions walk a layout by offset within one chip; the ChipList methods subtract
 * a chip's base address to use them, and substitute defaults chosen by architecture where a chip's
 * stored id is 0.
 */
#include "updater/engine/flash_geometry.h"

#include <map>
#include <mutex>

namespace Quilvex2::Firmware {
namespace {

constexpr uint32_t kSerialFamilyFirst = 0xEF4015;
constexpr uint32_t kSerialFamilyLast = 0xEF4019;
constexpr char kSector4K = 12;
constexpr uint32_t kC6xChipBase = 0x90000000;
constexpr uint32_t kC6xDefaultChip = 0x12345678;
constexpr uint32_t kOtherDefaultChip = 0x001F00CB;
// Size used while a chip's id is 0. It covers just the first bank of the default C6x chip (32 x 64
// KiB = 0x200000), so flash_contains leaves out that layout's second bank.
constexpr uint32_t kC6xUnreportedSize = 0x200000;
constexpr uint32_t kOtherUnreportedSize = 0x100000;

// Layouts written as runs "count x log2(sector size)", banks split by '/',
// so the table reads like the chips' data sheets.
struct TableEntry {
    uint32_t id;
    const char* runs;
};
constexpr TableEntry kTable[] = {
    {0x00000014, "32x16"},
    {0x00002349, "1x14,2x13,1x15,31x16"},
    {0x000023F9, "8x13,63x16"},
    {0x000122F9, "8x13,63x16"},
    {0x0001227E, "8x13,7x16/24x16/24x16/7x16,8x13"},
    {0x00BF235F, "8x13,7x16/24x16/24x16/7x16,8x13"},
    {0xF001227E, "8x13,7x16/24x16/24x16/8x16"},
    {0x001540EF, "256x12"},
    {0x001F00C0, "8x13,2x15,6x16/24x16"},
    {0x001F01C0, "8x13,2x15,6x16/24x16"},
    {0x001F00CB, "1x14,1x15,4x13,1x15,1x14/14x16"},
    {0x00BF734B, "256x12/128x12"},
    {0x00C222C9, "16x16/16x16/16x16/16x16"},
    {0x00C222CB, "8x13/15x16/16x16/16x16/16x16"},
    {0x12345678, "32x16/16x13"},
    {0x87654321, "32x16/16x13"},
    {0xFF000001, "30x14,8x12"},
};

// Expects a count, one separator character and a shift in each run. For
// "1x14,1x15,4x13,1x15,1x14/14x16" the first bank gets eight characters (128 KiB), then '/' opens
// a second with fourteen (896 KiB), 1 MiB in all.
FlashLayout expandRuns(const char* runs)
{
    FlashLayout layout(1);
    const char* p = runs;
    while (*p != '\0') {
        unsigned count = 0;
        for (; *p >= '0' && *p <= '9'; ++p)
            count = count * 10 + static_cast<unsigned>(*p - '0');
        ++p;  // 'x'
        unsigned shift = 0;
        for (; *p >= '0' && *p <= '9'; ++p)
            shift = shift * 10 + static_cast<unsigned>(*p - '0');
        layout.back().append(count, static_cast<char>(shift));
        if (*p == '/')
            layout.emplace_back();
        if (*p != '\0')
            ++p;
    }
    return layout;
}

uint32_t sectorBytes(char c)
{
    return uint32_t{1} << (static_cast<unsigned char>(c) & 31);
}

const std::map<uint32_t, FlashLayout>& layouts()
{
    // Built once on first use, even with concurrent callers, and const afterwards, so the pointers
    // flash_layout hands out stay valid.
    static const std::map<uint32_t, FlashLayout> table = [] {
        std::map<uint32_t, FlashLayout> t;
        for (const TableEntry& e : kTable)
            t.emplace(e.id, expandRuns(e.runs));
        for (uint32_t id = kSerialFamilyFirst; id <= kSerialFamilyLast; ++id) {
            // The low five bits of these ids give the log2 of the chip size: 0xEF4015 gives 21, so
            // 2 MiB, or 512 sectors of 4 KiB.
            uint32_t sectors = (uint32_t{1} << (id & 31)) >> kSector4K;
            t.emplace(id, FlashLayout{std::string(sectors, kSector4K)});
        }
        return t;
    }();
    return table;
}

// Walks the sectors of chip `id` to the one holding `offset`; false beyond
// the chip or for an unknown id.
struct SectorPosition {
    uint32_t bankStart = 0, bankSize = 0, bankIndex = 0;
    uint32_t sectorStart = 0, sectorSize = 0, sectorIndex = 0;
};
// The sector index runs on across banks, and pos is written only on success. Offset 0x21000 of
// chip 0x001F00CB lies past bank 0 (0x20000 bytes, 8 sectors), so it is in bank 1, sector 8, which
// starts at 0x20000 and spans 0x10000 bytes.
bool locate(uint32_t id, uint32_t offset, SectorPosition& pos)
{
    const FlashLayout* layout = flash_layout(id);
    if (layout == nullptr)
        return false;
    uint64_t bankStart = 0;
    uint32_t sectorIndex = 0;
    for (uint32_t b = 0; b < layout->size(); ++b) {
        uint64_t bankSize = 0;
        for (char c : (*layout)[b])
            bankSize += sectorBytes(c);
        if (offset < bankStart + bankSize) {
            uint64_t start = bankStart;
            for (char c : (*layout)[b]) {
                if (offset < start + sectorBytes(c)) {
                    pos = {static_cast<uint32_t>(bankStart),
                           static_cast<uint32_t>(bankSize),
                           b,
                           static_cast<uint32_t>(start),
                           sectorBytes(c),
                           sectorIndex};
                    return true;
                }
                start += sectorBytes(c);
                ++sectorIndex;
            }
        }
        sectorIndex += static_cast<uint32_t>((*layout)[b].size());
        bankStart += bankSize;
    }
    return false;
}

}  // namespace

const FlashLayout* flash_layout(uint32_t id)
{
    auto it = layouts().find(id);
    return it == layouts().end() ? nullptr : &it->second;
}

uint32_t flash_size(uint32_t id, uint32_t& bankCount)
{
    bankCount = 0;
    const FlashLayout* layout = flash_layout(id);
    if (layout == nullptr)
        return 0;
    uint64_t total = 0;
    for (const std::string& bank : *layout)
        for (char c : bank)
            total += sectorBytes(c);
    bankCount = static_cast<uint32_t>(layout->size());
    return static_cast<uint32_t>(total);
}

// Returns 0 for an unknown id or an offset beyond the chip, leaving both outputs untouched;
// flash_sector keeps the same rule.
uint32_t flash_bank(uint32_t id, uint32_t offset, uint32_t& bankStart, uint32_t& bankIndex)
{
    SectorPosition pos;
    if (!locate(id, offset, pos))
        return 0;
    bankStart = pos.bankStart;
    bankIndex = pos.bankIndex;
    return pos.bankSize;
}

uint32_t flash_sector(uint32_t id, uint32_t offset, uint32_t& sectorStart, uint32_t& sectorIndex)
{
    SectorPosition pos;
    if (!locate(id, offset, pos))
        return 0;
    sectorStart = pos.sectorStart;
    sectorIndex = pos.sectorIndex;
    return pos.sectorSize;
}

uint32_t ChipList::flash_default_chip() const
{
    return (arch == Arch::C6x || arch == Arch::St91x) ? kC6xDefaultChip : kOtherDefaultChip;
}

const ChipList::Chip& ChipList::chip(uint32_t index) const
{
    // An index out of range falls back to entry 0, so an empty list is still answered from that
    // entry, as chipsToTry relies on.
    return chips[(index >= count || index >= kMaxChips) ? 0 : index];
}

uint32_t ChipList::chip_id(uint32_t index) const
{
    uint32_t id = chip(index).id;
    return id == 0 ? flash_default_chip() : id;
}

uint32_t ChipList::chip_base(uint32_t index) const
{
    // Bit 0 is dropped from the address: a stored 0x90000001 gives 0x90000000, and a stored 1 on
    // C6x counts as no base.
    uint32_t base = chip(index).base & ~uint32_t{1};
    if (base == 0 && arch == Arch::C6x)
        return kC6xChipBase;
    return base;
}

uint32_t ChipList::chip_size(uint32_t index) const
{
    // Tests the stored id, since chip_id would already have replaced 0 by the default. A nonzero
    // id missing from the table gives size 0, so flash_contains accepts no byte of that chip.
    if (chip(index).id == 0)
        return arch == Arch::C6x ? kC6xUnreportedSize : kOtherUnreportedSize;
    uint32_t banks = 0;
    return flash_size(chip(index).id, banks);
}

bool ChipList::flash_contains(uint32_t index, uint32_t address, uint32_t length) const
{
    // In 64 bits: the top chip of the address space ends at 2^32.
    uint64_t base = chip_base(index);
    uint64_t end = base + chip_size(index);
    return address >= base && uint64_t{address} + length <= end;
}

uint32_t ChipList::chipsToTry() const
{
    return count == 0 ? 1 : (count > kMaxChips ? kMaxChips : count);
}

// The range must fit inside a single chip; one that runs across two adjacent chips gives false.
bool ChipList::flash_contains_any(uint32_t address, uint32_t length) const
{
    for (uint32_t i = 0; i < chipsToTry(); ++i)
        if (flash_contains(i, address, length))
            return true;
    return false;
}

// Returns the sector's absolute address, with sectorIndex counted within its chip. 0 means not
// found, but is also the first sector of a chip based at 0; a caller that clears size beforehand
// can tell them apart, as it becomes nonzero only on success.
uint32_t ChipList::flash_find_sector(uint32_t address, uint32_t& size, uint32_t& sectorIndex) const
{
    for (uint32_t i = 0; i < chipsToTry(); ++i) {
        if (!flash_contains(i, address, 1))
            continue;
        uint32_t start = 0;
        size = flash_sector(chip_id(i), address - chip_base(i), start, sectorIndex);
        if (size != 0)
            return chip_base(i) + start;
    }
    return 0;
}

}  // namespace Quilvex2::Firmware
