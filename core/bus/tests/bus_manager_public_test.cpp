// The bus manager as an application meets it: this program includes only the
// public headers and links only the shipped library; the simulated GigE
// cameras are its bus. Every test runs in a private network namespace.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "core/testing/heard_serials.h"
#include "quilvex2/bus_manager.h"
#include "quilvex2/camera_info.h"
#include "tests/sim/gige/sim_gige_camera.h"
#include "tests/sim/sim_camera.h"

// A count no memory can hold is asked for on purpose below: under a
// sanitizer the allocator must answer it with null, as libc's does.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options()
{
    return "allocator_may_return_null=1";
}
// ThreadSanitizer asks its own hook for defaults, so the setting is given once for each sanitizer.
// The runtime finds the hook by its name, which is why it has C linkage and is kept although
// nothing here calls it.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_options()
{
    return "allocator_may_return_null=1";
}

namespace {

using namespace Quilvex2;
using namespace std::chrono_literals;

uint32_t Ip(const char* text)
{
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return ntohl(address.s_addr);
}

// The way back from Ip to the public type, most significant octet first. It serves for masks too:
// 0xFFFFFF00 becomes 255.255.255.0.
IPAddress Octets(uint32_t ip)
{
    return IPAddress{{static_cast<uint8_t>(ip >> 24), static_cast<uint8_t>(ip >> 16),
                      static_cast<uint8_t>(ip >> 8), static_cast<uint8_t>(ip)}};
}

// An unset variable reads as an empty string, since a std::string must not be built from a null
// pointer. Callers therefore cannot tell unset from empty.
std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : value;
}

// The maker's MAC addresses: the first three octets are its OUI.
MACAddress MacOf(const sim::GigEIdentity& identity)
{
    MACAddress mac;
    mac.octets[0] = static_cast<uint8_t>(identity.macHigh >> 8);
    mac.octets[1] = static_cast<uint8_t>(identity.macHigh);
    // The high word supplies octets 0 and 1, and the low word the other four through shifts of 24,
    // 16, 8 and 0. The third OUI octet is thus the top byte of macLow.
    for (int i = 0; i < 4; ++i) {
        mac.octets[2 + i] = static_cast<uint8_t>(identity.macLow >> (24 - 8 * i));
    }
    return mac;
}

// One simulated camera: its register model and its GigE server.
struct Served {
    // Builds a camera whose register model, GigE identity and MAC address all carry the same
    // serial number, so that a test can look it up by any of them. The `identity` argument
    // supplies the remaining fields; its address, serial number and low MAC bytes are overwritten.
    Served(uint32_t serialNumber, uint32_t ip, sim::GigEServeOptions options = {},
           sim::GigEIdentity identity = {})
    {
        sim::CameraIdentity rom;
        rom.serialNumber = serialNumber;
        model = std::make_unique<sim::SimCamera>(rom);
        identity.ip = ip;
        // Keeps the OUI octet and puts the serial number in the low three bytes, so cameras with
        // different serials get different MAC addresses. Serial 2001 is 0x7D1 and ends the address
        // in 00 07 D1. The serial has to stay below 0x1000000, or it would spill into the OUI
        // octet.
        identity.macLow = (identity.macLow & 0xFF000000) | serialNumber;
        identity.serialNumber = std::to_string(serialNumber);
        // The parameter hides the member of the same name. The member keeps the completed
        // identity, from which tests later derive the camera's MAC address.
        this->identity = identity;
        server = std::make_unique<sim::SimGigECamera>(*model, identity, options);
    }

    sim::GigEIdentity identity;
    std::unique_ptr<sim::SimCamera> model;
    // Declared after `model`, on which it is built, so that it is destroyed first and the model
    // outlives it.
    std::unique_ptr<sim::SimGigECamera> server;
};

using Heard = Quilvex2::Testing::HeardSerials;

// Skipping in SetUp keeps the test body from running at all, so without the variable no camera is
// started and no broadcast is sent.
class PublicBusManager : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("QV2_IN_NETNS") == nullptr) {
            GTEST_SKIP() << "GigE discovery broadcasts: only inside a private network namespace";
        }
    }
};

// Follows one manager through a changing bus: three cameras listed, each lookup compared with
// another, then one camera gone and one added, with a rescan after each change.
TEST_F(PublicBusManager, ListsTheCamerasAndHearsOneArriveAndOneLeave)
{
    std::vector<std::unique_ptr<Served>> cameras;
    for (uint32_t n = 2; n <= 4; ++n) {
        cameras.push_back(std::make_unique<Served>(1000 + n, 0x7F000000 | n));
    }
    BusManager manager;
    unsigned count = 0;
    ASSERT_EQ(manager.GetNumOfCameras(&count).GetType(), ErrorType::Ok);
    ASSERT_EQ(count, 3u);
    std::set<unsigned> serials;
    for (unsigned index = 0; index < count; ++index) {
        unsigned serial = 0;
        ASSERT_EQ(manager.GetCameraSerialNumberFromIndex(index, &serial).GetType(), ErrorType::Ok);
        // Serials are gathered in a set because the order in which cameras are listed is not part
        // of what is tested.
        serials.insert(serial);
        MRXGuid byIndex, bySerial;
        ASSERT_EQ(manager.GetCameraFromIndex(index, &byIndex).GetType(), ErrorType::Ok);
        ASSERT_EQ(manager.GetCameraFromSerialNumber(serial, &bySerial).GetType(), ErrorType::Ok);
        // Both ways to the camera must give the same identity, since callers keep the identity and
        // not the index.
        EXPECT_EQ(byIndex, bySerial);
        InterfaceType type = InterfaceType::Unknown;
        ASSERT_EQ(manager.GetInterfaceTypeFromGuid(&byIndex, &type).GetType(), ErrorType::Ok);
        EXPECT_EQ(type, InterfaceType::GigE);
    }
    EXPECT_EQ(serials, (std::set<unsigned>{1002, 1003, 1004}));
    MRXGuid byAddress, bySerial;
    ASSERT_EQ(manager.GetCameraFromIPAddress(IPAddress{{127, 0, 0, 3}}, &byAddress).GetType(),
              ErrorType::Ok);
    ASSERT_EQ(manager.GetCameraFromSerialNumber(1003, &bySerial).GetType(), ErrorType::Ok);
    EXPECT_EQ(byAddress, bySerial);

    // The lookups' errors, each with the bus master's answer as its cause.
    MRXGuid guid;
    // With three cameras the valid indexes are 0 to 2, so 3 is the first one past the end. The
    // cause text shows the index asked for and the count, "3/3".
    const Error badIndex = manager.GetCameraFromIndex(3, &guid);
    EXPECT_EQ(badIndex.GetType(), ErrorType::BusMasterFailure);
    EXPECT_STREQ(badIndex.GetDescription(), "Failed to get the camera from the index.");
    EXPECT_STREQ(badIndex.GetCause().GetDescription(), "Invalid index parameter (3/3).");
    const Error badSerial = manager.GetCameraFromSerialNumber(999, &guid);
    EXPECT_EQ(badSerial.GetType(), ErrorType::BusMasterFailure);
    EXPECT_STREQ(badSerial.GetDescription(), "Failed to get the camera from the serial number.");
    EXPECT_EQ(badSerial.GetCause().GetType(), ErrorType::Failed);
    EXPECT_EQ(manager.GetCameraFromIndex(0, nullptr).GetType(), ErrorType::InvalidParameter);

    // Each callback type gets its own listener, passed as the callback's parameter, so an arrival
    // reported as a removal would show up in the wrong list. Both have to stay alive until their
    // handles are unregistered below.
    Heard arrivals, removals;
    void* arrivalHandle = nullptr;
    void* removalHandle = nullptr;
    ASSERT_EQ(
        manager.RegisterCallback(&Heard::Call, BusCallbackType::Arrival, &arrivals, &arrivalHandle)
            .GetType(),
        ErrorType::Ok);
    ASSERT_EQ(
        manager.RegisterCallback(&Heard::Call, BusCallbackType::Removal, &removals, &removalHandle)
            .GetType(),
        ErrorType::Ok);
    // Erasing the entry destroys the simulated server, so the camera no longer answers when the
    // bus is rescanned.
    cameras.erase(cameras.begin() + 1);  // 1003 leaves
    ASSERT_EQ(manager.RescanBus().GetType(), ErrorType::Ok);
    EXPECT_EQ(removals.WaitFor(1), std::vector<unsigned>{1003});
    ASSERT_EQ(manager.GetNumOfCameras(&count).GetType(), ErrorType::Ok);
    EXPECT_EQ(count, 2u);

    cameras.push_back(std::make_unique<Served>(1005, 0x7F000005));
    ASSERT_EQ(manager.RescanBus().GetType(), ErrorType::Ok);
    EXPECT_EQ(arrivals.WaitFor(1), std::vector<unsigned>{1005});
    ASSERT_EQ(manager.GetCameraFromSerialNumber(1005, &guid).GetType(), ErrorType::Ok);
    EXPECT_EQ(manager.UnregisterCallback(arrivalHandle).GetType(), ErrorType::Ok);
    EXPECT_EQ(manager.UnregisterCallback(removalHandle).GetType(), ErrorType::Ok);
    // The list is compared whole, so it must still hold just 1003 after the second rescan. A
    // removal wrongly reported for a camera that stayed would add an entry.
    EXPECT_EQ(removals.WaitFor(1), std::vector<unsigned>{1003}) << "nothing else left";
}

// Covers the static discovery call, which needs no BusManager object: the text limits, the
// caller's fields it must leave alone, the use of the size argument and the refused arguments.
TEST_F(PublicBusManager, DiscoveryFillsOneRecordPerCameraWithItsTextsCutToTheirFields)
{
    sim::GigEIdentity named;
    named.manufacturerName = std::string(40, 'V');  // longer than its 32-byte field
    named.modelName = std::string(32, 'M');         // fills it: no terminator sent
    named.userDefinedName = "user-defined-name-too-long";
    named.mask = 0xFF000000;
    named.gateway = 0x7F0000FE;
    Served first(4711, 0x7F000002, {}, named);
    Served second(4712, 0x7F000003);

    std::vector<CameraInfo> records(4);
    // Marks the first record before the call with values a discovery does not supply, to show
    // later that records are filled in place and not cleared.
    std::snprintf(records[0].driverName, sizeof records[0].driverName, "kept");
    records[0].hostLinkSpeed = 77;
    // The size is passed in as the capacity of the array and comes back as the number of records
    // filled: 4 goes in and 2 comes out here.
    unsigned size = 4;
    ASSERT_EQ(BusManager::DiscoverGigECameras(records.data(), &size).GetType(), ErrorType::Ok);
    ASSERT_EQ(size, 2u);
    // The cameras may answer in either order, so the records are swapped if needed to put 4711
    // first. The marked record moves along with its marks, which is why `kept` has to search for
    // it below.
    if (records[0].serialNumber != 4711) {
        std::swap(records[0], records[1]);
    }
    const CameraInfo& info = records[0];
    EXPECT_EQ(info.serialNumber, 4711u);
    EXPECT_EQ(info.interfaceType, InterfaceType::GigE);
    EXPECT_EQ(info.gigEVersionMajor, 2u);
    EXPECT_EQ(info.gigEVersionMinor, 0u);
    // Building a string reads up to the terminator, so this also proves that a name filling all 32
    // bytes was terminated in the record. The 40 letters sent are cut to 32.
    EXPECT_EQ(std::string(info.vendorName), std::string(32, 'V'));
    EXPECT_EQ(std::string(info.modelName), std::string(32, 'M'));
    // The user-defined name is cut after 16 characters, which drops the final "e-too-long".
    EXPECT_EQ(std::string(info.userDefinedName), "user-defined-nam");
    const MACAddress mac = MacOf(first.identity);
    EXPECT_EQ(std::memcmp(info.macAddress.octets, mac.octets, 6), 0);
    const uint8_t ip[] = {127, 0, 0, 2};
    const uint8_t mask[] = {255, 0, 0, 0};
    const uint8_t gateway[] = {127, 0, 0, 254};
    EXPECT_EQ(std::memcmp(info.ipAddress.octets, ip, 4), 0);
    EXPECT_EQ(std::memcmp(info.subnetMask.octets, mask, 4), 0);
    EXPECT_EQ(std::memcmp(info.defaultGateway.octets, gateway, 4), 0);
    // Fields a discovery does not know keep what the caller's record held.
    const CameraInfo& kept = records[0].driverName[0] == 'k' ? records[0] : records[1];
    EXPECT_STREQ(kept.driverName, "kept");
    EXPECT_EQ(kept.hostLinkSpeed, 77);
    EXPECT_EQ(records[1].serialNumber, 4712u);
    EXPECT_STREQ(records[1].vendorName, "Sim Vendor");

    // Too few records for the answers of the interface: none of its answers.
    size = 1;
    ASSERT_EQ(BusManager::DiscoverGigECameras(records.data(), &size).GetType(), ErrorType::Ok);
    EXPECT_EQ(size, 0u);

    // One refused call per row. `sizeValue` is what `asked` holds when the call is made, and a
    // null `text` means that only the error type is checked.
    struct Case {
        const char* name;
        CameraInfo* array;
        unsigned* size;
        unsigned sizeValue;
        ErrorType type;
        const char* text;
    };
    unsigned asked = 0;
    const Case cases[] = {
        {"no array", nullptr, &asked, 4, ErrorType::InvalidParameter, "Argument cannot be NULL."},
        {"no size", records.data(), nullptr, 0, ErrorType::InvalidParameter,
         "Argument cannot be NULL."},
        {"size 0", records.data(), &asked, 0, ErrorType::InvalidParameter,
         "Array needs to be at least of size 1."},
        // More records than memory can hold: refused, nothing thrown.
        {"huge size", records.data(), &asked, 0xFFFFFFFF, ErrorType::MemoryAllocationFailed,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set again for every row, because the rows share this variable and the call may write to
        // it.
        asked = c.sizeValue;
        const Error error = BusManager::DiscoverGigECameras(c.array, c.size);
        EXPECT_EQ(error.GetType(), c.type);
        if (c.text != nullptr) {
            EXPECT_STREQ(error.GetDescription(), c.text);
        }
    }
}

// Moves one camera off the host's subnet and back by MAC address, then tries a refusal and an
// address nobody owns, and finally brings it back by serial number. The steps build on each other:
// each relies on the address the camera was left with.
TEST_F(PublicBusManager, ForceIpMovesACameraFromAnotherSubnetOntoTheHosts)
{
    if (Env("QV2_PEER_NETNS").empty()) {
        GTEST_SKIP() << "needs the veth subnet";
    }
    sim::GigEServeOptions options;
    options.netns = Env("QV2_PEER_NETNS");
    options.device = Env("QV2_PEER_DEVICE");
    sim::GigEIdentity identity;
    // A /24 mask, the same as the one sent with each forced address below.
    identity.mask = 0xFFFFFF00;
    const uint32_t onHostSubnet = Ip(Env("QV2_PEER_IP").c_str());
    Served far(2001, onHostSubnet, options, identity);
    // Put out of the host's subnet first (the camera stays on the link).
    ASSERT_EQ(BusManager::ForceIPAddressToCamera(MacOf(far.identity), Octets(Ip("198.51.100.7")),
                                                 Octets(0xFFFFFF00), Octets(0))
                  .GetType(),
              ErrorType::Ok);
    // Confirms the starting point. Without it, the move back could succeed on a camera that had
    // never left the subnet.
    ASSERT_EQ(far.server->CurrentIp(), Ip("198.51.100.7"));

    const Error moved = BusManager::ForceIPAddressToCamera(
        MacOf(far.identity), Octets(onHostSubnet), Octets(0xFFFFFF00), Octets(0));
    ASSERT_EQ(moved.GetType(), ErrorType::Ok) << moved.GetDescription();
    EXPECT_EQ(far.server->CurrentIp(), onHostSubnet);
    {
        // The manager lives in its own block, so it is gone before the next address commands are
        // sent. Its two lookups show that the moved camera can be found again at its new address.
        BusManager manager;
        MRXGuid byAddress, bySerial;
        ASSERT_EQ(manager.GetCameraFromIPAddress(Octets(onHostSubnet), &byAddress).GetType(),
                  ErrorType::Ok);
        ASSERT_EQ(manager.GetCameraFromSerialNumber(2001, &bySerial).GetType(), ErrorType::Ok);
        EXPECT_EQ(byAddress, bySerial);
    }

    // Refused, and unanswered.
    far.server->SetForceIpAnswer(true, 0x8006);
    // The simulated camera now answers with an error status, so the command must fail and the
    // address must stay as it was.
    const Error refused = BusManager::ForceIPAddressToCamera(
        MacOf(far.identity), Octets(Ip("198.51.100.8")), Octets(0xFFFFFF00), Octets(0));
    EXPECT_EQ(refused.GetType(), ErrorType::LowLevelFailure);
    EXPECT_STREQ(refused.GetDescription(), "Error setting IP to camera. Error: 3");
    EXPECT_EQ(far.server->CurrentIp(), onHostSubnet);
    MACAddress nobody = MacOf(far.identity);
    // Flipping bits in the last octet gives a MAC address that differs from the camera's: D1 for
    // serial 2001 becomes 84. Nobody answers to it, so the call ends in Timeout, a different error
    // from the refusal above.
    nobody.octets[5] ^= 0x55;
    const Error unanswered = BusManager::ForceIPAddressToCamera(nobody, Octets(Ip("198.51.100.9")),
                                                                Octets(0xFFFFFF00), Octets(0));
    EXPECT_EQ(unanswered.GetType(), ErrorType::Timeout);
    EXPECT_STREQ(unanswered.GetDescription(), "Timeout waiting for ForceIP ACK.");

    // Out of its subnet again, then back by its serial number.
    far.server->SetForceIpAnswer(true, 0);
    // Needs the answer status set back to 0 just before; with the earlier one still in place this
    // command would be refused as well.
    ASSERT_EQ(BusManager::ForceIPAddressToCamera(MacOf(far.identity), Octets(Ip("198.51.100.7")),
                                                 Octets(0xFFFFFF00), Octets(0))
                  .GetType(),
              ErrorType::Ok);
    // Serial number 0 is refused as a parameter. The address check after it shows that the camera
    // was not moved, so the next call really starts from outside the subnet.
    EXPECT_EQ(BusManager::ForceAllIPAddressesAutomatically(0).GetType(),
              ErrorType::InvalidParameter);
    EXPECT_EQ(far.server->CurrentIp(), Ip("198.51.100.7"));
    // This call takes a serial number and no address. The test expects the camera to end up on the
    // host's subnet at the very address it started with.
    ASSERT_EQ(BusManager::ForceAllIPAddressesAutomatically(2001).GetType(), ErrorType::Ok);
    EXPECT_EQ(far.server->CurrentIp(), onHostSubnet);
}

}  // namespace
