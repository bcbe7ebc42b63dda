// The capture configuration against a simulated GigE camera over UDP: a
// freshly made configuration must leave register access with a time-out.
// Each test runs in a private network namespace.
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "core/camera/tests/camera_fixture.h"
#include "core/iidc/iidc_registers.h"
#include "quilvex2/camera.h"
#include "quilvex2/gige_camera.h"
#include "quilvex2/image.h"
#include "tests/sim/frame_source.h"
#include "tests/sim/sim_video_mode_registers.h"

namespace camera_test {
namespace {

using Quilvex2::Camera;
using Quilvex2::Error;
using Quilvex2::ErrorType;
namespace sim = Quilvex2::sim;
namespace iidc = Quilvex2::iidc;

constexpr unsigned kIsoEnable = 0x614;

// Compares the time-out and retries before and after applying a default-made configuration, then
// silences the camera to see that a read still ends. The connect comes first because a never
// connected Camera answers GetConfiguration with InvalidGeneration.
TEST_F(CameraTest, FreshConfigurationKeepsRegisterReadsOfASilentCameraBounded)
{
    ServedCamera served(3201, 0x7F000002);
    auto camera = std::make_shared<Camera>();
    ASSERT_EQ(camera->Connect(nullptr).GetType(), ErrorType::Ok);
    Quilvex2::QV2Config before;
    ASSERT_EQ(camera->GetConfiguration(&before).GetType(), ErrorType::Ok);

    // Its time-out and retries of 0 mean "leave as they are".
    const Quilvex2::QV2Config fresh;
    ASSERT_EQ(camera->SetConfiguration(&fresh).GetType(), ErrorType::Ok);
    Quilvex2::QV2Config after;
    ASSERT_EQ(camera->GetConfiguration(&after).GetType(), ErrorType::Ok);
    // Checked apart from the equality below, which would also hold if both time-outs were 0.
    EXPECT_NE(after.asyncTimeout, 0u);
    EXPECT_EQ(after.asyncTimeout, before.asyncTimeout);
    EXPECT_EQ(after.asyncRetries, before.asyncRetries);
    unsigned value = 0;
    // The register answers while the camera talks, so the later time-out can only come from the
    // silence.
    ASSERT_EQ(camera->ReadRegister(kIsoEnable, &value).GetType(), ErrorType::Ok);

    // A camera that stops answering: the read ends with a time-out after the
    // retries. Run apart so that a read that never ends fails the test
    // instead of hanging it.
    served.server->SetSilent(true);
    // The promise is shared and captured by value, and the read's target is local to the lambda,
    // because a detached reader may outlive this function's locals.
    auto result = std::make_shared<std::promise<Error>>();
    std::future<Error> done = result->get_future();
    std::thread reader([camera, result] {
        unsigned silent = 0;
        result->set_value(camera->ReadRegister(kIsoEnable, &silent));
    });
    if (done.wait_for(30s) != std::future_status::ready) {
        // A std::thread destroyed while still joinable ends the whole process, so it must be
        // detached before FAIL returns from the test.
        reader.detach();  // holds its own references to the camera
        FAIL() << "a register read of a silent camera did not end";
    }
    reader.join();
    const Error timedOut = done.get();
    EXPECT_EQ(timedOut.GetType(), ErrorType::Timeout) << timedOut.GetDescription();
    served.server->SetSilent(false);
    // The same object reads again without a reconnect, so a time-out does not end the connection.
    EXPECT_EQ(camera->ReadRegister(kIsoEnable, &value).GetType(), ErrorType::Ok);
}

// Each case selects another pixel coding in Format 7 mode 0 and compares the captured image with
// the simulated frame. The mono cases keep RGGB in the mapping register yet expect no tile format,
// so the register alone must not decide it.
TEST_F(CameraTest, GigECaptureTakesItsLayoutFromFormat7)
{
    constexpr uint32_t kCodingRaw12 = 12;
    const struct {
        const char* what;
        uint32_t coding;
        Quilvex2::PixelFormat pixelFormat;
        sim::BayerTile simTile;  // the sensor's mosaic, for the raw codings
        const char* mapping;     // BAYER_TILE_MAPPING
        Quilvex2::BayerTileFormat tile;
    } cases[] = {
        {"Mono8", sim::kCodingMono8, Quilvex2::PixelFormat::Mono8, sim::BayerTile::None, "RGGB",
         Quilvex2::BayerTileFormat::None},
        {"Mono16", sim::kCodingMono16, Quilvex2::PixelFormat::Mono16, sim::BayerTile::None, "RGGB",
         Quilvex2::BayerTileFormat::None},
        {"Raw8", sim::kCodingRaw8, Quilvex2::PixelFormat::Raw8, sim::BayerTile::GRBG, "GRBG",
         Quilvex2::BayerTileFormat::GRBG},
        {"Raw12", kCodingRaw12, Quilvex2::PixelFormat::Raw12, sim::BayerTile::BGGR, "BGGR",
         Quilvex2::BayerTileFormat::BGGR},
    };
    uint32_t serialNumber = 3210;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServedCamera served(++serialNumber, 0x7F000002);
        sim::VideoModeRegisterOptions modes;
        sim::Format7ModeOptions mode0{320, 240};
        // Codings are flagged from the most significant bit down: 0x80000000 >> 12 is 0x00080000.
        // The OR keeps the codings the mode already offers.
        mode0.codings |= 0x80000000u >> kCodingRaw12;
        modes.format7Modes = {{0, mode0}};
        sim::DefineVideoModeRegisters(*served.model, modes);
        sim::SimCamera& model = *served.model;
        model.Poke(model.Command(iidc::kCurrentVideoFormat), iidc::kFormat7 << 29);
        model.Poke(model.Command(iidc::kCurrentVideoMode), 0);
        // The coding number goes in the top byte, so Raw12 is written as 0x0C000000.
        model.Poke(sim::Format7BlockAddress(modes, 0) + iidc::kFormat7ColorCodingId,
                   c.coding << 24);
        uint32_t mapping = 0;
        for (int i = 0; i < 4; ++i) {
            // Packs the four letters with the first in the highest byte: "GRBG" becomes
            // 0x47524247.
            mapping = (mapping << 8) | static_cast<uint8_t>(c.mapping[i]);
        }
        model.DefineRegister(model.Command(0x1040), {mapping, 0, 0, 1});
        model.DefineRegister(model.Command(0x12F8), sim::RegisterBits{});
        // Worked out from the registers, so it must follow the writes that select mode and coding.
        // The mosaic is then set by hand, and the same format later builds the expected frame.
        sim::FrameFormat format = sim::VideoModeFrameFormat(model);
        format.tile = c.simTile;
        model.SetFrameFormat(format);
        served.server->SetFreeRunning(200);

        Quilvex2::GigECamera camera;
        ASSERT_EQ(camera.Connect(nullptr).GetType(), ErrorType::Ok);
        const Error started = camera.StartCapture();
        ASSERT_EQ(started.GetType(), ErrorType::Ok) << started.GetCause().GetDescription();
        Quilvex2::Image image;
        // Each retrieval must succeed, but only the third image is compared.
        for (int i = 0; i < 3; ++i) {
            const Error retrieved = camera.RetrieveBuffer(&image);
            ASSERT_EQ(retrieved.GetType(), ErrorType::Ok) << retrieved.GetDescription();
        }
        EXPECT_EQ(image.GetPixelFormat(), c.pixelFormat);
        EXPECT_EQ(image.GetBayerTileFormat(), c.tile);
        const std::vector<uint8_t> received(image.GetData(),
                                            image.GetData() + sim::FrameBytes(format));
        std::vector<uint8_t> expected;
        // The camera runs freely, so the test cannot know which frame it gets; the counter read
        // from the received bytes picks the frame to rebuild.
        sim::FillFrame(format, sim::FrameCounterOf(received), &expected);
        EXPECT_TRUE(received == expected);
        EXPECT_EQ(camera.StopCapture().GetType(), ErrorType::Ok);
        served.server->SetFreeRunning(-1);
    }
}

// A fixed video mode must make StartCapture fail before streaming is enabled on the camera.
TEST_F(CameraTest, GigECaptureRefusesAFixedVideoMode)
{
    ServedCamera served(3220, 0x7F000002);
    sim::DefineVideoModeRegisters(*served.model);
    // Format 0, mode 5: 640 x 480 Mono8.
    served.model->Poke(served.model->Command(iidc::kCurrentVideoFormat), 0);
    // The mode number sits in the top three bits: 5 << 29 is 0xA0000000.
    served.model->Poke(served.model->Command(iidc::kCurrentVideoMode), 5u << 29);
    Quilvex2::GigECamera camera;
    ASSERT_EQ(camera.Connect(nullptr).GetType(), ErrorType::Ok);
    const Error refused = camera.StartCapture();
    EXPECT_EQ(refused.GetType(), ErrorType::InvalidMode);
    EXPECT_STREQ(refused.GetDescription(), "Camera does not appear to be set in the correct mode");
    // The refused start must leave no capture behind for StopCapture to end.
    EXPECT_EQ(camera.StopCapture().GetType(), ErrorType::IsochNotStarted);
    // Nothing was switched on.
    EXPECT_EQ(served.model->Peek(served.model->Command(0x614)), 0u);
}

}  // namespace
}  // namespace camera_test
