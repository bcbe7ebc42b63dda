/*
 * Checks how register and memory commands travel from a camera record to a simulated camera and
 * back: request ids, routing, splitting into commands, time-outs, retries and damaged
 * acknowledges. A test typically queues a fault or silences the camera, issues a layer call, then
 * looks at the result, the elapsed time, the server's command log and the model's registers. The
 * log shows what arrived as GVCP commands, while the model shows the effect on registers whichever
 * protocol carried the access. Faults have to be queued before the command they are meant to
 * disturb. Timing limits leave slack on both sides, so changing a wait or retry count means
 * recomputing them.
 */
#include <chrono>
#include <thread>

#include <sys/socket.h>

#include "core/hal/adapters/gige_interface.h"
#include "core/hal/gige/gvcp_packet.h"
#include "core/hal/gige/tests/gige_fixture.h"

namespace {

using namespace gige_test;
using Quilvex2::sim::GigEFault;
using Quilvex2::sim::GigEFaultPlan;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kShutter = CameraAddress(kShutterControl);  // an IIDC feature register

double MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Asks the kernel instead of the record, which shows what is really in force on the socket. The
// kernel may round the value, so comparisons with a set time need a tolerance.
uint32_t ReceiveTimeoutUs(int socket)
{
    timeval tv{};
    socklen_t length = sizeof tv;
    getsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, &length);
    return static_cast<uint32_t>(tv.tv_sec * 1000000 + tv.tv_usec);
}

using GvcpClient = GigECameraTest;

TEST_F(GvcpClient, RequestIdsRunFromOneAndSkipZeroOnTheWrap)
{
    uint32_t value = 0;
    ASSERT_EQ(HAL_GvcpReadRegister(record.get(), 0x0938, &value), kHalSuccess);
    // Puts the counter just before the wrap: the next command takes 0xFFFF, and the one after it
    // takes 1, because 0 is skipped.
    record->requestId = 0xFFFE;
    ASSERT_EQ(HAL_GvcpReadRegister(record.get(), 0x0938, &value), kHalSuccess);
    ASSERT_EQ(HAL_GvcpReadRegister(record.get(), 0x0938, &value), kHalSuccess);
    const auto log = server->Log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].id, 1);
    EXPECT_EQ(log[1].id, 0xFFFF);
    EXPECT_EQ(log[2].id, 1);
}

TEST_F(GvcpClient, RegistersRouteByAddressAndControlChannel)
{
    struct Case {
        uint32_t low;
        uint16_t high;
        bool controlReady;
        uint16_t expectedCommand;  // 0: the maker's protocol, no GVCP command
        HALError expected;
    };
    // The same register goes by GVCP with the control channel up and by the maker's protocol
    // without it. The ROM address takes the maker's protocol even with the channel up, and a
    // foreign high part is refused.
    const Case cases[] = {
        {kShutterControl, kCameraSpace, true, 0x0080, kHalSuccess},
        {kShutterControl, kCameraSpace, false, 0, kHalSuccess},
        {kRomStart, kCameraSpace, true, 0, kHalSuccess},
        {kShutterControl, 0x1234, false, 0, kHalFailure},
    };
    for (const Case& c : cases) {
        record->controlReady = c.controlReady;
        // Log and trace are cleared so that each case is judged on its own traffic alone.
        server->ClearLog();
        model.ClearTrace();
        uint32_t value = 0;
        EXPECT_EQ(HAL_GigEReadQuadlet(record.get(), c.low, c.high, &value), c.expected)
            << std::hex << c.low;
        const auto log = server->Log();
        if (c.expectedCommand != 0) {
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0].command, c.expectedCommand);
            EXPECT_EQ(log[0].firstAddress, c.low);
        } else {
            EXPECT_TRUE(log.empty());
        }
        if (c.expected == kHalSuccess) {
            // Peek wants the full 48-bit address, so the high part is shifted above the 32-bit low
            // part.
            EXPECT_EQ(value, model.Peek((uint64_t{c.high} << 32) | c.low));
        } else {
            EXPECT_TRUE(model.Trace().empty()) << "nothing may reach the camera";
        }
    }
}

TEST_F(GvcpClient, VendorProtocolWritesAndReadsQuadletsInTheirByteOrder)
{
    // Forces the maker's protocol for an address that would otherwise go by GVCP.
    record->controlReady = false;
    ASSERT_EQ(HAL_GigEWriteQuadlet(record.get(), kShutterControl, kCameraSpace, 0x02000123),
              kHalSuccess);
    // Only the low 12 bits are compared: 0x02000123 leaves 0x123. The upper bits of this control
    // register are not part of the check.
    EXPECT_EQ(model.Peek(kShutter) & 0x00000FFF, 0x123u);
    uint32_t rom[4] = {};
    ASSERT_EQ(HAL_GigEReadBlock(record.get(), kRomStart, kCameraSpace, rom, 4), kHalSuccess);
    for (int i = 0; i < 4; ++i) {
        // The block is counted in quadlets but addressed in bytes, hence the step of 4.
        EXPECT_EQ(rom[i], model.Peek(CameraAddress(kRomStart) + 4 * i));
    }
}

TEST_F(GvcpClient, BlocksAboveOneCommandSplitAt128Registers)
{
    // 129 quadlets of the configuration ROM by GVCP: 128, then 1 at +512.
    std::vector<uint32_t> values(129);
    for (uint32_t i = 0; i < 129; ++i) {
        // Each register holds its own index, so a value that lands in the wrong place after the
        // split is noticed.
        model.DefineRegister(0xFFFFF0F10000 + 4 * i, {0xA0000000 + i, 0xFFFFFFFF, 0, 1});
    }
    ASSERT_EQ(HAL_GvcpReadRegisterBlock(record.get(), 0xF0F10000, values.data(), 129), kHalSuccess);
    const auto log = server->Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].firstAddress, 0xF0F10000u);
    EXPECT_EQ(log[0].count, 128u);
    // 128 registers * 4 bytes = 0x200 after the start.
    EXPECT_EQ(log[1].firstAddress, 0xF0F10200u);
    EXPECT_EQ(log[1].count, 1u);
    for (uint32_t i = 0; i < 129; ++i) {
        EXPECT_EQ(values[i], 0xA0000000 + i);
    }

    server->ClearLog();
    std::vector<uint8_t> memory(4 * 200);
    // The count is in quadlets although the buffer is in bytes: 129 of them fill 516 of the 800
    // bytes.
    ASSERT_EQ(HAL_GvcpReadMemory(record.get(), 0xF0F10000, memory.data(), 129), kHalSuccess);
    EXPECT_EQ(server->Log().size(), 2u);
    EXPECT_EQ(memory[0], 0xA0);
    // Memory arrives in big-endian order. Register 128 holds 0xA0000080, so its last byte is 0x80,
    // or 128, and it is the one fetched by the second command.
    EXPECT_EQ(memory[4 * 128 + 3], 128);

    std::vector<uint32_t> written(300, 0x11);
    server->ClearLog();
    // Adds registers 129 to 299, so that each of the 300 writes below has a target.
    for (uint32_t i = 129; i < 300; ++i) {
        model.DefineRegister(0xFFFFF0F10000 + 4 * i, {0, 0xFFFFFFFF, 0, 1});
    }
    ASSERT_EQ(HAL_GvcpWriteRegisterBlock(record.get(), 0xF0F10000, written.data(), 300),
              kHalSuccess);
    // 300 = 128 + 128 + 44, so three commands.
    EXPECT_EQ(server->Log().size(), 3u);
    EXPECT_EQ(model.Peek(0xFFFFF0F10000 + 4 * 299), 0x11u);
}

TEST_F(GvcpClient, SilentCameraTimesOutAfterFourAttemptsOfTheDefaultWait)
{
    server->SetSilent(true);
    uint32_t value = 0;
    const auto start = Clock::now();
    EXPECT_EQ(HAL_GvcpReadRegister(record.get(), 0x0938, &value), kHalTimeout);
    const double elapsedMs = MillisecondsSince(start);
    // One attempt and three retries of 250 ms make 1000 ms. The lower limit allows for timer
    // rounding, the upper one for a busy machine.
    EXPECT_GE(elapsedMs, 990.0);
    EXPECT_LT(elapsedMs, 1500.0);
    EXPECT_EQ(server->Log().size(), 0u);  // silence: the camera logged nothing either
}

TEST_F(GvcpClient, PendingAckStretchesTheWaitAndLeavesTheSocketTimeout)
{
    const uint32_t before = ReceiveTimeoutUs(record->controlSocket);
    // The camera announces 700 ms and answers after 600. With the normal wait of 250 ms the
    // command would have been sent again, which the log size below rules out.
    server->QueueFault({GigEFault::Pending, 700, 600});
    const uint32_t value = 5000;
    const auto start = Clock::now();
    ASSERT_EQ(HAL_GvcpWriteRegister(record.get(), 0x0938, &value), kHalSuccess);
    EXPECT_GE(MillisecondsSince(start), 590.0);
    EXPECT_EQ(model.Peek(0x0938), 5000u);
    EXPECT_EQ(server->Log().size(), 1u) << "the command is not sent again";
    // The longer wait must hold for this command only; a changed socket time-out would also slow
    // down the commands that follow.
    EXPECT_EQ(ReceiveTimeoutUs(record->controlSocket), before);

    // A final acknowledge that comes too late: the 300 ms announced are
    // waited for, the command times out, and the socket's time-out stays.
    ShortWaits(50000, 0);
    const uint32_t shortWait = ReceiveTimeoutUs(record->controlSocket);
    server->QueueFault({GigEFault::Pending, 300, 600});
    uint32_t read = 0;
    const auto second = Clock::now();
    EXPECT_EQ(HAL_GvcpReadRegister(record.get(), 0x0938, &read), kHalTimeout);
    const double waitedMs = MillisecondsSince(second);
    EXPECT_GE(waitedMs, 290.0);
    // Stays below the 600 ms at which the answer comes, so waiting for that answer would fail the
    // test.
    EXPECT_LT(waitedMs, 550.0);
    EXPECT_EQ(ReceiveTimeoutUs(record->controlSocket), shortWait);
}

TEST_F(GvcpClient, ZeroPendingTimesAreBoundedNotEndless)
{
    ShortWaits(50000, 0);
    // Forty PENDING_ACKs of 0 ms and then silence.
    server->QueueFault({GigEFault::Pending, 0, 0, 0x8001, 4, 40});
    uint32_t value = 0;
    const auto start = Clock::now();
    // A transfer failure instead of a time-out: the pending acknowledges did arrive, there were
    // just too many of them.
    EXPECT_EQ(HAL_GvcpReadRegister(record.get(), 0x0938, &value), kHalTransferFailure);
    EXPECT_LT(MillisecondsSince(start), 1000.0);

    // A few 0 ms PENDING_ACKs before the answer still succeed.
    server->QueueFault({GigEFault::Pending, 0, 5, 0x8001, 3, 3});
    EXPECT_EQ(HAL_GvcpReadRegister(record.get(), 0x0938, &value), kHalSuccess);
    EXPECT_EQ(value, 3000u);
}

TEST_F(GvcpClient, AcknowledgesAreTakenOnlyFromTheCameraAndForThisCommand)
{
    struct Case {
        const char* what;
        GigEFault fault;
    };
    const Case cases[] = {
        {"a forged acknowledge from another port", GigEFault::ForeignAck},
        {"a stale acknowledge of an earlier id", GigEFault::StaleAck},
    };
    for (const Case& c : cases) {
        // Queued anew before each command, so that both reads and both writes meet the fault.
        server->QueueFault({c.fault});
        uint32_t value = 0;
        EXPECT_EQ(HAL_GvcpReadRegister(record.get(), 0x0938, &value), kHalSuccess) << c.what;
        EXPECT_EQ(value, 3000u) << c.what;
        std::vector<uint8_t> memory(8);
        server->QueueFault({c.fault});
        EXPECT_EQ(HAL_GvcpReadMemory(record.get(), kRomStart, memory.data(), 2), kHalSuccess)
            << c.what;
        EXPECT_EQ(gvcp::LoadBe32(memory.data()), model.Peek(0xFFFFF0000400)) << c.what;
        const uint32_t written = 4242;
        server->QueueFault({c.fault});
        EXPECT_EQ(HAL_GvcpWriteRegister(record.get(), 0x0938, &written), kHalSuccess) << c.what;
        server->QueueFault({c.fault});
        // The four bytes are 0x00000BB8 in big-endian order, which is 3000. This undoes the 4242
        // written before, and the next case relies on it when it reads 3000 again.
        EXPECT_EQ(HAL_GvcpWriteMemory(record.get(), 0x0938,
                                      reinterpret_cast<const uint8_t*>("\0\0\x0B\xB8"), 1),
                  kHalSuccess)
            << c.what;
        EXPECT_EQ(model.Peek(0x0938), 3000u) << c.what;
    }
}

TEST_F(GvcpClient, LateAcknowledgeOfATimedOutAttemptDoesNotFailTheRetry)
{
    // With 60 ms per attempt, a reply delayed by 90 ms arrives 30 ms into the second attempt,
    // which runs from 60 to 120 ms.
    ShortWaits(60000, 3);
    // The first attempt's reply comes after its wait ran out, during the retry.
    server->QueueFault({GigEFault::Delay, 0, 90});
    uint32_t value = 0;
    EXPECT_EQ(HAL_GvcpReadRegister(record.get(), 0x0938, &value), kHalSuccess);
    EXPECT_EQ(value, 3000u);
    // At least two commands in the log prove that the first wait really ran out; otherwise the
    // test would not have covered a retry.
    EXPECT_GE(server->Log().size(), 2u);

    server->QueueFault({GigEFault::Delay, 0, 90});
    const uint32_t written = 1234;
    EXPECT_EQ(HAL_GvcpWriteRegister(record.get(), 0x0938, &written), kHalSuccess);
    EXPECT_EQ(model.Peek(0x0938), 1234u);
}

TEST_F(GvcpClient, BrokenAcknowledgesFailTheCommandAndWriteNothing)
{
    // No retries, so the result belongs to the one damaged answer and not to a later attempt.
    ShortWaits(50000, 0);
    struct Case {
        const char* what;
        GigEFaultPlan fault;
        HALError expected;
    };
    // The two truncated cases differ by the 8-byte GVCP header. Ten bytes still hold a full header
    // whose announced length is not met, so the command fails. Five bytes cannot be matched to a
    // command, so the wait goes on until it times out.
    const Case cases[] = {
        {"fewer values than asked for", {GigEFault::FewerValues}, kHalTransferFailure},
        {"a datagram shorter than its header says",
         {GigEFault::Truncate, 0, 0, 0, 10},
         kHalTransferFailure},
        {"a datagram shorter than a header", {GigEFault::Truncate, 0, 0, 0, 5}, kHalTimeout},
        {"an error status", {GigEFault::ErrorStatus, 0, 0, 0x8006}, kHalTransferFailure},
    };
    for (const Case& c : cases) {
        uint32_t values[2] = {0xDEADBEEF, 0xDEADBEEF};
        server->QueueFault(c.fault);
        EXPECT_EQ(HAL_GvcpReadRegisterBlock(record.get(), 0x0938, values, 2), c.expected) << c.what;
        // The register read has used up the first fault, so the memory read needs its own.
        server->QueueFault(c.fault);
        std::vector<uint8_t> memory(8, 0x5A);
        EXPECT_EQ(HAL_GvcpReadMemory(record.get(), kRomStart, memory.data(), 2), c.expected)
            << c.what;
    }
    // The camera's own refusal: an address it does not have.
    uint32_t value = 0;
    EXPECT_EQ(HAL_GvcpReadRegister(record.get(), 0x0B00, &value), kHalTransferFailure);
}

TEST_F(GvcpClient, TimeoutSettingsAreKeptAndApplied)
{
    uint32_t timeoutUs = 0;
    uint32_t retries = 0;
    ASSERT_EQ(HAL_GigEGetAsyncTimeoutRetries(record.get(), &timeoutUs, &retries), kHalSuccess);
    EXPECT_EQ(timeoutUs, 250000u);
    EXPECT_EQ(retries, 3u);
    // The kernel keeps the time-out in clock ticks: compare within one.
    EXPECT_NEAR(ReceiveTimeoutUs(record->controlSocket), 250000.0, 10000.0);
    // Above one second, so both the seconds and the microseconds of the socket's time-out have to
    // be set: 1 s and 500000 us.
    ASSERT_EQ(HAL_GigESetAsyncTimeoutRetries(record.get(), 1500000, 1), kHalSuccess);
    EXPECT_NEAR(ReceiveTimeoutUs(record->controlSocket), 1500000.0, 10000.0);
    EXPECT_EQ(HAL_GigEGetAsyncTimeoutRetries(record.get(), nullptr, &retries), kHalInvalidArgument);

    ShortWaits(40000, 1);
    server->SetSilent(true);
    uint32_t value = 0;
    const auto start = Clock::now();
    EXPECT_EQ(HAL_GvcpReadRegister(record.get(), 0x0938, &value), kHalTimeout);
    const double elapsedMs = MillisecondsSince(start);
    // One attempt and one retry of 40 ms make 80 ms, less 1 ms for rounding. The default settings
    // would take about a second and break the upper limit.
    EXPECT_GE(elapsedMs, 79.0);
    EXPECT_LT(elapsedMs, 400.0);
}

TEST_F(GvcpClient, AdapterReachesTheCameraThroughTheLayer)
{
    // release() gives up the fixture's ownership, so its deleter does not free a record that the
    // adapter now works with. The fixture's record is null from here on.
    Quilvex2::GigEInterface adapter(record.release());
    unsigned value = 0;
    ASSERT_EQ(adapter.ReadQuadlet(kShutterControl, kCameraSpace, &value), kHalSuccess);
    EXPECT_EQ(value, model.Peek(kShutter));
    // Written and read back through the adapter, so one value passes through both directions.
    ASSERT_EQ(adapter.WriteGVCPRegister(0x0938, 900, false), kHalSuccess);
    ASSERT_EQ(adapter.ReadGVCPRegister(0x0938, &value), kHalSuccess);
    EXPECT_EQ(value, 900u);
    EXPECT_EQ(adapter.GetInterfaceType(), Quilvex2::InterfaceType::GigE);
    unsigned address = 0;
    ASSERT_EQ(adapter.GetLocalIPAddress(&address), kHalSuccess);
    EXPECT_EQ(address, 0x7F000001u);
    EXPECT_EQ(adapter.Close(), kHalSuccess);
    // Closing has to drop the handle as well, not just report success.
    EXPECT_FALSE(adapter.HasValidHandle());
}

}  // namespace
