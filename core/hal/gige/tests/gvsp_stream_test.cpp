// The stream entries against the simulated camera over loopback: buffers and
// a completion callback of the test's own, as the stream engine gives them.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/hal/gige/gvsp_receiver.h"
#include "core/hal/gige/tests/gige_fixture.h"
#include "core/hal/gige/tests/gvsp_test_packets.h"
#include "tests/sim/frame_source.h"

namespace {

using namespace Quilvex2::gige;

using namespace std::chrono_literals;
using gige_test::GigECameraTest;
using Quilvex2::sim::FrameFormat;
using Quilvex2::sim::GvspFrameScript;
using Quilvex2::sim::SimPixelFormat;
namespace bootstrap = Quilvex2::sim::bootstrap;

constexpr uint32_t kCameraIp = 0x7F000001;
// At packet size 1500 a payload packet carries 1464 image bytes.
constexpr uint32_t kPayloadPerPacket = 1464;

GvspFrameScript Script(std::vector<uint32_t> order, bool loseBlock = false,
                       std::vector<uint32_t> neverResend = {})
{
    GvspFrameScript script;
    script.order = std::move(order);
    script.loseBlock = loseBlock;
    script.neverResend = std::move(neverResend);
    return script;
}

/// Another process in the namespace: a socket on the camera's own address
/// but not its stream port, sending GVSP packets of its own (their image
/// bytes are not the camera's).
class Forger {
public:
    Forger()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in from = Ipv4Endpoint(kCameraIp, 0);
        EXPECT_EQ(bind(fd_, reinterpret_cast<const sockaddr*>(&from), sizeof from), 0);
        const int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        in_addr own{};
        own.s_addr = htonl(kCameraIp);
        setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &own, sizeof own);
    }
    ~Forger() { close(fd_); }
    Forger(const Forger&) = delete;
    Forger& operator=(const Forger&) = delete;

    /// Packets `ids` of block `block` of an image of `imageSize` bytes to
    /// `to` (host-order address and port).
    void Send(uint32_t to, uint16_t port, uint16_t block, const std::vector<uint32_t>& ids,
              size_t imageSize)
    {
        const sockaddr_in destination = Ipv4Endpoint(to, port);
        for (const uint32_t id : ids) {
            const std::vector<uint8_t> d =
                gvsp_test::Packet(block, id, static_cast<uint32_t>(imageSize), kPayloadPerPacket);
            sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&destination),
                   sizeof destination);
        }
    }

private:
    int fd_ = -1;
};

struct Completion {
    HALBuffer* buffer;
    HALError status;
    uint32_t receivedSize;
    uint32_t blockId;
    std::vector<uint8_t> data;  // the image as delivered
};

/// The stream engine's part: the buffer array and the completion callback.
class Engine {
public:
    Engine(size_t count, size_t size) : records_(count)
    {
        for (HALBuffer& b : records_) {
            memory_.emplace_back(size, 0);
            b.data = memory_.back().data();
            b.size = size;
            b.imageSize = size;
        }
        array.count = count;
        array.buffers = records_.data();
    }

    static void Callback(HALBuffer* buffer, void* userData, HALError status)
    {
        auto* self = static_cast<Engine*>(userData);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->done_.push_back({buffer, status, buffer->receivedSize, buffer->blockId,
                               std::vector<uint8_t>(buffer->data, buffer->data + buffer->size)});
        self->wake_.notify_all();
    }

    /// The next `n` completions, or fewer after the wait.
    std::vector<Completion> Wait(size_t n, std::chrono::milliseconds wait = 3000ms)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, wait, [&] { return done_.size() >= n; });
        std::vector<Completion> out(done_.begin(), done_.begin() + std::min(n, done_.size()));
        done_.erase(done_.begin(), done_.begin() + out.size());
        return out;
    }

    size_t Pending()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return done_.size();
    }

    HALBufferArray array;

private:
    std::vector<HALBuffer> records_;
    std::vector<std::vector<uint8_t>> memory_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Completion> done_;
};

class GvspStreamTest : public GigECameraTest {
protected:
    void SetUp() override
    {
        if (!gige_test::InPrivateNetwork()) {
            GTEST_SKIP() << "streams only inside the test launcher's private network namespace";
        }
        GigECameraTest::SetUp();
        // 64 x 48 mono: 3072 bytes, three payload packets at packet size 1500.
        model.SetFrameFormat(FrameFormat{64, 48, SimPixelFormat::Mono8});
        imageSize = Quilvex2::sim::FrameBytes(model.CurrentFrameFormat());
    }

    void Start(Engine& engine, bool resend, uint32_t resendTimeoutMs = 100)
    {
        PacketResendInfo info{resend, 10, resendTimeoutMs, 2};
        ASSERT_EQ(HAL_GigESetPacketResendInfo(record.get(), &info), kHalSuccess);
        HALIsoSettings settings;
        settings.imageSize = static_cast<uint32_t>(imageSize);
        ASSERT_EQ(HAL_GigEInitializeIso(record.get(), &settings), kHalSuccess);
        ASSERT_EQ(HAL_GigEStartIso(record.get(), &engine.array, &Engine::Callback, &engine),
                  kHalSuccess);
    }

    std::shared_ptr<GvspReceiver> Receiver()
    {
        Quilvex2::LockGuard lock(record->stream.receiverMutex);
        return record->stream.receiver;
    }

    /// Frame `counter` as the frame source makes it.
    std::vector<uint8_t> Expected(uint32_t counter)
    {
        std::vector<uint8_t> frame;
        Quilvex2::sim::FillFrame(model.CurrentFrameFormat(), counter, &frame);
        return frame;
    }

    bool Holds(const Completion& c, uint32_t counter)
    {
        const std::vector<uint8_t> expected = Expected(counter);
        return std::equal(expected.begin(), expected.end(), c.data.begin());
    }

    std::vector<Quilvex2::sim::GvcpLogEntry> Resends()
    {
        std::vector<Quilvex2::sim::GvcpLogEntry> out;
        for (const auto& e : server->Log()) {
            if (e.command == 0x0040) {
                out.push_back(e);
            }
        }
        return out;
    }

    /// Sends `frames` whole frames (the first a stream sends) and expects
    /// each complete and intact in its own buffer.
    void SendFramesExpectComplete(Engine& engine, uint32_t frames, std::vector<Completion>* done)
    {
        for (uint32_t i = 0; i < frames; ++i) {
            ASSERT_NE(server->SendGvspFrame(), 0);
        }
        *done = engine.Wait(frames);
        ASSERT_EQ(done->size(), frames);
        for (uint32_t i = 0; i < frames; ++i) {
            const Completion& c = (*done)[i];
            EXPECT_EQ(c.status, kHalSuccess);
            EXPECT_EQ(c.receivedSize, imageSize);
            EXPECT_EQ(c.blockId, 0u);
            EXPECT_TRUE(Holds(c, i + 1)) << "frame " << i + 1;
        }
    }

    /// Starts a listen-only stream for the group `multicast` while another
    /// application controls the camera and aims it at `destination` and the
    /// port this receiver listens on.
    void StartReceiver(Engine& engine, uint32_t multicast, uint32_t destination)
    {
        ASSERT_EQ(HAL_GigESetReceiverMode(record.get(), true), kHalSuccess);
        ASSERT_EQ(HAL_GigESetMulticastAddress(record.get(), multicast), kHalSuccess);
        model.Poke(Quilvex2::sim::bootstrap::kScda0, destination);
        Start(engine, false);
        ASSERT_NE(Receiver(), nullptr);
        model.Poke(Quilvex2::sim::bootstrap::kScp0, Receiver()->Port());
    }

    /// Every packet id of one block: leader, payload packets, trailer.
    std::vector<uint32_t> WholeBlock() const
    {
        const uint32_t payloads =
            static_cast<uint32_t>((imageSize + kPayloadPerPacket - 1) / kPayloadPerPacket);
        std::vector<uint32_t> ids;
        for (uint32_t id = 0; id <= payloads + 1; ++id) {
            ids.push_back(id);
        }
        return ids;
    }

    /// Packets from somewhere other than the stream source, dropped, once
    /// the stream thread has counted `expected` of them (or after a wait);
    /// the stream's own figures must say the same.
    uint64_t Foreign(uint64_t expected)
    {
        const std::shared_ptr<GvspReceiver> receiver = Receiver();
        auto counted = [&] {
            const uint64_t n = record->stream.foreignPackets;
            return n >= expected && (!receiver || receiver->Stats().foreign == n);
        };
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while (!counted() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        std::this_thread::sleep_for(20ms);  // one too many would show by now
        const uint64_t n = record->stream.foreignPackets;
        if (receiver) {
            EXPECT_EQ(receiver->Stats().foreign, n);
        }
        return n;
    }

    size_t imageSize = 0;
};

/// True while some socket of this namespace is a member of `group` (host
/// order) on lo.
bool LoopbackJoined(uint32_t group)
{
    std::ifstream table("/proc/net/igmp");
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", htonl(group));  // as the kernel prints it
    std::string line;
    bool onLoopback = false;
    while (std::getline(table, line)) {
        if (!line.empty() && line[0] != '\t') {
            onLoopback = line.find("lo ") != std::string::npos;
        } else if (onLoopback) {
            std::istringstream fields(line);
            std::string first;
            fields >> first;  // a group line starts with the group
            if (first == hex) {
                return true;
            }
        }
    }
    return false;
}

TEST_F(GvspStreamTest, FramesInOrderLandInTheirBuffersComplete)
{
    Engine engine(4, imageSize);
    Start(engine, false);
    EXPECT_EQ(model.Peek(Quilvex2::sim::bootstrap::kScp0), Receiver()->Port());
    EXPECT_EQ(model.Peek(Quilvex2::sim::bootstrap::kScda0), 0x7F000001u);
    std::vector<Completion> done;
    ASSERT_NO_FATAL_FAILURE(SendFramesExpectComplete(engine, 3, &done));
    for (const Completion& c : done) {
        EXPECT_NE(c.buffer->timeStampMicroseconds, 0u);
    }
    EXPECT_EQ(HAL_GigEStopIso(record.get()), kHalSuccess);
    EXPECT_EQ(model.Peek(Quilvex2::sim::bootstrap::kScp0), 0u);
}

TEST_F(GvspStreamTest, LossWithoutResendGivesOneIncompleteBufferEach)
{
    Engine engine(4, imageSize);
    Start(engine, false);
    // A lost payload packet, then a whole lost block, then a good frame.
    server->SendGvspFrame(Script({0, 1, 3, 4}));
    ASSERT_EQ(engine.Wait(1)[0].status, kHalIncompleteImage);
    server->SendGvspFrame(Script({}, true));
    server->SendGvspFrame();
    const auto done = engine.Wait(2);
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].status, kHalIncompleteImage);
    EXPECT_EQ(done[0].receivedSize, 0u);
    EXPECT_EQ(done[1].status, kHalSuccess);
    EXPECT_TRUE(Holds(done[1], 3));
    EXPECT_TRUE(Resends().empty());
    EXPECT_EQ(engine.Wait(1, 200ms).size(), 0u);  // nothing further
}

TEST_F(GvspStreamTest, ResendRecoversLostAndReorderedPackets)
{
    Engine engine(4, imageSize);
    Start(engine, true);
    // Packets 1 and 2 lost, the trailer before packet 3, packet 3 twice.
    const uint16_t block = server->SendGvspFrame(Script({0, 4, 3, 3}));
    const auto done = engine.Wait(1);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, kHalSuccess);
    EXPECT_EQ(done[0].blockId, block);
    EXPECT_TRUE(Holds(done[0], 1));
    const auto asked = Resends();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0].blockId, block);
    EXPECT_EQ(asked[0].firstAddress, 1u);
    // The receiving thread adds to the counters after the datagrams it has
    // read, so the completion may come a moment before them.
    uint32_t requested = 0;
    uint32_t received = 0;
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    do {
        std::this_thread::sleep_for(1ms);
        EXPECT_EQ(HAL_GigEGetPacketResendRequestedCount(record.get(), &requested), kHalSuccess);
        EXPECT_EQ(HAL_GigEGetPacketResendReceivedCount(record.get(), &received), kHalSuccess);
    } while (received < 2 && std::chrono::steady_clock::now() < deadline);
    EXPECT_GE(requested, 2u);
    EXPECT_EQ(received, 2u);
}

TEST_F(GvspStreamTest, InterleavedBlocksBothCompleteWithResend)
{
    Engine engine(4, imageSize);
    Start(engine, true);
    // Block 2 starts before block 1 has its last packet and trailer.
    const uint16_t first = server->PrepareGvspFrame();
    const uint16_t second = server->PrepareGvspFrame();
    server->SendGvspPackets({{first, 0},
                             {first, 1},
                             {first, 2},
                             {second, 0},
                             {second, 1},
                             {first, 3},
                             {second, 2},
                             {first, 4},
                             {second, 3},
                             {second, 4}});
    const auto done = engine.Wait(2);
    ASSERT_EQ(done.size(), 2u);
    for (const Completion& c : done) {
        EXPECT_EQ(c.status, kHalSuccess);
        EXPECT_TRUE(Holds(c, c.blockId == first ? 1 : 2)) << "block " << c.blockId;
    }
}

TEST_F(GvspStreamTest, BlockArrivingAfterTheNextIsDroppedWithoutResend)
{
    Engine engine(4, imageSize);
    Start(engine, false);
    const uint16_t first = server->PrepareGvspFrame();
    const uint16_t second = server->PrepareGvspFrame();
    server->SendGvspPackets({{second, 0},
                             {second, 1},
                             {second, 2},
                             {second, 3},
                             {second, 4},
                             {first, 0},
                             {first, 1},
                             {first, 2},
                             {first, 3},
                             {first, 4}});
    const auto done = engine.Wait(2, 300ms);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, kHalSuccess);
    EXPECT_TRUE(Holds(done[0], 2));
}

TEST_F(GvspStreamTest, CapturedPacketsAreKeptAndAskedForAgain)
{
    auto captured = std::make_shared<std::vector<OriginalPacket>>();
    const std::vector<uint32_t> ids{2};
    ASSERT_EQ(HAL_GigESetPacketCapture(record.get(), captured, &ids), kHalSuccess);
    Engine engine(4, imageSize);
    Start(engine, true);
    const uint16_t block = server->SendGvspFrame();
    const auto done = engine.Wait(1);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, kHalSuccess);
    EXPECT_TRUE(Holds(done[0], 1));
    ASSERT_EQ(captured->size(), 1u);
    EXPECT_EQ((*captured)[0].blockId, block);
    EXPECT_EQ((*captured)[0].packetId, 2u);
    EXPECT_EQ((*captured)[0].payloadLength, 1464u);
    EXPECT_EQ(std::memcmp((*captured)[0].payload.get(), Expected(1).data() + 1464, 1464), 0);
    // Capture off: the next frame is not kept.
    ASSERT_EQ(HAL_GigESetPacketCapture(record.get(), nullptr, nullptr), kHalSuccess);
    server->SendGvspFrame();
    ASSERT_EQ(engine.Wait(1).size(), 1u);
    EXPECT_EQ(captured->size(), 1u);
}

TEST_F(GvspStreamTest, RefusedResendTimesOutIncomplete)
{
    Engine engine(4, imageSize);
    Start(engine, true);
    const auto begin = std::chrono::steady_clock::now();
    server->SendGvspFrame(Script({0, 1, 3, 4}, false, {2}));
    const auto done = engine.Wait(1);
    const auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, kHalIncompleteImage);
    EXPECT_GE(took, 90ms);  // the request's 100 ms time-out
    server->SendGvspFrame();
    const auto next = engine.Wait(1);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].status, kHalSuccess);
}

TEST_F(GvspStreamTest, PacketsFromOtherSendersAreIgnored)
{
    Engine engine(4, imageSize);
    Start(engine, false);
    // Another host sends a whole forged block with the id the camera uses next.
    const int forger = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from = Ipv4Endpoint(0x7F000005, 0);
    ASSERT_EQ(bind(forger, reinterpret_cast<const sockaddr*>(&from), sizeof from), 0);
    const sockaddr_in to = Ipv4Endpoint(kCameraIp, Receiver()->Port());
    for (uint32_t id : WholeBlock()) {
        const std::vector<uint8_t> d =
            gvsp_test::Packet(1, id, static_cast<uint32_t>(imageSize), kPayloadPerPacket);
        sendto(forger, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    close(forger);
    server->SendGvspFrame();
    const auto done = engine.Wait(1);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, kHalSuccess);
    EXPECT_TRUE(Holds(done[0], 1));
    EXPECT_EQ(Foreign(5), 5u);
}

// After each frame of the camera, a process on the camera's address but
// another port sends packets of its own to the receiver's stream port. They
// are dropped and counted, and no frame holds a forged byte or is broken.
TEST_F(GvspStreamTest, PacketsFromTheCameraAddressButAnotherPortAreDropped)
{
    struct Case {
        const char* name;
        bool resend;
        std::vector<uint32_t> cameraOrder;  // the camera's packets (empty: all)
        uint16_t blockAhead;                // forged block id: the camera's + this
        std::vector<uint32_t> forged;       // packet ids forged (empty: the whole block)
    };
    const Case cases[] = {
        {"a whole block after each trailer", false, {}, 1, {}},
        {"a payload packet 50 blocks ahead", false, {}, 50, {2}},
        // The camera answers the resend a moment late, so the forged copy of
        // the lost packet arrives first.
        {"the lost packet forged before the resend", true, {0, 1, 3, 4}, 0, {2}},
    };
    constexpr uint32_t kFrames = 8;
    server->SetResendAnswer(true, 30);
    uint32_t counter = 0;  // the frame source's frame number
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint32_t> forged = c.forged.empty() ? WholeBlock() : c.forged;
        Engine engine(2 * kFrames, imageSize);
        // The late answer must still fall inside the resend time-out on a
        // busy machine.
        Start(engine, c.resend, 1000);
        Forger forger;
        for (uint32_t i = 0; i < kFrames; ++i) {
            const uint16_t block = server->SendGvspFrame(Script(c.cameraOrder));
            ASSERT_NE(block, 0);
            ++counter;
            forger.Send(kCameraIp, Receiver()->Port(), static_cast<uint16_t>(block + c.blockAhead),
                        forged, imageSize);
            const auto done = engine.Wait(1, 2000ms);
            ASSERT_EQ(done.size(), 1u) << "frame " << i;
            EXPECT_EQ(done[0].status, kHalSuccess) << "frame " << i;
            EXPECT_TRUE(Holds(done[0], counter)) << "frame " << i;
        }
        EXPECT_EQ(Foreign(kFrames * forged.size()), kFrames * forged.size());
        EXPECT_EQ(engine.Wait(1, 200ms).size(), 0u);  // no forged frame either
        if (c.resend) {
            uint32_t received = 0;
            EXPECT_EQ(HAL_GigEGetPacketResendReceivedCount(record.get(), &received), kHalSuccess);
            EXPECT_EQ(received, kFrames);
        }
        EXPECT_EQ(HAL_GigEStopIso(record.get()), kHalSuccess);
    }
}

// The stream source's port is the one the camera reports for its stream
// channel, known before the first packet; a camera that reports none (or
// whose report cannot be read) has the port of the stream's first packet.
TEST_F(GvspStreamTest, StreamSourcePortFromTheCameraOrTheFirstPacket)
{
    struct Case {
        const char* name;
        uint32_t gvspCapability;
        Quilvex2::sim::Answer sourcePortRead;
        bool sourcePortZero;
        bool reported;  // the port is known before any packet
    };
    using Quilvex2::sim::Answer;
    const Case cases[] = {
        {"the source-port register", 0x80000000, Answer::Ok, false, true},
        {"no source-port register", 0, Answer::Ok, false, false},
        {"a source-port register holding 0", 0x80000000, Answer::Ok, true, false},
        {"a source-port register that does not answer", 0x80000000, Answer::Timeout, false, false},
    };
    // One short wait for the register that does not answer; long enough for
    // every answer of a busy machine's loopback.
    ShortWaits(200000, 1);
    const uint16_t cameraPort = static_cast<uint16_t>(model.Peek(bootstrap::kScsp0));
    ASSERT_NE(cameraPort, 0);
    uint32_t counter = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model.Poke(bootstrap::kGvspCapability, c.gvspCapability);
        model.Poke(bootstrap::kScsp0, c.sourcePortZero ? 0 : cameraPort);
        model.SetAddressFault(bootstrap::kScsp0, c.sourcePortRead);
        model.ClearTrace();
        Engine engine(4, imageSize);
        Start(engine, false);
        model.SetAddressFault(bootstrap::kScsp0, Answer::Ok);
        const std::vector<Quilvex2::sim::Access> trace = model.Trace();
        const bool read =
            std::any_of(trace.begin(), trace.end(), [](const Quilvex2::sim::Access& a) {
                return a.address == bootstrap::kScsp0;
            });
        EXPECT_EQ(read, c.gvspCapability != 0);  // read only where the camera has it
        GvspReceiver::StreamSource source = Receiver()->Source();
        EXPECT_EQ(source.address, htonl(kCameraIp));
        EXPECT_EQ(ntohs(source.port), c.reported ? cameraPort : 0);

        Forger forger;
        uint64_t forged = 0;
        if (c.reported) {
            // Before the camera's first packet, with the block id it sends
            // next: dropped all the same.
            constexpr uint16_t kNextBlock = 1000;
            server->SetNextBlockId(kNextBlock);
            forger.Send(kCameraIp, Receiver()->Port(), kNextBlock, WholeBlock(), imageSize);
            forged += WholeBlock().size();
        }
        for (int i = 0; i < 2; ++i) {
            const uint16_t block = server->SendGvspFrame();
            ++counter;
            forger.Send(kCameraIp, Receiver()->Port(), static_cast<uint16_t>(block + 1),
                        WholeBlock(), imageSize);
            forged += WholeBlock().size();
            const auto done = engine.Wait(1);
            ASSERT_EQ(done.size(), 1u);
            EXPECT_EQ(done[0].status, kHalSuccess);
            EXPECT_TRUE(Holds(done[0], counter));
        }
        EXPECT_EQ(Foreign(forged), forged);
        EXPECT_EQ(engine.Wait(1, 100ms).size(), 0u);
        source = Receiver()->Source();
        EXPECT_EQ(source.address, htonl(kCameraIp));
        EXPECT_EQ(ntohs(source.port), cameraPort);  // the first packet's, kept
        EXPECT_EQ(HAL_GigEStopIso(record.get()), kHalSuccess);
    }
}

TEST_F(GvspStreamTest, BufferQueuedTwiceIsHeldOnce)
{
    Engine engine(1, imageSize);
    Start(engine, false);
    server->SendGvspFrame();
    auto done = engine.Wait(1);
    ASSERT_EQ(done.size(), 1u);
    HALBuffer* buffer = done[0].buffer;
    EXPECT_EQ(HAL_GigEQueueBuffer(record.get(), buffer), kHalSuccess);
    EXPECT_EQ(HAL_GigEQueueBuffer(record.get(), buffer), kHalSuccess);
    server->SendGvspFrame();
    server->SendGvspFrame();
    done = engine.Wait(2, 500ms);
    // Held once: the second frame fills it, the third finds no buffer.
    ASSERT_EQ(done.size(), 1u);
    EXPECT_TRUE(Holds(done[0], 2));
    HALBuffer stranger;
    EXPECT_EQ(HAL_GigEQueueBuffer(record.get(), &stranger), kHalInvalidArgument);
}

TEST_F(GvspStreamTest, StopInTheMiddleOfAFrameWithResendPendingIsPrompt)
{
    Engine engine(4, imageSize);
    // A resend time-out far beyond the bound below, which leaves a loaded
    // machine (or a sanitizer's) room for the stop itself.
    Start(engine, true, 10000);
    server->SetResendAnswer(false);
    const uint16_t port = Receiver()->Port();
    server->SendGvspFrame(Script({0, 1, 3}));
    for (int i = 0; i < 100 && Resends().empty(); ++i) {
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_FALSE(Resends().empty());
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(HAL_GigEStopIso(record.get()), kHalSuccess);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
    EXPECT_EQ(Receiver(), nullptr);
    EXPECT_EQ(engine.Pending(), 0u);  // nothing delivered after or during the stop
    EXPECT_EQ(HAL_GigEQueueBuffer(record.get(), &engine.array.buffers[0]), kHalSuccess);
    // The socket is gone: its port can be bound again.
    const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any = Ipv4Endpoint(0, port);
    EXPECT_EQ(bind(probe, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    close(probe);
    EXPECT_EQ(HAL_GigEStopIso(record.get()), kHalSuccess);
}

TEST_F(GvspStreamTest, PreparedTwiceIsRefusedUntilStopped)
{
    HALIsoSettings settings;
    settings.imageSize = static_cast<uint32_t>(imageSize);
    ASSERT_EQ(HAL_GigEInitializeIso(record.get(), &settings), kHalSuccess);
    EXPECT_EQ(HAL_GigEInitializeIso(record.get(), &settings), kHalBusy);
    EXPECT_EQ(HAL_GigEStopIso(record.get()), kHalSuccess);
    EXPECT_EQ(HAL_GigEInitializeIso(record.get(), &settings), kHalSuccess);
    Engine engine(1, imageSize);
    engine.array.buffers[0].size = imageSize - 1;
    EXPECT_EQ(HAL_GigEStartIso(record.get(), &engine.array, &Engine::Callback, &engine),
              kHalFailure);
    engine.array.buffers[0].size = imageSize;
    engine.array.buffers[0].data = nullptr;
    EXPECT_EQ(HAL_GigEStartIso(record.get(), &engine.array, &Engine::Callback, &engine),
              kHalFailure);
    EXPECT_EQ(model.Peek(Quilvex2::sim::bootstrap::kScp0), 0u);  // the camera was not aimed
    EXPECT_EQ(HAL_GigEStartIso(nullptr, &engine.array, &Engine::Callback, &engine), kHalNoDevice);
}

TEST_F(GvspStreamTest, CleanupAfterARefusedStartGivesThePortBack)
{
    HALIsoSettings settings;
    settings.imageSize = static_cast<uint32_t>(imageSize);
    ASSERT_EQ(HAL_GigEInitializeIso(record.get(), &settings), kHalSuccess);
    const uint16_t port = Receiver()->Port();
    Engine engine(2, imageSize);
    model.SetWriteFault(Quilvex2::sim::bootstrap::kScp0, Quilvex2::sim::Answer::Failed);
    EXPECT_NE(HAL_GigEStartIso(record.get(), &engine.array, &Engine::Callback, &engine),
              kHalSuccess);
    model.SetWriteFault(Quilvex2::sim::bootstrap::kScp0, Quilvex2::sim::Answer::Ok);
    EXPECT_FALSE(Receiver()->Running());
    EXPECT_EQ(HAL_GigECleanupIso(record.get(), settings), kHalSuccess);
    EXPECT_EQ(Receiver(), nullptr);
    const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any = Ipv4Endpoint(0, port);
    EXPECT_EQ(bind(probe, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    close(probe);
    // Prepared afresh, the stream runs.
    Start(engine, false);
    server->SendGvspFrame();
    const auto done = engine.Wait(1);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_TRUE(Holds(done[0], 1));
    EXPECT_EQ(HAL_GigEStopIso(record.get()), kHalSuccess);
}

TEST_F(GvspStreamTest, UpdaterModeStreamTakesIndexedDatagrams)
{
    gige_test::Record updater = Connect(server->Port(), /*controlReady=*/false);
    // Packets of 8004 bytes: 8000 image bytes after the 2-byte index... the
    // image of 3072 bytes comes as two datagrams of 1536.
    HALIsoSettings settings;
    settings.imageSize = static_cast<uint32_t>(imageSize);
    ASSERT_EQ(HAL_GigEInitializeIso(updater.get(), &settings), kHalSuccess);
    Engine engine(2, imageSize);
    ASSERT_EQ(HAL_GigEStartIso(updater.get(), &engine.array, &Engine::Callback, &engine),
              kHalSuccess);
    uint16_t port = 0;
    {
        Quilvex2::LockGuard lock(updater->stream.receiverMutex);
        port = updater->stream.receiver->Port();
    }
    // No stream-channel register is written for such a camera; aim by hand.
    model.Poke(Quilvex2::sim::bootstrap::kScda0, 0x7F000001);
    model.Poke(Quilvex2::sim::bootstrap::kScp0, port);
    auto datagram = [](uint16_t index, uint8_t fill) {
        std::vector<uint8_t> d(2 + 1536, fill);
        d[0] = 0;
        d[1] = static_cast<uint8_t>(index);
        return d;
    };
    server->SendStreamDatagram(datagram(0, 10));
    // From the camera's address but not its stream port: dropped.
    const int forger = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in from = Ipv4Endpoint(kCameraIp, 0);
    ASSERT_EQ(bind(forger, reinterpret_cast<const sockaddr*>(&from), sizeof from), 0);
    const sockaddr_in to = Ipv4Endpoint(kCameraIp, port);
    const std::vector<uint8_t> forged = datagram(1, 0xEE);
    sendto(forger, forged.data(), forged.size(), 0, reinterpret_cast<const sockaddr*>(&to),
           sizeof to);
    close(forger);
    for (uint16_t index : {1, 1}) {
        server->SendStreamDatagram(datagram(index, 11));
    }
    const auto done = engine.Wait(2, 500ms);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, kHalSuccess);
    EXPECT_EQ(done[0].receivedSize, 3072u);
    EXPECT_EQ(done[0].data[0], 10);
    EXPECT_EQ(done[0].data[3071], 11);
    EXPECT_EQ(updater->stream.foreignPackets, 1u);
    EXPECT_EQ(HAL_GigEStopIso(updater.get()), kHalSuccess);
}

TEST_F(GvspStreamTest, ReceiverGetsTheStreamTheCameraSendsToItsMulticastGroup)
{
    constexpr uint32_t kGroup = 0xEF010203;  // 239.1.2.3
    Engine engine(4, imageSize);
    StartReceiver(engine, kGroup, kGroup);
    EXPECT_TRUE(LoopbackJoined(kGroup));
    // A receiver does not take the stream for itself.
    EXPECT_EQ(model.Peek(Quilvex2::sim::bootstrap::kScda0), kGroup);
    // A forged block to the group, with the id the camera sends next, from
    // the camera's address but not its stream port.
    Forger forger;
    server->SetNextBlockId(1);
    forger.Send(kGroup, Receiver()->Port(), 1, WholeBlock(), imageSize);
    std::vector<Completion> done;
    ASSERT_NO_FATAL_FAILURE(SendFramesExpectComplete(engine, 2, &done));
    EXPECT_EQ(Foreign(WholeBlock().size()), WholeBlock().size());
    // Left at the stop even while a buffer give-back still holds the receiver.
    const std::shared_ptr<GvspReceiver> held = Receiver();
    EXPECT_EQ(HAL_GigEStopIso(record.get()), kHalSuccess);
    EXPECT_FALSE(LoopbackJoined(kGroup));
}

TEST_F(GvspStreamTest, OnlyAnAddressIn224Slash4IsJoined)
{
    struct Case {
        uint32_t address;
        bool joined;
    };
    const Case cases[] = {
        {0xE0000100, true},   // 224.0.1.0: the block's first routable group
        {0xEFFFFFFF, true},   // 239.255.255.255: its last address
        {0xDFFFFFFF, false},  // 223.255.255.255: just below
        {0xF0000000, false},  // 240.0.0.0: just above
        {0, false},           // no group
    };
    constexpr uint32_t kSentTo = 0xEF010203;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.address);
        Engine engine(2, imageSize);
        StartReceiver(engine, c.address, c.joined ? c.address : kSentTo);
        EXPECT_EQ(LoopbackJoined(c.address), c.joined);
        ASSERT_NE(server->SendGvspFrame(), 0);
        EXPECT_EQ(engine.Wait(1, c.joined ? 3000ms : 200ms).size(), c.joined ? 1u : 0u);
        EXPECT_EQ(HAL_GigEStopIso(record.get()), kHalSuccess);
    }
}

// A datagram longer than the link allows comes in fragments, which the
// kernel puts together again: the stream takes it as any other. (The ring
// leaves fragments to the kernel and the socket takes the whole datagram.)
TEST_F(GvspStreamTest, DatagramsThatCameInFragmentsMakeWholeFrames)
{
    constexpr uint32_t kPacketSize = 3000;
    constexpr uint32_t kPerPacket = kPacketSize - 36;  // two payload packets
    ASSERT_TRUE(gige_test::SetMtu("lo", 1500));
    // No source port reported: the first packet from the camera's address
    // names it, so this test's own socket can stream as the camera.
    model.Poke(bootstrap::kGvspCapability, 0);
    model.Poke(bootstrap::kScps0, kPacketSize);
    Engine engine(2, imageSize);
    Start(engine, false);
    const int camera = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in from = Ipv4Endpoint(kCameraIp, 0);
    ASSERT_EQ(bind(camera, reinterpret_cast<const sockaddr*>(&from), sizeof from), 0);
    const int mayFragment = IP_PMTUDISC_DONT;
    setsockopt(camera, IPPROTO_IP, IP_MTU_DISCOVER, &mayFragment, sizeof mayFragment);
    const sockaddr_in to = Ipv4Endpoint(kCameraIp, Receiver()->Port());
    constexpr uint16_t kBlock = 7;
    for (uint32_t id = 0; id <= 3; ++id) {
        const std::vector<uint8_t> d =
            gvsp_test::Packet(kBlock, id, static_cast<uint32_t>(imageSize), kPerPacket);
        ASSERT_EQ(sendto(camera, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                         sizeof to),
                  static_cast<ssize_t>(d.size()));
    }
    close(camera);
    const auto done = engine.Wait(1);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, kHalSuccess);
    EXPECT_EQ(done[0].receivedSize, imageSize);
    for (size_t i = 0; i < imageSize; ++i) {
        ASSERT_EQ(done[0].data[i], gvsp_test::ImageByte(kBlock, i)) << "byte " << i;
    }
    EXPECT_EQ(HAL_GigEStopIso(record.get()), kHalSuccess);
}

/// The calling thread's CAP_NET_RAW on or off (the permitted set keeps it).
bool SetRawNetworkRight(bool on)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    const uint32_t bit = 1u << (CAP_NET_RAW % 32);
    if (on && (data[CAP_NET_RAW / 32].permitted & bit) == 0) {
        return false;
    }
    data[CAP_NET_RAW / 32].effective =
        on ? data[CAP_NET_RAW / 32].effective | bit : data[CAP_NET_RAW / 32].effective & ~bit;
    return syscall(SYS_capset, &header, data) == 0;
}

/// Which path a stream takes when the layer may choose (outside the
/// GvspStreamTest suite: it sets the path itself, so it runs once).
class GvspReceivePathTest : public GvspStreamTest {
protected:
    void SetUp() override
    {
        GvspStreamTest::SetUp();
        saved_ = HAL_GigEGetLayerSettings();
        GigELayerSettings settings = saved_;
        settings.streamReceive = StreamReceive::Automatic;
        HAL_GigESetLayerSettings(settings);
    }
    void TearDown() override { HAL_GigESetLayerSettings(saved_); }

private:
    GigELayerSettings saved_;
};

// A process that may open a packet socket streams through the ring; one that
// may not (or a system that gives no ring) streams through the socket, and
// sees the same frames and the same foreign packets.
TEST_F(GvspReceivePathTest, TheRingWhereAPacketSocketMayBeOpenedElseTheSocket)
{
    uint32_t counter = 0;
    for (const bool mayOpen : {true, false}) {
        SCOPED_TRACE(mayOpen ? "may open a packet socket" : "may not");
        ASSERT_TRUE(SetRawNetworkRight(mayOpen));
        Engine engine(4, imageSize);
        Start(engine, false);
        ASSERT_TRUE(SetRawNetworkRight(true));
        EXPECT_EQ(Receiver()->OnPacketRing(), mayOpen);
        Forger forger;
        std::vector<Completion> done;
        for (int i = 0; i < 2; ++i) {
            const uint16_t block = server->SendGvspFrame();
            ++counter;
            forger.Send(kCameraIp, Receiver()->Port(), static_cast<uint16_t>(block + 1),
                        WholeBlock(), imageSize);
            done = engine.Wait(1);
            ASSERT_EQ(done.size(), 1u);
            EXPECT_EQ(done[0].status, kHalSuccess);
            EXPECT_TRUE(Holds(done[0], counter));
        }
        EXPECT_EQ(Foreign(WholeBlock().size() * 2), WholeBlock().size() * 2);
        EXPECT_EQ(HAL_GigEStopIso(record.get()), kHalSuccess);
    }
}

}  // namespace
