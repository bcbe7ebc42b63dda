/*
 * Builds the pixel data of simulated camera frames: a test pattern computed from pixel position
 * alone, encoded in the requested format, with the frame counter written over the first four
 * bytes. Nothing is kept between calls, so the same format and counter give the same bytes, and a
 * test can rebuild a received frame and compare it whole. FillFrame draws samples from the pattern
 * functions, converts them for the YUV formats and appends them through Writer; FrameCounterOf
 * reads the counter back. EmbedFrameInfo overwrites the start of a finished frame, counter
 * included, so it has to run after FillFrame.
 */
#include "tests/sim/frame_source.h"

#include <algorithm>
#include <cmath>

namespace Quilvex2::sim {

namespace {

uint16_t Widen(uint8_t value)
{
    // The XOR with a nonzero constant makes the two bytes differ for every value, so swapped bytes
    // show up in a comparison: 0x12 becomes 0x1248. Shifting right by 8 gives the original value
    // back.
    return static_cast<uint16_t>((value << 8) | (value ^ 0x5A));
}

uint8_t Clamp(int value)
{
    return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

// ITU-R BT.601, studio range, rounded to the nearest value.
void ToYuv(const Rgb16& rgb, uint8_t* y, uint8_t* u, uint8_t* v)
{
    // Only the upper byte counts here, which is the 8-bit pattern value before widening.
    const double r = rgb.r >> 8;
    const double g = rgb.g >> 8;
    const double b = rgb.b >> 8;
    *y = Clamp(16 + static_cast<int>(std::lround(0.256788 * r + 0.504129 * g + 0.097906 * b)));
    *u = Clamp(128 + static_cast<int>(std::lround(-0.148223 * r - 0.290993 * g + 0.439216 * b)));
    *v = Clamp(128 + static_cast<int>(std::lround(0.439216 * r - 0.367788 * g - 0.071427 * b)));
}

// Appends to a vector it does not own. The byte order flag affects Word alone; Pair12 has one
// fixed layout.
struct Writer {
    std::vector<uint8_t>* out;
    bool bigEndian16;
    void Byte(uint8_t value) { out->push_back(value); }
    void Word(uint16_t value)
    {
        if (bigEndian16) {
            Byte(static_cast<uint8_t>(value >> 8));
            Byte(static_cast<uint8_t>(value));
        } else {
            Byte(static_cast<uint8_t>(value));
            Byte(static_cast<uint8_t>(value >> 8));
        }
    }
    // Two 12-bit samples in three bytes: p's upper 8 bits, both lower nibbles
    // (p's in the low half), q's upper 8 bits.
    void Pair12(uint16_t p, uint16_t q)
    {
        // For p = 0xABC and q = 0x123 the bytes are 0xAB, 0x3C, 0x12.
        Byte(static_cast<uint8_t>(p >> 4));
        Byte(static_cast<uint8_t>((p & 0x0F) | ((q & 0x0F) << 4)));
        Byte(static_cast<uint8_t>(q >> 4));
    }
};

bool IsRaw(SimPixelFormat format)
{
    return format == SimPixelFormat::Raw8 || format == SimPixelFormat::Raw12 ||
           format == SimPixelFormat::Raw16;
}

}  // namespace

Rgb16 TestColour(uint32_t x, uint32_t y)
{
    // The casts make the ramps repeat every 256 steps: at x = 200, y = 100 blue is 300 - 256 = 44.
    return {Widen(static_cast<uint8_t>(x)), Widen(static_cast<uint8_t>(y)),
            Widen(static_cast<uint8_t>(x + y))};
}

uint16_t TestGrey(uint32_t x, uint32_t y)
{
    // A step down changes the value by 2 and a step right by 1, so exchanged rows and columns do
    // not go unnoticed.
    return Widen(static_cast<uint8_t>(x + 2 * y));
}

uint16_t TestBayerSample(BayerTile tile, uint32_t x, uint32_t y)
{
    const Rgb16 colour = TestColour(x, y);
    // The colour of each tile position, row by row: 0 red, 1 green, 2 blue.
    static const int kOrder[5][4] = {
        {1, 1, 1, 1}, {0, 1, 1, 2}, {1, 0, 2, 1}, {1, 2, 0, 1}, {2, 1, 1, 0}};
    // The tile's numeric value picks the table row, so the enumerators must run from 0 to 4 in the
    // table's order. In row 1, pixel (1, 0) takes entry 1, green, and pixel (1, 1) entry 3, blue.
    const int channel = kOrder[static_cast<int>(tile)][(y % 2) * 2 + (x % 2)];
    return channel == 0 ? colour.r : (channel == 1 ? colour.g : colour.b);
}

// Agrees with what FillFrame writes as long as the width is even for the 12-bit and YUV422 formats
// and a multiple of four for YUV411.
size_t FrameBytes(const FrameFormat& format)
{
    const size_t pixels = static_cast<size_t>(format.width) * format.height;
    switch (format.pixelFormat) {
    case SimPixelFormat::Mono8:
    case SimPixelFormat::Raw8:
        return pixels;
    case SimPixelFormat::Mono12:
    case SimPixelFormat::Raw12:
    case SimPixelFormat::YUV411:
        return pixels * 3 / 2;
    case SimPixelFormat::Mono16:
    case SimPixelFormat::Raw16:
    case SimPixelFormat::YUV422:
        return pixels * 2;
    case SimPixelFormat::YUV444:
    case SimPixelFormat::RGB8:
        return pixels * 3;
    case SimPixelFormat::RGB16:
        return pixels * 6;
    }
    return 0;
}

void FillFrame(const FrameFormat& format, uint32_t frameCounter, std::vector<uint8_t>* frame)
{
    // Writer only appends, so a reused vector has to start empty.
    frame->clear();
    frame->reserve(FrameBytes(format));
    Writer out{frame, format.bigEndian16};
    // Raw formats without a tile pattern fall back to the grey ramp, like the mono formats.
    const bool bayer = IsRaw(format.pixelFormat) && format.tile != BayerTile::None;
    const auto sample = [&](uint32_t x, uint32_t y) {
        return bayer ? TestBayerSample(format.tile, x, y) : TestGrey(x, y);
    };
    for (uint32_t y = 0; y < format.height; ++y) {
        switch (format.pixelFormat) {
        case SimPixelFormat::Mono8:
        case SimPixelFormat::Raw8:
            for (uint32_t x = 0; x < format.width; ++x) {
                out.Byte(static_cast<uint8_t>(sample(x, y) >> 8));
            }
            break;
        case SimPixelFormat::Mono16:
        case SimPixelFormat::Raw16:
            for (uint32_t x = 0; x < format.width; ++x) {
                out.Word(sample(x, y));
            }
            break;
        case SimPixelFormat::Mono12:
        case SimPixelFormat::Raw12:
            // The image is one run of pairs; rows are not padded.
            for (uint32_t x = 0; x + 1 < format.width; x += 2) {
                // Keeps the upper 12 of the 16 bits, so 0x1248 is packed as 0x124.
                out.Pair12(sample(x, y) >> 4, sample(x + 1, y) >> 4);
            }
            break;
        case SimPixelFormat::RGB8:
            for (uint32_t x = 0; x < format.width; ++x) {
                const Rgb16 c = TestColour(x, y);
                out.Byte(static_cast<uint8_t>(c.r >> 8));
                out.Byte(static_cast<uint8_t>(c.g >> 8));
                out.Byte(static_cast<uint8_t>(c.b >> 8));
            }
            break;
        case SimPixelFormat::RGB16:
            for (uint32_t x = 0; x < format.width; ++x) {
                const Rgb16 c = TestColour(x, y);
                out.Word(c.r);
                out.Word(c.g);
                out.Word(c.b);
            }
            break;
        case SimPixelFormat::YUV444:
            for (uint32_t x = 0; x < format.width; ++x) {
                uint8_t luma, u, v;
                ToYuv(TestColour(x, y), &luma, &u, &v);
                out.Byte(u);
                out.Byte(luma);
                out.Byte(v);
            }
            break;
        case SimPixelFormat::YUV422:
            // Each pair shares the chroma of its first pixel.
            for (uint32_t x = 0; x + 1 < format.width; x += 2) {
                uint8_t y0, y1, u, v, unusedU, unusedV;
                ToYuv(TestColour(x, y), &y0, &u, &v);
                ToYuv(TestColour(x + 1, y), &y1, &unusedU, &unusedV);
                out.Byte(u);
                out.Byte(y0);
                out.Byte(v);
                out.Byte(y1);
            }
            break;
        case SimPixelFormat::YUV411:
            // Each group of four shares the chroma of its first pixel.
            for (uint32_t x = 0; x + 3 < format.width; x += 4) {
                uint8_t luma[4], u = 0, v = 0, unusedU, unusedV;
                ToYuv(TestColour(x, y), &luma[0], &u, &v);
                for (uint32_t i = 1; i < 4; ++i) {
                    ToYuv(TestColour(x + i, y), &luma[i], &unusedU, &unusedV);
                }
                // Six bytes carry four pixels, with the chroma bytes placed before the first and
                // third luma.
                out.Byte(u);
                out.Byte(luma[0]);
                out.Byte(luma[1]);
                out.Byte(v);
                out.Byte(luma[2]);
                out.Byte(luma[3]);
            }
            break;
        }
    }
    // Done last because it replaces pixel data. The counter goes high byte first whatever the
    // format's 16-bit order, and the size check covers frames under four bytes.
    for (size_t i = 0; i < 4 && i < frame->size(); ++i) {
        (*frame)[i] = static_cast<uint8_t>(frameCounter >> (24 - 8 * i));
    }
}

uint32_t FrameCounterOf(const std::vector<uint8_t>& frame)
{
    uint32_t counter = 0;
    for (size_t i = 0; i < 4 && i < frame.size(); ++i) {
        counter = (counter << 8) | frame[i];
    }
    return counter;
}

uint32_t EmbeddedValue(uint32_t item, uint32_t frameCounter)
{
    // Item 0 has the layout of a cycle-time register, and the moduli keep each field in range.
    // Counter 130 gives second 2, cycle 250 and offset 910, which is 0x040FA38E.
    if (item == 0) {
        const uint32_t seconds = frameCounter % 128;
        const uint32_t count = (frameCounter * 125) % 8000;
        const uint32_t offset = (frameCounter * 7) % 3072;
        return (seconds << 25) | (count << 12) | offset;
    }
    // The item number in the top byte tells the words apart: item 3 at counter 5 is 0x03000005.
    return (item << 24) | (frameCounter & 0xFFFFFF);
}

void EmbedFrameInfo(uint32_t frameInfo, uint32_t frameCounter, std::vector<uint8_t>* frame)
{
    // Bit 31 switches the whole feature; without it the frame stays untouched, whatever item bits
    // are set.
    if ((frameInfo & 0x80000000) == 0) {
        return;
    }
    size_t at = 0;
    // Stops before a word that would not fit whole. The position moves on only for selected items,
    // so the words are packed without gaps: bits 0 and 3 fill bytes 0-3 and 4-7.
    for (uint32_t item = 0; item < 10 && at + 4 <= frame->size(); ++item) {
        if ((frameInfo & (1u << item)) == 0) {
            continue;
        }
        const uint32_t value = EmbeddedValue(item, frameCounter);
        for (int byte = 0; byte < 4; ++byte) {
            (*frame)[at++] = static_cast<uint8_t>(value >> (24 - 8 * byte));
        }
    }
}

}  // namespace Quilvex2::sim
