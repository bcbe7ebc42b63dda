// MJPEG recordings and their frame encoder, read back by ffprobe and by
// libjpeg's djpeg, which share nothing with the writer.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quilvex2/video.h"
#include "video/avi_writer.h"
#include "video/mrx_jpeg_encoder.h"
#include "video/tests/video_test_support.h"

namespace Quilvex2 {
namespace {

using namespace video_test;

// The offset of the "movi" identifier; index offsets count from it.
constexpr size_t kMovi = 212;

// The size goes in as the buffer's capacity and comes back as the length of the stream. Three
// channels are assumed for Mono8 images too. EXPECT_EQ is used because ASSERT_EQ cannot stand in a
// function that returns a value.
std::vector<unsigned char> Encode(MRXJPEGEncoder& encoder, const Image& image)
{
    std::vector<unsigned char> out(
        MRXJPEGEncoder::MaxEncodedSize(image.GetCols(), image.GetRows(), 3));
    unsigned int size = static_cast<unsigned int>(out.size());
    EXPECT_EQ(encoder.EncodeImage(&image, out.data(), &size), 0);
    out.resize(size);
    return out;
}

// The marker segments of a stream up to its scan: marker and payload.
struct Segment {
    unsigned char marker;
    // Starts after the two length bytes, so payload[0] is the segment's first field.
    std::vector<unsigned char> payload;
};

std::vector<Segment> Segments(const std::vector<unsigned char>& jpeg)
{
    std::vector<Segment> out;
    size_t at = 2;  // past the start of image
    // Four bytes must remain for the marker and its length; a byte other than 0xFF where a marker
    // is due ends the walk.
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
        const unsigned char marker = jpeg[at + 1];
        // The length is big-endian and counts its own two bytes but not the marker. Bytes 00 43
        // mean 67: 65 bytes of payload, and the next marker 2 + 67 bytes on.
        const size_t length = jpeg[at + 2] << 8 | jpeg[at + 3];
        out.push_back({marker, std::vector<unsigned char>(jpeg.begin() + at + 4,
                                                          jpeg.begin() + at + 2 + length)});
        // Entropy-coded data follows the scan header without a length, so walking on would take
        // picture data for segments.
        if (marker == 0xDA) {
            break;
        }
        at += 2 + length;
    }
    return out;
}

// A picture decoded by djpeg, as packed BGR (or grey) rows.
std::string DecodeWithDjpeg(const std::string& dir, const unsigned char* jpeg, size_t size,
                            bool grey)
{
    const std::string in = dir + "/frame.jpg";
    std::FILE* f = std::fopen(in.c_str(), "wb");
    std::fwrite(jpeg, 1, size, f);
    std::fclose(f);
    std::string pnm =
        RunCapture(std::string(QV2_DJPEG) + (grey ? " -grayscale" : "") + " -pnm '" + in + "'");
    // "P6\nW H\n255\n" then the samples.
    size_t at = 0;
    // Just the three header lines are skipped, since a sample may itself have the value 10, a
    // newline. For a picture 45 wide and 31 high the header takes 3 + 6 + 4 = 13 bytes.
    for (int lines = 0; lines < 3 && at != std::string::npos; ++lines) {
        at = pnm.find('\n', at) + 1;
    }
    pnm.erase(0, at);
    if (!grey) {
        // PNM stores red first and the test pictures blue first, so the outer two samples of a
        // pixel change places.
        for (size_t i = 0; i + 2 < pnm.size(); i += 3) {
            std::swap(pnm[i], pnm[i + 2]);
        }
    }
    return pnm;
}

TEST(MRXJPEGEncoder, WritesBaselineFullResolutionJfifWithTheStandardQualityScale)
{
    Source source = CameraLike(24, 40, 40 * 3, 0);
    // The first entry of the luminance table is 16 at quality 50 and is scaled
    // by 5000 / q below 50 and by 2 - q / 50 above, clamped to 1..255.
    const struct {
        unsigned quality;
        // Quality 10 scales by 5000 / 10 = 500 percent, from 16 to 80. Quality 75 scales by 200 -
        // 150 = 50 percent, to 8, and 90 by 20 percent, to 3.2, cut to 3. Quality 100 scales to 0,
        // which the clamp raises to 1 because the entry is a divisor.
        unsigned firstLuminance;
    } cases[] = {{0, 255}, {10, 80}, {50, 16}, {75, 8}, {90, 3}, {100, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quality);
        MRXJPEGEncoder encoder;
        // Init sets the quality back to 75, as the end of the test shows, so SetQuality has to
        // come after it.
        encoder.Init();
        ASSERT_EQ(encoder.SetQuality(c.quality), 0);
        const std::vector<unsigned char> jpeg = Encode(encoder, source.image);
        ASSERT_GT(jpeg.size(), 10u);
        EXPECT_EQ(jpeg[0], 0xFF);
        EXPECT_EQ(jpeg[1], 0xD8);
        // The identifier is preceded by two bytes of start marker, two of the APP0 marker and two
        // of its length.
        EXPECT_EQ(std::string(jpeg.begin() + 6, jpeg.begin() + 10), "JFIF");
        EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
        EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);
        int frames = 0, huffmanTables = 0, luminanceTables = 0;
        for (const Segment& s : Segments(jpeg)) {
            EXPECT_NE(s.marker, 0xDD) << "restart interval";
            // Markers 0xC1 to 0xCF announce other kinds of JPEG frame, except 0xC4 for Huffman
            // tables, 0xC8, which is reserved, and 0xCC for arithmetic coding.
            EXPECT_FALSE(s.marker >= 0xC1 && s.marker <= 0xCF && s.marker != 0xC4 &&
                         s.marker != 0xC8 && s.marker != 0xCC)
                << "not baseline: " << int(s.marker);
            // The high half of the first byte is the precision and the low half the table number.
            // The entries follow in zigzag order, so payload[1] is the DC entry that the expected
            // values describe.
            if (s.marker == 0xDB && s.payload[0] == 0x00) {  // 8-bit table 0: luminance
                EXPECT_EQ(s.payload[1], c.firstLuminance);
                ++luminanceTables;
            }
            if (s.marker == 0xC4) {
                // The standard luminance DC table: code counts 0 1 5 1 1 1 1 1 1.
                if (s.payload[0] == 0x00) {
                    // Sixteen counts, for codes of 1 to 16 bits. They add up to 12 codes, one for
                    // each DC size category from 0 to 11.
                    const unsigned char standard[] = {0, 1, 5, 1, 1, 1, 1, 1,
                                                      1, 0, 0, 0, 0, 0, 0, 0};
                    EXPECT_EQ(std::memcmp(&s.payload[1], standard, 16), 0);
                }
                ++huffmanTables;
            }
            if (s.marker == 0xC0) {
                ++frames;
                // One byte of precision, two of height and two of width come before the component
                // count, hence index 5.
                ASSERT_EQ(s.payload[5], 3) << "components";
                for (int k = 0; k < 3; ++k) {
                    // A component takes three bytes from index 6 on: identifier, sampling, table.
                    // For the third one the sampling is at index 13. The value 0x11 means one
                    // block across and one down, so colour is not reduced.
                    EXPECT_EQ(s.payload[7 + 3 * k], 0x11) << "sampling of component " << k;
                }
            }
        }
        EXPECT_EQ(frames, 1);
        EXPECT_GE(huffmanTables, 1);
        EXPECT_EQ(luminanceTables, 1);
    }
    MRXJPEGEncoder encoder;
    // A refused quality leaves the current one in place, here the default of an encoder that has
    // not had Init.
    EXPECT_EQ(encoder.SetQuality(101), -7);
    EXPECT_EQ(encoder.GetQuality(), 75u);
    ASSERT_EQ(encoder.SetQuality(30), 0);
    encoder.Init();
    EXPECT_EQ(encoder.GetQuality(), 75u);
}

TEST(MRXJPEGEncoder, FailsRatherThanWritePastTheCallersBuffer)
{
    Source source = CameraLike(16, 16, 48, 1);
    MRXJPEGEncoder encoder;
    encoder.Init();
    const std::vector<unsigned char> whole = Encode(encoder, source.image);
    const unsigned int length = static_cast<unsigned int>(whole.size());
    constexpr unsigned char kGuard = 0xA5;
    // One byte too few, half the stream, less than the headers need, and no room at all.
    for (unsigned int capacity : {length - 1, length / 2, 4u, 0u}) {
        SCOPED_TRACE(capacity);
        // The 64 guard bytes belong to the vector, so an overrun lands in them and is found by the
        // loop below. They also keep the pointer non-null at capacity 0, so the refusal has to
        // come from the size.
        std::vector<unsigned char> out(capacity + 64, kGuard);
        unsigned int size = capacity;
        EXPECT_EQ(encoder.EncodeImage(&source.image, out.data(), &size), -2);
        // On failure the size still holds the capacity, so a caller must go by the return value
        // and not take it for a stream length.
        EXPECT_EQ(size, capacity);
        for (size_t i = capacity; i < out.size(); ++i) {
            ASSERT_EQ(out[i], kGuard) << "written past the capacity at " << i;
        }
    }
    // A failure leaves the encoder usable, and an exact fit succeeds.
    std::vector<unsigned char> out(length);
    unsigned int size = length;
    ASSERT_EQ(encoder.EncodeImage(&source.image, out.data(), &size), 0);
    EXPECT_EQ(out, whole);
}

TEST_F(VideoTest, EncoderReadsRowsAtTheStrideWithoutShear)
{
    // Odd widths, rows with padding full of 0xEE: a row step of 3 x width
    // would read the padding and shift every row.
    struct Case {
        unsigned rows, cols, stride;
        PixelFormat format;
    };
    // The widths 37, 1 and 21 are not multiples of 8, so the last block of a row also reaches past
    // the picture. In the second case a pixel row is 3 bytes within a stride of 8.
    const Case cases[] = {
        {23, 37, 37 * 3 + 7, PixelFormat::BGR},
        {9, 1, 8, PixelFormat::BGR},
        {17, 21, 32, PixelFormat::Mono8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cols);
        const bool grey = c.format == PixelFormat::Mono8;
        const unsigned pixelBytes = grey ? 1 : 3;
        Source strided = CameraLike(c.rows, c.cols, c.stride, 2);
        strided.Wrap(c.rows, c.cols, c.stride, c.format);
        Source packed = CameraLike(c.rows, c.cols, c.cols * pixelBytes, 2);
        // The visible bytes of the strided picture are copied into a tightly packed one, so the
        // two images differ in stride and padding alone. Without the copy, equal streams could not
        // be expected of two separately generated pictures.
        const std::string pixels = PackedRows(strided, c.rows, c.cols * pixelBytes, c.stride);
        std::copy(pixels.begin(), pixels.end(), packed.bytes.begin());
        packed.Wrap(c.rows, c.cols, c.cols * pixelBytes, c.format);

        MRXJPEGEncoder encoder;
        encoder.Init();
        encoder.SetQuality(95);
        const std::vector<unsigned char> fromStrided = Encode(encoder, strided.image);
        // Equal streams show that the padding left no trace. The decoded comparison below is still
        // needed, as both streams could be wrong in the same way.
        EXPECT_EQ(fromStrided, Encode(encoder, packed.image));
        const std::string decoded =
            DecodeWithDjpeg(dir_, fromStrided.data(), fromStrided.size(), grey);
        EXPECT_GE(Psnr(decoded, pixels), 35.0);
    }
}

TEST(MRXJPEGEncoder, RefusesImagesItCannotReadSafely)
{
    std::vector<unsigned char> bytes(64 * 3 * 8, 128);
    std::vector<unsigned char> out(1 << 16);
    struct Case {
        const char* name;
        Image image;
    };
    // A full image here takes 192 * 8 = 1,536 bytes; the cases offer a stride of 191 or a buffer
    // of 1,535. The 16-bit image has consistent sizes, with 64 * 2 = 128 bytes a row, so it is the
    // format that gets it refused.
    const Case cases[] = {
        {"no data", Image()},
        {"stride shorter than a row",
         Image(8, 64, 64 * 3 - 1, bytes.data(), 64 * 3 * 8, PixelFormat::BGR)},
        {"buffer shorter than the rows",
         Image(8, 64, 64 * 3, bytes.data(), 64 * 3 * 8 - 1, PixelFormat::BGR)},
        {"16-bit samples", Image(8, 64, 128, bytes.data(), 128 * 8, PixelFormat::Mono16)},
    };
    MRXJPEGEncoder encoder;
    encoder.Init();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned int size = static_cast<unsigned int>(out.size());
        EXPECT_EQ(encoder.EncodeImage(&c.image, out.data(), &size), -2);
        // The size is left as it was passed in, so the same variable would still tell the capacity
        // on a retry.
        EXPECT_EQ(size, out.size());
    }
    unsigned int size = static_cast<unsigned int>(out.size());
    EXPECT_EQ(encoder.EncodeImage(&cases[1].image, nullptr, &size), -2);
    EXPECT_EQ(encoder.EncodeImage(&cases[1].image, out.data(), nullptr), -2);
}

// The chunks of a closed MJPEG file, checked against its index as it goes.
struct Chunk {
    // Counted from the "movi" identifier, so the chunk's header lies at kMovi + offset in the
    // file.
    uint32_t offset;
    std::vector<unsigned char> data;  // P bytes
};

// Takes the frame count from the header, finds the index behind the frame list, then follows its
// entries and compares them with the chunk headers they point to. The checks do not stop the walk,
// so a bad count or offset can be reported more than once.
std::vector<Chunk> CheckedChunks(const std::vector<unsigned char>& bytes)
{
    std::vector<Chunk> out;
    const uint32_t frames = Dword(bytes, 48);
    // The list size at 208 counts from the "movi" identifier at 212, so adding it to kMovi gives
    // the first byte after the list. In a file without frames the size is 4 and the index starts
    // at 216.
    const size_t index = kMovi + Dword(bytes, 208);
    EXPECT_EQ(FourCc(bytes, index), "idx1");
    EXPECT_EQ(Dword(bytes, index + 4), 16 * frames);
    // The index ends the file; trailing bytes would fail here.
    EXPECT_EQ(bytes.size(), index + 8 + 16 * frames);
    // The first chunk follows the four bytes of the "movi" identifier itself.
    uint32_t expectedOffset = 4;
    for (uint32_t k = 0; k < frames; ++k) {
        const size_t entry = index + 8 + 16 * k;
        EXPECT_EQ(FourCc(bytes, entry), "00dc");
        // The flag for a key frame, expected in all entries because an MJPEG frame does not refer
        // to another.
        EXPECT_EQ(Dword(bytes, entry + 4), 0x10u);
        const uint32_t offset = Dword(bytes, entry + 8);
        const uint32_t size = Dword(bytes, entry + 12);
        EXPECT_EQ(offset, expectedOffset);
        // Eight bytes of identifier and size precede the data, so 100 bytes at offset 4 put the
        // next chunk at 112. Any gap or overlap between chunks therefore fails the comparison.
        expectedOffset = offset + size + 8;
        EXPECT_EQ(FourCc(bytes, kMovi + offset), "00dc");
        EXPECT_EQ(Dword(bytes, kMovi + offset + 4), size);
        EXPECT_EQ(size % 4, 0u);
        const size_t data = kMovi + offset + 8;
        out.push_back({offset, std::vector<unsigned char>(bytes.begin() + data,
                                                          bytes.begin() + data + size)});
    }
    return out;
}

// The JPEG stream of a chunk: "JFIF" back in place of "AVI1", the padding,
// which repeats the stream's first bytes, cut after the end-of-image marker.
std::vector<unsigned char> StreamOf(const Chunk& chunk)
{
    std::vector<unsigned char> jpeg = chunk.data;
    EXPECT_EQ(std::string(jpeg.begin() + 6, jpeg.begin() + 10), "AVI1");
    size_t end = jpeg.size();
    // Searches backwards for the end-of-image marker. Padding is at most FF D8 FF, which contains
    // no FF D9, so the search cannot stop inside it. A stream of 101 bytes, for example, has three
    // bytes of padding to reach 104. Without a marker the search stops at 2 and the padding check
    // fails.
    while (end > 2 && !(jpeg[end - 2] == 0xFF && jpeg[end - 1] == 0xD9)) {
        --end;
    }
    const size_t padding = jpeg.size() - end;
    EXPECT_LE(padding, 3u);
    EXPECT_TRUE(std::equal(jpeg.begin() + end, jpeg.end(), jpeg.begin()));
    jpeg.resize(end);
    // The two identifiers are equally long, so putting the old one back changes no other byte or
    // length.
    std::memcpy(&jpeg[6], "JFIF", 4);
    return jpeg;
}

TEST_F(VideoTest, MjpegFileHasTheLayoutAndFramesAnIndependentReaderReads)
{
    const std::string name = dir_ + "/m";
    Quilvex2Video video;
    MJPGOption option;
    option.frameRate = 25.0f;
    // The extension is dropped and a file number added: m.avi is written as m-0000.avi.
    ASSERT_EQ(video.Open((name + ".avi").c_str(), &option), ErrorType::Ok);
    std::vector<Source> sources;
    // Frames may change size; the header tells the last one's.
    const unsigned sizes[][2] = {{31, 45}, {20, 16}, {31, 45}};
    for (int f = 0; f < 3; ++f) {
        const unsigned rows = sizes[f][0], cols = sizes[f][1];
        // The padding grows with the frame number, 0, 4 and 8 bytes, so a stride kept from an
        // earlier frame would spoil the next picture.
        sources.push_back(CameraLike(rows, cols, cols * 3 + 4 * f, f));
        ASSERT_EQ(video.Append(&sources.back().image), ErrorType::Ok);
    }
    ASSERT_EQ(video.Close(), ErrorType::Ok);

    const std::string file = name + "-0000.avi";
    const std::vector<unsigned char> bytes = ReadAll(file);
    ASSERT_GT(bytes.size(), 224u);
    const std::vector<Chunk> chunks = CheckedChunks(bytes);
    ASSERT_EQ(chunks.size(), 3u);
    // Sums the chunk data with its padding to four bytes, since the sizes in the header count the
    // padding too.
    uint32_t b = 0;
    for (const Chunk& c : chunks) {
        b += static_cast<uint32_t>(c.data.size());
    }
    const struct {
        size_t at;
        // Without frames, 216 bytes follow the RIFF size. A frame adds its data, 8 bytes of chunk
        // header and 16 of index entry, hence b + 24 * 3 + 216. At 25 frames per second a frame
        // lasts 1,000,000 / 25 = 40,000 microseconds, and the byte rate at 36 is the mean frame
        // size times 25. The picture sizes are those of the last frame, with 45 * 31 * 3 = 4,185
        // raw bytes.
        uint32_t value;
    } fields[] = {
        {4, b + 24 * 3 + 216},
        {16, 184},
        {28, 56},
        {32, 40000},
        {36, 25 * b / 3},
        {44, 0x10},
        {48, 3},
        {56, 1},
        {64, 45},
        {68, 31},
        {92, 108},
        {104, 48},
        {128, 40000},
        {132, 1000000},
        {140, 3},
        {160, 40},
        {164, 40},
        {168, 45},
        {172, 31},
        {184, 45 * 31 * 3},
        {208, 8 * 3 + b + 4},
    };
    for (const auto& f : fields) {
        EXPECT_EQ(Dword(bytes, f.at), f.value) << "at " << f.at;
    }
    // The same field is held against the real file length, since the value above was built from
    // sizes read out of the file's own index.
    EXPECT_EQ(Dword(bytes, 4), bytes.size() - 8);
    for (const auto& [at, text] : {std::pair<size_t, const char*>{0, "RIFF"},
                                   {8, "AVI "},
                                   {24, "avih"},
                                   {96, "strl"},
                                   {108, "vids"},
                                   {112, "MJPG"},
                                   {156, "strf"},
                                   {180, "MJPG"},
                                   {204, "LIST"},
                                   {212, "movi"}}) {
        EXPECT_EQ(FourCc(bytes, at), text) << "at " << at;
    }
    EXPECT_EQ(ProbeEntries(file, "stream=codec_name,width,height,r_frame_rate,nb_read_frames"),
              "codec_name=mjpeg\nwidth=45\nheight=31\nr_frame_rate=25/1\nnb_read_frames=3\n");
    for (size_t f = 0; f < chunks.size(); ++f) {
        SCOPED_TRACE(f);
        const std::vector<unsigned char> jpeg = StreamOf(chunks[f]);
        // The second frame has 20 rows of 16 pixels although the header says 31 rows of 45, so its
        // size has to come from its own JPEG stream.
        const unsigned rows = sizes[f][0], cols = sizes[f][1];
        const std::string decoded = DecodeWithDjpeg(dir_, jpeg.data(), jpeg.size(), false);
        EXPECT_GE(Psnr(decoded, PackedRows(sources[f], rows, cols * 3, cols * 3 + 4 * f)), 30.0);
    }
}

TEST_F(VideoTest, MjpegFramesLoseLessAsTheQualityRises)
{
    constexpr unsigned kRows = 240, kCols = 320, kStride = kCols * 3 + 12;
    double previous = 0.0;
    for (unsigned quality : {10u, 30u, 50u, 75u, 95u}) {
        SCOPED_TRACE(quality);
        const std::string name = dir_ + "/q" + std::to_string(quality);
        Quilvex2Video video;
        MJPGOption option;
        option.quality = quality;
        ASSERT_EQ(video.Open(name.c_str(), &option), ErrorType::Ok);
        std::vector<Source> sources;
        for (int f = 0; f < 2; ++f) {
            sources.push_back(CameraLike(kRows, kCols, kStride, f));
            ASSERT_EQ(video.Append(&sources.back().image), ErrorType::Ok);
        }
        ASSERT_EQ(video.Close(), ErrorType::Ok);
        const std::vector<Chunk> chunks = CheckedChunks(ReadAll(name + "-0000.avi"));
        ASSERT_EQ(chunks.size(), 2u);
        // A start above the expected ratios, so that the worse of the two frames is what remains.
        double worst = 99.0;
        for (size_t f = 0; f < chunks.size(); ++f) {
            const std::vector<unsigned char> jpeg = StreamOf(chunks[f]);
            const std::string decoded = DecodeWithDjpeg(dir_, jpeg.data(), jpeg.size(), false);
            worst =
                std::min(worst, Psnr(decoded, PackedRows(sources[f], kRows, kCols * 3, kStride)));
        }
        // A step up in quality has to gain more than half a decibel. Quality 10 is measured
        // against the starting 0.0, so the order of the list matters: it must rise.
        EXPECT_GT(worst, previous + 0.5);
        if (quality == 75) {
            EXPECT_GE(worst, 32.0);
        }
        previous = worst;
    }
}

// Packed BGR noise, the content that compresses worst.
Source Noise(unsigned rows, unsigned cols, uint32_t seed)
{
    Source noise(rows, cols, cols * 3, PixelFormat::BGR, 0);
    for (unsigned char& v : noise.bytes) {
        // Unsigned arithmetic wraps modulo 2 to the 32nd, so a seed gives the same picture on all
        // platforms. The top byte is taken because the low bits of such a generator repeat after
        // short cycles.
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<unsigned char>(seed >> 24);
    }
    return noise;
}

TEST_F(VideoTest, MjpegRecordsFramesThatCompressLargerThanTheirPixels)
{
    // Noise at quality 100 and tiny frames give streams longer than the raw
    // frame: all are recorded.
    const std::string name = dir_ + "/noise";
    Quilvex2Video video;
    MJPGOption option;
    option.quality = 100;
    ASSERT_EQ(video.Open(name.c_str(), &option), ErrorType::Ok);
    // Rows, then columns. The raw sizes are 192, 3, 9,216 and 18 bytes; JPEG headers alone are
    // longer than the tiny ones, so an output buffer as large as the raw frame would not be
    // enough.
    const unsigned sizes[][2] = {{8, 8}, {1, 1}, {64, 48}, {2, 3}};
    for (const auto& size : sizes) {
        Source noise = Noise(size[0], size[1], 99);
        ASSERT_EQ(video.Append(&noise.image), ErrorType::Ok) << size[0] << "x" << size[1];
    }
    ASSERT_EQ(video.Close(), ErrorType::Ok);
    const std::string file = name + "-0000.avi";
    const std::vector<Chunk> chunks = CheckedChunks(ReadAll(file));
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_GT(chunks[0].data.size(), 8u * 8 * 3);
    EXPECT_GT(chunks[2].data.size(), 64u * 48 * 3);
    EXPECT_EQ(ProbeEntries(file, "stream=nb_read_frames"), "nb_read_frames=4\n");
    // The header tells the size of the last frame.
    const std::vector<unsigned char> bytes = ReadAll(file);
    // The last frame has 2 rows and 3 columns; the width is stored at 64 and the height at 68.
    EXPECT_EQ(Dword(bytes, 64), 3u);
    EXPECT_EQ(Dword(bytes, 68), 2u);
}

TEST_F(VideoTest, MjpegFileWithoutFramesIsValidAndEmpty)
{
    const std::string name = dir_ + "/empty";
    Quilvex2Video video;
    MJPGOption option;
    ASSERT_EQ(video.Open(name.c_str(), &option), ErrorType::Ok);
    ASSERT_EQ(video.Close(), ErrorType::Ok);
    const std::string file = name + "-0000.avi";
    const std::vector<unsigned char> bytes = ReadAll(file);
    // The frame list ends at 216, and the index adds its 8-byte header without entries.
    ASSERT_EQ(bytes.size(), 224u);
    EXPECT_EQ(Dword(bytes, 4), 216u);
    // The byte rate is an average over the frames, so with none it has to be 0 instead of a
    // division by zero.
    EXPECT_EQ(Dword(bytes, 36), 0u);
    EXPECT_EQ(Dword(bytes, 48), 0u);
    EXPECT_EQ(Dword(bytes, 140), 0u);
    EXPECT_EQ(Dword(bytes, 208), 4u);  // the "movi" list holds nothing
    EXPECT_EQ(FourCc(bytes, 216), "idx1");
    EXPECT_EQ(Dword(bytes, 220), 0u);
    // Read without a complaint, and no frame to count.
    EXPECT_EQ(RunCapture(std::string(QV2_FFPROBE) +
                         " -v error -count_frames -show_entries "
                         "stream=codec_name,nb_read_frames -of default=nw=1 '" +
                         file + "' 2>&1"),
              "codec_name=mjpeg\nnb_read_frames=N/A\n");
}

TEST_F(VideoTest, MjpegQualityAboveTheScaleRecordsAtTheDefault)
{
    Source source = CameraLike(40, 60, 180, 3);
    std::vector<std::vector<Chunk>> recorded;
    // The order fixes the positions in recorded: 0 is the value above the scale, 1 the default and
    // 2 a valid low quality.
    for (unsigned quality : {101u, 75u, 20u}) {
        const std::string name = dir_ + "/q" + std::to_string(quality);
        Quilvex2Video video;
        MJPGOption option;
        option.quality = quality;
        ASSERT_EQ(video.Open(name.c_str(), &option), ErrorType::Ok);
        ASSERT_EQ(video.Append(&source.image), ErrorType::Ok);
        ASSERT_EQ(video.Close(), ErrorType::Ok);
        recorded.push_back(CheckedChunks(ReadAll(name + "-0000.avi")));
        ASSERT_EQ(recorded.back().size(), 1u);
    }
    EXPECT_EQ(recorded[0][0].data, recorded[1][0].data);
    // A recorder that ignored the quality altogether would pass the comparison above; this one
    // would catch it.
    EXPECT_NE(recorded[2][0].data, recorded[1][0].data);
}

TEST_F(VideoTest, MjpegSplitsIntoFilesValidOnTheirOwn)
{
    const std::string name = dir_ + "/split";
    Quilvex2Video video;
    MJPGOption option;
    option.quality = 100;
    ASSERT_EQ(video.Open(name.c_str(), &option), ErrorType::Ok);
    // The limit counts in units of 1,048,576 bytes, as the bound below shows, and is given after
    // Open while the first file is already in use.
    video.SetMaximumFileSize(1);
    constexpr unsigned kFrames = 9;
    for (unsigned f = 0; f < kFrames; ++f) {
        // A raw frame is 240 * 320 * 3 = 230,400 bytes, and noise at quality 100 does not shrink
        // below that. Nine frames come to more than 2,073,600 bytes, so one file cannot hold them.
        Source noise = Noise(240, 320, 7 + f);
        ASSERT_EQ(video.Append(&noise.image), ErrorType::Ok);
    }
    ASSERT_EQ(video.Close(), ErrorType::Ok);
    unsigned total = 0, files = 0;
    // File numbers run from 0000 without gaps, so the first missing name ends the search and
    // leaves the number of files in the counter.
    for (;; ++files) {
        char suffix[32];
        std::snprintf(suffix, sizeof(suffix), "-%04u.avi", files);
        const std::string file = name + suffix;
        if (!Exists(file)) {
            break;
        }
        const std::vector<unsigned char> bytes = ReadAll(file);
        const std::vector<Chunk> chunks = CheckedChunks(bytes);
        uint64_t b = 0;
        for (const Chunk& c : chunks) {
            b += c.data.size();
        }
        // The limit is checked on frame data alone; headers and the index are not in this sum.
        EXPECT_LE(b, 1048576u) << file;
        EXPECT_EQ(Dword(bytes, 4), bytes.size() - 8);
        EXPECT_EQ(ProbeEntries(file, "stream=nb_read_frames"),
                  "nb_read_frames=" + std::to_string(chunks.size()) + "\n");
        total += static_cast<unsigned>(chunks.size());
    }
    EXPECT_GT(files, 1u);
    // Shows that no frame was lost or written twice where one file ends and the next begins.
    EXPECT_EQ(total, kFrames);
}

TEST_F(VideoTest, MjpegFilesKeepTheirBytes)
{
    // Frames that change size, large and tiny, noise and camera-like, a
    // Mono8 frame converted on the way, files split at 1 MB until the limit
    // is lifted while frames appended before are still with the workers.
    // The fingerprints are of the files an earlier writer, which encoded
    // every frame on the caller's thread, made of these frames: so are they
    // with the workers taking the large frames, every frame, or none.
    enum Kind { Camera, NoiseFrame, Mono };
    const struct {
        unsigned rows, cols;
        Kind kind;
    } frames[] = {
        {240, 320, Camera},     {240, 320, NoiseFrame}, {8, 8, Camera},
        {300, 400, Camera},     {240, 320, Mono},       {240, 320, NoiseFrame},
        {1, 1, NoiseFrame},     {240, 320, NoiseFrame}, {240, 320, NoiseFrame},
        {480, 640, NoiseFrame}, {240, 320, NoiseFrame}, {240, 320, Camera},
        {480, 640, NoiseFrame}, {480, 640, Camera},     {16, 24, NoiseFrame},
        {240, 320, Camera},
    };
    // From this frame on there is no further split, so the rest goes into the current file however
    // large it grows. Frames appended earlier still count under the old limit, even if their
    // encoding has not finished; otherwise the files would split at other places.
    constexpr size_t kLimitLiftedAt = 12;
    // One value per file, in the order of the file numbers. They depend on the frame list, the
    // seeds, the quality, the frame rate and the place where the limit is lifted, so a change to
    // any of these calls for new values.
    const uint64_t fingerprints[] = {2443273293073270461ull, 14225796480963672674ull,
                                     17576502884777675838ull, 7323875210401169935ull};
    const struct {
        const char* name;
        bool setPixels;
        // A threshold in pixels per frame: 0 sends all frames to the workers and the largest value
        // none. It is ignored when setPixels is false, which leaves the writer's own threshold in
        // force.
        uint64_t pixels;
    } pools[] = {{"the large frames to the workers", false, 0},
                 {"every frame to the workers", true, 0},
                 {"no frame to the workers", true, UINT64_MAX}};
    for (const auto& pool : pools) {
        SCOPED_TRACE(pool.name);
        // The first two pools both have 0 pixels, so the first letter of the pool's name keeps
        // their files apart: same0t and same0e.
        const std::string name = dir_ + "/same" + std::to_string(pool.pixels) + pool.name[0];
        AVIWriter writer;
        if (pool.setPixels) {
            // Set before Open, so the choice applies from the first frame.
            writer.SetJpegPoolPixelsForTesting(pool.pixels);
        }
        MJPGOption option;
        option.quality = 97;
        option.frameRate = 30.0f;
        ASSERT_EQ(writer.Open(name.c_str(), &option), ErrorType::Ok);
        writer.SetMaxFileSize(1);
        for (size_t f = 0; f < sizeof(frames) / sizeof(frames[0]); ++f) {
            SCOPED_TRACE(f);
            if (f == kLimitLiftedAt) {
                writer.SetMaxFileSize(0);
            }
            const unsigned rows = frames[f].rows, cols = frames[f].cols;
            const int seed = static_cast<int>(f);
            // Camera frames carry four bytes of padding a row, while Mono8 and noise rows are
            // packed. Seeds come from the position in the list, so inserting or moving a frame
            // changes the pictures after it.
            Source frame = frames[f].kind == Camera ? CameraLike(rows, cols, cols * 3 + 4, seed)
                           : frames[f].kind == Mono
                               ? Source(rows, cols, cols, PixelFormat::Mono8, seed)
                               : Noise(rows, cols, 11 + seed);
            ASSERT_EQ(writer.Append(&frame.image), ErrorType::Ok);
        }
        ASSERT_EQ(writer.Close(), ErrorType::Ok);
        size_t files = 0;
        for (; Exists(name + "-000" + std::to_string(files) + ".avi"); ++files) {
            const std::string file = name + "-000" + std::to_string(files) + ".avi";
            // Stops before an extra file would read past the end of the table; too few files are
            // caught by the count after the loop.
            ASSERT_LT(files, sizeof(fingerprints) / sizeof(fingerprints[0]));
            EXPECT_EQ(Fingerprint(file), fingerprints[files]) << file;
        }
        EXPECT_EQ(files, sizeof(fingerprints) / sizeof(fingerprints[0]));
    }
}

TEST_F(VideoTest, MjpegWorkersStopWithTheirRecording)
{
    // The suffix is the number and extension that the first file of an MJPEG recording gets after
    // the name given to Open.
    ExpectThreadsEndWithTheirRecording(dir_, MJPGOption(), 256, 256, "-0000.avi");
}

TEST_F(VideoTest, MjpegCloseThatFailsClosesTheFileAndReportsOnce)
{
    // In a child process, whose file size limit is its own: the index
    // written by Close does not fit.
    EXPECT_EXIT(std::exit(CloseFailsAtTheIndex(dir_ + "/limit", MJPGOption()) ? 0 : 1),
                ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace Quilvex2
