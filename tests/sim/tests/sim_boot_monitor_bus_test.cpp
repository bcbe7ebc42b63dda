// The simulated boot monitor reached as the updater reaches a camera on the
// regular buses: through the public Camera class, over the simulated GigE
// camera (the maker's register protocol carries address high 0xD001) and over
// a simulated USB camera on the fake libusb (vendor request 129). GigE
// discovery broadcasts: every test runs in a private network namespace.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "quilvex2/bus_manager.h"
#include "quilvex2/camera.h"
#include "tests/sim/gige/sim_gige_camera.h"
#include "tests/sim/monitor/sim_boot_monitor.h"
#include "tests/sim/sim_camera.h"
#include "tests/sim/usb/fake_libusb.h"
#include "tests/sim/usb/sim_u3v_device.h"
#include "tests/sim/usb/sim_vendor_usb_camera.h"

namespace {

using namespace Quilvex2;
namespace reg = Firmware::monitor_register;

constexpr unsigned short kMemory = Firmware::kMemorySpaceHigh;
constexpr unsigned short kRegisters = Firmware::kRegisterSpaceHigh;
constexpr uint32_t kRam = 0x20000000;
constexpr uint32_t kSector1 = 0x2000;  // chip 0x001F00C0 at 0

class MonitorOverBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("QV2_IN_NETNS") == nullptr) {
            GTEST_SKIP() << "GigE discovery broadcasts: only inside a private network namespace";
        }
        sim::FakeUsbBus::Instance().Reset();
    }
    void TearDown() override { sim::FakeUsbBus::Instance().Reset(); }

    // Register, block and memory traffic at the monitor, checked in the model.
    static void RoundTrip(Camera& camera, sim::SimBootMonitor& monitor)
    {
        unsigned value = 0;
        ASSERT_EQ(
            camera.ReadRegisterBlock(kRegisters, Firmware::kMonitorBase + reg::kMaker, &value, 1)
                .GetType(),
            ErrorType::Ok);
        EXPECT_EQ(value, Settings::kVendorOui);
        const unsigned arm = Settings::kMonitorArmValue;
        ASSERT_EQ(
            camera.WriteRegisterBlock(kRegisters, Firmware::kMonitorBase + reg::kState, &arm, 1)
                .GetType(),
            ErrorType::Ok);
        EXPECT_TRUE(monitor.Armed());

        // A block of RAM larger than one USB request, back and forth.
        std::vector<unsigned> block(100);
        for (size_t i = 0; i < block.size(); ++i) {
            block[i] = 0x01010101u * static_cast<unsigned>(i);
        }
        ASSERT_EQ(camera.WriteRegisterBlock(kMemory, kRam, block.data(), 100).GetType(),
                  ErrorType::Ok);
        std::vector<unsigned> back(100);
        ASSERT_EQ(camera.ReadRegisterBlock(kMemory, kRam, back.data(), 100).GetType(),
                  ErrorType::Ok);
        EXPECT_EQ(back, block);
        EXPECT_EQ(monitor.PeekMemory(kRam + 4, 4), (std::vector<uint8_t>{1, 1, 1, 1}));

        // Flash: programmed towards zero, erased through the window.
        const unsigned word = 0x00FF00FF;
        ASSERT_EQ(camera.WriteRegisterBlock(kMemory, kSector1, &word, 1).GetType(), ErrorType::Ok);
        EXPECT_EQ(monitor.PeekMemory(kSector1, 4), (std::vector<uint8_t>{0xFF, 0, 0xFF, 0}));
        const unsigned sector = kSector1;
        ASSERT_EQ(
            camera.WriteRegisterBlock(kRegisters, Firmware::kMonitorBase + reg::kErase, &sector, 1)
                .GetType(),
            ErrorType::Ok);
        unsigned status = 0;
        for (int poll = 0; poll < 5 && status != 1; ++poll) {
            ASSERT_EQ(
                camera
                    .ReadRegisterBlock(kRegisters, Firmware::kMonitorBase + reg::kErase, &status, 1)
                    .GetType(),
                ErrorType::Ok);
        }
        EXPECT_EQ(status, 1u);
        ASSERT_EQ(camera.ReadRegisterBlock(kMemory, kSector1, &value, 1).GetType(), ErrorType::Ok);
        EXPECT_EQ(value, 0xFFFFFFFFu);

        // A refused access comes back as a failure, not as data.
        monitor.FailAccess(1);
        EXPECT_NE(camera.ReadRegisterBlock(kMemory, kRam, back.data(), 4).GetType(), ErrorType::Ok);
    }
};

TEST_F(MonitorOverBus, GigECameraServesTheMonitorThroughTheCameraClass)
{
    sim::CameraIdentity rom;
    rom.serialNumber = 9301;
    sim::SimCamera model(rom);
    sim::SimBootMonitor monitor(model);
    sim::GigEIdentity identity;
    identity.ip = 0x7F000002;
    identity.serialNumber = "9301";
    sim::SimGigECamera server(model, identity);

    BusManager manager;
    MRXGuid guid;
    ASSERT_EQ(manager.GetCameraFromSerialNumber(9301, &guid).GetType(), ErrorType::Ok);
    Camera camera;
    ASSERT_EQ(camera.Connect(&guid).GetType(), ErrorType::Ok);
    RoundTrip(camera, monitor);
    EXPECT_EQ(camera.Disconnect().GetType(), ErrorType::Ok);
}

// The camera lock of a USB camera outlives it: serial numbers of this process
// only, so that parallel programs do not share one, and the lock removed after.
struct UsbLockCleanup {
    ~UsbLockCleanup()
    {
        char name[64];
        std::snprintf(name, sizeof(name), "/MRX_CTL_0x%04X_%u", Settings::kUsbVendorId, serial);
        ::shm_unlink(name);
    }
    uint32_t serial;
};

TEST_F(MonitorOverBus, UsbCamerasServeTheMonitorThroughTheCameraClass)
{
    for (bool usb3Vision : {false, true}) {
        SCOPED_TRACE(usb3Vision ? "USB3 Vision control" : "vendor requests");
        const uint32_t serialNumber = static_cast<uint32_t>(::getpid()) * 4 + (usb3Vision ? 3 : 2);
        UsbLockCleanup cleanup{serialNumber};
        sim::CameraIdentity rom;
        rom.serialNumber = serialNumber;
        auto model = std::make_shared<sim::SimCamera>(rom);
        sim::SimBootMonitor monitor(*model);
        if (usb3Vision) {
            sim::SimU3VOptions options;
            options.serial = std::to_string(serialNumber);
            sim::FakeUsbBus::Instance().Add(1, 2,
                                            std::make_shared<sim::SimU3VDevice>(*model, options));
        } else {
            sim::FakeUsbBus::Instance().Add(1, 2, std::make_shared<sim::SimVendorUsbCamera>(model));
        }
        {
            BusManager manager;
            MRXGuid guid;
            ASSERT_EQ(manager.GetCameraFromSerialNumber(serialNumber, &guid).GetType(),
                      ErrorType::Ok);
            Camera camera;
            ASSERT_EQ(camera.Connect(&guid).GetType(), ErrorType::Ok);
            RoundTrip(camera, monitor);
            EXPECT_EQ(camera.Disconnect().GetType(), ErrorType::Ok);
        }
        sim::FakeUsbBus::Instance().Reset();
    }
}

}  // namespace
