// PropertyManager against the simulated camera's feature registers
// (tests/sim/sim_feature_registers.h) behind SimInterface: every row of the
// property table read and written, absolute values with their scales and the
// order of register accesses, and the failure rules.
#include "core/features/property_manager.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/iidc/iidc_registers.h"
#include "tests/sim/sim_feature_registers.h"
#include "tests/sim/sim_interface.h"

namespace Quilvex2 {
namespace {

using sim::AccessKind;
using sim::Answer;

// Base handed to SetIO. The manager's accesses must land on the addresses that camera.Command()
// yields, because the tests peek, poke and inject faults there.
constexpr uint32_t kCommandBase = 0xF0F00000;

/// One row of the property table as the tests expect it.
struct Row {
    PropertyType type;
    uint32_t index;  // register index: inquiry at 0x500 + 4 x index
    // Factor from the camera's float to the value in the API: reads multiply by it and writes
    // divide by it. A shutter setting of 40 ms goes out as 40 / 1000 = 0.04.
    float scale;
    const char* units;
    const char* abbreviation;
};

// The index is not the position in this table: it skips 14 and jumps from 15 to 32. Shutter, index
// 7, has its inquiry register at 0x500 + 28 = 0x51C, and zoom, index 32, at 0x580.
const Row kRows[] = {
    {BRIGHTNESS, 0, 1, "Percent", "%"},
    {AUTO_EXPOSURE, 1, 1, "Exposure Value", "EV"},
    {SHARPNESS, 2, 1, "", ""},
    {WHITE_BALANCE, 3, 1, "Kelvin", "K"},
    {HUE, 4, 1, "Degree", "deg"},
    {SATURATION, 5, 1, "Percent", "%"},
    {GAMMA, 6, 1, "", ""},
    {SHUTTER, 7, 1000, "Milliseconds", "ms"},
    {GAIN, 8, 1, "Decibels", "dB"},
    {IRIS, 9, 1, "F Number", "F"},
    {FOCUS, 10, 1, "Meters", "m"},
    {TEMPERATURE, 11, 0.01F, "Celcius", "C"},
    {TRIGGER_MODE, 12, 1, "Times", "t"},
    {TRIGGER_DELAY, 13, 1, "Seconds", "s"},
    {FRAME_RATE, 15, 1, "Frames Per Second", "fps"},
    {ZOOM, 32, 1, "Power", "X"},
    {PAN, 33, 1, "Degrees", "deg"},
    {TILT, 34, 1, "Degrees", "deg"},
};

// Separates three special features of the simulated camera from the rest: one that does not report
// absolute control, one that reports it but has no register block behind it, and one that is
// missing altogether. The first two still accept ordinary integer settings.
bool HasAbsoluteBlock(const Row& row)
{
    return row.index != sim::kFeatureWithoutAbsolute &&
           row.index != sim::kFeatureWithoutAbsoluteBlock && row.index != sim::kFeatureNotPresent;
}

// Gives each test its own camera, interface and manager, so registers poked or faults set in one
// test cannot reach another. The manager gets at the camera through the interface, while the tests
// look at the camera directly.
class PropertyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::DefineFeatureRegisters(camera);
        hw = std::make_shared<sim::SimInterface>(camera);
        properties.SetIO(hw, kCommandBase, iidc::kRegisterSpaceBase);
        // Tests that count accesses or expect none at all need a trace without anything from the
        // setup.
        camera.ClearTrace();
    }

    // Address of a feature's control word, which holds the flags in its upper bits, value B in
    // bits 23-12 and value A in bits 11-0.
    uint64_t Control(uint32_t index) const
    {
        return camera.Command(iidc::kFeatureControl + 4 * index);
    }

    sim::SimCamera camera;
    std::shared_ptr<sim::SimInterface> hw;
    PropertyManager properties;
};

TEST(PropertyTable, LookUpByTypeStopsAtTheEndRow)
{
    for (const Row& row : kRows) {
        const PropertyDescription* description = nullptr;
        ASSERT_TRUE(FindPropertyDescription(row.type, &description)) << row.type;
        EXPECT_EQ(description->inquiryRegister, 0x500 + 4 * row.index);
        EXPECT_EQ(description->valueRegister, 0x800 + 4 * row.index);
        EXPECT_EQ(description->absoluteOffsetRegister, 0x700 + 4 * row.index);
        EXPECT_EQ(description->scale, row.scale);
    }
    // Stays null through all the failed lookups, which shows that a miss does not touch the output
    // pointer.
    const PropertyDescription* description = nullptr;
    // The table has 18 rows, so 18 is the first type past its end. -1 and 100 cover values further
    // out on both sides.
    for (int type : {18, -1, 100}) {
        EXPECT_FALSE(FindPropertyDescription(static_cast<PropertyType>(type), &description));
    }
    EXPECT_EQ(description, nullptr);
}

// Walks each feature through the possible outcomes: absent, absolute control claimed without a
// block, no absolute control, and full support. An absent feature is a successful answer with
// present false, whereas setting such a feature is an error.
TEST_F(PropertyTest, InfoOfEveryRow)
{
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.type);
        PropertyInfo info;
        // Fills the record with a pattern, so a field the call forgets to set does not pass as a
        // plausible 0 or false. The type goes in afterwards because it is the input.
        std::memset(&info, 0x5A, sizeof(info));
        info.type = row.type;
        const Error error = properties.GetPropertyInfo(&info);
        const bool present = row.index != sim::kFeatureNotPresent;
        EXPECT_EQ(info.present, present);
        if (!present) {
            EXPECT_EQ(error, ErrorType::Ok);
            continue;
        }
        EXPECT_TRUE(info.autoSupported && info.manualSupported && info.onOffSupported &&
                    info.onePushSupported && info.readOutSupported);
        EXPECT_EQ(info.min, sim::kFeatureMinimum);
        EXPECT_EQ(info.max, sim::kFeatureMaximum);
        if (row.index == sim::kFeatureWithoutAbsoluteBlock) {
            // Flags and limits are filled before the missing block is found.
            EXPECT_EQ(error.GetType(), ErrorType::PropertyNotPresent);
            EXPECT_STREQ(error.GetDescription(), "Absolute value CSR offset not supported.");
            EXPECT_TRUE(info.absValSupported);
            continue;
        }
        ASSERT_EQ(error, ErrorType::Ok);
        if (!HasAbsoluteBlock(row)) {
            EXPECT_FALSE(info.absValSupported);
            EXPECT_EQ(info.absMin, 0.0F);
            EXPECT_EQ(info.absMax, 0.0F);
            // Without absolute control the units are empty even if the table has some for this
            // feature.
            EXPECT_STREQ(info.pUnits, "");
            continue;
        }
        EXPECT_TRUE(info.absValSupported);
        // Single precision, as the camera's floats times the row's scale.
        EXPECT_EQ(info.absMin, row.scale * sim::kAbsoluteMinimum);
        EXPECT_EQ(info.absMax, sim::kAbsoluteMaximum * row.scale);
        EXPECT_STREQ(info.pUnits, row.units);
        EXPECT_STREQ(info.pUnitAbbr, row.abbreviation);
    }
}

// Reading a setting is more lenient than reading the info: a feature whose absolute block is
// missing still returns Ok here, with an absolute value of 0.
TEST_F(PropertyTest, SettingOfEveryRow)
{
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.type);
        // Value B bits in every control register: only white balance and
        // shutter report them.
        camera.Poke(Control(row.index), camera.Peek(Control(row.index)) | (0x321u << 12));
        Property property;
        // The pattern makes leftovers visible: value B and the absolute value must be set to 0
        // where the feature has none, not left alone.
        std::memset(&property, 0x5A, sizeof(property));
        property.type = row.type;
        ASSERT_EQ(properties.GetProperty(&property), ErrorType::Ok);
        if (row.index == sim::kFeatureNotPresent) {
            EXPECT_FALSE(property.present);
            continue;
        }
        EXPECT_TRUE(property.present);
        EXPECT_FALSE(property.absControl);
        EXPECT_TRUE(property.onOff);
        EXPECT_FALSE(property.autoManualMode);
        EXPECT_EQ(property.valueA, sim::kFeatureValue);
        // The poked bits 0x321 << 12 = 0x00321000 sit in every control word, but for other
        // features they must come back as 0.
        EXPECT_EQ(property.valueB, row.type == SHUTTER || row.type == WHITE_BALANCE ? 0x321u : 0u);
        // White balance gets an absolute value of 0 although its info reports absolute limits.
        const bool absolute = HasAbsoluteBlock(row) && row.type != WHITE_BALANCE;
        EXPECT_EQ(property.absValue, absolute ? row.scale * sim::kAbsoluteValue : 0.0F);
    }
}

// Checks the exact control word of an integer setting, then reads it back through the manager.
// Because the word is built from the one in the camera, the expected value starts from the
// register's contents before the call.
TEST_F(PropertyTest, ManualSettingsOfEveryRowReachTheControlRegister)
{
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.type);
        const uint32_t before = camera.Peek(Control(row.index));
        Property property{};
        property.type = row.type;
        property.onOff = true;
        property.autoManualMode = true;
        // 0x1456 & 0xFFF = 0x456. Without the mask, the extra bit 12 would spill into value B.
        property.valueA = 0x1456;  // only 12 bits go out
        property.valueB = 0x789;
        const Error error = properties.SetProperty(&property);
        if (row.index == sim::kFeatureNotPresent) {
            EXPECT_EQ(error.GetType(), ErrorType::PropertyNotPresent);
            EXPECT_STREQ(error.GetDescription(), "Property not present.");
            continue;
        }
        ASSERT_EQ(error, ErrorType::Ok);
        // The mask keeps bits 31 and 29-27 and clears the absolute control bit 30, bits 26-24 and
        // both values. Bit 25 is then set from onOff and bit 24 from autoManualMode, so the flags
        // and value A alone give 0x03000456.
        uint32_t expected = (before & 0xB8000000) | (1u << 25) | (1u << 24) | 0x456;
        if (row.type == SHUTTER || row.type == WHITE_BALANCE) {
            // With value B the lower part becomes 0x03789456. For other features 0x789 is dropped.
            expected |= 0x789u << 12;
        } else if (row.type == TRIGGER_MODE) {
            expected |= sim::kTriggerModeSourceAndMode;  // source and mode are kept
        }
        EXPECT_EQ(camera.Peek(Control(row.index)), expected);

        property.type = row.type;
        Property back{};
        back.type = row.type;
        ASSERT_EQ(properties.GetProperty(&back), ErrorType::Ok);
        EXPECT_EQ(back.valueA, 0x456u);
        EXPECT_TRUE(back.autoManualMode);
    }
}

TEST_F(PropertyTest, AbsoluteSettingsOfEveryRowInTheirOrderOnTheWire)
{
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.type);
        // Taken before the call, since SetProperty overwrites this register and the expected word
        // is derived from its old contents.
        const uint32_t before = camera.Peek(Control(row.index));
        // Clears the trace per row, so that the indexes below count the accesses of a single
        // SetProperty call.
        camera.ClearTrace();
        Property property{};
        property.type = row.type;
        property.absControl = true;
        property.onOff = true;
        property.valueA = 0xABC;  // ignored: the value bits stay as read
        property.absValue = 40.0F;
        const Error error = properties.SetProperty(&property);
        const std::vector<sim::Access> trace = camera.Trace();
        if (row.index == sim::kFeatureNotPresent) {
            EXPECT_EQ(error.GetType(), ErrorType::PropertyNotPresent);
            // The one access is the read of the control register, which reveals that the feature
            // is absent. Nothing is written.
            EXPECT_EQ(trace.size(), 1u);
            continue;
        }
        // White balance is refused after the control word is read but before any write, so the
        // camera keeps its setting.
        if (row.type == WHITE_BALANCE) {
            EXPECT_EQ(error.GetType(), ErrorType::PropertyNotPresent);
            EXPECT_STREQ(error.GetDescription(),
                         "Absolute value for white balance is not available.");
            ASSERT_EQ(trace.size(), 1u);
            EXPECT_EQ(trace[0].kind, AccessKind::ReadQuadlet);
            continue;
        }
        // Keeps bits 31, 29 and 28 and the low 24 value bits, then sets bit 30 for absolute
        // control and bit 25 for on. Unlike the mask for integer settings, this one also clears
        // bit 27.
        const uint32_t control = (before & 0xB0FFFFFF) | (1u << 30) | (1u << 25);
        if (!HasAbsoluteBlock(row)) {
            // Read control, write control, read offset (0), control again.
            EXPECT_EQ(error.GetType(), ErrorType::PropertyNotPresent);
            EXPECT_STREQ(error.GetDescription(), "Property absolute value not supported.");
            ASSERT_EQ(trace.size(), 4u);
            EXPECT_EQ(trace[3].kind, AccessKind::WriteQuadlet);
            EXPECT_EQ(trace[3].address, Control(row.index));
            // The missing block is noticed after the control word has already gone out. The same
            // word is then written a second time, so the register ends up with absolute control on
            // despite the error.
            EXPECT_EQ(trace[3].firstValue, control);
            continue;
        }
        ASSERT_EQ(error, ErrorType::Ok);
        ASSERT_EQ(trace.size(), 4u);
        // The block's location comes from the camera: the third access reads the offset, and the
        // fourth goes to the value register inside the block it points to.
        const uint64_t valueAddress = sim::AbsoluteBlockAddress(row.index) + iidc::kAbsoluteValue;
        const struct {
            AccessKind kind;
            uint64_t address;
        } expected[] = {
            {AccessKind::ReadQuadlet, Control(row.index)},
            {AccessKind::WriteQuadlet, Control(row.index)},
            {AccessKind::ReadQuadlet, camera.Command(iidc::kAbsoluteValueInquiry + 4 * row.index)},
            {AccessKind::WriteQuadlet, valueAddress},
        };
        // The order matters as much as the addresses: absolute control is switched on before the
        // new value is written.
        for (size_t i = 0; i < trace.size(); ++i) {
            EXPECT_EQ(trace[i].kind, expected[i].kind) << i;
            EXPECT_EQ(trace[i].address, expected[i].address) << i;
        }
        EXPECT_EQ(trace[1].firstValue, control);
        // The float's bit pattern is compared, not a rounded number. Temperature, with scale 0.01,
        // sends about 4000 for 40 degrees, and a feature with scale 1 sends 40 itself.
        EXPECT_EQ(camera.Peek(valueAddress), iidc::FloatBits(40.0F / row.scale));

        Property back{};
        back.type = row.type;
        ASSERT_EQ(properties.GetProperty(&back), ErrorType::Ok);
        EXPECT_TRUE(back.absControl);
        // Dividing and multiplying in single precision need not give exactly 40 again, so the
        // expected value goes through the same two steps.
        EXPECT_EQ(back.absValue, row.scale * (40.0F / row.scale));
    }
}

// The table lookup and the null checks come before any access, so the trace must still be empty
// after all these calls. Note that setting reports a failed lookup with a different text from the
// two getters.
TEST_F(PropertyTest, UnknownTypesAndNullRecordsTouchNoRegister)
{
    for (int type : {18, -1}) {
        PropertyInfo info{};
        info.type = static_cast<PropertyType>(type);
        Property property{};
        property.type = static_cast<PropertyType>(type);
        EXPECT_STREQ(properties.GetPropertyInfo(&info).GetDescription(), "Feature lookup failed.");
        EXPECT_STREQ(properties.GetProperty(&property).GetDescription(), "Feature lookup failed.");
        const Error error = properties.SetProperty(&property);
        EXPECT_EQ(error.GetType(), ErrorType::Failed);
        EXPECT_STREQ(error.GetDescription(), "Property lookup failed.");
    }
    EXPECT_STREQ(properties.GetPropertyInfo(nullptr).GetDescription(),
                 "Invalid PropertyInfo parameter.");
    EXPECT_EQ(properties.GetProperty(nullptr).GetType(), ErrorType::InvalidParameter);
    EXPECT_STREQ(properties.SetProperty(nullptr).GetDescription(), "Invalid property parameter.");
    EXPECT_TRUE(camera.Trace().empty());
}

// Injects a fault at each step of the register sequence and checks three things: the message of
// that step, the cause taken from the camera's answer, and how many accesses still follow. Shutter
// serves as the example, with index 7 and a scale other than 1.
TEST_F(PropertyTest, RegisterFailuresArePassedUpWithTheirCause)
{
    const uint64_t shutterControl = Control(7);
    const uint64_t shutterOffset = camera.Command(iidc::kAbsoluteValueInquiry + 4 * 7);
    const uint64_t shutterValue = sim::AbsoluteBlockAddress(7) + iidc::kAbsoluteValue;

    PropertyInfo info;
    std::memset(&info, 0x5A, sizeof(info));
    info.type = SHUTTER;
    camera.SetAddressFault(camera.Command(0x51C), Answer::Timeout);
    Error error = properties.GetPropertyInfo(&info);
    // Faults by address persist, so each is taken back right after the call it is meant for.
    // Otherwise later steps would fail at the wrong register.
    camera.SetAddressFault(camera.Command(0x51C), Answer::Ok);
    EXPECT_EQ(error.GetType(), ErrorType::RegisterReadFailed);
    EXPECT_STREQ(error.GetDescription(), "Failed to read property info register.");
    // The simulated answer decides the cause: Timeout stays Timeout, while Failed shows up as
    // LowLevelFailure.
    EXPECT_EQ(error.GetCause().GetType(), ErrorType::Timeout);
    EXPECT_EQ(info.min, 0x5A5A5A5Au);  // untouched

    Property property{};
    property.type = SHUTTER;
    // Left in place for two calls: first it breaks the read of the absolute value in GetProperty,
    // then the write of it in SetProperty.
    camera.SetAddressFault(shutterValue, Answer::Failed);
    error = properties.GetProperty(&property);
    EXPECT_EQ(error.GetType(), ErrorType::RegisterReadFailed);
    EXPECT_STREQ(error.GetDescription(), "Property register read failed.");
    EXPECT_EQ(error.GetCause().GetType(), ErrorType::LowLevelFailure);

    // A failed absolute write: the new control word goes out once more.
    property.absControl = true;
    property.absValue = 5.0F;
    camera.ClearTrace();
    error = properties.SetProperty(&property);
    camera.SetAddressFault(shutterValue, Answer::Ok);
    EXPECT_EQ(error.GetType(), ErrorType::RegisterWriteFailed);
    EXPECT_STREQ(error.GetDescription(), "Failed to write absolute value register.");
    EXPECT_EQ(error.GetCause().GetType(), ErrorType::LowLevelFailure);
    std::vector<sim::Access> trace = camera.Trace();
    // Read control, write control, read offset, failed value write, control once more. A failed
    // access is recorded in the trace too.
    ASSERT_EQ(trace.size(), 5u);
    EXPECT_EQ(trace[4].address, shutterControl);
    // The repeated word is the new one from the second access, not the setting from before the
    // call, so absolute control stays requested after the failure.
    EXPECT_EQ(trace[4].firstValue, trace[1].firstValue);
    // The counter covers failed absolute value writes: the read failures earlier in this test did
    // not raise it.
    EXPECT_EQ(properties.GetWriteFailureCount(), 1u);

    camera.SetAddressFault(shutterOffset, Answer::Timeout);
    camera.ClearTrace();
    error = properties.SetProperty(&property);
    camera.SetAddressFault(shutterOffset, Answer::Ok);
    EXPECT_EQ(error.GetType(), ErrorType::RegisterReadFailed);
    EXPECT_STREQ(error.GetDescription(), "Failed to read absolute value CSR offset register.");
    // One access fewer than after a failed value write: without an offset there is no address to
    // write the value to, but there is still a fourth access after the failed read.
    EXPECT_EQ(camera.Trace().size(), 4u);

    // Reads and writes share this address. The read comes first, so its failure is the one
    // reported and no write is tried.
    camera.SetAddressFault(shutterControl, Answer::Busy);
    error = properties.SetProperty(&property);
    camera.SetAddressFault(shutterControl, Answer::Ok);
    EXPECT_STREQ(error.GetDescription(), "Property read register failed.");

    property.absControl = false;
    // The fault is counted from this call on, not from the start of the test. It lets the control
    // read through and hits the write, which an address fault could not do.
    camera.FailAccess(2, Answer::Failed);  // the control write
    error = properties.SetProperty(&property);
    EXPECT_EQ(error.GetType(), ErrorType::RegisterWriteFailed);
    EXPECT_STREQ(error.GetDescription(), "Failed to write IIDC register.");
}

TEST_F(PropertyTest, ManualSettingClearsValueBOfOrdinaryFeatures)
{
    // Brightness with bits 23-12 set in the camera: a manual setting writes
    // them as 0 whatever the record's value B says.
    camera.Poke(Control(0), camera.Peek(Control(0)) | (0xABCu << 12));
    Property property{};
    property.type = BRIGHTNESS;
    property.valueA = 7;
    property.valueB = 0xFFF;
    ASSERT_EQ(properties.SetProperty(&property), ErrorType::Ok);
    // The mask 0x00FFF000 is value B: both the 0xABC in the camera and the 0xFFF in the record
    // must be gone, while value A still arrives as 7.
    EXPECT_EQ(camera.Peek(Control(0)) & 0x00FFF000, 0u);
    EXPECT_EQ(camera.Peek(Control(0)) & 0xFFF, 7u);
}

// Two threads setting properties of one camera at once: every setting lands
// whole, none is lost to the other's read-modify-write (run under TSan).
TEST_F(PropertyTest, ConcurrentSettersLoseNoUpdate)
{
    // With 200 rounds the threads use 256 to 455 and 1024 to 1223. Both ranges fit the 12-bit
    // value field and do not overlap, so the final value tells which thread wrote it.
    constexpr int kRounds = 200;
    // Captures the fixture by reference, so both threads must be joined before the test body ends.
    // Each round sets a feature that this thread alone writes, then the shutter that both compete
    // for.
    const auto setter = [&](PropertyType own, uint32_t base) {
        for (int i = 0; i < kRounds; ++i) {
            Property property{};
            property.type = own;
            property.onOff = true;
            property.valueA = base + static_cast<uint32_t>(i);
            EXPECT_EQ(properties.SetProperty(&property), ErrorType::Ok);
            // Both threads also set the shutter: it ends at one of their
            // last settings, absolute control on.
            property.type = SHUTTER;
            // The record is new in each round, so this flag affects the shutter call and not the
            // integer setting before it. Value A is still filled but is ignored under absolute
            // control.
            property.absControl = true;
            property.absValue = static_cast<float>(base + static_cast<uint32_t>(i));
            EXPECT_EQ(properties.SetProperty(&property), ErrorType::Ok);
        }
    };
    std::thread first(setter, BRIGHTNESS, 0x100);
    std::thread second(setter, GAIN, 0x400);
    // Both joins come before the checks, so the registers are final and read without a race.
    first.join();
    second.join();
    // Brightness must end at 0x100 + 199 = 455, and gain at 0x400 + 199 = 1223, since neither has
    // a second writer.
    EXPECT_EQ(camera.Peek(Control(0)) & 0xFFF, 0x100u + kRounds - 1);
    EXPECT_EQ(camera.Peek(Control(8)) & 0xFFF, 0x400u + kRounds - 1);
    Property shutter{};
    shutter.type = SHUTTER;
    ASSERT_EQ(properties.GetProperty(&shutter), ErrorType::Ok);
    EXPECT_TRUE(shutter.absControl);
    const float last = shutter.absValue;
    // Which thread sets the shutter last is up to the scheduler, so either thread's final value is
    // right. An earlier round's value would mean that an older setting had overwritten a newer
    // one.
    EXPECT_TRUE(last == 0x100 + kRounds - 1 || last == 0x400 + kRounds - 1) << last;
}

}  // namespace
}  // namespace Quilvex2
