// IEEE 1394 capture end to end: two simulated cameras on two ports, found by
// the bus manager through the fake libraw1394 and the layer's enumeration,
// connected with the public Camera and captured from at once through the
// layer's isochronous receive from the simulated kernel's ring.
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/hal/ieee1394/cdev_seam.h"
#include "core/iidc/iidc_registers.h"
#include "quilvex2/bus_manager.h"
#include "quilvex2/camera.h"
#include "quilvex2/image.h"
#include "tests/sim/expect_frames.h"
#include "tests/sim/frame_source.h"
#include "tests/sim/ieee1394/fake_raw1394.h"
#include "tests/sim/ieee1394/sim_1394_cameras.h"
#include "tests/sim/ieee1394/sim_cdev.h"
#include "tests/sim/sim_camera.h"
#include "tests/sim/sim_video_mode_registers.h"

namespace {

using Quilvex2::BusManager;
using Quilvex2::Camera;
using Quilvex2::Error;
using Quilvex2::ErrorType;
using Quilvex2::Image;
using Quilvex2::MRXGuid;
namespace sim = Quilvex2::sim;
namespace iidc = Quilvex2::iidc;

constexpr uint32_t kFrameInfo = 0x12F8;
constexpr uint32_t kFrames = 12;

// The two models differ only in serial number, and the test later matches each connected camera to
// its model by it, so callers must pass distinct values.
std::shared_ptr<sim::SimCamera> MakeCamera(uint32_t serial)
{
    sim::CameraIdentity identity;
    identity.serialNumber = serial;
    auto camera = std::make_shared<sim::SimCamera>(identity);
    sim::DefineVideoModeRegisters(*camera);
    camera->DefineRegister(camera->Command(kFrameInfo), sim::RegisterBits{});
    // 640 x 480 Mono8 at 15 frames a second: 640-byte packets.
    camera->Poke(camera->Command(iidc::kCurrentVideoFormat), 0);
    // The value sits in the top three bits: mode 5 is written as 0xA0000000 and, on the next line,
    // rate 3 as 0x60000000. A frame is 307200 bytes, so it takes 480 of the 640-byte packets.
    camera->Poke(camera->Command(iidc::kCurrentVideoMode), 5u << 29);
    camera->Poke(camera->Command(iidc::kCurrentFrameRate), 3u << 29);
    return camera;
}

TEST(Ieee1394Capture, CamerasOnTwoPortsCaptureAtOnce)
{
    sim::FakeRaw1394& bus = sim::FakeRaw1394::Get();
    // The fake bus is one shared instance, so cameras left by an earlier test in the same process
    // have to go first.
    bus.Clear();
    const std::shared_ptr<sim::SimCamera> models[] = {MakeCamera(0x1001), MakeCamera(0x2002)};
    sim::SimCdev kernel;
    for (const auto& model : models) {
        sim::AddOnPortOfItsOwn(kernel, model);
    }
    kernel.Install();
    {
        // The inner scope destroys the cameras and the manager before the kernel's counts are read
        // and the kernel is uninstalled, so anything their destructors release is already gone by
        // then.
        BusManager manager;
        unsigned int count = 0;
        ASSERT_EQ(manager.GetNumOfCameras(&count).GetType(), ErrorType::Ok);
        ASSERT_EQ(count, 2u);

        Camera cameras[2];
        const sim::SimCamera* modelOf[2] = {};
        for (unsigned int i = 0; i < 2; ++i) {
            MRXGuid guid;
            ASSERT_EQ(manager.GetCameraFromIndex(i, &guid).GetType(), ErrorType::Ok);
            ASSERT_EQ(cameras[i].Connect(&guid).GetType(), ErrorType::Ok);
            Quilvex2::CameraInfo info;
            ASSERT_EQ(cameras[i].GetCameraInfo(&info).GetType(), ErrorType::Ok);
            // The order in which the manager lists the cameras is not assumed. Serial 0x1001 picks
            // the first model and any other value falls to the second.
            modelOf[i] = info.serialNumber == models[0]->Identity().serialNumber ? models[0].get()
                                                                                 : models[1].get();
        }
        // Had both indices led to the same camera, both entries would be equal here and the frame
        // checks would prove nothing about two streams.
        ASSERT_NE(modelOf[0], modelOf[1]);
        for (Camera& camera : cameras) {
            const Error started = camera.StartCapture();
            ASSERT_EQ(started.GetType(), ErrorType::Ok)
                << started.GetDescription() << " / " << started.GetCause().GetDescription();
        }
        // Both streams run together: each camera has its own channel.
        const auto reservations = kernel.Reservations();
        ASSERT_EQ(reservations.size(), 2u);
        EXPECT_NE(reservations[0].channel, reservations[1].channel);

        // One camera is checked on a second thread so that both streams are read at the same time.
        // The thread uses the arrays by reference and must be joined before the cameras are
        // stopped.
        std::thread second([&] { sim::ExpectSimFrames(cameras[1], *modelOf[1], kFrames); });
        sim::ExpectSimFrames(cameras[0], *modelOf[0], kFrames);
        second.join();

        for (Camera& camera : cameras) {
            EXPECT_EQ(camera.StopCapture().GetType(), ErrorType::Ok);
            EXPECT_EQ(camera.Disconnect().GetType(), ErrorType::Ok);
        }
        for (const auto& model : models) {
            // Read from the model itself, so the stop must have reached the camera and not just
            // ended the receiving side.
            EXPECT_EQ(model->Peek(model->Command(iidc::kIsoEnable)), 0u);
        }
    }
    const auto counts = kernel.Counts();
    EXPECT_EQ(counts.reservations, 0u);
    EXPECT_EQ(counts.mappings, 0u);
    EXPECT_EQ(counts.contexts, 0u);
    kernel.Uninstall();
    bus.Clear();
}

}  // namespace
