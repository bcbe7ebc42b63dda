// The synchronised capture start end to end: simulated IIDC cameras on IEEE
// 1394 ports of their own, found by the bus manager through the fake
// libraw1394, streaming through the layer's isochronous receive from the
// simulated kernel. Each camera stamps its frames on a cycle clock the test
// shares between them, moved by an offset the test sets, so that the
// verdict does not hang on thread timing. Each test runs in a private
// network namespace, since the bus manager also discovers GigE cameras.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/iidc/iidc_registers.h"
#include "quilvex2/bus_manager.h"
#include "quilvex2/camera.h"
#include "quilvex2/image.h"
#include "tests/sim/gige/sim_gige_camera.h"
#include "tests/sim/ieee1394/fake_raw1394.h"
#include "tests/sim/ieee1394/sim_1394_cameras.h"
#include "tests/sim/ieee1394/sim_cdev.h"
#include "tests/sim/sim_camera.h"
#include "tests/sim/sim_diagnostic_registers.h"
#include "tests/sim/usb/fake_libusb.h"
#include "tests/sim/usb/sim_vendor_usb_camera.h"

namespace sync_capture_test {
namespace {

using Quilvex2::BusManager;
using Quilvex2::Camera;
using Quilvex2::Error;
using Quilvex2::ErrorType;
using Quilvex2::Image;
using Quilvex2::ImageEventCallback;
using Quilvex2::MRXGuid;
using Quilvex2::QV2Config;
using Quilvex2::TimeStamp;
namespace sim = Quilvex2::sim;
namespace iidc = Quilvex2::iidc;

constexpr uint32_t kFirstSerial = 0x5101;
// 640 x 480 Mono8 at 15 frames a second: one frame is 533 1/3 cycles.
constexpr uint32_t kTicksPerFrame15 = 13107200 >> sim::kRateCode15;
constexpr uint32_t kTimestampItem = 1;

uint64_t Ticks(const TimeStamp& stamp)
{
    return (uint64_t{stamp.cycleSeconds} * 8000 + stamp.cycleCount) * 3072 + stamp.cycleOffset;
}

class SyncCaptureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("QV2_IN_NETNS") == nullptr) {
            GTEST_SKIP() << "GigE discovery broadcasts: only inside a private network namespace";
        }
        sim::FakeRaw1394::Get().Clear();
    }

    void TearDown() override
    {
        cameras_.clear();
        kernel_.Uninstall();
        sim::FakeRaw1394::Get().Clear();
        sim::FakeUsbBus::Instance().Reset();
    }

    /// One simulated camera per offset, each on a port of its own, stamping
    /// on the clock `base` moved by its offset.
    void AddCameras(sim::CycleStampClock base, const std::vector<int32_t>& offsetCycles)
    {
        for (int32_t offset : offsetCycles) {
            sim::CycleStampClock clock = base;
            clock.offsetCycles = offset;
            auto model = sim::MakeStampingCamera(
                kFirstSerial + static_cast<uint32_t>(models_.size()), clock);
            sim::AddOnPortOfItsOwn(kernel_, model);
            models_.push_back(model);
        }
    }

    /// A simulated IIDC camera driven by vendor requests on the fake USB
    /// bus, stamping on the clock `base` moved by `offsetCycles`.
    void AddUsbCamera(sim::CycleStampClock base, int32_t offsetCycles)
    {
        // The USB registry never forgets a camera it saw leave: a serial
        // number of its own for every camera this process adds.
        static uint32_t added = 0;
        base.offsetCycles = offsetCycles;
        auto model = sim::MakeStampingCamera(kFirstSerial + 0x100 + added++, base);
        sim::FakeUsbBus::Instance().Add(1, 3, std::make_shared<sim::SimVendorUsbCamera>(model));
        models_.push_back(model);
    }

    /// Connects one Camera to each simulated camera, in the order added.
    void Connect()
    {
        kernel_.Install();
        BusManager manager;
        for (const auto& model : models_) {
            MRXGuid guid;
            ASSERT_EQ(
                manager.GetCameraFromSerialNumber(model->Identity().serialNumber, &guid).GetType(),
                ErrorType::Ok);
            auto camera = std::make_unique<Camera>();
            ASSERT_EQ(camera->Connect(&guid).GetType(), ErrorType::Ok);
            cameras_.push_back(std::move(camera));
        }
    }

    void Attach(sim::CycleStampClock base, const std::vector<int32_t>& offsetCycles)
    {
        AddCameras(base, offsetCycles);
        Connect();
    }

    std::vector<const Camera*> List() const
    {
        std::vector<const Camera*> list;
        for (const auto& camera : cameras_) {
            list.push_back(camera.get());
        }
        return list;
    }

    Error Sync(std::vector<const Camera*> list, const ImageEventCallback* callbacks = nullptr,
               const void** data = nullptr)
    {
        return Camera::StartSyncCapture(static_cast<unsigned int>(list.size()), list.data(),
                                        callbacks, data);
    }

    /// A camera streams when its engine has a run to stop; one that does
    /// not must also have its transmission off.
    static void ExpectStopped(Camera& camera, const sim::SimCamera& model)
    {
        EXPECT_EQ(camera.StopCapture().GetType(), ErrorType::IsochNotStarted);
        EXPECT_EQ(model.Peek(model.Command(iidc::kIsoEnable)), 0u);
    }

    void ExpectAllStopped()
    {
        for (size_t k = 0; k < cameras_.size(); ++k) {
            SCOPED_TRACE("camera " + std::to_string(k));
            ExpectStopped(*cameras_[k], *models_[k]);
        }
    }

    bool StampEmbedded(size_t k) const
    {
        return (models_[k]->Peek(models_[k]->Command(sim::kFrameInfoRegister)) & kTimestampItem) !=
               0;
    }

    sim::SimCdev kernel_;
    std::vector<std::shared_ptr<sim::SimCamera>> models_;
    std::vector<std::unique_ptr<Camera>> cameras_;
};

// --- Stamps within and beyond the tolerance ---

struct StampCase {
    const char* name;
    sim::CycleStampClock base;
    std::vector<int32_t> offsetCycles;
    bool inStep;
    friend void PrintTo(const StampCase& c, std::ostream* os) { *os << c.name; }
};

class SyncStamps : public SyncCaptureTest, public ::testing::WithParamInterface<StampCase> {};

TEST_P(SyncStamps, PassesWithinFiveCyclesAndStopsEveryCameraBeyond)
{
    const StampCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Attach(c.base, c.offsetCycles));
    const Error synced = Sync(List());
    if (!c.inStep) {
        EXPECT_EQ(synced.GetType(), ErrorType::IsochSyncFailed);
        EXPECT_STREQ(synced.GetDescription(), "Failed to synchronize cameras.");
        // Passed up once from the body, which names no cause of its own.
        EXPECT_EQ(synced.GetCause().GetType(), ErrorType::IsochSyncFailed);
        EXPECT_EQ(synced.GetCause().GetCause().GetType(), ErrorType::Undefined);
        ExpectAllStopped();
        return;
    }
    ASSERT_EQ(synced.GetType(), ErrorType::Ok) << synced.GetDescription();
    for (size_t k = 0; k < cameras_.size(); ++k) {
        SCOPED_TRACE("camera " + std::to_string(k));
        QV2Config config;
        ASSERT_EQ(cameras_[k]->GetConfiguration(&config).GetType(), ErrorType::Ok);
        EXPECT_EQ(config.grabMode, Quilvex2::GRABMODE_KEEP_ALL);
        EXPECT_EQ(config.bufferCount, 10u);
        EXPECT_TRUE(StampEmbedded(k));
        // Streaming, with the stamps the camera embeds read into each image.
        Image image;
        ASSERT_EQ(cameras_[k]->RetrieveBuffer(&image).GetType(), ErrorType::Ok);
        EXPECT_NE(Ticks(image.GetTimeStamp()), 0u);
        EXPECT_EQ(cameras_[k]->StopCapture().GetType(), ErrorType::Ok);
    }
}

INSTANTIATE_TEST_SUITE_P(
    SyncCapture, SyncStamps,
    ::testing::Values(StampCase{"FiveCyclesEitherSide", {10, 100}, {0, 5, -5}, true},
                      StampCase{"SixCyclesAhead", {10, 100}, {0, 0, 6}, false},
                      StampCase{"SixCyclesBehind", {10, 100}, {0, -6}, false},
                      // 127 s 7998 against 0 s 1: three cycles apart across the wrap.
                      StampCase{"ThreeCyclesAcrossTheWrap", {127, 7998}, {0, 3}, true},
                      StampCase{"NineCyclesAcrossTheWrap", {127, 7998}, {0, 9}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SyncCaptureTest, IidcCameraOnUsbTakesPart)
{
    const sim::CycleStampClock base{10, 100};
    AddCameras(base, {0});
    AddUsbCamera(base, 7);
    ASSERT_NO_FATAL_FAILURE(Connect());
    EXPECT_EQ(Sync(List()).GetType(), ErrorType::IsochSyncFailed);
    ExpectAllStopped();
    // Its stamp is compared like any other: in step, the start succeeds.
    models_[1]->SetCycleStampClock(sim::CycleStampClock{10, 100, -4});
    const Error synced = Sync(List());
    ASSERT_EQ(synced.GetType(), ErrorType::Ok) << synced.GetDescription();
    for (auto& camera : cameras_) {
        EXPECT_EQ(camera->StopCapture().GetType(), ErrorType::Ok);
    }
}

// --- Cameras the start refuses or cannot start ---

/// A simulated GigE camera served on loopback.
struct ServedGigE {
    explicit ServedGigE(uint32_t serialNumber)
    {
        sim::CameraIdentity rom;
        rom.serialNumber = serialNumber;
        model = std::make_unique<sim::SimCamera>(rom);
        sim::GigEIdentity identity;
        identity.macLow = (identity.macLow & 0xFF000000) | serialNumber;
        identity.serialNumber = std::to_string(serialNumber);
        server = std::make_unique<sim::SimGigECamera>(*model, identity);
    }
    std::unique_ptr<sim::SimCamera> model;
    std::unique_ptr<sim::SimGigECamera> server;
};

TEST_F(SyncCaptureTest, GigECameraInTheListStartsNoCamera)
{
    constexpr uint32_t kGigESerial = 7001;
    ServedGigE gige(kGigESerial);
    ASSERT_NO_FATAL_FAILURE(Attach({10, 100}, {0, 0}));
    Camera overGigE;
    {
        BusManager manager;
        MRXGuid guid;
        ASSERT_EQ(manager.GetCameraFromSerialNumber(kGigESerial, &guid).GetType(), ErrorType::Ok);
        ASSERT_EQ(overGigE.Connect(&guid).GetType(), ErrorType::Ok);
    }
    const Error synced = Sync({cameras_[0].get(), &overGigE, cameras_[1].get()});
    EXPECT_EQ(synced.GetType(), ErrorType::NotSupported);
    EXPECT_STREQ(synced.GetDescription(), "StartSyncCapture() with GigE Cameras is not supported.");
    ExpectAllStopped();
    EXPECT_EQ(overGigE.StopCapture().GetType(), ErrorType::IsochNotStarted);
    // The camera before it was prepared already; the one after it was not.
    EXPECT_TRUE(StampEmbedded(0));
    EXPECT_FALSE(StampEmbedded(1));
}

TEST_F(SyncCaptureTest, ThirdCameraFailingToStartStopsTheFirstTwo)
{
    ASSERT_NO_FATAL_FAILURE(Attach({10, 100}, {0, 0, 0}));
    // The third camera refuses its transmission switch.
    models_[2]->SetWriteFault(models_[2]->Command(iidc::kIsoEnable), sim::Answer::Failed);
    const Error synced = Sync(List());
    EXPECT_EQ(synced.GetType(), ErrorType::IsochStartFailed);
    EXPECT_STREQ(synced.GetDescription(), "Could not start one of the cameras.");
    // Camera -> CameraInternal -> the third camera's own start failure.
    EXPECT_EQ(synced.GetCause().GetCause().GetType(), ErrorType::IsochStartFailed);
    EXPECT_STRNE(synced.GetCause().GetCause().GetDescription(),
                 "Could not start one of the cameras.");
    ExpectAllStopped();
}

TEST_F(SyncCaptureTest, CameraAlreadyStreamingCountsAsStarted)
{
    ASSERT_NO_FATAL_FAILURE(Attach({10, 100}, {0, 2}));
    ASSERT_EQ(cameras_[1]->StartCapture().GetType(), ErrorType::Ok);
    const Error synced = Sync(List());
    EXPECT_EQ(synced.GetType(), ErrorType::Ok) << synced.GetDescription();
}

// --- Image callbacks ---

struct Delivery {
    std::atomic<int> images{0};
    std::atomic<const void*> data{nullptr};
};

void CountImage(Image*, const void* data)
{
    // The data of each camera is its own Delivery record.
    auto* delivery = static_cast<Delivery*>(const_cast<void*>(data));
    delivery->data.store(data);
    delivery->images.fetch_add(1);
}

TEST_F(SyncCaptureTest, CallbacksAreInstalledOnSuccess)
{
    ASSERT_NO_FATAL_FAILURE(Attach({10, 100}, {0, 1, -1}));
    Delivery deliveries[3];
    const ImageEventCallback callbacks[3] = {&CountImage, &CountImage, &CountImage};
    const void* data[3] = {&deliveries[0], &deliveries[1], &deliveries[2]};
    const Error synced = Sync(List(), callbacks, data);
    ASSERT_EQ(synced.GetType(), ErrorType::Ok) << synced.GetDescription();
    // The images arrive through the callbacks, each with its camera's data.
    for (size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE("camera " + std::to_string(k));
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (deliveries[k].images.load() < 3 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_GE(deliveries[k].images.load(), 3);
        EXPECT_EQ(deliveries[k].data.load(), &deliveries[k]);
    }
    for (auto& camera : cameras_) {
        EXPECT_EQ(camera->StopCapture().GetType(), ErrorType::Ok);
    }
}

TEST_F(SyncCaptureTest, WithoutCallbacksEveryImageReachesRetrieveBuffer)
{
    ASSERT_NO_FATAL_FAILURE(Attach({10, 100}, {0, 4}));
    const Error synced = Sync(List());
    ASSERT_EQ(synced.GetType(), ErrorType::Ok) << synced.GetDescription();
    // No image thread takes images away: each retrieved image is the one
    // after the last, one frame interval later on the camera's clock.
    for (size_t k = 0; k < cameras_.size(); ++k) {
        SCOPED_TRACE("camera " + std::to_string(k));
        std::optional<uint64_t> previous;
        for (int i = 0; i < 5; ++i) {
            Image image;
            ASSERT_EQ(cameras_[k]->RetrieveBuffer(&image).GetType(), ErrorType::Ok);
            const uint64_t ticks = Ticks(image.GetTimeStamp());
            if (previous) {
                EXPECT_EQ(ticks - *previous, kTicksPerFrame15);
            }
            previous = ticks;
        }
    }
}

// --- The count of cameras and the arguments ---

TEST_F(SyncCaptureTest, OneCameraStartsWithoutComparison)
{
    ASSERT_NO_FATAL_FAILURE(Attach({10, 100}, {0}));
    const Error synced = Sync(List());
    ASSERT_EQ(synced.GetType(), ErrorType::Ok) << synced.GetDescription();
    EXPECT_TRUE(StampEmbedded(0));
    EXPECT_EQ(cameras_[0]->StopCapture().GetType(), ErrorType::Ok);
}

TEST_F(SyncCaptureTest, NoCamerasSucceedsTouchingNothing)
{
    ASSERT_NO_FATAL_FAILURE(Attach({10, 100}, {0}));
    const Camera* list[] = {cameras_[0].get()};
    EXPECT_EQ(Camera::StartSyncCapture(0, list, nullptr, nullptr).GetType(), ErrorType::Ok);
    ExpectStopped(*cameras_[0], *models_[0]);
    EXPECT_FALSE(StampEmbedded(0));
}

TEST_F(SyncCaptureTest, BadArraysAreRefusedBeforeAnyCameraIsTouched)
{
    ASSERT_NO_FATAL_FAILURE(Attach({10, 100}, {0, 0}));
    struct {
        const char* name;
        std::vector<const Camera*> list;
        bool nullArray;
        ErrorType type;
        const char* message;
    } cases[] = {
        {"null array",
         {},
         true,
         ErrorType::InvalidParameter,
         "Invalid Camera object pointer array."},
        {"null entry last",
         {cameras_[0].get(), nullptr},
         false,
         ErrorType::MemoryAllocationFailed,
         "Invalid Camera object in Camera array."},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Error synced =
            Camera::StartSyncCapture(2, c.nullArray ? nullptr : c.list.data(), nullptr, nullptr);
        EXPECT_EQ(synced.GetType(), c.type);
        EXPECT_STREQ(synced.GetDescription(), c.message);
        EXPECT_FALSE(StampEmbedded(0));
        ExpectAllStopped();
    }
}

// --- Cameras that must not hang the call ---

TEST_F(SyncCaptureTest, CameraSendingNothingEndsTheCallWithEveryCameraStopped)
{
    ASSERT_NO_FATAL_FAILURE(Attach({10, 100}, {0, 0, 0}));
    // Waits without limit: the start must not use the camera's own time-out.
    QV2Config config;
    config.grabTimeout = Quilvex2::GRAB_TIMEOUT_NO_LIMIT;
    ASSERT_EQ(cameras_[1]->SetConfiguration(&config).GetType(), ErrorType::Ok);
    models_[1]->StallStream(true);
    const Error synced = Sync(List());
    EXPECT_EQ(synced.GetType(), ErrorType::ImageLibraryFailure);
    EXPECT_STREQ(synced.GetDescription(), "Failed to retrieve timestamp information from image.");
    ExpectAllStopped();
    ASSERT_EQ(cameras_[1]->GetConfiguration(&config).GetType(), ErrorType::Ok);
    EXPECT_EQ(config.grabTimeout, Quilvex2::GRAB_TIMEOUT_NO_LIMIT);
}

// The start's buffer count does not replace an application's buffers. With
// four, a flush of ten would wait for a fifth image; with twelve, two images
// older than the restart would wait in the queue and be compared in place of
// the first one after it.
class SyncBufferCounts : public SyncCaptureTest, public ::testing::WithParamInterface<int> {};

TEST_P(SyncBufferCounts, CameraWithTheApplicationsBuffersStarts)
{
    const int buffers = GetParam();
    constexpr int kBufferBytes = 640 * 480;
    ASSERT_NO_FATAL_FAILURE(Attach({10, 100}, {0, 1}));
    std::vector<unsigned char> memory(size_t(buffers) * kBufferBytes);
    ASSERT_EQ(cameras_[1]->SetUserBuffers(memory.data(), kBufferBytes, buffers).GetType(),
              ErrorType::Ok);
    const Error synced = Sync(List());
    ASSERT_EQ(synced.GetType(), ErrorType::Ok) << synced.GetDescription();
    QV2Config config;
    ASSERT_EQ(cameras_[1]->GetConfiguration(&config).GetType(), ErrorType::Ok);
    EXPECT_EQ(config.bufferCount, static_cast<uint32_t>(buffers));
    for (auto& camera : cameras_) {
        EXPECT_EQ(camera->StopCapture().GetType(), ErrorType::Ok);
    }
}

INSTANTIATE_TEST_SUITE_P(SyncCapture, SyncBufferCounts, ::testing::Values(4, 12),
                         [](const auto& info) { return std::to_string(info.param) + "Buffers"; });

TEST_F(SyncCaptureTest, MoreThanSixtyFourEntriesAreServed)
{
    // Flush images are made for the call: 65 entries of two cameras run
    // through every step (under AddressSanitizer, an overrun would show).
    // Ten buffers per camera cannot give all 65 grabs an image, so the
    // call ends without a stamp for some, with both cameras stopped.
    ASSERT_NO_FATAL_FAILURE(Attach({10, 100}, {0, 0}));
    std::vector<const Camera*> list;
    for (int k = 0; k < 65; ++k) {
        list.push_back(cameras_[k % 2].get());
    }
    const Error synced = Sync(list);
    EXPECT_EQ(synced.GetType(), ErrorType::ImageLibraryFailure);
    ExpectAllStopped();
}

}  // namespace
}  // namespace sync_capture_test
