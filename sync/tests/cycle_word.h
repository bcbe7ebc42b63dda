// The cycle-time register word of its three fields, written out here so
// that the tests do not check the library's packing with itself.
#pragma once

#include <cstdint>

namespace sync_test {

inline uint32_t Word(uint32_t seconds, uint32_t count, uint32_t offset)
{
    return (seconds << 25) | (count << 12) | offset;
}

}  // namespace sync_test
