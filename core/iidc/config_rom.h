// The configuration ROM: where its fixed parts lie, the directory keys the
// SDK looks for, and a walker that reads the ROM through a caller's quadlet
// read. The ROM comes from the camera and is untrusted: the walker checks
// every offset and length against the ROM's end before it reads, so a
// malformed ROM ends a walk with a status, never with a read outside the ROM
// or a walk without end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/common/private.h"
#include "core/iidc/iidc_registers.h"

namespace Quilvex2::iidc {

// Byte offsets from the ROM's start (kConfigRomAddress).
constexpr uint32_t kRomBusInfoHeader = 0x00;
constexpr uint32_t kRomUniqueIdHigh = 0x0C;  // node vendor id, chip id high
constexpr uint32_t kRomUniqueIdLow = 0x10;   // chip id low: the serial number
constexpr uint32_t kRomRootDirectory = 0x14;

// Directory keys: bits 31-24 of an entry. The top two bits give the entry's
// type (immediate, register offset, leaf, directory).
constexpr uint8_t kKeyModuleVendorId = 0x03;
constexpr uint8_t kKeyUnitSpecifierId = 0x12;
constexpr uint8_t kKeyUnitSoftwareVersion = 0x13;
constexpr uint8_t kKeyUnitSubSoftwareVersion = 0x38;
constexpr uint8_t kKeyVendorUniqueInfo0 = 0x3C;  // .. 0x3F: info 0 to 3
constexpr uint8_t kKeyCommandRegistersBase = 0x40;
constexpr uint8_t kKeyVendorNameLeaf = 0x81;
constexpr uint8_t kKeyModelNameLeaf = 0x82;
constexpr uint8_t kKeyUniqueIdLeaf = 0x8D;
constexpr uint8_t kKeyKeywordLeaf = 0x99;
constexpr uint8_t kKeyUnitDirectory = 0xD1;
constexpr uint8_t kKeyUnitDependentDirectory = 0xD4;

/// A textual descriptor leaf: header, descriptor type, character set, then text.
constexpr uint32_t kTextLeafTextOffset = 12;
constexpr uint32_t kTextLeafHeaderQuadlets = 2;  // counted in the length, before the text

/// One directory entry as read.
struct RomEntry {
    uint32_t offset = 0;  // where it was read, in bytes from the ROM's start
    uint8_t key = 0;
    uint32_t value = 0;  // bits 23-0
};

constexpr RomEntry DecodeEntry(uint32_t offset, uint32_t quadlet)
{
    return RomEntry{offset, static_cast<uint8_t>(quadlet >> 24), quadlet & 0xFFFFFF};
}

/// How a walker operation ended.
enum class RomStatus : uint8_t {
    Ok,
    NotFound,    // no entry with the key among those searched
    ReadFailed,  // the read function failed: its result is ReadResult()
    OutOfRange,  // an offset or a length reaches past the ROM's end
    Loop,        // an entry points at itself
};

class ConfigRomWalker {
public:
    /// Reads the quadlet at a byte offset from the ROM's start (in host
    /// order); 0 on success, any other value is the bus's failure.
    using ReadFunction = std::function<uint32_t(uint32_t offset, uint32_t* quadlet)>;

    /// A walker over a ROM of `romBytes` bytes (at most kConfigRomBytes are
    /// ever read, whatever the caller asks).
    explicit ConfigRomWalker(ReadFunction read, uint32_t romBytes = kConfigRomBytes);

    /// The quadlet at `offset`.
    RomStatus Read(uint32_t offset, uint32_t* quadlet);
    /// The entry at `offset`.
    RomStatus ReadEntry(uint32_t offset, RomEntry* entry);
    /// The first entry with `key` among `count` entries from `offset` on,
    /// read one by one (a window of fixed size: no directory header
    /// consulted); OutOfRange only when the search reaches the ROM's end.
    RomStatus FindKey(uint32_t offset, uint32_t count, uint8_t key, RomEntry* entry);
    /// The first entry with `key` in the directory whose header is at
    /// `directory`, over the length its header states (OutOfRange when that
    /// length reaches past the ROM, before any entry is read).
    RomStatus FindKeyInDirectory(uint32_t directory, uint8_t key, RomEntry* entry);
    /// Where an offset entry points: its own offset + 4 x its value.
    RomStatus Follow(const RomEntry& entry, uint32_t* target) const;
    /// Text quadlets of the textual descriptor leaf at `leaf`, and its header.
    RomStatus TextLeafLength(uint32_t leaf, uint32_t* header, uint32_t* textQuadlets);
    /// The text of `textQuadlets` quadlets of the leaf at `leaf`: each
    /// quadlet's octets most significant first, octets of 0 left out, then a
    /// terminating 0. At most `capacity` - 1 characters are kept (none when
    /// `capacity` is 0); `length` gets the characters written.
    RomStatus ReadLeafText(uint32_t leaf, uint32_t textQuadlets, char* text, size_t capacity,
                           uint32_t* length);

    /// The failing read's result after ReadFailed.
    uint32_t ReadResult() const { return readResult_; }

private:
    // True when `quadlets` quadlets from `offset` lie inside the ROM.
    bool Inside(uint32_t offset, uint64_t quadlets) const;

    ReadFunction read_;
    uint32_t romBytes_;
    uint32_t readResult_ = 0;
};

}  // namespace Quilvex2::iidc
