// Trigger against the simulated camera: what each operation reads and writes
// (the access trace) as well as what it returns.
#include "core/features/trigger.h"

#include <gtest/gtest.h>

#include "core/features/tests/control_fixture.h"

namespace Quilvex2::control_test {
namespace {

using namespace iidc;
using TriggerTest = ControlTest<Trigger>;

// Bits 28, 26, 20, 15 and 13. They lie outside the fields that SetTriggerMode replaces, bits 25 to
// 21, 19 to 16 and 11 to 0, so a write has to carry them through unchanged.
constexpr uint32_t kReportedBits = 0x14000000 | 0x00100000 | 0x0000A000;  // kept on a write

TEST_F(TriggerTest, InquiryAndModeAreDecodedFromTheirBits)
{
    sim::ControlRegisterOptions options;
    // Sets present (31), on/off (26) and value readable (24), and leaves read-out (27), polarity
    // (25) and software trigger (16) clear. Mixing set and clear neighbours exposes a decoder that
    // is off by one bit. The source mask is 5 and the mode mask 0xC001.
    options.triggerInquiry = 0x80000000 | 0x04000000 | 0x01000000 | 0x00500000 | 0x0000C001;
    options.triggerMode =
        0x80000000 | kReportedBits | 0x03000000 | (5u << 21) | (14u << 16) | 0xABC;
    Connect(options);

    TriggerModeInfo info{};
    ASSERT_EQ(object.GetTriggerModeInfo(&info), ErrorType::Ok);
    EXPECT_TRUE(info.present);
    EXPECT_FALSE(info.readOutSupported);
    EXPECT_TRUE(info.onOffSupported);
    EXPECT_FALSE(info.polaritySupported);
    EXPECT_TRUE(info.valueReadable);
    EXPECT_EQ(info.sourceMask, 0x5u);
    EXPECT_FALSE(info.softwareTriggerSupported);
    EXPECT_EQ(info.modeMask, 0xC001u);

    TriggerMode mode{};
    ASSERT_EQ(object.GetTriggerMode(&mode), ErrorType::Ok);
    EXPECT_TRUE(mode.onOff);
    EXPECT_EQ(mode.polarity, 1u);
    // The source field is three bits wide, so reading can report 5 although only sources 0 to 3
    // can be set. The getter passes on what the register holds and does not check it against the
    // inquiry.
    EXPECT_EQ(mode.source, 5u);
    EXPECT_EQ(mode.mode, 14u);
    EXPECT_EQ(mode.parameter, 0xABCu);
    EXPECT_EQ(Steps(camera), (std::vector<Step>{R(kTriggerInquiry, options.triggerInquiry),
                                                R(kTriggerMode, options.triggerMode)}));
}

TEST_F(TriggerTest, ACameraWithoutTriggerLeavesClearedRecords)
{
    sim::ControlRegisterOptions options;
    // Bit 31 alone decides presence. The capability bits below it are set on purpose: none of them
    // may reach the record when the trigger is absent.
    options.triggerInquiry = 0x0FF1FFFF;  // everything but present
    options.triggerMode = 0x03FFFFFF;
    Connect(options);

    TriggerModeInfo info{true, true, true, true, true, 0xF, true, 0xFFFF};
    Error error = object.GetTriggerModeInfo(&info);
    EXPECT_EQ(error, ErrorType::PropertyNotPresent);
    EXPECT_STREQ(error.GetDescription(), "Trigger functionality is not present.");
    EXPECT_FALSE(info.present || info.onOffSupported || info.softwareTriggerSupported);
    EXPECT_EQ(info.sourceMask | info.modeMask, 0u);

    // Filled beforehand, so that the zeros checked below prove the record was cleared and not just
    // skipped.
    TriggerMode mode{true, 1, 3, 15, 0xFFF};
    EXPECT_EQ(object.GetTriggerMode(&mode), ErrorType::PropertyNotPresent);
    EXPECT_FALSE(mode.onOff);
    EXPECT_EQ(mode.polarity | mode.source | mode.mode | mode.parameter, 0u);

    // Setting is refused with a general failure before any pin is touched.
    camera.ClearTrace();
    const TriggerMode wanted{true, 0, 0, 0, 0};
    error = object.SetTriggerMode(&wanted);
    EXPECT_EQ(error, ErrorType::Failed);
    EXPECT_STREQ(error.GetDescription(), "Trigger functionality is not present.");
    // The one access is the read of the mode register, whose clear bit 31 ends the call before the
    // inquiry and pin registers are used.
    EXPECT_EQ(Steps(camera).size(), 1u);
}

TEST_F(TriggerTest, NullRecordsAreRefused)
{
    EXPECT_EQ(object.GetTriggerModeInfo(nullptr), ErrorType::InvalidParameter);
    EXPECT_EQ(object.GetTriggerMode(nullptr), ErrorType::InvalidParameter);
    EXPECT_EQ(object.SetTriggerMode(nullptr), ErrorType::InvalidParameter);
    // Null is refused before any register access, for the getters as well as the setter.
    EXPECT_TRUE(Steps(camera).empty());
}

TEST_F(TriggerTest, ReadFailuresClearTheRecordAndKeepTheCause)
{
    // The outer error names the operation that failed and the cause keeps the bus error, here
    // Timeout, so a caller can tell both.
    camera.SetAddressFault(Command(kTriggerMode), sim::Answer::Timeout);
    TriggerMode mode{true, 1, 3, 15, 0xFFF};
    const Error error = object.GetTriggerMode(&mode);
    EXPECT_EQ(error, ErrorType::RegisterReadFailed);
    EXPECT_STREQ(error.GetDescription(), "Failed to read trigger mode register.");
    EXPECT_EQ(error.GetCause(), ErrorType::Timeout);
    EXPECT_EQ(mode.polarity | mode.source | mode.mode | mode.parameter, 0u);

    camera.SetAddressFault(Command(kTriggerInquiry), sim::Answer::Busy);
    TriggerModeInfo info{true, true, true, true, true, 0xF, true, 0xFFFF};
    EXPECT_EQ(object.GetTriggerModeInfo(&info), ErrorType::RegisterReadFailed);
    EXPECT_FALSE(info.present);
    EXPECT_EQ(info.modeMask, 0u);
}

// The sequence of a setting: mode read, the source checked against the
// inquiry, the pin made an input and read back, then the mode written with
// the bits the camera reported kept.
TEST_F(TriggerTest, SetTriggerModeMakesThePinAnInputAndKeepsReportedBits)
{
    struct Case {
        const char* what;
        TriggerMode mode;
        // Bit of the source's pin in the direction register, 0x80000000 >> source: source 3 gives
        // 0x10000000. A clear bit makes the pin an input.
        uint32_t pinBit;
        uint32_t fields;  // bits 25-16 and 11-0 as written
    };
    // In the last row each wide field loses its upper bits: polarity 3 becomes 1, mode 0x1F
    // becomes 0xF and parameter 0x1234 becomes 0x234. Nothing may spill into a neighbouring field.
    const Case cases[] = {
        {"source 0", {true, 1, 0, 1, 0}, 0x80000000, 0x03000000 | (1u << 16)},
        {"source 3, off", {false, 0, 3, 0, 0}, 0x10000000, 3u << 21},
        {"wide fields keep their low bits",
         {true, 3, 2, 0x1F, 0x1234},
         0x20000000,
         0x03000000 | (2u << 21) | (0xFu << 16) | 0x234},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Reconnecting gives each row the default register values and an empty trace, so the
        // expected steps do not depend on the row before.
        Connect();
        const uint32_t initial = options_.triggerMode;
        ASSERT_EQ(object.SetTriggerMode(&c.mode), ErrorType::Ok);
        const uint32_t input = options_.pioDirection & ~c.pinBit;
        // Compared before the read-back below, which would add another step. The direction
        // register appears three times: read, written with the one bit cleared, and read again to
        // confirm the change.
        EXPECT_EQ(Steps(camera),
                  (std::vector<Step>{R(kTriggerMode, initial),
                                     R(kTriggerInquiry, options_.triggerInquiry),
                                     R(kPioDirection, options_.pioDirection),
                                     W(kPioDirection, input), R(kPioDirection, input),
                                     W(kTriggerMode, 0x80000000 | kReportedBits | c.fields)}));

        TriggerMode read{};
        ASSERT_EQ(object.GetTriggerMode(&read), ErrorType::Ok);
        EXPECT_EQ(read.onOff, c.mode.onOff);
        EXPECT_EQ(read.source, c.mode.source);
        // Polarity and mode are not compared here because the last row passes values wider than
        // their fields; the written value above already covers them.
        EXPECT_EQ(read.parameter, c.mode.parameter & 0xFFF);
    }
}

// A source the camera does not offer would switch an unrelated pin: it is
// refused before the pin direction or the mode is touched.
TEST_F(TriggerTest, SourcesTheCameraDoesNotOfferAreRefused)
{
    sim::ControlRegisterOptions options;
    options.triggerInquiry = 0x8F000000 | (0xAu << 20) | 0x8000;  // sources 0 and 2
    Connect(options);
    // Sources 1 and 3 fit the mask but are not offered; the others are out of range. 32 matters
    // most: cut down to the three-bit field it would turn into source 0, which is offered, so the
    // range must be checked on the full value.
    for (const uint32_t source : {1u, 3u, 4u, 9u, 31u, 32u}) {
        SCOPED_TRACE(source);
        camera.ClearTrace();
        const TriggerMode mode{true, 0, source, 0, 0};
        const Error error = object.SetTriggerMode(&mode);
        EXPECT_EQ(error, ErrorType::InvalidParameter);
        // Reads are allowed, since the mode and inquiry registers are needed to judge the source,
        // but no write may happen.
        for (const Step& step : Steps(camera)) {
            EXPECT_EQ(step.op, Op::Read) << step;
        }
    }
    EXPECT_EQ(camera.Peek(Command(kPioDirection)), options.pioDirection);
    EXPECT_EQ(camera.Peek(Command(kTriggerMode)), options.triggerMode);

    // The same camera accepts source 2, so the refusals above come from the source number and not
    // from the setup.
    const TriggerMode offered{true, 0, 2, 0, 0};
    EXPECT_EQ(object.SetTriggerMode(&offered), ErrorType::Ok);
}

TEST_F(TriggerTest, APinThatCannotBeAnInputLeavesTheModeUntouched)
{
    sim::ControlRegisterOptions options;
    options.fixedPins = 0x40000000;  // pin 1 stays an output
    Connect(options);
    const TriggerMode mode{true, 0, 1, 0, 0};
    // The direction write itself succeeds; the failure shows only when the register is read back
    // and bit 0x40000000 is still set.
    const Error error = object.SetTriggerMode(&mode);
    EXPECT_EQ(error, ErrorType::TriggerAccessFailed);
    EXPECT_STREQ(error.GetDescription(),
                 "Failed to set GPIO pin direction. Pin may be optoisolated.");
    // The order matters: had the mode been written first, the camera would be left triggering from
    // a pin that is still an output.
    for (const Step& step : Steps(camera)) {
        EXPECT_FALSE(step.op == Op::Write && step.offset == kTriggerMode) << step;
    }
    EXPECT_EQ(camera.Peek(Command(kTriggerMode)), options.triggerMode);
}

TEST_F(TriggerTest, FailedPinAndModeWritesKeepTheirCause)
{
    struct Case {
        uint64_t failingAccess;  // counted from the start of the call
        ErrorType type;
        const char* message;
    };
    // 1 mode read, 2 inquiry read, 3 pin read, 4 pin write, 5 pin read back, 6 mode write
    const Case cases[] = {
        {3, ErrorType::RegisterReadFailed, "Failed to read GPIO pin direction."},
        {4, ErrorType::RegisterWriteFailed, "Failed to write GPIO pin direction."},
        {5, ErrorType::RegisterReadFailed, "Failed to read GPIO pin direction."},
        {6, ErrorType::RegisterWriteFailed, "Failed to write trigger mode register."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // The count starts again for each call, so one connected object serves all rows.
        camera.FailAccess(c.failingAccess, sim::Answer::Timeout);
        const TriggerMode mode{true, 0, 0, 0, 0};
        const Error error = object.SetTriggerMode(&mode);
        EXPECT_EQ(error, c.type);
        EXPECT_STREQ(error.GetDescription(), c.message);
        EXPECT_EQ(error.GetCause(), ErrorType::Timeout);
    }
}

TEST_F(TriggerTest, SoftwareTriggerIsOneWrite)
{
    // No inquiry or mode read comes first; the call neither checks that the trigger is present nor
    // that it is on.
    ASSERT_EQ(object.FireSoftwareTrigger(), ErrorType::Ok);
    EXPECT_EQ(Steps(camera), (std::vector<Step>{W(kSoftwareTrigger, 0x80000000)}));

    camera.SetAddressFault(Command(kSoftwareTrigger), sim::Answer::Busy);
    const Error error = object.FireSoftwareTrigger();
    EXPECT_EQ(error, ErrorType::RegisterWriteFailed);
    EXPECT_STREQ(error.GetDescription(), "Failed to write software trigger register.");
}

// Only IEEE 1394 broadcasts; elsewhere the request is refused before any access.
TEST_F(TriggerTest, BroadcastOnlyOnIeee1394)
{
    for (const HALBusKind bus : {kHalBusUsb, kHalBusGigE}) {
        SCOPED_TRACE(bus);
        Connect({}, bus);
        const TriggerMode mode{true, 0, 0, 0, 0};
        Error error = object.SetTriggerMode(&mode, true);
        EXPECT_EQ(error, ErrorType::NotImplemented);
        EXPECT_STREQ(error.GetDescription(), "Broadcast is not implemented.");
        EXPECT_EQ(object.FireSoftwareTrigger(true), ErrorType::NotImplemented);
        // Both refused broadcasts must leave the trace empty, which is why the ordinary software
        // trigger, which does write, comes after this check.
        EXPECT_TRUE(Steps(camera).empty());
        EXPECT_EQ(object.FireSoftwareTrigger(false), ErrorType::Ok);
    }
    Connect({}, kHalBus1394);
    const TriggerMode mode{true, 0, 0, 0, 0};
    EXPECT_EQ(object.SetTriggerMode(&mode, true), ErrorType::Ok);
    EXPECT_EQ(object.FireSoftwareTrigger(true), ErrorType::Ok);
}

TEST_F(TriggerTest, AReleasedObjectReportsNotConnected)
{
    object.ReleaseIO();
    const TriggerMode mode{true, 0, 0, 0, 0};
    const Error error = object.SetTriggerMode(&mode);
    // Without broadcast the call gets as far as its first register read, so the missing connection
    // shows up as the cause of a read failure.
    EXPECT_EQ(error, ErrorType::RegisterReadFailed);
    EXPECT_EQ(error.GetCause(), ErrorType::NotConnected);
    // The broadcast check has no bus to ask.
    EXPECT_EQ(object.SetTriggerMode(&mode, true), ErrorType::NotConnected);
    // With broadcast the bus check comes first and its error is returned unwrapped, so
    // NotConnected is the error itself here.
    EXPECT_EQ(object.FireSoftwareTrigger(true), ErrorType::NotConnected);
    TriggerMode read{};
    EXPECT_NE(object.GetTriggerMode(&read), ErrorType::Ok);
}

}  // namespace
}  // namespace Quilvex2::control_test
