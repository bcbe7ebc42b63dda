/*
 * Serves libraw1394's C functions from an in-memory model of FireWire ports, nodes and cycle-timer
 * clocks, with scripted faults. Starting a read or write runs the whole transaction at once and
 * queues its result as an event on the handle; raw1394_loop_iterate later pops that event and
 * calls the tag handler. A bus reset raises the port's generation and queues an event too, and a
 * handle's transactions fail as stale until it takes the new generation. One mutex guards the
 * scenario and the handles' queues, but camera models and handlers are called without it, so that
 * they may call back in.
 */
#include "tests/sim/ieee1394/fake_raw1394.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <set>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <libraw1394/ieee1394.h>
#include <libraw1394/raw1394.h>

namespace Quilvex2::sim::fakefw {

// Completion goes to the tag handler and Reset to the bus-reset handler. Wake just makes
// raw1394_loop_iterate return 0, and Failure makes it return -1 with EIO.
enum class EventKind { Completion, Reset, Wake, Failure };

/// One thing a handle's raw1394_loop_iterate will process.
struct Event {
    EventKind kind = EventKind::Wake;
    unsigned long tag = 0;
    int errcode = kFwErrOk;
    quadlet_t* buffer = nullptr;  // read destination, filled when the event is processed
    // Bytes of a successful read; empty for writes and failures, which leaves the caller's buffer
    // untouched.
    std::vector<uint8_t> data;
    // Reset only: the port's generation after that reset.
    unsigned generation = 0;
};

}  // namespace Quilvex2::sim::fakefw

/// The handle the layer holds. Every field but the handlers and user data is
/// guarded by the scenario mutex, since bus resets arrive from other threads.
struct raw1394_handle {
    int port = -1;
    // Readable while events are queued: Push adds to its counter, and the loop drains it when it
    // pops the last event.
    int eventFd = -1;
    // The generation the handle believes in. A bus reset does not change it; raw1394_set_port and
    // raw1394_update_generation do.
    unsigned generation = 0;
    // When false, a bus reset queues no event here, yet the handle's generation still goes stale.
    bool notify = true;
    raw1394_errcode_t errcode = 0;
    tag_handler_t tagHandler = nullptr;
    bus_reset_handler_t resetHandler = nullptr;
    void* userData = nullptr;
    std::deque<Quilvex2::sim::fakefw::Event> events;
};

namespace Quilvex2::sim {

using fakefw::Event;
using fakefw::EventKind;

namespace {

// One past the ROM window of 256 quadlets (1024 bytes).
constexpr uint64_t kRomEnd = kConfigRomAddress + 4 * 256;
constexpr uint64_t kTopologyMap = 0xFFFFF0001000;
/// Vendor value of the timing-bus master's ROM: one of those the layer's look
/// for listed nodes knows.
constexpr uint32_t kTimingMasterVendor = 0x000199;

struct Node {
    std::shared_ptr<SimCamera> camera;  // null: the node answers only its ROM
    // Read only when there is no camera; a camera model answers ROM reads itself.
    std::vector<uint32_t> rom;
    FwNodeOptions options;
    // Counts down with each read that starts at the ROM's first quadlet; those reads time out.
    uint32_t firstQuadletFailuresLeft = 0;
    FwFault fault = FwFault::None;
    // Transactions the fault still hits; zero or less keeps it until it is replaced.
    int faultCount = -1;
};

struct Port {
    // Adding a node moves the local node's physical id up by one.
    std::vector<std::shared_ptr<Node>> nodes;  // physical id = index
    std::shared_ptr<Node> local;               // physical id = nodes.size()
    unsigned generation = 0;
    FwClock clock;
    bool cycleFrozen = false;
    uint32_t frozenWord = 0;
    int failReads = 0;  // < 0: every read
    // Handed out in order ahead of the frozen or running clock, but after failReads has had its
    // say.
    std::deque<uint32_t> scriptedReads;
    int timingMaster = -1;  // its physical id
    bool holdNext = false;
    // Replaces the generated topology map unless empty.
    std::vector<uint32_t> mapOverride;
};

// Quadlets lie in byte buffers most significant byte first, so 31 33 39 34 (hex) reads as
// 0x31333934.
uint32_t Be32(const uint8_t* bytes)
{
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

void PutBe32(uint32_t value, uint8_t* bytes)
{
    bytes[0] = static_cast<uint8_t>(value >> 24);
    bytes[1] = static_cast<uint8_t>(value >> 16);
    bytes[2] = static_cast<uint8_t>(value >> 8);
    bytes[3] = static_cast<uint8_t>(value);
}

// An unplugged camera looks like a timeout, since an absent node sends no response.
int ErrcodeFor(Answer answer)
{
    switch (answer) {
    case Answer::Ok:
        return kFwErrOk;
    case Answer::Busy:
        return kFwErrBusy;
    case Answer::Failed:
        return kFwErrAddress;
    case Answer::Timeout:
    case Answer::Unplugged:
        break;
    }
    return kFwErrTimeout;
}

int ErrcodeFor(FwFault fault)
{
    switch (fault) {
    case FwFault::Busy:
        return kFwErrBusy;
    case FwFault::Timeout:
        return kFwErrTimeout;
    case FwFault::Failed:
        return kFwErrAddress;
    case FwFault::None:
        break;
    }
    return kFwErrOk;
}

/// Self-ID packets of a port: a daisy chain with the local node as the root.
std::vector<uint32_t> SelfIds(const Port& port)
{
    // The local node counts as well and, having the highest physical id, is the root.
    const size_t count = port.nodes.size() + 1;
    std::vector<uint32_t> packets;
    for (size_t phy = 0; phy < count; ++phy) {
        const Node& node = phy < port.nodes.size() ? *port.nodes[phy] : *port.local;
        // The top bits 10 mark a self-ID packet; the physical id starts at bit 24, the gap count
        // at bit 16 and the speed code at bit 14. With its link active and speed code 2, node 0 of
        // a bus with several nodes gives 0x807F8084.
        uint32_t packet = 0x80000000u | static_cast<uint32_t>(phy) << 24 | 0x3Fu << 16 |
                          (node.options.speed & 3) << 14;
        if (node.options.linkActive) {
            packet |= 1u << 22;
        }
        const bool root = phy + 1 == count;
        // Two bits for each PHY port, p0 at bit 6 and p1 at bit 4: 2 means connected to the
        // parent, 3 to a child. A lone node has neither, so its bits stay 0.
        uint32_t portBits = 0;
        if (count > 1) {
            if (phy == 0) {
                portBits = 2u << 6;  // the parent only
            } else if (root) {
                portBits = 3u << 6;  // the child only
            } else {
                // A node in the middle of the chain has its child on p0 and its parent on p1.
                portBits = 3u << 6 | 2u << 4;
            }
        }
        packets.push_back(packet | portBits | 1u << 2);  // p2 present, not connected
    }
    return packets;
}

std::vector<uint32_t> TopologyMap(const Port& port)
{
    if (!port.mapOverride.empty()) {
        return port.mapOverride;
    }
    const std::vector<uint32_t> ids = SelfIds(port);
    const auto count = static_cast<uint32_t>(ids.size());
    // The first quadlet's upper half is the number of quadlets that follow it: generation, counts
    // and one self-ID for each node. One camera beside the local node makes count 2, so the map
    // starts 0x00040000, generation, 0x00020002.
    std::vector<uint32_t> map = {(count + 2) << 16, port.generation, count << 16 | count};
    map.insert(map.end(), ids.begin(), ids.end());
    return map;
}

/// The running clock of a port at a base, before jitter and the wrap. The
/// rate term is rounded down, so that evenly spaced bases give intervals
/// that differ by one tick at most.
int64_t ClockAt(const Port& port, int64_t base)
{
    // At 20 ppm, a base of 24,576,000 ticks drifts by 491.52, which becomes 491.
    const auto drift =
        static_cast<int64_t>(std::floor(static_cast<double>(base) * port.clock.ppm * 1e-6));
    return port.clock.phaseTicks + base + drift;
}

// Inverse of the register layout: seconds in bits 31-25, cycles in 24-12, ticks within the cycle
// in 11-0. 0x02001005 is one second, one cycle and 5 ticks. Seconds have 7 bits, so a well-formed
// word stays below 128 seconds.
int64_t TicksOfWord(uint32_t word)
{
    const int64_t cycles = int64_t{word >> 25} * kCyclesPerSecond + ((word >> 12) & 0x1FFF);
    return cycles * kCycleTicksPerCycle + (word & 0xFFF);
}

void Signal(raw1394_handle* handle)
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(handle->eventFd, &one, sizeof one);
}

// The caller holds the scenario mutex, so the queue and the eventfd's counter change together as
// the loop sees them.
void Push(raw1394_handle* handle, Event event)
{
    handle->events.push_back(std::move(event));
    Signal(handle);
}

/// Reads from a memory image (ROM or topology map) at `base`.
int ReadImage(const std::vector<uint32_t>& image, uint64_t base, uint64_t address, size_t length,
              uint8_t* bytes)
{
    // The test against base comes first because the unsigned difference would wrap. Unaligned or
    // partial quadlets are refused, and so is a read past the end: from an 8-quadlet image, 8
    // bytes at offset 28 would need 7 + 2 = 9 quadlets.
    if (address < base || (address - base) % 4 != 0 || length % 4 != 0 ||
        (address - base) / 4 + length / 4 > image.size()) {
        return kFwErrAddress;
    }
    const size_t first = (address - base) / 4;
    for (size_t i = 0; i < length / 4; ++i) {
        PutBe32(image[first + i], bytes + 4 * i);
    }
    return kFwErrOk;
}

// Converts between bus bytes and the model's host-order quadlets. A single quadlet goes through
// the model's quadlet calls and a longer access through its block calls, so the model can treat
// them differently. Call it without the scenario mutex, since the model's hooks may need it.
int AccessCamera(SimCamera& camera, bool write, uint64_t address, size_t length, uint8_t* bytes)
{
    if (length == 0 || length % 4 != 0) {
        return kFwErrAddress;
    }
    const auto quadlets = static_cast<uint32_t>(length / 4);
    std::vector<uint32_t> values(quadlets);
    Answer answer = Answer::Ok;
    if (write) {
        for (uint32_t i = 0; i < quadlets; ++i) {
            values[i] = Be32(bytes + 4 * i);
        }
        answer = quadlets == 1 ? camera.WriteQuadlet(address, values[0])
                               : camera.WriteBlock(address, values.data(), quadlets);
    } else {
        answer = quadlets == 1 ? camera.ReadQuadlet(address, values.data())
                               : camera.ReadBlock(address, values.data(), quadlets);
        // A failed read leaves the caller's bytes as they were.
        if (answer == Answer::Ok) {
            for (uint32_t i = 0; i < quadlets; ++i) {
                PutBe32(values[i], bytes + 4 * i);
            }
        }
    }
    return ErrcodeFor(answer);
}

}  // namespace

struct FakeRaw1394::State {
    // Guards everything below and every handle's fields but its handlers.
    mutable std::mutex mutex;
    // The index is the port number that handles hold.
    std::vector<Port> ports;
    // The time base (see the header): ticks since `baseOrigin`, as far as
    // the reads have moved it.
    std::chrono::steady_clock::time_point baseOrigin = std::chrono::steady_clock::now();
    // Moves forward with cycle-timer reads and SetCycleTimer; Clear sets it back to 0.
    int64_t baseTicks = 0;
    int64_t lastReadTicks = 0;  // monotonic ticks of the latest read
    // Starts from the default seed, and Clear restores that, so a scenario's jitter sequence can
    // be repeated.
    std::mt19937 jitter;
    // Open handles; a bus reset walks them to queue its events.
    std::set<raw1394_handle*> handles;
    struct Held {
        raw1394_handle* handle;
        Event event;
    };
    // Finished transactions whose completion is withheld until ReleaseHeldCompletions.
    std::vector<Held> held;
    bool failNewHandle = false;
    bool failPortInfo = false;
    bool failCycleTimer = false;
    bool failResetBus = false;
    // In order of finishing, failed transactions included.
    std::vector<FwTransaction> trace;

    /// Monotonic ticks since the origin.
    int64_t MonotonicTicks() const
    {
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now() - baseOrigin)
                                 .count();
        // Dividing the tick rate by 1000 first keeps the product smaller, which delays overflow.
        // At 24,576,000 ticks a second, 1 ms is 1,000,000 * 24576 / 1000000 = 24576 ticks.
        return static_cast<int64_t>(elapsed) * (kCycleTicksPerSecond / 1000) / 1000000;
    }

    /// The base, caught up with the monotonic clock if it lags behind.
    int64_t CaughtUpBase()
    {
        baseTicks = std::max(baseTicks, MonotonicTicks());
        return baseTicks;
    }

    /// One read's move of the base: a step within a burst, the monotonic
    /// clock at the start of one.
    int64_t BaseForRead()
    {
        // Reads in quick succession advance the base by a fixed step, so their intervals do not
        // depend on how fast the test machine runs. After a quiet spell, or when the base lags too
        // far, it catches up with real time.
        const int64_t now = MonotonicTicks();
        const bool newBurst = now - lastReadTicks > kCycleQuietTicks;
        // Must follow the burst test, which needs the time of the previous read.
        lastReadTicks = now;
        baseTicks += kCycleReadStepTicks;
        if (newBurst || now - baseTicks > kCycleMaxLagTicks) {
            // The maximum keeps the base from stepping back when the fixed steps have run ahead of
            // the real clock.
            baseTicks = std::max(baseTicks, now);
        }
        return baseTicks;
    }

    /// One cycle-timer read of the port: false when it fails.
    bool ReadCycleTimer(Port& port, uint32_t* word);

    // Null when no port was set or Clear has removed it. Use the result under the mutex only:
    // adding a port may move the vector's elements.
    Port* PortOf(const raw1394_handle* handle)
    {
        if (handle->port < 0 || static_cast<size_t>(handle->port) >= ports.size()) {
            return nullptr;
        }
        return &ports[static_cast<size_t>(handle->port)];
    }

    /// One transaction, start to end. The model is asked without the mutex,
    /// so that its write hooks may call back into the scenario.
    int Transact(raw1394_handle* handle, uint16_t nodeId, uint64_t address, size_t length,
                 uint8_t* bytes, FwKind kind, bool* hold);
};

// Works in three phases: under the mutex it picks the error, the target cameras or the image;
// without it the access itself runs; under it again the trace entry is added. The shared pointers
// keep the chosen nodes alive if Clear runs in between.
int FakeRaw1394::State::Transact(raw1394_handle* handle, uint16_t nodeId, uint64_t address,
                                 size_t length, uint8_t* bytes, FwKind kind, bool* hold)
{
    const bool write = kind == FwKind::Write;
    std::vector<std::shared_ptr<Node>> targets;
    std::vector<uint32_t> image;  // ROM or topology map of a node without a model
    uint64_t imageBase = kConfigRomAddress;
    int errcode = kFwErrOk;
    {
        std::lock_guard<std::mutex> lock(mutex);
        Port* port = PortOf(handle);
        const uint32_t phy = nodeId & 0x3F;
        // The upper ten bits must name the local bus: 0xFFC1 is node 1 there. Other bus numbers
        // time out, as nobody answers.
        if (port == nullptr || (nodeId & 0xFFC0) != 0xFFC0) {
            errcode = kFwErrTimeout;
        } else if (handle->generation != port->generation) {
            // The handle must first take the new generation, through raw1394_update_generation or
            // by setting its port again.
            errcode = kFwErrStaleGeneration;
        } else if (nodeId == 0xFFFF) {
            // A broadcast write reaches each node that has a camera model and skips the node
            // faults below. This case must precede the range check, because its physical id of 63
            // would normally exceed the bus.
            if (!write) {
                errcode = kFwErrAddress;
            }
            for (const auto& node : port->nodes) {
                if (node->camera) {
                    targets.push_back(node);
                }
            }
        } else if (phy > port->nodes.size()) {
            errcode = kFwErrTimeout;
        } else {
            const std::shared_ptr<Node>& node =
                phy == port->nodes.size() ? port->local : port->nodes[phy];
            const bool inRom = address >= kConfigRomAddress && address < kRomEnd;
            if (node->fault != FwFault::None) {
                // An injected fault outranks the ROM settings and stops the access before the
                // model sees it, so a faulted write has no effect.
                errcode = ErrcodeFor(node->fault);
                if (node->faultCount > 0 && --node->faultCount == 0) {
                    node->fault = FwFault::None;
                }
            } else if (inRom && !write && address == kConfigRomAddress &&
                       node->firstQuadletFailuresLeft > 0) {
                --node->firstQuadletFailuresLeft;
                errcode = kFwErrTimeout;
            } else if (inRom && !write &&
                       (address + length - kConfigRomAddress) / 4 >
                           node->options.romReadableQuadlets) {
                // The access may not end past the readable quadlets. With 5 readable, 4 bytes at
                // offset 16 end at quadlet 5 and pass; at offset 20 they end at 6 and time out.
                errcode = kFwErrTimeout;
            } else if (node->camera) {
                targets.push_back(node);
            } else if (write) {
                // A node without a model has nothing writable.
                errcode = kFwErrAddress;
            } else if (node == port->local && address >= kTopologyMap) {
                // Built while the mutex is held, so that node list and generation match.
                image = TopologyMap(*port);
                imageBase = kTopologyMap;
            } else {
                image = node->rom;
            }
        }
        // The first asynchronous transaction on the port uses up the hold, even if it fails.
        // Synchronous reads pass null and leave it pending.
        if (hold != nullptr) {
            *hold = port != nullptr && port->holdNext;
            if (*hold) {
                port->holdNext = false;
            }
        }
    }

    if (errcode == kFwErrOk) {
        if (!targets.empty()) {
            for (const auto& target : targets) {
                const int answer = AccessCamera(*target->camera, write, address, length, bytes);
                if (nodeId != 0xFFFF) {
                    errcode = answer;  // a broadcast has no response
                }
            }
        } else {
            errcode = ReadImage(image, imageBase, address, length, bytes);
        }
    }

    std::lock_guard<std::mutex> lock(mutex);
    FwTransaction entry{handle->port, nodeId, address, length, kind, {}};
    // Written bytes are recorded even if the write failed; a failed read has no data to record.
    if (write || errcode == kFwErrOk) {
        entry.data.assign(bytes, bytes + length);
    }
    trace.push_back(std::move(entry));
    return errcode;
}

// Failures come first, then scripted words, the frozen word and finally the running clock. The
// mutex must be held.
bool FakeRaw1394::State::ReadCycleTimer(Port& port, uint32_t* word)
{
    // The base moves before the outcome is known, so failed, scripted and frozen reads take up
    // time as well.
    const int64_t base = BaseForRead();
    if (port.failReads != 0) {
        if (port.failReads > 0) {
            // A negative count is not decremented and keeps failing until it is set anew.
            --port.failReads;
        }
        return false;
    }
    if (!port.scriptedReads.empty()) {
        *word = port.scriptedReads.front();
        port.scriptedReads.pop_front();
        return true;
    }
    if (port.cycleFrozen) {
        *word = port.frozenWord;
        return true;
    }
    int64_t ticks = ClockAt(port, base);
    if (port.clock.jitterTicks != 0) {
        const auto spread = static_cast<int64_t>(port.clock.jitterTicks);
        // Both ends are included. The jitter is added to this result and not to the base, so it
        // does not build up over reads.
        ticks += std::uniform_int_distribution<int64_t>(-spread, spread)(jitter);
    }
    *word = CycleTimerWord(ticks);
    return true;
}

FakeRaw1394::FakeRaw1394() : state_(std::make_unique<State>())
{}

FakeRaw1394& FakeRaw1394::Get()
{
    // Never destroyed: event threads may still close handles during exit.
    static FakeRaw1394* const fake = new FakeRaw1394();
    return *fake;
}

// Open handles stay open with their port number and queued events; their port lookups give null
// until a port with that number is added again.
void FakeRaw1394::Clear()
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->ports.clear();
    state_->held.clear();
    state_->trace.clear();
    state_->failNewHandle = false;
    state_->failPortInfo = false;
    state_->failCycleTimer = false;
    state_->failResetBus = false;
    state_->baseOrigin = std::chrono::steady_clock::now();
    state_->baseTicks = 0;
    state_->lastReadTicks = 0;
    state_->jitter.seed();
}

int FakeRaw1394::AddPort(FwNodeOptions local)
{
    auto node = std::make_shared<Node>();
    node->options = local;
    node->firstQuadletFailuresLeft = local.romFirstQuadletFailures;
    std::lock_guard<std::mutex> lock(state_->mutex);
    const auto index = static_cast<int>(state_->ports.size());
    // The port index makes each adapter's GUID distinct: port 2 gets 0x1002 as its low quadlet.
    node->rom = HostAdapterRom(0x001F11, 0x1000 + static_cast<uint32_t>(index));
    state_->ports.emplace_back();
    state_->ports.back().local = std::move(node);
    return index;
}

namespace {

// Returns the new node's physical id, which was the local node's until now. The generation stays
// as it is; call BusReset if handles are to notice the change. An unknown port throws
// std::out_of_range.
int AddTo(FakeRaw1394::State& state, int port, std::shared_ptr<Node> node)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    Port& target = state.ports.at(static_cast<size_t>(port));
    target.nodes.push_back(std::move(node));
    return static_cast<int>(target.nodes.size()) - 1;
}

}  // namespace

int FakeRaw1394::AddCamera(int port, std::shared_ptr<SimCamera> camera, FwNodeOptions options)
{
    // The ROM stays empty because the model serves it, but the ROM failure count and readable
    // length in the options still apply first.
    auto node = std::make_shared<Node>();
    node->camera = std::move(camera);
    node->options = options;
    node->firstQuadletFailuresLeft = options.romFirstQuadletFailures;
    return AddTo(*state_, port, std::move(node));
}

int FakeRaw1394::AddNode(int port, std::vector<uint32_t> rom, FwNodeOptions options)
{
    auto node = std::make_shared<Node>();
    node->rom = std::move(rom);
    node->options = options;
    node->firstQuadletFailuresLeft = options.romFirstQuadletFailures;
    return AddTo(*state_, port, std::move(node));
}

void FakeRaw1394::SetLocalRom(int port, std::vector<uint32_t> rom)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->ports.at(static_cast<size_t>(port)).local->rom = std::move(rom);
}

// An empty map brings back the generated one.
void FakeRaw1394::SetTopologyMap(int port, std::vector<uint32_t> map)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->ports.at(static_cast<size_t>(port)).mapOverride = std::move(map);
}

int FakeRaw1394::LocalNode(int port) const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return static_cast<int>(state_->ports.at(static_cast<size_t>(port)).nodes.size());
}

int FakeRaw1394::NodeCount(int port) const
{
    // LocalNode takes the mutex, which is not recursive, so this must not hold it.
    return LocalNode(port) + 1;
}

unsigned FakeRaw1394::Generation(int port) const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->ports.at(static_cast<size_t>(port)).generation;
}

// Handles keep their old generation, so their transactions fail as stale until they take the new
// one. A model's write hook may call this, because the model runs without the mutex.
void FakeRaw1394::BusReset(int port)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    Port& target = state_->ports.at(static_cast<size_t>(port));
    ++target.generation;
    for (raw1394_handle* handle : state_->handles) {
        if (handle->port == port && handle->notify) {
            Event event;
            event.kind = EventKind::Reset;
            event.generation = target.generation;
            Push(handle, std::move(event));
        }
    }
}

// A node number equal to the node count without the local node selects the local node. A count of
// 3 hits the next three transactions addressed to the node; zero or less lasts until changed.
void FakeRaw1394::SetNodeFault(int port, int node, FwFault fault, int count)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    Port& target = state_->ports.at(static_cast<size_t>(port));
    Node& entry = static_cast<size_t>(node) == target.nodes.size()
                      ? *target.local
                      : *target.nodes.at(static_cast<size_t>(node));
    entry.fault = fault;
    entry.faultCount = count;
}

// The transaction itself still runs at once; its completion is withheld, and the handle's loop
// reports a failure in its place.
void FakeRaw1394::HoldNextCompletion(int port)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->ports.at(static_cast<size_t>(port)).holdNext = true;
}

// Queues the completions in the order they were held and returns how many there were. Their
// handles still exist, since destroying a handle discards its held entries.
size_t FakeRaw1394::ReleaseHeldCompletions()
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    const size_t count = state_->held.size();
    for (auto& held : state_->held) {
        Push(held.handle, std::move(held.event));
    }
    state_->held.clear();
    return count;
}

void FakeRaw1394::FailNewHandle(bool fail)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->failNewHandle = fail;
}

void FakeRaw1394::FailPortInfo(bool fail)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->failPortInfo = fail;
}

// Fails raw1394_read_cycle_timer on all ports before the time base or a script moves, unlike
// FailCycleTimerReads, which acts on one port and lets the base advance.
void FakeRaw1394::FailCycleTimer(bool fail)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->failCycleTimer = fail;
}

// Affects raw1394_reset_bus; BusReset still works.
void FakeRaw1394::FailResetBus(bool fail)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->failResetBus = fail;
}

void FakeRaw1394::SetCycleTimer(int port, uint32_t value, bool frozen)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    Port& target = state_->ports.at(static_cast<size_t>(port));
    target.cycleFrozen = frozen;
    target.frozenWord = value;
    // The phase that makes the running clock read `value` at the base now.
    target.clock.phaseTicks += TicksOfWord(value) - ClockAt(target, state_->CaughtUpBase());
}

// Replaces the phase along with the rate and jitter, so earlier jumps and SetCycleTimer values are
// lost. Scripted words and failing reads stay in force.
void FakeRaw1394::SetClock(int port, FwClock clock)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    Port& target = state_->ports.at(static_cast<size_t>(port));
    target.clock = clock;
    target.cycleFrozen = false;
}

// Negative ticks set the clock back. A frozen word does not change.
void FakeRaw1394::JumpClock(int port, int64_t ticks)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->ports.at(static_cast<size_t>(port)).clock.phaseTicks += ticks;
}

void FakeRaw1394::FailCycleTimerReads(int port, int count)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->ports.at(static_cast<size_t>(port)).failReads = count;
}

// Adds to the words still waiting instead of replacing them.
void FakeRaw1394::ScriptCycleTimerReads(int port, std::vector<uint32_t> words)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::deque<uint32_t>& script = state_->ports.at(static_cast<size_t>(port)).scriptedReads;
    script.insert(script.end(), words.begin(), words.end());
}

// Does not catch up with real time, so asking leaves the clocks alone. Passed to ClockTicks right
// after a read of a running clock, it gives that read's value before jitter and wrap.
int64_t FakeRaw1394::TimeBaseTicks() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->baseTicks;
}

int64_t FakeRaw1394::ClockTicks(int port, int64_t baseTicks) const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return ClockAt(state_->ports.at(static_cast<size_t>(port)), baseTicks);
}

// Holds the mutex from the check to the insertion, so that two callers cannot both add one.
// Returns the new node's physical id.
int FakeRaw1394::AddTimingMaster(int port)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    Port& target = state_->ports.at(static_cast<size_t>(port));
    if (target.timingMaster >= 0) {
        return -1;  // the layer refuses a bus with two
    }
    auto node = std::make_shared<Node>();
    node->rom = HostAdapterRom(kTimingMasterVendor, 0x7100 + static_cast<uint32_t>(port));
    target.nodes.push_back(std::move(node));
    target.timingMaster = static_cast<int>(target.nodes.size()) - 1;
    return target.timingMaster;
}

std::vector<FwTransaction> FakeRaw1394::Trace() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->trace;
}

void FakeRaw1394::ClearTrace()
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->trace.clear();
}

size_t FakeRaw1394::OpenHandles() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->handles.size();
}

std::vector<uint32_t> HostAdapterRom(uint32_t vendorId, uint32_t guidLow)
{
    // The vendor id appears in the GUID's high quadlet and again in the root directory: 0x001F11
    // gives 0x001F1100 and 0x03001F11. The CRC fields stay zero.
    return {
        0x04040000,  // bus information block, 4 quadlets
        0x31333934,  // "1394"
        0xF000A002,  // bus capabilities of a host adapter
        vendorId << 8,
        guidLow,
        2 << 16,  // root directory: vendor id and node capabilities, no unit
        0x03000000 | vendorId,
        0x0C0083C0,
    };
}

}  // namespace Quilvex2::sim

// The library's functions over the scenario.

using Quilvex2::sim::FakeRaw1394;
using Quilvex2::sim::FwKind;
using Quilvex2::sim::fakefw::Event;
using Quilvex2::sim::fakefw::EventKind;

namespace {

FakeRaw1394::State& StateOf()
{
    return FakeRaw1394::Get().Internal();
}

// Returns 0 even when the transaction fails on the bus; that error reaches the tag handler through
// the queued event. -1 means bad arguments or a handle without a valid port.
int StartTransaction(raw1394handle_t handle, nodeid_t node, nodeaddr_t address, size_t length,
                     quadlet_t* buffer, unsigned long tag, FwKind kind)
{
    if (handle == nullptr || buffer == nullptr || length == 0) {
        errno = EINVAL;
        return -1;
    }
    FakeRaw1394::State& state = StateOf();
    {
        // Released before Transact, which locks the same mutex itself.
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.PortOf(handle) == nullptr) {
            errno = EINVAL;
            return -1;
        }
    }
    Event event;
    event.kind = EventKind::Completion;
    event.tag = tag;
    event.data.resize(length);
    if (kind == FwKind::Write) {
        std::memcpy(event.data.data(), buffer, length);
    } else {
        // Filled when the loop processes the event, so the caller must keep the buffer alive until
        // then.
        event.buffer = buffer;
    }
    bool hold = false;
    event.errcode = state.Transact(handle, node, address, length, event.data.data(), kind, &hold);
    if (kind == FwKind::Write || event.errcode != Quilvex2::sim::kFwErrOk) {
        event.data.clear();
    }
    std::lock_guard<std::mutex> lock(state.mutex);
    if (hold) {
        // The caller sees its loop fail now, while the real completion may still arrive later.
        state.held.push_back({handle, std::move(event)});
        Event failure;
        failure.kind = EventKind::Failure;
        Quilvex2::sim::Push(handle, std::move(failure));
    } else {
        Quilvex2::sim::Push(handle, std::move(event));
    }
    return 0;
}

}  // namespace

extern "C" {

raw1394handle_t raw1394_new_handle(void)
{
    FakeRaw1394::State& state = StateOf();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.failNewHandle) {
        errno = ENOSYS;
        return nullptr;
    }
    auto* handle = new raw1394_handle();
    // Nonblocking, so draining it in the loop cannot hang.
    handle->eventFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    state.handles.insert(handle);
    return handle;
}

void raw1394_destroy_handle(raw1394handle_t handle)
{
    if (handle == nullptr) {
        return;
    }
    FakeRaw1394::State& state = StateOf();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        // Once it is out of the set, a bus reset can no longer reach the handle; closing and
        // deleting it then needs no lock.
        state.handles.erase(handle);
        // Otherwise ReleaseHeldCompletions would push into a deleted handle.
        state.held.erase(
            std::remove_if(state.held.begin(), state.held.end(),
                           [handle](const auto& held) { return held.handle == handle; }),
            state.held.end());
    }
    ::close(handle->eventFd);
    delete handle;
}

raw1394handle_t raw1394_new_handle_on_port(int port)
{
    raw1394handle_t handle = raw1394_new_handle();
    if (handle != nullptr && raw1394_set_port(handle, port) != 0) {
        // Destroying the handle closes a descriptor, which may overwrite errno.
        const int error = errno;
        raw1394_destroy_handle(handle);
        errno = error;
        return nullptr;
    }
    return handle;
}

// Returns the number of ports even if it exceeds maxports, so a caller can tell that its array was
// too short. A null array just counts them.
int raw1394_get_port_info(raw1394handle_t handle, struct raw1394_portinfo* pinf, int maxports)
{
    FakeRaw1394::State& state = StateOf();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (handle == nullptr || state.failPortInfo) {
        errno = EIO;
        return -1;
    }
    const auto count = static_cast<int>(state.ports.size());
    for (int i = 0; i < count && i < maxports && pinf != nullptr; ++i) {
        pinf[i].nodes = static_cast<int>(state.ports[static_cast<size_t>(i)].nodes.size()) + 1;
        std::snprintf(pinf[i].name, sizeof pinf[i].name, "fake-ohci%d", i);
    }
    return count;
}

int raw1394_set_port(raw1394handle_t handle, int port)
{
    FakeRaw1394::State& state = StateOf();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (handle == nullptr || port < 0 || static_cast<size_t>(port) >= state.ports.size()) {
        errno = ESTALE;
        return -1;
    }
    handle->port = port;
    // Starting from the current generation keeps the first transactions from failing as stale.
    handle->generation = state.ports[static_cast<size_t>(port)].generation;
    return 0;
}

int raw1394_get_fd(raw1394handle_t handle)
{
    return handle == nullptr ? -1 : handle->eventFd;
}

nodeid_t raw1394_get_local_id(raw1394handle_t handle)
{
    FakeRaw1394::State& state = StateOf();
    std::lock_guard<std::mutex> lock(state.mutex);
    const Quilvex2::sim::Port* port = state.PortOf(handle);
    if (port == nullptr) {
        errno = EINVAL;
        return 0xFFFF;
    }
    // With two nodes besides the local one this is 0xFFC2.
    return static_cast<nodeid_t>(0xFFC0 | port->nodes.size());
}

void raw1394_set_userdata(raw1394handle_t handle, void* data)
{
    handle->userData = data;
}

void* raw1394_get_userdata(raw1394handle_t handle)
{
    return handle->userData;
}

tag_handler_t raw1394_set_tag_handler(raw1394handle_t handle, tag_handler_t new_h)
{
    const tag_handler_t old = handle->tagHandler;
    handle->tagHandler = new_h;
    return old;
}

bus_reset_handler_t raw1394_set_bus_reset_handler(raw1394handle_t handle, bus_reset_handler_t new_h)
{
    const bus_reset_handler_t old = handle->resetHandler;
    handle->resetHandler = new_h;
    return old;
}

int raw1394_busreset_notify(raw1394handle_t handle, int off_on_switch)
{
    FakeRaw1394::State& state = StateOf();
    std::lock_guard<std::mutex> lock(state.mutex);
    handle->notify = off_on_switch == RAW1394_NOTIFY_ON;
    return 0;
}

unsigned int raw1394_get_generation(raw1394handle_t handle)
{
    FakeRaw1394::State& state = StateOf();
    std::lock_guard<std::mutex> lock(state.mutex);
    // The handle's own value, which lags behind the port's after a reset until it is updated.
    return handle->generation;
}

void raw1394_update_generation(raw1394handle_t handle, unsigned int generation)
{
    FakeRaw1394::State& state = StateOf();
    std::lock_guard<std::mutex> lock(state.mutex);
    handle->generation = generation;
}

raw1394_errcode_t raw1394_get_errcode(raw1394handle_t handle)
{
    FakeRaw1394::State& state = StateOf();
    std::lock_guard<std::mutex> lock(state.mutex);
    return handle->errcode;
}

int raw1394_errcode_to_errno(raw1394_errcode_t errcode)
{
    if (errcode == 0) {
        return 0;
    }
    if (errcode < 0) {
        // Negative codes come from the fake itself and carry no acknowledge or response code.
        return errcode == Quilvex2::sim::kFwErrTimeout ? ETIMEDOUT : EIO;
    }
    // The acknowledge sits in the upper 16 bits and the response code in the low four. 0x20007 is
    // a pending acknowledge with an address error, so it gives EINVAL.
    const int ack = errcode >> 16;
    const int rcode = errcode & 0xF;
    switch (ack) {
    case L1394_ACK_COMPLETE:
    case L1394_ACK_PENDING:
        switch (rcode) {
        case L1394_RCODE_COMPLETE:
            return 0;
        case L1394_RCODE_CONFLICT_ERROR:
            return EAGAIN;
        case L1394_RCODE_DATA_ERROR:
            return EREMOTEIO;
        case L1394_RCODE_TYPE_ERROR:
            return EPERM;
        case L1394_RCODE_ADDRESS_ERROR:
            return EINVAL;
        default:
            return 0xdead;
        }
    case L1394_ACK_BUSY_X:
    case L1394_ACK_BUSY_A:
    case L1394_ACK_BUSY_B:
        return EAGAIN;
    case L1394_ACK_DATA_ERROR:
        return EREMOTEIO;
    case L1394_ACK_TYPE_ERROR:
        return EPERM;
    default:
        return 0xdead;
    }
}

int raw1394_start_read(raw1394handle_t handle, nodeid_t node, nodeaddr_t addr, size_t length,
                       quadlet_t* buffer, unsigned long tag)
{
    return StartTransaction(handle, node, addr, length, buffer, tag, FwKind::Read);
}

int raw1394_start_write(raw1394handle_t handle, nodeid_t node, nodeaddr_t addr, size_t length,
                        quadlet_t* data, unsigned long tag)
{
    return StartTransaction(handle, node, addr, length, data, tag, FwKind::Write);
}

// Synchronous: queues no event and leaves waiting ones alone. The result is stored as the handle's
// error code, and on failure the caller's buffer is not written.
int raw1394_read(raw1394handle_t handle, nodeid_t node, nodeaddr_t addr, size_t length,
                 quadlet_t* buffer)
{
    if (handle == nullptr || buffer == nullptr || length == 0) {
        errno = EINVAL;
        return -1;
    }
    FakeRaw1394::State& state = StateOf();
    std::vector<uint8_t> bytes(length);
    const int errcode =
        state.Transact(handle, node, addr, length, bytes.data(), FwKind::SyncRead, nullptr);
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        handle->errcode = errcode;
    }
    if (errcode != Quilvex2::sim::kFwErrOk) {
        errno = raw1394_errcode_to_errno(errcode);
        return -1;
    }
    std::memcpy(buffer, bytes.data(), length);
    return 0;
}

// Processes exactly one event and blocks until there is one. Handlers run without the mutex, so
// they may start transactions or update the generation, and their return value becomes the loop's.
int raw1394_loop_iterate(raw1394handle_t handle)
{
    FakeRaw1394::State& state = StateOf();
    Event event;
    // The queue is checked again after each poll, since poll can also return early, for example on
    // a signal.
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            if (!handle->events.empty()) {
                event = std::move(handle->events.front());
                handle->events.pop_front();
                // Draining just at the last event keeps the descriptor readable while others wait.
                // One read clears the counter however many pushes raised it, and the mutex keeps a
                // push from slipping in between.
                if (handle->events.empty()) {
                    uint64_t value = 0;
                    [[maybe_unused]] const ssize_t got =
                        ::read(handle->eventFd, &value, sizeof value);
                }
                if (event.kind == EventKind::Completion) {
                    // Set before the handler runs, so raw1394_get_errcode gives this transaction's
                    // result there.
                    handle->errcode = event.errcode;
                } else if (event.kind == EventKind::Failure) {
                    handle->errcode = Quilvex2::sim::kFwErrLoopFailure;
                }
                break;
            }
        }
        pollfd ready{handle->eventFd, POLLIN, 0};
        ::poll(&ready, 1, -1);  // the real library blocks for the next event too
    }
    switch (event.kind) {
    case EventKind::Completion:
        if (event.buffer != nullptr && !event.data.empty()) {
            std::memcpy(event.buffer, event.data.data(), event.data.size());
        }
        return handle->tagHandler != nullptr ? handle->tagHandler(handle, event.tag, event.errcode)
                                             : 0;
    case EventKind::Reset:
        // An installed handler takes over the update: until it calls raw1394_update_generation,
        // the handle's transactions stay stale.
        if (handle->resetHandler != nullptr) {
            return handle->resetHandler(handle, event.generation);
        }
        raw1394_update_generation(handle, event.generation);
        return 0;
    case EventKind::Failure:
        errno = EIO;
        return -1;
    case EventKind::Wake:
        break;
    }
    return 0;
}

int raw1394_wake_up(raw1394handle_t handle)
{
    FakeRaw1394::State& state = StateOf();
    std::lock_guard<std::mutex> lock(state.mutex);
    // A default event is a Wake, which makes one loop call return 0 without running a handler.
    Quilvex2::sim::Push(handle, Event{});
    return 0;
}

int raw1394_read_cycle_timer(raw1394handle_t handle, u_int32_t* cycle_timer, u_int64_t* local_time)
{
    FakeRaw1394::State& state = StateOf();
    std::lock_guard<std::mutex> lock(state.mutex);
    Quilvex2::sim::Port* port = state.PortOf(handle);
    // The order matters: ReadCycleTimer runs last, so a refused call uses up no scripted word or
    // counted failure.
    if (port == nullptr || state.failCycleTimer || cycle_timer == nullptr ||
        !state.ReadCycleTimer(*port, cycle_timer)) {
        errno = EIO;
        return -1;
    }
    // Real wall-clock time in microseconds, independent of the simulated time base.
    if (local_time != nullptr) {
        *local_time =
            static_cast<u_int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    }
    return 0;
}

int raw1394_reset_bus(raw1394handle_t handle)
{
    // Copied out so that the mutex is free again when BusReset locks it.
    int port = -1;
    {
        FakeRaw1394::State& state = StateOf();
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.PortOf(handle) == nullptr || state.failResetBus) {
            errno = EIO;
            return -1;
        }
        port = handle->port;
    }
    FakeRaw1394::Get().BusReset(port);
    return 0;
}

}  // extern "C"
