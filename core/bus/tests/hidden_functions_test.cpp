// The hidden-function table against stand-ins for the IEEE 1394 and USB layers
// and a simulated GigE camera. The bus master enumerates GigE by broadcast, so
// every test runs in a private network namespace of its own.
#include "core/bus/hidden_functions.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

#include <gtest/gtest.h>

#include "core/bus/bus_master.h"
#include "core/bus/tests/fake_buses.h"
#include "core/error/internal_error.h"
#include "core/hal/adapters/hardware_interface.h"
#include "core/hal/gige/gige_layer.h"
#include "core/hal/platform/platform.h"
#include "quilvex2/camera_info.h"
#include "quilvex2/host_adapter_stats.h"
#include "quilvex2/internal.h"
#include "quilvex2/time_stamp.h"
#include "tests/sim/gige/sim_gige_camera.h"
#include "tests/sim/sim_camera.h"

namespace Quilvex2 {
namespace {

using namespace HiddenFunctions;
using bus_test::FakeBuses;
using bus_test::FakeCamera;
using namespace std::chrono_literals;

FakeCamera Camera(uint32_t serialNumber)
{
    FakeCamera camera;
    camera.serialNumber = serialNumber;
    return camera;
}

// What entries 0 and 5 are given as a camera: the installed query reads it
// back, as the camera layer's query asks a real camera.
struct TestCamera {
    uint32_t serialNumber = 0;
    bool infoFails = false;
};

CameraBase* AsCamera(TestCamera* camera)
{
    return reinterpret_cast<CameraBase*>(camera);
}

Error QueryTestCamera(CameraBase* camera, CameraInfo* info)
{
    const auto* test = reinterpret_cast<const TestCamera*>(camera);
    if (test->infoFails) {
        return Error();  // the uninitialised error: anything but success
    }
    info->serialNumber = test->serialNumber;
    return InternalError(ErrorType::Ok);
}

struct Outcome {
    ErrorType type;
    std::string description;
};

Outcome OutcomeOf(const Error& error)
{
    return {error.GetType(), error.GetDescription()};
}

class HiddenFunctionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("QV2_IN_NETNS") == nullptr) {
            GTEST_SKIP() << "GigE enumeration broadcasts: only inside a private network namespace";
        }
        SetCameraInfoQuery(&QueryTestCamera);
    }

    void TearDown() override
    {
        SetCameraInfoQuery(nullptr);
        if (master != nullptr) {
            Singleton<BusMaster>::ReleaseInstance();
        }
    }

    // Starts the bus master over the buses as the test set them.
    void Start()
    {
        master = Singleton<BusMaster>::GetInstance();
        ASSERT_EQ(master->Initialize().GetType(), ErrorType::Ok);
    }

    MRXGuid GuidOf(unsigned serialNumber)
    {
        MRXGuid guid;
        EXPECT_EQ(master->GetCameraFromSerialNumber(serialNumber, &guid).GetType(), ErrorType::Ok);
        return guid;
    }

    // The one camera of the registry on `type`'s bus.
    unsigned SerialNumberOn(InterfaceType type)
    {
        unsigned count = 0;
        master->GetNumOfCameras(&count);
        for (unsigned i = 0; i < count; ++i) {
            MRXGuid guid;
            InterfaceType found = InterfaceType::Unknown;
            unsigned serialNumber = 0;
            master->GetCameraFromIndex(i, &guid);
            master->GetCameraSerialNumberFromIndex(i, &serialNumber);
            if (master->GetInterfaceTypeFromGuid(guid, &found) == ErrorType::Ok && found == type) {
                return serialNumber;
            }
        }
        ADD_FAILURE() << "no camera on bus " << static_cast<int>(type);
        return 0;
    }

    FakeBuses buses;
    BusMaster* master = nullptr;
};

TEST(HiddenFunctionTable, KeysFromTheBaseNameTheEntriesInOrder)
{
    struct Row {
        unsigned index;
        void* entry;
    };
    const std::vector<Row> rows = {
        {9, reinterpret_cast<void*>(&SetRepairUnprogrammedSerial)},
        {8, reinterpret_cast<void*>(&SetAcceptUnprogrammedSerial)},
        {7, reinterpret_cast<void*>(&SetGigEHeartbeatBySerial)},
        {6, reinterpret_cast<void*>(&SetUsb3VisionEnabled)},
        {5, reinterpret_cast<void*>(&SetGigEPacketCapture)},
        {4, reinterpret_cast<void*>(&GetHostCycleTime)},
        {3, reinterpret_cast<void*>(&GetHostAdapterStats)},
        {2, reinterpret_cast<void*>(&Set1394SwitchB)},
        {1, reinterpret_cast<void*>(&Set1394SwitchA)},
        {0, reinterpret_cast<void*>(&SetGigEHeartbeatForCamera)},
    };
    ASSERT_EQ(rows.size(), kEntryCount);
    // The callers' contract: the first key is the maker's OUI, the indexes are fixed.
    EXPECT_EQ(kKeyBase, Settings::kVendorOui);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.index);
        EXPECT_EQ(Internal::GetInternal(kKeyBase + row.index), row.entry);
    }
    // Outside the table, including keys below the base that wrap around.
    for (const unsigned key : {kKeyBase + kEntryCount, kKeyBase - 1, 0u, ~0u}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(Internal::GetInternal(key), nullptr);
    }
}

TEST(HiddenFunctionTable, Ieee1394SwitchesAlwaysFail)
{
    for (const unsigned index : {kSet1394SwitchAIndex, kSet1394SwitchBIndex}) {
        SCOPED_TRACE(index);
        const auto entry =
            reinterpret_cast<Set1394SwitchFunction>(Internal::GetInternal(kKeyBase + index));
        const Error result = entry();
        EXPECT_EQ(result.GetType(), ErrorType::Failed);
        EXPECT_STREQ(result.GetDescription(), "Failed");
    }
}

// The three USB switches depend on each other: accepting unprogrammed cameras
// needs USB3 Vision off, and the repair flag needs acceptance on.
TEST(HiddenFunctionTable, UsbSwitchesFollowEachOther)
{
    struct Step {
        const char* name;
        std::function<Error()> call;
        ErrorType type;
    };
    const std::vector<Step> steps = {
        {"accept refused while USB3 Vision is on (at load)",
         [] { return SetAcceptUnprogrammedSerial(1); }, ErrorType::Failed},
        {"repair refused while accept is off", [] { return SetRepairUnprogrammedSerial(true); },
         ErrorType::Failed},
        {"USB3 Vision off by the low byte only", [] { return SetUsb3VisionEnabled(0x100); },
         ErrorType::Ok},
        {"accept taken once USB3 Vision is off", [] { return SetAcceptUnprogrammedSerial(1); },
         ErrorType::Ok},
        {"repair taken", [] { return SetRepairUnprogrammedSerial(true); }, ErrorType::Ok},
        {"repair false leaves it, still success", [] { return SetRepairUnprogrammedSerial(false); },
         ErrorType::Ok},
        {"accept off again", [] { return SetAcceptUnprogrammedSerial(0x100); }, ErrorType::Ok},
        {"repair refused again", [] { return SetRepairUnprogrammedSerial(true); },
         ErrorType::Failed},
        {"USB3 Vision back on", [] { return SetUsb3VisionEnabled(1); }, ErrorType::Ok},
        {"accept refused again", [] { return SetAcceptUnprogrammedSerial(1); }, ErrorType::Failed},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const Error result = step.call();
        EXPECT_EQ(result.GetType(), step.type);
        EXPECT_STREQ(result.GetDescription(), step.type == ErrorType::Ok ? "Success" : "Failed");
    }
}

TEST_F(HiddenFunctionsTest, EntriesOnOneCameraAnswerByItsBus)
{
    sim::SimCamera model;
    sim::GigEIdentity identity;
    identity.ip = 0x7F000002;
    sim::SimGigECamera gige(model, identity);
    buses.Set1394Cameras({Camera(11)});
    buses.SetUsbCameras({Camera(21)});
    Start();
    const unsigned gigeSerial = SerialNumberOn(InterfaceType::GigE);
    ASSERT_NE(gigeSerial, 0u);
    const MRXGuid ieee1394 = GuidOf(11);
    const MRXGuid usb = GuidOf(21);
    const MRXGuid gigeGuid = GuidOf(gigeSerial);
    const MRXGuid unknown{{1, 2, 3, 4}};
    TestCamera camera1394{11};
    TestCamera cameraGigE{gigeSerial};
    TestCamera unlisted{99};
    TestCamera noInfo{11, true};
    HostAdapterStats stats{};
    TimeStamp time{};
    auto capture = std::make_shared<std::vector<OriginalPacket>>();
    const std::vector<unsigned> packetIds = {2, 3};

    const char* notFound = "Camera not found with specified guid.";
    const char* notIeee1394 = "Not implemented for this type of interface.";
    const char* lookupFailed = "GetHwInterfaceFromSerialNumber() failed";
    struct Case {
        const char* name;
        std::function<Error()> call;
        Outcome expected;
    };
    const std::vector<Case> cases = {
        {"stats: null guid",
         [&] { return GetHostAdapterStats(nullptr, &stats); },
         {ErrorType::InvalidParameter, "Invalid guid parameter."}},
        {"stats: null record",
         [&] { return GetHostAdapterStats(&ieee1394, nullptr); },
         {ErrorType::InvalidParameter, "Invalid stats parameter."}},
        {"stats: unknown guid",
         [&] { return GetHostAdapterStats(&unknown, &stats); },
         {ErrorType::NotFound, notFound}},
        {"stats: USB",
         [&] { return GetHostAdapterStats(&usb, &stats); },
         {ErrorType::NotImplemented, notIeee1394}},
        {"stats: GigE with control channel",
         [&] { return GetHostAdapterStats(&gigeGuid, &stats); },
         {ErrorType::NotImplemented, notIeee1394}},
        {"stats: IEEE 1394",
         [&] { return GetHostAdapterStats(&ieee1394, &stats); },
         {ErrorType::Ok, "Success"}},
        {"cycle time: null guid",
         [&] { return GetHostCycleTime(nullptr, &time); },
         {ErrorType::InvalidParameter, "Invalid guid parameter."}},
        {"cycle time: null time before any lookup",
         [&] { return GetHostCycleTime(&unknown, nullptr); },
         {ErrorType::InvalidParameter, "Invalid Timestamp parameter."}},
        {"cycle time: USB",
         [&] { return GetHostCycleTime(&usb, &time); },
         {ErrorType::NotImplemented, notIeee1394}},
        // The stand-in has no host adapter: the layer answers 4.
        {"cycle time: layer failure quoted",
         [&] { return GetHostCycleTime(&ieee1394, &time); },
         {ErrorType::LowLevelFailure, "Unable to get host cycle time. Error 0x4"}},
        {"heartbeat by serial: unknown",
         [&] { return SetGigEHeartbeatBySerial(99, true); },
         {ErrorType::Failed, lookupFailed}},
        {"heartbeat by serial: IEEE 1394",
         [&] { return SetGigEHeartbeatBySerial(11, true); },
         {ErrorType::Failed, "Specified camera is not GigE"}},
        {"heartbeat by serial: GigE on",
         [&] { return SetGigEHeartbeatBySerial(gigeSerial, true); },
         {ErrorType::Ok, "Success"}},
        {"heartbeat by serial: GigE off",
         [&] { return SetGigEHeartbeatBySerial(gigeSerial, false); },
         {ErrorType::Ok, "Success"}},
        {"heartbeat: null camera",
         [&] { return SetGigEHeartbeatForCamera(nullptr, true); },
         {ErrorType::Failed, "GigeCamera pointer is NULL"}},
        {"heartbeat: no camera information",
         [&] { return SetGigEHeartbeatForCamera(AsCamera(&noInfo), true); },
         {ErrorType::Failed, "GetCameraInfo() failed."}},
        {"heartbeat: camera not listed",
         [&] { return SetGigEHeartbeatForCamera(AsCamera(&unlisted), true); },
         {ErrorType::Failed, lookupFailed}},
        // Not refused by bus: the IEEE 1394 interface itself answers 20.
        {"heartbeat: IEEE 1394",
         [&] { return SetGigEHeartbeatForCamera(AsCamera(&camera1394), true); },
         {ErrorType::Failed, "Failed"}},
        {"heartbeat: GigE on",
         [&] { return SetGigEHeartbeatForCamera(AsCamera(&cameraGigE), true); },
         {ErrorType::Ok, "Success"}},
        {"heartbeat: GigE off",
         [&] { return SetGigEHeartbeatForCamera(AsCamera(&cameraGigE), false); },
         {ErrorType::Ok, "Success"}},
        {"capture: null camera",
         [&] { return SetGigEPacketCapture(nullptr, &capture, &packetIds); },
         {ErrorType::InvalidParameter, "Invalid parameter."}},
        {"capture: no camera information",
         [&] { return SetGigEPacketCapture(AsCamera(&noInfo), &capture, &packetIds); },
         {ErrorType::InvalidParameter, "Invalid parameter."}},
        {"capture: camera not listed",
         [&] { return SetGigEPacketCapture(AsCamera(&unlisted), &capture, &packetIds); },
         {ErrorType::Failed, "Failed"}},
        {"capture: IEEE 1394",
         [&] { return SetGigEPacketCapture(AsCamera(&camera1394), &capture, &packetIds); },
         {ErrorType::Failed, "Failed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = OutcomeOf(c.call());
        EXPECT_EQ(outcome.type, c.expected.type);
        EXPECT_EQ(outcome.description, c.expected.description);
    }
    // The IEEE 1394 statistics came from the camera's bus.
    EXPECT_STREQ(stats.phyVendorName, "Unknown");
    // Only the refused capture calls ran, so no one else holds the vector.
    EXPECT_EQ(capture.use_count(), 1);
}

TEST_F(HiddenFunctionsTest, PacketCaptureHookKeepsTheCallersVectorUntilReplaced)
{
    sim::SimCamera model;
    sim::GigEIdentity identity;
    identity.ip = 0x7F000002;
    sim::SimGigECamera gige(model, identity);
    Start();
    TestCamera camera{SerialNumberOn(InterfaceType::GigE)};
    auto capture = std::make_shared<std::vector<OriginalPacket>>();
    const std::vector<unsigned> packetIds = {1, 5};

    const auto entry = reinterpret_cast<SetGigEPacketCaptureFunction>(
        Internal::GetInternal(kKeyBase + kSetGigEPacketCaptureIndex));
    ASSERT_EQ(entry(AsCamera(&camera), &capture, &packetIds).GetType(), ErrorType::Ok);
    // The camera's record shares the vector; the entry's own copy is gone.
    EXPECT_EQ(capture.use_count(), 2);

    // A second hook replaces the first, whose vector the record lets go.
    auto next = std::make_shared<std::vector<OriginalPacket>>();
    ASSERT_EQ(entry(AsCamera(&camera), &next, &packetIds).GetType(), ErrorType::Ok);
    EXPECT_EQ(capture.use_count(), 1);
    EXPECT_EQ(next.use_count(), 2);

    // A null address is not read: the hook's packet ids are cleared.
    EXPECT_EQ(entry(AsCamera(&camera), nullptr, nullptr).GetType(), ErrorType::Ok);
}

TEST_F(HiddenFunctionsTest, CameraEntriesFindNothingUntilTheCameraLayerAnswers)
{
    buses.Set1394Cameras({Camera(11)});
    Start();
    SetCameraInfoQuery(nullptr);
    TestCamera camera{11};
    EXPECT_STREQ(SetGigEHeartbeatForCamera(AsCamera(&camera), true).GetDescription(),
                 "GetCameraInfo() failed.");
    EXPECT_EQ(SetGigEPacketCapture(AsCamera(&camera), nullptr, nullptr).GetType(),
              ErrorType::InvalidParameter);
}

TEST_F(HiddenFunctionsTest, SharedLookupKeepsTheInterfaceOfARemovedCamera)
{
    buses.Set1394Cameras({Camera(11), Camera(12)});
    Start();
    std::shared_ptr<HardwareInterface> bySerial;
    std::shared_ptr<HardwareInterface> byGuid;
    ASSERT_EQ(master->GetHwInterfaceFromSerialNumber(12, &bySerial).GetType(), ErrorType::Ok);
    ASSERT_EQ(master->GetHwInterfaceFromGuid(GuidOf(12), &byGuid).GetType(), ErrorType::Ok);
    EXPECT_EQ(bySerial, byGuid);

    buses.Set1394Cameras({Camera(11)});
    master->RescanAndWait(10s);
    EXPECT_EQ(master->GetHwInterfaceFromSerialNumber(12, &bySerial).GetType(), ErrorType::NotFound);
    // Closed by the bus master, but still an object that answers.
    ASSERT_NE(bySerial, nullptr);
    EXPECT_FALSE(bySerial->HasValidHandle());
    EXPECT_EQ(bySerial->GetInterfaceType(), InterfaceType::Ieee1394);
    TimeStamp time{};
    EXPECT_EQ(bySerial->GetHostCycleTime(&time), kHalNoDevice);
}

// A rescan that drops the camera while an entry is inside a call on its
// interface: the entry's reference keeps the interface alive until it returns.
TEST_F(HiddenFunctionsTest, EntryHoldsTheInterfaceItUsesThroughARescanThatDropsTheCamera)
{
    buses.Set1394Cameras({Camera(11)});
    Start();
    const MRXGuid guid = GuidOf(11);
    const std::weak_ptr<HardwareInterface> used = master->GetHwInterfaceFromGuid(guid);
    const std::thread::id caller = std::this_thread::get_id();
    bool dropped = false;
    bool aliveWhileUsed = false;
    // The statistics read the bus information on the calling thread.
    buses.SetBusInfoHook([&] {
        if (std::this_thread::get_id() != caller || dropped) {
            return;
        }
        dropped = true;
        buses.Set1394Cameras({});
        master->RescanAndWait(10s);
        aliveWhileUsed = !used.expired();
    });
    HostAdapterStats stats{};
    EXPECT_EQ(GetHostAdapterStats(&guid, &stats).GetType(), ErrorType::Ok);
    buses.SetBusInfoHook(nullptr);

    ASSERT_TRUE(dropped);
    EXPECT_EQ(master->GetHwInterfaceFromGuid(guid), nullptr);
    EXPECT_TRUE(aliveWhileUsed);
    EXPECT_TRUE(used.expired());  // freed once the entry let it go
}

// Rescans drop and bring back the camera while other threads run the entries
// that look it up: each entry must use an interface it holds, never one the
// rescan freed (ThreadSanitizer and AddressSanitizer builds see any such use).
TEST_F(HiddenFunctionsTest, LookupsRacingRescansUseOnlyInterfacesTheyHold)
{
    // Without the GigE discovery a rescan takes moments, so the camera's
    // interface is freed often while the lookers run.
    std::string switches = ::testing::TempDir() + "qv2_hidden_XXXXXX";
    ASSERT_NE(::mkdtemp(switches.data()), nullptr);
    std::ofstream(switches + "/disableGigE").put('\n');
    HAL_SetBusSwitchDirectory(switches.c_str());
    struct Restore {
        std::string directory;
        ~Restore()
        {
            HAL_SetBusSwitchDirectory(nullptr);
            std::filesystem::remove_all(directory);
        }
    } restore{switches};

    buses.Set1394Cameras({Camera(11)});
    Start();
    const MRXGuid guid = GuidOf(11);
    constexpr int kLookers = 3;
    constexpr int kRescans = 401;  // odd: the camera is gone at the end
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::atomic<int> found{0};
    std::atomic<int> unexpected{0};
    std::mutex firstUnexpectedMutex;
    std::string firstUnexpected;
    const auto Unexpected = [&](const Error& error) {
        unexpected.fetch_add(1);
        std::lock_guard<std::mutex> lock(firstUnexpectedMutex);
        if (firstUnexpected.empty()) {
            firstUnexpected =
                std::to_string(static_cast<int>(error.GetType())) + " " + error.GetDescription();
        }
    };

    std::vector<std::thread> lookers;
    for (int i = 0; i < kLookers; ++i) {
        lookers.emplace_back([&] {
            TestCamera camera{11};
            bool first = true;
            while (!stop.load()) {
                HostAdapterStats stats{};
                const Error statsResult = GetHostAdapterStats(&guid, &stats);
                if (statsResult == ErrorType::Ok) {
                    found.fetch_add(1);
                } else if (statsResult != ErrorType::NotFound && statsResult != ErrorType::Failed) {
                    // Failed: found, but a rescan closed the interface before
                    // the query reached it (the entry's reference keeps it
                    // alive, not open).
                    Unexpected(statsResult);
                }
                // Found or not, both answer type 1; only the way there differs.
                for (const Error& heartbeat :
                     {SetGigEHeartbeatBySerial(11, true),
                      SetGigEHeartbeatForCamera(AsCamera(&camera), true)}) {
                    if (heartbeat != ErrorType::Failed) {
                        Unexpected(heartbeat);
                    }
                }
                if (first) {
                    first = false;
                    started.fetch_add(1);
                }
            }
        });
    }
    while (started.load() < kLookers) {
        std::this_thread::sleep_for(1ms);
    }
    for (int i = 0; i < kRescans; ++i) {
        buses.Set1394Cameras(i % 2 == 0 ? std::vector<FakeCamera>{} : std::vector{Camera(11)});
        master->RescanAndWait(10s);
    }
    stop = true;
    for (std::thread& looker : lookers) {
        looker.join();
    }
    EXPECT_EQ(unexpected.load(), 0) << "first: " << firstUnexpected;
    EXPECT_GT(found.load(), 0);  // each looker's first lookup came before any rescan
    HostAdapterStats stats{};
    EXPECT_EQ(GetHostAdapterStats(&guid, &stats).GetType(), ErrorType::NotFound);
}

}  // namespace
}  // namespace Quilvex2
