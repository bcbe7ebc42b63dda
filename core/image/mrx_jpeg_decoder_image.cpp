// MRXJPEGDecoder's image-level entry: what the destination's format asks for,
// handed to the frame decoder with the destination's own geometry.
#include "core/image/primitives/mrx_jpeg_decoder.h"
#include "quilvex2/image.h"

namespace Quilvex2 {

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
    return DecodeFrame(source->GetData(), source->GetDataSize(),
                       {destination->GetData(), destination->GetDataSize(), destination->GetRows(),
                        destination->GetCols(), destination->GetStride(), space});
}

}  // namespace Quilvex2
