// JPEG frame decoding on libjpeg. The library reports fatal errors
// through a callback that must not return, so the decoding runs inside one
// setjmp frame and keeps no object with a destructor there.
#include "core/image/primitives/jpeg_frame_decoder.h"

#include <csetjmp>
#include <cstdio>

#include <jerror.h>

#include <jpeglib.h>

namespace Quilvex2 {

namespace {

struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    bool streamEnded;  // the stream ran out before the picture was complete
};

[[noreturn]] void OnFatalError(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
}

void OnMessage(j_common_ptr info, int level)
{
    // Nothing is printed. A stream that ends early is padded by the library
    // with grey; that picture is not the camera's, so it counts as a failure.
    if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF) {
        reinterpret_cast<ErrorManager*>(info->err)->streamEnded = true;
    }
}

bool OutputLayout(JpegImageColorSpace space, J_COLOR_SPACE* libraryLayout, uint32_t* bytes)
{
    switch (space) {
    case JpegImageColorSpace::Gray:
        *libraryLayout = JCS_GRAYSCALE;
        *bytes = 1;
        return true;
    case JpegImageColorSpace::Rgb:
        *libraryLayout = JCS_EXT_RGB;
        *bytes = 3;
        return true;
    case JpegImageColorSpace::Bgr:
        *libraryLayout = JCS_EXT_BGR;
        *bytes = 3;
        return true;
    case JpegImageColorSpace::Rgba:  // the library writes 255 into the fourth byte
        *libraryLayout = JCS_EXT_RGBA;
        *bytes = 4;
        return true;
    case JpegImageColorSpace::Bgra:
        *libraryLayout = JCS_EXT_BGRA;
        *bytes = 4;
        return true;
    default:
        return false;
    }
}

// The decoding proper, with the library state owned by the caller so that
// it can be destroyed on every path.
int32_t Decode(jpeg_decompress_struct* info, ErrorManager* errors, const uint8_t* data, size_t size,
               const JpegDestination& out, J_COLOR_SPACE layout, uint32_t bytesPerPixel)
{
    if (setjmp(errors->jump) != 0) {
        return kJpegStatusFailed;
    }
    jpeg_create_decompress(info);
    jpeg_mem_src(info, data, static_cast<unsigned long>(size));
    if (jpeg_read_header(info, TRUE) != JPEG_HEADER_OK) {
        return kJpegStatusFailed;
    }
    const bool knownComponents =
        (info->num_components == 1 && info->jpeg_color_space == JCS_GRAYSCALE) ||
        (info->num_components == 3 &&
         (info->jpeg_color_space == JCS_YCbCr || info->jpeg_color_space == JCS_RGB));
    if (info->data_precision != 8 || !knownComponents || info->image_width != out.cols ||
        info->image_height != out.rows) {
        return kJpegStatusFailed;
    }
    info->out_color_space = layout;
    if (!jpeg_start_decompress(info)) {
        return kJpegStatusFailed;
    }
    if (info->output_width != out.cols || info->output_height != out.rows ||
        static_cast<uint32_t>(info->output_components) != bytesPerPixel) {
        return kJpegStatusFailed;
    }
    while (info->output_scanline < info->output_height) {
        JSAMPROW rows[16];
        JDIMENSION count = 0;
        for (; count < 16 && info->output_scanline + count < info->output_height; ++count) {
            rows[count] =
                out.data + static_cast<size_t>(info->output_scanline + count) * out.stride;
        }
        if (jpeg_read_scanlines(info, rows, count) == 0 || errors->streamEnded) {
            return kJpegStatusFailed;
        }
    }
    jpeg_finish_decompress(info);
    return errors->streamEnded ? kJpegStatusFailed : kJpegStatusOk;
}

}  // namespace

int32_t DecodeJpegFrame(const uint8_t* data, size_t size, const JpegDestination& destination)
{
    J_COLOR_SPACE layout;
    uint32_t bytesPerPixel = 0;
    if (data == nullptr || size == 0 || destination.data == nullptr ||
        !OutputLayout(destination.colorSpace, &layout, &bytesPerPixel) || destination.rows == 0 ||
        destination.cols == 0) {
        return kJpegStatusFailed;
    }
    const uint64_t rowBytes = uint64_t{destination.cols} * bytesPerPixel;
    if (destination.stride < rowBytes ||
        uint64_t{destination.stride} * (destination.rows - 1) + rowBytes > destination.size) {
        return kJpegStatusFailed;
    }

    jpeg_decompress_struct info;
    ErrorManager errors;
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = OnFatalError;
    errors.base.emit_message = OnMessage;
    errors.streamEnded = false;
    const int32_t status = Decode(&info, &errors, data, size, destination, layout, bytesPerPixel);
    jpeg_destroy_decompress(&info);
    return status;
}

}  // namespace Quilvex2
