#include "core/image/image_filer.h"

#include "core/error/internal_error.h"

namespace Quilvex2 {

namespace {
static constexpr char kErrorSource[] = "ImageFiler";

Error NotYet()
{
    return QV2_ERROR(ErrorType::NotImplemented, "Not implemented yet.");
}
}  // namespace

ImageFiler& ImageFiler::Instance()
{
    static ImageFiler filer;
    return filer;
}

ImageFiler::~ImageFiler() = default;

Error ImageFiler::Save(const char*, ImageFileFormat, Image*)
{
    return NotYet();
}
Error ImageFiler::Save(const char*, PGMOption*, Image*)
{
    return NotYet();
}
Error ImageFiler::Save(const char*, PPMOption*, Image*)
{
    return NotYet();
}
Error ImageFiler::Save(const char*, PNGOption*, Image*)
{
    return NotYet();
}
Error ImageFiler::Save(const char*, JPEGOption*, Image*)
{
    return NotYet();
}
Error ImageFiler::Save(const char*, JPG2Option*, Image*)
{
    return NotYet();
}
Error ImageFiler::Save(const char*, TIFFOption*, Image*)
{
    return NotYet();
}
Error ImageFiler::Save(const char*, BMPOption*, Image*)
{
    return NotYet();
}

}  // namespace Quilvex2
