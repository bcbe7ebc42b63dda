// The engine's run against the simulated boot monitor over the direct
// channel: the check pass's decisions and the order pass, the options that
// write, the progress stages, the restart and reset at the end, and whole
// updates from packages.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "updater/engine/crc16.h"
#include "updater/engine/tests/engine_fixture.h"

namespace Quilvex2::Firmware {
namespace {

using test_support::BlockPlan;
using test_support::BuildBlock;
using test_support::EngineOutcome;
using test_support::kMemory;
using test_support::RunEngine;
using test_support::WritesAt;

constexpr uint32_t kBank1 = 0x100000;  // in the bank the usual monitor does not run from
constexpr uint32_t kBank0 = 0x20000;

// Adds nothing to DirectCamera beyond the suite's name. SetUp makes the temporary directory and
// the fast clock but no camera, so a test calls Serve() before its first RunEngine(); a test that
// calls it again gets a new camera and monitor, with an empty trace and no erases or jumps
// counted.
class EngineRun_ : public test_support::DirectCamera {};

TEST_F(EngineRun_, UpdatesTheCameraFromAPackage)
{
    sim::SimBootMonitorOptions options = Usual();
    // Points the model's firmware version at the block in kBank1, so that FirmwareVersion()
    // follows what the engine programs there: 0x01020003 from the poked block first, 0x01030000
    // after the update.
    options.firmwareAddress = kBank1;
    Serve(options);
    BlockPlan old;
    old.version = 0x01020003;
    old.address = kBank1;
    monitor_->PokeMemory(kBank1, BuildBlock(old));
    // Checks the starting state, so that the later version check can only pass because the run
    // changed the flash.
    ASSERT_EQ(monitor_->FirmwareVersion(), 0x01020003u);

    BlockPlan firmware;
    firmware.version = 0x01030000;
    // With its header the block reaches past 0x110000, so the erase and the write have to carry on
    // over a sector boundary.
    firmware.dataLength = 70000;  // several 64 KiB sectors
    firmware.seed = 3;
    BlockPlan fpga;
    fpga.version = 7;
    fpga.dataLength = 5000;
    fpga.seed = 9;
    const std::vector<uint8_t> firmwareImage = BuildBlock(firmware);
    const std::vector<uint8_t> fpgaImage = BuildBlock(fpga);
    // The package names the architecture itself, so the run needs no -a. Its last entry is for
    // device 99, while the camera is 00010203, and other.bin is not among the package's files: the
    // run can only succeed if it passes over that entry.
    const std::string package =
        Package("update.zim",
                "[Setup]\nSyntaxVersion=100\nUpdateVersion=101\n[DeviceList]\n10203:ffffffff\n"
                "[DeviceArch]\n10203:ffffffff arm\n[FileList]\n"
                "30000 10203:ffffffff fpga.bin\n100000 10203:ffffffff firmware.bin\n"
                "140000 99:ff other.bin\n",
                {{"firmware.bin", firmwareImage}, {"fpga.bin", fpgaImage}});

    const EngineOutcome outcome = RunEngine({"-B", package});
    ASSERT_EQ(outcome.code, 0) << outcome.fatal << outcome.err;
    EXPECT_EQ(Flash(kBank1, static_cast<uint32_t>(firmwareImage.size())), firmwareImage);
    EXPECT_EQ(Flash(0x30000, static_cast<uint32_t>(fpgaImage.size())), fpgaImage);
    EXPECT_EQ(monitor_->FirmwareVersion(), 0x01030000u);
    // Once back from the reset, the camera reports it through its
    // firmware-version register.
    while (monitor_->Restarting()) {
        // The model is away for restartMs (5 ms) after a jump, and a register read in that time
        // would not show the new firmware. The loop waits on the model itself, as the engine has
        // already returned.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    uint32_t reported = 0;
    // Reads the register straight from the model and not through the engine, whose connection is
    // closed by now.
    ASSERT_EQ(camera_->ReadQuadlet(camera_->Command(0x1F60), &reported), sim::Answer::Ok);
    EXPECT_EQ(reported, 0x01030000u);
    // The two lines show two different reasons for programming: 0x100000 held version 0x01020003,
    // below the package's 0x01030000, while nothing had been put at 0x30000.
    EXPECT_NE(outcome.out.find("00100000: old version\n"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("00030000: missing block\n"), std::string::npos) << outcome.out;
    // The reset at the end runs the new firmware.
    ASSERT_FALSE(monitor_->Jumps().empty());
    // Earlier jumps may start a monitor image by its entry point; the last one has to be 0, the
    // word that stands for the final reset.
    EXPECT_EQ(monitor_->Jumps().back(), 0u);
    // The engine has to let go of the camera when it ends.
    EXPECT_FALSE(pup_current()->connected);
}

// Runs one file against a table of flash contents and checks three things for a row: the line the
// check pass prints, what the flash holds afterwards, and whether anything was erased. The rows
// are named after the block in the flash, so "older version" means that the camera's block is
// older than the file's.
TEST_F(EngineRun_, CheckPassDecidesByTheFlashHeader)
{
    BlockPlan ours;
    // Version 2 and timestamp 2000 leave room on both sides, so that a row can make the flash
    // older (1, 1000) or newer (3, 3000) by changing a single field.
    ours.version = 2;
    ours.timestamp = 2000;
    ours.seed = 5;
    // The block the flash holds: ours changed by `change`, or blank.
    struct Case {
        const char* name;
        std::function<void(BlockPlan&)> change;  // null: blank flash
        std::vector<std::string> args;
        std::string printed;  // the check pass's line
        // Chooses the closing checks: true expects the file's block in the flash and at least one
        // erase, false expects the flash as it was and no erase.
        bool programmed;
        // Works on the finished bytes, after BuildBlock, and so can make a block that no BlockPlan
        // change describes, such as one whose data no longer fits its checksum. Rows that leave it
        // out get null.
        std::function<void(std::vector<uint8_t>&)> damage = nullptr;
    };
    const auto same = [](BlockPlan&) {};
    // Without options the engine programs over an older block and keeps a newer one. One -U makes
    // a newer version or timestamp count as wrong, so it is replaced too; a difference in the
    // group alone still passes as up to date until -U is given twice. A bad checksum is replaced
    // even under a higher version, and -F programs a block that already matches.
    const std::vector<Case> cases = {
        {"same block", same, {}, "00100000: skipping\n", false},
        {"same block, verbose", same, {"-Q"}, "00100000: skipping 2000:2 (match)\n", false},
        {"same block, callbacks", same, {"-P"}, "", false},
        {"older version", [](BlockPlan& b) { b.version = 1; }, {}, "00100000: old version\n", true},
        {"newer version",
         [](BlockPlan& b) { b.version = 3; },
         {},
         "00100000: skipping (old version)\n",
         false},
        {"older timestamp",
         [](BlockPlan& b) { b.timestamp = 1000; },
         {},
         "00100000: old timestamp\n",
         true},
        {"newer timestamp",
         [](BlockPlan& b) { b.timestamp = 3000; },
         {},
         "00100000: skipping (old timestamp)\n",
         false},
        {"other group",
         [](BlockPlan& b) { b.group[1] = 7; },
         {},
         "00100000: skipping (up-to-date?)\n",
         false},
        {"other group, -U",
         [](BlockPlan& b) { b.group[1] = 7; },
         {"-U"},
         "00100000: skipping (up-to-date?)\n",
         false},
        {"other group, -U twice",
         [](BlockPlan& b) { b.group[1] = 7; },
         {"-U", "-U"},
         "00100000: changed header\n",
         true},
        {"newer version, -U",
         [](BlockPlan& b) { b.version = 3; },
         {"-U"},
         "00100000: wrong version\n",
         true},
        {"newer timestamp, -U",
         [](BlockPlan& b) { b.timestamp = 3000; },
         {"-U"},
         "00100000: wrong timestamp\n",
         true},
        {"no version, older",
         [](BlockPlan& b) {
             // Compared as a plain number, 0xFFFFFFFF would be newer than the file's 2 and the
             // block would be kept. The expected line shows that it counts as no version at all,
             // and that this is the reason printed although the timestamp is older too.
             b.version = 0xFFFFFFFF;
             b.timestamp = 1000;
         },
         {},
         "00100000: no version number\n",
         true},
        {"no version, -U",
         [](BlockPlan& b) { b.version = 0xFFFFFFFF; },
         {"-U"},
         "00100000: no version number\n",
         true},
        {"invalid timestamp",
         [](BlockPlan& b) { b.timestamp = 0xFFFFFFFF; },
         {},
         "00100000: invalid timestamp\n",
         true},
        {"forced", same, {"-F"}, "00100000: forced\n", true},
        {"blank flash", nullptr, {}, "00100000: missing block\n", true},
        {"damaged, newer version",
         [](BlockPlan& b) { b.version = 9; },
         {},
         "00100000: checksum mismatch\n",
         true,
         [](std::vector<uint8_t>& block) { block[kHeaderBytes + 3] ^= 1; }},
        {"short header",
         same,
         {},
         "00100000: non-monitor header\n",
         true,
         [](std::vector<uint8_t>& block) {
             // The covered data starts at 32; the CRC follows it there.
             ImageBlockHeader h;
             std::memcpy(&h, block.data(), sizeof h);
             // Shortening the header from 64 to 32 bytes moves 32 header bytes into the covered
             // data, so the covered length grows by as much and the block still ends at the same
             // place: with 1000 covered bytes, 64 + 1000 = 32 + 1032.
             const uint32_t covered = cam32(h.checkLength) + 32;
             h.headerLength = cam16(32);
             h.checkLength = cam32(covered);
             // The checksum is made anew over the longer range, so that the header's length is
             // what is wrong with this block and not its checksum, which has a row of its own.
             h.crc = cam16(crc16_buf(kCrc16ImageInit, block.data() + 32, covered));
             // Inverting the converted value needs no second conversion, as swapping bytes and
             // inverting bits give the same result in either order: 0x1234 swapped is 0x3412,
             // inverted 0xCBED; inverted first it is 0xEDCB, swapped 0xCBED.
             h.crcComplement = static_cast<uint16_t>(~h.crc);
             std::memcpy(block.data(), &h, sizeof h);
         }},
    };
    const std::vector<uint8_t> target = BuildBlock(ours);
    // Written once and used by all rows, as only the flash differs between them.
    const std::string file = File("target.bin", target);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new monitor for the row: the flash is blank again and Erases() starts from 0, which
        // the checks at the end of the loop rely on.
        Serve();
        std::vector<uint8_t> flash;
        // An empty function is false, so the blank row pokes nothing and leaves `flash` empty.
        // That is harmless, because `flash` is compared only in rows that expect no programming.
        if (c.change) {
            BlockPlan theirs = ours;
            c.change(theirs);
            flash = BuildBlock(theirs);
            if (c.damage) {
                c.damage(flash);
            }
            monitor_->PokeMemory(kBank1, flash);
        }
        std::vector<std::string> args = {"-a", "arm"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("-D");
        // The address before the colon is hexadecimal, so 100000 is kBank1.
        args.push_back("100000:" + file);
        const EngineOutcome outcome = RunEngine(args);
        // A failure here leaves the whole test and not just this row; the scoped trace tells which
        // row it was.
        ASSERT_EQ(outcome.code, 0) << outcome.fatal;
        if (c.printed.empty()) {
            // With -P the decision is not printed in any form, so the check looks for the address
            // and not for a certain text.
            EXPECT_EQ(outcome.out.find("00100000:"), std::string::npos) << outcome.out;
        } else {
            EXPECT_NE(outcome.out.find(c.printed), std::string::npos) << outcome.out;
        }
        if (c.programmed) {
            EXPECT_EQ(Flash(kBank1, static_cast<uint32_t>(target.size())), target);
            // The content alone proves nothing for the "forced" row, whose flash matched the file
            // before the run; the erase shows that it was really written.
            EXPECT_GT(monitor_->Erases(), 0u);
        } else {
            EXPECT_EQ(Flash(kBank1, static_cast<uint32_t>(flash.size())), flash);
            EXPECT_EQ(monitor_->Erases(), 0u);
        }
    }
}

// The first block replaces an obsolete one (state 2) and the second goes to blank flash (state 1).
// This order stops a plain run before any erase, while -X drops the second block and lets the
// first be programmed.
TEST_F(EngineRun_, OrderPassStopsOrDropsADamagedBlockAfterAnObsoleteOne)
{
    BlockPlan older;
    older.version = 1;
    BlockPlan newer;
    newer.version = 2;
    newer.seed = 8;
    const std::vector<uint8_t> block = BuildBlock(newer);
    // One file serves both addresses, as the -D option says where the block goes.
    const std::string file = File("block.bin", block);
    for (bool drop : {false, true}) {
        SCOPED_TRACE(drop ? "-X" : "plain");
        Serve();
        monitor_->PokeMemory(kBank1, BuildBlock(older));  // obsolete: state 2
        // 0x140000 is blank: state 1, after the obsolete one.
        std::vector<std::string> args = {"-a", "arm",           "-D", "100000:" + file,
                                         "-D", "140000:" + file};
        if (drop) {
            args.insert(args.begin(), "-X");
        }
        const EngineOutcome outcome = RunEngine(args);
        if (!drop) {
            EXPECT_EQ(outcome.fatal, "old before obsolete:   100000 vs   140000\n");
            EXPECT_EQ(monitor_->Erases(), 0u);
            // The plain run ended in a fatal report, so its code is -1 and the checks below do not
            // apply to it.
            continue;
        }
        ASSERT_EQ(outcome.code, 0) << outcome.fatal;
        EXPECT_EQ(Flash(kBank1, static_cast<uint32_t>(block.size())), block);
        // Still erased flash, so the block for 0x140000 was dropped and not merely written later.
        EXPECT_EQ(Flash(0x140000, 16), std::vector<uint8_t>(16, 0xFF));
    }
}

// With -Z the check pass reaches the same decision as a real run, here "old version" for 1 against
// 2, but the run ends without acting on it.
TEST_F(EngineRun_, CheckOnlyDecidesButErasesNothing)
{
    Serve();
    BlockPlan older;
    older.version = 1;
    const std::vector<uint8_t> flash = BuildBlock(older);
    monitor_->PokeMemory(kBank1, flash);
    BlockPlan newer;
    newer.version = 2;
    const EngineOutcome outcome =
        RunEngine({"-Z", "-a", "arm", "-D", "100000:" + File("b.bin", BuildBlock(newer))});
    ASSERT_EQ(outcome.code, 0) << outcome.fatal;
    EXPECT_NE(outcome.out.find("00100000: old version\n"), std::string::npos);
    // Verbose: the camera's description.
    EXPECT_NE(outcome.out.find("hw:00C0FFEE:00010203.FFFFFFFF.FFFFFFFF\n"
                               "fl:001F00C0:00000000:2048K\n"
                               "bt:00004000.000F0000:00004000.000F0000\n"),
              std::string::npos)
        << outcome.out;
    EXPECT_EQ(monitor_->Erases(), 0u);
    EXPECT_EQ(Flash(kBank1, static_cast<uint32_t>(flash.size())), flash);
}

// A block that does not start an erase sector is refused before any block of
// the run is erased, not after the blocks before it were programmed: a
// refused package leaves the flash as it was.
TEST_F(EngineRun_, ABlockOffASectorStartIsRefusedBeforeAnythingIsErased)
{
    Serve();
    BlockPlan first;
    first.version = 2;
    first.seed = 4;
    BlockPlan second;
    second.version = 2;
    second.seed = 5;
    // The good block at 0x30000 comes first in the list, so an engine that looked at the addresses
    // one at a time while programming would already have erased for it. The second lies 0x100
    // bytes past the sector start 0x100000, and the expected message names both addresses.
    const std::string package =
        Package("offset.zim",
                "[Setup]\nSyntaxVersion=100\nUpdateVersion=100\n[DeviceList]\n10203:ffffffff\n"
                "[DeviceArch]\n10203:ffffffff arm\n[FileList]\n"
                "30000 10203:ffffffff first.bin\n100100 10203:ffffffff second.bin\n",
                {{"first.bin", BuildBlock(first)}, {"second.bin", BuildBlock(second)}});
    // Takes the whole 2 MiB chip, monitor images included, so that a change anywhere would be
    // seen.
    const std::vector<uint8_t> before = Flash(0, 0x200000);
    const EngineOutcome outcome = RunEngine({"-B", package});
    EXPECT_EQ(outcome.fatal, "00100100: illegal erase: 00100000\n") << outcome.out;
    EXPECT_EQ(monitor_->Erases(), 0u);
    EXPECT_TRUE(Flash(0, 0x200000) == before);
}

// The progress callback's reports, in order.
struct ProgressReport {
    std::string stage;
    uint32_t address;
    int global;
    int stagePercent;
};
// The callback gets no argument for a context, so its reports are gathered in a variable of the
// file; a test has to clear it before its run.
std::vector<ProgressReport> g_reports;
void RecordProgress(const char* stage, uint32_t address, int global, int stagePercent)
{
    // The stage's name is copied into a string here, so a report does not depend on the pointer
    // after the callback has returned.
    g_reports.push_back({stage, address, global, stagePercent});
}

TEST_F(EngineRun_, ProgressStagesComeInTheirOrder)
{
    Serve();
    BlockPlan first;
    first.dataLength = 9000;
    BlockPlan second;
    second.seed = 4;
    const std::string package =
        Package("p.zim", "100000 10203:ffffffff a.bin\n30000 10203:ffffffff b.bin\n",
                {{"a.bin", BuildBlock(first)}, {"b.bin", BuildBlock(second)}});
    g_reports.clear();
    // Stays set after the run; TearDown takes it away again.
    fw_progress_callback = RecordProgress;
    const EngineOutcome outcome = RunEngine({"-P", "-a", "arm", package});
    ASSERT_EQ(outcome.code, 0) << outcome.fatal;
    // With callbacks on, the erase lines are not printed.
    EXPECT_EQ(outcome.out.find("erase SA"), std::string::npos) << outcome.out;

    // A stage starts with a new name, or after the 100% its end reports.
    std::vector<std::string> stages;
    int global = 0;
    // Starts as true so that the first report opens a stage without a look at stages.back(), which
    // would be undefined on an empty vector.
    bool ended = true;
    for (const ProgressReport& report : g_reports) {
        if (ended || stages.back() != report.stage) {
            stages.push_back(report.stage);
        }
        // Without this the two checks, one for a block, would melt into a single "check", as their
        // names are the same.
        ended = report.stagePercent == 100;
        // The overall figure may stand still between two reports but must not fall, also where a
        // new stage starts again from a low percentage.
        EXPECT_GE(report.global, global) << report.stage;
        global = report.global;
        EXPECT_GE(report.stagePercent, 0);
        EXPECT_LE(report.stagePercent, 100);
    }
    // Both blocks are checked before the first erase. Then each goes through reboot, erase, write
    // and verify by itself, as 0x100000 and 0x30000 lie in different banks, and one restart closes
    // the run.
    const std::vector<std::string> expected = {"check", "check",  "reboot", "erase",
                                               "write", "verify", "reboot", "erase",
                                               "write", "verify", "restart"};
    EXPECT_EQ(stages, expected) << testing::PrintToString(stages);
    ASSERT_FALSE(g_reports.empty());
    EXPECT_EQ(g_reports.back().global, 100);
    EXPECT_EQ(g_reports.back().stagePercent, 100);
    // Each stage names the block it works on, the reboot the image it starts.
    EXPECT_EQ(g_reports.front().address, 0x100000u);
    // The reports give the address where the image starts, 0x4000 or 0xF0000, and not the entry
    // point kHeaderBytes further on that is written as the jump word.
    for (const ProgressReport& report : g_reports) {
        if (report.stage == "reboot") {
            EXPECT_TRUE(report.address == 0x4000 || report.address == 0xF0000) << report.address;
        }
    }
}

// The flash already holds the block of the file, so what reaches the camera as a jump or a reset
// comes from the end of the run. The rows vary the architecture, the bus and the model's
// behaviour, and compare the jump words, the warning and the writes at two reset addresses.
TEST_F(EngineRun_, RestartsAndResetsAtTheEndByArchitecture)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        InterfaceType kind;
        std::function<void(sim::SimBootMonitorOptions&)> setUp;
        bool answerJump;
        std::vector<uint32_t> jumps;         // entry points written, in order
        std::string warning;                 // printed on standard error
        std::vector<uint32_t> resetQuadlet;  // writes of memory 0xFFFF8000
        std::vector<uint32_t> mbQuadlet;     // writes of memory 0x02000008
    };
    const auto none = [](sim::SimBootMonitorOptions&) {};
    // A jump to 0 is the usual reset. Without a flags word arm writes the reset command to memory
    // instead, and mb falls back to two writes when the jump gets no answer. On GigE flm1 is
    // looked at again after its reset: already back gives a warning, still away a second jump. For
    // cm1 there is only a warning.
    const std::vector<Case> cases = {
        {"arm", {"-a", "arm", "-B"}, InterfaceType::Usb2, none, true, {0}, "", {}, {}},
        {"arm without a flags word",
         {"-a", "arm", "-B"},
         InterfaceType::Usb2,
         [](sim::SimBootMonitorOptions& o) { o.flags.reset(); },
         true,
         {},
         "",
         {Settings::kMonitorResetCommand},
         {}},
        {"arm, restart from an image",
         {"-a", "arm", "-J", "4000"},
         InterfaceType::Usb2,
         none,
         true,
         {0x4000 + kHeaderBytes},
         "",
         {},
         {}},
        {"microblaze", {"-a", "mb", "-B"}, InterfaceType::GigE, none, true, {0}, "", {}, {}},
        {"microblaze, the jump word unanswered",
         {"-a", "mb", "-B"},
         InterfaceType::GigE,
         none,
         false,
         {0},
         "Warning: not sure how to reset microblaze arch\n",
         {},
         {0xFFFFFFFF, 0}},
        {"flm1 on USB", {"-a", "flm1", "-B"}, InterfaceType::Usb3, none, true, {0}, "", {}, {}},
        {"flm1 back in its factory image",
         {"-a", "flm1", "-B"},
         InterfaceType::GigE,
         [](sim::SimBootMonitorOptions& o) { o.restartMs = 0; },
         true,
         {0},
         "Warning: flm1: in factory image\n",
         {},
         {}},
        {"flm1 still away",
         {"-a", "flm1", "-B"},
         InterfaceType::GigE,
         // Away far longer than the 2.5 ms its 250 ms take on this clock.
         [](sim::SimBootMonitorOptions& o) { o.restartMs = 40; },
         true,
         {0, 0},
         "",
         {},
         {}},
        {"cm1",
         {"-a", "cm1", "-B"},
         InterfaceType::Usb2,
         none,
         true,
         {},
         "Warning: don't known how to reset cm1 arch\n",
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SimBootMonitorOptions options = Usual();
        c.setUp(options);
        // Relies on the rows starting with -a and the architecture; a row with another option
        // first would run with the wrong byte order.
        const bool bigEndian = c.args[1] == "mb";
        set_big_endian(bigEndian);
        Serve(options);
        // Has to follow Serve(), which makes a new monitor and sets its answer to true.
        monitor_->AnswerJump(c.answerJump);
        // A block the flash already holds: nothing to program, only the end.
        const std::vector<uint8_t> block = BuildBlock({});
        monitor_->PokeMemory(kBank1, block);
        std::vector<std::string> args = c.args;
        args.push_back("-D");
        args.push_back("100000:" + File("same.bin", block));
        const EngineOutcome outcome = RunEngine(args, nullptr, c.kind);
        ASSERT_EQ(outcome.code, 0) << outcome.fatal;
        // Compares the whole list, so a restart too many fails the row just as a missing one does.
        EXPECT_EQ(monitor_->Jumps(), c.jumps);
        if (c.warning.empty()) {
            EXPECT_EQ(outcome.err.find("Warning:"), std::string::npos) << outcome.err;
        } else {
            EXPECT_NE(outcome.err.find(c.warning), std::string::npos) << outcome.err;
        }
        // The trace belongs to the camera that Serve() made for this row, so writes of earlier
        // rows cannot show up here.
        EXPECT_EQ(WritesAt(*camera_, kMemory | 0xFFFF8000), c.resetQuadlet);
        EXPECT_EQ(WritesAt(*camera_, kMemory | 0x02000008), c.mbQuadlet);
        // A failed ASSERT above skips this line; TearDown then sets the byte order back.
        set_big_endian(false);
    }
}

// Writes two files as images whose headers the engine makes: the first takes version, timestamp
// and group from the V=, T= and G= fields of its option, the second has none of them and shows the
// defaults.
TEST_F(EngineRun_, MemoryImagesGetAHeaderOfTheirOwn)
{
    Serve();
    // Hexadecimal pairs whose words are in the other byte order.
    const std::string data = File("calib.hex", "# calibration\n01020304 0506 0708\n090a\n");
    const std::string raw = File("notes.txt", "plain text, as it stands");
    struct stat info {};
    ASSERT_EQ(stat(raw.c_str(), &info), 0);
    const EngineOutcome outcome = RunEngine(
        {"-a", "arm", "-M", "V=5:T=1234:G=1.2.3:100000:DATA:" + data, "-M", "140000:TEXT:" + raw});
    ASSERT_EQ(outcome.code, 0) << outcome.fatal;

    // The bytes of a full word are turned round, also when a space divides it: 01020304 gives 4 3
    // 2 1 and 0506 0708 gives 8 7 6 5. The last two bytes make no full word and keep their order,
    // and the comment line adds nothing.
    const std::vector<uint8_t> body = {4, 3, 2, 1, 8, 7, 6, 5, 9, 10};
    EXPECT_EQ(Flash(kBank1 + kHeaderBytes, 10), body);
    ImageBlockHeader h;
    std::vector<uint8_t> head = Flash(kBank1, kHeaderBytes);
    std::memcpy(&h, head.data(), sizeof h);
    EXPECT_EQ(h.firstWord, kEngineFirstWord);
    EXPECT_EQ(h.version, 5u);
    EXPECT_EQ(h.timestamp, 1234u);
    // The type is four characters with no room counted for a final zero, so the length is given.
    EXPECT_EQ(std::string(h.type, 4), "DATA");
    EXPECT_EQ(h.group[0], 1u);
    EXPECT_EQ(h.group[2], 3u);
    // Counts the body only; the total length below is 8192, although header and body together take
    // 74 bytes.
    EXPECT_EQ(h.checkLength, 10u);
    EXPECT_EQ(h.totalLength, 8192u);
    EXPECT_EQ(header_check(h, kBank1), nullptr);

    const std::string text = "plain text, as it stands";
    EXPECT_EQ(Flash(0x140000 + kHeaderBytes, static_cast<uint32_t>(text.size())),
              std::vector<uint8_t>(text.begin(), text.end()));
    head = Flash(0x140000, kHeaderBytes);
    std::memcpy(&h, head.data(), sizeof h);
    EXPECT_EQ(std::string(h.type, 4), "TEXT");
    // Without fields in the option the version is 0, the timestamp is the file's modification time
    // and the group is left at 0xFFFFFFFF.
    EXPECT_EQ(h.version, 0u);
    EXPECT_EQ(h.timestamp, static_cast<uint32_t>(info.st_mtime));
    EXPECT_EQ(h.group[1], 0xFFFFFFFFu);
}

TEST_F(EngineRun_, HardwareInfoBlockGoesOverTheFileWithoutAHeader)
{
    constexpr uint32_t kBase = kHighChip;
    Serve(HighChip());
    // At 100 bytes the file reaches into the information block at 64 to 127: its first 64 bytes
    // stay, the other 36 are replaced.
    const std::vector<uint8_t> file(100, 0x5A);
    const EngineOutcome outcome = RunEngine(
        {"-a", "arm", "-S", "1000000:4660:10203.5:1004000.10f0000:" + File("boot.bin", file)});
    ASSERT_EQ(outcome.code, 0) << outcome.fatal;
    // Sixteen words at 64, over the file's bytes there; the file filled up to 128.
    std::vector<uint8_t> expected(128, 0xFF);
    std::copy(file.begin(), file.begin() + 64, expected.begin());
    // The serial number in the option is decimal (4660), the other numbers are hexadecimal. These
    // eight words fill bytes 64 to 95; the other eight of the sixteen stay 0xFF, also over the
    // file's bytes 96 to 99.
    const uint32_t words[8] = {4660, 0x10203, 5, 0xFFFFFFFF, 0, 0, kBase + 0x4000, kBase + 0xF0000};
    std::memcpy(&expected[64], words, sizeof words);
    EXPECT_EQ(Flash(kBase, 128), expected);
    // The block's own description is not written; only the 128 bytes are.
    EXPECT_EQ(Flash(kBase + 128, 64), std::vector<uint8_t>(64, 0xFF));
    EXPECT_NE(outcome.out.find("01000000: missing block\n"), std::string::npos) << outcome.out;
}

// Three runs on one camera, with no Serve() between them, so each finds what the one before left:
// the stored serial goes from 100 to 200 to 300, and the last run, which still expects 100, is
// refused.
TEST_F(EngineRun_, SerialPatchReplacesTheStoredSerialNumber)
{
    constexpr uint32_t kBase = kHighChip;
    Serve(HighChip());
    // Filled with 0x3C so that the comparison of all 0x2000 bytes shows that the patch rewrote the
    // sector with everything around the serial number kept.
    std::vector<uint8_t> boot(0x2000, 0x3C);
    const uint32_t stored[2] = {100, 0x00010203};  // the camera's hwinfo[0]
    std::memcpy(&boot[64], stored, sizeof stored);
    monitor_->PokeMemory(kBase, boot);

    EngineOutcome outcome = RunEngine({"-a", "arm", "-p", "100=200"});
    ASSERT_EQ(outcome.code, 0) << outcome.fatal;
    // The stored serial 100 (0x64) is not the one the camera reports, 00C0FFEE; this gives a
    // warning but does not stop the patch.
    EXPECT_NE(outcome.err.find("Warning: S/N spoofing: 00000064:00C0FFEE\n"), std::string::npos)
        << outcome.err;
    const uint32_t replaced[2] = {200, 0x00010203};
    std::memcpy(&boot[64], replaced, sizeof replaced);
    EXPECT_EQ(Flash(kBase, 0x2000), boot);

    // The full form changes hwinfo[0] too; a stored serial that differs stops the run.
    outcome = RunEngine({"-a", "arm", "-p", "200:10203=300:10204"});
    EXPECT_EQ(outcome.code, 0) << outcome.fatal;
    const uint32_t again[2] = {300, 0x00010204};
    EXPECT_EQ(Flash(kBase + 64, 8),
              std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(again),
                                   reinterpret_cast<const uint8_t*>(again) + 8));
    outcome = RunEngine({"-a", "arm", "-p", "100=400"});
    // The second line of the report is what the flash holds, 0x12C = 300 with 00010204, which is
    // not the 100 the option asked for.
    EXPECT_EQ(outcome.fatal, "i/o verification failed:\n00C0FFEE:00010203\n0000012C:00010204\n");
}

TEST_F(EngineRun_, EepromAndTweakOptionsProgramChannelZero)
{
    Serve();
    const std::vector<uint8_t> block = BuildBlock({});
    monitor_->PokeMemory(kBank1, block);
    const std::string same = "100000:" + File("same.bin", block);
    // A new EEPROM: board information given, the serial number the camera's.
    EngineOutcome outcome = RunEngine({"-a", "arm", "-E", "U12345678..ab", "-D", same});
    ASSERT_EQ(outcome.code, 0) << outcome.fatal;
    const std::vector<uint32_t> image = {0x2001FECA, 0x12345678, 0xFFFFFFFF, 0xFFFFFF00,
                                         0xFFFFFFFF, 0x00C0FFEE, 0xAB,       0xFFFFFFFF};
    for (uint32_t w = 0; w < 8; ++w) {
        // The second argument is a byte offset, so word w lies at 4 * w.
        EXPECT_EQ(monitor_->PeekEeprom(0, 4 * w), image[w]) << w;
    }
    // The tweak block alone is something to do.
    outcome = RunEngine({"-a", "arm", "-T", "1:0102"});
    ASSERT_EQ(outcome.code, 0) << outcome.fatal;
    EXPECT_NE(outcome.out.find("tweak: mag=41 sum=47 ver=01 len=2 01 02\n"), std::string::npos);
    // The word holds the printed fields from its lowest byte up: 41, sum 47, version 01, length
    // 02. The sum fits the other bytes of the block: 0x41 + 1 + 2 + 1 + 2 = 0x47.
    EXPECT_EQ(monitor_->PeekEeprom(0, 0x20), 0x02014741u);
    // A version above 255 asks for no tweak.
    outcome = RunEngine({"-a", "arm", "-T", "100:03"});
    ASSERT_EQ(outcome.code, 0) << outcome.fatal;
    // The version is hexadecimal, so 100 is 256. The run succeeds and the block of the run before
    // is still there.
    EXPECT_EQ(monitor_->PeekEeprom(0, 0x20), 0x02014741u);
    // Nothing at all to do.
    outcome = RunEngine({"-a", "arm"});
    // An architecture alone is no task, and the run ends with a fatal report instead of a quiet
    // success.
    EXPECT_EQ(outcome.fatal, "refit: nothing to do\n");
}

}  // namespace
}  // namespace Quilvex2::Firmware
