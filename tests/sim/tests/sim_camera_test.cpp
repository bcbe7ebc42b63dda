/*
 * Exercises the simulated camera's register space, configuration ROM, fault switches, access trace
 * and frame source by direct calls, with no bus in between. Register tests write through the same
 * quadlet and block calls a bus would use and read the result back, while Peek and Poke reach the
 * registers behind them. Several registers change by being read or keep flags from earlier writes,
 * so the order of the accesses within a test is part of what it checks. The ROM tests follow the
 * offsets stored in the ROM and recompute its checksums with a separate CRC routine.
 */
#include "tests/sim/sim_camera.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace Quilvex2::sim {
namespace {

using namespace iidc;

// The framework builds a new fixture for each test, so register values, faults, the trace and the
// frame counter start fresh every time.
class SimCameraTest : public ::testing::Test {
protected:
    uint32_t Read(uint64_t address)
    {
        uint32_t value = 0;
        EXPECT_EQ(camera_.ReadQuadlet(address, &value), Answer::Ok) << std::hex << address;
        return value;
    }
    // Command registers are named by offset; Command() turns the offset into a full address, for
    // example 0xFFFFF0F00614 for kIsoEnable.
    uint32_t ReadCommand(uint32_t offset) { return Read(camera_.Command(offset)); }
    Answer WriteCommand(uint32_t offset, uint32_t value)
    {
        return camera_.WriteQuadlet(camera_.Command(offset), value);
    }
    // `index` counts quadlets from the start of the ROM, hence the factor 4.
    uint32_t Rom(uint32_t index) { return Read(kConfigRomAddress + 4 * index); }
    // Collects the text of a leaf. The header's upper half gives the number of quadlets after it,
    // and the text begins behind two more quadlets: with a length of 5 it fills leaf + 3 to leaf +
    // 5, at most 12 characters. Characters run from the most significant byte down, and zero bytes
    // are dropped as padding.
    std::string RomText(uint32_t leaf)
    {
        std::string text;
        const uint32_t length = Rom(leaf) >> 16;
        for (uint32_t q = leaf + 3; q <= leaf + length; ++q) {
            const uint32_t word = Rom(q);
            for (int shift = 24; shift >= 0; shift -= 8) {
                if (const char c = static_cast<char>(word >> shift)) {
                    text += c;
                }
            }
        }
        return text;
    }

    SimCamera camera_;
};

// The CRC-16 of IEEE 1394, taken four bits at a time from the top of each quadlet; `first` and
// `count` are in quadlets. A single quadlet 0x00000001 leaves the CRC at 0 until its last nibble,
// where sum is 1 and the result is 0x1000 ^ 0x20 ^ 1 = 0x1021.
uint16_t Crc16(const std::vector<uint32_t>& rom, size_t first, size_t count)
{
    uint32_t crc = 0;
    for (size_t i = first; i < first + count; ++i) {
        for (int shift = 28; shift >= 0; shift -= 4) {
            const uint32_t sum = ((crc >> 12) ^ (rom[i] >> shift)) & 0xF;
            // The mask is needed because the shift runs in 32 bits; without it old bits would stay
            // above bit 15 and spoil the next `crc >> 12`.
            crc = ((crc << 4) ^ (sum << 12) ^ (sum << 5) ^ sum) & 0xFFFF;
        }
    }
    return static_cast<uint16_t>(crc);
}

// Walks the ROM as an IEEE 1394 node scan does: directories at the entry's
// index plus its offset.
TEST_F(SimCameraTest, ConfigRomNamesTheIidcUnitAndItsCommandRegisters)
{
    const CameraIdentity& id = camera_.Identity();
    // The bus information block is 4 quadlets long, which puts the root directory header at index
    // 5. The next quadlet is "1394" in ASCII.
    EXPECT_EQ(Rom(0) >> 24, 4u);
    EXPECT_EQ(Rom(1), 0x31333934u);
    EXPECT_EQ(Rom(3) >> 8, id.vendorId);
    EXPECT_EQ(Rom(4), id.serialNumber);

    const uint32_t rootLength = Rom(5) >> 16;
    uint32_t vendorId = 0;
    uint32_t unit = 0;
    for (uint32_t i = 6; i <= 5 + rootLength; ++i) {
        // A directory entry holds its key in the top byte and a 24-bit value or offset below.
        if (Rom(i) >> 24 == 0x03) {
            vendorId = Rom(i) & 0xFFFFFF;
        }
        if (Rom(i) >> 24 == 0xD1) {
            // The offset counts from the entry itself, not from the start of the directory. The
            // address check below holds only if this entry is at index 9, since 4 * 9 is 0x24.
            unit = i + (Rom(i) & 0xFFFFFF);
            // The GigE ROM walk finds the unit directory from 0xF0000424 instead.
            EXPECT_EQ(kConfigRomAddress + 4 * unit, 0xFFFFF0000424 + 4 * (Rom(i) & 0xFFFFFF));
        }
    }
    EXPECT_EQ(vendorId, id.vendorId);
    // An index of 0 means the root directory had no unit entry; the offsets below would then start
    // from the wrong place.
    ASSERT_NE(unit, 0u);
    EXPECT_EQ(Rom(unit + 1), 0x1200A02Du);
    EXPECT_EQ(Rom(unit + 2), 0x13000000u | id.unitSoftwareVersion);
    ASSERT_EQ(Rom(unit + 3) >> 24, 0xD4u);
    const uint32_t dependent = unit + 3 + (Rom(unit + 3) & 0xFFFFFF);
    // The command base is stored in quadlets: 0x3C0000 * 4 is 0xF00000.
    EXPECT_EQ(Rom(dependent + 1), 0x40000000u | 0x3C0000u);  // 0xF00000 in quadlets
    EXPECT_EQ(Rom(dependent + 4), 0x38000000u | id.unitSubSoftwareVersion);
    ASSERT_EQ(Rom(dependent + 2) >> 24, 0x81u);
    ASSERT_EQ(Rom(dependent + 3) >> 24, 0x82u);
    // Each text offset counts from its own entry, so the vendor leaf is found from dependent + 2
    // and the model leaf from dependent + 3.
    EXPECT_EQ(RomText(dependent + 2 + (Rom(dependent + 2) & 0xFFFFFF)), id.vendorName);
    EXPECT_EQ(RomText(dependent + 3 + (Rom(dependent + 3) & 0xFFFFFF)), id.modelName);
}

TEST(SimCameraRom, EveryBlockCarriesItsCrc)
{
    CameraIdentity id;
    // 26 characters do not fill whole quadlets, so the last one needs padding.
    id.modelName = "A model name of odd length";
    const std::vector<uint32_t> rom = BuildConfigRom(id);
    EXPECT_EQ(rom[0] & 0xFFFF, Crc16(rom, 1, 4));
    // Headers of the root, unit and unit dependent directories. Each CRC covers the quadlets after
    // its header, as many as the header's upper half says.
    for (size_t header : {size_t{5}, size_t{10}, size_t{14}}) {
        EXPECT_EQ(rom[header] & 0xFFFF, Crc16(rom, header + 1, rom[header] >> 16)) << header;
    }
    // The ROM area of IEEE 1394 is 1024 bytes, or 256 quadlets.
    EXPECT_LE(rom.size(), 256u);
}

TEST_F(SimCameraTest, RegisterBitsBehaveAsTheirKind)
{
    const uint64_t brightness = camera_.Command(kFeatureControl + 4 * kBrightness);
    // Presence is read-only and the reserved bits 12-23 keep their value.
    ASSERT_EQ(camera_.WriteQuadlet(brightness, 0x00FFF080), Answer::Ok);
    // The write had presence at 0 and bits 12-23 at 1; only 0x080 took effect.
    EXPECT_EQ(Read(brightness), kPresence | 0x080u);

    // Inquiry registers ignore writes.
    const uint32_t inquiry = ReadCommand(kVideoModeInquiry0);
    // The ignored write is still answered Ok, so a client sees that nothing changed only by
    // reading back.
    EXPECT_EQ(WriteCommand(kVideoModeInquiry0, 0), Answer::Ok);
    EXPECT_EQ(ReadCommand(kVideoModeInquiry0), inquiry);

    // One push clears itself after two reads; the other bits stay.
    ASSERT_EQ(camera_.WriteQuadlet(brightness, kOnePush | 0x40), Answer::Ok);
    EXPECT_EQ(Read(brightness), kPresence | kOnePush | 0x40u);
    EXPECT_EQ(Read(brightness), kPresence | kOnePush | 0x40u);
    // The bit is cleared by the count of reads, not by time, so an extra read earlier in this test
    // would shift the result.
    EXPECT_EQ(Read(brightness), kPresence | 0x40u);

    // Initialize clears after one read.
    ASSERT_EQ(WriteCommand(kInitialize, 0x80000000), Answer::Ok);
    EXPECT_EQ(ReadCommand(kInitialize), 0x80000000u);
    EXPECT_EQ(ReadCommand(kInitialize), 0u);

    // A bit that clears before anyone reads it.
    camera_.DefineRegister(0xFFFFF0F10000, {0, 0xFFFFFFFF, 0x1, 0});
    ASSERT_EQ(camera_.WriteQuadlet(0xFFFFF0F10000, 0x3), Answer::Ok);
    // Of the 0x3 written, bit 0 is already gone at the first read, which leaves 0x2.
    EXPECT_EQ(Read(0xFFFFF0F10000), 0x2u);
}

TEST_F(SimCameraTest, UnknownAddressesAndBlocksAcrossThemFail)
{
    uint32_t value = 0;
    EXPECT_EQ(camera_.ReadQuadlet(0xFFFFF0F0FFF0, &value), Answer::Failed);
    EXPECT_EQ(camera_.WriteQuadlet(0xFFFFF0F0FFF0, 1), Answer::Failed);

    // A block write that runs into an unknown address changes nothing.
    const uint32_t data[3] = {0x20000000, 0x20000000, 0x20000000};
    EXPECT_EQ(camera_.WriteBlock(camera_.Command(kCurrentMemoryChannel), data, 3), Answer::Failed);
    // The first quadlet of the block is a valid register. It would hold 0x20000000 now if the
    // block were applied one quadlet at a time until the failure.
    EXPECT_EQ(ReadCommand(kCurrentMemoryChannel), 0u);

    uint32_t rom[4] = {};
    ASSERT_EQ(camera_.ReadBlock(kConfigRomAddress, rom, 4), Answer::Ok);
    EXPECT_EQ(rom[1], 0x31333934u);
}

TEST_F(SimCameraTest, CameraFlagsSettingsOutsideItsLimits)
{
    ASSERT_EQ(WriteCommand(kCurrentVideoMode, 7u << 29), Answer::Ok);  // no mode 7
    // The mode sits in the top three bits. A setting the camera does not offer is still answered
    // Ok; the error shows only in this register, until a valid setting clears it.
    EXPECT_EQ(ReadCommand(kVideoModeError), 0x80000000u);
    ASSERT_EQ(WriteCommand(kCurrentVideoMode, 4u << 29), Answer::Ok);
    EXPECT_EQ(ReadCommand(kVideoModeError), 0u);
    ASSERT_EQ(WriteCommand(kCurrentFrameRate, 0u << 29), Answer::Ok);  // 1.875 not offered
    EXPECT_EQ(ReadCommand(kVideoModeError), 0x80000000u);

    ASSERT_EQ(WriteCommand(kFeatureControl + 4 * kGain, 681), Answer::Ok);  // maximum 680
    // Each feature has its own error bit, the presence bit shifted right by the feature's number.
    // Errors of several features stand side by side, and a valid write clears only the bit of its
    // own feature.
    EXPECT_EQ(ReadCommand(kFeatureErrorHigh), kPresence >> kGain);
    ASSERT_EQ(WriteCommand(kFeatureControl + 4 * kShutter, 0), Answer::Ok);  // minimum 1
    EXPECT_EQ(ReadCommand(kFeatureErrorHigh), (kPresence >> kGain) | (kPresence >> kShutter));
    ASSERT_EQ(WriteCommand(kFeatureControl + 4 * kGain, 680), Answer::Ok);
    EXPECT_EQ(ReadCommand(kFeatureErrorHigh), kPresence >> kShutter);
}

TEST_F(SimCameraTest, FaultSwitches)
{
    const uint64_t isoEnable = camera_.Command(kIsoEnable);
    uint32_t value = 0;
    uint32_t block[8] = {};

    camera_.SetAddressFault(isoEnable, Answer::Timeout);
    EXPECT_EQ(camera_.ReadQuadlet(isoEnable, &value), Answer::Timeout);
    // The block starts one quadlet before the faulty register, so its second quadlet hits the
    // fault and fails the whole access. The one-quadlet read after it stops short of the fault and
    // succeeds.
    EXPECT_EQ(camera_.WriteBlock(camera_.Command(kCameraPower), block, 2), Answer::Timeout);
    EXPECT_EQ(camera_.ReadBlock(camera_.Command(kCameraPower), block, 1), Answer::Ok);
    camera_.SetAddressFault(isoEnable, Answer::Busy);
    EXPECT_EQ(camera_.WriteQuadlet(isoEnable, 0x80000000), Answer::Busy);
    // Peek reads past the fault, which is still set here.
    EXPECT_EQ(camera_.Peek(isoEnable), 0u);  // a refused write changes nothing
    // Setting the answer to Ok removes the fault.
    camera_.SetAddressFault(isoEnable, Answer::Ok);
    EXPECT_EQ(camera_.ReadQuadlet(isoEnable, &value), Answer::Ok);

    // Counts accesses from now: two succeed, the third fails, and the fourth succeeds because the
    // fault is used up.
    camera_.FailAccess(3, Answer::Failed);
    EXPECT_EQ(camera_.ReadQuadlet(isoEnable, &value), Answer::Ok);
    EXPECT_EQ(camera_.ReadQuadlet(isoEnable, &value), Answer::Ok);
    EXPECT_EQ(camera_.ReadQuadlet(isoEnable, &value), Answer::Failed);
    EXPECT_EQ(camera_.ReadQuadlet(isoEnable, &value), Answer::Ok);

    camera_.Unplug();
    EXPECT_EQ(camera_.ReadQuadlet(kConfigRomAddress, &value), Answer::Unplugged);
    std::vector<uint8_t> frame;
    EXPECT_FALSE(camera_.NextFrame(&frame));
    camera_.Plug();
    EXPECT_EQ(camera_.ReadQuadlet(kConfigRomAddress, &value), Answer::Ok);
    EXPECT_TRUE(camera_.NextFrame(&frame));

    // A stalled stream stops only the frames, while unplugging above stopped register access too.
    camera_.StallStream(true);
    EXPECT_FALSE(camera_.NextFrame(&frame));
    EXPECT_EQ(camera_.ReadQuadlet(kConfigRomAddress, &value), Answer::Ok);
}

TEST_F(SimCameraTest, TraceRecordsWhatWentOnTheWire)
{
    uint32_t value = 0;
    uint32_t block[2] = {};
    camera_.WriteQuadlet(camera_.Command(kIsoEnable), 0x80000000);
    camera_.ReadQuadlet(camera_.Command(kIsoEnable), &value);
    camera_.ReadBlock(kConfigRomAddress, block, 2);
    // Nothing is defined at this address, but the failed access still has to appear in the trace.
    camera_.ReadQuadlet(0x1234, &value);

    const std::vector<Access> trace = camera_.Trace();
    // A block counts as one entry however many quadlets it moves.
    ASSERT_EQ(trace.size(), 4u);
    EXPECT_EQ(trace[0].kind, AccessKind::WriteQuadlet);
    EXPECT_EQ(trace[0].address, 0xFFFFF0F00614u);
    EXPECT_EQ(trace[0].firstValue, 0x80000000u);
    EXPECT_EQ(trace[1].kind, AccessKind::ReadQuadlet);
    EXPECT_EQ(trace[1].firstValue, 0x80000000u);
    EXPECT_EQ(trace[2].kind, AccessKind::ReadBlock);
    EXPECT_EQ(trace[2].quadlets, 2u);
    EXPECT_EQ(trace[3].answer, Answer::Failed);
    camera_.ClearTrace();
    EXPECT_TRUE(camera_.Trace().empty());
}

TEST_F(SimCameraTest, WriteHooksRunOutsideTheCameraLock)
{
    std::vector<uint32_t> seen;
    // The hook must outlive neither `seen` nor the fixture, since it holds both by reference.
    camera_.OnWrite(camera_.Command(kIsoEnable), [&](uint32_t value) {
        seen.push_back(value);
        camera_.Poke(camera_.Command(kOneShot), value);  // would deadlock under the lock
    });
    WriteCommand(kIsoEnable, 0xFFFFFFFF);
    // The hook gets the value as stored, not as written: of 0xFFFFFFFF only the top bit is kept.
    // It has also finished by the time the write returns, as nothing here waits for it.
    EXPECT_EQ(seen, std::vector<uint32_t>{0x80000000});
    EXPECT_EQ(camera_.Peek(camera_.Command(kOneShot)), 0x80000000u);
}

TEST_F(SimCameraTest, FramesFollowTheVideoModeAndCount)
{
    std::vector<uint8_t> frame;
    uint32_t counter = 0;
    ASSERT_TRUE(camera_.NextFrame(&frame, &counter));
    EXPECT_EQ(counter, 1u);
    EXPECT_EQ(frame.size(), 640u * 480u);  // mode 5: mono 8
    // The frame carries its own number in its data, matching the counter handed out beside it.
    EXPECT_EQ(FrameCounterOf(frame), 1u);

    WriteCommand(kCurrentVideoMode, 4u << 29);  // 640 x 480 RGB
    ASSERT_TRUE(camera_.NextFrame(&frame, &counter));
    EXPECT_EQ(counter, 2u);
    EXPECT_EQ(frame.size(), 640u * 480u * 3u);

    // An explicit format takes over from the video mode: 64 * 48 gives 3072 bytes. The frame
    // number runs on to 3, so changing the format does not restart it.
    camera_.SetFrameFormat(FrameFormat{64, 48, SimPixelFormat::Raw8, BayerTile::GBRG});
    ASSERT_TRUE(camera_.NextFrame(&frame));
    EXPECT_EQ(frame.size(), 64u * 48u);
    EXPECT_EQ(FrameCounterOf(frame), 3u);
}

TEST_F(SimCameraTest, ConcurrentAccessFromSeveralThreads)
{
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                uint32_t value = 0;
                // All threads use the same register, so a read may return another thread's value;
                // only the answers are checked, not the value.
                const uint64_t address = camera_.Command(kFeatureControl + 4 * kBrightness);
                if (camera_.WriteQuadlet(address, static_cast<uint32_t>(t * 10 + i % 10)) !=
                        Answer::Ok ||
                    camera_.ReadQuadlet(address, &value) != Answer::Ok) {
                    ++failures;
                }
                std::vector<uint8_t> frame;
                // Frames are pulled at i = 0, 100, 200, 300 and 400, so frame building runs
                // alongside register access.
                if (i % 100 == 0) {
                    camera_.NextFrame(&frame);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // Each of the 4 threads makes 500 writes and 500 reads, 4000 accesses in all. Pulling frames
    // adds nothing to the trace, and a lost entry would show up here.
    EXPECT_EQ(camera_.Trace().size(), 4u * 500u * 2u);
}

}  // namespace
}  // namespace Quilvex2::sim
