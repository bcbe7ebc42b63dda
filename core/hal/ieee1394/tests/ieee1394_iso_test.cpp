// Isochronous receive of the IEEE 1394 layer against the simulated kernel:
// descriptor lists and bandwidth units as computed, the reservation and
// initialise failures, frames received and requeued with the camera's
// contents, and the stop and start faults.
#include "core/hal/ieee1394/ieee1394_iso.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <linux/firewire-cdev.h>

#include <gtest/gtest.h>

#include "core/hal/ieee1394/cdev_seam.h"
#include "core/iidc/iidc_registers.h"
#include "tests/sim/ieee1394/fake_raw1394.h"
#include "tests/sim/ieee1394/sim_cdev.h"

namespace {

namespace iidc = Quilvex2::iidc;
using Quilvex2::sim::AllocateAnswer;
using Quilvex2::sim::FrameFormat;
using Quilvex2::sim::SimCamera;
using Quilvex2::sim::SimCdev;

constexpr uint32_t kSync = FW_CDEV_ISO_SYNC;
constexpr uint32_t kInterrupt = FW_CDEV_ISO_INTERRUPT;

// The payload length fills the low 16 bits and the header length starts at bit 24, as in the
// control word of linux/firewire-cdev.h; sync and interrupt lie between and are ORed in by the
// caller. Word(8192, 64) is 0x40002000. Nothing is masked, so a payload above 65535 would spill
// into the flag bits.
uint32_t Word(uint32_t payload, uint32_t headerBytes)
{
    return payload | headerBytes << 24;
}

// ---------------------------------------------------------------------------
// Pure computations

struct ListCase {
    uint32_t packets;
    uint32_t packetBytes;
    uint8_t headerSize;
    std::vector<uint32_t> words;
};

TEST(IsoDescriptorList, PiecesWordsAndBitsAsComputed)
{
    // Packets are grouped by eight. 100 packets give 12 words of 8 x 1024 = 8192 bytes with 8 x 8
    // = 64 header bytes, and a 13th word for the remaining four packets with 4096 and 32.
    std::vector<uint32_t> hundredOf1024(13, Word(8192, 64));
    hundredOf1024.back() = Word(4096, 32);
    // Sync belongs to the first word of a list and interrupt to the last, so a list of a single
    // word carries both.
    hundredOf1024.front() |= kSync;
    hundredOf1024.back() |= kInterrupt;
    // Ten packets of 8192 bytes become twenty pieces of 4096, grouped as 8, 8 and 4, hence 32768,
    // 32768 and 16384 bytes. Packets of 8190 bytes stay whole, as 8 x 8190 = 65520 still fits in
    // 16 bits. Packets of 16384 halve to 8192, and 8 x 8192 = 65536 no longer fits, so the answer
    // is an empty list.
    const ListCase cases[] = {
        {100, 1024, 8, hundredOf1024},
        // 8192 bytes and more: two halves per packet, twice the pieces.
        {10, 8192, 8, {Word(32768, 64) | kSync, Word(32768, 64), Word(16384, 32) | kInterrupt}},
        {8, 8190, 4, {Word(65520, 32) | kSync | kInterrupt}},
        {1, 100, 4, {Word(100, 4) | kSync | kInterrupt}},
        {9, 512, 8, {Word(4096, 64) | kSync, Word(512, 8) | kInterrupt}},
        // Nothing to describe, and a word whose payload needs 17 bits.
        {0, 1024, 8, {}},
        {8, 16384, 8, {}},
    };
    for (const ListCase& c : cases) {
        EXPECT_EQ(HAL_1394IsoDescriptorList(c.packets, c.packetBytes, c.headerSize), c.words)
            << c.packets << " packets of " << c.packetBytes;
    }
}

TEST(IsoBandwidthUnits, OneUnitIsOneQuadletAtS1600)
{
    struct Case {
        uint32_t bytes;
        int32_t speed;
        uint32_t units;
    };
    // 1280 bytes are 320 quadlets, which is 320 units at S1600; each step down in speed doubles
    // that, up to 5120 at S100, and S3200 halves it to 160. For 1282 bytes the division by four
    // drops the remainder, so S400 still gives 320 x 4 = 1280.
    const Case cases[] = {
        {1280, kHalSpeedS400, 1280},
        {1280, kHalSpeedS100, 5120},
        {1280, kHalSpeedS200, 2560},
        {1280, kHalSpeedS800, 640},
        {1280, kHalSpeedS1600, 320},
        {1280, kHalSpeedS3200, 160},
        {1282, kHalSpeedS400, 1280},  // a partial quadlet is not counted
        {1280, -1, 5120},             // no speed chosen counts as the slowest
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HAL_1394BandwidthUnits(c.bytes, c.speed), c.units) << c.bytes << " @" << c.speed;
    }
}

// ---------------------------------------------------------------------------
// Resource events with crafted kernel answers

std::vector<uint8_t> g_event;

// Only the read entry is implemented. It copies at most the requested count from g_event and
// returns how much it copied, so a shortened g_event behaves like a short read.
const CdevSeam kCraftedEvents = {nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 [](int, void* buffer, size_t count) -> ssize_t {
                                     const size_t n = std::min(count, g_event.size());
                                     std::memcpy(buffer, g_event.data(), n);
                                     return static_cast<ssize_t>(n);
                                 },
                                 nullptr,
                                 nullptr};

TEST(IsoResourceEvent, OnlyAWholeEventForTheStateIsTaken)
{
    _juju_iso_info_t state;
    _juju_iso_info_t other;
    fw_cdev_event_iso_resource event = {};
    event.type = FW_CDEV_EVENT_ISO_RESOURCE_ALLOCATED;
    event.channel = 5;
    event.bandwidth = 1280;
    // The whole event is copied first and the vector then cut to the wanted length, so a shorter
    // length only drops the tail.
    const auto bytesOf = [](const fw_cdev_event_iso_resource& e, size_t length) {
        std::vector<uint8_t> bytes(sizeof e);
        std::memcpy(bytes.data(), &e, sizeof e);
        bytes.resize(length);
        return bytes;
    };
    HAL_1394SetCdevSeam(&kCraftedEvents);

    // The closure holds the address of the stream's state, and an event is credited to a stream
    // only when the two agree.
    event.closure = reinterpret_cast<uintptr_t>(&state);
    g_event = bytesOf(event, sizeof event - 4);  // cut short: the bandwidth is missing
    // The descriptor 3 is just a number, since the crafted read ignores it. An ignored event also
    // answers 0, so only the state's counters tell whether the event was taken.
    EXPECT_EQ(HAL_1394CdevReadEvent(3, &state), 0);
    EXPECT_EQ(state.allocated, 0u);

    event.closure = reinterpret_cast<uintptr_t>(&other);  // another stream's
    g_event = bytesOf(event, sizeof event);
    EXPECT_EQ(HAL_1394CdevReadEvent(3, &state), 0);
    EXPECT_EQ(state.allocated, 0u);
    EXPECT_EQ(other.allocated, 0u);

    event.closure = reinterpret_cast<uintptr_t>(&state);
    g_event = bytesOf(event, sizeof event);
    EXPECT_EQ(HAL_1394CdevReadEvent(3, &state), 0);
    EXPECT_EQ(state.allocated, 1u);
    EXPECT_EQ(state.channel, 5);
    EXPECT_EQ(state.bandwidth, 1280);

    // A deallocation has its own counter, and its channel replaces the one stored before: 6
    // instead of 5.
    event.type = FW_CDEV_EVENT_ISO_RESOURCE_DEALLOCATED;
    event.channel = 6;
    g_event = bytesOf(event, sizeof event);
    EXPECT_EQ(HAL_1394CdevReadEvent(3, &state), 0);
    EXPECT_EQ(state.deallocated, 1u);
    EXPECT_EQ(state.channel, 6);
    // The checks above are EXPECTs, so even a failing run gets here and the crafted reads do not
    // stay in place for later tests.
    HAL_1394SetCdevSeam(nullptr);
}

// ---------------------------------------------------------------------------
// Streams against the simulated kernel

/// The layer left no device file, mapping, reservation or context behind.
void ExpectNothingHeld(const SimCdev& kernel)
{
    const auto counts = kernel.Counts();
    EXPECT_EQ(counts.openFiles, 0u);
    EXPECT_EQ(counts.mappings, 0u);
    EXPECT_EQ(counts.reservations, 0u);
    EXPECT_EQ(counts.contexts, 0u);
}

// One callback as the test saw it. The status is the layer's code, or 0xBAD when a frame reported
// as good differs from the camera's. The frame counter is taken from the image only on success and
// is 0 otherwise.
struct Completion {
    HALBuffer* buffer;
    HALError status;
    uint32_t receivedSize;
    uint32_t frameCounter;
};

// SetUp prepares an enumerated record, buffers and settings but no stream. A test calls
// HAL_1394InitializeIso, then Start, then StartSending. Callbacks run on the layer's receive
// thread, so they record completions under mutex_ and wake the test through changed_.
class IsoStream : public ::testing::Test {
public:
    static constexpr uint32_t kWidth = 64;
    static constexpr uint32_t kHeight = 32;
    // 64 x 32 = 2048 bytes, or 8 packets of 256, so one descriptor word is enough for a whole
    // frame.
    static constexpr uint32_t kFrameBytes = kWidth * kHeight;
    static constexpr uint32_t kPacketBytes = 256;
    static constexpr uint32_t kBuffers = 4;

    void SetUp() override
    {
        camera_->SetFrameFormat(FrameFormat{kWidth, kHeight});
        // The listing also holds an adapter and an entry that is no bus node, so the search for
        // the camera's device file must pass over both to arrive at /dev/fw1.
        kernel_.AddNode("fw0", Quilvex2::sim::HostAdapterRom(0x001122, 0x77));
        kernel_.AddDevice("fw1", camera_);
        kernel_.AddOtherEntry("fwmisc");
        kernel_.Install();
        // The record as enumeration makes it, over the fake libraw1394.
        bus_.Clear();
        // The same model stands behind the fake libraw1394 and the simulated kernel, so the record
        // found here describes the camera behind fw1.
        bus_.AddCamera(bus_.AddPort(), camera_);
        IEEE1394CameraInfo_t* found[2] = {};
        uint64_t count = 2;
        ASSERT_EQ(HAL_1394GetCameras(found, &count), kHalSuccess);
        ASSERT_EQ(count, 1u);
        record_ = found[0];
        ASSERT_EQ(record_->isoMode, kIso1394Cdev);

        buffers_ = std::make_unique<HALBuffer[]>(kBuffers);
        // The HAL buffers keep raw pointers into these vectors, so memory_ must not be resized
        // while a stream may use them.
        memory_.assign(kBuffers, std::vector<uint8_t>(kFrameBytes));
        for (uint32_t i = 0; i < kBuffers; ++i) {
            buffers_[i].data = memory_[i].data();
            buffers_[i].size = kFrameBytes;
            buffers_[i].imageSize = kFrameBytes;
        }
        array_.count = kBuffers;
        array_.buffers = buffers_.get();
        settings_.imageSize = kFrameBytes;
        settings_.packetSize = kPacketBytes;
        settings_.numBuffers = kBuffers;
        settings_.speed = kHalSpeedS400;
    }

    void TearDown() override
    {
        // The record is null if SetUp stopped at an early assertion, because GoogleTest runs
        // TearDown even then, or if a test closed it itself. The answers of the calls below are
        // not checked, since many tests have already stopped or cleaned up.
        if (record_ != nullptr) {
            HAL_1394StopIso(record_);
            HAL_1394CleanupIso(record_);
            HAL_1394CloseCamera(record_);
        }
        kernel_.Uninstall();
        bus_.Clear();
    }

    // Sets the enable bit directly in the model, past the layer, so that each test decides when
    // frames begin relative to Start.
    void StartSending() { camera_->Poke(camera_->Command(iidc::kIsoEnable), 0x80000000); }

    HALError Start() { return HAL_1394StartIso(record_, &array_, &IsoStream::OnComplete, this); }

    // Runs on the receive thread. A wrong image is recorded as status 0xBAD rather than asserted
    // here, so the test thread reports it when it checks the completions.
    static void OnComplete(HALBuffer* buffer, void* userData, HALError status)
    {
        auto* self = static_cast<IsoStream*>(userData);
        Completion c{buffer, status, buffer->receivedSize, 0};
        if (status == kHalSuccess) {
            // The first four bytes hold the frame counter, most significant first: 00 00 01 02
            // reads as 258. The counter is all FillFrame needs besides the format to rebuild the
            // whole expected image.
            c.frameCounter = uint32_t{buffer->data[0]} << 24 | uint32_t{buffer->data[1]} << 16 |
                             uint32_t{buffer->data[2]} << 8 | buffer->data[3];
            // Every byte must be the camera's frame.
            std::vector<uint8_t> expected;
            FillFrame(self->camera_->CurrentFrameFormat(), c.frameCounter, &expected);
            if (std::memcmp(expected.data(), buffer->data, kFrameBytes) != 0) {
                c.status = 0xBAD;
            }
        }
        IEEE1394CameraInfo_t* requeueOn = nullptr;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->completions_.push_back(c);
            // The layer's status decides here, not c.status, so a buffer with wrong contents is
            // still requeued and the stream keeps running.
            if (self->requeue_ && status == kHalSuccess) {
                requeueOn = self->record_;  // null once a test has taken the record over
            }
        }
        self->changed_.notify_all();
        // Queued after mutex_ is released, so the test's lock is not held during a call into the
        // layer. The completion is already visible by now, so a test can wake before its buffer is
        // back in the queue.
        if (requeueOn != nullptr) {
            HAL_1394QueueBuffer(requeueOn, buffer);
        }
    }

    // Returns a copy of what has arrived once there are count completions or 20 seconds have
    // passed. A timeout is not reported, so callers must check the size. A count of 0 returns at
    // once.
    std::vector<Completion> WaitCompletions(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(20),
                          [&] { return completions_.size() >= count; });
        return completions_;
    }

    // Usable only between a successful initialise and the cleanup, because cdevIso is null outside
    // that span. The lock is needed because the receive thread takes buffers out of pending.
    size_t PendingCount()
    {
        Quilvex2::LockGuard lock(record_->cdevIso->queueMutex);
        return record_->cdevIso->pending.size();
    }

    std::shared_ptr<SimCamera> camera_ = std::make_shared<SimCamera>();
    SimCdev kernel_;
    Quilvex2::sim::FakeRaw1394& bus_ = Quilvex2::sim::FakeRaw1394::Get();
    IEEE1394CameraInfo_t* record_ = nullptr;
    std::unique_ptr<HALBuffer[]> buffers_;
    std::vector<std::vector<uint8_t>> memory_;
    HALBufferArray array_;
    HALIsoSettings settings_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Completion> completions_;
    // Set to false before the start by a test that needs each buffer to complete just once.
    bool requeue_ = true;
};

TEST_F(IsoStream, InitialiseReservesQueuesEveryBufferAndCleanupReleasesAll)
{
    ASSERT_EQ(HAL_1394InitializeIso(record_, &settings_), kHalSuccess);
    ASSERT_NE(record_->cdevIso, nullptr);
    EXPECT_STREQ(record_->cdevIso->devicePath, "/dev/fw1");
    EXPECT_EQ(record_->cdevIso->packetsPerFrame, kFrameBytes / kPacketBytes);
    const auto reservations = kernel_.Reservations();
    ASSERT_EQ(reservations.size(), 1u);
    EXPECT_EQ(reservations[0].channel, 0);
    // 256 bytes are 64 quadlets at four units each for S400, so 256 units are expected.
    EXPECT_EQ(reservations[0].bandwidth,
              static_cast<int32_t>(HAL_1394BandwidthUnits(kPacketBytes, kHalSpeedS400)));
    // HAL_1394StartIso has not been called yet: initialise itself queues one list per buffer and
    // starts the context.
    const auto lists = kernel_.QueuedLists();
    ASSERT_EQ(lists.size(), kBuffers);
    for (const auto& list : lists) {
        EXPECT_EQ(list, HAL_1394IsoDescriptorList(kFrameBytes / kPacketBytes, kPacketBytes, 8));
    }
    EXPECT_EQ(kernel_.Counts().runningContexts, 1u);

    EXPECT_EQ(HAL_1394CleanupIso(record_), kHalSuccess);
    EXPECT_EQ(record_->cdevIso, nullptr);
    ExpectNothingHeld(kernel_);
}

TEST_F(IsoStream, OldKernelInterfaceStoresFourHeaderBytesPerPacket)
{
    // This kernel replaces the fixture's while it is installed. Its device reports interface
    // version 1, for which 8 packets take 8 x 4 = 32 header bytes instead of 64.
    SimCdev old;
    old.AddDevice("fw7", camera_, 1);
    old.Install();
    ASSERT_EQ(HAL_1394InitializeIso(record_, &settings_), kHalSuccess);
    EXPECT_EQ(record_->cdevIso->headerSize, 4u);
    EXPECT_EQ(old.QueuedLists().front(),
              HAL_1394IsoDescriptorList(kFrameBytes / kPacketBytes, kPacketBytes, 4));
    EXPECT_EQ(HAL_1394CleanupIso(record_), kHalSuccess);
    // The local kernel ends with this test, so the fixture's is put back before TearDown calls the
    // layer again.
    kernel_.Install();
}

TEST_F(IsoStream, InitialiseFailuresAnswerTheirCodeAndLeaveNothingBehind)
{
    struct Case {
        const char* name;
        std::function<void(SimCdev&)> arrange;
        HALError expected;
    };
    // Each case breaks one step of initialise, and whatever the earlier steps obtained has to be
    // given back. With the third buffer refused, for instance, two lists are already queued on a
    // context.
    const Case cases[] = {
        {"no iso-resource request",
         [](SimCdev& k) { k.SetAllocateAnswer(AllocateAnswer::Unknown); }, kHalNotSupported},
        {"reservation refused", [](SimCdev& k) { k.SetAllocateAnswer(AllocateAnswer::Refused); },
         kHalFailure},
        {"no channel", [](SimCdev& k) { k.SetAllocateAnswer(AllocateAnswer::NoChannel); },
         kHalInvalidArgument},
        {"no bandwidth", [](SimCdev& k) { k.SetAllocateAnswer(AllocateAnswer::NoBandwidth); },
         kHalBandwidthExceeded},
        {"allocation event unreadable", [](SimCdev& k) { k.FailReads(true); }, kHalOutOfMemory},
        {"no context", [](SimCdev& k) { k.FailCreateContext(true); }, kHalIoFailure},
        {"no mapping", [](SimCdev& k) { k.FailMap(true); }, kHalFailure},
        {"third buffer refused", [](SimCdev& k) { k.FailQueue(3); }, kHalIoFailure},
        {"no start", [](SimCdev& k) { k.FailStart(true); }, kHalIoFailure},
        {"no device file", [](SimCdev& k) { k.FailListing(true); }, kHalFailure},
    };
    for (const Case& c : cases) {
        // A fresh kernel per case keeps the faults and the counts apart. The record is shared, so
        // each case also relies on the failure before it having left the record usable.
        SimCdev kernel;
        kernel.AddDevice("fw2", camera_);
        c.arrange(kernel);
        kernel.Install();
        EXPECT_EQ(HAL_1394InitializeIso(record_, &settings_), c.expected) << c.name;
        EXPECT_EQ(record_->cdevIso, nullptr) << c.name;
        // The helper's checks do not know which case is running, so the trace adds its name to
        // their messages.
        SCOPED_TRACE(c.name);
        ExpectNothingHeld(kernel);
    }
    kernel_.Install();
}

TEST_F(IsoStream, ContextThatRefusesToStopStillReleasesEverything)
{
    ASSERT_EQ(HAL_1394InitializeIso(record_, &settings_), kHalSuccess);
    kernel_.FailStop(true);
    // The failed stop is what cleanup answers, but it does not cut the cleanup short: the file,
    // mapping, reservation and context are released all the same.
    EXPECT_EQ(HAL_1394CleanupIso(record_), kHalIoFailure);
    EXPECT_EQ(record_->cdevIso, nullptr);
    ExpectNothingHeld(kernel_);
    kernel_.FailStop(false);
    // The record streams again.
    EXPECT_EQ(HAL_1394InitializeIso(record_, &settings_), kHalSuccess);
}

TEST_F(IsoStream, SettingsThatDescribeNoPacketAreRefused)
{
    HALIsoSettings noPacket = settings_;
    noPacket.packetSize = 0;
    HALIsoSettings packetBeyondFrame = settings_;
    // 2052 bytes against a frame of 2048. The excess is a whole quadlet, so the size alone is the
    // reason for the refusal.
    packetBeyondFrame.packetSize = kFrameBytes + 4;
    HALIsoSettings noBuffer = settings_;
    noBuffer.numBuffers = 0;
    for (const HALIsoSettings& s : {noPacket, packetBeyondFrame, noBuffer}) {
        EXPECT_EQ(HAL_1394InitializeIso(record_, &s), kHalInvalidArgument);
    }
    EXPECT_EQ(kernel_.Counts().openFiles, 0u);
}

TEST_F(IsoStream, ModesWithoutFirewireReceiveAnswerFixedCodes)
{
    HALBuffer buffer;
    // The mode decides the answer before anything else, even though no stream was initialised and
    // the buffer is unknown. The 7 stands for a value that is none of the known modes.
    for (const auto& [mode, expected] :
         {std::pair<uint32_t, HALError>{kIso1394Unsupported, kHalNotSupported},
          {7u, kHalFailure}}) {
        record_->isoMode = mode;
        EXPECT_EQ(HAL_1394InitializeIso(record_, &settings_), expected);
        EXPECT_EQ(Start(), expected);
        EXPECT_EQ(HAL_1394QueueBuffer(record_, &buffer), expected);
        EXPECT_EQ(HAL_1394StopIso(record_), expected);
        EXPECT_EQ(HAL_1394CleanupIso(record_), expected);
    }
    EXPECT_EQ(HAL_1394StopIso(nullptr), kHalInvalidArgument);
    EXPECT_EQ(kernel_.Counts().openFiles, 0u);
    // TearDown stops and cleans up through the same calls, which need the real mode again.
    record_->isoMode = kIso1394Cdev;
}

TEST_F(IsoStream, FramesAreReceivedRequeuedAndEqualTheCameraFrames)
{
    ASSERT_EQ(HAL_1394InitializeIso(record_, &settings_), kHalSuccess);
    // Start writes the camera's channel register: channel 0 in the top four bits and speed code 2
    // for S400 from bit 24, which makes 0x02000000.
    ASSERT_EQ(Start(), kHalSuccess);
    // The camera was told the granted channel at S400, in the legacy layout.
    EXPECT_EQ(camera_->Peek(camera_->Command(iidc::kIsoChannelSpeed)), 0x02000000u);
    StartSending();
    // Twelve completions take each of the four buffers round three times, so the later ones depend
    // on requeuing from the callback.
    const auto completions = WaitCompletions(3 * kBuffers);
    ASSERT_GE(completions.size(), 3 * kBuffers);
    for (size_t i = 0; i < 3 * kBuffers; ++i) {
        EXPECT_EQ(completions[i].status, kHalSuccess) << i;
        EXPECT_EQ(completions[i].receivedSize, kFrameBytes) << i;
        // One frame per driver buffer, in order, none lost while requeued.
        EXPECT_EQ(completions[i].frameCounter, i + 1) << i;
        // Buffers return in ring order. Completion 5, for example, carries frame 6 in buffer 5 % 4
        // = 1.
        EXPECT_EQ(completions[i].buffer, &buffers_[i % kBuffers]) << i;
    }
    EXPECT_EQ(HAL_1394StopIso(record_), kHalSuccess);
    // The buffers belong to the caller and outlive the stream, so stop must leave none of the
    // layer's state attached to them.
    for (uint32_t i = 0; i < kBuffers; ++i) {
        EXPECT_EQ(buffers_[i].layerState, nullptr);
    }
    EXPECT_EQ(HAL_1394CleanupIso(record_), kHalSuccess);
    EXPECT_EQ(kernel_.Counts().openFiles, 0u);
}

TEST_F(IsoStream, RefusedQueueAnswers21AndKeepsTheBufferOutOfPending)
{
    // Without requeuing, each of the four buffers completes once and the stream then runs dry.
    // That keeps the pending count steady and lets completions_ be read below without the lock.
    requeue_ = false;
    ASSERT_EQ(HAL_1394InitializeIso(record_, &settings_), kHalSuccess);
    ASSERT_EQ(Start(), kHalSuccess);
    StartSending();
    ASSERT_EQ(WaitCompletions(kBuffers).size(), kBuffers);
    HALBuffer* first = completions_.front().buffer;
    const size_t pending = PendingCount();

    // Refuses just the next queue request; the same buffer is accepted on the second try.
    kernel_.FailQueue(1);
    EXPECT_EQ(HAL_1394QueueBuffer(record_, first), kHalIoFailure);
    EXPECT_EQ(PendingCount(), pending);

    // Given again, it is filled again.
    EXPECT_EQ(HAL_1394QueueBuffer(record_, first), kHalSuccess);
    const auto completions = WaitCompletions(kBuffers + 1);
    ASSERT_EQ(completions.size(), kBuffers + 1);
    EXPECT_EQ(completions.back().buffer, first);
    EXPECT_EQ(completions.back().status, kHalSuccess);

    // This buffer is not part of the array given to Start, so the layer has no place in the ring
    // for it.
    HALBuffer stranger;
    EXPECT_EQ(HAL_1394QueueBuffer(record_, &stranger), kHalInvalidArgument);
}

TEST_F(IsoStream, StopWithNothingReceivedReportsTheHeldBufferIncompleteOnce)
{
    // The held kernel completes no buffer, so the receive thread stays waiting on the first one it
    // takes.
    kernel_.Hold(true);
    ASSERT_EQ(HAL_1394InitializeIso(record_, &settings_), kHalSuccess);
    ASSERT_EQ(Start(), kHalSuccess);
    StartSending();
    // Let the thread take the first buffer and wait for its interrupt.
    for (int i = 0; i < 200 && PendingCount() == kBuffers; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(PendingCount(), kBuffers - 1);
    EXPECT_EQ(HAL_1394StopIso(record_), kHalSuccess);
    EXPECT_FALSE(record_->isoThread.joinable());
    const auto completions = WaitCompletions(1);
    // Only the buffer the thread had taken is reported; the three still pending get no callback.
    // The thread has been joined by now, so no further completion can follow.
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].buffer, &buffers_[0]);
    EXPECT_EQ(completions[0].status, kHalIncompleteImage);
    EXPECT_EQ(completions[0].receivedSize, 0u);
}

TEST_F(IsoStream, FailedChannelWriteEndsTheReceiveThreadBeforeCleanup)
{
    const uint64_t channelRegister = camera_->Command(iidc::kIsoChannelSpeed);
    camera_->SetWriteFault(channelRegister, Quilvex2::sim::Answer::Busy);
    ASSERT_EQ(HAL_1394InitializeIso(record_, &settings_), kHalSuccess);
    // The busy answer to the channel write comes back as kHalTryAgain, and Start has to undo its
    // own work: the thread is joined, the buffers are detached and pending is emptied.
    EXPECT_EQ(Start(), kHalTryAgain);
    EXPECT_FALSE(record_->isoThread.joinable());
    for (uint32_t i = 0; i < kBuffers; ++i) {
        EXPECT_EQ(buffers_[i].layerState, nullptr);
    }
    // The count can still be read because a failed start keeps what initialise set up; only the
    // cleanup below releases it.
    EXPECT_EQ(PendingCount(), 0u);
    EXPECT_EQ(HAL_1394CleanupIso(record_), kHalSuccess);
    EXPECT_EQ(kernel_.Counts().mappings, 0u);

    // The record streams again after a new initialise.
    camera_->SetWriteFault(channelRegister, Quilvex2::sim::Answer::Ok);
    ASSERT_EQ(HAL_1394InitializeIso(record_, &settings_), kHalSuccess);
    ASSERT_EQ(Start(), kHalSuccess);
    StartSending();
    EXPECT_GE(WaitCompletions(kBuffers).size(), kBuffers);
}

TEST_F(IsoStream, CleanupWhileStartedEndsTheThreadFirst)
{
    ASSERT_EQ(HAL_1394InitializeIso(record_, &settings_), kHalSuccess);
    ASSERT_EQ(Start(), kHalSuccess);
    StartSending();
    // Two completions prove that the thread is really receiving when cleanup is called without a
    // stop.
    WaitCompletions(2);
    EXPECT_EQ(HAL_1394CleanupIso(record_), kHalSuccess);
    EXPECT_FALSE(record_->isoThread.joinable());
    // The thread reads frames from the mapped ring, so it has to end before the mapping goes.
    EXPECT_EQ(kernel_.Counts().mappings, 0u);
}

TEST_F(IsoStream, CloseWhileStartedEndsTheStreamAndReleasesAll)
{
    ASSERT_EQ(HAL_1394InitializeIso(record_, &settings_), kHalSuccess);
    ASSERT_EQ(Start(), kHalSuccess);
    StartSending();
    WaitCompletions(2);
    IEEE1394CameraInfo_t* record = nullptr;
    {
        // Callbacks read record_ under the same mutex, so those that look from here on find null
        // and do not requeue. TearDown then also skips its own stop and close.
        std::lock_guard<std::mutex> lock(mutex_);
        record = record_;
        record_ = nullptr;  // closed here, not by the fixture
    }
    EXPECT_EQ(HAL_1394CloseCamera(record), kHalSuccess);
    const auto counts = kernel_.Counts();
    EXPECT_EQ(counts.mappings, 0u);
    EXPECT_EQ(counts.reservations, 0u);
    EXPECT_EQ(counts.openFiles, 0u);
}

TEST_F(IsoStream, FailingEventReadsEndTheStreamSilently)
{
    ASSERT_EQ(HAL_1394InitializeIso(record_, &settings_), kHalSuccess);
    ASSERT_EQ(Start(), kHalSuccess);
    // Set only after initialise, which reads the allocation event itself and would fail with this
    // fault in place.
    kernel_.FailReads(true);
    StartSending();
    // Waits for the kernel to fill a buffer, so that the thread has something to read and runs
    // into the fault.
    kernel_.WaitFilled(1, 5000);
    EXPECT_EQ(HAL_1394StopIso(record_), kHalSuccess);
    // The thread ended at the failed read: no completion, not even at stop.
    EXPECT_TRUE(WaitCompletions(0).empty());
    // TearDown's cleanup should meet working reads again.
    kernel_.FailReads(false);
}

TEST_F(IsoStream, StopFromInsideTheCallbackIsRefused)
{
    // Static because the callback must convert to a plain function pointer and so cannot capture.
    // It starts as success, so the final check also fails if the callback never ran.
    static HALError stopAnswer = kHalSuccess;
    ASSERT_EQ(HAL_1394InitializeIso(record_, &settings_), kHalSuccess);
    ASSERT_EQ(HAL_1394StartIso(
                  record_, &array_,
                  [](HALBuffer*, void* userData, HALError) {
                      auto* self = static_cast<IsoStream*>(userData);
                      // This runs on the receive thread, which stop would have to join, so the
                      // call must be refused instead of waiting for itself.
                      stopAnswer = HAL_1394StopIso(self->record_);
                      std::lock_guard<std::mutex> lock(self->mutex_);
                      // An empty completion merely counts the call. Nothing is requeued, so there
                      // are at most four data callbacks.
                      self->completions_.push_back({});
                      self->changed_.notify_all();
                  },
                  this),
              kHalSuccess);
    StartSending();
    WaitCompletions(1);
    // From the test's thread the stop succeeds and joins the receive thread, so stopAnswer is no
    // longer being written when it is read.
    EXPECT_EQ(HAL_1394StopIso(record_), kHalSuccess);
    EXPECT_EQ(stopAnswer, kHalFailure);
}

TEST_F(IsoStream, TwoStreamsGetTheirOwnChannels)
{
    auto second = std::make_shared<SimCamera>(
        Quilvex2::sim::CameraIdentity{Quilvex2::sim::CameraIdentity().vendorId, 0x01, 0x00BEEF});
    second->SetFrameFormat(FrameFormat{kWidth, kHeight});
    kernel_.AddDevice("fw2", second);
    // Built by hand instead of enumerated: the configuration ROM, its length and the mode are
    // enough for initialise to find /dev/fw2.
    IEEE1394CameraInfo_t other;
    const std::vector<uint32_t> rom = BuildConfigRom(second->Identity());
    std::copy(rom.begin(), rom.end(), other.configRom);
    other.configRomQuadlets = static_cast<uint32_t>(rom.size());
    other.isoMode = kIso1394Cdev;

    ASSERT_EQ(HAL_1394InitializeIso(record_, &settings_), kHalSuccess);
    ASSERT_EQ(HAL_1394InitializeIso(&other, &settings_), kHalSuccess);
    EXPECT_STREQ(other.cdevIso->devicePath, "/dev/fw2");
    // The first stream still holds channel 0 when the second one reserves, so the second gets 1.
    EXPECT_EQ(record_->cdevIso->channel, 0);
    EXPECT_EQ(other.cdevIso->channel, 1);
    // The fixture cleans up only record_, so this local record must release its stream before it
    // goes out of scope.
    EXPECT_EQ(HAL_1394CleanupIso(&other), kHalSuccess);
}

}  // namespace
