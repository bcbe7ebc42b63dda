/*
 * Simulates a camera's boot monitor by mapping address windows for its registers, EEPROMs, flash
 * and RAM onto a SimCamera. Every bus access to a window passes through Window::Serve, which takes
 * the monitor's mutex, decides the access's fate and only then touches the shared state. To
 * reprogram flash over the bus, a client arms the state register, starts a sector erase, polls the
 * erase register until it finishes, and writes the data. A write to the jump register restarts the
 * monitor, which disarms it and leaves it silent for a while. Functions ending in Locked expect
 * the mutex to be held already.
 */
#include "tests/sim/monitor/sim_boot_monitor.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

#include "tests/sim/sim_identity_registers.h"
#include "updater/engine/flash_geometry.h"
#include "updater/engine/image_header.h"

namespace Quilvex2::sim {

namespace reg = Firmware::monitor_register;

namespace {

// The upper half of a 64-bit bus address; the windows work on the lower 32 bits alone.
constexpr uint64_t kRegisterHigh = uint64_t{Firmware::kRegisterSpaceHigh} << 32;
constexpr uint64_t kMemoryHigh = uint64_t{Firmware::kMemorySpaceHigh} << 32;
constexpr uint64_t kMemorySpaceBytes = uint64_t{1} << 32;
constexpr uint32_t kEraseBusy = 0;
constexpr uint32_t kEraseDone = 1;
constexpr uint32_t kPresent = 1;

uint32_t ChipBytes(uint32_t id)
{
    uint32_t banks = 0;
    return Firmware::flash_size(id, banks);
}

// Assembles the value least significant byte first whatever the host's order: bytes 78 56 34 12
// give 0x12345678. Store is the inverse.
uint32_t Load(const uint8_t* bytes)
{
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
           uint32_t{bytes[3]} << 24;
}

void Store(uint8_t* bytes, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

}  // namespace

// One of the monitor's windows. Every access counts towards the numbered
// faults first; a monitor that is away or refuses does nothing at all, one
// whose answer is lost has done its work all the same.
class SimBootMonitor::Window : public SimWindow {
public:
    explicit Window(SimBootMonitor& monitor) : monitor_(monitor) {}

    Answer Read(uint64_t address, uint32_t* data, uint32_t quadlets) final
    {
        // Dropping the upper 32 bits loses nothing, since the mapping that led to this window
        // already fixed them.
        return Serve([&] { return ReadLocked(static_cast<uint32_t>(address), data, quadlets); });
    }
    Answer Write(uint64_t address, const uint32_t* data, uint32_t quadlets) final
    {
        return Serve([&] { return WriteLocked(static_cast<uint32_t>(address), data, quadlets); });
    }

protected:
    // Under the monitor's lock.
    virtual Answer ReadLocked(uint32_t address, uint32_t* data, uint32_t quadlets) = 0;
    virtual Answer WriteLocked(uint32_t address, const uint32_t* data, uint32_t quadlets) = 0;

    SimBootMonitor& monitor_;

private:
    template <typename Access> Answer Serve(Access access)
    {
        // Held across both the fate and the work, so accesses are numbered in the order in which
        // they take effect.
        std::lock_guard<std::mutex> lock(monitor_.mutex_);
        switch (monitor_.AccessFateLocked()) {
        case Fate::Away:
            return Answer::Timeout;  // nobody there to answer
        case Fate::Refuse:
            return Answer::Failed;
        case Fate::Lose: {
            const Answer answer = access();
            // Only a success is hidden behind the timeout; a refusal is passed on as it is.
            return answer == Answer::Ok ? Answer::Timeout : answer;
        }
        case Fate::Serve:
            break;
        }
        return access();
    }
};

// The register window: base .. base + 0x10000, address high 0xFFFF.
class SimBootMonitor::RegisterWindow final : public Window {
public:
    using Window::Window;

private:
    Answer ReadLocked(uint32_t address, uint32_t* data, uint32_t quadlets) override
    {
        const uint32_t offset = address - monitor_.options_.base;
        for (uint32_t i = 0; i < quadlets; ++i) {
            const Answer answer = monitor_.ReadRegisterLocked(offset + 4 * i, &data[i]);
            if (answer != Answer::Ok) {
                return answer;
            }
        }
        return Answer::Ok;
    }

    // A refused quadlet ends the block, but those before it have already taken effect, as register
    // writes cannot be taken back.
    Answer WriteLocked(uint32_t address, const uint32_t* data, uint32_t quadlets) override
    {
        const uint32_t offset = address - monitor_.options_.base;
        bool leaves = false;
        for (uint32_t i = 0; i < quadlets; ++i) {
            const Answer answer = monitor_.WriteRegisterLocked(offset + 4 * i, data[i], &leaves);
            if (answer != Answer::Ok) {
                return answer;
            }
        }
        // A monitor that jumps away sends no answer first, unless told to.
        return leaves && !monitor_.answerJump_ ? Answer::Timeout : Answer::Ok;
    }
};

// The EEPROM channels' windows, one after another from 0xF3010000.
class SimBootMonitor::EepromWindow final : public Window {
public:
    using Window::Window;

private:
    Answer ReadLocked(uint32_t address, uint32_t* data, uint32_t quadlets) override
    {
        return Access(address, quadlets,
                      [&](uint8_t* bytes, uint32_t i) { data[i] = Load(bytes); });
    }
    Answer WriteLocked(uint32_t address, const uint32_t* data, uint32_t quadlets) override
    {
        return Access(address, quadlets,
                      [&](uint8_t* bytes, uint32_t i) { Store(bytes, data[i]); });
    }

    // Splits the address into a channel and an offset within it, then lets the caller's move copy
    // each quadlet in its direction. The channel is not compared with the size of eeprom_, so this
    // relies on the window being mapped exactly as many strides long as there are channels.
    template <typename Move> Answer Access(uint32_t address, uint32_t quadlets, Move move)
    {
        const uint32_t at = address - Firmware::kEepromWindows;
        const uint32_t channel = at / Firmware::kEepromWindowStride;
        const uint32_t offset = at % Firmware::kEepromWindowStride;
        // One bit per channel marks it absent: a mask of 0b100 refuses channel 2 alone. The whole
        // block must also end within the channel's bytes, so no part of it is moved when it would
        // run over.
        if ((monitor_.options_.eepromAbsent >> channel & 1) != 0 ||
            offset + 4 * quadlets > kEepromBytes) {
            return Answer::Failed;
        }
        for (uint32_t i = 0; i < quadlets; ++i) {
            move(&monitor_.eeprom_[channel][offset + 4 * i], i);
        }
        return Answer::Ok;
    }
};

// Flash and RAM: the memory space at address high 0xD001.
class SimBootMonitor::MemoryWindow final : public Window {
public:
    using Window::Window;

private:
    Answer ReadLocked(uint32_t address, uint32_t* data, uint32_t quadlets) override
    {
        if (!Inside(address, quadlets)) {
            return Answer::Failed;
        }
        for (uint32_t i = 0; i < quadlets; ++i) {
            const uint32_t at = address + 4 * i;
            data[i] = Load(monitor_.MemoryLocked(at));
            const auto flip = monitor_.flips_.find(at);
            // The flip alters only the data handed out, never the stored bytes, and expires after
            // its number of reads. Bit 3 turns 0xFFFFFFFF into 0xFFFFFFF7.
            if (flip != monitor_.flips_.end()) {
                data[i] ^= 1u << flip->second.bit;
                if (--flip->second.reads == 0) {
                    monitor_.flips_.erase(flip);
                }
            }
        }
        return Answer::Ok;
    }

    Answer WriteLocked(uint32_t address, const uint32_t* data, uint32_t quadlets) override
    {
        if (!Inside(address, quadlets)) {
            return Answer::Failed;
        }
        const bool armed = monitor_.state_ == Settings::kMonitorArmValue;
        // All quadlets are checked before the first is stored, so a refused block leaves memory as
        // it was. RAM needs no arming.
        for (uint32_t i = 0; i < quadlets; ++i) {
            if (!InRam(address + 4 * i) && !armed) {
                return Answer::Failed;  // flash takes commands only from an armed monitor
            }
        }
        for (uint32_t i = 0; i < quadlets; ++i) {
            const uint32_t at = address + 4 * i;
            // Without an erase old zeros remain: 0x0000FFFF written over 0x12345678 leaves
            // 0x00005678.
            uint8_t* bytes = monitor_.MemoryLocked(at);
            // Programming flash can only clear bits; RAM takes what comes.
            Store(bytes, InRam(at) ? data[i] : Load(bytes) & data[i]);
        }
        return Answer::Ok;
    }

    // An address below the RAM wraps to a huge unsigned value, so the one comparison covers both
    // ends.
    bool InRam(uint32_t address) const
    {
        return address - monitor_.options_.ramAddress < monitor_.options_.ramBytes;
    }
    // Each quadlet is looked up by itself, so a block may run from one chip into an adjoining one.
    // Steps of 4 keep the alignment of the first address.
    bool Inside(uint32_t address, uint32_t quadlets) const
    {
        for (uint32_t i = 0; i < quadlets; ++i) {
            if (address % 4 != 0 || monitor_.MemoryLocked(address + 4 * i) == nullptr) {
                return false;
            }
        }
        return true;
    }
};

// The camera's firmware-version register, read from the block its firmware
// is: what the camera reports after an update. Reads only.
class SimBootMonitor::FirmwareVersionWindow final : public Window {
public:
    using Window::Window;

private:
    Answer ReadLocked(uint32_t, uint32_t* data, uint32_t quadlets) override
    {
        const std::optional<uint32_t> version = monitor_.FirmwareVersionLocked();
        if (!version || quadlets != 1) {
            return Answer::Failed;
        }
        *data = *version;
        return Answer::Ok;
    }
    Answer WriteLocked(uint32_t, const uint32_t*, uint32_t) override { return Answer::Failed; }
};

// Flash and EEPROM start erased, all 0xFF, and RAM starts at zero. The entries of flash_ keep the
// order of options_.chips, since later lookups use one index for both. Each mapped base is noted
// for the destructor.
SimBootMonitor::SimBootMonitor(SimCamera& camera, SimBootMonitorOptions options)
    : camera_(camera), options_(std::move(options)), state_(options_.state),
      execAddress_(options_.execAddress)
{
    for (const SimFlashChip& chip : options_.chips) {
        flash_.emplace_back(ChipBytes(chip.id), 0xFF);
    }
    ram_.assign(options_.ramBytes, 0);
    eeprom_.assign(options_.eepromChannels, std::vector<uint8_t>(kEepromBytes, 0xFF));
    const uint64_t registers = kRegisterHigh | options_.base;
    camera_.MapWindow(registers, reg::kWindowBytes, std::make_shared<RegisterWindow>(*this));
    mapped_.push_back(registers);
    if (options_.eepromChannels > 0) {
        const uint64_t eeproms = kRegisterHigh | Firmware::kEepromWindows;
        camera_.MapWindow(eeproms,
                          uint64_t{Firmware::kEepromWindowStride} * options_.eepromChannels,
                          std::make_shared<EepromWindow>(*this));
        mapped_.push_back(eeproms);
    }
    camera_.MapWindow(kMemoryHigh, kMemorySpaceBytes, std::make_shared<MemoryWindow>(*this));
    mapped_.push_back(kMemoryHigh);
    if (options_.firmwareAddress) {
        const uint64_t version = camera_.Command(identity::kFirmwareVersion);
        camera_.MapWindow(version, 4, std::make_shared<FirmwareVersionWindow>(*this));
        mapped_.push_back(version);
    }
}

// The windows hold a reference to this monitor, so they must leave the camera before it is gone;
// the camera therefore has to outlive the monitor.
SimBootMonitor::~SimBootMonitor()
{
    for (uint64_t base : mapped_) {
        camera_.UnmapWindow(base);
    }
}

// A block of any length counts as one access, and accesses during a restart count too. A fault
// whose number comes up while the monitor is away is passed over and does not strike later.
SimBootMonitor::Fate SimBootMonitor::AccessFateLocked()
{
    const uint64_t number = ++accesses_;
    if (RestartingLocked()) {
        return Fate::Away;
    }
    const auto fault = faults_.find(number);
    if (fault == faults_.end()) {
        return Fate::Serve;
    }
    const Fate fate = fault->second;
    // Each fault strikes once.
    faults_.erase(fault);
    return fate;
}

bool SimBootMonitor::RestartingLocked() const
{
    return std::chrono::steady_clock::now() < awayUntil_;
}

uint8_t* SimBootMonitor::MemoryLocked(uint32_t address)
{
    // as_const picks the const overload; without it this function would call itself endlessly.
    return const_cast<uint8_t*>(std::as_const(*this).MemoryLocked(address));
}

// Returns a pointer to four bytes that lie wholly in RAM or in one chip, or null. In a 16-byte
// chip offset 12 is found and offset 13 is not. RAM is tried first and so wins where ranges
// overlap.
const uint8_t* SimBootMonitor::MemoryLocked(uint32_t address) const
{
    if (address - options_.ramAddress < options_.ramBytes &&
        options_.ramBytes - (address - options_.ramAddress) >= 4) {
        return &ram_[address - options_.ramAddress];
    }
    for (size_t chip = 0; chip < options_.chips.size(); ++chip) {
        const uint32_t offset = address - options_.chips[chip].address;
        if (offset < flash_[chip].size() && flash_[chip].size() - offset >= 4) {
            return &flash_[chip][offset];
        }
    }
    return nullptr;
}

// The callback runs first, with the mutex held, so it must not call the monitor's public methods
// that lock it. An entry of 0 is recorded as a jump but keeps the earlier exec address.
void SimBootMonitor::RestartLocked(uint32_t entry)
{
    if (options_.onRestart) {
        options_.onRestart(entry);
    }
    jumps_.push_back(entry);
    if (entry != 0) {
        execAddress_ = entry;
    }
    state_ = Settings::kMonitorIdleMarker;
    // An erase still pending is dropped, and its sector keeps its contents.
    erase_.reset();
    eraseStatus_ = kEraseDone;
    awayUntil_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.restartMs);
}

Answer SimBootMonitor::ReadRegisterLocked(uint32_t offset, uint32_t* value)
{
    // Consecutive words, four bytes apart: an offset 8 past the first gives word 2.
    if (offset >= reg::kHardwareInfo && offset < reg::kHardwareInfo + 4 * reg::kHardwareInfoWords) {
        *value = options_.hardwareInfo[(offset - reg::kHardwareInfo) / 4];
        return Answer::Ok;
    }
    // Only offsets that are whole strides within the existing channels are presence registers;
    // others go on to the switch.
    if (offset >= reg::kEepromPresence &&
        offset < reg::kEepromPresence + reg::kEepromPresenceStride * options_.eepromChannels &&
        (offset - reg::kEepromPresence) % reg::kEepromPresenceStride == 0) {
        const uint32_t channel = (offset - reg::kEepromPresence) / reg::kEepromPresenceStride;
        *value = (options_.eepromAbsent >> channel & 1) != 0 ? 0 : kPresent;
        return Answer::Ok;
    }
    switch (offset) {
    case reg::kState:
        *value = state_;
        return Answer::Ok;
    case reg::kMaker:
        *value = options_.maker;
        return Answer::Ok;
    case reg::kVersion:
        *value = options_.version;
        return Answer::Ok;
    case reg::kJump:
        *value = execAddress_;
        return Answer::Ok;
    case reg::kErase:
        *value = ReadEraseLocked();
        return Answer::Ok;
    case reg::kChipId:
        *value = options_.chips.empty() ? 0 : options_.chips[0].id;
        return Answer::Ok;
    case reg::kFlashBase:
        *value = options_.flashBaseRegister.value_or(
            options_.chips.empty() ? 0 : options_.chips[0].address);
        return Answer::Ok;
    case reg::kFlags:
        if (!options_.flags) {
            return Answer::Failed;
        }
        *value = *options_.flags;
        return Answer::Ok;
    // The reported count can be set apart from the number of channels that really exist.
    case reg::kEepromCount:
        *value = options_.eepromCount.value_or(options_.eepromChannels);
        return Answer::Ok;
    default:
        return Answer::Failed;
    }
}

Answer SimBootMonitor::WriteRegisterLocked(uint32_t offset, uint32_t value, bool* leaves)
{
    switch (offset) {
    case reg::kState: {
        if (value != Settings::kMonitorArmValue || options_.armSteps.empty()) {
            return Answer::Failed;
        }
        // Each arming write takes the next step and the last one repeats: with steps A and B,
        // three writes give A, B, B. A restart does not rewind the count.
        const size_t step = std::min<size_t>(armWrites_++, options_.armSteps.size() - 1);
        state_ = options_.armSteps[step];
        return Answer::Ok;
    }
    case reg::kJump:
        RestartLocked(value);
        *leaves = true;
        return Answer::Ok;
    case reg::kErase: {
        if (state_ != Settings::kMonitorArmValue) {
            return Answer::Failed;
        }
        // A new erase command drops one still pending. The write itself is answered Ok even for a
        // bad address; the refusal shows only when the status is read.
        erase_.reset();
        eraseStatus_ = kEraseRefused;
        for (uint32_t chip = 0; chip < options_.chips.size(); ++chip) {
            const uint32_t offsetInChip = value - options_.chips[chip].address;
            uint32_t start = 0;
            uint32_t index = 0;
            const uint32_t size =
                offsetInChip < flash_[chip].size()
                    ? Firmware::flash_sector(options_.chips[chip].id, offsetInChip, start, index)
                    : 0;
            // The address must be the first byte of a sector. One inside a sector, or outside the
            // chips, leaves the status at refused.
            if (size != 0 && start == offsetInChip) {
                erase_ = Pending{chip, start, size, options_.erasePolls};
                eraseStatus_ = kEraseBusy;
            }
        }
        return Answer::Ok;
    }
    default:
        return Answer::Failed;
    }
}

// Time plays no part, only polls: with erasePolls at 2 the first two reads say busy, and the third
// fills the sector with 0xFF and says done. Until then the sector still reads its old contents.
// While stalled, polls are not counted down.
uint32_t SimBootMonitor::ReadEraseLocked()
{
    if (!erase_ || eraseStalled_) {
        return eraseStatus_;
    }
    if (erase_->pollsLeft > 0) {
        --erase_->pollsLeft;
        return kEraseBusy;
    }
    std::fill_n(flash_[erase_->chip].begin() + erase_->offset, erase_->bytes, 0xFF);
    erase_.reset();
    ++erases_;
    eraseStatus_ = kEraseDone;
    return eraseStatus_;
}

// There is no version when the header lies outside memory or its first word is still erased. Bit 0
// of the flags selects big-endian: bytes 01 02 03 04 then give 0x01020304, otherwise 0x04030201.
std::optional<uint32_t> SimBootMonitor::FirmwareVersionLocked() const
{
    if (!options_.firmwareAddress) {
        return std::nullopt;
    }
    const uint32_t at = *options_.firmwareAddress + offsetof(Firmware::ImageBlockHeader, version);
    const uint8_t* first = MemoryLocked(*options_.firmwareAddress);
    const uint8_t* version = MemoryLocked(at);
    if (first == nullptr || version == nullptr || Load(first) == 0xFFFFFFFF) {
        return std::nullopt;
    }
    const bool bigEndian = options_.flags && (*options_.flags & 1) != 0;
    return bigEndian ? __builtin_bswap32(Load(version)) : Load(version);
}

std::optional<uint32_t> SimBootMonitor::FirmwareVersion() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return FirmwareVersionLocked();
}

uint32_t SimBootMonitor::State() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

// Sets the state directly, without using up an arming step.
void SimBootMonitor::SetState(uint32_t state)
{
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = state;
}

uint32_t SimBootMonitor::ArmWrites() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return armWrites_;
}

std::vector<uint32_t> SimBootMonitor::Jumps() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return jumps_;
}

// True while armed, or when the latest restart named an entry; a restart with entry 0 makes it
// false until the next arming.
bool SimBootMonitor::InBootMonitor() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return state_ == Settings::kMonitorArmValue || (!jumps_.empty() && jumps_.back() != 0);
}

bool SimBootMonitor::Restarting() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return RestartingLocked();
}

uint32_t SimBootMonitor::Erases() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return erases_;
}

// Goes byte by byte through the aligned quadlet, so 0x1006 is byte 2 of the quadlet at 0x1004.
// Unmapped bytes read as 0. Bit flips are neither applied nor used up, and no access is counted.
std::vector<uint8_t> SimBootMonitor::PeekMemory(uint32_t address, uint32_t bytes) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint8_t> out;
    for (uint32_t i = 0; i < bytes; ++i) {
        const uint32_t at = address + i;
        const uint8_t* quadlet = MemoryLocked(at & ~3u);
        out.push_back(quadlet == nullptr ? 0 : quadlet[at % 4]);
    }
    return out;
}

// Unlike a bus write this can set flash bits as well as clear them and needs no arming; bytes
// outside memory are skipped.
void SimBootMonitor::PokeMemory(uint32_t address, const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < bytes.size(); ++i) {
        const uint32_t at = address + static_cast<uint32_t>(i);
        if (uint8_t* quadlet = MemoryLocked(at & ~3u)) {
            quadlet[at % 4] = bytes[i];
        }
    }
}

uint32_t SimBootMonitor::PeekEeprom(uint32_t channel, uint32_t offset) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Looking up the last byte makes at() throw if any part of the quadlet is out of range;
    // stepping back 3 gives its start. Channels marked absent can be reached too.
    return Load(&eeprom_.at(channel).at(offset + 3) - 3);
}

void SimBootMonitor::PokeEeprom(uint32_t channel, uint32_t offset, uint32_t value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Store(&eeprom_.at(channel).at(offset + 3) - 3, value);
}

// Replaces bits 12 to 15 and keeps the rest: 0xA123 with n = 9 becomes 0x9123. The register lives
// in the camera, so the monitor's mutex is not taken.
void SimBootMonitor::SetMaxWriteSizeCode(uint32_t n)
{
    const uint64_t address = kRegisterHigh | Firmware::camera_register::kMaxWriteSize;
    camera_.Poke(address, (camera_.Peek(address) & ~0xF000u) | (n & 15) << 12);
}

void SimBootMonitor::Restart(uint32_t entry)
{
    std::lock_guard<std::mutex> lock(mutex_);
    RestartLocked(entry);
}

// Counted from now, so 1 means the next access: after 5 accesses, n = 2 refuses number 7. A second
// fault for the same number replaces the first.
void SimBootMonitor::FailAccess(uint64_t n)
{
    std::lock_guard<std::mutex> lock(mutex_);
    faults_[accesses_ + n] = Fate::Refuse;
}

void SimBootMonitor::LoseReply(uint64_t n)
{
    std::lock_guard<std::mutex> lock(mutex_);
    faults_[accesses_ + n] = Fate::Lose;
}

// A pending erase stays busy while stalled and afterwards resumes with the polls it had left.
void SimBootMonitor::StallErase(bool stalled)
{
    std::lock_guard<std::mutex> lock(mutex_);
    eraseStalled_ = stalled;
}

// The address is rounded down to its quadlet, and each quadlet holds one flip, so a later call
// replaces an earlier one.
void SimBootMonitor::FlipReadBit(uint32_t address, uint32_t bit, uint32_t reads)
{
    std::lock_guard<std::mutex> lock(mutex_);
    flips_[address & ~3u] = Flip{bit & 31, reads};
}

// Affects only the reply to the jump itself; accesses during the restart still time out.
void SimBootMonitor::AnswerJump(bool answer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    answerJump_ = answer;
}

}  // namespace Quilvex2::sim
