// The frame encoder of MJPEG recordings: one image in, one baseline JFIF
// stream out, written into a bounded buffer of the caller's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/common/private.h"
#include "quilvex2/image.h"

namespace Quilvex2 {

/// The encoder's settings; only the quality takes effect.
struct PARAMS_JPEG {
    unsigned int quality = 75;         // 0 to 100
    unsigned int restartInterval = 0;  // always 0: no restart markers
};

class MRXJPEGEncoder {
public:
    static constexpr int kOk = 0;
    static constexpr int kFailed = -2;
    static constexpr int kBadQuality = -7;

    MRXJPEGEncoder();
    MRXJPEGEncoder(const MRXJPEGEncoder&) = delete;
    MRXJPEGEncoder& operator=(const MRXJPEGEncoder&) = delete;
    virtual ~MRXJPEGEncoder();

    /// Resets the settings (quality 75); returns 0.
    int Init();
    /// Above 100 returns -7 and keeps the old value.
    int SetQuality(unsigned int quality);
    unsigned int GetQuality() const { return params_.quality; }
    PARAMS_JPEG GetParams() const { return params_; }
    int SetParams(const PARAMS_JPEG* params);
    /// Keeps a memory output of the encoder's own; EncodeImage does not use it.
    int SetOutputBuffer(void* buffer, int size);

    /// Encodes BGR, Mono8 or Raw8 rows (read at the image's stride) into
    /// `out`, whose capacity is *size. On success *size is the stream's length
    /// and 0 is returned; on any failure, a full buffer included, -2 and *size
    /// is unchanged. Nothing is written past the capacity.
    int EncodeImage(const Image* image, unsigned char* out, unsigned int* size);

    /// A capacity no stream of a width x height picture of `components`
    /// samples per pixel can exceed, whatever the quality and the content.
    static uint64_t MaxEncodedSize(uint32_t width, uint32_t height, uint32_t components);

private:
    struct Kit;
    Kit* kit_;  // the library's compressor, created once and reused
    PARAMS_JPEG params_;
    void* ownOutput_ = nullptr;
    int ownOutputSize_ = 0;
};

}  // namespace Quilvex2
