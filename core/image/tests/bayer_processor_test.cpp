// The Bayer worker pool: the code translations, the split into halves, its
// failures, the serialisation of callers and the shutdown of the workers.
#include "core/image/bayer_processor.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/image/tests/bayer_test_support.h"

namespace Quilvex2 {
namespace {

using F = PixelFormat;
using A = ColorProcessingAlgorithm;
using T = BayerTileFormat;

// Drives BayerProcessor through Process and judges it by the returned Error, the output bytes and
// the calls that reach the demosaicing entry. Most of the pool tests pass Recorder::Demosaic to
// the constructor, so each band's arguments and thread are logged before the work goes on to the
// library. That entry is a plain function without a context argument, which is why its state lives
// in one Recorder shared by the whole process. The fixture clears that state before a test, and a
// test that clears it again does so while no Process call is running. Expected pixels come from a
// direct BayerToColor call on the whole image.
void ExpectError(const Error& error, ErrorType type, const char* text)
{
    EXPECT_EQ(error.GetType(), type) << error.GetDescription();
    EXPECT_STREQ(error.GetDescription(), text);
    EXPECT_STREQ(error.GetFilename(), "BayerProcessor");
}

TEST(BayerProcessorCodes, TranslationTables)
{
    // Zero is the answer for a format without a code, so the table holds such formats beside the
    // coded ones, and ends with a bare number cast to the enum.
    const std::pair<F, int> formats[] = {{F::Raw16, 1},  {F::BGR, 2},
                                         {F::BGRU, 3},   {F::BGR16, 4},
                                         {F::RGB8, 6},   {F::RGBU, 7},
                                         {F::RGB16, 8},  {F::Raw8, 0},
                                         {F::BGRU16, 0}, {F::Mono16, 0},
                                         {F::Raw12, 0},  {F::Mono8, 0},
                                         {F::JPEG, 0},   {static_cast<F>(0x12345), 0}};
    for (const auto& [format, code] : formats) {
        EXPECT_EQ(ToBayerToColorFormat(format), code) << static_cast<uint32_t>(format);
    }
    // The index is the enum's numeric value: 3 gives 1, 4 gives 2, 5 gives 5, 7 gives 3 and 8
    // gives 4. The rest give 0, which is also the code the split path uses for TileReplication, so
    // a 0 here does not tell the default algorithm from an uncoded value.
    const int algorithms[] = {0, 0, 0, 1, 2, 5, 0, 3, 4, 0, 0};  // values 0 to 10
    for (uint32_t value = 0; value < 11; ++value) {
        EXPECT_EQ(ToBayerToColorAlgorithm(static_cast<A>(value)), algorithms[value]) << value;
    }
    // None and the values past BGGR share code 0 with RGGB, so the result alone does not show
    // whether a tile was given.
    const int tiles[] = {0, 0, 1, 2, 3, 0, 0};  // None, RGGB, GRBG, GBRG, BGGR, 5, 6
    for (uint32_t value = 0; value < 7; ++value) {
        EXPECT_EQ(ToBayerToColorTile(static_cast<T>(value)), tiles[value]) << value;
    }
}

// ---------------------------------------------------------------------------
// A stand-in for the library entry that records its calls and, on request,
// fails for the band that starts at one source address or holds every caller
// at a gate. It passes everything else on to the library.

struct Call {
    int depth;
    const void* source;
    int rows;
    int cols;
    int output;
    void* destination;
    int algorithm;
    int tile;
    bayer::FourthChannel fourth;
    std::thread::id thread;
};

// Both workers and the calling threads can be in Demosaic at once, so the bookkeeping is locked
// while the library call itself is not. Holding the mutex across that call would force the halves
// to run one after the other and hide any overlap.
class Recorder {
public:
    static Recorder& Get()
    {
        static Recorder recorder;
        return recorder;
    }

    // Call this only when no thread is inside Demosaic: a call in flight would later take inside_
    // from 0 to -1 and spoil the overlap count. It does not notify, so threads already held at the
    // gate are released through OpenGate instead.
    void Reset(const void* failAt = nullptr, bool gate = false)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
        failAt_ = failAt;
        gateClosed_ = gate;
        entered_ = 0;
        inside_ = 0;
        mostInside_ = 0;
    }

    // Returns a copy taken under the lock, so a test can reorder and walk it without holding the
    // mutex.
    std::vector<Call> Calls()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

    int MostInside()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return mostInside_;
    }

    // entered_ only grows between resets and is raised before the gate, so threads held there
    // count as entered. Waiting for 2 therefore returns once two calls are in, whether or not
    // either has finished.
    void AwaitEntered(int count)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return entered_ >= count; });
    }

    void OpenGate()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            gateClosed_ = false;
        }
        // All waiters are woken because threads with different conditions share this one variable:
        // a single wake-up could go to AwaitEntered and leave a worker at the gate.
        changed_.notify_all();
    }

    static int Demosaic(int depth, const void* source, int rows, int cols, int output,
                        void* destination, int algorithm, int tile, bayer::FourthChannel fourth)
    {
        Recorder& r = Get();
        bool fail;
        {
            std::unique_lock<std::mutex> lock(r.mutex_);
            // Logged before the gate and before the outcome is known, so held and failing calls
            // appear in the list too.
            r.calls_.push_back({depth, source, rows, cols, output, destination, algorithm, tile,
                                fourth, std::this_thread::get_id()});
            ++r.entered_;
            // Counts this caller in and keeps the highest number seen together. Two halves that
            // overlap take inside_ to 2, and mostInside_ stays 2 after both have left.
            r.mostInside_ = std::max(r.mostInside_, ++r.inside_);
            r.changed_.notify_all();
            // Waiting releases the mutex, which lets the second worker enter and be counted while
            // the first is held. With the gate open the condition holds at once and nothing
            // blocks.
            r.changed_.wait(lock, [&] { return !r.gateClosed_; });
            // Read while the lock is still held, since Reset writes failAt_. The default null
            // matches no band that has a real source address.
            fail = source == r.failAt_;
        }
        // Long enough for an overlapping caller to show.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        // A chosen failure returns 1 without calling the library, so that band's destination keeps
        // whatever it held before.
        const int result =
            fail ? 1
                 : bayer::BayerToColorWithFourthChannel(depth, source, rows, cols, output,
                                                        destination, algorithm, tile, fourth);
        std::lock_guard<std::mutex> lock(r.mutex_);
        --r.inside_;
        return result;
    }

private:
    std::mutex mutex_;  // guards every member below
    std::condition_variable changed_;
    std::vector<Call> calls_;
    const void* failAt_ = nullptr;
    bool gateClosed_ = false;
    int entered_ = 0;
    int inside_ = 0;
    int mostInside_ = 0;
};

class BayerProcessorTest : public ::testing::Test {
protected:
    // The recorder outlives each test, so without this the calls of one test would be counted in
    // the next.
    void SetUp() override { Recorder::Get().Reset(); }
};

// With 480 rows each half has 240, an even number, so the second half starts on the same row of
// the 2x2 tile as the first and both calls carry the same tile code.
TEST_F(BayerProcessorTest, DefaultAlgorithmWithRowsInFoursIsSplitIntoTwoHalvesOnTheWorkers)
{
    BayerProcessor processor(&Recorder::Demosaic);
    const auto source = BayerTest::Mosaic(480, 640, 1);
    std::vector<uint8_t> destination(480 * 640 * 3);
    ASSERT_EQ(processor.Process(F::Raw8, source.data(), 480, 640, F::BGR, destination.data(),
                                A::TileReplication, T::GBRG),
              ErrorType::Ok);
    std::vector<Call> calls = Recorder::Get().Calls();
    ASSERT_EQ(calls.size(), 2u);
    if (calls[0].source != source.data()) {
        std::swap(calls[0], calls[1]);  // the two workers record their calls in either order
    }
    for (int k = 0; k < 2; ++k) {
        // 240 rows of 640 one-byte samples are 153600 bytes, and the three-byte output pixels make
        // that 460800 in the destination.
        EXPECT_EQ(calls[k].source, source.data() + k * 153600);
        EXPECT_EQ(calls[k].destination, destination.data() + k * 460800);
        EXPECT_EQ(calls[k].rows, 240);
        EXPECT_EQ(calls[k].cols, 640);
        EXPECT_EQ(calls[k].depth, 0);
        EXPECT_EQ(calls[k].output, 2);
        EXPECT_EQ(calls[k].algorithm, 0);
        EXPECT_EQ(calls[k].tile, 2);
        EXPECT_EQ(calls[k].fourth, bayer::FourthChannel::Opaque);
        EXPECT_NE(calls[k].thread, std::this_thread::get_id());
    }
    EXPECT_NE(calls[0].thread, calls[1].thread);
}

TEST_F(BayerProcessorTest, EverythingElseIsOneCallOnTheCallingThread)
{
    struct Case {
        uint32_t rows;
        A algorithm;
        int code;
    };
    // The first case keeps the default algorithm but has 482 rows, whose halves of 241 would start
    // the second one on the other tile row. The remaining cases keep 480 rows and change only the
    // algorithm, so each condition is tested by itself.
    const Case cases[] = {{482, A::TileReplication, 0},
                          {480, A::EdgeDirectedReplication, 1},
                          {480, A::GradientCorrectedLinear, 2},
                          {480, A::WeightedVariableGradients, 5},
                          {480, A::DirectionalColorDifference, 3},
                          {480, A::InverseGradientWeighted, 4}};
    BayerProcessor processor(&Recorder::Demosaic);
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.algorithm));
        Recorder::Get().Reset();
        const auto source = BayerTest::Mosaic(c.rows, 64, 2);
        std::vector<uint8_t> destination(c.rows * 64 * 6);
        ASSERT_EQ(processor.Process(F::Raw16, source.data(), c.rows, 64, F::RGB16,
                                    destination.data(), c.algorithm, T::BGGR),
                  ErrorType::Ok);
        const std::vector<Call> calls = Recorder::Get().Calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
        EXPECT_EQ(calls[0].algorithm, c.code);
        EXPECT_EQ(calls[0].rows, static_cast<int>(c.rows));
        EXPECT_EQ(calls[0].depth, 1);
        EXPECT_EQ(calls[0].output, 8);
        EXPECT_EQ(calls[0].tile, 3);
        EXPECT_EQ(calls[0].fourth, bayer::FourthChannel::Opaque);
    }
}

// The 36 rows split into halves of 18. Equal bytes on both sides of the seam, between rows 17 and
// 18, show that neither half needed samples from the other.
TEST_F(BayerProcessorTest, HalvesGiveTheBytesOfOneCallOnTheWholeImage)
{
    BayerProcessor processor;
    struct Case {
        F input;
        F output;
        int outputCode;
        size_t bytesPerPixel;
    };
    const Case cases[] = {{F::Raw8, F::BGR, 2, 3},    {F::Raw8, F::RGBU, 7, 4},
                          {F::Raw16, F::BGRU, 3, 4},  {F::Raw16, F::RGB8, 6, 3},
                          {F::Raw16, F::BGR16, 4, 6}, {F::Raw16, F::RGB16, 8, 6}};
    const uint32_t rows = 36;
    const uint32_t cols = 50;
    for (const Case& c : cases) {
        for (T tile : {T::RGGB, T::GRBG, T::GBRG, T::BGGR}) {
            SCOPED_TRACE(std::to_string(c.outputCode) + " tile " +
                         std::to_string(static_cast<int>(tile)));
            const bool sixteen = c.input == F::Raw16;
            const auto source = BayerTest::Mosaic(rows, cols, sixteen ? 2 : 1);
            // The fourth bytes start with a pattern: the library's kept
            // layouts leave it, the pool's halves set it to 255.
            std::vector<uint8_t> split(rows * cols * c.bytesPerPixel);
            for (size_t i = 0; i < split.size(); ++i) {
                split[i] = static_cast<uint8_t>(i * 13);
            }
            // Copied before Process runs, so both buffers start from the same pattern and differ
            // only by what the two routes write.
            std::vector<uint8_t> whole = split;
            ASSERT_EQ(processor.Process(c.input, source.data(), rows, cols, c.output, split.data(),
                                        A::TileReplication, tile),
                      ErrorType::Ok);
            ASSERT_EQ(BayerToColor(sixteen ? 1 : 0, source.data(), rows, cols, c.outputCode,
                                   whole.data(), 0, ToBayerToColorTile(tile)),
                      0);
            if (c.bytesPerPixel == 4) {
                for (size_t i = 3; i < whole.size(); i += 4) {
                    whole[i] = 255;
                }
            }
            EXPECT_EQ(split, whole);
        }
    }
}

// Each half is 4 rows of 6 samples, 24 bytes in and 72 out. The failure is tied to the band's
// source address, so it hits the chosen half whichever worker records first.
TEST_F(BayerProcessorTest, AFailingHalfGivesItsErrorAndTheOtherHalfIsWritten)
{
    BayerProcessor processor(&Recorder::Demosaic);
    const uint32_t rows = 8;
    const uint32_t cols = 6;
    const auto source = BayerTest::Mosaic(rows, cols, 1);
    std::vector<uint8_t> expected(rows * cols * 3);
    ASSERT_EQ(BayerToColor(0, source.data(), rows, cols, 2, expected.data(), 0, 0), 0);
    const size_t half = rows / 2 * cols;
    for (int failing = 0; failing < 2; ++failing) {
        SCOPED_TRACE(failing);
        Recorder::Get().Reset(source.data() + failing * half);
        std::vector<uint8_t> destination(rows * cols * 3, 0);
        ExpectError(processor.Process(F::Raw8, source.data(), rows, cols, F::BGR,
                                      destination.data(), A::TileReplication, T::RGGB),
                    ErrorType::ImageLibraryFailure,
                    "There was an error performing Bayer processing on the image.");
        // Start of the half that succeeds: 72 when the top half fails, 0 when the bottom one does.
        // The contents of the failed half are left unchecked.
        const size_t good = (1 - failing) * half * 3;
        EXPECT_EQ(0, std::memcmp(destination.data() + good, expected.data() + good, half * 3));
        // The next call starts with no flags of this one.
        Recorder::Get().Reset();
        EXPECT_EQ(processor.Process(F::Raw8, source.data(), rows, cols, F::BGR, destination.data(),
                                    A::TileReplication, T::RGGB),
                  ErrorType::Ok);
        EXPECT_EQ(destination, expected);
    }
}

// BGRU16 translates to code 0. The same request is reported as Failed on the calling thread and as
// ImageLibraryFailure when split, so a caller sees a different error depending on the algorithm.
TEST_F(BayerProcessorTest, AnOutputWithoutACodeFailsOnEitherPath)
{
    BayerProcessor processor;
    const auto source = BayerTest::Mosaic(8, 8, 2);
    std::vector<uint8_t> destination(8 * 8 * 8, 0x77);
    ExpectError(processor.Process(F::Raw16, source.data(), 8, 8, F::BGRU16, destination.data(),
                                  A::EdgeDirectedReplication, T::RGGB),
                ErrorType::Failed, "The color processing encountered an error.");
    ExpectError(processor.Process(F::Raw16, source.data(), 8, 8, F::BGRU16, destination.data(),
                                  A::TileReplication, T::RGGB),
                ErrorType::ImageLibraryFailure,
                "There was an error performing Bayer processing on the image.");
    // Neither attempt may write anything: the fill byte must survive in all 512 bytes, four
    // two-byte channels for 64 pixels.
    EXPECT_EQ(destination, std::vector<uint8_t>(8 * 8 * 8, 0x77));
}

TEST_F(BayerProcessorTest, CallersFromSeveralThreadsAreServedOneAtATime)
{
    BayerProcessor processor(&Recorder::Demosaic);
    const auto source = BayerTest::Mosaic(16, 16, 1);
    std::atomic<int> failures{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&, t] {
            std::vector<uint8_t> destination(16 * 16 * 3);
            for (int i = 0; i < 10; ++i) {
                // Odd rounds split, even ones run on this thread.
                const A algorithm = (t + i) % 2 ? A::TileReplication : A::EdgeDirectedReplication;
                if (processor.Process(F::Raw8, source.data(), 16, 16, F::BGR, destination.data(),
                                      algorithm, T::RGGB) != ErrorType::Ok) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    // Read only after the joins, when every caller has finished, so this count and the recorder's
    // are final.
    EXPECT_EQ(failures.load(), 0);
    // Only the two halves of one image are ever demosaiced at the same time.
    EXPECT_LE(Recorder::Get().MostInside(), 2);
    // Each caller alternates, so 20 of the 40 images are split and log two calls each, while the
    // other 20 log one: 40 + 20 = 60.
    EXPECT_EQ(Recorder::Get().Calls().size(), 4u * 10 / 2 * 2 + 4u * 10 / 2);
}

// Calls far enough apart that the workers have stopped spinning and sleep at
// the start barrier in between: each call wakes them, and each worker keeps
// its own band from call to call.
TEST_F(BayerProcessorTest, SplitCallsAfterIdleSpellsWakeTheWorkersForTheirOwnBands)
{
    BayerProcessor processor(&Recorder::Demosaic);
    const auto source = BayerTest::Mosaic(16, 12, 1);
    std::vector<uint8_t> expected(16 * 12 * 3);
    ASSERT_EQ(BayerToColor(0, source.data(), 16, 12, 2, expected.data(), 0, 1), 0);
    for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        // A fresh fill in each round keeps the result of an earlier call from passing for this
        // one.
        std::vector<uint8_t> destination(16 * 12 * 3, 0x5A);
        ASSERT_EQ(processor.Process(F::Raw8, source.data(), 16, 12, F::BGR, destination.data(),
                                    A::TileReplication, T::GRBG),
                  ErrorType::Ok);
        EXPECT_EQ(destination, expected) << "call " << i;
    }
    const std::vector<Call> calls = Recorder::Get().Calls();
    ASSERT_EQ(calls.size(), 16u);
    std::thread::id top, bottom;
    // The first pass leaves the thread that last handled each band. The second then holds every
    // call against it, so a single swap of bands between workers fails the test.
    for (const Call& call : calls) {
        (call.source == source.data() ? top : bottom) = call.thread;
    }
    EXPECT_NE(top, bottom);
    for (const Call& call : calls) {
        EXPECT_EQ(call.thread, call.source == source.data() ? top : bottom);
    }
}

// Even rounds destroy the pool straight after construction, when its workers may still be
// starting, and odd rounds give them time to settle. A worker that missed the shutdown would hang
// the test, and one that took it for a job would leave a recorded call.
TEST_F(BayerProcessorTest, ShutdownWhileIdleEndsBothWorkersWithoutAJob)
{
    for (int i = 0; i < 50; ++i) {
        BayerProcessor processor(&Recorder::Demosaic);
        if (i % 2) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));  // workers at the barrier
        }
    }
    EXPECT_TRUE(Recorder::Get().Calls().empty());
}

TEST_F(BayerProcessorTest, ShutdownWhileBusyWaitsForTheImageInProgress)
{
    Recorder::Get().Reset(nullptr, true);
    auto processor = std::make_unique<BayerProcessor>(&Recorder::Demosaic);
    // The caller thread uses this plain pointer so that it never touches the unique_ptr, which the
    // stopper thread resets meanwhile.
    BayerProcessor* pool = processor.get();
    const auto source = BayerTest::Mosaic(8, 8, 1);
    std::vector<uint8_t> destination(8 * 8 * 3);
    Error result;
    std::thread caller([&] {
        result = pool->Process(F::Raw8, source.data(), 8, 8, F::BGR, destination.data(),
                               A::TileReplication, T::RGGB);
    });
    // Without this wait the destructor could start before Process has handed out its halves, and
    // the test would no longer cover a busy shutdown.
    Recorder::Get().AwaitEntered(2);  // both workers hold a half at the gate
    std::atomic<bool> destroyed{false};
    std::thread stopper([&] {
        processor.reset();
        destroyed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The closed gate keeps the image unfinished, so a destructor that waits passes however the
    // threads are timed. A failed EXPECT carries on to the joins, whereas leaving the test here
    // would destroy joinable threads and end the process.
    EXPECT_FALSE(destroyed.load());  // still waiting for the image in progress
    // The gate has to open before the joins, because both threads are waiting for the held halves.
    Recorder::Get().OpenGate();
    caller.join();
    stopper.join();
    EXPECT_TRUE(destroyed.load());
    // The image in progress must be completed, not abandoned: the call reports Ok and the bytes
    // below match a whole-image result.
    EXPECT_EQ(result, ErrorType::Ok);
    std::vector<uint8_t> expected(8 * 8 * 3);
    ASSERT_EQ(BayerToColor(0, source.data(), 8, 8, 2, expected.data(), 0, 0), 0);
    EXPECT_EQ(destination, expected);
}

}  // namespace
}  // namespace Quilvex2
