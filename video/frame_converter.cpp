#include "video/frame_converter.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

extern "C" {
#include <libswscale/swscale.h>

#include <libavutil/frame.h>
}

namespace Quilvex2 {
namespace {

// Band edges lie on multiples of this many rows, which keeps every band's
// rows in the same phase as the whole frame's for the scaler's ordered
// dither, and whole rows of the half-height chroma planes.
constexpr int kBandAlignment = 16;
// The rows converted above and below a band and then dropped: more than the
// reach of the vertical chroma filter, so that the band's own rows see the
// same neighbours as in a conversion of the whole frame.
constexpr int kBandMargin = 16;
// Bands thinner than this would convert more margin than band.
constexpr int kLeastBandRows = 64;

}  // namespace

std::unique_ptr<FrameConverter> FrameConverter::Create(int inputWidth, int inputHeight,
                                                       AVPixelFormat inputFormat, int outputWidth,
                                                       int outputHeight, int flags,
                                                       unsigned int bands)
{
    std::unique_ptr<FrameConverter> converter(new (std::nothrow) FrameConverter);
    if (!converter) {
        return nullptr;
    }
    converter->width_ = outputWidth;
    // A band converted apart from its neighbours is the same as the whole
    // frame's rows only where no row is scaled, and 4:2:0 needs even edges.
    const bool sameSize = inputWidth == outputWidth && inputHeight == outputHeight;
    const int most = sameSize && outputHeight % 2 == 0 ? outputHeight / kLeastBandRows : 1;
    const int count = std::max(1, std::min(static_cast<int>(bands), most));
    try {
        std::vector<int> edges;
        for (int b = 0; b <= count; ++b) {
            const int edge = b == count ? outputHeight
                                        : static_cast<int>(int64_t{outputHeight} * b / count) /
                                              kBandAlignment * kBandAlignment;
            if (edges.empty() || edge > edges.back()) {
                edges.push_back(edge);
            }
        }
        converter->bands_.resize(edges.size() - 1);
        for (size_t b = 0; b + 1 < edges.size(); ++b) {
            Band& band = converter->bands_[b];
            band.firstRow = edges[b];
            band.endRow = edges[b + 1];
            const bool alone = edges.size() == 2;
            band.firstSourceRow = alone ? 0 : std::max(0, band.firstRow - kBandMargin);
            band.endSourceRow =
                alone ? inputHeight : std::min(inputHeight, band.endRow + kBandMargin);
            const int rows = band.endSourceRow - band.firstSourceRow;
            band.scaler = sws_getContext(inputWidth, rows, inputFormat, outputWidth,
                                         alone ? outputHeight : rows, AV_PIX_FMT_YUV420P, flags,
                                         nullptr, nullptr, nullptr);
            if (band.scaler == nullptr) {
                return nullptr;
            }
            if (!alone) {
                band.scratch = av_frame_alloc();
                if (band.scratch == nullptr) {
                    return nullptr;
                }
                band.scratch->format = AV_PIX_FMT_YUV420P;
                band.scratch->width = outputWidth;
                band.scratch->height = rows;
                if (av_frame_get_buffer(band.scratch, 0) < 0) {
                    return nullptr;
                }
            }
        }
        if (converter->bands_.size() > 1) {
            converter->helpers_ = std::make_unique<BandWorkers>(
                static_cast<unsigned int>(converter->bands_.size() - 1));
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    } catch (const std::system_error&) {
        // Without helpers the bands are still converted, one after the other.
    }
    return converter;
}

FrameConverter::~FrameConverter()
{
    helpers_.reset();
    for (Band& band : bands_) {
        sws_freeContext(band.scaler);
        av_frame_free(&band.scratch);
    }
}

void FrameConverter::Convert(const uint8_t* data, int stride, AVFrame* picture)
{
    Job job{this, data, stride, picture};
    if (helpers_) {
        helpers_->Run(static_cast<unsigned int>(bands_.size()), &ConvertBand, &job);
        return;
    }
    for (unsigned int band = 0; band < bands_.size(); ++band) {
        ConvertBand(&job, band);
    }
}

void FrameConverter::ConvertBand(void* context, unsigned int index)
{
    const Job& job = *static_cast<const Job*>(context);
    const Band& band = job.converter->bands_[index];
    const uint8_t* const source[1] = {job.data + int64_t{band.firstSourceRow} * job.stride};
    const int sourceStride[1] = {job.stride};
    const int rows = band.endSourceRow - band.firstSourceRow;
    if (band.scratch == nullptr) {
        sws_scale(band.scaler, source, sourceStride, 0, rows, job.picture->data,
                  job.picture->linesize);
        return;
    }
    AVFrame* scratch = band.scratch;
    sws_scale(band.scaler, source, sourceStride, 0, rows, scratch->data, scratch->linesize);
    // The band's own rows go to the picture, luma whole, chroma at half
    // height and width.
    for (int plane = 0; plane < 3; ++plane) {
        const int shift = plane == 0 ? 0 : 1;
        const int width = plane == 0 ? job.converter->width_ : (job.converter->width_ + 1) / 2;
        for (int r = band.firstRow >> shift; r < band.endRow >> shift; ++r) {
            std::memcpy(job.picture->data[plane] + int64_t{r} * job.picture->linesize[plane],
                        scratch->data[plane] +
                            int64_t{r - (band.firstSourceRow >> shift)} * scratch->linesize[plane],
                        static_cast<size_t>(width));
        }
    }
}

}  // namespace Quilvex2
