// The engine's device layer over its serial channel, against the simulated
// boot monitor of a serial-link camera on a pseudo-terminal. The serial
// port's path setting points into a directory of this test, where a link
// named like the port leads to the pseudo-terminal; nothing goes under /dev.
// The engine's clock runs fast.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/sim/monitor/sim_boot_monitor.h"
#include "tests/sim/monitor/sim_serial_camera.h"
#include "updater/engine/device.h"
#include "updater/engine/engine_clock.h"
#include "updater/engine/monitor_protocol.h"
#include "updater/engine/tests/arm_cases.h"
#include "updater/engine/tests/monitor_line.h"

namespace {

using namespace Quilvex2;
using namespace Quilvex2::Firmware;
namespace reg = Firmware::monitor_register;

constexpr double kFastClock = 0.05;
constexpr uint32_t kRam = 0x20000000;
constexpr uint32_t kDefaultTransferSize = 128;

// The words of the requests the camera received with `letter`.
std::vector<std::vector<uint32_t>> Requests(const sim::SimSerialCamera& serial, char letter)
{
    std::vector<std::vector<uint32_t>> requests;
    for (const std::string& line : serial.Lines()) {
        if (line.empty() || line[0] != letter) {
            continue;
        }
        std::vector<uint32_t> words;
        for (size_t at = line.find(' '); at != std::string::npos; at = line.find(' ', at + 1)) {
            words.push_back(static_cast<uint32_t>(std::strtoul(&line[at + 1], nullptr, 16)));
        }
        requests.push_back(words);
    }
    return requests;
}

size_t OpenDescriptors()
{
    size_t count = 0;
    DIR* directory = opendir("/proc/self/fd");
    while (readdir(directory) != nullptr) {
        ++count;
    }
    closedir(directory);
    return count;
}

class SerialDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_engine_time_scale(kFastClock);
        set_max_transfer_size(kDefaultTransferSize);
        char pattern[] = "/tmp/qv2-ttyXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory_ = pattern;
        set_serial_port_pattern(directory_ + "/ttyUSB%u");
    }

    void TearDown() override
    {
        pup_close();
        serial_.reset();
        monitor_.reset();
        camera_.reset();
        for (unsigned port : ports_) {
            unlink(serial_port_path(port).c_str());
        }
        rmdir(directory_.c_str());
        set_serial_port_pattern("/dev/ttyUSB%u");
        set_engine_time_scale(1);
        set_max_transfer_size(kDefaultTransferSize);
    }

    /// A serial-link camera in its monitor, behind port `port`.
    void Serve(sim::SimBootMonitorOptions options = {}, unsigned port = 0)
    {
        camera_ = std::make_unique<sim::SimCamera>();
        monitor_ = std::make_unique<sim::SimBootMonitor>(*camera_, std::move(options));
        serial_ = std::make_unique<sim::SimSerialCamera>(*camera_, *monitor_);
        Link(port);
    }
    void Link(unsigned port)
    {
        ASSERT_EQ(symlink(serial_->Path().c_str(), serial_port_path(port).c_str()), 0);
        ports_.push_back(port);
    }
    void Unlink(unsigned port) { unlink(serial_port_path(port).c_str()); }

    std::unique_ptr<sim::SimCamera> camera_;
    std::unique_ptr<sim::SimBootMonitor> monitor_;
    std::unique_ptr<sim::SimSerialCamera> serial_;

private:
    std::string directory_;
    std::vector<unsigned> ports_;
};

TEST_F(SerialDevice, RegistersBlocksAndMemoryTravelThroughTheMonitor)
{
    Serve();
    pup_device* device = pup_init(64, "COM");
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(device->connected);
    EXPECT_GT(device->ttyFd(), 0);
    EXPECT_EQ(pup_current(), device);

    uint32_t value = 0;
    ASSERT_TRUE(pup_read_reg(kRegisterSpaceHigh, camera_register::kVendorId, &value));
    EXPECT_EQ(value >> 8, Settings::kVendorOui);
    ASSERT_TRUE(
        pup_write_reg(kRegisterSpaceHigh, kMonitorBase + reg::kState, Settings::kMonitorArmValue));
    EXPECT_TRUE(monitor_->Armed());

    // Arguments that are zero, and counts that are not whole quadlets.
    uint8_t bytes[600];
    EXPECT_EQ(pup_read_quad(0, kRam, &value), -1);
    EXPECT_EQ(pup_read_quad(kMemorySpaceHigh, 0, &value), -1);
    EXPECT_EQ(pup_read_quad(kMemorySpaceHigh, kRam, nullptr), -1);
    EXPECT_EQ(pup_read_block(kMemorySpaceHigh, kRam, bytes, 0), -1);
    EXPECT_EQ(pup_write_block(kMemorySpaceHigh, kRam, bytes, 6), -1);

    // A block of 600 bytes goes in pieces of 256, 256 and 88, each way.
    for (size_t i = 0; i < sizeof bytes; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7);
    }
    serial_->ClearLines();
    ASSERT_EQ(pup_write_block(kMemorySpaceHigh, kRam, bytes, 600), 600);
    EXPECT_EQ(monitor_->PeekMemory(kRam, 600), std::vector<uint8_t>(bytes, bytes + 600));
    uint8_t back[600] = {};
    ASSERT_EQ(pup_read_block(kMemorySpaceHigh, kRam, back, 600), 600);
    EXPECT_EQ(std::memcmp(back, bytes, 600), 0);
    for (char letter : {'W', 'R'}) {
        const auto requests = Requests(*serial_, letter);
        ASSERT_EQ(requests.size(), 3u) << letter;
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(requests[i][0], kMemorySpaceHigh);
            EXPECT_EQ(requests[i][1], kRam + 256 * i);
            EXPECT_EQ(requests[i][2], i < 2 ? 256u : 88u);
        }
    }

    // Seven bytes from an address ending in 2: a quadlet for the first two,
    // a block of four, a quadlet for the last one.
    serial_->ClearLines();
    uint8_t seven[7] = {};
    ASSERT_TRUE(pup_read_mem(kRam + 2, seven, 7));
    EXPECT_EQ(std::vector<uint8_t>(seven, seven + 7), std::vector<uint8_t>(bytes + 2, bytes + 9));
    const auto reads = Requests(*serial_, 'R');
    ASSERT_EQ(reads.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(reads[i][1], kRam + 4 * i);
        EXPECT_EQ(reads[i][2], 4u);
    }

    // Unaligned head and tail bytes are merged into their quadlets.
    const uint8_t nine[9] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9};
    ASSERT_TRUE(pup_write_mem(kRam + 0x101, nine, 9));
    std::vector<uint8_t> expected(bytes + 0x100, bytes + 0x10C);
    std::copy(nine, nine + 9, expected.begin() + 1);
    EXPECT_EQ(monitor_->PeekMemory(kRam + 0x100, 12), expected);
    ASSERT_TRUE(pup_write_mem_quad(kRam + 0x200, 0x44332211));
    EXPECT_EQ(monitor_->PeekMemory(kRam + 0x200, 4),
              (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}));
    // Memory that is not there.
    EXPECT_FALSE(pup_read_mem(0x10000000, seven, 7));
}

TEST_F(SerialDevice, SerialPortNumbersMapToThePathSetting)
{
    Serve({}, 99);  // a port no node opens
    const struct {
        uint32_t node;
        unsigned port;
    } cases[] = {{5, 5}, {62, 62}, {0, 0}, {63, 0}, {64, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node);
        Link(c.port);
        pup_device* device = pup_init(c.node, "COM");
        ASSERT_NE(device, nullptr);
        uint32_t value = 0;
        EXPECT_TRUE(pup_read_reg(kRegisterSpaceHigh, camera_register::kSerialNumber, &value));
        EXPECT_EQ(value, camera_->Identity().serialNumber);
        pup_close();
        Unlink(c.port);
    }
    // Node 5 when only port 0 is there.
    Link(0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(pup_init(5, "XCOMX"), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Error: invalid COM port"),
              std::string::npos);
    ASSERT_NE(pup_current(), nullptr);
    EXPECT_FALSE(pup_current()->connected);
    EXPECT_EQ(pup_current()->ttyFd(), 0);
}

TEST_F(SerialDevice, SerialNumberTextMustBeDecimal)
{
    for (const char* text : {"12a4", "", "-5", "4294967296"}) {
        SCOPED_TRACE(text);
        testing::internal::CaptureStderr();
        EXPECT_EQ(pup_init(64, text), nullptr);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Error: Invalid non-Numeric serial"),
                  std::string::npos);
        EXPECT_FALSE(pup_current()->connected);
    }
    // No camera with this serial number: nothing armed, nothing left open.
    testing::internal::CaptureStderr();
    EXPECT_EQ(pup_arm_monitor(1234), 1);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(pup_current()->connected);
}

TEST_F(SerialDevice, TransferSizeFollowsTheCamerasLargestWrite)
{
    Serve();
    const struct {
        const char* name;
        uint32_t before;
        uint32_t code;  // size 2 << code
        bool accepted;
        uint32_t after;
    } cases[] = {
        {"128 bytes keep 128", 128, 6, true, 128},  {"16 bytes lower it", 128, 3, true, 16},
        {"512 bytes keep 128", 128, 8, true, 128},  {"4 bytes lower it", 32, 1, true, 4},
        {"a smaller setting stays", 4, 3, true, 4}, {"2 bytes cannot serve", 128, 0, false, 128},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_max_transfer_size(c.before);
        monitor_->SetMaxWriteSizeCode(c.code);
        ASSERT_NE(pup_init(0, "COM"), nullptr);
        EXPECT_EQ(pup_negotiate_transfer_size(), c.accepted);
        EXPECT_EQ(max_transfer_size(), c.after);
        EXPECT_EQ(pup_current()->connected, c.accepted);
        pup_close();
    }
}

TEST_F(SerialDevice, TransferSizeIsNotNegotiatedWithAnUnreadableCamera)
{
    Serve();
    ASSERT_NE(pup_init(0, "COM"), nullptr);
    camera_->SetAddressFault(0xFFFFF0000408, sim::Answer::Busy);
    EXPECT_FALSE(pup_negotiate_transfer_size());
    EXPECT_FALSE(pup_current()->connected);
}

// A failed open or negotiation leaves nothing to close twice, and each open
// replaces the device before it instead of leaking it.
TEST_F(SerialDevice, OpenAndCloseLeakNothingAndCloseTwiceIsHarmless)
{
    Serve();
    const size_t before = OpenDescriptors();
    for (int open = 0; open < 3; ++open) {
        ASSERT_NE(pup_init(0, "COM"), nullptr);
    }
    EXPECT_EQ(OpenDescriptors(), before + 1);
    pup_close();
    pup_close();
    EXPECT_EQ(OpenDescriptors(), before);

    // The camera takes 2 bytes only: the device is closed, and a descriptor
    // opened afterwards (which reuses the port's number) survives the close.
    monitor_->SetMaxWriteSizeCode(0);
    ASSERT_NE(pup_init(0, "COM"), nullptr);
    const int port = pup_current()->ttyFd();
    EXPECT_FALSE(pup_negotiate_transfer_size());
    EXPECT_EQ(pup_current()->ttyFd(), 0);
    EXPECT_FALSE(pup_current()->connected);
    const int other = open("/dev/null", O_RDONLY);
    EXPECT_EQ(other, port);
    pup_close();
    EXPECT_NE(fcntl(other, F_GETFD), -1) << "the close closed a descriptor it did not own";
    close(other);
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(SerialDevice, ArmingFollowsTheMonitorsState)
{
    test_support::CheckArmCases(
        [this](const sim::SimBootMonitorOptions& options) -> const sim::SimBootMonitor& {
            pup_close();
            serial_.reset();
            monitor_.reset();
            camera_.reset();
            Unlink(0);
            Serve(options);
            pup_init(0, "COM");
            return *monitor_;
        });
}

TEST_F(SerialDevice, ArmingRetriesAMonitorItCannotReadThenGivesUp)
{
    Serve();
    pup_device* device = pup_init(0, "COM");
    ASSERT_NE(device, nullptr);
    // A read the protocol's own retry cannot mend, twice (the state word,
    // then the maker word): two waits of 100 ms, then the idle monitor is armed.
    for (uint64_t access : {1, 2, 4, 5}) {
        monitor_->FailAccess(access);
    }
    ProgressStage stage;
    testing::internal::CaptureStderr();
    monitor_arm(device, kMonitorBase, &stage);
    EXPECT_TRUE(monitor_->Armed());
    EXPECT_EQ(stage.current, 2 * 4096u + 0x8000);

    // A window that never answers: the 52nd failed attempt is the end. Every
    // answer here is a refusal, so the clock can run faster still.
    set_engine_time_scale(0.01);
    camera_->SetAddressFault(0xFFFF00000000 | kMonitorBase, sim::Answer::Busy);
    stage.current = 0;
    EXPECT_THROW(monitor_arm(device, kMonitorBase, &stage), FatalError);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("Fatal Error: can't read monitor spec\n"), std::string::npos);
    EXPECT_EQ(stage.current, 51 * 4096u);
    EXPECT_FALSE(device->connected);
}

// The protocol's answers to a monitor that misbehaves, one reply at a time.
// The engine's clock runs at half speed here: a reply the monitor splits with
// a pause of 10 ms must be in time on a loaded machine (500 ms for the first
// five characters), one it stalls for 150 ms must not (50 ms for the others).
class MonitorLine : public SerialDevice {
protected:
    void SetUp() override
    {
        SerialDevice::SetUp();
        set_engine_time_scale(0.5);
    }

    void Open(sim::SimBootMonitorOptions options = {})
    {
        Serve(std::move(options));
        fd_ = tty_open(serial_->Path().c_str(), 115200);
        ASSERT_GE(fd_, 0);
        link_ = TtyLink(fd_);
    }
    void TearDown() override
    {
        if (fd_ >= 0) {
            close(fd_);
        }
        SerialDevice::TearDown();
    }
    bool Resynchronised() const
    {
        for (const std::string& line : serial_->Lines()) {
            if (line == "X") {
                return true;
            }
        }
        return false;
    }
    static std::string ReadReply(const std::vector<uint32_t>& words)
    {
        return Firmware::test_support::MonitorLine('R', words) + "\n";
    }

    int fd_ = -1;
    TtyLink link_;
};

TEST_F(MonitorLine, ResultCodesOfMisbehavingReplies)
{
    Open();
    const uint32_t vendor = camera_->Peek(0xFFFFF000040C);
    const struct {
        const char* name;
        sim::SerialReplyScript script;
        int result;
        bool resync;
    } cases[] = {
        {"split across reads", {sim::SerialReplyFault::Split, 10, "", 0, 3}, 4, false},
        {"stalled inside the line",
         {sim::SerialReplyFault::Split, 150, "", 0, 8},
         kMonTimeoutInLine,
         true},
        {"no reply", {sim::SerialReplyFault::Drop}, kMonTimeout, true},
        {"CRC error", {sim::SerialReplyFault::CorruptCrc}, kMonBadCrc, true},
        {"over-long line",
         {sim::SerialReplyFault::Replace, 0, std::string(1100, '1') + "\n"},
         kMonInvalid,
         true},
        {"not a reply", {sim::SerialReplyFault::Replace, 0, "hello\n"}, kMonBadReply, true},
        {"more than asked",
         {sim::SerialReplyFault::Replace, 0, ReadReply({0, 8, 1, 2})},
         kMonBadLength,
         true},
        {"monitor status", {sim::SerialReplyFault::Status, 0, "", 5}, kMonStatusBase - 5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serial_->ClearLines();
        serial_->ScriptReply(c.script);
        uint32_t value = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(mon_read(&link_, kRegisterSpaceHigh, camera_register::kVendorId, &value, 4),
                  c.result);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(Resynchronised(), c.resync);
        // Whatever happened, the line is clean for the next command.
        value = 0;
        EXPECT_EQ(mon_read(&link_, kRegisterSpaceHigh, camera_register::kVendorId, &value, 4), 4);
        EXPECT_EQ(value, vendor);
    }
    EXPECT_EQ(mon_read(&link_, kRegisterSpaceHigh, camera_register::kVendorId, nullptr, 6),
              kMonInvalid);
    uint8_t big[260];
    EXPECT_EQ(mon_read(&link_, kMemorySpaceHigh, kRam, big, 260), kMonInvalid);
    EXPECT_EQ(mon_read(nullptr, kMemorySpaceHigh, kRam, big, 4), kMonInvalid);
    EXPECT_EQ(mon_resync(nullptr, 7), kMonNoPort);
    EXPECT_EQ(mon_resync(nullptr, -7), -7);
}

TEST_F(MonitorLine, JumpWordIsAnsweredOnlyAfterResynchronisation)
{
    // The jump word of a monitor at either base.
    for (const uint32_t base : {kMonitorBase, kMonitorBaseAlternate}) {
        SCOPED_TRACE(base);
        sim::SimBootMonitorOptions options;
        options.restartMs = 100;
        options.base = base;
        Open(options);
        const uint32_t entry = 0xF0000;
        testing::internal::CaptureStderr();
        // The monitor leaves without answering; once it is back, the resync
        // succeeds and the write counts as done.
        EXPECT_EQ(mon_write_block(&link_, kRegisterSpaceHigh, base + reg::kJump, &entry, 4), 4);
        EXPECT_TRUE(Resynchronised());
        EXPECT_EQ(monitor_->Jumps(), std::vector<uint32_t>{entry});  // written once
        uint32_t value = 0;
        EXPECT_EQ(mon_read(&link_, kRegisterSpaceHigh, base + reg::kState, &value, 4), 4);
        EXPECT_EQ(value, Settings::kMonitorIdleMarker);
        testing::internal::GetCapturedStderr();
        close(fd_);
        fd_ = -1;
        serial_.reset();
        monitor_.reset();
        camera_.reset();
        Unlink(0);
    }
}

// A jump the monitor answers with a refusal was not taken: it is reported
// as refused, not counted as done by a resynchronisation, and not made again.
TEST_F(MonitorLine, AJumpTheMonitorRefusesStaysRefused)
{
    Open();
    camera_->SetWriteFault(uint64_t{kRegisterSpaceHigh} << 32 | kDefaultJumpWord,
                           sim::Answer::Failed);
    const uint32_t entry = 0xF0000;
    EXPECT_LE(mon_write_block(&link_, kRegisterSpaceHigh, kDefaultJumpWord, &entry, 4),
              kMonStatusBase);
    EXPECT_FALSE(Resynchronised());
    EXPECT_TRUE(monitor_->Jumps().empty());
    size_t writes = 0;
    for (const std::string& line : serial_->Lines()) {
        writes += line.rfind("W ", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(writes, 1u);
}

// The jump write's own count is what the resynchronisation returns, so a
// monitor that stays away longer than the resync tries gives -98.
TEST_F(MonitorLine, MonitorThatStaysAwayFailsTheResynchronisation)
{
    sim::SimBootMonitorOptions options;
    options.restartMs = 60000;
    Open(options);
    const uint32_t entry = 0xF0000;
    testing::internal::CaptureStderr();
    EXPECT_EQ(mon_write(&link_, kRegisterSpaceHigh, kDefaultJumpWord, &entry, 4), kMonResyncFailed);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("FW:RX:ERRRC2:"), std::string::npos) << errors;
}

// A serial line that closes or vanishes under the engine gives its callers
// an error code; the process goes on.
TEST_F(SerialDevice, VanishedLineGivesErrorCodes)
{
    Serve();
    ASSERT_NE(pup_init(0, "COM"), nullptr);
    uint32_t value = 0;
    ASSERT_TRUE(pup_read_reg(kRegisterSpaceHigh, camera_register::kVendorId, &value));
    serial_->Hangup();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(pup_read_reg(kRegisterSpaceHigh, camera_register::kVendorId, &value));
    EXPECT_EQ(pup_write_block(kMemorySpaceHigh, kRam, &value, 4), -1);
    uint8_t bytes[7];
    EXPECT_FALSE(pup_read_mem(kRam + 1, bytes, 7));
    TtyLink link(pup_current()->ttyFd());
    EXPECT_EQ(mon_read(&link, kRegisterSpaceHigh, camera_register::kVendorId, &value, 4),
              kMonLineFailed);
    EXPECT_EQ(mon_resync(&link, 0), kMonLineFailed);
    testing::internal::GetCapturedStderr();
}

TEST_F(SerialDevice, FatalReportIsBoundedAndClosesTheDevice)
{
    Serve();
    ASSERT_NE(pup_init(0, "COM"), nullptr);
    const std::string message(400, 'm');
    testing::internal::CaptureStderr();
    try {
        fw_fatal("%s: %s\n", "x", message.c_str());
        ADD_FAILURE() << "no fatal report";
    } catch (const FatalError& error) {
        EXPECT_EQ(std::string(error.what()), ("x: " + message).substr(0, kFatalTextMax));
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Fatal Error: x: " + message + "\n");
    EXPECT_FALSE(pup_current()->connected);
    EXPECT_EQ(pup_current()->ttyFd(), 0);
}

std::vector<std::string> g_warnings;

TEST(EngineReports, WarningCallbackGetsTheFormattedText)
{
    g_warnings.clear();
    fw_warning_callback = [](const char* text) { g_warnings.emplace_back(text); };
    testing::internal::CaptureStderr();
    fw_warn("%08X: erase failed (%d)\n", 0x4000u, 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: 00004000: erase failed (3)\n");
    fw_warning_callback = nullptr;
    EXPECT_EQ(g_warnings, std::vector<std::string>{"00004000: erase failed (3)\n"});
    testing::internal::CaptureStderr();
    fw_warn("no callback\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: no callback\n");
}

// A link that can be reopened, standing in for the C-interface channel:
// what the device layer does with it, whatever the link is.
class ReopenableChannel : public DeviceChannel {
public:
    int failuresLeft = 0;
    int reconnects = 0;
    bool reconnectWorks = true;
    uint32_t maxBlock = 16;
    std::vector<uint32_t> counts;

    int ReadBlock(uint16_t, uint32_t, void* buffer, uint32_t count) override
    {
        counts.push_back(count);
        if (failuresLeft > 0) {
            --failuresLeft;
            return -1;
        }
        std::memset(buffer, 0x5A, count);
        return static_cast<int>(count);
    }
    int WriteBlock(uint16_t, uint32_t, const void*, uint32_t count) override
    {
        counts.push_back(count);
        if (failuresLeft > 0) {
            --failuresLeft;
            return -1;
        }
        return static_cast<int>(count);
    }
    uint32_t MaxBlockBytes() const override { return maxBlock; }
    bool Reconnect(pup_device& device) override
    {
        ++reconnects;
        device.connected = reconnectWorks;
        return reconnectWorks;
    }
};

TEST_F(SerialDevice, ALinkThatCanReopenIsReopenedOnceForAFailedTransfer)
{
    Serve();
    pup_device* device = pup_init(0, "COM");
    ASSERT_NE(device, nullptr);
    auto owned = std::make_unique<ReopenableChannel>();
    ReopenableChannel& channel = *owned;
    device->channel = std::move(owned);
    device->serial = 1234;
    uint32_t value = 0;

    // Quadlet reads too: one failure, one reopening, one more read.
    channel.failuresLeft = 1;
    EXPECT_EQ(pup_read_quad(kRegisterSpaceHigh, kMonitorBase, &value), 4);
    EXPECT_EQ(channel.reconnects, 1);
    channel.failuresLeft = 2;
    EXPECT_EQ(pup_write_quad(kRegisterSpaceHigh, kMonitorBase, value), -1);
    EXPECT_EQ(channel.reconnects, 2);
    // Not connected: reopened before the transfer.
    device->connected = false;
    EXPECT_EQ(pup_read_quad(kRegisterSpaceHigh, kMonitorBase, &value), 4);
    EXPECT_EQ(channel.reconnects, 3);
    channel.reconnectWorks = false;
    device->connected = false;
    EXPECT_EQ(pup_read_quad(kRegisterSpaceHigh, kMonitorBase, &value), -1);
    EXPECT_EQ(channel.reconnects, 4);
    channel.reconnectWorks = true;
    device->connected = true;

    // Memory goes in blocks of the link's largest transfer.
    channel.counts.clear();
    uint8_t bytes[40];
    ASSERT_TRUE(pup_read_mem(kRam, bytes, 40));
    EXPECT_EQ(channel.counts, (std::vector<uint32_t>{16, 16, 8}));
    // A block write that fails goes on four bytes at a time.
    channel.counts.clear();
    channel.failuresLeft = 2;  // the block, and again after reopening
    ASSERT_TRUE(pup_write_mem(kRam, bytes, 8));
    EXPECT_EQ(channel.counts, (std::vector<uint32_t>{8, 8, 4, 4}));
    // Without a serial number there is nothing to reopen by.
    device->serial = 0;
    channel.failuresLeft = 1;
    const int before = channel.reconnects;
    EXPECT_EQ(pup_read_quad(kRegisterSpaceHigh, kMonitorBase, &value), -1);
    EXPECT_EQ(channel.reconnects, before);
}

}  // namespace
