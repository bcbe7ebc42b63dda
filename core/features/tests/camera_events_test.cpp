// Camera events over the simulated camera in process: the event list this
// system ships, and one whose test loader lists two events, delivered
// through a simulated event channel on the event thread.
#include "core/features/camera_events.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/iidc/iidc_registers.h"
#include "core/testing/thread_count.h"
#include "tests/sim/sim_event_channel.h"
#include "tests/sim/sim_interface.h"

namespace Quilvex2 {
namespace {

using Testing::BaselineThreadCount;
using Testing::ThreadCount;

constexpr uint32_t kCommandBase = 0xF0F00000;
// The test loader puts these two registers into both of its events and SetUp defines them in the
// simulated camera, so the values here, in the table and in the expected writes stay in step.
constexpr uint32_t kSelectRegister = 0x1B00;
constexpr uint32_t kControlRegister = 0x1B04;
constexpr uint64_t kExposureEndId = 0x9001;
constexpr uint64_t kFrameStartId = 0x9002;

// The working set of event functions. Connect gives it to the bus layer that a test expects to be
// used and gives kWrongPath to the other one.
const EventFunctions kSimEvents = {
    sim::SimEventChannel::WaitForEvent, sim::SimEventChannel::ReadEvent,
    sim::SimEventChannel::GetEventId,   sim::SimEventChannel::GetEventData,
    sim::SimEventChannel::FlushEvents,  sim::SimEventChannel::CancelEventWait};

// The path a camera's driver does not choose: any use of it is a fault.
HALError Unexpected()
{
    // ADD_FAILURE records the failure and carries on, so it works in a function that returns a
    // value. The pause keeps a loop that calls this again and again from spinning at full speed.
    ADD_FAILURE() << "the other bus layer's event functions were used";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return kHalNotSupported;
}
const EventFunctions kWrongPath = {[](void*, uint64_t*) { return Unexpected(); },
                                   [](void*, void*, uint64_t*, int32_t) { return Unexpected(); },
                                   [](const void*, uint64_t, uint64_t*) { return Unexpected(); },
                                   [](const void*, uint64_t, uint64_t*) { return Unexpected(); },
                                   [](void*) { return Unexpected(); },
                                   [](void*) { return Unexpected(); }};

// The name is copied into a string, so a test can read it after the callback has returned. The
// thread id shows who made the call.
struct Delivery {
    std::string name;
    uint64_t id;
    uint64_t data;
    uint64_t userWord;
    std::thread::id thread;
};

// What the callbacks received; its address is their first user word.
struct Recorder {
    // Guards deliveries and deregistered, which the event thread writes while the test thread
    // reads them. The list pointer is set in Connect, before a callback can be registered.
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Delivery> deliveries;
    EventList* list = nullptr;  // for a callback that deregisters
    std::optional<int> deregistered;

    // Waits for at least count deliveries, for up to five seconds, and returns false if they do
    // not come. The predicate is checked under the lock before sleeping, so a delivery that
    // arrived earlier is not missed.
    bool WaitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(5),
                                [&] { return deliveries.size() >= count; });
    }
    // Returns a copy, so the test can examine it without the lock while the event thread may still
    // add more.
    std::vector<Delivery> Deliveries()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return deliveries;
    }
};

// Runs on the event thread. The user data must be a Recorder that outlives the registration.
void Record(EventCallbackData* data)
{
    auto* recorder = static_cast<Recorder*>(data->eventUserData);
    std::lock_guard<std::mutex> lock(recorder->mutex);
    recorder->deliveries.push_back({data->eventName, data->eventId, data->eventData,
                                    data->eventUserWord, std::this_thread::get_id()});
    recorder->arrived.notify_all();
}

// Calls back into the list from inside a delivery. The recorder's lock is taken only after
// DeregisterEvent has returned, so it is not held during that call.
void DeregisterItself(EventCallbackData* data)
{
    auto* recorder = static_cast<Recorder*>(data->eventUserData);
    EventOptions options;
    options.eventName = data->eventName;
    const int result = recorder->list->DeregisterEvent(&options);
    std::lock_guard<std::mutex> lock(recorder->mutex);
    // Stored under the same lock as the delivery, so a test woken by WaitFor also finds the
    // result.
    recorder->deregistered = result;
    recorder->deliveries.push_back(
        {data->eventName, data->eventId, data->eventData, 0, std::this_thread::get_id()});
    recorder->arrived.notify_all();
}

// Polls every millisecond for states that nothing signals, such as a thread having ended. The
// condition is tested at least once, and false means it still did not hold after about five
// seconds.
bool Eventually(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

struct LoaderCall {
    std::string fileName;
    std::string modelName;
};

// Holds a simulated camera and event channel. Connect builds the interface and the event list over
// them and has to run before Register or Deregister, which use the list without checking it.
class CameraEvents : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Taken before any event list exists, so the tests can tell the event thread from the
        // threads the process already had.
        threadsBefore = BaselineThreadCount();
        for (uint32_t offset : {kSelectRegister, kControlRegister}) {
            camera.DefineRegister(camera.Command(offset), {0, 0xFFFFFFFF, 0, 1});
        }
    }

    // Without a driver code the override stays empty, and withChannel false leaves the interface
    // without an event channel. usbPathExpected decides which of the list's two function sets is
    // the working one; the first belongs to the USB layer, and the other set fails the test when
    // used.
    void Connect(HALBusKind bus, std::optional<unsigned> driverCode = std::nullopt,
                 bool withChannel = true, bool usbPathExpected = false)
    {
        sim::SimInterfaceOptions options;
        options.bus = bus;
        interface = std::make_shared<sim::SimInterface>(camera, options);
        sim::SimAnswerOverrides overrides;
        overrides.driverCode = driverCode;
        overrides.eventChannel = withChannel ? &channel : nullptr;
        interface->SetAnswerOverrides(overrides);
        // Stands in for reading a table file: it notes what was asked for, fills two entries and
        // returns their number. ExposureEnd gets select value 1 with 0xE1 and 0xD1 for on and off,
        // and FrameStart gets 2 with 0xE2 and 0xD2, so a recorded write can be traced to its
        // event.
        list = std::make_unique<EventList>(
            [this](const char* fileName, const std::string& model, CameraEvent* entries) {
                loaderCalls.push_back({fileName, model});
                entries[0].eventName = "ExposureEnd";
                entries[0].eventId = kExposureEndId;
                entries[1].eventName = "FrameStart";
                entries[1].eventId = kFrameStartId;
                for (uint32_t i = 0; i < 2; ++i) {
                    entries[i].selectRegister = kSelectRegister;
                    entries[i].selectValue = i + 1;
                    entries[i].controlRegister = kControlRegister;
                    entries[i].enableValue = 0xE1 + i;
                    entries[i].disableValue = 0xD1 + i;
                }
                return 2;
            },
            usbPathExpected ? kSimEvents : kWrongPath, usbPathExpected ? kWrongPath : kSimEvents);
        // This is the call that makes the list run the loader, if the driver supports events.
        list->SetIO(interface, kCommandBase, iidc::kRegisterSpaceBase);
        recorder.list = list.get();
        // Drops the accesses made while connecting, so Writes shows only what the test itself
        // causes.
        camera.ClearTrace();
    }

    // The recorder is passed as user data whatever the callback, since both callbacks cast it
    // back. The result is the list's own code, kEventOk or kEventRefused.
    int Register(const char* name, EventCallback callback = Record, uint64_t word = 0)
    {
        EventOptions options;
        options.eventCallback = callback;
        options.eventName = name;
        options.eventUserData = &recorder;
        options.eventUserWord = word;
        return list->RegisterEvent(&options);
    }

    int Deregister(const char* name)
    {
        EventOptions options;
        options.eventName = name;
        return list->DeregisterEvent(&options);
    }

    // Register writes as (offset, value).
    std::vector<std::pair<uint32_t, uint32_t>> Writes() const
    {
        std::vector<std::pair<uint32_t, uint32_t>> writes;
        // Reads are skipped and addresses are made relative to the command base, so an entry
        // compares directly with kSelectRegister and kControlRegister.
        for (const sim::Access& access : camera.Trace()) {
            if (access.kind == sim::AccessKind::WriteQuadlet) {
                writes.emplace_back(static_cast<uint32_t>(access.address - camera.Command(0)),
                                    access.firstValue);
            }
        }
        return writes;
    }

    using Writes_ = std::vector<std::pair<uint32_t, uint32_t>>;

    // A joined thread's task may linger in /proc for a moment after the join.
    bool NoThreadLeft() const
    {
        return Eventually([this] { return ThreadCount() == threadsBefore; });
    }

    // Members are destroyed in reverse order. The list must stay last: its destructor stops the
    // event thread, which uses the recorder, channel, interface and camera declared above it.
    int threadsBefore = 0;
    sim::SimCamera camera;
    sim::SimEventChannel channel;
    std::shared_ptr<sim::SimInterface> interface;
    Recorder recorder;
    std::vector<LoaderCall> loaderCalls;
    std::unique_ptr<EventList> list;
};

// Uses a default-constructed list instead of Connect, so no test loader is involved.
TEST_F(CameraEvents, ShippedListOffersNoEvent)
{
    sim::SimInterfaceOptions options;
    options.bus = kHalBusGigE;
    interface = std::make_shared<sim::SimInterface>(camera, options);
    EventList shipped;
    shipped.SetIO(interface, kCommandBase, iidc::kRegisterSpaceBase);
    camera.ClearTrace();
    EventOptions options1;
    options1.eventCallback = Record;
    options1.eventName = "ExposureEnd";
    EXPECT_EQ(shipped.EventCount(), 0);
    EXPECT_EQ(shipped.RegisterEvent(&options1), EventList::kEventRefused);
    // Over an empty list, registering or deregistering everything succeeds with nothing to do,
    // while naming a single event is refused.
    EXPECT_EQ(shipped.RegisterAllEvents(&options1), EventList::kEventOk);
    EXPECT_EQ(shipped.DeregisterAllEvents(), EventList::kEventOk);
    EXPECT_EQ(shipped.DeregisterEvent(&options1), EventList::kEventRefused);
    EXPECT_FALSE(shipped.EventThreadRunning());
    // The trace was cleared after SetIO, so this shows that none of the calls above touched a
    // register.
    EXPECT_TRUE(camera.Trace().empty());
}

TEST_F(CameraEvents, OnlyEventDriversLoadTheModelsTable)
{
    struct Case {
        const char* name;
        HALBusKind bus;
        std::optional<unsigned> driverCode;
        bool loads;
    };
    // Driver codes 12 and 13 sit on either side of the limit for GigE. For USB the default driver
    // loads nothing, and code 7 does.
    const Case cases[] = {
        {"Ieee1394", kHalBus1394, std::nullopt, false},
        {"UsbOnThisPlatform", kHalBusUsb, std::nullopt, false},
        {"UsbEventDriver", kHalBusUsb, 7u, true},
        {"GigE", kHalBusGigE, std::nullopt, true},
        {"LastGigEDriver", kHalBusGigE, 12u, true},
        {"PastTheGigEDrivers", kHalBusGigE, 13u, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        loaderCalls.clear();
        // Only the case with code 7 expects the USB functions; an empty optional compares unequal
        // to 7. Each round replaces the interface and the list of the one before.
        Connect(c.bus, c.driverCode, true, c.driverCode == 7u);
        // An assertion rather than an expectation, because the first element is accessed below.
        ASSERT_EQ(loaderCalls.size(), c.loads ? 1u : 0u);
        EXPECT_EQ(list->EventCount(), c.loads ? 2 : 0);
        if (c.loads) {
            EXPECT_EQ(loaderCalls[0].fileName, "mrx_events_table.dat");
            EXPECT_EQ(loaderCalls[0].modelName, camera.Identity().modelName);
        }
    }
}

// The event is switched on in the camera before the channel is opened, so a failed opening has to
// be undone: the same select value is written again, followed by the off value 0xD1.
TEST_F(CameraEvents, WithoutAnEventChannelTheEventIsSwitchedOnAndOffAgain)
{
    Connect(kHalBusGigE, std::nullopt, /*withChannel=*/false);
    EXPECT_EQ(Register("ExposureEnd"), EventList::kEventRefused);
    EXPECT_EQ(Writes(), (Writes_{{kSelectRegister, 1},
                                 {kControlRegister, 0xE1},
                                 {kSelectRegister, 1},
                                 {kControlRegister, 0xD1}}));
    EXPECT_FALSE(list->EventThreadRunning());
    EXPECT_TRUE(NoThreadLeft());
}

TEST_F(CameraEvents, DeliversOnTheEventThreadInOrder)
{
    Connect(kHalBusGigE);
    ASSERT_EQ(Register("ExposureEnd", Record, 77), EventList::kEventOk);
    EXPECT_EQ(Writes(), (Writes_{{kSelectRegister, 1}, {kControlRegister, 0xE1}}));
    EXPECT_TRUE(list->EventThreadRunning());
    channel.Post(kExposureEndId, 5);
    channel.Post(kFrameStartId, 6);  // not registered: nobody is called
    channel.Post(0x7777, 8);         // no such event
    // Posted last on purpose. Events are handled in order, so once this one has arrived the two
    // before it have already been passed over, and a count of exactly 2 shows they reached no
    // callback.
    channel.Post(kExposureEndId, 7);
    ASSERT_TRUE(recorder.WaitFor(2));
    const std::vector<Delivery> got = recorder.Deliveries();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].name, "ExposureEnd");
    EXPECT_EQ(got[0].id, kExposureEndId);
    EXPECT_EQ(got[0].data, 5u);
    EXPECT_EQ(got[0].userWord, 77u);
    EXPECT_EQ(got[1].data, 7u);
    // Callbacks must not run on the registering thread, and both deliveries must come from the
    // same one.
    EXPECT_NE(got[0].thread, std::this_thread::get_id());
    EXPECT_EQ(got[0].thread, got[1].thread);

    EXPECT_EQ(Deregister("ExposureEnd"), EventList::kEventOk);
    // Removing the only registration ends the thread before Deregister returns, so no waiting is
    // needed here.
    EXPECT_FALSE(list->EventThreadRunning());
    EXPECT_TRUE(NoThreadLeft());
}

// The functions for the other bus layer are the failing set here, so a wrong choice fails the test
// even if the event still arrives.
TEST_F(CameraEvents, UsbEventDriverUsesTheUsbLayersFunctions)
{
    Connect(kHalBusUsb, 7u, true, /*usbPathExpected=*/true);
    ASSERT_EQ(Register("FrameStart"), EventList::kEventOk);
    channel.Post(kFrameStartId, 9);
    ASSERT_TRUE(recorder.WaitFor(1));
    EXPECT_EQ(recorder.Deliveries()[0].data, 9u);
    EXPECT_EQ(Deregister("FrameStart"), EventList::kEventOk);
}

TEST_F(CameraEvents, OneThreadServesEveryRegistrationUntilTheLastGoes)
{
    Connect(kHalBusGigE);
    ASSERT_EQ(Register("ExposureEnd"), EventList::kEventOk);
    EXPECT_EQ(channel.Flushes(), 1u);  // the channel opened and flushed once
    const int withThread = ThreadCount();
    // Exactly one thread more than before, and the second registration below must not add another.
    EXPECT_EQ(withThread, threadsBefore + 1);
    ASSERT_EQ(Register("FrameStart"), EventList::kEventOk);
    EXPECT_EQ(channel.Flushes(), 1u);
    EXPECT_EQ(ThreadCount(), withThread);

    ASSERT_EQ(Deregister("ExposureEnd"), EventList::kEventOk);
    // The wait is cancelled only when the last registration goes; here FrameStart is still
    // registered.
    EXPECT_EQ(channel.Cancels(), 0u);
    EXPECT_TRUE(list->EventThreadRunning());
    // Posted ahead of the FrameStart event, so if it were delivered it would be the first entry
    // and the id check below would fail.
    channel.Post(kExposureEndId, 1);  // deregistered: not delivered
    channel.Post(kFrameStartId, 2);
    ASSERT_TRUE(recorder.WaitFor(1));
    EXPECT_EQ(recorder.Deliveries()[0].id, kFrameStartId);

    ASSERT_EQ(Deregister("FrameStart"), EventList::kEventOk);
    EXPECT_EQ(channel.Cancels(), 1u);
    EXPECT_FALSE(list->EventThreadRunning());
    EXPECT_TRUE(NoThreadLeft());
    // Checked after the thread has gone, when no late delivery can add to the count.
    EXPECT_EQ(recorder.Deliveries().size(), 1u);
}

TEST_F(CameraEvents, RefusalsChangeNothing)
{
    Connect(kHalBusGigE);
    ASSERT_EQ(Register("ExposureEnd", Record, 1), EventList::kEventOk);
    camera.ClearTrace();
    EXPECT_EQ(Register("ExposureEnd", Record, 2), EventList::kEventRefused);
    EXPECT_EQ(Register("exposureend"), EventList::kEventRefused);  // case matters
    EXPECT_EQ(Register(nullptr), EventList::kEventRefused);
    EventOptions all;
    all.eventCallback = Record;
    all.eventUserData = &recorder;
    // Refused as a whole because ExposureEnd is already taken. The empty write list below shows
    // that FrameStart was not switched on along the way.
    EXPECT_EQ(list->RegisterAllEvents(&all), EventList::kEventRefused);
    EXPECT_EQ(Deregister("FrameStart"), EventList::kEventRefused);  // never registered
    EXPECT_TRUE(Writes().empty());

    channel.Post(kExposureEndId, 3);
    ASSERT_TRUE(recorder.WaitFor(1));
    // The word is 1, not 2: the refused second registration did not overwrite the first one's
    // options.
    EXPECT_EQ(recorder.Deliveries()[0].userWord, 1u);  // the first registration's
}

TEST_F(CameraEvents, RegisterAllAndDeregisterAll)
{
    Connect(kHalBusGigE);
    EventOptions all;
    all.eventCallback = Record;
    // Registering everything must not look at the name, so one that matches no event does no harm.
    all.eventName = "ignored";
    all.eventUserData = &recorder;
    all.eventUserWord = 5;
    ASSERT_EQ(list->RegisterAllEvents(&all), EventList::kEventOk);
    channel.Post(kFrameStartId, 1);
    channel.Post(kExposureEndId, 2);
    ASSERT_TRUE(recorder.WaitFor(2));
    // Deliveries follow the order of posting, not the order of the table, where ExposureEnd comes
    // first.
    EXPECT_EQ(recorder.Deliveries()[0].name, "FrameStart");
    EXPECT_EQ(recorder.Deliveries()[1].name, "ExposureEnd");
    EXPECT_EQ(list->DeregisterAllEvents(), EventList::kEventOk);
    EXPECT_FALSE(list->EventThreadRunning());
    EXPECT_TRUE(NoThreadLeft());
}

TEST_F(CameraEvents, ReconnectingLeavesNoCallbackLiveAndNoThread)
{
    Connect(kHalBusGigE);
    ASSERT_EQ(Register("ExposureEnd"), EventList::kEventOk);
    // The camera reconnects: the table comes again, every event switched off.
    list->SetIO(interface, kCommandBase, iidc::kRegisterSpaceBase);
    // Connecting again has to stop the old event thread even though its event was never
    // deregistered.
    EXPECT_FALSE(list->EventThreadRunning());
    EXPECT_TRUE(NoThreadLeft());
    EXPECT_EQ(Deregister("ExposureEnd"), EventList::kEventRefused);  // nothing registered
    ASSERT_EQ(Register("ExposureEnd"), EventList::kEventOk);         // and free to register
    channel.Post(kExposureEndId, 4);
    ASSERT_TRUE(recorder.WaitFor(1));
}

// The thread cannot join itself, so when a callback removes the last event the thread has to end
// on its own and is joined later by another thread.
TEST_F(CameraEvents, CallbackMayDeregisterItsOwnLastEvent)
{
    Connect(kHalBusGigE);
    ASSERT_EQ(Register("ExposureEnd", DeregisterItself), EventList::kEventOk);
    channel.Post(kExposureEndId, 1);
    ASSERT_TRUE(recorder.WaitFor(1));
    // The delivery is recorded while the callback is still running, so the thread may need a
    // moment longer to finish.
    ASSERT_TRUE(Eventually([&] { return !list->EventThreadRunning(); }));
    {
        // The value was written on the event thread, so it is read under the same lock.
        std::lock_guard<std::mutex> lock(recorder.mutex);
        EXPECT_EQ(recorder.deregistered, EventList::kEventOk);
    }
    EXPECT_EQ(channel.Cancels(), 1u);
    // Registering again from outside joins the ended thread and starts anew.
    ASSERT_EQ(Register("ExposureEnd"), EventList::kEventOk);
    channel.Post(kExposureEndId, 2);
    ASSERT_TRUE(recorder.WaitFor(2));
    // Destroys the list, and with it the second event thread, before threads are counted.
    list.reset();
    EXPECT_TRUE(NoThreadLeft());
}

TEST_F(CameraEvents, DestructionStopsAndJoinsTheThread)
{
    Connect(kHalBusGigE);
    ASSERT_EQ(Register("ExposureEnd"), EventList::kEventOk);
    ASSERT_EQ(Register("FrameStart"), EventList::kEventOk);
    EXPECT_EQ(ThreadCount(), threadsBefore + 1);
    list.reset();
    // Two events were registered, but there is one thread and therefore one wait to cancel.
    EXPECT_EQ(channel.Cancels(), 1u);
    EXPECT_TRUE(NoThreadLeft());
}

TEST(VersionString, ClassifiesByFormAndFirstNumber)
{
    struct Case {
        const char* text;
        int kind;
    };
    // A recognised text has a prefix with four numbers, a blank and three colon-separated fields.
    // The first number then decides: 1 and 2 have their own kinds here, and 3 falls under
    // kVersionKindOther.
    const Case cases[] = {
        {"Ver-2.1.0.5 12:30:45", kVersionKindTwo},
        {"Rel-1.0.12.7 a:b:c", kVersionKindOne},
        {"Rel-3.0.0.1 a:b:c", kVersionKindOther},
        {"Ver-2.1.0.5", kVersionKindOther},           // no colon-separated fields
        {"Ver-2.1.0.5 a::b:c:d", kVersionKindOther},  // four fields
        {"Ver-2..1.0.5 a:b:c", kVersionKindTwo},      // empty segments are skipped
        {"Ver-2.1.0 a:b:c", kVersionKindOther},       // three numbers
        {"Ver 2.1.0.5 a:b:c", kVersionKindOther},  // the word before the blank is the prefix alone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int kind = 0;
        // The return value reports only whether the arguments were usable. A text that fits no
        // form still returns 0, with kVersionKindOther as its kind.
        EXPECT_EQ(ClassifyVersionString(c.text, std::strlen(c.text), &kind), 0);
        EXPECT_EQ(kind, c.kind);
    }
    // Only `length` octets count.
    const char text[] = "Ver-2.1.0.5 1:2:3 and more:fields";
    int kind = 0;
    EXPECT_EQ(ClassifyVersionString(text, 17, &kind), 0);
    EXPECT_EQ(kind, kVersionKindTwo);

    // A null text, a length of zero and a null result pointer are each refused with 1.
    EXPECT_EQ(ClassifyVersionString(nullptr, 4, &kind), 1);
    EXPECT_EQ(ClassifyVersionString(text, 0, &kind), 1);
    EXPECT_EQ(ClassifyVersionString(text, 4, nullptr), 1);
}

}  // namespace
}  // namespace Quilvex2
