// The fake libraw1394 itself: what the layer's tests rely on it to do as the
// real library would.
#include "tests/sim/ieee1394/fake_raw1394.h"

#include <cerrno>

#include <poll.h>

#include <gtest/gtest.h>
#include <libraw1394/raw1394.h>

namespace Quilvex2::sim {
namespace {

struct Completion {
    bool done = false;
    int errcode = 0;
};

// The tag carries the address of the caller's Completion, so that object must stay alive until the
// loop iteration that delivers the completion.
int RecordCompletion(raw1394handle_t, unsigned long tag, raw1394_errcode_t errcode)
{
    auto* completion = reinterpret_cast<Completion*>(tag);
    completion->done = true;
    completion->errcode = errcode;
    return 0;
}

// A zero timeout makes poll report the present state without waiting; a poll error returns -1 and
// so counts as not readable.
bool Readable(raw1394handle_t handle)
{
    pollfd ready{raw1394_get_fd(handle), POLLIN, 0};
    return ::poll(&ready, 1, 0) == 1;
}

// Each test starts with one port, one camera on it and one open handle whose completions go to
// RecordCompletion.
class FakeRaw1394Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_.Clear();
        port_ = fake_.AddPort();
        camera_ = std::make_shared<SimCamera>();
        node_ = fake_.AddCamera(port_, camera_);
        handle_ = raw1394_new_handle_on_port(port_);
        ASSERT_NE(handle_, nullptr);
        raw1394_set_tag_handler(handle_, RecordCompletion);
    }
    void TearDown() override
    {
        // The handle has to go before the count is checked. A test that opens further handles must
        // destroy them itself, or the check for zero fails.
        raw1394_destroy_handle(handle_);
        EXPECT_EQ(fake_.OpenHandles(), 0u);
        fake_.Clear();
    }

    FakeRaw1394& fake_ = FakeRaw1394::Get();
    int port_ = 0;
    int node_ = 0;
    std::shared_ptr<SimCamera> camera_;
    raw1394handle_t handle_ = nullptr;
};

TEST_F(FakeRaw1394Test, ReadCompletesInsideLoopIterateInBusByteOrder)
{
    Completion completion;
    quadlet_t data[2] = {};
    // 0xFFC0 sets the ten bus bits to the local bus and leaves the low six for the node, so node 0
    // is addressed as 0xFFC0.
    ASSERT_EQ(raw1394_start_read(handle_, 0xFFC0 | node_, kConfigRomAddress, 8, data,
                                 reinterpret_cast<unsigned long>(&completion)),
              0);
    // The answer is already waiting on the descriptor, yet the handler has not run: only the loop
    // iteration delivers it.
    EXPECT_TRUE(Readable(handle_));
    EXPECT_FALSE(completion.done);
    EXPECT_EQ(raw1394_loop_iterate(handle_), 0);
    EXPECT_TRUE(completion.done);
    EXPECT_EQ(raw1394_errcode_to_errno(completion.errcode), 0);
    EXPECT_FALSE(Readable(handle_));
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    EXPECT_EQ(bytes[4], '1');  // quadlet 1 is "1394", most significant byte first
    EXPECT_EQ(bytes[7], '4');
}

TEST_F(FakeRaw1394Test, TopologyMapOfTheLocalNodeListsEveryNode)
{
    const nodeid_t local = raw1394_get_local_id(handle_);
    EXPECT_EQ(local & 0x3F, 1);
    quadlet_t map[5] = {};
    ASSERT_EQ(raw1394_read(handle_, local, 0xFFFFF0001000, sizeof map, map), 0);
    // The length counts the quadlets after the first: generation, node and self-ID counts, and two
    // self-IDs make 4, which is why five are read.
    EXPECT_EQ(__builtin_bswap32(map[0]) >> 16, 4u);
    EXPECT_EQ(__builtin_bswap32(map[2]), 0x00020002u);
    // The camera's self-ID comes first as it is node 0. Bits 24 to 29 hold the node number, bit 22
    // the active link, bits 14 and 15 the speed.
    const uint32_t camera = __builtin_bswap32(map[3]);
    EXPECT_EQ((camera >> 24) & 0x3F, 0u);
    EXPECT_TRUE(camera & (1u << 22));
    EXPECT_EQ((camera >> 14) & 3, kFwS400);
}

TEST_F(FakeRaw1394Test, FaultsMapToTheirErrnos)
{
    quadlet_t value = 0;
    // A count of 1 spends the fault on the next read, so the last read succeeds without anything
    // being cleared.
    fake_.SetNodeFault(port_, node_, FwFault::Busy, 1);
    EXPECT_EQ(raw1394_read(handle_, 0xFFC0 | node_, kConfigRomAddress, 4, &value), -1);
    EXPECT_EQ(raw1394_errcode_to_errno(raw1394_get_errcode(handle_)), EAGAIN);
    fake_.SetNodeFault(port_, node_, FwFault::Timeout, 1);
    EXPECT_EQ(raw1394_read(handle_, 0xFFC0 | node_, kConfigRomAddress, 4, &value), -1);
    EXPECT_EQ(raw1394_errcode_to_errno(raw1394_get_errcode(handle_)), ETIMEDOUT);
    EXPECT_EQ(raw1394_read(handle_, 0xFFC0 | node_, kConfigRomAddress, 4, &value), 0);
}

TEST_F(FakeRaw1394Test, BusResetReachesTheHandlerAndStaleHandlesFail)
{
    // Static because a lambda passed as a plain function pointer cannot capture a local.
    static unsigned seen = 0;
    raw1394_set_bus_reset_handler(handle_, [](raw1394handle_t handle, unsigned generation) {
        seen = generation;
        // Taking over the new generation keeps this handle usable after the reset; the stale
        // handle never does so and its read fails.
        raw1394_update_generation(handle, generation);
        return 0;
    });
    raw1394handle_t stale = raw1394_new_handle_on_port(port_);
    // With notification off the reset does not even make this handle readable, so it has no way to
    // learn that its generation is old.
    raw1394_busreset_notify(stale, RAW1394_NOTIFY_OFF);
    fake_.BusReset(port_);
    EXPECT_TRUE(Readable(handle_));
    EXPECT_FALSE(Readable(stale));
    EXPECT_EQ(raw1394_loop_iterate(handle_), 0);
    EXPECT_EQ(seen, 1u);
    quadlet_t value = 0;
    EXPECT_EQ(raw1394_read(handle_, 0xFFC0 | node_, kConfigRomAddress, 4, &value), 0);
    EXPECT_EQ(raw1394_read(stale, 0xFFC0 | node_, kConfigRomAddress, 4, &value), -1);
    EXPECT_EQ(errno, EAGAIN);
    raw1394_destroy_handle(stale);
}

TEST_F(FakeRaw1394Test, HeldCompletionArrivesAfterTheFailedStep)
{
    Completion completion;
    quadlet_t value = 0;
    fake_.HoldNextCompletion(port_);
    ASSERT_EQ(raw1394_start_read(handle_, 0xFFC0 | node_, kConfigRomAddress, 4, &value,
                                 reinterpret_cast<unsigned long>(&completion)),
              0);
    // The held completion makes this step fail, but the request is still outstanding: completion
    // and value must outlive it until the release delivers it.
    EXPECT_EQ(raw1394_loop_iterate(handle_), -1);
    EXPECT_FALSE(completion.done);
    EXPECT_EQ(fake_.ReleaseHeldCompletions(), 1u);
    EXPECT_EQ(raw1394_loop_iterate(handle_), 0);
    EXPECT_TRUE(completion.done);
}

TEST_F(FakeRaw1394Test, CycleTimerReadsTheValueSet)
{
    // The last argument freezes the timer; a running one would have moved on from the value before
    // it is read.
    fake_.SetCycleTimer(port_, 0x12345678, true);
    uint32_t cycleTimer = 0;
    uint64_t localTime = 0;
    ASSERT_EQ(raw1394_read_cycle_timer(handle_, &cycleTimer, &localTime), 0);
    EXPECT_EQ(cycleTimer, 0x12345678u);
    fake_.FailCycleTimer(true);
    EXPECT_EQ(raw1394_read_cycle_timer(handle_, &cycleTimer, &localTime), -1);
}

}  // namespace
}  // namespace Quilvex2::sim
