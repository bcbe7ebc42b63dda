/*
 * Keeps the plain C record in step with the C++ image it points to. The record is a snapshot:
 * later changes to the image show up only after another refresh, so wrappers that alter an image
 * refresh its record afterwards.
 */
#include "capi/quilvex/image_record.h"

namespace Quilvex2::CInterface {

Image* ImageOf(const qv2Image* record)
{
    return record == nullptr ? nullptr : static_cast<Image*>(record->imageImpl);
}

void RefreshImageRecord(qv2Image* record)
{
    Image* image = ImageOf(record);
    unsigned int rows = 0;
    unsigned int cols = 0;
    unsigned int stride = 0;
    // Starting values, so the record gets defined contents even if GetDimensions writes nothing;
    // its result is not looked at.
    PixelFormat format = PixelFormat::Mono8;
    BayerTileFormat tile = BayerTileFormat::None;
    image->GetDimensions(&rows, &cols, &stride, &format, &tile);
    record->rows = rows;
    record->cols = cols;
    record->stride = stride;
    record->format = static_cast<uint32_t>(format);
    record->bayerFormat = static_cast<uint32_t>(tile);
    record->pData = image->GetData();
    // Not the image's own data size: what a C caller may read row by row.
    record->dataSize = rows * stride;
    record->receivedDataSize = image->GetReceivedDataSize();
}

void MakeImageView(Image* image, qv2Image* view)
{
    view->imageImpl = image;
    view->ownsImage = 0;
    RefreshImageRecord(view);
}

}  // namespace Quilvex2::CInterface
