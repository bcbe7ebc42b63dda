// The 64-byte header that opens every flash block, in the camera's byte order.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "core/common/private.h"
#include "updater/engine/flash_geometry.h"
#include "updater/engine/progress.h"
#include "updater/engine/report.h"

namespace Quilvex2::Firmware {

/// Numeric fields hold the camera's byte order; read them through cam16/cam32.
struct ImageBlockHeader {
    uint32_t firstWord;
    uint16_t crc;
    uint16_t crcComplement;
    uint16_t headerLength;
    uint16_t reserved10;
    uint32_t checkLength;
    uint32_t totalLength;
    uint32_t entryPoint;
    uint32_t reserved24;
    uint32_t reserved28;
    uint32_t timestamp;
    uint32_t version;
    char type[4];
    uint32_t group[3];
    uint32_t reserved56;
    uint32_t reserved60;
};
static_assert(sizeof(ImageBlockHeader) == 64, "the header is 64 bytes in flash");

constexpr uint32_t kHeaderBytes = sizeof(ImageBlockHeader);
constexpr uint32_t kEngineFirstWord = 0x059FF00C;
constexpr uint32_t kMaxTotalLength = 0x800000;
constexpr uint32_t kNoVersion = 0xFFFFFFFF;

/// The process-wide camera byte order: true for big-endian cameras.
void set_big_endian(bool bigEndian);
bool big_endian();
/// Converts between host and camera order (the same swap both ways).
uint16_t cam16(uint16_t value);
uint32_t cam32(uint32_t value);

/// Reads `length` bytes of camera memory at `address`; false on failure.
using MemoryReader = std::function<bool(uint32_t address, void* buffer, uint32_t length)>;

/// Null when the first 32 bytes describe a valid block at `blockAddress`, else the reason.
const char* header_check(const ImageBlockHeader& header, uint32_t blockAddress);
/// header_check, then the CRC of the covered data read from `device`.
const char* header_verify(const MemoryReader& device, uint32_t blockAddress,
                          const ImageBlockHeader* header, ProgressStage* stage);
/// header_verify, and the entry point must be set.
const char* header_check_entry(const MemoryReader& device, uint32_t blockAddress,
                               const ImageBlockHeader* header, ProgressStage* stage);
/// Converts a header built in host order into camera order.
void header_swap(ImageBlockHeader& header);

/// Image blocks (-M) round their flash space to 8 KiB; the hardware-info
/// block (-S) to 4 KiB and carries no CRC.
enum class BlockKind { Image, HardwareInfo };
/// Fills the first 64 bytes of `buffer`, whose `dataLength` data bytes follow them.
void header_build(uint8_t* buffer, uint32_t dataLength, const char type[4], uint32_t timestamp,
                  uint32_t version, const uint32_t group[3], BlockKind kind = BlockKind::Image);

/// One block to program.
struct FlashTarget {
    uint32_t address = 0;
    uint32_t length = 0;
    std::vector<uint8_t> data;
    uint32_t state = 3;
    ImageBlockHeader header{};
    /// The check pass found the block whole (block_check), so programming
    /// need not read it through once more.
    bool checked = false;
};
using FlashTargets = std::deque<FlashTarget>;
/// A target for a block that carries its own header (at least 64 bytes).
FlashTarget make_target(uint32_t address, std::vector<uint8_t> block, uint32_t state);

/// Null when `target` may be considered for programming, else the reason.
const char* target_check(const ChipList& chips, const FlashTarget& target);
/// Null when the block is whole: no longer than the flash space its header
/// gives it and, when it carries its header, true to its own CRC.
const char* block_check(const FlashTarget& target);

}  // namespace Quilvex2::Firmware
