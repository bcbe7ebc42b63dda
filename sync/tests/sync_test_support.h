// What the engine tests share: simulated camera buses behind the fake
// libraw1394 with the device files their connection looks for, polling
// helpers and short waits for the engine.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "sync/mrx_sync_object.h"
#include "tests/sim/ieee1394/fake_raw1394.h"
#include "tests/sim/ieee1394/sim_1394_cameras.h"
#include "tests/sim/ieee1394/sim_cdev.h"
#include "tests/sim/sim_camera.h"

namespace sync_test {

namespace sim = Quilvex2::sim;

/// Polls `condition` every millisecond for up to `timeoutMs`.
inline bool Eventually(const std::function<bool()>& condition, int timeoutMs = 10000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

/// True when `condition` holds at every poll for `ms`.
inline bool Throughout(const std::function<bool()>& condition, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (!condition()) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

/// Waits short enough to keep the tests quick.
inline SyncTiming QuickTiming()
{
    SyncTiming timing;
    timing.referenceChoiceMs = 50;
    timing.settleMs = 5;
    timing.primingRetryMs = 5;
    timing.fastPeriodMs = 5;
    timing.slowPeriodMs = 20;
    timing.jumpPeriodMs = 10;
    timing.stopTries = 10;
    timing.stopTryMs = 500;
    return timing;
}

/// The bus manager also discovers GigE cameras: each test runs in a private
/// network namespace, and is skipped outside one.
class SimulatedBuses : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("QV2_IN_NETNS") == nullptr) {
            GTEST_SKIP() << "the bus manager discovers GigE cameras: only inside a private "
                            "network namespace";
        }
        fake_.Clear();
    }
    void TearDown() override { fake_.Clear(); }

    /// A port with one simulated camera on it; returns the camera.
    std::shared_ptr<sim::SimCamera> AddCameraBus(uint32_t serial)
    {
        sim::CameraIdentity identity;
        identity.serialNumber = serial;
        auto camera = std::make_shared<sim::SimCamera>(identity);
        sim::AddOnPortOfItsOwn(kernel_, camera);
        kernel_.Install();
        return camera;
    }

    sim::FakeRaw1394& fake_ = sim::FakeRaw1394::Get();
    sim::SimCdev kernel_;
};

}  // namespace sync_test
