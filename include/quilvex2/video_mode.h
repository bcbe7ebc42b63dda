// Image modes of a camera: the fixed video modes and frame rates, and the
// records of the scalable Format 7 modes (an image setting, what a mode can
// do, its packet sizes).
#pragma once

#include <cstdint>

#include "quilvex2/image.h"

namespace Quilvex2 {

/// Fixed video modes, by image size and coding; Format7 selects a scalable mode.
enum class VideoMode : uint32_t {
    Yuv444_160x120 = 0,
    Yuv422_320x240 = 1,
    Yuv411_640x480 = 2,
    Yuv422_640x480 = 3,
    Rgb_640x480 = 4,
    Mono8_640x480 = 5,
    Mono16_640x480 = 6,
    Yuv422_800x600 = 7,
    Rgb_800x600 = 8,
    Mono8_800x600 = 9,
    Mono16_800x600 = 10,
    Yuv422_1024x768 = 11,
    Rgb_1024x768 = 12,
    Mono8_1024x768 = 13,
    Mono16_1024x768 = 14,
    Yuv422_1280x960 = 15,
    Rgb_1280x960 = 16,
    Mono8_1280x960 = 17,
    Mono16_1280x960 = 18,
    Yuv422_1600x1200 = 19,
    Rgb_1600x1200 = 20,
    Mono8_1600x1200 = 21,
    Mono16_1600x1200 = 22,
    Format7 = 23,
};

/// Fixed frame rates, frames per second; Format7 has no fixed rate.
enum class FrameRate : uint32_t {
    Fps1_875 = 0,
    Fps3_75 = 1,
    Fps7_5 = 2,
    Fps15 = 3,
    Fps30 = 4,
    Fps60 = 5,
    Fps120 = 6,
    Fps240 = 7,
    Format7 = 8,
};

/// A Format 7 mode, 0 to 31.
enum class Mode : uint32_t {
    Mode0 = 0,
    Mode1,
    Mode2,
    Mode3,
    Mode4,
    Mode5,
    Mode6,
    Mode7,
    Mode8,
    Mode9,
    Mode10,
    Mode11,
    Mode12,
    Mode13,
    Mode14,
    Mode15,
    Mode16,
    Mode17,
    Mode18,
    Mode19,
    Mode20,
    Mode21,
    Mode22,
    Mode23,
    Mode24,
    Mode25,
    Mode26,
    Mode27,
    Mode28,
    Mode29,
    Mode30,
    Mode31,
};

/// A Format 7 image region and its coding. Positions and sizes are pixels
/// and reach the camera as 16-bit fields.
struct Format7ImageSettings {
    Mode mode;
    uint32_t left;
    uint32_t top;
    uint32_t width;
    uint32_t height;
    PixelFormat pixelFormat;
    uint32_t reserved[8];
};

/// What one Format 7 mode can do, and its packet size now.
struct Format7Info {
    Mode mode;  ///< in: the mode asked about
    uint32_t maxWidth;
    uint32_t maxHeight;
    uint32_t leftStep;  ///< the left and top edges are multiples of these
    uint32_t topStep;
    uint32_t widthStep;  ///< width and height are multiples of these
    uint32_t heightStep;
    uint32_t pixelFormats;        ///< bit (31 - colour coding ID) per supported coding
    uint32_t vendorPixelFormats;  ///< as the camera reports them
    uint32_t packetSize;          ///< bytes per packet in use
    uint32_t packetUnit;          ///< packet sizes are multiples of this many bytes
    uint32_t maxPacketSize;       ///< bytes
    float percentage;             ///< packet size in use of the maximum
    uint32_t reserved[16];
};

/// The packet sizes, in bytes, a Format 7 image setting allows.
struct Format7PacketInfo {
    uint32_t recommendedBytesPerPacket;
    uint32_t maxBytesPerPacket;
    uint32_t unitBytesPerPacket;
    uint32_t reserved[8];
};

}  // namespace Quilvex2
