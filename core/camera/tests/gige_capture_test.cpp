// GigE capture end to end: a GigECamera found by discovery captures from the
// simulated GigE camera in Format 7 through the public classes, over the GigE
// layer and the stream engine, in a private network namespace.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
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
#include "quilvex2/bus_manager.h"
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

using Clock = std::chrono::steady_clock;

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

/// The removals and bus resets an application hears through its bus
/// callbacks, with a wait for the next.
class HeardCallbacks {
public:
    explicit HeardCallbacks(Quilvex2::BusManager& manager) : manager_(manager)
    {
        EXPECT_EQ(
            manager_
                .RegisterCallback(&OnRemoval, Quilvex2::BusCallbackType::Removal, this, &removal_)
                .GetType(),
            ErrorType::Ok);
        EXPECT_EQ(
            manager_.RegisterCallback(&OnReset, Quilvex2::BusCallbackType::BusReset, this, &reset_)
                .GetType(),
            ErrorType::Ok);
    }
    ~HeardCallbacks()
    {
        manager_.UnregisterCallback(removal_);
        manager_.UnregisterCallback(reset_);
    }
    HeardCallbacks(const HeardCallbacks&) = delete;
    HeardCallbacks& operator=(const HeardCallbacks&) = delete;

    /// Waits up to ten seconds (a hang, not a speed) for `count` removals in
    /// all, or for a first bus reset.
    bool WaitForRemoval(size_t count = 1)
    {
        return WaitFor([this, count] { return removals_.size() >= count; });
    }
    bool WaitForReset()
    {
        return WaitFor([this] { return resets_ > 0; });
    }

    std::vector<unsigned> Removals()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return removals_;
    }
    unsigned Resets()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return resets_;
    }

private:
    template <typename Done> bool WaitFor(Done done)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return heard_.wait_for(lock, 10s, done);
    }
    static void OnRemoval(void* self, unsigned serialNumber)
    {
        auto* heard = static_cast<HeardCallbacks*>(self);
        std::lock_guard<std::mutex> lock(heard->mutex_);
        heard->removals_.push_back(serialNumber);
        heard->heard_.notify_all();
    }
    static void OnReset(void* self, unsigned)
    {
        auto* heard = static_cast<HeardCallbacks*>(self);
        std::lock_guard<std::mutex> lock(heard->mutex_);
        ++heard->resets_;
        heard->heard_.notify_all();
    }

    Quilvex2::BusManager& manager_;
    void* removal_ = nullptr;
    void* reset_ = nullptr;
    std::mutex mutex_;
    std::condition_variable heard_;
    std::vector<unsigned> removals_;
    unsigned resets_ = 0;
};

/// One way for a camera to leave while it streams, and its way back.
struct Leaving {
    const char* name;
    void (*leave)(ServedCamera&);
    void (*comeBack)(ServedCamera&);
};

/// Its registers go unanswered and no frame comes, while it still answers
/// discovery: only its heartbeat tells that it is gone.
const Leaving kUnplugged{"unplugged", [](ServedCamera& c) { c.model->Unplug(); },
                         [](ServedCamera& c) { c.model->Plug(); }};

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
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

    /// A heartbeat time-out of half a second, set as an application does.
    void ShortHeartbeat()
    {
        Quilvex2::GigEProperty heartbeat;
        heartbeat.propertyCode = Quilvex2::HEARTBEAT_TIMEOUT;
        ASSERT_EQ(camera.GetGigEProperty(&heartbeat).GetType(), ErrorType::Ok);
        heartbeat.propertyValue = heartbeat.lowerLimit;
        ASSERT_EQ(camera.SetGigEProperty(&heartbeat).GetType(), ErrorType::Ok);
        ASSERT_EQ(served->model->Peek(sim::bootstrap::kHeartbeatTimeout), 500u);
    }

    /// The grab time-out, everything else of the configuration as it is.
    void SetGrabTimeout(int milliseconds)
    {
        Quilvex2::QV2Config config;
        ASSERT_EQ(camera.GetConfiguration(&config).GetType(), ErrorType::Ok);
        config.grabTimeout = milliseconds;
        ASSERT_EQ(camera.SetConfiguration(&config).GetType(), ErrorType::Ok);
    }

    /// One register access that finds no camera: its wait and every retry.
    double RegisterTimeoutSeconds()
    {
        Quilvex2::QV2Config config;
        EXPECT_EQ(camera.GetConfiguration(&config).GetType(), ErrorType::Ok);
        return config.asyncTimeout * (config.asyncRetries + 1.0) / 1e6;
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
// ends, the bus master finds the camera lost and removes it, and the stop,
// the disconnect and the removal give back every thread, descriptor and
// buffer the stream and the connection took. Found again, the camera takes
// as much as before.
TEST_F(GigECapture, CameraLostMidStreamLeavesNothingBehind)
{
    const Leaving cases[] = {
        kUnplugged,
        {"server gone silent",
         [](ServedCamera& c) {
             c.server->SetFreeRunning(-1);
             c.server->SetSilent(true);
         },
         [](ServedCamera& c) { c.server->SetSilent(false); }},
    };
    Quilvex2::BusManager manager;
    HeardCallbacks heard(manager);
    InFormat7({96, 64, SimPixelFormat::Mono8}, sim::kCodingMono8);
    ShortHeartbeat();
    SetGrabTimeout(500);
    // A first run takes what is set up once, the bus callbacks' delivery
    // thread among it.
    served->server->SetFreeRunning(200);
    ASSERT_EQ(camera.StartCapture().GetType(), ErrorType::Ok);
    {
        Image image;
        ASSERT_EQ(camera.RetrieveBuffer(&image).GetType(), ErrorType::Ok);
    }
    ASSERT_EQ(camera.StopCapture().GetType(), ErrorType::Ok);
    ASSERT_EQ(camera.Disconnect().GetType(), ErrorType::Ok);
    ASSERT_EQ(manager.RescanBus().GetType(), ErrorType::Ok);
    ASSERT_TRUE(heard.WaitForReset());
    const Footprint before;
    size_t removals = 0;
    for (const Leaving& c : cases) {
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
        EXPECT_TRUE(heard.WaitForRemoval(++removals));
        camera.StopCapture();
        camera.Disconnect();
        EXPECT_FALSE(camera.IsConnected());
        c.comeBack(*served);
        ASSERT_EQ(manager.RescanBus().GetType(), ErrorType::Ok);
        ExpectBackTo(before, 1024 * 1024);
    }
}

// A camera lost while it streams, the application waiting for its next
// image without a time-out. Its heartbeat goes unanswered past the
// heartbeat time-out: the bus master hears of it without being asked to
// rescan and reports the camera removed, the wait ends with the lost-camera
// error, and the stop and the disconnect each end within one register
// time-out instead of paying the time-out and retries of every register
// they touch.
TEST_F(GigECapture, LostCameraIsReportedAndEndsTheEndlessWait)
{
    const Leaving cases[] = {
        {"gone from the network", [](ServedCamera& c) { c.server->SetVanished(true); },
         [](ServedCamera& c) { c.server->SetVanished(false); }},
        kUnplugged,
    };
    Quilvex2::BusManager manager;
    InFormat7({96, 64, SimPixelFormat::Mono8}, sim::kCodingMono8);
    ShortHeartbeat();
    const double registerTimeout = RegisterTimeoutSeconds();
    ASSERT_GT(registerTimeout, 0.5);
    for (const Leaving& c : cases) {
        SCOPED_TRACE(c.name);
        if (!camera.IsConnected()) {
            // Back from the case before: found by a rescan.
            ASSERT_EQ(manager.RescanBus().GetType(), ErrorType::Ok);
            ASSERT_TRUE(WaitUntil([this] { return camera.Connect(nullptr) == ErrorType::Ok; }));
        }
        SetGrabTimeout(Quilvex2::GRAB_TIMEOUT_NO_LIMIT);
        HeardCallbacks heard(manager);
        ASSERT_EQ(camera.StartCapture().GetType(), ErrorType::Ok);
        for (int i = 0; i < 3; ++i) {
            ASSERT_NE(served->server->SendGvspFrame(), 0);
            Image image;
            ASSERT_EQ(camera.RetrieveBuffer(&image).GetType(), ErrorType::Ok);
        }
        // No frame is on its way: the wait has no end but the one the loss
        // gives it (which comes long after the wait has begun).
        std::future<Error> waiter = std::async(std::launch::async, [this] {
            Image image;
            return camera.RetrieveBuffer(&image);
        });
        c.leave(*served);

        EXPECT_TRUE(heard.WaitForRemoval()) << "no removal callback without a rescan";
        EXPECT_EQ(heard.Removals(), std::vector<unsigned>{4101});
        const bool ended = waiter.wait_for(10s) == std::future_status::ready;
        EXPECT_TRUE(ended) << "RetrieveBuffer without a time-out still waits";
        // Ends a wait still going on, at the latest.
        const auto stopping = Clock::now();
        camera.StopCapture();
        EXPECT_LT(SecondsSince(stopping), registerTimeout);
        const Error waited = waiter.get();
        if (ended) {
            EXPECT_EQ(waited.GetType(), ErrorType::NotConnected);
            EXPECT_STREQ(waited.GetDescription(),
                         "The camera was lost: it left its heartbeat unanswered.");
        }
        const auto disconnecting = Clock::now();
        camera.Disconnect();
        EXPECT_LT(SecondsSince(disconnecting), registerTimeout);
        EXPECT_FALSE(camera.IsConnected());
        c.comeBack(*served);
    }
}

// A camera that answers its heartbeat streams on through many of its
// heartbeat time-outs, and nothing reports it lost.
TEST_F(GigECapture, AnsweredHeartbeatKeepsTheStreamAndRaisesNothing)
{
    Quilvex2::BusManager manager;
    HeardCallbacks heard(manager);
    InFormat7({96, 64, SimPixelFormat::Mono8}, sim::kCodingMono8);
    ShortHeartbeat();
    SetGrabTimeout(Quilvex2::GRAB_TIMEOUT_NO_LIMIT);
    served->server->SetFreeRunning(100);
    ASSERT_EQ(camera.StartCapture().GetType(), ErrorType::Ok);
    served->server->ClearLog();
    const auto start = Clock::now();
    int images = 0;
    while (SecondsSince(start) < 2.5) {  // five heartbeat time-outs
        Image image;
        ASSERT_EQ(camera.RetrieveBuffer(&image).GetType(), ErrorType::Ok);
        ++images;
    }
    EXPECT_GT(images, 50);
    int heartbeats = 0;
    for (const sim::GvcpLogEntry& entry : served->server->Log()) {
        heartbeats += entry.command == 0x0080 && entry.firstAddress == 0x0938 ? 1 : 0;
    }
    EXPECT_GE(heartbeats, 8) << "the camera was not kept alive";
    EXPECT_TRUE(camera.IsConnected());
    EXPECT_TRUE(heard.Removals().empty());
    EXPECT_EQ(heard.Resets(), 0u);
    ASSERT_EQ(camera.StopCapture().GetType(), ErrorType::Ok);
}

}  // namespace
}  // namespace camera_test
