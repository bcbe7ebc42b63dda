// The bus manager over the real layers, with simulated USB cameras behind
// the fake libusb beside a simulated GigE camera: the USB cameras are listed
// with their ROM's serial numbers and USB interface types, and one that
// leaves is heard through the USB layer's monitor. GigE discovery
// broadcasts: every test runs in a private network namespace.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "quilvex2/bus_manager.h"
#include "tests/sim/gige/sim_gige_camera.h"
#include "tests/sim/sim_camera.h"
#include "tests/sim/usb/fake_libusb.h"
#include "tests/sim/usb/sim_vendor_usb_camera.h"

namespace {

using namespace Quilvex2;
using namespace std::chrono_literals;

std::shared_ptr<sim::SimVendorUsbCamera> UsbCamera(uint32_t serialNumber, uint16_t usbVersion)
{
    sim::CameraIdentity identity;
    identity.serialNumber = serialNumber;
    sim::SimVendorUsbOptions options;
    options.usbVersion = usbVersion;
    return std::make_shared<sim::SimVendorUsbCamera>(std::make_shared<sim::SimCamera>(identity),
                                                     options);
}

// The serial number the last removal callback was called with.
struct LastRemoval {
    static void Call(void* self, unsigned serialNumber)
    {
        static_cast<LastRemoval*>(self)->serial.store(serialNumber);
    }

    std::atomic<unsigned> serial{0};
};

TEST(BusManagerUsb, ListsUsbCamerasBesideGigEAndHearsOneLeave)
{
    if (std::getenv("QV2_IN_NETNS") == nullptr) {
        GTEST_SKIP() << "GigE discovery broadcasts: only inside a private network namespace";
    }
    // Serial numbers of this process only, so that parallel programs do not
    // share camera locks.
    const uint32_t base = static_cast<uint32_t>(::getpid()) * 4;
    // The lock objects stay in shared memory after the cameras close.
    struct Cleanup {
        ~Cleanup()
        {
            sim::FakeUsbBus::Instance().Reset();
            for (uint32_t serial : {base + 1, base + 2}) {
                char name[64];
                std::snprintf(name, sizeof(name), "/MRX_CTL_0x%04X_%u", Settings::kUsbVendorId,
                              serial);
                ::shm_unlink(name);
            }
        }
        uint32_t base;
    } cleanup{base};
    sim::FakeUsbBus::Instance().Reset();
    sim::FakeUsbBus::Instance().Add(1, 2, UsbCamera(base + 1, 0x0200));
    sim::FakeUsbBus::Instance().Add(1, 3, UsbCamera(base + 2, 0x0300));
    sim::SimCamera gigeModel;
    sim::GigEIdentity identity;
    identity.ip = 0x7F000002;
    identity.serialNumber = "7002";
    sim::SimGigECamera gige(gigeModel, identity);

    {
        BusManager manager;
        unsigned count = 0;
        ASSERT_EQ(manager.GetNumOfCameras(&count).GetType(), ErrorType::Ok);
        ASSERT_EQ(count, 3u);
        std::map<unsigned, InterfaceType> types;
        for (unsigned index = 0; index < count; ++index) {
            MRXGuid guid;
            unsigned serial = 0;
            ASSERT_EQ(manager.GetCameraFromIndex(index, &guid).GetType(), ErrorType::Ok);
            ASSERT_EQ(manager.GetCameraSerialNumberFromIndex(index, &serial).GetType(),
                      ErrorType::Ok);
            InterfaceType type = InterfaceType::Unknown;
            ASSERT_EQ(manager.GetInterfaceTypeFromGuid(&guid, &type).GetType(), ErrorType::Ok);
            types[serial] = type;
        }
        EXPECT_EQ(types.size(), 3u);
        EXPECT_EQ(types[base + 1], InterfaceType::Usb2);
        EXPECT_EQ(types[base + 2], InterfaceType::Usb3);
        EXPECT_EQ(types[gigeModel.Identity().serialNumber], InterfaceType::GigE);

        LastRemoval removal;
        void* handle = nullptr;
        ASSERT_EQ(
            manager
                .RegisterCallback(&LastRemoval::Call, BusCallbackType::Removal, &removal, &handle)
                .GetType(),
            ErrorType::Ok);
        sim::FakeUsbBus::Instance().Remove(1, 3);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (removal.serial.load() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(2ms);
        }
        EXPECT_EQ(removal.serial.load(), base + 2);
        ASSERT_EQ(manager.GetNumOfCameras(&count).GetType(), ErrorType::Ok);
        EXPECT_EQ(count, 2u);
        EXPECT_EQ(manager.UnregisterCallback(handle).GetType(), ErrorType::Ok);
    }
}

}  // namespace
