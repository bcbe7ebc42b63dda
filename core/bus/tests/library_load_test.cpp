// Loading and unloading libquilvex: loading starts no thread; a bus manager
// made through the loaded library starts the bus master, and once it is gone
// and the library unloaded, no thread of the library is left and the library
// is out of the process. Twice, so that the second load finds its statics
// made afresh. GigE enumeration broadcasts: runs in a private network
// namespace.
#include <cstdlib>
#include <memory>

#include <dlfcn.h>

#include <gtest/gtest.h>

#include "core/bus/tests/test_support.h"
#include "tests/sim/gige/sim_gige_camera.h"
#include "tests/sim/sim_camera.h"

namespace {

using bus_test::ThreadCount;

// A sanitizer's runtime keeps the instrumented library mapped after its last
// dlclose; the threads are checked all the same.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

bool Loaded(const char* path)
{
    void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) {
        dlclose(handle);
    }
    return handle != nullptr;
}

TEST(LibraryLoad, LoadStartsNoThreadAndUnloadLeavesNone)
{
    if (std::getenv("QV2_IN_NETNS") == nullptr) {
        GTEST_SKIP() << "GigE enumeration broadcasts: only inside a private network namespace";
    }
    Quilvex2::sim::SimCamera model;
    Quilvex2::sim::GigEIdentity identity;
    identity.ip = 0x7F000002;
    Quilvex2::sim::SimGigECamera camera(model, identity);
    ASSERT_FALSE(Loaded(QV2_LIBRARY_PATH)) << "this program must not link the library";
    const int baseline = ThreadCount();

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        void* library = dlopen(QV2_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        EXPECT_EQ(ThreadCount(), baseline) << "loading starts no thread";

        void* probe = dlopen(QV2_LOAD_PROBE_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(probe, nullptr) << dlerror();
        using ListCameras = int (*)(int*);
        auto list = reinterpret_cast<ListCameras>(dlsym(probe, "LoadProbeListCameras"));
        ASSERT_NE(list, nullptr);
        int running = 0;
        EXPECT_EQ(list(&running), 1);
        EXPECT_GT(running, baseline) << "the bus master's worker ran";
        EXPECT_EQ(ThreadCount(), baseline) << "the last bus manager stopped every thread";

        EXPECT_EQ(dlclose(probe), 0);
        EXPECT_EQ(dlclose(library), 0);
        if (!kSanitized) {
            EXPECT_FALSE(Loaded(QV2_LIBRARY_PATH)) << "unloaded, statics and all";
        }
        EXPECT_EQ(ThreadCount(), baseline);
    }
}

}  // namespace
