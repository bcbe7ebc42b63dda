// MRXJPEGDecoder's frame decoding on libjpeg. The library reports fatal errors
// through a callback that must not return, so the decoding runs inside one
// setjmp frame and keeps no object with a destructor there.
#include "core/image/primitives/mrx_jpeg_decoder.h"

#include <csetjmp>
#include <cstdio>

#include <jerror.h>

#include <jpeglib.h>

namespace Quilvex2 {

namespace {

constexpr int32_t kColorCodeOfSpace[14] = {0, 1, 0, 2, 3, 8, 7, 0, 0, 0, 4, 5, 0, 6};
constexpr int32_t kSpaceOfColorCode[9] = {0, 1, 3, 4, 10, 11, 13, 6, 5};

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
        return MRXJPEGDecoder::kStatusFailed;
    }
    jpeg_create_decompress(info);
    jpeg_mem_src(info, data, static_cast<unsigned long>(size));
    if (jpeg_read_header(info, TRUE) != JPEG_HEADER_OK) {
        return MRXJPEGDecoder::kStatusFailed;
    }
    const bool knownComponents =
        (info->num_components == 1 && info->jpeg_color_space == JCS_GRAYSCALE) ||
        (info->num_components == 3 &&
         (info->jpeg_color_space == JCS_YCbCr || info->jpeg_color_space == JCS_RGB));
    if (info->data_precision != 8 || !knownComponents || info->image_width != out.cols ||
        info->image_height != out.rows) {
        return MRXJPEGDecoder::kStatusFailed;
    }
    info->out_color_space = layout;
    if (!jpeg_start_decompress(info)) {
        return MRXJPEGDecoder::kStatusFailed;
    }
    if (info->output_width != out.cols || info->output_height != out.rows ||
        static_cast<uint32_t>(info->output_components) != bytesPerPixel) {
        return MRXJPEGDecoder::kStatusFailed;
    }
    while (info->output_scanline < info->output_height) {
        JSAMPROW rows[16];
        JDIMENSION count = 0;
        for (; count < 16 && info->output_scanline + count < info->output_height; ++count) {
            rows[count] =
                out.data + static_cast<size_t>(info->output_scanline + count) * out.stride;
        }
        if (jpeg_read_scanlines(info, rows, count) == 0 || errors->streamEnded) {
            return MRXJPEGDecoder::kStatusFailed;
        }
    }
    jpeg_finish_decompress(info);
    return errors->streamEnded ? MRXJPEGDecoder::kStatusFailed : MRXJPEGDecoder::kStatusOk;
}

}  // namespace

MRXJPEGDecoder::MRXJPEGDecoder() : threads_(1)
{}

MRXJPEGDecoder::~MRXJPEGDecoder() = default;

int MRXJPEGDecoder::Init(int threads)
{
    // The library decodes on the calling thread; the count is kept for callers
    // that ask for it.
    threads_.store(threads, std::memory_order_relaxed);
    return kStatusOk;
}

int MRXJPEGDecoder::DecodeFrame(const uint8_t* data, size_t size,
                                const JpegDestination& destination) const
{
    J_COLOR_SPACE layout;
    uint32_t bytesPerPixel = 0;
    if (data == nullptr || size == 0 || destination.data == nullptr ||
        !OutputLayout(destination.colorSpace, &layout, &bytesPerPixel) || destination.rows == 0 ||
        destination.cols == 0) {
        return kStatusFailed;
    }
    const uint64_t rowBytes = uint64_t{destination.cols} * bytesPerPixel;
    if (destination.stride < rowBytes ||
        uint64_t{destination.stride} * (destination.rows - 1) + rowBytes > destination.size) {
        return kStatusFailed;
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

JpegColorCode MRXJPEGDecoder::GetColor(JpegImageColorSpace colorSpace)
{
    const auto index = static_cast<uint32_t>(colorSpace);
    return static_cast<JpegColorCode>(index < 14 ? kColorCodeOfSpace[index] : 0);
}

JpegImageColorSpace MRXJPEGDecoder::GetColor(JpegColorCode color)
{
    const auto index = static_cast<uint32_t>(color);
    return static_cast<JpegImageColorSpace>(index < 9 ? kSpaceOfColorCode[index] : 0);
}

}  // namespace Quilvex2
