// The three bus adapters against a recording stand-in for their layers: which
// layer function each operation reaches, with the adapter's own handle and
// with or without the object lock, or which fixed answer it gives; and the
// stream life cycle around Close.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/hal/adapters/gige_interface.h"
#include "core/hal/adapters/ieee1394_interface.h"
#include "core/hal/adapters/tests/recording_layers.h"
#include "core/hal/adapters/usb_interface.h"
#include "core/testing/vtable_slot.h"
#include "quilvex2/host_adapter_stats.h"
#include "quilvex2/time_stamp.h"
#include "quilvex2/utilities.h"

namespace Quilvex2 {
namespace {

using recording::kLayerAnswer;

// Exposes the object lock of an adapter to the test.
template <typename Adapter> class Probe : public Adapter {
public:
    using Adapter::Adapter;
    // The base depends on the template parameter, so the member is found only through this->.
    std::mutex& ObjectLock() { return this->mutex_; }
};

// Stand-ins for the layers' records: only their addresses are ever used.
int s_gigeRecord;
// One variable per bus gives each adapter kind its own address, so a call recorded with another
// bus's handle would not compare equal.
int s_1394Record;
int s_usbRecord;

// The parameter of the parameterized suites; it selects the adapter to build and the column of the
// expectation table.
enum class Bus { GigE, Ieee1394, Usb };

// An adapter of whichever bus, together with what the checks compare against. The lock pointer
// points into the adapter and must not be used after the adapter is gone.
struct AnyAdapter {
    std::unique_ptr<HardwareInterface> adapter;
    std::mutex* lock;
    // The address the layer is expected to receive as its handle.
    const void* handle;
};

// Builds the probing subclass so that the lock can be reached, then gives it back as a plain
// HardwareInterface. The tests therefore go through virtual dispatch as ordinary callers do.
template <typename Adapter, typename Record> AnyAdapter Make(int& token)
{
    // The token's address poses as the layer record. This works only as long as nobody reads
    // through the pointer, since an int lies behind it.
    auto probe = std::make_unique<Probe<Adapter>>(reinterpret_cast<Record>(&token));
    // Must come before the return, which moves probe away. Moving the unique_ptr leaves the
    // adapter where it is, so the address stays good.
    std::mutex* lock = &probe->ObjectLock();
    return {std::move(probe), lock, &token};
}

// Maps the test parameter to an adapter class, its handle type and its token.
AnyAdapter MakeAdapter(Bus bus)
{
    switch (bus) {
    case Bus::GigE:
        return Make<GigEInterface, GigECameraInfo_t*>(s_gigeRecord);
    case Bus::Ieee1394:
        return Make<IEEE1394Interface, IEEE1394CameraInfo_t*>(s_1394Record);
    case Bus::Usb:
        return Make<UsbInterface, HALUsbDevice>(s_usbRecord);
    }
    // Reached by none of the three enumerators; it would give a null adapter.
    return {};
}

// What one operation should do on one bus: forward to `function` (its answer
// passed back) with the lock held or not, or answer `fixed` without a layer call.
struct Expect {
    // Null marks an operation that must answer by itself, and the checks branch on this.
    const char* function;
    // Compared only when a function is named.
    bool locked;
    // Compared only when no function is named.
    HALError fixed;
};
constexpr bool kLocked = true;
constexpr bool kUnlocked = false;
// The fixed answer of 0 is a filler here, because the tests ignore it once a function is set.
Expect Forward(const char* function, bool locked)
{
    return {function, locked, 0};
}
// The lock flag is likewise a filler: without a layer call there is nothing to observe the lock
// from.
Expect Fixed(HALError answer)
{
    return {nullptr, false, answer};
}

// One row of the table: how to invoke the operation, and what to expect on each of the three
// buses.
struct Operation {
    const char* name;
    std::function<HALError(HardwareInterface&)> call;
    Expect gige;
    Expect ieee1394;
    Expect usb;
};

// An empty weak pointer, for rows that need a stop context but never lock it.
std::weak_ptr<Iso> NoStream()
{
    return {};
}

// Gives InitializeIso a real function to store where the test is not about stopping.
void IgnoreStop(std::weak_ptr<Iso>)
{}

// The table that two tests walk, once with a live handle and once after Close. Both build a new
// adapter for each row, so rows do not influence one another through adapter state and their order
// is free.
std::vector<Operation> Operations()
{
    // Static storage lets the lambdas use these variables without a capture, and keeps the
    // addresses good after this function has returned the table. The values carry over between
    // rows, so no row may rely on them.
    static unsigned u;
    static uint64_t w;
    static bool flag;
    static std::string text;
    static void* channel;
    static HALBuffer buffer;
    static HALBufferArray buffers;
    static HALIsoSettings settings;
    static QV2Version version;
    // Four elements, matching the count of 4 that the block rows pass.
    static unsigned data[4];
    static char name[32];
    using HI = HardwareInterface;
    // Columns are name, call, GigE, IEEE 1394, USB. For example, the FreeHandle row expects 5
    // without a layer call on GigE and USB, but a locked call to HAL_1394FreeHandle on IEEE 1394.
    // In fixed answers 0 is kHalSuccess and 1 is kHalFailure, as the separate tests of
    // GetMaxBusSpeed and QueueBuffer show. The stats row passes null because a full IEEE 1394
    // query makes several layer calls, which does not fit the one-call rule; it has its own tests.
    return {
        {"CheckDriverCompatibility",
         [](HI& h) { return h.CheckDriverCompatibility(&version, &text); },
         Forward("HAL_GigECheckDriverCompatibility", kUnlocked),
         Forward("HAL_1394CheckDriverCompatibility", kUnlocked),
         Forward("HAL_UsbCheckDriverCompatibility", kUnlocked)},
        {"GetDriverDeviceName", [](HI& h) { return h.GetDriverDeviceName(text); }, Fixed(20),
         Forward("HAL_1394GetDriverDeviceName", kUnlocked),
         Forward("HAL_UsbGetDriverDeviceName", kUnlocked)},
        {"FreeHandle", [](HI& h) { return h.FreeHandle(); }, Fixed(5),
         Forward("HAL_1394FreeHandle", kLocked), Fixed(5)},
        {"GetConfigInfo",
         [](HI& h) { return h.GetConfigInfo(&u, &u, &u, &u, &u, name, name, &u, &u); },
         Forward("HAL_GigEGetConfigInfo", kUnlocked), Forward("HAL_1394GetConfigInfo", kLocked),
         Forward("HAL_UsbGetConfigInfo", kLocked)},
        {"GetSelfIds", [](HI& h) { return h.GetSelfIds(&w, &w, &w, nullptr); }, Fixed(20),
         Forward("HAL_1394GetSelfIds", kLocked), Fixed(20)},
        {"GetUsbSelfIds", [](HI& h) { return h.GetUsbSelfIds(nullptr); }, Fixed(20), Fixed(20),
         Forward("HAL_UsbGetSelfIds", kLocked)},
        {"GetTopologyInfo", [](HI& h) { return h.GetTopologyInfo(nullptr); }, Fixed(20),
         Forward("HAL_1394GetTopologyInfo", kLocked), Fixed(20)},
        {"GetBusInfo", [](HI& h) { return h.GetBusInfo(&w, &w, &w); }, Fixed(20),
         Forward("HAL_1394GetBusInfo", kLocked), Fixed(20)},
        {"GetAsyncTimeoutRetries", [](HI& h) { return h.GetAsyncTimeoutRetries(&u, &u); },
         Forward("HAL_GigEGetAsyncTimeoutRetries", kLocked),
         Forward("HAL_1394GetAsyncTimeoutRetries", kLocked),
         Forward("HAL_UsbGetAsyncTimeoutRetries", kLocked)},
        {"SetAsyncTimeoutRetries", [](HI& h) { return h.SetAsyncTimeoutRetries(1, 2); },
         Forward("HAL_GigESetAsyncTimeoutRetries", kLocked),
         Forward("HAL_1394SetAsyncTimeoutRetries", kLocked),
         Forward("HAL_UsbSetAsyncTimeoutRetries", kLocked)},
        {"WriteQuadlet", [](HI& h) { return h.WriteQuadlet(0xF0F00614, 0xFFFF, 1, false); },
         Forward("HAL_GigEWriteQuadlet", kLocked), Forward("HAL_1394WriteQuadlet", kLocked),
         Forward("HAL_UsbWriteQuadlet", kLocked)},
        {"ReadQuadlet", [](HI& h) { return h.ReadQuadlet(0xF0F00614, 0xFFFF, &u); },
         Forward("HAL_GigEReadQuadlet", kLocked), Forward("HAL_1394ReadQuadlet", kLocked),
         Forward("HAL_UsbReadQuadlet", kLocked)},
        {"WriteBlock", [](HI& h) { return h.WriteBlock(0xF0F00800, 0xFFFF, data, 4); },
         Forward("HAL_GigEWriteBlock", kLocked), Forward("HAL_1394WriteBlock", kLocked),
         Forward("HAL_UsbWriteBlock", kLocked)},
        {"ReadBlock", [](HI& h) { return h.ReadBlock(0xF0F00800, 0xFFFF, data, 4); },
         Forward("HAL_GigEReadBlock", kLocked), Forward("HAL_1394ReadBlock", kLocked),
         Forward("HAL_UsbReadBlock", kLocked)},
        {"InitializeIso", [](HI& h) { return h.InitializeIso(&settings, &IgnoreStop, NoStream()); },
         Forward("HAL_GigEInitializeIso", kLocked), Forward("HAL_1394InitializeIso", kLocked),
         Forward("HAL_UsbInitializeIso", kLocked)},
        {"CleanupIso", [](HI& h) { return h.CleanupIso(settings); },
         Forward("HAL_GigECleanupIso", kLocked), Forward("HAL_1394CleanupIso", kLocked),
         Forward("HAL_UsbCleanupIso", kLocked)},
        {"StartIso", [](HI& h) { return h.StartIso(&buffers, nullptr, nullptr); },
         Forward("HAL_GigEStartIso", kLocked), Forward("HAL_1394StartIso", kLocked),
         Forward("HAL_UsbStartIso", kLocked)},
        {"FlushIso", [](HI& h) { return h.FlushIso(); }, Fixed(20),
         Forward("HAL_UsbFlushIso", kLocked), Forward("HAL_UsbFlushIso", kLocked)},
        {"StopIso", [](HI& h) { return h.StopIso(); }, Forward("HAL_GigEStopIso", kLocked),
         Forward("HAL_1394StopIso", kLocked), Forward("HAL_UsbStopIso", kLocked)},
        {"QueueBuffer (not streaming)", [](HI& h) { return h.QueueBuffer(&buffer); },
         Forward("HAL_GigEQueueBuffer", kUnlocked), Fixed(1),
         Forward("HAL_UsbQueueBuffer", kUnlocked)},
        {"OpenEventChannel", [](HI& h) { return h.OpenEventChannel(&channel); },
         Forward("HAL_GigEOpenEventChannel", kUnlocked), Fixed(5),
         Forward("HAL_UsbOpenEventChannel", kUnlocked)},
        {"CloseEventChannel", [](HI& h) { return h.CloseEventChannel(&channel); },
         Forward("HAL_GigECloseEventChannel", kUnlocked), Fixed(5),
         Forward("HAL_UsbCloseEventChannel", kUnlocked)},
        {"GetDriverType", [](HI& h) { return h.GetDriverType(&u); },
         Forward("HAL_GigEGetDriverType", kUnlocked), Forward("HAL_1394GetDriverType", kUnlocked),
         Forward("HAL_UsbGetDriverType", kUnlocked)},
        {"AcquireInterfaces", [](HI& h) { return h.AcquireInterfaces(); }, Fixed(0), Fixed(0),
         Forward("HAL_UsbAcquireInterfaces", kUnlocked)},
        {"ReleaseInterfaces", [](HI& h) { return h.ReleaseInterfaces(); }, Fixed(0), Fixed(0),
         Forward("HAL_UsbReleaseInterfaces", kUnlocked)},
        {"GetHostLinkSpeed", [](HI& h) { return h.GetHostLinkSpeed(&u); },
         Forward("HAL_GigEGetHostLinkSpeed", kUnlocked),
         Forward("HAL_1394GetHostLinkSpeed", kUnlocked),
         Forward("HAL_UsbGetHostLinkSpeed", kUnlocked)},
        {"ReadPhyRegister", [](HI& h) { return h.ReadPhyRegister(0, 0, 2, &u); }, Fixed(5),
         Forward("HAL_1394ReadPhyRegister", kUnlocked), Fixed(5)},
        {"WritePhyRegister", [](HI& h) { return h.WritePhyRegister(0, 0, 2, 0); }, Fixed(5),
         Forward("HAL_1394WritePhyRegister", kUnlocked), Fixed(5)},
        {"ReservedOperation", [](HI& h) { return h.ReservedOperation(); }, Fixed(20), Fixed(20),
         Forward("HAL_UsbReservedOperation", kUnlocked)},
        {"SetBandwidthAllocation", [](HI& h) { return h.SetBandwidthAllocation(true); }, Fixed(20),
         Forward("HAL_1394SetBandwidthAllocation", kUnlocked), Fixed(20)},
        {"GetBandwidthAllocation", [](HI& h) { return h.GetBandwidthAllocation(&flag); }, Fixed(20),
         Forward("HAL_1394GetBandwidthAllocation", kUnlocked), Fixed(20)},
        {"GetMaxBusSpeed", [](HI& h) { return h.GetMaxBusSpeed(&u); }, Fixed(0),
         Forward("HAL_1394GetMaxBusSpeed", kUnlocked), Forward("HAL_UsbGetLinkSpeed", kUnlocked)},
        {"SetBusSpeed", [](HI& h) { return h.SetBusSpeed(2); }, Fixed(20),
         Forward("HAL_1394SetBusSpeed", kUnlocked), Fixed(20)},
        {"FireBusReset", [](HI& h) { return h.FireBusReset(); }, Fixed(5),
         Forward("HAL_1394FireBusReset", kUnlocked), Fixed(5)},
        {"GetHostAdapterStats (other buses)", [](HI& h) { return h.GetHostAdapterStats(nullptr); },
         Fixed(5), Fixed(2), Fixed(5)},
        {"GetHostCycleTime",
         [](HI& h) {
             // Local, because only the answer and the recorded call matter in this row.
             TimeStamp time{};
             return h.GetHostCycleTime(&time);
         },
         Fixed(5), Forward("HAL_1394ReadCycleTimer", kUnlocked), Fixed(5)},
        {"ResetBusEventCounts", [](HI& h) { return h.ResetBusEventCounts(); }, Fixed(5), Fixed(0),
         Fixed(5)},
        {"EnableHeartbeat", [](HI& h) { return h.EnableHeartbeat(true); },
         Forward("HAL_GigEEnableHeartbeat", kUnlocked), Fixed(20), Fixed(20)},
        {"SetPacketCapture", [](HI& h) { return h.SetPacketCapture(nullptr, nullptr); },
         Forward("HAL_GigESetPacketCapture", kUnlocked), Fixed(20), Fixed(20)},
        {"GetMaxTransferSize", [](HI& h) { return h.GetMaxTransferSize(&u); }, Fixed(20),
         Forward("HAL_1394GetMaxTransferSize", kUnlocked), Fixed(20)},
        {"Close", [](HI& h) { return h.Close(); }, Forward("HAL_GigEFreeCamera", kLocked),
         Forward("HAL_1394CloseCamera", kLocked), Forward("HAL_UsbCloseCamera", kLocked)},
    };
}

// The recorder is shared by all tests, so it is cleared on both sides of each one: no test
// inherits answers or calls, and none leaves any behind.
class AdapterTest : public ::testing::TestWithParam<Bus> {
protected:
    void SetUp() override { recording::Reset(); }
    void TearDown() override { recording::Reset(); }
};

// The test framework needs parameter names that are unique, not empty, and made of letters, digits
// or underscores.
std::string BusName(const ::testing::TestParamInfo<Bus>& info)
{
    switch (info.param) {
    case Bus::GigE:
        return "GigE";
    case Bus::Ieee1394:
        return "Ieee1394";
    case Bus::Usb:
        return "Usb";
    }
    // Not reached for the three enumerators; an empty name would be refused by the framework.
    return "";
}

// Picks the bus's column. The result refers into the row, so it is good only as long as the row
// lives.
const Expect& ExpectFor(const Operation& operation, Bus bus)
{
    return bus == Bus::GigE ? operation.gige
                            : (bus == Bus::Ieee1394 ? operation.ieee1394 : operation.usb);
}

// Walks the table with a live handle. A forwarded operation must make exactly one layer call, with
// the right handle and lock state, and return the layer's answer unchanged.
TEST_P(AdapterTest, EachOperationForwardsToItsLayerFunctionOrGivesItsFixedAnswer)
{
    // The range-for keeps the temporary vector alive for the whole loop, so references into its
    // rows stay good.
    for (const Operation& operation : Operations()) {
        SCOPED_TRACE(operation.name);
        // The adapter of the previous row is already destroyed here, so anything recorded on its
        // way out is dropped as well.
        recording::Reset();
        AnyAdapter any = MakeAdapter(GetParam());
        // Has to follow the construction, since the lock is a member of this row's adapter.
        recording::WatchLock(any.lock);
        const Expect& expect = ExpectFor(operation, GetParam());

        const HALError answer = operation.call(*any.adapter);

        // A copy taken right after the operation, before the adapter goes out of scope.
        const std::vector<recording::Call> calls = recording::Calls();
        if (expect.function == nullptr) {
            EXPECT_EQ(answer, expect.fixed);
            // The streamed text is evaluated only on failure, when the list has an entry, so
            // front() is never asked of an empty list.
            EXPECT_TRUE(calls.empty()) << "reached " << calls.front().function;
            continue;
        }
        EXPECT_EQ(answer, kLayerAnswer);
        // Fatal rather than a plain expectation, because the lines below index the first call. A
        // failure here ends the test and leaves the later rows unchecked.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].function, expect.function);
        EXPECT_EQ(calls[0].lockHeld, expect.locked);
        // The 1394 adapter uses the USB layer's flush, which is a no-op without a handle.
        const bool sharedNoOp =
            GetParam() == Bus::Ieee1394 && operation.name == std::string("FlushIso");
        // Null is required for the shared flush, not merely tolerated: the IEEE 1394 record must
        // not reach the USB layer.
        EXPECT_EQ(calls[0].handle, sharedNoOp ? nullptr : any.handle);
    }
}

// Once closed, an adapter reaches its layer no more: the layer might not
// test for a missing handle.
TEST_P(AdapterTest, WithoutAHandleEveryLayerOperationAnswersNoDevice)
{
    // The Close row is part of this walk too, so it checks that a second Close answers
    // kHalNoDevice.
    for (const Operation& operation : Operations()) {
        SCOPED_TRACE(operation.name);
        AnyAdapter any = MakeAdapter(GetParam());
        any.adapter->Close();
        // Drops the layer call made by Close itself; whatever is recorded from here on comes from
        // the operation.
        recording::Reset();
        const Expect& expect = ExpectFor(operation, GetParam());

        const HALError answer = operation.call(*any.adapter);

        // Fixed answers do not change with the handle. IEEE 1394 QueueBuffer, for instance, still
        // answers 1, so its streaming test comes before the handle test. Every forwarded row must
        // answer kHalNoDevice, including the IEEE 1394 flush, although that one passes no handle
        // to the layer.
        EXPECT_EQ(answer, expect.function == nullptr ? expect.fixed : kHalNoDevice);
        EXPECT_TRUE(recording::Calls().empty());
    }
    recording::Reset();
    // A new closed adapter for the queries that the table leaves out, since they do not return a
    // HALError or ignore the layer's answer.
    AnyAdapter any = MakeAdapter(GetParam());
    any.adapter->Close();
    recording::Reset();
    EXPECT_FALSE(any.adapter->HasValidHandle());
    // IEEE 1394 answers from its class alone, whereas GigE and USB have to ask the layer and so
    // fall back to Unknown.
    EXPECT_EQ(any.adapter->GetInterfaceType(),
              GetParam() == Bus::Ieee1394 ? InterfaceType::Ieee1394 : InterfaceType::Unknown);
    EXPECT_FALSE(any.adapter->UsesMultipleTransfers());
    // Reports success even without a handle, unlike the forwarded operations.
    EXPECT_EQ(any.adapter->NotifyIsoStop(false), kHalSuccess);
    // The cast gives null for the other buses, so each block runs for one parameter only.
    if (auto* gige = dynamic_cast<GigEInterface*>(any.adapter.get())) {
        unsigned value = 0;
        // A yes-or-no query has no room for an error code, so a missing handle reads as false.
        EXPECT_FALSE(gige->IsInUpdaterMode());
        EXPECT_EQ(gige->ReadGVCPRegister(0xA00, &value), kHalNoDevice);
        EXPECT_EQ(gige->GetLocalPort(&value), kHalNoDevice);
    }
    if (auto* usb = dynamic_cast<UsbInterface*>(any.adapter.get())) {
        EXPECT_FALSE(usb->IsUsb3Vision());
    }
    if (auto* ieee1394 = dynamic_cast<IEEE1394Interface*>(any.adapter.get())) {
        unsigned short bus = 0;
        EXPECT_EQ(ieee1394->GetBusNumber(&bus), kHalNoDevice);
    }
    // Covers all the queries since the last reset in one check.
    EXPECT_TRUE(recording::Calls().empty());
}

TEST_P(AdapterTest, HasValidHandleUntilClosed)
{
    AnyAdapter any = MakeAdapter(GetParam());
    EXPECT_TRUE(any.adapter->HasValidHandle());
    any.adapter->Close();
    EXPECT_FALSE(any.adapter->HasValidHandle());
}

// The stream engine's side of Close: a stop callback that stops the stream
// on the same interface, as the real one does.
struct StopRecord {
    // The callback receives nothing but the stream context, so the adapter and its lock have to be
    // found through this record.
    HardwareInterface* adapter = nullptr;
    std::mutex* lock = nullptr;
    // A plain int suffices even with several closing threads, provided only one of them runs the
    // callback, which is what the tests demand.
    int calls = 0;
    bool lockHeld = false;
    // Kept for comparing addresses and never dereferenced.
    Iso* context = nullptr;
};
// Outlives the single test; the fixture's SetUp puts it back to its defaults.
StopRecord s_stop;

// Notes how it was called, then stops the stream through the adapter's public operations. These
// take the object lock themselves, which is why Close must call it with the lock free.
void StopStream(std::weak_ptr<Iso> context)
{
    ++s_stop.calls;
    // Yields null if the stream object has already gone, so the later address check also proves
    // that it was still alive.
    s_stop.context = context.lock().get();
    s_stop.lockHeld = recording::IsHeld(s_stop.lock);
    if (!s_stop.lockHeld) {  // would deadlock otherwise
        // Stop comes before cleanup; the close test compares this order with the recorded calls.
        s_stop.adapter->StopIso();
        s_stop.adapter->CleanupIso(HALIsoSettings());
    }
}

// Registered first and then replaced, so reaching it at all fails the test.
void OtherStop(std::weak_ptr<Iso>)
{
    ADD_FAILURE() << "a replaced stop callback was called";
}

// Adds a ready adapter and a stream object to the per-bus fixture. The tests drive InitializeIso,
// StartIso and Close, then look at the stop record and the recorded layer calls.
class StreamLifeCycle : public AdapterTest {
protected:
    void SetUp() override
    {
        // Clears the recorder first, so that the new adapter starts with an empty log.
        AdapterTest::SetUp();
        any_ = MakeAdapter(GetParam());
        // Clears the counts of the previous test before the new adapter and lock are entered.
        s_stop = StopRecord();
        s_stop.adapter = any_.adapter.get();
        s_stop.lock = any_.lock;
    }

    // Reduces the log to function names in call order, for comparing whole sequences.
    std::vector<std::string> FunctionsCalled()
    {
        std::vector<std::string> names;
        for (const recording::Call& call : recording::Calls()) {
            names.push_back(call.function);
        }
        return names;
    }

    // Start of the layer's function names; with "StartIso" the GigE parameter gives
    // "HAL_GigEStartIso".
    const char* Prefix()
    {
        return GetParam() == Bus::GigE ? "HAL_GigE"
                                       : (GetParam() == Bus::Ieee1394 ? "HAL_1394" : "HAL_Usb");
    }

    // GigE breaks the naming pattern: its layer frees the camera where the other two close it.
    std::string CloseFunction()
    {
        return GetParam() == Bus::GigE ? "HAL_GigEFreeCamera"
                                       : std::string(Prefix()) + "CloseCamera";
    }

    // Declared first and so destroyed last, after the stream members below.
    AnyAdapter any_;
    // A plain int owned by a shared_ptr is enough, since the tests need a lifetime and an address
    // but no working stream object.
    std::shared_ptr<int> streamEngine_ = std::make_shared<int>(0);
    // Shares ownership with streamEngine_ while pointing at an Iso type. When the count drops to
    // zero an int is deleted, so no Iso is ever built or destroyed. The pointer must not be
    // dereferenced.
    std::shared_ptr<Iso> iso_{streamEngine_, reinterpret_cast<Iso*>(streamEngine_.get())};
    HALIsoSettings settings_;
    HALBufferArray buffers_;
};

// Follows one Close from a running stream to the freed handle, then a second Close that must do
// nothing.
TEST_P(StreamLifeCycle, CloseWhileStreamingStopsTheStreamOnceOutsideTheLockThenCloses)
{
    // The adapter counts as streaming only if the layer's start succeeds, so the recorder's usual
    // answer is replaced.
    recording::SetAnswer(std::string(Prefix()) + "StartIso", kHalSuccess);
    any_.adapter->InitializeIso(&settings_, &StopStream, iso_);
    ASSERT_EQ(any_.adapter->StartIso(&buffers_, nullptr, nullptr), kHalSuccess);
    ASSERT_TRUE(any_.adapter->IsStreaming());
    // Forgets the setup calls, so that the sequence below holds only what Close causes.
    recording::Reset();
    recording::WatchLock(any_.lock);

    EXPECT_EQ(any_.adapter->Close(), kLayerAnswer);

    EXPECT_EQ(s_stop.calls, 1);
    // Sampled inside the callback; had the lock been held, the callback would have skipped its
    // stop calls.
    EXPECT_FALSE(s_stop.lockHeld);
    EXPECT_EQ(s_stop.context, iso_.get());
    const std::string cleanup = std::string(Prefix()) + "CleanupIso";
    // The first two calls come from the callback and the last from Close itself. Freeing any
    // earlier would leave StopIso and CleanupIso without a handle.
    EXPECT_EQ(FunctionsCalled(), (std::vector<std::string>{std::string(Prefix()) + "StopIso",
                                                           cleanup, CloseFunction()}));
    // The handle is freed under the lock, so no locked call can still be using it.
    EXPECT_TRUE(recording::Calls().back().lockHeld);
    EXPECT_FALSE(any_.adapter->HasValidHandle());

    recording::Reset();
    EXPECT_EQ(any_.adapter->Close(), kHalNoDevice);
    // Still one: the second Close finds neither a stream nor a handle.
    EXPECT_EQ(s_stop.calls, 1);
    EXPECT_TRUE(recording::Calls().empty());
}

// Registering a callback is not enough to have it called; only a started stream makes Close use
// it.
TEST_P(StreamLifeCycle, CloseWithoutStreamClosesWithoutCallback)
{
    any_.adapter->InitializeIso(&settings_, &StopStream, iso_);
    EXPECT_EQ(any_.adapter->Close(), kLayerAnswer);
    EXPECT_EQ(s_stop.calls, 0);
    // Looks at the last call only, since InitializeIso is in the log as well.
    EXPECT_EQ(FunctionsCalled().back(), CloseFunction());
}

// A start refused by the layer must leave the adapter not streaming, or Close would stop a stream
// that never ran.
TEST_P(StreamLifeCycle, FailedStartLeavesNothingToStop)
{
    recording::SetAnswer(std::string(Prefix()) + "StartIso", kHalOutOfMemory);
    any_.adapter->InitializeIso(&settings_, &StopStream, iso_);
    EXPECT_EQ(any_.adapter->StartIso(&buffers_, nullptr, nullptr), kHalOutOfMemory);
    EXPECT_FALSE(any_.adapter->IsStreaming());
    any_.adapter->Close();
    EXPECT_EQ(s_stop.calls, 0);
}

// After a stop attempt the stream counts as ended whatever the layer answers. Otherwise Close
// would call the stop callback once more for the same stream.
TEST_P(StreamLifeCycle, StopClearsStreamingEvenWhenTheLayerFails)
{
    recording::SetAnswer(std::string(Prefix()) + "StartIso", kHalSuccess);
    recording::SetAnswer(std::string(Prefix()) + "StopIso", kHalIoFailure);
    any_.adapter->InitializeIso(&settings_, &StopStream, iso_);
    any_.adapter->StartIso(&buffers_, nullptr, nullptr);

    // The failure still reaches the caller, although the state has changed.
    EXPECT_EQ(any_.adapter->StopIso(), kHalIoFailure);
    EXPECT_FALSE(any_.adapter->IsStreaming());
    any_.adapter->Close();
    EXPECT_EQ(s_stop.calls, 0);
}

// The new callback is stored whether or not the layer accepts the settings, so a later Close calls
// the latest one registered.
TEST_P(StreamLifeCycle, FailedInitializeStillReplacesTheStopCallback)
{
    const std::string initialize = std::string(Prefix()) + "InitializeIso";
    any_.adapter->InitializeIso(&settings_, &OtherStop, iso_);
    // Set between the two initializations so that only the second one is refused.
    recording::SetAnswer(initialize, kHalBandwidthExceeded);
    EXPECT_EQ(any_.adapter->InitializeIso(&settings_, &StopStream, iso_), kHalBandwidthExceeded);
    recording::SetAnswer(std::string(Prefix()) + "StartIso", kHalSuccess);
    // The adapter does not require a successful InitializeIso before starting; the layer's answer
    // alone decides.
    any_.adapter->StartIso(&buffers_, nullptr, nullptr);

    any_.adapter->Close();
    // One call to StopStream; the replaced callback would have reported a failure itself.
    EXPECT_EQ(s_stop.calls, 1);
}

// Close used to free the GigE and USB handles without the object lock: a
// locked register access that started after the stream was stopped could
// still be using the handle when it was freed.
struct RacingReader {
    HardwareInterface* adapter = nullptr;
    // Has to be joined before the struct goes out of scope, because destroying a joinable
    // std::thread ends the program.
    std::thread thread;
    // Separate from the adapter's object lock; it guards only the two flags below.
    std::mutex mutex;
    // Signals both flags, so each waiter tests its own condition.
    std::condition_variable changed;
    bool readEntered = false;  // guarded by mutex
    bool freed = false;        // guarded by mutex
};
// Lets the callback find the reader on the test's stack; set only while that test runs.
RacingReader* s_reader = nullptr;

// Stands in for the stream stop; meanwhile another thread starts a register read.
void StartReadDuringClose(std::weak_ptr<Iso>)
{
    // Runs on its own thread because the register read holds the object lock while its hook waits,
    // and this thread must go on to the freeing step meanwhile.
    s_reader->thread = std::thread([] {
        unsigned value = 0;
        s_reader->adapter->ReadQuadlet(0xF0F00000, 0xFFFF, &value);
    });
    std::unique_lock<std::mutex> lock(s_reader->mutex);
    // Returns only once the read is inside the layer and thus holds the object lock. The condition
    // also covers a notification sent before the wait begins. If Close held the lock here, or had
    // already dropped the handle, the read could not get in and this wait would not end.
    s_reader->changed.wait(lock, [] { return s_reader->readEntered; });
}

// Close runs the callback, which starts a read that lingers in the layer with the object lock
// held. Close must then wait for that lock, so the free can happen only after the read has
// returned.
TEST_P(StreamLifeCycle, CloseWaitsForALockedCallStillUsingTheHandle)
{
    RacingReader reader;
    reader.adapter = any_.adapter.get();
    s_reader = &reader;
    bool freedDuringRead = false;
    // The hook runs on the reader thread, within the layer's read function. It captures locals by
    // reference, so they have to outlive the read.
    recording::SetHook(std::string(Prefix()) + "ReadQuadlet", [&] {
        std::unique_lock<std::mutex> lock(reader.mutex);
        reader.readEntered = true;
        reader.changed.notify_all();
        // Give a close that does not wait for the lock every chance to free now.
        freedDuringRead = reader.changed.wait_for(lock, std::chrono::milliseconds(200),
                                                  [&] { return reader.freed; });
    });
    // Runs in the layer's closing function and marks the moment the handle is freed.
    recording::SetHook(CloseFunction(), [&] {
        std::lock_guard<std::mutex> lock(reader.mutex);
        reader.freed = true;
        reader.changed.notify_all();
    });
    recording::SetAnswer(std::string(Prefix()) + "StartIso", kHalSuccess);
    any_.adapter->InitializeIso(&settings_, &StartReadDuringClose, iso_);
    any_.adapter->StartIso(&buffers_, nullptr, nullptr);

    any_.adapter->Close();
    // Needed before the result is read, because freedDuringRead is written on the reader thread
    // without being guarded by the mutex here.
    reader.thread.join();
    s_reader = nullptr;

    // Guards against an empty success: without a free, the next check would hold trivially.
    EXPECT_TRUE(reader.freed);
    EXPECT_FALSE(freedDuringRead);
}

// Four threads close the same streaming adapter. One must do the whole job, and the other three
// must find no device.
TEST_P(StreamLifeCycle, ConcurrentClosesStopAndFreeOnce)
{
    recording::SetAnswer(std::string(Prefix()) + "StartIso", kHalSuccess);
    any_.adapter->InitializeIso(&settings_, &StopStream, iso_);
    any_.adapter->StartIso(&buffers_, nullptr, nullptr);
    recording::Reset();
    recording::WatchLock(any_.lock);

    std::vector<std::thread> closers;
    // Atomic because several closers may count at the same time.
    std::atomic<int> noDevice{0};
    for (int i = 0; i < 4; ++i) {
        closers.emplace_back([&] {
            if (any_.adapter->Close() == kHalNoDevice) {
                ++noDevice;
            }
        });
    }
    // All threads have ended before the plain counters and the log are read.
    for (std::thread& closer : closers) {
        closer.join();
    }
    EXPECT_EQ(s_stop.calls, 1);
    // Four closers less the one that received the layer's own answer.
    EXPECT_EQ(noDevice.load(), 3);
    int frees = 0;
    for (const std::string& name : FunctionsCalled()) {
        // Counts only the freeing call, since the log also holds the stop and cleanup calls.
        frees += name == CloseFunction() ? 1 : 0;
    }
    EXPECT_EQ(frees, 1);
}

// Runs each test of the suite three times, with names ending in the bus, such as
// Buses/AdapterTest.HasValidHandleUntilClosed/GigE.
INSTANTIATE_TEST_SUITE_P(Buses, AdapterTest, ::testing::Values(Bus::GigE, Bus::Ieee1394, Bus::Usb),
                         BusName);
// A derived fixture is a suite of its own and needs its own instantiation; the tests of
// AdapterTest are not repeated for it.
INSTANTIATE_TEST_SUITE_P(Buses, StreamLifeCycle,
                         ::testing::Values(Bus::GigE, Bus::Ieee1394, Bus::Usb), BusName);

// Pins the position of the virtual functions. Inserting, removing or moving one in the base class
// shifts those after it and shows up here; one appended at the end goes unnoticed until it is
// listed.
TEST(HardwareInterfaceSlots, VirtualOperationsKeepTheirOrder)
{
    using test_support::VirtualSlot;
    using HI = HardwareInterface;
    // The order of the rows is itself the expectation, because the index of a row gives its slot.
    const std::vector<std::pair<const char*, int>> slots = {
        {"HasValidHandle", VirtualSlot(&HI::HasValidHandle)},
        {"CheckDriverCompatibility", VirtualSlot(&HI::CheckDriverCompatibility)},
        {"GetDriverDeviceName", VirtualSlot(&HI::GetDriverDeviceName)},
        {"Close", VirtualSlot(&HI::Close)},
        {"FreeHandle", VirtualSlot(&HI::FreeHandle)},
        {"GetConfigInfo", VirtualSlot(&HI::GetConfigInfo)},
        {"GetSelfIds", VirtualSlot(&HI::GetSelfIds)},
        {"GetUsbSelfIds", VirtualSlot(&HI::GetUsbSelfIds)},
        {"GetTopologyInfo", VirtualSlot(&HI::GetTopologyInfo)},
        {"GetBusInfo", VirtualSlot(&HI::GetBusInfo)},
        {"GetAsyncTimeoutRetries", VirtualSlot(&HI::GetAsyncTimeoutRetries)},
        {"SetAsyncTimeoutRetries", VirtualSlot(&HI::SetAsyncTimeoutRetries)},
        {"WriteQuadlet", VirtualSlot(&HI::WriteQuadlet)},
        {"ReadQuadlet", VirtualSlot(&HI::ReadQuadlet)},
        {"WriteBlock", VirtualSlot(&HI::WriteBlock)},
        {"ReadBlock", VirtualSlot(&HI::ReadBlock)},
        {"InitializeIso", VirtualSlot(&HI::InitializeIso)},
        {"CleanupIso", VirtualSlot(&HI::CleanupIso)},
        {"StartIso", VirtualSlot(&HI::StartIso)},
        {"FlushIso", VirtualSlot(&HI::FlushIso)},
        {"StopIso", VirtualSlot(&HI::StopIso)},
        {"QueueBuffer", VirtualSlot(&HI::QueueBuffer)},
        {"OpenEventChannel", VirtualSlot(&HI::OpenEventChannel)},
        {"CloseEventChannel", VirtualSlot(&HI::CloseEventChannel)},
        {"GetDriverType", VirtualSlot(&HI::GetDriverType)},
        {"NotifyIsoStop", VirtualSlot(&HI::NotifyIsoStop)},
        {"AcquireInterfaces", VirtualSlot(&HI::AcquireInterfaces)},
        {"ReleaseInterfaces", VirtualSlot(&HI::ReleaseInterfaces)},
        {"GetHostLinkSpeed", VirtualSlot(&HI::GetHostLinkSpeed)},
        {"ReadPhyRegister", VirtualSlot(&HI::ReadPhyRegister)},
        {"WritePhyRegister", VirtualSlot(&HI::WritePhyRegister)},
        {"ReservedOperation", VirtualSlot(&HI::ReservedOperation)},
        {"SetBandwidthAllocation", VirtualSlot(&HI::SetBandwidthAllocation)},
        {"GetBandwidthAllocation", VirtualSlot(&HI::GetBandwidthAllocation)},
        {"GetMaxBusSpeed", VirtualSlot(&HI::GetMaxBusSpeed)},
        {"SetBusSpeed", VirtualSlot(&HI::SetBusSpeed)},
        {"GetInterfaceType", VirtualSlot(&HI::GetInterfaceType)},
        {"UsesMultipleTransfers", VirtualSlot(&HI::UsesMultipleTransfers)},
        {"FireBusReset", VirtualSlot(&HI::FireBusReset)},
        {"GetHostAdapterStats", VirtualSlot(&HI::GetHostAdapterStats)},
        {"GetHostCycleTime", VirtualSlot(&HI::GetHostCycleTime)},
        {"ResetBusEventCounts", VirtualSlot(&HI::ResetBusEventCounts)},
        {"EnableHeartbeat", VirtualSlot(&HI::EnableHeartbeat)},
        {"SetPacketCapture", VirtualSlot(&HI::SetPacketCapture)},
        {"GetMaxTransferSize", VirtualSlot(&HI::GetMaxTransferSize)},
    };
    // Slots 0 and 1 are the destructor's.
    for (size_t i = 0; i < slots.size(); ++i) {
        // HasValidHandle at index 0 must sit in slot 2, and Close at index 3 in slot 5.
        EXPECT_EQ(slots[i].second, static_cast<int>(i) + 2) << slots[i].first;
    }
}

// For tests that concern a particular bus and choose their adapter themselves, hence without a
// parameter.
class AdapterQueries : public ::testing::Test {
protected:
    void SetUp() override { recording::Reset(); }
    void TearDown() override { recording::Reset(); }
};

// The type comes from the connection state: 0 gives GigE, 1 gives Ieee1394, and a failed query
// gives Unknown even though the state still reads 0.
TEST_F(AdapterQueries, GigEInterfaceTypeFollowsTheControlChannel)
{
    struct Case {
        HALError answer;
        uint8_t state;
        InterfaceType type;
    };
    for (const Case& c :
         {Case{kHalSuccess, 0, InterfaceType::GigE}, Case{kHalSuccess, 1, InterfaceType::Ieee1394},
          Case{kHalInvalidArgument, 0, InterfaceType::Unknown}}) {
        // The expected type differs in each case, so it serves as the label.
        SCOPED_TRACE(static_cast<int>(c.type));
        recording::Reset();
        recording::SetAnswer("HAL_GigEGetConnectionState", c.answer);
        recording::Outputs outputs;
        outputs.connectionState = c.state;
        recording::SetOutputs(outputs);
        // Built anew for each case, so no earlier answer can be carried over.
        AnyAdapter any = MakeAdapter(Bus::GigE);
        EXPECT_EQ(any.adapter->GetInterfaceType(), c.type);
    }
}

// Speed 6 means Usb2 and 7 means Usb3, while another value such as 2 gives Unknown. The last case
// offers speed 7 with a failed query, proving that the answer is checked before the speed is used.
TEST_F(AdapterQueries, UsbInterfaceTypeFollowsTheLinkSpeed)
{
    struct Case {
        HALError answer;
        uint32_t speed;
        InterfaceType type;
    };
    for (const Case& c :
         {Case{kHalSuccess, 6, InterfaceType::Usb2}, Case{kHalSuccess, 7, InterfaceType::Usb3},
          Case{kHalSuccess, 2, InterfaceType::Unknown},
          Case{kHalNoDevice, 7, InterfaceType::Unknown}}) {
        SCOPED_TRACE(c.speed);
        recording::Reset();
        recording::SetAnswer("HAL_UsbGetLinkSpeed", c.answer);
        recording::Outputs outputs;
        outputs.linkSpeed = c.speed;
        recording::SetOutputs(outputs);
        AnyAdapter any = MakeAdapter(Bus::Usb);
        EXPECT_EQ(any.adapter->GetInterfaceType(), c.type);
    }
}

// Queries that the adapters answer from their class, without asking the layer.
TEST_F(AdapterQueries, FixedQueryAnswers)
{
    AnyAdapter gige = MakeAdapter(Bus::GigE);
    AnyAdapter ieee1394 = MakeAdapter(Bus::Ieee1394);
    AnyAdapter usb = MakeAdapter(Bus::Usb);
    unsigned speed = 0;
    EXPECT_EQ(gige.adapter->GetMaxBusSpeed(&speed), kHalSuccess);
    // Starts at 0, so the 4 must have been written by the adapter.
    EXPECT_EQ(speed, 4u);
    EXPECT_EQ(ieee1394.adapter->GetInterfaceType(), InterfaceType::Ieee1394);
    EXPECT_FALSE(gige.adapter->UsesMultipleTransfers());
    EXPECT_FALSE(usb.adapter->UsesMultipleTransfers());
    // Covers all the queries above at once; IEEE 1394 UsesMultipleTransfers is left out because it
    // does ask the layer.
    EXPECT_TRUE(recording::Calls().empty());

    // The USB notification is passed on, but its answer is not.
    EXPECT_EQ(gige.adapter->NotifyIsoStop(true), kHalSuccess);
    EXPECT_EQ(ieee1394.adapter->NotifyIsoStop(true), kHalSuccess);
    EXPECT_TRUE(recording::Calls().empty());
    EXPECT_EQ(usb.adapter->NotifyIsoStop(true), kHalSuccess);
    ASSERT_EQ(recording::Calls().size(), 1u);
    EXPECT_EQ(recording::Calls()[0].function, "HAL_UsbNotifyIsoStop");
}

// The output stays true throughout and only the answer changes, so the second result shows that
// the output is ignored after a failure.
TEST_F(AdapterQueries, Ieee1394MultipleTransfersIsFalseWhenTheQueryFails)
{
    AnyAdapter any = MakeAdapter(Bus::Ieee1394);
    recording::Outputs outputs;
    outputs.multipleTransfers = true;
    recording::SetOutputs(outputs);
    recording::SetAnswer("HAL_1394UsesMultipleTransfers", kHalSuccess);
    EXPECT_TRUE(any.adapter->UsesMultipleTransfers());
    recording::SetAnswer("HAL_1394UsesMultipleTransfers", kHalInvalidArgument);
    EXPECT_FALSE(any.adapter->UsesMultipleTransfers());
}

// The same buffer is refused before the stream starts and forwarded afterwards.
TEST_F(AdapterQueries, Ieee1394QueueBufferReachesTheLayerOnlyWhileStreaming)
{
    AnyAdapter any = MakeAdapter(Bus::Ieee1394);
    HALBuffer buffer;
    EXPECT_EQ(any.adapter->QueueBuffer(&buffer), kHalFailure);
    EXPECT_TRUE(recording::Calls().empty());

    // Start alone opens the gate; no InitializeIso call is needed for it.
    recording::SetAnswer("HAL_1394StartIso", kHalSuccess);
    HALBufferArray buffers;
    any.adapter->StartIso(&buffers, nullptr, nullptr);
    EXPECT_EQ(any.adapter->QueueBuffer(&buffer), kLayerAnswer);
    // The last call, because StartIso is in the log too.
    EXPECT_EQ(recording::Calls().back().function, "HAL_1394QueueBuffer");
}

TEST_F(AdapterQueries, Ieee1394CycleTimeIsSplitIntoItsFields)
{
    AnyAdapter any = MakeAdapter(Bus::Ieee1394);
    recording::Outputs outputs;
    // Packs to 0xCBF3FBFF, and shifting right by 25 gives 101 again. 7999 and 3071 are the highest
    // count and offset of a bus with 8000 cycles a second and 3072 offset steps a cycle. Cycle
    // seconds above 63 set the top bit, so a signed shift would show up.
    outputs.cycleTimer = (101u << 25) | (7999u << 12) | 3071u;
    recording::SetOutputs(outputs);
    recording::SetAnswer("HAL_1394ReadCycleTimer", kHalSuccess);

    TimeStamp time;
    // Filled with a pattern so that the zeros expected below must have been written by the call.
    std::memset(&time, 0xAB, sizeof(time));
    ASSERT_EQ(any.adapter->GetHostCycleTime(&time), kHalSuccess);
    EXPECT_EQ(time.seconds, 0);
    EXPECT_EQ(time.microSeconds, 0u);
    EXPECT_EQ(time.cycleSeconds, 101u);
    EXPECT_EQ(time.cycleCount, 7999u);
    EXPECT_EQ(time.cycleOffset, 3071u);

    // A failed read passes its code on and leaves the record alone.
    recording::SetAnswer("HAL_1394ReadCycleTimer", kHalFailure);
    TimeStamp untouched;
    std::memset(&untouched, 0xAB, sizeof(untouched));
    EXPECT_EQ(any.adapter->GetHostCycleTime(&untouched), kHalFailure);
    // The fill pattern read back as a 32-bit word, which shows that nothing was written.
    EXPECT_EQ(untouched.cycleSeconds, 0xABABABABu);
}

// PHY access may be refused while the rest works. The query must still succeed, with the PHY
// fields at neutral values and the other fields filled in.
TEST_F(AdapterQueries, Ieee1394HostAdapterStatsWithoutPhyAccess)
{
    auto any = MakeAdapter(Bus::Ieee1394);
    // Two resets, one arrival and one error, so the counters differ enough to expose a mix-up; the
    // removal counter stays at zero.
    any.adapter->CountBusEvent(kHalBusReset);
    any.adapter->CountBusEvent(kHalBusReset);
    any.adapter->CountBusEvent(kHalArrival);
    any.adapter->CountBusEvent(kHalBusError);
    // Refuses PHY reads, so the vendor, port and gap fields cannot come from registers.
    recording::SetAnswer("HAL_1394ReadPhyRegister", kHalNotImplemented);
    recording::SetAnswer("HAL_1394ReadCycleTimer", kHalSuccess);
    recording::SetAnswer("HAL_1394GetBusInfo", kHalSuccess);
    recording::SetAnswer("HAL_1394ScanNodes", kHalSuccess);
    recording::Outputs outputs;
    outputs.cycleTimer = (3u << 25) | (17u << 12) | 5u;
    outputs.busNumber = 2;
    outputs.scanFound = true;
    recording::SetOutputs(outputs);

    HostAdapterStats stats;
    // Makes the zeros below meaningful: a field that the call skipped would read as 0xCD bytes.
    std::memset(&stats, 0xCD, sizeof(stats));
    ASSERT_EQ(any.adapter->GetHostAdapterStats(&stats), kHalSuccess);
    EXPECT_STREQ(stats.phyVendorName, "Unknown");
    EXPECT_EQ(stats.numPorts, 0u);
    EXPECT_EQ(stats.gapCount, 0u);
    EXPECT_EQ(stats.portStatus[0], 0u);
    EXPECT_EQ(stats.busResetCount, 2u);
    EXPECT_EQ(stats.arrivalCount, 1u);
    EXPECT_EQ(stats.removalCount, 0u);
    EXPECT_EQ(stats.busErrorCount, 1u);
    EXPECT_EQ(stats.busNumber, 2u);
    EXPECT_EQ(stats.listedVendorNodePresent, 1u);
    EXPECT_EQ(stats.cycleTime.cycleSeconds, 3u);
    EXPECT_EQ(stats.cycleTime.cycleCount, 17u);
    EXPECT_EQ(stats.cycleTime.cycleOffset, 5u);
    for (const recording::Call& call : recording::Calls()) {
        EXPECT_FALSE(call.lockHeld) << call.function;
    }

    EXPECT_EQ(any.adapter->ResetBusEventCounts(), kHalSuccess);
    // The counters are unsigned, so barring overflow their sum is zero only if all four are.
    EXPECT_EQ(any.adapter->GetBusResetCount() + any.adapter->GetArrivalCount() +
                  any.adapter->GetRemovalCount() + any.adapter->GetBusErrorCount(),
              0u);
}

// Here the registers can be read and the bus query fails, the reverse of the previous test.
TEST_F(AdapterQueries, Ieee1394HostAdapterStatsFromThePhy)
{
    auto any = MakeAdapter(Bus::Ieee1394);
    recording::SetAnswer("HAL_1394ReadPhyRegister", kHalNotImplemented);
    recording::SetAnswer("HAL_1394GetBusInfo", kHalFailure);
    recording::Outputs outputs;
    // Keys are page, port and register, in the order ReadPhyRegister takes them. 0xE3 masked with
    // 0x1F leaves 3 ports, and 0xFF masked with 0x3F leaves the gap count. Port status is register
    // 12 of page 0, once per port. The vendor id joins three registers of page 1: 0x08, 0x00 and
    // 0x28.
    outputs.phyRegisters = {
        {{0, 0, 2}, 0xE3},  // 3 ports in bits 0-4
        {{0, 0, 1}, 0xFF},  // gap count 0x3F
        {{0, 0, 12}, 0x11}, {{0, 1, 12}, 0x22},
        {{0, 2, 12}, 0x33}, {{1, 0, 10}, 0x08},  // vendor id 0x080028, high byte first
        {{1, 0, 11}, 0x00}, {{1, 0, 12}, 0x28},
    };
    recording::SetOutputs(outputs);

    HostAdapterStats stats;
    ASSERT_EQ(any.adapter->GetHostAdapterStats(&stats), kHalSuccess);
    EXPECT_EQ(stats.numPorts, 3u);
    EXPECT_EQ(stats.gapCount, 0x3Fu);
    EXPECT_EQ(stats.portStatus[0], 0x11u);
    EXPECT_EQ(stats.portStatus[1], 0x22u);
    EXPECT_EQ(stats.portStatus[2], 0x33u);
    // Just past the three reported ports; the record was not cleared beforehand, so the call
    // itself zeroes unused entries.
    EXPECT_EQ(stats.portStatus[3], 0u);
    EXPECT_STREQ(stats.phyVendorName, "Texas Instruments");
    EXPECT_EQ(stats.busNumber, 0u);  // the bus query failed
}

// The GigE-only services, reached by a down-cast.
TEST_F(AdapterQueries, GigEServicesForwardToTheirLayerFunctions)
{
    struct Case {
        const char* name;
        std::function<HALError(GigEInterface&)> call;
        const char* function;
        bool locked;
    };
    // Static for the same reason as in the operation table: the lambdas capture nothing.
    static unsigned u;
    static unsigned values[2];
    static unsigned char bytes[8];
    static PacketResendInfo info;
    // The register and memory accesses named GVCP take the object lock and the other services do
    // not. Yes-or-no services are turned into kLayerAnswer for true, so that one comparison fits
    // all rows.
    const std::vector<Case> cases = {
        {"DiscoverGigEPacketSize", [](GigEInterface& g) { return g.DiscoverGigEPacketSize(&u); },
         "HAL_GigEDiscoverPacketSize", kUnlocked},
        {"GetPacketResendInfo", [](GigEInterface& g) { return g.GetPacketResendInfo(&info); },
         "HAL_GigEGetPacketResendInfo", kUnlocked},
        {"SetPacketResendInfo", [](GigEInterface& g) { return g.SetPacketResendInfo(&info); },
         "HAL_GigESetPacketResendInfo", kUnlocked},
        {"IsInUpdaterMode",
         [](GigEInterface& g) { return g.IsInUpdaterMode() ? kLayerAnswer : kHalFailure; },
         "HAL_GigEIsInUpdaterMode", kUnlocked},
        {"IsControlLost",
         [](GigEInterface& g) { return g.IsControlLost() ? kLayerAnswer : kHalFailure; },
         "HAL_GigEIsControlLost", kUnlocked},
        {"GetLocalPort", [](GigEInterface& g) { return g.GetLocalPort(&u); },
         "HAL_GigEGetLocalPort", kUnlocked},
        {"GetLocalIPAddress", [](GigEInterface& g) { return g.GetLocalIPAddress(&u); },
         "HAL_GigEGetLocalIPAddress", kUnlocked},
        {"GetPacketResendRequestedCount",
         [](GigEInterface& g) { return g.GetPacketResendRequestedCount(&u); },
         "HAL_GigEGetPacketResendRequestedCount", kUnlocked},
        {"GetPacketResendReceivedCount",
         [](GigEInterface& g) { return g.GetPacketResendReceivedCount(&u); },
         "HAL_GigEGetPacketResendReceivedCount", kUnlocked},
        {"ResetPacketResendRequestedCount",
         [](GigEInterface& g) { return g.ResetPacketResendRequestedCount(); },
         "HAL_GigEResetPacketResendRequestedCount", kUnlocked},
        {"ResetPacketResendReceivedCount",
         [](GigEInterface& g) { return g.ResetPacketResendReceivedCount(); },
         "HAL_GigEResetPacketResendReceivedCount", kUnlocked},
        {"SetMulticastAddress", [](GigEInterface& g) { return g.SetMulticastAddress(1); },
         "HAL_GigESetMulticastAddress", kUnlocked},
        {"SetReceiverMode", [](GigEInterface& g) { return g.SetReceiverMode(1); },
         "HAL_GigESetReceiverMode", kUnlocked},
        {"ReadGVCPRegister", [](GigEInterface& g) { return g.ReadGVCPRegister(0xA00, &u); },
         "HAL_GvcpReadRegister", kLocked},
        {"WriteGVCPRegister", [](GigEInterface& g) { return g.WriteGVCPRegister(0xA00, 2, true); },
         "HAL_GvcpWriteRegister", kLocked},
        {"WriteGVCPRegisterBlock",
         [](GigEInterface& g) { return g.WriteGVCPRegisterBlock(0xD00, values, 2); },
         "HAL_GvcpWriteRegisterBlock", kLocked},
        {"ReadGVCPMemory", [](GigEInterface& g) { return g.ReadGVCPMemory(0x48, bytes, 2); },
         "HAL_GvcpReadMemory", kLocked},
        {"WriteGVCPMemory", [](GigEInterface& g) { return g.WriteGVCPMemory(0x48, bytes, 2); },
         "HAL_GvcpWriteMemory", kLocked},
        {"ReadGVCPRegisterBlock",
         [](GigEInterface& g) { return g.ReadGVCPRegisterBlock(0xD00, values, 2); },
         "HAL_GvcpReadRegisterBlock", kLocked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recording::Reset();
        AnyAdapter any = MakeAdapter(Bus::GigE);
        recording::WatchLock(any.lock);
        // The reference form throws on a wrong type, so a mismatch cannot go on with a null
        // pointer.
        auto& gige = dynamic_cast<GigEInterface&>(*any.adapter);
        EXPECT_EQ(c.call(gige), kLayerAnswer);
        const auto calls = recording::Calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].function, c.function);
        EXPECT_EQ(calls[0].lockHeld, c.locked);
        EXPECT_EQ(calls[0].handle, any.handle);
    }
}

// No lock column is needed, since none of these services may hold the lock.
TEST_F(AdapterQueries, Ieee1394AndUsbServicesForwardWithoutTheLock)
{
    struct Case {
        const char* name;
        std::function<HALError(HardwareInterface&)> call;
        // Chooses the adapter to build and must match the cast inside the lambda, which throws
        // otherwise.
        Bus bus;
        const char* function;
    };
    static unsigned u;
    static unsigned short s;
    const std::vector<Case> cases = {
        {"GetCycleTimer",
         [](HardwareInterface& h) { return dynamic_cast<IEEE1394Interface&>(h).GetCycleTimer(&u); },
         Bus::Ieee1394, "HAL_1394ReadCycleTimer"},
        {"GetBusNumber",
         [](HardwareInterface& h) { return dynamic_cast<IEEE1394Interface&>(h).GetBusNumber(&s); },
         Bus::Ieee1394, "HAL_1394GetBusNumber"},
        {"GetNodeNumber",
         [](HardwareInterface& h) { return dynamic_cast<IEEE1394Interface&>(h).GetNodeNumber(&s); },
         Bus::Ieee1394, "HAL_1394GetNodeNumber"},
        {"SetNodeNumber",
         [](HardwareInterface& h) { return dynamic_cast<IEEE1394Interface&>(h).SetNodeNumber(3); },
         Bus::Ieee1394, "HAL_1394SetNodeNumber"},
        {"SetBusNumber",
         [](HardwareInterface& h) { return dynamic_cast<IEEE1394Interface&>(h).SetBusNumber(1); },
         Bus::Ieee1394, "HAL_1394SetBusNumber"},
        {"GetUsbLinkInfo",
         [](HardwareInterface& h) { return dynamic_cast<UsbInterface&>(h).GetUsbLinkInfo(&u); },
         Bus::Usb, "HAL_UsbGetLinkInfo"},
        {"GetUsbPortStatus",
         [](HardwareInterface& h) { return dynamic_cast<UsbInterface&>(h).GetUsbPortStatus(&u); },
         Bus::Usb, "HAL_UsbGetPortStatus"},
        {"IsUsb3Vision",
         [](HardwareInterface& h) {
             // Maps true to the common expected answer, since the service returns no code.
             return dynamic_cast<UsbInterface&>(h).IsUsb3Vision() ? kLayerAnswer : kHalFailure;
         },
         Bus::Usb, "HAL_UsbIsU3VDevice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recording::Reset();
        AnyAdapter any = MakeAdapter(c.bus);
        recording::WatchLock(any.lock);
        EXPECT_EQ(c.call(*any.adapter), kLayerAnswer);
        const auto calls = recording::Calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].function, c.function);
        EXPECT_FALSE(calls[0].lockHeld);
        EXPECT_EQ(calls[0].handle, any.handle);
    }
}

// The pointer form of the cast gives null on another bus, which is how callers can test for a bus
// before using its own services.
TEST_F(AdapterQueries, DownCastTellsTheBusApart)
{
    AnyAdapter usb = MakeAdapter(Bus::Usb);
    EXPECT_EQ(dynamic_cast<GigEInterface*>(usb.adapter.get()), nullptr);
    EXPECT_NE(dynamic_cast<UsbInterface*>(usb.adapter.get()), nullptr);
}

}  // namespace
}  // namespace Quilvex2
