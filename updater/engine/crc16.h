// CRC-16 with polynomial 0x1021, most significant bit first, no reflection
// and no final XOR: initial 0xFFFF for image data, 0 for the serial monitor.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/common/private.h"

namespace Quilvex2::Firmware {

constexpr uint16_t kCrc16ImageInit = 0xFFFF;
constexpr uint16_t kCrc16MonitorInit = 0;

uint16_t crc16_byte(uint16_t crc, uint8_t byte);
/// Feeds `word` as four bytes, most significant first, whatever the host order.
uint16_t crc16_word(uint16_t crc, uint32_t word);
uint16_t crc16_buf(uint16_t init, const void* data, size_t length);

}  // namespace Quilvex2::Firmware
