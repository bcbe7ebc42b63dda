// The image functions of the C interface: the record's refresh after each
// call that can change the image, conversion, saving with and without the
// C option records (read back by the file's own markers and by libtiff's
// tiffinfo), the process-wide defaults, and the record's ownership of its
// image.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "capi/quilvex/image_record.h"
#include "core/image/tests/file_reader.h"
#include "quilvex2-c/image.h"
#include "quilvex2/image.h"

namespace {

using namespace Quilvex2;
namespace Files = Quilvex2::FileReaders;

// The C calls and record fields carry formats as plain uint32_t, so the library's enumerators are
// cast here once and can be passed to a call or compared with a record as they are.
constexpr uint32_t kMono8 = static_cast<uint32_t>(PixelFormat::Mono8);
constexpr uint32_t kRGB8 = static_cast<uint32_t>(PixelFormat::RGB8);
constexpr uint32_t kBGR = static_cast<uint32_t>(PixelFormat::BGR);
constexpr uint32_t kBGRU = static_cast<uint32_t>(PixelFormat::BGRU);
constexpr uint32_t kRaw8 = static_cast<uint32_t>(PixelFormat::Raw8);
constexpr uint32_t kRGGB = static_cast<uint32_t>(BayerTileFormat::RGGB);

/// The record as the image behind it describes itself.
void ExpectRecordShowsImage(const qv2Image& record)
{
    const Image* image = static_cast<const Image*>(record.imageImpl);
    // A fatal assertion leaves only this helper, not the test that called it. It is needed before
    // the getters below, which would otherwise run on a null pointer.
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(record.rows, image->GetRows());
    EXPECT_EQ(record.cols, image->GetCols());
    EXPECT_EQ(record.stride, image->GetStride());
    EXPECT_EQ(record.format, static_cast<uint32_t>(image->GetPixelFormat()));
    EXPECT_EQ(record.bayerFormat, static_cast<uint32_t>(image->GetBayerTileFormat()));
    EXPECT_EQ(record.pData, image->GetData());
    // The size counts whole strides, padding included, not just the visible pixels: 3 rows of 5
    // Mono8 pixels with a stride of 8 make 24 bytes, not 15.
    EXPECT_EQ(record.dataSize, record.rows * record.stride);
    EXPECT_EQ(record.receivedDataSize, image->GetReceivedDataSize());
}

/// A record made by qv2CreateImage, destroyed with the fixture.
class ImageRecord : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qv2CreateImage(&image_), 0); }
    void TearDown() override { EXPECT_EQ(qv2DestroyImage(&image_), 0); }

    /// A grey image of `rows` x `cols` whose pixel (r, c) is 10 r + c.
    void MakeGrey(uint32_t rows, uint32_t cols)
    {
        // The stride equals cols, so rows follow each other without padding and r * cols + c below
        // is the right offset. The call also refreshes pData, which the loop writes through.
        ASSERT_EQ(qv2SetImageDimensions(&image_, rows, cols, cols, kMono8, 0), 0);
        for (uint32_t r = 0; r < rows; ++r) {
            for (uint32_t c = 0; c < cols; ++c) {
                // Values stay distinct while cols is at most 10. In a 4 x 6 image the last pixel,
                // (3, 5), holds 35.
                image_.pData[r * cols + c] = static_cast<unsigned char>(10 * r + c);
            }
        }
    }

    qv2Image image_;
};

TEST_F(ImageRecord, CreatedRecordOwnsAnEmptyImage)
{
    EXPECT_NE(image_.imageImpl, nullptr);
    EXPECT_NE(image_.ownsImage, 0);
    ExpectRecordShowsImage(image_);
    EXPECT_EQ(image_.dataSize, 0u);
}

TEST(ImageRecordLifetime, DestroyTwiceFreesOnce)
{
    qv2Image image;
    // The fill makes imageImpl a non-null junk pointer, so the checks below hold only if
    // qv2CreateImage sets the record without relying on what was in it.
    std::memset(&image, 0x5A, sizeof(image));  // whatever the caller's memory held
    ASSERT_EQ(qv2CreateImage(&image), 0);
    EXPECT_EQ(qv2DestroyImage(&image), 0);
    EXPECT_EQ(image.imageImpl, nullptr);
    // A record whose image is already gone still answers 0, while a null record pointer, next, is
    // an invalid parameter and answers 7.
    EXPECT_EQ(qv2DestroyImage(&image), 0);  // AddressSanitizer sees a second delete
    EXPECT_EQ(qv2DestroyImage(nullptr), 7);
}

TEST_F(ImageRecord, SetDimensionsRefreshesTheRecord)
{
    // The stride is twice the 640 bytes a Raw8 row needs. The size expected below follows the
    // stride: 480 * 1280 = 614400.
    ASSERT_EQ(qv2SetImageDimensions(&image_, 480, 640, 1280, kRaw8, kRGGB), 0);
    ExpectRecordShowsImage(image_);
    EXPECT_EQ(image_.rows, 480u);
    EXPECT_EQ(image_.cols, 640u);
    EXPECT_EQ(image_.stride, 1280u);
    EXPECT_EQ(image_.format, kRaw8);
    EXPECT_EQ(image_.bayerFormat, kRGGB);
    EXPECT_EQ(image_.dataSize, 614400u);
    EXPECT_NE(image_.pData, nullptr);
}

TEST_F(ImageRecord, FailedCallsRefreshTheRecordToo)
{
    ASSERT_EQ(qv2SetImageDimensions(&image_, 4, 6, 6, kMono8, 0), 0);
    // The record already matches the image here, so two fields are spoilt first. Otherwise a
    // refused call that left the record alone would pass too.
    image_.rows = 999;
    image_.pData = nullptr;
    // A stride shorter than a row is refused; the record shows the image as it stayed.
    EXPECT_EQ(qv2SetImageDimensions(&image_, 4, 6, 5, kMono8, 0), 7);
    ExpectRecordShowsImage(image_);
    EXPECT_EQ(image_.rows, 4u);

    // The caller's buffer is now the image's, too small for more rows.
    std::vector<unsigned char> bytes(24, 1);
    // The image now uses these 24 bytes (4 rows of 6) in place, as the equal pointers show. The
    // vector dies at the end of the test body, before TearDown destroys the image, so the image
    // must be detached from it by then.
    ASSERT_EQ(qv2SetImageData(&image_, bytes.data(), 24), 0);
    EXPECT_EQ(image_.pData, bytes.data());
    image_.rows = 999;
    // Eight rows of 6 need 48 bytes and the caller's buffer has 24. The call answers 40 and keeps
    // that buffer rather than replacing it with memory of the image's own.
    EXPECT_EQ(qv2SetImageDimensions(&image_, 8, 6, 6, kMono8, 0), 40);
    ExpectRecordShowsImage(image_);
    EXPECT_EQ(image_.pData, bytes.data());
    // The image lets go of the caller's buffer before the buffer goes.
    ASSERT_EQ(qv2SetImageDimensions(&image_, 0, 0, 0, kMono8, 0), 0);
}

TEST_F(ImageRecord, GetImageDimensionsCatchesUpWithAChangeElsewhere)
{
    // This goes to the class directly, past the C functions that refresh the record, so the record
    // still says 0 rows until qv2GetImageDimensions is called on it.
    static_cast<Image*>(image_.imageImpl)
        ->SetDimensions(3, 5, 8, PixelFormat::Mono8, BayerTileFormat::None);
    EXPECT_EQ(image_.rows, 0u);
    ASSERT_EQ(qv2GetImageDimensions(&image_), 0);
    ExpectRecordShowsImage(image_);
    EXPECT_EQ(image_.dataSize, 24u);
}

TEST_F(ImageRecord, ConvertToAFormatAndToTheDefault)
{
    MakeGrey(4, 6);
    qv2Image bgr;
    ASSERT_EQ(qv2CreateImage(&bgr), 0);
    ASSERT_EQ(qv2ConvertImageTo(kBGR, &image_, &bgr), 0);
    ExpectRecordShowsImage(bgr);
    EXPECT_EQ(bgr.format, kBGR);
    EXPECT_EQ(bgr.rows, 4u);
    EXPECT_EQ(bgr.cols, 6u);
    // Pixel (2, 5) at 3 bytes a pixel, found through the destination's own stride. MakeGrey gave
    // it 10 * 2 + 5 = 25, and a grey value becomes the same number in all three channels.
    const unsigned char* pixel = bgr.pData + 2 * bgr.stride + 5 * 3;
    EXPECT_EQ(pixel[0], 25);
    EXPECT_EQ(pixel[1], 25);
    EXPECT_EQ(pixel[2], 25);

    // The default output format belongs to the whole process, so it is kept here and put back
    // below; later tests in the same run would otherwise convert to BGRU.
    uint32_t previous = 0;
    ASSERT_EQ(qv2GetDefaultOutputFormat(&previous), 0);
    ASSERT_EQ(qv2SetDefaultOutputFormat(kBGRU), 0);
    qv2Image bgru;
    ASSERT_EQ(qv2CreateImage(&bgru), 0);
    EXPECT_EQ(qv2ConvertImage(&image_, &bgru), 0);
    ExpectRecordShowsImage(bgru);
    EXPECT_EQ(bgru.format, kBGRU);
    // Six columns at 4 bytes each, without padding.
    EXPECT_EQ(bgru.stride, 24u);
    EXPECT_EQ(qv2SetDefaultOutputFormat(previous), 0);

    // A failed conversion refreshes the destination as well.
    bgru.rows = 999;
    // The value is no pixel format. The rows field was spoilt just before, so the check that
    // follows passes only if the refused call rewrote the destination's record.
    EXPECT_EQ(qv2ConvertImageTo(0x1234, &image_, &bgru), 7);
    ExpectRecordShowsImage(bgru);

    // A zeroed record has no image behind it. It is refused both as destination and as source,
    // just as a null record pointer is.
    qv2Image empty{};
    EXPECT_EQ(qv2ConvertImageTo(kBGR, &image_, &empty), 7);
    EXPECT_EQ(qv2ConvertImageTo(kBGR, &empty, &bgr), 7);
    EXPECT_EQ(qv2ConvertImage(nullptr, &bgr), 7);
    EXPECT_EQ(qv2ConvertImage(&image_, nullptr), 7);
    EXPECT_EQ(qv2DestroyImage(&bgr), 0);
    EXPECT_EQ(qv2DestroyImage(&bgru), 0);
}

TEST_F(ImageRecord, ColourProcessingMetadataAndTimeStamp)
{
    // 99 differs from the expected 0, so a getter that wrote nothing would be noticed. The
    // metadata below is filled with 0xEE for the same reason.
    uint32_t algorithm = 99;
    ASSERT_EQ(qv2GetImageColorProcessing(&image_, &algorithm), 0);
    EXPECT_EQ(algorithm, 0u);
    ASSERT_EQ(qv2SetImageColorProcessing(&image_, 5), 0);
    ASSERT_EQ(qv2GetImageColorProcessing(&image_, &algorithm), 0);
    EXPECT_EQ(algorithm, 5u);

    _qv2ImageMetadata metadata;
    std::memset(&metadata, 0xEE, sizeof(metadata));
    ASSERT_EQ(qv2GetImageMetadata(&image_, &metadata), 0);
    for (const uint32_t value : metadata.embeddedValues) {
        EXPECT_EQ(value, 0u);
    }

    // The time stamp comes back by value, with no result code to report a failure; a null record
    // therefore shows only as a stamp of zeros.
    const _qv2TimeStamp stamp = qv2GetImageTimeStamp(&image_);
    EXPECT_EQ(stamp.seconds, 0);
    EXPECT_EQ(stamp.cycleCount, 0u);
    const _qv2TimeStamp none = qv2GetImageTimeStamp(nullptr);
    EXPECT_EQ(none.seconds, 0);
    EXPECT_EQ(none.microSeconds, 0u);

    unsigned char* data = nullptr;
    // The fixture's image starts empty, so it gets pixels first; comparing data pointers would say
    // little without them.
    MakeGrey(2, 2);
    ASSERT_EQ(qv2GetImageData(&image_, &data), 0);
    EXPECT_EQ(data, image_.pData);
}

TEST(ImageDefaults, ProcessWideSettingsAndBitsPerPixel)
{
    uint32_t original = 0;
    ASSERT_EQ(qv2GetDefaultColorProcessing(&original), 0);
    // A single image may hold 0, as a new one does, but the process-wide setting it would refer to
    // may not.
    EXPECT_EQ(qv2SetDefaultColorProcessing(0), 7) << "the default cannot be 'default'";
    ASSERT_EQ(qv2SetDefaultColorProcessing(2), 0);
    uint32_t now = 0;
    ASSERT_EQ(qv2GetDefaultColorProcessing(&now), 0);
    EXPECT_EQ(now, 2u);
    ASSERT_EQ(qv2SetDefaultColorProcessing(original), 0);
    EXPECT_EQ(qv2SetDefaultOutputFormat(static_cast<uint32_t>(PixelFormat::NumPixelFormats)), 7);

    // The last row is no pixel format: the call still succeeds and reports 0 bits, so callers have
    // to check the number and not just the result.
    const struct {
        uint32_t format;
        uint32_t bits;
    } rows[] = {{kMono8, 8}, {kRGB8, 24}, {kBGRU, 32}, {0x12345678, 0}};
    for (const auto& row : rows) {
        uint32_t bits = 99;
        ASSERT_EQ(qv2DetermineBitsPerPixel(row.format, &bits), 0);
        EXPECT_EQ(bits, row.bits) << std::hex << row.format;
    }
}

// The ownership flag: a view of an image owned elsewhere (what the capture
// callback hands to C) cannot destroy that image.
TEST(ImageRecordOwnership, DestroyingAViewIsRefusedAndLeavesTheImage)
{
    auto owned = std::make_unique<Image>(4, 6, PixelFormat::Mono8);
    qv2Image view;
    // With this fill ownsImage starts out non-zero, so the view counts as not owning only if
    // MakeImageView clears the flag.
    std::memset(&view, 0x5A, sizeof(view));
    CInterface::MakeImageView(owned.get(), &view);
    ExpectRecordShowsImage(view);
    EXPECT_EQ(view.ownsImage, 0);

    EXPECT_EQ(qv2DestroyImage(&view), 7);
    // Unlike a successful destroy, which nulls imageImpl, the refusal leaves the pointer in place
    // and the view usable.
    EXPECT_EQ(view.imageImpl, owned.get());
    // The view still works, and the owner still frees its image once.
    EXPECT_EQ(qv2SetImageColorProcessing(&view, 3), 0);
    // The value 3 set through the view arrives in the owner's image: the two share one image and
    // the view holds no copy.
    EXPECT_EQ(owned->GetColorProcessing(), ColorProcessingAlgorithm::EdgeDirectedReplication);
    qv2Image copy;
    ASSERT_EQ(qv2CreateImage(&copy), 0);
    EXPECT_EQ(qv2ConvertImageTo(kBGR, &view, &copy), 0);
    EXPECT_EQ(qv2DestroyImage(&copy), 0);
}

// ---------------------------------------------------------------------------
// Saving

bool Contains(const std::string& bytes, const std::string& what)
{
    // The search covers the whole string, zero bytes included, so it works on binary files as well
    // as on tiffinfo's text.
    return bytes.find(what) != std::string::npos;
}

// Adds to the inherited record a temporary directory and a 64 x 48 RGB8 picture, which the saving
// tests write out in each format.
class ImageSave : public ImageRecord {
protected:
    void SetUp() override
    {
        ImageRecord::SetUp();
        ASSERT_FALSE(dir_.Root().empty());
        // A picture with some detail, so that compression levels differ.
        ASSERT_EQ(qv2SetImageDimensions(&image_, 48, 64, 64 * 3, kRGB8, 0), 0);
        // A row is 64 * 3 = 192 bytes, so i / 192 is the row number and shifts the pattern from
        // row to row. Byte 193, in row 1, is (193 * 37) ^ 11 = 7141 ^ 11, whose low byte is 238.
        for (uint32_t i = 0; i < image_.dataSize; ++i) {
            image_.pData[i] = static_cast<unsigned char>((i * 37) ^ (i / 192 * 11));
        }
    }
    std::string Path(const std::string& name) const { return dir_.Path(name); }

    Files::TempDir dir_;
};

TEST_F(ImageSave, WithoutOptionAndWithANullOptionTheFilesAreAlike)
{
    const std::string plain = Path("plain.png");
    const std::string nullOption = Path("null.png");
    ASSERT_EQ(qv2SaveImage(&image_, plain.c_str(), 6), 0);
    ASSERT_EQ(qv2SaveImageWithOption(&image_, nullOption.c_str(), 6, nullptr), 0);
    const std::string bytes = Files::ReadFile(plain);
    // The PNG signature has its three letters after one non-text byte, hence the start at 1.
    EXPECT_EQ(bytes.substr(1, 3), "PNG");
    EXPECT_EQ(bytes, Files::ReadFile(nullOption));

    // The refused saves name a file that already exists; its bytes were read before them, so the
    // comparison above does not depend on what they do.
    qv2Image empty{};
    EXPECT_EQ(qv2SaveImage(&empty, plain.c_str(), 6), 7);
    EXPECT_EQ(qv2SaveImage(nullptr, plain.c_str(), 6), 7);
    EXPECT_EQ(qv2SaveImageWithOption(nullptr, plain.c_str(), 6, nullptr), 7);
}

TEST_F(ImageSave, NetpbmEncodingFollowsTheOption)
{
    // 2 is tried as well because BOOL is an integer: any non-zero value must select the binary
    // form, not just 1.
    for (const BOOL binary : {0, 1, 2}) {
        SCOPED_TRACE(binary);
        _qv2PPMOption ppm{};
        ppm.binaryFile = binary;
        const std::string file = Path("colour" + std::to_string(binary) + ".ppm");
        ASSERT_EQ(qv2SaveImageWithOption(&image_, file.c_str(), 1, &ppm), 0);
        EXPECT_EQ(Files::ReadFile(file).substr(0, 2), binary != 0 ? "P6" : "P3");
    }
    qv2Image grey;
    ASSERT_EQ(qv2CreateImage(&grey), 0);
    // PGM holds grey only, so the fixture's RGB picture is converted before it is saved.
    ASSERT_EQ(qv2ConvertImageTo(kMono8, &image_, &grey), 0);
    for (const BOOL binary : {0, 1}) {
        _qv2PGMOption pgm{};
        pgm.binaryFile = binary;
        const std::string file = Path("grey" + std::to_string(binary) + ".pgm");
        ASSERT_EQ(qv2SaveImageWithOption(&grey, file.c_str(), 0, &pgm), 0);
        EXPECT_EQ(Files::ReadFile(file).substr(0, 2), binary != 0 ? "P5" : "P2");
    }
    EXPECT_EQ(qv2DestroyImage(&grey), 0);
}

TEST_F(ImageSave, JpegProgressiveAndQuality)
{
    std::string sizes[2];
    // The flag also serves as index: sizes[0] is the baseline file at quality 20, sizes[1] the
    // progressive one at 95. The strings hold whole files, and only their lengths are compared at
    // the end.
    for (const BOOL progressive : {0, 1}) {
        _qv2JPEGOption option{};
        option.progressive = progressive;
        option.quality = progressive != 0 ? 95 : 20;
        const std::string file = Path("picture" + std::to_string(progressive) + ".jpg");
        ASSERT_EQ(qv2SaveImageWithOption(&image_, file.c_str(), 3, &option), 0);
        const std::string bytes = Files::ReadFile(file);
        // Start of frame: baseline FF C0, progressive FF C2.
        EXPECT_EQ(Contains(bytes, "\xFF\xC2"), progressive != 0);
        // In JPEG's coded scan data an FF byte is followed by 00 or a restart marker, so picture
        // data cannot pass for either of these frame markers.
        EXPECT_EQ(Contains(bytes, "\xFF\xC0"), progressive == 0);
        sizes[progressive] = bytes;
    }
    EXPECT_LT(sizes[0].size(), sizes[1].size()) << "quality 20 against 95";
}

TEST_F(ImageSave, JpegTwoThousandTakesTheCallersQuality)
{
    // The quality is the encoder's compression ratio: 1 keeps everything.
    size_t sizes[2] = {};
    const uint32_t qualities[2] = {1, 40};
    for (int i = 0; i < 2; ++i) {
        _qv2JPG2Option option{};
        option.quality = qualities[i];
        const std::string file = Path("picture" + std::to_string(qualities[i]) + ".jp2");
        ASSERT_EQ(qv2SaveImageWithOption(&image_, file.c_str(), 4, &option), 0);
        sizes[i] = Files::ReadFile(file).size();
    }
    // If the option were ignored, both files would come out alike. A factor of two is a wide
    // margin for ratios of 1 and 40 on 9216 bytes of pixels.
    EXPECT_GT(sizes[0], 2 * sizes[1]);
}

TEST_F(ImageSave, TiffCompressionAndPngInterlace)
{
    const std::string tiffinfo = Files::FindProgram("tiffinfo");
    // Without tiffinfo on the host only the TIFF half is left out; the PNG half below needs no
    // outside program.
    if (!tiffinfo.empty()) {
        const struct {
            uint32_t method;
            const char* scheme;
        } rows[] = {{1, "None"}, {2, "PackBits"}, {7, "LZW"}};
        for (const auto& row : rows) {
            SCOPED_TRACE(row.scheme);
            _qv2TIFFOption option{};
            option.compression = row.method;
            const std::string file = Path(std::string(row.scheme) + ".tif");
            ASSERT_EQ(qv2SaveImageWithOption(&image_, file.c_str(), 5, &option), 0);
            const Files::RunResult info = Files::Run(tiffinfo, {file}, dir_.Root());
            EXPECT_TRUE(Contains(info.output, std::string("Compression Scheme: ") + row.scheme))
                << info.output;
        }
    }
    // Offset 28 is 8 bytes of signature, 4 of chunk length, 4 of chunk type, then 12 of IHDR
    // fields: width, height, depth, colour type, compression and filter. at() throws on a shorter
    // file instead of reading past its end.
    for (const BOOL interlaced : {0, 1}) {
        _qv2PNGOption option{};
        option.interlaced = interlaced;
        option.compressionLevel = 9;
        const std::string file = Path("interlaced" + std::to_string(interlaced) + ".png");
        ASSERT_EQ(qv2SaveImageWithOption(&image_, file.c_str(), 6, &option), 0);
        // IHDR follows the 8-byte signature; its interlace method is byte 28.
        EXPECT_EQ(Files::ReadFile(file).at(28), interlaced != 0 ? 1 : 0);
    }
}

TEST_F(ImageSave, FormatsWithoutACOptionRecordWriteNothing)
{
    // The option is a real record, not null, so the answer 2 is due to the format number alone.
    _qv2PNGOption option{};
    for (const uint32_t format : {2u, 7u, 8u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(format);
        const std::string file = Path("never" + std::to_string(format));
        EXPECT_EQ(qv2SaveImageWithOption(&image_, file.c_str(), format, &option), 2);
        EXPECT_EQ(Files::ReadFile(file), "");
        // ReadFile's empty string would also fit a file created with nothing in it; access tells
        // that apart from no file at all.
        EXPECT_NE(access(file.c_str(), F_OK), 0);
    }
}

}  // namespace
