// MRXJPEGDecoder: what the destination image's format asks for, handed to the
// frame decoder with the destination's own geometry.
#include "core/image/mrx_jpeg_decoder.h"

#include "quilvex2/image.h"

namespace Quilvex2 {

namespace {

constexpr int32_t kColorCodeOfSpace[14] = {0, 1, 0, 2, 3, 8, 7, 0, 0, 0, 4, 5, 0, 6};
constexpr int32_t kSpaceOfColorCode[9] = {0, 1, 3, 4, 10, 11, 13, 6, 5};

}  // namespace

MRXJPEGDecoder::MRXJPEGDecoder() : threads_(1)
{}

MRXJPEGDecoder::~MRXJPEGDecoder() = default;

int MRXJPEGDecoder::Init(int threads)
{
    // The frame decoder decodes on the calling thread; the count is kept for
    // callers that ask for it.
    threads_.store(threads, std::memory_order_relaxed);
    return kStatusOk;
}

int MRXJPEGDecoder::ReadImageJPEG(const Image* source, Image* destination) const
{
    if (source == nullptr || destination == nullptr) {
        return kStatusFailed;
    }
    JpegImageColorSpace space;
    switch (destination->GetPixelFormat()) {
    case PixelFormat::RGB8:
        space = JpegImageColorSpace::Rgb;
        break;
    case PixelFormat::BGR:
        space = JpegImageColorSpace::Bgr;
        break;
    case PixelFormat::RGBU:
        space = JpegImageColorSpace::Rgba;
        break;
    case PixelFormat::BGRU:
        space = JpegImageColorSpace::Bgra;
        break;
    case PixelFormat::Mono8:
        space = JpegImageColorSpace::Gray;
        break;
    default:
        return kStatusFailed;  // before any output is written
    }
    // The source's data size is the byte count of the compressed stream.
    return DecodeJpegFrame(source->GetData(), source->GetDataSize(),
                           {destination->GetData(), destination->GetDataSize(),
                            destination->GetRows(), destination->GetCols(),
                            destination->GetStride(), space});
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
