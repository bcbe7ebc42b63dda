// The records that carry C image callbacks: a context keeps one for the
// callback its camera holds, not one per registration. Counted here as the
// allocations still live in the process (this program replaces the global
// allocation functions, which the shipped libraries call too). Each test
// runs in a private network namespace with a simulated GigE camera.
#include <atomic>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "quilvex2-c/context.h"
#include "tests/sim/gige/sim_streaming_camera.h"

namespace {

std::atomic<long> g_live{0};

}  // namespace

// Every plain form of the allocation functions, so that whatever one form
// allocates another may free (the libraries under test mix them).
namespace {

void* Allocate(std::size_t size) noexcept
{
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory != nullptr) {
        g_live.fetch_add(1, std::memory_order_relaxed);
    }
    return memory;
}

void Free(void* memory) noexcept
{
    if (memory != nullptr) {
        g_live.fetch_sub(1, std::memory_order_relaxed);
        std::free(memory);
    }
}

void* AllocateOrThrow(std::size_t size)
{
    void* memory = Allocate(size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}

}  // namespace

void* operator new(std::size_t size)
{
    return AllocateOrThrow(size);
}
void* operator new[](std::size_t size)
{
    return AllocateOrThrow(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return Allocate(size);
}
void operator delete(void* memory) noexcept
{
    Free(memory);
}
void operator delete[](void* memory) noexcept
{
    Free(memory);
}
void operator delete(void* memory, std::size_t) noexcept
{
    Free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept
{
    Free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept
{
    Free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept
{
    Free(memory);
}

namespace {

namespace sim = Quilvex2::sim;

constexpr int kRegistrations = 1000;
// Far fewer than one allocation per registration: what the class library
// may keep of its own meanwhile (error records, thread bookkeeping).
constexpr long kSlack = kRegistrations / 10;

void Ignore(qv2Image*, void*)
{}

class CallbackRecords : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("QV2_IN_NETNS") == nullptr) {
            GTEST_SKIP() << "contexts start the bus master, which broadcasts: only inside a "
                            "private network namespace";
        }
        sim::StreamingCameraOptions options;
        options.width = 64;
        options.height = 48;
        // Not streaming: frames in flight would come and go among the counts.
        served = std::make_unique<sim::ServedStreamingCamera>(options, 0x7F000002);
        ASSERT_EQ(qv2CreateGigEContext(&context), 0);
    }
    void TearDown() override
    {
        if (context != nullptr) {
            qv2DestroyContext(context);
        }
    }

    /// Connected and in Format 7 mode 0, ready to stream.
    void Connect()
    {
        ASSERT_EQ(qv2Connect(context, nullptr), 0);
        ASSERT_EQ(qv2WriteRegister(context, 0x608, 7u << 29), 0);
        ASSERT_EQ(qv2WriteRegister(context, 0x604, 0), 0);
    }

    std::unique_ptr<sim::ServedStreamingCamera> served;
    qv2Context context = nullptr;
    int data = 0;
};

TEST_F(CallbackRecords, SettingTheCallbackAgainAndAgainKeepsOneRecord)
{
    Connect();
    ASSERT_EQ(qv2SetCallback(context, &Ignore, &data), 0);  // starts the event thread
    const long before = g_live.load();
    for (int i = 0; i < kRegistrations; ++i) {
        ASSERT_EQ(qv2SetCallback(context, &Ignore, &data), 0);
    }
    EXPECT_LT(g_live.load() - before, kSlack);

    // Refused ones (capturing) keep nothing either.
    ASSERT_EQ(qv2StartCapture(context), 0);
    const long capturing = g_live.load();
    for (int i = 0; i < kRegistrations; ++i) {
        ASSERT_EQ(qv2SetCallback(context, &Ignore, &data), 31);
    }
    EXPECT_LT(g_live.load() - capturing, kSlack);
    ASSERT_EQ(qv2StopCapture(context), 0);
}

TEST_F(CallbackRecords, StartingWithACallbackAgainAndAgainKeepsOneRecord)
{
    Connect();
    ASSERT_EQ(qv2StartCaptureCallback(context, &Ignore, &data), 0);
    ASSERT_EQ(qv2StopCapture(context), 0);
    const long before = g_live.load();
    for (int i = 0; i < kRegistrations / 10; ++i) {
        ASSERT_EQ(qv2StartCaptureCallback(context, &Ignore, &data), 0);
        ASSERT_EQ(qv2StopCapture(context), 0);
    }
    EXPECT_LT(g_live.load() - before, kSlack / 10);
}

}  // namespace
