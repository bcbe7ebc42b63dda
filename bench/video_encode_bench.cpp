// MJPEG and H.264 recording of 1920 x 1080 BGR frames, each beside the
// library underneath doing the same encoding directly, in the same run:
// libjpeg compressing into memory with the frame encoder's settings, and
// FFmpeg's libraries scaling and encoding with the H.264 recorder's settings.
// The recorder's figures include its file writing; the direct ones write
// nothing. The H.264 encoder takes every core: on a shared machine compare
// the pairs over --benchmark_repetitions with
// --benchmark_enable_random_interleaving=true.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <jpeglib.h>

extern "C" {
#include <libswscale/swscale.h>

#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "quilvex2/image.h"
#include "quilvex2/video.h"

namespace {

using namespace Quilvex2;

constexpr unsigned int kRows = 1080;
constexpr unsigned int kCols = 1920;
constexpr unsigned int kStride = kCols * 3;
constexpr unsigned int kFrames = 8;  // distinct frames, cycled
constexpr unsigned int kFramesPerRecording = 30;
constexpr int kQuality = 75;
constexpr int kFrameRate = 30;
constexpr int kBitRate = 8000000;
constexpr int kKeyFrameInterval = 5;

std::string Directory()
{
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr ? dir : "/tmp";
}

// Frames like a camera's: shading, edges and mild noise, moving.
const std::vector<std::vector<unsigned char>>& Frames()
{
    static const std::vector<std::vector<unsigned char>> frames = [] {
        std::vector<std::vector<unsigned char>> out(kFrames);
        uint32_t noise = 1;
        for (unsigned f = 0; f < kFrames; ++f) {
            out[f].resize(size_t{kRows} * kStride);
            for (unsigned r = 0; r < kRows; ++r) {
                for (unsigned b = 0; b < kStride; ++b) {
                    const unsigned c = b / 3 + f * 4;
                    noise = noise * 1103515245u + 12345u;
                    double v = 60.0 + 120.0 * (0.5 + 0.5 * std::sin((c + r * 0.7) / 23.0 + b % 3));
                    if ((c / 40 + r / 30) % 5 == 0) {
                        v = 220.0 - (b % 3) * 40.0;
                    }
                    v += static_cast<int>((noise >> 16) % 7) - 3;
                    out[f][size_t{r} * kStride + b] = static_cast<unsigned char>(v < 0     ? 0
                                                                                 : v > 255 ? 255
                                                                                           : v);
                }
            }
        }
        return out;
    }();
    return frames;
}

std::vector<Image> FrameImages()
{
    std::vector<Image> images;
    for (const auto& bytes : Frames()) {
        images.emplace_back(kRows, kCols, kStride, const_cast<unsigned char*>(bytes.data()),
                            static_cast<unsigned>(bytes.size()), PixelFormat::BGR);
    }
    return images;
}

void ReportFrames(benchmark::State& state)
{
    state.counters["frames/s"] = benchmark::Counter(
        double(state.iterations()) * kFramesPerRecording, benchmark::Counter::kIsRate);
}

template <typename Option>
void Record(benchmark::State& state, Option& option, const std::string& name,
            const std::string& written)
{
    std::vector<Image> images = FrameImages();
    for (auto _ : state) {
        Quilvex2Video video;
        if (video.Open(name.c_str(), &option) != ErrorType::Ok) {
            state.SkipWithError("Open failed");
            break;
        }
        for (unsigned int f = 0; f < kFramesPerRecording; ++f) {
            if (video.Append(&images[f % kFrames]) != ErrorType::Ok) {
                state.SkipWithError("Append failed");
                break;
            }
        }
        if (video.Close() != ErrorType::Ok) {
            state.SkipWithError("Close failed");
            break;
        }
    }
    std::remove(written.c_str());
    ReportFrames(state);
}

void BM_RecordMjpeg(benchmark::State& state)
{
    MJPGOption option;
    option.quality = kQuality;
    option.frameRate = kFrameRate;
    const std::string name = Directory() + "/qv2_mjpeg_bench";
    Record(state, option, name, name + "-0000.avi");
}
BENCHMARK(BM_RecordMjpeg)->UseRealTime()->Unit(benchmark::kMillisecond);

// libjpeg with the frame encoder's settings: baseline, 4:4:4, standard
// tables, no restart interval, into a buffer of memory.
void BM_LibjpegDirect(benchmark::State& state)
{
    const auto& frames = Frames();
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    std::vector<unsigned char> out(size_t{kRows} * kStride * 2);
    for (auto _ : state) {
        for (unsigned int f = 0; f < kFramesPerRecording; ++f) {
            unsigned char* buffer = out.data();
            unsigned long size = out.size();
            jpeg_mem_dest(&info, &buffer, &size);
            info.image_width = kCols;
            info.image_height = kRows;
            info.input_components = 3;
            info.in_color_space = JCS_EXT_BGR;
            jpeg_set_defaults(&info);
            jpeg_set_quality(&info, kQuality, TRUE);
            for (int c = 0; c < info.num_components; ++c) {
                info.comp_info[c].h_samp_factor = 1;
                info.comp_info[c].v_samp_factor = 1;
            }
            jpeg_start_compress(&info, TRUE);
            const unsigned char* data = frames[f % kFrames].data();
            while (info.next_scanline < kRows) {
                JSAMPROW row = const_cast<JSAMPROW>(data + size_t{info.next_scanline} * kStride);
                jpeg_write_scanlines(&info, &row, 1);
            }
            jpeg_finish_compress(&info);
            benchmark::DoNotOptimize(size);
        }
    }
    jpeg_destroy_compress(&info);
    ReportFrames(state);
}
BENCHMARK(BM_LibjpegDirect)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RecordH264(benchmark::State& state)
{
    H264Option option;
    option.width = kCols;
    option.height = kRows;
    option.frameRate = kFrameRate;
    option.bitrate = kBitRate;
    const std::string name = Directory() + "/qv2_h264_bench.mp4";
    Record(state, option, name, name);
}
BENCHMARK(BM_RecordH264)->UseRealTime()->Unit(benchmark::kMillisecond);

// FFmpeg's libraries with the recorder's settings: bicubic BGR to YUV 4:2:0,
// the H.264 encoder at the bit rate, frame rate and group size; the packets
// are dropped.
void BM_FfmpegDirect(benchmark::State& state)
{
    const auto& frames = Frames();
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_H264);
    SwsContext* scaler = sws_getContext(kCols, kRows, AV_PIX_FMT_BGR24, kCols, kRows,
                                        AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
    AVPacket* packet = av_packet_alloc();
    for (auto _ : state) {
        AVCodecContext* ctx = avcodec_alloc_context3(codec);
        ctx->bit_rate = kBitRate;
        ctx->width = kCols;
        ctx->height = kRows;
        ctx->time_base = AVRational{1, kFrameRate};
        ctx->framerate = AVRational{kFrameRate, 1};
        ctx->gop_size = kKeyFrameInterval;
        ctx->pix_fmt = AV_PIX_FMT_YUV420P;
        ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (avcodec_open2(ctx, codec, nullptr) < 0) {
            state.SkipWithError("avcodec_open2 failed");
            avcodec_free_context(&ctx);
            break;
        }
        AVFrame* frame = av_frame_alloc();
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = kCols;
        frame->height = kRows;
        av_frame_get_buffer(frame, 0);
        for (unsigned int f = 0; f <= kFramesPerRecording; ++f) {
            if (f < kFramesPerRecording) {
                av_frame_make_writable(frame);
                const uint8_t* source[1] = {frames[f % kFrames].data()};
                const int stride[1] = {static_cast<int>(kStride)};
                sws_scale(scaler, source, stride, 0, kRows, frame->data, frame->linesize);
                frame->pts = f;
                avcodec_send_frame(ctx, frame);
            } else {
                avcodec_send_frame(ctx, nullptr);
            }
            while (avcodec_receive_packet(ctx, packet) == 0) {
                benchmark::DoNotOptimize(packet->size);
                av_packet_unref(packet);
            }
        }
        av_frame_free(&frame);
        avcodec_free_context(&ctx);
    }
    av_packet_free(&packet);
    sws_freeContext(scaler);
    ReportFrames(state);
}
BENCHMARK(BM_FfmpegDirect)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
