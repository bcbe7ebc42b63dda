/*
 * Runs a real AlphaChannelSetter on small in-memory BGRU images and checks that it writes 255 into
 * the fourth byte of each pixel and leaves other bytes alone. An image goes in through Enqueue,
 * which hands back a ticket, and Wait blocks on that ticket; SetAlphaAndWait does both in one
 * call. The pixel vectors belong to the tests, so a buffer and its Image have to stay alive until
 * the wait for them has returned. The last test watches the process's thread count to see the
 * worker thread come and go with the setter.
 */
#include "core/image/alpha_channel_setter.h"

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/thread_count.h"
#include "quilvex2/image.h"

namespace Quilvex2 {
namespace {

TEST(AlphaChannelSetter, TicketsStartAtZeroInQueueingOrder)
{
    AlphaChannelSetter setter;
    std::vector<uint8_t> pixels(16, 0);
    Image image(2, 2, 8, pixels.data(), 16, PixelFormat::BGRU);
    const int32_t first = setter.Enqueue(&image);
    const int32_t second = setter.Enqueue(&image);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    // The later ticket is waited for first, so the second call shows that an older ticket still
    // yields Ok afterwards.
    EXPECT_EQ(setter.Wait(second), ErrorType::Ok);
    EXPECT_EQ(setter.Wait(first), ErrorType::Ok);
}

TEST(AlphaChannelSetter, FillsOnlyTheFourthByteOfEachPixelWithinTheRow)
{
    // 640 x 480 with a stride of 2600: 40 bytes of padding per row.
    const uint32_t stride = 2600;
    std::vector<uint8_t> pixels(size_t(stride) * 480);
    for (size_t i = 0; i < pixels.size(); ++i) {
        // Multiplying by 7 gives every fourth byte a value of the form 4k + 1, such as 21 at index
        // 3. None of them starts at 255, so a skipped pixel can't pass unnoticed.
        pixels[i] = static_cast<uint8_t>(i * 7);
    }
    const std::vector<uint8_t> before = pixels;
    Image image(480, 640, stride, pixels.data(), static_cast<unsigned int>(pixels.size()),
                PixelFormat::BGRU);
    AlphaChannelSetter setter;
    ASSERT_EQ(setter.SetAlphaAndWait(&image), ErrorType::Ok);
    for (size_t row = 0; row < 480; ++row) {
        for (size_t i = 0; i < stride; ++i) {
            const size_t at = row * stride + i;
            // 2560 is 640 pixels of 4 bytes. Byte 3 of a row must become 255, while byte 2563,
            // also a fourth byte but in the padding, must keep its old value.
            ASSERT_EQ(pixels[at], (i < 2560 && i % 4 == 3) ? 255 : before[at]) << row << "," << i;
        }
    }
}

TEST(AlphaChannelSetter, ImagesItCannotFillStillFinish)
{
    std::vector<uint8_t> pixels(16, 7);
    Image noRows(0, 4, 16, pixels.data(), 16, PixelFormat::BGRU);
    Image shortBuffer(4, 4, 16, pixels.data(), 16, PixelFormat::BGRU);  // needs 64 bytes
    Image empty;
    AlphaChannelSetter setter;
    EXPECT_EQ(setter.SetAlphaAndWait(&noRows), ErrorType::Ok);
    EXPECT_EQ(setter.SetAlphaAndWait(&shortBuffer), ErrorType::Ok);
    EXPECT_EQ(setter.SetAlphaAndWait(&empty), ErrorType::Ok);
    // Ok here means finished, not filled: the 16 bytes are still 7, even those shortBuffer could
    // have reached.
    EXPECT_EQ(pixels, std::vector<uint8_t>(16, 7));
}

TEST(AlphaChannelSetter, ServesSeveralThreadsWhileTheyWriteTheOtherBytes)
{
    AlphaChannelSetter setter;
    const int threads = 4;
    std::vector<std::vector<uint8_t>> buffers(threads, std::vector<uint8_t>(64 * 64 * 4, 0));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                std::vector<uint8_t>& buffer = buffers[t];
                // Clearing the buffer removes the 255s of the previous round, which would
                // otherwise satisfy the alpha check without any new work.
                std::memset(buffer.data(), 0, buffer.size());
                Image image(64, 64, 256, buffer.data(), static_cast<unsigned int>(buffer.size()),
                            PixelFormat::BGRU);
                const int32_t ticket = setter.Enqueue(&image);
                for (size_t i = 0; i < buffer.size(); i += 4) {  // the colour bytes, meanwhile
                    buffer[i] = buffer[i + 1] = buffer[i + 2] = static_cast<uint8_t>(t + round);
                }
                // The Image is local to this round, so the wait must come before the end of the
                // loop body destroys it.
                setter.Wait(ticket);
                for (size_t i = 0; i < buffer.size(); i += 4) {
                    ASSERT_EQ(buffer[i + 2], static_cast<uint8_t>(t + round));
                    ASSERT_EQ(buffer[i + 3], 255);
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
}

TEST(AlphaChannelSetter, DestructionWithEmptyQueueEndsPromptly)
{
    // Destroyed at once, when the worker may not wait for work yet, and after
    // it filled an image, when it waits: either way the destructor returns
    // and the worker thread is gone. The bound only tells a hang from a slow
    // machine.
    constexpr auto kHang = std::chrono::seconds(30);
    const int baseline = Testing::BaselineThreadCount();
    for (bool filledOne : {false, true}) {
        for (int i = 0; i < 10; ++i) {
            SCOPED_TRACE(filledOne ? "after an image" : "at once");
            auto setter = std::make_unique<AlphaChannelSetter>();
            EXPECT_EQ(Testing::ThreadCount(), baseline + 1);
            if (filledOne) {
                std::vector<uint8_t> pixels(16, 0);
                Image image(2, 2, 8, pixels.data(), 16, PixelFormat::BGRU);
                ASSERT_EQ(setter->SetAlphaAndWait(&image), ErrorType::Ok);
            }
            // The destroying thread owns what it uses, so that it may be left
            // behind when it hangs.
            std::promise<void> destroyed;
            std::future<void> done = destroyed.get_future();
            // The lambda must be mutable because reset and set_value change the captured objects.
            std::thread destroyer([s = std::move(setter), d = std::move(destroyed)]() mutable {
                s.reset();
                d.set_value();
            });
            if (done.wait_for(kHang) != std::future_status::ready) {
                // Destroying a joinable std::thread terminates the process, so the thread is
                // detached before FAIL returns from the test.
                destroyer.detach();
                FAIL() << "the destructor did not return";
            }
            destroyer.join();
            // A joined thread may stay listed by the system for a moment.
            EXPECT_TRUE(Testing::WaitForCounts(baseline, Testing::DescriptorCount()))
                << Testing::ThreadCount() << " threads, " << baseline << " before";
        }
    }
}

}  // namespace
}  // namespace Quilvex2
