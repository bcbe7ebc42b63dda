/*
 * Pins down the observable behaviour of Image with GoogleTest: the sizes derived from a pixel
 * format, who owns the pixel buffer, how requests are refused, deep copies, and the binary layout
 * that other libraries depend on. Most tests build an Image, with its own buffer or around a
 * caller's memory, then change it through SetDimensions, DeepCopy or Convert and check the
 * returned Error together with the state left behind. The default output format and the
 * ImageConverter user count are static state that outlives a single test, so a test that changes
 * them has to put them back.
 */
#include "quilvex2/image.h"

#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "core/image/image_converter.h"
#include "core/image/image_impl.h"
#include "core/testing/vtable_slot.h"
#include "quilvex2/image_statistics.h"

namespace Quilvex2 {
namespace {

TEST(Image, BitsPerPixelOfEveryFormat)
{
    struct Row {
        PixelFormat format;
        unsigned int bits;
    };
    // Packed formats give 12 bits, which is why sizes are counted in bits and not in bytes per
    // pixel. The last two rows fix the answer for values that are no real format, the
    // NumPixelFormats marker and an undeclared number: both give 0 rather than an error.
    const Row rows[] = {
        {PixelFormat::Mono8, 8},
        {PixelFormat::YUV411, 12},
        {PixelFormat::YUV422, 16},
        {PixelFormat::YUV444, 24},
        {PixelFormat::RGB8, 24},
        {PixelFormat::Mono16, 16},
        {PixelFormat::RGB16, 48},
        {PixelFormat::SignedMono16, 16},
        {PixelFormat::SignedRGB16, 48},
        {PixelFormat::Raw8, 8},
        {PixelFormat::Raw16, 16},
        {PixelFormat::Mono12, 12},
        {PixelFormat::Raw12, 12},
        {PixelFormat::BGR, 24},
        {PixelFormat::BGRU, 32},
        {PixelFormat::RGBU, 32},
        {PixelFormat::BGR16, 48},
        {PixelFormat::BGRU16, 64},
        {PixelFormat::JPEG, 16},
        {PixelFormat::NumPixelFormats, 0},
        {static_cast<PixelFormat>(0x12345), 0},
    };
    for (const Row& row : rows) {
        // Every row fails on the same source line, so the trace adds the format's numeric value to
        // tell the rows apart.
        SCOPED_TRACE(static_cast<uint32_t>(row.format));
        EXPECT_EQ(Image::DetermineBitsPerPixel(row.format), row.bits);
    }
}

TEST(Image, OwnBufferHasTheTightestStride)
{
    struct Row {
        unsigned int rows, cols;
        PixelFormat format;
        unsigned int stride, dataSize;
    };
    // Rounding up happens once per row, not once for the whole image: 5 rows of 7 YUV411 pixels
    // hold 420 bits, which would fit in 53 bytes, but 5 strides of 11 bytes make 55. With zero
    // rows the stride still follows from the columns while the size is 0.
    const Row table[] = {
        {480, 641, PixelFormat::Mono12, 962, 461760},  // 961.5 bytes rounded up
        {3, 641, PixelFormat::Raw12, 962, 2886},
        {2, 3, PixelFormat::BGRU, 12, 24},
        {5, 7, PixelFormat::YUV411, 11, 55},  // 10.5 rounded up
        {1, 1, PixelFormat::BGRU16, 8, 8},
        {0, 10, PixelFormat::Mono8, 10, 0},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.cols);
        Image image(row.rows, row.cols, row.format, BayerTileFormat::None);
        EXPECT_EQ(image.GetStride(), row.stride);
        EXPECT_EQ(image.GetDataSize(), row.dataSize);
        // Allocating a buffer does not count as receiving data, so this size stays 0 even where
        // the data size is not.
        EXPECT_EQ(image.GetReceivedDataSize(), 0u);
        EXPECT_EQ(image.GetBitsPerPixel(), Image::DetermineBitsPerPixel(row.format));
        EXPECT_EQ(image.GetBlockId(), 0u);
        EXPECT_EQ(image.GetColorProcessing(), ColorProcessingAlgorithm::DefaultProcessing);
    }
}

TEST(Image, DescriptionTooLargeFor32BitSizesGetsNoBuffer)
{
    // 70000 x 70000 Mono8 needs 4.9e9 bytes: a 32-bit product would wrap to a
    // small buffer.
    Image image(70000, 70000, PixelFormat::Mono8, BayerTileFormat::None);
    // A constructor has no Error to return, so the failure shows as a null buffer of size 0, and
    // element access has to give null as well instead of an offset from null.
    EXPECT_EQ(image.GetData(), nullptr);
    EXPECT_EQ(image.GetDataSize(), 0u);
    EXPECT_EQ(image[0], nullptr);
    EXPECT_EQ(image(0, 0), nullptr);
    EXPECT_FALSE(HasReadableData(image));
}

TEST(Image, CallerBufferConstructorsWrapWithoutCopying)
{
    std::vector<unsigned char> buffer(100, 7);
    // The values differ on purpose so that a mix-up shows: 4 rows of 20 bytes need 80, the buffer
    // holds 100 and 60 were received. The data size reports the whole buffer, not the 80 bytes
    // described.
    Image image(4, 5, 20, buffer.data(), 100, 60, PixelFormat::Mono16, BayerTileFormat::RGGB);
    EXPECT_EQ(image.GetData(), buffer.data());
    EXPECT_EQ(image.GetDataSize(), 100u);
    EXPECT_EQ(image.GetReceivedDataSize(), 60u);
    EXPECT_EQ(image.GetBayerTileFormat(), BayerTileFormat::RGGB);

    // This form takes no description, so rows and stride stay 0, and the one size given is also
    // reported as the received size.
    Image raw(buffer.data(), 50);
    EXPECT_EQ(raw.GetData(), buffer.data());
    EXPECT_EQ(raw.GetReceivedDataSize(), 50u);
    EXPECT_EQ(raw.GetRows(), 0u);
    EXPECT_EQ(raw.GetStride(), 0u);
}

TEST(Image, ElementAccessStaysInsideTheImage)
{
    Image image(4, 8, PixelFormat::Mono12, BayerTileFormat::None);  // stride 12
    unsigned char* data = image.GetData();
    // The single index counts bytes of the buffer, not pixels: 4 rows of 12 bytes allow 0 to 47,
    // although the image has only 32 pixels.
    EXPECT_EQ(image[image.GetDataSize() - 1], data + image.GetDataSize() - 1);
    EXPECT_EQ(image[image.GetDataSize()], nullptr);
    EXPECT_EQ(image(1, 3), data + 12 + 4);  // 3 x 12 / 8 = 4.5, rounded down
    // Column 8 would land at byte 12, the start of row 1 and still inside the buffer, so a check
    // of the final offset alone would let it through. Row and column each need their own limit.
    EXPECT_EQ(image(0, 8), nullptr);
    EXPECT_EQ(image(4, 0), nullptr);

    Image empty;
    EXPECT_EQ(empty[0], nullptr);
    EXPECT_EQ(empty(0, 0), nullptr);
}

TEST(Image, GetDimensionsSkipsNullPointers)
{
    Image image(3, 4, PixelFormat::RGB8, BayerTileFormat::GBRG);
    // A null pointer means the caller does not want that value. This call has nothing to compare;
    // it passes by not writing through null.
    image.GetDimensions(nullptr, nullptr, nullptr, nullptr, nullptr);
    // The starting values all differ from the expected ones, so an output that is never written
    // makes the test fail.
    unsigned int rows = 0, cols = 0, stride = 0;
    PixelFormat format = PixelFormat::Mono8;
    BayerTileFormat tile = BayerTileFormat::None;
    image.GetDimensions(&rows, &cols, &stride, &format, &tile);
    EXPECT_EQ(rows, 3u);
    EXPECT_EQ(cols, 4u);
    EXPECT_EQ(stride, 12u);
    EXPECT_EQ(format, PixelFormat::RGB8);
    EXPECT_EQ(tile, BayerTileFormat::GBRG);
}

TEST(ImageSetDimensions, RefusesAStrideShorterThanTheRow)
{
    Image image(2, 2, PixelFormat::Mono8, BayerTileFormat::None);
    const Error error = image.SetDimensions(2, 641, 961, PixelFormat::Mono12,
                                            BayerTileFormat::None);  // needs 962
    EXPECT_EQ(error.GetType(), ErrorType::InvalidParameter);
    EXPECT_STREQ(error.GetDescription(),
                 "The specified stride is less than the number of bytes required for a row of "
                 "data.");
    // A refused request must leave the old description whole. If the columns or format had already
    // been replaced, they would no longer match the existing 2 x 2 buffer.
    EXPECT_EQ(image.GetCols(), 2u);
    EXPECT_EQ(image.GetPixelFormat(), PixelFormat::Mono8);
}

TEST(ImageSetDimensions, CallerBufferThatIsTooSmallIsRefused)
{
    std::vector<unsigned char> buffer(16);
    Image image(4, 4, 4, buffer.data(), 16, PixelFormat::Mono8, BayerTileFormat::None);
    // 5 rows of 4 bytes need 20, but the caller supplied 16. The image does not own this memory,
    // so it reports an error instead of swapping in a larger buffer, and it keeps pointing at the
    // caller's.
    const Error error = image.SetDimensions(5, 4, 4, PixelFormat::Mono8, BayerTileFormat::None);
    EXPECT_EQ(error.GetType(), ErrorType::BufferTooSmall);
    EXPECT_STREQ(error.GetDescription(),
                 "The buffer associated with this image is too small for the requested "
                 "dimensions.");
    EXPECT_EQ(image.GetRows(), 4u);
    EXPECT_EQ(image.GetData(), buffer.data());
}

TEST(ImageSetDimensions, GrowsItsOwnBufferAndKeepsALargerOne)
{
    Image image;
    // 5 BGR pixels take 15 bytes, so a stride of 16 leaves one byte of padding per row, and 3 rows
    // make 48 bytes.
    ASSERT_EQ(image.SetDimensions(3, 5, 16, PixelFormat::BGR, BayerTileFormat::None),
              ErrorType::Ok);
    EXPECT_EQ(image.GetDataSize(), 48u);
    ASSERT_NE(image.GetData(), nullptr);

    const unsigned char* before = image.GetData();
    ASSERT_EQ(image.SetDimensions(1, 2, 6, PixelFormat::RGB8, BayerTileFormat::None),
              ErrorType::Ok);
    // The new description needs only 6 bytes, so the 48-byte buffer is kept and the pointer does
    // not change. GetDataSize therefore tells the buffer's capacity, which can be larger than rows
    // times stride.
    EXPECT_EQ(image.GetData(), before);
    EXPECT_EQ(image.GetDataSize(), 48u);
    EXPECT_EQ(image.GetStride(), 6u);
    EXPECT_EQ(image.GetBitsPerPixel(), 24u);
}

TEST(ImageSetDimensions, RefusesSizesBeyond32Bits)
{
    Image image;
    // 65536 x 65536 would wrap to 0 in 32 bits.
    const Error error =
        image.SetDimensions(65536, 65536, 65536, PixelFormat::Mono8, BayerTileFormat::None);
    EXPECT_EQ(error.GetType(), ErrorType::InvalidParameter);
    EXPECT_EQ(image.GetRows(), 0u);
    EXPECT_EQ(image.GetData(), nullptr);
    // cols x bits wraps in 32 bits too.
    EXPECT_EQ(image.SetDimensions(1, 0x20000000u, 16, PixelFormat::BGRU16, BayerTileFormat::None)
                  .GetType(),
              ErrorType::InvalidParameter);
}

TEST(ImageDeepCopy, CopiesDescriptionAndPixels)
{
    Image source(4, 4, PixelFormat::Mono8, BayerTileFormat::GRBG);
    // The 16 bytes run from 0 to 45 in steps of 3, all different, so a shifted or partial copy
    // cannot compare equal.
    for (unsigned int i = 0; i < 16; ++i) {
        source.GetData()[i] = static_cast<unsigned char>(i * 3);
    }
    source.SetColorProcessing(ColorProcessingAlgorithm::EdgeDirectedReplication);

    Image copy;
    ASSERT_EQ(copy.DeepCopy(&source), ErrorType::Ok);
    EXPECT_EQ(copy.GetDataSize(), 16u);
    // Equal content alone would also hold if both images shared one buffer, so the pointers have
    // to differ too.
    EXPECT_NE(copy.GetData(), source.GetData());
    EXPECT_EQ(std::memcmp(copy.GetData(), source.GetData(), 16), 0);
    EXPECT_EQ(copy.GetBayerTileFormat(), BayerTileFormat::GRBG);
    EXPECT_EQ(copy.GetColorProcessing(), ColorProcessingAlgorithm::EdgeDirectedReplication);

    std::vector<unsigned char> small(10);
    // The source needs 16 bytes and this wrapped memory has 10. As with SetDimensions, a caller's
    // buffer is never replaced by a larger one.
    Image wrapped(small.data(), 10);
    const Error error = wrapped.DeepCopy(&source);
    EXPECT_EQ(error.GetType(), ErrorType::BufferTooSmall);
    EXPECT_STREQ(error.GetDescription(),
                 "The current buffer was too small to hold the desired image data.");

    EXPECT_EQ(copy.DeepCopy(nullptr).GetType(), ErrorType::InvalidParameter);
}

TEST(ImageDeepCopy, RefusesASourceWhoseBufferDoesNotCoverIt)
{
    std::vector<unsigned char> buffer(30);
    // 4 rows of 10 bytes need at least 40 bytes.
    Image shortSource(4, 10, 10, buffer.data(), 30, PixelFormat::Mono8, BayerTileFormat::None);
    Image copy;
    const Error error = copy.DeepCopy(&shortSource);
    EXPECT_EQ(error.GetType(), ErrorType::InvalidParameter);
    EXPECT_STREQ(error.GetDescription(), "The image object passed in was NULL or invalid.");
    EXPECT_EQ(copy.GetRows(), 0u);

    // A released buffer keeps the description but has no data.
    Image released(4, 10, PixelFormat::Mono8, BayerTileFormat::None);
    released.ReleaseBuffer();
    EXPECT_EQ(copy.DeepCopy(&released).GetType(), ErrorType::InvalidParameter);

    // A buffer that covers the pixels but not the last row's padding is fine.
    std::vector<unsigned char> tight(3 * 12 + 10, 5);
    Image padded(4, 10, 12, tight.data(), static_cast<unsigned int>(tight.size()),
                 PixelFormat::Mono8, BayerTileFormat::None);
    ASSERT_EQ(copy.DeepCopy(&padded), ErrorType::Ok);
    // The copy gets a full 4 x 12 = 48 bytes of its own. The comparison stops after 46 because the
    // source has nothing to match the last two.
    EXPECT_EQ(copy.GetDataSize(), 48u);
    EXPECT_EQ(std::memcmp(copy.GetData(), tight.data(), tight.size()), 0);
}

TEST(ImageDefaults, RefusedValuesLeaveTheDefaults)
{
    // These first checks hold only if no earlier test in the same process has left a changed
    // default behind.
    EXPECT_EQ(Image::GetDefaultColorProcessing(), ColorProcessingAlgorithm::TileReplication);
    EXPECT_EQ(Image::GetDefaultOutputFormat(), PixelFormat::BGR);

    Error error = Image::SetDefaultColorProcessing(ColorProcessingAlgorithm::DefaultProcessing);
    EXPECT_EQ(error.GetType(), ErrorType::InvalidParameter);
    EXPECT_STREQ(error.GetDescription(),
                 "Unable to set the default processing method to default. Please select a "
                 "specific method.");
    EXPECT_EQ(Image::GetDefaultColorProcessing(), ColorProcessingAlgorithm::TileReplication);

    error = Image::SetDefaultOutputFormat(PixelFormat::NumPixelFormats);
    EXPECT_EQ(error.GetType(), ErrorType::InvalidParameter);
    EXPECT_STREQ(error.GetDescription(),
                 "Unable to set the default output format to the number of pixel formats. "
                 "Please select a specific format.");
    EXPECT_EQ(Image::GetDefaultOutputFormat(), PixelFormat::BGR);

    // An accepted value is tried last and then set back to BGR, because the default is shared by
    // the whole process.
    ASSERT_EQ(Image::SetDefaultOutputFormat(PixelFormat::RGBU), ErrorType::Ok);
    EXPECT_EQ(Image::GetDefaultOutputFormat(), PixelFormat::RGBU);
    ASSERT_EQ(Image::SetDefaultOutputFormat(PixelFormat::BGR), ErrorType::Ok);
}

TEST(ImageConvert, IdenticalFormatIsADeepCopy)
{
    Image source(2, 3, PixelFormat::YUV422, BayerTileFormat::None);
    std::memset(source.GetData(), 0x5A, source.GetDataSize());
    Image destination;
    ASSERT_EQ(source.Convert(PixelFormat::YUV422, &destination), ErrorType::Ok);
    EXPECT_EQ(destination.GetStride(), 6u);
    EXPECT_EQ(std::memcmp(destination.GetData(), source.GetData(), 12), 0);

    Image released(2, 3, PixelFormat::Mono8, BayerTileFormat::None);
    // Equal formats need no pixel conversion, but the source must still have data: after the
    // release the request is refused like any other copy without a source buffer.
    released.ReleaseBuffer();
    EXPECT_EQ(released.Convert(PixelFormat::Mono8, &destination).GetType(),
              ErrorType::InvalidParameter);
    EXPECT_EQ(source.Convert(PixelFormat::YUV422, nullptr).GetType(), ErrorType::InvalidParameter);
}

TEST(ImageConverterInstance, LastImageDeletesTheConverter)
{
    {
        Image a;
        // A copy-constructed image counts as a user of its own. If it did not, destroying both
        // images would lower the count once too often.
        Image b(a);
        EXPECT_EQ(Singleton<ImageConverter>::UserCount(), 2);
    }
    // The count is shared by the process, so reaching 0 also requires that no Image from elsewhere
    // is still alive.
    EXPECT_EQ(Singleton<ImageConverter>::UserCount(), 0);
    Image c;
    EXPECT_EQ(Singleton<ImageConverter>::UserCount(), 1);
    ImageConverter* converter = Singleton<ImageConverter>::GetInstance();
    EXPECT_TRUE(converter->GetInitialized());
    // Balances the GetInstance call above, so that this test's own use does not keep the converter
    // alive once c is destroyed.
    Singleton<ImageConverter>::ReleaseInstance();
}

// The other libraries are built against the class layout too: the table
// pointer, then the one pointer to the record.
TEST(Image, LayoutIsTheTablePointerThenTheRecordPointer)
{
    // Checked at compile time: a data member added directly to either class stops the build. New
    // state belongs in the record behind the pointer, where it does not change the object's size.
    static_assert(sizeof(Image) == 2 * sizeof(void*));
    static_assert(sizeof(ImageStatistics) == 2 * sizeof(void*));
    const Image image;
    const void* words[2];
    // Copying the raw bytes reads the pointers by position, without going through a member name.
    // Only the second word has a known value to compare with.
    std::memcpy(words, static_cast<const void*>(&image), sizeof(words));
    EXPECT_EQ(words[1], ImageAccess::Impl(image));
}

// The capture stream, the video library and the C interface call Image
// through its table: the slot of each operation is fixed.
TEST(Image, VirtualSlotOrderIsFixed)
{
    using test_support::VirtualSlot;
    using I = Image;
    // The numbering starts at 2, which fits a virtual destructor declared first, as it takes two
    // table entries in the Itanium C++ ABI. The casts here and below choose one overload, since
    // the bare name would be ambiguous.
    EXPECT_EQ(VirtualSlot(static_cast<I& (I::*)(const I&)>(&I::operator=)), 2);
    EXPECT_EQ(VirtualSlot(&I::operator[]), 3);
    EXPECT_EQ(VirtualSlot(&I::operator()), 4);
    EXPECT_EQ(VirtualSlot(&I::DeepCopy), 5);
    EXPECT_EQ(VirtualSlot(&I::SetDimensions), 6);
    EXPECT_EQ(VirtualSlot(&I::SetData), 7);
    EXPECT_EQ(VirtualSlot(&I::SetBlockId), 8);
    EXPECT_EQ(VirtualSlot(&I::GetBlockId), 9);
    EXPECT_EQ(VirtualSlot(&I::GetPixelFormat), 10);
    EXPECT_EQ(VirtualSlot(&I::GetColorProcessing), 11);
    EXPECT_EQ(VirtualSlot(&I::SetColorProcessing), 12);
    EXPECT_EQ(VirtualSlot(&I::GetCols), 13);
    EXPECT_EQ(VirtualSlot(&I::GetRows), 14);
    EXPECT_EQ(VirtualSlot(&I::GetStride), 15);
    EXPECT_EQ(VirtualSlot(&I::GetBitsPerPixel), 16);
    EXPECT_EQ(VirtualSlot(&I::GetBayerTileFormat), 17);
    EXPECT_EQ(VirtualSlot(&I::GetDataSize), 18);
    EXPECT_EQ(VirtualSlot(&I::GetReceivedDataSize), 19);
    EXPECT_EQ(VirtualSlot(&I::GetDimensions), 20);
    EXPECT_EQ(VirtualSlot(static_cast<unsigned char* (I::*)()>(&I::GetData)), 21);
    EXPECT_EQ(VirtualSlot(static_cast<const unsigned char* (I::*)() const>(&I::GetData)), 22);
    EXPECT_EQ(VirtualSlot(&I::GetMetadata), 23);
    EXPECT_EQ(VirtualSlot(&I::CalculateStatistics), 24);
    EXPECT_EQ(VirtualSlot(&I::GetTimeStamp), 25);
    EXPECT_EQ(VirtualSlot(static_cast<Error (I::*)(const char*, ImageFileFormat)>(&I::Save)), 26);
    EXPECT_EQ(VirtualSlot(static_cast<Error (I::*)(const char*, PNGOption*)>(&I::Save)), 27);
    EXPECT_EQ(VirtualSlot(static_cast<Error (I::*)(const char*, PPMOption*)>(&I::Save)), 28);
    EXPECT_EQ(VirtualSlot(static_cast<Error (I::*)(const char*, PGMOption*)>(&I::Save)), 29);
    EXPECT_EQ(VirtualSlot(static_cast<Error (I::*)(const char*, TIFFOption*)>(&I::Save)), 30);
    EXPECT_EQ(VirtualSlot(static_cast<Error (I::*)(const char*, JPEGOption*)>(&I::Save)), 31);
    EXPECT_EQ(VirtualSlot(static_cast<Error (I::*)(const char*, JPG2Option*)>(&I::Save)), 32);
    EXPECT_EQ(VirtualSlot(static_cast<Error (I::*)(const char*, BMPOption*)>(&I::Save)), 33);
    EXPECT_EQ(VirtualSlot(static_cast<Error (I::*)(PixelFormat, Image*) const>(&I::Convert)), 34);
    EXPECT_EQ(VirtualSlot(static_cast<Error (I::*)(Image*) const>(&I::Convert)), 35);
    // Inserting, removing or reordering a virtual function before this one shifts the slots after
    // it, and a library built against the old order would then call the wrong function without any
    // link error.
    EXPECT_EQ(VirtualSlot(&I::ReleaseBuffer), 36);
}

}  // namespace
}  // namespace Quilvex2
