// The fixed video modes and frame rates of IIDC Formats 0 to 2: the library's
// VideoMode and FrameRate to the camera's format, mode and rate numbers and
// back, whether the camera offers a combination, the current one, and the
// image size, pixel format and packet size of each mode.
#pragma once

#include <cstdint>

#include "core/common/private.h"
#include "core/features/io_base.h"
#include "quilvex2/error.h"
#include "quilvex2/image.h"
#include "quilvex2/video_mode.h"

namespace Quilvex2 {

class DcamFormat : public IOBase {
public:
    /// What GetPacketSize answers for a combination no packet size fits.
    static constexpr uint32_t kUnavailable = 0xFFFFFFFF;

    /// Whether the camera offers `videoMode` at `frameRate` (fixed modes only).
    Error GetVideoModeAndFrameRateInfo(VideoMode videoMode, FrameRate frameRate, bool* supported);
    /// In Format 7 the answer is VideoMode::Format7 and FrameRate::Format7.
    Error GetVideoModeAndFrameRate(VideoMode* videoMode, FrameRate* frameRate);
    /// Refuses a combination the camera does not offer.
    Error SetVideoModeAndFrameRate(VideoMode videoMode, FrameRate frameRate);

    static Error VideoModeToFormatMode(VideoMode videoMode, uint32_t* format, uint32_t* mode);
    static Error FormatModeToVideoMode(uint32_t format, uint32_t mode, VideoMode* videoMode);

    static Error GetImageDimensions(VideoMode videoMode, uint32_t* width, uint32_t* height,
                                    uint32_t* bitsPerPixel);
    static Error GetBitsPerPixel(VideoMode videoMode, uint32_t* bits);
    /// `bayer`: the mono modes carry raw sensor data.
    static Error GetPixelFormatFromVideoMode(VideoMode videoMode, bool bayer,
                                             PixelFormat* pixelFormat);
    /// The payload of one isochronous packet in quadlets, or kUnavailable.
    static Error GetPacketSize(VideoMode videoMode, FrameRate frameRate,
                               uint32_t* quadletsPerPacket);
};

}  // namespace Quilvex2
