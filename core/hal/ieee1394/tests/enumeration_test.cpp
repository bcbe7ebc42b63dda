// Ports, enumeration and the record operations on simulated buses.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include <endian.h>
#include <linux/firewire-cdev.h>
#include <unistd.h>

#include "core/config/settings.h"
#include "core/hal/ieee1394/cdev_seam.h"
#include "core/hal/ieee1394/tests/fake_bus_fixture.h"
#include "core/hal/platform/platform.h"

namespace Quilvex2::sim {
namespace {

using Enumeration = FakeBusTest;

// Tells whether any traced transaction went to this node. The port is compared too, because
// physical ids repeat from bus to bus: node 0 exists on each.
bool TouchedNode(const std::vector<FwTransaction>& trace, int port, int node)
{
    return std::any_of(trace.begin(), trace.end(), [&](const FwTransaction& t) {
        return t.port == port && t.nodeId == (0xFFC0 | node);
    });
}

TEST_F(Enumeration, HostAdapterAloneGivesNoCamera)
{
    fake_.AddPort();
    EXPECT_TRUE(Cameras().empty());
    // Ports count host adapters, not cameras, so an empty bus still counts as one.
    uint64_t ports = 0;
    EXPECT_EQ(HAL_1394GetNumPorts(&ports), kHalSuccess);
    EXPECT_EQ(ports, 1u);
}

TEST_F(Enumeration, OnlyReadableIidcCamerasOfTheMakerAreListed)
{
    const int port0 = fake_.AddPort();
    const int port1 = fake_.AddPort();
    const int camera = fake_.AddCamera(port0, MakeCamera(0x1001, "First"));
    CameraIdentity otherMaker;
    // An identity that differs from the default in its vendor id alone, so nothing else can be the
    // reason for leaving this camera out.
    otherMaker.vendorId = 0x00A0B1;
    fake_.AddCamera(port0, std::make_shared<SimCamera>(otherMaker));
    fake_.AddNode(port0, HostAdapterRom(0x001122, 0x77));  // a node with no unit
    FwNodeOptions noLink;
    noLink.linkActive = false;
    const int sleeping = fake_.AddCamera(port0, MakeCamera(0x1003), noLink);
    // The first quadlet answers but the rest of the ROM does not, which must drop the node rather
    // than give a half-filled record.
    FwNodeOptions firstQuadletOnly;
    firstQuadletOnly.romReadableQuadlets = 1;
    fake_.AddCamera(port0, MakeCamera(0x1004), firstQuadletOnly);
    const int second = fake_.AddCamera(port1, MakeCamera(0x2001, "Second"));

    // The records come in order of port: both cameras of the list are found although unusable
    // nodes lie between them on the bus.
    const auto cameras = Cameras();
    ASSERT_EQ(cameras.size(), 2u);
    EXPECT_EQ(cameras[0]->port, static_cast<uint32_t>(port0));
    EXPECT_EQ(cameras[0]->node, static_cast<uint32_t>(camera));
    EXPECT_EQ(cameras[0]->guidLow, 0x1001u);
    EXPECT_EQ(cameras[0]->modelName, "First");
    EXPECT_EQ(cameras[1]->port, static_cast<uint32_t>(port1));
    EXPECT_EQ(cameras[1]->node, static_cast<uint32_t>(second));
    EXPECT_EQ(cameras[1]->guidLow, 0x2001u);
    for (const IEEE1394CameraInfo_t* record : cameras) {
        EXPECT_NE(record->handle, nullptr);
        // Enumeration switches the flag on; a record made by hand starts with it off.
        EXPECT_TRUE(record->bandwidthAllocation);
        EXPECT_EQ(record->isoMode, kIso1394Unsupported);  // no firewire device file here
        EXPECT_GT(record->configRomQuadlets, 6u);
    }
    // A node without an active link layer is never read.
    EXPECT_FALSE(TouchedNode(fake_.Trace(), port0, sleeping));
}

TEST_F(Enumeration, SwitchedOffLayerFindsNothingAndWatchesNothing)
{
    fake_.AddCamera(fake_.AddPort(), MakeCamera(0x1));
    // mkdtemp writes the final name into this array, so it cannot be a string literal pointer.
    char directory[] = "/tmp/qv2-1394-switch-XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    const std::string marker = std::string(directory) + "/disable1394";
    std::FILE* file = std::fopen(marker.c_str(), "w");
    ASSERT_NE(file, nullptr);
    // The file is closed without a byte written: its presence alone is the switch.
    std::fclose(file);
    // The setting stays in force after the test, so it must be put back with null below, or later
    // enumerations in this process would find nothing.
    HAL_SetBusSwitchDirectory(directory);
    EXPECT_TRUE(Cameras().empty());
    EXPECT_TRUE(Devices().empty());
    // Starts at 9 so that the 0 must come from the call. Its address also serves as a non-null
    // start value for registration.
    uint64_t ports = 9;
    EXPECT_EQ(HAL_1394GetNumPorts(&ports), kHalSuccess);
    EXPECT_EQ(ports, 0u);
    void* registration = &ports;
    // The null callback is accepted here because a switched-off layer starts no watching.
    EXPECT_EQ(HAL_1394RegisterBusEvents(&registration, nullptr, nullptr), kHalSuccess);
    EXPECT_EQ(registration, nullptr);
    HAL_SetBusSwitchDirectory(nullptr);
    std::remove(marker.c_str());
    ::rmdir(directory);
    // The switch is tested before any bus access, so the camera saw no transaction at all.
    EXPECT_TRUE(fake_.Trace().empty());
    // The switch is looked up on each call, so the same process finds the camera again once the
    // marker is out of the way.
    EXPECT_EQ(Cameras().size(), 1u);
}

TEST_F(Enumeration, CapacityKeepsTheFirstCamerasOnly)
{
    fake_.AddCamera(fake_.AddPort(), MakeCamera(0x1));
    fake_.AddCamera(fake_.AddPort(), MakeCamera(0x2));
    // More cameras than the capacity is not an error; the list is cut short after the first.
    const auto cameras = Cameras(1);
    ASSERT_EQ(cameras.size(), 1u);
    EXPECT_EQ(cameras[0]->guidLow, 0x1u);
}

TEST_F(Enumeration, UnreadableRomIsTriedTwentyTimesWithFreshHandles)
{
    const int port = fake_.AddPort();
    FwNodeOptions late;
    late.romFirstQuadletFailures = 19;  // the twentieth attempt answers
    fake_.AddCamera(port, MakeCamera(0x1), late);
    FwNodeOptions never;
    // One failure more than the other camera has, which uses up all twenty attempts and leaves
    // this camera out.
    never.romFirstQuadletFailures = 20;
    fake_.AddCamera(port, MakeCamera(0x2), never);
    const auto cameras = Cameras();
    ASSERT_EQ(cameras.size(), 1u);
    EXPECT_EQ(cameras[0]->guidLow, 0x1u);
    const auto trace = fake_.Trace();
    const auto firstQuadletReads = std::count_if(trace.begin(), trace.end(), [](const auto& t) {
        // Physical id 1 on the local bus, the camera that never answers in time.
        return t.nodeId == 0xFFC1 && t.address == kConfigRomAddress;
    });
    EXPECT_EQ(firstQuadletReads, 20);
}

TEST_F(Enumeration, HandleAndPortListFailuresEndTheCall)
{
    fake_.AddCamera(fake_.AddPort(), MakeCamera(0x1));
    fake_.FailNewHandle(true);
    // The second argument is the result that Cameras expects, so each line checks the code and the
    // empty list together.
    EXPECT_TRUE(Cameras(256, kHalNoDevice).empty());
    uint64_t count = 1;
    EXPECT_EQ(HAL_1394GetNumPorts(&count), kHalNoDevice);
    // Cleared before the next fault is set: no handle would be made otherwise, and the port list
    // would never be asked for.
    fake_.FailNewHandle(false);
    fake_.FailPortInfo(true);
    EXPECT_TRUE(Cameras(256, kHalNotFound).empty());
    EXPECT_EQ(HAL_1394GetNumPorts(&count), kHalNotFound);
}

TEST_F(Enumeration, DevicesAreOneAdapterRecordPerPort)
{
    fake_.AddCamera(fake_.AddPort(), MakeCamera(0x1));
    fake_.AddPort();
    fake_.AddPort();
    const auto devices = Devices();
    ASSERT_EQ(devices.size(), 3u);
    // The records come in port order, and the camera on port 0 adds none of its own.
    for (uint32_t port = 0; port < 3; ++port) {
        EXPECT_EQ(devices[port]->port, port);
        EXPECT_EQ(devices[port]->node, 0u);
        EXPECT_NE(devices[port]->handle, nullptr);
        EXPECT_TRUE(devices[port]->bandwidthAllocation);
    }
    // The capacity cuts the list here as it does for cameras.
    EXPECT_EQ(Devices(2).size(), 2u);
}

TEST_F(Enumeration, ConfigInfoReportsNeededLengthsAndRefusesShortBuffers)
{
    CameraIdentity identity;
    identity.vendorName = "Vend";
    identity.modelName = "Model-X";
    fake_.AddCamera(fake_.AddPort(), std::make_shared<SimCamera>(identity));
    IEEE1394CameraInfo_t* camera = OnlyCamera();
    ASSERT_NE(camera, nullptr);
    uint32_t base = 0, vendor = 0, serial = 0, sw = 0, subSw = 0;
    uint32_t vendorSize = 0, modelSize = 0;
    // With null name buffers the call reports the lengths needed, terminating zero included:
    // "Vend" needs 4 + 1 = 5 and "Model-X" 7 + 1 = 8.
    EXPECT_EQ(HAL_1394GetConfigInfo(camera, &base, &vendor, &serial, &sw, &subSw, nullptr, nullptr,
                                    &vendorSize, &modelSize),
              kHalSuccess);
    EXPECT_EQ(vendorSize, 5u);
    EXPECT_EQ(modelSize, 8u);

    // Both buffers have exactly the reported size, so a length that was one too small would show
    // as an overrun or a cut name.
    char vendorName[5];
    char modelName[8];
    // One byte short for the model name, while the vendor size is still the sufficient 5 from the
    // first call.
    modelSize = 7;
    EXPECT_EQ(HAL_1394GetConfigInfo(camera, &base, &vendor, &serial, &sw, &subSw, vendorName,
                                    modelName, &vendorSize, &modelSize),
              kHalBufferTooSmall);
    // Both sizes are set to what is needed even on failure, so the next call can pass them on
    // unchanged.
    EXPECT_EQ(vendorSize, 5u);
    EXPECT_EQ(modelSize, 8u);

    ASSERT_EQ(HAL_1394GetConfigInfo(camera, &base, &vendor, &serial, &sw, &subSw, vendorName,
                                    modelName, &vendorSize, &modelSize),
              kHalSuccess);
    EXPECT_STREQ(vendorName, "Vend");
    EXPECT_STREQ(modelName, "Model-X");
    // This base is an offset in bytes, while the record keeps it in quadlets: 0xF00000 / 4 =
    // 0x3C0000.
    EXPECT_EQ(base, 0xF00000u);
    EXPECT_EQ(vendor, Settings::kVendorOui);
    EXPECT_EQ(serial, identity.serialNumber);
    EXPECT_EQ(sw, identity.unitSoftwareVersion);
    EXPECT_EQ(subSw, identity.unitSubSoftwareVersion);
}

TEST_F(Enumeration, NodeNumberRenewsTheHandleForTheNewGeneration)
{
    const int port = fake_.AddPort();
    fake_.AddCamera(port, MakeCamera(0x1));
    IEEE1394CameraInfo_t* camera = OnlyCamera();
    ASSERT_NE(camera, nullptr);
    uint32_t value = 0;
    // Offset 0x410 is quadlet 4 of the configuration ROM at 0x400, which holds the low half of the
    // GUID; it reads as 0x1 below.
    ASSERT_EQ(HAL_1394ReadQuadlet(camera, 0xF0000410, 0xFFFF, &value), kHalSuccess);
    fake_.BusReset(port);
    // The old handle still carries the old generation: refused for now.
    EXPECT_EQ(HAL_1394ReadQuadlet(camera, 0xF0000410, 0xFFFF, &value), kHalTryAgain);
    uint16_t node = 0xFFFF;
    // Asking for the node number is what replaces the stale handle, so after a bus reset it has to
    // come before further register access.
    ASSERT_EQ(HAL_1394GetNodeNumber(camera, &node), kHalSuccess);
    EXPECT_EQ(node, 0);
    EXPECT_EQ(HAL_1394ReadQuadlet(camera, 0xF0000410, 0xFFFF, &value), kHalSuccess);
    EXPECT_EQ(value, 0x1u);

    // Only the low 16 bits are kept: 0x10005 is stored as 5, and 0x30002 on the next line as 2.
    EXPECT_EQ(HAL_1394SetNodeNumber(camera, 0x10005), kHalSuccess);
    EXPECT_EQ(HAL_1394SetBusNumber(camera, 0x30002), kHalSuccess);
    uint16_t bus = 0;
    EXPECT_EQ(HAL_1394GetBusNumber(camera, &bus), kHalSuccess);
    EXPECT_EQ(bus, 2);
    EXPECT_EQ(camera->node, 5u);
    // All three outputs start at 9, so the two fixed zeros are shown to be written and not left
    // over.
    uint64_t a = 9, busNumber = 9, c = 9;
    EXPECT_EQ(HAL_1394GetBusInfo(camera, &a, &busNumber, &c), kHalSuccess);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(busNumber, 2u);
    EXPECT_EQ(c, 0u);
    EXPECT_EQ(HAL_1394GetBusNumber(camera, nullptr), kHalInvalidArgument);
    EXPECT_EQ(HAL_1394GetNodeNumber(camera, nullptr), kHalInvalidArgument);
}

TEST_F(Enumeration, TopologyMapCountsAndCopiesSelfIds)
{
    const int port = fake_.AddPort();
    fake_.AddCamera(port, MakeCamera(0x1));
    fake_.AddCamera(port, MakeCamera(0x2));
    uint64_t count = 0;
    // A null buffer asks for the count only: two cameras and the local node.
    ASSERT_EQ(HAL_1394ReadTopologyMap(static_cast<uint32_t>(port), &count, nullptr), kHalSuccess);
    EXPECT_EQ(count, 3u);
    uint32_t small[2] = {};
    // On the way in, count is the room in quadlets; on the way out it is the number of self-IDs on
    // the bus, also when the room was too small.
    count = 2;
    EXPECT_EQ(HAL_1394ReadTopologyMap(static_cast<uint32_t>(port), &count, small),
              kHalBufferTooSmall);
    EXPECT_EQ(count, 3u);
    uint32_t selfIds[4] = {};
    // More room than needed is fine, and count then drops from 4 to the 3 actually copied.
    count = 4;
    ASSERT_EQ(HAL_1394ReadTopologyMap(static_cast<uint32_t>(port), &count, selfIds), kHalSuccess);
    EXPECT_EQ(count, 3u);
    for (uint32_t node = 0; node < 3; ++node) {
        EXPECT_EQ((be32toh(selfIds[node]) >> 24) & 0x3F, node) << "bus byte order, phy order";
    }
    EXPECT_EQ(HAL_1394ReadTopologyMap(static_cast<uint32_t>(port), nullptr, nullptr),
              kHalInvalidArgument);
    // A count more than the map's kilobyte can hold is a failed read, not a
    // request for a quarter of a megabyte.
    fake_.SetTopologyMap(port, {0xFFFF0000, 0, 0x0001FFFF});
    EXPECT_EQ(HAL_1394ReadTopologyMap(static_cast<uint32_t>(port), &count, nullptr), kHalFailure);
    // No port 7 exists on this bus, which is told apart from a map that cannot be read.
    EXPECT_EQ(HAL_1394ReadTopologyMap(7, &count, nullptr), kHalNoDevice);
}

// A kernel with firewire devices, as the cdev seam shows them.
struct FakeDevices {
    // The seam takes plain function pointers, so the fakes can keep their state only in static
    // members. It lasts from test to test, so a test has to set what it relies on.
    static inline std::vector<std::string> names;
    static inline std::map<int, uint32_t> guidOfFd;  // descriptor -> ROM quadlet 4
    static inline std::vector<std::string> opened;

    static int Open(const char* path, int)
    {
        opened.emplace_back(path);
        const std::string name(path);
        // Only fw1 and fw2 open. Any other path is still noted in opened before it fails, so the
        // test can see which files were tried.
        if (name == "/dev/fw1") {
            return 11;
        }
        if (name == "/dev/fw2") {
            return 12;
        }
        return -1;
    }
    static int Close(int) { return 0; }
    static int Ioctl(int fd, unsigned long request, void* argument)
    {
        // A descriptor without an entry in guidOfFd fails like a device that does not answer.
        if (request != FW_CDEV_IOC_GET_INFO || guidOfFd.count(fd) == 0) {
            return -1;
        }
        auto* info = static_cast<fw_cdev_get_info*>(argument);
        // Demands version 3 of the interface and a buffer of at least 20 bytes, since quadlet 4
        // ends at byte 5 * 4 = 20.
        if (info->version != 3 || info->rom_length < 20) {
            return -1;
        }
        // The kernel structure carries the pointer as a 64-bit integer, hence the cast through
        // uintptr_t.
        auto* rom = reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(info->rom));
        rom[4] = guidOfFd[fd];
        // As the kernel does, this reports the full length of the ROM, which may be more than the
        // caller's buffer holds.
        info->rom_length = 64;
        return 0;
    }
    static bool List(std::vector<std::string>* out)
    {
        *out = names;
        return true;
    }
};

TEST_F(Enumeration, IsoModeFollowsTheDeviceFileWithTheNodesRom)
{
    // fw0 looks right but does not open, and the search must go on after it. fwx and fuse are not
    // "fw" with a number and must not be opened.
    FakeDevices::names = {"fw0", "fwx", "fw1", "fw2", "fuse"};
    FakeDevices::guidOfFd = {{11, 0x1}, {12, 0x2}};
    FakeDevices::opened.clear();
    const CdevSeam seam = {
        FakeDevices::Open, FakeDevices::Close, FakeDevices::Ioctl, nullptr, nullptr, nullptr,
        nullptr,           FakeDevices::List};
    HAL_1394SetCdevSeam(&seam);
    std::string path;
    EXPECT_EQ(HAL_1394FindDeviceFile(0x2, &path), kHalSuccess);
    EXPECT_EQ(path, "/dev/fw2");
    // A GUID that no device has is not an error: the call succeeds and the path reads "none", so
    // callers must compare the path.
    EXPECT_EQ(HAL_1394FindDeviceFile(0x3, &path), kHalSuccess);
    EXPECT_EQ(path, "none");
    // The second search opens every file again, so nothing is remembered from the first.
    EXPECT_EQ(FakeDevices::opened, (std::vector<std::string>{"/dev/fw0", "/dev/fw1", "/dev/fw2",
                                                             "/dev/fw0", "/dev/fw1", "/dev/fw2"}));

    const int port = fake_.AddPort();
    fake_.AddCamera(port, MakeCamera(0x2));
    fake_.AddCamera(port, MakeCamera(0x5));
    // The streaming mode is settled during enumeration, so the seam has to be installed at this
    // point and is no longer needed afterwards.
    const auto cameras = Cameras();
    // Removed before the first fatal check: an early return would otherwise leave the layer
    // pointing to a local table that is gone.
    HAL_1394SetCdevSeam(nullptr);
    ASSERT_EQ(cameras.size(), 2u);
    uint32_t driver = 0;
    EXPECT_EQ(cameras[0]->isoMode, kIso1394Cdev);
    EXPECT_EQ(HAL_1394GetDriverType(cameras[0], &driver), kHalSuccess);
    EXPECT_EQ(driver, kHalDriverFirewireCore);
    EXPECT_EQ(cameras[1]->isoMode, kIso1394Unsupported);
    EXPECT_EQ(HAL_1394GetDriverType(cameras[1], &driver), kHalSuccess);
    EXPECT_EQ(driver, kHalDriverVideo1394);
    // A value between the two known modes, which must give an error instead of a guessed driver
    // type.
    cameras[1]->isoMode = 2;
    EXPECT_EQ(HAL_1394GetDriverType(cameras[1], &driver), kHalFailure);
}

TEST_F(Enumeration, OperationsThisBusDoesNotOfferHaveFixedAnswers)
{
    fake_.AddCamera(fake_.AddPort(), MakeCamera(0x1));
    IEEE1394CameraInfo_t* camera = OnlyCamera();
    ASSERT_NE(camera, nullptr);
    // Drops the transactions of enumeration, so the empty trace at the end shows that none of
    // these calls reaches the bus.
    fake_.ClearTrace();
    std::string text;
    uint32_t value = 0;
    bool multiple = true;
    EXPECT_EQ(HAL_1394CheckDriverCompatibility(camera, nullptr, &text), kHalNotSupported);
    EXPECT_EQ(HAL_1394GetDriverDeviceName(camera, text), kHalNotSupported);
    EXPECT_EQ(HAL_1394GetTopologyInfo(camera, &value), kHalNotSupported);
    EXPECT_EQ(HAL_1394GetHostLinkSpeed(camera, &value), kHalNotSupported);
    EXPECT_EQ(HAL_1394GetMaxTransferSize(camera, &value), kHalNotSupported);
    EXPECT_EQ(HAL_1394SetBusSpeed(camera, 2), kHalNotSupported);
    EXPECT_EQ(HAL_1394SwitchA(), kHalNotSupported);
    EXPECT_EQ(HAL_1394SwitchB(), kHalNotSupported);
    // The two PHY register calls answer "not implemented" where the calls above answer "not
    // supported"; callers can tell the two apart.
    EXPECT_EQ(HAL_1394ReadPhyRegister(camera, 0, 0, 2, &value), kHalNotImplemented);
    EXPECT_EQ(HAL_1394WritePhyRegister(camera, 0, 0, 2, 0), kHalNotImplemented);
    EXPECT_EQ(HAL_1394GetAdditionalCameras(nullptr, nullptr), kHalNotSupported);
    // Unlike its neighbours this one succeeds and writes its answer, which is why multiple starts
    // as true.
    EXPECT_EQ(HAL_1394UsesMultipleTransfers(camera, &multiple), kHalSuccess);
    EXPECT_FALSE(multiple);
    EXPECT_TRUE(fake_.Trace().empty());
}

}  // namespace
}  // namespace Quilvex2::sim
