// The synchronisation engine's lifecycle over the production bus manager,
// with simulated cameras behind the fake libraw1394: the answers of a
// manager in each state, stops and bus resets, and a thread that does not
// leave when asked. The bus manager also discovers GigE cameras, so each test
// runs in a private network namespace.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "cohorta/sync_manager.h"
#include "quilvex2/bus_manager.h"
#include "sync/mrx_sync_object.h"
#include "sync/tests/sync_test_support.h"

namespace {

using CohortaLibrary::SyncManager;
using sync_test::Eventually;
using sync_test::QuickTiming;
using sync_test::Throughout;

class SyncEngine : public sync_test::SimulatedBuses {
protected:
    /// Three camera buses whose clocks cannot be read: discovery succeeds
    /// (three buses need no rate comparison) and the thread stays in its
    /// first measurement, retrying, until it is stopped.
    void ThreeBusesThatCannotBeRead()
    {
        for (uint32_t serial : {0x101u, 0x202u, 0x303u}) {
            AddCameraBus(serial);
        }
        fake_.FailCycleTimer(true);
    }

    /// Starts `engine` and waits until discovery has marked the reference bus.
    static bool StartPastDiscovery(MRXSyncObject& engine, const SyncTiming& timing)
    {
        engine.setTiming(timing);
        engine.startSync();
        return Eventually([&] { return engine.checkBusState(0) == 1; });
    }
};

TEST_F(SyncEngine, NewManagerAnswersBeforeAnyStart)
{
    SyncManager manager;
    EXPECT_EQ(manager.GetSyncStatus(), CohortaLibrary::SYNC_MESSAGE_NOT_STARTED);
    EXPECT_EQ(manager.GetTimeSinceSynced(), 0.0);
    EXPECT_EQ(manager.Stop(), CohortaLibrary::SYNC_ERROR_STOP_REFUSED);
    EXPECT_EQ(manager.RescanMasterTimingBus(), CohortaLibrary::SYNC_ERROR_FAILED);
    EXPECT_FALSE(manager.IsTimingBusConnected());
    EXPECT_TRUE(manager.EnableCrossPCSynchronization());
    EXPECT_TRUE(manager.DisableCrossPCSynchronization());
    EXPECT_TRUE(manager.QueryCrossPCSynchronizationSetting()) << "nothing is stored";
    EXPECT_EQ(manager.GetSyncStatus(), CohortaLibrary::SYNC_MESSAGE_NOT_STARTED);
}

TEST_F(SyncEngine, WithoutBusesTheThreadEndsAndStartStopRestart)
{
    SyncManager manager;
    ASSERT_EQ(manager.Start(), CohortaLibrary::SYNC_ERROR_OK);
    EXPECT_EQ(manager.Start(), CohortaLibrary::SYNC_ERROR_START_REFUSED);
    EXPECT_TRUE(Eventually(
        [&] { return manager.GetSyncStatus() == CohortaLibrary::SYNC_MESSAGE_TOO_FEW_BUSES; }));
    EXPECT_TRUE(Eventually([] { return MRXSyncObject::runningThreads() == 0; }));
    EXPECT_FALSE(manager.IsTimingBusConnected());
    EXPECT_EQ(manager.GetTimeSinceSynced(), 0.0);

    EXPECT_EQ(manager.Stop(), CohortaLibrary::SYNC_ERROR_OK);
    EXPECT_EQ(manager.GetSyncStatus(), CohortaLibrary::SYNC_MESSAGE_STOPPED);
    EXPECT_EQ(manager.Stop(), CohortaLibrary::SYNC_ERROR_STOP_REFUSED);

    // A start after a stop discovers the buses afresh.
    AddCameraBus(0x101);
    ASSERT_EQ(manager.Start(), CohortaLibrary::SYNC_ERROR_OK);
    EXPECT_TRUE(Eventually(
        [&] { return manager.GetSyncStatus() == CohortaLibrary::SYNC_MESSAGE_TOO_FEW_BUSES; }));
    EXPECT_EQ(manager.Stop(), CohortaLibrary::SYNC_ERROR_OK);
}

TEST_F(SyncEngine, BusResetsBeforeStartAndWhileStopped)
{
    SyncManager manager;
    Quilvex2::BusManager other;
    // A rescan delivers the bus-reset callbacks of every bus manager.
    ASSERT_EQ(other.RescanBus().GetType(), Quilvex2::ErrorType::Ok);
    EXPECT_TRUE(Eventually(
        [&] { return manager.GetSyncStatus() == CohortaLibrary::SYNC_MESSAGE_BUS_RESET; }));
    EXPECT_TRUE(Throughout(
        [&] { return manager.GetSyncStatus() == CohortaLibrary::SYNC_MESSAGE_BUS_RESET; }, 200))
        << "no thread to restart: the status stays until Start";

    ASSERT_EQ(manager.Start(), CohortaLibrary::SYNC_ERROR_OK);
    EXPECT_TRUE(Eventually(
        [&] { return manager.GetSyncStatus() == CohortaLibrary::SYNC_MESSAGE_TOO_FEW_BUSES; }));
    ASSERT_EQ(manager.Stop(), CohortaLibrary::SYNC_ERROR_OK);

    ASSERT_EQ(other.RescanBus().GetType(), Quilvex2::ErrorType::Ok);
    EXPECT_TRUE(Throughout(
        [&] { return manager.GetSyncStatus() == CohortaLibrary::SYNC_MESSAGE_STOPPED; }, 500));
    EXPECT_EQ(MRXSyncObject::runningThreads(), 0);
}

TEST_F(SyncEngine, BusStatesMarkTheReferenceAndTheCorrectedBuses)
{
    ThreeBusesThatCannotBeRead();
    MRXSyncObject engine;
    ASSERT_TRUE(StartPastDiscovery(engine, QuickTiming())) << engine.isSynced();
    EXPECT_EQ(engine.checkBusState(1), 2);
    EXPECT_EQ(engine.checkBusState(2), 2);
    EXPECT_EQ(engine.checkBusState(3), 0);
    EXPECT_EQ(engine.checkBusState(64), 3);
    EXPECT_EQ(engine.isSynced(), SYNC_INTERNAL_RUNNING);
    EXPECT_TRUE(engine.stopSync());
    EXPECT_EQ(engine.isSynced(), SYNC_INTERNAL_STOPPED);
    EXPECT_FALSE(engine.IsStarted());
    EXPECT_EQ(MRXSyncObject::runningThreads(), 0);
}

TEST_F(SyncEngine, SecondStartKeepsTheOneThread)
{
    // A thread that ended by itself and was not stopped yet.
    {
        MRXSyncObject engine;
        engine.setTiming(QuickTiming());
        engine.startSync();
        ASSERT_TRUE(Eventually([&] { return engine.isSynced() == SYNC_INTERNAL_TOO_FEW_BUSES; }));
        ASSERT_TRUE(Eventually([] { return MRXSyncObject::runningThreads() == 0; }));
        engine.startSync();
        EXPECT_TRUE(engine.IsStarted());
        EXPECT_TRUE(engine.stopSync());
        EXPECT_EQ(engine.isSynced(), SYNC_INTERNAL_STOPPED);
    }
    // A running thread.
    ThreeBusesThatCannotBeRead();
    MRXSyncObject engine;
    ASSERT_TRUE(StartPastDiscovery(engine, QuickTiming()));
    engine.startSync();
    EXPECT_TRUE(engine.IsStarted());
    EXPECT_TRUE(Throughout([] { return MRXSyncObject::runningThreads() == 1; }, 100));
    EXPECT_TRUE(engine.stopSync());
    EXPECT_EQ(MRXSyncObject::runningThreads(), 0);
}

/// Holds every synchronisation thread at its way out until released.
class LeavingGate {
public:
    LeavingGate() { MRXSyncObject::setBeforeLeavingHook(&LeavingGate::Wait); }
    ~LeavingGate()
    {
        Release();
        MRXSyncObject::setBeforeLeavingHook(nullptr);
    }
    static void Release()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

private:
    static void Wait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        opened_.wait(lock, [] { return open_; });
    }

    static inline std::mutex mutex_;
    static inline std::condition_variable opened_;
    static inline bool open_ = false;
};

/// A stop or reset gives the thread 50 ms.
SyncTiming ShortStopTiming()
{
    SyncTiming timing = QuickTiming();
    timing.stopTries = 1;
    timing.stopTryMs = 50;
    return timing;
}

TEST_F(SyncEngine, StopThatTheThreadDoesNotAnswerInTimeIsReported)
{
    ThreeBusesThatCannotBeRead();
    LeavingGate gate;
    MRXSyncObject engine;
    ASSERT_TRUE(StartPastDiscovery(engine, ShortStopTiming()));

    EXPECT_FALSE(engine.stopSync());
    EXPECT_EQ(engine.isSynced(), SYNC_INTERNAL_RUNNING) << "not reported as stopped";
    EXPECT_TRUE(engine.IsStarted()) << "so that no second thread can be started beside it";
    EXPECT_EQ(MRXSyncObject::runningThreads(), 1);

    // Let go, the thread leaves: the stop that finds it gone waits as long as
    // a loaded machine may need.
    gate.Release();
    engine.setTiming(QuickTiming());
    EXPECT_TRUE(engine.stopSync());
    EXPECT_EQ(engine.isSynced(), SYNC_INTERNAL_STOPPED);
    EXPECT_FALSE(engine.IsStarted());
    EXPECT_EQ(MRXSyncObject::runningThreads(), 0);
}

TEST_F(SyncEngine, StopThroughTheManagerReportsAThreadThatDidNotLeave)
{
    ThreeBusesThatCannotBeRead();
    LeavingGate gate;
    // The manager waits its full ten seconds: a thread held longer is reported.
    SyncManager manager;
    ASSERT_EQ(manager.Start(), CohortaLibrary::SYNC_ERROR_OK);
    ASSERT_TRUE(Eventually([] { return MRXSyncObject::runningThreads() == 1; }));
    std::thread releaser([] {
        std::this_thread::sleep_for(std::chrono::seconds(11));
        LeavingGate::Release();
    });
    EXPECT_EQ(manager.Stop(), CohortaLibrary::SYNC_ERROR_FAILED);
    EXPECT_NE(manager.GetSyncStatus(), CohortaLibrary::SYNC_MESSAGE_STOPPED);
    EXPECT_EQ(manager.Start(), CohortaLibrary::SYNC_ERROR_START_REFUSED);
    releaser.join();
    EXPECT_EQ(manager.Stop(), CohortaLibrary::SYNC_ERROR_OK);
    EXPECT_EQ(manager.GetSyncStatus(), CohortaLibrary::SYNC_MESSAGE_STOPPED);
}

TEST_F(SyncEngine, ResetThatTimesOutStartsNoSecondThread)
{
    ThreeBusesThatCannotBeRead();
    LeavingGate gate;
    MRXSyncObject engine;
    ASSERT_TRUE(StartPastDiscovery(engine, ShortStopTiming()));

    MRXSyncObject::resetSync(engine.record(), 0);
    EXPECT_EQ(engine.isSynced(), SYNC_INTERNAL_BUS_RESET);
    EXPECT_TRUE(Throughout([] { return MRXSyncObject::runningThreads() == 1; }, 200))
        << "none beside the old thread";
    // The old thread keeps its own stop request and leaves once let go; none
    // replaces it.
    gate.Release();
    EXPECT_TRUE(Eventually([] { return MRXSyncObject::runningThreads() == 0; }));
    EXPECT_TRUE(Throughout([] { return MRXSyncObject::runningThreads() == 0; }, 200));
    EXPECT_EQ(engine.isSynced(), SYNC_INTERNAL_BUS_RESET);

    // A stop then finds the thread gone, and a start runs one thread again
    // (stopped with the wait a loaded machine may need).
    engine.setTiming(QuickTiming());
    EXPECT_TRUE(engine.stopSync());
    EXPECT_EQ(engine.isSynced(), SYNC_INTERNAL_STOPPED);
    engine.startSync();
    EXPECT_TRUE(Eventually([] { return MRXSyncObject::runningThreads() == 1; }));
    EXPECT_TRUE(engine.stopSync());
}

TEST_F(SyncEngine, ResetRestartsOneThreadWithItsOwnStopRequest)
{
    ThreeBusesThatCannotBeRead();
    MRXSyncObject engine;
    ASSERT_TRUE(StartPastDiscovery(engine, QuickTiming()));

    for (int reset = 0; reset < 3; ++reset) {
        MRXSyncObject::resetSync(engine.record(), 0);
        // The old thread has left before the new one starts: never two.
        EXPECT_LE(MRXSyncObject::runningThreads(), 1);
        EXPECT_TRUE(Eventually([&] { return engine.isSynced() == SYNC_INTERNAL_RUNNING; }));
        EXPECT_TRUE(Throughout([] { return MRXSyncObject::runningThreads() == 1; }, 100));
    }
    EXPECT_TRUE(engine.stopSync());
    EXPECT_EQ(MRXSyncObject::runningThreads(), 0);
}

TEST_F(SyncEngine, DestroyingAStartedEngineWaitsForItsThread)
{
    ThreeBusesThatCannotBeRead();
    {
        MRXSyncObject engine;
        ASSERT_TRUE(StartPastDiscovery(engine, QuickTiming()));
    }
    EXPECT_EQ(MRXSyncObject::runningThreads(), 0);

    // A thread that outlasts the stop time: the record and the bus manager
    // stay until it has left.
    LeavingGate gate;
    std::atomic<bool> released{false};
    std::thread releaser;
    {
        MRXSyncObject engine;
        ASSERT_TRUE(StartPastDiscovery(engine, ShortStopTiming()));
        releaser = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            released = true;
            LeavingGate::Release();
        });
    }
    EXPECT_TRUE(released) << "the destructor returned while the thread still ran";
    EXPECT_EQ(MRXSyncObject::runningThreads(), 0);
    releaser.join();
}

}  // namespace
