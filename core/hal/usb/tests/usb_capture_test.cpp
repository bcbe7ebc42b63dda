// USB capture end to end: the public Camera, found by a BusManager over the
// real bus master and USB layer, connects to a simulated USB3 Vision camera
// and to a simulated vendor-request camera on the fake libusb and captures
// images that are the cameras' test pattern, byte for byte. In a private
// network namespace, since the bus master also looks for GigE cameras.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "core/hal/usb/usb_layer.h"
#include "core/hal/usb/usb_records.h"
#include "core/iidc/iidc_registers.h"
#include "quilvex2/bus_manager.h"
#include "quilvex2/camera.h"
#include "quilvex2/image.h"
#include "tests/sim/expect_frames.h"
#include "tests/sim/frame_source.h"
#include "tests/sim/sim_camera.h"
#include "tests/sim/usb/fake_libusb.h"
#include "tests/sim/usb/sim_u3v_device.h"
#include "tests/sim/usb/sim_vendor_usb_camera.h"

namespace {

using namespace Quilvex2;

constexpr uint64_t kIsoEnable = sim::kDefaultCommandBase + iidc::kIsoEnable;
constexpr uint32_t kFrameInfo = 0x12F8;  // read by the capture start

class UsbCapture : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("QV2_IN_NETNS") == nullptr) {
            GTEST_SKIP() << "GigE discovery broadcasts: only inside a private network namespace";
        }
        sim::FakeUsbBus::Instance().Reset();
        // The registry lives as long as the process and never forgets a
        // camera it saw leave: each test's cameras have serials of their own.
        static uint32_t tests = 0;
        ++tests;
        u3vSerial = 12345 + tests;
        vendorSerial = 0x4240 + tests;
        sim::CameraIdentity u3vIdentity;
        u3vIdentity.serialNumber = u3vSerial;
        u3vModel = std::make_shared<sim::SimCamera>(u3vIdentity);
        sim::SimU3VOptions options;
        options.serial = std::to_string(u3vSerial);
        sim::FakeUsbBus::Instance().Add(1, 2,
                                        std::make_shared<sim::SimU3VDevice>(*u3vModel, options));
        sim::CameraIdentity vendorIdentity;
        vendorIdentity.serialNumber = vendorSerial;
        vendorModel = std::make_shared<sim::SimCamera>(vendorIdentity);
        sim::FakeUsbBus::Instance().Add(1, 3,
                                        std::make_shared<sim::SimVendorUsbCamera>(vendorModel));
        for (sim::SimCamera* model : {u3vModel.get(), vendorModel.get()}) {
            model->DefineRegister(model->Command(kFrameInfo), sim::RegisterBits{});
        }
    }

    void TearDown() override { sim::FakeUsbBus::Instance().Reset(); }

    uint32_t u3vSerial = 0;
    uint32_t vendorSerial = 0;
    std::shared_ptr<sim::SimCamera> u3vModel;
    std::shared_ptr<sim::SimCamera> vendorModel;
};

TEST_F(UsbCapture, BothKindsOfUsbCameraCaptureTheirPattern)
{
    const struct {
        const char* name;
        uint32_t serialNumber;
        sim::SimCamera* model;
        InterfaceType interfaceType;
    } cases[] = {
        {"USB3 Vision", u3vSerial, u3vModel.get(), InterfaceType::Usb3},
        {"vendor requests", vendorSerial, vendorModel.get(), InterfaceType::Usb2},
    };
    BusManager manager;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MRXGuid guid;
        ASSERT_EQ(manager.GetCameraFromSerialNumber(c.serialNumber, &guid).GetType(),
                  ErrorType::Ok);
        Camera camera;
        const Error connected = camera.Connect(&guid);
        ASSERT_EQ(connected.GetType(), ErrorType::Ok) << connected.GetDescription();
        CameraInfo info;
        ASSERT_EQ(camera.GetCameraInfo(&info).GetType(), ErrorType::Ok);
        EXPECT_EQ(info.serialNumber, c.serialNumber);
        EXPECT_EQ(info.interfaceType, c.interfaceType);
        QV2Config config;
        ASSERT_EQ(camera.GetConfiguration(&config).GetType(), ErrorType::Ok);
        config.grabTimeout = 5000;
        config.grabMode = GRABMODE_KEEP_ALL;
        config.bufferCount = 4;
        ASSERT_EQ(camera.SetConfiguration(&config).GetType(), ErrorType::Ok);

        const Error started = camera.StartCapture();
        ASSERT_EQ(started.GetType(), ErrorType::Ok) << started.GetDescription();
        // Keep-all: no image twice, none out of order.
        sim::ExpectSimFrames(camera, *c.model, 5);
        ASSERT_EQ(camera.StopCapture().GetType(), ErrorType::Ok);
        EXPECT_EQ(c.model->Peek(kIsoEnable), 0u);  // the stop writes ISO_EN = 0
        EXPECT_EQ(camera.Disconnect().GetType(), ErrorType::Ok);
    }
    EXPECT_EQ(sim::FakeUsbBus::Instance().PendingTransfers(), 0);
    EXPECT_EQ(sim::FakeUsbBus::Instance().TransfersFreedWhilePending(), 0);
}

TEST_F(UsbCapture, StreamStopWritesIsoEnableZeroEvenWhenNeverStarted)
{
    HALUsbDevice handles[8] = {};
    uint32_t count = 8;
    ASSERT_EQ(HAL_UsbGetCameras(handles, &count), kHalSuccess);
    ASSERT_EQ(count, 2u);
    for (uint32_t i = 0; i < count; ++i) {
        sim::SimCamera* model = handles[i]->isU3V ? u3vModel.get() : vendorModel.get();
        SCOPED_TRACE(handles[i]->isU3V ? "USB3 Vision" : "vendor requests");
        model->Poke(kIsoEnable, 0x80000000);
        EXPECT_EQ(HAL_UsbStopIso(handles[i]), kHalSuccess);
        EXPECT_EQ(model->Peek(kIsoEnable), 0u);
        EXPECT_EQ(handles[i]->device->streamCount, 0);
        EXPECT_EQ(HAL_UsbCloseCamera(handles[i]), kHalSuccess);
    }
}

}  // namespace
