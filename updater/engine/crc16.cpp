#include "updater/engine/crc16.h"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// The table-driven CRC, eight bytes at a time and then byte by byte.
uint16_t TableCrc(uint16_t crc, const uint8_t* bytes, size_t length)
{
    size_t i = 0;
    // Eight bytes at a time: the running value meets the first two.
    for (; i + 8 <= length; i += 8) {
        const uint8_t* b = bytes + i;
        crc = static_cast<uint16_t>(kSlices[7][((crc >> 8) ^ b[0]) & 0xFF] ^
                                    kSlices[6][(crc ^ b[1]) & 0xFF] ^ kSlices[5][b[2]] ^
                                    kSlices[4][b[3]] ^ kSlices[3][b[4]] ^ kSlices[2][b[5]] ^
                                    kSlices[1][b[6]] ^ kSlices[0][b[7]]);
    }
    for (; i < length; ++i) {
        crc = static_cast<uint16_t>((crc << 8) ^ kTable[((crc >> 8) ^ bytes[i]) & 0xFF]);
    }
    return crc;
}

#if defined(__x86_64__)

// x^n modulo the polynomial.
constexpr uint64_t PowerOfX(unsigned n)
{
    uint32_t value = 1;
    for (unsigned i = 0; i < n; ++i) {
        value <<= 1;
        if ((value & 0x10000) != 0) {
            value ^= 0x10000 | kPolynomial;
        }
    }
    return value;
}

#define QV2_FOLD_TARGET __attribute__((target("pclmul,ssse3")))

// 16 bytes read most significant byte first.
QV2_FOLD_TARGET __m128i LoadBlock(const uint8_t* bytes)
{
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)), reverse);
}

// `block` moved on by the distance whose constants `by` holds.
QV2_FOLD_TARGET __m128i Fold(__m128i block, __m128i by)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(block, by, 0x11),
                         _mm_clmulepi64_si128(block, by, 0x00));
}

// Images run to megabytes: with carry-less multiplication, 16 bytes at a
// time in four independent lanes. A 16-byte block read most significant
// byte first is a polynomial of degree 127 whose remainder is all the CRC
// needs: moving a block on by n bits (x^n) multiplies its two halves by
// x^(n + 64) and x^n modulo the polynomial, 16-bit constants whose products
// fit the block again. What is left at the end (one block and the tail)
// goes through the tables. At least 64 bytes.
QV2_FOLD_TARGET uint16_t FoldedCrc(uint16_t crc, const uint8_t* bytes, size_t length)
{
    const __m128i by128 = _mm_set_epi64x(PowerOfX(192), PowerOfX(128));
    const __m128i by512 = _mm_set_epi64x(PowerOfX(576), PowerOfX(512));
    __m128i lanes[4] = {LoadBlock(bytes), LoadBlock(bytes + 16), LoadBlock(bytes + 32),
                        LoadBlock(bytes + 48)};
    // The running value counts as if it were added to the first two bytes.
    lanes[0] =
        _mm_xor_si128(lanes[0], _mm_set_epi64x(static_cast<int64_t>(uint64_t{crc} << 48), 0));
    size_t at = 64;
    for (; at + 64 <= length; at += 64) {
        for (int lane = 0; lane < 4; ++lane) {
            lanes[lane] =
                _mm_xor_si128(Fold(lanes[lane], by512), LoadBlock(bytes + at + 16 * lane));
        }
    }
    __m128i folded = lanes[0];
    for (int lane = 1; lane < 4; ++lane) {
        folded = _mm_xor_si128(Fold(folded, by128), lanes[lane]);
    }
    for (; at + 16 <= length; at += 16) {
        folded = _mm_xor_si128(Fold(folded, by128), LoadBlock(bytes + at));
    }
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    alignas(16) uint8_t block[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(block), _mm_shuffle_epi8(folded, reverse));
    return TableCrc(TableCrc(0, block, sizeof block), bytes + at, length - at);
}

bool CanFold()
{
    static const bool can = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
    }();
    return can;
}

#undef QV2_FOLD_TARGET

#endif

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
#if defined(__x86_64__)
    if (length >= 64 && CanFold()) {
        return FoldedCrc(init, bytes, length);
    }
#endif
    return TableCrc(init, bytes, length);
}

}  // namespace Quilvex2::Firmware
