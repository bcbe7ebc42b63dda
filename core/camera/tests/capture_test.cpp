// Capture on IIDC cameras in process, on every bus an IIDC camera comes on:
// the capture configuration's "leave unchanged" markers and refusals, the
// start's image layout, packet and buffer sizes, speed register, power poll
// and refusals, the images themselves, and what start/stop cycles and an
// unplugged camera leave behind.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/camera/tests/capture_fixture.h"
#include "core/testing/thread_count.h"
#include "quilvex2/bus_speed.h"
#include "quilvex2/grab_settings.h"
#include "tests/sim/sim_feature_registers.h"

namespace capture_test {
namespace {

// --- Capture configuration ---

TEST_F(CaptureTest, FreshConfigurationChangesOnlyWhatCarriesNoMarker)
{
    Attach(Bus::Ieee1394a);
    QV2Config set;
    set.bufferCount = 7;
    set.grabTimeout = 250;
    set.grabMode = GRABMODE_KEEP_ALL;
    set.highPerformanceRetrieve = true;
    set.isochronousBusSpeed = BUSSPEED_S400;
    set.asyncTimeout = 1500;
    set.asyncRetries = 5;
    ASSERT_EQ(camera->SetConfiguration(&set).GetType(), ErrorType::Ok);

    const QV2Config fresh;
    ASSERT_EQ(camera->SetConfiguration(&fresh).GetType(), ErrorType::Ok);
    QV2Config got;
    got.asynchronousBusSpeed = BUSSPEED_S800;  // never read back: the caller's value stays
    got.reserved[3] = 77;
    ASSERT_EQ(camera->GetConfiguration(&got).GetType(), ErrorType::Ok);
    EXPECT_EQ(got.bufferCount, 7u);
    EXPECT_EQ(got.grabTimeout, 250);
    EXPECT_EQ(got.grabMode, static_cast<uint32_t>(GRABMODE_KEEP_ALL));
    EXPECT_EQ(got.isochronousBusSpeed, static_cast<uint32_t>(BUSSPEED_S400));
    // Applied without a marker: notifications 0 read back as the one allowed,
    // the performance switch off.
    EXPECT_EQ(got.imageNotificationCount, 1u);
    EXPECT_EQ(got.minImageNotificationCount, 1u);
    EXPECT_FALSE(got.highPerformanceRetrieve);
    // The fresh record's register time-out and retries of 0 leave the bus's
    // values: a time-out of 0 would make register access fail at once or
    // wait for ever.
    EXPECT_EQ(got.asyncTimeout, 1500u);
    EXPECT_EQ(got.asyncRetries, 5u);
    EXPECT_EQ(got.asynchronousBusSpeed, static_cast<uint32_t>(BUSSPEED_S800));
    EXPECT_EQ(got.reserved[3], 77u);
}

TEST_F(CaptureTest, RefusedFieldEndsTheConfigurationWithTheEarlierFieldsApplied)
{
    const struct {
        const char* what;
        uint32_t grabMode;
        uint32_t notifications;
        const char* message;
        const char* cause;
        int timeoutAfter;  // the grab time-out read back afterwards
    } cases[] = {
        {"grab mode 3", 3, 1, "Failed setting the grab mode.", "Invalid grabmode parameter.", 400},
        // Refused before the time-out is reached: it keeps its old value.
        {"two notifications per image", GRABMODE_UNSPECIFIED, 2,
         "Failed setting number of image notifications.",
         "Partial image notifications are not supported on Linux.", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Attach(Bus::Ieee1394a);
        QV2Config config;
        config.bufferCount = 9;
        config.grabTimeout = 400;
        config.grabMode = c.grabMode;
        config.imageNotificationCount = c.notifications;
        const Error refused = camera->SetConfiguration(&config);
        EXPECT_EQ(refused.GetType(), ErrorType::Failed);
        EXPECT_STREQ(refused.GetDescription(), c.message);
        EXPECT_EQ(refused.GetCause().GetType(), ErrorType::InvalidParameter);
        EXPECT_STREQ(refused.GetCause().GetDescription(), c.cause);
        QV2Config got;
        ASSERT_EQ(camera->GetConfiguration(&got).GetType(), ErrorType::Ok);
        EXPECT_EQ(got.bufferCount, 9u);
        EXPECT_EQ(got.grabTimeout, c.timeoutAfter);
    }
}

TEST_F(CaptureTest, StreamSpeedReadBackFollowsTheBus)
{
    const struct {
        Bus bus;
        BusSpeed speed;
    } cases[] = {
        {Bus::Usb2, BUSSPEED_S480},
        {Bus::Usb3, BUSSPEED_S5000},
        // Nothing chosen yet on IEEE 1394: undetermined.
        {Bus::Ieee1394a, BUSSPEED_SPEED_UNKNOWN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(BusName(c.bus));
        Attach(c.bus);
        QV2Config got;
        ASSERT_EQ(camera->GetConfiguration(&got).GetType(), ErrorType::Ok);
        EXPECT_EQ(got.isochronousBusSpeed, static_cast<uint32_t>(c.speed));
    }
}

// --- Capture start ---

struct LayoutCase {
    const char* what;
    Bus bus;
    // A fixed mode (format, mode, rate), or Format 7 mode 0 when format is 7:
    // a 328 x 242 region in `coding` with `packetInUse` bytes a packet.
    uint32_t format;
    uint32_t mode;
    uint32_t rate;
    uint32_t coding;
    uint32_t packetInUse;
    uint32_t imageSize;
    uint32_t packetSize;
    uint32_t bufferSize;
};

TEST_F(CaptureTest, StartsInFixedModesAndFormat7OnEveryBus)
{
    constexpr uint32_t kFormat7 = 7;
    const LayoutCase cases[] = {
        // 640 x 480 Mono8 at 15 fps: 160 quadlets a packet, 480 packets an image.
        {"640x480 Mono8", Bus::Ieee1394a, 0, 5, 3, 0, 0, 307200, 640, 307200},
        {"640x480 Mono8", Bus::Ieee1394b, 0, 5, 3, 0, 0, 307200, 640, 307200},
        {"640x480 Mono8", Bus::Usb2, 0, 5, 3, 0, 0, 307200, 640, 307200},
        {"640x480 Mono8", Bus::Usb3, 0, 5, 3, 0, 0, 307200, 640, 307200},
        // 800 x 600 Mono8 at 15 fps: 250 quadlets a packet; USB rounds to
        // whole 512- or 1024-byte blocks.
        {"800x600 Mono8", Bus::Ieee1394a, 1, 2, 3, 0, 0, 480000, 1000, 480000},
        {"800x600 Mono8", Bus::Usb2, 1, 2, 3, 0, 0, 480000, 1000, 480256},
        {"800x600 Mono8", Bus::Usb3, 1, 2, 3, 0, 0, 480000, 1000, 480256},
        // Format 7 with no packet size in use: the smallest packet, 8 bytes.
        {"Format 7 Mono8, packet size 0", Bus::Ieee1394a, kFormat7, 0, 0, sim::kCodingMono8, 0,
         79376, 8, 79376},
        // IEEE 1394 holds whole packets.
        {"Format 7 Mono16, packet size 2048", Bus::Ieee1394b, kFormat7, 0, 0, sim::kCodingMono16,
         2048, 158752, 2048, 159744},
        // USB 2: whole packets first (80,000), then whole 512-byte blocks.
        {"Format 7 Mono8, packet size 1000", Bus::Usb2, kFormat7, 0, 0, sim::kCodingMono8, 1000,
         79376, 1000, 80384},
        // USB 3: whole 1024-byte blocks, whatever the packet.
        {"Format 7 Mono8, packet size 1000", Bus::Usb3, kFormat7, 0, 0, sim::kCodingMono8, 1000,
         79376, 1000, 79872},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " on " + BusName(c.bus));
        Attach(c.bus);
        if (c.format == kFormat7) {
            SelectFormat7(328, 242, c.coding, c.packetInUse);
        } else {
            SelectFixedMode(c.format, c.mode, c.rate);
        }
        const Error started = camera->StartCapture(nullptr, nullptr);
        ASSERT_EQ(started.GetType(), ErrorType::Ok)
            << started.GetDescription() << " / " << started.GetCause().GetDescription();
        uint32_t value = 0;
        ASSERT_EQ(camera->Engine().GetImageSize(&value), ErrorType::Ok);
        EXPECT_EQ(value, c.imageSize);
        ASSERT_EQ(camera->Engine().GetPacketSize(&value), ErrorType::Ok);
        EXPECT_EQ(value, c.packetSize);
        ASSERT_EQ(camera->Engine().GetBufferSize(&value), ErrorType::Ok);
        EXPECT_EQ(value, c.bufferSize);
        ExpectFrames(3);
        EXPECT_EQ(camera->StopCapture().GetType(), ErrorType::Ok);
        EXPECT_EQ(model.Peek(model.Command(kIsoEnable)), 0u);
    }
}

TEST_F(CaptureTest, FailedStartsSayWhichStepFailedAndLeaveTheCameraStopped)
{
    const struct {
        const char* what;
        std::function<void()> arrange;
        ErrorType type;
        const char* message;
        ErrorType causeType;
        const char* cause;  // null: not checked
    } cases[] = {
        {"video mode unreadable",
         [this] {
             model.SetAddressFault(model.Command(iidc::kCurrentVideoMode), sim::Answer::Timeout);
         },
         ErrorType::IidcFailure, "Could not get the current video mode and frame rate.",
         ErrorType::Undefined, nullptr},
        {"Format 7 block unreadable",
         [this] {
             SelectFormat7(328, 242, sim::kCodingMono8, 1000);
             model.SetAddressFault(sim::Format7BlockAddress(sim::VideoModeRegisterOptions(), 0) +
                                       iidc::kFormat7ImageSize,
                                   sim::Answer::Timeout);
         },
         ErrorType::IidcFailure, "Could not get the Format7 configuration.", ErrorType::Undefined,
         nullptr},
        // 1600 x 1200 Mono16 at 240 fps: no packet carries it.
        {"no packet size for the rate", [this] { SelectFixedMode(2, 7, 7); },
         ErrorType::InvalidPacketSize,
         "Could not calculate packet size for the specified DCAM format (22, 7).",
         ErrorType::Undefined, nullptr},
        {"bandwidth exceeded", [this] { sim->FailStreamCall(sim::StreamCall::InitializeIso, 9); },
         ErrorType::IsochStartFailed, "Error starting isochronous stream.",
         ErrorType::IsochBandwidthExceeded, "Isochronous bandwidth has been exceeded.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Attach(Bus::Ieee1394a);
        c.arrange();
        const Error refused = camera->StartCapture(nullptr, nullptr);
        EXPECT_EQ(refused.GetType(), c.type);
        EXPECT_STREQ(refused.GetDescription(), c.message);
        if (c.cause != nullptr) {
            EXPECT_EQ(refused.GetCause().GetType(), c.causeType);
            EXPECT_STREQ(refused.GetCause().GetDescription(), c.cause);
        }
        EXPECT_FALSE(camera->IsStreaming());
        EXPECT_EQ(camera->StopCapture().GetType(), ErrorType::IsochNotStarted);
        for (const uint32_t value : WritesOf(kIsoEnable)) {
            EXPECT_EQ(value, 0u);  // transmission never switched on
        }
        // The camera as it was: faults gone, back in its fixed mode.
        model.SetAddressFault(model.Command(iidc::kCurrentVideoMode), sim::Answer::Ok);
        model.SetAddressFault(sim::Format7BlockAddress(sim::VideoModeRegisterOptions(), 0) +
                                  iidc::kFormat7ImageSize,
                              sim::Answer::Ok);
        SelectFixedMode(0, 5, 3);
        model.ClearTrace();
    }
}

TEST_F(CaptureTest, StartWritesTheStreamSpeedInTheBusesOwnField)
{
    // Channel 5, the legacy S200 field, the 1394b mode bit and a 1394b speed
    // of 5 as the camera holds them before the start.
    constexpr uint32_t kBefore = 0x51008005;
    const struct {
        Bus bus;
        uint32_t written;
    } cases[] = {
        // 1394a (fastest S400): the legacy field says S400, bit 15 cleared.
        {Bus::Ieee1394a, 0x52000005},
        // 1394b (fastest S800): bit 15 set and S800 (3) in bits 0-2.
        {Bus::Ieee1394b, 0x51008003},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(BusName(c.bus));
        Attach(c.bus);
        model.Poke(model.Command(iidc::kIsoChannelSpeed), kBefore);
        model.ClearTrace();
        ASSERT_EQ(camera->StartCapture(nullptr, nullptr).GetType(), ErrorType::Ok);
        EXPECT_EQ(WritesOf(iidc::kIsoChannelSpeed), std::vector<uint32_t>{c.written});
        EXPECT_EQ(camera->StopCapture().GetType(), ErrorType::Ok);
    }
}

TEST_F(CaptureTest, UnpoweredCameraIsSwitchedOnAndPolledBeforeItStreams)
{
    Attach(Bus::Ieee1394a);
    model.Poke(model.Command(iidc::kCameraPower), 0);
    model.ClearTrace();
    ASSERT_EQ(camera->StartCapture(nullptr, nullptr).GetType(), ErrorType::Ok);
    EXPECT_EQ(WritesOf(iidc::kCameraPower), std::vector<uint32_t>{0x80000000u});
    // Powered before transmission went on: the power poll came first.
    const std::vector<sim::Access> trace = model.Trace();
    size_t powerRead = trace.size();
    size_t isoOn = trace.size();
    for (size_t i = 0; i < trace.size(); ++i) {
        const sim::Access& a = trace[i];
        if (a.kind == sim::AccessKind::ReadQuadlet &&
            a.address == model.Command(iidc::kCameraPower) && a.firstValue == 0x80000000u &&
            powerRead == trace.size()) {
            powerRead = i;
        }
        if (a.kind == sim::AccessKind::WriteQuadlet && a.address == model.Command(kIsoEnable) &&
            a.firstValue == 0x80000000u) {
            isoOn = i;
        }
    }
    EXPECT_LT(powerRead, isoOn);
    ExpectFrames(1);
    EXPECT_EQ(camera->StopCapture().GetType(), ErrorType::Ok);
}

TEST_F(CaptureTest, CameraThatNeverPowersUpRefusesTheStart)
{
    Attach(Bus::Ieee1394a);
    // Power control, but the bit never sticks.
    model.DefineRegister(model.Command(iidc::kCameraPower), {0, 0, 0, 1});
    model.ClearTrace();
    const Error refused = camera->StartCapture(nullptr, nullptr);
    EXPECT_EQ(refused.GetType(), ErrorType::IsochStartFailed);
    EXPECT_STREQ(refused.GetDescription(), "Error starting isochronous stream.");
    EXPECT_EQ(refused.GetCause().GetType(), ErrorType::LowLevelFailure);
    EXPECT_STREQ(refused.GetCause().GetDescription(), "Failed to check setting of power bit.\n");
    size_t powerReads = 0;
    for (const sim::Access& a : model.Trace()) {
        powerReads +=
            a.kind == sim::AccessKind::ReadQuadlet && a.address == model.Command(iidc::kCameraPower)
                ? 1
                : 0;
    }
    // The inquiry read, then 21 polls.
    EXPECT_EQ(powerReads, 22u);
    EXPECT_FALSE(camera->IsStreaming());
    for (const uint32_t value : WritesOf(kIsoEnable)) {
        EXPECT_EQ(value, 0u);  // transmission never switched on
    }
}

TEST_F(CaptureTest, UnroundedUserBuffersOnUsb3AreRefusedBeforeAnyAllocation)
{
    Attach(Bus::Usb3);
    std::vector<unsigned char> memory(4 * 1000);
    ASSERT_EQ(camera->SetUserBuffers(memory.data(), 1000, 4).GetType(), ErrorType::Ok);
    model.ClearTrace();
    const Error refused = camera->StartCapture(nullptr, nullptr);
    EXPECT_EQ(refused.GetType(), ErrorType::IsochStartFailed);
    EXPECT_EQ(refused.GetCause().GetType(), ErrorType::InvalidSettings);
    EXPECT_STREQ(refused.GetCause().GetDescription(),
                 "User-specified image buffer not rounded to 1024 bytes required for USB3.");
    // Nothing reached the stream side, and the camera was never powered or enabled.
    EXPECT_EQ(sim->QueuedBufferCount(), 0u);
    EXPECT_EQ(sim->CompletionCount(), 0u);
    EXPECT_TRUE(WritesOf(iidc::kCameraPower).empty());
    EXPECT_FALSE(camera->IsStreaming());
}

TEST_F(CaptureTest, ColourCameraInAFixedModeStreamsTheMosaicWithItsTile)
{
    const struct {
        const char* mapping;
        BayerTileFormat tile;
        sim::BayerTile simTile;
    } cases[] = {
        {"RGGB", BayerTileFormat::RGGB, sim::BayerTile::RGGB},
        {"GBRG", BayerTileFormat::GBRG, sim::BayerTile::GBRG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mapping);
        Attach(Bus::Ieee1394b);
        sim::DefineFeatureRegisters(model);  // white balance present: a colour camera
        uint32_t mapping = 0;
        for (int i = 0; i < 4; ++i) {
            mapping = (mapping << 8) | static_cast<uint8_t>(c.mapping[i]);
        }
        model.DefineRegister(model.Command(kBayerTileMapping), {mapping, 0, 0, 1});
        model.SetFrameFormat(sim::FrameFormat{640, 480, sim::SimPixelFormat::Raw8, c.simTile});
        ASSERT_EQ(camera->StartCapture(nullptr, nullptr).GetType(), ErrorType::Ok);
        Image image;
        ASSERT_EQ(camera->Engine().SetGrabTimeout(5000), ErrorType::Ok);
        ASSERT_EQ(camera->RetrieveBuffer(&image).GetType(), ErrorType::Ok);
        EXPECT_EQ(image.GetPixelFormat(), PixelFormat::Raw8);
        EXPECT_EQ(image.GetBayerTileFormat(), c.tile);
        ExpectFrames(2);
        EXPECT_EQ(camera->StopCapture().GetType(), ErrorType::Ok);
    }
}

TEST_F(CaptureTest, StartAndStopAnswerForTheStreamsState)
{
    Attach(Bus::Ieee1394a);
    const Error notStarted = camera->StopCapture();
    EXPECT_EQ(notStarted.GetType(), ErrorType::IsochNotStarted);
    EXPECT_STREQ(notStarted.GetDescription(), "Isoch has not been started.");

    ASSERT_EQ(camera->StartCapture(nullptr, nullptr).GetType(), ErrorType::Ok);
    model.ClearTrace();
    const Error twice = camera->StartCapture(nullptr, nullptr);
    EXPECT_EQ(twice.GetType(), ErrorType::IsochAlreadyStarted);
    EXPECT_STREQ(twice.GetDescription(), "Isoch has already been started.");
    // Refused before the camera is asked anything; the stream goes on.
    EXPECT_TRUE(model.Trace().empty());
    ExpectFrames(2);
    EXPECT_EQ(camera->StopCapture().GetType(), ErrorType::Ok);
    EXPECT_EQ(camera->StopCapture().GetType(), ErrorType::IsochNotStarted);
    // Stopped and started again: a new stream.
    ASSERT_EQ(camera->StartCapture(nullptr, nullptr).GetType(), ErrorType::Ok);
    ExpectFrames(1);
    EXPECT_EQ(camera->StopCapture().GetType(), ErrorType::Ok);
}

// --- What a stream leaves behind ---

class LeakTest : public CaptureTest {
protected:
    /// A small Format 7 stream, one cycle of which has already run: the
    /// image library starts its worker threads once per process, with the
    /// first image.
    void SetUp() override
    {
        Attach(Bus::Ieee1394a);
        SelectFormat7(64, 48, sim::kCodingMono8, 2048);
        ASSERT_EQ(camera->Engine().SetGrabTimeout(5000), ErrorType::Ok);
        Cycle(0);
        threads = Testing::BaselineThreadCount();
        descriptors = Testing::DescriptorCount();
    }

    void Cycle(int cycle)
    {
        const Error started = camera->StartCapture(nullptr, nullptr);
        ASSERT_EQ(started.GetType(), ErrorType::Ok) << "cycle " << cycle;
        Image image;
        ASSERT_EQ(camera->RetrieveBuffer(&image).GetType(), ErrorType::Ok) << "cycle " << cycle;
        ASSERT_EQ(camera->StopCapture().GetType(), ErrorType::Ok) << "cycle " << cycle;
    }

    int threads = 0;
    int descriptors = 0;
};

TEST_F(LeakTest, HundredStartStopCyclesLeaveNothingBehind)
{
    for (int cycle = 1; cycle <= 100; ++cycle) {
        Cycle(cycle);
        if (HasFatalFailure()) {
            return;
        }
    }
    EXPECT_EQ(Testing::ThreadCount(), threads);
    EXPECT_EQ(Testing::DescriptorCount(), descriptors);
    EXPECT_EQ(sim->QueuedBufferCount(), 0u);
    EXPECT_FALSE(sim->IsStreaming());
}

TEST_F(LeakTest, CameraUnpluggedMidStreamLeavesNothingBehind)
{
    ASSERT_EQ(camera->StartCapture(nullptr, nullptr).GetType(), ErrorType::Ok);
    Image kept;
    ASSERT_EQ(camera->RetrieveBuffer(&kept).GetType(), ErrorType::Ok);

    // The camera goes; its bus layer closes the device, which ends the
    // stream through the stop callback, as the bus master does on removal.
    model.Unplug();
    ASSERT_EQ(sim->Close(), kHalSuccess);
    EXPECT_FALSE(camera->IsStreaming());
    Image image;
    EXPECT_NE(camera->RetrieveBuffer(&image).GetType(), ErrorType::Ok);
    EXPECT_EQ(camera->StopCapture().GetType(), ErrorType::IsochNotStarted);
    EXPECT_EQ(Testing::ThreadCount(), threads);
    EXPECT_EQ(Testing::DescriptorCount(), descriptors);
    EXPECT_EQ(sim->QueuedBufferCount(), 0u);
    // An image kept past the stream still holds its pixels and gives nothing back.
    EXPECT_EQ(kept.GetCols(), 64u);
    EXPECT_EQ(kept.ReleaseBuffer().GetType(), ErrorType::Ok);
}

}  // namespace
}  // namespace capture_test
