// The MJPEG frame encoder on libjpeg. The library reports fatal errors
// through a callback that must not return, so each compression runs inside
// one setjmp frame that holds no object with a destructor. The output goes
// into the caller's buffer through a destination that fails, rather than
// reallocates, when the stream does not fit.
#include "video/mrx_jpeg_encoder.h"

#include <csetjmp>
#include <cstdio>
#include <new>

#include <jerror.h>

#include <jpeglib.h>

namespace Quilvex2 {

namespace {

// A baseline block codes at most an 11-bit DC difference and 63 10-bit AC
// values, each behind a Huffman code of at most 16 bits: 1665 bits. Every
// byte of that may be an 0xFF that takes a stuffed zero after it.
constexpr uint64_t kWorstBlockBytes = 2 * ((16 + 11 + 63 * (16 + 10) + 7) / 8);
// Markers, the JFIF segment, two quantisation and four Huffman tables take
// well under this.
constexpr uint64_t kWorstHeaderBytes = 2048;
constexpr unsigned int kMaxQuality = 100;
constexpr JDIMENSION kRowsPerCall = 16;

struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

[[noreturn]] void OnFatalError(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
}

void OnMessage(j_common_ptr, int)
{}

// The caller's buffer, then a small spill area: the library reports a full
// buffer as soon as its last byte is written, even when the stream ends
// there. A stream that fits leaves the spill area empty.
struct Destination {
    jpeg_destination_mgr base;
    JOCTET spill[64];
    bool spilled;
    size_t capacity;
};

void OnDestinationStart(j_compress_ptr)
{}

boolean OnDestinationFull(j_compress_ptr info)
{
    Destination* destination = reinterpret_cast<Destination*>(info->dest);
    if (destination->spilled) {
        ERREXIT(info, JERR_BUFFER_SIZE);
    }
    destination->spilled = true;
    destination->base.next_output_byte = destination->spill;
    destination->base.free_in_buffer = sizeof(destination->spill);
    return TRUE;
}

void OnDestinationEnd(j_compress_ptr)
{}

struct Picture {
    const unsigned char* data;
    size_t stride;
    JDIMENSION width;
    JDIMENSION height;
    J_COLOR_SPACE layout;
    int components;
};

}  // namespace

struct MRXJPEGEncoder::Kit {
    jpeg_compress_struct info;
    ErrorManager errors;
    Destination destination;
    bool created = false;
};

namespace {

bool CreateCompressor(jpeg_compress_struct* info, ErrorManager* errors)
{
    if (setjmp(errors->jump) != 0) {
        return false;
    }
    jpeg_create_compress(info);
    return true;
}

// The compression proper; on a failure the compressor is reset for the next frame.
int Compress(jpeg_compress_struct* info, ErrorManager* errors, Destination* destination,
             const Picture& picture, int quality, size_t* written)
{
    if (setjmp(errors->jump) != 0) {
        jpeg_abort_compress(info);
        return MRXJPEGEncoder::kFailed;
    }
    info->dest = &destination->base;
    info->image_width = picture.width;
    info->image_height = picture.height;
    info->input_components = picture.components;
    info->in_color_space = picture.layout;
    jpeg_set_defaults(info);
    jpeg_set_quality(info, quality, TRUE);
    // Every component at full resolution: 4:4:4, or one grey component.
    for (int c = 0; c < info->num_components; ++c) {
        info->comp_info[c].h_samp_factor = 1;
        info->comp_info[c].v_samp_factor = 1;
    }
    info->restart_interval = 0;
    info->optimize_coding = FALSE;
    info->arith_code = FALSE;
    info->write_JFIF_header = TRUE;
    jpeg_start_compress(info, TRUE);
    while (info->next_scanline < info->image_height) {
        JSAMPROW rows[kRowsPerCall];
        JDIMENSION count = 0;
        for (; count < kRowsPerCall && info->next_scanline + count < info->image_height; ++count) {
            rows[count] = const_cast<JSAMPROW>(
                picture.data + static_cast<size_t>(info->next_scanline + count) * picture.stride);
        }
        jpeg_write_scanlines(info, rows, count);
    }
    jpeg_finish_compress(info);
    if (destination->spilled) {
        if (destination->base.free_in_buffer != sizeof(destination->spill)) {
            return MRXJPEGEncoder::kFailed;  // the stream went past the buffer
        }
        *written = destination->capacity;
    } else {
        *written = destination->capacity - destination->base.free_in_buffer;
    }
    return MRXJPEGEncoder::kOk;
}

}  // namespace

MRXJPEGEncoder::MRXJPEGEncoder() : kit_(new (std::nothrow) Kit)
{
    if (kit_ == nullptr) {
        return;
    }
    kit_->info.err = jpeg_std_error(&kit_->errors.base);
    kit_->errors.base.error_exit = OnFatalError;
    kit_->errors.base.emit_message = OnMessage;
    kit_->destination.base.init_destination = OnDestinationStart;
    kit_->destination.base.empty_output_buffer = OnDestinationFull;
    kit_->destination.base.term_destination = OnDestinationEnd;
    kit_->created = CreateCompressor(&kit_->info, &kit_->errors);
}

MRXJPEGEncoder::~MRXJPEGEncoder()
{
    if (kit_ != nullptr && kit_->created) {
        jpeg_destroy_compress(&kit_->info);
    }
    delete kit_;
}

int MRXJPEGEncoder::Init()
{
    if (kit_ != nullptr && kit_->created) {
        jpeg_abort_compress(&kit_->info);
    }
    params_ = PARAMS_JPEG();
    return kOk;
}

int MRXJPEGEncoder::SetQuality(unsigned int quality)
{
    if (quality > kMaxQuality) {
        return kBadQuality;
    }
    params_.quality = quality;
    return kOk;
}

int MRXJPEGEncoder::SetParams(const PARAMS_JPEG* params)
{
    if (params != nullptr) {
        params_ = *params;
    }
    return kOk;
}

int MRXJPEGEncoder::SetOutputBuffer(void* buffer, int size)
{
    if (buffer == nullptr || size <= 0) {
        return kFailed;
    }
    ownOutput_ = buffer;
    ownOutputSize_ = size;
    return kOk;
}

uint64_t MRXJPEGEncoder::MaxEncodedSize(uint32_t width, uint32_t height, uint32_t components)
{
    const uint64_t blocks = (uint64_t{width} + 7) / 8 * ((uint64_t{height} + 7) / 8);
    return blocks * components * kWorstBlockBytes + kWorstHeaderBytes;
}

int MRXJPEGEncoder::EncodeImage(const Image* image, unsigned char* out, unsigned int* size)
{
    // An empty buffer is refused: the library writes a byte before it looks
    // at the room left.
    if (kit_ == nullptr || !kit_->created || image == nullptr || out == nullptr ||
        size == nullptr || *size == 0 || image->GetData() == nullptr) {
        return kFailed;
    }
    Picture picture;
    switch (image->GetPixelFormat()) {
    case PixelFormat::BGR:
        picture.layout = JCS_EXT_BGR;
        picture.components = 3;
        break;
    case PixelFormat::Mono8:
    case PixelFormat::Raw8:
        picture.layout = JCS_GRAYSCALE;
        picture.components = 1;
        break;
    default:
        return kFailed;
    }
    picture.width = image->GetCols();
    picture.height = image->GetRows();
    picture.stride = image->GetStride();
    picture.data = image->GetData();
    // Untrusted geometry: every row read lies inside the image's buffer.
    const uint64_t rowBytes = uint64_t{picture.width} * picture.components;
    if (picture.width == 0 || picture.height == 0 || picture.stride < rowBytes ||
        (picture.height - 1) * uint64_t{picture.stride} + rowBytes > image->GetDataSize()) {
        return kFailed;
    }
    Destination& destination = kit_->destination;
    destination.base.next_output_byte = out;
    destination.base.free_in_buffer = *size;
    destination.capacity = *size;
    destination.spilled = false;
    size_t written = 0;
    const int status = Compress(&kit_->info, &kit_->errors, &destination, picture,
                                static_cast<int>(params_.quality), &written);
    if (status == kOk) {
        *size = static_cast<unsigned int>(written);
    }
    return status;
}

}  // namespace Quilvex2
