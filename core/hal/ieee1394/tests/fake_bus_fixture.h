// A fixture over the fake libraw1394: a clean scenario per test, a short ROM
// retry pause, and enumerated records that are closed when the test ends.
#pragma once

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "core/hal/ieee1394/ieee1394_internal.h"
#include "core/hal/ieee1394/ieee1394_layer.h"
#include "core/hal/ieee1394/ieee1394_records.h"
#include "tests/sim/ieee1394/fake_raw1394.h"

namespace Quilvex2::sim {

class FakeBusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_.Clear();
        HAL_1394SetRomRetryPause(std::chrono::milliseconds(1));
    }

    void TearDown() override
    {
        for (IEEE1394CameraInfo_t* record : records_) {
            HAL_1394CloseCamera(record);
        }
        records_.clear();
        EXPECT_EQ(fake_.OpenHandles(), 0u) << "a handle was left open";
        HAL_1394SetRomRetryPause(std::chrono::milliseconds(500));
        fake_.Clear();
    }

    /// A camera with its own serial number and names.
    static std::shared_ptr<SimCamera> MakeCamera(uint32_t serial,
                                                 const std::string& model = "Sim IIDC Camera")
    {
        CameraIdentity identity;
        identity.serialNumber = serial;
        identity.modelName = model;
        return std::make_shared<SimCamera>(identity);
    }

    /// Enumerates cameras with the given capacity; the records are the fixture's.
    std::vector<IEEE1394CameraInfo_t*> Cameras(uint64_t capacity = 256,
                                               HALError expected = kHalSuccess)
    {
        return Enumerate(HAL_1394GetCameras, capacity, expected);
    }

    /// The adapter records, likewise.
    std::vector<IEEE1394CameraInfo_t*> Devices(uint64_t capacity = 256)
    {
        return Enumerate(HAL_1394GetDevices, capacity, kHalSuccess);
    }

    std::vector<IEEE1394CameraInfo_t*> Enumerate(HALError (*list)(IEEE1394CameraInfo_t**,
                                                                  uint64_t*),
                                                 uint64_t capacity, HALError expected)
    {
        std::vector<IEEE1394CameraInfo_t*> slots(capacity + 1, nullptr);
        uint64_t count = capacity;
        EXPECT_EQ(list(slots.data(), &count), expected);
        slots.resize(count);
        records_.insert(records_.end(), slots.begin(), slots.end());
        return slots;
    }

    /// The one camera of a one-camera bus.
    IEEE1394CameraInfo_t* OnlyCamera()
    {
        const auto cameras = Cameras();
        EXPECT_EQ(cameras.size(), 1u);
        return cameras.empty() ? nullptr : cameras[0];
    }

    FakeRaw1394& fake_ = FakeRaw1394::Get();
    std::vector<IEEE1394CameraInfo_t*> records_;
};

}  // namespace Quilvex2::sim
