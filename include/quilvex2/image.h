// The image buffer of the SDK: a description plus pixel data shared between
// copies, the capture time stamp and the values the camera embedded.
#pragma once

#include <cstdint>
#include <memory>

#include "quilvex2/error.h"
#include "quilvex2/export.h"
#include "quilvex2/image_file.h"
#include "quilvex2/time_stamp.h"

namespace Quilvex2 {

/// Pixel formats; the values are bit flags and fix the bits per pixel.
enum class PixelFormat : uint32_t {
    Mono8 = 0x80000000u,
    YUV411 = 0x40000000u,
    YUV422 = 0x20000000u,
    YUV444 = 0x10000000u,
    RGB8 = 0x08000000u,
    Mono16 = 0x04000000u,
    RGB16 = 0x02000000u,
    SignedMono16 = 0x01000000u,
    SignedRGB16 = 0x00800000u,
    Raw8 = 0x00400000u,
    Raw16 = 0x00200000u,
    Mono12 = 0x00100000u,
    Raw12 = 0x00080000u,
    BGR = 0x80000008u,
    BGRU = 0x40000008u,
    RGBU = 0x40000002u,
    BGR16 = 0x02000001u,
    BGRU16 = 0x02000002u,
    JPEG = 0x40000001u,
    NumPixelFormats = 20,  ///< not a format
};

/// Colour order of the sensor's 2x2 tile, row by row.
enum class BayerTileFormat : uint32_t {
    None = 0,
    RGGB = 1,
    GRBG = 2,
    GBRG = 3,
    BGGR = 4,
};

/// Demosaic method used when a Bayer image is converted.
enum class ColorProcessingAlgorithm : uint32_t {
    DefaultProcessing = 0,  ///< the process-wide default
    NoColorProcessing = 1,
    TileReplication = 2,
    EdgeDirectedReplication = 3,
    GradientCorrectedLinear = 4,
    WeightedVariableGradients = 5,
    IppCfaInterpolation = 6,
    DirectionalColorDifference = 7,
    InverseGradientWeighted = 8,
};

/// Values the camera embedded in the first bytes of the frame.
struct ImageMetadata {
    uint32_t embeddedValues[10];  ///< item 0 is the raw embedded time stamp
    uint32_t reserved[31];
};

class ImageStatistics;

/// The image buffer. Copies and assignments share the pixel buffer; only
/// DeepCopy copies pixels. The order of the virtual functions is part of the
/// binary contract with the other libraries: append, never reorder.
class QV2_API Image {
public:
    class ImageImpl;

    /// An empty image.
    Image();
    /// Wraps the caller's buffer, which must stay valid while an image shares it.
    Image(unsigned int rows, unsigned int cols, unsigned int stride, unsigned char* data,
          unsigned int dataSize, PixelFormat format, BayerTileFormat tile = BayerTileFormat::None);
    /// Wraps the caller's buffer, of which receivedDataSize bytes were delivered.
    Image(unsigned int rows, unsigned int cols, unsigned int stride, unsigned char* data,
          unsigned int dataSize, unsigned int receivedDataSize, PixelFormat format,
          BayerTileFormat tile = BayerTileFormat::None);
    /// Allocates its own, uninitialised buffer of the tightest stride.
    Image(unsigned int rows, unsigned int cols, PixelFormat format,
          BayerTileFormat tile = BayerTileFormat::None);
    /// Wraps the caller's buffer without dimensions.
    Image(unsigned char* data, unsigned int dataSize);
    /// Shares the other image's buffer.
    Image(const Image& other);

    virtual ~Image();
    virtual Image& operator=(const Image& other);
    /// Address of byte `index`; null past the data or without a buffer.
    virtual unsigned char* operator[](unsigned int index);
    /// Address of the pixel; null outside the image or without a buffer.
    virtual unsigned char* operator()(unsigned int row, unsigned int col);
    /// Copies the source's description and pixels into this image.
    virtual Error DeepCopy(const Image* source);
    virtual Error SetDimensions(unsigned int rows, unsigned int cols, unsigned int stride,
                                PixelFormat format, BayerTileFormat tile);
    /// Wraps the caller's buffer from now on; the description stays.
    virtual Error SetData(const unsigned char* data, unsigned int dataSize);
    virtual Error SetBlockId(unsigned int blockId);
    virtual unsigned int GetBlockId();
    virtual PixelFormat GetPixelFormat() const;
    virtual ColorProcessingAlgorithm GetColorProcessing() const;
    virtual Error SetColorProcessing(ColorProcessingAlgorithm algorithm);
    virtual unsigned int GetCols() const;
    virtual unsigned int GetRows() const;
    virtual unsigned int GetStride() const;
    virtual unsigned int GetBitsPerPixel() const;
    virtual BayerTileFormat GetBayerTileFormat() const;
    virtual unsigned int GetDataSize() const;
    virtual unsigned int GetReceivedDataSize() const;
    /// Writes each value whose pointer is not null.
    virtual void GetDimensions(unsigned int* rows, unsigned int* cols = nullptr,
                               unsigned int* stride = nullptr, PixelFormat* format = nullptr,
                               BayerTileFormat* tile = nullptr) const;
    virtual unsigned char* GetData();
    virtual const unsigned char* GetData() const;
    virtual ImageMetadata GetMetadata() const;
    virtual Error CalculateStatistics(ImageStatistics* statistics);
    virtual TimeStamp GetTimeStamp() const;
    virtual Error Save(const char* path, ImageFileFormat format);
    virtual Error Save(const char* path, PNGOption* option);
    virtual Error Save(const char* path, PPMOption* option);
    virtual Error Save(const char* path, PGMOption* option);
    virtual Error Save(const char* path, TIFFOption* option);
    virtual Error Save(const char* path, JPEGOption* option);
    virtual Error Save(const char* path, JPG2Option* option);
    virtual Error Save(const char* path, BMPOption* option);
    /// Converts this image into `format` in `destination`.
    virtual Error Convert(PixelFormat format, Image* destination) const;
    /// Converts this image into the default output format.
    virtual Error Convert(Image* destination) const;
    /// Lets go of the buffer; the last sharer of a camera buffer gives it back.
    virtual Error ReleaseBuffer();

    static Error SetDefaultColorProcessing(ColorProcessingAlgorithm algorithm);
    static ColorProcessingAlgorithm GetDefaultColorProcessing();
    static Error SetDefaultOutputFormat(PixelFormat format);
    static PixelFormat GetDefaultOutputFormat();
    /// Bits per pixel of a format; 0 for a value that is not a format.
    static unsigned int DetermineBitsPerPixel(PixelFormat format);

private:
    friend struct ImageAccess;
    // One pointer after the virtual-table pointer, as the binary contract
    // has it; never null between construction and destruction.
    std::unique_ptr<ImageImpl> impl_;
};

}  // namespace Quilvex2
