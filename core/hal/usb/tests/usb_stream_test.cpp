// USB3 Vision streaming against the simulated USB3 Vision camera, with the
// test's own libusb event thread: the order of the transfers, the images
// and what the leader and trailer say of them, incomplete images, the
// give-back while a trailer is in flight, a timed-out trailer, and stops.
#include "core/hal/usb/usb_stream.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "core/hal/usb/tests/u3v_fixture.h"
#include "core/hal/usb/u3v.h"
#include "tests/sim/frame_source.h"

namespace u3v_test {
namespace {

/// Buffers as the stream engine makes them.
struct Buffers {
    Buffers(size_t count, size_t bytes) : records(new HALBuffer[count])
    {
        array.count = count;
        array.buffers = records.get();
        for (size_t i = 0; i < count; ++i) {
            memory.emplace_back(bytes, 0);
            records[i].data = memory.back().data();
            records[i].size = bytes;
            records[i].imageSize = bytes;
        }
    }
    size_t IndexOf(const HALBuffer* buffer) const { return buffer - records.get(); }

    std::unique_ptr<HALBuffer[]> records;
    std::vector<std::vector<uint8_t>> memory;
    HALBufferArray array;
};

struct Delivery {
    size_t buffer;
    HALError status;
    uint32_t receivedSize;
    uint32_t frameCounter;
    bool matchesFrame;
    U3VImageInfo info;
};

/// The stream engine's side: records every delivery and, when asked, gives
/// the buffer straight back from the callback.
struct Sink {
    Buffers* buffers = nullptr;
    HALUsbDevice camera = nullptr;
    sim::FrameFormat format;
    bool giveBack = true;
    bool bulk = false;  // plain bulk: its own give-back
    std::mutex mutex;   // guards deliveries
    std::vector<Delivery> deliveries;

    static void Callback(HALBuffer* buffer, void* data, HALError status)
    {
        auto* sink = static_cast<Sink*>(data);
        Delivery d{sink->buffers->IndexOf(buffer), status, buffer->receivedSize, 0, false, {}};
        if (!sink->bulk) {
            if (const U3VImageInfo* info = U3VBufferImageInfo(buffer); info != nullptr) {
                d.info = *info;
            }
        }
        if (buffer->receivedSize >= 4) {
            std::vector<uint8_t> got(buffer->data, buffer->data + buffer->receivedSize);
            d.frameCounter = sim::FrameCounterOf(got);
            std::vector<uint8_t> expected;
            sim::FillFrame(sink->format, d.frameCounter, &expected);
            d.matchesFrame = got == expected;
        }
        {
            std::lock_guard<std::mutex> lock(sink->mutex);
            sink->deliveries.push_back(d);
        }
        if (sink->giveBack) {
            sink->bulk ? HAL_UsbBulkQueueBuffer(sink->camera, buffer)
                       : U3VQueueBuffer(sink->camera, buffer);
        }
    }

    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return deliveries.size();
    }
    std::vector<Delivery> Take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return deliveries;
    }
};

/// A 64 x 32 Mono8 camera streaming into buffers the fixture keeps, with
/// either kind of stream; the stream is stopped before the buffers go.
class StreamTest : public U3VTest {
protected:
    using StartFunction = HALError (*)(HALUsbDevice, HALBufferArray*, HALBufferCallback, void*);
    using StopFunction = HALError (*)(HALUsbDevice);

    StreamTest(StartFunction start, StopFunction stop) : start_(start), stop_(stop) {}

    /// After the camera is plugged in.
    void StartCamera()
    {
        format.width = 64;
        format.height = 32;
        model->SetFrameFormat(format);
        StartEvents();
    }

    void TearDown() override
    {
        if (handle != nullptr) {
            stop_(handle.get());
        }
        U3VTest::TearDown();
    }

    HALError Start(Buffers& buffers, bool giveBack = true)
    {
        sink.buffers = &buffers;
        sink.camera = handle.get();
        sink.format = format;
        sink.giveBack = giveBack;
        return start_(handle.get(), &buffers.array, Sink::Callback, &sink);
    }

    size_t FrameBytes() const { return sim::FrameBytes(format); }

    /// Buffers that outlive the test body, so that the stop in TearDown
    /// still finds them.
    Buffers& NewBuffers(size_t count, size_t bytes)
    {
        owned.push_back(std::make_unique<Buffers>(count, bytes));
        return *owned.back();
    }

    sim::FrameFormat format;
    Sink sink;
    std::vector<std::unique_ptr<Buffers>> owned;

private:
    StartFunction start_;
    StopFunction stop_;
};

class U3VStream : public StreamTest {
protected:
    U3VStream() : StreamTest(U3VIsoStart, U3VIsoStop) {}

    void SetUp() override
    {
        U3VTest::SetUp();
        StartCamera();
    }
};

TEST_F(U3VStream, StartQueuesLeaderPayloadTrailerPerBufferInArrayOrder)
{
    device->HoldTrailers(true);  // so that nothing goes out twice before it is looked at
    Buffers& buffers = NewBuffers(2, FrameBytes());
    ASSERT_EQ(Start(buffers), kHalSuccess);
    // The camera was told to send each payload as one final transfer of the buffer size.
    EXPECT_EQ(device->Bootstrap32(sim::SimU3VDevice::kSirmFinalTransfer1), FrameBytes());
    EXPECT_TRUE(device->StreamEnabled());
    // Leader and payload of the first image, then the trailer transfer must
    // come before the second image's leader: release the trailers one at a time.
    ASSERT_TRUE(WaitFor([&] { return device->StreamOffers().size() == 2; }));
    device->HoldTrailers(false);
    ASSERT_TRUE(WaitFor([&] { return device->StreamOffers().size() >= 6; }));
    U3VIsoStop(handle.get());
    const auto offers = device->StreamOffers();
    const uint8_t* payload[] = {buffers.records[0].data, buffers.records[1].data};
    for (size_t image = 0; image < 2; ++image) {
        SCOPED_TRACE(image);
        EXPECT_EQ(offers[3 * image].length, kU3VLeaderTrailerBytes);
        EXPECT_EQ(offers[3 * image + 1].data, payload[image]);
        EXPECT_EQ(offers[3 * image + 1].length, FrameBytes());
        EXPECT_EQ(offers[3 * image + 2].length, kU3VLeaderTrailerBytes);
        EXPECT_NE(offers[3 * image + 2].data, offers[3 * image].data);
    }
    EXPECT_NE(offers[3].data, offers[0].data);  // each buffer has its own leader
}

TEST_F(U3VStream, ImagesArriveWholeWithWhatTheLeaderAndTrailerSay)
{
    Buffers& buffers = NewBuffers(3, FrameBytes());
    ASSERT_EQ(Start(buffers), kHalSuccess);
    ASSERT_TRUE(WaitFor([&] { return sink.Count() >= 8; }));
    ASSERT_EQ(U3VIsoStop(handle.get()), kHalSuccess);
    const auto deliveries = sink.Take();
    uint32_t expectedCounter = 1;
    for (const Delivery& d : deliveries) {
        SCOPED_TRACE(d.frameCounter);
        EXPECT_EQ(d.status, kHalSuccess);
        EXPECT_EQ(d.buffer, (expectedCounter - 1) % 3);  // the buffers take turns
        EXPECT_EQ(d.frameCounter, expectedCounter++);
        EXPECT_TRUE(d.matchesFrame);
        EXPECT_EQ(d.receivedSize, FrameBytes());
        EXPECT_EQ(d.info.width, 64u);
        EXPECT_EQ(d.info.height, 32u);
        EXPECT_EQ(d.info.payloadType, kU3VPayloadImage);
        EXPECT_EQ(d.info.validPayloadSize, FrameBytes());
    }
    EXPECT_EQ(sim::FakeUsbBus::Instance().PendingTransfers(), 0);
    EXPECT_EQ(sim::FakeUsbBus::Instance().TransfersFreedWhilePending(), 0);
    EXPECT_EQ(buffers.records[0].layerState, nullptr);
}

TEST_F(U3VStream, ImageLargerThanTheBufferIsDeliveredIncompleteWithNothingOfTheLastImage)
{
    Buffers& buffers = NewBuffers(1, FrameBytes());
    ASSERT_EQ(Start(buffers), kHalSuccess);
    ASSERT_TRUE(WaitFor([&] { return sink.Count() >= 1; }));
    // The camera's images grow past the buffer: the payload overflows.
    sim::FrameFormat larger = format;
    larger.height *= 2;
    model->SetFrameFormat(larger);
    ASSERT_TRUE(WaitFor([&] {
        const auto deliveries = sink.Take();
        return deliveries.back().status != kHalSuccess;
    }));
    U3VIsoStop(handle.get());
    const Delivery last = sink.Take().back();
    EXPECT_EQ(last.status, kHalIncompleteImage);
    EXPECT_EQ(last.receivedSize, 0u);  // not the size of the image before
}

TEST_F(U3VStream, GiveBackWhileTheTrailerIsInFlightIsBusy)
{
    device->HoldTrailers(true);
    Buffers& buffers = NewBuffers(2, FrameBytes());
    ASSERT_EQ(Start(buffers, false), kHalSuccess);
    ASSERT_TRUE(WaitFor([&] { return device->StreamOffers().size() == 2; }));
    EXPECT_EQ(U3VQueueBuffer(handle.get(), &buffers.records[0]), kHalBusy);
    device->HoldTrailers(false);
    ASSERT_TRUE(WaitFor([&] { return sink.Count() == 2; }));
    EXPECT_EQ(U3VQueueBuffer(handle.get(), &buffers.records[0]), kHalSuccess);
    ASSERT_TRUE(WaitFor([&] { return sink.Count() == 3; }));
    EXPECT_EQ(sink.Take()[2].frameCounter, 3u);
}

TEST_F(U3VStream, TrailerThatFailsSendsTheBufferOutAgainWithoutACallback)
{
    for (auto kind : {sim::FakeUsbStreamResult::kTimedOut, sim::FakeUsbStreamResult::kStall,
                      sim::FakeUsbStreamResult::kError}) {
        SCOPED_TRACE(kind);
        sink.Take();
        {
            std::lock_guard<std::mutex> lock(sink.mutex);
            sink.deliveries.clear();
        }
        device->FailNextTrailer(kind);
        Buffers& buffers = NewBuffers(2, FrameBytes());
        ASSERT_EQ(Start(buffers, false), kHalSuccess);
        // The first image is lost with its trailer; the second lands in
        // buffer 1, and buffer 0, sent out again by the layer alone, takes
        // the third.
        ASSERT_TRUE(WaitFor([&] { return sink.Count() == 2; }));
        const auto deliveries = sink.Take();
        EXPECT_EQ(deliveries[0].buffer, 1u);
        EXPECT_EQ(deliveries[1].buffer, 0u);
        EXPECT_EQ(deliveries[1].status, kHalSuccess);
        EXPECT_TRUE(deliveries[1].matchesFrame);
        ASSERT_EQ(U3VIsoStop(handle.get()), kHalSuccess);
    }
}

TEST_F(U3VStream, StopWithEveryTrailerInFlightIsCleanAndDeliversNothing)
{
    device->HoldTrailers(true);
    Buffers& buffers = NewBuffers(3, FrameBytes());
    ASSERT_EQ(Start(buffers), kHalSuccess);
    ASSERT_TRUE(WaitFor([&] { return device->StreamOffers().size() == 2; }));
    // Released as soon as the stop has begun: a trailer that completes now
    // belongs to an image that is not delivered.
    std::thread release([&] {
        WaitFor([&] {
            Quilvex2::RecursiveLockGuard lock(handle->stateMutex);
            return handle->stopRequested;
        });
        device->HoldTrailers(false);
    });
    EXPECT_EQ(U3VIsoStop(handle.get()), kHalSuccess);
    release.join();
    EXPECT_EQ(sink.Count(), 0u);
    EXPECT_EQ(sim::FakeUsbBus::Instance().PendingTransfers(), 0);
    EXPECT_EQ(sim::FakeUsbBus::Instance().TransfersFreedWhilePending(), 0);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(buffers.records[i].layerState, nullptr);
    }
    // Nothing goes out after the stop, not even a give-back.
    EXPECT_EQ(U3VQueueBuffer(handle.get(), &buffers.records[0]), kHalFailure);
    EXPECT_TRUE(sim::FakeUsbBus::Instance().ClaimedInterfaces(kBus, kAddress).empty());
}

TEST_F(U3VStream, StartsAgainAfterAStop)
{
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Buffers& buffers = NewBuffers(2, FrameBytes());
        const size_t before = sink.Count();
        ASSERT_EQ(Start(buffers), kHalSuccess);
        ASSERT_TRUE(WaitFor([&] { return sink.Count() >= before + 3; }));
        ASSERT_EQ(U3VIsoStop(handle.get()), kHalSuccess);
    }
    EXPECT_EQ(sim::FakeUsbBus::Instance().TransfersFreedWhilePending(), 0);
}

TEST_F(U3VStream, FailedStartLeavesNothingBehind)
{
    const struct {
        const char* name;
        int plainBefore;  // commands answered before the refused one
    } cases[] = {
        // Reading the SBRM and SIRM, then the stream-disable write.
        {"disable refused, before the states", 2},
        // Then four SIRM writes and the register at 0x4028; the enable is refused.
        {"enable refused, after the states", 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        handle->sbrmAddress = handle->sirmAddress = 0;
        for (int i = 0; i < c.plainBefore; ++i) {
            device->ScriptAck(sim::U3VAckScript::kPlain);
        }
        device->ScriptAck(sim::U3VAckScript::kErrorStatus);
        Buffers& buffers = NewBuffers(2, FrameBytes());
        EXPECT_EQ(Start(buffers), kHalIoFailure);
        EXPECT_EQ(buffers.records[0].layerState, nullptr);
        EXPECT_EQ(buffers.records[1].layerState, nullptr);
        EXPECT_TRUE(sim::FakeUsbBus::Instance().ClaimedInterfaces(kBus, kAddress).empty());
        EXPECT_EQ(sim::FakeUsbBus::Instance().PendingTransfers(), 0);
        {
            Quilvex2::RecursiveLockGuard lock(handle->stateMutex);
            EXPECT_FALSE(handle->streaming);
        }
        // The camera is as good as before.
        ASSERT_EQ(Start(buffers), kHalSuccess);
        ASSERT_TRUE(WaitFor([&] { return sink.Count() >= 1; }));
        ASSERT_EQ(U3VIsoStop(handle.get()), kHalSuccess);
    }
}

TEST_F(U3VStream, StopOfAStreamNeverStartedAnswersZero)
{
    EXPECT_EQ(U3VIsoStop(handle.get()), kHalSuccess);
    EXPECT_EQ(U3VIsoStop(nullptr), kHalInvalidArgument);
}

// --- Plain bulk streaming (a camera driven by vendor requests) ---

class BulkStream : public StreamTest {
protected:
    BulkStream() : StreamTest(HAL_UsbBulkStreamStart, HAL_UsbBulkStreamStop) {}

    void SetUp() override
    {
        PlugVendorCamera();
        sink.bulk = true;
        model->Poke(kIsoEnable, 0x80000000);  // the camera sends while ISO_EN is set
        StartCamera();
    }

    static constexpr uint64_t kIsoEnable = sim::kDefaultCommandBase + 0x614;
};

TEST_F(BulkStream, OneTransferPerImageIntoTheBuffersInTurn)
{
    Buffers& buffers = NewBuffers(3, FrameBytes());
    ASSERT_EQ(Start(buffers), kHalSuccess);
    ASSERT_TRUE(WaitFor([&] { return sink.Count() >= 7; }));
    ASSERT_EQ(HAL_UsbBulkStreamStop(handle.get()), kHalSuccess);
    uint32_t counter = 1;
    for (const Delivery& d : sink.Take()) {
        SCOPED_TRACE(counter);
        EXPECT_EQ(d.status, kHalSuccess);
        EXPECT_EQ(d.buffer, (counter - 1) % 3);
        EXPECT_EQ(d.frameCounter, counter++);
        EXPECT_TRUE(d.matchesFrame);
        EXPECT_EQ(d.receivedSize, FrameBytes());
    }
    EXPECT_EQ(sim::FakeUsbBus::Instance().PendingTransfers(), 0);
    EXPECT_EQ(HAL_UsbBulkQueueBuffer(handle.get(), &buffers.records[0]), kHalFailure);
}

TEST_F(BulkStream, ImageShorterThanExpectedIsIncomplete)
{
    Buffers& buffers = NewBuffers(2, FrameBytes() + 64);
    for (size_t i = 0; i < 2; ++i) {
        buffers.records[i].imageSize = FrameBytes() + 64;
    }
    ASSERT_EQ(Start(buffers), kHalSuccess);
    ASSERT_TRUE(WaitFor([&] { return sink.Count() >= 2; }));
    HAL_UsbBulkStreamStop(handle.get());
    for (const Delivery& d : sink.Take()) {
        EXPECT_EQ(d.status, kHalIncompleteImage);
        EXPECT_EQ(d.receivedSize, FrameBytes());
    }
}

TEST_F(BulkStream, StopOnAGoneCameraLeavesHeldTransfersToLibusb)
{
    model->Poke(kIsoEnable, 0);  // nothing comes: every transfer stays with libusb
    Buffers& buffers = NewBuffers(2, FrameBytes());
    ASSERT_EQ(Start(buffers), kHalSuccess);
    StopEvents();  // and nothing completes
    HAL_UsbMarkGone(&entry);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(HAL_UsbBulkStreamStop(handle.get()), kHalSuccess);
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));
    EXPECT_EQ(buffers.records[0].layerState, nullptr);
    EXPECT_EQ(sim::FakeUsbBus::Instance().TransfersFreedWhilePending(), 0);
    // When libusb gives them back at last, they are freed without a delivery.
    StartEvents();
    EXPECT_TRUE(WaitFor([] { return sim::FakeUsbBus::Instance().PendingTransfers() == 0; }));
    EXPECT_EQ(sim::FakeUsbBus::Instance().TransfersFreedWhilePending(), 0);
    EXPECT_EQ(sink.Count(), 0u);
}

}  // namespace
}  // namespace u3v_test
