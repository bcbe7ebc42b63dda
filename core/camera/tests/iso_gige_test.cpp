// The stream engine end to end: the GigE adapter and layer against the
// simulated camera over loopback, in a private network namespace.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/camera/iso.h"
#include "core/hal/adapters/gige_interface.h"
#include "core/hal/gige/gvsp_receiver.h"
#include "core/hal/gige/tests/gige_fixture.h"
#include "core/testing/thread_count.h"
#include "tests/sim/frame_source.h"

namespace gige_test {
namespace {

using namespace std::chrono_literals;
using Quilvex2::ErrorType;
using Quilvex2::Image;

constexpr uint32_t kFrameInfo = 0x12F8;
constexpr uint32_t kIsoEnable = 0x614;
constexpr uint32_t kBuffers = 10;

using Quilvex2::Testing::DescriptorCount;
using Quilvex2::Testing::ThreadCount;

/// The threads and descriptors are back to these counts.
void ExpectBackTo(int threads, int descriptors)
{
    Quilvex2::Testing::WaitForCounts(threads, descriptors);
    EXPECT_EQ(ThreadCount(), threads);
    EXPECT_EQ(DescriptorCount(), descriptors);
}

class IsoOverGigE : public GigECameraTest {
protected:
    void SetUp() override
    {
        if (!InPrivateNetwork()) {
            GTEST_SKIP() << "needs a private network namespace";
        }
        GigECameraTest::SetUp();
        ShortWaits();
        model.SetFrameFormat(format);
        model.DefineRegister(model.Command(kFrameInfo), Quilvex2::sim::RegisterBits{});
        layer = record.get();
        hw = std::make_shared<Quilvex2::GigEInterface>(record.release());
        // The layer reports block ids only with packet resend on.
        const PacketResendInfo resend{true, 10, 100, 2};
        ASSERT_EQ(hw->SetPacketResendInfo(&resend), kHalSuccess);
        iso = std::make_shared<Quilvex2::Iso>();
        iso->SetIO(hw, iidc::kGigECommandBase, iidc::kRegisterSpaceBase);
        const auto size = static_cast<uint32_t>(Quilvex2::sim::FrameBytes(format));
        ASSERT_EQ(iso->SetImageParameters(format.height, format.width, 8,
                                          Quilvex2::PixelFormat::Mono8,
                                          Quilvex2::BayerTileFormat::None),
                  ErrorType::Ok);
        iso->SetImageSize(size);
        iso->SetBufferSize(size);
        iso->SetPacketSize(1500);
        // Each released image goes back through the job thread while the
        // next frames arrive: the buffers give it time to, even on a loaded
        // machine.
        iso->SetNumBuffers(kBuffers);
        iso->SetGrabTimeout(3000);
        ASSERT_EQ(iso->SetGrabMode(Quilvex2::GRABMODE_KEEP_ALL), ErrorType::Ok);
    }

    void TearDown() override
    {
        if (iso) {
            iso->StopIsochronous();
        }
        if (hw) {
            hw->Close();
        }
    }

    /// Sends the next frame once the layer holds a buffer for it: a released
    /// image's buffer goes back through the engine's job thread, which a
    /// loaded machine may run a few frames late.
    uint16_t SendFrame()
    {
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::shared_ptr<GvspReceiver> receiver;
            {
                Quilvex2::LockGuard lock(layer->stream.receiverMutex);
                receiver = layer->stream.receiver;
            }
            if (receiver && receiver->QueuedBuffers() > 0) {
                break;
            }
            std::this_thread::sleep_for(1ms);
        }
        return server->SendGvspFrame();
    }

    /// The image the camera sent as frame `counter`, pixel for pixel.
    void ExpectFrame(const Image& image, uint32_t counter)
    {
        std::vector<uint8_t> expected;
        Quilvex2::sim::FillFrame(format, counter, &expected);
        ASSERT_EQ(image.GetDataSize(), expected.size());
        EXPECT_EQ(std::memcmp(image.GetData(), expected.data(), expected.size()), 0)
            << "frame " << counter;
    }

    Quilvex2::sim::FrameFormat format{64, 48, Quilvex2::sim::SimPixelFormat::Mono8};
    GigECameraInfo_t* layer = nullptr;  // owned by hw
    std::shared_ptr<Quilvex2::GigEInterface> hw;
    std::shared_ptr<Quilvex2::Iso> iso;
};

TEST_F(IsoOverGigE, FramesArriveWholeInOrderWithTheirBlockIds)
{
    ASSERT_EQ(iso->StartIsochronous(nullptr, nullptr, iso), ErrorType::Ok);
    constexpr uint32_t kFrames = kBuffers + 6;  // more than the buffers: each must come back
    for (uint32_t i = 1; i <= kFrames; ++i) {
        const uint16_t blockId = SendFrame();
        ASSERT_NE(blockId, 0);
        Image image;
        ASSERT_EQ(iso->RetrieveBuffer(&image), ErrorType::Ok);
        EXPECT_EQ(image.GetBlockId(), blockId);
        ExpectFrame(image, i);
        EXPECT_GT(image.GetTimeStamp().seconds, 0);
    }
    EXPECT_EQ(iso->GetSkippedCount(), 0u);
}

TEST_F(IsoOverGigE, NewestModeGivesOlderFramesBackToTheLayer)
{
    ASSERT_EQ(iso->SetGrabMode(Quilvex2::GRABMODE_KEEP_NEWEST), ErrorType::Ok);
    ASSERT_EQ(iso->StartIsochronous(nullptr, nullptr, iso), ErrorType::Ok);
    constexpr uint32_t kFrames = kBuffers + 6;  // more than the buffers: the dropped came back
    for (uint32_t i = 0; i < kFrames; ++i) {
        SendFrame();
    }
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (iso->GetDroppedCount() < kFrames - 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(iso->GetDroppedCount(), kFrames - 1);
    iso->SetGrabTimeout(0);
    Image image;
    ASSERT_EQ(iso->RetrieveBuffer(&image), ErrorType::Ok);
    ExpectFrame(image, kFrames);
    EXPECT_EQ(iso->RetrieveBuffer(&image), ErrorType::Timeout);
}

TEST_F(IsoOverGigE, WrapOfTheBlockIdSkipsNothing)
{
    server->SetNextBlockId(65533);
    ASSERT_EQ(iso->StartIsochronous(nullptr, nullptr, iso), ErrorType::Ok);
    const uint32_t expected[] = {65533, 65534, 65535, 1, 2};
    for (uint32_t id : expected) {
        server->SendGvspFrame();
        Image image;
        ASSERT_EQ(iso->RetrieveBuffer(&image), ErrorType::Ok);
        EXPECT_EQ(image.GetBlockId(), id);
    }
    EXPECT_EQ(iso->GetSkippedCount(), 0u);
}

TEST_F(IsoOverGigE, StartStopCyclesLeaveNoThreadOrDescriptor)
{
    const int threads = ThreadCount();
    const int descriptors = DescriptorCount();
    for (uint32_t cycle = 1; cycle <= 20; ++cycle) {
        ASSERT_EQ(iso->StartIsochronous(nullptr, nullptr, iso), ErrorType::Ok);
        server->SendGvspFrame();
        Image image;
        ASSERT_EQ(iso->RetrieveBuffer(&image), ErrorType::Ok);
        ExpectFrame(image, cycle);
        ASSERT_EQ(iso->StopIsochronous(), ErrorType::Ok);
    }
    ExpectBackTo(threads, descriptors);
}

// Holds every port a stream could be received on.
class StreamPortsTaken {
public:
    StreamPortsTaken()
    {
        // One descriptor per port: more than a default limit allows.
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        const rlim_t needed = static_cast<rlim_t>(DescriptorCount()) + kFurtherStreamPorts + 64;
        if (limit.rlim_cur < needed) {
            limit.rlim_cur = needed;
            limit.rlim_max = std::max(limit.rlim_max, needed);
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        for (uint32_t port = kFirstStreamPort; port <= kFirstStreamPort + kFurtherStreamPorts;
             ++port) {
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const sockaddr_in any = Ipv4Endpoint(INADDR_ANY, static_cast<uint16_t>(port));
            if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0) {
                sockets_.push_back(fd);
            } else if (fd >= 0) {
                close(fd);
            }
        }
    }
    ~StreamPortsTaken()
    {
        for (int fd : sockets_) {
            close(fd);
        }
    }
    StreamPortsTaken(const StreamPortsTaken&) = delete;
    StreamPortsTaken& operator=(const StreamPortsTaken&) = delete;

private:
    std::vector<int> sockets_;
};

// A start that fails at any step gives back everything it took: the layer's
// socket, packet buffers and thread, and the engine's threads; the next
// start once the fault is gone streams as usual. A start that fails after
// the stream counted as started gives them back at the stop.
TEST_F(IsoOverGigE, FailedStartsLeaveNoThreadOrDescriptor)
{
    struct Case {
        const char* name;
        std::function<std::shared_ptr<void>()> arm;  // the fault lasts while the result lives
        ErrorType expected;
        bool stopNeeded;
    };
    const Case cases[] = {
        {"camera refuses the stream channel",
         [this] {
             model.SetWriteFault(Quilvex2::sim::bootstrap::kScp0, Quilvex2::sim::Answer::Failed);
             return std::shared_ptr<void>(nullptr, [this](void*) {
                 model.SetWriteFault(Quilvex2::sim::bootstrap::kScp0, Quilvex2::sim::Answer::Ok);
             });
         },
         ErrorType::LowLevelFailure, false},
        {"no stream port can be bound", [] { return std::make_shared<StreamPortsTaken>(); },
         ErrorType::LowLevelFailure, false},
        {"camera ignores the switch-on",
         [this] {
             // Read by the camera's server thread.
             auto on = std::make_shared<std::atomic<bool>>(true);
             model.OnWrite(model.Command(kIsoEnable), [this, on](uint32_t value) {
                 if (*on && value != 0) {
                     model.Poke(model.Command(kIsoEnable), 0);
                 }
             });
             return std::shared_ptr<void>(nullptr, [on](void*) { *on = false; });
         },
         ErrorType::IsochStartFailed, true},
    };
    uint32_t counter = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int threads = ThreadCount();
        {
            const std::shared_ptr<void> fault = c.arm();
            const int descriptors = DescriptorCount();
            for (int attempt = 0; attempt < 20; ++attempt) {
                const Quilvex2::Error failed = iso->StartIsochronous(nullptr, nullptr, iso);
                ASSERT_EQ(failed.GetType(), c.expected) << failed.GetDescription();
                EXPECT_EQ(iso->IsStreaming(), c.stopNeeded);
                if (c.stopNeeded) {
                    ASSERT_EQ(iso->StopIsochronous(), ErrorType::Ok);
                }
            }
            ExpectBackTo(threads, descriptors);
        }
        ASSERT_EQ(iso->StartIsochronous(nullptr, nullptr, iso), ErrorType::Ok);
        ASSERT_NE(server->SendGvspFrame(), 0);
        Image image;
        ASSERT_EQ(iso->RetrieveBuffer(&image), ErrorType::Ok);
        ExpectFrame(image, ++counter);
        ASSERT_EQ(iso->StopIsochronous(), ErrorType::Ok);
    }
}

TEST_F(IsoOverGigE, CloseStopsTheStreamAndWakesTheWaiter)
{
    ASSERT_EQ(iso->StartIsochronous(nullptr, nullptr, iso), ErrorType::Ok);
    iso->SetGrabTimeout(Quilvex2::GRAB_TIMEOUT_NO_LIMIT);
    Image image;
    auto waiter = std::async(std::launch::async, [&] { return iso->RetrieveBuffer(&image); });
    EXPECT_EQ(waiter.wait_for(30ms), std::future_status::timeout);
    hw->Close();
    EXPECT_EQ(waiter.get(), ErrorType::IsochNotStarted);
    EXPECT_FALSE(iso->IsStreaming());
}

TEST_F(IsoOverGigE, ImageKeptPastAStopIsReleasedAfterTheNextStart)
{
    ASSERT_EQ(iso->StartIsochronous(nullptr, nullptr, iso), ErrorType::Ok);
    server->SendGvspFrame();
    Image kept;
    ASSERT_EQ(iso->RetrieveBuffer(&kept), ErrorType::Ok);
    ASSERT_EQ(iso->StopIsochronous(), ErrorType::Ok);
    ASSERT_EQ(iso->StartIsochronous(nullptr, nullptr, iso), ErrorType::Ok);
    ASSERT_EQ(kept.ReleaseBuffer(), ErrorType::Ok);
    // The new run streams into its own buffers, all still with the layer.
    for (uint32_t i = 2; i <= kBuffers + 6; ++i) {
        ASSERT_NE(SendFrame(), 0) << "frame " << i;
        Image image;
        ASSERT_EQ(iso->RetrieveBuffer(&image), ErrorType::Ok) << "frame " << i;
        ExpectFrame(image, i);
    }
}

}  // namespace
}  // namespace gige_test
