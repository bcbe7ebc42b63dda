// The paired clock measurement through the production camera and bus-layer
// paths, with scripted cycle-timer reads of the fake libraw1394: which nine
// reads are accepted, what a failed read or a stop request leaves behind, and
// the read of a bus that has only a timing-bus master.
#include <memory>
#include <vector>

#include <pthread.h>
#include <sched.h>

#include <gtest/gtest.h>

#include "core/bus/hidden_functions.h"
#include "quilvex2/bus_manager.h"
#include "quilvex2/camera.h"
#include "quilvex2/host_adapter_stats.h"
#include "quilvex2/internal.h"
#include "sync/mrx_sync_object.h"
#include "sync/tests/sync_test_support.h"

namespace {

namespace HiddenFunctions = Quilvex2::HiddenFunctions;
using Quilvex2::ErrorType;
using Quilvex2::sim::CycleTimerWord;

constexpr long long W = MRXCycleTime::kWrapTicks;

class PairedMeasurement : public sync_test::SimulatedBuses {
protected:
    void SetUp() override
    {
        SimulatedBuses::SetUp();
        if (IsSkipped()) {
            return;
        }
        AddCameraBus(0x101);
        AddCameraBus(0x202);
        manager_ = std::make_unique<Quilvex2::BusManager>();
        for (int port = 0; port < 2; ++port) {
            Quilvex2::MRXGuid guid;
            ASSERT_EQ(
                manager_->GetCameraFromSerialNumber(port == 0 ? 0x101 : 0x202, &guid).GetType(),
                ErrorType::Ok);
            buses_[port].camera = std::make_shared<Quilvex2::Camera>();
            ASSERT_EQ(buses_[port].camera->Connect(&guid).GetType(), ErrorType::Ok);
            buses_[port].busNumber = static_cast<unsigned>(port);
        }
    }
    void TearDown() override
    {
        for (SYNC_INFO& bus : buses_) {
            bus.camera.reset();
        }
        manager_.reset();
        SimulatedBuses::TearDown();
    }

    /// One attempt's nine reads: reads 1 to 4 carry values no rule accepts.
    void ScriptAttempts(const std::vector<std::vector<long long>>& attempts)
    {
        std::vector<uint32_t> a;
        std::vector<uint32_t> b;
        for (const std::vector<long long>& reads : attempts) {
            // a1 b2 a3 b4 a5 b6 a7 b8 a9, given as a5 b6 a7 b8 a9.
            for (long long early : {W - 7777, 12345LL}) {
                a.push_back(CycleTimerWord(early));
                b.push_back(CycleTimerWord(early + 99999));
            }
            a.push_back(CycleTimerWord(reads[0]));
            b.push_back(CycleTimerWord(reads[1]));
            a.push_back(CycleTimerWord(reads[2]));
            b.push_back(CycleTimerWord(reads[3]));
            a.push_back(CycleTimerWord(reads[4]));
        }
        fake_.ScriptCycleTimerReads(0, a);
        fake_.ScriptCycleTimerReads(1, b);
    }

    std::unique_ptr<Quilvex2::BusManager> manager_;
    SYNC_INFO buses_[2];
    SyncThreadControl control_{SyncTiming{}};
};

TEST_F(PairedMeasurement, AcceptsTheFirstAttemptWithEvenlySpacedReads)
{
    struct Case {
        const char* name;
        std::vector<std::vector<long long>> attempts;  // a5 b6 a7 b8 a9 each
        long long timeA, timeB;
    } const cases[] = {
        {"intervals 1000 and 1010", {{1000, 1500, 2000, 2500, 3010}}, 2000, 2000},
        {"first bus across the wrap", {{W - 500, W - 10, 500, 990, 1505}}, 500, 490},
        {"second bus across the wrap", {{W - 900, W - 40, 100, 60, 1100}}, 100, 10},
        {"intervals 1000 and 1030 rejected, the next attempt taken",
         {{1000, 1500, 2000, 2500, 3030}, {11000, 11500, 12000, 12490, 13010}},
         12000,
         11995},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptAttempts(c.attempts);
        MRXCycleTime timeA(-1LL), timeB(-1LL);
        ASSERT_TRUE(
            MRXSyncObject::determineTimeOffset(&control_, buses_[0], buses_[1], &timeA, &timeB));
        EXPECT_EQ(timeA.getAsClockTicks(), c.timeA);
        EXPECT_EQ(timeB.getAsClockTicks(), c.timeB);
    }
}

TEST_F(PairedMeasurement, TenRejectedAttemptsGiveNoMeasurement)
{
    ScriptAttempts(std::vector<std::vector<long long>>(10, {1000, 1500, 2000, 2500, 3030}));
    MRXCycleTime timeA(-1LL), timeB(-1LL);
    EXPECT_FALSE(
        MRXSyncObject::determineTimeOffset(&control_, buses_[0], buses_[1], &timeA, &timeB));
    EXPECT_EQ(timeA.getAsClockTicks(), -1);
    EXPECT_EQ(timeB.getAsClockTicks(), -1);
}

TEST_F(PairedMeasurement, FailedReadEndsTheMeasurementAtTheOldPriority)
{
    int policyBefore = 0;
    sched_param before{};
    ASSERT_EQ(pthread_getschedparam(pthread_self(), &policyBefore, &before), 0);
    fake_.FailCycleTimerReads(1, 1);
    MRXCycleTime timeA(-1LL), timeB(-1LL);
    EXPECT_FALSE(
        MRXSyncObject::determineTimeOffset(&control_, buses_[0], buses_[1], &timeA, &timeB));
    EXPECT_EQ(timeA.getAsClockTicks(), -1);
    int policyAfter = -1;
    sched_param after{};
    ASSERT_EQ(pthread_getschedparam(pthread_self(), &policyAfter, &after), 0);
    EXPECT_EQ(policyAfter, policyBefore);
    EXPECT_EQ(after.sched_priority, before.sched_priority);
}

TEST_F(PairedMeasurement, StopRequestBeforehandReadsNothing)
{
    control_.RequestStop();
    fake_.ScriptCycleTimerReads(0, {CycleTimerWord(4242)});
    MRXCycleTime timeA(-1LL), timeB(-1LL);
    EXPECT_FALSE(
        MRXSyncObject::determineTimeOffset(&control_, buses_[0], buses_[1], &timeA, &timeB));
    // The scripted word is still the next read of the first bus.
    MRXCycleTime read;
    Quilvex2::Error error;
    EXPECT_EQ(MRXSyncObject::getCycleTime(buses_[0], nullptr, &read, &error), 0);
    EXPECT_EQ(read.getAsClockTicks(), 4242);
}

TEST_F(PairedMeasurement, TimingMasterBusIsReadThroughItsDevice)
{
    // An entry without a camera: the host cycle time of the device's adapter.
    SYNC_INFO master;
    master.busNumber = kTimingMasterBus;
    ASSERT_EQ(manager_->GetDeviceFromIndex(0, &master.guid).GetType(), ErrorType::Ok);
    const auto adapterStats = reinterpret_cast<HiddenFunctions::GetHostAdapterStatsFunction>(
        Quilvex2::Internal::GetInternal(HiddenFunctions::kKeyBase +
                                        HiddenFunctions::kGetHostAdapterStatsIndex));
    ASSERT_NE(adapterStats, nullptr);
    Quilvex2::HostAdapterStats stats{};
    ASSERT_EQ(adapterStats(&master.guid, &stats).GetType(), ErrorType::Ok);
    ASSERT_LT(stats.busNumber, 2u);

    fake_.ScriptCycleTimerReads(static_cast<int>(stats.busNumber), {CycleTimerWord(777777)});
    MRXCycleTime read(-1LL);
    Quilvex2::Error error;
    EXPECT_EQ(MRXSyncObject::getWindowsCycleTime(master, nullptr, &read, &error).GetType(),
              ErrorType::Ok);
    EXPECT_EQ(read.getAsClockTicks(), 777777);

    fake_.FailCycleTimerReads(static_cast<int>(stats.busNumber), 1);
    EXPECT_NE(MRXSyncObject::getWindowsCycleTime(master, nullptr, &read, &error).GetType(),
              ErrorType::Ok);
    EXPECT_NE(error.GetType(), ErrorType::Ok) << "the caller's error holds the failure";
    EXPECT_EQ(read.getAsClockTicks(), 777777) << "a failed read leaves the time";
}

TEST_F(PairedMeasurement, ReferenceChoiceJudgesTheChangeTheShortWayRound)
{
    // The offset from the first bus's clock to the second's, measured twice;
    // a second bus that gains is the faster one and becomes the reference (1).
    struct Case {
        const char* name;
        long long before, after;
        int swap;
    } const cases[] = {
        {"second gains", 100, 120, 1},
        {"second loses", 120, 100, 0},
        {"same pace", 100, 100, 1},
        {"second gains across the wrap", W - 10, 10, 1},
        {"second loses across the wrap", 10, W - 10, 0},
    };
    SyncTiming timing;
    timing.referenceChoiceMs = 1;
    SyncThreadControl control(timing);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Evenly spaced reads of the first bus around `middle`, and the
        // second bus's midpoint `offset` ahead of it.
        const auto attempt = [](long long middle, long long offset) {
            return std::vector<long long>{middle - 1000, middle + offset - 500, middle,
                                          middle + offset + 500, middle + 1000};
        };
        ScriptAttempts({attempt(2000, c.before), attempt(6000, c.after)});
        std::vector<SYNC_INFO> buses{buses_[0], buses_[1]};
        EXPECT_EQ(MRXSyncObject::findDeviceMaster(&control, &buses), c.swap);
    }
}

}  // namespace
