// Strobe against the simulated camera: the time table both ways, and what
// each operation reads and writes (the access trace), the pin direction
// above all.
#include "core/features/strobe.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/features/tests/control_fixture.h"

namespace Quilvex2::control_test {
namespace {

using namespace iidc;
using StrobeTest = ControlTest<Strobe>;

// Times between table points are interpolated linearly. 0x128 is 296, halfway between the points
// 0x050 (80) and 0x200 (512), so it gives the middle of 0.078 and 0.5 ms, which is 0.289 ms. Below
// 0x050 the line runs down to zero, so 0x001 is one eightieth of 0.078 ms.
TEST(StrobeConversion, RegisterValuesToMilliseconds)
{
    const struct {
        uint32_t value;
        float milliseconds;
    } cases[] = {{0x000, 0.0f}, {0x001, 0.078f / 80}, {0x050, 0.078f}, {0x128, 0.289f},
                 {0x700, 3.0f}, {0x900, 6.0f},        {0xF20, 50.0f},  {0xFFF, 63.93f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_NEAR(StrobeValueToMilliseconds(c.value), c.milliseconds, 0.002f);
    }
}

// Zero and negative durations both succeed and give register value 0; only the upper end of the
// range is refused, as the next test shows.
TEST(StrobeConversion, MillisecondsToRegisterValues)
{
    const struct {
        float milliseconds;
        uint32_t value;
    } cases[] = {{0.5f, 0x200}, {3.0f, 0x700}, {50.0f, 0xF20},  {63.93f, 0xFFF},
                 {0.0f, 0},     {-1.0f, 0},    {0.078f, 0x050}, {6.0f, 0x900}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.milliseconds);
        // The start value matches no row, so a call that returned Ok without storing a result
        // would fail here, also for the rows that expect 0.
        uint32_t value = 0xDEAD;
        ASSERT_EQ(StrobeMillisecondsToValue(c.milliseconds, &value), ErrorType::Ok);
        EXPECT_EQ(value, c.value);
    }
}

TEST(StrobeConversion, DurationsOutOfRangeAreRefused)
{
    uint32_t value = 0;
    // The largest 12-bit value, 0xFFF, stands for 63.93 ms, so 64 ms lies just past the end of the
    // table.
    for (const float milliseconds : {64.0f, std::numeric_limits<float>::infinity()}) {
        const Error error = StrobeMillisecondsToValue(milliseconds, &value);
        EXPECT_EQ(error, ErrorType::InvalidParameter);
        EXPECT_STREQ(error.GetDescription(), "Invalid value parameter.");
    }
    // NaN compares false with every number, so a check for too large a value does not catch it. It
    // has to end in its own error instead of a made-up register value.
    const Error error = StrobeMillisecondsToValue(std::nanf(""), &value);
    EXPECT_EQ(error, ErrorType::Failed);
    EXPECT_STREQ(error.GetDescription(), "Could not find value.");
}

// Every table point read back through the conversion gives its register
// value: the two directions agree.
TEST(StrobeConversion, TablePointsGoBothWays)
{
    for (const uint32_t point : {0x050u, 0x200u, 0x400u, 0x600u, 0x800u, 0x900u, 0xA00u, 0xB00u,
                                 0xC00u, 0xD00u, 0xE00u, 0xF00u, 0xFFFu}) {
        uint32_t value = 0;
        ASSERT_EQ(StrobeMillisecondsToValue(StrobeValueToMilliseconds(point), &value),
                  ErrorType::Ok);
        // One count of slack allows for float rounding on the way through milliseconds.
        // Neighbouring points are at least 255 counts apart, so mixing up two of them would still
        // fail.
        EXPECT_NEAR(static_cast<double>(value), point, 1.0) << std::hex << point;
    }
}

TEST_F(StrobeTest, InfoMakesThePinAnOutputOnlyForTheInquiry)
{
    sim::ControlRegisterOptions options;
    options.pioDirection = 0x00000000;                               // every pin an input
    // The top byte 0x8A sets bits 31, 27 and 25 and leaves bit 26, on/off, clear. Bits 23 to 12
    // hold the minimum, 0x200 or 0.5 ms, and bits 11 to 0 the maximum, 0x900 or 6 ms.
    options.strobeInquiry[1] = 0x8A000000 | (0x200u << 12) | 0x900;  // present, read-out, polarity
    Connect(options);

    StrobeInfo info{};
    info.source = 1;
    ASSERT_EQ(object.GetStrobeInfo(&info), ErrorType::Ok);
    EXPECT_TRUE(info.present);
    EXPECT_TRUE(info.readOutSupported);
    EXPECT_FALSE(info.onOffSupported);
    EXPECT_TRUE(info.polaritySupported);
    EXPECT_FLOAT_EQ(info.minValue, 0.5f);
    EXPECT_FLOAT_EQ(info.maxValue, 6.0f);
    // The first three reads establish that strobe exists, where its register block lies and which
    // outputs it has. Pin n is bit 0x80000000 >> n, so source 1 sets 0x40000000. The inquiry
    // register is read only while the pin is an output, and the last write puts back the direction
    // value read before.
    EXPECT_EQ(Steps(camera),
              (std::vector<Step>{R(kOptionalFunctionInquiry, 0x10000000),
                                 R(kStrobeOutputInquiry, options.strobeBlockQuadlets),
                                 R(Strobe(kStrobeControlInquiry), 0xF0000000), R(kPioDirection, 0),
                                 W(kPioDirection, 0x40000000),
                                 R(Strobe(kStrobeInquiry0 + 4), options.strobeInquiry[1]),
                                 W(kPioDirection, 0)}));
}

// A failed inquiry read still gives the pin its direction back.
TEST_F(StrobeTest, AFailedInfoQueryRestoresThePinDirection)
{
    sim::ControlRegisterOptions options;
    options.pioDirection = 0x00000000;
    Connect(options);
    // Each source has its own 4-byte inquiry register, so the one for source 2 lies 8 bytes after
    // the first. Only this read fails; the pin accesses around it still work.
    camera.SetAddressFault(sim::StrobeBlockAddress(options) + kStrobeInquiry0 + 8,
                           sim::Answer::Timeout);
    // The record starts with every field set, so the checks below can tell a cleared field from
    // one that was left alone. The source is the caller's input and must survive the clearing.
    StrobeInfo info{2, true, true, true, true, 1.0f, 2.0f};
    const Error error = object.GetStrobeInfo(&info);
    EXPECT_EQ(error, ErrorType::RegisterReadFailed);
    EXPECT_STREQ(error.GetDescription(), "Failed to read GPIO register.");
    EXPECT_EQ(error.GetCause(), ErrorType::Timeout);
    EXPECT_EQ(info.source, 2u);
    EXPECT_FALSE(info.present);
    EXPECT_EQ(info.maxValue, 0.0f);
    EXPECT_EQ(camera.Peek(Command(kPioDirection)), 0u);
    // The restoring write has to come last, after the failed read, and its own success must not
    // hide the read error that is returned.
    EXPECT_EQ(Steps(camera).back(), W(kPioDirection, 0));
}

TEST_F(StrobeTest, AnOutputTheCameraLacksIsNotPresentWithoutPinAccess)
{
    sim::ControlRegisterOptions options;
    // Output n is reported in bit 0x80000000 >> n, so 0xD0000000 lacks 0x20000000, the bit of
    // output 2.
    options.strobeControlInquiry = 0xD0000000;  // outputs 0, 1 and 3
    Connect(options);
    StrobeInfo info{2, true, true, true, true, 1.0f, 2.0f};
    // For the information query a missing output is a valid answer, Ok with present false. Reading
    // its settings is an error instead, as the GetStrobe call below shows.
    ASSERT_EQ(object.GetStrobeInfo(&info), ErrorType::Ok);
    EXPECT_FALSE(info.present);
    for (const Step& step : Steps(camera)) {
        EXPECT_NE(step.offset, kPioDirection) << step;
    }
    StrobeControl control{2, true, 1, 1.0f, 1.0f};
    const Error error = object.GetStrobe(&control);
    EXPECT_EQ(error, ErrorType::NotSupported);
    EXPECT_STREQ(error.GetDescription(), "Strobe not supported.");
}

TEST_F(StrobeTest, ACameraWithoutStrobeOutputs)
{
    sim::ControlRegisterOptions options;
    // With the strobe bit 0x10000000 clear, each call can stop after this first inquiry register
    // and needs no block address.
    options.optionalFunctionInquiry = 0;
    Connect(options);

    StrobeControl control{0, true, 1, 1.0f, 1.0f};
    Error error = object.GetStrobe(&control);
    EXPECT_EQ(error, ErrorType::NotSupported);
    EXPECT_STREQ(error.GetDescription(), "Strobe not supported.");
    // The record came in filled, so these zeros show that a refused GetStrobe does not leave old
    // settings behind.
    EXPECT_FALSE(control.onOff);
    EXPECT_EQ(control.polarity, 0u);
    EXPECT_EQ(control.delay + control.duration, 0.0f);

    StrobeInfo info{0, true, true, true, true, 1.0f, 2.0f};
    ASSERT_EQ(object.GetStrobeInfo(&info), ErrorType::Ok);
    EXPECT_FALSE(info.present);
    EXPECT_EQ(info.maxValue, 0.0f);

    EXPECT_EQ(object.SetStrobe(&control), ErrorType::NotSupported);
    EXPECT_EQ(Steps(camera).size(), 3u);  // one inquiry read per call
}

TEST_F(StrobeTest, GetStrobeDecodesTheControlRegister)
{
    sim::ControlRegisterOptions options;
    // Bit 31 marks the output present, bit 25 is on/off and bit 24 the polarity. The delay sits in
    // bits 23 to 12, here 0x400 for 1 ms, and the duration in bits 11 to 0, here 0x050 for 0.078
    // ms.
    options.strobeControl[3] = 0x80000000 | 0x03000000 | (0x400u << 12) | 0x050;
    Connect(options);
    StrobeControl control{3, false, 0, 0.0f, 0.0f};
    ASSERT_EQ(object.GetStrobe(&control), ErrorType::Ok);
    EXPECT_TRUE(control.onOff);
    EXPECT_EQ(control.polarity, 1u);
    EXPECT_FLOAT_EQ(control.delay, 1.0f);
    EXPECT_FLOAT_EQ(control.duration, 0.078f);
    // Unlike the information query, reading the settings must not switch the pin, even for a
    // moment.
    for (const Step& step : Steps(camera)) {
        EXPECT_EQ(step.op, Op::Read) << step;
        EXPECT_NE(step.offset, kPioDirection) << step;
    }
}

TEST_F(StrobeTest, SetStrobeWritesTheControlRegisterAndLeavesThePinAnOutput)
{
    sim::ControlRegisterOptions options;
    options.pioDirection = 0;
    Connect(options);
    // Polarity 3 is wider than its one-bit field. Only the low bit is kept, so it is written, and
    // later read back, as 1.
    const StrobeControl control{2, true, 3, 3.0f, 0.5f};
    ASSERT_EQ(object.SetStrobe(&control), ErrorType::Ok);
    const uint32_t before = options.strobeControl[2];
    // 3 ms becomes 0x700 in the delay field and 0.5 ms becomes 0x200 in the duration field; the
    // other bits are those the camera reported.
    const uint32_t written = before | 0x03000000 | (0x700u << 12) | 0x200;
    // The direction is read back after the write to prove that the pin really became an output,
    // and only then is the control register written. No write restores the direction afterwards,
    // since the strobe needs the output to stay on.
    EXPECT_EQ(Steps(camera),
              (std::vector<Step>{R(kOptionalFunctionInquiry, 0x10000000),
                                 R(kStrobeOutputInquiry, options.strobeBlockQuadlets),
                                 R(Strobe(kStrobeControlInquiry), 0xF0000000),
                                 R(Strobe(kStrobeControl0 + 8), before), R(kPioDirection, 0),
                                 W(kPioDirection, 0x20000000), R(kPioDirection, 0x20000000),
                                 W(Strobe(kStrobeControl0 + 8), written)}));

    StrobeControl read{2, false, 0, 0.0f, 0.0f};
    ASSERT_EQ(object.GetStrobe(&read), ErrorType::Ok);
    EXPECT_TRUE(read.onOff);
    EXPECT_EQ(read.polarity, 1u);
    EXPECT_FLOAT_EQ(read.delay, 3.0f);
    EXPECT_FLOAT_EQ(read.duration, 0.5f);
}

TEST_F(StrobeTest, SetStrobeRefusals)
{
    struct Case {
        const char* what;
        StrobeControl control;
        bool broadcast;
        // Direction bits that do not change when written. With the direction register at 0, a
        // fixed pin remains an input and the read-back reveals it.
        uint32_t fixedInputs;
        // True where the arguments alone decide the refusal, so that the trace must stay empty.
        bool beforeAnyAccess;
        ErrorType type;
        const char* message;
    };
    const Case cases[] = {
        {"broadcast",
         {0, true, 0, 1.0f, 1.0f},
         true,
         0,
         true,
         ErrorType::NotImplemented,
         "Invalid broadcast flag."},
        {"source 4",
         {4, true, 0, 1.0f, 1.0f},
         false,
         0,
         true,
         ErrorType::InvalidParameter,
         "Invalid source."},
        {"pin stays an input",
         {1, true, 0, 1.0f, 1.0f},
         false,
         0x40000000,
         false,
         ErrorType::StrobeAccessFailed,
         "Failed to set GPIO pin direction. Pin may be optoisolated."},
        {"delay too long",
         {0, true, 0, 64.0f, 1.0f},
         false,
         0,
         false,
         ErrorType::InvalidParameter,
         "Invalid value parameter."},
        {"duration not a number",
         {0, true, 0, 1.0f, std::nanf("")},
         false,
         0,
         false,
         ErrorType::Failed,
         "Could not find value."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::ControlRegisterOptions options;
        options.pioDirection = 0;
        options.fixedPins = c.fixedInputs;
        Connect(options);
        const Error error = object.SetStrobe(&c.control, c.broadcast);
        EXPECT_EQ(error, c.type);
        EXPECT_STREQ(error.GetDescription(), c.message);
        // A refusal may come after the pin was switched, so direction writes are allowed here. A
        // write to any other register would mean that a refused setting reached the camera.
        for (const Step& step : Steps(camera)) {
            EXPECT_FALSE(step.op == Op::Write && step.offset != kPioDirection) << step;
        }
        EXPECT_EQ(Steps(camera).empty(), c.beforeAnyAccess);
    }
}

TEST_F(StrobeTest, SourceAboveThreeIsRefusedEverywhere)
{
    // Sources run from 0 to 3. The record is still cleared for a bad source, but the source number
    // itself stays as the caller gave it.
    StrobeInfo info{4, true, true, true, true, 1.0f, 2.0f};
    Error error = object.GetStrobeInfo(&info);
    EXPECT_EQ(error, ErrorType::InvalidParameter);
    EXPECT_STREQ(error.GetDescription(), "Invalid source.");
    EXPECT_EQ(info.source, 4u);
    EXPECT_FALSE(info.present);
    StrobeControl control{4, true, 1, 1.0f, 1.0f};
    error = object.GetStrobe(&control);
    EXPECT_STREQ(error.GetDescription(), "Invalid source.");
    EXPECT_FALSE(control.onOff);
    // The range check comes before the first register access, so neither call leaves a step in the
    // trace.
    EXPECT_TRUE(Steps(camera).empty());
    EXPECT_EQ(object.GetStrobeInfo(nullptr), ErrorType::InvalidParameter);
    EXPECT_EQ(object.GetStrobe(nullptr), ErrorType::InvalidParameter);
    EXPECT_EQ(object.SetStrobe(nullptr), ErrorType::InvalidParameter);
}

}  // namespace
}  // namespace Quilvex2::control_test
