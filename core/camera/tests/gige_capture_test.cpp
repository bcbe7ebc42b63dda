// GigE capture end to end: a GigECamera found by discovery captures from the
// simulated GigE camera in Format 7 through the public classes, over the GigE
// layer and the stream engine, in a private network namespace.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <malloc.h>

#include <gtest/gtest.h>

#include "core/camera/tests/camera_fixture.h"
#include "core/hal/gige/gige_camera.h"
#include "core/iidc/iidc_registers.h"
#include "core/testing/thread_count.h"
#include "quilvex2/gige_camera.h"
#include "quilvex2/image.h"
#include "tests/sim/frame_source.h"
#include "tests/sim/sim_video_mode_registers.h"

namespace camera_test {
namespace {

using Quilvex2::Error;
using Quilvex2::ErrorType;
using Quilvex2::Image;
using Quilvex2::PixelFormat;
using Quilvex2::sim::BayerTile;
using Quilvex2::sim::FrameFormat;
using Quilvex2::sim::SimPixelFormat;
namespace iidc = Quilvex2::iidc;
namespace sim = Quilvex2::sim;

constexpr uint32_t kFrameInfo = 0x12F8;
constexpr uint32_t kBayerTileMapping = 0x1040;
constexpr uint32_t kRggb = 0x52474742;  // "RGGB"
constexpr uint32_t kGbrg = 0x47425247;  // "GBRG"
constexpr uint32_t kCodingRaw12 = 12;
constexpr uint32_t kPacketBytes = 2048;

using Quilvex2::Testing::DescriptorCount;
using Quilvex2::Testing::ThreadCount;

/// Bytes the process holds from the allocator.
size_t HeapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

/// What a run leaves behind: its threads, descriptors and heap.
struct Footprint {
    int threads = ThreadCount();
    int descriptors = DescriptorCount();
    size_t heap = HeapInUse();
};

/// The threads and descriptors are back to `before` (the layer's receiver
/// and the engine's threads may end a moment after the stop), and the heap
/// within `heapSlack` of it.
void ExpectBackTo(const Footprint& before, size_t heapSlack)
{
    Quilvex2::Testing::WaitForCounts(before.threads, before.descriptors);
    EXPECT_EQ(ThreadCount(), before.threads);
    EXPECT_EQ(DescriptorCount(), before.descriptors);
    const size_t heap = HeapInUse();
    EXPECT_LE(heap, before.heap + heapSlack) << "heap grew from " << before.heap;
}

/// Packet resend on for the host interface at `hostIp` (host order): the
/// layer keeps the switch per interface, and reports block ids only with
/// resend on.
void ResendOn(uint32_t hostIp)
{
    GigECameraInfo_t host;
    host.hostAddress.sin_addr.s_addr = htonl(hostIp);
    const PacketResendInfo resend{true, 10, 100, 2};
    ASSERT_EQ(HAL_GigESetPacketResendInfo(&host, &resend), kHalSuccess);
}

class GigECapture : public CameraTest {
protected:
    void SetUp() override
    {
        CameraTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        served = std::make_unique<ServedCamera>(4101, 0x7F000002);
        sim::SimCamera& model = *served->model;
        modes.format7Modes[0].codings |= 0x80000000u >> kCodingRaw12;
        sim::DefineVideoModeRegisters(model, modes);
        model.DefineRegister(model.Command(kFrameInfo), sim::RegisterBits{});
        model.DefineRegister(model.Command(kBayerTileMapping), sim::RegisterBits{});
        ASSERT_EQ(camera.Connect(nullptr).GetType(), ErrorType::Ok);
        Quilvex2::QV2Config config;
        ASSERT_EQ(camera.GetConfiguration(&config).GetType(), ErrorType::Ok);
        config.grabTimeout = 3000;
        config.grabMode = Quilvex2::GRABMODE_KEEP_ALL;
        config.bufferCount = 8;
        ASSERT_EQ(camera.SetConfiguration(&config).GetType(), ErrorType::Ok);
        ResendOn(0x7F000001);  // the camera is reached through lo
    }

    void TearDown() override
    {
        camera.StopCapture();
        camera.Disconnect();
    }

    /// Puts the camera's registers into Format 7 mode 0 with this region and
    /// colour coding, and has it draw `frame`; its Bayer tile register says
    /// the frame's tile.
    void InFormat7(const FrameFormat& frame, uint32_t coding)
    {
        sim::SimCamera& model = *served->model;
        model.Poke(model.Command(kBayerTileMapping), frame.tile == BayerTile::GBRG ? kGbrg : kRggb);
        const uint64_t block = sim::Format7BlockAddress(modes, 0);
        model.Poke(model.Command(iidc::kCurrentVideoFormat), iidc::kFormat7 << 29);
        model.Poke(model.Command(iidc::kCurrentVideoMode), 0);
        model.Poke(block + iidc::kFormat7ImagePosition, 0);
        model.Poke(block + iidc::kFormat7ImageSize, frame.width << 16 | frame.height);
        model.Poke(block + iidc::kFormat7ColorCodingId, coding << 24);
        model.Poke(block + iidc::kFormat7BytePerPacket, kPacketBytes << 16 | kPacketBytes);
        model.SetFrameFormat(frame);
        format = frame;
    }

    /// The image is frame `counter` of the camera, byte for byte.
    void ExpectFrame(const Image& image, uint32_t counter)
    {
        std::vector<uint8_t> expected;
        sim::FillFrame(format, counter, &expected);
        ASSERT_EQ(image.GetDataSize(), expected.size());
        EXPECT_EQ(std::memcmp(image.GetData(), expected.data(), expected.size()), 0)
            << "frame " << counter;
    }

    sim::VideoModeRegisterOptions modes;
    std::unique_ptr<ServedCamera> served;
    Quilvex2::GigECamera camera;
    FrameFormat format;
};

TEST_F(GigECapture, CapturesEachFormat7CodingAsTheCameraDrawsIt)
{
    struct Case {
        const char* name;
        FrameFormat frame;
        uint32_t coding;
        PixelFormat pixelFormat;
        uint32_t bitsPerPixel;
        Quilvex2::BayerTileFormat tile;
    };
    const Case cases[] = {
        {"Mono8",
         {96, 64, SimPixelFormat::Mono8},
         sim::kCodingMono8,
         PixelFormat::Mono8,
         8,
         Quilvex2::BayerTileFormat::None},
        {"Raw8",
         {96, 64, SimPixelFormat::Raw8, BayerTile::RGGB},
         sim::kCodingRaw8,
         PixelFormat::Raw8,
         8,
         Quilvex2::BayerTileFormat::RGGB},
        {"Mono16",
         {96, 64, SimPixelFormat::Mono16},
         sim::kCodingMono16,
         PixelFormat::Mono16,
         16,
         Quilvex2::BayerTileFormat::None},
        {"Raw12",
         {96, 64, SimPixelFormat::Raw12, BayerTile::GBRG},
         kCodingRaw12,
         PixelFormat::Raw12,
         12,
         Quilvex2::BayerTileFormat::GBRG},
    };
    uint32_t counter = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InFormat7(c.frame, c.coding);
        const Error started = camera.StartCapture();
        ASSERT_EQ(started.GetType(), ErrorType::Ok) << started.GetDescription();
        Quilvex2::TimeStamp previous{};
        for (int i = 0; i < 3; ++i) {
            const uint16_t blockId = served->server->SendGvspFrame();
            ASSERT_NE(blockId, 0);
            Image image;
            ASSERT_EQ(camera.RetrieveBuffer(&image).GetType(), ErrorType::Ok);
            EXPECT_EQ(image.GetPixelFormat(), c.pixelFormat);
            EXPECT_EQ(image.GetCols(), c.frame.width);
            EXPECT_EQ(image.GetRows(), c.frame.height);
            EXPECT_EQ(image.GetBitsPerPixel(), c.bitsPerPixel);
            EXPECT_EQ(image.GetBayerTileFormat(), c.tile);
            EXPECT_EQ(image.GetBlockId(), blockId);
            ExpectFrame(image, ++counter);
            const Quilvex2::TimeStamp stamp = image.GetTimeStamp();
            EXPECT_GT(stamp.seconds, 0);
            EXPECT_GE(stamp.seconds * 1000000 + stamp.microSeconds,
                      previous.seconds * 1000000 + previous.microSeconds);
            previous = stamp;
        }
        ASSERT_EQ(camera.StopCapture().GetType(), ErrorType::Ok);
    }
}

TEST_F(GigECapture, BayerImageConvertsToTheTestColour)
{
    const uint32_t width = 64;
    const uint32_t height = 48;
    InFormat7({width, height, SimPixelFormat::Raw8, BayerTile::RGGB}, sim::kCodingRaw8);
    ASSERT_EQ(camera.StartCapture().GetType(), ErrorType::Ok);
    ASSERT_NE(served->server->SendGvspFrame(), 0);
    Image raw;
    ASSERT_EQ(camera.RetrieveBuffer(&raw).GetType(), ErrorType::Ok);
    Image bgr;
    ASSERT_EQ(raw.Convert(PixelFormat::BGR, &bgr).GetType(), ErrorType::Ok);
    ASSERT_EQ(bgr.GetCols(), width);
    ASSERT_EQ(bgr.GetRows(), height);
    const uint8_t* data = bgr.GetData();
    const uint32_t stride = bgr.GetStride();
    // Away from the border the demosaic of these ramps lands within a step
    // or two of the true colour; row 0 holds the frame counter.
    int worst = 0;
    for (uint32_t y = 2; y + 2 < height; ++y) {
        for (uint32_t x = 2; x + 2 < width; ++x) {
            const sim::Rgb16 colour = sim::TestColour(x, y);
            const uint8_t* pixel = data + y * stride + 3 * x;
            worst = std::max({worst, std::abs(pixel[0] - (colour.b >> 8)),
                              std::abs(pixel[1] - (colour.g >> 8)),
                              std::abs(pixel[2] - (colour.r >> 8))});
        }
    }
    EXPECT_LE(worst, 3);
}

TEST_F(GigECapture, FixedModeIsRefusedAndStartsNothing)
{
    sim::SimCamera& model = *served->model;
    model.Poke(model.Command(iidc::kCurrentVideoFormat), 0);
    model.Poke(model.Command(iidc::kCurrentVideoMode), 5u << 29);
    const Footprint before;
    const Error refused = camera.StartCapture();
    EXPECT_EQ(refused.GetType(), ErrorType::InvalidMode);
    EXPECT_STREQ(refused.GetDescription(), "Camera does not appear to be set in the correct mode");
    EXPECT_EQ(model.Peek(sim::bootstrap::kScp0), 0u);  // the camera was not aimed
    EXPECT_EQ(model.Peek(model.Command(iidc::kIsoEnable)), 0u);
    EXPECT_EQ(camera.StopCapture().GetType(), ErrorType::IsochNotStarted);
    ExpectBackTo(before, 64 * 1024);
}

TEST_F(GigECapture, SecondStartIsRefusedAndTheStreamGoesOn)
{
    InFormat7({96, 64, SimPixelFormat::Mono8}, sim::kCodingMono8);
    ASSERT_EQ(camera.StartCapture().GetType(), ErrorType::Ok);
    const Error again = camera.StartCapture();
    EXPECT_EQ(again.GetType(), ErrorType::IsochAlreadyStarted);
    EXPECT_STREQ(again.GetDescription(), "Isoch has already been started.");
    ASSERT_NE(served->server->SendGvspFrame(), 0);
    Image image;
    ASSERT_EQ(camera.RetrieveBuffer(&image).GetType(), ErrorType::Ok);
    ExpectFrame(image, 1);
}

TEST_F(GigECapture, StartStopCyclesLeaveNothingBehind)
{
    InFormat7({640, 480, SimPixelFormat::Mono8}, sim::kCodingMono8);
    // A first run takes what is set up once, and fills the simulated
    // camera's store of frames kept for resends (64 of them), so that
    // neither is counted as left behind.
    constexpr uint32_t kWarmUpFrames = 64;
    ASSERT_EQ(camera.StartCapture().GetType(), ErrorType::Ok);
    for (uint32_t counter = 1; counter <= kWarmUpFrames; ++counter) {
        ASSERT_NE(served->server->SendGvspFrame(), 0);
        Image image;
        ASSERT_EQ(camera.RetrieveBuffer(&image).GetType(), ErrorType::Ok);
    }
    ASSERT_EQ(camera.StopCapture().GetType(), ErrorType::Ok);
    const Footprint before;
    for (uint32_t cycle = 1; cycle <= 100; ++cycle) {
        ASSERT_EQ(camera.StartCapture().GetType(), ErrorType::Ok) << "cycle " << cycle;
        ASSERT_NE(served->server->SendGvspFrame(), 0);
        // Kept past the stop: its buffer is freed when it lets go.
        Image image;
        ASSERT_EQ(camera.RetrieveBuffer(&image).GetType(), ErrorType::Ok) << "cycle " << cycle;
        ExpectFrame(image, kWarmUpFrames + cycle);
        ASSERT_EQ(camera.StopCapture().GetType(), ErrorType::Ok) << "cycle " << cycle;
    }
    // A cycle holds eight 300 KB buffers and the layer's packet buffers: a
    // leak of any of them over 100 cycles is far above this.
    ExpectBackTo(before, 1024 * 1024);
}

// A camera that refuses the stream channel fails each start with the start
// error, and the starts leave no socket, packet buffer, thread or image
// buffer behind; once it accepts, capture starts.
TEST_F(GigECapture, RefusedStartsLeaveNothingBehind)
{
    InFormat7({640, 480, SimPixelFormat::Mono8}, sim::kCodingMono8);
    sim::SimCamera& model = *served->model;
    ASSERT_EQ(camera.StartCapture().GetType(), ErrorType::Ok);
    ASSERT_EQ(camera.StopCapture().GetType(), ErrorType::Ok);
    model.SetWriteFault(sim::bootstrap::kScp0, sim::Answer::Failed);
    const Footprint before;
    for (int attempt = 0; attempt < 20; ++attempt) {
        const Error refused = camera.StartCapture();
        ASSERT_EQ(refused.GetType(), ErrorType::IsochStartFailed);
        EXPECT_STREQ(refused.GetDescription(), "Error starting isochronous stream.");
    }
    ExpectBackTo(before, 1024 * 1024);
    model.SetWriteFault(sim::bootstrap::kScp0, sim::Answer::Ok);
    ASSERT_EQ(camera.StartCapture().GetType(), ErrorType::Ok);
    ASSERT_NE(served->server->SendGvspFrame(), 0);
    Image image;
    ASSERT_EQ(camera.RetrieveBuffer(&image).GetType(), ErrorType::Ok);
    ExpectFrame(image, 1);
}

// The camera leaves while it streams by itself: the application's wait
// ends, and the stop and the disconnect give back every thread, descriptor
// and buffer the stream and the connection took.
TEST_F(GigECapture, CameraLostMidStreamLeavesNothingBehind)
{
    struct Case {
        const char* name;
        void (*leave)(ServedCamera&);
        void (*comeBack)(ServedCamera&);
    };
    const Case cases[] = {
        {"unplugged", [](ServedCamera& c) { c.model->Unplug(); },
         [](ServedCamera& c) { c.model->Plug(); }},
        {"server gone silent",
         [](ServedCamera& c) {
             c.server->SetFreeRunning(-1);
             c.server->SetSilent(true);
         },
         [](ServedCamera& c) { c.server->SetSilent(false); }},
    };
    InFormat7({96, 64, SimPixelFormat::Mono8}, sim::kCodingMono8);
    Quilvex2::QV2Config config;
    ASSERT_EQ(camera.GetConfiguration(&config).GetType(), ErrorType::Ok);
    config.grabTimeout = 500;
    ASSERT_EQ(camera.SetConfiguration(&config).GetType(), ErrorType::Ok);
    // A first run takes what is set up once.
    served->server->SetFreeRunning(200);
    ASSERT_EQ(camera.StartCapture().GetType(), ErrorType::Ok);
    {
        Image image;
        ASSERT_EQ(camera.RetrieveBuffer(&image).GetType(), ErrorType::Ok);
    }
    ASSERT_EQ(camera.StopCapture().GetType(), ErrorType::Ok);
    ASSERT_EQ(camera.Disconnect().GetType(), ErrorType::Ok);
    const Footprint before;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(camera.Connect(nullptr).GetType(), ErrorType::Ok);
        ResendOn(0x7F000001);
        served->server->SetFreeRunning(200);
        ASSERT_EQ(camera.StartCapture().GetType(), ErrorType::Ok);
        for (int i = 0; i < 3; ++i) {
            Image image;
            ASSERT_EQ(camera.RetrieveBuffer(&image).GetType(), ErrorType::Ok);
            EXPECT_EQ(image.GetCols(), 96u);
        }
        c.leave(*served);
        // Frames already on their way may still come; then the wait ends.
        Error retrieved;
        for (int i = 0; i < 100; ++i) {
            Image image;
            retrieved = camera.RetrieveBuffer(&image);
            if (retrieved != ErrorType::Ok) {
                break;
            }
        }
        EXPECT_NE(retrieved.GetType(), ErrorType::Ok);
        camera.StopCapture();
        camera.Disconnect();
        EXPECT_FALSE(camera.IsConnected());
        ExpectBackTo(before, 1024 * 1024);
        c.comeBack(*served);
    }
}

}  // namespace
}  // namespace camera_test
