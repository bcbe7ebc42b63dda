// Flash and EEPROM programming against the simulated boot monitor over the
// direct channel: where a block may go while the monitor runs, erasing,
// writing and verifying, the EEPROM channels and their tweak block, the
// serial-number patch and the boot-zero repair.
#include "updater/engine/programming.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "updater/engine/tests/engine_fixture.h"

namespace Quilvex2::Firmware {
namespace {

using test_support::BlockSpec;
using test_support::BuildBlock;

// A chip of 4 KiB sectors in two banks: 0..0x100000 and 0x100000..0x180000.
constexpr uint32_t kSmallSectorChip = 0x00BF734B;
constexpr uint32_t kBank1 = 0x100000;
constexpr uint32_t kSector = 0x1000;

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
        run_.preZero = arch != Arch::Rx62 && arch != Arch::Flm1;
        const auto& hw = monitor_->Options().hardwareInfo;
        run_.hw.serial = hw[0];
        run_.bootPair[0] = hw[6];
        run_.bootPair[1] = hw[7];
        run_.interfaceKind = InterfaceType::Usb2;
    }

    /// Opens the camera (again, after a fatal report closed it) and arms its monitor.
    static void Reopen()
    {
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
        FlashTarget target = make_target(address, std::move(block), 1);
        return target;
    }

    /// The fatal text of `step`, or "" when it returns.
    std::string FatalOf(const std::function<void()>& step)
    {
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
        Reopen();
        return FatalOf([&] { program_target(pup_current(), target, run_); });
    }

    static std::vector<uint8_t> Pattern(uint32_t bytes, uint8_t seed)
    {
        std::vector<uint8_t> pattern(bytes);
        for (uint32_t i = 0; i < bytes; ++i) {
            pattern[i] = static_cast<uint8_t>(seed ^ (i * 29));
        }
        return pattern;
    }

    EngineRun run_;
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
        BlockSpec spec;
        spec.dataLength = 3000;
        FlashTarget target = Target(kBank1, BuildBlock(spec));
        // A cell in the body that reads back wrong, however often it is read.
        monitor_->FlipReadBit(kBank1 + 0x800, 3, 1000);
        const std::string fatal = Program(target);
        EXPECT_EQ(fatal,
                  rewrite ? "00100000: data mismatch (recovered)\n" : "00100000: data mismatch\n");
        // The head stays erased: the block cannot pass for a valid one.
        EXPECT_EQ(Flash(kBank1, 8), std::vector<uint8_t>(8, 0xFF));
        ImageBlockHeader head;
        std::vector<uint8_t> flash = Flash(kBank1, kHeaderBytes);
        std::memcpy(&head, flash.data(), sizeof head);
        EXPECT_NE(header_check(head, kBank1), nullptr);
    }
}

TEST_F(Programming, AnImageLongerThanItsFlashSpaceIsRefusedBeforeAnyErase)
{
    ServeChip(kSmallSectorChip);
    Open(Arch::Cm1, 0, kSmallSectorChip);
    // The neighbour right after the block's flash space.
    const std::vector<uint8_t> neighbour = Pattern(kSector, 0x5A);
    monitor_->PokeMemory(kBank1 + kSector, neighbour);
    BlockSpec spec;
    spec.dataLength = kSector + 0x400 - kHeaderBytes;
    spec.totalLength = kSector;  // owns one sector, is longer
    FlashTarget target = Target(kBank1, BuildBlock(spec));
    EXPECT_EQ(Program(target), "00100000: block longer than its total length\n");
    EXPECT_EQ(monitor_->Erases(), 0u);
    EXPECT_EQ(Flash(kBank1 + kSector, kSector), neighbour);
}

TEST_F(Programming, ADamagedImageIsRefusedBeforeAnyErase)
{
    ServeChip(kSmallSectorChip);
    Open(Arch::Cm1, 0, kSmallSectorChip);
    BlockSpec old;
    old.seed = 40;
    const std::vector<uint8_t> previous = BuildBlock(old);
    monitor_->PokeMemory(kBank1, previous);
    BlockSpec spec;
    spec.version = 2;
    std::vector<uint8_t> damaged = BuildBlock(spec);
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
    const uint32_t address = kBank1 + 0x200;
    BlockSpec spec;
    spec.address = address;
    FlashTarget target = Target(address, BuildBlock(spec));
    EXPECT_EQ(Program(target), "00100200: illegal erase: 00100000\n");
    EXPECT_EQ(monitor_->Erases(), 0u);
    EXPECT_EQ(Flash(kBank1, 0x200), neighbour);

    // A block whose last sector lies outside the region is refused before
    // its first sector is erased.
    BlockSpec across;
    across.totalLength = 2 * kSector;
    const uint32_t last = 0x180000 - kSector;  // the bank's, and the chip's, last sector
    monitor_->PokeMemory(last, neighbour);
    FlashTarget beyond = Target(last, BuildBlock(across));
    EXPECT_EQ(Program(beyond), "0017F000..00181000: spans banks (17f000,2000,180000)!\n");
    EXPECT_EQ(monitor_->Erases(), 0u);
    EXPECT_EQ(Flash(last, 0x200), neighbour);
}

TEST_F(Programming, BlocksAtTheTopOfTheAddressSpaceEndWhereTheyEnd)
{
    // One bank of 64 KiB sectors ending at 2^32; the monitor runs from the
    // image at its start, so the space above that image is free.
    const uint32_t chipBase = 0xFFE00000;
    ServeChip(0x00000014, chipBase, chipBase + kHeaderBytes);
    BlockSpec active;
    active.address = chipBase;
    active.entryOffset = kHeaderBytes;
    active.totalLength = 0x10000;
    monitor_->PokeMemory(chipBase, BuildBlock(active));
    Open(Arch::Cm1, chipBase, 0x00000014);

    uint64_t lo = 0;
    uint64_t hi = 0;
    EXPECT_EQ(exec_bank_region(pup_current(), run_.chips, 0xFFFF0000, kMonitorBase, lo, hi),
              nullptr);
    EXPECT_EQ(lo, 0xFFE10000u);
    EXPECT_EQ(hi, 0x100000000ull);

    // The last sector holds an older block: it must be erased to take the new one.
    const uint32_t top = 0xFFFF0000;
    BlockSpec old;
    old.seed = 77;
    monitor_->PokeMemory(top, BuildBlock(old));
    BlockSpec spec;
    spec.totalLength = 0x10000;
    const std::vector<uint8_t> block = BuildBlock(spec);
    FlashTarget target = Target(top, block);
    EXPECT_EQ(Program(target), "");
    EXPECT_EQ(Flash(top, static_cast<uint32_t>(block.size())), block);

    spec.totalLength = 0x20000;  // owns more than is left of the address space
    FlashTarget wrapping = Target(top, BuildBlock(spec));
    EXPECT_EQ(Program(wrapping), "FFFF0000..00010000: spans banks (ffff0000,20000,0)!\n");
}

TEST_F(Programming, ThePlaceholderBootZeroReferenceRepairsNothing)
{
    // Blank flash where the faulty boot image would be: the placeholder
    // reference (erased flash) must not pass for it.
    Serve();
    Open(Arch::Arm);
    const std::vector<uint8_t> ram = Flash(0x10000, 0x40);
    EXPECT_EQ(FatalOf([&] { bootzero_repair(pup_current(), run_); }), "");
    EXPECT_EQ(out_, "");
    EXPECT_TRUE(monitor_->Jumps().empty());
    EXPECT_EQ(Flash(0x10000, 0x40), ram);
}

}  // namespace
}  // namespace Quilvex2::Firmware
