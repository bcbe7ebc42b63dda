// The IIDC camera object over the real bus master: connecting by first camera
// and by identity on every bus, the driver check, the checks before every
// operation, disconnecting, and the stream's end with the connection.
#include "quilvex2/camera.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/bus/bus_master.h"
#include "core/bus/hidden_functions.h"
#include "core/camera/camera_internal.h"
#include "core/camera/gige_camera_internal.h"
#include "core/camera/iso.h"
#include "core/camera/tests/camera_fixture.h"
#include "core/iidc/iidc_registers.h"
#include "quilvex2/bus_manager.h"
#include "quilvex2/gige_camera.h"
#include "quilvex2/image.h"
#include "tests/sim/frame_source.h"
#include "tests/sim/sim_video_mode_registers.h"

namespace camera_test {
namespace {

using Quilvex2::BusManager;
using Quilvex2::Camera;
using Quilvex2::CameraInfo;
using Quilvex2::Error;
using Quilvex2::ErrorType;
using Quilvex2::MRXGuid;
using Quilvex2::Property;
using Quilvex2::PropertyType;

constexpr char kNotConnected[] = "Camera object is not connected to a camera.";
constexpr char kBadGeneration[] = "Generation count is incorrect.";

bus_test::FakeCamera Fake1394(uint32_t serialNumber)
{
    bus_test::FakeCamera camera;
    camera.serialNumber = serialNumber;
    return camera;
}

// An implementation with a window on its stream engine, for the tests that
// stream without the capture start of the public class.
template <typename Implementation> class WithEngine : public Implementation {
public:
    using Implementation::iso_;

    /// As if the camera information had not been readable at connect.
    void ForgetCameraInfo() { this->cameraInfo_ = Quilvex2::CameraInfo(); }

    Quilvex2::Iso& Engine() { return *iso_; }

    /// Sets the simulated camera and the engine up for small frames and
    /// starts the stream.
    Error Stream(ServedCamera& served)
    {
        const Quilvex2::sim::FrameFormat format{64, 48, Quilvex2::sim::SimPixelFormat::Mono8};
        served.model->SetFrameFormat(format);
        served.model->DefineRegister(served.model->Command(0x12F8), Quilvex2::sim::RegisterBits{});
        const auto size = static_cast<uint32_t>(Quilvex2::sim::FrameBytes(format));
        iso_->SetImageParameters(format.height, format.width, 8, Quilvex2::PixelFormat::Mono8,
                                 Quilvex2::BayerTileFormat::None);
        iso_->SetImageSize(size);
        iso_->SetBufferSize(size);
        iso_->SetPacketSize(1500);
        iso_->SetNumBuffers(4);
        return iso_->StartIsochronous(nullptr, nullptr, iso_);
    }
};
using EngineCamera = WithEngine<Quilvex2::IidcCameraInternal>;
using EngineGigECamera = WithEngine<Quilvex2::GigECameraInternal>;

TEST_F(CameraTest, FreshObjectAnswersGenerationBeforeConnection)
{
    Camera camera;
    EXPECT_FALSE(camera.IsConnected());
    EXPECT_EQ(camera.Disconnect().GetType(), ErrorType::Ok);
    Property property{};
    property.type = PropertyType::BRIGHTNESS;
    // Never connected: generation 0xFFFFFFFF against the count of serial 0.
    ExpectWrapped(camera.GetProperty(&property), ErrorType::InvalidGeneration, kBadGeneration);
    const Error info = camera.GetCameraInfo(nullptr);
    EXPECT_EQ(info.GetType(), ErrorType::InvalidParameter);
    EXPECT_STREQ(info.GetDescription(), "Invalid camera info parameter.");
    // The base configuration operations are never reached by a Camera.
    Quilvex2::QV2Config config;
    EXPECT_EQ(camera.GetConfiguration(&config).GetType(), ErrorType::InvalidGeneration);
}

TEST_F(CameraTest, RegisterNamesNeedNoCamera)
{
    const struct {
        unsigned offset;
        const char* name;
    } cases[] = {{0x12F8, "FRAME_INFO"}, {0x12F9, "Invalid"}, {0x2004, "Unknown"}};
    for (const auto& c : cases) {
        EXPECT_STREQ(Camera::GetRegisterString(c.offset), c.name) << std::hex << c.offset;
    }
}

TEST_F(CameraTest, ConnectsTheFirstIeee1394CameraAndDisconnects)
{
    buses.Set1394Cameras({Fake1394(501), Fake1394(502)});
    auto camera = std::make_shared<EngineCamera>();
    ASSERT_EQ(camera->Connect(nullptr).GetType(), ErrorType::Ok);
    EXPECT_TRUE(camera->IsConnected());
    EXPECT_EQ(camera->GetSerialNumber(), 501u);
    // No control channel on this bus: nothing written to the GigE privilege register.
    for (const bus_test::QuadletWrite& write : buses.Writes()) {
        EXPECT_NE(write.addressLow & 0xFFFF, 0x0A00u);
    }
    EXPECT_EQ(camera->Disconnect().GetType(), ErrorType::Ok);
    EXPECT_FALSE(camera->IsConnected());
    EXPECT_EQ(camera->GetSerialNumber(), 0u);
    // Disconnected: the generation still matches the count of serial 0.
    Property property{};
    ExpectWrapped(camera->GetProperty(&property), ErrorType::NotConnected, kNotConnected);
    EXPECT_EQ(camera->Disconnect().GetType(), ErrorType::NotConnected);
}

TEST_F(CameraTest, Ieee1394ConnectRewritesBothSpeedFieldsAndKeepsTheRest)
{
    // ISO_CHANNEL_ISO_SPEED at the standard command base, whatever base the
    // camera reports. The stand-in reports no maximum bus speed, so both
    // speed fields (bits 24-25 and 0-2) become 0 and every other bit stays.
    constexpr uint32_t kIsoSpeedRegister = 0xF0F0060C;
    buses.Set1394Cameras({Fake1394(503)});
    buses.SetRegister(kIsoSpeedRegister, 0xFFFFFFFF);
    auto camera = std::make_shared<EngineCamera>();
    ASSERT_EQ(camera->Connect(nullptr).GetType(), ErrorType::Ok);
    std::vector<uint32_t> written;
    for (const bus_test::QuadletWrite& write : buses.Writes()) {
        if (write.addressLow == kIsoSpeedRegister) {
            written.push_back(write.value);
        }
    }
    EXPECT_EQ(written, std::vector<uint32_t>{0xFCFFFFF8u});
}

TEST_F(CameraTest, IncompatibleDriverRefusesTheConnectUnwrapped)
{
    buses.Set1394Cameras({Fake1394(504)});
    buses.SetDriverCompatibility(kHalIncompatibleDriver, "driver 1.0 is too old");
    Camera camera;
    const Error refused = camera.Connect(nullptr);
    EXPECT_EQ(refused.GetType(), ErrorType::IncompatibleDriver);
    EXPECT_STREQ(refused.GetDescription(),
                 "An incompatible driver was detected. driver 1.0 is too old.");
    // The driver check's own error, not wrapped by the connect.
    EXPECT_EQ(refused.GetCause().GetType(), ErrorType::Undefined);
    EXPECT_FALSE(camera.IsConnected());
    // A driver that answers success lets the same camera connect.
    buses.SetDriverCompatibility(kHalSuccess, "");
    EXPECT_EQ(camera.Connect(nullptr).GetType(), ErrorType::Ok);
}

TEST_F(CameraTest, ConnectsByIdentityOnUsbAndTwiceInARow)
{
    buses.SetUsbCameras({Fake1394(601), Fake1394(602)});
    BusManager manager;
    MRXGuid second;
    ASSERT_EQ(manager.GetCameraFromSerialNumber(602, &second).GetType(), ErrorType::Ok);
    MRXGuid first;
    ASSERT_EQ(manager.GetCameraFromSerialNumber(601, &first).GetType(), ErrorType::Ok);

    Camera camera;
    ASSERT_EQ(camera.Connect(&second).GetType(), ErrorType::Ok);
    EXPECT_TRUE(camera.IsConnected());
    // A second connect without a disconnect binds the camera found last.
    auto engineCamera = std::make_shared<EngineCamera>();
    ASSERT_EQ(engineCamera->Connect(&second).GetType(), ErrorType::Ok);
    ASSERT_EQ(engineCamera->Connect(&first).GetType(), ErrorType::Ok);
    EXPECT_EQ(engineCamera->GetSerialNumber(), 601u);
}

TEST_F(CameraTest, RefusesWhatTheBusMasterDoesNotList)
{
    Camera camera;
    const Error none = camera.Connect(nullptr);
    EXPECT_EQ(none.GetType(), ErrorType::NotFound);
    EXPECT_STREQ(none.GetDescription(), "Camera not found with specified guid.");
    EXPECT_FALSE(camera.IsConnected());

    // The implementation's own answers, without the driver check in front.
    auto impl = std::make_shared<EngineCamera>();
    const Error first = impl->Connect(nullptr);
    EXPECT_EQ(first.GetType(), ErrorType::BusMasterFailure);
    EXPECT_STREQ(first.GetDescription(), "Failed to retrieve MRXGuid of the first camera.");
    MRXGuid unknown;
    unknown.value[0] = 0xDEAD;
    const Error lookup = impl->Connect(&unknown);
    EXPECT_EQ(lookup.GetType(), ErrorType::BusMasterFailure);
    EXPECT_STREQ(lookup.GetDescription(), "Failed to retrieve interface to the specified camera.");
    EXPECT_FALSE(impl->IsConnected());
}

TEST_F(CameraTest, UnpluggedCameraFailsEveryCheckAndDisconnectsOnce)
{
    buses.Set1394Cameras({Fake1394(701)});
    Camera camera;
    ASSERT_EQ(camera.Connect(nullptr).GetType(), ErrorType::Ok);
    buses.Set1394Cameras({});
    buses.RaiseBusReset();
    Property property{};
    ASSERT_TRUE(WaitUntil(
        [&] { return camera.GetProperty(&property).GetType() == ErrorType::InvalidGeneration; }));
    // Wrapped by the stop and again by the disconnect.
    const Error disconnect = camera.Disconnect();
    EXPECT_EQ(disconnect.GetType(), ErrorType::InvalidGeneration);
    EXPECT_EQ(disconnect.GetCause().GetType(), ErrorType::InvalidGeneration);
    EXPECT_EQ(disconnect.GetCause().GetCause().GetType(), ErrorType::InvalidGeneration);
    EXPECT_FALSE(camera.IsConnected());
    EXPECT_EQ(camera.Disconnect().GetType(), ErrorType::Ok);
}

TEST_F(CameraTest, GigECameraThroughItsIidcRegistersTakesAndGivesBackControl)
{
    ServedCamera served(3001, 0x7F000002);
    Camera camera;
    ASSERT_EQ(camera.Connect(nullptr).GetType(), ErrorType::Ok);
    EXPECT_EQ(served.Ccp(), 2u);
    CameraInfo info;
    ASSERT_EQ(camera.GetCameraInfo(&info).GetType(), ErrorType::Ok);
    EXPECT_EQ(info.serialNumber, 3001u);
    EXPECT_EQ(info.interfaceType, Quilvex2::InterfaceType::GigE);
    ASSERT_EQ(camera.Disconnect().GetType(), ErrorType::Ok);
    EXPECT_EQ(served.Ccp(), 0u);
}

TEST_F(CameraTest, RefusedControlStillConnects)
{
    ServedCamera served(3002, 0x7F000002);
    served.model->SetWriteFault(Quilvex2::sim::bootstrap::kCcp, Quilvex2::sim::Answer::Failed);
    Camera camera;
    ASSERT_EQ(camera.Connect(nullptr).GetType(), ErrorType::Ok);
    EXPECT_TRUE(camera.IsConnected());
    EXPECT_EQ(served.Ccp(), 0u);  // the other host keeps control
    EXPECT_EQ(camera.Disconnect().GetType(), ErrorType::Ok);
}

TEST_F(CameraTest, StreamEndsWithTheConnectionWhateverTheBusAnswers)
{
    ServedCamera served(3003, 0x7F000002);
    auto camera = std::make_shared<EngineCamera>();
    ASSERT_EQ(camera->Connect(nullptr).GetType(), ErrorType::Ok);
    const Error started = camera->Stream(served);
    ASSERT_EQ(started.GetType(), ErrorType::Ok) << started.GetCause().GetDescription();
    ASSERT_TRUE(camera->Engine().IsStreaming());

    // A connect would bind the streaming object to another camera.
    const Error again = camera->Connect(nullptr);
    EXPECT_EQ(again.GetType(), ErrorType::IsochAlreadyStarted);
    EXPECT_TRUE(camera->Engine().IsStreaming());

    // The bus master records the camera leaving: the stop's check fails,
    // the engine stops all the same.
    Quilvex2::BusMasterReference().get()->IncrementGeneration(3003);
    EXPECT_EQ(camera->Disconnect().GetType(), ErrorType::InvalidGeneration);
    EXPECT_FALSE(camera->IsConnected());
    EXPECT_FALSE(camera->Engine().IsStreaming());
}

TEST_F(CameraTest, DestroyingAStreamingCameraReturnsWhileFramesArrive)
{
    ServedCamera served(3004, 0x7F000002);
    auto camera = std::make_shared<EngineCamera>();
    ASSERT_EQ(camera->Connect(nullptr).GetType(), ErrorType::Ok);
    const Error started = camera->Stream(served);
    ASSERT_EQ(started.GetType(), ErrorType::Ok) << started.GetCause().GetDescription();
    Quilvex2::Image kept;
    served.server->SendGvspFrame();
    camera->Engine().SetGrabTimeout(3000);
    ASSERT_EQ(camera->Engine().RetrieveBuffer(&kept), ErrorType::Ok);
    std::thread sender([&] {
        for (int i = 0; i < 20; ++i) {
            served.server->SendGvspFrame();
        }
    });
    camera.reset();  // stops the stream, gives up control, frees the engine
    sender.join();
    EXPECT_EQ(served.Ccp(), 0u);
    // The last user of the bus master is gone with the camera.
    EXPECT_EQ(Quilvex2::Singleton<Quilvex2::BusMaster>::UserCount(), 0);
    // An image kept past the camera gives nothing back and frees its buffer.
    EXPECT_EQ(kept.ReleaseBuffer().GetType(), ErrorType::Ok);
}

TEST_F(CameraTest, GigECameraRefusesCamerasOfOtherBuses)
{
    buses.Set1394Cameras({Fake1394(801)});
    buses.SetUsbCameras({Fake1394(802)});
    BusManager manager;
    for (uint32_t serialNumber : {801u, 802u}) {
        MRXGuid guid;
        ASSERT_EQ(manager.GetCameraFromSerialNumber(serialNumber, &guid).GetType(), ErrorType::Ok);
        Quilvex2::GigECamera camera;
        const Error refused = camera.Connect(&guid);
        EXPECT_EQ(refused.GetType(), ErrorType::InvalidParameter) << serialNumber;
        EXPECT_STREQ(refused.GetDescription(), "Specified camera is not a GigE Vision camera!");
        EXPECT_FALSE(camera.IsConnected());
        // Unlike Camera, the disconnect always reaches the implementation.
        EXPECT_EQ(camera.Disconnect().GetType(), ErrorType::NotConnected);
    }
}

TEST_F(CameraTest, MulticastRangeIsTheWhole224Block)
{
    const struct {
        uint32_t address;
        bool multicast;
    } cases[] = {
        {0xE0000000, true},   // 224.0.0.0
        {0xEFFFFFFF, true},   // 239.255.255.255
        {0xEF010203, true},   // 239.1.2.3
        {0xF0000000, false},  // 240.0.0.0
        {0xDFFFFFFF, false},  // 223.255.255.255
        {0xC0A80105, false},  // 192.168.1.5
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Quilvex2::GigECameraInternal::IsMulticast(c.address), c.multicast)
            << std::hex << c.address;
    }
}

TEST_F(CameraTest, RefusedControlListensToAMulticastStreamOnlyWhileItSendsToOne)
{
    ServedCamera served(3101, 0x7F000002);
    served.model->SetWriteFault(Quilvex2::sim::bootstrap::kCcp, Quilvex2::sim::Answer::Failed);
    auto camera = std::make_shared<EngineGigECamera>();

    served.model->Poke(Quilvex2::sim::bootstrap::kScda0, 0xEF010203);  // 239.1.2.3
    ASSERT_EQ(camera->Connect(nullptr).GetType(), ErrorType::Ok);
    EXPECT_TRUE(camera->IsConnected());
    EXPECT_EQ(served.Ccp(), 0u);
    EXPECT_TRUE(camera->iso_->GetReceiverMode());
    EXPECT_EQ(camera->iso_->GetMulticastAddress(), 0xEF010203u);

    // The same object connected again to a camera that sends to one host.
    ASSERT_EQ(camera->Disconnect().GetType(), ErrorType::Ok);
    served.model->Poke(Quilvex2::sim::bootstrap::kScda0, 0xC0A80105);  // 192.168.1.5
    ASSERT_EQ(camera->Connect(nullptr).GetType(), ErrorType::Ok);
    EXPECT_FALSE(camera->iso_->GetReceiverMode());
    EXPECT_EQ(camera->iso_->GetMulticastAddress(), 0u);

    // Control granted: never a receiver, whatever the destination.
    ASSERT_EQ(camera->Disconnect().GetType(), ErrorType::Ok);
    served.model->SetWriteFault(Quilvex2::sim::bootstrap::kCcp, Quilvex2::sim::Answer::Ok);
    served.model->Poke(Quilvex2::sim::bootstrap::kScda0, 0xEF010203);
    ASSERT_EQ(camera->Connect(nullptr).GetType(), ErrorType::Ok);
    EXPECT_EQ(served.Ccp(), 2u);
    EXPECT_FALSE(camera->iso_->GetReceiverMode());
}

TEST_F(CameraTest, DestroyingAConnectedGigECameraGivesBackControl)
{
    ServedCamera served(3103, 0x7F000002);
    {
        Quilvex2::GigECamera camera;
        ASSERT_EQ(camera.Connect(nullptr).GetType(), ErrorType::Ok);
        ASSERT_EQ(served.Ccp(), 2u);
    }
    EXPECT_EQ(served.Ccp(), 0u);
    EXPECT_EQ(Quilvex2::Singleton<Quilvex2::BusMaster>::UserCount(), 0);
}

TEST_F(CameraTest, GigEDisconnectGivesBackControlEvenWithoutCameraInformation)
{
    ServedCamera served(3102, 0x7F000002);
    auto camera = std::make_shared<EngineGigECamera>();
    ASSERT_EQ(camera->Connect(nullptr).GetType(), ErrorType::Ok);
    ASSERT_EQ(served.Ccp(), 2u);
    // The release follows the access object's bus, not the cached record.
    camera->ForgetCameraInfo();
    ASSERT_EQ(camera->Disconnect().GetType(), ErrorType::Ok);
    EXPECT_EQ(served.Ccp(), 0u);
}

TEST_F(CameraTest, HiddenTableReadsTheCameraThroughTheCameraClasses)
{
    ServedCamera served(3104, 0x7F000002);
    Quilvex2::GigECamera connected;
    ASSERT_EQ(connected.Connect(nullptr).GetType(), ErrorType::Ok);
    // The table finds the camera's interface by the serial number the camera
    // object reports; an object not connected reports none.
    EXPECT_EQ(Quilvex2::HiddenFunctions::SetGigEHeartbeatForCamera(&connected, true).GetType(),
              ErrorType::Ok);
    Quilvex2::GigECamera unconnected;
    EXPECT_NE(Quilvex2::HiddenFunctions::SetGigEHeartbeatForCamera(&unconnected, true).GetType(),
              ErrorType::Ok);
}

}  // namespace
}  // namespace camera_test

namespace camera_test {
namespace {

TEST_F(CameraTest, GigECameraCapturesFormat7FromAFreeRunningCamera)
{
    ServedCamera served(3105, 0x7F000002);
    Quilvex2::sim::VideoModeRegisterOptions modes;
    modes.format7Modes = {{0, {320, 240}}};
    Quilvex2::sim::DefineVideoModeRegisters(*served.model, modes);
    served.model->Poke(served.model->Command(Quilvex2::iidc::kCurrentVideoFormat), 7u << 29);
    served.model->Poke(served.model->Command(Quilvex2::iidc::kCurrentVideoMode), 0);
    served.model->DefineRegister(served.model->Command(0x12F8), Quilvex2::sim::RegisterBits{});
    served.server->SetFreeRunning(200);

    Quilvex2::GigECamera camera;
    ASSERT_EQ(camera.Connect(nullptr).GetType(), ErrorType::Ok);
    const Error started = camera.StartCapture();
    ASSERT_EQ(started.GetType(), ErrorType::Ok) << started.GetCause().GetDescription();
    EXPECT_EQ(camera.StartCapture().GetType(), ErrorType::IsochAlreadyStarted);
    Quilvex2::Image image;
    for (int i = 0; i < 5; ++i) {
        const Error retrieved = camera.RetrieveBuffer(&image);
        ASSERT_EQ(retrieved.GetType(), ErrorType::Ok) << retrieved.GetDescription();
    }
    EXPECT_EQ(image.GetCols(), 320u);
    EXPECT_EQ(image.GetRows(), 240u);
    const std::vector<uint8_t> received(image.GetData(), image.GetData() + 320 * 240);
    std::vector<uint8_t> expected;
    Quilvex2::sim::FillFrame(Quilvex2::sim::VideoModeFrameFormat(*served.model),
                             Quilvex2::sim::FrameCounterOf(received), &expected);
    EXPECT_EQ(received, expected);
    EXPECT_EQ(camera.StopCapture().GetType(), ErrorType::Ok);
    EXPECT_EQ(served.model->Peek(served.model->Command(0x614)), 0u);
}

TEST_F(CameraTest, GigECaptureRefusesAnImageSizeBeyond32Bits)
{
    ServedCamera served(3106, 0x7F000002);
    Quilvex2::sim::VideoModeRegisterOptions modes;
    Quilvex2::sim::DefineVideoModeRegisters(*served.model, modes);
    served.model->Poke(served.model->Command(Quilvex2::iidc::kCurrentVideoFormat), 7u << 29);
    served.model->Poke(served.model->Command(Quilvex2::iidc::kCurrentVideoMode), 0);
    // The camera reports a 65535 x 65535 region in Mono16: 8 GiB an image.
    const uint64_t block = Quilvex2::sim::Format7BlockAddress(modes, 0);
    served.model->Poke(block + Quilvex2::iidc::kFormat7ImageSize, 0xFFFFFFFF);
    served.model->Poke(block + Quilvex2::iidc::kFormat7ColorCodingId,
                       Quilvex2::sim::kCodingMono16 << 24);

    Quilvex2::GigECamera camera;
    ASSERT_EQ(camera.Connect(nullptr).GetType(), ErrorType::Ok);
    const Error started = camera.StartCapture();
    EXPECT_EQ(started.GetType(), ErrorType::IidcFailure);
    EXPECT_STREQ(started.GetDescription(),
                 "The image of 65535 x 65535 pixels at 16 bits per pixel is too large.");
    EXPECT_EQ(camera.StopCapture().GetType(), ErrorType::IsochNotStarted);
}

}  // namespace
}  // namespace camera_test
