// The H.264 encoding engine on FFmpeg's libraries: libavformat writes the
// container, libavcodec's H.264 encoder (libx264) compresses, libswscale
// turns the packed rows into planar YUV 4:2:0.
//
// A frame is converted on the caller's thread and a few helpers (see
// FrameConverter), into one of two pictures; a thread of the encoder's own
// then hands the picture to the encoder and writes the packets, while the
// caller converts the next frame into the other picture.
#include "video/video_encoder.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>

#include "core/common/available_processors.h"
#include "video/frame_converter.h"
#include "video/worker_threads.h"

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
    // The output pictures, used in turn: the caller converts a frame into
    // one while the encoding thread may still hand the other to the encoder.
    AVFrame* frames[2] = {nullptr, nullptr};
    int nextFrame = 0;
    AVPacket* packet = nullptr;  // reused for every packet
    std::unique_ptr<Quilvex2::FrameConverter> converter;
    int scaleMethod = SWS_BICUBIC;
    AVCodecID codecId = AV_CODEC_ID_H264;
    int64_t frameCount = 0;
    // The first frame the encoder did not take, or output that did not reach
    // the file, 0 while none: from then on the file cannot hold every frame
    // handed in. Written by the encoding thread while it has a picture.
    int failure = 0;
    bool fileOpen = false;
    bool headerWritten = false;
    std::mutex mutex;              // guards handed and stop
    std::condition_variable work;  // a picture handed over, or stop
    std::condition_variable done;  // the handed picture is encoded and its packets written
    // The picture the encoding thread has, null while it has none. The
    // encoder's and the container's state, and `failure`, are the thread's
    // while it has one and the caller's otherwise.
    AVFrame* handed = nullptr;
    bool stop = false;
    // The encoding thread, absent when it could not be started: the caller
    // then encodes each picture itself. Last: it starts once every member
    // above exists.
    Quilvex2::WorkerThreads encoder{mutex, stop, work};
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
// The bands a frame's conversion is cut into at the most.
constexpr unsigned int kMostBands = 8;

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

// Hands the picture to the encoder and its packets to the file; a failure
// is kept in `failure`: the frame was accepted when it was handed over.
void Encode(VideoEncoderState* s, AVFrame* picture)
{
    const int status = avcodec_send_frame(s->context, picture);
    if (status < 0) {
        Fail(s, status);
        return;
    }
    WritePackets(s);
}

void EncodeThread(VideoEncoderState* s)
{
    std::unique_lock<std::mutex> lock(s->mutex);
    for (;;) {
        s->work.wait(lock, [&] { return s->stop || s->handed != nullptr; });
        AVFrame* picture = s->handed;
        if (picture == nullptr) {
            return;  // stopped, with nothing left to encode
        }
        lock.unlock();
        Encode(s, picture);
        lock.lock();
        s->handed = nullptr;
        s->done.notify_all();
    }
}

// Waits until the encoding thread has no picture: the encoder, the
// container and `failure` are the caller's again.
void WaitForEncoder(VideoEncoderState* s)
{
    std::unique_lock<std::mutex> lock(s->mutex);
    s->done.wait(lock, [&] { return s->handed == nullptr; });
}

// Frees everything; the trailer only after a drain of an encoder whose
// header was written. Returns the first failure, an earlier loss of output
// included: the trailer still makes what reached the file playable.
int Release(VideoEncoderState* s, bool finish)
{
    s->encoder.Stop();  // after the picture it has, if any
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
    for (AVFrame*& picture : s->frames) {
        av_frame_free(&picture);
    }
    av_packet_free(&s->packet);
    s->converter.reset();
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
    s->packet = av_packet_alloc();
    if (s->packet == nullptr) {
        return kNoMemory;
    }
    for (AVFrame*& picture : s->frames) {
        picture = av_frame_alloc();
        if (picture == nullptr) {
            return kNoMemory;
        }
        picture->format = AV_PIX_FMT_YUV420P;
        picture->width = c.outputWidth;
        picture->height = c.outputHeight;
        if (av_frame_get_buffer(picture, 0) < 0) {
            return kNoMemory;
        }
    }
    // The encoder's own threads take every processor; the conversion's bands
    // are short, and done while the encoder works on earlier frames.
    s->converter = Quilvex2::FrameConverter::Create(
        c.inputWidth, c.inputHeight,
        c.inputFormat == kBgrFormat ? AV_PIX_FMT_BGR24 : AV_PIX_FMT_RGB24, c.outputWidth,
        c.outputHeight, s->scaleMethod, std::min(Quilvex2::AvailableProcessors(), kMostBands));
    if (!s->converter) {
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
    try {
        s->encoder.Start(1, [s] { EncodeThread(s); });
    } catch (const std::system_error&) {
        // Without the thread the caller encodes each picture itself.
    }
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
    // The encoding thread has the other picture at most; this one the
    // encoder may still hold as a reference.
    AVFrame* picture = s->frames[s->nextFrame];
    const int status = av_frame_make_writable(picture);
    if (status < 0) {
        return status;
    }
    s->converter->Convert(data, static_cast<int>(stride), picture);
    WaitForEncoder(s);
    // After a loss of output a frame would be taken into a file that no
    // longer holds every frame before it.
    if (s->failure != 0) {
        return s->failure;
    }
    // Time stamps count frame periods of the codec's time base.
    picture->pts = s->frameCount++;
    s->nextFrame ^= 1;
    if (!s->encoder.Running()) {
        Encode(s, picture);
        return s->failure;
    }
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->handed = picture;
    }
    s->work.notify_one();
    return 0;
}

bool VideoEncoderFailed(VideoEncoderState* state)
{
    if (state == nullptr) {
        return false;
    }
    WaitForEncoder(state);
    return state->failure != 0;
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
