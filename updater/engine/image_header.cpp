/*
 * Builds and checks the header in front of a flash block, together with the CRC over the bytes
 * behind it. Stored headers hold their numbers in the camera's byte order, so the checks read them
 * through cam16 and cam32, while header_build fills a header in host order and swaps it once at
 * the end. That order is a single process-wide flag, to be set before headers are built or
 * checked. The checks return null on success or a short text for the first problem found;
 * header_verify reads the covered bytes through a MemoryReader, block_check takes them from
 * memory.
 */
#include "updater/engine/image_header.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <utility>

#include "updater/engine/crc16.h"

namespace Quilvex2::Firmware {
namespace {

// On a little-endian host, a header built under one setting and checked under the other has its
// numbers read back to front. The atomic protects a single load or store, not a run of calls that
// each load the flag again.
std::atomic<bool> bigEndianCamera{false};

constexpr bool kHostBigEndian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
constexpr uint32_t kCheckedBytes = 32;
constexpr uint32_t kMinHeaderLength = 32;
constexpr uint32_t kMaxHeaderLength = 1024;
constexpr uint32_t kReadChunk = 128;
constexpr uint32_t kImageAlign = 8192;
constexpr uint32_t kHardwareInfoAlign = 4096;
constexpr uint32_t kHardwareInfoStamp = 0xFFFFFFFE;

bool swapNeeded()
{
    return bigEndianCamera.load() && !kHostBigEndian;
}

// The given header, or the first `bytes` of the block read into `read`.
const ImageBlockHeader* headerOrRead(const MemoryReader& device, uint32_t blockAddress,
                                     const ImageBlockHeader* header, uint32_t bytes,
                                     ImageBlockHeader& read)
{
    // The result points either at the caller's header or at `read`, so `read` must live as long as
    // the result is used. A failed read is fatal and does not come back as an error text.
    if (header != nullptr)
        return header;
    if (!device(blockAddress, &read, bytes))
        fw_fatal("header rd %08X failed\n", blockAddress);
    return &read;
}

// The bytes the header's CRC covers, [start, end), from the block at
// `blockAddress`; false when the range is empty or runs past the end of the
// address space (it cannot be read: as good as empty).
bool CrcRange(const ImageBlockHeader& header, uint32_t blockAddress, uint64_t& start, uint64_t& end)
{
    // The end is exclusive and may be exactly 2^32: a block at 0xFFFF0000 with headerLength 0x40
    // and checkLength 0xFFC0 gives end 0x100000000, which is accepted. In 32 bits that end would
    // become 0.
    start = uint64_t{blockAddress} + cam16(header.headerLength);
    end = start + cam32(header.checkLength);
    return end > start && end <= (uint64_t{1} << 32);
}

}  // namespace

void set_big_endian(bool bigEndian)
{
    bigEndianCamera.store(bigEndian);
}
bool big_endian()
{
    return bigEndianCamera.load();
}

// Swapping is its own inverse, so this and cam32 convert in both directions, camera to host and
// back.
uint16_t cam16(uint16_t value)
{
    return swapNeeded() ? __builtin_bswap16(value) : value;
}
uint32_t cam32(uint32_t value)
{
    return swapNeeded() ? __builtin_bswap32(value) : value;
}

const char* header_check(const ImageBlockHeader& header, uint32_t blockAddress)
{
    uint8_t raw[kCheckedBytes];
    std::memcpy(raw, &header, sizeof raw);
    // Erased flash reads as 0xFF, so 32 such bytes mean that no header was written. The first word
    // alone is not enough to decide that.
    if (header.firstWord == 0xFFFFFFFF &&
        std::all_of(raw, raw + sizeof raw, [](uint8_t b) { return b == 0xFF; }))
        return "missing block";
    uint16_t crc = cam16(header.crc);
    // The cast is needed because ~ works on an int: for crc 0x1234 it yields 0xFFFFEDCB, which
    // would never equal the stored 0xEDCB.
    if (cam16(header.crcComplement) != static_cast<uint16_t>(~crc))
        return "magic mismatch";
    uint32_t headerLength = cam16(header.headerLength);
    if (headerLength < kMinHeaderLength || headerLength > kMaxHeaderLength) {
        std::fprintf(stderr, "header length=%u (%u)\n", headerLength,
                     static_cast<unsigned>(header.headerLength));
        return "bad header length";
    }
    uint32_t totalLength = cam32(header.totalLength);
    if (totalLength < headerLength || totalLength > kMaxTotalLength)
        return "bad total length";
    // The subtraction cannot wrap, since totalLength is at least headerLength by now. With a total
    // of 8192 and a header of 64, a checkLength of up to 8128 passes.
    if (cam32(header.checkLength) > totalLength - headerLength)
        return "bad check length";
    // In 64 bits: a block near the top of the address space must not wrap.
    uint64_t entry = cam32(header.entryPoint);
    // An entry point of 0 means that none is given and passes here; header_check_entry is the one
    // that refuses it.
    if (entry != 0 && (entry < uint64_t{blockAddress} + headerLength ||
                       entry > uint64_t{blockAddress} + totalLength))
        return "bad entry point";
    return nullptr;
}

const char* header_verify(const MemoryReader& device, uint32_t blockAddress,
                          const ImageBlockHeader* header, ProgressStage* stage)
{
    ImageBlockHeader read{};
    header = headerOrRead(device, blockAddress, header, kCheckedBytes, read);
    if (const char* error = header_check(*header, blockAddress))
        return error;
    uint16_t crc = cam16(header->crc);
    uint64_t start = 0;
    uint64_t end = 0;
    // A CRC over no bytes is still its start value, so an empty range matches only that value.
    if (!CrcRange(*header, blockAddress, start, end))
        return crc == kCrc16ImageInit ? nullptr : "checksum mismatch";
    uint16_t running = kCrc16ImageInit;
    uint8_t chunk[kReadChunk];
    // For a checkLength of 300 the reads are 128, 128 and 44 bytes, and the stage is told 128, 256
    // and 300. The position has 64 bits so that it can reach an end of 2^32 and stop the loop.
    for (uint64_t at = start; at < end;) {
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kReadChunk, end - at));
        if (!device(static_cast<uint32_t>(at), chunk, n))
            fw_fatal("data rd %08X failed\n", static_cast<uint32_t>(at));
        running = crc16_buf(running, chunk, n);
        at += n;
        stage_update(stage, static_cast<uint32_t>(at - start));
    }
    return running == crc ? nullptr : "checksum mismatch";
}

const char* header_check_entry(const MemoryReader& device, uint32_t blockAddress,
                               const ImageBlockHeader* header, ProgressStage* stage)
{
    ImageBlockHeader read{};
    // Fetching a missing header here means header_verify receives a pointer and does not read it a
    // second time.
    header = headerOrRead(device, blockAddress, header, kHeaderBytes, read);
    if (const char* error = header_verify(device, blockAddress, header, stage))
        return error;
    // No cam32 is needed, as zero is the same in either byte order.
    return header->entryPoint == 0 ? "null entry point" : nullptr;
}

// Applied twice, this restores the header. The type is left alone because it is four characters,
// not a number.
void header_swap(ImageBlockHeader& h)
{
    if (!swapNeeded())
        return;
    h.firstWord = cam32(h.firstWord);
    h.crc = cam16(h.crc);
    h.crcComplement = cam16(h.crcComplement);
    h.headerLength = cam16(h.headerLength);
    h.checkLength = cam32(h.checkLength);
    h.totalLength = cam32(h.totalLength);
    h.entryPoint = cam32(h.entryPoint);
    h.timestamp = cam32(h.timestamp);
    h.version = cam32(h.version);
    for (uint32_t& g : h.group)
        g = cam32(g);
}

// The buffer must have room for the header, with the data already in place behind it: the CRC is
// taken from there, and only the header part is written.
void header_build(uint8_t* buffer, uint32_t dataLength, const char type[4], uint32_t timestamp,
                  uint32_t version, const uint32_t group[3], BlockKind kind)
{
    ImageBlockHeader h;
    // Fields not set below keep the look of erased flash, as the group words of a hardware-info
    // block do.
    std::memset(&h, 0xFF, sizeof h);
    h.firstWord = kEngineFirstWord;
    h.headerLength = kHeaderBytes;
    h.entryPoint = 0;
    h.checkLength = dataLength;
    uint64_t align = kind == BlockKind::Image ? kImageAlign : kHardwareInfoAlign;
    // Header and data are rounded up to whole alignment units. If they come to 10000 bytes
    // together, an image gets 16384 and a hardware-info block 12288. The 64-bit sum and the cap
    // below keep a huge dataLength from wrapping to a small total.
    uint64_t total = (uint64_t{kHeaderBytes} + dataLength + align - 1) / align * align;
    h.totalLength = static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
    if (kind == BlockKind::HardwareInfo || dataLength == 0) {
        // No CRC is computed here, but the two values are still complements, so the magic test in
        // header_check accepts them.
        h.crc = 0xFFFF;
        h.crcComplement = 0;
    } else {
        h.crc = crc16_buf(kCrc16ImageInit, buffer + kHeaderBytes, dataLength);
        h.crcComplement = static_cast<uint16_t>(~h.crc);
    }
    // For this kind the type, timestamp, version and group arguments are ignored.
    if (kind == BlockKind::HardwareInfo) {
        std::memcpy(h.type, "ZERO", sizeof h.type);
        h.timestamp = kHardwareInfoStamp;
        h.version = kHardwareInfoStamp;
    } else {
        std::memcpy(h.type, type, sizeof h.type);
        h.timestamp = timestamp;
        h.version = version;
        for (int i = 0; i < 3; ++i)
            h.group[i] = group[i];
    }
    // Has to follow the last field assignment, as a value set afterwards would stay in host order.
    header_swap(h);
    std::memcpy(buffer, &h, sizeof h);
}

FlashTarget make_target(uint32_t address, std::vector<uint8_t> block, uint32_t state)
{
    FlashTarget target;
    target.address = address;
    // The length and header are taken before the move below empties `block`. A block shorter than
    // a header supplies only the bytes it has.
    target.length = static_cast<uint32_t>(block.size());
    std::memcpy(&target.header, block.data(), std::min<size_t>(block.size(), kHeaderBytes));
    target.data = std::move(block);
    target.state = state;
    return target;
}

const char* target_check(const ChipList& chips, const FlashTarget& target)
{
    if (!chips.flash_contains_any(target.address, target.length))
        return "not in flash";
    // The header copy and every length below come from the block itself.
    if (target.length < kHeaderBytes || target.data.size() < target.length)
        return "missing block";
    const ImageBlockHeader& h = target.header;
    if (cam32(h.version) == kNoVersion || cam32(h.timestamp) == kNoVersion)
        return "missing header version support";
    // Added in 64 bits so that a huge checkLength cannot wrap past the test. A header of 64 with a
    // checkLength of 1000 needs a target of at least 1064 bytes.
    if (target.length < uint64_t{cam16(h.headerLength)} + cam32(h.checkLength))
        return "oversized header";
    if (const char* error = header_check(h, target.address))
        return error;
    return block_check(target);
}

const char* block_check(const FlashTarget& target)
{
    const ImageBlockHeader& h = target.header;
    // Later steps index the data by target.length, so the vector must hold at least that many
    // bytes.
    if (target.data.size() < target.length)
        return "missing block";
    // Bytes beyond the block's flash space would land in sectors nobody erased.
    if (target.length > cam32(h.totalLength))
        return "block longer than its total length";
    // A block that carries its header is checked against its own CRC, over
    // the bytes about to be programmed; one whose header is only described
    // (the hardware-info block, the serial-number patch) has no CRC of its own.
    if (target.length < kHeaderBytes || std::memcmp(target.data.data(), &h, kHeaderBytes) != 0)
        return nullptr;
    if (const char* error = header_check(h, target.address))
        return error;
    // The bytes are at hand: one pass of the CRC over them where they lie,
    // not the camera's piece by piece through a copy.
    uint16_t crc = cam16(h.crc);
    uint64_t start = 0;
    uint64_t end = 0;
    if (!CrcRange(h, target.address, start, end))
        return crc == kCrc16ImageInit ? nullptr : "checksum mismatch";
    // end - target.address is the header length plus the checked length. Keeping it within
    // target.length keeps the CRC pass below inside the data.
    if (end - target.address > target.length)
        return "oversized header";
    // Flash addresses become offsets into the block: start lies headerLength bytes past
    // target.address, so the pass begins right behind the header.
    const uint8_t* bytes = target.data.data() + (start - target.address);
    return crc16_buf(kCrc16ImageInit, bytes, end - start) == crc ? nullptr : "checksum mismatch";
}

}  // namespace Quilvex2::Firmware
