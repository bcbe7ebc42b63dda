// IOBase against the simulated camera behind SimInterface: the addresses
// that reach the camera, the error rules and failure counters, the USB block
// split, and the states around SetIO and ReleaseIO.
#include "core/features/io_base.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/features/cycle_time.h"
#include "core/iidc/iidc_registers.h"
#include "tests/sim/sim_interface.h"

namespace Quilvex2 {
namespace {

using sim::AccessKind;
using sim::Answer;

// ReadRegister and WriteRegister add their offset to this base, the Base variants add theirs to
// iidc::kRegisterSpaceBase, and the block functions take a complete address and add nothing.
constexpr uint32_t kCommandBase = 0xF0F00000;
// Control registers lie 4 bytes apart, one for each feature. The offset comes to 0x800, the number
// the error texts below must show.
constexpr uint32_t kBrightnessControl = iidc::kFeatureControl + 4 * iidc::kBrightness;
/// A scratch area of the register space for block transfers.
constexpr uint32_t kScratch = 0xF0010000;
// Must stay above 130, the longest transfer below, because the quadlet just after a transfer is
// checked for being untouched.
constexpr uint32_t kScratchQuadlets = 200;

// The high half is widened to 64 bits before the shift; shifting a 32-bit value by 32 would be
// undefined.
uint64_t CameraAddress(uint32_t low)
{
    return (uint64_t{iidc::kRegisterSpaceHigh} << 32) | low;
}

class IOBaseTest : public ::testing::Test {
protected:
    void SetUp() override { Connect(kHalBus1394); }

    // May be called again within a test to change the bus. The camera stays the same object, so
    // faults set on it have to be taken back by the test, while the scratch area and the trace
    // start afresh here.
    void Connect(HALBusKind bus)
    {
        sim::SimInterfaceOptions options;
        options.bus = bus;
        hw = std::make_shared<sim::SimInterface>(camera, options);
        io.SetIO(hw, kCommandBase, iidc::kRegisterSpaceBase);
        for (uint32_t i = 0; i < kScratchQuadlets; ++i) {
            // Quadlet i holds the value i, so a piece read from the wrong address or stored at the
            // wrong place in the buffer shows up as a wrong number. Defining it again also undoes
            // what an earlier round wrote.
            camera.DefineRegister(CameraAddress(kScratch + 4 * i), {i, 0xFFFFFFFF, 0, 1});
        }
        camera.ClearTrace();
    }

    // Declared first and so destroyed last: the interface shared by hw and io works on this camera
    // and must be gone before it.
    sim::SimCamera camera;
    std::shared_ptr<sim::SimInterface> hw;
    IOBase io;
};

TEST_F(IOBaseTest, QuadletsReachTheCameraAtBasePlusOffset)
{
    ASSERT_EQ(io.WriteRegister(kBrightnessControl, 0x82000123), ErrorType::Ok);
    uint32_t value = 0;
    ASSERT_EQ(io.ReadRegister(kBrightnessControl, &value), ErrorType::Ok);
    // Presence is read-only in the camera, the value bits are not.
    EXPECT_EQ(value & 0xFFF, 0x123u);
    // Offset 0x400 from the register space base is the configuration ROM. Matching its address
    // proves that ReadBaseRegister does not add the command base.
    ASSERT_EQ(io.ReadBaseRegister(0x400, &value), ErrorType::Ok);
    EXPECT_EQ(value, camera.Peek(sim::kConfigRomAddress));
    ASSERT_EQ(io.WriteBaseRegister(kScratch - iidc::kRegisterSpaceBase, 0x55), ErrorType::Ok);

    const std::vector<sim::Access> trace = camera.Trace();
    ASSERT_EQ(trace.size(), 4u);
    EXPECT_EQ(trace[0].kind, AccessKind::WriteQuadlet);
    EXPECT_EQ(trace[0].address, CameraAddress(kCommandBase + kBrightnessControl));
    // The trace keeps the value as it was sent, so the whole word is compared here, while the
    // value read back could be compared only in its low 12 bits.
    EXPECT_EQ(trace[0].firstValue, 0x82000123u);
    EXPECT_EQ(trace[1].kind, AccessKind::ReadQuadlet);
    EXPECT_EQ(trace[1].address, CameraAddress(kCommandBase + kBrightnessControl));
    EXPECT_EQ(trace[2].address, sim::kConfigRomAddress);
    EXPECT_EQ(trace[3].kind, AccessKind::WriteQuadlet);
    EXPECT_EQ(trace[3].address, CameraAddress(kScratch));
    EXPECT_EQ(camera.Peek(CameraAddress(kScratch)), 0x55u);
}

TEST_F(IOBaseTest, FailedAccessesNameTheOffsetAndMoveExactlyOneCounter)
{
    struct Case {
        const char* name;
        bool write;
        Answer answer;
        ErrorType type;
        std::string message;
    };
    // Only a time-out gets the Timeout type. Other answers, here Failed (0x15) and Busy (0xc),
    // become LowLevelFailure and can be told apart by the code at the end of the text.
    const Case cases[] = {
        {"read time-out", false, Answer::Timeout, ErrorType::Timeout,
         "Timeout reading register 0x800. Error: 0xb."},
        {"read failure", false, Answer::Failed, ErrorType::LowLevelFailure,
         "Low level failure reading register 0x800. Error: 0x15."},
        {"write time-out", true, Answer::Timeout, ErrorType::Timeout,
         "Timeout writing register 0x800 with value 0x1234. Error: 0xb."},
        {"write failure", true, Answer::Busy, ErrorType::LowLevelFailure,
         "Low level failure writing register 0x800 with value 0x1234. Error: 0xc."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The counters add up over the life of io, so both go back to 0 before each row to show
        // that one failure moves one counter by one and leaves the other alone.
        io.ResetReadFailureCount();
        io.ResetWriteFailureCount();
        camera.FailAccess(1, c.answer);
        // The marker must survive a failed read: the output is written on success only, so callers
        // keep their old value.
        uint32_t value = 0xCAFE;
        const Error error = c.write ? io.WriteRegister(kBrightnessControl, 0x1234)
                                    : io.ReadRegister(kBrightnessControl, &value);
        EXPECT_EQ(error.GetType(), c.type);
        EXPECT_EQ(std::string(error.GetDescription()), c.message);
        EXPECT_EQ(value, 0xCAFEu);
        EXPECT_EQ(io.GetReadFailureCount(), c.write ? 0u : 1u);
        EXPECT_EQ(io.GetWriteFailureCount(), c.write ? 1u : 0u);
    }
    // No retry: one access per call.
    EXPECT_EQ(camera.Trace().size(), 4u);
}

TEST_F(IOBaseTest, NullValueIsRefusedWithoutTouchingTheBus)
{
    const Error error = io.ReadRegister(kBrightnessControl, nullptr);
    EXPECT_EQ(error.GetType(), ErrorType::InvalidParameter);
    EXPECT_TRUE(camera.Trace().empty());
}

TEST_F(IOBaseTest, ReleasedOrMarkedBasesRefuseEveryCheckedAccessWithoutCounting)
{
    io.ReleaseIO();
    uint32_t value = 0;
    Error error = io.ReadRegister(kBrightnessControl, &value);
    EXPECT_EQ(error.GetType(), ErrorType::NotConnected);
    EXPECT_STREQ(error.GetDescription(), "Camera object is not connected to a camera.");
    // The cause carries the type NotConnected as well, so code that looks at the cause and code
    // that looks at the outer error come to the same answer.
    EXPECT_EQ(error.GetCause().GetType(), ErrorType::NotConnected);
    EXPECT_EQ(io.WriteRegisterBlock(0xFFFF, kScratch, &value, 1).GetType(),
              ErrorType::NotConnected);
    EXPECT_EQ(io.SetBusSpeed(BUSSPEED_S400).GetType(), ErrorType::NotConnected);
    EXPECT_EQ(io.GetReadFailureCount(), 0u);
    EXPECT_EQ(io.GetWriteFailureCount(), 0u);

    // A live interface with the released marker as its command base is another state than a
    // released object: it gives InvalidParameter, where ReleaseIO gives NotConnected.
    io.SetIO(hw, IOBase::kReleasedBase, iidc::kRegisterSpaceBase);
    error = io.WriteRegister(kBrightnessControl, 1);
    EXPECT_EQ(error.GetType(), ErrorType::InvalidParameter);
    EXPECT_STREQ(error.GetDescription(), "Invalid value parameter.");

    io.SetIO(hw, kCommandBase, iidc::kRegisterSpaceBase);
    // Here both bases are good and the object still holds its interface, but the interface has
    // lost its device. The type is NotConnected again, and only the text tells the two cases
    // apart.
    hw->Close();
    error = io.ReadRegister(kBrightnessControl, &value);
    EXPECT_EQ(error.GetType(), ErrorType::NotConnected);
    EXPECT_STREQ(error.GetDescription(), "Hardware Interface does not have a valid device handle.");
    EXPECT_TRUE(camera.Trace().empty());
}

struct Piece {
    uint32_t address;
    uint32_t quadlets;
};

// Reduces the trace to address and length. The cast drops the high half of the address, which is
// the same for the whole scratch area.
std::vector<Piece> BlockPieces(const std::vector<sim::Access>& trace)
{
    // The camera traces a one-quadlet block as a quadlet access: every entry counts.
    std::vector<Piece> pieces;
    for (const sim::Access& access : trace) {
        pieces.push_back({static_cast<uint32_t>(access.address), access.quadlets});
    }
    return pieces;
}

TEST_F(IOBaseTest, UsbBlocksGoInPiecesOf64QuadletsOtherBusesInOne)
{
    struct Case {
        HALBusKind bus;
        uint32_t count;
        std::vector<Piece> pieces;
    };
    // A full piece is 64 quadlets or 256 bytes, so 130 quadlets on USB go as 64 at +0, 64 at +256
    // and the remaining 2 at +512. A count of 0 succeeds without any access.
    const Case cases[] = {
        {kHalBusUsb, 0, {}},
        {kHalBusUsb, 64, {{kScratch, 64}}},
        {kHalBusUsb, 65, {{kScratch, 64}, {kScratch + 256, 1}}},
        {kHalBusUsb, 130, {{kScratch, 64}, {kScratch + 256, 64}, {kScratch + 512, 2}}},
        {kHalBus1394, 130, {{kScratch, 130}}},
        {kHalBusGigE, 65, {{kScratch, 65}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "bus " << c.bus << ", " << c.count << " quadlets");
        Connect(c.bus);
        // The buffer is longer than any transfer and filled with ones, so data[c.count] shows
        // whether a read ran past the requested count.
        std::vector<uint32_t> data(kScratchQuadlets, 0xFFFFFFFF);
        ASSERT_EQ(io.ReadRegisterBlock(0xFFFF, kScratch, data.data(), c.count), ErrorType::Ok);
        for (uint32_t i = 0; i < c.count; ++i) {
            ASSERT_EQ(data[i], i) << i;  // each piece landed at its place in the buffer
        }
        EXPECT_EQ(data[c.count], 0xFFFFFFFFu);
        std::vector<Piece> pieces = BlockPieces(camera.Trace());
        ASSERT_EQ(pieces.size(), c.pieces.size());
        for (size_t i = 0; i < pieces.size(); ++i) {
            EXPECT_EQ(pieces[i].address, c.pieces[i].address) << i;
            EXPECT_EQ(pieces[i].quadlets, c.pieces[i].quadlets) << i;
        }

        camera.ClearTrace();
        // One element more than needed keeps data() a usable pointer when the count is 0, since an
        // empty vector may return null.
        std::vector<uint32_t> written(c.count + 1, 0xA5);
        ASSERT_EQ(io.WriteRegisterBlock(0xFFFF, kScratch, written.data(), c.count), ErrorType::Ok);
        pieces = BlockPieces(camera.Trace());
        EXPECT_EQ(pieces.size(), c.pieces.size());
        // With a count of 0 there is no last quadlet, and c.count - 1 would wrap round to the
        // largest 32-bit number.
        if (c.count > 0) {
            EXPECT_EQ(camera.Peek(CameraAddress(kScratch + 4 * (c.count - 1))), 0xA5u);
        }
    }
}

TEST_F(IOBaseTest, FailedBlockPieceEndsTheTransferAndCountsOnce)
{
    struct Case {
        HALBusKind bus;
        ErrorType type;
        const char* message;
        size_t calls;
    };
    const Case cases[] = {
        // On USB even a time-out is a plain failure of the block.
        {kHalBusUsb, ErrorType::LowLevelFailure, "Block register read failed. Error: 0xb.", 2},
        {kHalBus1394, ErrorType::Timeout, "Timeout during block register read. Error: 0xb.", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Connect(c.bus);
        io.ResetReadFailureCount();
        // Byte 256 is quadlet 64: the start of the second piece on USB, but a place inside the
        // single block on IEEE 1394. One fault thus serves both rows.
        camera.SetAddressFault(CameraAddress(kScratch + 256), Answer::Timeout);
        std::vector<uint32_t> data(kScratchQuadlets);
        const Error error = io.ReadRegisterBlock(0xFFFF, kScratch, data.data(), 130);
        // Removed before the next row because an address fault stays in force on the camera, which
        // outlives the reconnect.
        camera.SetAddressFault(CameraAddress(kScratch + 256), Answer::Ok);
        EXPECT_EQ(error.GetType(), c.type);
        EXPECT_STREQ(error.GetDescription(), c.message);
        // The counter follows the calls of io, not the pieces: a transfer that needed two accesses
        // and failed counts once.
        EXPECT_EQ(io.GetReadFailureCount(), 1u);
        EXPECT_EQ(io.GetWriteFailureCount(), 0u);
        EXPECT_EQ(BlockPieces(camera.Trace()).size(), c.calls);
    }

    Connect(kHalBusUsb);
    // A write of 100 quadlets splits into 64 and 36. The first piece fails, so a single access is
    // traced and the other 36 quadlets are not sent.
    camera.FailAccess(1, Answer::Failed);
    std::vector<uint32_t> data(kScratchQuadlets);
    const Error error = io.WriteRegisterBlock(0xFFFF, kScratch, data.data(), 100);
    EXPECT_STREQ(error.GetDescription(), "Block register write failed. Error: 0x15.");
    EXPECT_EQ(io.GetWriteFailureCount(), 1u);
    EXPECT_EQ(BlockPieces(camera.Trace()).size(), 1u);
}

TEST_F(IOBaseTest, GigEOnlyAndIeee1394OnlyOperationsRefuseOtherBuses)
{
    uint32_t value = 0;
    // Each run makes the seven GigE calls anew and collects their errors, so the same list can be
    // tried on both buses. The address and length arguments are valid, which leaves the bus as the
    // reason for refusal.
    const auto gigeOnly = [&] {
        return std::vector<Error>{io.ReadGVCPRegister(0x0A00, &value),
                                  io.WriteGVCPRegister(0x0A00, 1),
                                  io.ReadGVCPRegisterBlock(0x0A00, &value, 1),
                                  io.WriteGVCPRegisterBlock(0x0A00, &value, 1),
                                  io.ReadGVCPMemory(0x0A00, reinterpret_cast<uint8_t*>(&value), 4),
                                  io.WriteGVCPMemory(0x0A00, reinterpret_cast<uint8_t*>(&value), 4),
                                  io.DiscoverGigEPacketSize(&value)};
    };
    for (const Error& error : gigeOnly()) {
        EXPECT_EQ(error.GetType(), ErrorType::InvalidParameter);
        EXPECT_STREQ(error.GetDescription(), "This function is only valid for GigE cameras.");
    }
    // The simulated IEEE 1394 bus is no IEEE1394Interface.
    TimeStamp stamp{};
    Error error = io.GetCycleTime(&stamp);
    EXPECT_STREQ(error.GetDescription(), "Failed to determine if this is a IEEE1394 interface.");

    // Now the reported bus is right and the first check passes, but SimInterface is not the GigE
    // adapter class. The second check refuses with its own text.
    Connect(kHalBusGigE);
    for (const Error& gigeError : gigeOnly()) {
        EXPECT_EQ(gigeError.GetType(), ErrorType::InvalidParameter);
        EXPECT_STREQ(gigeError.GetDescription(),
                     "Failed to determine if this is a GigE interface.");
    }
    error = io.GetCycleTime(&stamp);
    EXPECT_EQ(error.GetType(), ErrorType::InvalidParameter);
    EXPECT_STREQ(error.GetDescription(), "This function is only valid for IEEE1394 cameras.");
    EXPECT_TRUE(camera.Trace().empty());

    io.ReleaseIO();
    // The connection is checked before the bus: after a release the answer is NotConnected, though
    // the last interface was a GigE one.
    EXPECT_EQ(io.ReadGVCPRegister(0x0A00, &value).GetType(), ErrorType::NotConnected);
    EXPECT_EQ(io.GetCycleTime(&stamp).GetType(), ErrorType::NotConnected);
    EXPECT_EQ(io.GetAsyncTimeout(&value).GetType(), ErrorType::NotConnected);
}

TEST(CycleTime, TimerFieldsSplitAtBits25And12)
{
    struct Case {
        uint32_t timer;
        uint32_t seconds, count, offset;
    };
    // The seconds take the top 7 bits, the cycle count the next 13 and the offset the low 12. The
    // last row uses the highest values a running IEEE 1394 timer reaches in the lower fields, 7999
    // cycles and 3071 ticks, and both must come through unchanged.
    for (const Case& c : {Case{0xFFFFFFFF, 127, 8191, 4095}, Case{1, 0, 0, 1},
                          Case{(101u << 25) | (7999u << 12) | 3071u, 101, 7999, 3071}}) {
        SCOPED_TRACE(c.timer);
        TimeStamp stamp;
        std::memset(&stamp, 0xAB, sizeof(stamp));
        FillCycleTime(c.timer, &stamp);
        EXPECT_EQ(stamp.seconds, 0);
        EXPECT_EQ(stamp.microSeconds, 0u);
        EXPECT_EQ(stamp.cycleSeconds, c.seconds);
        EXPECT_EQ(stamp.cycleCount, c.count);
        EXPECT_EQ(stamp.cycleOffset, c.offset);
    }
}

TEST(BusSpeedCodes, PublicSpeedsMapToLayerCodes)
{
    // Indexed by the public speed, so the order of the enumeration matters. The codes are no plain
    // cast: index 3 maps to 6, and indexes 4, 5 and 6 map to 3, 4 and 5.
    const uint32_t expected[] = {0, 1, 2, 6, 3, 4, 5, 7};
    for (int speed = BUSSPEED_S100; speed <= BUSSPEED_S5000; ++speed) {
        uint32_t code = 99;
        ASSERT_TRUE(IOBase::SpeedCode(static_cast<BusSpeed>(speed), &code)) << speed;
        EXPECT_EQ(code, expected[speed]) << speed;
    }
    uint32_t code = 99;
    // The fastest speed has no code here although SetBusSpeed accepts it, because SetBusSpeed has
    // to ask the layer for it first. A caller of SpeedCode must treat false as "no code".
    for (BusSpeed speed : {BUSSPEED_10BASE_T, BUSSPEED_10000BASE_T, BUSSPEED_S_FASTEST,
                           BUSSPEED_ANY, BUSSPEED_SPEED_UNKNOWN}) {
        EXPECT_FALSE(IOBase::SpeedCode(speed, &code)) << speed;
    }
}

TEST_F(IOBaseTest, SetBusSpeedRefusesInvalidSpeedsAndReportsTheLayer)
{
    // The casts bring in numbers beyond the table and below zero. They must be refused as
    // parameters before a speed is sent, so their error differs from that of a refused write.
    for (int speed : {8, 11, 13, 40, -1}) {
        const Error error = io.SetBusSpeed(static_cast<BusSpeed>(speed));
        EXPECT_EQ(error.GetType(), ErrorType::InvalidParameter) << speed;
        EXPECT_STREQ(error.GetDescription(), "The 1394 speed is invalid.");
    }
    // The simulated bus takes no speed (20): reported, not swallowed.
    for (BusSpeed speed : {BUSSPEED_S400, BUSSPEED_S_FASTEST}) {
        // The fastest speed fails with the same text as a fixed one, so its lookup succeeds on the
        // simulated bus and the write is what fails.
        const Error error = io.SetBusSpeed(speed);
        EXPECT_EQ(error.GetType(), ErrorType::LowLevelFailure);
        EXPECT_STREQ(error.GetDescription(), "There was an error writing speed to the HAL.");
    }
    io.ReleaseIO();
    const Error error = io.SetBusSpeed(BUSSPEED_S_FASTEST);
    // After a release SetBusSpeed has its own text, unlike the register functions, which say that
    // the camera object is not connected.
    EXPECT_STREQ(error.GetDescription(), "No Hardware Interface present.");
}

TEST_F(IOBaseTest, AsyncTimeoutAndRetriesKeepEachOther)
{
    // Timeout and retries travel to the layer as a pair, so each setter must hand back the other's
    // current value. After 250, 7 and 300 the pair is 300 and 7; a setter that sent a default
    // instead would lose the 7.
    ASSERT_EQ(io.SetAsyncTimeout(250), ErrorType::Ok);
    ASSERT_EQ(io.SetAsyncRetries(7), ErrorType::Ok);
    ASSERT_EQ(io.SetAsyncTimeout(300), ErrorType::Ok);
    uint32_t timeout = 0;
    uint32_t retries = 0;
    ASSERT_EQ(io.GetAsyncTimeout(&timeout), ErrorType::Ok);
    ASSERT_EQ(io.GetAsyncRetries(&retries), ErrorType::Ok);
    EXPECT_EQ(timeout, 300u);
    EXPECT_EQ(retries, 7u);
}

TEST_F(IOBaseTest, ConfigInfoRefusesNullOutputsAndPassesTheCameraIdentity)
{
    // The two lengths go in as the sizes of the name buffers and must match the arrays below.
    uint32_t offset = 0, vendor = 0, serial = 0, version = 0, vendorLength = 64, modelLength = 64;
    char vendorName[64] = {};
    char modelName[64] = {};
    EXPECT_EQ(io.GetConfigInfo(&offset, &vendor, nullptr, &version, nullptr, vendorName, modelName,
                               &vendorLength, &modelLength)
                  .GetType(),
              ErrorType::InvalidParameter);
    uint32_t sub = 0;
    ASSERT_EQ(io.GetConfigInfo(&offset, &vendor, &serial, &version, &sub, vendorName, modelName,
                               &vendorLength, &modelLength),
              ErrorType::Ok);
    // The offset is counted from the register space base, not given as an absolute address, so a
    // caller adds that base to get the command base.
    EXPECT_EQ(offset, kCommandBase - iidc::kRegisterSpaceBase);
    EXPECT_EQ(serial, camera.Identity().serialNumber);
    EXPECT_EQ(std::string(modelName), camera.Identity().modelName);

    // Two bytes cannot hold the model name. The call then fails with 0x17 and does not report
    // success with a shortened name.
    modelLength = 2;
    const Error error = io.GetConfigInfo(&offset, &vendor, &serial, &version, &sub, vendorName,
                                         modelName, &vendorLength, &modelLength);
    EXPECT_EQ(error.GetType(), ErrorType::LowLevelFailure);
    EXPECT_STREQ(error.GetDescription(),
                 "Low level failure getting configuration information. Error: 0x17.");
}

TEST_F(IOBaseTest, PhyCounterSumReportsTheLayersAnswer)
{
    uint32_t sum = 5;
    const Error error = io.GetPhyPortCounterSum(&sum);
    EXPECT_EQ(error.GetType(), ErrorType::LowLevelFailure);
    EXPECT_STREQ(error.GetDescription(), "Unable to read phy register. Error 0x5");
    // The very first read fails, so nothing has been added and the caller's 5 is still there.
    EXPECT_EQ(sum, 5u);
}

// A register object in use while the camera object releases and sets its
// interface: every call either reaches the camera or reports not connected,
// and none uses a freed interface (run under the sanitizers).
TEST_F(IOBaseTest, ReleaseDuringAccessesIsSafe)
{
    std::atomic<bool> stop{false};
    // How the reads split between ok and refused depends on how the threads are scheduled, so no
    // number is demanded of either. They are atomic because the reader changes them on its own
    // thread.
    std::atomic<int> ok{0};
    std::atomic<int> refused{0};
    std::thread reader([&] {
        uint32_t value = 0;
        while (!stop.load()) {
            const Error error = io.ReadRegister(kBrightnessControl, &value);
            if (error == ErrorType::Ok) {
                ++ok;
            } else {
                // NotConnected is the one error allowed here. Another type would mean that a read
                // had seen a half-changed state, such as an interface without its bases.
                EXPECT_EQ(error.GetType(), ErrorType::NotConnected);
                ++refused;
            }
        }
    });
    for (int i = 0; i < 300; ++i) {
        auto fresh = std::make_shared<sim::SimInterface>(camera);
        io.SetIO(fresh, kCommandBase, iidc::kRegisterSpaceBase);
        fresh.reset();  // the register object now holds the only share
        // Gives the reader a chance to run while the interface is connected; without it many
        // rounds could pass between two reads.
        std::this_thread::yield();
        io.ReleaseIO();
    }
    stop = true;
    // The reader uses local variables by reference, so it has to end before they go out of scope,
    // and stop must be set first or the join would wait for ever.
    reader.join();
    // Refused reads are not failures of a register, so the counter stays at 0 however often the
    // reader met a released object.
    EXPECT_EQ(io.GetReadFailureCount(), 0u);
}

}  // namespace
}  // namespace Quilvex2
