#include "updater/engine/crc16.h"

#include <array>

namespace Quilvex2::Firmware {
namespace {

constexpr uint16_t kPolynomial = 0x1021;

constexpr std::array<uint16_t, 256> makeTable()
{
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t value = static_cast<uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            value =
                static_cast<uint16_t>((value & 0x8000) ? (value << 1) ^ kPolynomial : value << 1);
        table[i] = value;
    }
    return table;
}
constexpr std::array<uint16_t, 256> kTable = makeTable();

}  // namespace

uint16_t crc16_byte(uint16_t crc, uint8_t byte)
{
    return static_cast<uint16_t>((crc << 8) ^ kTable[((crc >> 8) ^ byte) & 0xFF]);
}

uint16_t crc16_word(uint16_t crc, uint32_t word)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        crc = crc16_byte(crc, static_cast<uint8_t>(word >> shift));
    return crc;
}

uint16_t crc16_buf(uint16_t init, const void* data, size_t length)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint16_t crc = init;
    for (size_t i = 0; i < length; ++i)
        crc = crc16_byte(crc, bytes[i]);
    return crc;
}

}  // namespace Quilvex2::Firmware
