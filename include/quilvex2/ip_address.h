// An IPv4 address as four octets, first octet first.
#pragma once

#include <cstdint>

namespace Quilvex2 {

/// IPv4 address; octets[0] is the first (most significant) octet.
struct IPAddress {
    uint8_t octets[4] = {0, 0, 0, 0};
};

}  // namespace Quilvex2
