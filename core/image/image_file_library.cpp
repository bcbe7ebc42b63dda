/*
 * Loads FreeImage at run time and hands out a table of its functions. Functions answers from an
 * atomic pointer once that is set; until then callers queue on the lock and one of them runs Open.
 * Open loads, resolves and initialises through locals and fills the members only when all of that
 * has succeeded. The pointer is published last, so a non-null value tells readers and the
 * destructor alike that the table and the handle are complete.
 */
#include "core/image/image_file_library.h"

#include <utility>

#include <dlfcn.h>

#include "core/error/internal_error.h"

namespace Quilvex2 {

namespace {

static constexpr char kErrorSource[] = "ImageFileLibrary";

// The entry point `symbol` of an open library into `slot`; false when the
// library has none.
template <typename Function> bool Resolve(void* handle, const char* symbol, Function* slot)
{
    *slot = reinterpret_cast<Function>(::dlsym(handle, symbol));
    // A failed lookup leaves null in the slot, so the slot itself is the result.
    return *slot != nullptr;
}

}  // namespace

ImageFileLibrary::ImageFileLibrary(std::string name) : name_(std::move(name))
{}

ImageFileLibrary::~ImageFileLibrary()
{
    // Null means that no Open succeeded, so there is neither a handle to close nor anything to
    // de-initialise.
    if (ready_.load(std::memory_order_acquire) == nullptr) {
        return;
    }
    // This must come before dlclose, which may unmap the code being called.
    functions_.DeInitialise();
    ::dlclose(handle_);
}

Error ImageFileLibrary::Functions(const ImageFileFunctions** functions)
{
    // The acquire pairs with the release store below: a thread that sees the pointer also sees the
    // filled table.
    const ImageFileFunctions* ready = ready_.load(std::memory_order_acquire);
    if (ready == nullptr) {
        const LockGuard lock(openLock_);
        // Another thread may have finished opening while this one waited. Relaxed is enough here,
        // because the lock already orders the two.
        ready = ready_.load(std::memory_order_relaxed);
        if (ready == nullptr) {
            const Error opened = Open();
            if (opened != ErrorType::Ok) {
                return opened;
            }
            ready = &functions_;
            ready_.store(ready, std::memory_order_release);
        }
    }
    *functions = ready;
    return InternalError(ErrorType::Ok);
}

Error ImageFileLibrary::Open()
{
    // Local: the library's own dependencies (and the instantiations they
    // share) stay out of the global scope that later libraries resolve in.
    void* handle = ::dlopen(name_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = ::dlerror();
        return QV2_ERROR(ErrorType::ImageLibraryFailure,
                         "The image file library %s could not be loaded: %s.", name_.c_str(),
                         reason != nullptr ? reason : "unknown reason");
    }
    ImageFileFunctions f{};
    const char* missing = nullptr;
    // After the first miss the remaining lookups are skipped, so the error names the first absent
    // symbol.
    const auto need = [handle, &missing](const char* symbol, auto* slot) {
        if (missing == nullptr && !Resolve(handle, symbol, slot)) {
            missing = symbol;
        }
    };
    need("FreeImage_Initialise", &f.Initialise);
    need("FreeImage_DeInitialise", &f.DeInitialise);
    need("FreeImage_Allocate", &f.Allocate);
    need("FreeImage_AllocateT", &f.AllocateT);
    need("FreeImage_Unload", &f.Unload);
    need("FreeImage_GetScanLine", &f.GetScanLine);
    need("FreeImage_GetPalette", &f.GetPalette);
    need("FreeImage_ConvertFromRawBits", &f.ConvertFromRawBits);
    need("FreeImage_ColorQuantize", &f.ColorQuantize);
    need("FreeImage_SaveToHandle", &f.SaveToHandle);
    if (missing != nullptr) {
        ::dlclose(handle);
        return QV2_ERROR(ErrorType::ImageLibraryFailure,
                         "The image file library %s could not be loaded: it has no %s.",
                         name_.c_str(), missing);
    }
    // The argument is "load only local plug-ins".
    f.Initialise(FALSE);
    functions_ = f;
    handle_ = handle;
    return InternalError(ErrorType::Ok);
}

ImageFileLibrary& ImageFileLibrary::Process()
{
    static ImageFileLibrary library(QV2_IMAGE_FILE_LIBRARY);
    return library;
}

}  // namespace Quilvex2
