// A stand-in for the image-file library, opened by the loader tests in its
// place: it has the entry points the filer calls (all but the save when
// built with QV2_FAKE_WITHOUT_SAVE), counts initialisations, and makes no
// bitmap. It uses no C++ library statics, so that it leaves the process when
// its last handle is closed.
#include <atomic>

#include <FreeImage.h>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::atomic<int> initialised{0};
std::atomic<int> deinitialised{0};

}  // namespace

/// How often the library was initialised and de-initialised since it was
/// loaded.
FAKE_EXPORT void FakeImageFileLibraryCalls(int* initialise, int* deinitialise)
{
    *initialise = initialised.load();
    *deinitialise = deinitialised.load();
}

FAKE_EXPORT void FreeImage_Initialise(BOOL)
{
    ++initialised;
}

FAKE_EXPORT void FreeImage_DeInitialise()
{
    ++deinitialised;
}

FAKE_EXPORT FIBITMAP* FreeImage_Allocate(int, int, int, unsigned, unsigned, unsigned)
{
    return nullptr;
}

FAKE_EXPORT FIBITMAP* FreeImage_AllocateT(FREE_IMAGE_TYPE, int, int, int, unsigned, unsigned,
                                          unsigned)
{
    return nullptr;
}

FAKE_EXPORT void FreeImage_Unload(FIBITMAP*)
{}

FAKE_EXPORT BYTE* FreeImage_GetScanLine(FIBITMAP*, int)
{
    return nullptr;
}

FAKE_EXPORT RGBQUAD* FreeImage_GetPalette(FIBITMAP*)
{
    return nullptr;
}

FAKE_EXPORT FIBITMAP* FreeImage_ConvertFromRawBits(BYTE*, int, int, int, unsigned, unsigned,
                                                   unsigned, unsigned, BOOL)
{
    return nullptr;
}

FAKE_EXPORT FIBITMAP* FreeImage_ColorQuantize(FIBITMAP*, FREE_IMAGE_QUANTIZE)
{
    return nullptr;
}

#ifndef QV2_FAKE_WITHOUT_SAVE
FAKE_EXPORT BOOL FreeImage_SaveToHandle(FREE_IMAGE_FORMAT, FIBITMAP*, FreeImageIO*, fi_handle, int)
{
    return FALSE;
}
#endif
