// Loading and unloading libquilvex: loading starts no thread; a bus manager
// made through the loaded library starts the bus master, and once it is gone
// and the library unloaded, no thread of the library is left and the library
// is out of the process. Twice, so that the second load finds its statics
// made afresh. Loading it does not load the image-file library; the first
// save does, and the library still leaves on unload. GigE enumeration
// broadcasts: runs in a private network namespace.
#include <cstdlib>
#include <memory>
#include <string>

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/bus/tests/test_support.h"
#include "tests/sim/gige/sim_gige_camera.h"
#include "tests/sim/sim_camera.h"

namespace {

using bus_test::ThreadCount;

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
        EXPECT_FALSE(Loaded(QV2_LIBRARY_PATH)) << "unloaded, statics and all";
        EXPECT_EQ(ThreadCount(), baseline);
    }
}

// The image-file library: not at load, opened by the first save. Once
// opened it stays in the process whatever the library does: it defines
// unique symbols of its own, and the dynamic linker keeps such a library for
// good (the loader's closing of it is tested against a stand-in in the
// image tests). Its staying must not keep libquilvex.
TEST(LibraryLoad, FirstSaveOpensTheImageFileLibraryAndUnloadStillLeavesNone)
{
    ASSERT_FALSE(Loaded(QV2_LIBRARY_PATH)) << "this program must not link the library";
    ASSERT_FALSE(Loaded(QV2_IMAGE_FILE_LIBRARY)) << "nor the image-file library";
    char directory[] = "/tmp/qv2-load-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string file = std::string(directory) + "/probe.png";

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        void* library = dlopen(QV2_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        void* probe = dlopen(QV2_LOAD_PROBE_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(probe, nullptr) << dlerror();
        if (round == 0) {
            EXPECT_FALSE(Loaded(QV2_IMAGE_FILE_LIBRARY)) << "loading does not open it";
        }
        using SaveImage = int (*)(const char*);
        auto save = reinterpret_cast<SaveImage>(dlsym(probe, "LoadProbeSaveImage"));
        ASSERT_NE(save, nullptr);
        EXPECT_EQ(save(file.c_str()), 0) << "the save succeeds, also after a reload";
        EXPECT_EQ(access(file.c_str(), F_OK), 0);
        EXPECT_TRUE(Loaded(QV2_IMAGE_FILE_LIBRARY)) << "the first save opened it";
        unlink(file.c_str());

        EXPECT_EQ(dlclose(probe), 0);
        EXPECT_EQ(dlclose(library), 0);
        EXPECT_FALSE(Loaded(QV2_LIBRARY_PATH)) << "unloaded, image-file library or not";
    }
    rmdir(directory);
}

}  // namespace
