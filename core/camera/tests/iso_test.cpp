// The stream engine over the in-process simulated interface: grab modes,
// time-outs, zero copy and buffer ownership, counters, user buffers, start
// failures and stops.
#include <atomic>
#include <climits>
#include <cstring>
#include <future>

#include <boost/make_shared.hpp>

#include "core/camera/tests/iso_fixture.h"

namespace iso_test {
namespace {

// No grab mode is set here, so the test relies on the one the fixture leaves in force. With
// nothing retrieved, block 2 replaces block 1 and block 3 replaces block 2. That makes two drops,
// and one buffer stays out of the driver's queue, held by the waiting image.
TEST_F(IsoTest, NewestModeKeepsOnlyTheNewestAndGivesTheOthersBack)
{
    StartScripted();
    Complete(3);
    // The two older buffers went straight back to the driver.
    EXPECT_EQ(hw->QueuedBufferCount(), kBuffers - 1);
    EXPECT_EQ(iso->GetDroppedCount(), 2u);

    // A zero time-out makes the second retrieval below report at once that nothing is left,
    // instead of waiting for a frame the script does not deliver.
    iso->SetGrabTimeout(0);
    Image image;
    ASSERT_EQ(iso->RetrieveBuffer(&image), ErrorType::Ok);
    EXPECT_EQ(image.GetBlockId(), 3u);
    EXPECT_EQ(CounterOf(image), 3u);
    EXPECT_EQ(iso->RetrieveBuffer(&image), ErrorType::Timeout);
}

// Counterpart of the newest-image test: the same three completions, but all of them wait in the
// engine, so three buffers are out of the driver's queue and the drop counter stays at zero.
TEST_F(IsoTest, KeepAllModeKeepsOrderAndLosesNothing)
{
    ASSERT_EQ(iso->SetGrabMode(GRABMODE_KEEP_ALL), ErrorType::Ok);
    StartScripted();
    Complete(3);
    // Three separate images, because retrieving into one that already holds a buffer gives that
    // buffer back and would upset the queue count checked after the loop.
    std::vector<Image> images(3);
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(iso->RetrieveBuffer(&images[i]), ErrorType::Ok);
        EXPECT_EQ(images[i].GetBlockId(), i + 1);
        EXPECT_EQ(CounterOf(images[i]), i + 1);
    }
    EXPECT_EQ(iso->GetDroppedCount(), 0u);
    EXPECT_EQ(hw->QueuedBufferCount(), kBuffers - 3);
    // Destroying the images releases their buffers. Another thread queues them again, so the count
    // is polled rather than read once.
    images.clear();
    EXPECT_TRUE(Eventually([&] { return hw->QueuedBufferCount() == kBuffers; }));
}

// Covers zero, finite and unlimited time-outs for both ways of waiting. RetrieveBuffer and
// WaitForBufferEvent must obey the same setting, and a change must take effect while the stream is
// running.
TEST_F(IsoTest, GrabTimeouts)
{
    StartScripted();
    using Clock = std::chrono::steady_clock;
    Image image;

    iso->SetGrabTimeout(0);
    auto begin = Clock::now();
    EXPECT_EQ(iso->RetrieveBuffer(&image), ErrorType::Timeout);
    EXPECT_EQ(iso->WaitForBufferEvent(&image, 0), ErrorType::Timeout);
    // One limit for both calls together: neither may sleep when the time-out is zero.
    EXPECT_LT(Clock::now() - begin, 50ms);

    iso->SetGrabTimeout(60);
    begin = Clock::now();
    EXPECT_EQ(iso->RetrieveBuffer(&image), ErrorType::Timeout);
    // Checked from below only, since a busy machine can lengthen a wait but must not shorten it.
    EXPECT_GE(Clock::now() - begin, 60ms);
    begin = Clock::now();
    EXPECT_EQ(iso->WaitForBufferEvent(&image, 0), ErrorType::Timeout);
    EXPECT_GE(Clock::now() - begin, 60ms);

    // Without limit: a completion ends the wait.
    iso->SetGrabTimeout(GRAB_TIMEOUT_NO_LIMIT);
    // The lambda writes to image by reference, so this thread must leave image alone until
    // waiter.get() has returned.
    auto waiter = std::async(std::launch::async, [&] { return iso->RetrieveBuffer(&image); });
    // Still blocked after 50 ms, so the success that follows comes from the completion and not
    // from an early return.
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
    Complete(1);
    EXPECT_EQ(waiter.get(), ErrorType::Ok);
    EXPECT_EQ(image.GetBlockId(), 1u);
}

// A stop must wake threads that would otherwise wait for ever. Both waits end with the same error
// type but different texts, so the descriptions are compared as well.
TEST_F(IsoTest, StopEndsWaitsWithoutLimit)
{
    StartScripted();
    iso->SetGrabTimeout(GRAB_TIMEOUT_NO_LIMIT);
    Image retrieved;
    Image event;
    auto retriever =
        std::async(std::launch::async, [&] { return iso->RetrieveBuffer(&retrieved); });
    auto eventWaiter =
        std::async(std::launch::async, [&] { return iso->WaitForBufferEvent(&event, 0); });
    EXPECT_EQ(retriever.wait_for(50ms), std::future_status::timeout);
    ASSERT_EQ(iso->StopIsochronous(), ErrorType::Ok);
    // The results are stored because a future gives up its value once, while both the type and the
    // text are needed.
    const Error retrieveResult = retriever.get();
    const Error eventResult = eventWaiter.get();
    EXPECT_EQ(retrieveResult, ErrorType::IsochNotStarted);
    EXPECT_STREQ(retrieveResult.GetDescription(), "Isochronous image transfer is not started.");
    EXPECT_EQ(eventResult, ErrorType::IsochNotStarted);
    EXPECT_STREQ(eventResult.GetDescription(), "Isoch not started.");
}

// Follows one buffer through retrieval, copying and release. Images share it by reference count,
// and the driver gets it back when the last holder lets go, through the job thread.
TEST_F(IsoTest, ImageSharesTheDriverBufferUntilItsLastRelease)
{
    // Application memory makes the buffer addresses known.
    std::vector<unsigned char> memory(kBuffers * 128);
    ASSERT_EQ(iso->SetUserBuffers(memory.data(), 128, kBuffers), ErrorType::Ok);
    iso->SetGrabTimeout(0);
    StartScripted();
    Complete(1);
    Image image;
    ASSERT_EQ(iso->RetrieveBuffer(&image), ErrorType::Ok);
    // The first completion fills buffer 0, so the image must point at the very start of the
    // application's memory.
    EXPECT_EQ(image.GetData(), memory.data());  // no copy
    EXPECT_EQ(CounterOf(image), 1u);

    const uint64_t calls = hw->QueueBufferCalls();
    Image copy(image);
    ASSERT_EQ(image.ReleaseBuffer(), ErrorType::Ok);
    // Buffers go back on another thread, so an immediate check could pass while a wrong requeue
    // was still on its way. The pause gives it time to show up.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(hw->QueueBufferCalls(), calls);  // the copy still holds it
    ASSERT_EQ(copy.ReleaseBuffer(), ErrorType::Ok);
    ASSERT_TRUE(Eventually([&] { return hw->QueueBufferCalls() == calls + 1; }));
    EXPECT_EQ(hw->QueuedBufferCount(), kBuffers);
    // Given back by the job thread, not by the thread that released it.
    EXPECT_NE(hw->LastQueueBufferThread(), std::this_thread::get_id());

    // Retrieving into an image that holds a buffer gives that one back.
    ASSERT_EQ(iso->SetGrabMode(GRABMODE_KEEP_ALL), ErrorType::Ok);
    // Blocks 2 and 3 both wait, as the mode was changed while streaming. The first retrieval finds
    // image empty and gives nothing back; the second replaces block 2 with block 3, which accounts
    // for exactly one more queue call.
    Complete(2);
    ASSERT_EQ(iso->RetrieveBuffer(&image), ErrorType::Ok);
    const uint64_t holding = hw->QueueBufferCalls();
    ASSERT_EQ(iso->RetrieveBuffer(&image), ErrorType::Ok);
    EXPECT_EQ(image.GetBlockId(), 3u);
    EXPECT_TRUE(Eventually([&] { return hw->QueueBufferCalls() == holding + 1; }));
}

// An image may outlive the run that filled it. Its buffer belongs to the old run's array, so
// releasing it must not queue anything into the run that has since begun.
TEST_F(IsoTest, ImagesKeptPastAStopGiveNothingToTheNextRun)
{
    iso->SetGrabTimeout(0);
    StartScripted();
    Complete(1);
    Image kept;
    ASSERT_EQ(iso->RetrieveBuffer(&kept), ErrorType::Ok);
    ASSERT_EQ(iso->StopIsochronous(), ErrorType::Ok);

    StartScripted();
    // Sampled after the restart, so that whatever the start itself queues stays out of the
    // comparison.
    const uint64_t calls = hw->QueueBufferCalls();
    ASSERT_EQ(kept.ReleaseBuffer(), ErrorType::Ok);  // frees the old array (leak check)
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(hw->QueueBufferCalls(), calls);
    EXPECT_EQ(hw->QueuedBufferCount(), kBuffers);
}

TEST_F(IsoTest, EngineDestroyedWhileStreamingLeavesNothingBehind)
{
    // Once with the register access still held, once after it was released:
    // either way the layer stops completing into the engine.
    for (const bool released : {false, true}) {
        // Needed in each pass, because the pass before ended with iso reset.
        Connect();
        iso->SetGrabTimeout(0);
        StartScripted();
        Complete(2);
        Image kept;
        ASSERT_EQ(iso->RetrieveBuffer(&kept), ErrorType::Ok);
        if (released) {
            iso->ReleaseIO();
        }
        iso.reset();
        EXPECT_EQ(hw->QueuedBufferCount(), 0u);          // the layer's stream has ended
        ASSERT_EQ(kept.ReleaseBuffer(), ErrorType::Ok);  // finds no engine; frees the array
        // Completions offered after the engine is gone: were the stream still attached, they would
        // run into a destroyed object.
        hw->ScriptCompletions(std::vector<sim::ScriptedCompletion>(2));
    }
}

// Calls the requeue step directly with a status object that is not the one of the current run.
// Index 0 is valid for the array of one buffer, so the refusal is due to the run and not to the
// index.
TEST_F(IsoTest, RequeueOfAnEndedRunIsDropped)
{
    StartScripted();
    auto array = boost::make_shared<HALBufferArray>();
    HALBuffer buffer;
    array->buffers = &buffer;
    array->count = 1;
    const auto staleRun = boost::make_shared<Iso::StreamStatus>(true);
    const uint64_t calls = hw->QueueBufferCalls();
    const Error result = iso->RequeueBuffer(0, array, staleRun);
    EXPECT_EQ(result, ErrorType::InvalidParameter);
    EXPECT_STREQ(result.GetDescription(), "Grab not started.");
    EXPECT_EQ(hw->QueueBufferCalls(), calls);
}

// A buffer lent through WaitForBufferEvent belongs to the caller alone. It must leave the set of
// images waiting for retrieval, and newest-image mode must not recycle it while it is lent.
TEST_F(IsoTest, BufferLentByEventWaitHasOneOwner)
{
    iso->SetGrabTimeout(0);
    StartScripted();
    Complete(1);
    Image lent;
    ASSERT_EQ(iso->WaitForBufferEvent(&lent, 0), ErrorType::Ok);
    EXPECT_EQ(CounterOf(lent), 1u);
    // Neither a retrieval nor the newest-image mode may hand it on.
    Image other;
    EXPECT_EQ(iso->RetrieveBuffer(&other), ErrorType::Timeout);
    // Twice as many frames as there are buffers, so the circulating ones are filled repeatedly.
    // The counter is read from the lent buffer itself, and a value still at 1 proves that it was
    // not overwritten.
    Complete(2 * kBuffers);  // would refill the buffer had it gone back
    EXPECT_EQ(CounterOf(lent), 1u);
    ASSERT_EQ(iso->RetrieveBuffer(&other), ErrorType::Ok);
    // One completion came before the batch, so the newest block id is 1 + 2 * kBuffers.
    EXPECT_EQ(other.GetBlockId(), 1u + 2 * kBuffers);
    EXPECT_EQ(iso->WaitForBufferEvent(&lent, 1), ErrorType::InvalidParameter);
}

// When block 2 arrives, block 1's buffer should go back to the driver, but the layer refuses it.
// The new image must still be delivered, and the failed return is not counted as a drop.
TEST_F(IsoTest, FailedRequeueInNewestModeKeepsTheNewImage)
{
    iso->SetGrabTimeout(0);
    StartScripted();
    Complete(1);
    // Armed before the second completion, since the requeue that has to fail happens while that
    // frame is being handled.
    hw->FailStreamCall(sim::StreamCall::QueueBuffer, kHalIoFailure);
    Complete(1);
    Image image;
    ASSERT_EQ(iso->RetrieveBuffer(&image), ErrorType::Ok);
    EXPECT_EQ(image.GetBlockId(), 2u);
    EXPECT_EQ(iso->GetDroppedCount(), 0u);
    // The refused buffer is out of circulation; the stream goes on without it.
    Complete(2);
    // Block 2 was already retrieved, so block 3 waits alone until block 4 replaces it: one drop.
    EXPECT_EQ(iso->GetDroppedCount(), 1u);
    ASSERT_EQ(iso->RetrieveBuffer(&image), ErrorType::Ok);
    EXPECT_EQ(image.GetBlockId(), 4u);
}

// An incomplete frame is reported as an error, yet the image is still filled in. Callers can
// inspect the partial data and hold a buffer despite the failure result.
TEST_F(IsoTest, IncompleteFrameIsReturnedAndCounted)
{
    iso->SetGrabTimeout(0);
    StartScripted();
    sim::ScriptedCompletion incomplete;
    incomplete.status = kHalIncompleteImage;
    Complete({incomplete});
    Image image;
    EXPECT_EQ(iso->RetrieveBuffer(&image), ErrorType::ImageConsistencyError);
    EXPECT_EQ(CounterOf(image), 1u);
    EXPECT_EQ(iso->GetCorruptCount(), 1u);
}

// Skipped frames are worked out from the block ids. For 5, 6, 9 the ids 7 and 8 are missing,
// giving 2; for 70000, 70001, 70005 three are missing.
TEST_F(IsoTest, SkippedImagesCountForwardGapsOfTheBlockId)
{
    struct Case {
        std::vector<uint32_t> ids;
        uint32_t skipped;
    };
    // In the late-frame row, 11 must be compared with 10, the highest id so far. Taking 9 as the
    // reference would report one frame skipped.
    const Case cases[] = {
        {{5, 6, 9}, 2},
        {{5, 0, 6}, 0},              // 0: the layer gave none
        {{65534, 65535, 1, 2}, 0},   // the 16-bit id wraps to 1
        {{65535, 3}, 2},             // 1 and 2 are missing
        {{7, 7, 8}, 0},              // a repeat
        {{10, 9, 11}, 0},            // a late frame
        {{70000, 70001, 70005}, 3},  // a wider counter
    };
    for (const Case& c : cases) {
        std::vector<sim::ScriptedCompletion> script;
        for (uint32_t id : c.ids) {
            script.push_back(WithBlockId(id));
        }
        StartScripted();
        Complete(script);
        // The same engine serves all rows and each expects its own count alone, so a start has to
        // reset the counter.
        EXPECT_EQ(iso->GetSkippedCount(), c.skipped) << "first id " << c.ids[0];
        ASSERT_EQ(iso->StopIsochronous(), ErrorType::Ok);
    }
}

// The buffer must be sized from stride times rows, 8 x 3 = 24, when the stated image size is
// smaller. Otherwise the last row would reach past the end of the buffer.
TEST_F(IsoTest, BufferHoldsEveryRowAtItsStride)
{
    // 5 pixels of 12 bits: 7.5 bytes of pixels, a stride of 8; the image size
    // the camera states (5 x 3 x 12 / 8 = 22) is two bytes short of 3 rows.
    ASSERT_EQ(iso->SetImageParameters(3, 5, 12, PixelFormat::Raw12, BayerTileFormat::None),
              ErrorType::Ok);
    iso->SetImageSize(22);
    // 22 is a whole number of 2-byte packets, so rounding up to full packets cannot supply the two
    // missing bytes by chance. A packet size of 8 would give 24 and hide the difference.
    iso->SetPacketSize(2);
    iso->SetGrabTimeout(0);
    StartScripted();
    uint32_t bufferSize = 0;
    ASSERT_EQ(iso->GetBufferSize(&bufferSize), ErrorType::Ok);
    EXPECT_GE(bufferSize, 24u);
    Complete(1);
    Image image;
    ASSERT_EQ(iso->RetrieveBuffer(&image), ErrorType::Ok);
    EXPECT_EQ(image.GetStride(), 8u);
    EXPECT_EQ(image.GetDataSize(), 24u);
    ASSERT_EQ(iso->StopIsochronous(), ErrorType::Ok);

    // Application buffers of the stated size are too small for that layout.
    Iso user;
    user.SetIO(hw, kCommandBase, kRegisterSpaceBase);
    std::vector<unsigned char> memory(22 * 2);
    ASSERT_EQ(user.SetImageParameters(3, 5, 12, PixelFormat::Raw12, BayerTileFormat::None),
              ErrorType::Ok);
    user.SetImageSize(22);
    user.SetPacketSize(2);
    // Accepted at this point, although too small: the size is held against the image layout when
    // the stream starts, so that is where the refusal appears.
    ASSERT_EQ(user.SetUserBuffers(memory.data(), 22, 2), ErrorType::Ok);
    EXPECT_EQ(user.StartIsochronous(nullptr, nullptr, {}), ErrorType::InvalidSettings);
}

// Embedded values sit in the first bytes of the image, one 4-byte word for each value switched on.
// They may be decoded only if embedding is on and the frame got far enough to contain them.
TEST_F(IsoTest, EmbeddedValuesAndTimeStampOnlyWhereTheFrameHasThem)
{
    // One frame: the register contents, how many bytes arrived (empty leaves the completion's size
    // unset), and whether the words must be decoded.
    struct Case {
        uint32_t frameInfo;
        std::optional<uint32_t> received;
        bool decoded;
    };
    const Case cases[] = {
        {0x80000009, std::nullopt, true},   // embedding on, time stamp and value 3
        {0x00000009, std::nullopt, false},  // embedding off: the bytes are pixels
        {0x80000009, 2u, false},            // the frame ended before the first word
    };
    iso->SetGrabTimeout(0);
    for (const Case& c : cases) {
        camera.Poke(camera.Command(kFrameInfo), c.frameInfo);
        StartScripted();
        sim::ScriptedCompletion completion;
        completion.receivedSize = c.received;
        Complete({completion});
        Image image;
        ASSERT_EQ(iso->RetrieveBuffer(&image), ErrorType::Ok);
        const unsigned char* d = image.GetData();
        // The words are big-endian. With values 0 and 3 switched on, value 3 follows directly in
        // bytes 4 to 7, because values that are off take no space.
        const uint32_t first = uint32_t{d[0]} << 24 | d[1] << 16 | d[2] << 8 | d[3];
        const uint32_t second = uint32_t{d[4]} << 24 | d[5] << 16 | d[6] << 8 | d[7];
        const ImageMetadata metadata = image.GetMetadata();
        const TimeStamp stamp = image.GetTimeStamp();
        SCOPED_TRACE(c.frameInfo);
        EXPECT_EQ(metadata.embeddedValues[0], c.decoded ? first : 0u);
        EXPECT_EQ(metadata.embeddedValues[3], c.decoded ? second : 0u);
        EXPECT_EQ(metadata.embeddedValues[1], 0u);
        // The first word packs 7 bits of seconds, 13 bits of cycle count and 12 bits of offset.
        // For example, 0x0200100A means second 1, cycle 1, offset 10.
        EXPECT_EQ(stamp.cycleSeconds, c.decoded ? first >> 25 : 0u);
        EXPECT_EQ(stamp.cycleCount, c.decoded ? (first >> 12) & 0x1FFF : 0u);
        EXPECT_EQ(stamp.cycleOffset, c.decoded ? first & 0xFFF : 0u);
        EXPECT_GT(stamp.seconds, 0);  // the layer's arrival time
        ASSERT_EQ(iso->StopIsochronous(), ErrorType::Ok);
    }
}

// Checks which application buffers are taken, that a refusal changes nothing, that a running
// stream blocks the change, and that the application's buffer count wins over SetNumBuffers.
TEST_F(IsoTest, UserBuffersAreAcceptedAndRefused)
{
    std::vector<unsigned char> memory(kBuffers * 128);
    // An address whose 1000-byte buffer would wrap past the top of the address space. The test
    // itself does not read or write through it.
    auto* nearTheTop = reinterpret_cast<unsigned char*>(UINTPTR_MAX - 100);
    struct Case {
        unsigned char* memory;
        int size;
        int count;
    };
    const Case refused[] = {
        {nullptr, 128, 4},       {memory.data(), 0, 4},    {memory.data(), -128, 4},
        {memory.data(), 128, 0}, {memory.data(), 128, -1}, {nearTheTop, 1000, 1},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(iso->SetUserBuffers(c.memory, c.size, c.count), ErrorType::InvalidParameter)
            << c.size << " x " << c.count;
    }
    // Refused settings leave the engine's own buffers in place.
    StartScripted();
    EXPECT_EQ(iso->SetUserBuffers(memory.data(), 128, kBuffers), ErrorType::IsochAlreadyStarted);
    ASSERT_EQ(iso->StopIsochronous(), ErrorType::Ok);

    ASSERT_EQ(iso->SetUserBuffers(memory.data(), 128, kBuffers), ErrorType::Ok);
    // Has no effect on the count while application buffers are set: the engine goes on reporting
    // kBuffers, not 20.
    iso->SetNumBuffers(20);
    uint32_t count = 0;
    iso->GetNumBuffers(&count);
    EXPECT_EQ(count, kBuffers);
    iso->SetGrabTimeout(0);
    StartScripted();
    Complete(kBuffers);
    Image image;
    ASSERT_EQ(iso->RetrieveBuffer(&image), ErrorType::Ok);
    // One completion per buffer fills them in order, so the newest image lies in the last one, 128
    // bytes apart from its neighbour.
    EXPECT_EQ(image.GetData(), memory.data() + (kBuffers - 1) * 128);
}

// Makes the two layer calls of a start fail in turn. Whichever step fails, the engine must undo
// the earlier ones, report itself stopped and be able to start again.
TEST_F(IsoTest, StartFailuresLeaveTheEngineStopped)
{
    struct Case {
        sim::StreamCall call;
        HALError status;
        ErrorType expected;
    };
    const Case cases[] = {
        {sim::StreamCall::InitializeIso, kHalBandwidthExceeded, ErrorType::IsochBandwidthExceeded},
        {sim::StreamCall::InitializeIso, kHalFailure, ErrorType::LowLevelFailure},
        {sim::StreamCall::StartIso, kHalOutOfMemory, ErrorType::MemoryAllocationFailed},
        {sim::StreamCall::StartIso, kHalFailure, ErrorType::LowLevelFailure},
    };
    for (const Case& c : cases) {
        // The failure hits a single call, which is why the start later in the same pass succeeds.
        hw->FailStreamCall(c.call, c.status);
        EXPECT_EQ(iso->StartIsochronous(nullptr, nullptr, iso), c.expected);
        EXPECT_FALSE(iso->IsStreaming());
        EXPECT_EQ(iso->StopIsochronous(), ErrorType::IsochNotStarted);
        // Nothing is left half started: the next start works.
        StartScripted();
        ASSERT_EQ(iso->StopIsochronous(), ErrorType::Ok);
    }
    // No layer failure is armed here: the engine itself rejects a packet size of zero.
    iso->SetPacketSize(0);
    const Error noPacket = iso->StartIsochronous(nullptr, nullptr, iso);
    EXPECT_EQ(noPacket, ErrorType::InvalidSettings);
    EXPECT_FALSE(iso->IsStreaming());
}

// Unlike the failures above, this one comes after the stream is running. The start returns an
// error but leaves the engine started, so the caller still has to stop it before trying again.
TEST_F(IsoTest, IsoEnableNotSetLeavesTheEngineStarted)
{
    // The camera ignores the switch-on.
    camera.OnWrite(camera.Command(kIsoEnable), [this](uint32_t value) {
        // Only switching on is undone; a write of zero, which switches transmission off, passes
        // untouched.
        if (value != 0) {
            camera.Poke(camera.Command(kIsoEnable), 0);
        }
    });
    hw->ScriptCompletions({});
    const Error result = iso->StartIsochronous(nullptr, nullptr, iso);
    EXPECT_EQ(result, ErrorType::IsochStartFailed);
    EXPECT_STREQ(result.GetDescription(), "Iso bit was not successfully set.");
    EXPECT_TRUE(iso->IsStreaming());
    EXPECT_EQ(iso->StartIsochronous(nullptr, nullptr, iso), ErrorType::IsochAlreadyStarted);
    EXPECT_EQ(iso->StopIsochronous(), ErrorType::Ok);
    EXPECT_EQ(iso->StopIsochronous(), ErrorType::IsochNotStarted);
}

// Closing the interface ends the run from below, without a call to StopIsochronous. A thread
// waiting without limit must be woken, and a later stop finds nothing left to end.
TEST_F(IsoTest, CloseOfTheInterfaceStopsTheStreamThroughTheStopCallback)
{
    StartScripted();
    iso->SetGrabTimeout(GRAB_TIMEOUT_NO_LIMIT);
    Image image;
    auto waiter = std::async(std::launch::async, [&] { return iso->RetrieveBuffer(&image); });
    EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);
    ASSERT_EQ(hw->Close(), kHalSuccess);
    EXPECT_EQ(waiter.get(), ErrorType::IsochNotStarted);
    EXPECT_FALSE(iso->IsStreaming());
    EXPECT_EQ(iso->StopIsochronous(), ErrorType::IsochNotStarted);
}

// Two threads stop the same run together. One of them must end it and get Ok, while the other must
// get an error and not tear the run down a second time.
TEST_F(IsoTest, RacingStopsEndTheStreamOnce)
{
    for (int cycle = 0; cycle < 50; ++cycle) {
        StartScripted();
        Complete(1);
        // A gate that holds both threads until each has been launched, so that their calls fall
        // close together. Repeating the cycle 50 times gives the race more chances to happen.
        std::promise<void> go;
        std::shared_future<void> ready = go.get_future().share();
        auto stop = [&] {
            ready.wait();
            return iso->StopIsochronous();
        };
        auto first = std::async(std::launch::async, stop);
        auto second = std::async(std::launch::async, stop);
        go.set_value();
        const Error a = first.get();
        const Error b = second.get();
        // The comparisons count as 0 or 1, so the sum is the number of stops that succeeded.
        EXPECT_EQ((a == ErrorType::Ok) + (b == ErrorType::Ok), 1);
        EXPECT_FALSE(iso->IsStreaming());
    }
}

// A long run with far more frames than buffers. Block ids are compared up to 100000, which also
// shows that they do not wrap at 16 bits.
TEST_F(IsoTest, HundredThousandFramesInOrderWithoutLoss)
{
    constexpr uint32_t kFrames = 100000;
    ASSERT_EQ(iso->SetGrabMode(GRABMODE_KEEP_ALL), ErrorType::Ok);
    iso->SetHighPerformanceRetrieve(true);
    StartScripted();
    hw->ScriptCompletions(std::vector<sim::ScriptedCompletion>(kFrames));
    // A single image is reused on purpose: each retrieval gives the previous buffer back, which
    // keeps buffers in circulation. Holding on to them would leave the remaining frames nowhere to
    // go.
    Image image;
    for (uint32_t i = 1; i <= kFrames; ++i) {
        ASSERT_EQ(iso->RetrieveBuffer(&image), ErrorType::Ok);
        ASSERT_EQ(image.GetBlockId(), i);
    }
    EXPECT_EQ(iso->GetSkippedCount(), 0u);
    EXPECT_EQ(iso->GetDroppedCount(), 0u);
}

// Stress test for races between starting, stopping, completing and retrieving. With a frame every
// 50 microseconds, a run of about 1 ms sees some 20 frames, and the reader may still hold an image
// of one run when the next begins.
TEST_F(IsoTest, StartStopCyclesUnderAFreeRunningStream)
{
    sim::SimInterfaceOptions options;
    options.framePeriodUs = 50;
    Connect(options);
    std::atomic<bool> done{false};
    // A short limit, so that the reader keeps coming back to check the done flag.
    iso->SetGrabTimeout(5);
    // An application thread retrieving and releasing throughout.
    std::thread reader([&] {
        Image image;
        while (!done.load()) {
            // Between runs a retrieval returns at once, so the reader yields rather than spin.
            // Other results, time-outs included, are expected here and ignored.
            if (iso->RetrieveBuffer(&image) == ErrorType::IsochNotStarted) {
                std::this_thread::yield();
            }
        }
    });
    for (int cycle = 0; cycle < 100; ++cycle) {
        // Alternates between both grab modes, 0 and 1; set while stopped, each takes effect with
        // the start that follows.
        ASSERT_EQ(iso->SetGrabMode(cycle % 2), ErrorType::Ok);
        ASSERT_EQ(iso->StartIsochronous(nullptr, nullptr, iso), ErrorType::Ok);
        std::this_thread::sleep_for(1ms);
        ASSERT_EQ(iso->StopIsochronous(), ErrorType::Ok);
    }
    done = true;
    reader.join();
}

// Limits of the simple settings: values out of range and null outputs are refused, and the image
// layout cannot change while a stream is using buffers sized for it.
TEST_F(IsoTest, Settings)
{
    EXPECT_EQ(iso->SetImageNotifications(2), ErrorType::InvalidParameter);
    // Zero is accepted but stored as 1, as the value read back shows.
    EXPECT_EQ(iso->SetImageNotifications(0), ErrorType::Ok);
    uint32_t value = 0;
    iso->GetImageNotifications(&value);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(iso->SetGrabMode(2), ErrorType::InvalidParameter);
    EXPECT_EQ(iso->GetGrabMode(nullptr), ErrorType::InvalidParameter);
    EXPECT_EQ(iso->GetBufferSize(nullptr), ErrorType::InvalidParameter);
    StartScripted();
    EXPECT_EQ(iso->SetImageParameters(1, 1, 8, PixelFormat::Mono8, BayerTileFormat::None),
              ErrorType::IsochAlreadyStarted);
}

// A camera without the register counts as having no tile pattern, and that is a success, not an
// error.
TEST_F(IsoTest, BayerTileFromTheCamera)
{
    constexpr uint32_t kBayerTileMapping = 0x1040;
    // Starts as a real pattern, so None afterwards proves that the call wrote the result.
    BayerTileFormat tile = BayerTileFormat::RGGB;
    EXPECT_EQ(iso->GetBayerTileFormat(&tile), ErrorType::Ok);  // no such register
    EXPECT_EQ(tile, BayerTileFormat::None);
    // The four bytes 47 42 52 47 are the ASCII letters G, B, R, G, from the highest byte down.
    camera.DefineRegister(camera.Command(kBayerTileMapping), sim::RegisterBits{0x47425247});
    EXPECT_EQ(iso->GetBayerTileFormat(&tile), ErrorType::Ok);
    EXPECT_EQ(tile, BayerTileFormat::GBRG);
}

}  // namespace
}  // namespace iso_test

namespace iso_test {
namespace {

// Setting the speed must change only the speed bits, in the layout that suits the bus, and leave
// the channel in the top bits alone.
TEST_F(IsoTest, IsochronousBusSpeedInTheCameraRegister)
{
    constexpr uint32_t kIsoChannelSpeed = 0x60C;
    struct Case {
        HALBusKind bus;  // IEEE 1394 answers S400 as its fastest (1394a), GigE S1600
        uint32_t before;
        BusSpeed speed;
        uint32_t after;
        BusSpeed readBack;
    };
    // Traced for the first row: the channel bits 0x30000000 stay, bit 15 goes, and S400 is code 2
    // at bit 24, giving 0x32000000. In the last row 0x32000000 gains 0x8000 and code 3 for S800,
    // giving 0x32008003.
    const Case cases[] = {
        // 1394a: the legacy field; bit 15 (1394b operation) cleared; channel kept.
        {kHalBus1394, 0x30008000, BUSSPEED_S400, 0x32000000, BUSSPEED_S400},
        {kHalBus1394, 0x32000000, BUSSPEED_S200, 0x31000000, BUSSPEED_S200},
        // S800 cannot be told to a 1394a camera: no speed at all.
        {kHalBus1394, 0x32000000, BUSSPEED_S800, 0x30000000, BUSSPEED_S800},
        // A faster bus: bit 15 and the speed in bits 0 to 2, the legacy field kept.
        {kHalBusGigE, 0x32000000, BUSSPEED_S800, 0x32008003, BUSSPEED_SPEED_UNKNOWN},
    };
    for (const Case& c : cases) {
        sim::SimInterfaceOptions options;
        options.bus = c.bus;
        Connect(options);
        camera.DefineRegister(camera.Command(kIsoChannelSpeed), sim::RegisterBits{c.before});
        ASSERT_EQ(iso->SetIsochronousBusSpeed(c.speed), ErrorType::Ok);
        EXPECT_EQ(camera.Peek(camera.Command(kIsoChannelSpeed)), c.after) << std::hex << c.before;
        // Starts at a value that no row expects, so a call that leaves it unwritten fails the
        // comparison.
        BusSpeed speed = BUSSPEED_ANY;
        ASSERT_EQ(iso->GetIsochronousBusSpeed(&speed), ErrorType::Ok);
        EXPECT_EQ(speed, c.readBack);
    }
    EXPECT_EQ(iso->SetIsochronousBusSpeed(BUSSPEED_ANY), ErrorType::InvalidParameter);
    uint32_t bandwidth = 0;
    ASSERT_EQ(iso->GetBandwidthAllocation(&bandwidth), ErrorType::Ok);
    EXPECT_EQ(bandwidth, 2u);  // the bus does not offer it
    EXPECT_EQ(iso->SetBandwidthAllocation(3), ErrorType::InvalidParameter);
}

}  // namespace
}  // namespace iso_test
