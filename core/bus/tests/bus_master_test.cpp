// The bus master against stand-ins for the IEEE 1394 and USB layers and the
// real GigE layer with simulated cameras. GigE enumeration broadcasts, so
// every test runs in a private network namespace of its own.
#include "core/bus/bus_master.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/bus/guid.h"
#include "core/bus/tests/fake_buses.h"
#include "core/bus/tests/test_support.h"
#include "core/hal/adapters/hardware_interface.h"
#include "core/image/image_converter.h"
#include "tests/sim/gige/sim_gige_camera.h"
#include "tests/sim/sim_camera.h"

namespace Quilvex2 {
namespace {

using bus_test::ThreadCount;

using bus_test::FakeBuses;
using bus_test::FakeCamera;
using namespace std::chrono_literals;

// Upper bound for one wait, not a pace: a passing test goes on as soon as its condition holds, so
// a generous value costs time only when something fails.
constexpr auto kWait = 10s;

// Polls until `done` holds or the wait runs out.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kWait)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Names and the other fields keep their defaults, so cameras made here differ by serial number
// alone. The identity is hashed from names and serial, hence two cameras in one list need
// different numbers.
FakeCamera Camera(uint32_t serialNumber)
{
    FakeCamera camera;
    camera.serialNumber = serialNumber;
    return camera;
}

// Records every call of a bus callback and whether two ever overlapped.
struct Recorder {
    // Static, because the bus master takes a plain function and a context pointer. The context is
    // the address of the recorder, which therefore has to stay alive as long as a delivery may
    // still run.
    static void Call(void* self, unsigned serialNumber)
    {
        auto* recorder = static_cast<Recorder*>(self);
        // fetch_add returns the value before the addition: 0 means nobody else is inside, 1 means
        // another call has entered and not yet left. The flag is never cleared, so a single
        // overlap is still visible at the end of the test.
        if (recorder->running.fetch_add(1) != 0) {
            recorder->overlapped = true;
        }
        // Runs before the call is counted, so a hook that blocks or sleeps also holds back Count.
        // Tests use this to tell a delivery that has started from one that has finished.
        if (recorder->hook) {
            recorder->hook(serialNumber);
        }
        recorder->running.fetch_sub(1);
        // Last, under the lock that Count takes: a test that saw the call
        // counted knows the callback is done with this recorder.
        std::lock_guard<std::mutex> lock(recorder->mutex);
        recorder->serials.push_back(serialNumber);
    }

    std::vector<unsigned> Serials()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return serials;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return serials.size();
    }

    std::mutex mutex;
    std::vector<unsigned> serials;  // guarded by mutex
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::function<void(unsigned)> hook;  // set before registration
};

class BusMasterTest : public ::testing::Test {
protected:
    // googletest still calls TearDown after a skip in SetUp, but not the test body. holdsConverter
    // then stays false, and nothing is released that was never acquired.
    void SetUp() override
    {
        if (std::getenv("QV2_IN_NETNS") == nullptr) {
            GTEST_SKIP() << "GigE enumeration broadcasts: only inside a private network namespace";
        }
        // The converter, which the bus master keeps alive, runs threads of
        // its own: held here so that they are in the baseline.
        Singleton<ImageConverter>::GetInstance();
        holdsConverter = true;
        // Baseline for the checks that the bus master leaves no thread behind. It has to be read
        // after the converter exists and before a test acquires the bus master.
        threadsBefore = ThreadCount();
    }

    // The bus master goes first, while the fake buses and the recorders still exist as members of
    // the fixture. Its shutdown closes handles and deregisters through the fakes.
    void TearDown() override
    {
        ReleaseAll();
        if (holdsConverter) {
            Singleton<ImageConverter>::ReleaseInstance();
        }
    }

    // Every reference a test takes goes through here, so that the count in users matches what
    // TearDown has to give back.
    BusMaster* Acquire()
    {
        ++users;
        return Singleton<BusMaster>::GetInstance();
    }

    // The count drops before the reference does. The release may destroy the bus master, and
    // ReleaseAll must not find a user that is already on its way out.
    void Release()
    {
        --users;
        Singleton<BusMaster>::ReleaseInstance();
    }

    BusMaster* Start()
    {
        BusMaster* master = Acquire();
        EXPECT_EQ(master->Initialize().GetType(), ErrorType::Ok);
        return master;
    }

    // The recorder is passed by address and one recorder may be registered several times. Its hook
    // has to be set before this call, since a delivery can read it from another thread at once.
    void* Register(BusMaster* master, Recorder& recorder, BusCallbackType type)
    {
        void* handle = nullptr;
        EXPECT_EQ(master->RegisterCallback(&Recorder::Call, type, &recorder, &handle).GetType(),
                  ErrorType::Ok);
        return handle;
    }

    // Result is in the bus master's own list order. The count and the entries are read in separate
    // calls, so a test first waits until its rescan has shown its effect, otherwise the list could
    // change in between.
    std::vector<unsigned> Serials(BusMaster* master)
    {
        unsigned count = 0;
        EXPECT_EQ(master->GetNumOfCameras(&count).GetType(), ErrorType::Ok);
        std::vector<unsigned> serials(count);
        for (unsigned i = 0; i < count; ++i) {
            master->GetCameraSerialNumberFromIndex(i, &serials[i]);
        }
        return serials;
    }

    // The shared pointer keeps the interface object alive after its camera has left the list,
    // which lets a test watch the handle being dropped.
    std::shared_ptr<HardwareInterface> InterfaceOf(BusMaster* master, unsigned serialNumber)
    {
        MRXGuid guid;
        EXPECT_EQ(master->GetCameraFromSerialNumber(serialNumber, &guid).GetType(), ErrorType::Ok);
        return master->GetHwInterfaceFromGuid(guid);
    }

    // Does nothing when a test or a callback has already released every user, so it can be called
    // at the end of a test and again from TearDown.
    void ReleaseAll()
    {
        while (users > 0) {
            Release();
        }
    }

    FakeBuses buses;
    int threadsBefore = 0;
    std::atomic<int> users{0};  // a callback may release too
    // Outlive the bus master, which the fixture releases last: deliveries
    // still under way reach them.
    Recorder resets, arrivals, removals, other, slow, later, added, recorder;
    bool holdsConverter = false;
};

// Generation 42 serves as a marker: no camera has that number, so its value shows whether the same
// object is still in use. It survives the first release, because the second user remains, and is 0
// again after the last one.
TEST_F(BusMasterTest, SingletonIsSharedAndTheLastReleaseStartsAgainFromScratch)
{
    BusMaster* first = Acquire();
    BusMaster* second = Acquire();
    EXPECT_EQ(first, second);
    EXPECT_EQ(Singleton<BusMaster>::UserCount(), 2);
    // A fresh bus master runs no thread and is not yet initialised.
    EXPECT_FALSE(first->IsInitialized());
    EXPECT_FALSE(first->IsStopRequested());
    EXPECT_EQ(ThreadCount(), threadsBefore);
    EXPECT_EQ(Singleton<ImageConverter>::UserCount(), 2);  // the fixture's and the bus master's
    unsigned count = 0;
    EXPECT_EQ(first->GetNumOfCameras(&count).GetType(), ErrorType::NotInitialized);

    first->IncrementGeneration(42);
    Release();
    EXPECT_EQ(Singleton<BusMaster>::UserCount(), 1);
    EXPECT_EQ(second->GetGeneration(42), 1u);
    Release();
    EXPECT_EQ(Singleton<BusMaster>::UserCount(), 0);

    BusMaster* again = Acquire();
    EXPECT_EQ(again->GetGeneration(42), 0u);
    EXPECT_FALSE(again->IsInitialized());
    // Initialize while running returns at once.
    EXPECT_EQ(again->Initialize().GetType(), ErrorType::Ok);
    EXPECT_EQ(again->Initialize().GetType(), ErrorType::Ok);
    // Counts registration calls on the 1394 layer. A second Initialize that started another worker
    // would have made it 2.
    EXPECT_EQ(buses.Registered(0), 1);
}

// Covers the order of the first listing and the lookups by index, address, serial number and guid,
// all against one list of 2 + 1 + 1 = 4 cameras.
TEST_F(BusMasterTest, StartUpListsIeee1394ThenUsbThenGigE)
{
    sim::SimCamera model;
    sim::GigEIdentity identity;
    identity.ip = 0x7F000002;
    sim::SimGigECamera gige(model, identity);
    buses.Set1394Cameras({Camera(11), Camera(12)});
    buses.SetUsbCameras({Camera(21)});
    buses.SetPorts(2);

    BusMaster* master = Start();
    unsigned count = 0;
    ASSERT_EQ(master->GetNumOfCameras(&count).GetType(), ErrorType::Ok);
    ASSERT_EQ(count, 4u);
    const std::vector<unsigned> serials = Serials(master);
    EXPECT_EQ(serials[0], 11u);
    EXPECT_EQ(serials[1], 12u);
    EXPECT_EQ(serials[2], 21u);
    // The GigE serial number comes from the simulated model, so the fourth entry is recognised by
    // its interface type and address instead.
    MRXGuid guid;
    ASSERT_EQ(master->GetCameraFromIndex(3, &guid).GetType(), ErrorType::Ok);
    InterfaceType type = InterfaceType::Unknown;
    ASSERT_EQ(master->GetInterfaceTypeFromGuid(guid, &type).GetType(), ErrorType::Ok);
    EXPECT_EQ(type, InterfaceType::GigE);
    MRXGuid byAddress;
    ASSERT_EQ(master->GetCameraFromIPAddress(IPAddress{{127, 0, 0, 2}}, &byAddress).GetType(),
              ErrorType::Ok);
    EXPECT_EQ(byAddress, guid);
    EXPECT_EQ(master->GetCameraFromIPAddress(IPAddress{{127, 0, 0, 9}}, &byAddress).GetType(),
              ErrorType::NotFound);

    // The identity of a 1394 camera is its names and serial number.
    ASSERT_EQ(master->GetCameraFromIndex(0, &guid).GetType(), ErrorType::Ok);
    // The serial number enters the text in hexadecimal: 11 becomes b.
    EXPECT_EQ(guid, HashIdentityText("Fake Vendor&Fake Model&b"));
    // Port n hashes "0", n, "0", n.
    ASSERT_EQ(master->GetNumOfDevices(&count).GetType(), ErrorType::Ok);
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(master->GetDeviceFromIndex(1, &guid).GetType(), ErrorType::Ok);
    EXPECT_EQ(guid, HashIdentityText("0101"));

    // Out of range and unknown lookups.
    const Error badIndex = master->GetCameraFromIndex(4, &guid);
    // With four cameras the valid indexes are 0 to 3. The description gives the index asked for
    // and then the count.
    EXPECT_EQ(badIndex.GetType(), ErrorType::InvalidParameter);
    EXPECT_STREQ(badIndex.GetDescription(), "Invalid index parameter (4/4).");
    // guid still held the identity of port 1 from the lookup above, so this shows that a failed
    // lookup overwrites its output with an empty guid rather than leaving the old value.
    EXPECT_EQ(guid, MRXGuid());
    // The two lookups by serial number report an unknown camera with different error types, Failed
    // here and NotFound below. Callers can depend on either, so both are pinned down.
    EXPECT_EQ(master->GetCameraFromSerialNumber(99, &guid).GetType(), ErrorType::Failed);
    HardwareInterface* hw = nullptr;
    EXPECT_EQ(master->GetHwInterfaceFromSerialNumber(99, &hw).GetType(), ErrorType::NotFound);
    EXPECT_EQ(master->GetHwInterfaceFromSerialNumber(12, &hw).GetType(), ErrorType::Ok);
    EXPECT_EQ(hw, InterfaceOf(master, 12).get());
}

// Each case makes one start-up step fail, in the order in which the steps run: device list, 1394
// registration, USB registration. The deregistration counts show how far start-up got.
TEST_F(BusMasterTest, FailedStartUpReportsItsCauseUndoesRegistrationsAndCanBeRetried)
{
    struct Case {
        const char* name;
        HALError devices;
        HALError register1394;
        HALError registerUsb;
        const char* message;
        int deregistered1394;
        int deregisteredUsb;
    } const cases[] = {
        {"device list", kHalOpenFailed, kHalSuccess, kHalSuccess,
         "Could not create the internal thread. Error: 0x1.", 0, 0},
        {"1394 registration", kHalSuccess, kHalOpenFailed, kHalSuccess,
         "Could not create the internal thread. Error: 0x10.", 1, 0},
        {"USB registration", kHalSuccess, kHalSuccess, kHalBusy,
         "Could not create the internal thread. Error: 0xc.", 1, 1},
    };
    buses.Set1394Cameras({Camera(1)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Constructing it takes the seams over from the fixture's instance, and destroying it
        // clears them. The bus master must therefore be released before the end of the loop body.
        FakeBuses fresh;  // counters from zero
        fresh.Set1394Cameras({Camera(1)});
        fresh.SetDevicesStatus(c.devices);
        fresh.SetRegisterStatus(0, c.register1394);
        fresh.SetRegisterStatus(1, c.registerUsb);
        BusMaster* master = Acquire();
        const Error error = master->Initialize();
        EXPECT_EQ(error.GetType(), ErrorType::LowLevelFailure);
        EXPECT_STREQ(error.GetDescription(), c.message);
        EXPECT_FALSE(master->IsInitialized());
        EXPECT_EQ(fresh.Deregistered(0), c.deregistered1394);
        EXPECT_EQ(fresh.Deregistered(1), c.deregisteredUsb);
        EXPECT_EQ(fresh.LiveRegistrations(), 0);

        // The retry uses the same BusMaster object, with the fault removed, to show that a failed
        // Initialize leaves no state that blocks the next one.
        fresh.SetDevicesStatus(kHalSuccess);
        fresh.SetRegisterStatus(0, kHalSuccess);
        fresh.SetRegisterStatus(1, kHalSuccess);
        EXPECT_EQ(master->Initialize().GetType(), ErrorType::Ok);
        EXPECT_EQ(Serials(master), std::vector<unsigned>{1});
        Release();
        // Covers the handles of the failed attempt as well as those of the good one, since both
        // were opened from the same fake.
        EXPECT_EQ(fresh.OpenRecords(), 0);
        EXPECT_EQ(fresh.LiveRegistrations(), 0);
    }
}

// Takes one camera away and adds another in a single rescan, then brings the first one back.
// Callbacks are registered after Start, so the cameras found at start-up are not among the
// recorded arrivals.
TEST_F(BusMasterTest, RescanKeepsStayingCamerasAndSignalsEachChangeOnce)
{
    buses.Set1394Cameras({Camera(1), Camera(2)});
    BusMaster* master = Start();
    Register(master, resets, BusCallbackType::BusReset);
    Register(master, arrivals, BusCallbackType::Arrival);
    Register(master, removals, BusCallbackType::Removal);
    const std::shared_ptr<HardwareInterface> kept = InterfaceOf(master, 1);
    const std::shared_ptr<HardwareInterface> leaving = InterfaceOf(master, 2);

    buses.Set1394Cameras({Camera(1)});
    buses.SetUsbCameras({Camera(3)});
    master->RequestRescan();
    ASSERT_TRUE(Eventually([&] { return removals.Count() == 1 && arrivals.Count() == 1; }));
    EXPECT_EQ(removals.Serials(), std::vector<unsigned>{2});
    EXPECT_EQ(arrivals.Serials(), std::vector<unsigned>{3});
    // A reset concerns no single camera, so its callback receives 0 in place of a serial number.
    EXPECT_EQ(resets.Serials(), std::vector<unsigned>{0});
    // Compares pointers: a camera that stays keeps its interface object, so users holding it are
    // not cut off by a rescan.
    EXPECT_EQ(InterfaceOf(master, 1), kept);
    EXPECT_EQ(Serials(master), (std::vector<unsigned>{1, 3}));
    // A generation counts arrivals and removals after start-up: camera 1 saw neither, camera 2
    // left once, camera 3 arrived once.
    EXPECT_EQ(master->GetGeneration(1), 0u);
    EXPECT_EQ(master->GetGeneration(2), 1u);
    EXPECT_EQ(master->GetGeneration(3), 1u);
    // The camera that left has its interface closed (after the worker
    // unlocks, so possibly just after the callbacks were delivered).
    EXPECT_TRUE(Eventually([&] { return !leaving->HasValidHandle(); }));
    EXPECT_TRUE(kept->HasValidHandle());

    // It comes back: one more arrival, two generations in all.
    buses.Set1394Cameras({Camera(1), Camera(2)});
    master->RequestRescan();
    ASSERT_TRUE(Eventually([&] { return arrivals.Count() == 2; }));
    EXPECT_EQ(arrivals.Serials(), (std::vector<unsigned>{3, 2}));
    EXPECT_EQ(master->GetGeneration(2), 2u);
    // A returning camera goes to the end of the list. The order 1394 before USB holds for the
    // first listing, not across rescans, so an index is no lasting name for a camera.
    EXPECT_EQ(Serials(master), (std::vector<unsigned>{1, 3, 2}));
    // Only the duplicates opened by the rescans were closed.
    EXPECT_EQ(buses.OpenRecords(), 3 + 1 /* port */);
    EXPECT_FALSE(removals.overlapped || arrivals.overlapped || resets.overlapped);
}

// What the stop callback of the stream below reaches.
std::atomic<BusMaster*> g_streamMaster{nullptr};
// Set after the query has returned, so true proves that the query got through while the close was
// still waiting. Both variables are global because the stop callback is a plain function without a
// context of its own.
std::atomic<bool> g_stopQueryAnswered{false};

// A stream's stop callback that waits for its stream thread, which is itself
// in a bus query: the worker must not hold its lock while it closes.
void StopWaitingForAQuery(std::weak_ptr<Iso>)
{
    std::thread streamThread([] {
        unsigned count = 0;
        g_streamMaster.load()->GetNumOfCameras(&count);
        g_stopQueryAnswered = true;
    });
    // This join turns a lock held by the worker into a deadlock: the query would wait for the
    // worker, and the worker for this thread.
    streamThread.join();
}

TEST_F(BusMasterTest, RemovedCameraIsClosedWithoutTheLockSoItsStreamCanStop)
{
    buses.Set1394Cameras({Camera(1), Camera(2)});
    BusMaster* master = Start();
    // Globals outlive a test, so both are set afresh, and before the rescan that leads to the stop
    // callback.
    g_streamMaster = master;
    g_stopQueryAnswered = false;
    const std::shared_ptr<HardwareInterface> hw = InterfaceOf(master, 2);
    HALIsoSettings settings;
    // Installed before the stream starts, so that the close finds it. The buffer arguments of
    // StartIso can be null because the fake accepts the start without ever delivering an image.
    hw->InitializeIso(&settings, &StopWaitingForAQuery, std::weak_ptr<Iso>());
    ASSERT_EQ(hw->StartIso(nullptr, nullptr, nullptr), kHalSuccess);

    buses.Set1394Cameras({Camera(1)});
    master->RequestRescan();
    ASSERT_TRUE(Eventually([] { return g_stopQueryAnswered.load(); }));
    // The stop callback runs inside the close, before the handle is dropped.
    EXPECT_TRUE(Eventually([&] { return !hw->HasValidHandle(); }));
}

// A camera already known whose identity read now fails counts as removed. Camera 3 follows the
// failing one in the 1394 list and has to survive, which shows that the listing goes on after an
// error.
TEST_F(BusMasterTest, CameraWhoseIdentityCannotBeReadIsTheOnlyOneMissing)
{
    buses.Set1394Cameras({Camera(1), Camera(2), Camera(3)});
    buses.SetUsbCameras({Camera(4), Camera(5)});
    BusMaster* master = Start();
    Register(master, removals, BusCallbackType::Removal);

    FakeCamera failing = Camera(2);
    failing.failIdentity = true;
    FakeCamera failingUsb = Camera(5);
    failingUsb.failIdentity = true;
    buses.Set1394Cameras({Camera(1), failing, Camera(3)});
    buses.SetUsbCameras({Camera(4), failingUsb});
    master->RequestRescan();
    ASSERT_TRUE(Eventually([&] { return removals.Count() == 2; }));
    EXPECT_EQ(removals.Serials(), (std::vector<unsigned>{2, 5}));
    EXPECT_EQ(Serials(master), (std::vector<unsigned>{1, 3, 4}));
    // Still 0, so camera 1 was kept and not removed and added again within the same cycle.
    EXPECT_EQ(master->GetGeneration(1), 0u);
}

// Follows the register write that starts a stream through three events: a plain reset, a
// reset-like rescan with a different camera at the node, and a bus error.
TEST_F(BusMasterTest, BusResetReachesResetCallbacksAndRestartsStreamsAtTheCommandBase)
{
    FakeCamera camera = Camera(7);
    camera.commandBaseOffset = 0x100000;  // command registers at 0xF0100000
    buses.Set1394Cameras({camera});
    BusMaster* master = Start();
    Register(master, resets, BusCallbackType::BusReset);
    const std::shared_ptr<HardwareInterface> hw = InterfaceOf(master, 7);
    ASSERT_EQ(hw->StartIso(nullptr, nullptr, nullptr), kHalSuccess);

    buses.RaiseBusReset();
    ASSERT_TRUE(Eventually([&] { return resets.Count() >= 1; }));
    // Not polled: once the reset callback has been counted, the write must already be there.
    auto writes = buses.Writes();
    ASSERT_FALSE(writes.empty());
    // Base 0xF0100000 plus register offset 0x614. A write at the default base would show that the
    // offset read from the camera was ignored.
    EXPECT_EQ(writes[0].addressLow, 0xF0100614u);
    EXPECT_EQ(writes[0].value, 0x80000000u);

    // Another camera answering at that node: no stream is started on it.
    buses.SetRomSerialOverride(8);
    const size_t before = buses.Writes().size();
    const size_t resetsBefore = resets.Count();
    master->RequestRescan();
    ASSERT_TRUE(Eventually([&] { return resets.Count() > resetsBefore; }));
    EXPECT_EQ(buses.Writes().size(), before);

    // A bus error re-enables at once, without a rescan.
    buses.SetRomSerialOverride(0);
    buses.RaiseEvent(kHalBusError, kHalBus1394, 0, 0);
    // The count in before is still current, because the check above found no write since it was
    // taken.
    ASSERT_TRUE(Eventually([&] { return buses.Writes().size() > before; }));
}

// Nothing happening cannot be polled for, so the test waits a fixed time. Listings counts 1394
// listings, and a rescan does one of those whichever bus raised the event.
TEST_F(BusMasterTest, ArrivalAndRemovalEventsOfALayerStartNoRescan)
{
    buses.Set1394Cameras({Camera(1)});
    BusMaster* master = Start();
    Register(master, resets, BusCallbackType::BusReset);
    const int listings = buses.Listings();
    buses.RaiseEvent(kHalArrival, kHalBusUsb, 0, 0);
    buses.RaiseEvent(kHalRemoval, kHalBusUsb, 0, 0);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(buses.Listings(), listings);
    EXPECT_EQ(resets.Count(), 0u);
}

TEST_F(BusMasterTest, RescanAskedForMidCycleIsNotLost)
{
    buses.Set1394Cameras({Camera(1)});
    BusMaster* master = Start();
    Register(master, arrivals, BusCallbackType::Arrival);
    // The delay applies to the 1394 and to the USB listing. Once the first is counted, the cycle
    // still has 50 ms of USB listing ahead, and the second request falls into that gap.
    buses.SetListDelay(50ms);
    const int listings = buses.Listings();
    master->RequestRescan();
    // The cycle has listed the 1394 bus; what changes now it cannot see.
    ASSERT_TRUE(Eventually([&] { return buses.Listings() > listings; }));
    buses.Set1394Cameras({Camera(1), Camera(9)});
    master->RequestRescan();
    ASSERT_TRUE(Eventually([&] { return arrivals.Count() == 1; }));
    EXPECT_EQ(arrivals.Serials(), std::vector<unsigned>{9});
}

TEST_F(BusMasterTest, CallbackRegistrationErrors)
{
    BusMaster* master = Acquire();
    void* handle = nullptr;
    // Not yet initialised.
    EXPECT_EQ(
        master->RegisterCallback(&Recorder::Call, BusCallbackType::Arrival, &recorder, &handle)
            .GetType(),
        ErrorType::NotInitialized);
    ASSERT_EQ(master->Initialize().GetType(), ErrorType::Ok);

    // 3 has to be caught at run time, as the cast gets it past the compiler.
    const Error badType = master->RegisterCallback(&Recorder::Call, static_cast<BusCallbackType>(3),
                                                   &recorder, &handle);
    EXPECT_EQ(badType.GetType(), ErrorType::InvalidParameter);
    EXPECT_STREQ(badType.GetDescription(), "Invalid callback type.");
    // The handle is what UnregisterCallback needs, so a registration with nowhere to store it is
    // refused.
    EXPECT_EQ(
        master->RegisterCallback(&Recorder::Call, BusCallbackType::Arrival, &recorder, nullptr)
            .GetType(),
        ErrorType::InvalidParameter);

    handle = Register(master, recorder, BusCallbackType::Arrival);
    EXPECT_EQ(master->UnregisterCallback(handle).GetType(), ErrorType::Ok);
    // A handle is spent after its first use: a second attempt is reported as an error, not
    // ignored.
    const Error twice = master->UnregisterCallback(handle);
    EXPECT_EQ(twice.GetType(), ErrorType::InvalidParameter);
    EXPECT_STREQ(twice.GetDescription(), "Invalid callback handle.");
    EXPECT_EQ(master->UnregisterCallback(nullptr).GetType(), ErrorType::InvalidParameter);
}

// The test holds the gate before the first callback runs, which freezes delivery inside that
// callback. Registration order matters: slow comes first, so later is still waiting when it is
// unregistered.
TEST_F(BusMasterTest, CallbackUnregisteredBeforeItsDeliveryIsNotCalled)
{
    BusMaster* master = Start();
    std::mutex gate;
    std::unique_lock<std::mutex> closed(gate);
    std::atomic<bool> slowStarted{false};
    slow.hook = [&](unsigned) {
        slowStarted = true;
        // Blocks until the test unlocks the gate, then gives it up at once. slowStarted is set
        // before, so the test can see that delivery has reached this point.
        std::lock_guard<std::mutex> wait(gate);
    };
    Register(master, slow, BusCallbackType::BusReset);
    void* laterHandle = Register(master, later, BusCallbackType::BusReset);

    master->RequestRescan();
    ASSERT_TRUE(Eventually([&] { return slowStarted.load(); }));
    // The first callback is running: the second one is queued behind it.
    EXPECT_EQ(master->UnregisterCallback(laterHandle).GetType(), ErrorType::Ok);
    closed.unlock();
    ASSERT_TRUE(Eventually([&] { return slow.Count() == 1; }));
    // By now the queue has moved past the slow callback. The pause gives a wrong delivery of the
    // second one time to show up.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(later.Count(), 0u);
    ReleaseAll();  // before the gate goes
}

// The first removal callback unregisters itself, registers another and queries the camera list,
// all from within a delivery. Three cameras leave, so the second callback is due three times while
// the first may run once.
TEST_F(BusMasterTest, CallbacksMayRegisterAndUnregisterAndNeverOverlap)
{
    buses.Set1394Cameras({Camera(1), Camera(2), Camera(3)});
    BusMaster* master = Start();
    void* own = nullptr;
    std::atomic<int> calls{0};
    removals.hook = [&](unsigned) {
        std::this_thread::sleep_for(5ms);  // widens any overlap
        if (++calls == 1) {
            // Runs without any lock of the bus master held: no deadlock.
            EXPECT_EQ(master->UnregisterCallback(own).GetType(), ErrorType::Ok);
            void* handle = nullptr;
            // Only the success of registering is checked. Whether the new callback still sees the
            // removals under way is left open.
            EXPECT_EQ(
                master->RegisterCallback(&Recorder::Call, BusCallbackType::Removal, &added, &handle)
                    .GetType(),
                ErrorType::Ok);
            unsigned count = 0;
            EXPECT_EQ(master->GetNumOfCameras(&count).GetType(), ErrorType::Ok);
        }
    };
    // The hook reads this variable from the delivering thread. It is assigned before the rescan,
    // which is what causes the first removal.
    own = Register(master, removals, BusCallbackType::Removal);
    Register(master, other, BusCallbackType::Removal);

    buses.Set1394Cameras({});
    master->RequestRescan();
    ASSERT_TRUE(Eventually([&] { return other.Count() == 3; }));
    // The first delivery unregistered its own callback: it ran once.
    EXPECT_EQ(removals.Count(), 1u);
    EXPECT_FALSE(removals.overlapped || other.overlapped);
    ReleaseAll();  // before what the hook captured goes
}

// The reference is given up inside a delivery, so the last release happens on a thread of the bus
// master. After that, master must not be used.
TEST_F(BusMasterTest, CallbackMayDropTheLastUser)
{
    BusMaster* master = Start();
    resets.hook = [&](unsigned) { Release(); };
    Register(master, resets, BusCallbackType::BusReset);
    master->RequestRescan();
    ASSERT_TRUE(Eventually([&] { return resets.Count() == 1; }));
    ASSERT_TRUE(Eventually([] { return Singleton<BusMaster>::UserCount() == 0; }));
    // Polled, unlike in the tests that release from their own thread: a thread cannot join itself,
    // so it may end a little after the user count reaches 0.
    EXPECT_TRUE(Eventually([&] { return ThreadCount() == threadsBefore; }));
    EXPECT_EQ(buses.OpenRecords(), 0);
}

// The listing takes 300 ms and Initialize gives up after 20 ms, so the worker is still starting up
// when the last user goes.
TEST_F(BusMasterTest, DestructionAfterATimedOutInitializeStopsTheWorker)
{
    buses.Set1394Cameras({Camera(1)});
    buses.SetListDelay(300ms);
    BusMaster* master = Acquire();
    const Error error = master->Initialize(20ms);
    EXPECT_EQ(error.GetType(), ErrorType::InitFailed);
    EXPECT_STREQ(error.GetDescription(), "Timed out waiting for confirmation of initialization.");
    Release();
    // Checked without waiting: when Release returns to the test, the worker has to be joined, and
    // the handles it opened in the meantime closed.
    EXPECT_EQ(ThreadCount(), threadsBefore);
    EXPECT_EQ(buses.OpenRecords(), 0);
    EXPECT_EQ(buses.LiveRegistrations(), 0);
}

// Listing both buses takes at least 200 ms, well over the first limit of 10 ms. One registration
// in total shows that the second call joined the start-up under way and did not begin another.
TEST_F(BusMasterTest, InitializeAfterATimeOutWaitsForTheSameWorker)
{
    buses.Set1394Cameras({Camera(1)});
    buses.SetListDelay(100ms);
    BusMaster* master = Acquire();
    EXPECT_EQ(master->Initialize(10ms).GetType(), ErrorType::InitFailed);
    EXPECT_EQ(master->Initialize().GetType(), ErrorType::Ok);
    EXPECT_EQ(buses.Registered(0), 1);
    EXPECT_EQ(Serials(master), std::vector<unsigned>{1});
}

// Five resets meet a callback that takes 20 ms, so deliveries are likely to be waiting at the
// release. The test accepts both running and dropping them, but none may come after Release has
// returned.
TEST_F(BusMasterTest, DestructionWithDeliveriesPendingJoinsEverything)
{
    buses.Set1394Cameras({Camera(1), Camera(2)});
    BusMaster* master = Start();
    slow.hook = [](unsigned) { std::this_thread::sleep_for(20ms); };
    Register(master, slow, BusCallbackType::BusReset);
    Register(master, slow, BusCallbackType::Removal);
    buses.Set1394Cameras({});
    for (int i = 0; i < 5; ++i) {
        buses.RaiseBusReset();
    }
    ASSERT_TRUE(Eventually([&] { return slow.Count() >= 1; }));
    Release();
    EXPECT_EQ(ThreadCount(), threadsBefore);
    EXPECT_EQ(buses.OpenRecords(), 0);
    EXPECT_EQ(buses.LiveRegistrations(), 0);
    const size_t delivered = slow.Count();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(slow.Count(), delivered);
}

// Same rule as for the other buses, here with the real GigE layer: removal and return each add one
// to the generation.
TEST_F(BusMasterTest, GigECameraThatLeavesAndComesBackMovesItsGeneration)
{
    sim::SimCamera model;
    sim::GigEIdentity identity;
    identity.ip = 0x7F000003;
    auto gige = std::make_unique<sim::SimGigECamera>(model, identity);
    BusMaster* master = Start();
    ASSERT_EQ(Serials(master).size(), 1u);
    // Read from the list rather than assumed, since the simulated model decides it.
    const unsigned serial = Serials(master)[0];
    Register(master, arrivals, BusCallbackType::Arrival);
    Register(master, removals, BusCallbackType::Removal);

    gige.reset();
    master->RequestRescan();
    ASSERT_TRUE(Eventually([&] { return removals.Count() == 1; }));
    EXPECT_EQ(removals.Serials(), std::vector<unsigned>{serial});
    EXPECT_TRUE(Serials(master).empty());

    // Built from the same model and identity, so it returns with the same serial number and its
    // generation goes on from 1 instead of starting at 0.
    gige = std::make_unique<sim::SimGigECamera>(model, identity);
    master->RequestRescan();
    ASSERT_TRUE(Eventually([&] { return arrivals.Count() == 1; }));
    EXPECT_EQ(arrivals.Serials(), std::vector<unsigned>{serial});
    EXPECT_EQ(master->GetGeneration(static_cast<int32_t>(serial)), 2u);
}

}  // namespace
}  // namespace Quilvex2
