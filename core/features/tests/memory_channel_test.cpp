// MemoryChannel against the simulated camera: the channel range, what a save
// and a restore write, and the wait for the camera to finish a save.
#include "core/features/memory_channel.h"

#include <gtest/gtest.h>

#include "core/features/tests/control_fixture.h"

namespace Quilvex2::control_test {
namespace {

using namespace iidc;
using MemoryChannelTest = ControlTest<MemoryChannel>;

// Counts the polls of a save by picking the reads of kMemorySave out of the trace. The write that
// starts the save goes to the same register, so the operation has to be checked as well as the
// offset.
size_t SaveReads(const sim::SimCamera& camera)
{
    size_t reads = 0;
    for (const Step& step : Steps(camera)) {
        reads += step.op == Op::Read && step.offset == kMemorySave ? 1 : 0;
    }
    return reads;
}

// Channel 0 is accepted besides the two the camera counts, so a count of 2 allows 0, 1 and 2. For
// a refused channel the count may be read, but nothing may be written.
TEST_F(MemoryChannelTest, ChannelsFromZeroToTheCountAreAccepted)
{
    // The camera offers 2 channels (the fixture's default).
    for (const uint32_t channel : {0u, 1u, 2u}) {
        SCOPED_TRACE(channel);
        EXPECT_EQ(object.SaveToMemoryChannel(channel), ErrorType::Ok);
        EXPECT_EQ(object.RestoreFromMemoryChannel(channel), ErrorType::Ok);
        // 99 is outside the accepted range, so a getter that returned Ok without storing a value
        // would be noticed.
        uint32_t current = 99;
        ASSERT_EQ(object.GetMemoryChannel(&current), ErrorType::Ok);
        EXPECT_EQ(current, channel);
    }
    // Drops the accesses of the accepted channels, so the loop at the end sees what the refused
    // calls did and nothing else.
    camera.ClearTrace();
    // 3 is the first channel past the count. 16 would turn into channel 0 if it were shifted into
    // the four-bit field unchecked, since 16 << 28 leaves nothing in 32 bits.
    for (const uint32_t channel : {3u, 16u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(channel);
        Error error = object.SaveToMemoryChannel(channel);
        EXPECT_EQ(error, ErrorType::InvalidParameter);
        EXPECT_STREQ(error.GetDescription(),
                     "The specified channel is not supported by this camera.");
        error = object.RestoreFromMemoryChannel(channel);
        EXPECT_EQ(error, ErrorType::InvalidParameter);
    }
    for (const Step& step : Steps(camera)) {
        EXPECT_EQ(step, R(kBasicFunctionInquiry, 0x00009802));
    }
}

TEST_F(MemoryChannelTest, SaveWritesTheChannelThenStartsTheSaveAndWaits)
{
    ASSERT_EQ(object.SaveToMemoryChannel(1), ErrorType::Ok);
    // The channel goes into the top four bits (1 << 28 = 0x10000000) and has to be written before
    // the save bit, which starts the save. The first poll still sees the bit set, the second reads
    // 0 and ends the wait.
    EXPECT_EQ(Steps(camera),
              (std::vector<Step>{R(kBasicFunctionInquiry, 0x00009802),
                                 W(kMemorySaveChannel, 0x10000000), W(kMemorySave, 0x80000000),
                                 R(kMemorySave, 0x80000000), R(kMemorySave, 0)}));
}

TEST_F(MemoryChannelTest, RestoreWritesTheCurrentChannelWithoutWaiting)
{
    ASSERT_EQ(object.RestoreFromMemoryChannel(2), ErrorType::Ok);
    EXPECT_EQ(Steps(camera), (std::vector<Step>{R(kBasicFunctionInquiry, 0x00009802),
                                                W(kCurrentMemoryChannel, 0x20000000)}));
}

TEST_F(MemoryChannelTest, HowLongASaveIsWaitedFor)
{
    struct Case {
        const char* what;
        // Number of polls that still find the save bit set: with 4, the fifth read is the first to
        // see it clear.
        uint32_t readsUntilDone;
        uint32_t stuckBits;
        bool saved;
        size_t reads;
    };
    // The wait ends when the whole register reads 0, not just the save bit, which is why a stray
    // 0x00000001 uses up all kSavePolls reads.
    const Case cases[] = {
        {"done at the first read", 0, 0, true, 1},
        {"done at the fifth read", 4, 0, true, 5},
        {"the save bit never clears", 100000, 0, false, MemoryChannel::kSavePolls},
        {"another bit stays set", 0, 0x00000001, false, MemoryChannel::kSavePolls},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::ControlRegisterOptions options;
        options.memorySaveReads = c.readsUntilDone;
        options.memorySaveStuckBits = c.stuckBits;
        // Read counts are expected per case, 1 and then 5 rather than 6, so each case needs a new
        // connection with an empty trace.
        Connect(options);
        const Error error = object.SaveToMemoryChannel(1);
        if (c.saved) {
            EXPECT_EQ(error, ErrorType::Ok);
        } else {
            EXPECT_EQ(error, ErrorType::Failed);
            EXPECT_STREQ(error.GetDescription(), "The memory save bit never self-cleared.");
        }
        EXPECT_EQ(SaveReads(camera), c.reads);
    }
}

TEST_F(MemoryChannelTest, RegisterFailuresKeepTheirCause)
{
    struct Case {
        const char* what;
        uint64_t failingAccess;  // of SaveToMemoryChannel, counted from 1
        ErrorType type;
        const char* message;
    };
    // 1 channel count, 2 channel write, 3 save write, 4 first poll
    const Case cases[] = {
        {"count", 1, ErrorType::RegisterReadFailed, "Register read failed."},
        {"channel", 2, ErrorType::RegisterWriteFailed, "Register write failed."},
        {"save", 3, ErrorType::RegisterWriteFailed, "Register write failed."},
        {"poll", 4, ErrorType::RegisterReadFailed, "Register read failed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Reconnecting keeps a fault or register contents left by one case out of the next.
        Connect();
        camera.FailAccess(c.failingAccess, sim::Answer::Busy);
        const Error error = object.SaveToMemoryChannel(1);
        EXPECT_EQ(error, c.type);
        EXPECT_STREQ(error.GetDescription(), c.message);
        // The outer type names the step that failed. The cause must carry the underlying answer,
        // so neither of the two values that say nothing is accepted.
        EXPECT_NE(error.GetCause(), ErrorType::Ok);
        EXPECT_NE(error.GetCause(), ErrorType::Undefined);
    }

    // An address fault stays in force until it is changed, so it also hits the restore at the end
    // of the test, which writes this same register.
    camera.SetAddressFault(Command(kCurrentMemoryChannel), sim::Answer::Timeout);
    uint32_t current = 7;
    const Error error = object.GetMemoryChannel(&current);
    EXPECT_EQ(error, ErrorType::RegisterReadFailed);
    EXPECT_STREQ(error.GetDescription(), "Read Register Failure.");
    EXPECT_EQ(error.GetCause(), ErrorType::Timeout);
    // A failed read leaves the caller's variable as it was.
    EXPECT_EQ(current, 7u);
    EXPECT_EQ(object.RestoreFromMemoryChannel(1), ErrorType::RegisterWriteFailed);
}

TEST_F(MemoryChannelTest, ChannelFieldsAreTheirBitsAlone)
{
    // All bits outside the top four are ones, so the result is 3 only if the field is shifted down
    // by 28. The channel count is the low four bits, so an all-ones register gives 15.
    camera.Poke(Command(kCurrentMemoryChannel), 0x3FFFFFFF);
    camera.Poke(Command(kBasicFunctionInquiry), 0xFFFFFFFF);
    uint32_t value = 0;
    ASSERT_EQ(object.GetMemoryChannel(&value), ErrorType::Ok);
    EXPECT_EQ(value, 3u);
    ASSERT_EQ(object.GetMemoryChannelInfo(&value), ErrorType::Ok);
    EXPECT_EQ(value, 15u);

    Error error = object.GetMemoryChannel(nullptr);
    EXPECT_EQ(error, ErrorType::InvalidParameter);
    EXPECT_STREQ(error.GetDescription(), "The pCurrentChannel parameter was NULL.");
    error = object.GetMemoryChannelInfo(nullptr);
    EXPECT_STREQ(error.GetDescription(), "The pNumChannels parameter was NULL.");
}

}  // namespace
}  // namespace Quilvex2::control_test
