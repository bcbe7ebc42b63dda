// The qv2Image record and the class library's image behind it: the refresh
// that copies the image's description into the record, and the view of an
// image the record does not own (what an image callback hands to C).
#pragma once

#include "core/common/private.h"
#include "quilvex2-c/image.h"
#include "quilvex2/image.h"

namespace Quilvex2::CInterface {

/// The record's image; null for a null record or one without an image.
Image* ImageOf(const qv2Image* record);

/// Copies rows, columns, stride, pixel format and Bayer tile format, the
/// data pointer and the received data size of the record's image into the
/// record; dataSize becomes rows times stride. The record must hold an image.
void RefreshImageRecord(qv2Image* record);

/// Makes `view` show `image` without owning it: qv2DestroyImage refuses the
/// view, so the image stays with whoever owns it.
void MakeImageView(Image* image, qv2Image* view);

/// The C code of a class library error.
inline qv2Error CodeOf(const Error& error)
{
    return static_cast<qv2Error>(error.GetType());
}

/// What the wrappers answer for a null or unsuitable argument.
constexpr qv2Error kInvalidArgument = static_cast<qv2Error>(ErrorType::InvalidParameter);
/// What the wrappers answer when memory runs out making an object.
constexpr qv2Error kOutOfMemory = static_cast<qv2Error>(ErrorType::MemoryAllocationFailed);
constexpr qv2Error kOk = static_cast<qv2Error>(ErrorType::Ok);

}  // namespace Quilvex2::CInterface
