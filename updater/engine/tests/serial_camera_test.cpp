// Serial-link cameras on pseudo-terminals: connecting in camera-command mode
// and as a boot monitor, their information and mode switches, and the probe
// of every serial port, which passes over devices that answer garbage, half
// a reply or nothing within a bounded time.
#include "updater/engine/serial_camera.h"

#include <chrono>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "updater/engine/tests/serial_link.h"

namespace Quilvex2::Firmware {
namespace {

using test_support::MisbehavingDevice;
using test_support::Misbehaviour;
using test_support::SerialLinkCamera;
using test_support::SerialPorts;
namespace word = serial_descriptor;

constexpr uint32_t kSerial = 4711;

MRXGuid Descriptor(uint32_t port, uint32_t kind)
{
    MRXGuid descriptor;
    descriptor.value[word::kPort] = port;
    descriptor.value[word::kKind] = kind;
    return descriptor;
}

TEST(SerialCamera, ConnectsInCommandModeAndDescribesItself)
{
    SerialPorts ports;
    SerialLinkCamera sim(kSerial);
    ports.Link(2, sim.line->Path());
    SerialCamera camera;
    MRXGuid descriptor = Descriptor(2, word::kKindSerialSecond);
    ASSERT_EQ(camera.Connect(&descriptor), 0);
    EXPECT_TRUE(camera.IsConnected());
    EXPECT_FALSE(camera.IsInMonitorMode());
    EXPECT_EQ(descriptor.value[word::kBaud], 9600u);
    uint32_t serial = 0;
    EXPECT_EQ(camera.GetSerialNumber(&serial), 0);
    EXPECT_EQ(serial, kSerial);

    CameraInfo info;
    EXPECT_EQ(camera.GetCameraInfo(&info), 0);
    EXPECT_STREQ(info.modelName, "Sim Serial Camera");
    EXPECT_STREQ(info.firmwareVersion, "1.0.0");
    EXPECT_STREQ(info.firmwareBuildTime, "Jan  1 2024");
    EXPECT_EQ(info.serialNumber, kSerial);

    EXPECT_EQ(camera.EnterUpdateMode(), 0);
    EXPECT_TRUE(camera.IsInMonitorMode());
    EXPECT_FALSE(sim.line->InCommandMode());
    EXPECT_EQ(camera.Disconnect(), 0);
    EXPECT_FALSE(camera.IsConnected());
}

TEST(SerialCamera, ConnectsToABootMonitorAt115200)
{
    SerialPorts ports;
    SerialLinkCamera sim(kSerial, /*commandMode=*/false);
    ports.Link(0, sim.line->Path());
    SerialCamera camera;
    MRXGuid descriptor = Descriptor(0, word::kKindSerial);
    ASSERT_EQ(camera.Connect(&descriptor), 0);
    EXPECT_TRUE(camera.IsInMonitorMode());
    EXPECT_EQ(descriptor.value[word::kBaud], 115200u);
    uint32_t serial = 0;
    camera.GetSerialNumber(&serial);
    EXPECT_EQ(serial, kSerial);

    // A monitor says nothing about itself: 28, with the placeholder texts.
    CameraInfo info;
    EXPECT_EQ(camera.GetCameraInfo(&info), 28);
    EXPECT_STREQ(info.modelName, "TPH-");
    EXPECT_STREQ(info.firmwareBuildTime, "Unknown");
    // It cannot be rebooted by command, and nothing is sent trying.
    sim.line->ClearLines();
    EXPECT_EQ(camera.Reboot(), 2);
    EXPECT_EQ(camera.EnterUpdateMode(), 0);
    EXPECT_TRUE(sim.line->Lines().empty());
    camera.Disconnect();
}

TEST(SerialCamera, RefusedIdentitiesReleaseThePort)
{
    SerialPorts ports;
    // A maker name one character longer is another maker's.
    sim::SimSerialOptions longer;
    longer.companyName = std::string(Settings::kMakerCompanyName) + "s";
    SerialLinkCamera other(kSerial, true, longer);
    ports.Link(1, other.line->Path());
    SerialCamera camera;
    MRXGuid descriptor = Descriptor(1, word::kKindSerial);
    EXPECT_EQ(camera.Connect(&descriptor), 5);
    EXPECT_FALSE(camera.IsConnected());

    // "did" answered "Err" twice: the device is asked as a monitor next.
    SerialLinkCamera erring(kSerial);
    ports.Link(1, erring.line->Path());
    for (int i = 0; i < 2; ++i) {
        erring.line->ScriptReply({sim::SerialReplyFault::Replace, 0, "Err 3\r\n"});
    }
    EXPECT_EQ(camera.Connect(&descriptor), 5);
    const std::vector<std::string> lines = erring.line->Lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "did");
    EXPECT_EQ(lines[1], "did");
    EXPECT_EQ(lines[2].rfind("R ffff f000040c 4 ", 0), 0u) << lines[2];
    EXPECT_FALSE(camera.IsConnected());

    EXPECT_EQ(camera.Connect(nullptr), 7);
}

TEST(SerialCamera, CameraTextsAreTerminatedInTheirFields)
{
    struct {
        char field[512];
        char after[8];
    } record;
    std::memset(&record, 'x', sizeof record);
    const std::string longText(600, 'M');
    CopyCameraText(record.field, longText.c_str());
    EXPECT_EQ(std::strlen(record.field), 511u);
    EXPECT_EQ(std::string(record.after, sizeof record.after), std::string(8, 'x'));
}

// Every port is probed through the path setting: devices that are no camera
// are passed over, each within its bounded read time, and the cameras
// found are counted once per kind.
TEST(SerialBusManager, ProbesPastDevicesThatAreNoCamera)
{
    SerialPorts ports;
    MisbehavingDevice silent(Misbehaviour::Silent);
    MisbehavingDevice garbage(Misbehaviour::Garbage);
    MisbehavingDevice half(Misbehaviour::Half);
    MisbehavingDevice babble(Misbehaviour::Babble);
    ports.Link(0, silent.Path());
    ports.Link(1, garbage.Path());
    ports.Link(2, half.Path());
    ports.Link(3, babble.Path());
    SerialLinkCamera sim(kSerial);
    ports.Link(5, sim.line->Path());
    SerialLinkCamera monitor(kSerial + 1, /*commandMode=*/false);
    ports.Link(9, monitor.line->Path());

    SerialBusManager manager;
    const auto start = std::chrono::steady_clock::now();
    uint32_t count = 0;
    ASSERT_EQ(manager.GetNumOfCameras(&count), 0);
    // Only a hang would take this long.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_EQ(count, 4u);
    EXPECT_GT(silent.LinesSeen(), 0);
    EXPECT_GT(garbage.LinesSeen(), 0);
    EXPECT_GT(half.LinesSeen(), 0);

    MRXGuid descriptor;
    ASSERT_EQ(manager.GetCameraFromSerialNumber(kSerial + 1, &descriptor), 0);
    EXPECT_EQ(descriptor.value[word::kPort], 9u);
    EXPECT_EQ(descriptor.value[word::kSerial], kSerial + 1);
    EXPECT_EQ(descriptor.value[word::kKind], word::kKindSerial);
    EXPECT_EQ(descriptor.value[word::kBaud], 115200u);
    EXPECT_EQ(manager.GetCameraFromSerialNumber(kSerial + 2, &descriptor), 12);

    // The counting form: kind 2 then kind 3 per port.
    ASSERT_EQ(manager.GetCameraFromIndex(1, &descriptor, nullptr), 0);
    EXPECT_EQ(descriptor.value[word::kPort], 5u);
    EXPECT_EQ(descriptor.value[word::kKind], word::kKindSerialSecond);
    uint32_t serial = 0;
    ASSERT_EQ(manager.GetCameraSerialNumberFromIndex(2, &serial), 0);
    EXPECT_EQ(serial, kSerial + 1);
    EXPECT_EQ(manager.GetCameraFromIndex(4, &descriptor, nullptr), 12);
    // The walking form: from a port on, the next port written back.
    uint32_t next = 6;
    ASSERT_EQ(manager.GetCameraFromIndex(0, &descriptor, &next), 0);
    EXPECT_EQ(descriptor.value[word::kPort], 9u);
    EXPECT_EQ(next, 10u);
    next = 64;
    EXPECT_EQ(manager.GetCameraFromIndex(0, &descriptor, &next), 12);
}

TEST(SerialBusManager, NeverOpensTheSkippedPort)
{
    SerialPorts ports;
    SerialLinkCamera sim(kSerial);
    ports.Link(3, sim.line->Path());
    SerialBusManager manager;
    manager.skipPort = 3;
    uint32_t count = 1;
    ASSERT_EQ(manager.GetNumOfCameras(&count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(sim.line->Lines().empty());
}

}  // namespace
}  // namespace Quilvex2::Firmware
