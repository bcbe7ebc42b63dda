// Model family, colour and sensor identification against the simulated
// camera's identity registers, in process.
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/features/info.h"
#include "core/iidc/iidc_registers.h"
#include "tests/sim/sim_identity_registers.h"
#include "tests/sim/sim_interface.h"

namespace Quilvex2 {
namespace {

// Checks how Info turns a model name into a family number, and then a family number plus identity
// registers into a colour type and the sensor texts. The family lookup is static and needs no
// camera. The other tests go through a shared fixture that must be connected first, so that the
// simulated camera has its registers and Info has an interface. Parameterised rows carry the
// register contents, the family and the expected answer, and the camera's access trace shows
// whether a register was touched at all.
constexpr uint32_t kCommandBase = 0xF0F00000;

// Board version whose bits 31-20 are `bv`, with low bits of its own.
constexpr uint32_t Board(uint32_t bv, uint32_t low = 0x00FF0)
{
    // Board(34) gives 0x02200FF0: 34 is 0x22 and lands in bits 31-20, and the default low part
    // leaves bits 0 to 3 clear. Rows that depend on a low bit pass their own, as Board(3, 1) does
    // to set bit 0.
    return (bv << 20) | low;
}

// There is no SetUp here: each test needs its own register contents, so it has to call Connect
// before it uses info.
class Identification : public ::testing::Test {
protected:
    void Connect(const sim::IdentityRegisters& registers, HALBusKind bus = kHalBus1394)
    {
        sim::DefineIdentityRegisters(camera, registers);
        sim::SimInterfaceOptions options;
        options.bus = bus;
        interface = std::make_shared<sim::SimInterface>(camera, options);
        info.SetIO(interface, kCommandBase, iidc::kRegisterSpaceBase);
        // Cleared last, so that an access made while connecting cannot be mistaken for one made by
        // the call under test.
        camera.ClearTrace();
    }

    // Searches the accesses recorded since Connect for this command register. The access kind is
    // not compared, so a write to the address would count as well.
    bool Read(uint32_t offset) const
    {
        for (const sim::Access& access : camera.Trace()) {
            if (access.address == camera.Command(offset)) {
                return true;
            }
        }
        return false;
    }

    // The interface works on this same object, since a Poke made after Connect is seen through
    // info. It is declared first so that it is destroyed last.
    sim::SimCamera camera;
    std::shared_ptr<sim::SimInterface> interface;
    Info info;
};

struct FamilyCase {
    const char* model;
    int family;
};

// Names can match more than one row, so row order decides the answer. "VELMORA2 HD" also contains
// "Velmora", which alone gives kFamilyVelmora, so the more specific row has to be met first.
TEST(CameraFamily, FirstRowWhoseNameOccursInTheModelNameCaseIgnored)
{
    // A name that matches no row is not an error: "Sim IIDC Camera" returns Ok with
    // kUnknownFamily. A family may also be found by another word than its own name, as "SV2 mono"
    // shows.
    const FamilyCase cases[] = {
        {"QTN3 Series 5", kFamilyQtn3},
        {"qtn3-cam", kFamilyQtn3},
        {"Glimsey MV 03", kFamilyGlimseyMV},  // before "Glimsey"
        {"Glimsey 12", kFamilyGlimsey},
        {"Velmora Express 2", kFamilyVelmoraExpress},
        {"VELMORA2 HD", kFamilyVelmora2},
        {"Velmora", kFamilyVelmora},
        {"Tovarin XB3 wide", kFamilyTovarin3},
        {"Tovarin2", kFamilyTovarin2},
        {"Orbisca5 GigE", kFamilyOrbisca5},
        {"Pirnak3 PRO", kFamilyPirnak3},
        {"Saltrave3 4MP", kFamilySaltrave3},
        {"SV2 mono", kFamilySaltrave},
        {"Strandel", kFamilyStrandel},
        {"Nerith 5M", kFamilyNerith},
        // The part-number rows of the configuration unit.
        {Settings::kFamilyPartNumberSaltrave3, kFamilySaltrave3},
        {Settings::kFamilyPartNumberNerith, kFamilyNerith},
        {"Camera 86-0042", kFamilyPartNumber},
        {"Sim IIDC Camera", kUnknownFamily},
    };
    for (const FamilyCase& c : cases) {
        SCOPED_TRACE(c.model);
        // A marker value, there to expose a lookup that returns Ok without storing a family.
        int family = 99;
        ASSERT_EQ(Info::GetCameraFamily(c.model, &family), ErrorType::Ok);
        EXPECT_EQ(family, c.family);
    }
}

TEST(CameraFamily, RefusesMissingOrEmptyArguments)
{
    int family = 99;
    Error error = Info::GetCameraFamily(nullptr, &family);
    EXPECT_EQ(error.GetType(), ErrorType::InvalidParameter);
    EXPECT_STREQ(error.GetDescription(), "Invalid model name.");
    error = Info::GetCameraFamily("Velmora", nullptr);
    EXPECT_EQ(error.GetType(), ErrorType::InvalidParameter);
    EXPECT_STREQ(error.GetDescription(), "Invalid camera type.");
    error = Info::GetCameraFamily("", &family);
    EXPECT_EQ(error.GetType(), ErrorType::InvalidParameter);
    EXPECT_STREQ(error.GetDescription(), "Invalid model name.");
    // The variable started at 99, so a refused name still stores kUnknownFamily when the output
    // pointer is usable. Callers cannot count on their old value surviving a failure.
    EXPECT_EQ(family, kUnknownFamily);
}

struct ColourCase {
    const char* name;
    int family;
    sim::IdentityRegisters registers;
    uint32_t format0Modes;  // V_MODE_INQ of format 0
    int colour;
};

class ColourType : public Identification, public ::testing::WithParamInterface<ColourCase> {};

TEST_P(ColourType, FollowsTheFamilysRegisters)
{
    const ColourCase& c = GetParam();
    Connect(c.registers);
    // The mode inquiry is not one of the identity registers, so it is set separately, after
    // Connect. Families without a coding, board or sensor-type rule are judged by it.
    camera.Poke(camera.Command(iidc::kVideoModeInquiry0), c.format0Modes);
    int colour = -1;
    ASSERT_EQ(info.GetColorType(c.family, &colour), ErrorType::Ok);
    EXPECT_EQ(colour, c.colour);
}

// Starts from default registers and lets the lambda change only the field a row is about, so that
// a whole row stays one expression.
template <typename Set> sim::IdentityRegisters With(Set set)
{
    sim::IdentityRegisters r;
    set(r);
    return r;
}

constexpr uint32_t kAllYuvModes = 0xFE000000;  // as the simulated camera offers
// Mode n is bit 31 - n of the inquiry, so mode 5 is bit 26. By the same count 0xFE000000 sets bits
// 31 to 25, which are modes 0 to 6.
constexpr uint32_t kOnlyMono8 = 1u << 26;      // format 0 mode 5

// Rows that test a coding, board or sensor-type register pair it with the video modes that suggest
// the opposite answer. "RGGB" comes with only mono 8 and must still give colour, and "Y800" comes
// with the YUV modes and must still give monochrome. A rule that wrongly fell back to the modes
// would therefore fail. For the bit rules a set bit 0 means monochrome: 0xFFFB ends in binary
// 1011.
INSTANTIATE_TEST_SUITE_P(
    Info, ColourType,
    ::testing::Values(
        ColourCase{"BayerCodingIsColour", kFamilyGlimsey,
                   With([](auto& r) { r.bayerTileMapping = sim::FourCharacters("RGGB"); }),
                   kOnlyMono8, kColourCamera},
        ColourCase{"Y800IsMonochrome", kFamilyGlimsey,
                   With([](auto& r) { r.bayerTileMapping = sim::FourCharacters("Y800"); }),
                   kAllYuvModes, kMonochromeCamera},
        ColourCase{"SecondCodingRegister", kFamilyDrumvale,
                   With([](auto& r) { r.secondColourCoding = sim::FourCharacters("BGGR"); }),
                   kOnlyMono8, kColourCamera},
        ColourCase{"OnlyMono8ModeIsMonochrome", kFamilyVeno, {}, kOnlyMono8, kMonochromeCamera},
        ColourCase{"YuvModesAreColour", kFamilyOrbisca, {}, kAllYuvModes, kColourCamera},
        ColourCase{"BoardBit0Set", kFamilyVelmora,
                   With([](auto& r) { r.boardVersion = Board(3, 1); }), kAllYuvModes,
                   kMonochromeCamera},
        ColourCase{"BoardBit0Clear", kFamilyQuorrel,
                   With([](auto& r) { r.boardVersion = Board(3, 2); }), kOnlyMono8, kColourCamera},
        ColourCase{"SensorTypeBit0", kFamilySaltrave,
                   With([](auto& r) { r.sensorType = 0x0000FFFB; }), kAllYuvModes,
                   kMonochromeCamera}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Identification, ColourTypeFailsWhenItsRegisterCannotBeRead)
{
    // With default registers neither the board version nor the sensor type can be read. Tovarin
    // fails on the first and Nerith on the second, so the description also tells which rule was
    // followed.
    Connect({});
    int colour = -1;
    Error error = info.GetColorType(kFamilyTovarin, &colour);
    EXPECT_EQ(error.GetType(), ErrorType::RegisterReadFailed);
    EXPECT_STREQ(error.GetDescription(), "Failed to get board version.");
    EXPECT_NE(error.GetCause().GetType(), ErrorType::Ok);
    error = info.GetColorType(kFamilyNerith, &colour);
    EXPECT_EQ(error.GetType(), ErrorType::RegisterReadFailed);
    EXPECT_STREQ(error.GetDescription(), "Failed to get sensor type.");
}

struct SensorCase {
    const char* name;
    int family;
    sim::IdentityRegisters registers;
    InterfaceType interfaceType;
    const char* sensorInfo;  // expected; "before" when left as it was
    const char* resolution;
};

class SensorInfo : public Identification, public ::testing::WithParamInterface<SensorCase> {};

TEST_P(SensorInfo, GivesTheTextsOfTheFamilysRule)
{
    const SensorCase& c = GetParam();
    Connect(c.registers);
    // Both buffers start with a known text, because a rule may return Ok and leave them alone, as
    // the Nerith row with board version 12 expects.
    char sensor[Info::kTextSize] = "before";
    char resolution[Info::kTextSize] = "before";
    ASSERT_EQ(info.GetSensorInfo(c.family, sensor, resolution, c.interfaceType), ErrorType::Ok);
    EXPECT_STREQ(sensor, c.sensorInfo);
    EXPECT_STREQ(resolution, c.resolution);
}

// std::nullopt makes a register unreadable, which differs from a register that holds 0. Tovarin3
// is given a sensor type of 0 because that register must be readable, while Glimsey gets its
// answer with neither register.
sim::IdentityRegisters Regs(std::optional<uint32_t> board, std::optional<uint32_t> sensorType,
                            std::optional<std::string> sensorName = std::nullopt,
                            bool mostSignificantFirst = false)
{
    sim::IdentityRegisters r;
    r.boardVersion = board;
    r.sensorType = sensorType;
    r.sensorName = sensorName;
    r.sensorNameMostSignificantFirst = mostSignificantFirst;
    return r;
}

const char kNamedSensor[] = "Sim sensor SN-64 (1/2\" 1280x1024 CMOS), name fills 64 octets....";
// sizeof counts the terminating zero, so 65 means 64 characters, four in each register. The
// registers then hold no zero octet, and the reader has to end the text itself.
static_assert(sizeof kNamedSensor == 65, "the name fills all 16 registers");

// In the rows answered from a sensor table the resolution does not come from the matched entry:
// the KAI-02050 texts say 1600x1200, yet 1280x1024 is expected, which is the camera's Format 7
// maximum size. Bit 0 of the sensor type separates the two Saltrave rows, 0xFFFB giving the DM
// part and 0xFFFA the DC part. The raw board value 0x2918FFF is board version 41, since its bits
// 31-20 are 0x29.
INSTANTIATE_TEST_SUITE_P(
    Info, SensorInfo,
    ::testing::Values(
        SensorCase{"SaltraveMonochromeRow", kFamilySaltrave, Regs(Board(34), 0x0000FFFB),
                   InterfaceType::Ieee1394, "Kodak KAI-02050DM (2/3\" 1600x1200 CCD)", "1280x1024"},
        SensorCase{"SaltraveColourRow", kFamilySaltrave, Regs(Board(34), 0x0000FFFA),
                   InterfaceType::Ieee1394, "Kodak KAI-02050DC (2/3\" 1600x1200 CCD)", "1280x1024"},
        SensorCase{"Pirnak2KeyMasked", kFamilyPirnak2, Regs(Board(25), 0x0012345A),
                   InterfaceType::Ieee1394, "Sony ICX424AQ (1/3\" 648x488 CCD)", "1280x1024"},
        SensorCase{"Pirnak2Board43UsesTableB", kFamilyPirnak2, Regs(Board(43), 0x7710FFFC),
                   InterfaceType::Ieee1394, "Sony ICX204AK (1/3\" 1024x768 CCD)", "1280x1024"},
        SensorCase{"NoRowGivesUnknown", kFamilySaltrave, Regs(Board(34), 0x00001234),
                   InterfaceType::Ieee1394, "Unknown", "1280x1024"},
        SensorCase{"NerithUnsupportedBoardKeepsTexts", kFamilyNerith, Regs(Board(12), 0x0230FFF8),
                   InterfaceType::Ieee1394, "before", "before"},
        SensorCase{"NerithRow", kFamilyNerith, Regs(Board(70), 0x5230FFF8), InterfaceType::Ieee1394,
                   "MT9P006  (1/2.5\" 2592x1944 CMOS)", "1280x1024"},
        SensorCase{"NerithNameRegistersWin", kFamilyNerith,
                   Regs(Board(70), 0x0230FFF8, std::string(kNamedSensor)), InterfaceType::Usb3,
                   kNamedSensor, "1280x1024"},
        SensorCase{"GigENameMostSignificantFirst", kFamilyQtn3,
                   Regs(Board(72), 0x1, std::string("QTN sensor"), true), InterfaceType::GigE,
                   "QTN sensor", "1280x1024"},
        SensorCase{"Pirnak3OnUsbReadsTheName", kFamilyPirnak3,
                   Regs(Board(33), 0x0010FFFC, std::string("Named on USB")), InterfaceType::Usb2,
                   "Named on USB", "1280x1024"},
        SensorCase{"Pirnak3OnIeee1394UsesTheTable", kFamilyPirnak3,
                   Regs(Board(33), 0x0010FFFC, std::string("Named on USB")),
                   InterfaceType::Ieee1394, "Sony ICX204AK (1/3\" 1024x768 CCD)", "1280x1024"},
        SensorCase{"Pirnak3BoardSelectsTableA", kFamilyPirnak3, Regs(0x2918FFF, 0x4010FFFE),
                   InterfaceType::Ieee1394, "Sony ICX267AK (1/2\" 1280x960 CCD)", "1280x1024"},
        SensorCase{"TovarinHighResolution", kFamilyTovarin, Regs(Board(5, 0x1), 0),
                   InterfaceType::Ieee1394, "1024x768", "1024x768"},
        SensorCase{"TovarinLowResolution", kFamilyTovarin, Regs(Board(5, 0x2), 0),
                   InterfaceType::Ieee1394, "640x480", "640x480"},
        SensorCase{"Tovarin2BySensorTypeBit1", kFamilyTovarin2, Regs(Board(5), 0x2),
                   InterfaceType::Ieee1394, "640x480", "640x480"},
        SensorCase{"Tovarin3", kFamilyTovarin3, Regs(std::nullopt, 0), InterfaceType::Ieee1394,
                   "1280x960", "1280x960"},
        SensorCase{"GlimseyWithoutRegisters", kFamilyGlimsey, Regs(std::nullopt, std::nullopt),
                   InterfaceType::Ieee1394, "640x480", "640x480"},
        SensorCase{"PartNumberFamily", kFamilyPartNumber, Regs(std::nullopt, 0),
                   InterfaceType::Ieee1394, "Unknown sensor", "Unknown sensor"},
        SensorCase{"OrbiscaEmptyTexts", kFamilyOrbisca, Regs(std::nullopt, 0),
                   InterfaceType::Ieee1394, "", ""},
        SensorCase{"VelmoraBoardKey", kFamilyVelmora, Regs(Board(7, 0xA), 0),
                   InterfaceType::Ieee1394, "Sony ICX084AK/ICX424AQ (1/3\" 640x480 CCD)",
                   "1280x1024"}),
    [](const auto& info) { return std::string(info.param.name); });

// The text alone could not show this, because a name that was read and then dropped would give the
// same table answer. The trace settles it.
TEST_F(Identification, Pirnak3OnIeee1394NeverReadsTheNameRegisters)
{
    Connect(Regs(Board(33), 0x0010FFFC, std::string("Named")));
    char sensor[Info::kTextSize] = {};
    char resolution[Info::kTextSize] = {};
    ASSERT_EQ(info.GetSensorInfo(kFamilyPirnak3, sensor, resolution, InterfaceType::Ieee1394),
              ErrorType::Ok);
    EXPECT_FALSE(Read(sim::identity::kSensorName));
}

// Karvex reports a board version it does not support as an error, with the reason as the cause.
// Nerith returns Ok in the same situation, so the two families must not be merged into one rule.
TEST_F(Identification, KarvexUnsupportedBoardFailsWithTheCause)
{
    Connect(Regs(Board(11), 0x00100000));
    char sensor[Info::kTextSize] = "before";
    char resolution[Info::kTextSize] = "before";
    const Error error =
        info.GetSensorInfo(kFamilyKarvex, sensor, resolution, InterfaceType::Ieee1394);
    EXPECT_EQ(error.GetType(), ErrorType::Failed);
    EXPECT_STREQ(error.GetDescription(), "Could not get sensor name.");
    EXPECT_EQ(error.GetCause().GetType(), ErrorType::NotSupported);
    EXPECT_STREQ(error.GetCause().GetDescription(), "Unsupported board version.");
    EXPECT_STREQ(sensor, "before");
}

TEST_F(Identification, SensorInfoErrors)
{
    // With both registers unreadable, the InvalidParameter answer below shows that the null check
    // comes before the first register read.
    Connect(Regs(std::nullopt, std::nullopt));
    char text[Info::kTextSize] = {};
    Error error = info.GetSensorInfo(kFamilyKarvex, nullptr, text, InterfaceType::Ieee1394);
    EXPECT_EQ(error.GetType(), ErrorType::InvalidParameter);
    EXPECT_STREQ(error.GetDescription(), "Invalid parameter set to NULL.");
    // The sensor-type check comes before any family rule but 0 and 2.
    error = info.GetSensorInfo(kFamilyTovarin3, text, text, InterfaceType::Ieee1394);
    EXPECT_EQ(error.GetType(), ErrorType::RegisterReadFailed);
    EXPECT_STREQ(error.GetDescription(), "Failed to get sensor type.");
}

TEST_F(Identification, ResolutionFallsBackWhenFormat7CannotBeRead)
{
    // Board version 34 with 0xFFFA matches a sensor row, so the Format 7 size is the only thing
    // that fails. That failure is not passed on: the call returns Ok and the resolution is built
    // from zeros.
    sim::IdentityRegisters r = Regs(Board(34), 0x0000FFFA);
    r.format7MaxSize = std::nullopt;
    Connect(r);
    char sensor[Info::kTextSize] = {};
    char resolution[Info::kTextSize] = {};
    ASSERT_EQ(info.GetSensorInfo(kFamilySaltrave, sensor, resolution, InterfaceType::Ieee1394),
              ErrorType::Ok);
    EXPECT_STREQ(resolution, "0x0");
}

}  // namespace
}  // namespace Quilvex2
