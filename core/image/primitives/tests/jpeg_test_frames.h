// JPEG frames made on the spot for the decoder's tests and the benchmark,
// and libjpeg's own command-line decoder as the reference for their pixels.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace Quilvex2::TestFrames {

/// A smooth picture with edges, so that every decoding stage has work.
inline std::vector<uint8_t> MakePicture(uint32_t width, uint32_t height, int components)
{
    std::vector<uint8_t> pixels(size_t(width) * height * components);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            for (int c = 0; c < components; ++c) {
                const uint32_t value = (x * (3 + c) + y * (5 - c) + ((x / 8 + y / 8) % 2) * 90);
                pixels[(size_t(y) * width + x) * components + c] = uint8_t(value);
            }
        }
    }
    return pixels;
}

/// Compresses a picture of `components` (1 grey, 3 RGB, 4 CMYK) 8-bit samples.
inline std::vector<uint8_t> Compress(uint32_t width, uint32_t height, int components,
                                     int quality = 90)
{
    const std::vector<uint8_t> pixels = MakePicture(width, height, components);
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    jpeg_mem_dest(&info, &out, &outSize);
    info.image_width = width;
    info.image_height = height;
    info.input_components = components;
    info.in_color_space = components == 1 ? JCS_GRAYSCALE : (components == 3 ? JCS_RGB : JCS_CMYK);
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < height) {
        JSAMPROW row =
            const_cast<uint8_t*>(pixels.data()) + size_t(info.next_scanline) * width * components;
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::vector<uint8_t> frame(out, out + outSize);
    free(out);
    return frame;
}

/// The frame decoded by the `djpeg` program into PNM (RGB or grey samples,
/// tightly packed); empty when the program is missing or fails.
inline std::vector<uint8_t> DecodeWithDjpeg(const std::vector<uint8_t>& frame, bool grayscale)
{
    char path[] = "/tmp/qv2-jpeg-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        return {};
    }
    FILE* file = fdopen(fd, "wb");
    fwrite(frame.data(), 1, frame.size(), file);
    fclose(file);
    const std::string command =
        std::string("djpeg -pnm ") + (grayscale ? "-grayscale " : "") + path + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    std::vector<uint8_t> output;
    if (pipe != nullptr) {
        char buffer[65536];
        size_t count;
        while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            output.insert(output.end(), buffer, buffer + count);
        }
        pclose(pipe);
    }
    remove(path);
    // Skip the PNM header: magic, width, height and maximum, each followed by
    // one white-space byte.
    size_t at = 0;
    for (int field = 0; field < 4 && at < output.size(); ++field) {
        while (at < output.size() && output[at] != ' ' && output[at] != '\n') {
            ++at;
        }
        ++at;
    }
    if (at > output.size()) {
        return {};
    }
    return std::vector<uint8_t>(output.begin() + static_cast<std::ptrdiff_t>(at), output.end());
}

}  // namespace Quilvex2::TestFrames
