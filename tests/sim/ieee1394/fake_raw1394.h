// A fake libraw1394 for the IEEE 1394 layer's tests: the subset of the
// library's API the layer calls, compiled against the real raw1394.h, over a
// scenario of simulated ports. Each port has a local node (the host adapter,
// with its topology map in CSR space) and nodes behind it: cameras served by
// the register model, or plain nodes with a ROM of their own. Handles have a
// real pollable descriptor (an eventfd) that is readable while completions,
// bus resets or wake-ups wait for raw1394_loop_iterate, which runs the tag and
// bus-reset handlers as the real library does.
//
// Test programs link the object library quilvex_fake_raw1394, whose
// definitions take the place of the real library's.
//
// Cycle clocks. Every port's cycle timer runs on one process-wide time base,
// counted in ticks of the 24.576 MHz cycle clock. Reads come in bursts: a
// read that follows the previous cycle-timer read (of any port) within
// kCycleQuietTicks (one millisecond) of real time advances the base by a
// fixed step (kCycleReadStepTicks), so that reads made back to back are
// evenly spaced however long the calls themselves take (a loaded machine or
// a sanitizer changes nothing); a read after a longer pause starts a new
// burst, and the base first catches up with the monotonic clock. So over
// milliseconds and seconds the base follows real time, and clocks of
// different rates drift apart at their set rate. A reader that never pauses
// is caught up all the same once the base lags by kCycleMaxLagTicks. The base
// starts at zero when the fake is created and at every Clear, and between
// two Clears it never runs backwards. A port's clock reads
// phase + base x (1 + ppm 1e-6) (the rate term rounded down), plus a uniform
// jitter within +-jitter ticks, modulo the 128-second wrap, packed as the
// cycle-time register word. Scripted and failing reads take their turn
// before the clock, and move the base as any read does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/sim/cycle_clock.h"
#include "tests/sim/sim_camera.h"

namespace Quilvex2::sim {

/// Error codes the fake hands to tag handlers and raw1394_get_errcode.
/// Success is ack_complete with rcode_complete.
constexpr int kFwErrOk = 0x10000;
constexpr int kFwErrBusy = 0x40000;             // ack_busy_X: EAGAIN
constexpr int kFwErrAddress = 0x10007;          // rcode_address_error: EINVAL
constexpr int kFwErrStaleGeneration = 0x20004;  // conflict after a reset: EAGAIN
constexpr int kFwErrTimeout = -1005;            // no response in time: ETIMEDOUT
constexpr int kFwErrLoopFailure = -1003;        // the event read itself failed: EIO

/// The sp field of a self-ID packet.
enum FwSpeed : uint32_t { kFwS100 = 0, kFwS200 = 1, kFwS400 = 2, kFwS800 = 3 };

/// How a node shows itself on its bus.
struct FwNodeOptions {
    bool linkActive = true;
    uint32_t speed = kFwS400;
    /// ROM quadlets at this index and above fail to read.
    uint32_t romReadableQuadlets = 0xFFFFFFFF;
    /// So many reads of the first ROM quadlet fail before one succeeds.
    uint32_t romFirstQuadletFailures = 0;
};

/// How the time base moves; see the note at the top.
constexpr int64_t kCycleReadStepTicks = 100;       // about 4 us between back-to-back reads
constexpr int64_t kCycleQuietTicks = 24576;        // one millisecond
constexpr int64_t kCycleMaxLagTicks = 20 * 24576;  // twenty milliseconds

/// A port's cycle clock on the time base.
struct FwClock {
    int64_t phaseTicks = 0;
    double ppm = 0.0;
    uint32_t jitterTicks = 0;
};

/// How a transaction to a node ends, whatever the node holds.
enum class FwFault { None, Busy, Timeout, Failed };

enum class FwKind { Read, Write, SyncRead };

/// One transaction as it went on the wire.
struct FwTransaction {
    int port = 0;
    uint16_t nodeId = 0;
    uint64_t address = 0;
    size_t length = 0;
    FwKind kind = FwKind::Read;
    /// Bus (big-endian) bytes written, or read when the read succeeded.
    std::vector<uint8_t> data;
};

/// The bus scenario behind every fake handle of the process.
class FakeRaw1394 {
public:
    static FakeRaw1394& Get();

    /// Back to a machine without ports, faults or trace. Handles still open
    /// keep working on nothing (every transaction fails).
    void Clear();

    /// Adds a port whose local node has the given options; returns its index.
    /// The local node is always the highest physical id (the bus root).
    int AddPort(FwNodeOptions local = {});
    /// Adds a camera node served by `camera`; returns its physical id.
    int AddCamera(int port, std::shared_ptr<SimCamera> camera, FwNodeOptions options = {});
    /// Adds a node that only answers its ROM (quadlets in host order).
    int AddNode(int port, std::vector<uint32_t> rom, FwNodeOptions options = {});
    /// Replaces the local node's ROM (by default a host adapter's, no unit).
    void SetLocalRom(int port, std::vector<uint32_t> rom);
    /// Replaces the local node's topology map (host order; empty: the map
    /// the port's nodes make), for maps no bus would make.
    void SetTopologyMap(int port, std::vector<uint32_t> map);
    int LocalNode(int port) const;
    int NodeCount(int port) const;
    unsigned Generation(int port) const;

    /// A bus reset on the port: the generation grows and every handle of the
    /// port with notification on gets the event.
    void BusReset(int port);

    /// Every transaction to the node ends so (count < 0: until cleared with
    /// FwFault::None; otherwise for the next `count` transactions).
    void SetNodeFault(int port, int node, FwFault fault, int count = -1);
    /// The next asynchronous transaction on the port is held: its handle's
    /// next event step fails instead, as when reading events fails, and the
    /// completion waits for ReleaseHeldCompletions.
    void HoldNextCompletion(int port);
    /// Queues the held completions on their handles; returns how many.
    size_t ReleaseHeldCompletions();

    void FailNewHandle(bool fail);
    void FailPortInfo(bool fail);
    void FailCycleTimer(bool fail);
    void FailResetBus(bool fail);
    /// The port's cycle timer reads `value` now and then runs at its rate, or
    /// reads `value` for good while `frozen` (until SetClock or the next call).
    void SetCycleTimer(int port, uint32_t value, bool frozen);

    /// The port's clock from now on (it runs: a frozen timer thaws).
    void SetClock(int port, FwClock clock);
    /// The port's phase jumps by `ticks`, as when its clock is set anew.
    void JumpClock(int port, int64_t ticks);
    /// The port's next `count` cycle-timer reads fail (-1: every read until
    /// called again with 0).
    void FailCycleTimerReads(int port, int count);
    /// The port's next reads answer these words in order; then its clock
    /// reads again. Every read counts, the layer's statistics query included.
    void ScriptCycleTimerReads(int port, std::vector<uint32_t> words);
    /// The time base now, without advancing it.
    int64_t TimeBaseTicks() const;
    /// What the port's running clock reads at `baseTicks`, before jitter and
    /// the wrap: the value tests compare measured offsets and drifts with.
    int64_t ClockTicks(int port, int64_t baseTicks) const;

    /// Adds a timing-bus master to the port: a node whose ROM carries a
    /// vendor value the layer's look for listed nodes finds. One per bus: a
    /// second is refused with -1; else returns its physical id.
    int AddTimingMaster(int port);

    std::vector<FwTransaction> Trace() const;
    void ClearTrace();
    /// Handles made and not yet destroyed.
    size_t OpenHandles() const;

    /// The scenario's state, for the library functions of the fake only.
    struct State;
    State& Internal() { return *state_; }

private:
    FakeRaw1394();
    std::unique_ptr<State> state_;
};

/// The ROM of a host adapter: bus information block and a root directory
/// with a vendor id and node capabilities, no unit directory.
std::vector<uint32_t> HostAdapterRom(uint32_t vendorId, uint32_t guidLow);

}  // namespace Quilvex2::sim
