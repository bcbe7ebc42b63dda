// Camera information of a GigE camera: the GigE adapter against the
// simulated camera over loopback, in a private network namespace. The
// camera's ROM, identity registers and bootstrap registers hold distinct
// values, the user-defined name and both URLs filling their fields exactly.
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <pthread.h>

#include <gtest/gtest.h>

#include "core/features/info.h"
#include "core/features/tests/info_expectations.h"
#include "core/hal/adapters/gige_interface.h"
#include "core/hal/gige/tests/gige_fixture.h"
#include "tests/sim/sim_identity_registers.h"

namespace gige_test {
namespace {

using namespace Quilvex2;

// Checks what Info reads from a simulated GigE camera against values planted in advance. Start
// builds the camera from an identity, serves it over loopback, plants bootstrap and identity
// registers, then connects through the GigE layer and its adapter, which is handed to Info. It has
// to run before a test queries anything, as the fixture has no SetUp. The tests then vary two
// flags of the layer's record, controlReady and updaterMode, which decide whether the network
// fields come from bootstrap registers, the camera's own registers or a discovery callback.
constexpr uint32_t kSerial = 0x00123456;
// High and low parts join into the octets 02 D5 E1 12 34 56, printed in decimal as
// 2.213.225.18.52.86. The last three octets equal the low 24 bits of kSerial, which the
// updater-mode tests rely on when they expect a discovered record to match by serial.
constexpr uint16_t kMacHigh = 0x02D5;
constexpr uint32_t kMacLow = 0xE1123456;

sim::CameraIdentity GigECameraIdentity(const std::string& model)
{
    sim::CameraIdentity identity;
    identity.serialNumber = kSerial;
    identity.vendorName = "Quilvex Sim Optics";
    identity.modelName = model;
    identity.unitSoftwareVersion = 0x101;
    identity.unitSubSoftwareVersion = 0x33;
    identity.commandBase = 0xFFFF00000000ull | iidc::kGigECommandBase;
    return identity;
}

class InfoOverGigE : public ::testing::Test {
protected:
    // The two flags are written straight into the layer's record before the adapter wraps it, so
    // they are in force at the first query. The values planted here are the ones the tests expect
    // back, so a change here needs the same change there.
    void Start(const std::string& model, bool controlReady = true, bool updaterMode = false)
    {
        if (!InPrivateNetwork()) {
            GTEST_SKIP() << "needs a private network namespace";
        }
        identity = GigECameraIdentity(model);
        camera = std::make_unique<sim::SimCamera>(identity);
        sim::GigEIdentity network;
        network.ip = 0x7F000001;
        network.mask = 0xFF000000;
        network.gateway = 0x7F0000FE;
        network.macHigh = kMacHigh;
        network.macLow = kMacLow;
        sim::GigEServeOptions options;
        // Port 0 leaves the choice to the system, which is why the endpoint below asks the server
        // for its port.
        options.port = 0;
        server = std::make_unique<sim::SimGigECamera>(*camera, network, options);
        sim::DefineGigEBootstrapIdentity(*camera);
        // Poked after the bootstrap registers are defined, so this value stands; it returns as
        // controlChannelPrivilege.
        camera->Poke(sim::bootstrap::kCcp, 2);
        sim::IdentityRegisters registers;
        registers.boardVersion = (70u << 20) | 0x00FF0;
        registers.sensorType = 0x0230FFF8;  // colour by bit 0
        registers.sensorName = "Sim GigE sensor (1/2\" 1280x1024 CMOS)";
        registers.sensorNameMostSignificantFirst = true;
        registers.strandelIp = 0xC0A80105;
        registers.strandelMask = 0xFFFFFF00;
        registers.strandelGateway = 0xC0A801FE;
        sim::DefineIdentityRegisters(*camera, registers);

        Record record(GigECreateCamera(Ipv4Endpoint(0x7F000001, 0),
                                       Ipv4Endpoint(0x7F000001, server->Port())));
        ASSERT_NE(record, nullptr);
        record->controlReady = controlReady;
        record->updaterMode = updaterMode;
        ASSERT_EQ(HAL_GigESetAsyncTimeoutRetries(record.get(), 50000, 3), kHalSuccess);
        // release() ends the local handle's ownership, so the record outlives Start and goes on
        // being used through the adapter.
        hw = std::make_shared<GigEInterface>(record.release());
        info.SetIO(hw, iidc::kGigECommandBase, iidc::kRegisterSpaceBase);
    }

    // Info lets go of the adapter before it is closed. The adapter is null when Start left early,
    // for example without a private network namespace.
    void TearDown() override
    {
        info.ReleaseIO();
        if (hw) {
            hw->Close();
        }
    }

    // The ROM's vendor-name leaf header: what the GigE layer reports as vendor id.
    uint32_t VendorLeafHeader() const
    {
        const std::vector<uint32_t> rom = sim::BuildConfigRom(identity);
        // Quadlet 16 is a directory entry whose low 24 bits give a distance in quadlets from the
        // entry itself. A distance of 5 would put the leaf header at quadlet 21.
        return rom[16 + (rom[16] & 0xFFFFFF)];
    }

    sim::CameraIdentity identity;
    // Members are destroyed in reverse order, so the server goes before the camera it was built
    // on.
    std::unique_ptr<sim::SimCamera> camera;
    std::unique_ptr<sim::SimGigECamera> server;
    std::shared_ptr<GigEInterface> hw;
    Info info;
};

std::string Octets(const uint8_t* octets, size_t count)
{
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += (i ? "." : "") + std::to_string(octets[i]);
    }
    return text;
}

// Runs `work` on a thread whose stack is far smaller than 100 camera
// records (about 600 KB): a record array on the stack would overrun it.
void RunOnSmallStack(const std::function<void()>& work)
{
    constexpr size_t kStackBytes = 256 * 1024;
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, kStackBytes), 0);
    pthread_t thread;
    auto body = [](void* argument) -> void* {
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
    };
    // The cast only fits pthread's void* argument; the thread body turns it back into a const
    // function and does not modify it.
    ASSERT_EQ(pthread_create(&thread, &attributes, body, const_cast<std::function<void()>*>(&work)),
              0);
    // Joining before returning keeps `work` and the locals it captures by reference alive while
    // the thread runs, and makes its result visible to the caller.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

TEST_F(InfoOverGigE, FillsEveryFieldFromRomRegistersAndBootstrap)
{
    Start("Nerith GigE 5M");
    CameraInfo record;
    // The GigE query is expected to leave the keyword alone, so this text must survive.
    std::snprintf(record.configROM.keyword, sizeof record.configROM.keyword, "caller's");
    ASSERT_EQ(info.GetCameraInfo(&record), ErrorType::Ok);

    EXPECT_EQ(record.serialNumber, kSerial);
    EXPECT_EQ(record.interfaceType, InterfaceType::GigE);
    EXPECT_EQ(record.driverType, DRIVER_GIGE_NONE);
    EXPECT_STREQ(record.driverName, "None");
    EXPECT_TRUE(record.isColorCamera);
    EXPECT_STREQ(record.modelName, "Nerith GigE 5M");
    EXPECT_STREQ(record.vendorName, "Quilvex Sim Optics");
    EXPECT_STREQ(record.sensorInfo, "Sim GigE sensor (1/2\" 1280x1024 CMOS)");
    EXPECT_EQ(record.maxBusSpeed, BUSSPEED_S1600);
    info_test::ExpectIdentityRegisterDefaults(record);
    // Unit software version 0x101 alone gives 120; the sub-version 0x33 plays no part.
    EXPECT_EQ(record.iidcVersion, 120u);
    EXPECT_EQ(record.configROM.nodeVendorId, VendorLeafHeader());
    EXPECT_EQ(record.configROM.chipIdLow, kSerial);
    EXPECT_EQ(record.configROM.unitSwVersion, 0x101u);
    EXPECT_EQ(record.configROM.unitSubSwVersion, 0x33u);
    EXPECT_STREQ(record.configROM.keyword, "caller's");

    EXPECT_EQ(record.gigEVersionMajor, 2u);
    EXPECT_EQ(record.gigEVersionMinor, 1u);
    EXPECT_STREQ(record.userDefinedName, "Line-3 Station-B");
    // 512 octets in the camera, no terminator: 511 kept and terminated.
    EXPECT_EQ(std::string(record.firstURL), sim::DefaultUrl(true).substr(0, 511));
    EXPECT_EQ(std::string(record.secondURL), sim::DefaultUrl(false).substr(0, 511));
    EXPECT_EQ(Octets(record.macAddress.octets, 6), "2.213.225.18.52.86");
    EXPECT_EQ(Octets(record.ipAddress.octets, 4), "127.0.0.1");
    EXPECT_EQ(Octets(record.subnetMask.octets, 4), "255.0.0.0");
    EXPECT_EQ(Octets(record.defaultGateway.octets, 4), "127.0.0.254");
    EXPECT_EQ(record.controlChannelPrivilege, 2u);
    EXPECT_EQ(record.primaryApplicationPort, 0xC351u);
    EXPECT_EQ(record.primaryApplicationIPAddress, 0x0A0B0C0Du);
}

TEST_F(InfoOverGigE, WithoutControlChannelTheNetworkComesFromTheCamerasOwnRegisters)
{
    Start("Strandel S2", /*controlReady=*/false);
    CameraInfo record;
    // The bootstrap registers would give 2 here, so a surviving 77 shows they were not consulted.
    record.gigEVersionMajor = 77;
    ASSERT_EQ(info.GetCameraInfo(&record), ErrorType::Ok);
    EXPECT_EQ(record.interfaceType, InterfaceType::Ieee1394);
    EXPECT_EQ(Octets(record.ipAddress.octets, 4), "192.168.1.5");
    EXPECT_EQ(Octets(record.subnetMask.octets, 4), "255.255.255.0");
    EXPECT_EQ(Octets(record.defaultGateway.octets, 4), "192.168.1.254");
    EXPECT_EQ(record.gigEVersionMajor, 77u);  // no bootstrap register read
}

// Most network fields come from the discovered record, but the privilege is 2 although that record
// says 0, and the application port and address are reported as zero.
void CheckUpdaterRecord(const CameraInfo& record)
{
    EXPECT_STREQ(record.sensorInfo, "caller's");  // no sensor step in updater mode
    EXPECT_EQ(record.gigEVersionMajor, 1u);
    EXPECT_EQ(record.gigEVersionMinor, 2u);
    EXPECT_EQ(Octets(record.macAddress.octets, 6), "2.213.225.18.52.86");
    EXPECT_EQ(Octets(record.ipAddress.octets, 4), "10.1.2.3");
    EXPECT_EQ(Octets(record.subnetMask.octets, 4), "255.255.0.0");
    EXPECT_EQ(Octets(record.defaultGateway.octets, 4), "10.1.0.1");
    EXPECT_STREQ(record.userDefinedName, "Updater");
    EXPECT_EQ(std::string(record.firstURL), std::string(511, 'u'));
    EXPECT_EQ(std::string(record.secondURL), std::string(511, 'v'));
    EXPECT_EQ(record.controlChannelPrivilege, 2u);
    EXPECT_EQ(record.primaryApplicationPort, 0u);
    EXPECT_EQ(record.primaryApplicationIPAddress, 0u);
}

TEST_F(InfoOverGigE, UpdaterModeTakesTheDiscoveredRecordOfItsSerial)
{
    Start("Nerith GigE 5M", true, /*updaterMode=*/true);
    info.SetGigEDiscovery([](CameraInfo* cameras, uint32_t* count) {
        // A decoy whose address differs only in the last octet, 0x57 instead of 0x56. Taking the
        // first record instead of the matching one would report major version 9.
        cameras[0].macAddress = {{0x02, 0xD5, 0xE1, 0x12, 0x34, 0x57}};
        cameras[0].gigEVersionMajor = 9;
        CameraInfo& match = cameras[1];
        match.macAddress = {{0x02, 0xD5, 0xE1, 0x12, 0x34, 0x56}};
        match.gigEVersionMajor = 1;
        match.gigEVersionMinor = 2;
        match.ipAddress = {{10, 1, 2, 3}};
        match.subnetMask = {{255, 255, 0, 0}};
        match.defaultGateway = {{10, 1, 0, 1}};
        std::snprintf(match.userDefinedName, sizeof match.userDefinedName, "Updater");
        // Texts as full as their fields, without a terminator.
        std::memset(match.firstURL, 'u', sizeof match.firstURL);
        std::memset(match.secondURL, 'v', sizeof match.secondURL);
        match.controlChannelPrivilege = 0;
        *count = 2;
        return Error();
    });
    auto record = std::make_unique<CameraInfo>();
    std::snprintf(record->sensorInfo, sizeof record->sensorInfo, "caller's");
    // Expected to become 0, which shows the field is written and not just left alone.
    record->primaryApplicationPort = 99;
    // Starts as a value that fails the assertion below, so a thread that never ran cannot pass for
    // success.
    ErrorType result = ErrorType::Undefined;
    RunOnSmallStack([&] { result = info.GetCameraInfo(record.get()).GetType(); });
    ASSERT_EQ(result, ErrorType::Ok);
    CheckUpdaterRecord(*record);
}

TEST_F(InfoOverGigE, UpdaterModeWithoutAMatchKeepsTheCallersNetworkFields)
{
    Start("Nerith GigE 5M", true, /*updaterMode=*/true);
    // The pass without discovery has to come first, because nothing in the loop removes a callback
    // once it is set.
    for (bool withDiscovery : {false, true}) {
        SCOPED_TRACE(withDiscovery ? "discovery without a match" : "no discovery");
        if (withDiscovery) {
            info.SetGigEDiscovery([](CameraInfo* cameras, uint32_t* count) {
                cameras[0].macAddress = {{0x02, 0xD5, 0xE1, 0x65, 0x43, 0x21}};
                *count = 1;
                return Error();
            });
        }
        CameraInfo record;
        record.ipAddress = {{1, 2, 3, 4}};
        // With a match the privilege would become 2; a surviving 7 shows that without one not even
        // this field is touched.
        record.controlChannelPrivilege = 7;
        ASSERT_EQ(info.GetCameraInfo(&record), ErrorType::Ok);
        EXPECT_EQ(Octets(record.ipAddress.octets, 4), "1.2.3.4");
        EXPECT_EQ(record.controlChannelPrivilege, 7u);
    }
}

}  // namespace
}  // namespace gige_test
