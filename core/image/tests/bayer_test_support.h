// Mosaics and an independent bilinear interpolation for the Bayer tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace Quilvex2::BayerTest {

/// Camera-like content: smooth ramps with a fine pattern on top, so that
/// every algorithm has edges to decide on. `scale` stretches 8-bit values
/// over 16 bits (257) and adds low bits that the 8-bit paths must drop.
inline uint32_t Sample(uint32_t y, uint32_t x, uint32_t scale)
{
    const uint32_t base =
        (x * 7 + y * 3 + ((x * y) % 11) * 9 + (((x / 3) ^ (y / 2)) & 1) * 60) % 256;
    return scale == 1 ? base : base * scale + ((x * 31 + y * 17) % 257);
}

/// rows x cols samples of 1 or 2 bytes, packed, host byte order.
inline std::vector<uint8_t> Mosaic(uint32_t rows, uint32_t cols, uint32_t bytesPerSample)
{
    std::vector<uint8_t> bytes(size_t{rows} * cols * bytesPerSample);
    for (uint32_t y = 0; y < rows; ++y) {
        for (uint32_t x = 0; x < cols; ++x) {
            const size_t i = size_t{y} * cols + x;
            if (bytesPerSample == 1) {
                bytes[i] = static_cast<uint8_t>(Sample(y, x, 1));
            } else {
                const uint16_t v = static_cast<uint16_t>(Sample(y, x, 257));
                std::memcpy(&bytes[2 * i], &v, 2);
            }
        }
    }
    return bytes;
}

/// Bilinear interpolation written the plain way: each colour of a pixel is
/// its own sample or the rounded mean of the samples of that colour among its
/// eight neighbours, the mosaic mirrored at the edges. `pattern` names the
/// top-left tile ("RGGB", ...). Output red, green, blue per pixel.
template <typename T>
std::vector<T> ReferenceBilinear(const T* mosaic, int rows, int cols, const std::string& pattern)
{
    const auto colourAt = [&](int y, int x) {
        const char c = pattern[(y % 2) * 2 + (x % 2)];
        return c == 'R' ? 0 : (c == 'G' ? 1 : 2);
    };
    const auto mirror = [](int i, int n) { return i < 0 ? -i : (i >= n ? 2 * (n - 1) - i : i); };
    std::vector<T> out(size_t(rows) * cols * 3);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            for (int c = 0; c < 3; ++c) {
                uint32_t sum = 0;
                uint32_t count = 0;
                if (colourAt(y, x) == c) {
                    sum = mosaic[size_t(y) * cols + x];
                    count = 1;
                } else {
                    for (int dy = -1; dy <= 1; ++dy) {
                        for (int dx = -1; dx <= 1; ++dx) {
                            const int yy = mirror(y + dy, rows);
                            const int xx = mirror(x + dx, cols);
                            if ((dy != 0 || dx != 0) && colourAt(yy, xx) == c) {
                                sum += mosaic[size_t(yy) * cols + xx];
                                ++count;
                            }
                        }
                    }
                }
                out[(size_t(y) * cols + x) * 3 + c] = static_cast<T>((sum + count / 2) / count);
            }
        }
    }
    return out;
}

}  // namespace Quilvex2::BayerTest
