// Asynchronous register access: pieces and byte order on the wire, broadcast,
// the codes of failed transactions, the channel-and-speed register, the
// event-loop step, and completions that come after the waiter gave up.
#include <cerrno>
#include <thread>

#include "core/hal/ieee1394/tests/fake_bus_fixture.h"
#include "core/iidc/iidc_registers.h"

namespace Quilvex2::sim {
namespace {

// The 48-bit bus address as the fake bus records it. The layer takes the same address in two
// parts, 0xFFFF for the upper 16 bits and kScratchLow for the lower 32, so both constants must
// change together.
constexpr uint64_t kScratch = 0xFFFFF0F01000;  // 25 writable quadlets defined by the fixture
constexpr uint32_t kScratchLow = 0xF0F01000;

// Every test starts with one port and one camera that the layer itself has enumerated, so camera_
// carries a working handle. A test then calls the layer through camera_ and checks the other end,
// either in the trace of transactions or in the registers of model_.
class AsyncAccess : public FakeBusTest {
protected:
    void SetUp() override
    {
        FakeBusTest::SetUp();
        port_ = fake_.AddPort();
        model_ = MakeCamera(0xCAFE);
        for (uint32_t i = 0; i < 25; ++i) {
            // Register i starts as 0x1000 + i, so a value read back tells which address it came
            // from: byte offset 8 is register 2 and holds 0x1002.
            model_->DefineRegister(kScratch + 4 * i, {0x1000u + i});
        }
        node_ = fake_.AddCamera(port_, model_);
        camera_ = OnlyCamera();
        // A fatal failure in SetUp keeps the test body from running, which is why the tests use
        // camera_ without checking it again.
        ASSERT_NE(camera_, nullptr);
        // Enumeration reads the configuration ROM over the same fake bus. Without this, those
        // reads would come before the test's own transactions and upset the checks on trace[0] and
        // the trace size.
        fake_.ClearTrace();
    }

    int port_ = 0;
    int node_ = 0;
    // Shared with the fake bus, so Peek sees what a transaction wrote without adding one to the
    // trace.
    std::shared_ptr<SimCamera> model_;
    IEEE1394CameraInfo_t* camera_ = nullptr;
};

TEST_F(AsyncAccess, BlockWriteGoesOutInSixtyFourBytePiecesBigEndian)
{
    uint32_t data[25];
    for (uint32_t i = 0; i < 25; ++i) {
        data[i] = 0xA0B0C000u + i;
    }
    ASSERT_EQ(HAL_1394WriteBlock(camera_, kScratchLow, 0xFFFF, data, 25), kHalSuccess);
    const auto trace = fake_.Trace();
    // 25 quadlets are 100 bytes, which split into a full piece of 64 and a rest of 36.
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_EQ(trace[0].address, kScratch);
    EXPECT_EQ(trace[0].length, 64u);
    EXPECT_EQ(trace[1].address, kScratch + 64);
    EXPECT_EQ(trace[1].length, 36u);
    for (const auto& piece : trace) {
        EXPECT_EQ(piece.kind, FwKind::Write);
        // A node ID is ten bits of bus number and six of physical id; 0xFFC0 is bus 1023, the
        // local bus.
        EXPECT_EQ(piece.nodeId, 0xFFC0 | node_);
    }
    // Most significant byte first on the bus.
    EXPECT_EQ(trace[1].data[0], 0xA0);
    // The second piece starts at quadlet 64 / 4 = 16, whose value is 0xA0B0C010, so its fourth
    // byte is 0x10, or 16.
    EXPECT_EQ(trace[1].data[3], 16u);
    for (uint32_t i = 0; i < 25; ++i) {
        EXPECT_EQ(model_->Peek(kScratch + 4 * i), data[i]);
    }
    EXPECT_EQ(data[24], 0xA0B0C018u) << "the caller's data is left as it was";
}

TEST_F(AsyncAccess, ReadsComeBackInHostOrderInAsFewPiecesAsFit)
{
    uint32_t block[16] = {};
    // 16 quadlets are exactly 64 bytes, the largest request that must still go out as a single
    // piece.
    ASSERT_EQ(HAL_1394ReadBlock(camera_, kScratchLow, 0xFFFF, block, 16), kHalSuccess);
    EXPECT_EQ(block[0], 0x1000u);
    EXPECT_EQ(block[15], 0x100Fu);
    uint32_t value = 0;
    ASSERT_EQ(HAL_1394ReadQuadlet(camera_, kScratchLow + 8, 0xFFFF, &value), kHalSuccess);
    EXPECT_EQ(value, 0x1002u);
    const auto trace = fake_.Trace();
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_EQ(trace[0].length, 64u);
    EXPECT_EQ(trace[1].length, 4u);
    EXPECT_EQ(trace[1].data, (std::vector<uint8_t>{0, 0, 0x10, 0x02}));
}

TEST_F(AsyncAccess, BroadcastQuadletWriteReachesEveryCamera)
{
    auto other = MakeCamera(0xBEEF);
    fake_.AddCamera(port_, other);
    const uint64_t isoEnable = kDefaultCommandBase + iidc::kIsoEnable;
    // The camera lends only its handle here: the broadcast flag replaces its node as the
    // destination, as the trace shows below.
    ASSERT_EQ(HAL_1394WriteQuadlet(camera_, 0xF0F00614, 0xFFFF, 0x80000000, true), kHalSuccess);
    const auto trace = fake_.Trace();
    ASSERT_EQ(trace.size(), 1u);
    // Bus 1023 with physical id 63 addresses every node of the local bus.
    EXPECT_EQ(trace[0].nodeId, 0xFFFF);
    EXPECT_EQ(model_->Peek(isoEnable), 0x80000000u);
    EXPECT_EQ(other->Peek(isoEnable), 0x80000000u);
}

TEST_F(AsyncAccess, FailedTransactionsGiveTheirCodes)
{
    struct Case {
        FwFault fault;
        HALError expected;
    };
    // Only a busy answer gives the code that invites a retry; a time-out and a failed transaction
    // share one code.
    for (const Case& c : {Case{FwFault::Busy, kHalTryAgain}, Case{FwFault::Timeout, kHalIoFailure},
                          Case{FwFault::Failed, kHalIoFailure}}) {
        fake_.SetNodeFault(port_, node_, c.fault, 1);
        uint32_t value = 0;
        EXPECT_EQ(HAL_1394ReadQuadlet(camera_, kScratchLow, 0xFFFF, &value), c.expected);
        // The fault is armed for one transaction and the read has used it up, so the write needs
        // its own.
        fake_.SetNodeFault(port_, node_, c.fault, 1);
        EXPECT_EQ(HAL_1394WriteQuadlet(camera_, kScratchLow, 0xFFFF, 1, false), c.expected);
    }
    // A block stops at its first failing piece.
    uint32_t block[25] = {};
    // Byte 64 is the first address of the second piece, so the first piece succeeds and the second
    // meets the busy answer.
    model_->SetAddressFault(kScratch + 64, Answer::Busy);
    fake_.ClearTrace();
    EXPECT_EQ(HAL_1394ReadBlock(camera_, kScratchLow, 0xFFFF, block, 25), kHalTryAgain);
    // The failing piece is in the trace too. Exactly two entries also show that the layer did not
    // repeat the busy piece by itself.
    EXPECT_EQ(fake_.Trace().size(), 2u);

    // A record made by hand has a null handle, which must end in an error code before the bus is
    // reached.
    IEEE1394CameraInfo_t noHandle;
    uint32_t value = 0;
    EXPECT_EQ(HAL_1394ReadQuadlet(&noHandle, kScratchLow, 0xFFFF, &value), kHalNoDevice);
    EXPECT_EQ(HAL_1394WriteBlock(&noHandle, kScratchLow, 0xFFFF, block, 2), kHalNoDevice);
}

TEST_F(AsyncAccess, ChannelAndSpeedRegisterValues)
{
    struct Case {
        uint32_t channel;
        int speed;
        uint32_t written;
    };
    const uint64_t reg = kDefaultCommandBase + iidc::kIsoChannelSpeed;
    model_->DefineRegister(reg, {0});  // every bit writable for this check
    // Speeds 3 and 5 use the form with bit 15 set, the channel from bit 8 and the speed in the low
    // bits: channel 2 at speed 5 is 0x8205. The others put the channel in the top four bits and a
    // speed code from bit 24. Speed 9 gives code 2 there, so the code is not simply the low two
    // bits of the speed.
    for (const Case& c :
         {Case{1, 3, 0x8103}, Case{1, 2, 0x12000000}, Case{3, 0, 0x30000000}, Case{2, 5, 0x8205},
          Case{4, 7, 0x43000000}, Case{5, 9, 0x52000000}, Case{1, -1, 0x13000000}}) {
        ASSERT_EQ(HAL_1394SetIsoChannelAndSpeed(camera_, c.channel, c.speed), kHalSuccess);
        EXPECT_EQ(model_->Peek(reg), c.written) << "channel " << c.channel << " speed " << c.speed;
    }
    fake_.ClearTrace();
    EXPECT_EQ(HAL_1394SetIsoChannelAndSpeed(camera_, 65, 2), kHalFailure);
    // The channel is refused before anything is sent, so the register keeps its last value.
    EXPECT_TRUE(fake_.Trace().empty());
}

TEST_F(AsyncAccess, PollEventsSteps)
{
    raw1394handle_t handle = raw1394_new_handle_on_port(port_);
    ASSERT_NE(handle, nullptr);
    // On an idle bus a time of 50 gives -1 while 200 gives 0, so a caller must not take the two
    // results for the same outcome.
    EXPECT_EQ(HAL_1394PollEvents(handle, 50, nullptr), -1);
    EXPECT_EQ(HAL_1394PollEvents(handle, 200, nullptr), 0) << "nothing came: the time ran out";
    // One pending event is one loop step, whose result comes back.
    static int stepResult = 0;
    // The handler is a plain function pointer, so the lambda cannot capture and its counter has to
    // be static. Its first call returns 1, the value expected from the poll below.
    raw1394_set_bus_reset_handler(handle, [](raw1394handle_t, unsigned) { return ++stepResult; });
    fake_.BusReset(port_);
    EXPECT_EQ(HAL_1394PollEvents(handle, 1000, nullptr), 1);
    // Endless mode ends at an idle step once the flag is clear.
    std::atomic<bool> running{false};
    EXPECT_EQ(HAL_1394PollEvents(handle, -1, &running), 0);
    HAL_1394DestroyHandle(handle);
}

TEST_F(AsyncAccess, CompletionAfterAGivenUpWaitLandsInKeptMemory)
{
    // The first read's wait ends at a failed loop step while its completion
    // is still due; that completion then arrives during the next read.
    fake_.HoldNextCompletion(port_);
    // No scratch register holds 0xDEAD, so any write to this variable, early or late, would show.
    uint32_t first = 0xDEAD;
    EXPECT_EQ(HAL_1394ReadQuadlet(camera_, kScratchLow, 0xFFFF, &first), kHalIoFailure);
    EXPECT_EQ(first, 0xDEADu);
    EXPECT_EQ(HAL_1394AbandonedTransactions(), 1u);
    // Releasing only makes the completion deliverable; it is handled when the next read runs the
    // event loop.
    EXPECT_EQ(fake_.ReleaseHeldCompletions(), 1u);

    uint32_t second = 0;
    ASSERT_EQ(HAL_1394ReadQuadlet(camera_, kScratchLow + 4, 0xFFFF, &second), kHalSuccess);
    // The late completion carries 0x1000 from the first address, so a mix-up of the two reads
    // would show as that value.
    EXPECT_EQ(second, 0x1001u) << "the late completion did not pass for this read";
    EXPECT_EQ(first, 0xDEADu) << "nor wrote into the given-up read's destination";
    EXPECT_EQ(HAL_1394AbandonedTransactions(), 0u) << "its record was released when it came";
}

TEST_F(AsyncAccess, GivenUpTransactionsAreForgottenWithTheirHandle)
{
    fake_.HoldNextCompletion(port_);
    uint32_t value = 0;
    EXPECT_EQ(HAL_1394ReadQuadlet(camera_, kScratchLow, 0xFFFF, &value), kHalIoFailure);
    EXPECT_EQ(HAL_1394AbandonedTransactions(), 1u);
    uint16_t node = 0;
    ASSERT_EQ(HAL_1394GetNodeNumber(camera_, &node), kHalSuccess);  // renews the handle
    // A completion can arrive only through the handle that sent its request, so once that handle
    // is gone the kept record can be released.
    EXPECT_EQ(HAL_1394AbandonedTransactions(), 0u);
    EXPECT_EQ(fake_.ReleaseHeldCompletions(), 0u);
    EXPECT_EQ(HAL_1394ReadQuadlet(camera_, kScratchLow, 0xFFFF, &value), kHalSuccess);
}

}  // namespace
}  // namespace Quilvex2::sim
