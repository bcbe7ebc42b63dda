/*
 * Finds entries and text in a configuration ROM, with all access going through Read, which checks
 * the offset before it calls the caller's function. A search yields an entry, Follow turns that
 * entry into the byte offset of the next directory or leaf, and TextLeafLength supplies the
 * quadlet count that ReadLeafText needs. The bus result of a failed read is kept until another
 * read fails.
 */
#include "core/iidc/config_rom.h"

#include <algorithm>
#include <utility>

namespace Quilvex2::iidc {

ConfigRomWalker::ConfigRomWalker(ReadFunction read, uint32_t romBytes)
    : read_(std::move(read)), romBytes_(std::min(romBytes, kConfigRomBytes))
{}

bool ConfigRomWalker::Inside(uint32_t offset, uint64_t quadlets) const
{
    // 64 bits: a length of up to 0xFFFF quadlets from any offset cannot wrap.
    return uint64_t{offset} + 4 * quadlets <= romBytes_;
}

RomStatus ConfigRomWalker::Read(uint32_t offset, uint32_t* quadlet)
{
    // In a ROM of 1024 bytes, 1020 is the last offset accepted; 1022 fails on alignment and 1024
    // on the bound.
    if (offset % 4 != 0 || !Inside(offset, 1)) {
        return RomStatus::OutOfRange;
    }
    if (const uint32_t r = read_(offset, quadlet); r != 0) {
        readResult_ = r;
        return RomStatus::ReadFailed;
    }
    return RomStatus::Ok;
}

RomStatus ConfigRomWalker::ReadEntry(uint32_t offset, RomEntry* entry)
{
    uint32_t quadlet = 0;
    const RomStatus status = Read(offset, &quadlet);
    if (status == RomStatus::Ok) {
        *entry = DecodeEntry(offset, quadlet);
    }
    return status;
}

RomStatus ConfigRomWalker::FindKey(uint32_t offset, uint32_t count, uint8_t key, RomEntry* entry)
{
    // Each read checks its own offset: a key found before the ROM's end is
    // found even when the window would reach past it.
    for (uint32_t i = 0; i < count; ++i) {
        RomEntry e;
        if (const RomStatus status = ReadEntry(offset + 4 * i, &e); status != RomStatus::Ok) {
            return status;
        }
        if (e.key == key) {
            *entry = e;
            return RomStatus::Ok;
        }
    }
    return RomStatus::NotFound;
}

RomStatus ConfigRomWalker::FindKeyInDirectory(uint32_t directory, uint8_t key, RomEntry* entry)
{
    uint32_t header = 0;
    if (const RomStatus status = Read(directory, &header); status != RomStatus::Ok) {
        return status;
    }
    // The stated length is checked whole: a runaway length is a malformed
    // directory, whether or not the key lies before the end.
    const uint32_t length = header >> 16;
    if (!Inside(directory + 4, length)) {
        return RomStatus::OutOfRange;
    }
    return FindKey(directory + 4, length, key, entry);
}

RomStatus ConfigRomWalker::Follow(const RomEntry& entry, uint32_t* target) const
{
    if (entry.value == 0) {
        return RomStatus::Loop;
    }
    // Relative to the entry, which is why RomEntry carries its offset: an entry at 0x24 with value
    // 3 points to 0x30.
    const uint64_t to = uint64_t{entry.offset} + 4 * uint64_t{entry.value};
    if (to >= romBytes_) {
        return RomStatus::OutOfRange;
    }
    *target = static_cast<uint32_t>(to);
    return RomStatus::Ok;
}

RomStatus ConfigRomWalker::TextLeafLength(uint32_t leaf, uint32_t* header, uint32_t* textQuadlets)
{
    if (const RomStatus status = Read(leaf, header); status != RomStatus::Ok) {
        return status;
    }
    // The length leaves out the header, hence the added 1 in the check. A length of 5 leaves 3
    // text quadlets, at most 12 characters.
    const uint32_t length = *header >> 16;
    if (!Inside(leaf, 1 + uint64_t{length})) {
        return RomStatus::OutOfRange;
    }
    *textQuadlets = length < kTextLeafHeaderQuadlets ? 0 : length - kTextLeafHeaderQuadlets;
    return RomStatus::Ok;
}

RomStatus ConfigRomWalker::ReadLeafText(uint32_t leaf, uint32_t textQuadlets, char* text,
                                        size_t capacity, uint32_t* length)
{
    const uint64_t end = uint64_t{leaf} + kTextLeafTextOffset + 4 * uint64_t{textQuadlets};
    if (end > romBytes_) {
        return RomStatus::OutOfRange;
    }
    uint32_t count = 0;
    for (uint32_t q = 0; q < textQuadlets; ++q) {
        uint32_t word = 0;
        // A failure here returns before the terminating 0 and the length are written, so text may
        // be used only after Ok.
        if (const RomStatus status = Read(leaf + kTextLeafTextOffset + 4 * q, &word);
            status != RomStatus::Ok) {
            return status;
        }
        for (int b = 3; b >= 0; --b) {
            const char c = static_cast<char>(word >> (8 * b));
            // Keeps one place for the terminating 0: a capacity of 8 stores 7 characters. Reading
            // goes on when the buffer is full, so a later failed read is still reported.
            if (c != 0 && count + 1 < capacity) {
                text[count++] = c;
            }
        }
    }
    if (capacity != 0) {
        text[count] = 0;
    }
    *length = count;
    return RomStatus::Ok;
}

}  // namespace Quilvex2::iidc
