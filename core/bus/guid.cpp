#include "core/bus/guid.h"

#include <cstdio>

namespace Quilvex2 {

namespace {

// One multiplier per word of the identity.
constexpr uint32_t kMultipliers[4] = {0x55C3F2B5, 0xB20F477D, 0xCF5CC0A8, 0x01F66F90};

}  // namespace

MRXGuid HashIdentityText(const std::string& text)
{
    MRXGuid guid;
    for (const char c : text) {
        // Bytes of 0x80 and above count as negative, so names with such
        // bytes hash the same on every platform whatever char's signedness.
        const auto byte = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c)));
        for (int k = 0; k < 4; ++k) {
            guid.value[k] = kMultipliers[k] * guid.value[k] + byte;
        }
    }
    return guid;
}

std::string HexText(uint32_t value)
{
    char text[9];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

}  // namespace Quilvex2
