/*
 * Checks the bitmap class MRXBMP through a scratch file, and in memory for its colour tables, its
 * limits and the interleaving of rows. The round trip has MRXBMP write a file and read it back,
 * with Pattern giving the pixels both when they are set and when they are compared. The tests of
 * refusals and of file layout build their bytes with Header and store them with WriteBytes, so the
 * reader is judged apart from the writer. The file tests share one path, which the fixture removes
 * after each test.
 */
#include "quilvex2/mrx_bmp.h"

#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "video/avi_writer.h"

namespace Quilvex2 {
namespace {

// The process id in the path keeps test processes that run side by side off each other's file;
// tests within one process run in turn and can reuse the name.
class BitmapTest : public ::testing::Test {
protected:
    void SetUp() override { path_ = "/tmp/qv2_bmp_" + std::to_string(getpid()) + ".bmp"; }
    void TearDown() override { std::remove(path_.c_str()); }

    // Replaces the whole file, so a loop can call it for case after case. A failed ASSERT here
    // leaves this helper, not the test that called it.
    void WriteBytes(const std::vector<unsigned char>& bytes)
    {
        std::FILE* f = std::fopen(path_.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }

    long FileSize()
    {
        std::FILE* f = std::fopen(path_.c_str(), "rb");
        std::fseek(f, 0, SEEK_END);
        const long size = std::ftell(f);
        std::fclose(f);
        return size;
    }

    std::string path_;
};

// Alpha counts too, so a reader that drops or invents it fails the comparison.
bool Same(const RGBApixel& a, const RGBApixel& b)
{
    return a.Blue == b.Blue && a.Green == b.Green && a.Red == b.Red && a.Alpha == b.Alpha;
}

// The colour that survives a round trip at `depth`.
RGBApixel Pattern(MRXBMP& bmp, int depth, int i, int j)
{
    // Neighbours differ in both directions, so swapped axes or a shifted row show up. At depth 1
    // the parity of n alternates like a chessboard; at depth 8 the largest n used, 16 * 7 + 13 =
    // 125, is still a table index of its own.
    const int n = i * 7 + j * 13;
    switch (depth) {
    case 1:
    case 4:
    case 8:
        // An indexed bitmap can hold just its table's colours, so the pattern is drawn from the
        // table of `bmp`, whose depth must already be set to `depth`.
        return bmp.GetColor(n % (1 << depth));
    case 16: {
        // Five bits of each component are kept.
        auto c = [](int v) { return static_cast<unsigned char>(v & 0xF8); };
        // The components stand in the order blue, green, red, alpha. For n = 7 they are 77, 161
        // and 259, which become 72, 160 and 0 once the mask has cut the low three bits and
        // whatever exceeds a byte.
        return RGBApixel{c(n * 11), c(n * 23), c(n * 37), 0};
    }
    case 24:
        return RGBApixel{static_cast<unsigned char>(n), static_cast<unsigned char>(n * 3),
                         static_cast<unsigned char>(n * 5), 0};
    // Reached for depth 32, the one depth here whose pixels carry an alpha of their own.
    default:
        return RGBApixel{static_cast<unsigned char>(n), static_cast<unsigned char>(n * 3),
                         static_cast<unsigned char>(n * 5), static_cast<unsigned char>(n * 9)};
    }
}

TEST_F(BitmapTest, RoundTripsEveryDepth)
{
    for (int depth : {1, 4, 8, 16, 24, 32}) {
        // The widths exercise row padding: 5 pixels at 24 bits fill 15 bytes and need one more,
        // and 17 pixels at 1 bit spill into a third byte.
        for (auto [w, h] : {std::pair{5, 3}, std::pair{1, 1}, std::pair{17, 2}}) {
            SCOPED_TRACE("depth " + std::to_string(depth) + ", " + std::to_string(w) + " x " +
                         std::to_string(h));
            MRXBMP out;
            // The depth comes first because Pattern reads the colour table that goes with it.
            ASSERT_TRUE(out.SetBitDepth(depth));
            ASSERT_TRUE(out.SetSize(w, h));
            for (int i = 0; i < w; ++i) {
                for (int j = 0; j < h; ++j) {
                    ASSERT_TRUE(out.SetPixel(i, j, Pattern(out, depth, i, j)));
                }
            }
            ASSERT_TRUE(out.WriteToFile(path_.c_str()));
            // Rounds the bits up to whole bytes, then to a multiple of four: 5 pixels at 24 bits
            // are 120 bits, 15 bytes, stored as 16.
            const long rowBytes = ((w * depth + 7) / 8 + 3) / 4 * 4;
            // A table takes four bytes an entry, so 8 bits need 4 << 8 = 1024; at 16 bits three
            // four-byte masks take its place.
            const long table = depth <= 8 ? 4L << depth : (depth == 16 ? 12 : 0);
            EXPECT_EQ(FileSize(), 54 + table + rowBytes * h);

            MRXBMP in;
            ASSERT_TRUE(in.ReadFromFile(path_.c_str()));
            ASSERT_EQ(in.TellBitDepth(), depth);
            ASSERT_EQ(in.TellWidth(), w);
            ASSERT_EQ(in.TellHeight(), h);
            for (int i = 0; i < w; ++i) {
                for (int j = 0; j < h; ++j) {
                    // The expected colour comes from the writer's table, so for indexed depths
                    // this also shows that the table survived the file.
                    EXPECT_TRUE(Same(in.GetPixel(i, j), Pattern(out, depth, i, j)))
                        << i << "," << j;
                }
            }
            MRXBMP copy(in);
            EXPECT_TRUE(Same(copy.GetPixel(w - 1, h - 1), in.GetPixel(w - 1, h - 1)));
        }
    }
}

// Builds the 14-byte file header and the 40-byte info header with no table or pixels after them.
// Fields not set here, such as the resolution, stay zero.
std::vector<unsigned char> Header(uint32_t offset, int32_t width, int32_t height, uint16_t depth,
                                  uint32_t compression)
{
    std::vector<unsigned char> b(54, 0);
    auto put = [&](size_t at, uint32_t v, int bytes) {
        for (int k = 0; k < bytes; ++k) {
            // Low byte first, as the format stores numbers: a height of -2 becomes FE FF FF FF.
            b[at + k] = static_cast<unsigned char>(v >> (8 * k));
        }
    };
    b[0] = 'B';
    b[1] = 'M';
    put(10, offset, 4);
    put(14, 40, 4);
    put(18, static_cast<uint32_t>(width), 4);
    put(22, static_cast<uint32_t>(height), 4);
    put(26, 1, 2);
    put(28, depth, 2);
    put(30, compression, 4);
    return b;
}

// Works on its own copy; a size of 30 ends the header just after the depth, before the compression
// field.
std::vector<unsigned char> Cut(std::vector<unsigned char> bytes, size_t size)
{
    bytes.resize(size);
    return bytes;
}

TEST_F(BitmapTest, RefusesHostileHeadersWithoutAHugeAllocation)
{
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
    };
    std::vector<unsigned char> notBm = Header(54, 2, 2, 24, 0);
    notBm[0] = 'X';
    // None of these files has a byte of pixel data. The first claims 100000 * 100000 * 4 bytes, 40
    // GB, in a file of 54.
    const Case cases[] = {
        {"a 54-byte file claiming gigabytes", Header(54, 100000, 100000, 32, 0)},
        {"sizes whose product overflows", Header(54, 0x7FFFFFFF, 0x7FFFFFFF, 24, 0)},
        {"wide row of one line", Header(54, 0x7FFFFFFF, 1, 32, 0)},
        {"top-down rows", Header(54, 2, -2, 24, 0)},
        {"zero width", Header(54, 0, 2, 24, 0)},
        {"not BM", notBm},
        {"compressed", Header(54, 2, 2, 8, 1)},
        {"bit fields at 24 bits", Header(54, 2, 2, 24, 3)},
        {"depth 2", Header(54, 2, 2, 2, 0)},
        {"header cut short", Cut(Header(54, 2, 2, 24, 0), 30)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(c.bytes);
        MRXBMP bmp;
        EXPECT_FALSE(bmp.ReadFromFile(path_.c_str()));
        // A new bitmap has 24 bits, so a depth of 1 shows that the refusal reset it rather than
        // left it untouched.
        EXPECT_EQ(bmp.TellBitDepth(), 1);
        EXPECT_EQ(bmp.TellWidth(), 1);
        EXPECT_EQ(bmp.TellHeight(), 1);
    }
    // Offsets before or far past the headers read no table entry from nowhere.
    for (uint32_t offset : {0u, 0xFFFFFFFFu}) {
        WriteBytes(Header(offset, 3, 3, 8, 0));
        MRXBMP bmp;
        bmp.ReadFromFile(path_.c_str());
        // The result of the read is left open: refused gives a width of 1, accepted gives 3, and
        // both pass.
        EXPECT_LE(bmp.TellWidth(), 3);
    }
    MRXBMP missing;
    EXPECT_FALSE(missing.ReadFromFile("/nonexistent/x.bmp"));
    EXPECT_EQ(missing.TellBitDepth(), 1);
}

// What lies between the headers and the pixels (colour table, bit masks, a
// gap the offset skips) is read or skipped as the offset of the pixel data
// says: a reader that lost its place would decode the gap's 0xEE bytes.
TEST_F(BitmapTest, ReadsTheTableOrMasksAndSkipsToTheOffset)
{
    const std::vector<unsigned char> gap(4, 0xEE);
    auto join = [](std::vector<unsigned char> a, const std::vector<unsigned char>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // A grey ramp in which entry k is {k, k, k, 0}, so a decoded pixel shows directly which index
    // was looked up.
    std::vector<unsigned char> fullTable;
    for (int k = 0; k < 256; ++k) {
        const auto v = static_cast<unsigned char>(k);
        fullTable.insert(fullTable.end(), {v, v, v, 0});
    }
    // In the 16-bit rows the bytes 00 7C form 0x7C00, red at its five-bit maximum 31, expected as
    // 31 * 8 = 248. With masks from the file green has six bits, yet its maximum is expected as
    // 248 as well.
    struct Case {
        const char* name;
        uint16_t depth;
        uint32_t compression;
        std::vector<unsigned char> between;  // from byte 54 to the offset
        std::vector<unsigned char> row;      // two pixels and the padding
        RGBApixel first, second;
    };
    // Index 2 lies beyond the short table: white with alpha 0, not the
    // standard table's entry.
    const Case cases[] = {
        {"table of two entries",
         8,
         0,
         {10, 20, 30, 0, 40, 50, 60, 7},
         {1, 2, 0, 0},
         {40, 50, 60, 7},
         {255, 255, 255, 0}},
        {"full table and a gap",
         8,
         0,
         join(fullTable, gap),
         {7, 200, 0, 0},
         {7, 7, 7, 0},
         {200, 200, 200, 0}},
        {"24 bits after a gap", 24, 0, gap, {1, 2, 3, 4, 5, 6, 0, 0}, {1, 2, 3, 0}, {4, 5, 6, 0}},
        {"16 bits, 5-5-5, after a gap",
         16,
         0,
         gap,
         {0x00, 0x7C, 0x1F, 0x00},
         {0, 0, 248, 0},
         {248, 0, 0, 0}},
        {"16 bits, masks from the file, then a gap",
         16,
         3,
         join({0x00, 0xF8, 0, 0, 0xE0, 0x07, 0, 0, 0x1F, 0, 0, 0}, gap),
         {0x00, 0xF8, 0xE0, 0x07},
         {0, 0, 248, 0},
         {0, 248, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The offset follows from the length of `between`: a table of two entries puts the pixels
        // at 54 + 8 = 62.
        std::vector<unsigned char> bytes =
            Header(static_cast<uint32_t>(54 + c.between.size()), 2, 1, c.depth, c.compression);
        bytes[38] = 0x62;  // 3938 pixels per metre: 100 dots per inch
        bytes[39] = 0x0F;
        bytes = join(join(bytes, c.between), c.row);
        WriteBytes(bytes);
        MRXBMP bmp;
        ASSERT_TRUE(bmp.ReadFromFile(path_.c_str()));
        EXPECT_EQ(bmp.TellBitDepth(), c.depth);
        EXPECT_EQ(bmp.TellHorizontalDPI(), 100);
        EXPECT_TRUE(Same(bmp.GetPixel(0, 0), c.first));
        EXPECT_TRUE(Same(bmp.GetPixel(1, 0), c.second));
    }
}

TEST_F(BitmapTest, AFileWithFewerRowsReadsAndLeavesTheRestWhite)
{
    std::vector<unsigned char> bytes = Header(54, 2, 4, 24, 0);
    // Two rows of 8 bytes: the bottom two rows, black.
    bytes.insert(bytes.end(), 16, 0);
    WriteBytes(bytes);
    MRXBMP bmp;
    ASSERT_TRUE(bmp.ReadFromFile(path_.c_str()));
    // Rows are stored bottom first, so the 16 bytes fill row 3 and then row 2, while rows 1 and 0
    // keep their white.
    EXPECT_EQ(bmp.GetPixel(0, 3).Red, 0);
    EXPECT_EQ(bmp.GetPixel(1, 2).Green, 0);
    EXPECT_EQ(bmp.GetPixel(0, 1).Red, 255);
    EXPECT_EQ(bmp.GetPixel(1, 0).Blue, 255);
}

TEST(Bitmap, StandardTablesAndClosestColours)
{
    MRXBMP bmp;
    EXPECT_EQ(bmp.TellBitDepth(), 24);
    EXPECT_EQ(bmp.TellHorizontalDPI(), 96);
    ASSERT_TRUE(bmp.SetBitDepth(32));
    // 2 to the power of 24: alpha does not count as colour.
    EXPECT_EQ(bmp.TellNumberOfColors(), 16777216);
    // A refused depth leaves the current one in place.
    EXPECT_FALSE(bmp.SetBitDepth(2));
    EXPECT_EQ(bmp.TellBitDepth(), 32);
    EXPECT_EQ(bmp.GetColor(0).Red, 255);  // no table
    EXPECT_FALSE(bmp.SetColor(0, RGBApixel{}));

    ASSERT_TRUE(bmp.SetBitDepth(1));
    RGBApixel nearWhite{250, 250, 250, 0};
    EXPECT_EQ(bmp.FindClosestColor(nearWhite), 1);
    ASSERT_TRUE(bmp.SetBitDepth(4));
    RGBApixel darkRed{0, 0, 128, 0};
    EXPECT_EQ(bmp.FindClosestColor(darkRed), 1);
    EXPECT_EQ(bmp.GetColor(7).Red, 128);
    EXPECT_EQ(bmp.GetColor(8).Green, 192);
    EXPECT_EQ(bmp.GetColor(15).Blue, 255);
    // An index just outside 0 to 15 gives white with alpha 0 instead of a neighbouring entry.
    EXPECT_EQ(bmp.GetColor(-1).Red, 255);
    EXPECT_EQ(bmp.GetColor(16).Alpha, 0);
    ASSERT_TRUE(bmp.SetBitDepth(8));
    EXPECT_EQ(bmp.GetColor(9).Blue, 240);
    // Most of this table is computed, but some entries are fixed: by the same rule entry 249 would
    // have red (249 % 8) * 32 = 32, whereas 255 is expected below.
    EXPECT_EQ(bmp.GetColor(100).Red, (100 % 8) * 32);
    EXPECT_EQ(bmp.GetColor(100).Blue, 64);
    EXPECT_EQ(bmp.GetColor(249).Red, 255);
    EXPECT_EQ(bmp.GetColor(249).Green, 0);

    ASSERT_TRUE(bmp.SetSize(2, 2));
    EXPECT_FALSE(bmp.SetPixel(2, 0, RGBApixel{}));
    EXPECT_FALSE(bmp.SetPixel(0, -1, RGBApixel{}));
    EXPECT_FALSE(bmp.SetSize(0, 5));
    // In a 2 x 2 bitmap column -5 becomes 0 and row 9 becomes 1. SetPixel, by contrast, refuses
    // such positions.
    EXPECT_EQ(bmp(-5, 9), bmp(0, 1));  // clamped
}

// The two sources differ in the value of column 1, so each output row tells which source it came
// from.
TEST(Bitmap, InterleavesRowsByPeriod)
{
    MRXBMP first, second, out;
    for (MRXBMP* b : {&first, &second, &out}) {
        ASSERT_TRUE(b->SetSize(2, 6));
    }
    for (int j = 0; j < 6; ++j) {
        first.SetPixel(1, j, RGBApixel{1, 1, 1, 0});
        second.SetPixel(1, j, RGBApixel{2, 2, 2, 0});
    }
    // A period of 0 cannot divide the rows and is refused.
    EXPECT_FALSE(AVIWriter::InterleaveFrames(first, second, 1, 0, &out));
    ASSERT_TRUE(AVIWriter::InterleaveFrames(first, second, 1, 3, &out));
    for (int j = 0; j < 6; ++j) {
        // With one row in each period of three taken from `second`, rows 0 and 3 hold 2 and rows
        // 1, 2, 4 and 5 hold 1.
        EXPECT_EQ(out.GetPixel(1, j).Red, j % 3 < 1 ? 2 : 1) << j;
    }
}

}  // namespace
}  // namespace Quilvex2
