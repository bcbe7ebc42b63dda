// The process-wide pixel-format converter behind Image::Convert.
#pragma once

#include <memory>

#include "core/common/mutex.h"
#include "core/common/private.h"
#include "core/common/singleton.h"
#include "core/image/alpha_channel_setter.h"
#include "quilvex2/error.h"
#include "quilvex2/image.h"

namespace Quilvex2 {

class BayerProcessor;
class MRXJPEGDecoder;

class ImageConverter : public Singleton<ImageConverter> {
public:
    ImageConverter();
    virtual ~ImageConverter();
    ImageConverter(const ImageConverter&) = delete;
    ImageConverter& operator=(const ImageConverter&) = delete;

    /// Prepares the decoders and workers once; later calls return at once.
    Error Initialize();
    bool GetInitialized() const;
    void SetInitialized(bool initialized);

    /// Converts `source` into `format` in `destination`, which is dimensioned
    /// for the result first. Conversions on several threads may run at once.
    Error Convert(const Image* source, PixelFormat format, Image* destination);
    Error ConvertInPlace(Image* image, PixelFormat format);

    /// Copies the pixels of 8-bit one-, three- and four-channel images.
    Error PerformDeepCopy(const Image* source, Image* destination);

    /// Swaps red and blue in a tile pattern.
    static BayerTileFormat AbusePixelFormat(BayerTileFormat tile);

protected:
    // One routine per output format: each expects a source with readable data
    // and a destination that Convert has dimensioned for its output format.
    Error ConvertToBGR(const Image* source, Image* destination);
    Error ConvertToBGRU(const Image* source, Image* destination);
    Error ConvertToRGB(const Image* source, Image* destination);
    Error ConvertToRGBU(const Image* source, Image* destination);
    Error ConvertToMono8(const Image* source, Image* destination);
    Error ConvertToMono16(const Image* source, Image* destination);
    Error ConvertToRaw8(const Image* source, Image* destination);
    Error ConvertToRaw16(const Image* source, Image* destination);
    Error ConvertToBGR16(const Image* source, Image* destination);
    Error ConvertToRGB16(const Image* source, Image* destination);

    // Grey and packed 12-bit sources.
    Error ConvertMono8ToBGR(const Image* source, Image* destination);
    Error ConvertMono8ToBGRU(const Image* source, Image* destination);
    Error ConvertMono16ToBGR(const Image* source, Image* destination);
    Error ConvertMono16ToBGRU(const Image* source, Image* destination);
    Error ConvertMono12Helper(const Image* source, Image* destination, PixelFormat output);
    Error ConvertMono12ToBGR(const Image* source, Image* destination);
    Error ConvertMono12ToBGRU(const Image* source, Image* destination);

    // YCbCr sources.
    Error ConvertYUV411Helper(const Image* source, Image* destination, PixelFormat output);
    Error ConvertYUV411ToBGR(const Image* source, Image* destination);
    Error ConvertYUV411ToBGRU(const Image* source, Image* destination);
    Error ConvertYUV411ToRGB(const Image* source, Image* destination);
    Error ConvertYUV411ToRGBU(const Image* source, Image* destination);
    Error ConvertYUV422Helper(const Image* source, Image* destination, PixelFormat output);
    Error ConvertYUV422ToBGR(const Image* source, Image* destination);
    Error ConvertYUV422ToBGRU(const Image* source, Image* destination);
    Error ConvertYUV422ToRGB(const Image* source, Image* destination);
    Error ConvertYUV422ToRGBU(const Image* source, Image* destination);
    Error ConvertYUV444Helper(const Image* source, Image* destination, PixelFormat output);
    Error ConvertYUV444ToBGR(const Image* source, Image* destination);
    Error ConvertYUV444ToBGRU(const Image* source, Image* destination);
    Error ConvertYUV444ToRGB(const Image* source, Image* destination);
    Error ConvertYUV444ToRGBU(const Image* source, Image* destination);

    // 8-bit colour orders.
    Error ConvertRGB8ToBGR(const Image* source, Image* destination);
    Error ConvertRGB8ToBGRU(const Image* source, Image* destination);
    Error ConvertBGRToBGRU(const Image* source, Image* destination);
    Error ConvertBGRUToBGR(const Image* source, Image* destination);

    // 16-bit colour.
    Error ConvertBGR16ToBGR(const Image* source, Image* destination);
    Error ConvertBGRU16ToBGRU(const Image* source, Image* destination);
    Error ConvertBGRU16ToBGR16(const Image* source, Image* destination);
    Error ConvertBGRU16ToBGR(const Image* source, Image* destination);

    // Compressed camera frames.
    Error ConvertJPEGHelper(const Image* source, Image* destination);

    // Bayer mosaics; the red-first outputs reach the same routines, which take
    // the channel order from the destination's format.
    Error ConvertBayerImageToBGR(const Image* source, Image* destination);
    Error ConvertBayer16ImageToBGR(const Image* source, Image* destination);
    Error ConvertBayer16ImageToBGR16(const Image* source, Image* destination);
    Error ConvertBayerImageToBGRU(const Image* source, Image* destination);
    Error ConvertBayer16ImageToBGRU(const Image* source, Image* destination);
    Error ConvertBayer12Helper(const Image* source, Image* destination, PixelFormat output);
    Error ConvertBayer12ImageToBGR(const Image* source, Image* destination);
    Error ConvertBayer12ImageToBGR16(const Image* source, Image* destination);
    Error ConvertBayer12ImageToBGRU(const Image* source, Image* destination);

    AlphaChannelSetter& AlphaSetter() { return alphaSetter_; }

private:
    // What a Bayer routine writes: three 8-bit, four 8-bit or three 16-bit
    // channels, in the order the destination's format names.
    enum class BayerOutput { Three8, Four8, Three16 };
    Error ConvertBayerMosaic(const Image* source, Image* destination, bool sixteenBitSource,
                             BayerOutput output);
    Error DemosaicInPool(const Image* source, Image* destination,
                         ColorProcessingAlgorithm algorithm);

    // Lock order: Initialize holds initMutex_ while it reads and sets the
    // flag under stateMutex_.
    //   initMutex_ -> stateMutex_
    Mutex initMutex_;                                          // held for the whole of Initialize
    mutable Mutex stateMutex_ QV2_ACQUIRED_AFTER(initMutex_);  // guards initialized_
    bool initialized_ QV2_GUARDED_BY(stateMutex_) = false;
    // Created by the first Initialize and kept until destruction; it keeps no
    // state between frames, so concurrent conversions share it safely.
    std::unique_ptr<MRXJPEGDecoder> jpegDecoder_;
    // Created by the first Initialize and published with the initialised flag
    // like the decoder; destroyed after the alpha worker (members go in
    // reverse order), which no Bayer conversion can still be using by then.
    std::unique_ptr<BayerProcessor> bayerProcessor_;
    AlphaChannelSetter alphaSetter_;  // its worker runs as long as the converter
};

}  // namespace Quilvex2
