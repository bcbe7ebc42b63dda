// A line of the serial monitor protocol, "L w w ... crc" without its end,
// with the CRC the engine computes: requests and replies for tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "updater/engine/crc16.h"

namespace Quilvex2::Firmware::test_support {

inline std::string MonitorLine(char letter, const std::vector<uint32_t>& words)
{
    uint16_t crc = crc16_byte(kCrc16MonitorInit, static_cast<uint8_t>(letter));
    std::string line(1, letter);
    char number[16];
    for (uint32_t word : words) {
        crc = crc16_word(crc, word);
        std::snprintf(number, sizeof number, " %x", word);
        line += number;
    }
    std::snprintf(number, sizeof number, " %x", crc);
    return line + number;
}

}  // namespace Quilvex2::Firmware::test_support
