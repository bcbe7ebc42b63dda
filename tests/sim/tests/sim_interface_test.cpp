// The hardware-interface contract as SimInterface serves it over the register
// model: register semantics and the codes of the model's faults, bus events
// from unplug and bus reset, stream completions from the frame source and
// from a script, and the close and stop-callback sequence.
#include "tests/sim/sim_interface.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quilvex2/interface_type.h"

namespace Quilvex2::sim {
namespace {

using namespace iidc;
using namespace std::chrono_literals;

constexpr uint16_t kHigh = 0xFFFF;  // the camera's register space
constexpr auto kPatience = 10s;     // for what must happen; only a hang waits this long
constexpr auto kQuiet = 30ms;       // for what must not happen

// The interface takes an address in two parts, the low 32 bits and the 16 high bits that kHigh
// supplies, whereas the model speaks of whole addresses. Masking here gives the first part:
// 0xFFFFF0F00000 becomes 0xF0F00000. The traces checked below hold the rejoined address.
uint64_t Low(uint64_t address)
{
    return address & 0xFFFFFFFF;
}

// ---------------------------------------------------------------------------
// Register side

TEST(SimInterfaceRegisters, AccessesReachTheModelWithItsSemantics)
{
    SimCamera camera;
    SimInterface sim(camera);
    // Feature control registers lie four bytes apart, so the feature's number times 4 is the
    // register's offset.
    const uint64_t shutter = camera.Command(kFeatureControl + 4 * kShutter);

    // The ROM, through the split address, as one block.
    const std::vector<uint32_t> rom = BuildConfigRom(camera.Identity());
    // Block lengths are counted in quadlets, not bytes, so the vector's element count is passed as
    // it stands.
    std::vector<unsigned> read(rom.size());
    ASSERT_EQ(sim.ReadBlock(Low(kConfigRomAddress), kHigh, read.data(),
                            static_cast<unsigned>(read.size())),
              kHalSuccess);
    EXPECT_EQ(read, std::vector<unsigned>(rom.begin(), rom.end()));

    // The read-only presence bit survives a write of 0, and 0 is below the
    // shutter's minimum, so the camera sets its own error bit.
    unsigned value = 0;
    ASSERT_EQ(sim.WriteQuadlet(Low(shutter), kHigh, 0, false), kHalSuccess);
    ASSERT_EQ(sim.ReadQuadlet(Low(shutter), kHigh, &value), kHalSuccess);
    EXPECT_EQ(value, kPresence);
    // The error register holds one bit per feature, counted down from the position of the presence
    // bit, hence the shift by the feature's number. Peek looks at the register without adding a
    // trace entry, which the count further down relies on.
    EXPECT_EQ(camera.Peek(camera.Command(kFeatureErrorHigh)), kPresence >> kShutter);

    // One push clears itself after two reads.
    ASSERT_EQ(sim.WriteQuadlet(Low(shutter), kHigh, kOnePush | 10, false), kHalSuccess);
    // Each read is itself what moves the one-push operation along, so the loop must read exactly
    // three times: the bit is seen in the first two reads and is gone in the third. An extra read,
    // even for debugging, would shift the pattern.
    std::vector<bool> pushSeen;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(sim.ReadQuadlet(Low(shutter), kHigh, &value), kHalSuccess);
        pushSeen.push_back((value & kOnePush) != 0);
    }
    EXPECT_EQ(pushSeen, (std::vector<bool>{true, true, false}));
    // The second write carried 10, which the shutter accepts, so the error bit set by the earlier
    // 0 has gone again.
    EXPECT_EQ(camera.Peek(camera.Command(kFeatureErrorHigh)), 0u);

    // The trace shows each access of the interface as one entry.
    const std::vector<Access> trace = camera.Trace();
    // One block read, two writes and four single reads make seven. The block counts once whatever
    // its length, and the Peek calls do not count.
    ASSERT_EQ(trace.size(), 7u);
    EXPECT_EQ(trace[0].kind, AccessKind::ReadBlock);
    EXPECT_EQ(trace[0].address, kConfigRomAddress);
    EXPECT_EQ(trace[0].quadlets, rom.size());
    EXPECT_EQ(trace[1].kind, AccessKind::WriteQuadlet);
    EXPECT_EQ(trace[1].address, shutter);
    EXPECT_EQ(trace[1].firstValue, 0u);
    // Entry 2 is the read after the first write, so the one-push write is entry 3.
    EXPECT_EQ(trace[3].firstValue, kOnePush | 10);
}

// Missing data is refused by the interface itself, before the model sees an access; the empty
// trace at the end is what proves it. A block of zero quadlets is refused just as a null pointer
// is.
TEST(SimInterfaceRegisters, RefusesMissingDataWithoutReachingTheCamera)
{
    SimCamera camera;
    SimInterface sim(camera);
    const uint64_t address = Low(camera.Command(kIsoEnable));
    // A valid array, so that the calls with a count of 0 can only be refused for their count.
    unsigned data[2] = {};
    EXPECT_EQ(sim.ReadQuadlet(address, kHigh, nullptr), kHalInvalidArgument);
    EXPECT_EQ(sim.ReadBlock(address, kHigh, nullptr, 2), kHalInvalidArgument);
    EXPECT_EQ(sim.ReadBlock(address, kHigh, data, 0), kHalInvalidArgument);
    EXPECT_EQ(sim.WriteBlock(address, kHigh, nullptr, 2), kHalInvalidArgument);
    EXPECT_EQ(sim.WriteBlock(address, kHigh, data, 0), kHalInvalidArgument);
    EXPECT_TRUE(camera.Trace().empty());
}

// One of the model's answers and the code the interface turns it into.
struct FaultCase {
    // Becomes the last part of the test's name, so it must be unique in the table and made only of
    // letters, digits and underscores.
    const char* name;
    // Runs once the address is known and just before the single access under test. It may put a
    // fault on that address, on the camera as a whole, or do nothing.
    std::function<void(SimCamera&, uint64_t address)> arrange;
    uint64_t offset;  // of the first register accessed, from the command base
    HALError status;
    // What the model itself answered, as its trace records it, next to the code the caller gets in
    // status. Two different causes may share both, as the failed access and the absent register
    // do.
    Answer traced;
    // GoogleTest finds this by argument-dependent lookup and prints the name in failure messages
    // instead of the raw bytes of the struct.
    friend void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }
};

enum class Kind { ReadQuadlet, WriteQuadlet, ReadBlock, WriteBlock };

class SimInterfaceFaults : public ::testing::TestWithParam<FaultCase> {};

// Shutter and gain control are neighbours, so a block of two covers both.
constexpr uint64_t kShutterControl = kFeatureControl + 4 * kShutter;

// A new camera and interface are built for each kind of access. That keeps the trace at one entry,
// and it lets FailAccess(1) strike the access under test each time rather than only in the first
// round of the loop.
TEST_P(SimInterfaceFaults, BecomeTheCodesOfARealAdapterOnEveryAccess)
{
    const FaultCase& c = GetParam();
    for (Kind kind : {Kind::ReadQuadlet, Kind::WriteQuadlet, Kind::ReadBlock, Kind::WriteBlock}) {
        SCOPED_TRACE(static_cast<int>(kind));
        SimCamera camera;
        SimInterface sim(camera);
        const uint64_t address = camera.Command(static_cast<uint32_t>(c.offset));
        // Taken before the fault is arranged, as the reference for the check that a refused write
        // left the register alone.
        const uint32_t before = camera.Peek(camera.Command(kShutterControl));
        c.arrange(camera, address);

        // Serves as the destination of the reads and as the payload of the block write. Two
        // elements, because the block accesses cover two registers.
        unsigned data[2] = {7, 7};
        // No row of the table expects this code, so a kind that the switch failed to handle would
        // show up as a mismatch.
        HALError status = kHalFailure;
        switch (kind) {
        case Kind::ReadQuadlet:
            status = sim.ReadQuadlet(Low(address), kHigh, data);
            break;
        case Kind::WriteQuadlet:
            status = sim.WriteQuadlet(Low(address), kHigh, 7, false);
            break;
        case Kind::ReadBlock:
            status = sim.ReadBlock(Low(address), kHigh, data, 2);
            break;
        case Kind::WriteBlock:
            status = sim.WriteBlock(Low(address), kHigh, data, 2);
            break;
        }
        EXPECT_EQ(status, c.status);
        const std::vector<Access> trace = camera.Trace();
        // A refused access is traced like an answered one, and a block is traced once under the
        // address of its first register.
        ASSERT_EQ(trace.size(), 1u);
        EXPECT_EQ(trace[0].address, address);
        EXPECT_EQ(trace[0].answer, c.traced);
        // Only the refusals are compared with the old value: an accepted write of 7 may well
        // change the shutter.
        if (c.status != kHalSuccess) {
            EXPECT_EQ(camera.Peek(camera.Command(kShutterControl)), before)
                << "a refused write changed the camera";
        }
    }
}

// The address faults sit on the first register, which the single accesses and the two-quadlet
// blocks all touch, so one row serves the four kinds. The row without a register needs no
// arranging, since the model fails an access to feature slot 20 by itself.
INSTANTIATE_TEST_SUITE_P(
    Model, SimInterfaceFaults,
    ::testing::Values(FaultCase{"Answered", [](SimCamera&, uint64_t) {}, kShutterControl,
                                kHalSuccess, Answer::Ok},
                      FaultCase{"TimeOut",
                                [](SimCamera& camera, uint64_t address) {
                                    camera.SetAddressFault(address, Answer::Timeout);
                                },
                                kShutterControl, kHalTimeout, Answer::Timeout},
                      FaultCase{"Busy",
                                [](SimCamera& camera, uint64_t address) {
                                    camera.SetAddressFault(address, Answer::Busy);
                                },
                                kShutterControl, kHalBusy, Answer::Busy},
                      FaultCase{
                          "NthAccessFails",
                          [](SimCamera& camera, uint64_t) { camera.FailAccess(1, Answer::Failed); },
                          kShutterControl, kHalIoFailure, Answer::Failed},
                      FaultCase{"NoRegisterThere", [](SimCamera&, uint64_t) {},
                                kFeatureControl + 4 * 20, kHalIoFailure, Answer::Failed},
                      FaultCase{"Unplugged", [](SimCamera& camera, uint64_t) { camera.Unplug(); },
                                kShutterControl, kHalNoDevice, Answer::Unplugged}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Fixed answers that follow the bus the interface poses as

struct BusCase {
    const char* name;
    // Handed to the interface as its option; the remaining fields are the answers that must follow
    // from it.
    HALBusKind bus;
    unsigned driver;
    unsigned speed;
    InterfaceType type;
    // Also decides the handle's fate: where freeing succeeds the handle must be invalid
    // afterwards, and where it is not implemented the handle must stay valid.
    HALError freeHandle;
    HALError fireBusReset;
    friend void PrintTo(const BusCase& c, std::ostream* os) { *os << c.name; }
};

class SimInterfaceBus : public ::testing::TestWithParam<BusCase> {};

// FreeHandle is called last because, on the bus where it succeeds, the interface has no valid
// handle from then on, and the answers before it are meant to come from an open interface.
TEST_P(SimInterfaceBus, AnswersAsThatBusesAdapter)
{
    const BusCase& c = GetParam();
    SimCamera camera;
    SimInterface sim(camera, {c.bus});
    // One variable receives both answers, so each is checked before the next call overwrites it.
    unsigned code = 99;
    EXPECT_EQ(sim.GetDriverType(&code), kHalSuccess);
    EXPECT_EQ(code, c.driver);
    EXPECT_EQ(sim.GetMaxBusSpeed(&code), kHalSuccess);
    EXPECT_EQ(code, c.speed);
    EXPECT_EQ(sim.GetInterfaceType(), c.type);
    EXPECT_EQ(sim.FireBusReset(), c.fireBusReset);
    EXPECT_EQ(sim.FreeHandle(), c.freeHandle);
    EXPECT_EQ(sim.HasValidHandle(), c.freeHandle != kHalSuccess);
}

// Only the 1394 row can free its handle and fire a bus reset. The other two answer
// kHalNotImplemented to both and keep their handle.
INSTANTIATE_TEST_SUITE_P(
    Buses, SimInterfaceBus,
    ::testing::Values(BusCase{"Ieee1394", kHalBus1394, kHalDriverFirewireCore, kHalSpeedS400,
                              InterfaceType::Ieee1394, kHalSuccess, kHalSuccess},
                      BusCase{"Usb", kHalBusUsb, kHalDriverUsbNoKernelDriver, kHalSpeedUsbHigh,
                              InterfaceType::Usb2, kHalNotImplemented, kHalNotImplemented},
                      BusCase{"GigE", kHalBusGigE, kHalDriverGigENoFilter, kHalSpeedS1600,
                              InterfaceType::GigE, kHalNotImplemented, kHalNotImplemented}),
    [](const auto& info) { return std::string(info.param.name); });

// Three calls on the same variables: first without name buffers to learn the sizes, then with one
// buffer declared too short, then with room enough. The sizes count the terminating null, so
// "Vendor" needs 7 and "Model 7" needs 8.
TEST(SimInterfaceConfigInfo, ComesFromTheRomAndTellsShortBuffersTheRoomTheyNeed)
{
    CameraIdentity identity;
    identity.vendorName = "Vendor";
    identity.modelName = "Model 7";
    SimCamera camera(identity);
    SimInterface sim(camera);
    unsigned base = 0, vendor = 0, serial = 0, software = 0, subSoftware = 0;
    char vendorName[16] = {};
    char modelName[16] = {};
    unsigned vendorSize = 0, modelSize = 0;
    // The two sizes work both ways: on entry they tell the room in the buffers, on return the room
    // the names need. They are captured by reference, so a test step sets them before the call and
    // reads them after it.
    const auto call = [&](char* v, char* m) {
        return sim.GetConfigInfo(&base, &vendor, &serial, &software, &subSoftware, v, m,
                                 &vendorSize, &modelSize);
    };

    // Without buffers there is nothing to overflow, so the sizes of 0 going in are no error and
    // the call succeeds.
    EXPECT_EQ(call(nullptr, nullptr), kHalSuccess);
    EXPECT_EQ(vendorSize, 7u);
    EXPECT_EQ(modelSize, 8u);

    // The vendor name has ample room and the model name is one byte short, 7 against the 8 it
    // needs. One short buffer is enough to fail the call, yet the needed size is still reported.
    vendorSize = 16;
    modelSize = 7;
    EXPECT_EQ(call(vendorName, modelName), kHalBufferTooSmall);
    EXPECT_EQ(modelSize, 8u);

    // Both sizes have to be set again, since the call before wrote to them; modelSize now stands
    // at 8 and no longer tells the buffer's real room.
    vendorSize = modelSize = 16;
    ASSERT_EQ(call(vendorName, modelName), kHalSuccess);
    EXPECT_STREQ(vendorName, "Vendor");
    EXPECT_STREQ(modelName, "Model 7");
    EXPECT_EQ(base, 0xF00000u);  // the ROM's command_regs_base entry times 4
    EXPECT_EQ(vendor, identity.vendorId);
    EXPECT_EQ(serial, identity.serialNumber);
    EXPECT_EQ(software, identity.unitSoftwareVersion);
    EXPECT_EQ(subSoftware, identity.unitSubSoftwareVersion);
    EXPECT_TRUE(camera.Trace().empty()) << "a layer reads the ROM at enumeration, not here";
}

// ---------------------------------------------------------------------------
// Bus events

struct BusEvent {
    // The fields repeat the arguments of the callback in their order, so a test can check each one
    // after the event thread is done.
    int type;
    void* context;
    unsigned bus;
    int id1;
    int id2;
};

// Filled on the interface's event thread, read once it has been stopped.
struct EventLog {
    std::mutex mutex;  // guards events
    std::vector<BusEvent> events;
    // Null means the callback only records. When set, each event also makes the callback try to
    // deregister itself.
    SimInterface* sim = nullptr;
    // Starts as success so that the kHalBusy expected later can only have come from an attempt
    // made inside the callback.
    HALError deregisterFromCallback = kHalSuccess;
};

// The context pointer leads back to the log, so no global is needed. The deregistration is
// attempted with the log's mutex held and on the event thread itself. The interface must refuse it
// at once, because waiting there for the event thread to finish would mean waiting for itself.
void RecordEvent(int type, void* context, unsigned bus, int id1, int id2)
{
    auto* log = static_cast<EventLog*>(context);
    std::lock_guard<std::mutex> lock(log->mutex);
    log->events.push_back({type, context, bus, id1, id2});
    if (log->sim != nullptr) {
        log->deregisterFromCallback = log->sim->DeregisterBusEvents();
    }
}

struct EventCase {
    const char* name;
    HALBusKind bus;
    std::vector<BusChange> changes;  // made to the camera in order
    size_t resets;                   // bus-reset events for the whole bus
    friend void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }
};

// Lets the tables list changes as plain values, which the test then applies one by one.
void Make(SimCamera& camera, BusChange change)
{
    switch (change) {
    case BusChange::Unplugged:
        camera.Unplug();
        break;
    case BusChange::Plugged:
        camera.Plug();
        break;
    case BusChange::Reset:
        camera.BusReset();
        break;
    }
}

class SimInterfaceEvents : public ::testing::TestWithParam<EventCase> {};

// Deregistering comes before any check because it delivers what is still pending and ends the
// event thread. After it the log can be read without its mutex, and a count that is too high or
// too low is final, not a matter of timing.
TEST_P(SimInterfaceEvents, RaiseWhatTheBusLayerWould)
{
    const EventCase& c = GetParam();
    SimCamera camera;
    SimInterface sim(camera, {c.bus});
    EventLog log;
    ASSERT_EQ(sim.RegisterBusEvents(&RecordEvent, &log), kHalSuccess);
    for (BusChange change : c.changes) {
        Make(camera, change);
    }
    ASSERT_EQ(sim.DeregisterBusEvents(), kHalSuccess);  // delivers what was raised

    ASSERT_EQ(log.events.size(), c.resets);
    for (const BusEvent& event : log.events) {
        EXPECT_EQ(event.type, kHalBusReset);
        EXPECT_EQ(event.context, &log);
        // The bus number an event carries is the value of the bus kind itself.
        EXPECT_EQ(event.bus, static_cast<unsigned>(c.bus));
        EXPECT_EQ(event.id1, 0);
        EXPECT_EQ(event.id2, 0);
    }
}

// Short names keep the lists of changes in the table readable.
constexpr BusChange kUnplug = BusChange::Unplugged;
constexpr BusChange kPlug = BusChange::Plugged;
constexpr BusChange kReset = BusChange::Reset;

// The expected counts show what raises an event: on 1394 an unplug, a plug and a bus reset give
// one each, and unplugging an absent camera gives none. On USB only a coming or going device
// counts, so a reset alone gives 0. GigE gives 0 for all three changes.
INSTANTIATE_TEST_SUITE_P(
    Changes, SimInterfaceEvents,
    ::testing::Values(EventCase{"Ieee1394Unplug", kHalBus1394, {kUnplug}, 1},
                      EventCase{"Ieee1394UnplugAndPlug", kHalBus1394, {kUnplug, kPlug}, 2},
                      EventCase{
                          "Ieee1394UnplugTwiceIsOneChange", kHalBus1394, {kUnplug, kUnplug}, 1},
                      EventCase{"Ieee1394BusReset", kHalBus1394, {kReset}, 1},
                      EventCase{"UsbUnplugAndPlug", kHalBusUsb, {kUnplug, kPlug}, 2},
                      EventCase{"UsbBusResetLeavesTheDeviceList", kHalBusUsb, {kReset}, 0},
                      EventCase{"GigEReportsNothing", kHalBusGigE, {kUnplug, kPlug, kReset}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SimInterfaceEventRegistration, OneAtATimeAndNothingAfterDeregistration)
{
    SimCamera camera;
    SimInterface sim(camera);
    EventLog log;
    EXPECT_EQ(sim.DeregisterBusEvents(), kHalSuccess) << "nothing registered";
    EXPECT_EQ(sim.RegisterBusEvents(nullptr, &log), kHalInvalidArgument);
    ASSERT_EQ(sim.RegisterBusEvents(&RecordEvent, &log), kHalSuccess);
    // The refusal must leave the first registration in force and not add a second one: the reset
    // fired next reaches the log once.
    EXPECT_EQ(sim.RegisterBusEvents(&RecordEvent, &log), kHalBusy);
    ASSERT_EQ(sim.FireBusReset(), kHalSuccess);
    ASSERT_EQ(sim.DeregisterBusEvents(), kHalSuccess);
    // Comes after deregistration, so it must add nothing; the one event counted below is the
    // earlier fired reset.
    camera.BusReset();
    EXPECT_EQ(log.events.size(), 1u);

    // Registered again, with a callback that tries to deregister itself.
    log.sim = &sim;
    // The log's sim pointer was set while nothing was registered, so the event thread cannot be
    // reading it at the same moment.
    ASSERT_EQ(sim.RegisterBusEvents(&RecordEvent, &log), kHalSuccess);
    camera.BusReset();
    // The refusal inside the callback must not undo the registration or block this call, which
    // still succeeds from the test's own thread.
    ASSERT_EQ(sim.DeregisterBusEvents(), kHalSuccess);
    // One event from each of the two registrations.
    EXPECT_EQ(log.events.size(), 2u);
    EXPECT_EQ(log.deregisterFromCallback, kHalBusy);
}

// ---------------------------------------------------------------------------
// Stream side

struct Completion {
    // Null for a completion that comes without a buffer; the block id, size and data then stay at
    // 0 and empty.
    HALBuffer* buffer;
    HALError status;
    // Copied during the callback, because the buffer may be queued again and refilled before the
    // test looks at it.
    uint32_t blockId;
    uint32_t receivedSize;
    std::vector<uint8_t> data;  // the bytes received
    std::chrono::steady_clock::time_point when;
};

// The stream engine's end of a stream: buffers and what completed.
class StreamSink {
public:
    // Makes `count` buffers of `bytes` bytes each. The records point into memory_ and array_
    // points at the records, and neither container is resized later, so these pointers hold as
    // long as the sink does. A stream must therefore be stopped or closed before its sink is
    // destroyed.
    StreamSink(size_t count, size_t bytes)
        : records_(new HALBuffer[count]), memory_(count, std::vector<uint8_t>(bytes))
    {
        for (size_t i = 0; i < count; ++i) {
            records_[i].size = bytes;
            records_[i].data = memory_[i].data();
        }
        array_.count = count;
        array_.buffers = records_.get();
    }

    HALBufferArray* Array() { return &array_; }
    HALBuffer* Buffer(size_t i) { return &records_[i]; }

    // Static so that it fits the interface's plain callback; userData carries the sink. It copies
    // the buffer's contents under the buffer's own mutex and lets go of that before it takes the
    // sink's mutex and requeues, so the two are not held together.
    static void OnComplete(HALBuffer* buffer, void* userData, HALError status)
    {
        auto* sink = static_cast<StreamSink*>(userData);
        Completion completion{buffer, status, 0, 0, {}, std::chrono::steady_clock::now()};
        if (buffer != nullptr) {
            std::lock_guard<std::mutex> bufferLock(buffer->mutex);
            completion.blockId = buffer->blockId;
            completion.receivedSize = buffer->receivedSize;
            // The reported size may be larger than the buffer, as a script can claim 1048576 bytes
            // for a buffer of 64. Only 64 are then copied, while receivedSize keeps the claim for
            // the test to check.
            const size_t bytes = std::min<size_t>(buffer->receivedSize, buffer->size);
            completion.data.assign(buffer->data, buffer->data + bytes);
        }
        std::lock_guard<std::mutex> lock(sink->mutex_);
        // Stored before the buffer is handed back, since a requeued buffer may be filled again at
        // once.
        sink->completions_.push_back(std::move(completion));
        if (sink->requeue_ != nullptr && buffer != nullptr) {
            sink->requeue_->QueueBuffer(buffer);  // as from the completion thread
        }
        sink->arrived_.notify_all();
    }

    /// Waits until `count` completions have come; false when they do not.
    bool WaitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The count is the total since the sink was made, not the number of new ones, so
        // completions that have already come satisfy the wait immediately.
        return arrived_.wait_for(lock, kPatience, [&] { return completions_.size() >= count; });
    }

    std::vector<Completion> Completions()
    {
        // The caller gets a copy, which it can index freely while the completion thread goes on
        // appending.
        std::lock_guard<std::mutex> lock(mutex_);
        return completions_;
    }

    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return completions_.size();
    }

    /// Every completed buffer goes straight back to `sim`.
    void RequeueTo(SimInterface* sim)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requeue_ = sim;
    }

private:
    std::unique_ptr<HALBuffer[]> records_;
    std::vector<std::vector<uint8_t>> memory_;
    HALBufferArray array_;
    std::mutex mutex_;  // guards completions_ and requeue_
    std::condition_variable arrived_;
    std::vector<Completion> completions_;
    // Null until RequeueTo is called: a completed buffer then stays out of the queue until the
    // test queues it.
    SimInterface* requeue_ = nullptr;
};

// A small frame, so that streams run fast.
const FrameFormat kSmallFrame{16, 4};
// 16 by 4 pixels at one byte each, 64 bytes.
constexpr size_t kSmallFrameBytes = 16 * 4;

// A streaming camera: small frames, iso enabled.
class SimInterfaceStream : public ::testing::Test {
protected:
    // The fixed format takes the place of what the video mode register would select. The iso
    // enable is written through the interface like any other access, so it leaves an entry in the
    // camera's trace.
    void SetUp() override
    {
        camera_.SetFrameFormat(kSmallFrame);
        EnableIso(true);
    }
    void EnableIso(bool on)
    {
        // The enable flag sits at the same bit position as the presence flag, so that constant
        // serves for both.
        ASSERT_EQ(
            sim_.WriteQuadlet(Low(camera_.Command(kIsoEnable)), kHigh, on ? kPresence : 0, false),
            kHalSuccess);
    }
    // The sink goes in twice: its array as the buffers of the stream, and itself as the user data
    // that OnComplete casts back.
    HALError Start(StreamSink& sink)
    {
        return sim_.StartIso(sink.Array(), &StreamSink::OnComplete, &sink);
    }
    // Nothing more completes within a while.
    void ExpectQuiet(StreamSink& sink, size_t count)
    {
        std::this_thread::sleep_for(kQuiet);
        EXPECT_EQ(sink.Count(), count);
    }

    // Must be declared before sim_, which is built on it. Members are destroyed in reverse order,
    // so the interface goes first and the camera outlives it.
    SimCamera camera_;
    SimInterface sim_{camera_};
};

struct ModeCase {
    const char* name;
    uint32_t mode;  // of format 0
    uint32_t width;
    uint32_t height;
    SimPixelFormat pixelFormat;
    friend void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }
};

// The fixture already derives from ::testing::Test, so the parameter is added through
// WithParamInterface; TestWithParam would bring in a second Test base.
class SimInterfaceModes : public SimInterfaceStream,
                          public ::testing::WithParamInterface<ModeCase> {};

TEST_P(SimInterfaceModes, PixelsFollowTheCurrentVideoMode)
{
    const ModeCase& c = GetParam();
    // Takes away the small fixed format from SetUp; otherwise it, and not the register, would
    // decide the frames.
    camera_.SetFrameFormat(std::nullopt);
    // The mode occupies the top three bits of the register: mode 1 is written as 0x20000000, mode
    // 6 as 0xC0000000.
    ASSERT_EQ(
        sim_.WriteQuadlet(Low(camera_.Command(kCurrentVideoMode)), kHigh, c.mode << 29, false),
        kHalSuccess);
    // Built from the table and not asked from the camera, so that a wrong reading of the mode
    // register shows as a difference in size or content.
    FrameFormat format;
    format.width = c.width;
    format.height = c.height;
    format.pixelFormat = c.pixelFormat;
    StreamSink sink(2, FrameBytes(format));
    ASSERT_EQ(Start(sink), kHalSuccess);
    ASSERT_TRUE(sink.WaitFor(2));

    for (const Completion& completion : sink.Completions()) {
        EXPECT_EQ(completion.status, kHalSuccess);
        EXPECT_EQ(completion.receivedSize, FrameBytes(format));
        std::vector<uint8_t> expected;
        // The pattern depends on the frame's number, which is also its block id, so each
        // completion is compared with the picture that belongs to it.
        FillFrame(format, completion.blockId, &expected);
        EXPECT_TRUE(completion.data == expected) << "block " << completion.blockId;
    }
    EXPECT_EQ(sim_.StopIso(), kHalSuccess);
}

INSTANTIATE_TEST_SUITE_P(
    Format0, SimInterfaceModes,
    ::testing::Values(ModeCase{"Yuv444_160x120", 0, 160, 120, SimPixelFormat::YUV444},
                      ModeCase{"Yuv422_320x240", 1, 320, 240, SimPixelFormat::YUV422},
                      ModeCase{"Rgb8_640x480", 4, 640, 480, SimPixelFormat::RGB8},
                      ModeCase{"Mono16_640x480", 6, 640, 480, SimPixelFormat::Mono16}),
    [](const auto& info) { return std::string(info.param.name); });

// Two buffers carry six or more frames because each is queued again after its completion.
// Requeuing in order of completion makes them alternate, index 0, 1, 0, 1, while block ids run
// from 1, one ahead of the index.
TEST_F(SimInterfaceStream, BlockIdsCountUpAndRequeuedBuffersComeBackInTurn)
{
    StreamSink sink(2, kSmallFrameBytes);
    ASSERT_EQ(Start(sink), kHalSuccess);
    EXPECT_TRUE(sim_.IsStreaming());
    for (size_t done = 1; done <= 6; ++done) {
        ASSERT_TRUE(sink.WaitFor(done));
        ASSERT_EQ(sim_.QueueBuffer(sink.Completions()[done - 1].buffer), kHalSuccess);
    }
    // Frames may go on arriving after the last requeue, so the loop checks however many the copy
    // holds instead of exactly six.
    const std::vector<Completion> completions = sink.Completions();
    for (size_t i = 0; i < completions.size(); ++i) {
        EXPECT_EQ(completions[i].blockId, i + 1);
        EXPECT_EQ(completions[i].buffer, sink.Buffer(i % 2));
        EXPECT_EQ(FrameCounterOf(completions[i].data), completions[i].blockId);
    }
    EXPECT_EQ(sim_.StopIso(), kHalSuccess);
}

// The frame has 64 bytes and the buffer 60. The frame is cut, not dropped: the buffer is filled to
// its end and comes back with the incomplete status.
TEST_F(SimInterfaceStream, BufferSmallerThanTheFrameCompletesIncomplete)
{
    StreamSink sink(1, kSmallFrameBytes - 4);
    ASSERT_EQ(Start(sink), kHalSuccess);
    ASSERT_TRUE(sink.WaitFor(1));
    const Completion completion = sink.Completions()[0];
    EXPECT_EQ(completion.status, kHalIncompleteImage);
    EXPECT_EQ(completion.receivedSize, kSmallFrameBytes - 4);
    EXPECT_EQ(sim_.StopIso(), kHalSuccess);
}

// A camera that holds its frames back, and what lets them go.
struct HoldCase {
    const char* name;
    std::function<void(SimCamera&, SimInterface&)> hold;
    // Undoes exactly what hold did, so the stream can go on without being started again.
    std::function<void(SimCamera&, SimInterface&)> release;
    friend void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }
};

class SimInterfaceHolds : public SimInterfaceStream,
                          public ::testing::WithParamInterface<HoldCase> {};

TEST_P(SimInterfaceHolds, NoFrameComesUntilTheCameraSends)
{
    StreamSink sink(2, kSmallFrameBytes);
    ASSERT_EQ(Start(sink), kHalSuccess);
    // Both buffers with the engine, so no completion is in flight as the hold begins.
    ASSERT_TRUE(sink.WaitFor(2));
    GetParam().hold(camera_, sim_);
    // Gives the interface a free buffer, so that only the hold can be the reason why no frame
    // comes.
    ASSERT_EQ(sim_.QueueBuffer(sink.Buffer(0)), kHalSuccess);
    ExpectQuiet(sink, 2);
    GetParam().release(camera_, sim_);
    // The waiting buffer has kept its place through the hold, even through an unplug, and is
    // filled as soon as the camera sends again.
    EXPECT_TRUE(sink.WaitFor(3));
    EXPECT_EQ(sim_.StopIso(), kHalSuccess);
}

INSTANTIATE_TEST_SUITE_P(
    Holds, SimInterfaceHolds,
    ::testing::Values(HoldCase{"IsoDisabled",
                               [](SimCamera& c, SimInterface& s) {
                                   s.WriteQuadlet(Low(c.Command(kIsoEnable)), kHigh, 0, false);
                               },
                               [](SimCamera& c, SimInterface& s) {
                                   s.WriteQuadlet(Low(c.Command(kIsoEnable)), kHigh, kPresence,
                                                  false);
                               }},
                      HoldCase{"Stalled", [](SimCamera& c, SimInterface&) { c.StallStream(true); },
                               [](SimCamera& c, SimInterface&) { c.StallStream(false); }},
                      HoldCase{"Unplugged", [](SimCamera& c, SimInterface&) { c.Unplug(); },
                               [](SimCamera& c, SimInterface&) { c.Plug(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimInterfaceStream, StopWithBuffersOutstandingEndsCompletionsAndRefusesRequeue)
{
    StreamSink sink(3, kSmallFrameBytes);
    ASSERT_EQ(Start(sink), kHalSuccess);
    ASSERT_TRUE(sink.WaitFor(3));
    EXPECT_EQ(sim_.QueuedBufferCount(), 0u);  // all three are with the engine
    EXPECT_EQ(sim_.StopIso(), kHalSuccess);
    EXPECT_FALSE(sim_.IsStreaming());
    // After a stop the answer is the same as before any start: with no stream there is no queue to
    // put the buffer in.
    EXPECT_EQ(sim_.QueueBuffer(sink.Buffer(0)), kHalFailure);
    ExpectQuiet(sink, 3);
}

TEST_F(SimInterfaceStream, NoCallbackRunsOnceStopReturnsWhileTheEngineRequeuesFromIt)
{
    StreamSink sink(2, kSmallFrameBytes);
    sink.RequeueTo(&sim_);
    ASSERT_EQ(Start(sink), kHalSuccess);
    // Ten completions from two buffers are only possible if requeuing from within the callback
    // works.
    ASSERT_TRUE(sink.WaitFor(10));
    EXPECT_EQ(sim_.StopIso(), kHalSuccess);
    // Read after StopIso has returned. The interface's own count must agree with it, which rules
    // out a callback that is counted but not yet finished.
    const size_t stopped = sink.Count();
    EXPECT_EQ(sim_.CompletionCount(), stopped);
    ExpectQuiet(sink, stopped);
}

// Iso is switched off first so that a started stream completes nothing. The buffers then stay in
// the queue for certain, and the answers about buffers still queued do not depend on timing.
TEST_F(SimInterfaceStream, RefusesRequeueAndStartThatDoNotFit)
{
    EnableIso(false);
    StreamSink sink(2, kSmallFrameBytes);
    StreamSink other(1, kSmallFrameBytes);
    EXPECT_EQ(sim_.QueueBuffer(sink.Buffer(0)), kHalFailure) << "no stream yet";
    EXPECT_EQ(sim_.StartIso(nullptr, &StreamSink::OnComplete, &sink), kHalInvalidArgument);
    EXPECT_EQ(sim_.StartIso(sink.Array(), nullptr, &sink), kHalInvalidArgument);
    // A start refused for its arguments leaves no stream behind, so the proper start that follows
    // is not answered with kHalBusy.
    EXPECT_FALSE(sim_.IsStreaming());

    ASSERT_EQ(Start(sink), kHalSuccess);  // iso off: both buffers stay queued
    EXPECT_EQ(Start(sink), kHalBusy);
    EXPECT_EQ(sim_.QueueBuffer(nullptr), kHalInvalidArgument);
    // A valid buffer, but not one of the array this stream was started with.
    EXPECT_EQ(sim_.QueueBuffer(other.Buffer(0)), kHalInvalidArgument);
    EXPECT_EQ(sim_.QueueBuffer(sink.Buffer(1)), kHalBusy) << "still with the layer";
    EXPECT_EQ(sim_.QueuedBufferCount(), 2u);
    EXPECT_EQ(sim_.StopIso(), kHalSuccess);

    camera_.Unplug();
    // An absent camera refuses the start. It is plugged in again before the next step, so that the
    // error seen there is the one ordered through FailStreamCall.
    EXPECT_EQ(Start(sink), kHalNoDevice);
    camera_.Plug();
    sim_.FailStreamCall(StreamCall::StartIso, kHalOutOfMemory);
    EXPECT_EQ(Start(sink), kHalOutOfMemory);
    EXPECT_FALSE(sim_.IsStreaming());
}

TEST_F(SimInterfaceStream, ScriptedCompletionsComeExactlyAsScripted)
{
    EnableIso(false);
    const uint32_t frameBytes = kSmallFrameBytes;
    StreamSink sink(2, frameBytes);
    // Four of the five scripted completions carry a buffer and there are only two, so the script
    // could not finish without requeuing.
    sink.RequeueTo(&sim_);
    // Fields left out take their natural values: {} is a successful, complete frame of 64 bytes
    // with the next frame number as its block id. The given order is status, received size, block
    // id, delay in microseconds and whether the completion comes without a buffer.
    sim_.ScriptCompletions({
        {},
        {kHalIncompleteImage, 20, 7},
        {kHalIncompleteImage, std::nullopt, std::nullopt, 0, /*withoutBuffer=*/true},
        {kHalSuccess, 1u << 20, 65535},  // claims more than the buffer holds
        {kHalSuccess, std::nullopt, std::nullopt, /*delayUs=*/30000},
    });
    // Scripted completions need no iso enable: the script is the camera.
    ASSERT_EQ(Start(sink), kHalSuccess);
    ASSERT_TRUE(sink.WaitFor(5));
    ExpectQuiet(sink, 5);  // the script is used up

    struct Expected {
        bool buffer;
        HALError status;
        uint32_t receivedSize;
        uint32_t blockId;
    };
    // The last block id is 4 although it is the fifth completion: the one without a buffer uses up
    // no frame number. The scripted ids 7 and 65535 replace the reported id only and do not
    // disturb the count behind it.
    const Expected expected[] = {
        {true, kHalSuccess, frameBytes, 1},           {true, kHalIncompleteImage, 20, 7},
        {false, kHalIncompleteImage, 0, 0},           {true, kHalSuccess, 1u << 20, 65535},
        {true, kHalSuccess, frameBytes, /*frame*/ 4},
    };
    const std::vector<Completion> completions = sink.Completions();
    for (size_t i = 0; i < completions.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(completions[i].buffer != nullptr, expected[i].buffer);
        EXPECT_EQ(completions[i].status, expected[i].status);
        EXPECT_EQ(completions[i].receivedSize, expected[i].receivedSize);
        EXPECT_EQ(completions[i].blockId, expected[i].blockId);
    }
    EXPECT_EQ(FrameCounterOf(completions[0].data), 1u);
    // The script's delay of 30000 microseconds must lie between these two callbacks, measured on
    // the steady clock.
    EXPECT_GE(completions[4].when - completions[3].when, 30ms);

    // Back to the free-running stream: frames need the iso enable again.
    sim_.FreeRun();
    EnableIso(true);
    // The sixth completion needs no new start: the stream is still running and its buffers were
    // requeued during the script.
    EXPECT_TRUE(sink.WaitFor(6));
    EXPECT_EQ(sim_.StopIso(), kHalSuccess);
}

// ---------------------------------------------------------------------------
// Close and the stop callback

struct StopRecord {
    std::atomic<int> calls{0};
    Iso* context = nullptr;
    SimInterface* sim = nullptr;
    // Both results start as failures, so a success seen by a test must have been written by the
    // stop callback.
    HALError stop = kHalFailure;
    HALError cleanup = kHalFailure;
};
// The stop callback receives nothing but the weak context, so it reaches the record of the running
// test through this pointer. The fixture sets it in SetUp and clears it in TearDown.
StopRecord* s_stop = nullptr;

// The stream engine's stop path: back into the interface that closes.
void StopStream(std::weak_ptr<Iso> context)
{
    ++s_stop->calls;
    // Kept only to compare addresses; the temporary shared pointer is released within this
    // statement.
    s_stop->context = context.lock().get();
    s_stop->stop = s_stop->sim->StopIso();
    s_stop->cleanup = s_stop->sim->CleanupIso(HALIsoSettings());
}

// Counts the call but leaves the stream running, which puts the duty to end it on Close.
void EngineGone(std::weak_ptr<Iso>)
{
    ++s_stop->calls;
}

class SimInterfaceClose : public SimInterfaceStream {
protected:
    void SetUp() override
    {
        // The base fixture comes first, since it sets the small format and enables iso, without
        // which no frame would arrive.
        SimInterfaceStream::SetUp();
        record_.sim = &sim_;
        s_stop = &record_;
    }
    void TearDown() override { s_stop = nullptr; }

    StopRecord record_;
    std::shared_ptr<int> engine_ = std::make_shared<int>(0);
    // Shares ownership with engine_ but points to it as an Iso. The tests need only a non-null
    // address and a live owner, so that a weak pointer made from it can be locked; the object is
    // not used as an Iso here.
    std::shared_ptr<Iso> iso_{engine_, reinterpret_cast<Iso*>(engine_.get())};
    HALIsoSettings settings_;
};

TEST_F(SimInterfaceClose, WhileStreamingStopsOnceThroughTheCallbackThenCloses)
{
    StreamSink sink(2, kSmallFrameBytes);
    ASSERT_EQ(sim_.InitializeIso(&settings_, &StopStream, iso_), kHalSuccess);
    ASSERT_EQ(Start(sink), kHalSuccess);
    // One completion proves that the stream is really running when Close is called.
    ASSERT_TRUE(sink.WaitFor(1));

    EXPECT_EQ(sim_.Close(), kHalSuccess);
    EXPECT_EQ(record_.calls.load(), 1);
    EXPECT_EQ(record_.context, iso_.get());
    EXPECT_EQ(record_.stop, kHalSuccess);
    EXPECT_EQ(record_.cleanup, kHalSuccess);
    EXPECT_FALSE(sim_.HasValidHandle());
    EXPECT_FALSE(sim_.IsStreaming());
    // The argument is evaluated before the wait, so this compares the count right after Close with
    // the count 30 ms later.
    ExpectQuiet(sink, sink.Count());

    // A second close finds no handle and must not run the stop callback again.
    EXPECT_EQ(sim_.Close(), kHalNoDevice);
    EXPECT_EQ(record_.calls.load(), 1);
}

// How a stream stands when the interface is closed, and whether the stop
// callback must run.
struct CloseCase {
    const char* name;
    // Brings the stream into the state to be closed; it runs after SetUp, so iso is already
    // enabled.
    std::function<void(SimInterface&, StreamSink&, const std::shared_ptr<Iso>&)> arrange;
    int stopCalls;
    friend void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }
};

class SimInterfaceCloseCases : public SimInterfaceClose,
                               public ::testing::WithParamInterface<CloseCase> {};

TEST_P(SimInterfaceCloseCases, CallbackOnlyForARunningStreamAndNothingAfterwards)
{
    StreamSink sink(2, kSmallFrameBytes);
    camera_.ClearTrace();
    GetParam().arrange(sim_, sink, iso_);
    EXPECT_EQ(sim_.Close(), kHalSuccess);
    EXPECT_EQ(record_.calls.load(), GetParam().stopCalls);
    EXPECT_FALSE(sim_.HasValidHandle());
    EXPECT_FALSE(sim_.IsStreaming());
    ExpectQuiet(sink, sink.Count());

    // Nothing reaches the camera once closed.
    const size_t accesses = camera_.Trace().size();
    unsigned value = 0;
    EXPECT_EQ(sim_.ReadQuadlet(Low(camera_.Command(kIsoEnable)), kHigh, &value), kHalNoDevice);
    EXPECT_EQ(sim_.WriteQuadlet(Low(camera_.Command(kIsoEnable)), kHigh, 0, false), kHalNoDevice);
    EXPECT_EQ(Start(sink), kHalNoDevice);
    EXPECT_EQ(sim_.QueueBuffer(sink.Buffer(0)), kHalNoDevice);
    EXPECT_EQ(camera_.Trace().size(), accesses);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, SimInterfaceCloseCases,
    ::testing::Values(
        CloseCase{"NeverStreamed", [](SimInterface&, StreamSink&, const std::shared_ptr<Iso>&) {},
                  0},
        CloseCase{"StartFailed",
                  [](SimInterface& sim, StreamSink& sink, const std::shared_ptr<Iso>& iso) {
                      const HALIsoSettings settings;
                      sim.InitializeIso(&settings, &StopStream, iso);
                      // The callback is stored by then, but the failed start leaves no stream
                      // running, so Close has no reason to call it.
                      sim.FailStreamCall(StreamCall::StartIso, kHalOutOfMemory);
                      sim.StartIso(sink.Array(), &StreamSink::OnComplete, &sink);
                  },
                  0},
        CloseCase{"FailedInitializeStillStoresTheCallback",
                  [](SimInterface& sim, StreamSink& sink, const std::shared_ptr<Iso>& iso) {
                      const HALIsoSettings settings;
                      // The initialization reports its failure, yet the stream can still be
                      // started and Close still calls the callback once.
                      sim.FailStreamCall(StreamCall::InitializeIso, kHalBandwidthExceeded);
                      EXPECT_EQ(sim.InitializeIso(&settings, &StopStream, iso),
                                kHalBandwidthExceeded);
                      sim.StartIso(sink.Array(), &StreamSink::OnComplete, &sink);
                      sink.WaitFor(1);
                  },
                  1},
        CloseCase{"StoppedBefore",
                  [](SimInterface& sim, StreamSink& sink, const std::shared_ptr<Iso>& iso) {
                      const HALIsoSettings settings;
                      sim.InitializeIso(&settings, &StopStream, iso);
                      sim.StartIso(sink.Array(), &StreamSink::OnComplete, &sink);
                      sim.FailStreamCall(StreamCall::StopIso, kHalIoFailure);
                      EXPECT_EQ(sim.StopIso(), kHalIoFailure);  // and still stops
                  },
                  0},
        // The stop callback finds no engine: the close itself ends the stream.
        CloseCase{"EngineGone",
                  [](SimInterface& sim, StreamSink& sink, const std::shared_ptr<Iso>& iso) {
                      const HALIsoSettings settings;
                      sim.InitializeIso(&settings, &EngineGone, iso);
                      // Requeuing keeps the stream busy up to the close. As EngineGone stops
                      // nothing, the quiet check afterwards shows that Close ended the stream
                      // itself.
                      sink.RequeueTo(&sim);
                      sim.StartIso(sink.Array(), &StreamSink::OnComplete, &sink);
                      // With two buffers, a third completion shows that requeuing is under way
                      // before the close.
                      sink.WaitFor(3);
                  },
                  1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Quilvex2::sim
