/*
 * Exercises the configuration ROM walker against a ROM image held in memory instead of a camera. A
 * walker is built over a reader callback that serves quadlets by byte offset, counts its calls and
 * can report a bus failure, so the tests judge both the status returned and the reads made to
 * reach it. Most cases start from one small well-formed image and alter a header, a bound or a
 * failing offset. The expected values sit on both sides of a limit: the last quadlet that fits in
 * 1 KB, and the first that does not.
 */
#include "core/iidc/config_rom.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace Quilvex2::iidc {
namespace {

// Must differ from 0, which the reader returns for success; the tests expect ReadResult to hand
// back this same number.
constexpr uint32_t kBusFailure = 11;

// Packs a directory entry with the key in the top octet and the value in the low 24 bits. The
// value is not masked, so one above 0xFFFFFF would corrupt the key. Entry(0xD1, 1) gives
// 0xD1000001.
uint32_t Entry(uint8_t key, uint32_t value)
{
    return (uint32_t{key} << 24) | value;
}

// Packs four characters with the first in the most significant octet, so "Sim " becomes
// 0x53696D20. The parameter has five elements because a literal carries its terminator. Going
// through uint8_t keeps a negative char from sign-extending over the other octets.
uint32_t Text(const char (&four)[5])
{
    return (uint32_t(uint8_t(four[0])) << 24) | (uint32_t(uint8_t(four[1])) << 16) |
           (uint32_t(uint8_t(four[2])) << 8) | uint32_t(uint8_t(four[3]));
}

// A ROM image served to the walker; every read is checked to stay inside
// the walker's bound, and one offset may be made to fail.
class Rom {
public:
    explicit Rom(std::vector<uint32_t> quadlets, uint32_t bound = kConfigRomBytes)
        : quadlets_(std::move(quadlets)), bound_(bound)
    {}
    // The callback captures this Rom by address, so the Rom must outlive the walker and stay where
    // it is.
    ConfigRomWalker Walker()
    {
        return ConfigRomWalker(
            [this](uint32_t offset, uint32_t* quadlet) {
                // Counted before the failure check, so a read that fails is included in the total.
                ++reads;
                EXPECT_LT(offset, bound_) << "a read outside the ROM";
                EXPECT_EQ(offset % 4, 0u);
                // Offsets past the stored quadlets fail as a bus would, even when they lie below
                // the bound.
                if (offset == failAt || offset / 4 >= quadlets_.size()) {
                    return kBusFailure;
                }
                *quadlet = quadlets_[offset / 4];
                // Typed to match kBusFailure: the lambda's return type is deduced, and a plain 0
                // would be an int and not compile.
                return uint32_t{0};
            },
            bound_);
    }
    // The default is not a multiple of four, so it matches no aligned read.
    uint32_t failAt = UINT32_MAX;
    int reads = 0;

private:
    std::vector<uint32_t> quadlets_;
    uint32_t bound_;
};

// A small well-formed ROM: bus information block, a root directory with
// the vendor id and a unit directory, the unit directory and a text leaf.
std::vector<uint32_t> GoodRom()
{
    // Offsets in entries count quadlets from the entry itself: the one at 0x20 with value 1 leads
    // to 0x20 + 4 = 0x24. The image holds 17 quadlets, so reads from 0x44 on fail unless a test
    // enlarges it.
    return {
        0x04040000,             // 0x00 bus information header
        0x31333934,             // 0x04
        0x00000000,             // 0x08
        0x02D5E101,             // 0x0C unique id high
        0x00C0FFEE,             // 0x10 unique id low
        0x00030000,             // 0x14 root directory, 3 entries
        Entry(0x03, 0x02D5E1),  // 0x18 module vendor id
        Entry(0x0C, 0x0083C0),  // 0x1C node capabilities
        Entry(0xD1, 0x000001),  // 0x20 unit directory at 0x24
        0x00020000,             // 0x24 unit directory, 2 entries
        Entry(0x12, 0x00A02D),  // 0x28
        Entry(0x81, 0x000001),  // 0x2C vendor leaf at 0x30
        0x00040000,             // 0x30 leaf: 4 quadlets
        0,                      // 0x34 descriptor type
        0,                      // 0x38 character set
        Text("Sim "),           // 0x3C
        Text("Ven\0"),          // 0x40
    };
}

TEST(ConfigRomWalker, FindsKeysInWindowsAndDirectories)
{
    struct Case {
        const char* what;
        bool inDirectory;
        uint32_t offset;
        uint32_t count;  // window only
        uint8_t key;
        RomStatus status;
        uint32_t foundAt;
        uint32_t value;
    };
    // From 0x3C0 just 16 quadlets remain before 0x400, so a window of 1000 runs out of ROM. In the
    // unit directory, a walk that overran its two entries would meet the leaf header at 0x30,
    // whose top octet is 0x00, and wrongly report that key as found.
    const Case cases[] = {
        {"root window, first entry", false, 0x18, 3, 0x03, RomStatus::Ok, 0x18, 0x02D5E1},
        {"root window, last entry", false, 0x18, 3, 0xD1, RomStatus::Ok, 0x20, 1},
        {"window too short for the key", false, 0x18, 2, 0xD1, RomStatus::NotFound, 0, 0},
        {"empty window", false, 0x18, 0, 0x03, RomStatus::NotFound, 0, 0},
        {"a window running past the ROM without the key", false, 0x3C0, 1000, 0x00,
         RomStatus::OutOfRange, 0, 0},
        {"root directory by its header", true, 0x14, 0, 0xD1, RomStatus::Ok, 0x20, 1},
        {"unit directory by its header", true, 0x24, 0, 0x81, RomStatus::Ok, 0x2C, 1},
        {"a key beyond the header's length is not the directory's", true, 0x24, 0, 0x00,
         RomStatus::NotFound, 0, 0},
        {"directory header beyond the ROM", true, 0x400, 0, 0x12, RomStatus::OutOfRange, 0, 0},
        {"misaligned directory", true, 0x26, 0, 0x12, RomStatus::OutOfRange, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint32_t> image = GoodRom();
        image.resize(kConfigRomBytes / 4, 0xFF000000);  // no key 0x00 anywhere
        Rom rom(image);
        ConfigRomWalker walker = rom.Walker();
        RomEntry entry;
        const RomStatus status = c.inDirectory ? walker.FindKeyInDirectory(c.offset, c.key, &entry)
                                               : walker.FindKey(c.offset, c.count, c.key, &entry);
        EXPECT_EQ(status, c.status);
        if (c.status == RomStatus::Ok) {
            EXPECT_EQ(entry.offset, c.foundAt);
            EXPECT_EQ(entry.key, c.key);
            EXPECT_EQ(entry.value, c.value);
        }
    }
}

TEST(ConfigRomWalker, RefusesRunawayDirectoryLengthsBeforeReadingEntries)
{
    // 0xF7 is the smallest length refused here: 0x24 + 4 + 4 x 0xF7 = 0x404, one quadlet too far.
    for (const uint32_t length : {0xFFFFu, 0x100u, 0xF7u}) {
        SCOPED_TRACE(length);
        std::vector<uint32_t> image = GoodRom();
        image[0x24 / 4] = length << 16;  // the unit directory claims to run past the ROM
        Rom rom(image);
        ConfigRomWalker walker = rom.Walker();
        RomEntry entry;
        EXPECT_EQ(walker.FindKeyInDirectory(0x24, 0x81, &entry), RomStatus::OutOfRange);
        EXPECT_EQ(rom.reads, 1) << "only the header is read";
    }
    // The longest length that still fits is accepted: 0x24 + 4 + 4 x 0xF6 = 0x400.
    std::vector<uint32_t> image = GoodRom();
    image[0x24 / 4] = 0xF6u << 16;
    Rom rom(image);
    ConfigRomWalker walker = rom.Walker();
    RomEntry entry;
    // The key is the second entry, so the walk ends before it reaches quadlets the short image
    // does not hold.
    EXPECT_EQ(walker.FindKeyInDirectory(0x24, 0x81, &entry), RomStatus::Ok);
}

TEST(ConfigRomWalker, AFailedReadEndsTheWalkWithTheBusResult)
{
    Rom rom(GoodRom());
    // The second entry of the window fails while the key waits in the third, so a walker that
    // skipped the failure would return Ok.
    rom.failAt = 0x1C;
    ConfigRomWalker walker = rom.Walker();
    RomEntry entry;
    EXPECT_EQ(walker.FindKey(0x18, 3, 0xD1, &entry), RomStatus::ReadFailed);
    EXPECT_EQ(walker.ReadResult(), kBusFailure);
    EXPECT_EQ(rom.reads, 2) << "nothing is read after the failure";

    // A truncated ROM: the bus fails the reads past what the camera holds.
    Rom truncated({0x04040000, 0, 0, 0, 0, 0x00050000, Entry(0x03, 1)});
    // The header claims five entries, which fits in 1 KB, but the image ends after the first; the
    // read at 0x1C fails.
    ConfigRomWalker shortWalker = truncated.Walker();
    EXPECT_EQ(shortWalker.FindKeyInDirectory(0x14, 0xD1, &entry), RomStatus::ReadFailed);
    EXPECT_EQ(shortWalker.ReadResult(), kBusFailure);
}

TEST(ConfigRomWalker, FollowsOffsetsInsideTheRomOnly)
{
    struct Case {
        const char* what;
        RomEntry entry;
        uint32_t romBytes;
        RomStatus status;
        uint32_t target;
    };
    // The target is the entry's offset plus four times its value: 0x20 + 4 x 0xF7 = 0x3FC is the
    // last quadlet, and 0xF8 gives 0x400. In the 0x60-byte ROM, 0x20 + 4 x 0x10 lands exactly on
    // the bound, which is already outside.
    const Case cases[] = {
        {"forward", {0x20, 0xD1, 1}, kConfigRomBytes, RomStatus::Ok, 0x24},
        {"to the last quadlet", {0x20, 0xD4, 0xF7}, kConfigRomBytes, RomStatus::Ok, 0x3FC},
        {"one past the end", {0x20, 0xD4, 0xF8}, kConfigRomBytes, RomStatus::OutOfRange, 0},
        {"largest offset", {0x20, 0x81, 0xFFFFFF}, kConfigRomBytes, RomStatus::OutOfRange, 0},
        {"past a smaller ROM", {0x20, 0x81, 0x10}, 0x60, RomStatus::OutOfRange, 0},
        {"an entry pointing at itself", {0x20, 0xD4, 0}, kConfigRomBytes, RomStatus::Loop, 0},
        {"a bound larger than a ROM is cut to 1 KB",
         {0x20, 0xD4, 0xF8},
         0x10000,
         RomStatus::OutOfRange,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rom rom(GoodRom(), c.romBytes);
        const ConfigRomWalker walker = rom.Walker();
        uint32_t target = 0;
        EXPECT_EQ(walker.Follow(c.entry, &target), c.status);
        if (c.status == RomStatus::Ok) {
            EXPECT_EQ(target, c.target);
        }
    }
}

TEST(ConfigRomWalker, ReadsTextLeavesWithinTheirStatedLength)
{
    struct Case {
        const char* what;
        uint32_t header;
        RomStatus lengthStatus;
        uint32_t textQuadlets;
    };
    // The length is the header's high half and includes two descriptor quadlets, so 4 leaves 2 of
    // text and anything below 2 leaves none. From 0x30 to the end there are 244 quadlets, header
    // included: length 243 ends at 0x3FC and holds 241 of text, while 244 is refused.
    const Case cases[] = {
        {"a text of two quadlets", 0x00040000, RomStatus::Ok, 2},
        {"length 2 holds no text", 0x00020000, RomStatus::Ok, 0},
        {"length 1 holds no text", 0x00010000, RomStatus::Ok, 0},
        {"length 0 holds no text", 0x00000000, RomStatus::Ok, 0},
        {"the CRC does not count", 0x0004BEEF, RomStatus::Ok, 2},
        {"runaway length", 0xFFFF0000, RomStatus::OutOfRange, 0},
        {"one quadlet past the ROM", (0x400u - 0x30u) / 4 << 16, RomStatus::OutOfRange, 0},
        {"up to the ROM's last quadlet", ((0x400u - 0x30u) / 4 - 1) << 16, RomStatus::Ok,
         (0x400u - 0x30u) / 4 - 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint32_t> image = GoodRom();
        image[0x30 / 4] = c.header;
        Rom rom(image);
        ConfigRomWalker walker = rom.Walker();
        uint32_t header = 0;
        // A value no case expects, so a count of 0 has to be written by the call.
        uint32_t textQuadlets = 99;
        EXPECT_EQ(walker.TextLeafLength(0x30, &header, &textQuadlets), c.lengthStatus);
        EXPECT_EQ(header, c.header) << "the header is given even when refused";
        if (c.lengthStatus == RomStatus::Ok) {
            EXPECT_EQ(textQuadlets, c.textQuadlets);
        }
    }
}

TEST(ConfigRomWalker, LeafTextSkipsZeroOctetsAndStaysInItsBuffer)
{
    struct Case {
        const char* what;
        uint32_t leaf;
        uint32_t textQuadlets;
        size_t capacity;
        RomStatus status;
        std::string text;
    };
    // The text starts 12 bytes into the leaf and has seven non-zero octets, so 8 bytes hold it
    // with its terminator and 4 bytes hold "Sim". For the leaf at 0xFFFFFFF0 the end of the text,
    // 12 + 4 bytes on, wraps to 0 in 32 bits, so comparing that sum with the bound would not catch
    // it.
    const Case cases[] = {
        {"whole text", 0x30, 2, 9, RomStatus::Ok, "Sim Ven"},
        {"buffer just large enough", 0x30, 2, 8, RomStatus::Ok, "Sim Ven"},
        {"buffer too small: cut and terminated", 0x30, 2, 4, RomStatus::Ok, "Sim"},
        {"no text", 0x30, 0, 9, RomStatus::Ok, ""},
        {"text past the ROM", 0x30, 0xFFFF, 9, RomStatus::OutOfRange, ""},
        {"leaf near the end of the offsets", 0xFFFFFFF0u, 1, 9, RomStatus::OutOfRange, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rom rom(GoodRom());
        ConfigRomWalker walker = rom.Walker();
        char text[16];
        // The filler reveals a missing terminator or a write at text[capacity]; the array is
        // larger than the largest capacity, 9, so that index is valid.
        std::memset(text, 'x', sizeof text);
        uint32_t length = 99;
        EXPECT_EQ(walker.ReadLeafText(c.leaf, c.textQuadlets, text, c.capacity, &length), c.status);
        if (c.status == RomStatus::Ok) {
            EXPECT_EQ(std::string(text), c.text);
            // The length leaves out the terminator and, for a cut text, counts what was stored.
            EXPECT_EQ(length, c.text.size());
            EXPECT_EQ(text[c.capacity], 'x') << "nothing written past the buffer";
        }
    }
}

TEST(ConfigRomWalker, ReadsNothingOutsideTheRomOrOffTheQuadletGrid)
{
    Rom rom(GoodRom());
    ConfigRomWalker walker = rom.Walker();
    uint32_t quadlet = 0;
    EXPECT_EQ(walker.Read(0x3FC, &quadlet), RomStatus::ReadFailed) << "inside, but not held";
    EXPECT_EQ(walker.Read(0x400, &quadlet), RomStatus::OutOfRange);
    EXPECT_EQ(walker.Read(0xFFFFFFFC, &quadlet), RomStatus::OutOfRange);
    EXPECT_EQ(walker.Read(0x12, &quadlet), RomStatus::OutOfRange);
    // Just the read at 0x3FC reached the bus; the two offsets beyond the bound and the misaligned
    // 0x12 were refused first.
    EXPECT_EQ(rom.reads, 1);
    // An earlier failure or refusal does not stop the walker from serving a later valid read.
    ASSERT_EQ(walker.Read(0x10, &quadlet), RomStatus::Ok);
    EXPECT_EQ(quadlet, 0x00C0FFEEu);
}

}  // namespace
}  // namespace Quilvex2::iidc
