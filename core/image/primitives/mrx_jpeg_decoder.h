// Decodes the JPEG-compressed frames some cameras send into an uncompressed
// image, and holds the colour-code tables that the video encoder shares.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Quilvex2 {

class Image;

/// Colour layout of decoded image data. Codes 1, 3, 4, 5 and 6 are the
/// layouts a frame can be decoded into; the others are kept for the tables.
enum class JpegImageColorSpace : int32_t {
    Unknown = 0,
    Gray = 1,
    Rgb = 3,
    Bgr = 4,
    Rgba = 5,
    Bgra = 6,
};

/// Colour code of a JPEG stream's components, as the encoder writes them.
enum class JpegColorCode : int32_t {
    Unknown = 0,
    Gray = 1,
    Rgb = 2,
    Bgr = 3,
};

/// Where and how `MRXJPEGDecoder::DecodeFrame` writes the picture.
struct JpegDestination {
    uint8_t* data;
    size_t size;    // bytes the buffer holds
    uint32_t rows;  // the picture must have exactly these rows and columns
    uint32_t cols;
    uint32_t stride;  // bytes from one row to the next
    JpegImageColorSpace colorSpace;
};

class MRXJPEGDecoder {
public:
    static constexpr int32_t kStatusOk = 0;
    static constexpr int32_t kStatusFailed = -2;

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
    /// on any failure (the destination's content is then undefined).
    int ReadImageJPEG(const Image* source, Image* destination) const;

    /// The same on plain buffers. Refuses a frame whose size differs from the
    /// destination's, whose samples are not 8 bits, whose components cannot
    /// give the destination's layout (1 grey or 3 colour components), or a
    /// destination whose stride or buffer cannot hold the picture. Decodes
    /// straight into the destination rows at its stride. Keeps no state, so
    /// several threads may decode at once with one decoder.
    int DecodeFrame(const uint8_t* data, size_t size, const JpegDestination& destination) const;

    /// The stream colour code of an image colour layout; 0 for codes above 13.
    static JpegColorCode GetColor(JpegImageColorSpace colorSpace);
    /// The image colour layout of a stream colour code; 0 for codes above 8.
    static JpegImageColorSpace GetColor(JpegColorCode color);

private:
    std::atomic<int32_t> threads_;
};

}  // namespace Quilvex2
