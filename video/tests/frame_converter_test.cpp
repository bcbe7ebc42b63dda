// The H.264 recorder's conversion into YUV 4:2:0, cut into bands converted
// apart on several threads, against one conversion of the whole frame with
// one scaling context.
#include "video/frame_converter.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

extern "C" {
#include <libswscale/swscale.h>

#include <libavutil/frame.h>
}

#include "core/testing/thread_count.h"
#include "video/tests/video_test_support.h"

namespace Quilvex2 {
namespace {

using namespace video_test;

struct Picture {
    Picture(int width, int height) : frame(av_frame_alloc())
    {
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = width;
        frame->height = height;
        EXPECT_EQ(av_frame_get_buffer(frame, 0), 0);
    }
    ~Picture() { av_frame_free(&frame); }
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;

    // The planes' samples without the padding of their lines.
    std::string Samples() const
    {
        std::string out;
        for (int plane = 0; plane < 3; ++plane) {
            const int shift = plane == 0 ? 0 : 1;
            for (int r = 0; r < frame->height >> shift; ++r) {
                out.append(
                    reinterpret_cast<const char*>(frame->data[plane] + r * frame->linesize[plane]),
                    static_cast<size_t>(frame->width >> shift));
            }
        }
        return out;
    }

    AVFrame* frame;
};

TEST(FrameConverter, BandsGiveTheBytesOfOneConversion)
{
    // Edges that fall on and off the bands' alignment, a frame too low for
    // bands, packed and padded rows, BGR and RGB; sharp edges and noise,
    // where a filter that saw the wrong neighbours would show.
    const struct {
        int width, height, stride;
        AVPixelFormat format;
        unsigned int bands;
        unsigned int expectedBands;
    } cases[] = {
        {1920, 1080, 1920 * 3, AV_PIX_FMT_BGR24, 8, 8},
        {642, 482, 642 * 3 + 10, AV_PIX_FMT_BGR24, 8, 7},
        {640, 130, 640 * 3, AV_PIX_FMT_RGB24, 8, 2},
        {64, 48, 64 * 3, AV_PIX_FMT_BGR24, 8, 1},
        {320, 240, 320 * 3, AV_PIX_FMT_BGR24, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const Source source = CameraLike(c.height, c.width, c.stride, 3);
        SwsContext* whole =
            sws_getContext(c.width, c.height, c.format, c.width, c.height, AV_PIX_FMT_YUV420P,
                           SWS_BICUBIC, nullptr, nullptr, nullptr);
        ASSERT_NE(whole, nullptr);
        Picture expected(c.width, c.height);
        const uint8_t* const rows[1] = {source.bytes.data()};
        const int stride[1] = {c.stride};
        sws_scale(whole, rows, stride, 0, c.height, expected.frame->data, expected.frame->linesize);
        sws_freeContext(whole);

        const int threads = Testing::BaselineThreadCount();
        std::unique_ptr<FrameConverter> converter = FrameConverter::Create(
            c.width, c.height, c.format, c.width, c.height, SWS_BICUBIC, c.bands);
        ASSERT_TRUE(converter);
        EXPECT_EQ(converter->Bands(), c.expectedBands);
        EXPECT_EQ(Testing::ThreadCount(), threads + static_cast<int>(c.expectedBands) - 1);
        Picture banded(c.width, c.height);
        for (int round = 0; round < 3; ++round) {
            std::memset(banded.frame->data[0], 0x55,
                        static_cast<size_t>(banded.frame->linesize[0]));
            converter->Convert(source.bytes.data(), c.stride, banded.frame);
            ASSERT_TRUE(banded.Samples() == expected.Samples()) << "round " << round;
        }
        converter.reset();
        EXPECT_TRUE(Testing::WaitForCounts(threads, Testing::DescriptorCount()));
    }
}

}  // namespace
}  // namespace Quilvex2
