// The image converter's JPEG decoder: decodes a JPEG camera frame held in an
// image into a destination image of the format it asks for, over the frame
// decoder of the primitives; and holds the colour-code tables that the video
// encoder shares.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/common/private.h"
#include "core/image/primitives/jpeg_frame_decoder.h"

namespace Quilvex2 {

class Image;

/// Colour code of a JPEG stream's components, as the encoder writes them.
enum class JpegColorCode : int32_t {
    Unknown = 0,
    Gray = 1,
    Rgb = 2,
    Bgr = 3,
};

class MRXJPEGDecoder {
public:
    static constexpr int32_t kStatusOk = kJpegStatusOk;
    static constexpr int32_t kStatusFailed = kJpegStatusFailed;

    MRXJPEGDecoder();
    virtual ~MRXJPEGDecoder();
    MRXJPEGDecoder(const MRXJPEGDecoder&) = delete;
    MRXJPEGDecoder& operator=(const MRXJPEGDecoder&) = delete;

    /// Stores the number of decoding threads; always 0.
    int Init(int threads);
    int Threads() const { return threads_.load(std::memory_order_relaxed); }

    /// Decodes the JPEG stream held in `source` (its data size is the stream's
    /// byte count) into `destination`, which must already have the picture's
    /// rows and columns in BGR, RGB8, BGRU, RGBU or Mono8. 0 on success, -2
    /// on any failure (the destination's content is then undefined). Keeps no
    /// state, so several threads may decode at once with one decoder.
    int ReadImageJPEG(const Image* source, Image* destination) const;

    /// The stream colour code of an image colour layout; 0 for codes above 13.
    static JpegColorCode GetColor(JpegImageColorSpace colorSpace);
    /// The image colour layout of a stream colour code; 0 for codes above 8.
    static JpegImageColorSpace GetColor(JpegColorCode color);

private:
    std::atomic<int32_t> threads_;
};

}  // namespace Quilvex2
