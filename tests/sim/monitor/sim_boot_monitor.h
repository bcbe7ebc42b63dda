// A simulated boot monitor in a SimCamera, reached wherever the camera's
// registers are: its register window (state word and arming, maker and
// version, hardware information, jump word, erase register, flash chip and
// base, flags, EEPROM channels) and its memory at address high 0xD001: flash
// laid out by the engine's chip table (an erase sets a sector to 0xFF, a
// write only clears bits, both only while armed) and RAM. A test switches
// faults on: an access refused, an answer lost, an erase that never
// completes, a bit that flips on the way back.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/config/settings.h"
#include "tests/sim/sim_camera.h"
#include "updater/engine/monitor_registers.h"

namespace Quilvex2::sim {

/// One flash chip in the monitor's memory space.
struct SimFlashChip {
    uint32_t address;
    uint32_t id;  // a chip of the engine's table, or a serial flash 0xEF4015..0xEF4019
};

struct SimBootMonitorOptions {
    uint32_t base = Firmware::kMonitorBase;
    uint32_t maker = Settings::kVendorOui;
    uint32_t version = Firmware::kMonitorVersion;
    /// The state word at start.
    uint32_t state = Settings::kMonitorIdleMarker;
    /// The states each write of the arm value moves the monitor through, in
    /// order; the last one stays. By default armed at the first write.
    std::vector<uint32_t> armSteps = {Settings::kMonitorArmValue};
    std::array<uint32_t, Firmware::monitor_register::kHardwareInfoWords> hardwareInfo = {
        0x00C0FFEE, 0x00010203, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0x4000, 0xF0000};
    /// Chip 0's id and address are what the window reports.
    std::vector<SimFlashChip> chips = {{0x00000000, 0x001F00C0}};
    /// What the flash-base register reads (bit 0 is a flag); chip 0's
    /// address when unset.
    std::optional<uint32_t> flashBaseRegister;
    uint32_t ramAddress = 0x20000000;
    uint32_t ramBytes = 0x40000;
    /// Where the running code starts: what the jump word reads.
    uint32_t execAddress = 0x4000;
    /// Bit 0: big-endian camera. Unset: reading the flags fails.
    std::optional<uint32_t> flags = 0u;
    /// EEPROM channels, and which of them are absent (bit n: channel n).
    uint32_t eepromChannels = 1;
    uint32_t eepromAbsent = 0;
    /// What the channel-count register reads; the channels' number when unset
    /// (a monitor from before the register reads 0).
    std::optional<uint32_t> eepromCount;
    /// Reads of the erase register that show busy before an erase completes.
    uint32_t erasePolls = 2;
    /// How long a restart keeps the monitor away, in real milliseconds.
    uint32_t restartMs = 50;
    /// Runs at each restart with the entry point (0: the camera's firmware),
    /// under the camera's and the monitor's locks: it must call neither (a
    /// simulated bus may take the camera off the network meanwhile).
    std::function<void(uint32_t entry)> onRestart;
    /// Where the camera's own firmware lies in flash: the version word of the
    /// block there is the version the camera reports (its firmware-version
    /// register, and "dfv" of a serial-link camera). Unset: neither is served
    /// by the monitor.
    std::optional<uint32_t> firmwareAddress;
};

class SimBootMonitor {
public:
    /// Bytes of each EEPROM channel's window that hold data.
    static constexpr uint32_t kEepromBytes = 0x200;
    /// Erase register: an erase that was refused (not a sector's start).
    static constexpr uint32_t kEraseRefused = 2;

    /// Maps the monitor's windows into `camera`; the destructor takes them out.
    explicit SimBootMonitor(SimCamera& camera, SimBootMonitorOptions options = {});
    ~SimBootMonitor();
    SimBootMonitor(const SimBootMonitor&) = delete;
    SimBootMonitor& operator=(const SimBootMonitor&) = delete;

    const SimBootMonitorOptions& Options() const { return options_; }

    // The monitor as the test sees it: no faults, no arming, no trace.
    uint32_t State() const;
    void SetState(uint32_t state);
    bool Armed() const { return State() == Settings::kMonitorArmValue; }
    /// Writes of the arm value so far.
    uint32_t ArmWrites() const;
    /// Entry points written to the jump word (or restarts asked for), in order.
    std::vector<uint32_t> Jumps() const;
    /// Whether the camera sits in its boot monitor rather than running its
    /// firmware: the monitor is armed, or the last restart started a monitor
    /// image (not entry 0). Never restarted and not armed, it runs its firmware.
    bool InBootMonitor() const;
    /// True while a restart keeps the monitor away.
    bool Restarting() const;
    /// Erases completed so far.
    uint32_t Erases() const;
    /// The version word of the block at firmwareAddress, in the camera's byte
    /// order as the flags word tells it; none without a firmware address or
    /// a block there.
    std::optional<uint32_t> FirmwareVersion() const;
    std::vector<uint8_t> PeekMemory(uint32_t address, uint32_t bytes) const;
    void PokeMemory(uint32_t address, const std::vector<uint8_t>& bytes);
    uint32_t PeekEeprom(uint32_t channel, uint32_t offset) const;
    void PokeEeprom(uint32_t channel, uint32_t offset, uint32_t value);
    /// The camera's largest write size becomes 2 << n bytes (bits 12..15 of
    /// its register 0xF0000408).
    void SetMaxWriteSizeCode(uint32_t n);
    /// Starts the image at `entry` as a jump-word write does: the monitor is
    /// away for restartMs and comes back idle; `entry` 0 runs the camera's
    /// firmware instead of a monitor image.
    void Restart(uint32_t entry);

    // Fault switches.
    /// The nth access of the monitor from now (1: the next) is refused and
    /// changes nothing.
    void FailAccess(uint64_t n);
    /// The nth access from now takes effect, but its answer is lost.
    void LoseReply(uint64_t n);
    /// Erases start but never complete while set.
    void StallErase(bool stalled);
    /// The next `reads` reads of the memory quadlet at `address` come back
    /// with bit `bit` flipped.
    void FlipReadBit(uint32_t address, uint32_t bit, uint32_t reads = 1);
    /// Whether a jump-word write is answered before the monitor leaves (not
    /// by default).
    void AnswerJump(bool answer);

private:
    // What becomes of one access.
    enum class Fate { Serve, Refuse, Lose, Away };
    class Window;
    class RegisterWindow;
    class EepromWindow;
    class MemoryWindow;
    class FirmwareVersionWindow;
    struct Pending {
        uint32_t chip;
        uint32_t offset;
        uint32_t bytes;
        uint32_t pollsLeft;
    };

    // Under mutex_: how the next access fares, counting it.
    Fate AccessFateLocked();
    bool RestartingLocked() const;
    // The four bytes of memory at `address`, or null outside flash and RAM.
    uint8_t* MemoryLocked(uint32_t address);
    const uint8_t* MemoryLocked(uint32_t address) const;
    void RestartLocked(uint32_t entry);
    std::optional<uint32_t> FirmwareVersionLocked() const;
    Answer ReadRegisterLocked(uint32_t offset, uint32_t* value);
    Answer WriteRegisterLocked(uint32_t offset, uint32_t value, bool* leaves);
    uint32_t ReadEraseLocked();

    SimCamera& camera_;
    const SimBootMonitorOptions options_;
    std::vector<uint64_t> mapped_;

    // Guards everything below. Taken by the windows under the camera's lock
    // (the camera's before this one), never the other way round.
    mutable std::mutex mutex_;
    uint32_t state_;
    uint32_t armWrites_ = 0;
    uint32_t execAddress_;
    std::vector<uint32_t> jumps_;
    std::chrono::steady_clock::time_point awayUntil_{};
    std::vector<std::vector<uint8_t>> flash_;  // per chip
    std::vector<uint8_t> ram_;
    std::vector<std::vector<uint8_t>> eeprom_;  // per channel
    std::optional<Pending> erase_;
    uint32_t eraseStatus_ = 1;
    uint32_t erases_ = 0;
    bool eraseStalled_ = false;
    bool answerJump_ = false;
    uint64_t accesses_ = 0;
    std::map<uint64_t, Fate> faults_;  // by access number: Refuse or Lose
    struct Flip {
        uint32_t bit;
        uint32_t reads;
    };
    std::map<uint32_t, Flip> flips_;  // by quadlet address
};

}  // namespace Quilvex2::sim
