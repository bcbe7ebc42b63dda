// The writer behind Quilvex2Video: names, opens and splits the files of an
// uncompressed AVI recording and writes its frames.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "quilvex2/error.h"
#include "quilvex2/image.h"
#include "quilvex2/mrx_bmp.h"
#include "quilvex2/video.h"

namespace Quilvex2 {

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

    /// For tests and benchmarks: the limit on the file size the writer splits at.
    void SetFormatLimitForTesting(uint64_t bytes) { formatLimit_ = bytes; }

private:
    Error OpenSplit();
    bool WriteAVIHeader();
    bool WriteIndex();
    bool FrameFits(uint64_t frameBytes) const;
    Error WriteFrame(const Image& frame);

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
    std::FILE* file_ = nullptr;
    std::vector<unsigned char> chunk_;  // one frame chunk, reused between frames
};

}  // namespace Quilvex2
