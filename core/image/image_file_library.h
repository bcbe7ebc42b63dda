// The image-file library (FreeImage), opened when the first file is saved
// rather than linked: it brings some thirty libraries of its own, whose
// loading and relocation every program would otherwise pay at start-up,
// though most never save a file.
#pragma once

#include <atomic>
#include <string>

#include <FreeImage.h>

#include "core/common/mutex.h"
#include "core/common/private.h"
#include "quilvex2/error.h"

namespace Quilvex2 {

/// The entry points of the image-file library that the filer calls.
struct ImageFileFunctions {
    decltype(&FreeImage_Initialise) Initialise;
    decltype(&FreeImage_DeInitialise) DeInitialise;
    decltype(&FreeImage_Allocate) Allocate;
    decltype(&FreeImage_AllocateT) AllocateT;
    decltype(&FreeImage_Unload) Unload;
    decltype(&FreeImage_GetScanLine) GetScanLine;
    decltype(&FreeImage_GetPalette) GetPalette;
    decltype(&FreeImage_ConvertFromRawBits) ConvertFromRawBits;
    decltype(&FreeImage_ColorQuantize) ColorQuantize;
    decltype(&FreeImage_SaveToHandle) SaveToHandle;
};

class ImageFileLibrary {
public:
    /// The library of the given file name, looked up as dlopen looks up a
    /// name (the installed name, its SONAME, in production); nothing is
    /// opened yet.
    explicit ImageFileLibrary(std::string name);
    /// De-initialises and closes the library if it was opened.
    ~ImageFileLibrary();
    ImageFileLibrary(const ImageFileLibrary&) = delete;
    ImageFileLibrary& operator=(const ImageFileLibrary&) = delete;

    /// The library's entry points: the first call opens it, resolves every
    /// entry point and initialises it, once however many threads ask at the
    /// same time. A library that cannot be opened or lacks an entry point
    /// gives an ImageLibraryFailure naming it, and is tried again on the
    /// next call.
    Error Functions(const ImageFileFunctions** functions);

    /// The process-wide one, over the installed library: what every save
    /// uses. It lives until the library that holds this code is unloaded.
    static ImageFileLibrary& Process();

private:
    Error Open() QV2_REQUIRES(openLock_);

    const std::string name_;
    // Guards handle_ and functions_ while the library is opened; once ready_
    // points to functions_ they no longer change and are read through it.
    Mutex openLock_;
    void* handle_ QV2_GUARDED_BY(openLock_) = nullptr;
    ImageFileFunctions functions_ QV2_GUARDED_BY(openLock_){};
    std::atomic<const ImageFileFunctions*> ready_{nullptr};
};

}  // namespace Quilvex2
