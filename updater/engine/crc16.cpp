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

// Tables for eight bytes at a time: entry [k][b] is the CRC contribution of
// byte b followed by k zero bytes, so that eight bytes take eight lookups
// that do not wait on one another.
constexpr std::array<std::array<uint16_t, 256>, 8> makeSlices()
{
    std::array<std::array<uint16_t, 256>, 8> slices{};
    slices[0] = kTable;
    for (size_t k = 1; k < 8; ++k) {
        for (unsigned b = 0; b < 256; ++b) {
            const uint16_t previous = slices[k - 1][b];
            slices[k][b] = static_cast<uint16_t>((previous << 8) ^ kTable[previous >> 8]);
        }
    }
    return slices;
}
constexpr std::array<std::array<uint16_t, 256>, 8> kSlices = makeSlices();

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
    size_t i = 0;
    // Eight bytes at a time: the running value meets the first two.
    for (; i + 8 <= length; i += 8) {
        const uint8_t* b = bytes + i;
        crc = static_cast<uint16_t>(kSlices[7][((crc >> 8) ^ b[0]) & 0xFF] ^
                                    kSlices[6][(crc ^ b[1]) & 0xFF] ^ kSlices[5][b[2]] ^
                                    kSlices[4][b[3]] ^ kSlices[3][b[4]] ^ kSlices[2][b[5]] ^
                                    kSlices[1][b[6]] ^ kSlices[0][b[7]]);
    }
    for (; i < length; ++i)
        crc = crc16_byte(crc, bytes[i]);
    return crc;
}

}  // namespace Quilvex2::Firmware
