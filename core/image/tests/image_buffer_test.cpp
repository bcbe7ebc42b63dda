/*
 * Checks when images that share a buffer give it back and what the release reports. Deliver wraps
 * one of the fixture's driver buffers in an image and registers RecordReturn on it; when that
 * callback runs, it reaches the fixture's Returns through a weak pointer and appends the buffer's
 * index. Tests compare the list from Returned with the indexes they expect, in order. Further
 * tests cover callback order, memory the images own themselves, and images used from several
 * threads.
 */
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/error/internal_error.h"
#include "core/image/image_impl.h"
#include "quilvex2/image.h"

namespace Quilvex2 {
namespace {

static constexpr char kErrorSource[] = "ImageBufferTest";

// What the stream's callbacks record: which buffer indexes came back, in order.
struct Returns {
    // Guards indexes, because the concurrent test may run the callback on whichever thread
    // releases last.
    std::mutex mutex;
    std::vector<unsigned int> indexes;
};

// The cast back from void is valid because the fixture passes its Returns object as the stream.
// The locked pointer keeps that object alive during the append. The Ok result carries a text such
// as "returned 1", so a test can recognise it in what ReleaseBuffer hands back.
Error RecordReturn(unsigned int index, boost::weak_ptr<void> first, boost::weak_ptr<void>,
                   boost::shared_ptr<void>)
{
    boost::shared_ptr<void> alive = first.lock();
    if (!alive) {
        return QV2_ERROR(ErrorType::Failed, "Stream gone.");
    }
    auto* returns = static_cast<Returns*>(alive.get());
    std::lock_guard<std::mutex> lock(returns->mutex);
    returns->indexes.push_back(index);
    return QV2_ERROR(ErrorType::Ok, "returned %u", index);
}

class ImageBuffer : public ::testing::Test {
protected:
    // Delivers a driver buffer as the capture stream does: a temporary image
    // assigned to the application's image, then one callback registered.
    void Deliver(Image* image, unsigned int index)
    {
        // The index must be 0 to 3, as it selects one of the four driver buffers; each holds 2
        // rows of 4 bytes.
        Image temporary(2, 4, 4, driver_[index].data(), 8, 8, PixelFormat::Mono8,
                        BayerTileFormat::None);
        *image = temporary;
        // Registered after the assignment, which first gives back the buffer the image held
        // before. Registering earlier would attach the new index to the old buffer.
        ImageAccess::Impl(*image)->AddBufferAvailCallback(RecordReturn, index, stream_, stream_,
                                                          nullptr);
    }

    std::vector<unsigned int> Returned()
    {
        // Hands out a copy made under the lock, so callers can compare it without holding the
        // mutex.
        std::lock_guard<std::mutex> lock(returns_->mutex);
        return returns_->indexes;
    }

    boost::shared_ptr<Returns> returns_ = boost::shared_ptr<Returns>(new Returns());
    // Shares ownership with returns_ and is initialised from it, so it has to be declared after
    // it.
    boost::shared_ptr<void> stream_ = returns_;
    std::vector<std::vector<unsigned char>> driver_ =
        std::vector<std::vector<unsigned char>>(4, std::vector<unsigned char>(8));
};

// Two images share buffer 1. The first release drops one share and clears that image's pointer and
// size without running the callback; the second is the last share, so the index appears and the
// callback's own result comes back.
TEST_F(ImageBuffer, OnlyTheLastSharerGivesTheBufferBack)
{
    Image delivered;
    Deliver(&delivered, 1);
    Image copy(delivered);
    EXPECT_EQ(copy.GetData(), delivered.GetData());

    ASSERT_EQ(delivered.ReleaseBuffer(), ErrorType::Ok);
    EXPECT_TRUE(Returned().empty());
    EXPECT_EQ(delivered.GetData(), nullptr);
    EXPECT_EQ(delivered.GetDataSize(), 0u);
    EXPECT_EQ(delivered.GetRows(), 2u);  // the description stays
    EXPECT_EQ(delivered.GetPixelFormat(), PixelFormat::Mono8);

    const Error result = copy.ReleaseBuffer();
    EXPECT_EQ(Returned(), std::vector<unsigned int>{1});
    EXPECT_STREQ(result.GetDescription(), "returned 1");

    // A second release finds no buffer and runs nothing.
    EXPECT_EQ(copy.ReleaseBuffer(), ErrorType::Ok);
    EXPECT_EQ(Returned().size(), 1u);
}

TEST_F(ImageBuffer, AssigningTheNextFrameReturnsThePreviousOne)
{
    Image application;
    Deliver(&application, 0);
    Deliver(&application, 1);
    Deliver(&application, 2);
    // Delivering 1 returned 0 and delivering 2 returned 1. Buffer 2 is still held by application,
    // which is why it is also absent from the list after scoped is gone.
    EXPECT_EQ(Returned(), (std::vector<unsigned int>{0, 1}));
    // Destruction gives the last one back.
    {
        Image scoped;
        Deliver(&scoped, 3);
    }
    EXPECT_EQ(Returned(), (std::vector<unsigned int>{0, 1, 3}));
}

TEST_F(ImageBuffer, CallbacksRunNewestFirstAndTheFirstRegisteredDecides)
{
    std::vector<std::string> order;
    // A lambda without captures can use a static variable but not a local one, so the callbacks
    // reach the local list through this pointer. It is set again on each run because order is a
    // new object each time.
    static std::vector<std::string>* s_order;
    s_order = &order;
    auto a = [](unsigned int, boost::weak_ptr<void>, boost::weak_ptr<void>,
                boost::shared_ptr<void>) -> Error {
        s_order->push_back("A");
        return QV2_ERROR(ErrorType::Timeout, "A");
    };
    auto b = [](unsigned int, boost::weak_ptr<void>, boost::weak_ptr<void>,
                boost::shared_ptr<void>) -> Error {
        s_order->push_back("B");
        return QV2_ERROR(ErrorType::Failed, "B");
    };
    Image image(2, 2, PixelFormat::Mono8, BayerTileFormat::None);
    ImageAccess::Impl(image)->AddBufferAvailCallback(a, 0, {}, {}, nullptr);
    ImageAccess::Impl(image)->AddBufferAvailCallback(b, 0, {}, {}, nullptr);
    const Error result = image.ReleaseBuffer();
    // A was registered first, so it runs last, and its Timeout replaces the Failed that B
    // returned.
    EXPECT_EQ(order, (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(result.GetType(), ErrorType::Timeout);
    EXPECT_STREQ(result.GetDescription(), "A");
}

TEST_F(ImageBuffer, SelfAssignmentAndSameBufferAssignmentReleaseNothing)
{
    Image image;
    Deliver(&image, 2);
    Image& alias = image;
    // Releasing before copying would give back buffer 2 while image still uses it.
    image = alias;
    EXPECT_TRUE(Returned().empty());
    EXPECT_NE(image.GetData(), nullptr);

    Image sharer(image);
    // Now the two sharers of one buffer have different callback lists, which shows whose list
    // image ends up with after the assignment.
    ImageAccess::Impl(sharer)->bufferAvailCallbacks.clear();
    image = sharer;  // same buffer: callbacks replaced by the other's, none run
    EXPECT_TRUE(Returned().empty());
    EXPECT_TRUE(ImageAccess::Impl(image)->bufferAvailCallbacks.empty());
}

TEST_F(ImageBuffer, SetDataKeepsTheCallbackForTheNextRelease)
{
    Image image;
    Deliver(&image, 3);
    std::vector<unsigned char> other(8);
    // Swapping the data pointer does not count as a release: index 3 stays unreported until
    // ReleaseBuffer is called below.
    image.SetData(other.data(), 8);
    EXPECT_TRUE(Returned().empty());
    image.ReleaseBuffer();
    EXPECT_EQ(Returned(), std::vector<unsigned int>{3});
}

TEST_F(ImageBuffer, GrowingWithSetDimensionsReturnsTheBuffer)
{
    Image image;
    Deliver(&image, 0);
    // The driver buffer cannot grow; an image that owns none may.
    ImageAccess::Impl(image)->canReallocate = true;
    // 10 rows of 10 bytes need 100 bytes and the driver buffer has 8, so the image must take new
    // memory and give buffer 0 back.
    ASSERT_EQ(image.SetDimensions(10, 10, 10, PixelFormat::Mono8, BayerTileFormat::None),
              ErrorType::Ok);
    EXPECT_EQ(Returned(), std::vector<unsigned int>{0});
    EXPECT_EQ(image.GetDataSize(), 100u);
}

TEST(ImageBufferOwnership, OwnBufferIsFreedByTheLastSharerOnly)
{
    // Under AddressSanitizer a premature free shows up as a use after free.
    Image owner(8, 8, PixelFormat::Mono8, BayerTileFormat::None);
    Image copy(owner);
    owner.ReleaseBuffer();
    // Byte 63 is the last of the 8 x 8 buffer, written after the first owner has let go of it.
    copy.GetData()[63] = 1;
    EXPECT_EQ(copy.GetDataSize(), 64u);
}

TEST_F(ImageBuffer, ConcurrentReleasesOfSharersReturnTheBufferOnce)
{
    constexpr int kRounds = 200;
    constexpr int kThreads = 4;
    for (int round = 0; round < kRounds; ++round) {
        Image delivered;
        Deliver(&delivered, 1);
        std::vector<Image> copies(kThreads, delivered);
        // Leaves the four copies as the remaining sharers, so the last release happens on one of
        // the threads, whichever comes last.
        delivered.ReleaseBuffer();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&copies, t] { copies[t].ReleaseBuffer(); });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        // The list grows over the rounds, so each round must add exactly one entry: a lost return
        // leaves it short and a double return makes it too long. The joins above make sure all
        // releases have finished.
        ASSERT_EQ(Returned().size(), static_cast<size_t>(round + 1));
    }
}

TEST(ImageThreads, DistinctImagesConstructAndConvertConcurrently)
{
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&failures] {
            for (int i = 0; i < 200; ++i) {
                // The images live inside the loop, so construction, conversion and destruction
                // overlap between threads although no image is shared.
                Image source(4, 4, PixelFormat::Mono8, BayerTileFormat::None);
                Image copy;
                if (source.Convert(PixelFormat::Mono8, &copy) != ErrorType::Ok) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace Quilvex2
