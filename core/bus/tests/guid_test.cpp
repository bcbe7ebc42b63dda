/*
 * Pins the 128-bit identity hash to fixed words, then uses that hash as the reference for both
 * forms of BusMaster::GenerateGuid. Each form is checked by hashing the text it should build, so a
 * change in text format fails separately from a change in the hash. The calls are static, so no
 * bus master is started.
 */
#include "core/bus/guid.h"

#include <string>

#include <gtest/gtest.h>

#include "core/bus/bus_master.h"

namespace Quilvex2 {
namespace {

struct HashCase {
    const char* name;
    std::string text;
    MRXGuid expected;
};

MRXGuid Guid(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3)
{
    MRXGuid guid;
    guid.value[0] = w0;
    guid.value[1] = w1;
    guid.value[2] = w2;
    guid.value[3] = w3;
    return guid;
}

TEST(IdentityHash, GivesTheFixedValues)
{
    // A one-byte text puts that byte in all four words, as "0" gives 0x30 four times; only longer
    // texts such as "abc" make the words differ.
    const HashCase cases[] = {
        {"empty", "", Guid(0, 0, 0, 0)},
        {"abc", "abc", Guid(0x9E1F1B06, 0xAD2D14A6, 0xC1E786F3, 0xFD074683)},
        {"one digit", "0", Guid(0x30, 0x30, 0x30, 0x30)},
        // Bytes of 0x80 and above are sign-extended.
        {"high byte", std::string(1, static_cast<char>(0xE9)),
         Guid(0xFFFFFFE9, 0xFFFFFFE9, 0xFFFFFFE9, 0xFFFFFFE9)},
    };
    for (const HashCase& c : cases) {
        SCOPED_TRACE(c.name);
        const MRXGuid guid = HashIdentityText(c.text);
        for (int k = 0; k < 4; ++k) {
            // Comparing word by word lets a failure name the word that changed.
            EXPECT_EQ(guid.value[k], c.expected.value[k]) << "word " << k;
        }
    }
}

TEST(IdentityHash, TextFormJoinsNamesAndHexSerial)
{
    MRXGuid fromParts;
    ASSERT_EQ(BusMaster::GenerateGuid("Vendor", "Model", 0xABC123, &fromParts), ErrorType::Ok);
    // The serial number is joined as lowercase hex without a 0x prefix.
    EXPECT_EQ(fromParts, HashIdentityText("Vendor&Model&abc123"));
    // A different serial number gives another identity.
    MRXGuid other;
    BusMaster::GenerateGuid("Vendor", "Model", 0xABC124, &other);
    EXPECT_NE(fromParts, other);
}

TEST(IdentityHash, NumberFormConcatenatesHexWithoutSeparators)
{
    // Zero still adds a digit, and nothing is padded: 1, 0x10, 0x2A, 0xFFFFFFFF become "1", "10",
    // "2a", "ffffffff".
    struct NumberCase {
        uint32_t a, b, c, d;
        const char* text;
    } const cases[] = {
        {0, 0, 0, 0, "0000"},                          // IEEE 1394 port 0
        {0, 1, 0, 1, "0101"},                          // port 1: the port number twice
        {1, 0x10, 0x2A, 0xFFFFFFFF, "1102affffffff"},  // a bus event
    };
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(c.text);
        MRXGuid guid;
        ASSERT_EQ(BusMaster::GenerateGuid(c.a, c.b, c.c, c.d, &guid), ErrorType::Ok);
        EXPECT_EQ(guid, HashIdentityText(c.text));
    }
}

}  // namespace
}  // namespace Quilvex2
