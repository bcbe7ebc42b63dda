// The simulated boot monitor as a bus delivers accesses to it, and the
// serial-link camera that serves it on a pseudo-terminal, driven by hand.
#include "tests/sim/monitor/sim_boot_monitor.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/sim/monitor/sim_serial_camera.h"
#include "updater/engine/tests/monitor_line.h"

namespace {

using namespace Quilvex2;
using namespace std::chrono_literals;
using sim::Answer;
namespace reg = Firmware::monitor_register;

// Each address joins a 16-bit space in its high half with a 32-bit address below, so an OR puts a
// memory address into this space: kMemory | kSector1 is 0xD00100002000.
constexpr uint64_t kMemory = 0xD00100000000;
constexpr uint64_t kRegisters = 0xFFFF00000000;
constexpr uint64_t kWindow = kRegisters | Firmware::kMonitorBase;
// Chip 0x001F00C0 at 0: eight 8 KiB sectors first.
constexpr uint32_t kSector1 = 0x2000;
// Start of RAM. Unlike flash, it takes writes whether or not the monitor is armed.
constexpr uint32_t kRam = 0x20000000;

// One camera with a boot monitor attached, reached through the camera's own read and write calls,
// just as a bus would reach it. The tests use `monitor` only to inject faults and to look behind
// the bus.
struct Bed {
    explicit Bed(sim::SimBootMonitorOptions options = {}) : monitor(camera, std::move(options)) {}

    // One write of the arm value moves the monitor one entry along armSteps, so a test with two
    // steps has to call this twice.
    Answer Arm() { return camera.WriteQuadlet(kWindow + reg::kState, Settings::kMonitorArmValue); }
    // A failed read is recorded with its address in hex, and the test runs on with whatever the
    // value holds, which is 0 unless the read stored something.
    uint32_t Read(uint64_t address)
    {
        uint32_t value = 0;
        EXPECT_EQ(camera.ReadQuadlet(address, &value), Answer::Ok) << std::hex << address;
        return value;
    }

    // The camera must stay declared before the monitor: the monitor is built from it, and members
    // are destroyed in reverse order.
    sim::SimCamera camera;
    sim::SimBootMonitor monitor;
};

TEST(SimBootMonitor, WindowReportsItsMonitorAndArmsThroughItsSteps)
{
    sim::SimBootMonitorOptions options;
    // Keeps the upper half of the arm value and puts 7 in the lower half, a state a client can
    // meet between idle and armed.
    const uint32_t transitional = (Settings::kMonitorArmValue & 0xFFFF0000) | 0x7;
    options.armSteps = {transitional, Settings::kMonitorArmValue};
    Bed bed(options);
    EXPECT_EQ(bed.Read(kWindow + reg::kMaker), Settings::kVendorOui);
    EXPECT_EQ(bed.Read(kWindow + reg::kVersion), Firmware::kMonitorVersion);
    EXPECT_EQ(bed.Read(kWindow + reg::kChipId), 0x001F00C0u);
    EXPECT_EQ(bed.Read(kWindow + reg::kEepromCount), 1u);
    uint32_t info[reg::kHardwareInfoWords] = {};
    // The hardware information is read as one block of eight quadlets; checking the first and the
    // last word shows that the order and the length are right.
    ASSERT_EQ(bed.camera.ReadBlock(kWindow + reg::kHardwareInfo, info, 8), Answer::Ok);
    EXPECT_EQ(info[0], options.hardwareInfo[0]);
    EXPECT_EQ(info[7], options.hardwareInfo[7]);

    EXPECT_EQ(bed.Read(kWindow + reg::kState), Settings::kMonitorIdleMarker);
    // A value that is not the arm value is refused, and it does not count as an arm write:
    // ArmWrites() below is 2, from the two Arm() calls alone.
    EXPECT_EQ(bed.camera.WriteQuadlet(kWindow + reg::kState, 0x12345678), Answer::Failed);
    ASSERT_EQ(bed.Arm(), Answer::Ok);
    EXPECT_EQ(bed.Read(kWindow + reg::kState), transitional);
    ASSERT_EQ(bed.Arm(), Answer::Ok);
    EXPECT_EQ(bed.Read(kWindow + reg::kState), Settings::kMonitorArmValue);
    EXPECT_EQ(bed.monitor.ArmWrites(), 2u);
    // Not the monitor's: the camera's own ROM still answers beside it.
    EXPECT_EQ(bed.Read(kRegisters | Firmware::camera_register::kVendorId) >> 8,
              Settings::kVendorOui);
}

TEST(SimBootMonitor, FlashIsProgrammedOnlyWhileArmedAndOnlyTowardsZero)
{
    Bed bed;
    const uint32_t pattern[2] = {0x0F0F0F0F, 0x12345678};
    // The monitor is still idle, so the whole block is refused and the flash keeps its erased 0xFF
    // bytes.
    EXPECT_EQ(bed.camera.WriteBlock(kMemory | kSector1, pattern, 2), Answer::Failed);
    EXPECT_EQ(bed.monitor.PeekMemory(kSector1, 4), std::vector<uint8_t>(4, 0xFF));
    // RAM takes writes from an idle monitor.
    ASSERT_EQ(bed.camera.WriteQuadlet(kMemory | kRam, 0xA5A5A5A5), Answer::Ok);
    EXPECT_EQ(bed.Read(kMemory | kRam), 0xA5A5A5A5u);

    ASSERT_EQ(bed.Arm(), Answer::Ok);
    ASSERT_EQ(bed.camera.WriteBlock(kMemory | kSector1, pattern, 2), Answer::Ok);
    // Bytes lie in memory order: a quadlet's least significant byte first.
    EXPECT_EQ(bed.monitor.PeekMemory(kSector1, 4), (std::vector<uint8_t>{0x0F, 0x0F, 0x0F, 0x0F}));
    // Programming ANDs the new value into the old one: 0x0F0F0F0F & 0xF0F0F0FF leaves 0x0000000F.
    ASSERT_EQ(bed.camera.WriteQuadlet(kMemory | kSector1, 0xF0F0F0FF), Answer::Ok);
    EXPECT_EQ(bed.Read(kMemory | kSector1), 0x0000000Fu);  // writes only clear bits

    // An erase shows busy for its polls, then done, and the sector reads 0xFF.
    ASSERT_EQ(bed.camera.WriteQuadlet(kWindow + reg::kErase, kSector1), Answer::Ok);
    // Polling is what moves the erase on: with the default options two reads report 0 for busy and
    // the third reports 1 for done.
    EXPECT_EQ(bed.Read(kWindow + reg::kErase), 0u);
    EXPECT_EQ(bed.Read(kWindow + reg::kErase), 0u);
    EXPECT_EQ(bed.Read(kWindow + reg::kErase), 1u);
    EXPECT_EQ(bed.Read(kMemory | kSector1), 0xFFFFFFFFu);
    // The second quadlet held 0x12345678 from the block write, so this shows that the erase covers
    // more than the addressed quadlet.
    EXPECT_EQ(bed.Read(kMemory | (kSector1 + 4)), 0xFFFFFFFFu);
    EXPECT_EQ(bed.monitor.Erases(), 1u);
    // Not a sector's start: refused, nothing erased.
    ASSERT_EQ(bed.camera.WriteQuadlet(kWindow + reg::kErase, kSector1 + 4), Answer::Ok);
    // The write that asked for this erase was itself answered Ok. A client learns of the refusal
    // only by reading the status.
    EXPECT_EQ(bed.Read(kWindow + reg::kErase), sim::SimBootMonitor::kEraseRefused);
    // Outside flash and RAM, or running past their end.
    uint32_t value = 0;
    EXPECT_EQ(bed.camera.ReadQuadlet(kMemory | 0x10000000, &value), Answer::Failed);
    uint32_t two[2] = {};
    // 0x1FFFFC is the last quadlet below 0x200000, so the second quadlet of this block lies past
    // the end of flash and the whole read fails.
    EXPECT_EQ(bed.camera.ReadBlock(kMemory | 0x1FFFFC, two, 2), Answer::Failed);
}

TEST(SimBootMonitor, FaultsRefuseLoseStallAndFlip)
{
    Bed bed;
    ASSERT_EQ(bed.Arm(), Answer::Ok);

    bed.monitor.FailAccess(1);  // refused: nothing changes
    // Writing 0 would clear all bits of the quadlet if it went through, so reading 0xFFFFFFFF
    // afterwards proves the refused write had no effect. That read also shows that FailAccess(1)
    // covers just the next access.
    EXPECT_EQ(bed.camera.WriteQuadlet(kMemory | kSector1, 0), Answer::Failed);
    EXPECT_EQ(bed.Read(kMemory | kSector1), 0xFFFFFFFFu);

    bed.monitor.LoseReply(1);  // done, but its answer never comes
    // A timeout does not tell the caller whether the write happened. Here it did, as the following
    // read shows.
    EXPECT_EQ(bed.camera.WriteQuadlet(kMemory | kSector1, 0x11111111), Answer::Timeout);
    EXPECT_EQ(bed.Read(kMemory | kSector1), 0x11111111u);

    // Bit 4 is inverted in the next two reads only: 0x11111111 ^ 0x10 gives 0x11111101. The third
    // read returns the true value, so the stored flash was never changed.
    bed.monitor.FlipReadBit(kSector1, 4, 2);
    EXPECT_EQ(bed.Read(kMemory | kSector1), 0x11111101u);
    EXPECT_EQ(bed.Read(kMemory | kSector1), 0x11111101u);
    EXPECT_EQ(bed.Read(kMemory | kSector1), 0x11111111u);

    bed.monitor.StallErase(true);
    ASSERT_EQ(bed.camera.WriteQuadlet(kWindow + reg::kErase, kSector1), Answer::Ok);
    // Ten polls are far more than the three an erase normally takes, and the sector must keep its
    // contents all that time.
    for (int poll = 0; poll < 10; ++poll) {
        EXPECT_EQ(bed.Read(kWindow + reg::kErase), 0u);
    }
    EXPECT_EQ(bed.Read(kMemory | kSector1), 0x11111111u);
    // The stalled erase is still pending, so it needs no second request: once released, three
    // polls carry it through.
    bed.monitor.StallErase(false);
    for (int poll = 0; poll < 3; ++poll) {
        bed.Read(kWindow + reg::kErase);
    }
    EXPECT_EQ(bed.Read(kMemory | kSector1), 0xFFFFFFFFu);
}

TEST(SimBootMonitor, JumpWordRestartsTheMonitorAwayForAWhileAndBackIdle)
{
    sim::SimBootMonitorOptions options;
    // The accesses below that expect a timeout have to fall within these 100 ms after the jump.
    options.restartMs = 100;
    Bed bed(options);
    ASSERT_EQ(bed.Arm(), Answer::Ok);
    // Before any jump the register reads the configured execution address; after one it reads the
    // entry last written.
    EXPECT_EQ(bed.Read(kWindow + reg::kJump), options.execAddress);
    // It leaves without answering.
    EXPECT_EQ(bed.camera.WriteQuadlet(kWindow + reg::kJump, 0xF0000), Answer::Timeout);
    EXPECT_TRUE(bed.monitor.Restarting());
    uint32_t value = 0;
    EXPECT_EQ(bed.camera.ReadQuadlet(kWindow + reg::kState, &value), Answer::Timeout);
    EXPECT_EQ(bed.camera.WriteQuadlet(kMemory | kRam, 1), Answer::Timeout);
    // The deadline keeps the test from hanging if the monitor never returns; the read after the
    // loop would then report the failure.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (bed.monitor.Restarting() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    // The monitor was armed before the jump and comes back idle, so a client has to arm it again
    // after each restart.
    EXPECT_EQ(bed.Read(kWindow + reg::kState), Settings::kMonitorIdleMarker);
    EXPECT_EQ(bed.Read(kWindow + reg::kJump), 0xF0000u);
    EXPECT_EQ(bed.Read(kMemory | kRam), 0u);  // the write while away went nowhere
    EXPECT_EQ(bed.monitor.Jumps(), std::vector<uint32_t>{0xF0000});

    bed.monitor.AnswerJump(true);
    // The monitor is idle at this point, so a jump does not need it armed. The same kind of write
    // that timed out above is now acknowledged.
    EXPECT_EQ(bed.camera.WriteQuadlet(kWindow + reg::kJump, 0x4000), Answer::Ok);
}

// Where the camera is, step by step: armed or restarted into a monitor image
// it sits in its boot monitor; a restart into its firmware (entry 0) leaves
// it, however often it was in.
TEST(SimBootMonitor, TellsWhetherTheCameraSitsInItsBootMonitor)
{
    sim::SimBootMonitorOptions options;
    // With no time away, the result of a jump can be checked right after the write.
    options.restartMs = 0;
    Bed bed(options);
    bed.monitor.AnswerJump(true);
    // Builds a step that writes `entry` to the jump register. The entry is copied into the inner
    // lambda, because the parameter is gone by the time the step runs; the bed is held by
    // reference and must outlive the steps.
    const auto jump = [&bed](uint32_t entry) {
        return [&bed, entry] { bed.camera.WriteQuadlet(kWindow + reg::kJump, entry); };
    };
    const struct {
        const char* step;
        std::function<void()> act;
        bool inMonitor;
    } steps[] = {
        {"fresh", [] {}, false},
        {"armed", [&bed] { bed.Arm(); }, true},
        {"restarted into a monitor image", jump(0xF0000), true},
        {"restarted into its firmware", jump(0), false},
        {"armed again", [&bed] { bed.Arm(); }, true},
        {"restarted into its firmware again", jump(0), false},
    };
    // The steps share one bed and build on each other, so their order matters: each expectation
    // depends on the state the step before it left.
    for (const auto& s : steps) {
        s.act();
        EXPECT_EQ(bed.monitor.InBootMonitor(), s.inMonitor) << s.step;
    }
}

// A client of the serial-link camera's pseudo-terminal written by hand.
class SerialClient {
public:
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // process. The descriptor belongs to this object, which closes it.
    explicit SerialClient(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY))
    {
        EXPECT_GE(fd_, 0);
    }
    ~SerialClient() { close(fd_); }

    // Expects a single write to take the whole text. A failed assertion leaves only this helper,
    // not the test that called it.
    void Send(const std::string& text)
    {
        ASSERT_EQ(write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    /// One line without its end, or "" when none comes within `timeout`.
    std::string Line(std::chrono::milliseconds timeout = 2s)
    {
        std::string line;
        // The deadline covers the whole line, not each character. When it passes in the middle of
        // a line, the characters received so far are returned.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            pollfd wait{fd_, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || poll(&wait, 1, static_cast<int>(left.count())) <= 0) {
                return line;
            }
            char c = 0;
            // Reading one byte at a time leaves everything after the line end in the terminal for
            // the next call.
            if (read(fd_, &c, 1) != 1) {
                return line;
            }
            // Either character ends a line and empty lines are skipped, so "OK\r\n" returns at the
            // '\r' and the next call drops the left-over '\n'.
            if (c == '\n' || c == '\r') {
                if (!line.empty()) {
                    return line;
                }
                continue;
            }
            line += c;
        }
    }

private:
    int fd_;
};

// A request or reply line, ended, with the engine's CRC.
std::string Request(char letter, const std::vector<uint32_t>& words)
{
    // Also used to build expected replies. Line() returns text without its end, so comparisons
    // either strip the last character here or add "\n" there.
    return Firmware::test_support::MonitorLine(letter, words) + "\n";
}

TEST(SimSerialCamera, CommandModeAnswersItsCommandsAndUpdateEntersTheMonitor)
{
    sim::SimCamera camera;
    sim::SimBootMonitor monitor(camera);
    sim::SimSerialOptions options;
    options.commandMode = true;
    sim::SimSerialCamera serial(camera, monitor, options);
    SerialClient client(serial.Path());

    const struct {
        const char* command;
        std::string answer;
    } cases[] = {
        {"did", std::to_string(camera.Identity().serialNumber)},
        {"dvn", Settings::kMakerCompanyName},
        {"dvm", options.model},
        {"dfv", options.firmwareVersion},
        {"dbd", options.buildDate},
        {"R ffff f000040c 4 0", "Command Not Supported"},
    };
    for (const auto& c : cases) {
        // These commands end in "\r\n" while "update" below ends in "\n" alone; both are accepted.
        client.Send(std::string(c.command) + "\r\n");
        EXPECT_EQ(client.Line(), c.answer) << c.command;
    }
    client.Send("update\n");
    EXPECT_EQ(client.Line(), "OK");
    EXPECT_FALSE(serial.InCommandMode());
    client.Send("did\n");
    // The same "did" that returned the serial number before "update" is now unknown. An unknown
    // line gets two answer lines, and both must be read, or the second would be taken for the next
    // reply.
    EXPECT_EQ(client.Line(), sim::SimSerialCamera::kUnknownAnswer);
    EXPECT_EQ(client.Line(), sim::SimSerialCamera::kUnknownAnswerSecond);
}

// A restart decides the mode at once, before any line comes.
TEST(SimSerialCamera, ARestartSetsTheModeBeforeAnyLine)
{
    sim::SimCamera camera;
    sim::SimBootMonitorOptions options;
    options.restartMs = 0;
    sim::SimBootMonitor monitor(camera, options);
    sim::SimSerialCamera serial(camera, monitor);
    // Without commandMode in its options the serial camera starts in the monitor.
    ASSERT_FALSE(serial.InCommandMode());
    // Entry 0 starts the firmware and so command mode, 0xF0000 a monitor image. No client is
    // opened here, so no input could have caused the change.
    monitor.Restart(0);
    EXPECT_TRUE(serial.InCommandMode());
    monitor.Restart(0xF0000);
    EXPECT_FALSE(serial.InCommandMode());
}

TEST(SimSerialCamera, MonitorModeReadsWritesAndChecksEveryRequest)
{
    sim::SimCamera camera;
    sim::SimBootMonitor monitor(camera);
    sim::SimSerialCamera serial(camera, monitor);
    SerialClient client(serial.Path());

    // Blank lines get no answer; a read of the vendor register gets the ROM's.
    client.Send("\n\n\n\n" + Request('R', {0xFFFF, Firmware::camera_register::kVendorId, 4}));
    const uint32_t vendor = camera.Peek(0xFFFFF000040C);
    char expected[64];
    // A good read reply carries status 0, the byte count and the value in hex. Spelling it out
    // here checks the format without the helper that builds the requests.
    std::snprintf(expected, sizeof expected, "R 0 4 %x", vendor);
    const std::string reply = client.Line();
    EXPECT_EQ(reply.substr(0, std::string(expected).size()), expected);
    // Compares the full line with its CRC, the cut dropping the helper's newline. An empty reply
    // would pass this check, but not the one before.
    EXPECT_EQ(reply, Request('R', {0, 4, vendor}).substr(0, reply.size()));

    // Eight bytes are two quadlets, stored least significant byte first: 0x04030201 becomes 1, 2,
    // 3, 4.
    client.Send(Request('W', {0xD001, kRam, 8, 0x04030201, 0x08070605}));
    EXPECT_EQ(client.Line(), Request('W', {0}).substr(0, Request('W', {0}).size() - 1));
    EXPECT_EQ(monitor.PeekMemory(kRam, 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));

    // The first word of a reply is its status: 1 for a failed access, 2 for a wrong CRC, 3 for a
    // malformed request. A failed read adds a byte count of 0, a failed write adds nothing.
    const std::string refusedBadCrc = Request('W', {2}).substr(0, Request('W', {2}).size() - 1);
    client.Send("W d001 20000000 4 1 0\n");  // wrong CRC
    EXPECT_EQ(client.Line(), refusedBadCrc);
    const std::string malformed = Request('R', {3, 0});
    client.Send(Request('R', {0xD001, kRam, 6}));  // not a multiple of 4
    EXPECT_EQ(client.Line() + "\n", malformed);
    client.Send(Request('R', {0xD001, 0x10000000, 4}));  // nothing there
    EXPECT_EQ(client.Line() + "\n", Request('R', {1, 0}));
    client.Send("X\n");
    EXPECT_EQ(client.Line(), sim::SimSerialCamera::kUnknownAnswer);
    EXPECT_EQ(client.Line(), sim::SimSerialCamera::kUnknownAnswerSecond);
}

}  // namespace
