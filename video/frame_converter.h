// The conversion of packed 24-bit frames into the planar YUV 4:2:0 pictures
// of the H.264 encoder, with libswscale, in horizontal bands converted at the
// same time on helper threads and the caller's.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "core/common/private.h"
#include "video/band_workers.h"

struct AVFrame;
struct SwsContext;

namespace Quilvex2 {

class FrameConverter {
public:
    /// A converter from inputWidth x inputHeight pixels of `inputFormat` to
    /// YUV 4:2:0 of the output size with the scaler's `flags`, in up to
    /// `bands` bands; null when the scaler refuses the sizes or there is no
    /// memory. Only a frame of the same size in and out, and tall enough, is
    /// cut into bands; when the helpers cannot be started, the caller's
    /// thread converts the bands one after the other.
    static std::unique_ptr<FrameConverter> Create(int inputWidth, int inputHeight,
                                                  AVPixelFormat inputFormat, int outputWidth,
                                                  int outputHeight, int flags, unsigned int bands);
    ~FrameConverter();
    FrameConverter(const FrameConverter&) = delete;
    FrameConverter& operator=(const FrameConverter&) = delete;

    /// Converts the rows at `data`, `stride` bytes apart, top row first, into
    /// the planes of `picture`; the same bytes as one conversion of the whole
    /// frame with one scaling context.
    void Convert(const uint8_t* data, int stride, AVFrame* picture);

    unsigned int Bands() const { return static_cast<unsigned int>(bands_.size()); }

private:
    // Rows [firstRow, endRow) of the output, converted from the input rows
    // [firstSourceRow, endSourceRow) into `scratch`, whose rows from
    // firstRow - firstSourceRow on are the band's.
    struct Band {
        SwsContext* scaler = nullptr;
        AVFrame* scratch = nullptr;  // null for a frame of one band
        int firstSourceRow = 0;
        int endSourceRow = 0;
        int firstRow = 0;
        int endRow = 0;
    };
    // What a band's task reads of one Convert.
    struct Job {
        FrameConverter* converter;
        const uint8_t* data;
        int stride;
        AVFrame* picture;
    };

    FrameConverter() = default;
    static void ConvertBand(void* job, unsigned int band);

    int width_ = 0;
    std::vector<Band> bands_;
    std::unique_ptr<BandWorkers> helpers_;  // none for a frame of one band
};

}  // namespace Quilvex2
