// IOBase over the real IEEE 1394 and GigE adapters, whose layers are the
// recording stand-in: the answers of the layers that no simulated camera can
// give (cycle timer, PHY registers, GVCP time-outs, getters that write
// nothing) and how IOBase reports them.
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/features/io_base.h"
#include "core/hal/adapters/gige_interface.h"
#include "core/hal/adapters/ieee1394_interface.h"
#include "core/hal/adapters/tests/recording_layers.h"

namespace Quilvex2 {
namespace {

// Stand-ins for the layers' records: only their addresses are used.
int s_1394Record;
int s_gigeRecord;

// The recorded answers, hooks and calls are reached through free functions, not through this
// object, so one test's settings would carry into the next without the two resets. A test attaches
// its adapter with a Use function before it calls io.
class IOBaseLayers : public ::testing::Test {
protected:
    void SetUp() override { recording::Reset(); }
    // The adapter is let go first, so that a layer call made while it goes away falls before the
    // last Reset and leaves nothing in the record.
    void TearDown() override
    {
        io.ReleaseIO();
        recording::Reset();
    }

    void Use(std::shared_ptr<HardwareInterface> hw)
    {
        // SetIO takes the command base first and the register space base second; swapped, the two
        // would still compile, as both are plain integers.
        io.SetIO(std::move(hw), 0xF0F00000, 0xF0000000);
    }

    void UseIeee1394()
    {
        // The cast yields a non-null pointer that really refers to an int, so it may be passed on
        // and compared but must not be followed as a camera record.
        Use(std::make_shared<IEEE1394Interface>(
            reinterpret_cast<IEEE1394CameraInfo_t*>(&s_1394Record)));
    }

    void UseGigE()
    {
        // A control channel that is up makes the adapter a GigE interface.
        recording::SetAnswer("HAL_GigEGetConnectionState", kHalSuccess);
        // The success answer alone does not settle the bus: the connection state in the current
        // Outputs counts as well. A state of 1 there makes the same adapter report IEEE 1394.
        Use(std::make_shared<GigEInterface>(reinterpret_cast<GigECameraInfo_t*>(&s_gigeRecord)));
    }

    // Counts by exact name over the calls recorded since the last Reset. The total keeps growing
    // within a test, so a loop has to compare it with an earlier count.
    static size_t CallsOf(const std::string& function)
    {
        size_t n = 0;
        for (const recording::Call& call : recording::Calls()) {
            n += call.function == function ? 1 : 0;
        }
        return n;
    }

    IOBase io;
};

TEST_F(IOBaseLayers, CycleTimeFillsTheStampOrReportsTheFailedRead)
{
    UseIeee1394();
    recording::Outputs outputs;
    // With all bits set each field shows its full width: 7 bits give 127, 13 bits give 8191 and 12
    // bits give 4095.
    outputs.cycleTimer = 0xFFFFFFFF;
    recording::SetOutputs(outputs);
    recording::SetAnswer("HAL_1394ReadCycleTimer", kHalSuccess);
    TimeStamp stamp;
    // The pattern makes a field that GetCycleTime leaves alone stand out, which is how the zero in
    // seconds is known to be written and not left over.
    std::memset(&stamp, 0xAB, sizeof(stamp));
    ASSERT_EQ(io.GetCycleTime(&stamp), ErrorType::Ok);
    EXPECT_EQ(stamp.seconds, 0);
    EXPECT_EQ(stamp.cycleSeconds, 127u);
    EXPECT_EQ(stamp.cycleCount, 8191u);
    EXPECT_EQ(stamp.cycleOffset, 4095u);

    // A failed read is an error, not a stale stamp passed off as success.
    recording::SetAnswer("HAL_1394ReadCycleTimer", kHalTimeout);
    std::memset(&stamp, 0xAB, sizeof(stamp));
    const Error error = io.GetCycleTime(&stamp);
    // A time-out of the cycle timer is reported as a low level failure; the 0xb in the text is all
    // that still tells it from other failures.
    EXPECT_EQ(error.GetType(), ErrorType::LowLevelFailure);
    EXPECT_STREQ(error.GetDescription(), "Low level failure reading the cycle timer. Error: 0xb.");
    EXPECT_EQ(stamp.cycleSeconds, 0xABABABABu);
}

TEST_F(IOBaseLayers, AsyncGettersNeverHandOutUnwrittenValues)
{
    UseIeee1394();
    // The stand-in answers success and writes nothing, as the IEEE 1394 and
    // USB layers do.
    recording::SetAnswer("HAL_1394GetAsyncTimeoutRetries", kHalSuccess);
    uint32_t timeout = 0xDDDDDDDD;
    uint32_t retries = 0xDDDDDDDD;
    // Both getters go through the one layer function that answers for timeout and retries
    // together, so a single SetAnswer steers them both. Each must turn the marker into 0 when the
    // layer writes nothing.
    ASSERT_EQ(io.GetAsyncTimeout(&timeout), ErrorType::Ok);
    ASSERT_EQ(io.GetAsyncRetries(&retries), ErrorType::Ok);
    EXPECT_EQ(timeout, 0u);
    EXPECT_EQ(retries, 0u);

    recording::SetAnswer("HAL_1394GetAsyncTimeoutRetries", kHalFailure);
    Error error = io.GetAsyncTimeout(&timeout);
    EXPECT_EQ(error.GetType(), ErrorType::Failed);
    EXPECT_STREQ(error.GetDescription(), "Failed to get async timeout.");
    EXPECT_STREQ(io.GetAsyncRetries(&retries).GetDescription(), "Failed to get async retries.");

    // A failed query does not stop the setter.
    recording::SetAnswer("HAL_1394SetAsyncTimeoutRetries", kHalSuccess);
    // The layer sets timeout and retries as a pair, so a setter needs the present value of the
    // other one. That query still answers kHalFailure from above, and exactly one set call must
    // follow all the same.
    EXPECT_EQ(io.SetAsyncTimeout(100), ErrorType::Ok);
    EXPECT_EQ(CallsOf("HAL_1394SetAsyncTimeoutRetries"), 1u);
    recording::SetAnswer("HAL_1394SetAsyncTimeoutRetries", kHalFailure);
    EXPECT_STREQ(io.SetAsyncRetries(3).GetDescription(), "Failed to set async retries.");
}

TEST_F(IOBaseLayers, PhyCounterSumAddsTheConnectedPortsOnly)
{
    UseIeee1394();
    recording::Outputs outputs;
    // In each key the second number is the port and the third the register. Register 8 holds 0x04
    // for a connected port, and register 12 holds the counter to add.
    outputs.phyRegisters = {
        {{0, 0, 2}, 0xE3},  // three ports; the high bits are not the count
        {{0, 0, 8}, 0x04},  {{0, 0, 12}, 10},  {{0, 1, 8}, 0x00},
        {{0, 1, 12}, 1000}, {{0, 2, 8}, 0x04}, {{0, 2, 12}, 7},
    };
    recording::SetOutputs(outputs);
    // The sum is added to what the caller passes in: 100 + 10 from port 0 + 7 from port 2 gives
    // 117. The 1000 of port 1 stays out because its register 8 reads 0. A caller who wants the
    // bare sum must start from 0.
    uint32_t sum = 100;
    ASSERT_EQ(io.GetPhyPortCounterSum(&sum), ErrorType::Ok);
    EXPECT_EQ(sum, 117u);

    // A register with no entry falls back to the answer set for HAL_1394ReadPhyRegister, while the
    // entries that remain still read well. Only the counter of port 2 fails this way, after port 0
    // has been added.
    outputs.phyRegisters.erase({0, 2, 12});
    recording::SetOutputs(outputs);
    recording::SetAnswer("HAL_1394ReadPhyRegister", kHalNotImplemented);
    sum = 0;
    const Error error = io.GetPhyPortCounterSum(&sum);
    EXPECT_STREQ(error.GetDescription(), "Unable to read phy register. Error 0x5");
    EXPECT_EQ(sum, 10u);  // what was added before the failure stays
}

TEST_F(IOBaseLayers, GvcpRegisterWriteTriesOnceMoreAfterATimeOut)
{
    UseGigE();
    // The field calls is the number of layer calls one write may make: 2 after a first time-out, 1
    // after any other first answer. A plain failure is therefore not repeated, even where a second
    // try would succeed.
    struct Case {
        HALError first;
        HALError second;
        size_t calls;
        ErrorType type;
    };
    for (const Case& c : {Case{kHalTimeout, kHalSuccess, 2, ErrorType::Ok},
                          Case{kHalTimeout, kHalTimeout, 2, ErrorType::LowLevelFailure},
                          Case{kHalFailure, kHalSuccess, 1, ErrorType::LowLevelFailure},
                          Case{kHalSuccess, kHalTimeout, 1, ErrorType::Ok}}) {
        SCOPED_TRACE(testing::Message() << c.first << " then " << c.second);
        recording::SetAnswer("HAL_GvcpWriteRegister", c.first);
        // The hook takes effect after the running call has its answer, so the first call gets
        // c.first and a repeat gets c.second. It captures the loop's c by reference, so each row
        // has to install its own.
        recording::SetHook("HAL_GvcpWriteRegister",
                           [&] { recording::SetAnswer("HAL_GvcpWriteRegister", c.second); });
        const size_t before = CallsOf("HAL_GvcpWriteRegister");
        const Error error = io.WriteGVCPRegister(0x0D04, 0x1234);
        EXPECT_EQ(error.GetType(), c.type);
        EXPECT_EQ(CallsOf("HAL_GvcpWriteRegister") - before, c.calls);
        if (c.type != ErrorType::Ok) {
            // The error carries the answer of the last call made. For two time-outs that is 0xb,
            // and the type is LowLevelFailure, not Timeout as for the other GVCP operations.
            const HALError last = c.calls == 2 ? c.second : c.first;
            char expected[128];
            std::snprintf(expected, sizeof(expected),
                          "Low level failure writing GVCP register 0xd04 with value 0x1234. "
                          "Error: 0x%x.",
                          last);
            EXPECT_STREQ(error.GetDescription(), expected);
        }
    }
}

TEST_F(IOBaseLayers, GvcpOperationsMapTimeOutsAndFailures)
{
    UseGigE();
    uint32_t value = 0;
    uint8_t bytes[8] = {};
    struct Case {
        const char* function;
        std::function<Error()> call;
        const char* timeout;
        const char* failure;
    };
    // The texts are compared exactly, and the memory operations share the wording of the register
    // blocks, apart from "Timeout of" in the memory write. WriteGVCPRegister is absent because its
    // retry follows different rules.
    const Case cases[] = {
        {"HAL_GvcpReadRegister", [&] { return io.ReadGVCPRegister(0x0A00, &value); },
         "Timeout reading GVCP register 0xa00. Error: 0xb.",
         "Low level failure reading GVCP register 0xa00. Error: 0x1."},
        {"HAL_GvcpWriteRegisterBlock", [&] { return io.WriteGVCPRegisterBlock(0x0A00, &value, 1); },
         "Timeout during GVCP block register write. Error: 0xb.",
         "GVCP block register write failed. Error: 0x1."},
        {"HAL_GvcpReadRegisterBlock", [&] { return io.ReadGVCPRegisterBlock(0x0A00, &value, 1); },
         "Timeout during GVCP block register read. Error: 0xb.",
         "GVCP block register read failed. Error: 0x1."},
        {"HAL_GvcpWriteMemory", [&] { return io.WriteGVCPMemory(0x0A00, bytes, 8); },
         "Timeout of GVCP block register write. Error: 0xb.",
         "GVCP block register write failed. Error: 0x1."},
        {"HAL_GvcpReadMemory", [&] { return io.ReadGVCPMemory(0x0A00, bytes, 8); },
         "Timeout during GVCP block register read. Error: 0xb.",
         "GVCP block register read failed. Error: 0x1."},
        {"HAL_GigEDiscoverPacketSize", [&] { return io.DiscoverGigEPacketSize(&value); },
         "Timeout during discover GigE packet size. Error: 0xb.",
         "Error discovering GigE packet size. Error: 0x1."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        recording::SetAnswer(c.function, kHalSuccess);
        EXPECT_EQ(c.call(), ErrorType::Ok);
        recording::SetAnswer(c.function, kHalTimeout);
        Error error = c.call();
        EXPECT_EQ(error.GetType(), ErrorType::Timeout);
        EXPECT_STREQ(error.GetDescription(), c.timeout);
        recording::SetAnswer(c.function, kHalFailure);
        error = c.call();
        EXPECT_EQ(error.GetType(), ErrorType::LowLevelFailure);
        EXPECT_STREQ(error.GetDescription(), c.failure);
        // One layer call for each of the success, time-out and failure rounds: a time-out is not
        // tried again here.
        EXPECT_EQ(CallsOf(c.function), 3u);
    }
    // GVCP failures are no register failures of the camera object.
    EXPECT_EQ(io.GetReadFailureCount(), 0u);
    EXPECT_EQ(io.GetWriteFailureCount(), 0u);
}

TEST_F(IOBaseLayers, GigEWithoutControlChannelIsNoGigECamera)
{
    recording::SetAnswer("HAL_GigEGetConnectionState", kHalSuccess);
    recording::Outputs outputs;
    outputs.connectionState = 1;  // control channel not set up: reports IEEE 1394
    recording::SetOutputs(outputs);
    Use(std::make_shared<GigEInterface>(reinterpret_cast<GigECameraInfo_t*>(&s_gigeRecord)));
    uint32_t value = 0;
    // The refusal follows the bus the adapter reports, not its class: the object is a
    // GigEInterface and is still turned away.
    EXPECT_STREQ(io.ReadGVCPRegister(0x0A00, &value).GetDescription(),
                 "This function is only valid for GigE cameras.");
    TimeStamp stamp{};
    // The reported bus passes the IEEE 1394 check, but the object is no IEEE1394Interface, so the
    // second check stops the call before a timer is read.
    EXPECT_STREQ(io.GetCycleTime(&stamp).GetDescription(),
                 "Failed to determine if this is a IEEE1394 interface.");
    EXPECT_EQ(CallsOf("HAL_GvcpReadRegister"), 0u);
}

TEST_F(IOBaseLayers, BusSpeedReachesTheLayerAndItsFailureIsReported)
{
    UseIeee1394();
    recording::SetAnswer("HAL_1394SetBusSpeed", kHalSuccess);
    recording::SetAnswer("HAL_1394GetMaxBusSpeed", kHalSuccess);
    EXPECT_EQ(io.SetBusSpeed(BUSSPEED_S800), ErrorType::Ok);
    // The fastest speed is no layer code of its own. It is looked up with HAL_1394GetMaxBusSpeed
    // first, and the result is then set.
    EXPECT_EQ(io.SetBusSpeed(BUSSPEED_S_FASTEST), ErrorType::Ok);
    EXPECT_EQ(CallsOf("HAL_1394SetBusSpeed"), 2u);

    recording::SetAnswer("HAL_1394GetMaxBusSpeed", kHalFailure);
    EXPECT_STREQ(io.SetBusSpeed(BUSSPEED_S_FASTEST).GetDescription(),
                 "Failed to read fastest Bus Speed.");
    // The count stays at 2, so a failed lookup ends the call before any speed is set.
    EXPECT_EQ(CallsOf("HAL_1394SetBusSpeed"), 2u);
}

}  // namespace
}  // namespace Quilvex2
