// The process-wide pixel-format converter behind Image::Convert.
#pragma once

#include <mutex>

#include "core/common/singleton.h"
#include "quilvex2/error.h"
#include "quilvex2/image.h"

namespace Quilvex2 {

class QV2_API ImageConverter : public Singleton<ImageConverter> {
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
    /// for the result first.
    Error Convert(const Image* source, PixelFormat format, Image* destination);
    Error ConvertInPlace(Image* image, PixelFormat format);

    /// Swaps red and blue in a tile pattern.
    static BayerTileFormat AbusePixelFormat(BayerTileFormat tile);

private:
    std::mutex initMutex_;           // held for the whole of Initialize
    mutable std::mutex stateMutex_;  // guards initialized_
    bool initialized_ = false;
};

}  // namespace Quilvex2
