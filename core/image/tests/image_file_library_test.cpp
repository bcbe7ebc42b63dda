// Opening the image-file library on first use, against stand-ins of it: the
// first use opens and initialises it once however many threads ask at the
// same time, the loader de-initialises and closes it when it goes, and a
// library that cannot be loaded is a clear error, for the loader and for
// every save that needs it, while the saves that do not need it still work.
#include "core/image/image_file_library.h"

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/image/image_filer.h"
#include "core/image/tests/file_reader.h"
#include "quilvex2/image.h"
#include "quilvex2/image_file.h"

namespace Quilvex2 {
namespace {

using FileReaders::TempDir;

// Both paths come from macros the build has to define as string literals.
constexpr char kFake[] = QV2_FAKE_IMAGE_FILE_LIBRARY;
constexpr char kFakeWithoutSave[] = QV2_FAKE_IMAGE_FILE_LIBRARY_WITHOUT_SAVE;
constexpr char kMissing[] = "libqv2-no-such-image-file-library.so.0";

bool Mapped(const char* path)
{
    // RTLD_NOLOAD returns a handle only if the library is already in the process, so asking does
    // not load it. A handle that is returned adds a reference, and without the dlclose below the
    // library would stay mapped and spoil later checks.
    void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) {
        dlclose(handle);
    }
    return handle != nullptr;
}

// The equality and the stream output below let gtest compare both counts at once and print them in
// words when they differ.
struct Calls {
    int initialise;
    int deinitialise;
    bool operator==(const Calls& other) const
    {
        return initialise == other.initialise && deinitialise == other.deinitialise;
    }
};

std::ostream& operator<<(std::ostream& out, const Calls& calls)
{
    return out << "initialised " << calls.initialise << ", de-initialised " << calls.deinitialise;
}

// The stand-in's own count, read through a handle of the test's.
Calls CallsOf(void* handle)
{
    using Read = void (*)(int*, int*);
    const auto read = reinterpret_cast<Read>(dlsym(handle, "FakeImageFileLibraryCalls"));
    // If the symbol is missing the counts stay at -1, which matches no expectation, so it cannot
    // pass for a library that was never initialised.
    Calls calls{-1, -1};
    if (read != nullptr) {
        read(&calls.initialise, &calls.deinitialise);
    }
    return calls;
}

TEST(ImageFileLibrary, FirstUseFromManyThreadsOpensOnceAndTheLoaderClosesIt)
{
    ASSERT_FALSE(Mapped(kFake));
    void* observer = nullptr;
    {
        ImageFileLibrary library(kFake);
        EXPECT_FALSE(Mapped(kFake)) << "nothing is opened before the first use";

        constexpr int kThreads = 8;
        // A simple starting gate: each thread counts itself in and spins until the count reaches
        // zero, so that the first calls to Functions fall as close together as possible.
        std::atomic<int> waiting{kThreads};
        std::vector<const ImageFileFunctions*> seen(kThreads, nullptr);
        // Each thread writes only its own element, so no lock is needed, and join makes the
        // results visible here. Starting from Undefined means a result that was never written
        // cannot look like Ok.
        std::vector<ErrorType> results(kThreads, ErrorType::Undefined);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // The index is captured by value because the loop changes it while earlier threads are
            // still running.
            threads.emplace_back([&, t] {
                --waiting;
                while (waiting.load() > 0) {
                    std::this_thread::yield();
                }
                results[t] = library.Functions(&seen[t]).GetType();
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        for (int t = 0; t < kThreads; ++t) {
            EXPECT_EQ(results[t], ErrorType::Ok) << "thread " << t;
            // All threads must get the same table, not equal copies of it.
            EXPECT_EQ(seen[t], seen[0]) << "thread " << t;
        }
        ASSERT_NE(seen[0], nullptr);
        EXPECT_NE(seen[0]->SaveToHandle, nullptr);

        // Succeeds only if the loader has already opened the library, since this call will not
        // load it.
        observer = dlopen(kFake, RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(observer, nullptr) << "the first use opened it";
        EXPECT_EQ(CallsOf(observer), (Calls{1, 0}));

        const ImageFileFunctions* again = nullptr;
        EXPECT_EQ(library.Functions(&again).GetType(), ErrorType::Ok);
        EXPECT_EQ(again, seen[0]);
        EXPECT_EQ(CallsOf(observer), (Calls{1, 0})) << "a later use opens nothing";
    }
    // The loader was destroyed at the end of the block above. Its de-initialise call can be seen
    // only because the observer still holds the library.
    EXPECT_EQ(CallsOf(observer), (Calls{1, 1})) << "de-initialised when the loader went";
    // The observer's own reference has to go first; if the library is still mapped after that, the
    // loader failed to close its handle.
    dlclose(observer);
    EXPECT_FALSE(Mapped(kFake)) << "and closed: the loader holds no handle any more";
}

TEST(ImageFileLibrary, WhatCannotBeLoadedIsAClearErrorEveryTime)
{
    struct Case {
        const char* library;
        const char* says;
    } cases[] = {
        {kMissing, "could not be loaded: "},
        {kFakeWithoutSave, "could not be loaded: it has no FreeImage_SaveToHandle."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.library);
        ImageFileLibrary library(c.library);
        // The second attempt uses the same loader, so a failure must be reported in full again and
        // not turn into a success or an empty message.
        for (int attempt = 0; attempt < 2; ++attempt) {
            SCOPED_TRACE(attempt);
            const ImageFileFunctions* functions = nullptr;
            const Error e = library.Functions(&functions);
            EXPECT_EQ(e.GetType(), ErrorType::ImageLibraryFailure);
            const std::string text = e.GetDescription();
            EXPECT_NE(text.find(std::string("The image file library ") + c.library),
                      std::string::npos)
                << text;
            EXPECT_NE(text.find(c.says), std::string::npos) << text;
            EXPECT_EQ(functions, nullptr);
            EXPECT_FALSE(Mapped(c.library)) << "a library that fails is closed again";
        }
    }
}

std::string Contents(const std::string& path)
{
    // Opened as binary so that no byte is translated. A file that cannot be opened gives an empty
    // string, which the comparison below would reject.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ImageFiler, SavesThatNeedTheImageFileLibraryFailClearlyWithoutIt)
{
    // Declared before the filer, so it is destroyed after it.
    ImageFileLibrary missing(kMissing);
    ImageFiler filer(missing);
    TempDir dir;
    constexpr unsigned kRows = 4;
    constexpr unsigned kCols = 6;
    std::vector<uint8_t> grey(kRows * kCols);
    for (size_t i = 0; i < grey.size(); ++i) {
        grey[i] = static_cast<uint8_t>(i * 7);
    }
    Image mono8(kRows, kCols, kCols, grey.data(), static_cast<unsigned>(grey.size()),
                PixelFormat::Mono8);
    std::vector<uint8_t> wide(kRows * kCols * 2, 0x35);
    // Two 12-bit pixels share three bytes, so 6 columns take 9 bytes a row and 4 rows use 36 of
    // the 48 bytes supplied.
    Image mono12(kRows, kCols, kCols * 3 / 2, wide.data(), static_cast<unsigned>(wide.size()),
                 PixelFormat::Mono12);

    struct Case {
        const char* what;
        const char* file;
        // A plain function pointer is enough because the lambdas in the table capture nothing; the
        // filer, path and image are passed in.
        Error (*save)(ImageFiler&, const char*, Image*);
        Image* image;
    } cases[] = {
        {"PNG", "a.png",
         [](ImageFiler& f, const char* p, Image* i) {
             return f.Save(p, ImageFileFormat::FileFormatFromExtension, i);
         },
         &mono8},
        {"indexed BMP", "b.bmp",
         [](ImageFiler& f, const char* p, Image* i) {
             BMPOption option;
             option.indexedColor8Bit = true;
             return f.Save(p, &option, i);
         },
         &mono8},
        // The 12-bit image is reduced to 8 bits and saved again, by the same filer.
        {"12-bit JPEG", "c.jpg",
         [](ImageFiler& f, const char* p, Image* i) {
             return f.Save(p, ImageFileFormat::FileFormatFromExtension, i);
         },
         &mono12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.Path(c.file);
        const Error e = c.save(filer, path.c_str(), c.image);
        EXPECT_EQ(e.GetType(), ErrorType::ImageLibraryFailure);
        // The name of the library that could not be loaded must reach whoever called Save, not
        // just the loader's caller.
        EXPECT_NE(std::string(e.GetDescription()).find(kMissing), std::string::npos)
            << e.GetDescription();
        // The error is reported as the filer's, even though the failure began in the loader.
        EXPECT_STREQ(e.GetFilename(), "ImageFiler");
        EXPECT_NE(access(path.c_str(), F_OK), 0) << "no file is made";
    }

    // What the filer checks or writes itself is as it was.
    const Error noPath = filer.Save(nullptr, ImageFileFormat::FileFormatPNG, &mono8);
    EXPECT_STREQ(noPath.GetDescription(), "The filename was NULL.");
    const std::string raw = dir.Path("d.raw");
    // RAW is saved with the same filer that has just failed three times, so it must not depend on
    // the library at all.
    ASSERT_EQ(filer.Save(raw.c_str(), ImageFileFormat::FileFormatRAW, &mono8).GetType(),
              ErrorType::Ok);
    // The file is the 24 pixel bytes and nothing more: no header, and no padding since the stride
    // equals the columns.
    EXPECT_EQ(Contents(raw), std::string(grey.begin(), grey.end()));
}

}  // namespace
}  // namespace Quilvex2
