/*
 * Checks the CRC-16 routines against known values and a byte-by-byte reference, then how flash
 * blocks are built, checked and verified. In the fixture, buildBlock fills memory_ and copies its
 * start to header_, device() serves memory_ as camera memory, and a test damages one of these
 * copies before running a check. The header check looks at the fields alone, verification also
 * reads the data for its CRC, and the target check works on a separate copy. Byte order is shared
 * state that outlives a test, so it must be set before a block is built and is put back in
 * TearDown.
 */
#include "updater/engine/image_header.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "updater/engine/crc16.h"

namespace Quilvex2::Firmware {
namespace {

TEST(Crc16, KnownVectorsForBothInitialValues)
{
    const char text[] = "123456789";
    // The length of 9 leaves out the string's closing NUL. The two starting values give different
    // results for the same text, so mixing them up would show here.
    EXPECT_EQ(crc16_buf(kCrc16ImageInit, text, 9), 0x29B1);
    EXPECT_EQ(crc16_buf(kCrc16MonitorInit, text, 9), 0x31C3);
    // With no bytes to take in, the running value comes back unchanged.
    EXPECT_EQ(crc16_buf(0x1234, text, 0), 0x1234);
    // A word goes in most significant byte first.
    const uint8_t bytes[] = {0x31, 0x32, 0x33, 0x34};
    EXPECT_EQ(crc16_word(kCrc16ImageInit, 0x31323334), crc16_buf(kCrc16ImageInit, bytes, 4));
}

// The buffer CRC takes many bytes at a time; it must give what feeding them
// one at a time gives, for every length (each loop and every tail), any
// placement in memory and any running value.
TEST(Crc16, ManyBytesAtOnceEqualOneAtATime)
{
    // The 64 spare bytes make room for the offsets: the furthest read ends at 13 + 4096 = 4109,
    // within 4160.
    std::vector<uint8_t> bytes(4096 + 64);
    uint32_t seed = 7;
    for (uint8_t& byte : bytes) {
        // A fixed seed gives the same bytes on each run, so a failure can be repeated. The
        // unsigned product wraps by definition, and the byte comes from bits 16 to 23 because the
        // low bits of such a generator repeat after short periods.
        seed = seed * 1103515245 + 12345;
        byte = static_cast<uint8_t>(seed >> 16);
    }
    std::vector<size_t> lengths;
    for (size_t length = 0; length <= 300; ++length) {
        lengths.push_back(length);
    }
    for (size_t length : {511u, 512u, 513u, 1023u, 1024u, 1025u, 4095u, 4096u}) {
        lengths.push_back(length);
    }
    // The third value is neither starting value and stands for a CRC continued from earlier data.
    for (uint16_t init : {kCrc16ImageInit, kCrc16MonitorInit, uint16_t{0x1D0F}}) {
        for (size_t offset : {0u, 1u, 3u, 8u, 13u}) {
            for (size_t length : lengths) {
                uint16_t expected = init;
                for (size_t i = 0; i < length; ++i) {
                    expected = crc16_byte(expected, bytes[offset + i]);
                }
                ASSERT_EQ(crc16_buf(init, bytes.data() + offset, length), expected)
                    << "init " << init << ", offset " << offset << ", length " << length;
            }
        }
    }
}

// Camera memory holding one block at kBlock; reads outside it fail.
class HeaderTest : public ::testing::Test {
public:
    static constexpr uint32_t kBlock = 0x10000;

    void TearDown() override { set_big_endian(false); }

    // A valid engine-built block of `dataLength` bytes of data.
    void buildBlock(uint32_t dataLength)
    {
        // The data goes in before header_build runs, because the header carries a CRC over it. The
        // pattern wraps at 256: byte 36 is 255 and byte 37 is 262 - 256 = 6.
        memory_.assign(kHeaderBytes + dataLength, 0);
        for (uint32_t i = 0; i < dataLength; ++i)
            memory_[kHeaderBytes + i] = static_cast<uint8_t>(i * 7 + 3);
        const uint32_t group[3] = {1, 2, 3};
        header_build(memory_.data(), dataLength, "DATA", 1000, 5, group);
        // From here header_ is a copy of its own: changing it does not reach memory_, so a check
        // that reads the header through device() still sees the built one.
        std::memcpy(&header_, memory_.data(), kHeaderBytes);
    }

    // Writes a field in host order into the camera-order header.
    void set16(uint16_t ImageBlockHeader::*field, uint16_t value) { header_.*field = cam16(value); }
    void set32(uint32_t ImageBlockHeader::*field, uint32_t value) { header_.*field = cam32(value); }
    void setCrc(uint16_t crc)
    {
        // Keeps the pair consistent, for instance 0x1234 with 0xEDCB, so that a wrong CRC gets
        // past the header check and fails only when the data is summed. The complement is computed
        // as an int and has to be cut back to 16 bits.
        set16(&ImageBlockHeader::crc, crc);
        set16(&ImageBlockHeader::crcComplement, static_cast<uint16_t>(~crc));
    }

    MemoryReader device()
    {
        // The reader looks at memory_ when it is called, so damage done after it was made counts.
        // It holds a pointer to the fixture and must not outlive it.
        return [this](uint32_t address, void* buffer, uint32_t length) {
            // Counted before the range test, so refused reads are included.
            ++reads_;
            // The sum is done in 64 bits so that a large address plus a length cannot wrap and
            // pass. Addresses below the block are refused first, before the subtraction.
            if (address < kBlock || uint64_t{address} - kBlock + length > memory_.size())
                return false;
            std::memcpy(buffer, memory_.data() + (address - kBlock), length);
            return true;
        };
    }

    std::vector<uint8_t> memory_;
    ImageBlockHeader header_{};
    int reads_ = 0;
};

TEST_F(HeaderTest, CheckBoundaries)
{
    buildBlock(16);
    struct Case {
        const char* name;
        std::function<void(HeaderTest&)> change;
        const char* expected;
    };
    using H = ImageBlockHeader;
    // The unchanged block has a 64-byte header in a total of 8192 bytes. The check length may
    // therefore reach 8128, and an entry point may lie from kBlock + 64 up to and including kBlock
    // + 8192. Each limit appears with its last accepted value and the first refused one; nullptr
    // means accepted.
    const Case cases[] = {
        {"built", [](HeaderTest&) {}, nullptr},
        {"all ones", [](HeaderTest& t) { std::memset(&t.header_, 0xFF, 32); }, "missing block"},
        {"first word ones, crc pair valid",
         [](HeaderTest& t) { t.set32(&H::firstWord, 0xFFFFFFFF); }, nullptr},
        {"all ones but one byte",
         [](HeaderTest& t) {
             // One field that differs is enough for the block to count as present, and 0xFFFF with
             // 0x1234 is not a complementary pair.
             std::memset(&t.header_, 0xFF, 32);
             t.set16(&H::crcComplement, 0x1234);
         },
         "magic mismatch"},
        {"complement", [](HeaderTest& t) { t.set16(&H::crcComplement, 1); }, "magic mismatch"},
        {"header 32", [](HeaderTest& t) { t.set16(&H::headerLength, 32); }, nullptr},
        {"header 1024",
         [](HeaderTest& t) {
             // Here the header takes up the whole block, which leaves 1024 - 1024 = 0 bytes for
             // the check to cover.
             t.set16(&H::headerLength, 1024);
             t.set32(&H::totalLength, 1024);
             t.set32(&H::checkLength, 0);
         },
         nullptr},
        {"header 31", [](HeaderTest& t) { t.set16(&H::headerLength, 31); }, "bad header length"},
        {"header 1025", [](HeaderTest& t) { t.set16(&H::headerLength, 1025); },
         "bad header length"},
        {"total max", [](HeaderTest& t) { t.set32(&H::totalLength, 0x800000); }, nullptr},
        {"total over", [](HeaderTest& t) { t.set32(&H::totalLength, 0x800001); },
         "bad total length"},
        {"total below header", [](HeaderTest& t) { t.set32(&H::totalLength, 63); },
         "bad total length"},
        {"check fills block", [](HeaderTest& t) { t.set32(&H::checkLength, 8192 - 64); }, nullptr},
        {"check past block", [](HeaderTest& t) { t.set32(&H::checkLength, 8192 - 63); },
         "bad check length"},
        {"entry first", [](HeaderTest& t) { t.set32(&H::entryPoint, kBlock + 64); }, nullptr},
        {"entry last", [](HeaderTest& t) { t.set32(&H::entryPoint, kBlock + 8192); }, nullptr},
        {"entry in header", [](HeaderTest& t) { t.set32(&H::entryPoint, kBlock + 63); },
         "bad entry point"},
        {"entry past", [](HeaderTest& t) { t.set32(&H::entryPoint, kBlock + 8193); },
         "bad entry point"},
    };
    for (bool bigEndian : {false, true}) {
        set_big_endian(bigEndian);
        for (const Case& c : cases) {
            // Rebuilt for each case, since the changes are made in place, and after the byte order
            // is set, since the header is stored in that order.
            buildBlock(16);
            c.change(*this);
            const char* error = header_check(header_, kBlock);
            EXPECT_STREQ(error, c.expected) << c.name << " big-endian " << bigEndian;
        }
    }
}

TEST_F(HeaderTest, EntryPointAtTopOfAddressSpace)
{
    buildBlock(16);
    // The block ends exactly at 2^32: its end must not wrap to 0.
    const uint32_t top = 0xFFFFE000;
    set32(&ImageBlockHeader::entryPoint, 0xFFFFFFF0);
    EXPECT_EQ(header_check(header_, top), nullptr);
}

TEST_F(HeaderTest, BadHeaderLengthPrintsValueAndRawBits)
{
    set_big_endian(true);
    buildBlock(16);
    set16(&ImageBlockHeader::headerLength, 1025);
    testing::internal::CaptureStderr();
    EXPECT_STREQ(header_check(header_, kBlock), "bad header length");
    // 1025 is 0x0401; stored big-endian and read without swapping it is 0x0104, which is the 260
    // in brackets.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "header length=1025 (260)\n");
}

TEST_F(HeaderTest, VerifyComputesCrcFromCameraMemory)
{
    for (bool bigEndian : {false, true}) {
        set_big_endian(bigEndian);
        buildBlock(300);  // three reads of 128 bytes
        reads_ = 0;
        ProgressStage stage;
        EXPECT_EQ(header_verify(device(), kBlock, nullptr, &stage), nullptr);
        EXPECT_EQ(stage.current, 300u);
        // One read fetches the header, as no header was passed in, and three fetch the data: 128 +
        // 128 + 44 = 300 bytes.
        EXPECT_EQ(reads_, 1 + 3);
        // The last covered byte is the one flipped, so a sum that left out the short final read
        // would miss it.
        memory_[kHeaderBytes + 299] ^= 1;
        EXPECT_STREQ(header_verify(device(), kBlock, &header_, nullptr), "checksum mismatch");
        EXPECT_STREQ(header_check_entry(device(), kBlock, nullptr, nullptr), "checksum mismatch");
        // The second flip restores the byte. With the CRC right again the check gets as far as the
        // entry point, which shows that the CRC is tested first.
        memory_[kHeaderBytes + 299] ^= 1;
        EXPECT_STREQ(header_check_entry(device(), kBlock, nullptr, nullptr), "null entry point");
    }
}

TEST_F(HeaderTest, EmptyCoveredRangeNeedsCrcAllOnes)
{
    buildBlock(0);
    // A CRC over no bytes is its starting value, 0xFFFF, whose complement is 0.
    EXPECT_EQ(cam16(header_.crc), 0xFFFF);
    EXPECT_EQ(cam16(header_.crcComplement), 0);
    reads_ = 0;
    EXPECT_EQ(header_verify(device(), kBlock, &header_, nullptr), nullptr);
    // The header was handed over and there is no data to sum, so the camera is not read at all.
    EXPECT_EQ(reads_, 0);
    setCrc(0x1234);
    EXPECT_STREQ(header_verify(device(), kBlock, &header_, nullptr), "checksum mismatch");
}

TEST_F(HeaderTest, DeviceReadFailuresAreFatal)
{
    buildBlock(16);
    testing::internal::CaptureStderr();
    // 0x20 lies below kBlock, so the reader already refuses the header.
    EXPECT_THROW(header_verify(device(), 0x20, nullptr, nullptr), FatalError);
    memory_.resize(kHeaderBytes + 8);  // data cut short
    try {
        header_verify(device(), kBlock, nullptr, nullptr);
        ADD_FAILURE() << "no fatal report";
    } catch (const FatalError& e) {
        // The header is still complete, so the failing read is the first one of data, at 0x10000 +
        // 0x40; it asks for 16 bytes where 8 are left.
        EXPECT_STREQ(e.what(), "data rd 00010040 failed\n");
    }
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Fatal Error: header rd 00000020 failed"),
              std::string::npos);
}

TEST_F(HeaderTest, BuildFieldsAndByteOrder)
{
    set_big_endian(true);
    buildBlock(100);
    const uint8_t* raw = memory_.data();
    // First word and lengths big-endian; reserved words and type never swapped.
    EXPECT_EQ(std::vector<uint8_t>(raw, raw + 4), (std::vector<uint8_t>{0x05, 0x9F, 0xF0, 0x0C}));
    EXPECT_EQ(raw[8], 0);
    EXPECT_EQ(raw[9], 64);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw + 40), 4), "DATA");
    EXPECT_EQ(header_.reserved10, 0xFFFF);
    EXPECT_EQ(cam32(header_.totalLength), 8192u);
    EXPECT_EQ(cam32(header_.checkLength), 100u);
    // The CRC covers the data alone, from offset 64, and not the header that holds it.
    EXPECT_EQ(cam16(header_.crc), crc16_buf(kCrc16ImageInit, memory_.data() + 64, 100));
    EXPECT_EQ(cam32(header_.group[2]), 3u);
    EXPECT_EQ(header_verify(device(), kBlock, nullptr, nullptr), nullptr);
    // The same bytes read as a little-endian camera's fail a check.
    set_big_endian(false);
    // The CRC pair cannot show the wrong order, since two complementary values stay complementary
    // when both are swapped. The header length does: 64 is 0x0040 and reads as 0x4000, far above
    // 1024.
    EXPECT_NE(header_check(header_, kBlock), nullptr);

    std::vector<uint8_t> info(kHeaderBytes + 32, 0x55);
    const uint32_t none[3] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    // For this kind the type, timestamp and version passed in are not what the header ends up
    // with, as the checks below show. The fields are compared without conversion because the order
    // is little-endian again.
    header_build(info.data(), 32, "DATA", 0, 0, none, BlockKind::HardwareInfo);
    ImageBlockHeader h;
    std::memcpy(&h, info.data(), sizeof h);
    EXPECT_EQ(std::string(h.type, 4), "ZERO");
    EXPECT_EQ(h.totalLength, 4096u);
    EXPECT_EQ(h.checkLength, 32u);
    EXPECT_EQ(h.crc, 0xFFFF);
    EXPECT_EQ(h.crcComplement, 0);
    EXPECT_EQ(h.timestamp, 0xFFFFFFFEu);
    EXPECT_EQ(h.version, 0xFFFFFFFEu);
}

TEST_F(HeaderTest, TargetCheck)
{
    ChipList chips;
    chips.arch = Arch::Arm;
    chips.count = 2;
    chips.chips[0] = {0x00000000, 0x001F00CB};
    chips.chips[1] = {0xFFE00000, 0x00000014};
    // Copies memory_ and its header at the moment of the call, so each case below damages a fresh
    // target and leaves the built block alone. The header and the data inside a target are
    // separate copies too.
    auto target = [this](uint32_t address) {
        FlashTarget t;
        t.address = address;
        t.data = memory_;
        t.length = static_cast<uint32_t>(memory_.size());
        std::memcpy(&t.header, memory_.data(), kHeaderBytes);
        return t;
    };
    buildBlock(200);
    EXPECT_EQ(target_check(chips, target(kBlock)), nullptr);
    // A block ending at the top of the address space is in flash.
    EXPECT_EQ(target_check(chips, target(0x100000000ull - memory_.size())), nullptr);
    EXPECT_STREQ(target_check(chips, target(0x00200000)), "not in flash");
    EXPECT_STREQ(target_check(chips, target(0x000FFF00)), "not in flash");

    FlashTarget t = target(kBlock);
    t.header.version = 0xFFFFFFFF;
    EXPECT_STREQ(target_check(chips, t), "missing header version support");
    t = target(kBlock);
    // The header and its 200 covered bytes need 264 bytes, and the length now says 263.
    t.length -= 1;
    EXPECT_STREQ(target_check(chips, t), "oversized header");
    t = target(kBlock);
    t.header.crcComplement = 0;
    EXPECT_STREQ(target_check(chips, t), "magic mismatch");
    t = target(kBlock);
    t.data[kHeaderBytes + 10] ^= 0x40;  // the image's own CRC no longer holds
    EXPECT_STREQ(target_check(chips, t), "checksum mismatch");
    t = target(kBlock);
    // The CRC covers only the first 200 data bytes, so the added zeros leave it valid and the
    // length is what fails.
    t.data.resize(8192 + 8, 0);  // longer than the flash space it owns
    t.length = 8192 + 8;
    EXPECT_STREQ(target_check(chips, t), "block longer than its total length");
    t = target(kBlock);
    // 40 bytes cannot hold a 64-byte header, so the block counts as missing although t.header
    // still has a good copy.
    t.length = 40;
    t.data.resize(40);
    EXPECT_STREQ(target_check(chips, t), "missing block");
}

}  // namespace
}  // namespace Quilvex2::Firmware
