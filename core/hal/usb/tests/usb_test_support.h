// A fixture for the USB layer's tests: a fresh registry over an empty fake
// bus, short retry pauses, and simulated vendor-request cameras to plug in.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include <sys/mman.h>

#include <gtest/gtest.h>

#include "core/hal/usb/usb_layer.h"
#include "core/hal/usb/usb_lock.h"
#include "core/hal/usb/usb_records.h"
#include "tests/sim/usb/fake_libusb.h"
#include "tests/sim/usb/sim_vendor_usb_camera.h"

namespace usb_test {

using Quilvex2::sim::FakeUsbBus;
using Quilvex2::sim::SimCamera;
using Quilvex2::sim::SimVendorUsbCamera;
using Quilvex2::sim::SimVendorUsbOptions;

/// A serial number no other test program uses at the same time, so that
/// parallel test programs do not share camera locks.
inline uint32_t UniqueSerial(uint32_t index)
{
    return (static_cast<uint32_t>(::getpid()) << 8) + index;
}

class UsbLayerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        HAL_UsbExit();
        FakeUsbBus::Instance().Reset();
        HAL_UsbSetU3VEnabled(1);
        HAL_UsbSetConfigRetryPause(1);
    }

    void TearDown() override
    {
        HAL_UsbExit();
        FakeUsbBus::Instance().Reset();
        HAL_UsbSetU3VEnabled(1);
        HAL_UsbSetConfigRetryPause(kUsbConfigRetryPauseMs);
        for (const std::string& name : lockNames_) {
            ::shm_unlink(("/" + name).c_str());
        }
    }

    /// Plugs a vendor-request camera in at bus 1, `address`.
    std::shared_ptr<SimVendorUsbCamera> Plug(uint8_t address, SimVendorUsbOptions options = {},
                                             uint32_t serialNumber = 0)
    {
        Quilvex2::sim::CameraIdentity identity;
        identity.serialNumber = serialNumber != 0 ? serialNumber : UniqueSerial(address);
        auto device =
            std::make_shared<SimVendorUsbCamera>(std::make_shared<SimCamera>(identity), options);
        lockNames_.insert(HAL_UsbLockName(device->VendorId(), device->SerialText()));
        // An unprogrammed camera takes the name of its ROM's serial number.
        char programmed[16];
        std::snprintf(programmed, sizeof(programmed), "%08X", identity.serialNumber);
        lockNames_.insert(HAL_UsbLockName(device->VendorId(), programmed));
        FakeUsbBus::Instance().Add(1, address, device);
        return device;
    }

    /// Every handle the registry hands out now (each one a reference).
    std::vector<HALUsbDevice> HandOut(uint32_t capacity = 16)
    {
        std::vector<HALUsbDevice> cameras(capacity);
        uint32_t count = capacity;
        EXPECT_EQ(HAL_UsbGetCameras(cameras.data(), &count), kHalSuccess);
        cameras.resize(count);
        return cameras;
    }

    void ForgetLock(const std::string& name) { lockNames_.insert(name); }

private:
    std::set<std::string> lockNames_;
};

}  // namespace usb_test
