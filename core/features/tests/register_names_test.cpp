/*
 * Checks the lookup from a camera register offset to its name. One test takes single offsets, from
 * known registers to the end of the 32-bit range; the other walks the register space and counts
 * the names found.
 */
#include "core/features/register_names.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace Quilvex2 {
namespace {

TEST(RegisterNames, LookUps)
{
    struct Case {
        uint32_t offset;
        const char* name;
    };
    // Offsets that are not a multiple of 4 give "Invalid", even past the table, as 0x2001 does;
    // aligned offsets with no name give "Unknown".
    for (const Case& c :
         {Case{0x0000, "INITIALIZE"}, Case{0x0830, "TRIGGER_MODE"},
          Case{0x1F7C, "FIRMWARE_STRING_6"}, Case{0x1A40, "LUT_LO_CRTL"},
          Case{0x0538, "WHITE_SHD_INQ"}, Case{0x0988, "ABS_SATURATION_VAL"},
          Case{0x11F8, "PIO_DIRECTION"}, Case{0x0004, "Unknown"}, Case{0x2000, "Unknown"},
          Case{0x2004, "Unknown"}, Case{0xFFFFFFFC, "Unknown"}, Case{0x0002, "Invalid"},
          Case{0x0831, "Invalid"}, Case{0x2001, "Invalid"}, Case{0xFFFFFFFF, "Invalid"}}) {
        EXPECT_STREQ(GetRegisterString(c.offset), c.name) << std::hex << c.offset;
    }
}

TEST(RegisterNames, TwoHundredFiftyFiveDistinctNamesUpTo0x2000)
{
    std::set<std::string> names;
    int named = 0;
    for (uint32_t offset = 0; offset <= 0x2000; offset += 4) {
        const std::string name = GetRegisterString(offset);
        if (name != "Unknown") {
            ++named;
            names.insert(name);
        }
    }
    EXPECT_EQ(named, 255);
    EXPECT_EQ(names.size(), 255u);
}

}  // namespace
}  // namespace Quilvex2
