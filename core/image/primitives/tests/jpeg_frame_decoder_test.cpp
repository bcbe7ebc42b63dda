/*
 * Checks DecodeJpegFrame by the pixels it writes, the frames and destinations it refuses, and its
 * results when several threads call it at once. The input frames are compressed on the spot; in
 * the agreement tests the same bytes also go through the external djpeg program, whose samples are
 * the reference. A shared helper walks a padded buffer row by row, so that both wrong pixels and
 * stray writes into the padding show. The refusal test runs a table of single defects, and the
 * threading test compares against one decode made beforehand on the main thread.
 */
#include "core/image/primitives/jpeg_frame_decoder.h"

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/image/primitives/tests/jpeg_test_frames.h"

namespace Quilvex2 {
namespace {

constexpr uint32_t kWidth = 67;  // odd sizes exercise the edges of chroma upsampling
constexpr uint32_t kHeight = 45;

// For BGR the order {2, 1, 0} makes byte 0 take the reference's third sample, blue. A fourth byte
// has no entry in `order`; it is compared with 255 instead.
struct OutputCase {
    const char* name;
    JpegImageColorSpace space;
    uint32_t bytesPerPixel;
    int order[3];  // destination byte k takes reference sample order[k]
};

const OutputCase kOutputs[] = {
    {"BGR", JpegImageColorSpace::Bgr, 3, {2, 1, 0}},
    {"RGB", JpegImageColorSpace::Rgb, 3, {0, 1, 2}},
    {"BGRU", JpegImageColorSpace::Bgra, 4, {2, 1, 0}},
    {"RGBU", JpegImageColorSpace::Rgba, 4, {0, 1, 2}},
    {"Mono8", JpegImageColorSpace::Gray, 1, {0, 0, 0}},
};

// Decodes into a buffer whose rows carry `pad` bytes of padding, and checks
// the pixels against the reference and the padding against its marker.
void ExpectDecodedLikeReference(const std::vector<uint8_t>& frame, const OutputCase& output,
                                const std::vector<uint8_t>& reference, int referenceComponents)
{
    // The reference is empty when djpeg cannot be run, so this stops before the loops index into
    // it. A failed ASSERT leaves only this helper, and the caller's loop goes on to the next
    // layout.
    ASSERT_EQ(reference.size(), size_t(kWidth) * kHeight * referenceComponents)
        << "djpeg gave no usable output";
    // With this padding a BGR row takes 201 + 9 = 210 bytes, so a decoder that assumed tightly
    // packed rows would misplace everything from row 1 on.
    const uint32_t pad = 9;
    const uint32_t stride = kWidth * output.bytesPerPixel + pad;
    std::vector<uint8_t> buffer(size_t(stride) * kHeight, 0xA5);
    ASSERT_EQ(
        DecodeJpegFrame(frame.data(), frame.size(),
                        {buffer.data(), buffer.size(), kHeight, kWidth, stride, output.space}),
        0);
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
            const uint8_t* pixel = buffer.data() + size_t(y) * stride + x * output.bytesPerPixel;
            const uint8_t* want = reference.data() + (size_t(y) * kWidth + x) * referenceComponents;
            for (uint32_t k = 0; k < std::min(output.bytesPerPixel, 3u); ++k) {
                // A one-component reference holds a single sample per pixel, which every colour
                // byte must repeat; using `order` here would read the neighbouring pixels.
                const int sample = referenceComponents == 1 ? 0 : output.order[k];
                ASSERT_EQ(pixel[k], want[sample]) << output.name << " at " << x << "," << y;
            }
            if (output.bytesPerPixel == 4) {
                ASSERT_EQ(pixel[3], 255);
            }
        }
        for (uint32_t i = kWidth * output.bytesPerPixel; i < stride; ++i) {
            ASSERT_EQ(buffer[size_t(y) * stride + i], 0xA5) << "padding of row " << y;
        }
    }
}

TEST(JpegFrameDecoder, ColourFrameAgreesWithDjpegInEveryLayout)
{
    const std::vector<uint8_t> frame = TestFrames::Compress(kWidth, kHeight, 3);
    const std::vector<uint8_t> colour = TestFrames::DecodeWithDjpeg(frame, false);
    const std::vector<uint8_t> grey = TestFrames::DecodeWithDjpeg(frame, true);
    for (const OutputCase& output : kOutputs) {
        SCOPED_TRACE(output.name);
        if (output.bytesPerPixel == 1) {
            ExpectDecodedLikeReference(frame, output, grey, 1);
        } else {
            ExpectDecodedLikeReference(frame, output, colour, 3);
        }
    }
}

TEST(JpegFrameDecoder, GreyFrameAgreesWithDjpegAndFillsColourLayouts)
{
    const std::vector<uint8_t> frame = TestFrames::Compress(kWidth, kHeight, 1);
    // A one-component frame leaves djpeg as grey samples without the grayscale option, so this one
    // reference serves all the layouts.
    const std::vector<uint8_t> grey = TestFrames::DecodeWithDjpeg(frame, false);
    for (const OutputCase& output : kOutputs) {
        SCOPED_TRACE(output.name);
        ExpectDecodedLikeReference(frame, output, grey, 1);
    }
}

TEST(JpegFrameDecoder, RefusesFramesAndDestinationsThatDoNotMatch)
{
    const std::vector<uint8_t> frame = TestFrames::Compress(kWidth, kHeight, 3);
    std::vector<uint8_t> twelveBit = frame;
    // The precision byte lies four bytes after the 0xFF, behind the two marker bytes and the
    // two-byte segment length. The rest of the stream stays as compressed.
    for (size_t i = 0; i + 4 < twelveBit.size(); ++i) {
        if (twelveBit[i] == 0xFF && twelveBit[i + 1] == 0xC0) {  // start of frame: precision
            twelveBit[i + 4] = 12;
            break;
        }
    }
    const std::vector<uint8_t> cmyk = TestFrames::Compress(kWidth, kHeight, 4);
    const std::vector<uint8_t> truncated(frame.begin(), frame.begin() + frame.size() / 2);
    const std::vector<uint8_t> notJpeg(frame.size(), 0x42);
    const uint32_t stride = kWidth * 3;
    const size_t size = size_t(stride) * kHeight;

    struct Case {
        const char* name;
        const std::vector<uint8_t>* frame;
        uint32_t rows;
        uint32_t cols;
        uint32_t stride;
        size_t size;
        JpegImageColorSpace space;
        bool untouched;  // refused before any pixel is written
    };
    // Apart from the named defect the arguments agree with each other, so a refusal can be traced
    // to that defect. One column more, for example, also brings 3 more bytes of stride and 45 × 3
    // = 135 more bytes of size.
    const Case cases[] = {
        {"fewer rows than the frame", &frame, kHeight - 1, kWidth, stride, size,
         JpegImageColorSpace::Bgr, true},
        {"more columns than the frame", &frame, kHeight, kWidth + 1, stride + 3, size + kHeight * 3,
         JpegImageColorSpace::Bgr, true},
        {"12-bit samples", &twelveBit, kHeight, kWidth, stride, size, JpegImageColorSpace::Bgr,
         true},
        {"four components", &cmyk, kHeight, kWidth, stride, size, JpegImageColorSpace::Bgr, true},
        {"stride shorter than a row", &frame, kHeight, kWidth, stride - 1, size,
         JpegImageColorSpace::Bgr, true},
        {"four-byte layout at a three-byte stride", &frame, kHeight, kWidth, stride, size,
         JpegImageColorSpace::Bgra, true},
        {"buffer one byte short", &frame, kHeight, kWidth, stride, size - 1,
         JpegImageColorSpace::Bgr, true},
        {"layout the decoder does not write", &frame, kHeight, kWidth, stride, size,
         JpegImageColorSpace::Unknown, true},
        {"not a JPEG stream", &notJpeg, kHeight, kWidth, stride, size, JpegImageColorSpace::Bgr,
         true},
        {"stream cut in half", &truncated, kHeight, kWidth, stride, size, JpegImageColorSpace::Bgr,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The 64 extra bytes lie past the regular image, so comparing the whole buffer also
        // catches a write beyond its end.
        std::vector<uint8_t> buffer(size + 64, 0x5A);
        EXPECT_EQ(DecodeJpegFrame(c.frame->data(), c.frame->size(),
                                  {buffer.data(), c.size, c.rows, c.cols, c.stride, c.space}),
                  kJpegStatusFailed);
        if (c.untouched) {
            EXPECT_EQ(buffer, std::vector<uint8_t>(size + 64, 0x5A));
        }
    }
    std::vector<uint8_t> buffer(size);
    // A null frame comes with a nonzero length, and below a null destination with its full size,
    // so the pointer itself has to be what is refused.
    EXPECT_EQ(
        DecodeJpegFrame(nullptr, 10,
                        {buffer.data(), size, kHeight, kWidth, stride, JpegImageColorSpace::Bgr}),
        kJpegStatusFailed);
    EXPECT_EQ(DecodeJpegFrame(frame.data(), frame.size(),
                              {nullptr, size, kHeight, kWidth, stride, JpegImageColorSpace::Bgr}),
              kJpegStatusFailed);
}

TEST(JpegFrameDecoder, SeveralThreadsDecodeAtOnce)
{
    const std::vector<uint8_t> frame = TestFrames::Compress(kWidth, kHeight, 3);
    const uint32_t stride = kWidth * 3;
    std::vector<uint8_t> expected(size_t(stride) * kHeight);
    ASSERT_EQ(DecodeJpegFrame(frame.data(), frame.size(),
                              {expected.data(), expected.size(), kHeight, kWidth, stride,
                               JpegImageColorSpace::Bgr}),
              0);
    // One counter per thread, allocated before any thread starts: the threads write to different
    // elements and need no lock.
    std::vector<int> mismatches(6, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < mismatches.size(); ++t) {
        // `t` is captured by value because the loop changes it while the threads run; what is
        // captured by reference outlives them, since they are joined below.
        threads.emplace_back([&, t] {
            std::vector<uint8_t> out(expected.size());
            for (int i = 0; i < 20; ++i) {
                // Clearing the buffer keeps the correct pixels of the previous round from hiding a
                // decode that wrote nothing.
                std::memset(out.data(), 0, out.size());
                const int status = DecodeJpegFrame(
                    frame.data(), frame.size(),
                    {out.data(), out.size(), kHeight, kWidth, stride, JpegImageColorSpace::Bgr});
                mismatches[t] += (status != 0 || out != expected) ? 1 : 0;
            }
        });
    }
    // The counters may be read only after every thread has been joined.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches, std::vector<int>(mismatches.size(), 0));
}

}  // namespace
}  // namespace Quilvex2
