// The writer behind Quilvex2Video: names, opens and splits the files of an
// uncompressed or MJPEG AVI recording and writes their frames, or drives the
// H.264 encoder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/private.h"
#include "quilvex2/error.h"
#include "quilvex2/image.h"
#include "quilvex2/mrx_bmp.h"
#include "quilvex2/video.h"
#include "quilvex2/video_encoder.h"
#include "video/jpeg_encoder_pool.h"
#include "video/mrx_jpeg_encoder.h"

struct iovec;

namespace Quilvex2 {

/// One frame of the MJPEG index: the chunk's offset from "movi" and its padded size.
struct JPEGImgInfo {
    uint32_t offset;
    uint32_t size;
};

class AVIWriter {
public:
    AVIWriter();
    AVIWriter(const AVIWriter&) = delete;
    AVIWriter& operator=(const AVIWriter&) = delete;
    ~AVIWriter();

    Error Open(const char* fileName, AVIOption* option);
    Error Open(const char* fileName, MJPGOption* option);
    Error Open(const char* fileName, H264Option* option);
    Error Append(Image* image);
    Error Close();
    Error SetMaxFileSize(unsigned int megabytes);

    /// Builds `out` from the rows of `second` where row modulo period is below
    /// n, else of `first`; false for a period not above 0 or a null `out`.
    static bool InterleaveFrames(MRXBMP& first, MRXBMP& second, int n, int period, MRXBMP* out);

    /// Sets the base name from `name`; true when an extension was removed.
    bool RemoveFileExtension(const char* name);
    const std::string& BaseName() const { return baseName_; }

    /// Row size R and frame size S of a frame, 0 when S does not fit in 32 bits.
    static uint32_t DetermineFrameDataSize(uint32_t width, uint32_t height, uint32_t bitsPerPixel,
                                           uint32_t* rowSize);

    /// The largest file the 32-bit sizes of the format can describe.
    static constexpr uint64_t kMaxAviFileBytes = 0xFFFFFFFFull;

    /// The bytes of the header block (before the frame chunks).
    static constexpr uint32_t kHeaderBytes = 224;
    static constexpr uint32_t kMjpegHeaderBytes = 216;

    /// For tests and benchmarks: the limit on the file size the writer splits at.
    void SetFormatLimitForTesting(uint64_t bytes) { formatLimit_ = bytes; }
    /// For tests: MJPEG frames of at least `pixels` go to the workers (0 for
    /// every frame, UINT64_MAX for none).
    void SetJpegPoolPixelsForTesting(uint64_t pixels) { jpegPoolPixels_ = pixels; }

private:
    Error CheckAviOpen(const char* fileName, double frameRate) const;
    Error OpenAvi(int mode, const char* fileName, double frameRate, const MJPGOption* mjpgOption);
    Error OpenSplit();
    bool Put(const void* data, size_t size);
    bool PutParts(iovec* parts, size_t count);
    Error Fail(const Error& error);
    Error AppendFrame(Image* image);
    Error CloseFile();
    bool WriteHeader();
    bool WriteIndex();
    bool FitsFormat(uint64_t frameBytes) const;
    bool FitsAlone(uint64_t frameBytes) const;
    bool FrameFits(uint64_t frameBytes, unsigned int maxFileMegabytes) const;
    Error WriteChunk(const unsigned char* chunk, size_t size);
    Error LostChunk();
    Error WriteFrame(const Image& frame);
    Error Append_MJPEG(const Image& frame, bool converted);
    bool StartJpegPool();
    bool QueueJpegFrame(const Image& frame, bool converted, uint64_t capacity);
    Error WriteJpegFrames(bool all);
    void FinishJpegFrames();
    Error WriteJpegChunk(const unsigned char* chunk, uint32_t padded, unsigned int maxFileMegabytes,
                         uint32_t width, uint32_t height);
    Error Append_H264(const Image& frame);
    Error Close_H264();

    VideoEncoderState* encoder_ = nullptr;  // the open H.264 encoder
    VideoEncoderConfig encoderConfig_{};
    double frameRate_ = -1.0;
    int mode_ = 0;
    uint64_t bytesInFile_ = 0;  // frame-data bytes of the current file
    uint32_t splitIndex_ = 0;
    uint32_t framesInFile_ = 0;
    uint32_t bitsPerPixel_ = 24;
    std::string baseName_;
    std::string fileName_;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    bool geometryFixed_ = false;  // set by the first frame of a recording
    unsigned int maxFileMegabytes_ = 0;
    uint32_t rowSize_ = 0;
    uint32_t frameSize_ = 0;
    uint64_t formatLimit_ = kMaxAviFileBytes;
    int file_ = -1;  // the open AVI file's descriptor
    // The recording's first lost write, Ok while none: once bytes of an
    // accepted frame may be missing, every later Append refuses with what
    // the failed one said, and Close reports it.
    Error failure_;
    MJPGOption mjpgOption_;
    H264Option h264Option_;
    // Of the open MJPEG file.
    std::unique_ptr<MRXJPEGEncoder> jpegEncoder_;
    std::vector<JPEGImgInfo> jpegIndex_;
    // One MJPEG chunk, sized for the largest stream a frame can give and
    // reused; not zero-filled, so untouched pages cost nothing.
    std::unique_ptr<unsigned char[]> jpegChunk_;
    uint64_t jpegChunkCapacity_ = 0;
    // The workers of the MJPEG recording, started by its first frame large
    // enough for them and stopped by Close; with the frames they hold.
    std::unique_ptr<JpegEncoderPool> jpegPool_;
    uint64_t jpegPoolPixels_;
};

}  // namespace Quilvex2
