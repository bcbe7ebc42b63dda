// The H.264 encoding engine on FFmpeg's libraries: libavformat writes the
// container, libavcodec's H.264 encoder (libx264) compresses, libswscale
// turns the packed rows into planar YUV 4:2:0.
#include "video/video_encoder.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

extern "C" {
#include <libswscale/swscale.h>

#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
}

struct VideoEncoderState {
    VideoEncoderConfig config;
    AVFormatContext* output = nullptr;
    const AVOutputFormat* format = nullptr;
    AVStream* stream = nullptr;
    AVCodecContext* context = nullptr;
    const AVCodec* codec = nullptr;
    AVFrame* frame = nullptr;    // the output picture, reused for every frame
    AVPacket* packet = nullptr;  // reused for every packet
    SwsContext* scaler = nullptr;
    int scaleMethod = SWS_BICUBIC;
    AVCodecID codecId = AV_CODEC_ID_H264;
    int64_t frameCount = 0;
    // The first output that did not reach the file, 0 while none: from then
    // on the file cannot hold every frame handed in.
    int failure = 0;
    bool fileOpen = false;
    bool headerWritten = false;
};

namespace {

constexpr int kInvalid = -EINVAL;
constexpr int kNoMemory = -ENOMEM;
constexpr int kFailure = -EIO;
constexpr int kNoFile = -ENOENT;
constexpr int kBytesPerPixel = 3;
constexpr int kBgrFormat = 2;
constexpr int kMaxFormat = 2;
constexpr int32_t kMinBitRate = 10;
constexpr int32_t kMinEncoderBitRate = 1000;

bool ConfigIsValid(const VideoEncoderConfig& c)
{
    return c.bitRate >= kMinBitRate && c.inputHeight > 0 && c.inputWidth > 0 &&
           c.outputHeight > 1 && c.outputWidth > 1 && c.outputHeight % 2 == 0 &&
           c.outputWidth % 2 == 0 && c.timeBaseNumerator > 0 && c.timeBaseDenominator > 0 &&
           c.keyFrameInterval > 0 && c.validation > 0 && c.inputFormat >= 0 &&
           c.inputFormat <= kMaxFormat && c.outputFormat >= 0 && c.outputFormat <= kMaxFormat &&
           c.inputWidth <= INT_MAX / kBytesPerPixel &&
           c.inputStride >= c.inputWidth * kBytesPerPixel &&
           std::memchr(c.fileName, 0, sizeof(c.fileName)) != nullptr && c.fileName[0] != 0;
}

// Records the first loss of output and returns it.
int Fail(VideoEncoderState* s, int status)
{
    if (s->failure == 0) {
        s->failure = status;
    }
    return s->failure;
}

// Hands what the container has buffered to the file. A failed write is
// kept in the output context, which drops every later one, so its state is
// what tells whether everything written so far reached the file.
int FlushOutput(VideoEncoderState* s)
{
    AVIOContext* out = s->output->pb;
    if (out == nullptr) {
        return 0;
    }
    avio_flush(out);
    return out->error < 0 ? out->error : 0;
}

// Hands every packet the encoder has ready to the container, and on to the
// file: a packet lost here is a frame lost after it was accepted.
int WritePackets(VideoEncoderState* s)
{
    for (;;) {
        int status = avcodec_receive_packet(s->context, s->packet);
        if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) {
            return 0;
        }
        if (status < 0) {
            return Fail(s, status);
        }
        // The encoder counts in frame periods, the container in its own time
        // base. Every picture lasts one period: without it a container that
        // cuts its timeline at the last time stamp would drop the last frame.
        if (s->packet->duration == 0) {
            s->packet->duration = 1;
        }
        av_packet_rescale_ts(s->packet, s->context->time_base, s->stream->time_base);
        s->packet->stream_index = s->stream->index;
        status = av_interleaved_write_frame(s->output, s->packet);
        if (status >= 0) {
            status = FlushOutput(s);
        }
        if (status < 0) {
            return Fail(s, status);
        }
    }
}

// Frees everything; the trailer only after a drain of an encoder whose
// header was written. Returns the first failure, an earlier loss of output
// included: the trailer still makes what reached the file playable.
int Release(VideoEncoderState* s, bool finish)
{
    int result = s->failure;
    if (finish && s->headerWritten) {
        int status = avcodec_send_frame(s->context, nullptr);
        if (status >= 0) {
            status = WritePackets(s);
        }
        if (result == 0) {
            result = status;
        }
        status = av_write_trailer(s->output);
        if (status >= 0) {
            status = FlushOutput(s);
        }
        if (result == 0 && status < 0) {
            result = status;
        }
    }
    avcodec_free_context(&s->context);
    av_frame_free(&s->frame);
    av_packet_free(&s->packet);
    sws_freeContext(s->scaler);
    s->scaler = nullptr;
    if (s->fileOpen) {
        const int status = avio_closep(&s->output->pb);
        if (finish && result == 0 && status < 0) {
            result = status;
        }
    }
    avformat_free_context(s->output);
    delete s;
    return result;
}

int Open(VideoEncoderState* s)
{
    const VideoEncoderConfig& c = s->config;
    if (avformat_alloc_output_context2(&s->output, nullptr, nullptr, c.fileName) < 0 ||
        s->output == nullptr) {
        return kNoMemory;
    }
    s->format = s->output->oformat;
    s->codec = avcodec_find_encoder(s->codecId);
    if (s->codec == nullptr) {
        return kFailure;
    }
    s->stream = avformat_new_stream(s->output, nullptr);
    if (s->stream == nullptr) {
        return kFailure;
    }
    s->stream->id = static_cast<int>(s->output->nb_streams) - 1;
    s->context = avcodec_alloc_context3(s->codec);
    if (s->context == nullptr) {
        return kNoMemory;
    }
    AVCodecContext* ctx = s->context;
    ctx->codec_id = s->codecId;
    // The encoder counts its rate in whole kilobits per second: a rate below
    // one would leave it without one and refuse to open.
    ctx->bit_rate = c.bitRate < kMinEncoderBitRate ? kMinEncoderBitRate : c.bitRate;
    ctx->width = c.outputWidth;
    ctx->height = c.outputHeight;
    ctx->time_base = AVRational{c.timeBaseNumerator, c.timeBaseDenominator};
    ctx->framerate = AVRational{c.timeBaseDenominator, c.timeBaseNumerator};
    ctx->gop_size = c.keyFrameInterval;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    s->stream->time_base = ctx->time_base;
    if (s->format->flags & AVFMT_GLOBALHEADER) {
        ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    if (avcodec_open2(ctx, s->codec, nullptr) < 0 ||
        avcodec_parameters_from_context(s->stream->codecpar, ctx) < 0) {
        return kFailure;
    }
    s->frame = av_frame_alloc();
    s->packet = av_packet_alloc();
    if (s->frame == nullptr || s->packet == nullptr) {
        return kNoMemory;
    }
    s->frame->format = AV_PIX_FMT_YUV420P;
    s->frame->width = c.outputWidth;
    s->frame->height = c.outputHeight;
    if (av_frame_get_buffer(s->frame, 0) < 0) {
        return kNoMemory;
    }
    s->scaler = sws_getContext(c.inputWidth, c.inputHeight,
                               c.inputFormat == kBgrFormat ? AV_PIX_FMT_BGR24 : AV_PIX_FMT_RGB24,
                               c.outputWidth, c.outputHeight, AV_PIX_FMT_YUV420P, s->scaleMethod,
                               nullptr, nullptr, nullptr);
    if (s->scaler == nullptr) {
        return kNoMemory;
    }
    av_dump_format(s->output, 0, c.fileName, 1);
    if (!(s->format->flags & AVFMT_NOFILE)) {
        if (avio_open(&s->output->pb, c.fileName, AVIO_FLAG_WRITE) < 0) {
            return kNoFile;
        }
        s->fileOpen = true;
    }
    if (avformat_write_header(s->output, nullptr) < 0) {
        return kFailure;
    }
    s->headerWritten = true;
    s->frameCount = 0;
    s->frame->pts = 0;
    return 0;
}

}  // namespace

namespace Quilvex2 {

int WriteVideoFrame(VideoEncoderState* s, const unsigned char* data, size_t stride)
{
    if (s == nullptr || data == nullptr || s->config.inputWidth <= 0 ||
        stride < size_t{static_cast<uint32_t>(s->config.inputWidth)} * kBytesPerPixel ||
        stride > INT_MAX) {
        return kInvalid;
    }
    // After a loss of output a frame would be taken into a file that no
    // longer holds every frame before it.
    if (s->failure != 0) {
        return s->failure;
    }
    // The encoder may still hold the previous picture.
    int status = av_frame_make_writable(s->frame);
    if (status < 0) {
        return status;
    }
    const uint8_t* const source[1] = {data};
    const int sourceStride[1] = {static_cast<int>(stride)};
    sws_scale(s->scaler, source, sourceStride, 0, s->config.inputHeight, s->frame->data,
              s->frame->linesize);
    // Time stamps count frame periods of the codec's time base.
    s->frame->pts = s->frameCount;
    status = avcodec_send_frame(s->context, s->frame);
    if (status < 0) {
        return status;
    }
    ++s->frameCount;
    return WritePackets(s);
}

bool VideoEncoderFailed(const VideoEncoderState* state)
{
    return state != nullptr && state->failure != 0;
}

}  // namespace Quilvex2

extern "C" {

int QV2CreateVideoEncoder(VideoEncoderState** slot, const VideoEncoderConfig* config)
{
    if (slot == nullptr) {
        return kInvalid;
    }
    *slot = nullptr;
    if (config == nullptr || !ConfigIsValid(*config)) {
        return kInvalid;
    }
    VideoEncoderState* state = new (std::nothrow) VideoEncoderState;
    if (state == nullptr) {
        return kNoMemory;
    }
    state->config = *config;
    const int status = Open(state);
    if (status != 0) {
        Release(state, false);
        return status;
    }
    *slot = state;
    return 0;
}

int QV2WriteFrame(VideoEncoderState* state, const unsigned char* data)
{
    if (state == nullptr) {
        return kInvalid;
    }
    return Quilvex2::WriteVideoFrame(state, data, static_cast<size_t>(state->config.inputStride));
}

int QV2DestroyVideoEncoder(VideoEncoderState** slot)
{
    if (slot == nullptr || *slot == nullptr) {
        return 0;
    }
    VideoEncoderState* state = *slot;
    *slot = nullptr;
    return Release(state, true);
}

}  // extern "C"
