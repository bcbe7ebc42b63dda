// The video recorder: records a sequence of images into AVI files.
#pragma once

#include <memory>

#include "quilvex2/error.h"
#include "quilvex2/export.h"
#include "quilvex2/image.h"

namespace Quilvex2 {

/// Options of an uncompressed 24-bit AVI recording.
struct AVIOption {
    float frameRate;
    unsigned int reserved[256];
    AVIOption() : frameRate(15.0f), reserved{} {}
};

/// Options of an AVI recording whose frames are JPEG pictures.
struct MJPGOption {
    float frameRate;
    unsigned int quality;
    unsigned int reserved[256];
    MJPGOption() : frameRate(15.0f), quality(75), reserved{} {}
};

/// Options of an H.264 recording.
struct H264Option {
    float frameRate;
    unsigned int width;
    unsigned int height;
    unsigned int bitrate;
    unsigned int reserved[256];
    H264Option() : frameRate(15.0f), width(0), height(0), bitrate(1000000), reserved{} {}
};

/// Records images into video files; one thread uses a recorder at a time.
class QV2_API Quilvex2Video {
public:
    Quilvex2Video();
    Quilvex2Video(const Quilvex2Video&) = delete;
    Quilvex2Video& operator=(const Quilvex2Video&) = delete;

    /// Finishes an open recording, dropping its result.
    virtual ~Quilvex2Video();
    /// Starts an uncompressed recording into fileName-0000.avi and its splits.
    virtual Error Open(const char* fileName, AVIOption* option);
    /// Starts an MJPEG recording.
    virtual Error Open(const char* fileName, MJPGOption* option);
    /// Starts an H.264 recording.
    virtual Error Open(const char* fileName, H264Option* option);
    /// Adds one frame, converted to BGR when needed.
    virtual Error Append(Image* image);
    /// Finishes the recording.
    virtual Error Close();
    /// Sets the split limit in MiB (0: only the format's own limit) from the next Append on.
    virtual void SetMaximumFileSize(unsigned int size);

private:
    struct Cell;
    std::unique_ptr<Cell> cell_;
};

}  // namespace Quilvex2
