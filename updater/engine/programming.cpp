/*
 * Writes image blocks into the camera's flash and maintains its EEPROM contents through register
 * and memory transfers. For a block, program_target finds a region the running code does not
 * occupy, restarts the monitor from another image where needed, erases, writes and verifies the
 * body, and writes the head last. hwinfo_patch builds a target of the same kind from the flash's
 * own first sector. Errors end the run through fw_fatal, so the order of the steps decides what a
 * partly written block or EEPROM looks like. The boot-zero override, guarded by its mutex, is the
 * only changeable state held here between calls.
 */
#include "updater/engine/programming.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/config/settings.h"
#include "updater/engine/engine_clock.h"
#include "updater/engine/report.h"

namespace Quilvex2::Firmware {
namespace {

namespace reg = monitor_register;

// Every flash transfer is at most this big.
constexpr uint32_t kPieceBytes = 1024;
constexpr uint32_t kActiveHeaderBytes = 32;
constexpr uint32_t kAllOnes = 0xFFFFFFFF;

// Stages and their units.
constexpr uint32_t kRebootUnits = 0x10000;
constexpr uint32_t kEraseUnits = 0x10000;
constexpr uint32_t kErasePollUnits = 8192;
// Polling moves the erase stage in steps of 8192 only while it is at or below this. From 0, seven
// steps reach 0xE000 and the eighth is held back, so waiting alone does not fill the stage.
constexpr uint32_t kErasePollUnitsUpTo = 0xDFFF;

// Erasing a sector.
constexpr int kEraseAttempts = 4;
constexpr int kErasePolls = 30;
constexpr int kEraseFirstPolls = 2;
constexpr int kEraseFirstWaitMs = 50;
constexpr int kEraseWaitMs = 100;
constexpr int kUsb3EraseWaitMs = 250;
constexpr uint32_t kEraseDone = 1;

// Writing: the head held back until the rest is in.
constexpr uint32_t kRx62HeadBytes = 256;
constexpr uint32_t kHeadBytes = 8;
constexpr uint32_t kEarlyWordOffset = 8;
constexpr uint32_t kVerifyLineBytes = 16;

// EEPROM.
constexpr uint32_t kEepromOldVersion = 16;
constexpr uint32_t kEepromCurrentVersion = 32;
constexpr uint32_t kEepromFirstVersion = 8;
constexpr uint32_t kMaxEepromChannels = 15;
constexpr int kEepromByteWaitMs = 20;
constexpr int kEepromReadWaitMs = 10;
constexpr uint32_t kTweakHeaderOffset = 0x20;
constexpr uint32_t kTweakBytesOffset = 0x24;
constexpr uint32_t kTweakMagic = 0x41;

// The serial-number patch and the boot-zero repair.
constexpr uint32_t kPatchMinSector = 2048;
// The serial is the word at 64 and the hardware word the one at 68. kPatchMinSector makes sure the
// sector buffer reaches past both.
constexpr uint32_t kStoredSerialOffset = 64;
constexpr uint32_t kBootZeroChip = 0x001F00C0;
constexpr uint32_t kBootZeroCompareFrom = 128;
constexpr uint32_t kBootZeroProgramAddress = 0x10000;

std::mutex g_bootZeroMutex;
std::optional<BootZeroImages> g_bootZeroOverride;  // guarded by g_bootZeroMutex

// Loads in host byte order; memcpy makes it valid at any alignment. Callers that need the camera's
// byte order apply cam32 to the result.
uint32_t Load32(const uint8_t* bytes)
{
    uint32_t value = 0;
    std::memcpy(&value, bytes, 4);
    return value;
}

bool InRange(uint64_t address, uint64_t lo, uint64_t hi)
{
    return address >= lo && address < hi;
}

// Takes `units` off the run's total (work that will not be done).
void Discount(EngineRun& run, uint32_t units)
{
    // Stops at 0: a total of 0x8000 less 0x10000 units becomes 0 rather than going below it.
    run.progress.total = run.progress.total > units ? run.progress.total - units : 0;
}

// Index of the chip other than chip 0 that holds `address`, or 0.
uint32_t OtherChip(const ChipList& chips, uint32_t address)
{
    // Starts at 1 because a result of 0 means that no other chip holds the address;
    // exec_bank_region then goes on with chip 0.
    for (uint32_t i = 1; i < chips.count && i < ChipList::kMaxChips; ++i) {
        if (chips.flash_contains(i, address, 1)) {
            return i;
        }
    }
    return 0;
}

// The boot image the monitor should run from while `target` is written into
// [lo, hi): 0 for none.
uint32_t MonitorImageFor(const EngineRun& run, const FlashTarget& target, uint64_t lo, uint64_t hi)
{
    const uint32_t b0 = run.bootPair[0];
    const uint32_t b1 = run.bootPair[1];
    const auto inRegion = [&](uint32_t address) { return InRange(address, lo, hi); };
    switch (run.chips.arch) {
    case Arch::Microblaze: {
        const uint64_t end = uint64_t{target.address} + target.length;
        uint32_t image = b0;
        // Takes b1 when the block's end reaches b0 but stays below b1, or when b0 is not the lower
        // image. With b0 at 0x100000 and b1 at 0x200000, a block ending at 0x180000 gives b1,
        // while one ending at 0x80000 or 0x280000 gives b0.
        if (end >= b0 && (b0 >= b1 || end < b1)) {
            image = b1;
        }
        return run.chips.flash_contains(0, image, 1) ? image : 0;
    }
    case Arch::Cm1:
    case Arch::Flm1:
        return 0;
    case Arch::C6x:
        return inRegion(b0) ? b0 : 0;
    default:
        // A block on another chip does not collide with code in chip 0, so the first boot image
        // will do.
        if (!run.chips.flash_contains(0, target.address, 1)) {
            return b0;
        }
        // The target's region is free now, so the monitor has to run from the image outside it: b0
        // when b1 lies in the region, b1 when b0 does. If neither does, no choice is made.
        if (inRegion(target.address)) {
            return inRegion(b1) ? b0 : inRegion(b0) ? b1 : 0;
        }
        // The target is in the running code's own part of the flash. Starting the image that lies
        // in the free region moves the monitor there, and program_target then works out the region
        // anew.
        return inRegion(b0) ? b0 : inRegion(b1) ? b1 : 0;
    }
}

// Architectures that go on without a restart when no image fits.
bool RunsWithoutRestart(Arch arch)
{
    return arch == Arch::Cp3278 || arch == Arch::C6x || arch == Arch::Microblaze ||
           arch == Arch::Cm1 || arch == Arch::Flm1;
}

// Reads [start, start + size) in pieces: true when every word is all ones;
// otherwise the first other word and its address.
bool SectorBlank(uint32_t target, uint32_t start, uint32_t size, uint32_t* badAddress,
                 uint32_t* badValue)
{
    uint8_t piece[kPieceBytes];
    for (uint32_t done = 0; done < size;) {
        const uint32_t n = std::min(kPieceBytes, size - done);
        if (!pup_read_mem(start + done, piece, n)) {
            fw_fatal("%08X: can't verify erase\n", target);
        }
        for (uint32_t at = 0; at + 4 <= n; at += 4) {
            // All ones looks the same in either byte order, so the word is compared without cam32;
            // badValue therefore carries it in host order.
            const uint32_t word = Load32(piece + at);
            if (word != kAllOnes) {
                *badAddress = start + done + at;
                *badValue = word;
                return false;
            }
        }
        done += n;
    }
    return true;
}

// Overwrites the sector with zeros before its erase, in pieces of at most 1024 bytes. `target`
// serves only to label the error.
void PreZero(uint32_t target, uint32_t start, uint32_t size)
{
    static const uint8_t kZeros[kPieceBytes] = {};
    for (uint32_t done = 0; done < size;) {
        const uint32_t n = std::min(kPieceBytes, size - done);
        if (!pup_write_mem(start + done, kZeros, n)) {
            fw_fatal("%08X: can't pre-zero sector\n", target);
        }
        done += n;
    }
}

// One erase of the sector at `start`, with its polls: the erase register's
// last status.
uint32_t EraseOnce(const EngineRun& run, uint32_t target, uint32_t start, ProgressStage& stage)
{
    const uint32_t eraseRegister = run.monitorBase + reg::kErase;
    if (!pup_write_reg(kRegisterSpaceHigh, eraseRegister, start)) {
        fw_fatal("%08X: erase wr failed: %08X\n", target, start);
    }
    if (run.interfaceKind == InterfaceType::Usb3) {
        engine_sleep_ms(kUsb3EraseWaitMs);
    }
    uint32_t status = 0;
    // The waits add up to 2 x 50 + 28 x 100 = 2900 ms at most, after the extra 250 ms on USB3.
    // When the polls run out, the last status seen is returned and the caller decides whether to
    // try again.
    for (int poll = 0; poll < kErasePolls; ++poll) {
        engine_sleep_ms(poll < kEraseFirstPolls ? kEraseFirstWaitMs : kEraseWaitMs);
        // The stage is shared by all sectors of the block, so a long first erase uses up the
        // polling share and later sectors add nothing here.
        if (stage.current <= kErasePollUnitsUpTo) {
            stage_advance(&stage, kErasePollUnits);
        }
        if (pup_read_reg(kRegisterSpaceHigh, eraseRegister, &status) && status == kEraseDone) {
            break;
        }
    }
    return status;
}

void EraseSector(const EngineRun& run, uint32_t target, uint32_t start, uint32_t size,
                 ProgressStage& stage)
{
    uint32_t badAddress = 0;
    uint32_t badValue = 0;
    // With kSkipBlank set, a sector that already reads as all ones is left alone, without
    // pre-zeroing or erase. A sector that cannot be read ends the run inside SectorBlank.
    if ((run.runFlags & run_flag::kSkipBlank) != 0 &&
        SectorBlank(target, start, size, &badAddress, &badValue)) {
        return;
    }
    if (run.preZero) {
        PreZero(target, start, size);
    }
    // Both a status other than done and, with kVerifyErase, a sector that is not blank use up one
    // attempt. After the fourth the run ends, so returning from here means the erase was reported
    // done.
    for (int attempt = 0; attempt < kEraseAttempts; ++attempt) {
        const uint32_t status = EraseOnce(run, target, start, stage);
        if (status != kEraseDone) {
            if (!run.progress.callbacksOn) {
                std::printf("%08X: erase failed (%d)\n", target, static_cast<int>(status));
            }
            continue;
        }
        if ((run.runFlags & run_flag::kVerifyErase) == 0) {
            return;
        }
        if (!SectorBlank(target, start, size, &badAddress, &badValue)) {
            std::printf("%08X: erase failed: %08X\n", badAddress, badValue);
            continue;
        }
        std::printf("%08X: erase okay: %08X\n", target, start);
        return;
    }
    fw_fatal("%08X: aborting\n", target);
}

// Clears the crc pair of a head that did not come out as written: a block
// whose pair does not match is not valid, whatever else it holds.
void InvalidateHead(const FlashTarget& target)
{
    const uint8_t zeros[kHeadBytes] = {};
    // The result is not looked at because both callers end the run right after this. At most 8
    // bytes are cleared, fewer for a shorter block.
    pup_write_mem(target.address, zeros, std::min<uint32_t>(target.length, kHeadBytes));
}

struct Sector {
    uint32_t start;
    uint32_t size;
    uint32_t index;
};

// The sectors [address, end) occupies, each checked before any is erased:
// inside the region and known, and the first starting at the block (an
// erase of a sector the block only partly owns would take a neighbour's
// data with it).
std::vector<Sector> SectorsToErase(const EngineRun& run, uint32_t address, uint64_t end,
                                   uint64_t lo, uint64_t hi)
{
    std::vector<Sector> sectors;
    // Addresses are kept in 64 bits so that a sector ending at 4 GiB does not wrap to 0. A block
    // at 0x20000 with end 0x38000 and sectors of 0x10000 gives the sectors at 0x20000 and 0x30000.
    for (uint64_t at = address; at < end;) {
        Sector sector{0, 0, 0};
        sector.start =
            run.chips.flash_find_sector(static_cast<uint32_t>(at), sector.size, sector.index);
        const uint64_t sectorEnd = uint64_t{sector.start} + sector.size;
        // A size of 0 means no sector was found, and it would also keep the loop from advancing.
        // Only the first sector must start at the block's address; the others follow where the one
        // before ended.
        if (sector.size == 0 || sector.start < lo || sectorEnd > hi ||
            (sectors.empty() && sector.start != address)) {
            fw_fatal("%08X: illegal erase: %08X\n", address, sector.start);
        }
        sectors.push_back(sector);
        at = sectorEnd;
    }
    return sectors;
}

// Bytes at the block's start held back until the rest is in and verified.
uint32_t HeadBytes(const EngineRun& run, const FlashTarget& target)
{
    // 256 bytes on Rx62 and 8 elsewhere, or the whole block when it is shorter. program_target
    // passes this one value to writing and verifying, so the two agree on where the body starts.
    return std::min(target.length, run.chips.arch == Arch::Rx62 ? kRx62HeadBytes : kHeadBytes);
}

void WriteBody(const EngineRun& run, const FlashTarget& target, uint32_t head, ProgressStage& stage)
{
    const uint32_t address = target.address;
    const uint8_t* data = target.data.data();
    const uint32_t length = target.length;
    // Except on Rx62, the word at offset 8 goes in before anything else; the loop below then
    // writes it again with the same value as part of the body. Blocks shorter than 12 bytes have
    // no such word.
    if (run.chips.arch != Arch::Rx62 && length >= kEarlyWordOffset + 4 &&
        !pup_write_mem(address + kEarlyWordOffset, data + kEarlyWordOffset, 4)) {
        fw_fatal("%08X: data write failed: %08X..%08X\n", address, address + kEarlyWordOffset,
                 address + kEarlyWordOffset + 3);
    }
    // Pieces count from the head, not from the block's start: with a head of 8 the first covers
    // bytes 8 to 1031. Progress follows the offset reached, so it ends at the full length although
    // the head is still missing.
    for (uint32_t at = head; at < length;) {
        const uint32_t n = std::min(kPieceBytes, length - at);
        if (!pup_write_mem(address + at, data + at, n)) {
            fw_fatal("%08X: data write failed: %08X..%08X\n", address, address + at,
                     address + at + n - 1);
        }
        at += n;
        stage_update(&stage, at);
    }
}

void WriteHead(const EngineRun& run, const FlashTarget& target, uint32_t head)
{
    const uint32_t address = target.address;
    if (head > 0 && !pup_write_mem(address, target.data.data(), head)) {
        // A failed write may have left part of the head in the flash, so the pair is cleared
        // before the run ends.
        InvalidateHead(target);
        fw_fatal("%s%08X: data write failed: %08X..%08X\n", run.progress.callbacksOn ? "\n" : "",
                 address, address, address + head - 1);
    }
}

void PrintMismatch(uint32_t address, const uint8_t* expected, const uint8_t* read, uint32_t n)
{
    for (uint32_t line = 0; line < n; line += kVerifyLineBytes) {
        // The zero fill pads a short last line on both sides alike, so the missing bytes compare
        // as equal.
        uint32_t want[4] = {};
        uint32_t got[4] = {};
        const uint32_t bytes = std::min(kVerifyLineBytes, n - line);
        std::memcpy(want, expected + line, bytes);
        std::memcpy(got, read + line, bytes);
        const bool same = std::memcmp(want, got, sizeof want) == 0;
        std::printf("%s: %08X:  %08X %08X %08X %08X   %08X %08X %08X %08X %s\n", "data mismatch",
                    address + line, want[0], want[1], want[2], want[3], got[0], got[1], got[2],
                    got[3], same ? "okay" : "error");
    }
}

// Reads [from, to) of the block back, in the block's pieces, and compares
// it: null when it holds what was written, else the note or error that ends
// the run. Bytes of a piece outside [from, to) are neither compared nor
// rewritten.
const char* VerifyRange(const EngineRun& run, const FlashTarget& target, uint32_t from, uint32_t to,
                        ProgressStage& stage)
{
    const uint32_t address = target.address;
    const char* note = nullptr;
    const char* error = nullptr;
    uint8_t piece[kPieceBytes];
    uint8_t expected[kPieceBytes];
    // Pieces are aligned to 1024 from the block's start. For a body from 8 to 3000 the compared
    // parts are 8 to 1023, 1024 to 2047 and 2048 to 2999; the later head check covers 0 to 7 of
    // the first piece.
    for (uint32_t start = from / kPieceBytes * kPieceBytes; start < to; start += kPieceBytes) {
        const uint32_t n = std::min(kPieceBytes, target.length - start);
        const uint32_t first = std::max(from, start) - start;
        const uint32_t last = std::min(to, start + n) - start;
        if (!pup_read_mem(address + start, piece, n)) {
            error = "read failed";
            break;
        }
        if (std::memcmp(piece + first, target.data.data() + start + first, last - first) != 0) {
            // What the piece should hold: the block's bytes where compared,
            // the flash's own elsewhere.
            std::memcpy(expected, piece, n);
            std::memcpy(expected + first, target.data.data() + start + first, last - first);
            PrintMismatch(address + start, expected, piece, n);
            // Without kRewriteOnMismatch the loop goes on after a mismatch, so every differing
            // piece is printed before the run ends.
            if ((run.runFlags & run_flag::kRewriteOnMismatch) == 0) {
                error = "data mismatch";
            } else if (!pup_read_mem(address + start + first, piece + first, last - first)) {
                // Reads the range a second time before rewriting: if it now matches, the first
                // read was at fault and nothing is written. A rewritten piece is not read back
                // here.
                error = "read failed";
                break;
            } else if (std::memcmp(piece + first, expected + first, last - first) == 0) {
                note = "transient data mismatch";
            } else if (!pup_write_mem(address + start + first, expected + first, last - first)) {
                error = "verify rewrite failed";
                break;
            } else {
                note = "data mismatch (recovered)";
            }
        }
        // Adds only the compared bytes, so body and head together come to the block's length: 2992
        // + 8 = 3000.
        stage_update(&stage, stage.current + (last - first));
    }
    // Any result other than null makes program_target end the run, a recovered mismatch included,
    // so the head is written only after a body that read back right the first time.
    return note != nullptr ? note : error;
}

std::optional<BootZeroImages> ActiveBootZeroImages()
{
    std::lock_guard<std::mutex> lock(g_bootZeroMutex);
    // An override set through set_bootzero_images goes before the configured images and is used
    // even when those are not configured.
    if (g_bootZeroOverride) {
        return g_bootZeroOverride;
    }
    // Placeholders match erased flash: repairing with them would write and
    // start a program that is none.
    if (!Settings::kBootZeroRepairConfigured) {
        return std::nullopt;
    }
    return BootZeroImages{Settings::kBootZeroReference.data(), Settings::kBootZeroReference.size(),
                          Settings::kBootZeroPatchProgram.data(),
                          Settings::kBootZeroPatchProgram.size()};
}

}  // namespace

// Gives the range [lo, hi) that can be written without touching the code now running, or an error
// text. The result depends on where the monitor runs at the time of the call, so it is out of date
// after a restart. The range need not contain `address`; callers check that.
const char* exec_bank_region(pup_device* device, const ChipList& chips, uint32_t address,
                             uint32_t monitorBase, uint64_t& lo, uint64_t& hi)
{
    uint32_t exec = 0;
    if (!pup_read_reg(kRegisterSpaceHigh, monitorBase + reg::kJump, &exec)) {
        return "can't rd exec bank";
    }
    // Only chip 0's layout is weighed against the running code; for a block on another chip the
    // whole of that chip is the region.
    if (const uint32_t other = OtherChip(chips, address)) {
        lo = chips.chip_base(other);
        hi = lo + chips.chip_size(other);
        return nullptr;
    }
    const uint64_t base = chips.chip_base(0);
    const uint32_t id = chips.chip_id(0);
    const uint64_t chipEnd = base + chips.chip_size(0);
    // The code does not run from chip 0, so nothing in that chip is in use and all of it is open.
    if (!chips.flash_contains(0, exec, 1)) {
        lo = base;
        hi = chipEnd;
        return nullptr;
    }
    const uint32_t offset = static_cast<uint32_t>(exec - base);
    uint32_t bankStart = 0;
    uint32_t bankIndex = 0;
    const uint32_t bankSize = flash_bank(id, offset, bankStart, bankIndex);
    // Looks for the other bank: code in the bank at offset 0 points to the bank behind it, and
    // code in a later bank points back to offset 0. With a first bank of 0x80000 bytes the
    // candidate is 0x80000. The sum has 64 bits, so it is range-checked before it is narrowed.
    const uint64_t candidate = bankStart == 0 ? uint64_t{bankStart} + bankSize : 0;
    uint32_t candidateStart = 0;
    const uint32_t candidateSize =
        candidate <= UINT32_MAX
            ? flash_bank(id, static_cast<uint32_t>(candidate), candidateStart, bankIndex)
            : 0;
    // A candidate that starts where the running bank starts is no second bank, so the chip is then
    // handled as a single one.
    if (candidateSize != 0 && candidateStart != bankStart) {
        lo = base + candidateStart;
        hi = lo + candidateSize;
        return nullptr;
    }
    // One bank: the free space beside the active image.
    uint32_t sectorSize = 0;
    uint32_t sectorIndex = 0;
    const uint32_t activeStart = chips.flash_find_sector(exec, sectorSize, sectorIndex);
    ImageBlockHeader active;
    // Only the first 32 bytes are read from the camera, so the rest of the header is preset to
    // ones, the value of erased flash.
    std::memset(&active, 0xFF, sizeof active);
    if (!pup_read_mem(activeStart, &active, kActiveHeaderBytes)) {
        return "can't read actv header";
    }
    if (const char* error = header_check(active, activeStart)) {
        return error;
    }
    // Rounds the active image up to the end of its last sector, since erasing that sector would
    // damage it. A start of 0x40000 and a length of 0x12345 give the last byte 0x52344; with
    // sectors of 0x10000 the space behind begins at 0x60000.
    const uint64_t lastByte = uint64_t{activeStart} + cam32(active.totalLength) - 1;
    uint64_t activeEnd = chipEnd;
    if (lastByte < chipEnd) {
        const uint32_t lastSector =
            chips.flash_find_sector(static_cast<uint32_t>(lastByte), sectorSize, sectorIndex);
        activeEnd = uint64_t{lastSector} + sectorSize;
    }
    // Below the active image the space before it is used, behind it the space after. An address
    // inside it gets the larger side, the one behind on a tie; that range leaves the address out,
    // which tells MonitorImageFor that the monitor must move.
    if (address < activeStart) {
        lo = base;
        hi = activeStart;
    } else if (address >= activeEnd) {
        lo = activeEnd;
        hi = chipEnd;
    } else if (activeStart - base > chipEnd - activeEnd) {
        lo = base;
        hi = activeStart;
    } else {
        lo = activeEnd;
        hi = chipEnd;
    }
    return nullptr;
}

void program_target(pup_device* device, FlashTarget& target, EngineRun& run)
{
    // State 0 means there is nothing to write. The end of this function sets it, so a second call
    // for the same target does nothing.
    if (target.state == 0) {
        return;
    }
    // A block that cannot be whole is refused before the camera is touched
    // (the check pass has looked at those it hands over).
    if (const char* error = target.checked ? nullptr : block_check(target)) {
        fw_fatal("%08X: %s\n", target.address, error);
    }
    uint64_t lo = 0;
    uint64_t hi = 0;
    if (const char* error =
            exec_bank_region(device, run.chips, target.address, run.monitorBase, lo, hi)) {
        fw_fatal("%s\n", error);
    }
    // Uses the region as it is before the restart; the image chosen is meant to leave the target's
    // space unused afterwards.
    const uint32_t image = MonitorImageFor(run, target, lo, hi);
    if (image == 0) {
        if (!RunsWithoutRestart(run.chips.arch)) {
            fw_fatal("can't figure out what monitor to jump to: %08X [%X/%X]\n", target.address,
                     run.bootPair[0], run.bootPair[1]);
        }
        // The run's total had counted a reboot stage that will not take place.
        Discount(run, kRebootUnits);
    } else {
        ProgressStage reboot;
        stage_start(reboot, run.progress, "reboot", kRebootUnits, image);
        const char* error =
            run.rediscovery != nullptr
                ? monitor_restart_gige(run.rediscovery, device, image, run.monitorBase, &reboot)
                : monitor_restart(device, image, run.monitorBase, &reboot);
        if (error != nullptr) {
            fw_fatal("%08X: can't restart monitor: %s\n", target.address, error);
        }
        stage_end(reboot);
        monitor_arm(device, run.monitorBase, nullptr);
        // The code now runs elsewhere, so the region is worked out again and the target must lie
        // in it; otherwise the erase would hit the active bank. Microblaze keeps the region found
        // before the restart.
        if (run.chips.arch != Arch::Microblaze) {
            if (const char* error =
                    exec_bank_region(device, run.chips, target.address, run.monitorBase, lo, hi)) {
                fw_fatal("%s\n", error);
            }
            if (!InRange(target.address, lo, hi)) {
                fw_fatal("%08x: would overwrite active bank: %08X..%08X\n", target.address,
                         static_cast<uint32_t>(lo), static_cast<uint32_t>(hi - 1));
            }
        }
    }
    // The flash the block takes: its own space, or more if it is longer.
    const uint32_t totalLength = cam32(target.header.totalLength);
    // Takes the larger of the header's length and the data at hand, so both the sectors to erase
    // and the bank check cover the whole block. The 64-bit end keeps a huge length from wrapping
    // round to a small address.
    const uint32_t span = std::max(totalLength, target.length);
    const uint64_t end = uint64_t{target.address} + span;
    if (end > hi) {
        fw_fatal("%08X..%08X: spans banks (%x,%x,%x)!\n", target.address,
                 static_cast<uint32_t>(end), target.address, totalLength,
                 static_cast<uint32_t>(hi));
    }
    // All sectors are found and checked before the first erase, so a block that does not fit
    // leaves the flash unchanged.
    const std::vector<Sector> sectors = SectorsToErase(run, target.address, end, lo, hi);

    ProgressStage erase;
    stage_start(erase, run.progress, "erase", kEraseUnits, target.address);
    for (const Sector& sector : sectors) {
        if (!run.progress.callbacksOn) {
            std::printf("%08X: erase SA%02u: %X..%X\n", target.address, sector.index, sector.start,
                        sector.start + sector.size - 1);
        }
        EraseSector(run, target.address, sector.start, sector.size, erase);
    }
    stage_end(erase);

    // The body first; the head, which makes the block valid, only once the
    // body reads back as written.
    const uint32_t head = HeadBytes(run, target);
    ProgressStage write;
    stage_start(write, run.progress, "write", target.length, target.address);
    WriteBody(run, target, head, write);
    stage_end(write);

    ProgressStage verify;
    stage_start(verify, run.progress, "verify", target.length, target.address);
    const char* failure = VerifyRange(run, target, head, target.length, verify);
    // The head check comes after the body check in the same stage. If the head reads back wrong
    // its crc pair is cleared again, so that the block does not pass as valid.
    if (failure == nullptr) {
        WriteHead(run, target, head);
        failure = VerifyRange(run, target, 0, head, verify);
        if (failure != nullptr) {
            InvalidateHead(target);
        }
    }
    if (failure != nullptr) {
        fw_fatal("%08X: %s\n", target.address, failure);
    }
    stage_end(verify);

    // Frees the image as soon as it is in the flash, so a run with many targets does not hold them
    // all to the end.
    target.data.clear();
    target.data.shrink_to_fit();
    target.length = 0;
    target.state = 0;
}

uint32_t eeprom_window(uint32_t channel)
{
    return kEepromWindows + kEepromWindowStride * channel;
}

void eeprom_write_word(pup_device* device, uint32_t address, uint32_t value)
{
    // Changes one byte per write and skips bytes that already match. Going from 0x11223344 to
    // 0x11AA33BB writes 0x112233BB, then 0x11AA33BB. The word is read anew for each byte, so each
    // merge builds on what the EEPROM holds by then.
    for (uint32_t k = 0; k < 4; ++k) {
        uint32_t old = 0;
        if (!pup_read_reg(kRegisterSpaceHigh, address, &old)) {
            fw_fatal("can't read eeprom info: %08X\n", address);
        }
        const uint32_t mask = 0xFFu << (8 * k);
        if ((old & mask) == (value & mask)) {
            continue;
        }
        const uint32_t merged = (old & ~mask) | (value & mask);
        std::printf("eeprom:%08X:%08X=>%08X\n", address, old, merged);
        engine_sleep_ms(kEepromByteWaitMs);
        // A refused write is tried once more after a further wait; a second refusal ends the run.
        if (!pup_write_reg(kRegisterSpaceHigh, address, merged)) {
            engine_sleep_ms(kEepromByteWaitMs);
            if (!pup_write_reg(kRegisterSpaceHigh, address, merged)) {
                fw_fatal("can't write eeprom info: %08X\n", address + k);
            }
        }
        engine_sleep_ms(kEepromByteWaitMs);
    }
    engine_sleep_ms(kEepromByteWaitMs);
    uint32_t back = 0;
    if (!pup_read_reg(kRegisterSpaceHigh, address, &back)) {
        fw_fatal("can't verify eeprom info: %08X\n", address);
    }
    // Compares the full word, including bytes that were skipped, so returning from here means the
    // EEPROM reads back as `value`.
    if (back != value) {
        fw_fatal("%08X: eeprom write failed: %08X <> %08X\n", address, back, value);
    }
}

void eeprom_program(pup_device* device, const EepromPlan& plan, const EngineRun& run)
{
    const char* program = run.programName.c_str();
    uint32_t hwSerial = run.hw.serial;
    if (!run.hwinfoGiven &&
        !pup_read_reg(kRegisterSpaceHigh, run.monitorBase + reg::kHardwareInfo, &hwSerial)) {
        fw_fatal("%s: can't read hwinfo serial number\n", program);
    }
    // 0 and all ones are what an unset word would read as, so neither is accepted as a serial that
    // might end up in the EEPROM.
    if (hwSerial == 0 || hwSerial == kAllOnes) {
        fw_fatal("%s: funny hwinfo serial number: %x\n", program, hwSerial);
    }
    uint32_t channels = 0;
    if (!pup_read_reg(kRegisterSpaceHigh, run.monitorBase + reg::kEepromCount, &channels)) {
        fw_fatal("%s: can't read num eeprom channels\n", program);
    }
    if (channels == 0 || channels > kMaxEepromChannels) {
        // A count of 0 or above 15 is tolerated only when channel 0 can be read and is either
        // blank or carries the magic; it is then handled as a single channel.
        uint32_t header = 0;
        if (!pup_read_reg(kRegisterSpaceHigh, eeprom_window(0), &header) ||
            (header != kAllOnes && (header & 0xFFFFFF) != kEepromMagic)) {
            fw_fatal("%s: funny num eeprom channels: %u\n", program, channels);
        }
        fw_warn("%s: old eeprom interface\n", program);
        channels = 1;
    }
    // Force, a serial patch or checksOff each lift the mismatch checks below. The layout, presence
    // and read-back errors stay in force.
    const bool checks = !plan.checksOff && !run.force && !run.patch;
    uint32_t serial = hwSerial;
    if (run.patch) {
        // The patch has to name the serial the camera has now, which keeps it from being applied
        // to another camera.
        if (hwSerial != run.patch->oldSerial) {
            fw_fatal("%s: patch snum mismatch: %u <> %u\n", program, hwSerial,
                     run.patch->oldSerial);
        }
        serial = run.patch->newSerial;
    }
    if ((plan.mode == EepromMode::One && channels > 1) ||
        (plan.mode == EepromMode::Two && channels > 2)) {
        fw_fatal("%s: too many eeprom channels\n", program);
    }
    for (uint32_t n = 0; n < channels; ++n) {
        // Channels beyond the number of entries share the last entry.
        const EepromEntry& entry = plan.entries[std::min(n, kMaxEepromEntries - 1)];
        const uint32_t window = eeprom_window(n);
        uint32_t old[kEepromImageWords] = {};
        bool skipped = false;
        for (uint32_t w = 0; w < kEepromImageWords && !skipped; ++w) {
            engine_sleep_ms(kEepromReadWaitMs);
            if (pup_read_reg(kRegisterSpaceHigh, window + 4 * w, &old[w])) {
                continue;
            }
            uint32_t presence = 0;
            // A channel may be skipped only if its very first word cannot be read, its presence
            // word reads 0 and the plan gives no values for it. A failure in any other case ends
            // the run, since requested data would be lost without notice.
            const bool given =
                entry.features != 0 || entry.serial != 0 || entry.tweak6 != 0 || entry.tweak7 != 0;
            if (!pup_read_reg(kRegisterSpaceHigh,
                              run.monitorBase + reg::kEepromPresence +
                                  reg::kEepromPresenceStride * n,
                              &presence) ||
                presence != 0 || w != 0 || given) {
                fw_fatal("can't read eeprom info: %08X\n", window + 4 * w);
            }
            fw_warn("%s: skipping eeprom %u\n", program, n);
            skipped = true;
        }
        if (skipped) {
            continue;
        }
        // 0 stands for no serial requested; the branches below then keep the stored one or fall
        // back to the camera's own.
        const uint32_t entrySerial = entry.serial != 0 ? entry.serial : (run.patch ? serial : 0);
        const bool magic = (old[0] & 0xFFFFFF) == kEepromMagic;
        const uint32_t version = old[0] >> 24;
        uint32_t image[kEepromImageWords] = {};
        // The older layout is translated: words 1 to 3 carry over, word 5 gets a serial, and words
        // 4, 6 and 7 become all ones unless the plan gives the last two. With the checks on, a
        // given features word must equal the stored one.
        if (magic && version == kEepromOldVersion) {
            if (plan.mode == EepromMode::Two) {
                fw_fatal("%s: eeprom: can't translate eeprom\n", program);
            }
            if (checks && entry.features != 0 && entry.features != old[1]) {
                fw_fatal("%s: eeprom: features[0] mismatch: %X vs %X \n", program, entry.features,
                         old[1]);
            }
            image[1] = entry.features != 0 ? entry.features : old[1];
            image[2] = old[2];
            image[3] = old[3];
            image[4] = kAllOnes;
            image[5] = entrySerial != 0 ? entrySerial : serial;
            image[6] = entry.tweak6 != 0 ? entry.tweak6 : kAllOnes;
            image[7] = entry.tweak7 != 0 ? entry.tweak7 : kAllOnes;
        } else if (magic && version >= kEepromFirstVersion) {
            // Here the stored words are the default, and an entry's value replaces one only when
            // it is not 0.
            image[1] = entry.features != 0 ? entry.features : old[1];
            image[2] = old[2];
            image[3] = old[3];
            image[4] = old[4];
            image[5] = entrySerial != 0 ? entrySerial : old[5];
            image[6] = entry.tweak6 != 0 ? entry.tweak6 : old[6];
            image[7] = entry.tweak7 != 0 ? entry.tweak7 : old[7];
            // With the checks on, the plan may confirm stored values but not change them: a
            // different features word, serial or tweak word ends the run, as does any header
            // version but the current one.
            if (checks) {
                if (image[1] != old[1]) {
                    fw_fatal("%s: eeprom: features[0] mismatch: %X vs %X \n", program, image[1],
                             old[1]);
                }
                if (image[5] != old[5]) {
                    fw_fatal("%s: eeprom: snum mismatch: %u vs %u \n", program, image[5], old[5]);
                }
                for (uint32_t w : {6u, 7u}) {
                    if (image[w] != old[w]) {
                        fw_fatal("%s: eeprom: tweak mismatch: %X vs %X \n", program, image[w],
                                 old[w]);
                    }
                }
                if (version != kEepromCurrentVersion) {
                    fw_fatal("%s: funny eeprom header: %08X\n", program, old[0]);
                }
            }
        } else {
            // No known header, so there is nothing to carry over and the features word must come
            // from the plan.
            if (entry.features == 0) {
                fw_fatal("missing board info for eeprom %u\n", n);
            }
            image[1] = entry.features;
            image[2] = kAllOnes;
            image[3] = 0xFFFFFF00;
            image[4] = kAllOnes;
            image[5] = entrySerial != 0 ? entrySerial : serial;
            image[6] = entry.tweak6 != 0 ? entry.tweak6 : kAllOnes;
            image[7] = entry.tweak7 != 0 ? entry.tweak7 : kAllOnes;
        }
        image[0] = kEepromHeader;
        // Gives each channel a serial of its own when none was requested: the channel number sits
        // in the low four bits, below the camera's serial. Serial 1234 on channel 2 gives 19746.
        // At most 15 channels are accepted, so the number fits its four bits.
        if (plan.mode == EepromMode::PerEntry && entrySerial == 0) {
            image[5] = n | (serial << 4);
        }
        // Writes word 7 first and the header word last, so an EEPROM that was blank gets its magic
        // only once the other words have been verified.
        for (uint32_t w = kEepromImageWords; w-- > 0;) {
            eeprom_write_word(device, window + 4 * w, image[w]);
        }
    }
}

void tweak_program(pup_device* device, const EngineRun& run, uint32_t version,
                   const std::vector<uint8_t>& bytes)
{
    const char* program = run.programName.c_str();
    if (big_endian()) {
        fw_fatal("can't eeprom tweak other endian\n");
    }
    const uint32_t length = static_cast<uint32_t>(bytes.size());
    // The checksum is the low byte of magic, version, length and data added up. Version 1 with the
    // bytes 10 and 20 (hex) gives 41 + 1 + 2 + 30 = 74.
    uint32_t sum = kTweakMagic + version + length;
    for (uint8_t byte : bytes) {
        sum += byte;
    }
    const uint32_t checksum = sum & 0xFF;
    std::printf("tweak: mag=%02X sum=%02X ver=%02X len=%u", kTweakMagic, checksum, version, length);
    for (uint8_t byte : bytes) {
        std::printf(" %02X", byte);
    }
    std::printf("\n");
    uint32_t channels = 0;
    if (!pup_read_reg(kRegisterSpaceHigh, run.monitorBase + reg::kEepromCount, &channels)) {
        fw_fatal("%s: can't read num eeprom channels\n", program);
    }
    if (channels != 1) {
        fw_fatal("%s: unsupported num eeprom channels: %u\n", program, channels);
    }
    const uint32_t window = eeprom_window(0);
    uint32_t first = 0;
    if (!pup_read_reg(kRegisterSpaceHigh, window, &first) || first != kEepromHeader) {
        fw_fatal("%s: funny eeprom: %08X\n", program, first);
    }
    // From the low byte up the word holds magic, checksum, version and length. The same example,
    // with two bytes of data, gives 0x02017441.
    const uint32_t header = version << 16 | length << 24 | kTweakMagic | checksum << 8;
    uint32_t stored = 0;
    if (!pup_read_reg(kRegisterSpaceHigh, window + kTweakHeaderOffset, &stored) ||
        stored != header) {
        // Empty while its bytes change: a half-written block never reads valid.
        eeprom_write_word(device, window + kTweakHeaderOffset, kTweakMagic);
    }
    for (uint32_t k = 0; k < length; ++k) {
        // The data starts right behind the header word and is packed low byte first. Byte 5 has
        // offset 0x29, so it lies in the word at 0x28, shifted by 8 bits.
        const uint32_t offset = kTweakBytesOffset + k;
        const uint32_t address = window + (offset & ~3u);
        const uint32_t shift = 8 * (offset & 3);
        uint32_t old = 0;
        if (!pup_read_reg(kRegisterSpaceHigh, address, &old)) {
            fw_fatal("can't read eeprom info: %08X\n", address);
        }
        const uint32_t merged = (old & ~(0xFFu << shift)) | uint32_t{bytes[k]} << shift;
        // Bytes that already match cost no write. Each changed one is read back before the next,
        // so an error stops the run before the header is written.
        if (merged == old) {
            continue;
        }
        std::printf("eeprom:%08X:%08X=>%08X\n", address, old, merged);
        if (!pup_write_reg(kRegisterSpaceHigh, address, merged)) {
            fw_fatal("can't write eeprom info: %08X\n", address);
        }
        uint32_t back = 0;
        if (!pup_read_reg(kRegisterSpaceHigh, address, &back)) {
            fw_fatal("can't verify eeprom info: %08X\n", address);
        }
        if (back != merged) {
            fw_fatal("%08X: eeprom write failed: %08X <> %08X\n", address, back, merged);
        }
    }
    // The true header goes in last, after every byte has been checked; this is what ends the empty
    // state set above.
    eeprom_write_word(device, window + kTweakHeaderOffset, header);
}

FlashTarget hwinfo_patch(pup_device* device, const EngineRun& run, uint32_t oldSerial,
                         uint32_t oldHw0, uint32_t newSerial, uint32_t newHw0, uint32_t hw0Mask)
{
    const ChipList& chips = run.chips;
    const uint32_t rawBase = chips.chips[0].base;
    // Bit 0 of the base word is a flag rather than part of an address, so a base with it set is
    // refused before any arithmetic.
    if ((rawBase & 1) != 0 || (chips.arch == Arch::C6x && rawBase == 0)) {
        fw_fatal("inconsistent flash base address\n");
    }
    const uint32_t base = chips.chip_base(0);
    uint32_t size = 0;
    uint32_t index = 0;
    const uint32_t start = chips.flash_find_sector(base, size, index);
    // The patch rewrites a whole sector, so the flash base must be a sector's start and the sector
    // large enough to hold the stored pair.
    if (start != base || size < kPatchMinSector) {
        fw_fatal("patch: bad base: %x %u\n", base, size);
    }
    std::vector<uint8_t> sector(size);
    if (!pup_read_mem(base, sector.data(), size)) {
        fw_fatal("patch: bad read: %x\n", base);
    }
    const uint32_t storedSerial = cam32(Load32(&sector[kStoredSerialOffset]));
    const uint32_t storedHw0 = cam32(Load32(&sector[kStoredSerialOffset + 4]));
    // The flash must hold the old serial exactly and the old hardware word in the masked bits;
    // otherwise the patch belongs to another camera. The new hardware word is then stored whole,
    // not merged through the mask.
    if (storedSerial != oldSerial || (storedHw0 & hw0Mask) != (oldHw0 & hw0Mask)) {
        fw_fatal("%s: bad patch specification: %u:%08X <> %u:%08X\n", run.programName.c_str(),
                 oldSerial, oldHw0, storedSerial, storedHw0);
    }
    const uint32_t serial = cam32(newSerial);
    const uint32_t hw0 = cam32(newHw0);
    std::memcpy(&sector[kStoredSerialOffset], &serial, 4);
    std::memcpy(&sector[kStoredSerialOffset + 4], &hw0, 4);
    FlashTarget target;
    target.address = base;
    target.length = size;
    target.data = std::move(sector);
    target.state = 1;
    std::memset(&target.header, 0xFF, sizeof target.header);
    // program_target reads the span from the header, and the preset ones would make it almost 4
    // GiB. The sector's own size makes it take exactly this one sector.
    target.header.totalLength = cam32(size);
    return target;
}

void set_bootzero_images(const BootZeroImages* images)
{
    std::lock_guard<std::mutex> lock(g_bootZeroMutex);
    g_bootZeroOverride.reset();
    if (images != nullptr) {
        // Copies the structure, which holds pointers, so the caller's image bytes must stay in
        // place until the override is cleared or replaced.
        g_bootZeroOverride = *images;
    }
}

void bootzero_repair(pup_device* device, const EngineRun& run)
{
    const std::optional<BootZeroImages> images = ActiveBootZeroImages();
    // The first 128 bytes are left out of the comparison, so a reference no longer than that would
    // compare nothing and is treated as no images.
    if (!images || images->referenceBytes <= kBootZeroCompareFrom) {
        return;
    }
    const ChipList& chips = run.chips;
    if (chips.chip_id(0) != kBootZeroChip) {
        return;
    }
    const uint32_t base = chips.chip_base(0);
    uint8_t piece[kPieceBytes];
    for (uint32_t at = kBootZeroCompareFrom; at < images->referenceBytes;) {
        const uint32_t n =
            std::min<uint32_t>(kPieceBytes, static_cast<uint32_t>(images->referenceBytes - at));
        if (!pup_read_mem(base + at, piece, n)) {
            fw_fatal("boot-zero verify failed\n");
        }
        // The repair goes ahead only when the flash equals the reference from byte 128 to its end.
        // Any difference means other contents, and the camera is left as it is.
        if (std::memcmp(piece, images->reference + at, n) != 0) {
            return;
        }
        at += n;
    }
    std::printf("%08X: patch boot-zero\n", base);
    // The program is first written to the camera's memory and then started through the monitor's
    // restart, so a failed write ends the run before anything is started.
    if (!pup_write_mem(kBootZeroProgramAddress, images->program,
                       static_cast<uint32_t>(images->programBytes))) {
        fw_fatal("boot-zero patch failed: %s", "can't write patch program\n");
    }
    if (const char* error =
            monitor_restart(device, kBootZeroProgramAddress, kMonitorBase, nullptr)) {
        fw_fatal("boot-zero patch failed: %s", error);
    }
    monitor_arm(device, run.monitorBase, nullptr);
    if (run.patch) {
        fw_fatal("%s: too many patch boot-zeros\n", run.programName.c_str());
    }
}

}  // namespace Quilvex2::Firmware
