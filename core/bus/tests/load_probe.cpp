// A module that uses libquilvex as an application would, loaded and unloaded
// by the library load test: loading it loads the library, unloading it lets
// the library go.

#include "core/bus/tests/test_support.h"
#include "quilvex2/bus_manager.h"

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
