// The camera classes as an application meets them: this program includes
// only the public headers and links only the shipped library; simulated GigE
// cameras are its bus. Every test runs in a private network namespace.
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quilvex2/bus_manager.h"
#include "quilvex2/camera.h"
#include "quilvex2/gige_camera.h"
#include "tests/sim/gige/sim_gige_camera.h"
#include "tests/sim/sim_camera.h"

namespace {

using namespace Quilvex2;
namespace bootstrap = Quilvex2::sim::bootstrap;

// One simulated GigE camera on the loopback network. The server is built on a reference to the
// model, so the model is declared first: members are destroyed in reverse order, and the server
// goes while its model still exists.
struct Served {
    // `ip` is the address as one number, first octet on top: 0x7F000002 is 127.0.0.2. Cameras
    // served at the same time need different addresses and serial numbers.
    Served(uint32_t serialNumber, uint32_t ip)
    {
        sim::CameraIdentity rom;
        rom.serialNumber = serialNumber;
        model = std::make_unique<sim::SimCamera>(rom);
        sim::GigEIdentity identity;
        identity.ip = ip;
        // Keeps the top octet of macLow and puts the serial number in the lower 24 bits, so each
        // camera gets a hardware address of its own. Serial 4001 is 0xFA1 and gives the last three
        // octets 00 0F A1. A serial of 2^24 or more would spill into the kept octet.
        identity.macLow = (identity.macLow & 0xFF000000) | serialNumber;
        // The serial number is given twice, as a number in the model's ROM and as text in the GigE
        // identity; both must name the same camera.
        identity.serialNumber = std::to_string(serialNumber);
        server = std::make_unique<sim::SimGigECamera>(*model, identity);
    }

    std::unique_ptr<sim::SimCamera> model;
    std::unique_ptr<sim::SimGigECamera> server;
};

class PublicCamera : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Only the presence of the variable counts, not its value. Skipping in SetUp keeps the
        // test body from running, so no discovery broadcast leaves the machine.
        if (std::getenv("QV2_IN_NETNS") == nullptr) {
            GTEST_SKIP() << "GigE discovery broadcasts: only inside a private network namespace";
        }
    }
};

// Checks that a failure came up through one forwarding layer unchanged: the outer error and its
// cause share type and text. The text is compared between the two and not with a literal, so
// rewording a message does not break the callers of this helper.
void ExpectWrappedOnce(const Error& error, ErrorType type)
{
    EXPECT_EQ(error.GetType(), type);
    const Error cause = error.GetCause();
    EXPECT_EQ(cause.GetType(), type);
    EXPECT_STREQ(cause.GetDescription(), error.GetDescription());
}

// Connect with a null GUID must open the camera at index 0, and with a GUID exactly the camera it
// names, for both public classes.
TEST_F(PublicCamera, BothClassesConnectByFirstCameraAndByIdentity)
{
    Served first(4001, 0x7F000002);
    Served second(4002, 0x7F000003);
    BusManager manager;
    MRXGuid secondGuid;
    ASSERT_EQ(manager.GetCameraFromSerialNumber(4002, &secondGuid).GetType(), ErrorType::Ok);
    unsigned firstSerial = 0;
    // Asks the bus which camera is at index 0 rather than assuming 4001, since the order in which
    // the two are discovered is not something this test fixes.
    ASSERT_EQ(manager.GetCameraSerialNumberFromIndex(0, &firstSerial).GetType(), ErrorType::Ok);

    Camera camera;
    GigECamera gige;
    // Each object appears in two rows, so the second row also proves that it can connect again
    // after a Disconnect, and to a camera chosen in another way.
    const struct {
        CameraBase* object;
        MRXGuid* guid;
        unsigned serialNumber;
    } cases[] = {
        {&camera, nullptr, firstSerial},
        {&camera, &secondGuid, 4002},
        {&gige, nullptr, firstSerial},
        {&gige, &secondGuid, 4002},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(c.object->Connect(c.guid).GetType(), ErrorType::Ok) << c.serialNumber;
        EXPECT_TRUE(c.object->IsConnected());
        CameraInfo info;
        ASSERT_EQ(c.object->GetCameraInfo(&info).GetType(), ErrorType::Ok);
        EXPECT_EQ(info.serialNumber, c.serialNumber);
        // Holds for the plain Camera rows as well: that class also opens a GigE camera and reports
        // its true interface.
        EXPECT_EQ(info.interfaceType, InterfaceType::GigE);
        EXPECT_EQ(c.object->Disconnect().GetType(), ErrorType::Ok);
        EXPECT_FALSE(c.object->IsConnected());
    }
}

// Runs a table of calls on objects without a connection and expects the refusal to be wrapped once
// each time. Two passes make 23 common calls on two objects and 6 GigE calls on one, 104 checks in
// all.
TEST_F(PublicCamera, EveryForwardedCallWrapsTheCheckItFailed)
{
    Camera camera;
    GigECamera gige;
    Property property{};
    PropertyInfo propertyInfo{};
    TriggerModeInfo triggerInfo{};
    TriggerMode trigger{};
    StrobeInfo strobeInfo{};
    StrobeControl strobe{};
    LUTData lut{};
    unsigned value = 0;
    unsigned block[2] = {};
    unsigned char bytes[4] = {};
    bool flag = false;
    Image image;
    // The calls share the scratch variables above by reference. They are given real objects where
    // a result or setting is needed, so that the missing connection, and not a null argument, is
    // what gets refused.
    const std::vector<std::pair<const char*, std::function<Error(CameraBase&)>>> calls = {
        {"RetrieveBuffer", [&](CameraBase& c) { return c.RetrieveBuffer(&image); }},
        {"WaitForBufferEvent", [&](CameraBase& c) { return c.WaitForBufferEvent(&image, 0); }},
        {"SetCallback", [&](CameraBase& c) { return c.SetCallback(nullptr); }},
        {"StopCapture", [&](CameraBase& c) { return c.StopCapture(); }},
        {"StartCapture", [&](CameraBase& c) { return c.StartCapture(); }},
        {"GetPropertyInfo", [&](CameraBase& c) { return c.GetPropertyInfo(&propertyInfo); }},
        {"SetProperty", [&](CameraBase& c) { return c.SetProperty(&property); }},
        {"GetTriggerModeInfo", [&](CameraBase& c) { return c.GetTriggerModeInfo(&triggerInfo); }},
        {"SetTriggerMode", [&](CameraBase& c) { return c.SetTriggerMode(&trigger); }},
        {"FireSoftwareTrigger", [&](CameraBase& c) { return c.FireSoftwareTrigger(); }},
        {"GetTriggerDelay", [&](CameraBase& c) { return c.GetTriggerDelay(&property); }},
        {"SetTriggerDelay", [&](CameraBase& c) { return c.SetTriggerDelay(&property); }},
        {"GetStrobeInfo", [&](CameraBase& c) { return c.GetStrobeInfo(&strobeInfo); }},
        {"SetStrobe", [&](CameraBase& c) { return c.SetStrobe(&strobe); }},
        {"GetLUTInfo", [&](CameraBase& c) { return c.GetLUTInfo(&lut); }},
        {"GetLUTBankInfo", [&](CameraBase& c) { return c.GetLUTBankInfo(0, &flag, &flag); }},
        {"SetActiveLUTBank", [&](CameraBase& c) { return c.SetActiveLUTBank(0); }},
        {"GetMemoryChannel", [&](CameraBase& c) { return c.GetMemoryChannel(&value); }},
        {"SaveToMemoryChannel", [&](CameraBase& c) { return c.SaveToMemoryChannel(1); }},
        {"WriteRegister", [&](CameraBase& c) { return c.WriteRegister(0x600, 0); }},
        {"ReadRegister", [&](CameraBase& c) { return c.ReadRegister(0x600, &value); }},
        {"ReadRegisterBlock",
         [&](CameraBase& c) { return c.ReadRegisterBlock(0xFFFF, 0xF0F00600, block, 2); }},
        {"GetConfiguration",
         [&](CameraBase& c) {
             QV2Config config;
             return c.GetConfiguration(&config);
         }},
    };
    // Kept apart from the first table because these operations do not exist in CameraBase and need
    // a GigECamera.
    const std::vector<std::pair<const char*, std::function<Error(GigECamera&)>>> gigeCalls = {
        {"WriteGVCPRegister", [&](GigECamera& c) { return c.WriteGVCPRegister(0x0938, 1, false); }},
        {"ReadGVCPRegister", [&](GigECamera& c) { return c.ReadGVCPRegister(0x0938, &value); }},
        {"ReadGVCPRegisterBlock",
         [&](GigECamera& c) { return c.ReadGVCPRegisterBlock(0x0D00, block, 2); }},
        {"WriteGVCPMemory", [&](GigECamera& c) { return c.WriteGVCPMemory(0x0D18, bytes, 1); }},
        {"ReadGVCPMemory", [&](GigECamera& c) { return c.ReadGVCPMemory(0x0D18, bytes, 1); }},
        {"DiscoverGigEPacketSize", [&](GigECamera& c) { return c.DiscoverGigEPacketSize(&value); }},
    };
    // Never connected, then connected and disconnected: generation first,
    // then the connection.
    Served served(4101, 0x7F000002);
    // The order of the two passes matters: once an object has been connected, it no longer reports
    // InvalidGeneration, so the untouched state has to be tested first.
    for (ErrorType expected : {ErrorType::InvalidGeneration, ErrorType::NotConnected}) {
        if (expected == ErrorType::NotConnected) {
            ASSERT_EQ(camera.Connect().GetType(), ErrorType::Ok);
            ASSERT_EQ(camera.Disconnect().GetType(), ErrorType::Ok);
            ASSERT_EQ(gige.Connect().GetType(), ErrorType::Ok);
            ASSERT_EQ(gige.Disconnect().GetType(), ErrorType::Ok);
        }
        // The casts give both list elements one type; a braced list of Camera* and GigECamera*
        // would not compile here.
        for (CameraBase* object :
             {static_cast<CameraBase*>(&camera), static_cast<CameraBase*>(&gige)}) {
            for (const auto& call : calls) {
                // Names the call in a failure message, which otherwise would show only the line
                // inside ExpectWrappedOnce.
                SCOPED_TRACE(call.first);
                ExpectWrappedOnce(call.second(*object), expected);
            }
        }
        for (const auto& call : gigeCalls) {
            SCOPED_TRACE(call.first);
            ExpectWrappedOnce(call.second(gige), expected);
        }
    }
}

TEST_F(PublicCamera, FeatureFailuresArriveWrappedOnce)
{
    Served served(4201, 0x7F000002);
    Camera camera;
    ASSERT_EQ(camera.Connect().GetType(), ErrorType::Ok);
    unsigned value = 0;
    // No register at this offset: the register object's failure, wrapped once.
    const Error read = camera.ReadRegister(0x1FFC, &value);
    // Needed because the next check takes its expected type from the error itself and so would
    // accept Ok as a type. The exact failure type is left open.
    EXPECT_NE(read.GetType(), ErrorType::Ok);
    ExpectWrappedOnce(read, read.GetType());
    // On a connected camera that is not streaming, the refusal concerns the stream and no longer
    // the connection.
    EXPECT_EQ(camera.StopCapture().GetType(), ErrorType::IsochNotStarted);
}

// Writes by one access path and reads by another where byte order matters, because a swap made in
// both directions of the same path would cancel out unseen.
TEST_F(PublicCamera, GvcpRegistersBlocksAndMemoryRoundTrip)
{
    Served served(4301, 0x7F000002);
    GigECamera camera;
    ASSERT_EQ(camera.Connect().GetType(), ErrorType::Ok);

    ASSERT_EQ(camera.WriteGVCPRegister(bootstrap::kHeartbeatTimeout, 4321, true).GetType(),
              ErrorType::Ok);
    unsigned value = 0;
    ASSERT_EQ(camera.ReadGVCPRegister(bootstrap::kHeartbeatTimeout, &value).GetType(),
              ErrorType::Ok);
    EXPECT_EQ(value, 4321u);

    const unsigned written[2] = {0x1234, 1400};  // SCP0 host port, SCPS0 packet size
    // The count is in registers: two consecutive ones starting at kScp0, four bytes each.
    ASSERT_EQ(camera.WriteGVCPRegisterBlock(bootstrap::kScp0, written, 2).GetType(), ErrorType::Ok);
    unsigned read[2] = {};
    ASSERT_EQ(camera.ReadGVCPRegisterBlock(bootstrap::kScp0, read, 2).GetType(), ErrorType::Ok);
    EXPECT_EQ(read[0], 0x1234u);
    // The packet size is the lower 16 bits of its register; the upper half holds flags, which are
    // not compared.
    EXPECT_EQ(read[1] & 0xFFFF, 1400u);

    // Memory carries bytes in wire order, the register's top octet first;
    // lengths count quadlets.
    const unsigned char group[4] = {239, 1, 2, 3};
    // Memory write, register read: the bytes 239, 1, 2, 3 must arrive as 0xEF010203, with 239
    // (0xEF) on top. The count of 1 is one quadlet, all four bytes.
    ASSERT_EQ(camera.WriteGVCPMemory(bootstrap::kScda0, group, 1).GetType(), ErrorType::Ok);
    ASSERT_EQ(camera.ReadGVCPRegister(bootstrap::kScda0, &value).GetType(), ErrorType::Ok);
    EXPECT_EQ(value, 0xEF010203u);
    // The opposite direction: 0xC0A80105 written as a register must be read from memory as 192,
    // 168, 1, 5.
    ASSERT_EQ(camera.WriteGVCPRegister(bootstrap::kScda0, 0xC0A80105, false).GetType(),
              ErrorType::Ok);
    unsigned char bytes[4] = {};
    ASSERT_EQ(camera.ReadGVCPMemory(bootstrap::kScda0, bytes, 1).GetType(), ErrorType::Ok);
    EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + 4),
              (std::vector<unsigned char>{192, 168, 1, 5}));

    // An address the camera does not serve: the failure keeps its type and text.
    const Error missing = camera.ReadGVCPRegister(0x0FF0, &value);
    EXPECT_NE(missing.GetType(), ErrorType::Ok);
    ExpectWrappedOnce(missing, missing.GetType());
}

TEST_F(PublicCamera, PacketSizeDiscoveryAndCycleTime)
{
    Served served(4401, 0x7F000002);
    GigECamera camera;
    ASSERT_EQ(camera.Connect().GetType(), ErrorType::Ok);
    const Error null = camera.DiscoverGigEPacketSize(nullptr);
    EXPECT_EQ(null.GetType(), ErrorType::InvalidParameter);
    EXPECT_STREQ(null.GetDescription(), "Packet size parameter is NULL");
    unsigned size = 0;
    ASSERT_EQ(camera.DiscoverGigEPacketSize(&size).GetType(), ErrorType::Ok);
    // Which of the four candidate sizes is found depends on what the network path lets through, so
    // any of them is accepted.
    EXPECT_EQ(std::set<unsigned>({9000, 7000, 1440, 576}).count(size), 1u) << size;

    TimeStamp stamp{};
    // A recognisable value, to show below that the refused call leaves the caller's record alone.
    stamp.cycleCount = 77;
    const Error cycle = camera.GetCycleTime(&stamp);
    EXPECT_EQ(cycle.GetType(), ErrorType::InvalidParameter);
    EXPECT_STREQ(cycle.GetDescription(), "This function is only valid for IEEE1394 cameras.");
    EXPECT_EQ(stamp.cycleCount, 77u);
    // With a count of 0 and null lists there is no camera whose interface could be refused, so
    // NotSupported has to be answered before the cameras are looked at.
    const Error sync = GigECamera::StartSyncCapture(0, nullptr, nullptr, nullptr);
    EXPECT_EQ(sync.GetType(), ErrorType::NotSupported);
}

// Goes through three stages on one connection: set three fields, apply a default record that must
// not disturb them, then apply a record with a bad field.
TEST_F(PublicCamera, ConfigurationAppliesOnlyWhatIsNotLeftUnchanged)
{
    Served served(4501, 0x7F000002);
    Camera camera;
    ASSERT_EQ(camera.Connect().GetType(), ErrorType::Ok);
    QV2Config set;
    set.bufferCount = 7;
    set.grabTimeout = 250;
    set.grabMode = GRABMODE_KEEP_ALL;
    ASSERT_EQ(camera.SetConfiguration(&set).GetType(), ErrorType::Ok);

    // A fresh record changes none of the fields with a marker.
    const QV2Config fresh;
    ASSERT_EQ(camera.SetConfiguration(&fresh).GetType(), ErrorType::Ok);
    QV2Config got;
    got.asynchronousBusSpeed = 5;  // not read back: the caller's value stays
    ASSERT_EQ(camera.GetConfiguration(&got).GetType(), ErrorType::Ok);
    EXPECT_EQ(got.bufferCount, 7u);
    EXPECT_EQ(got.grabTimeout, 250);
    EXPECT_EQ(got.grabMode, static_cast<uint32_t>(GRABMODE_KEEP_ALL));
    // Not set by this test, so this is the value the camera object has had since connecting.
    EXPECT_EQ(got.minImageNotificationCount, 1u);
    EXPECT_EQ(got.isochronousBusSpeed, static_cast<uint32_t>(BUSSPEED_SPEED_UNKNOWN));
    EXPECT_EQ(got.asynchronousBusSpeed, 5u);

    // The first refused field ends the call; those before it stay applied.
    QV2Config bad;
    // The buffer count is applied before the grab mode, so it takes effect although the call as a
    // whole fails. The change from 7 to 9 makes that visible.
    bad.bufferCount = 9;
    bad.grabMode = 3;
    const Error refused = camera.SetConfiguration(&bad);
    // Unlike the plain forwarded calls, SetConfiguration reports its own type and a text naming
    // the field; the reason for the refusal, InvalidParameter, is found in the cause.
    EXPECT_EQ(refused.GetType(), ErrorType::Failed);
    EXPECT_STREQ(refused.GetDescription(), "Failed setting the grab mode.");
    EXPECT_EQ(refused.GetCause().GetType(), ErrorType::InvalidParameter);
    ASSERT_EQ(camera.GetConfiguration(&got).GetType(), ErrorType::Ok);
    // A caller cannot take a failed SetConfiguration to mean that nothing changed; reading the
    // configuration back shows what was applied.
    EXPECT_EQ(got.bufferCount, 9u);
    EXPECT_EQ(camera.SetConfiguration(nullptr).GetType(), ErrorType::Failed);
}

}  // namespace
