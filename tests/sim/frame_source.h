// Test images of a simulated camera: ramps along rows and columns that make
// a swapped axis, a wrong byte order or a lost row visible, Bayer mosaics of
// one known colour image, and a frame counter in the first bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Quilvex2::sim {

/// What the camera puts on the wire.
enum class SimPixelFormat {
    Mono8,
    Mono12,  // packed pairs: 3 bytes per 2 pixels
    Mono16,
    Raw8,  // Bayer samples when the tile is not None
    Raw12,
    Raw16,
    YUV411,  // U Y0 Y1 V Y2 Y3
    YUV422,  // U Y0 V Y1
    YUV444,  // U Y V
    RGB8,
    RGB16,
};

enum class BayerTile { None, RGGB, GRBG, GBRG, BGGR };

struct FrameFormat {
    uint32_t width = 640;
    uint32_t height = 480;
    SimPixelFormat pixelFormat = SimPixelFormat::Mono8;
    BayerTile tile = BayerTile::None;  // only for the Raw formats
    /// 16-bit samples most significant byte first, as an IIDC camera sends them.
    bool bigEndian16 = true;
};

struct Rgb16 {
    uint16_t r;
    uint16_t g;
    uint16_t b;
};

/// The known colour image: red ramps along a row, green down a column, blue
/// along the diagonal. The low byte of each 16-bit value differs from its
/// high byte, so swapped bytes show.
Rgb16 TestColour(uint32_t x, uint32_t y);

/// The grey test image, a ramp in both directions that differs when the
/// axes are swapped.
uint16_t TestGrey(uint32_t x, uint32_t y);

/// The Bayer sample at (x, y) of the known colour image.
uint16_t TestBayerSample(BayerTile tile, uint32_t x, uint32_t y);

/// Bytes of one frame of `format`.
size_t FrameBytes(const FrameFormat& format);

/// Fills `frame` with one test image; its first four bytes then hold
/// `frameCounter`, most significant byte first.
void FillFrame(const FrameFormat& format, uint32_t frameCounter, std::vector<uint8_t>* frame);

/// The frame counter a frame carries.
uint32_t FrameCounterOf(const std::vector<uint8_t>& frame);

/// What the camera embeds as item `item` (0 to 9) of frame `frameCounter`:
/// item 0 is a cycle-time stamp (seconds in bits 31-25, count in 24-12,
/// offset in 11-0) that moves with the counter; item k > 0 carries k in the
/// top byte and the counter below.
uint32_t EmbeddedValue(uint32_t item, uint32_t frameCounter);

/// Writes, when bit 31 of `frameInfo` is set, one big-endian word per set bit
/// k (0 to 9) of it in place of the first pixels, in the order of the bits:
/// the camera's embedded image information.
void EmbedFrameInfo(uint32_t frameInfo, uint32_t frameCounter, std::vector<uint8_t>* frame);

}  // namespace Quilvex2::sim
