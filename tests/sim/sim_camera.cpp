/*
 * Models one camera as a map from bus addresses to masked quadlet registers, filled at
 * construction with a configuration ROM, the IIDC registers and the correction block. An access
 * takes `mutex_`, is numbered and checked for faults, goes to a mapped window or to the registers,
 * and is traced. Successful writes then run their hooks after the lock is released. Frames read
 * the same registers for rate and embedded items, so a register write shapes the frames that
 * follow. Methods ending in `Locked`, and `FaultFor`, expect the caller to hold `mutex_`, which is
 * not recursive.
 */
#include "tests/sim/sim_camera.h"

#include <algorithm>

#include "tests/sim/cycle_clock.h"
#include "tests/sim/sim_diagnostic_registers.h"
#include "tests/sim/sim_video_mode_registers.h"

namespace Quilvex2::sim {

namespace {

constexpr uint32_t kIidcUnitId = 0x00A02D;
constexpr uint32_t kNodeCapabilities = 0x0083C0;

// Format 0 of IIDC: the model offers its modes 0 to 6.
constexpr uint32_t kModeCount = 7;

// Frame rates 2, 3 and 4 (7.5, 15 and 30 frames per second) in every mode.
constexpr uint32_t kRatesOffered = 0x38000000;

// Bit 31 of ISO_EN (and the presence bit of FRAME_INFO).
constexpr uint32_t kTransmitting = 0x80000000;

// One frame at 1.875 frames a second, the rate of code 0; each code doubles it.
constexpr int64_t kSlowestFrameTicks = kCycleTicksPerSecond * 8 / 15;

// The CYCLE_TIME word of frame `frame` after transmission went on.
uint32_t CycleStampOf(const CycleStampClock& clock, uint32_t frame, uint32_t rateCode)
{
    // The sum is widened to 64 bits before the offset is added, so a negative `offsetCycles` moves
    // the start back instead of wrapping as unsigned arithmetic would.
    const int64_t start =
        (int64_t{clock.seconds} * kCyclesPerSecond + clock.count + clock.offsetCycles) *
        kCycleTicksPerCycle;
    // Multiplying from the start, rather than adding to the last stamp, keeps each stamp
    // independent of host timing. With rate code 3 the interval is 8/15 s divided by 8, or 1/15 s,
    // so frame 3 lies 0.2 s (1600 cycles) after the start. The cap at 7 bounds the shift.
    return CycleTimerWord(start +
                          int64_t{frame} * (kSlowestFrameTicks >> std::min<uint32_t>(rateCode, 7)));
}

// IEEE 1212 CRC-16 over quadlets.
uint16_t Crc16(const uint32_t* quadlets, size_t count)
{
    // The CRC starts at zero and takes each quadlet four bits at a time, highest nibble first. The
    // shifts by 12, 5 and 0 apply the polynomial x^16 + x^12 + x^5 + 1, and the mask drops what
    // moves beyond 16 bits.
    uint32_t crc = 0;
    for (size_t i = 0; i < count; ++i) {
        for (int shift = 28; shift >= 0; shift -= 4) {
            const uint32_t sum = ((crc >> 12) ^ (quadlets[i] >> shift)) & 0xF;
            crc = ((crc << 4) ^ (sum << 12) ^ (sum << 5) ^ sum) & 0xFFFF;
        }
    }
    return static_cast<uint16_t>(crc);
}

// Packs a directory entry: 8 bits of key above 24 bits of value, so `Entry(0xD1, 1)` gives
// 0xD1000001. For leaves and directories the value is a distance in quadlets from the entry
// itself, not from the start of the ROM.
uint32_t Entry(uint32_t key, uint32_t value)
{
    return (key << 24) | (value & 0xFFFFFF);
}

// A block header: length in quadlets in the top half, CRC of the block below.
void SealBlock(std::vector<uint32_t>& rom, size_t header)
{
    // The length must already stand in the header, and the block's contents must be final: a
    // quadlet changed after sealing no longer matches the CRC.
    const uint32_t length = rom[header] >> 16;
    rom[header] = (length << 16) | Crc16(&rom[header + 1], length);
}

// Appends a leaf at the end of the ROM, so the caller must take `rom.size()` for the entry's
// offset before calling. The length counts two descriptor quadlets plus the text rounded up: "Sim
// Vendor" has 10 characters, hence 3 text quadlets and a length of 5. An empty text gives a length
// of 2.
void AppendTextLeaf(std::vector<uint32_t>& rom, const std::string& text)
{
    const size_t header = rom.size();
    const uint32_t textQuadlets = static_cast<uint32_t>((text.size() + 3) / 4);
    rom.push_back((2 + textQuadlets) << 16);
    rom.push_back(0);  // descriptor type and specifier id
    rom.push_back(0);  // language
    for (uint32_t q = 0; q < textQuadlets; ++q) {
        uint32_t word = 0;
        for (uint32_t b = 0; b < 4; ++b) {
            const size_t at = q * 4 + b;
            // The first character lands in the highest byte and missing ones become zero padding.
            // The cast to `uint8_t` keeps a character above 0x7F from sign-extending over the
            // bytes already packed.
            word = (word << 8) | (at < text.size() ? static_cast<uint8_t>(text[at]) : 0);
        }
        rom.push_back(word);
    }
    SealBlock(rom, header);
}

// Neither limit is masked, so both must fit in 12 bits or they spill into neighbouring fields.
// Limits of 1 and 4095 give 0x9B001FFF.
uint32_t FeatureInquiry(uint32_t minimum, uint32_t maximum)
{
    // Presence, one push, read-out, auto and manual; limits in 12 bits each.
    return 0x9B000000 | (minimum << 12) | maximum;
}

}  // namespace

// Lays out the fixed part first, with zero offsets for the leaves, then appends each leaf and
// patches its entry, and computes the CRCs last. The fixed indices used below (5, 8, 10, 14, 16,
// 17) depend on this layout, so inserting a quadlet means renumbering them. `commandBase` must lie
// at or above 0xFFFFF0000000, as its entry holds the distance from there in quadlets: the default
// base gives 0x00F00000 / 4 = 0x3C0000.
std::vector<uint32_t> BuildConfigRom(const CameraIdentity& identity)
{
    std::vector<uint32_t> rom = {
        0x04040000,  // bus information block: 4 quadlets, CRC over 4
        0x31333934,  // "1394"
        0xE0008002,  // bus capabilities
        (identity.vendorId << 8) | (identity.chipIdHigh & 0xFF),
        identity.serialNumber,
        4 << 16,  // root directory, index 5
        Entry(0x03, identity.vendorId),
        Entry(0x0C, kNodeCapabilities),
        Entry(0x8D, 0),  // unique-id leaf, offset filled below
        Entry(0xD1, 1),  // unit directory at index 10; the GigE ROM walk expects this entry at 9
        3 << 16,         // unit directory, index 10
        Entry(0x12, kIidcUnitId),
        Entry(0x13, identity.unitSoftwareVersion),
        Entry(0xD4, 1),  // unit-dependent directory at index 14
        4 << 16,         // unit-dependent directory, index 14
        Entry(0x40, static_cast<uint32_t>((identity.commandBase & 0xFFFFFFFF) - 0xF0000000) / 4),
        Entry(0x81, 0),  // vendor name leaf, offset filled below
        Entry(0x82, 0),  // model name leaf
        Entry(0x38, identity.unitSubSoftwareVersion),
    };
    // The fixed part holds 19 quadlets, so the vendor leaf starts at index 19 and this offset is
    // 19 - 16 = 3. With the default names that leaf takes 6 quadlets, which puts the model leaf at
    // 25 and makes its offset 25 - 17 = 8.
    rom[16] = Entry(0x81, static_cast<uint32_t>(rom.size() - 16));
    AppendTextLeaf(rom, identity.vendorName);
    rom[17] = Entry(0x82, static_cast<uint32_t>(rom.size() - 17));
    AppendTextLeaf(rom, identity.modelName);
    rom[8] = Entry(0x8D, static_cast<uint32_t>(rom.size() - 8));
    const size_t uniqueId = rom.size();
    rom.push_back(2 << 16);
    // The unique-id leaf repeats the two id quadlets of the bus information block, so both places
    // give the same id.
    rom.push_back(rom[3]);
    rom.push_back(rom[4]);
    SealBlock(rom, uniqueId);
    // The directories are sealed only now because their CRCs cover the leaf offsets patched above.
    // Their order among themselves is free, since no CRC covers another block's header.
    SealBlock(rom, 14);
    SealBlock(rom, 10);
    SealBlock(rom, 5);
    // `SealBlock` does not fit here: the top half of this header is 0x0404, which it would take as
    // a length of 1028 quadlets.
    rom[0] = 0x04040000 | Crc16(&rom[1], 4);
    return rom;
}

SimCamera::SimCamera(CameraIdentity identity) : identity_(std::move(identity))
{
    // Built from `identity_`, because the constructor's parameter has already been moved from.
    const std::vector<uint32_t> rom = BuildConfigRom(identity_);
    for (size_t i = 0; i < rom.size(); ++i) {
        // With a writable mask of 0, a write to the ROM still answers Ok but leaves the value as
        // it was.
        DefineRegister(kConfigRomAddress + 4 * i, {rom[i], 0, 0, 1});
    }
    DefineIidcRegisters();
    for (uint32_t i = 0; i < kCorrectionBlockQuadlets; ++i) {
        DefineRegister(kCorrectionBlockAddress + 4 * i, RegisterBits{});
    }
}

SimCamera::~SimCamera() = default;

// Sets the power-on state. The selected format 0, mode 5 and rate 3 are all offered by the inquiry
// registers, and a feature value of 100 lies within all three features' limits, so both error
// registers can start at zero. Changing an inquiry or a default means keeping the two in
// agreement.
void SimCamera::DefineIidcRegisters()
{
    using namespace iidc;
    const auto readOnly = [this](uint32_t offset, uint32_t value) {
        DefineRegister(Command(offset), {value, 0, 0, 1});
    };
    const auto control = [this](uint32_t offset, uint32_t value, uint32_t writable,
                                uint32_t selfClearing = 0, uint32_t readsUntilClear = 1) {
        DefineRegister(Command(offset), {value, writable, selfClearing, readsUntilClear});
    };

    control(kInitialize, 0, 0x80000000, 0x80000000);
    readOnly(kVideoFormatInquiry, 0x80000000);  // format 0 only
    // Offers are counted from the top bit down, so seven modes give 0xFE000000.
    readOnly(kVideoModeInquiry0, ~0u << (32 - kModeCount));
    for (uint32_t mode = 0; mode < kModeCount; ++mode) {
        readOnly(kFrameRateInquiry0 + 4 * mode, kRatesOffered);
    }
    readOnly(kBasicFunctionInquiry, 0x00009800);  // camera power, one shot, multi shot
    readOnly(kFeatureHighInquiry,
             (kPresence >> kBrightness) | (kPresence >> kShutter) | (kPresence >> kGain));
    readOnly(kFeatureLowInquiry, 0);
    readOnly(kFeatureInquiry + 4 * kBrightness, FeatureInquiry(0, 255));
    readOnly(kFeatureInquiry + 4 * kShutter, FeatureInquiry(1, 4095));
    readOnly(kFeatureInquiry + 4 * kGain, FeatureInquiry(0, 680));
    for (uint32_t feature : {kBrightness, kShutter, kGain}) {
        // Presence is read-only; one push clears itself after two reads.
        control(kFeatureControl + 4 * feature, kPresence | 0x01000000 | 100, 0x07000FFF, kOnePush,
                2);
    }

    control(kCurrentFrameRate, 3u << 29, 0xE0000000);
    control(kCurrentVideoMode, 5u << 29, 0xE0000000);
    control(kCurrentVideoFormat, 0, 0xE0000000);
    control(kIsoChannelSpeed, 0x02000000, 0xF3000000);
    control(kCameraPower, 0x80000000, 0x80000000);
    control(kIsoEnable, 0, 0x80000000);
    control(kMemorySave, 0, 0x80000000, 0x80000000);
    // Only the top bit clears itself; the next bit and the 16-bit count stay as written.
    control(kOneShot, 0, 0xC000FFFF, 0x80000000);
    control(kMemorySaveChannel, 0, 0xF0000000);
    control(kCurrentMemoryChannel, 0, 0xF0000000);
    readOnly(kVideoModeError, 0);
    readOnly(kFeatureErrorHigh, 0);
}

void SimCamera::DefineRegister(uint64_t address, const RegisterBits& bits)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces any register already at the address, including a running self-clear countdown.
    // Self-clearing bits present in the initial value stay set, since only a write starts the
    // countdown.
    registers_[address] = Register{bits, 0};
}

bool SimCamera::IsDefined(uint64_t address) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return registers_.count(address) != 0;
}

uint32_t SimCamera::Peek(uint64_t address) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = registers_.find(address);
    // Zero also stands for an undefined address; `IsDefined` tells the two apart. Unlike a bus
    // read, this does not advance a self-clear countdown.
    return found == registers_.end() ? 0 : found->second.bits.value;
}

void SimCamera::Poke(uint64_t address, uint32_t value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Ignores the writable mask and runs no limit checks or hooks. An unknown address becomes a
    // fully writable register, which bus accesses can then reach.
    registers_[address].bits.value = value;
}

void SimCamera::OnWrite(uint64_t address, std::function<void(uint32_t)> hook)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // One hook per address: a second call replaces the first.
    writeHooks_[address] = std::move(hook);
}

void SimCamera::MapWindow(uint64_t base, uint64_t bytes, std::shared_ptr<SimWindow> window)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The stored end is exclusive. Mapping the same base again replaces the earlier window.
    windows_[base] = MappedWindow{base + bytes, std::move(window)};
}

void SimCamera::UnmapWindow(uint64_t base)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Windows are called under this same lock, so no access is still inside the window once this
    // returns. If the map held the last reference, the window is destroyed under the lock, and its
    // destructor must not call the camera.
    windows_.erase(base);
}

bool SimCamera::IsMapped(uint64_t address) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    bool fits = false;
    return WindowLocked(address, 1, &fits) != nullptr;
}

SimWindow* SimCamera::WindowLocked(uint64_t address, uint32_t quadlets, bool* fits) const
{
    // Finds the last window that starts at or before the address and looks at no other, so windows
    // must not overlap. For a window from 0x1000 to 0x1100, one quadlet at 0x10FC ends exactly at
    // 0x1100 and fits, while two do not.
    auto found = windows_.upper_bound(address);
    if (found == windows_.begin()) {
        return nullptr;
    }
    --found;
    if (address >= found->second.end) {
        return nullptr;
    }
    *fits = address + 4ull * quadlets <= found->second.end;
    return found->second.window.get();
}

void SimCamera::SetAddressFault(uint64_t address, Answer answer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Ok is erased rather than stored, so a hit in this map is itself a fault and `FaultFor` can
    // return it directly.
    if (answer == Answer::Ok) {
        addressFaults_.erase(address);
    } else {
        addressFaults_[address] = answer;
    }
}

void SimCamera::SetWriteFault(uint64_t address, Answer answer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (answer == Answer::Ok) {
        writeFaults_.erase(address);
    } else {
        writeFaults_[address] = answer;
    }
}

void SimCamera::FailAccess(uint64_t n, Answer answer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // `FaultFor` raises the count before looking, so 1 matches the next access and 0 matches none.
    numberedFaults_[accessCount_ + n] = answer;
}

void SimCamera::Unplug()
{
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        changed = plugged_;
        plugged_ = false;
    }
    // Notifies after `mutex_` is released, so that listeners can use the camera. A listener must
    // not itself cause a bus change, as `NotifyBus` would lock `listenerMutex_` a second time on
    // the same thread.
    if (changed) {
        NotifyBus(BusChange::Unplugged);
    }
}

void SimCamera::Plug()
{
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        changed = !plugged_;
        plugged_ = true;
    }
    if (changed) {
        NotifyBus(BusChange::Plugged);
    }
}

void SimCamera::BusReset()
{
    NotifyBus(BusChange::Reset);
}

uint64_t SimCamera::AddBusListener(std::function<void(BusChange)> listener)
{
    std::lock_guard<std::mutex> lock(listenerMutex_);
    // Ids start at 1 and are not reused, so 0 can mark "no listener". The map is ordered by id, so
    // listeners run in the order they were added.
    const uint64_t id = nextListenerId_++;
    listeners_[id] = std::move(listener);
    return id;
}

void SimCamera::RemoveBusListener(uint64_t id)
{
    std::lock_guard<std::mutex> lock(listenerMutex_);
    listeners_.erase(id);
}

void SimCamera::NotifyBus(BusChange change)
{
    std::lock_guard<std::mutex> lock(listenerMutex_);
    for (const auto& listener : listeners_) {
        listener.second(change);
    }
}

bool SimCamera::IsPlugged() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return plugged_;
}

void SimCamera::StallStream(bool stalled)
{
    std::lock_guard<std::mutex> lock(mutex_);
    stalled_ = stalled;
}

std::vector<Access> SimCamera::Trace() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return trace_;
}

void SimCamera::ClearTrace()
{
    std::lock_guard<std::mutex> lock(mutex_);
    trace_.clear();
}

// Must run exactly once per access, since it advances the number that `FailAccess` counts by.
// Unplugged comes first, then a numbered fault, then an address fault. Accesses made while
// unplugged are counted too, so a numbered fault whose turn falls then does not fire later.
Answer SimCamera::FaultFor(uint64_t address, uint32_t quadlets)
{
    const uint64_t number = ++accessCount_;
    if (!plugged_) {
        return Answer::Unplugged;
    }
    const auto numbered = numberedFaults_.find(number);
    if (numbered != numberedFaults_.end()) {
        const Answer answer = numbered->second;
        numberedFaults_.erase(numbered);
        return answer;
    }
    // The first fault at or after the start decides, if it lies before the exclusive end. Four
    // quadlets at offset 0x1200 end at 0x1210: a fault at 0x120C hits, one at 0x1210 does not.
    const auto fault = addressFaults_.lower_bound(address);
    if (fault != addressFaults_.end() && fault->first < address + 4ull * quadlets) {
        return fault->second;
    }
    return Answer::Ok;
}

Answer SimCamera::ReadLocked(uint64_t address, uint32_t* value)
{
    const auto found = registers_.find(address);
    if (found == registers_.end()) {
        return Answer::Failed;
    }
    Register& reg = found->second;
    *value = reg.bits.value;
    const uint32_t pending = reg.bits.value & reg.bits.selfClearingMask;
    // The value was copied out before this, so the read that ends the countdown still sees the
    // bit. With a count of 2, two reads see it set and the third sees it clear. A count of 0 means
    // no write armed it, and the bit stays.
    if (pending != 0 && reg.readsLeft > 0 && --reg.readsLeft == 0) {
        reg.bits.value &= ~reg.bits.selfClearingMask;
    }
    return Answer::Ok;
}

Answer SimCamera::WriteLocked(uint64_t address, uint32_t value)
{
    const auto found = registers_.find(address);
    if (found == registers_.end()) {
        return Answer::Failed;
    }
    Register& reg = found->second;
    const uint32_t writable = reg.bits.writableMask;
    const uint32_t before = reg.bits.value;
    // Bits outside the mask keep their old value: writing 0xFFFFFFFF to the channel and speed
    // register, whose mask is 0xF3000000, stores 0xF3000000.
    reg.bits.value = (reg.bits.value & ~writable) | (value & writable);
    // Only a change from off to on restarts the stamps; writing the bit again while it is set
    // leaves the frame count running.
    if (address == Command(iidc::kIsoEnable) && (before & kTransmitting) == 0 &&
        (reg.bits.value & kTransmitting) != 0) {
        framesSinceTransmissionOn_ = 0;
    }
    if ((reg.bits.value & reg.bits.selfClearingMask) != 0) {
        reg.readsLeft = reg.bits.readsUntilClear;
        // A count of 0 clears the bits within the write itself, so neither a read nor a write hook
        // sees them set.
        if (reg.readsLeft == 0) {
            reg.bits.value &= ~reg.bits.selfClearingMask;
        }
    }
    CheckSettingsLocked(address);
    return Answer::Ok;
}

// The error bits the camera sets itself when a setting breaks its limits.
void SimCamera::CheckSettingsLocked(uint64_t address)
{
    using namespace iidc;
    // Indexing defines a register that is missing, which would make its address answer on the bus.
    // The `known` lookup below avoids that for formats whose inquiry registers do not exist, and
    // treats them as offering nothing.
    const auto value = [this](uint32_t offset) { return registers_[Command(offset)].bits.value; };
    const auto set = [this](uint32_t offset, uint32_t bits) {
        registers_[Command(offset)].bits.value = bits;
    };
    if (address == Command(kCurrentFrameRate) || address == Command(kCurrentVideoMode) ||
        address == Command(kCurrentVideoFormat)) {
        // Any format the inquiries offer (sim_video_mode_registers adds
        // Formats 1, 2 and 7); Format 7 has no fixed rate.
        const auto known = [this](uint32_t offset) {
            const auto found = registers_.find(Command(offset));
            return found == registers_.end() ? 0u : found->second.bits.value;
        };
        const uint32_t format = value(kCurrentVideoFormat) >> 29;
        const uint32_t mode = SelectedMode(format, value(kCurrentVideoMode));
        const uint32_t rate = value(kCurrentFrameRate) >> 29;
        // Each part must be offered by its own inquiry register. In the initial state, rate 3 in
        // mode 5 is valid, while rate 5 sets the error because only rates 2 to 4 are offered. The
        // setting is stored either way.
        const bool valid =
            (known(kVideoFormatInquiry) & (kPresence >> format)) != 0 &&
            (known(kVideoModeInquiry0 + 4 * format) & (kPresence >> mode)) != 0 &&
            (format == kFormat7 ||
             (known(kFrameRateInquiry0 + kFrameRateInquiryFormatStride * format + 4 * mode) &
              (kPresence >> rate)) != 0);
        set(kVideoModeError, valid ? 0 : kPresence);
        return;
    }
    // The check runs for each quadlet written, so after a block write across several settings the
    // error bits reflect the last state.
    for (uint32_t feature = 0; feature < 32; ++feature) {
        if (address != Command(kFeatureControl + 4 * feature)) {
            continue;
        }
        const uint32_t inquiry = value(kFeatureInquiry + 4 * feature);
        if ((inquiry & kPresence) == 0) {
            return;
        }
        const uint32_t setting = value(kFeatureControl + 4 * feature) & 0xFFF;
        // Both limits are inclusive. A gain of 680 is accepted and 700 sets the error bit, though
        // the register keeps 700. Only this feature's bit changes, so errors of other features
        // remain.
        const bool outside = setting < ((inquiry >> 12) & 0xFFF) || setting > (inquiry & 0xFFF);
        const uint32_t bit = kPresence >> feature;
        const uint32_t errors = value(kFeatureErrorHigh);
        set(kFeatureErrorHigh, outside ? (errors | bit) : (errors & ~bit));
    }
}

void SimCamera::RecordLocked(AccessKind kind, uint64_t address, uint32_t quadlets, uint32_t value,
                             Answer answer)
{
    trace_.push_back({kind, address, quadlets, value, answer});
}

void SimCamera::RunWriteHooks(uint64_t address, const uint32_t* data, uint32_t quadlets,
                              bool windowed)
{
    // Hooks are copied under the lock and called after it, so a hook can access the camera or
    // replace itself. They run in address order on the writing thread. For registers they receive
    // the value after masking and self-clearing, not the raw data.
    std::vector<std::pair<std::function<void(uint32_t)>, uint32_t>> calls;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (uint32_t i = 0; i < quadlets; ++i) {
            const auto hook = writeHooks_.find(address + 4ull * i);
            if (hook != writeHooks_.end()) {
                // A window keeps no register: the hook hears the value written.
                calls.emplace_back(hook->second,
                                   windowed ? data[i] : registers_[address + 4ull * i].bits.value);
            }
        }
    }
    for (const auto& call : calls) {
        call.first(call.second);
    }
}

void SimCamera::RecordCorrectionLocked(uint64_t address, uint32_t quadlets)
{
    const uint64_t blockEnd = kCorrectionBlockAddress + 4ull * kCorrectionBlockQuadlets;
    // Skips writes that do not overlap the block. An overlapping one snapshots all four quadlets:
    // a single block write adds one entry, while four quadlet writes add four, the earlier ones
    // mixing new and old values.
    if (address >= blockEnd || address + 4ull * quadlets <= kCorrectionBlockAddress) {
        return;
    }
    CorrectionBlock block{};
    for (uint32_t i = 0; i < kCorrectionBlockQuadlets; ++i) {
        block[i] = registers_[kCorrectionBlockAddress + 4ull * i].bits.value;
    }
    correctionBlocks_.push_back(block);
}

std::vector<CorrectionBlock> SimCamera::CorrectionBlocks() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return correctionBlocks_;
}

Answer SimCamera::ReadQuadlet(uint64_t address, uint32_t* value)
{
    return ReadBlock(address, value, 1);
}

Answer SimCamera::WriteQuadlet(uint64_t address, uint32_t value)
{
    return WriteBlock(address, &value, 1);
}

Answer SimCamera::ReadBlock(uint64_t address, uint32_t* data, uint32_t quadlets)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A block read of one quadlet is traced as a quadlet read, which lets `ReadQuadlet` pass
    // through here unchanged.
    const AccessKind kind = quadlets == 1 ? AccessKind::ReadQuadlet : AccessKind::ReadBlock;
    Answer answer = FaultFor(address, quadlets);
    bool fits = false;
    if (SimWindow* window = WindowLocked(address, quadlets, &fits)) {
        if (answer == Answer::Ok) {
            answer = fits ? window->Read(address, data, quadlets) : Answer::Failed;
        }
    } else {
        // Stops at the first failure, but quadlets before it have already been copied to `data`
        // and have advanced their self-clear countdowns. The trace then shows 0 as the value.
        for (uint32_t i = 0; i < quadlets && answer == Answer::Ok; ++i) {
            answer = ReadLocked(address + 4ull * i, &data[i]);
        }
    }
    RecordLocked(kind, address, quadlets, answer == Answer::Ok && quadlets > 0 ? data[0] : 0,
                 answer);
    return answer;
}

Answer SimCamera::WriteBlock(uint64_t address, const uint32_t* data, uint32_t quadlets)
{
    Answer answer;
    bool windowed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        answer = FaultFor(address, quadlets);
        bool fits = false;
        if (SimWindow* window = WindowLocked(address, quadlets, &fits)) {
            windowed = true;
            // Write faults are checked before the window is called, so a refused write leaves it
            // untouched.
            for (uint32_t i = 0; i < quadlets && answer == Answer::Ok; ++i) {
                const auto fault = writeFaults_.find(address + 4ull * i);
                if (fault != writeFaults_.end()) {
                    answer = fault->second;
                }
            }
            if (answer == Answer::Ok) {
                answer = fits ? window->Write(address, data, quadlets) : Answer::Failed;
            }
        } else {
            // All or nothing: a block that runs into an unknown address, or
            // one that refuses writes, changes nothing.
            for (uint32_t i = 0; i < quadlets && answer == Answer::Ok; ++i) {
                if (registers_.count(address + 4ull * i) == 0) {
                    answer = Answer::Failed;
                } else if (writeFaults_.count(address + 4ull * i) != 0) {
                    answer = writeFaults_[address + 4ull * i];
                }
            }
            for (uint32_t i = 0; i < quadlets && answer == Answer::Ok; ++i) {
                // The answer can be ignored: the pass above found every address defined, and the
                // lock has been held since.
                WriteLocked(address + 4ull * i, data[i]);
            }
            if (answer == Answer::Ok) {
                RecordCorrectionLocked(address, quadlets);
            }
        }
        // Traces the value sent, before masking, even when the write fails. The entry is made
        // before the hooks run, so accesses made by a hook appear after the write that caused
        // them.
        RecordLocked(quadlets == 1 ? AccessKind::WriteQuadlet : AccessKind::WriteBlock, address,
                     quadlets, quadlets > 0 ? data[0] : 0, answer);
    }
    if (answer == Answer::Ok) {
        RunWriteHooks(address, data, quadlets, windowed);
    }
    return answer;
}

FrameFormat SimCamera::CurrentFrameFormat() const
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (frameFormat_) {
            return *frameFormat_;
        }
    }
    // Called with the lock released, since it receives the camera and the public register methods
    // take `mutex_` themselves.
    return VideoModeFrameFormat(*this);
}

void SimCamera::SetFrameFormat(std::optional<FrameFormat> format)
{
    std::lock_guard<std::mutex> lock(mutex_);
    frameFormat_ = format;
}

void SimCamera::SetCycleStampClock(std::optional<CycleStampClock> clock)
{
    std::lock_guard<std::mutex> lock(mutex_);
    cycleStampClock_ = clock;
}

bool SimCamera::NextFrame(std::vector<uint8_t>* frame, uint32_t* frameCounter)
{
    uint32_t counter = 0;
    std::optional<uint32_t> cycleStamp;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Returns before the counter moves, so an unplugged or stalled spell leaves no gap in the
        // frame numbers and `frame` is not touched.
        if (!plugged_ || stalled_) {
            return false;
        }
        counter = ++frameCounter_;
        if (cycleStampClock_) {
            const auto rate = registers_.find(Command(iidc::kCurrentFrameRate));
            const uint32_t code = rate == registers_.end() ? 0 : rate->second.bits.value >> 29;
            // The post-increment gives the first frame after switching on the index 0, stamped
            // exactly at the clock's start. The index advances only while a stamp clock is set.
            cycleStamp = CycleStampOf(*cycleStampClock_, framesSinceTransmissionOn_++, code);
        }
    }
    // Runs outside the lock because the calls from here on take it themselves. The counter and
    // stamp were fixed together above.
    FillFrame(CurrentFrameFormat(), counter, frame);
    // A camera with embedded image information writes it over the first pixels.
    const uint64_t frameInfo = Command(kFrameInfoRegister);
    if (IsDefined(frameInfo)) {
        const uint32_t items = Peek(frameInfo);
        // Must come before the stamp below, which overwrites the first four bytes of what this
        // embeds, highest byte first: 0x12345678 becomes 12 34 56 78.
        EmbedFrameInfo(items, counter, frame);
        // The stamp is the first item when it is embedded at all.
        if (cycleStamp && (items & kTransmitting) != 0 && (items & 1) != 0 && frame->size() >= 4) {
            for (int byte = 0; byte < 4; ++byte) {
                (*frame)[byte] = static_cast<uint8_t>(*cycleStamp >> (24 - 8 * byte));
            }
        }
    }
    if (frameCounter != nullptr) {
        *frameCounter = counter;
    }
    return true;
}

}  // namespace Quilvex2::sim
