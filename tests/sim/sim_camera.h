// One simulated IIDC camera: the register space every bus simulator serves
// (configuration ROM, command, inquiry and feature registers with their
// read-only, reserved and self-clearing bits and the camera's own error
// bits), a frame source, a trace of accesses and fault switches. No
// production code links it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/config/settings.h"
#include "core/iidc/iidc_registers.h"
#include "tests/sim/frame_source.h"

namespace Quilvex2::sim {

/// Addresses are 48 bits: 0xFFFF in the top 16 for the camera's registers.
constexpr uint64_t kRegisterSpace = 0xFFFFF0000000;
constexpr uint64_t kConfigRomAddress = 0xFFFFF0000400;
constexpr uint64_t kDefaultCommandBase = 0xFFFFF0F00000;

/// The cycle-time correction block a host that keeps several buses in step
/// writes to each camera: four quadlets at this fixed address (offset 0x1200
/// from the usual command base), whatever the camera's command base.
constexpr uint64_t kCorrectionBlockAddress = 0xFFFFF0F01200;
constexpr uint32_t kCorrectionBlockQuadlets = 4;
using CorrectionBlock = std::array<uint32_t, kCorrectionBlockQuadlets>;

// Command-register offsets, feature numbers and bits the model implements
// are the SDK's own (iidc:: in core/iidc/iidc_registers.h), so that the model
// and the layers name each register alike. The ROM is built here by the
// model's own code, never by the SDK's walker.

/// How the camera answered one access.
enum class Answer { Ok, Timeout, Busy, Failed, Unplugged };

enum class AccessKind { ReadQuadlet, WriteQuadlet, ReadBlock, WriteBlock };

/// What happened to the camera's place on its bus.
enum class BusChange { Unplugged, Plugged, Reset };

/// One entry of the access trace.
struct Access {
    AccessKind kind;
    uint64_t address;
    uint32_t quadlets;
    uint32_t firstValue;  // the value written, or read when the read succeeded
    Answer answer;
};

struct CameraIdentity {
    uint32_t vendorId = Settings::kVendorOui;  // IEEE OUI: the layers list only the maker's
    uint32_t chipIdHigh = 0x01;                // bits 32-39 of the unique id
    uint32_t serialNumber = 0x00C0FFEE;        // low half of the unique id
    std::string vendorName = "Sim Vendor";
    std::string modelName = "Sim IIDC Camera";
    uint32_t unitSoftwareVersion = 0x000102;
    uint32_t unitSubSoftwareVersion = 0x000010;
    uint64_t commandBase = kDefaultCommandBase;
};

/// Bits of one register.
struct RegisterBits {
    uint32_t value = 0;
    /// Bits a write can change; the others keep their value (read-only
    /// presence bits, reserved bits).
    uint32_t writableMask = 0xFFFFFFFF;
    /// Bits that clear themselves once set by a write ...
    uint32_t selfClearingMask = 0;
    /// ... after this many reads (0: before the next read).
    uint32_t readsUntilClear = 1;
};

/// Embedded cycle-time stamps on a clock the cameras of a test share: the
/// first frame after transmission is switched on is stamped `seconds` and
/// `count` moved by the camera's `offsetCycles`, and each later frame one
/// frame interval (of the rate in CUR_V_FRM_RATE) after it, whatever the
/// host's timing.
struct CycleStampClock {
    uint32_t seconds = 0;  // 0 to 127
    uint32_t count = 0;    // 0 to 7999
    int32_t offsetCycles = 0;
};

/// A range of the address space that code of its own serves instead of
/// registers: a boot monitor's register window, its flash and RAM. The
/// camera calls it under its lock, so it must not call back into the camera.
class SimWindow {
public:
    virtual ~SimWindow() = default;
    virtual Answer Read(uint64_t address, uint32_t* data, uint32_t quadlets) = 0;
    virtual Answer Write(uint64_t address, const uint32_t* data, uint32_t quadlets) = 0;
};

/// The configuration ROM of an identity, quadlets in host order: bus
/// information block, root, unit and unit-dependent directories, name leaves
/// and the unique-id leaf, with their CRCs.
std::vector<uint32_t> BuildConfigRom(const CameraIdentity& identity);

class SimCamera {
public:
    explicit SimCamera(CameraIdentity identity = CameraIdentity());
    ~SimCamera();
    SimCamera(const SimCamera&) = delete;
    SimCamera& operator=(const SimCamera&) = delete;

    const CameraIdentity& Identity() const { return identity_; }

    // Register access as a bus delivers it; each call is one trace entry and
    // one count towards FailAccess. Unknown addresses answer Failed.
    Answer ReadQuadlet(uint64_t address, uint32_t* value);
    Answer WriteQuadlet(uint64_t address, uint32_t value);
    Answer ReadBlock(uint64_t address, uint32_t* data, uint32_t quadlets);
    Answer WriteBlock(uint64_t address, const uint32_t* data, uint32_t quadlets);

    // The model, for tests and the bus simulators: no trace, no faults.
    void DefineRegister(uint64_t address, const RegisterBits& bits);
    bool IsDefined(uint64_t address) const;
    uint32_t Peek(uint64_t address) const;
    void Poke(uint64_t address, uint32_t value);
    /// Runs after a successful write to `address`, without the camera's lock
    /// (in a window, with the value written).
    void OnWrite(uint64_t address, std::function<void(uint32_t value)> hook);
    /// Serves [base, base + bytes) by `window`: an access that starts inside
    /// goes to it whole (one that runs past its end answers Failed), after
    /// the fault switches and into the trace like any other.
    void MapWindow(uint64_t base, uint64_t bytes, std::shared_ptr<SimWindow> window);
    void UnmapWindow(uint64_t base);
    /// True when a window serves `address`.
    bool IsMapped(uint64_t address) const;
    /// The address of a command register.
    uint64_t Command(uint32_t offset) const { return identity_.commandBase + offset; }

    // Fault switches.
    /// Every access touching `address` answers `answer` (Timeout or Busy);
    /// Answer::Ok removes the fault.
    void SetAddressFault(uint64_t address, Answer answer);
    /// Writes of `address` answer `answer` and change nothing; reads work
    /// (a register another host guards, or one a window serves).
    /// Answer::Ok removes the fault.
    void SetWriteFault(uint64_t address, Answer answer);
    /// The `n`th access from now on (1 is the next) answers `answer`, once.
    void FailAccess(uint64_t n, Answer answer);
    /// While unplugged, every access answers Unplugged and no frame comes.
    void Unplug();
    void Plug();
    bool IsPlugged() const;
    /// While stalled, no frame comes.
    void StallStream(bool stalled);
    /// A reset of the camera's bus: registers and frames go on as they were;
    /// only the bus listeners hear of it.
    void BusReset();

    /// Runs `listener` after each Unplug or Plug that changes the state and
    /// after each BusReset, on the caller's thread and without the camera's
    /// lock; a listener must not add or remove listeners. Returns the id for
    /// RemoveBusListener.
    uint64_t AddBusListener(std::function<void(BusChange)> listener);
    /// Once this returns, the listener is not running and never runs again.
    void RemoveBusListener(uint64_t id);

    std::vector<Access> Trace() const;
    void ClearTrace();

    /// The correction block as it stood after each successful write that
    /// touched it, oldest first.
    std::vector<CorrectionBlock> CorrectionBlocks() const;

    // Frames.
    /// The format of the current video mode, or the one set with SetFrameFormat.
    FrameFormat CurrentFrameFormat() const;
    /// Replaces the video mode's format (Bayer and packed formats); nullopt
    /// returns to the video mode's.
    void SetFrameFormat(std::optional<FrameFormat> format);
    /// Item 0 of the embedded image information from `clock` instead of
    /// the frame counter; nullopt returns to the counter.
    void SetCycleStampClock(std::optional<CycleStampClock> clock);
    /// The next frame with its counter (1 for the first); false while
    /// unplugged or stalled.
    bool NextFrame(std::vector<uint8_t>* frame, uint32_t* frameCounter = nullptr);

private:
    struct Register {
        RegisterBits bits;
        uint32_t readsLeft = 0;  // of the self-clearing bits now set
    };

    void DefineIidcRegisters();
    // Under mutex_: the fault for one access, or Ok.
    Answer FaultFor(uint64_t address, uint32_t quadlets);
    Answer ReadLocked(uint64_t address, uint32_t* value);
    Answer WriteLocked(uint64_t address, uint32_t value);
    void CheckSettingsLocked(uint64_t address);
    void RecordLocked(AccessKind kind, uint64_t address, uint32_t quadlets, uint32_t value,
                      Answer answer);
    void RunWriteHooks(uint64_t address, const uint32_t* data, uint32_t quadlets, bool windowed);
    void RecordCorrectionLocked(uint64_t address, uint32_t quadlets);
    void NotifyBus(BusChange change);
    // Under mutex_: the window an access starting at `address` goes to, or
    // null; `fits` tells whether the whole access lies inside it.
    SimWindow* WindowLocked(uint64_t address, uint32_t quadlets, bool* fits) const;

    const CameraIdentity identity_;
    // Guards everything below.
    mutable std::mutex mutex_;
    std::map<uint64_t, Register> registers_;
    struct MappedWindow {
        uint64_t end;
        std::shared_ptr<SimWindow> window;
    };
    std::map<uint64_t, MappedWindow> windows_;  // by first address
    std::map<uint64_t, std::function<void(uint32_t)>> writeHooks_;
    std::map<uint64_t, Answer> addressFaults_;
    std::map<uint64_t, Answer> writeFaults_;
    std::map<uint64_t, Answer> numberedFaults_;  // by access number
    uint64_t accessCount_ = 0;
    bool plugged_ = true;
    bool stalled_ = false;
    std::vector<Access> trace_;
    std::optional<FrameFormat> frameFormat_;
    uint32_t frameCounter_ = 0;
    std::optional<CycleStampClock> cycleStampClock_;
    uint32_t framesSinceTransmissionOn_ = 0;
    std::vector<CorrectionBlock> correctionBlocks_;

    // Guards listeners_ and nextListenerId_, and is held while listeners run,
    // so that a removed listener is known to have finished. Apart from
    // mutex_ so that listeners may use the camera.
    std::mutex listenerMutex_;
    std::map<uint64_t, std::function<void(BusChange)>> listeners_;
    uint64_t nextListenerId_ = 1;
};

}  // namespace Quilvex2::sim
