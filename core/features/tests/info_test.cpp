// Camera information of a camera served in process (SimInterface posing as
// a bus): every field against what the simulated camera holds, the tables
// for every code a bus may report, the stop at the first failing step, and
// the configuration-ROM walk over laid-out ROMs.
#include "core/features/info.h"

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/features/tests/info_expectations.h"
#include "core/iidc/iidc_registers.h"
#include "tests/sim/sim_identity_registers.h"
#include "tests/sim/sim_interface.h"

namespace Quilvex2 {
namespace {

// Checks Info against a camera served in process, with no network or driver. The fixture's Connect
// builds a camera from an identity, plants its identity registers, wraps it in a SimInterface and
// hands that to Info; tests then call GetCameraInfo or ReadConfigROM and compare the result with
// what was planted. Records prefilled with sentinel values show which fields a query wrote and
// where it stopped. The static table functions of Info are tested directly, without a camera,
// while the ROM tests replace the camera's configuration ROM after connecting.
constexpr uint32_t kCommandBase = 0xF0F00000;

// A model name of a known family that fills its 512-octet field exactly.
std::string LongModelName()
{
    // The prefix selects the model family and the rest is filler up to one character short of the
    // field, leaving room for the terminator. Each letter depends on its position, the first being
    // 'P' at index 15, so a lost or shifted character changes the text.
    std::string name = "Saltrave SX-34 ";
    while (name.size() < Info::kTextSize - 1) {
        name += static_cast<char>('A' + name.size() % 26);
    }
    return name;
}

sim::CameraIdentity DistinctIdentity()
{
    // The numbers differ from one another, so two swapped fields would show. Software version
    // 0x102 with sub-version 0x20 is the pair that yields IIDC version 132.
    sim::CameraIdentity identity;
    identity.serialNumber = 0x00ABCDEF;
    identity.vendorId = 0x02D5E1;
    identity.vendorName = "Quilvex Sim Optics";
    identity.modelName = LongModelName();
    identity.unitSoftwareVersion = 0x102;
    identity.unitSubSoftwareVersion = 0x20;
    return identity;
}

sim::IdentityRegisters SaltraveRegisters()
{
    sim::IdentityRegisters registers;
    // The board number sits from bit 20 upward, here 34.
    registers.boardVersion = (34u << 20) | 0x00FF0;
    // Bit 0 is set for monochrome; the GigE test's colour value ends in 8, with bit 0 clear.
    registers.sensorType = 0x0000FFFB;  // monochrome
    return registers;
}

// A record whose every field holds a value no step writes.
CameraInfo Sentinel()
{
    CameraInfo info;
    // Has to come first, as the flag and the texts below are set on top of it. Integers become
    // 0x5A5A5A5A, so a zero found later was written by the query. The cast to void* tells the
    // compiler that overwriting a class object bytewise is intended.
    std::memset(static_cast<void*>(&info), 0x5A, sizeof info);
    // A bool may hold only 0 or 1: the opposite of what the query's default
    // would write, so that an untouched flag shows.
    info.isColorCamera = true;
    // The fill leaves no terminator, so these arrays get a proper string; comparing them as text
    // would otherwise run past their ends.
    for (char* text : {info.modelName, info.vendorName, info.sensorInfo, info.sensorResolution,
                       info.driverName, info.firmwareVersion, info.firmwareBuildTime,
                       info.userDefinedName, info.firstURL, info.secondURL}) {
        std::snprintf(text, Info::kTextSize, "caller's");
    }
    return info;
}

class CameraInformation : public ::testing::Test {
protected:
    // May be called repeatedly within a test, as the ROM tests do in loops; each call replaces
    // both camera and interface. Registers and answer overrides are in place before Info receives
    // the interface, so no query can see a half-prepared camera.
    void Connect(sim::CameraIdentity identity, const sim::IdentityRegisters& registers,
                 sim::SimInterfaceOptions options = {}, sim::SimAnswerOverrides overrides = {})
    {
        // The interface listens to its camera: it goes first.
        info.ReleaseIO();
        // Together with ReleaseIO this drops the fixture's and Info's references, so the interface
        // is gone before the next line destroys its old camera.
        interface.reset();
        camera = std::make_unique<sim::SimCamera>(std::move(identity));
        sim::DefineIdentityRegisters(*camera, registers);
        interface = std::make_shared<sim::SimInterface>(*camera, options);
        interface->SetAnswerOverrides(overrides);
        info.SetIO(interface, kCommandBase, iidc::kRegisterSpaceBase);
    }

    // Declared first and so destroyed last, after the interface that listens to it.
    std::unique_ptr<sim::SimCamera> camera;
    std::shared_ptr<sim::SimInterface> interface;
    Info info;
};

TEST_F(CameraInformation, IidcCameraFillsEveryFieldFromTheCamera)
{
    Connect(DistinctIdentity(), SaltraveRegisters());
    CameraInfo record = Sentinel();
    const CameraInfo before = record;
    ASSERT_EQ(info.GetCameraInfo(&record), ErrorType::Ok);

    EXPECT_EQ(record.serialNumber, 0x00ABCDEFu);
    EXPECT_EQ(record.interfaceType, InterfaceType::Ieee1394);
    EXPECT_EQ(record.driverType, DRIVER_FIREWIRE_CORE);
    EXPECT_STREQ(record.driverName, "firewire_core");
    // The sentinel holds true, so false can only come from the monochrome bit of the sensor type
    // register.
    EXPECT_FALSE(record.isColorCamera);
    EXPECT_EQ(std::string(record.modelName), LongModelName());
    EXPECT_STREQ(record.vendorName, "Quilvex Sim Optics");
    EXPECT_STREQ(record.sensorInfo, "Kodak KAI-02050DM (2/3\" 1600x1200 CCD)");
    EXPECT_EQ(record.maxBusSpeed, BUSSPEED_S400);
    info_test::ExpectIdentityRegisterDefaults(record);
    EXPECT_EQ(record.iidcVersion, 132u);
    EXPECT_EQ(record.configROM.nodeVendorId, 0x02D5E1u);
    // The sentinel was nonzero, so this zero, like those of unitSpecId and the vendor-unique
    // fields below, was really written.
    EXPECT_EQ(record.configROM.chipIdHigh, 0u);
    EXPECT_EQ(record.configROM.chipIdLow, 0x00ABCDEFu);
    EXPECT_EQ(record.configROM.unitSpecId, 0u);
    EXPECT_EQ(record.configROM.unitSwVersion, 0x102u);
    EXPECT_EQ(record.configROM.unitSubSwVersion, 0x20u);
    EXPECT_EQ(record.configROM.vendorUniqueInfo0, 0u);
    EXPECT_EQ(record.configROM.vendorUniqueInfo3, 0u);
    // Not written by the query: the keyword, and on a bus other than GigE
    // every network field.
    EXPECT_STREQ(record.configROM.keyword, before.configROM.keyword);
    EXPECT_EQ(record.bayerTileFormat, before.bayerTileFormat);
    EXPECT_EQ(record.gigEVersionMajor, before.gigEVersionMajor);
    EXPECT_STREQ(record.userDefinedName, "caller's");
    EXPECT_STREQ(record.firstURL, "caller's");
    EXPECT_EQ(0, std::memcmp(&record.macAddress, &before.macAddress, sizeof record.macAddress));
    EXPECT_EQ(0, std::memcmp(&record.ipAddress, &before.ipAddress, sizeof record.ipAddress));
    EXPECT_EQ(record.controlChannelPrivilege, before.controlChannelPrivilege);
    EXPECT_EQ(0, std::memcmp(record.reserved, before.reserved, sizeof record.reserved));
}

TEST_F(CameraInformation, UnknownModelKeepsColourAndSensorFields)
{
    sim::CameraIdentity identity = DistinctIdentity();
    // A name of no known family is not an error, unlike an empty one, which stops the query at the
    // camera type step.
    identity.modelName = "Sim IIDC Camera";
    Connect(identity, {});
    CameraInfo record = Sentinel();
    const bool colourBefore = record.isColorCamera;
    ASSERT_EQ(info.GetCameraInfo(&record), ErrorType::Ok);
    EXPECT_EQ(record.isColorCamera, colourBefore);
    EXPECT_STREQ(record.sensorInfo, "caller's");
    EXPECT_STREQ(record.sensorResolution, "caller's");
}

TEST_F(CameraInformation, UnreadableFirmwareRegistersGiveUnknown)
{
    sim::IdentityRegisters registers = SaltraveRegisters();
    // Without a value the register cannot be read. The query then puts "Unknown" in the text and
    // still succeeds, whereas an unreadable board version can stop it at the colour step.
    registers.firmwareVersion = std::nullopt;
    registers.firmwareBuildTime = std::nullopt;
    Connect(DistinctIdentity(), registers);
    CameraInfo record;
    ASSERT_EQ(info.GetCameraInfo(&record), ErrorType::Ok);
    EXPECT_STREQ(record.firmwareVersion, "Unknown");
    EXPECT_STREQ(record.firmwareBuildTime, "Unknown");
}

struct StopCase {
    // Becomes part of the test's name, so it must be unique and free of spaces.
    const char* name;
    // Edits the inputs before the camera is built from them; closing the interface needs a flag of
    // its own because it can only happen after connecting.
    std::function<void(sim::CameraIdentity&, sim::IdentityRegisters&, sim::SimInterfaceOptions&)>
        arrange;
    bool closeInterface;
    const char* message;
    // The three flags mark how far the query got: each says whether a field written at the
    // numbered step has changed by the time of the failure.
    bool serialWritten;     // step 2
    bool interfaceWritten;  // step 5
    bool firmwareWritten;   // step 9
};

class StopsAtFirstFailingStep : public CameraInformation,
                                public ::testing::WithParamInterface<StopCase> {};

// Each failure must report its own step's message, keep what earlier steps wrote and leave later
// fields at their sentinels.
TEST_P(StopsAtFirstFailingStep, WithThatStepsMessageAndLaterFieldsKept)
{
    const StopCase& c = GetParam();
    sim::CameraIdentity identity = DistinctIdentity();
    sim::IdentityRegisters registers = SaltraveRegisters();
    sim::SimInterfaceOptions options;
    c.arrange(identity, registers, options);
    Connect(identity, registers, options);
    // Closing after Connect makes the very first query fail, so not even the serial number is
    // written.
    if (c.closeInterface) {
        interface->Close();
    }
    CameraInfo record = Sentinel();
    const CameraInfo before = record;
    const Error error = info.GetCameraInfo(&record);
    EXPECT_EQ(error.GetType(), ErrorType::IidcFailure);
    EXPECT_STREQ(error.GetDescription(), c.message);
    // Works because the planted value differs from the sentinel: 0x00ABCDEF against 0x5A5A5A5A, so
    // a difference means the step ran.
    EXPECT_EQ(record.serialNumber != before.serialNumber, c.serialWritten);
    EXPECT_EQ(record.interfaceType != before.interfaceType, c.interfaceWritten);
    EXPECT_EQ(std::strcmp(record.firmwareVersion, "caller's") != 0, c.firmwareWritten);
    // Holds even for the GigE case, which fails at step 11, so the driver fields must be written
    // later than that.
    EXPECT_EQ(record.driverType, before.driverType);
}

// The cases follow the order of the steps, so their flags go from all false, through serial only,
// to all true.
INSTANTIATE_TEST_SUITE_P(
    Info, StopsAtFirstFailingStep,
    ::testing::Values(StopCase{"ConfigQuery", [](auto&, auto&, auto&) {}, true,
                               "Could not get config info.", false, false, false},
                      StopCase{"EmptyModelName", [](auto& id, auto&, auto&) { id.modelName = ""; },
                               false, "Could not get camera type.", true, false, false},
                      StopCase{"ColourType",
                               [](auto& id, auto& r, auto&) {
                                   // Both changes are needed: this model's colour is decided with
                                   // the help of the board version, which is made unreadable on
                                   // the next line.
                                   id.modelName = "Tovarin 640";
                                   r.boardVersion = std::nullopt;
                               },
                               false, "Could not get color type.", true, false, false},
                      StopCase{"SensorInformation",
                               [](auto& id, auto& r, auto&) {
                                   id.modelName = "Karvex 1.3";
                                   r.boardVersion = (11u << 20);  // Karvex accepts only board 10
                               },
                               false, "Could not get sensor information.", true, false, false},
                      // Posing as GigE without being the GigE adapter: step 11 refuses it.
                      StopCase{"GigEInformation",
                               [](auto&, auto&, auto& o) { o.bus = kHalBusGigE; }, false,
                               "Could not get GigE specific information.", true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The outer error names the step that failed, as the table above checks; the reason is kept one
// level down, as its cause.
TEST_F(CameraInformation, GigEStepFailureCarriesItsCause)
{
    sim::SimInterfaceOptions options;
    options.bus = kHalBusGigE;
    Connect(DistinctIdentity(), SaltraveRegisters(), options);
    CameraInfo record;
    const Error error = info.GetCameraInfo(&record);
    EXPECT_EQ(error.GetCause().GetType(), ErrorType::Failed);
    EXPECT_STREQ(error.GetCause().GetDescription(), "Camera is not a GigE camera.");
}

struct DriverCase {
    unsigned code;
    DriverType type;
    const char* name;
};

// Codes 5, 13 and 0xFFFFFFFF must all give the unknown driver, 13 being the first code past the
// table. Codes 6 and 9 share the name "None" and can be told apart only by their type.
TEST(InfoTables, DriverTableForEveryCode)
{
    const DriverCase cases[] = {
        {0, DRIVER_IEEE1394_CAMERA, "IEEE1394 Camera Driver (MRXCam.sys)"},
        {1, DRIVER_IEEE1394_LUMATRIX, "Lumatrix Driver (MRX1394.sys)"},
        {2, DRIVER_FIREWIRE_CORE, "firewire_core"},
        {3, DRIVER_VIDEO1394, "video1394"},
        {4, DRIVER_RAW1394, "raw1394"},
        {5, DRIVER_UNKNOWN, "Unknown"},
        {6, DRIVER_USB_NONE, "None"},
        {7, DRIVER_USB_CAMERA, "USB Camera Driver (MRXUsbCam.sys)"},
        {8, DRIVER_USB_HOST_CONTROLLER, "USB Host Controller Driver (MRXXHCI.sys)"},
        {9, DRIVER_GIGE_NONE, "None"},
        {10, DRIVER_GIGE_FILTER, "GigE Filter Driver (MRXGigE.sys)"},
        {11, DRIVER_GIGE_NETWORK_INTERFACE, "GigE Network Interface Driver (MRXGigEPro.sys)"},
        {12, DRIVER_GIGE_LWF, "GigE Lwf Driver (MrxLwf.sys)"},
        {13, DRIVER_UNKNOWN, "Unknown"},
        {0xFFFFFFFF, DRIVER_UNKNOWN, "Unknown"},
    };
    // Four zeros mean no version, so the name is expected without a suffix.
    const unsigned none[4] = {0, 0, 0, 0};
    for (const DriverCase& c : cases) {
        SCOPED_TRACE(c.code);
        // Cleared on each pass, so a text left from the previous code cannot satisfy the
        // comparison.
        char name[Info::kTextSize] = {};
        EXPECT_EQ(Info::DriverOf(c.code, none, name), c.type);
        EXPECT_STREQ(name, c.name);
    }
    // The zero in second place shows that one zero part does not suppress the suffix.
    const unsigned version[4] = {4, 0, 12, 3};
    char name[Info::kTextSize] = {};
    EXPECT_EQ(Info::DriverOf(6, version, name), DRIVER_USB_NONE);
    EXPECT_STREQ(name, "None - 4.0.12.3");
}

TEST(InfoTables, BusSpeedOfEverySpeedCode)
{
    // The position is the speed code. The order is not by speed: code 6 is S480, after S3200.
    // Codes 8 and 9 lie past the table and fall back to S100.
    const BusSpeed expected[] = {BUSSPEED_S100,  BUSSPEED_S200,  BUSSPEED_S400, BUSSPEED_S800,
                                 BUSSPEED_S1600, BUSSPEED_S3200, BUSSPEED_S480, BUSSPEED_S5000,
                                 BUSSPEED_S100,  BUSSPEED_S100};
    for (unsigned code = 0; code < sizeof expected / sizeof expected[0]; ++code) {
        SCOPED_TRACE(code);
        EXPECT_EQ(Info::BusSpeedOf(code), expected[code]);
    }
}

TEST(InfoTables, IidcVersionFromTheUnitVersions)
{
    // Each row is unit version, sub-version and expected result. The sub-version refines 0x102,
    // where 0x10 gives 131, 0x20 gives 132 and 0 gives 130. It is ignored for 0x100, as 0x77
    // shows, and an unknown unit version gives 0 whatever the sub-version.
    const uint32_t cases[][3] = {
        {0x100, 0x77, 104}, {0x101, 0, 120},  {0x102, 0x10, 131}, {0x102, 0x20, 132},
        {0x102, 0, 130},    {0x103, 0x10, 0}, {0, 0x20, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        EXPECT_EQ(Info::IidcVersionOf(c[0], c[1]), c[2]);
    }
}

TEST(InfoTables, FirmwareVersionAndBuildTimeTexts)
{
    char text[Info::kTextSize] = {};
    // The word splits into fields of 8, 8, 4 and 12 bits from the top. With all bits set they
    // reach their maxima, 255, 255, 15 and 4095, as the next call checks.
    Info::FirmwareVersionText((1u << 24) | (2u << 16) | (0u << 12) | 772, text);
    EXPECT_STREQ(text, "1.2.0.772");
    Info::FirmwareVersionText(0xFFFFFFFF, text);
    EXPECT_STREQ(text, "255.255.15.4095");

    // Seconds since 1970 are read as unsigned, so 0xFFFFFFFF falls in 2106 and not just before
    // 1970. The texts are in UTC, pad a one-digit day with a space and end without a newline.
    const std::pair<uint32_t, const char*> times[] = {
        {0, "Thu Jan  1 00:00:00 1970"},
        {1234567890, "Fri Feb 13 23:31:30 2009"},
        {0xFFFFFFFF, "Sun Feb  7 06:28:15 2106"},
    };
    for (const auto& [seconds, expected] : times) {
        Info::BuildTimeText(seconds, text);
        EXPECT_STREQ(text, expected);
    }
}

struct BusAnswerCase {
    const char* name;
    // An empty optional leaves the simulated interface's own answer in place, for this and the
    // next two fields.
    std::optional<unsigned> driverCode;
    std::optional<unsigned> speedCode;
    std::optional<unsigned> hostLinkSpeed;
    DriverType driverType;
    const char* driverName;
    BusSpeed maxBusSpeed;
    // Link speeds 0 and 1 pass through unchanged; 2, or no override, is reported as -1.
    int32_t hostLink;
};

class BusAnswers : public CameraInformation, public ::testing::WithParamInterface<BusAnswerCase> {};

// The bus poses as USB, and the interface type stays Usb2 even in the case whose speed code gives
// S5000.
TEST_P(BusAnswers, ReachTheRecordThroughTheTables)
{
    const BusAnswerCase& c = GetParam();
    sim::SimInterfaceOptions options;
    options.bus = kHalBusUsb;
    sim::SimAnswerOverrides overrides;
    overrides.driverCode = c.driverCode;
    overrides.speedCode = c.speedCode;
    overrides.hostLinkSpeed = c.hostLinkSpeed;
    Connect(DistinctIdentity(), SaltraveRegisters(), options, overrides);
    CameraInfo record;
    ASSERT_EQ(info.GetCameraInfo(&record), ErrorType::Ok);
    EXPECT_EQ(record.interfaceType, InterfaceType::Usb2);
    EXPECT_EQ(record.driverType, c.driverType);
    EXPECT_STREQ(record.driverName, c.driverName);
    EXPECT_EQ(record.maxBusSpeed, c.maxBusSpeed);
    EXPECT_EQ(record.hostLinkSpeed, c.hostLink);
}

// The last case puts all three answers out of range: driver 40 gives unknown, speed 9 gives S100
// and link speed 2 gives -1, while the query still succeeds.
INSTANTIATE_TEST_SUITE_P(
    Info, BusAnswers,
    ::testing::Values(
        BusAnswerCase{"UsbAsThisPlatform", std::nullopt, std::nullopt, std::nullopt,
                      DRIVER_USB_NONE, "None", BUSSPEED_S480, -1},
        BusAnswerCase{"UnknownDriverCode", 5, 3, 0, DRIVER_UNKNOWN, "Unknown", BUSSPEED_S800, 0},
        BusAnswerCase{"UsbSuperSpeed", 7, 7, 1, DRIVER_USB_CAMERA,
                      "USB Camera Driver (MRXUsbCam.sys)", BUSSPEED_S5000, 1},
        BusAnswerCase{"OutOfRangeCodes", 40, 9, 2, DRIVER_UNKNOWN, "Unknown", BUSSPEED_S100, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// The configuration-ROM walk.
class RomWalk : public CameraInformation {
protected:
    // The layout's ROM is written after connecting, so it replaces the one built from the
    // identity. Clearing the trace last makes its first entry the first access of ReadConfigROM.
    void Load(const sim::RomLayout& layout)
    {
        Connect(sim::CameraIdentity(), {});
        sim::WriteRom(*camera, sim::BuildRom(layout));
        camera->ClearTrace();
    }
};

TEST_F(RomWalk, FillsEveryEntryAndTheKeyword)
{
    // Both placements of the unit directory entry must give identical results, though only one is
    // found at the expected address without a search.
    for (bool at424 : {true, false}) {
        SCOPED_TRACE(at424 ? "unit directory entry at 0x424" : "found by searching");
        sim::RomLayout layout;
        layout.unitEntryAt424 = at424;
        Load(layout);
        ConfigROM rom;
        ASSERT_EQ(info.ReadConfigROM(&rom), ErrorType::Ok);
        EXPECT_EQ(rom.nodeVendorId, layout.nodeVendorId);
        EXPECT_EQ(rom.chipIdHigh, layout.chipIdHigh);
        EXPECT_EQ(rom.chipIdLow, layout.chipIdLow);
        EXPECT_EQ(rom.unitSpecId, layout.unitSpecId);
        EXPECT_EQ(rom.unitSwVersion, layout.unitSwVersion);
        EXPECT_EQ(rom.unitSubSwVersion, layout.unitSubSwVersion);
        EXPECT_EQ(rom.vendorUniqueInfo0, layout.vendorUnique[0]);
        EXPECT_EQ(rom.vendorUniqueInfo1, layout.vendorUnique[1]);
        EXPECT_EQ(rom.vendorUniqueInfo2, layout.vendorUnique[2]);
        EXPECT_EQ(rom.vendorUniqueInfo3, layout.vendorUnique[3]);
        EXPECT_STREQ(rom.keyword, "QuilvexSim");
    }
}

TEST_F(RomWalk, FailedBlockReadsFallBackToQuadletSearches)
{
    Load({});
    // The fourth access is the unit directory's block read.
    camera->FailAccess(4, sim::Answer::Failed);
    ConfigROM rom;
    ASSERT_EQ(info.ReadConfigROM(&rom), ErrorType::Ok);
    EXPECT_EQ(rom.unitSwVersion, 0x102u);
    EXPECT_EQ(rom.vendorUniqueInfo3, 0x00D4D4u);
    const std::vector<sim::Access> trace = camera->Trace();
    ASSERT_GT(trace.size(), 5u);
    // Index 3 is the fourth access, the one made to fail; the next one being a quadlet read shows
    // the fallback began at once.
    EXPECT_EQ(trace[3].kind, sim::AccessKind::ReadBlock);
    EXPECT_EQ(trace[4].kind, sim::AccessKind::ReadQuadlet);
}

TEST_F(RomWalk, KeywordLeafLengthBoundsTheText)
{
    sim::RomLayout layout;
    layout.keyword = "ABCDEFGHIJKL";
    // The leaf length counts quadlets of four characters, so 2 gives 8: the text stops after
    // "ABCDEFGH" although 12 characters were supplied.
    layout.keywordLength = 2;
    Load(layout);
    ConfigROM rom;
    ASSERT_EQ(info.ReadConfigROM(&rom), ErrorType::Ok);
    EXPECT_STREQ(rom.keyword, "ABCDEFGH");

    layout.withoutKeyword = true;
    Load(layout);
    // A ROM without a keyword is accepted, and the old text must be cleared instead of passing for
    // this camera's keyword.
    std::snprintf(rom.keyword, sizeof rom.keyword, "old");
    ASSERT_EQ(info.ReadConfigROM(&rom), ErrorType::Ok);
    EXPECT_STREQ(rom.keyword, "");
}

struct RefusedLayout {
    const char* name;
    std::function<void(sim::RomLayout&)> arrange;
    const char* message;
};

TEST_F(RomWalk, RefusedLayouts)
{
    // Each case removes one entry the walk cannot do without. Keys 0x12 and 0x13 are plain values,
    // while 0xD4 has its two top bits set, which marks an entry pointing to a directory.
    const RefusedLayout cases[] = {
        {"NoUnitDirectory", [](auto& l) { l.withoutUnitDirectory = true; },
         "Could not find unit_directory offset."},
        {"NoUnitSpecId", [](auto& l) { l.unitKeysLeftOut = {0x12}; },
         "Could not find unit_spec_ID section."},
        {"NoUnitSwVersion", [](auto& l) { l.unitKeysLeftOut = {0x13}; },
         "Could not find unit_sw_version section."},
        {"NoDependentDirectory", [](auto& l) { l.unitKeysLeftOut = {0xD4}; },
         "Could not find unit_dependent_directory offset."},
    };
    for (const RefusedLayout& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh layout for each case keeps an earlier removal from causing the next failure.
        sim::RomLayout layout;
        c.arrange(layout);
        Load(layout);
        ConfigROM rom;
        // The chip id stands ahead of the unit directory in the ROM, so a walk that stored values
        // as it went would already have overwritten this one.
        rom.chipIdLow = 77;
        const Error error = info.ReadConfigROM(&rom);
        EXPECT_EQ(error.GetType(), ErrorType::IidcFailure);
        EXPECT_STREQ(error.GetDescription(), c.message);
        EXPECT_EQ(error.GetCause().GetType(), ErrorType::Failed);
        EXPECT_EQ(rom.chipIdLow, 77u);  // nothing written
    }
}

}  // namespace
}  // namespace Quilvex2
