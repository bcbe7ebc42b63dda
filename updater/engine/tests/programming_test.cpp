// Flash and EEPROM programming against the simulated boot monitor over the
// direct channel: where a block may go while the monitor runs, erasing,
// writing and verifying, the EEPROM channels and their tweak block, the
// serial-number patch and the boot-zero repair.
#include "updater/engine/programming.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "updater/engine/tests/engine_fixture.h"

namespace Quilvex2::Firmware {
namespace {

using test_support::BlockPlan;
using test_support::BuildBlock;
using test_support::kMemory;
using test_support::kRegisters;
using test_support::WritesAt;

// A chip of 4 KiB sectors in two banks: 0..0x100000 and 0x100000..0x180000.
constexpr uint32_t kSmallSectorChip = 0x00BF734B;
// Start of the second bank. ServeChip runs the monitor from 0x4000 in the first bank, so a block
// placed here does not touch the code that is running.
constexpr uint32_t kBank1 = 0x100000;
constexpr uint32_t kSector = 0x1000;

// Fixture that leads a step through a simulated camera. A test first serves a monitor, then calls
// Open, which copies the monitor's hardware info into run_, and then runs the step through Program
// or FatalOf. Changes to run_ belong after Open, because Open starts from a fresh EngineRun;
// changes to the monitor's options belong before Serve.
class Programming : public test_support::DirectCamera {
protected:
    /// Opens the camera and describes it as fw_main would after its setup.
    void Open(Arch arch, uint32_t chipBase = 0, uint32_t chipId = 0x001F00C0)
    {
        Reopen();
        run_ = EngineRun{};
        run_.programName = "refit";
        run_.chips.arch = arch;
        run_.chips.count = 1;
        run_.chips.chips[0] = {chipBase, chipId};
        // Rx62 and Flm1 erase without writing zeros first; for the others each sector that is
        // erased gets a zero word beforehand.
        run_.preZero = arch != Arch::Rx62 && arch != Arch::Flm1;
        const auto& hw = monitor_->Options().hardwareInfo;
        run_.hw.serial = hw[0];
        // The two addresses of images the monitor can be restarted from. Tests move them through
        // words 6 and 7 of the options' hardware info, or set bootPair after Open.
        run_.bootPair[0] = hw[6];
        run_.bootPair[1] = hw[7];
        // Usb2 keeps the runs short, because Usb3 brings a wait after each erase command.
        run_.interfaceKind = InterfaceType::Usb2;
    }

    /// Opens the camera (again, after a fatal report closed it) and arms its monitor.
    static void Reopen()
    {
        // A camera that is still connected is kept, so calling this before a step costs nothing
        // but another arming. The monitor is armed in both cases, since a newly opened camera
        // needs it.
        if (pup_current() == nullptr || !pup_current()->connected) {
            ASSERT_NE(pup_init(64, nullptr), nullptr);
        }
        monitor_arm(pup_current(), kMonitorBase, nullptr);
    }

    /// A monitor on one chip at `base`, running from `exec`.
    void ServeChip(uint32_t id, uint32_t base = 0, uint32_t exec = 0x4000)
    {
        sim::SimBootMonitorOptions options = Usual();
        options.chips = {{base, id}};
        options.execAddress = exec;
        Serve(options, false);
    }

    /// A target for `block` at `address`, as the check pass leaves it.
    static FlashTarget Target(uint32_t address, std::vector<uint8_t> block)
    {
        // The block comes by value and is moved on, so a caller that wants to compare flash with
        // it afterwards keeps its own copy: programming empties the target's data when it
        // succeeds.
        FlashTarget target = make_target(address, std::move(block), 1);
        return target;
    }

    /// The fatal text of `step`, or "" when it returns.
    std::string FatalOf(const std::function<void()>& step)
    {
        // Both streams are captured around the step, and the capture is ended after a fatal as
        // well as after a normal return, so that the next call can start one. out_ and err_ are
        // overwritten each time, so a test must look at them before its next step.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        std::string fatal;
        try {
            step();
        } catch (const FatalError& error) {
            fatal = error.what();
        }
        std::fflush(stdout);
        out_ = testing::internal::GetCapturedStdout();
        err_ = testing::internal::GetCapturedStderr();
        return fatal;
    }

    std::string Program(FlashTarget& target)
    {
        // The previous step may have ended in a fatal, which closes the camera.
        Reopen();
        return FatalOf([&] { program_target(pup_current(), target, run_); });
    }

    static std::vector<uint8_t> Pattern(uint32_t bytes, uint8_t seed)
    {
        std::vector<uint8_t> pattern(bytes);
        for (uint32_t i = 0; i < bytes; ++i) {
            // Byte i is the seed XOR the low byte of i * 29: seed 1 gives 0x01, 0x1C, 0x3B and so
            // on. Since 29 is odd, the sequence runs through all 256 values before it repeats, and
            // patterns of two different seeds differ in each byte.
            pattern[i] = static_cast<uint8_t>(seed ^ (i * 29));
        }
        return pattern;
    }

    EngineRun run_;
    // What the last step run through FatalOf printed, kept after its return for the tests that
    // look for messages.
    std::string out_;
    std::string err_;
};

// ---------------------------------------------------------------------------
// Faults mended.

TEST_F(Programming, ABlockThatFailsVerificationIsLeftWithoutAValidHead)
{
    for (bool rewrite : {false, true}) {
        SCOPED_TRACE(rewrite ? "rewrite on mismatch" : "plain");
        ServeChip(kSmallSectorChip);
        Open(Arch::Cm1, 0, kSmallSectorChip);
        if (rewrite) {
            run_.runFlags |= run_flag::kRewriteOnMismatch;
        }
        BlockPlan plan;
        // With the 64-byte header the block has 3064 bytes and stays in one 4 KiB sector. Offset
        // 0x800, or 2048, lies in its body, so the bad cell is met before the head is written.
        plan.dataLength = 3000;
        FlashTarget target = Target(kBank1, BuildBlock(plan));
        // A cell in the body that reads back wrong, however often it is read.
        monitor_->FlipReadBit(kBank1 + 0x800, 3, 1000);
        const std::string fatal = Program(target);
        // The flag changes the end of the text and nothing else here: the run stops in both cases,
        // and the checks below hold for both.
        EXPECT_EQ(fatal,
                  rewrite ? "00100000: data mismatch (recovered)\n" : "00100000: data mismatch\n");
        // The head stays erased: the block cannot pass for a valid one.
        EXPECT_EQ(Flash(kBank1, 8), std::vector<uint8_t>(8, 0xFF));
        ImageBlockHeader head;
        std::vector<uint8_t> flash = Flash(kBank1, kHeaderBytes);
        std::memcpy(&head, flash.data(), sizeof head);
        // header_check answers null for a good header, so any text means that the erased head is
        // not taken for one.
        EXPECT_NE(header_check(head, kBank1), nullptr);
    }
}

TEST_F(Programming, AnImageLongerThanItsFlashSpaceIsRefusedBeforeAnyErase)
{
    // Each block owns one sector and is longer: its CRC covers all of it, or
    // only what fits and the rest trails behind.
    BlockPlan covered;
    // Data of 0x1400 - 64 bytes and a 64-byte header make 0x1400 bytes, 0x400 more than the sector
    // the block claims to own.
    covered.dataLength = kSector + 0x400 - kHeaderBytes;
    covered.totalLength = kSector;
    BlockPlan trailing;
    trailing.dataLength = 0x400;
    trailing.totalLength = kSector;
    std::vector<uint8_t> trailingBlock = BuildBlock(trailing);
    // The CRC covers 0x400 bytes and the header, which fit; the filler then stretches the block to
    // 0x1400 bytes. A check of the covered length alone would let this one through.
    trailingBlock.resize(kSector + 0x400, 0x6C);
    const std::pair<const char*, std::vector<uint8_t>> cases[] = {
        {"covered by its CRC", BuildBlock(covered)},
        {"trailing its CRC", trailingBlock},
    };
    for (const auto& [name, block] : cases) {
        SCOPED_TRACE(name);
        ServeChip(kSmallSectorChip);
        Open(Arch::Cm1, 0, kSmallSectorChip);
        // The neighbour right after the block's flash space.
        const std::vector<uint8_t> neighbour = Pattern(kSector, 0x5A);
        // The surplus 0x400 bytes would land in this sector, so its content shows whether anything
        // was written past the block's own space.
        monitor_->PokeMemory(kBank1 + kSector, neighbour);
        FlashTarget target = Target(kBank1, block);
        EXPECT_EQ(Program(target), "00100000: block longer than its total length\n");
        EXPECT_EQ(monitor_->Erases(), 0u);
        EXPECT_EQ(Flash(kBank1 + kSector, kSector), neighbour);
    }
}

TEST_F(Programming, ADamagedImageIsRefusedBeforeAnyErase)
{
    ServeChip(kSmallSectorChip);
    Open(Arch::Cm1, 0, kSmallSectorChip);
    BlockPlan old;
    old.seed = 40;
    const std::vector<uint8_t> previous = BuildBlock(old);
    // A good block already stands where the new one should go. If the checksum were looked at only
    // after the erase, the camera would lose this block and get nothing in its place.
    monitor_->PokeMemory(kBank1, previous);
    BlockPlan plan;
    plan.version = 2;
    std::vector<uint8_t> damaged = BuildBlock(plan);
    damaged[kHeaderBytes + 17] ^= 0x10;  // no longer what its CRC says
    FlashTarget target = Target(kBank1, damaged);
    EXPECT_EQ(Program(target), "00100000: checksum mismatch\n");
    EXPECT_EQ(monitor_->Erases(), 0u);
    EXPECT_EQ(Flash(kBank1, static_cast<uint32_t>(previous.size())), previous);
}

TEST_F(Programming, ABlockThatStartsInsideASectorIsRefusedBeforeAnyErase)
{
    ServeChip(kSmallSectorChip);
    Open(Arch::Cm1, 0, kSmallSectorChip);
    const std::vector<uint8_t> neighbour = Pattern(0x200, 0x33);
    monitor_->PokeMemory(kBank1, neighbour);
    // The sector around 0x100200 starts at 0x100000, so erasing it would also take the 0x200 bytes
    // put there for the neighbour. Hence the refusal names 00100000 and not the block's address.
    const uint32_t address = kBank1 + 0x200;
    BlockPlan plan;
    plan.address = address;
    FlashTarget target = Target(address, BuildBlock(plan));
    EXPECT_EQ(Program(target), "00100200: illegal erase: 00100000\n");
    EXPECT_EQ(monitor_->Erases(), 0u);
    EXPECT_EQ(Flash(kBank1, 0x200), neighbour);

    // A block whose last sector lies outside the region is refused before
    // its first sector is erased.
    BlockPlan across;
    across.totalLength = 2 * kSector;
    const uint32_t last = 0x180000 - kSector;  // the bank's, and the chip's, last sector
    monitor_->PokeMemory(last, neighbour);
    FlashTarget beyond = Target(last, BuildBlock(across));
    // 0x17F000 + 0x2000 is 0x181000, one sector past the region's end at 0x180000. The brackets
    // show the start, the length and that end.
    EXPECT_EQ(Program(beyond), "0017F000..00181000: spans banks (17f000,2000,180000)!\n");
    EXPECT_EQ(monitor_->Erases(), 0u);
    EXPECT_EQ(Flash(last, 0x200), neighbour);
}

TEST_F(Programming, BlocksAtTheTopOfTheAddressSpaceEndWhereTheyEnd)
{
    // One bank of 64 KiB sectors ending at 2^32; the monitor runs from the
    // image at its start, so the space above that image is free.
    const uint32_t chipBase = 0xFFE00000;
    // The chip has 2 MiB, so 0xFFE00000 + 0x200000 is exactly 2^32. The monitor's address is the
    // one right behind the header of the active image, which ties the running code to that block.
    ServeChip(0x00000014, chipBase, chipBase + kHeaderBytes);
    BlockPlan active;
    active.address = chipBase;
    active.entryOffset = kHeaderBytes;
    active.totalLength = 0x10000;
    monitor_->PokeMemory(chipBase, BuildBlock(active));
    Open(Arch::Cm1, chipBase, 0x00000014);

    // The bounds are 64 bits wide because the region's end is 0x100000000, which would become 0 in
    // 32 bits and make the region look empty.
    uint64_t lo = 0;
    uint64_t hi = 0;
    EXPECT_EQ(exec_bank_region(pup_current(), run_.chips, 0xFFFF0000, kMonitorBase, lo, hi),
              nullptr);
    // The active image owns the first 0x10000 bytes from 0xFFE00000, so the free space begins
    // right behind them.
    EXPECT_EQ(lo, 0xFFE10000u);
    EXPECT_EQ(hi, 0x100000000ull);

    // The last sector holds an older block: it must be erased to take the new one.
    const uint32_t top = 0xFFFF0000;
    BlockPlan old;
    old.seed = 77;
    monitor_->PokeMemory(top, BuildBlock(old));
    BlockPlan plan;
    // 0xFFFF0000 + 0x10000 is 2^32, so the block ends exactly at the region's end and must be
    // accepted.
    plan.totalLength = 0x10000;
    const std::vector<uint8_t> block = BuildBlock(plan);
    FlashTarget target = Target(top, block);
    EXPECT_EQ(Program(target), "");
    EXPECT_EQ(Flash(top, static_cast<uint32_t>(block.size())), block);

    plan.totalLength = 0x20000;  // owns more than is left of the address space
    FlashTarget wrapping = Target(top, BuildBlock(plan));
    // The text prints 32 bits: the block's end 0x100010000 appears as 00010000 and the region's
    // end 2^32 as 0. The comparison itself must not wrap like that, or the block would seem to
    // fit.
    EXPECT_EQ(Program(wrapping), "FFFF0000..00010000: spans banks (ffff0000,20000,0)!\n");
}

TEST_F(Programming, ThePlaceholderBootZeroReferenceRepairsNothing)
{
    // Blank flash where the faulty boot image would be: the placeholder
    // reference (erased flash) must not pass for it.
    Serve();
    Open(Arch::Arm);
    // 0x10000 is where the repair loads its patch program. Unchanged bytes there, together with no
    // jump, show that it was neither loaded nor started.
    const std::vector<uint8_t> ram = Flash(0x10000, 0x40);
    EXPECT_EQ(FatalOf([&] { bootzero_repair(pup_current(), run_); }), "");
    EXPECT_EQ(out_, "");
    EXPECT_TRUE(monitor_->Jumps().empty());
    EXPECT_EQ(Flash(0x10000, 0x40), ram);
}

// ---------------------------------------------------------------------------
// Where a block may go while the monitor runs.

constexpr uint32_t kEraseRegister = kMonitorBase + monitor_register::kErase;

TEST_F(Programming, TheMonitorMovesToTheOtherBankOrTheBlockIsRefused)
{
    struct Case {
        const char* name;
        uint32_t bootPair[2];
        uint32_t address;
        uint32_t totalLength;  // 0: the block's own
        std::string fatal;
        // The entry addresses the monitor was started at, in order. They stay on record even when
        // the block is refused afterwards.
        std::vector<uint32_t> jumps;
    };
    // A jump goes to the image's address plus its 64-byte header, so 0x4000 gives 0x4040 and
    // 0xF0000 gives 0xF0040; the list thus tells which image was chosen. In the last case 0x70000
    // + 0x20000 is 0x90000, past the border at 0x80000. That is found only after the monitor has
    // moved, but still before an erase.
    const std::vector<Case> cases = {
        {"into bank 1, from the image in bank 0", {0x4000, 0xF0000}, 0x100000, 0, "", {0x4040}},
        {"into bank 0, from the image in bank 1", {0x4000, 0xF0000}, 0x20000, 0, "", {0xF0040}},
        {"both images in bank 1",
         {0x90000, 0xF0000},
         0x100000,
         0,
         "00100000: would overwrite active bank: 00000000..0007FFFF\n",
         {0x90040}},
        {"both images in bank 0",
         {0x4000, 0x40000},
         0x20000,
         0,
         "can't figure out what monitor to jump to: 00020000 [4000/40000]\n",
         {}},
        {"across the banks' border",
         {0x4000, 0xF0000},
         0x70000,
         0x20000,
         "00070000..00090000: spans banks (70000,20000,80000)!\n",
         {0xF0040}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SimBootMonitorOptions options = Usual();
        // These have to be set before the monitor is served, since Open takes run_.bootPair from
        // the served options.
        options.hardwareInfo[6] = c.bootPair[0];
        options.hardwareInfo[7] = c.bootPair[1];
        Serve(options);
        Open(Arch::Arm);
        BlockPlan plan;
        plan.totalLength = c.totalLength;
        const std::vector<uint8_t> block = BuildBlock(plan);
        FlashTarget target = Target(c.address, block);
        EXPECT_EQ(Program(target), c.fatal);
        EXPECT_EQ(monitor_->Jumps(), c.jumps);
        if (c.fatal.empty()) {
            EXPECT_EQ(Flash(c.address, static_cast<uint32_t>(block.size())), block);
            // State 0 and released data mark a target that is done.
            EXPECT_EQ(target.state, 0u);
            EXPECT_TRUE(target.data.empty());
        } else {
            // A refusal may follow a jump to the other image, but it must come before the first
            // erase.
            EXPECT_EQ(monitor_->Erases(), 0u);
        }
    }
}

TEST_F(Programming, TheMonitorIsRestartedOnlyFromAnImageWithAnEntryPoint)
{
    Serve();
    BlockPlan noEntry;
    // The plan gives an address but no entry offset, so the block is well formed and still offers
    // nothing to jump to.
    noEntry.address = 0x4000;
    monitor_->PokeMemory(0x4000, BuildBlock(noEntry));
    Open(Arch::Arm);
    // Starts as an empty text, so that neither of the two expected answers, a fault's text and
    // null, can come from a variable that was not set.
    const char* error = "";
    EXPECT_EQ(
        FatalOf([&] { error = monitor_restart(pup_current(), 0x4000, kMonitorBase, nullptr); }),
        "");
    EXPECT_STREQ(error, "null entry point");
    EXPECT_TRUE(monitor_->Jumps().empty());
    // Programming that needs it stops with the image's fault.
    FlashTarget target = Target(kBank1, BuildBlock({}));
    EXPECT_EQ(Program(target), "00100000: can't restart monitor: null entry point\n");
    EXPECT_EQ(monitor_->Erases(), 0u);
    // A good image: the jump word gets its entry point.
    monitor_->PokeMemory(0x4000, test_support::MonitorImage(0x4000));
    // The fatal from Program closed the camera, and monitor_restart is called directly here,
    // without Program's own reopening.
    Reopen();
    EXPECT_EQ(
        FatalOf([&] { error = monitor_restart(pup_current(), 0x4000, kMonitorBase, nullptr); }),
        "");
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(monitor_->Jumps(), std::vector<uint32_t>{0x4000 + kHeaderBytes});
}

TEST_F(Programming, OneBankChipsWriteBesideTheActiveImage)
{
    // 2 MiB in one bank; the monitor runs from an image at 0x40000 that owns
    // 0x30000 bytes: free are [0, 0x40000) and [0x70000, 0x200000).
    ServeChip(0x00000014, 0, 0x40000 + kHeaderBytes);
    BlockPlan active;
    active.address = 0x40000;
    active.entryOffset = kHeaderBytes;
    // 0x40000 + 0x28000 is 0x68000, in the middle of a 64 KiB sector. The active region is rounded
    // up to 0x70000, because erasing the rest of that sector would hit the running image.
    active.totalLength = 0x28000;  // its last sector ends at 0x70000
    monitor_->PokeMemory(0x40000, BuildBlock(active));
    Open(Arch::Cm1, 0, 0x00000014);
    struct Case {
        uint32_t address;
        uint64_t lo;
        uint64_t hi;
    };
    // The three addresses lie below, above and inside the active image. For 0x50000 the answer is
    // the region above, which does not contain it: a null error alone does not mean that the
    // address may be written, and the caller has to compare it with the bounds.
    for (const Case& c : {Case{0x10000, 0, 0x40000}, Case{0x70000, 0x70000, 0x200000},
                          Case{0x50000, 0x70000, 0x200000}}) {
        uint64_t lo = 0;
        uint64_t hi = 0;
        EXPECT_EQ(exec_bank_region(pup_current(), run_.chips, c.address, kMonitorBase, lo, hi),
                  nullptr);
        EXPECT_EQ(lo, c.lo) << std::hex << c.address;
        EXPECT_EQ(hi, c.hi) << std::hex << c.address;
    }
    // An active image that is no block: its fault is the answer.
    monitor_->PokeMemory(0x40000, std::vector<uint8_t>(32, 0xFF));
    uint64_t lo = 0;
    uint64_t hi = 0;
    EXPECT_STREQ(exec_bank_region(pup_current(), run_.chips, 0x10000, kMonitorBase, lo, hi),
                 "missing block");
}

// ---------------------------------------------------------------------------
// Erasing.

TEST_F(Programming, BlankSectorsAreLeftAloneOthersArePreZeroedAndErased)
{
    // The same block is written twice, each time on a newly served monitor, so that the counts for
    // the two flag settings can be compared.
    for (bool skipBlank : {false, true}) {
        SCOPED_TRACE(skipBlank ? "skip blank" : "erase all");
        ServeChip(kSmallSectorChip);
        Open(Arch::Cm1, 0, kSmallSectorChip);
        if (skipBlank) {
            run_.runFlags |= run_flag::kSkipBlank;
        }
        // Three sectors: the first and the third hold old data, the second is blank.
        monitor_->PokeMemory(kBank1, Pattern(kSector, 1));
        monitor_->PokeMemory(kBank1 + 2 * kSector, Pattern(kSector, 2));
        BlockPlan plan;
        // With the header these are 0x2140 bytes, so the data reaches into the third sector and
        // all three sectors take part.
        plan.dataLength = 2 * kSector + 0x100;
        plan.totalLength = 3 * kSector;
        const std::vector<uint8_t> block = BuildBlock(plan);
        FlashTarget target = Target(kBank1, block);
        // The trace is emptied right before the step, so the accesses counted below are those of
        // programming alone.
        camera_->ClearTrace();
        EXPECT_EQ(Program(target), "");
        EXPECT_EQ(Flash(kBank1, static_cast<uint32_t>(block.size())), block);
        EXPECT_EQ(monitor_->Erases(), skipBlank ? 2u : 3u);
        const std::vector<uint32_t> erased =
            skipBlank ? std::vector<uint32_t>{kBank1, kBank1 + 2 * kSector}
                      : std::vector<uint32_t>{kBank1, kBank1 + kSector, kBank1 + 2 * kSector};
        EXPECT_EQ(WritesAt(*camera_, kRegisters | kEraseRegister), erased);
        // Zeros before each erase: the blank sector gets none when skipped.
        const std::vector<uint32_t> blankSector = WritesAt(*camera_, kMemory | (kBank1 + kSector));
        // The single zero is the write ahead of the erase. No piece of the body starts at this
        // address, so no data shows up in the list.
        EXPECT_EQ(blankSector, skipBlank ? std::vector<uint32_t>{} : std::vector<uint32_t>{0});
        EXPECT_EQ(WritesAt(*camera_, kMemory | (kBank1 + 2 * kSector)).front(), 0u);
        // The sector's number is its offset divided by the sector size: 0x101000 / 0x1000 = 257.
        // The line is expected under both flag settings, so it does not prove that the sector was
        // really erased.
        EXPECT_NE(out_.find("00100000: erase SA257: 101000..101FFF\n"), std::string::npos) << out_;
    }
}

TEST_F(Programming, Rx62ErasesWithoutPreZeroingAndHoldsBackAWholePage)
{
    ServeChip(kSmallSectorChip);
    monitor_->PokeMemory(0x4000, test_support::MonitorImage(0x4000));
    Open(Arch::Rx62, 0, kSmallSectorChip);
    run_.bootPair[1] = 0x140000;  // in the bank the block goes to: the monitor runs from 0x4000
    monitor_->PokeMemory(kBank1, Pattern(kSector, 1));
    const std::vector<uint8_t> block = BuildBlock({});
    FlashTarget target = Target(kBank1, block);
    camera_->ClearTrace();
    EXPECT_EQ(Program(target), "");
    EXPECT_EQ(Flash(kBank1, static_cast<uint32_t>(block.size())), block);
    // No zeros: the only writes at the block's start are its head, last of all,
    // 256 bytes of it; nothing at offset 8 goes ahead.
    uint32_t first = 0;
    std::memcpy(&first, block.data(), 4);
    EXPECT_EQ(WritesAt(*camera_, kMemory | kBank1), std::vector<uint32_t>{first});
    EXPECT_TRUE(WritesAt(*camera_, kMemory | (kBank1 + 8)).empty());
    const std::vector<sim::Access> trace = camera_->Trace();
    // Walks the trace backwards to the last write of either kind. The explicit return type keeps
    // this a reference, which stays valid because the trace is held in a local of its own.
    const sim::Access& last = [&]() -> const sim::Access& {
        for (auto it = trace.rbegin(); it != trace.rend(); ++it) {
            if (it->kind == sim::AccessKind::WriteBlock ||
                it->kind == sim::AccessKind::WriteQuadlet) {
                return *it;
            }
        }
        return trace.front();
    }();
    // The 256 bytes of the head go out as two writes of 128, at offsets 0 and 128.
    EXPECT_EQ(last.address, kMemory | (kBank1 + 128));  // the head's second half
}

TEST_F(Programming, AnEraseThatNeverCompletesIsTriedFourTimes)
{
    ServeChip(kSmallSectorChip);
    Open(Arch::Cm1, 0, kSmallSectorChip);
    // The simulated erase stays busy, so each attempt polls until it gives up.
    monitor_->StallErase(true);
    FlashTarget target = Target(kBank1, BuildBlock({}));
    camera_->ClearTrace();
    EXPECT_EQ(Program(target), "00100000: aborting\n");
    // Four commands with the same sector address: the first try and three repeats, after which the
    // run aborts without going on to the next sector.
    EXPECT_EQ(WritesAt(*camera_, kRegisters | kEraseRegister), std::vector<uint32_t>(4, kBank1));
    size_t failures = 0;
    for (size_t at = out_.find("00100000: erase failed (0)\n"); at != std::string::npos;
         at = out_.find("00100000: erase failed (0)\n", at + 1)) {
        ++failures;
    }
    EXPECT_EQ(failures, 4u);
    // Thirty polls each.
    size_t polls = 0;
    // Commands and polls use one register: a write starts an erase and a quadlet read asks for its
    // progress. Four attempts of thirty reads make 120.
    for (const sim::Access& access : camera_->Trace()) {
        polls += access.kind == sim::AccessKind::ReadQuadlet &&
                 access.address == (kRegisters | kEraseRegister);
    }
    EXPECT_EQ(polls, 4u * 30);
}

TEST_F(Programming, AnErasedSectorThatReadsDirtyIsErasedAgain)
{
    ServeChip(kSmallSectorChip);
    Open(Arch::Cm1, 0, kSmallSectorChip);
    // With this flag an erased sector is read back, which is what makes the flipped bit below
    // count.
    run_.runFlags |= run_flag::kVerifyErase;
    BlockPlan plan;
    plan.totalLength = kSector;
    FlashTarget target = Target(kBank1, BuildBlock(plan));
    monitor_->FlipReadBit(kBank1 + 0x10, 3, 1);  // the first read-back after the erase
    EXPECT_EQ(Program(target), "");
    // Erased flash reads FFFFFFFF; with bit 3 flipped that is FFFFFFF7, reported at the address of
    // the bad word, 0x100010. The second erase then reads back well and is reported with the
    // sector's start.
    EXPECT_NE(out_.find("00100010: erase failed: FFFFFFF7\n00100000: erase okay: 00100000\n"),
              std::string::npos)
        << out_;
    EXPECT_EQ(monitor_->Erases(), 2u);
}

TEST_F(Programming, UsbThreeWaitsAfterEachEraseCommand)
{
    // The wait is the only difference: the run takes at least its length
    // on the engine clock (a lower bound, which a busy machine cannot break).
    ServeChip(kSmallSectorChip);
    Open(Arch::Cm1, 0, kSmallSectorChip);
    set_engine_time_scale(0.04);  // 250 ms of engine time are 10 ms
    run_.interfaceKind = InterfaceType::Usb3;
    BlockPlan plan;
    plan.dataLength = 7 * kSector;
    // Data and header need 0x7040 bytes, and the block owns eight sectors, so there are eight
    // erase commands and as many waits: at 10 ms each, at least 80 ms.
    plan.totalLength = 8 * kSector;
    FlashTarget target = Target(kBank1, BuildBlock(plan));
    // A steady clock cannot be set back, so the measured time does not shrink when the system's
    // time is changed.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Program(target), "");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 8 * std::chrono::milliseconds(engine_wait_ms(250)));
}

// ---------------------------------------------------------------------------
// Writing and verifying.

TEST_F(Programming, TheHeadIsWrittenLastAfterTheBodyReadsBack)
{
    ServeChip(kSmallSectorChip);
    Open(Arch::Cm1, 0, kSmallSectorChip);
    BlockPlan plan;
    plan.dataLength = 2500;
    const std::vector<uint8_t> block = BuildBlock(plan);
    FlashTarget target = Target(kBank1, block);
    camera_->ClearTrace();
    EXPECT_EQ(Program(target), "");
    EXPECT_EQ(Flash(kBank1, static_cast<uint32_t>(block.size())), block);
    // The word at offset 8 first; the body's pieces; its reads; then the head.
    std::vector<uint64_t> writes;
    const std::vector<sim::Access> trace = camera_->Trace();
    // Address of the block's last four bytes, seen through the memory window. Once they have been
    // read back, the reading of the body has reached its end.
    const uint64_t tail = kMemory | (kBank1 + block.size() - 4);
    // The trace's size stands for "not read yet". It is greater than any index, so a body that is
    // not read back fails the final comparison instead of passing by accident.
    size_t tailRead = trace.size();
    size_t headWrite = 0;
    for (size_t i = 0; i < trace.size(); ++i) {
        const sim::Access& access = trace[i];
        const bool inBlock =
            access.address >= (kMemory | kBank1) && access.address < (kMemory | (kBank1 + kSector));
        if (!inBlock) {
            continue;
        }
        const bool write = access.kind == sim::AccessKind::WriteBlock ||
                           access.kind == sim::AccessKind::WriteQuadlet;
        // Writes that begin with 0 are left out, because the zeros put down before an erase go to
        // the same sector and would hide the order of the real data.
        if (write && access.firstValue != 0) {
            writes.push_back(access.address - (kMemory | kBank1));
            if (access.address == (kMemory | kBank1)) {
                headWrite = i;
            }
        } else if (!write && tailRead == trace.size() && access.address <= tail &&
                   tail < access.address + 4 * access.quadlets) {
            tailRead = i;  // the body's last quadlet read back
        }
    }
    ASSERT_GE(writes.size(), 3u);
    // Offset 8 comes first and offset 0 last, so the block's start stays erased until the body is
    // known to be right. An interrupted run therefore leaves no block that looks complete.
    EXPECT_EQ(writes.front(), 8u);
    EXPECT_EQ(writes.back(), 0u);
    EXPECT_LT(tailRead, headWrite);
}

TEST_F(Programming, AVerifyMismatchEndsTheRunAfterTheWholeBlockIsCompared)
{
    ServeChip(kSmallSectorChip);
    Open(Arch::Cm1, 0, kSmallSectorChip);
    run_.runFlags |= run_flag::kRewriteOnMismatch;
    BlockPlan plan;
    plan.dataLength = 3000;
    FlashTarget target = Target(kBank1, BuildBlock(plan));
    // One bad read: the second look finds the data as written.
    monitor_->FlipReadBit(kBank1 + 0x404, 0, 1);
    EXPECT_EQ(Program(target), "00100000: transient data mismatch\n");
    // The piece's dump, one line per 16 bytes, the bad one marked.
    EXPECT_NE(out_.find("data mismatch: 00100400:  "), std::string::npos) << out_;
    EXPECT_NE(out_.find(" error\n"), std::string::npos);
    EXPECT_NE(out_.find("data mismatch: 00100410:  "), std::string::npos);
    EXPECT_NE(out_.find(" okay\n"), std::string::npos);
    // The data turned out to be right on the second look, but the run has already failed, so the
    // head is not written.
    EXPECT_EQ(Flash(kBank1, 8), std::vector<uint8_t>(8, 0xFF));
}

// ---------------------------------------------------------------------------
// The EEPROM channels.

constexpr uint32_t kNewSerial = 0x00C0FFEE;

// Sets up each channel's words, runs eeprom_program and compares all words of all channels, after
// a fatal too. A refused plan must leave each channel as it was, including those ahead of the one
// that caused the refusal.
TEST_F(Programming, EepromImagesInEveryMode)
{
    struct Case {
        const char* name;
        EepromMode mode;
        bool checksOff;
        // The first three values of an entry go to words 1, 5 and 6: features, serial number and
        // tweak. A 0 asks for nothing there: a current image keeps its value, and a new one gets
        // the camera's serial and an erased tweak, while missing features are fatal.
        std::vector<EepromEntry> entries;
        uint32_t channels;
        std::vector<std::vector<uint32_t>> before;  // per channel; empty: erased
        std::vector<std::vector<uint32_t>> after;
        std::string fatal;
    };
    const uint32_t ones = 0xFFFFFFFF;
    const std::vector<uint32_t> current = {0x2001FECA, 0x12, 2, 3, 4, 555, 6, 7};
    // Differs from the current image in its header word alone. Translating it keeps words 1 to 3,
    // blanks words 4 and 7, and takes the camera's serial instead of 555.
    const std::vector<uint32_t> old = {0x1001FECA, 0x12, 2, 3, 4, 555, 6, 7};
    // In the last case each serial is the camera's, shifted left by four bits, with the channel
    // number in the space gained: 0x00C0FFEE gives 0x0C0FFEE0, 0x0C0FFEE1 and 0x0C0FFEE2. So
    // several channels of one camera get different serials.
    const std::vector<Case> cases = {
        {"one channel, new",
         EepromMode::One,
         false,
         {{0x12345678, 0, 0, 0}},
         1,
         {{}},
         {{0x2001FECA, 0x12345678, ones, 0xFFFFFF00, ones, kNewSerial, ones, ones}},
         ""},
        {"one channel, new, no board information",
         EepromMode::One,
         false,
         {{0, 77, 0, 0}},
         1,
         {{}},
         {{}},
         "missing board info for eeprom 0\n"},
        {"one channel, current, same values",
         EepromMode::One,
         false,
         {{0x12, 555, 6, 7}},
         1,
         {current},
         {current},
         ""},
        {"one channel, current, other features",
         EepromMode::One,
         false,
         {{0x99, 0, 0, 0}},
         1,
         {current},
         {current},
         "refit: eeprom: features[0] mismatch: 99 vs 12 \n"},
        {"one channel, current, other serial",
         EepromMode::One,
         false,
         {{0, 556, 0, 0}},
         1,
         {current},
         {current},
         "refit: eeprom: snum mismatch: 556 vs 555 \n"},
        {"one channel, current, other tweak",
         EepromMode::One,
         false,
         {{0, 0, 0x66, 0}},
         1,
         {current},
         {current},
         "refit: eeprom: tweak mismatch: 66 vs 6 \n"},
        {"one channel, current, checks off",
         EepromMode::One,
         true,
         {{0x99, 556, 0x66, 0}},
         1,
         {current},
         {{0x2001FECA, 0x99, 2, 3, 4, 556, 0x66, 7}},
         ""},
        {"one channel, an older current version",
         EepromMode::One,
         false,
         {{0x12, 0, 0, 0}},
         1,
         {{0x0801FECA, 0x12, 2, 3, 4, 555, 6, 7}},
         {{0x0801FECA, 0x12, 2, 3, 4, 555, 6, 7}},
         "refit: funny eeprom header: 0801FECA\n"},
        {"one channel, old format",
         EepromMode::One,
         false,
         {{0, 0, 0x66, 0}},
         1,
         {old},
         {{0x2001FECA, 0x12, 2, 3, ones, kNewSerial, 0x66, ones}},
         ""},
        {"two channels, old format",
         EepromMode::Two,
         false,
         {{0x12, 0, 0, 0}, {0x13, 0, 0, 0}},
         2,
         {old, old},
         {old, old},
         "refit: eeprom: can't translate eeprom\n"},
        {"two channels, new",
         EepromMode::Two,
         false,
         {{0x12, 0, 0, 0}, {0x13, 9, 0, 0}},
         2,
         {{}, {}},
         {{0x2001FECA, 0x12, ones, 0xFFFFFF00, ones, kNewSerial, ones, ones},
          {0x2001FECA, 0x13, ones, 0xFFFFFF00, ones, 9, ones, ones}},
         ""},
        {"one channel asked, two there",
         EepromMode::One,
         false,
         {{0x12, 0, 0, 0}},
         2,
         {{}, {}},
         {{}, {}},
         "refit: too many eeprom channels\n"},
        {"one per entry, serials derived",
         EepromMode::PerEntry,
         false,
         {{0x12, 0, 0, 0}, {0x13, 0, 0, 0}},
         3,
         {{}, {}, {}},
         {{0x2001FECA, 0x12, ones, 0xFFFFFF00, ones, kNewSerial << 4, ones, ones},
          {0x2001FECA, 0x13, ones, 0xFFFFFF00, ones, kNewSerial << 4 | 1, ones, ones},
          {0x2001FECA, 0x13, ones, 0xFFFFFF00, ones, kNewSerial << 4 | 2, ones, ones}},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SimBootMonitorOptions options = Usual();
        options.eepromChannels = c.channels;
        Serve(options, false);
        for (uint32_t n = 0; n < c.channels; ++n) {
            // An empty list writes nothing, so that channel stays erased.
            for (size_t w = 0; w < c.before[n].size(); ++w) {
                monitor_->PokeEeprom(n, static_cast<uint32_t>(4 * w), c.before[n][w]);
            }
        }
        Open(Arch::Arm);
        EepromPlan plan;
        plan.mode = c.mode;
        plan.checksOff = c.checksOff;
        for (size_t e = 0; e < kMaxEepromEntries; ++e) {
            // Places beyond the case's list repeat its last entry. With 0x12 and 0x13 given, the
            // third channel therefore gets 0x13.
            plan.entries[e] = c.entries[std::min(e, c.entries.size() - 1)];
        }
        EXPECT_EQ(FatalOf([&] { eeprom_program(pup_current(), plan, run_); }), c.fatal);
        for (uint32_t n = 0; n < c.channels; ++n) {
            std::vector<uint32_t> words;
            for (uint32_t w = 0; w < kEepromImageWords; ++w) {
                words.push_back(monitor_->PeekEeprom(n, 4 * w));
            }
            const std::vector<uint32_t> expected =
                c.after[n].empty() ? std::vector<uint32_t>(kEepromImageWords, ones) : c.after[n];
            EXPECT_EQ(words, expected) << "channel " << n;
        }
    }
}

TEST_F(Programming, EepromChannelsThatAreAbsentOrOld)
{
    // Channel 1 is not fitted: its read fails and its presence word says so.
    sim::SimBootMonitorOptions options = Usual();
    options.eepromChannels = 2;
    options.eepromAbsent = 2;
    Serve(options, false);
    Open(Arch::Arm);
    EepromPlan plan;
    plan.mode = EepromMode::PerEntry;
    plan.entries[0].features = 0x12;  // the others give nothing
    // Nothing is asked of channel 1, so its failed read is only a warning, and channel 0 is still
    // written.
    EXPECT_EQ(FatalOf([&] { eeprom_program(pup_current(), plan, run_); }), "");
    EXPECT_NE(err_.find("Warning: refit: skipping eeprom 1\n"), std::string::npos) << err_;
    EXPECT_EQ(monitor_->PeekEeprom(0, 4), 0x12u);
    // An entry for it makes the failed read fatal.
    plan.entries[1].features = 0x13;
    // F3020000 is the window of channel 1; that of channel 0 is F3010000. Skipping a channel for
    // which the user gave values would drop them silently, hence the fatal.
    EXPECT_EQ(FatalOf([&] { eeprom_program(pup_current(), plan, run_); }),
              "can't read eeprom info: F3020000\n");

    // A monitor from before the channel count: one channel, with a warning.
    options.eepromChannels = 1;
    options.eepromAbsent = 0;
    options.eepromCount = 0;
    Serve(options, false);
    Open(Arch::Arm);
    plan.mode = EepromMode::One;
    plan.entries.fill(EepromEntry{0x12, 0, 0, 0});
    EXPECT_EQ(FatalOf([&] { eeprom_program(pup_current(), plan, run_); }), "");
    EXPECT_NE(err_.find("Warning: refit: old eeprom interface\n"), std::string::npos) << err_;
    // With no count reported, channel 0 is used as long as it is erased or holds a known image;
    // here it was erased and now has the current header.
    EXPECT_EQ(monitor_->PeekEeprom(0, 0), kEepromHeader);
    // ... unless channel 0 holds something else.
    monitor_->PokeEeprom(0, 0, 0x12345678);
    Reopen();
    EXPECT_EQ(FatalOf([&] { eeprom_program(pup_current(), plan, run_); }),
              "refit: funny num eeprom channels: 0\n");
    // Without an override the monitor reports its real number of channels again, so the next
    // refusal can come only from the serial number.
    options.eepromCount.reset();

    // A serial number the camera cannot have.
    options.hardwareInfo[0] = 0;
    Serve(options, false);
    Open(Arch::Arm);
    run_.hw.serial = 0;
    EXPECT_EQ(FatalOf([&] { eeprom_program(pup_current(), plan, run_); }),
              "refit: funny hwinfo serial number: 0\n");
}

TEST_F(Programming, EepromWordsChangeOneByteAtATime)
{
    Serve(Usual(), false);
    monitor_->PokeEeprom(0, 8, 0x11223344);
    Open(Arch::Arm);
    camera_->ClearTrace();
    const uint32_t address = eeprom_window(0) + 8;
    // 0x11223344 and 0x11AA33BB differ in the lowest byte, 44 to BB, and in the third, 22 to AA.
    // That takes two writes, the low byte first; the equal bytes 33 and 11 cause none.
    EXPECT_EQ(FatalOf([&] { eeprom_write_word(pup_current(), address, 0x11AA33BB); }), "");
    EXPECT_EQ(monitor_->PeekEeprom(0, 8), 0x11AA33BBu);
    // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(WritesAt(*camera_, kRegisters | address),
              (std::vector<uint32_t>{0x112233BB, 0x11AA33BB}));
    EXPECT_EQ(out_, "eeprom:F3010008:11223344=>112233BB\neeprom:F3010008:112233BB=>11AA33BB\n");
}

TEST_F(Programming, TweakBlockWithItsChecksum)
{
    Serve(Usual(), false);
    monitor_->PokeEeprom(0, 0, kEepromHeader);
    Open(Arch::Arm);
    EXPECT_EQ(FatalOf([&] { tweak_program(pup_current(), run_, 1, {0x01, 0x02}); }), "");
    // Only the first line is compared, since the reports of the single byte writes follow it.
    EXPECT_EQ(out_.substr(0, out_.find('\n') + 1), "tweak: mag=41 sum=47 ver=01 len=2 01 02\n");
    // Read from the low byte up, the word is mag 41, sum 47, version 01 and length 02. The sum is
    // that of the other bytes: 41 + 01 + 02 + 01 + 02 = 47 in hex. The next word holds the two
    // data bytes, and its upper half stays erased.
    EXPECT_EQ(monitor_->PeekEeprom(0, 0x20), 0x02014741u);
    EXPECT_EQ(monitor_->PeekEeprom(0, 0x24), 0xFFFF0201u);
    // The header reads empty while the bytes change: 0x41 goes in first.
    EXPECT_EQ(WritesAt(*camera_, kRegisters | (eeprom_window(0) + 0x20)).front(), 0xFFFFFF41u);

    // Refusals.
    set_big_endian(true);
    EXPECT_EQ(FatalOf([&] { tweak_program(pup_current(), run_, 1, {1}); }),
              "can't eeprom tweak other endian\n");
    // The byte order is a global setting, so it must be put back before the next steps talk to the
    // camera.
    set_big_endian(false);
    // An erased channel has no image header, and the tweak block is added only to a channel that
    // has one.
    monitor_->PokeEeprom(0, 0, 0xFFFFFFFF);
    Reopen();
    EXPECT_EQ(FatalOf([&] { tweak_program(pup_current(), run_, 1, {1}); }),
              "refit: funny eeprom: FFFFFFFF\n");
    sim::SimBootMonitorOptions two = Usual();
    two.eepromChannels = 2;
    Serve(two, false);
    Open(Arch::Arm);
    EXPECT_EQ(FatalOf([&] { tweak_program(pup_current(), run_, 1, {1}); }),
              "refit: unsupported num eeprom channels: 2\n");
}

// ---------------------------------------------------------------------------
// The serial-number patch and the boot-zero repair.

TEST_F(Programming, SerialPatchRewritesTheBootSector)
{
    constexpr uint32_t kBase = kHighChip;
    Serve(HighChip());
    std::vector<uint8_t> boot = Pattern(0x2000, 0x44);
    // The old values stand right behind the first 64 bytes; hwinfo_patch must find exactly these
    // before it replaces them.
    const uint32_t stored[2] = {100, 0x10203};
    std::memcpy(&boot[64], stored, sizeof stored);
    monitor_->PokeMemory(kBase, boot);
    Open(Arch::Arm, kBase);
    FlashTarget target;
    EXPECT_EQ(FatalOf([&] {
                  // The patch returns a target and leaves the writing to program_target, which is
                  // why the test programs it as a separate step.
                  target =
                      hwinfo_patch(pup_current(), run_, 100, 0x10203, 200, 0x10204, 0xFFFFFFFF);
              }),
              "");
    EXPECT_EQ(target.address, kBase);
    EXPECT_EQ(target.length, 0x2000u);
    EXPECT_EQ(target.state, 1u);
    EXPECT_EQ(cam32(target.header.totalLength), 0x2000u);
    EXPECT_EQ(Program(target), "");
    // The expected sector is the old one with just eight bytes changed, so a patch that disturbs
    // anything else in the boot sector fails.
    std::vector<uint8_t> patched = boot;
    const uint32_t replaced[2] = {200, 0x10204};
    std::memcpy(&patched[64], replaced, sizeof replaced);
    EXPECT_EQ(Flash(kBase, 0x2000), patched);

    // Another camera's boot sector, and a flagged base.
    Reopen();
    // The flash now holds 200 and 0x10204, so the old pair 100 and 0x10203 no longer fits. This
    // keeps a patch meant for one camera from being applied to another.
    EXPECT_EQ(FatalOf([&] { hwinfo_patch(pup_current(), run_, 100, 0x10203, 300, 1, ~0u); }),
              "refit: bad patch specification: 100:00010203 <> 200:00010204\n");
    Reopen();
    run_.chips.chips[0].base = kBase | 1;
    // The old values are right this time, so only the low bit set in the chip's base can cause the
    // refusal.
    EXPECT_EQ(FatalOf([&] { hwinfo_patch(pup_current(), run_, 200, 0x10204, 300, 1, ~0u); }),
              "inconsistent flash base address\n");
}

TEST_F(Programming, BootZeroRepairRunsThePatchProgramWhenTheFaultyImageIsThere)
{
    // Chip 0 away from 0, so that the patch program's place is RAM.
    sim::SimBootMonitorOptions options = Usual();
    options.chips = {{0x01000000, 0x001F00C0}};
    options.ramAddress = 0x10000;
    options.ramBytes = 0x10000;
    Serve(options, false);
    const std::vector<uint8_t> reference = Pattern(1156, 0x66);
    BlockPlan programPlan;
    programPlan.address = 0x10000;
    programPlan.entryOffset = kHeaderBytes;
    programPlan.dataLength = 3052 - kHeaderBytes;
    const std::vector<uint8_t> program = BuildBlock(programPlan);
    // The struct holds plain pointers into the two vectors, so both vectors and the struct have to
    // outlive each repair that uses them.
    const BootZeroImages images{reference.data(), reference.size(), program.data(), program.size()};
    set_bootzero_images(&images);
    monitor_->PokeMemory(0x01000000, reference);
    Open(Arch::Arm, 0x01000000);
    EXPECT_EQ(FatalOf([&] { bootzero_repair(pup_current(), run_); }), "");
    EXPECT_EQ(out_, "01000000: patch boot-zero\n");
    // The program's entry lies right behind its header, so the jump goes to 0x10040, in the RAM
    // the options placed at 0x10000.
    EXPECT_EQ(monitor_->Jumps(), std::vector<uint32_t>{0x10000 + kHeaderBytes});
    EXPECT_EQ(Flash(0x10000, static_cast<uint32_t>(program.size())), program);
    EXPECT_TRUE(monitor_->Armed());

    // With a serial-number patch as well, the run ends after the repair.
    run_.patch = SerialPatch{};
    EXPECT_EQ(FatalOf([&] { bootzero_repair(pup_current(), run_); }),
              "refit: too many patch boot-zeros\n");
    // Another first-stage image: nothing to repair (the first 128 bytes are
    // not compared).
    Reopen();
    std::vector<uint8_t> other = reference;
    // Offset 1000 lies in the compared part, so this one bit makes it another image. The flip at
    // offset 5 lies in the part that is skipped and would not do so alone.
    other[1000] ^= 1;
    other[5] ^= 1;
    monitor_->PokeMemory(0x01000000, other);
    // The list keeps the jumps of the earlier repairs, so the check is that it does not grow.
    const size_t jumps = monitor_->Jumps().size();
    EXPECT_EQ(FatalOf([&] { bootzero_repair(pup_current(), run_); }), "");
    EXPECT_EQ(monitor_->Jumps().size(), jumps);
    // The setting outlives the test while the images it points to are locals, so it has to be
    // cleared before they go away.
    set_bootzero_images(nullptr);
}

}  // namespace
}  // namespace Quilvex2::Firmware
