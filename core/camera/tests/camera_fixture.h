// Cameras for the camera-object tests: stand-ins on the IEEE 1394 and USB
// buses and simulated GigE cameras on loopback, found by the real bus master.
// Each test runs in a private network namespace (GigE discovery broadcasts).
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/bus/tests/fake_buses.h"
#include "quilvex2/error.h"
#include "tests/sim/gige/sim_gige_camera.h"
#include "tests/sim/sim_camera.h"

namespace camera_test {

using namespace std::chrono_literals;

/// One simulated GigE camera: its register model and its server.
struct ServedCamera {
    ServedCamera(uint32_t serialNumber, uint32_t ip,
                 const Quilvex2::sim::GigEServeOptions& options = {})
    {
        Quilvex2::sim::CameraIdentity rom;
        rom.serialNumber = serialNumber;
        model = std::make_unique<Quilvex2::sim::SimCamera>(rom);
        identity.ip = ip;
        identity.macLow = (identity.macLow & 0xFF000000) | serialNumber;
        identity.serialNumber = std::to_string(serialNumber);
        server = std::make_unique<Quilvex2::sim::SimGigECamera>(*model, identity, options);
    }

    /// The control channel privilege the camera holds now.
    uint32_t Ccp() const { return model->Peek(Quilvex2::sim::bootstrap::kCcp); }

    Quilvex2::sim::GigEIdentity identity;
    std::unique_ptr<Quilvex2::sim::SimCamera> model;
    std::unique_ptr<Quilvex2::sim::SimGigECamera> server;
};

class CameraTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("QV2_IN_NETNS") == nullptr) {
            GTEST_SKIP() << "GigE discovery broadcasts: only inside a private network namespace";
        }
    }

    /// Waits up to ten seconds for `done`.
    static bool WaitUntil(const std::function<bool()>& done)
    {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // Outlives every camera object of a test, and so the bus master.
    bus_test::FakeBuses buses;
};

/// The error's cause has the same type and text: a failure passed up once.
inline void ExpectWrapped(const Quilvex2::Error& error, Quilvex2::ErrorType type, const char* text)
{
    EXPECT_EQ(error.GetType(), type);
    EXPECT_STREQ(error.GetDescription(), text);
    const Quilvex2::Error cause = error.GetCause();
    EXPECT_EQ(cause.GetType(), type);
    EXPECT_STREQ(cause.GetDescription(), text);
}

}  // namespace camera_test
