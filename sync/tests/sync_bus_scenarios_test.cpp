// Which buses the synchronisation keeps in step, told through the public
// SyncManager alone over simulated buses: too few buses, three buses without
// a timing-bus master, a master beside one camera bus, and the master
// re-check. Each bus's clock runs at its own rate in the fake libraw1394, and
// each simulated camera keeps the correction blocks written to it. The bus
// manager also discovers GigE cameras, so each test runs in a private network
// namespace.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cohorta/sync_manager.h"
#include "quilvex2/bus_manager.h"
#include "quilvex2/camera.h"
#include "quilvex2/camera_info.h"
#include "sync/tests/sync_test_support.h"
#include "tests/sim/ieee1394/fake_raw1394.h"
#include "tests/sim/ieee1394/sim_cdev.h"
#include "tests/sim/sim_camera.h"

namespace {

using CohortaLibrary::SyncManager;
namespace sim = Quilvex2::sim;
using sync_test::Eventually;

constexpr int kStatusTimeoutMs = 15000;
constexpr double kTicksPerPpmSecond = 24.576;  // 1 ppm of the 24.576 MHz clock, per second

bool IsNeutral(const sim::CorrectionBlock& block)
{
    return block == sim::CorrectionBlock{};
}

/// The drift of a correction block in ticks per second: bits 8-31 of
/// quadlet 2, a signed 24-bit number.
int32_t DriftOf(const sim::CorrectionBlock& block)
{
    return static_cast<int32_t>(block[2]) >> 8;
}

class SyncBusScenarios : public sync_test::SimulatedBuses {
protected:
    /// A port whose clock runs `ppm` fast, some seconds into its wrap so that
    /// no correction is all zero by chance.
    int AddBus(double ppm)
    {
        const int port = fake_.AddPort();
        fake_.SetClock(port, {(5 + 7 * port) * sim::kCycleTicksPerSecond + 1234 * port, ppm, 0});
        kernel_.AddNode("fw" + std::to_string(nextDevice_++),
                        sim::HostAdapterRom(0x001122, 0xA000 + static_cast<uint32_t>(port)));
        kernel_.Install();
        return port;
    }

    /// A camera on `port`, with the device file its connection looks for.
    std::shared_ptr<sim::SimCamera> AddCamera(int port)
    {
        sim::CameraIdentity identity;
        identity.serialNumber = nextSerial_++;
        auto camera = std::make_shared<sim::SimCamera>(identity);
        fake_.AddCamera(port, camera);
        kernel_.AddDevice("fw" + std::to_string(nextDevice_++), camera);
        kernel_.Install();
        cameras_.push_back(camera);
        return camera;
    }

    /// The serial number of the bus manager's first camera.
    static uint32_t FirstListedSerial()
    {
        Quilvex2::BusManager manager;
        Quilvex2::MRXGuid guid;
        Quilvex2::Camera camera;
        Quilvex2::CameraInfo info;
        EXPECT_EQ(manager.GetCameraFromIndex(0, &guid).GetType(), Quilvex2::ErrorType::Ok);
        EXPECT_EQ(camera.Connect(&guid).GetType(), Quilvex2::ErrorType::Ok);
        EXPECT_EQ(camera.GetCameraInfo(&info).GetType(), Quilvex2::ErrorType::Ok);
        camera.Disconnect();
        return info.serialNumber;
    }

    static bool Synchronised(SyncManager& manager)
    {
        return Eventually(
            [&] { return manager.GetSyncStatus() == CohortaLibrary::SYNC_MESSAGE_SYNCHRONISED; },
            kStatusTimeoutMs);
    }

    /// Every block written to `camera` corrects a drift of about `ticksPerSecond`.
    static void ExpectCorrected(const sim::SimCamera& camera, double ticksPerSecond)
    {
        const std::vector<sim::CorrectionBlock> blocks = camera.CorrectionBlocks();
        ASSERT_FALSE(blocks.empty());
        for (const sim::CorrectionBlock& block : blocks) {
            EXPECT_FALSE(IsNeutral(block));
            // One tick of the fitted offset over a 50 ms pass is 20 ticks a
            // second, and each fitted offset is good to a tick or two: a
            // wide margin, which still tells each bus's rate and sign apart.
            EXPECT_NEAR(DriftOf(block), ticksPerSecond, 100.0);
        }
    }

    std::vector<std::shared_ptr<sim::SimCamera>> cameras_;
    int nextDevice_ = 0;
    uint32_t nextSerial_ = 0x5000;  // never repeated, though a case clears the cameras
};

TEST_F(SyncBusScenarios, FewerThanTwoBusesEndTheThreadWithStatusSeven)
{
    struct Case {
        const char* name;
        int camerasOnFirstBus;  // one bus with these; a second bus without any
    };
    for (const Case& scenario : {Case{"no camera on any bus", 0}, Case{"one camera", 1},
                                 Case{"two cameras on one bus are one bus", 2}}) {
        SCOPED_TRACE(scenario.name);
        fake_.Clear();
        const int port = AddBus(0.0);
        AddBus(20.0);
        for (int i = 0; i < scenario.camerasOnFirstBus; ++i) {
            AddCamera(port);
        }
        SyncManager manager;
        ASSERT_EQ(manager.Start(), CohortaLibrary::SYNC_ERROR_OK);
        EXPECT_TRUE(Eventually(
            [&] { return manager.GetSyncStatus() == CohortaLibrary::SYNC_MESSAGE_TOO_FEW_BUSES; }));
        EXPECT_FALSE(manager.IsTimingBusConnected());
        for (const auto& camera : cameras_) {
            EXPECT_TRUE(camera->CorrectionBlocks().empty()) << "nothing to keep in step";
        }
        EXPECT_EQ(manager.Stop(), CohortaLibrary::SYNC_ERROR_OK);
        kernel_.Uninstall();
        cameras_.clear();
    }
}

TEST_F(SyncBusScenarios, ThreeBusesWithoutMasterFollowTheFirstListedCamerasBus)
{
    // The buses run at their own rates; the first listed camera's bus is the
    // reference whatever its rate (no comparison of rates for three buses,
    // which would have chosen bus 1, the fastest).
    const double ppm[3] = {0.0, 20.0, -10.0};
    for (int port = 0; port < 3; ++port) {
        AddCamera(AddBus(ppm[port]));
    }
    const uint32_t firstSerial = FirstListedSerial();
    int reference = -1;
    for (int port = 0; port < 3; ++port) {
        if (cameras_[static_cast<size_t>(port)]->Identity().serialNumber == firstSerial) {
            reference = port;
        }
    }
    ASSERT_GE(reference, 0);

    SyncManager manager;
    ASSERT_EQ(manager.Start(), CohortaLibrary::SYNC_ERROR_OK);
    ASSERT_TRUE(Synchronised(manager));
    EXPECT_FALSE(manager.IsTimingBusConnected());
    ASSERT_EQ(manager.Stop(), CohortaLibrary::SYNC_ERROR_OK);

    for (int port = 0; port < 3; ++port) {
        SCOPED_TRACE(port);
        const sim::SimCamera& camera = *cameras_[static_cast<size_t>(port)];
        if (port == reference) {
            // The neutral block from discovery, and nothing from the passes.
            const std::vector<sim::CorrectionBlock> blocks = camera.CorrectionBlocks();
            ASSERT_EQ(blocks.size(), 1u);
            EXPECT_TRUE(IsNeutral(blocks[0]));
        } else {
            // The offset to the reference shrinks as this bus's clock gains on it.
            ExpectCorrected(camera, (ppm[reference] - ppm[port]) * kTicksPerPpmSecond);
        }
    }
}

TEST_F(SyncBusScenarios, TimingMasterIsTheReferenceAndEveryCameraOfTheOtherBusIsCorrected)
{
    const int masterBus = AddBus(0.0);
    ASSERT_GE(fake_.AddTimingMaster(masterBus), 0);
    const int cameraBus = AddBus(20.0);
    AddCamera(cameraBus);
    AddCamera(cameraBus);

    SyncManager manager;
    ASSERT_EQ(manager.Start(), CohortaLibrary::SYNC_ERROR_OK);
    ASSERT_TRUE(Synchronised(manager));
    EXPECT_TRUE(manager.IsTimingBusConnected());
    ASSERT_EQ(manager.Stop(), CohortaLibrary::SYNC_ERROR_OK);
    // Two entries, the master's first: the camera bus is measured against the
    // master's clock and no camera is cleared as a reference.
    for (const auto& camera : cameras_) {
        ExpectCorrected(*camera, -20.0 * kTicksPerPpmSecond);
    }
}

TEST_F(SyncBusScenarios, MasterRecheckRestartsOnlyWhenThePresenceChanged)
{
    const double ppm[3] = {0.0, 20.0, -10.0};
    for (int port = 0; port < 3; ++port) {
        AddCamera(AddBus(ppm[port]));
    }
    SyncManager manager;
    ASSERT_EQ(manager.Start(), CohortaLibrary::SYNC_ERROR_OK);
    ASSERT_TRUE(Synchronised(manager));
    const auto neutralBlocks = [&] {
        size_t count = 0;
        for (const auto& camera : cameras_) {
            for (const sim::CorrectionBlock& block : camera->CorrectionBlocks()) {
                count += IsNeutral(block) ? 1 : 0;
            }
        }
        return count;
    };
    ASSERT_EQ(neutralBlocks(), 1u);

    // Nothing changed: no rescan, so no new thread rebuilds the bus list
    // (which would clear the reference's block again) and the status stays.
    EXPECT_EQ(manager.RescanMasterTimingBus(), CohortaLibrary::SYNC_ERROR_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(manager.GetSyncStatus(), CohortaLibrary::SYNC_MESSAGE_SYNCHRONISED);
    EXPECT_EQ(neutralBlocks(), 1u);
    EXPECT_FALSE(manager.IsTimingBusConnected());

    // A master arrives on bus 1: the re-check sees it, and the restarted
    // thread keeps every camera bus in step with the master's clock, the
    // former reference included.
    ASSERT_GE(fake_.AddTimingMaster(1), 0);
    std::vector<size_t> before;
    for (const auto& camera : cameras_) {
        before.push_back(camera->CorrectionBlocks().size());
    }
    EXPECT_EQ(manager.RescanMasterTimingBus(), CohortaLibrary::SYNC_ERROR_OK);
    EXPECT_TRUE(manager.IsTimingBusConnected());
    EXPECT_TRUE(Eventually(
        [&] {
            for (size_t i = 0; i < cameras_.size(); ++i) {
                if (cameras_[i]->CorrectionBlocks().size() <= before[i]) {
                    return false;
                }
            }
            return true;
        },
        kStatusTimeoutMs));
    EXPECT_EQ(neutralBlocks(), 1u) << "with a master no bus is cleared";
    EXPECT_EQ(manager.Stop(), CohortaLibrary::SYNC_ERROR_OK);
}

}  // namespace
