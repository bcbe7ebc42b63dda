// A module that uses libquilvex as an application would, loaded and unloaded
// by the library load test: loading it loads the library, unloading it lets
// the library go.

#include <vector>

#include "core/bus/tests/test_support.h"
#include "quilvex2/bus_manager.h"
#include "quilvex2/image.h"

namespace {

using bus_test::ThreadCount;

void Ignore(void*, unsigned)
{}

}  // namespace

/// Lists the cameras through a bus manager with a callback registered; the
/// threads of the process while it runs are written to `threadsWhileRunning`.
/// -1 when the bus manager failed.
extern "C" __attribute__((visibility("default"))) int LoadProbeListCameras(int* threadsWhileRunning)
{
    using namespace Quilvex2;
    BusManager manager;
    unsigned count = 0;
    void* handle = nullptr;
    if (manager.GetNumOfCameras(&count) != ErrorType::Ok ||
        manager.RegisterCallback(&Ignore, BusCallbackType::BusReset, nullptr, &handle) !=
            ErrorType::Ok ||
        manager.RescanBus() != ErrorType::Ok) {
        return -1;
    }
    *threadsWhileRunning = ThreadCount();
    if (manager.UnregisterCallback(handle) != ErrorType::Ok) {
        return -1;
    }
    return static_cast<int>(count);
}

/// Saves a small grey image at `path` (its extension names the format); the
/// error type, 0 for success.
extern "C" __attribute__((visibility("default"))) int LoadProbeSaveImage(const char* path)
{
    using namespace Quilvex2;
    constexpr unsigned kSide = 8;
    std::vector<unsigned char> pixels(kSide * kSide);
    for (unsigned i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<unsigned char>(i * 3);
    }
    Image image(kSide, kSide, kSide, pixels.data(), static_cast<unsigned>(pixels.size()),
                PixelFormat::Mono8);
    return static_cast<int>(image.Save(path, ImageFileFormat::FileFormatFromExtension).GetType());
}
