// The image-level JPEG decoder: what a destination image's format asks of
// the frame decoder, and the colour-code tables.
#include "core/image/mrx_jpeg_decoder.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "core/image/primitives/tests/jpeg_test_frames.h"
#include "quilvex2/image.h"

namespace Quilvex2 {
namespace {

// The frame decoding itself is the frame decoder's (its own tests) and the
// converter's (the JPEG conversions); here, the calls refused before it runs.
TEST(MRXJPEGDecoder, RefusesMissingImagesAndFormatsWithoutALayout)
{
    // The frame and the source image agree on 8 columns by 6 rows, so the refusals below come from
    // the destination or from a null argument, not from a size mismatch.
    std::vector<uint8_t> frame = TestFrames::Compress(8, 6, 3);
    Image source(6, 8, 16, frame.data(), static_cast<unsigned int>(frame.size()),
                 PixelFormat::JPEG);
    MRXJPEGDecoder decoder;
    EXPECT_EQ(decoder.Threads(), 1);
    EXPECT_EQ(decoder.Init(1), MRXJPEGDecoder::kStatusOk);
    for (PixelFormat format : {PixelFormat::Raw8, PixelFormat::BGR16, PixelFormat::Mono16}) {
        SCOPED_TRACE(static_cast<uint32_t>(format));
        // Eight bytes for each of the 6 x 8 pixels, matching the stride of 64, filled with a
        // pattern so that a write that alters any byte shows up in the comparison below.
        std::vector<uint8_t> pixels(6 * 8 * 8, 0x5A);
        Image destination(6, 8, 8 * 8, pixels.data(), static_cast<unsigned int>(pixels.size()),
                          format);
        EXPECT_EQ(decoder.ReadImageJPEG(&source, &destination), MRXJPEGDecoder::kStatusFailed);
        EXPECT_EQ(pixels, std::vector<uint8_t>(6 * 8 * 8, 0x5A));
        EXPECT_EQ(decoder.ReadImageJPEG(nullptr, &destination), MRXJPEGDecoder::kStatusFailed);
    }
    EXPECT_EQ(decoder.ReadImageJPEG(&source, nullptr), MRXJPEGDecoder::kStatusFailed);
}

TEST(MRXJPEGDecoder, ColourCodeTablesAreInversesWithBoundedLookups)
{
    // Indexed by colour space, giving the colour code. Spaces without a code of their own share 0,
    // so only the direction from code to space and back can be lossless.
    const int32_t codeOfSpace[14] = {0, 1, 0, 2, 3, 8, 7, 0, 0, 0, 4, 5, 0, 6};
    const int32_t spaceOfCode[9] = {0, 1, 3, 4, 10, 11, 13, 6, 5};
    for (int32_t space = 0; space < 14; ++space) {
        EXPECT_EQ(int32_t(MRXJPEGDecoder::GetColor(static_cast<JpegImageColorSpace>(space))),
                  codeOfSpace[space]);
    }
    for (int32_t code = 0; code < 9; ++code) {
        EXPECT_EQ(int32_t(MRXJPEGDecoder::GetColor(static_cast<JpegColorCode>(code))),
                  spaceOfCode[code]);
        // For example, code 5 gives space 11, which gives code 5 again. The argument's enum type
        // picks the overload, so the nested calls use both tables.
        if (code > 0) {
            EXPECT_EQ(int32_t(MRXJPEGDecoder::GetColor(
                          MRXJPEGDecoder::GetColor(static_cast<JpegColorCode>(code)))),
                      code);
        }
    }
    // The first index past each table, 14 and 9, and a negative one must give 0 instead of reading
    // outside the table.
    EXPECT_EQ(int32_t(MRXJPEGDecoder::GetColor(static_cast<JpegImageColorSpace>(14))), 0);
    EXPECT_EQ(int32_t(MRXJPEGDecoder::GetColor(static_cast<JpegColorCode>(9))), 0);
    EXPECT_EQ(int32_t(MRXJPEGDecoder::GetColor(static_cast<JpegImageColorSpace>(-1))), 0);
}

}  // namespace
}  // namespace Quilvex2
