/*
 * Runs simulated cameras inside a private network namespace and checks discovery, enumeration,
 * address forcing and packet size discovery against them. The fixture starts three cameras on
 * loopback and, if the environment names a peer namespace, a fourth behind a veth link; expected
 * counts and some tests depend on whether that one exists. Tests call the layer's public
 * functions, then compare the answers with the identities the cameras were given, their current
 * addresses or their command logs. Settings and switches changed for a test belong to the layer,
 * not the fixture, so the test puts them back itself.
 */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include <unistd.h>

#include "core/config/settings.h"
#include "core/hal/gige/tests/gige_fixture.h"
#include "core/hal/platform/platform.h"

namespace {

using namespace gige_test;
using Quilvex2::sim::GigEIdentity;
using Quilvex2::sim::GigEServeOptions;
using Quilvex2::sim::SimCamera;
using Quilvex2::sim::SimGigECamera;

// The OUI is split across the two MAC fields: its upper 16 bits go here and its low byte becomes
// the top byte of macLow. An OUI of 0xAABBCC would give 0xAABB and 0xCC000000, leaving the low 24
// bits for the camera's number.
constexpr uint16_t kMakerMacHigh = Quilvex2::Settings::kVendorOui >> 8;
constexpr uint32_t kMakerMacLowBase = (Quilvex2::Settings::kVendorOui & 0xFF) << 24;

// The server is built over *model. Members are destroyed in reverse order, so the server goes
// first and the model outlives it; keep this order.
struct Served {
    std::unique_ptr<SimCamera> model;
    std::unique_ptr<SimGigECamera> server;
};

// Three of the maker's cameras on 127.0.0.2-4 and, where the launcher made
// one, a fourth on the veth subnet.
class GigEDiscovery : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so no broadcast leaves the
        // machine outside the namespace.
        if (!InPrivateNetwork()) {
            GTEST_SKIP() << "broadcasts: only inside a private network namespace";
        }
        for (uint32_t n = 2; n <= 4; ++n) {
            Add(MakerIdentity(n, 0x7F000000 | n, 0xFF000000), {});
        }
        // Added last, so that cameras.back() is the veth camera whenever there is one.
        if (!Env("QV2_PEER_NETNS").empty()) {
            GigEServeOptions options;
            options.netns = Env("QV2_PEER_NETNS");
            options.device = Env("QV2_PEER_DEVICE");
            peer = Add(MakerIdentity(9, Ip(Env("QV2_PEER_IP")), 0xFFFFFF00), options);
        }
    }

    // Derives the identity from n, so tests can compute what to expect: n = 9 gives a MAC ending
    // in 9, serial number "1009" and model name "Sim GigE 9".
    static GigEIdentity MakerIdentity(uint32_t n, uint32_t ip, uint32_t mask)
    {
        GigEIdentity identity;
        identity.macHigh = kMakerMacHigh;
        identity.macLow = kMakerMacLowBase | n;
        identity.ip = ip;
        identity.mask = mask;
        identity.serialNumber = std::to_string(1000 + n);
        identity.modelName = "Sim GigE " + std::to_string(n);
        return identity;
    }

    // The returned pointer stays valid when the vector grows, since moving a Served moves only its
    // unique_ptrs and not the server they own.
    SimGigECamera* Add(const GigEIdentity& identity, const GigEServeOptions& options)
    {
        Served served;
        served.model = std::make_unique<SimCamera>();
        served.server = std::make_unique<SimGigECamera>(*served.model, identity, options);
        cameras.push_back(std::move(served));
        return cameras.back().server.get();
    }

    // The array keeps its full size whatever capacity is announced; only the count passed in
    // shrinks. EXPECT is used because ASSERT cannot return from a function that yields a value.
    std::vector<HALDiscoveryAck> Discover(uint32_t capacity = kHalDiscoveryCapacity)
    {
        std::vector<HALDiscoveryAck> answers(kHalDiscoveryCapacity);
        uint32_t count = capacity;
        EXPECT_EQ(HAL_GvcpDiscovery(answers.data(), &count), kHalSuccess);
        answers.resize(count);
        return answers;
    }

    // Points into the given vector, so the caller must keep that vector alive while using the
    // result. Gives nullptr when no answer has this MAC.
    static const HALDiscoveryAck* ByMac(const std::vector<HALDiscoveryAck>& answers,
                                        uint32_t macLow)
    {
        for (const auto& a : answers) {
            if (a.macLow == macLow) {
                return &a;
            }
        }
        return nullptr;
    }

    std::vector<Served> cameras;
    // Null without the veth subnet. Owned by its entry in cameras.
    SimGigECamera* peer = nullptr;
};

TEST_F(GigEDiscovery, FindsTheMakersCamerasOnEveryInterfaceWithTheirFields)
{
    GigEIdentity other = MakerIdentity(5, 0x7F000005, 0xFF000000);
    other.macHigh = 0x1234;  // another OUI (locally administered: nobody's)
    other.macLow = 0x56000005;
    Add(other, {});
    const auto answers = Discover();
    EXPECT_EQ(answers.size(), peer != nullptr ? 4u : 3u);
    EXPECT_EQ(ByMac(answers, other.macLow), nullptr) << "another maker's camera is ignored";
    for (uint32_t n = 2; n <= 4; ++n) {
        const HALDiscoveryAck* a = ByMac(answers, kMakerMacLowBase | n);
        // Has to stop the test on failure, as the lines below dereference the pointer.
        ASSERT_NE(a, nullptr) << n;
        EXPECT_EQ(a->macHigh, kMakerMacHigh);
        EXPECT_EQ(a->currentIp, 0x7F000000 | n);
        EXPECT_EQ(a->currentSubnetMask, 0xFF000000u);
        EXPECT_EQ(a->specVersionMajor, 2);
        EXPECT_EQ(std::string(a->modelName), "Sim GigE " + std::to_string(n));
        EXPECT_EQ(std::string(a->serialNumber), std::to_string(1000 + n));
        EXPECT_EQ(std::string(a->manufacturerName), "Sim Vendor");
    }
    if (peer != nullptr) {
        const HALDiscoveryAck* a = ByMac(answers, kMakerMacLowBase | 9);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->currentIp, Ip(Env("QV2_PEER_IP")));
        EXPECT_EQ(a->currentSubnetMask, 0xFFFFFF00u);
    }
}

TEST_F(GigEDiscovery, StrayDatagramsCostOnlyThemselves)
{
    // The first camera is on loopback and the last is the veth one if present, so each interface
    // in use gets a stray datagram.
    cameras.front().server->SetStrayBeforeDiscovery(true);
    cameras.back().server->SetStrayBeforeDiscovery(true);
    EXPECT_EQ(Discover().size(), peer != nullptr ? 4u : 3u);
}

TEST_F(GigEDiscovery, AFullArrayDropsThatInterfacesAnswers)
{
    // Two slots for three loopback cameras: loopback contributes nothing, the
    // veth subnet still gives its one.
    const auto answers = Discover(2);
    EXPECT_EQ(answers.size(), peer != nullptr ? 1u : 0u);
    if (peer != nullptr) {
        EXPECT_EQ(answers[0].macLow, kMakerMacLowBase | 9);
    }
}

TEST_F(GigEDiscovery, UpdaterModeIsReadFromTheManufacturerInfo)
{
    HALDiscoveryAck answer{};
    answer.macHigh = 0x0123;
    answer.macLow = 0x456789AB;
    // The 23 bytes leave out the terminator, which the zeroed structure supplies. The mark is the
    // MAC as 12 upper-case hex digits plus "_Updater": 0x0123 and 0x456789AB give
    // "0123456789AB_Updater".
    std::memcpy(answer.manufacturerInfo, "fw 0123456789AB_Updater", 23);
    EXPECT_TRUE(HAL_GigEIsUpdaterDevice(&answer));
    // The same digits with a lower-case "ab" must not match.
    std::memcpy(answer.manufacturerInfo, "fw 0123456789ab_Updater", 23);
    EXPECT_FALSE(HAL_GigEIsUpdaterDevice(&answer));
    // The text may fill all 48 bytes without a terminator.
    std::memset(answer.manufacturerInfo, 'x', sizeof answer.manufacturerInfo);
    // 28 + 20 = 48, so the mark ends on the field's last byte and a search that relies on a
    // terminator would run past it.
    std::memcpy(answer.manufacturerInfo + 28, "0123456789AB_Updater", 20);
    EXPECT_TRUE(HAL_GigEIsUpdaterDevice(&answer));
}

TEST_F(GigEDiscovery, EnumerationListsEveryCameraWithItsControlChannelUp)
{
    GigEIdentity updater = MakerIdentity(6, 0x7F000006, 0xFF000000);
    char mark[32];
    // The mark must be built from this camera's own MAC, in the format that the updater test above
    // checks.
    std::snprintf(mark, sizeof mark, "%04X%08X_Updater", updater.macHigh, updater.macLow);
    updater.manufacturerInfo = std::string("boot ") + mark;
    SimGigECamera* updaterCamera = Add(updater, {});

    GigECameraInfo_t* records[16] = {};
    uint64_t count = 16;
    ASSERT_EQ(HAL_GigEGetCameras(records, &count), kHalSuccess);
    // Three loopback cameras and the updater make 4; the veth camera makes 5.
    const size_t expected = peer != nullptr ? 5 : 4;
    ASSERT_EQ(count, expected);
    std::set<uint32_t> addresses;
    for (uint64_t i = 0; i < count; ++i) {
        GigECameraInfo_t* r = records[i];
        const uint32_t ip = ntohl(r->cameraAddress.sin_addr.s_addr);
        addresses.insert(ip);
        EXPECT_TRUE(r->controlReady);
        EXPECT_EQ(ntohs(r->cameraAddress.sin_port), kGvcpPort);
        EXPECT_EQ(r->updaterMode, ip == 0x7F000006) << std::hex << ip;
        // Joinable means that enumeration has started a heartbeat thread for the record.
        EXPECT_TRUE(r->heartbeatThread.joinable());
        const uint32_t host = ntohl(r->hostAddress.sin_addr.s_addr);
        // Camera addresses beginning with 127 are reached from the loopback address, the remaining
        // one from the host's end of the veth link.
        EXPECT_EQ(host, ip >> 24 == 127 ? 0x7F000001u : Ip(Env("QV2_HOST_VETH_IP")));
        // The first command of a fresh record carries id 1: the CCP read.
        uint32_t value = 0;
        EXPECT_EQ(HAL_GigEReadQuadlet(r, kShutterControl, kCameraSpace, &value), kHalSuccess);
    }
    EXPECT_EQ(addresses.count(0x7F000002), 1u);
    EXPECT_EQ(addresses.count(0x7F000004), 1u);
    // Without this flag the loop would also pass if the log held no CCP read.
    bool sawCcp = false;
    for (const auto& entry : updaterCamera->Log()) {
        if (entry.command == 0x0080 && entry.firstAddress == 0x0A00) {
            EXPECT_EQ(entry.id, 1);
            sawCcp = true;
        }
    }
    EXPECT_TRUE(sawCcp);
    for (uint64_t i = 0; i < count; ++i) {
        EXPECT_EQ(HAL_GigEFreeCamera(records[i]), kHalSuccess);
    }
}

TEST_F(GigEDiscovery, EnumerationDropsCamerasThatDoNotAnswerGvcp)
{
    // Index 1 is the camera with n = 3, the address the loop below must not find.
    cameras[1].server->SetSilent(true);
    GigECameraInfo_t* records[16] = {};
    uint64_t count = 16;
    ASSERT_EQ(HAL_GigEGetCameras(records, &count), kHalSuccess);
    EXPECT_EQ(count, peer != nullptr ? 3u : 2u);
    for (uint64_t i = 0; i < count; ++i) {
        EXPECT_NE(ntohl(records[i]->cameraAddress.sin_addr.s_addr), 0x7F000003u);
        // The caller owns the records. They are freed here because the next enumeration writes
        // into the same array.
        HAL_GigEFreeCamera(records[i]);
    }
    // A capacity smaller than the cameras found keeps the first ones only.
    count = 1;
    ASSERT_EQ(HAL_GigEGetCameras(records, &count), kHalSuccess);
    EXPECT_EQ(count, 1u);
    HAL_GigEFreeCamera(records[0]);
}

TEST_F(GigEDiscovery, ForceIpMovesACameraOutOfItsSubnetAndTheFixUpBringsItBack)
{
    if (peer == nullptr) {
        GTEST_SKIP() << "needs the veth subnet";
    }
    // Lies outside the veth subnet, which gives the fix-up below something to correct.
    const uint32_t outside = Ip("198.51.100.7");
    ASSERT_EQ(HAL_GvcpForceIP(kMakerMacHigh, kMakerMacLowBase | 9, outside, 0xFFFFFF00, 0),
              kHalSuccess);
    EXPECT_EQ(peer->CurrentIp(), outside);
    const HALDiscoveryAck* moved = nullptr;
    // Kept in a local because the pointer from ByMac refers into it.
    const auto answers = Discover();
    moved = ByMac(answers, kMakerMacLowBase | 9);
    ASSERT_NE(moved, nullptr) << "still answers on its interface";
    EXPECT_EQ(moved->currentIp, outside);

    ASSERT_EQ(HAL_GvcpForceAllIPAddresses(), kHalSuccess);
    // Host number 1 is the interface's own; the camera gets 2.
    EXPECT_EQ(peer->CurrentIp(), Ip("198.18.0.2"));
    for (uint32_t n = 2; n <= 4; ++n) {
        // SetUp starts numbering at 2, so camera n sits at index n - 2.
        EXPECT_EQ(cameras[n - 2].server->CurrentIp(), 0x7F000000 | n) << "inside: untouched";
    }

    // Moved out once more, so that the lookup by serial number has a misplaced camera to repair;
    // 1009 is 1000 + 9 from MakerIdentity.
    ASSERT_EQ(HAL_GvcpForceIP(kMakerMacHigh, kMakerMacLowBase | 9, outside, 0xFFFFFF00, 0),
              kHalSuccess);
    ASSERT_EQ(HAL_GvcpForceIPAddressBySerial(1009), kHalSuccess);
    EXPECT_EQ(peer->CurrentIp(), Ip("198.18.0.2"));
}

TEST_F(GigEDiscovery, ForceIpReportsSilenceAndRefusal)
{
    GigELayerSettings settings = HAL_GigEGetLayerSettings();
    const GigELayerSettings saved = settings;
    // 100 ms, so the two calls that end in a time-out do not hold up the run. The settings reach
    // beyond this test and are restored at its end; the checks between are EXPECTs, because a
    // failing ASSERT would leave before the restore.
    settings.forceIpTimeoutUs = 100000;
    HAL_GigESetLayerSettings(settings);
    // Nobody has this MAC address.
    EXPECT_EQ(HAL_GvcpForceIP(kMakerMacHigh, kMakerMacLowBase | 0x77, 0x7F000077, 0xFF000000, 0),
              kHalTimeout);
    // The camera answers, but with an error status: a transfer failure, as opposed to the time-out
    // of a silent one.
    cameras[0].server->SetForceIpAnswer(true, 0x8006);
    EXPECT_EQ(HAL_GvcpForceIP(kMakerMacHigh, kMakerMacLowBase | 2, 0x7F000012, 0xFF000000, 0),
              kHalTransferFailure);
    EXPECT_EQ(cameras[0].server->CurrentIp(), 0x7F000002u) << "a refusal changes nothing";
    // A camera that takes the address but never says so: reported as a time-out.
    cameras[0].server->SetForceIpAnswer(false);
    EXPECT_EQ(HAL_GvcpForceIP(kMakerMacHigh, kMakerMacLowBase | 2, 0x7F000022, 0xFF000000, 0),
              kHalTimeout);
    cameras[0].server->SetForceIpAnswer(true, 0);
    // Asks for another address than the unanswered attempt did (0x12 against 0x22), so the address
    // checked next can only come from this call.
    EXPECT_EQ(HAL_GvcpForceIP(kMakerMacHigh, kMakerMacLowBase | 2, 0x7F000012, 0xFF000000, 0),
              kHalSuccess);
    EXPECT_EQ(cameras[0].server->CurrentIp(), 0x7F000012u);
    HAL_GigESetLayerSettings(saved);
}

TEST_F(GigEDiscovery, PacketSizeDiscoveryAcrossTheVethLinkFollowsItsMtu)
{
    if (peer == nullptr) {
        GTEST_SKIP() << "needs the veth subnet";
    }
    GigECameraInfo_t* records[16] = {};
    uint64_t count = 16;
    ASSERT_EQ(HAL_GigEGetCameras(records, &count), kHalSuccess);
    // Enumeration promises no position for the veth camera, so it is picked out by its address.
    GigECameraInfo_t* far = nullptr;
    for (uint64_t i = 0; i < count; ++i) {
        if (ntohl(records[i]->cameraAddress.sin_addr.s_addr) == Ip(Env("QV2_PEER_IP"))) {
            far = records[i];
        }
    }
    ASSERT_NE(far, nullptr);
    uint32_t size = 0;
    EXPECT_EQ(HAL_GigEDiscoverPacketSize(far, &size), kHalSuccess);
    EXPECT_EQ(size, 9000u) << "a 9000-byte link passes the largest size";
    // The host's end now takes no more than 7500 bytes.
    ASSERT_TRUE(SetMtu(Env("QV2_HOST_VETH_DEVICE").c_str(), 7500));
    EXPECT_EQ(HAL_GigEDiscoverPacketSize(far, &size), kHalSuccess);
    EXPECT_EQ(size, 7000u);
    for (uint64_t i = 0; i < count; ++i) {
        HAL_GigEFreeCamera(records[i]);
    }
}

TEST_F(GigEDiscovery, SwitchedOffLayerFindsNothingWithoutTraffic)
{
    // A writable array, because mkdtemp replaces the X characters in place.
    char directory[] = "/tmp/qv2-gige-switch-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string marker = std::string(directory) + "/disableGigE";
    // The file stays empty: its presence alone switches the layer off.
    FILE* f = std::fopen(marker.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    HAL_SetBusSwitchDirectory(directory);
    GigECameraInfo_t* records[4] = {};
    uint64_t count = 4;
    // A layer that is switched off reports success with a count of zero, not an error.
    EXPECT_EQ(HAL_GigEGetCameras(records, &count), kHalSuccess);
    EXPECT_EQ(count, 0u);
    // Reset before the directory goes away, so later tests do not look for switches there. The
    // marker is deleted first because rmdir only takes an empty directory.
    HAL_SetBusSwitchDirectory(nullptr);
    std::remove(marker.c_str());
    rmdir(directory);
    for (const Served& served : cameras) {
        EXPECT_TRUE(served.server->Log().empty());
    }
}

}  // namespace
