// Restart and rediscovery of a GigE camera, end to end: the engine reaches
// the simulated GigE camera's boot monitor through its own channel (the core
// C interface over the real bus layers), restarts it on the jump word (the
// camera drops off the network meanwhile) and waits for it on a thread of
// its own: it comes back, comes back at another address that the engine
// forces back, or stays away past the limit. Discovery broadcasts: every
// test runs in a private network namespace.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/hal/gige/gige_camera.h"
#include "tests/sim/gige/sim_gige_camera.h"
#include "tests/sim/usb/fake_libusb.h"
#include "updater/engine/tests/engine_fixture.h"
#include "updater/engine/tests/gige_addresses.h"

namespace {

// The wall clock of this program, which a test may step as a time service
// steps a host's clock; the other clocks run on.
std::atomic<int64_t> g_wallClockStepSeconds{0};

}  // namespace

// The C library's wall clock, in whole seconds and finer, for every caller
// in this program (the C++ clocks read it through clock_gettime); the kernel
// keeps the time, and the steady clocks are left as they are. Exported, so
// that the shared libraries' calls come here too.
extern "C" __attribute__((visibility("default"))) int clock_gettime(clockid_t clock, timespec* out)
{
    const int result = static_cast<int>(syscall(SYS_clock_gettime, clock, out));
    if (result == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) {
        out->tv_sec += g_wallClockStepSeconds.load();
    }
    return result;
}

extern "C" __attribute__((visibility("default"))) time_t time(time_t* out)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (out != nullptr) {
        *out = now.tv_sec;
    }
    return now.tv_sec;
}

namespace Quilvex2::Firmware {
namespace {

using test_support::BlockPlan;
using test_support::BuildBlock;
using test_support::EngineOutcome;
using test_support::Octets;
using test_support::RunEngine;

constexpr uint32_t kSerial = 9401;
constexpr uint32_t kHome = 0x7F000002;       // 127.0.0.2
constexpr uint32_t kElsewhere = 0x7F000009;  // 127.0.0.9
constexpr uint32_t kBank1 = 0x100000;
// 20 s of rediscovery are 2 s here: a pass of discovery, a read and the
// reconnection attempts fits well inside.
constexpr double kGigEClock = 0.1;

class GigERestart : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("QV2_IN_NETNS") == nullptr) {
            GTEST_SKIP() << "GigE discovery broadcasts: only inside a private network namespace";
        }
        sim::FakeUsbBus::Instance().Reset();
        set_engine_time_scale(kGigEClock);
        set_max_transfer_size(128);
        set_big_endian(false);
        char pattern[] = "/tmp/qv2-engine-gige-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;

        sim::CameraIdentity rom;
        rom.serialNumber = kSerial;
        model_ = std::make_unique<sim::SimCamera>(rom);
        sim::SimBootMonitorOptions options;
        options.restartMs = 0;  // the network decides how long it is away
        options.erasePolls = 1;
        options.onRestart = [this](uint32_t) { OnRestart(); };
        monitor_ = std::make_unique<sim::SimBootMonitor>(*model_, options);
        monitor_->AnswerJump(true);
        for (uint32_t address : {options.hardwareInfo[6], options.hardwareInfo[7]}) {
            monitor_->PokeMemory(address, test_support::MonitorImage(address));
        }
        identity_.ip = kHome;
        identity_.serialNumber = std::to_string(kSerial);
        auto server = std::make_unique<sim::SimGigECamera>(*model_, identity_);
        {
            // The server's thread hears of the restart: what it reads is set
            // under the lock (a datagram is no order between threads).
            std::lock_guard<std::mutex> lock(restartMutex_);
            server_ = std::move(server);
        }

        record_.serial = kSerial;
        record_.mac = test_support::MacOf(identity_);
        record_.ip = Octets(kHome);
        record_.subnetMask = Octets(0xFF000000);
        record_.gateway = Octets(0);
        record_.found = 7;  // cleared by the rediscovery
    }

    void TearDown() override
    {
        pup_close();
        std::unique_ptr<sim::SimGigECamera> server;
        {
            std::lock_guard<std::mutex> lock(restartMutex_);
            server = std::move(server_);
        }
        server.reset();  // joins the server's thread, so not under the lock
        monitor_.reset();
        model_.reset();
        set_engine_time_scale(1);
        g_wallClockStepSeconds = 0;
        std::system(("rm -rf " + dir_).c_str());
        sim::FakeUsbBus::Instance().Reset();
    }

    // Runs under the model's locks at the jump word: only the server's own.
    void OnRestart()
    {
        std::lock_guard<std::mutex> lock(restartMutex_);
        if (away_ && server_) {
            server_->DropOff(*away_, comeBackAt_);
        }
    }

    /// Programs a block into the bank the monitor runs from first: the engine
    /// restarts the camera into its other image, then writes.
    EngineOutcome Update()
    {
        BlockPlan plan;
        plan.dataLength = 3000;
        block_ = BuildBlock(plan);
        const std::string file = dir_ + "/block.bin";
        FILE* out = std::fopen(file.c_str(), "wb");
        std::fwrite(block_.data(), 1, block_.size(), out);
        std::fclose(out);
        return RunEngine({"-R", std::to_string(kSerial), "-a", "arm", "-D", "100000:" + file},
                         &record_, InterfaceType::GigE);
    }

    bool Programmed() const
    {
        return monitor_->PeekMemory(kBank1, static_cast<uint32_t>(block_.size())) == block_;
    }

    size_t ForceIps() const
    {
        size_t count = 0;
        for (const sim::GvcpLogEntry& entry : server_->Log()) {
            count += entry.command == 0x0004;
        }
        return count;
    }

    std::string dir_;
    std::unique_ptr<sim::SimCamera> model_;
    std::unique_ptr<sim::SimBootMonitor> monitor_;
    sim::GigEIdentity identity_;
    std::unique_ptr<sim::SimGigECamera> server_;
    RediscoveryRecord record_;
    std::vector<uint8_t> block_;
    // What the camera does at its restart.
    /// How the camera goes at its restart: away for this long, then back
    /// (at another address).
    void GoesAway(std::chrono::milliseconds away, std::optional<uint32_t> comeBackAt = {})
    {
        std::lock_guard<std::mutex> lock(restartMutex_);
        away_ = away;
        comeBackAt_ = comeBackAt;
    }

    std::mutex restartMutex_;
    // Guarded by restartMutex_.
    std::optional<std::chrono::milliseconds> away_;
    std::optional<uint32_t> comeBackAt_;
};

TEST_F(GigERestart, ACameraThatStaysReachableIsFoundAtOnce)
{
    const EngineOutcome outcome = Update();
    ASSERT_EQ(outcome.code, 0) << outcome.fatal << outcome.err;
    EXPECT_TRUE(Programmed());
    EXPECT_EQ(monitor_->Jumps(), std::vector<uint32_t>{0x4040});
    EXPECT_EQ(record_.found, 1);
    EXPECT_EQ(server_->CurrentIp(), kHome);
}

TEST_F(GigERestart, ACameraThatDropsOffIsWaitedFor)
{
    GoesAway(std::chrono::milliseconds(400));
    const EngineOutcome outcome = Update();
    ASSERT_EQ(outcome.code, 0) << outcome.fatal << outcome.err;
    EXPECT_TRUE(Programmed());
    EXPECT_EQ(server_->CurrentIp(), kHome);
}

TEST_F(GigERestart, ACameraBackAtAnotherAddressIsForcedBack)
{
    // Until the address is forced back, each read through the old link waits
    // out the bus's time-outs and the reconnection attempts: 10 s of
    // rediscovery leave room for the discovery after them.
    set_engine_time_scale(0.5);
    GoesAway(std::chrono::milliseconds(300), kElsewhere);
    const EngineOutcome outcome = Update();
    ASSERT_EQ(outcome.code, 0) << outcome.fatal << outcome.err;
    EXPECT_TRUE(Programmed());
    EXPECT_EQ(record_.found, 1);
    EXPECT_GE(ForceIps(), 1u);
    EXPECT_EQ(server_->CurrentIp(), kHome);
}

TEST_F(GigERestart, ACameraThatStaysAwayEndsTheRun)
{
    GoesAway(std::chrono::milliseconds::max());
    const auto start = std::chrono::steady_clock::now();
    const EngineOutcome outcome = Update();
    EXPECT_EQ(outcome.fatal, "Failed to connect to camera after a restart.\n");
    EXPECT_EQ(record_.found, 0);
    // After the limit (2 s on this clock), and not long after.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(engine_wait_ms(kRediscoveryLimitMs)));
    EXPECT_FALSE(Programmed());
}

TEST_F(GigERestart, TheLimitHoldsWhenTheWallClockIsStepped)
{
    // The camera comes back at another address, so the first pass of the wait
    // fails and a second one finds it; meanwhile the host's clock is stepped
    // an hour ahead, as a time service may do.
    set_engine_time_scale(0.5);
    GoesAway(std::chrono::milliseconds(300), kElsewhere);
    const time_t wallBefore = std::time(nullptr);
    std::thread timeService([this] {
        while (monitor_->Jumps().empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        g_wallClockStepSeconds += 3600;
    });
    const EngineOutcome outcome = Update();
    timeService.join();
    ASSERT_GE(std::time(nullptr) - wallBefore, 3599) << "the wall clock was not stepped";
    ASSERT_EQ(outcome.code, 0) << outcome.fatal << outcome.err;
    EXPECT_TRUE(Programmed());
    EXPECT_EQ(server_->CurrentIp(), kHome);
}

// A camera restarts right after it takes the jump word, so the answer to
// that write can be lost, or come after the wait for it: the write is not
// made again (the camera would restart twice, or be gone and fail the run),
// the engine waits for the camera as after any restart, and the update goes
// on. The camera either drops off meanwhile or stays reachable.
class GigERestartLostJumpAnswer : public GigERestart, public ::testing::WithParamInterface<bool> {};

TEST_P(GigERestartLostJumpAnswer, TheCameraRestartsOnceAndTheUpdateGoesOn)
{
    monitor_->AnswerJump(false);
    if (GetParam()) {
        GoesAway(std::chrono::milliseconds(400));
    }
    const EngineOutcome outcome = Update();
    ASSERT_EQ(outcome.code, 0) << outcome.fatal << outcome.err;
    EXPECT_TRUE(Programmed());
    EXPECT_EQ(monitor_->Jumps(), std::vector<uint32_t>{0x4040});
    EXPECT_EQ(server_->CurrentIp(), kHome);
}

INSTANTIATE_TEST_SUITE_P(DropsOffOrStays, GigERestartLostJumpAnswer, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "DropsOff" : "StaysReachable";
                         });

}  // namespace
}  // namespace Quilvex2::Firmware
