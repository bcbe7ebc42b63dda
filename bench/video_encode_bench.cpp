// MJPEG and H.264 recording of 1920 x 1080 BGR frames, each beside the
// library underneath doing the same encoding directly, in the same run:
// libjpeg compressing into memory with the frame encoder's settings, and
// FFmpeg's libraries scaling and encoding with the H.264 recorder's settings.
// The recorder's figures include its file writing; the direct ones write
// nothing. The H.264 encoder takes every core: on a shared machine compare
// the pairs over --benchmark_repetitions with
// --benchmark_enable_random_interleaving=true.
// And both recordings beside the FFmpeg command line recording the same
// frames with the same settings, alternately in the same run.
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

#include "bench/ffmpeg_beside.h"
#include "quilvex2/image.h"
#include "quilvex2/video.h"

namespace {

using namespace Quilvex2;
using BenchFfmpeg::Directory;

constexpr unsigned int kRows = 1080;
constexpr unsigned int kCols = 1920;
constexpr unsigned int kStride = kCols * 3;
constexpr unsigned int kFrames = 8;  // distinct frames, cycled
constexpr unsigned int kFramesPerRecording = 30;
constexpr int kQuality = 75;
constexpr int kFrameRate = 30;
constexpr int kBitRate = 8000000;
constexpr int kKeyFrameInterval = 5;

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
        if (!BenchFfmpeg::RecordFrames(name, option, kFramesPerRecording,
                                       [&](unsigned f) { return &images[f % kFrames]; })) {
            state.SkipWithError("recording failed");
            break;
        }
    }
    std::remove(written.c_str());
    ReportFrames(state);
}

MJPGOption MjpegSettings()
{
    MJPGOption option;
    option.quality = kQuality;
    option.frameRate = kFrameRate;
    return option;
}

H264Option H264Settings()
{
    H264Option option;
    option.width = kCols;
    option.height = kRows;
    option.frameRate = kFrameRate;
    option.bitrate = kBitRate;
    return option;
}

void BM_RecordMjpeg(benchmark::State& state)
{
    MJPGOption option = MjpegSettings();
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
    H264Option option = H264Settings();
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

// The frames of a recording beside the command line: a few seconds of them,
// so that the encoders' start and end weigh little.
constexpr unsigned int kFramesBeside = 90;

// One recording of kFramesBeside frames by the recorder, from Open to Close,
// and one by ffmpeg with `arguments` into `theirs`, alternately. Also sets
// the counters ours_kB and ffmpeg_kB, the bytes of a frame in each file.
template <typename Option>
void RecordBesideFfmpeg(benchmark::State& state, Option& option, const std::string& name,
                        const std::string& written, const std::string& arguments,
                        const std::string& theirs)
{
    const std::string raw = Directory() + "/qv2_encode_bench_frames.bgr";
    if (!BenchFfmpeg::WriteRawFile(raw, Frames(), kFramesBeside)) {
        state.SkipWithError("raw frames not written");
        return;
    }
    std::vector<Image> images = FrameImages();
    double oursBytes = 0;
    double theirsBytes = 0;
    BenchFfmpeg::MeasureBeside(
        state, kFramesBeside,
        [&] {
            const double seconds = BenchFfmpeg::Seconds([&] {
                return BenchFfmpeg::RecordFrames(name, option, kFramesBeside,
                                                 [&](unsigned f) { return &images[f % kFrames]; });
            });
            oursBytes = BenchFfmpeg::FileBytes(written);
            std::remove(written.c_str());
            return seconds;
        },
        [&] {
            const double seconds = BenchFfmpeg::RunFfmpeg(raw, kCols, kRows, kFrameRate,
                                                          arguments + " '" + theirs + "'");
            theirsBytes = BenchFfmpeg::FileBytes(theirs);
            std::remove(theirs.c_str());
            return seconds;
        });
    state.counters["ours_kB"] = oursBytes / kFramesBeside / 1000;
    state.counters["ffmpeg_kB"] = theirsBytes / kFramesBeside / 1000;
    std::remove(raw.c_str());
}

// FFmpeg's own MJPEG encoder with its threads: full-resolution chroma and
// the standard Huffman tables as the frame encoder writes; its quantiser
// scale, which has no counterpart of the quality, is the one whose frames
// come closest in size to quality 75's.
void BM_RecordMjpegBesideFfmpeg(benchmark::State& state)
{
    MJPGOption option = MjpegSettings();
    const std::string name = Directory() + "/qv2_mjpeg_beside";
    RecordBesideFfmpeg(state, option, name, name + "-0000.avi",
                       "-c:v mjpeg -pix_fmt yuvj444p -huffman default -q:v 4 -f avi",
                       Directory() + "/qv2_mjpeg_beside_ffmpeg.avi");
}
BENCHMARK(BM_RecordMjpegBesideFfmpeg)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(5);

// libx264 through the command line with the recorder's settings: bit rate,
// group size, bicubic conversion to YUV 4:2:0, the encoder's default
// threads.
void BM_RecordH264BesideFfmpeg(benchmark::State& state)
{
    H264Option option = H264Settings();
    const std::string name = Directory() + "/qv2_h264_beside.mp4";
    RecordBesideFfmpeg(state, option, name, name,
                       "-c:v libx264 -b:v " + std::to_string(kBitRate) + " -g " +
                           std::to_string(kKeyFrameInterval) +
                           " -pix_fmt yuv420p -sws_flags bicubic -f mp4",
                       Directory() + "/qv2_h264_beside_ffmpeg.mp4");
}
BENCHMARK(BM_RecordH264BesideFfmpeg)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
