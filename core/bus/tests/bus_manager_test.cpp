// The bus manager over the bus master, with stand-ins for the IEEE 1394 and
// USB layers and simulated GigE cameras: its argument checks and their order,
// the answers of a bus manager whose start failed, wrapped errors, the
// requests on one camera, the topology tree and the driver checks. GigE
// enumeration broadcasts, so every test runs in a private network namespace.
#include "quilvex2/bus_manager.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/bus/bus_master.h"
#include "core/bus/tests/fake_buses.h"
#include "core/bus/tests/test_support.h"
#include "core/hal/adapters/gige_interface.h"
#include "core/hal/adapters/hardware_interface.h"
#include "quilvex2/topology_node.h"
#include "quilvex2/utilities.h"
#include "tests/sim/gige/sim_gige_camera.h"
#include "tests/sim/sim_camera.h"

namespace Quilvex2 {
namespace {

using bus_test::Describe;
using bus_test::FakeBuses;
using bus_test::FakeCamera;
using NodeType = TopologyNode::NodeType;

// The node and port count only for IEEE 1394 cameras placed in a topology, so other tests leave
// them 0. Fields not passed here keep the defaults of FakeCamera, and the topology test sets usb3
// on the result.
FakeCamera Camera(uint32_t serialNumber, uint64_t node = 0, uint64_t port = 0)
{
    FakeCamera camera;
    camera.serialNumber = serialNumber;
    camera.node = node;
    camera.port = port;
    return camera;
}

// Compares the whole text as well as the type. The std::string makes it a comparison of contents,
// not of pointers. A mismatch is reported without ending the test, so later checks still run.
void ExpectError(const Error& error, ErrorType type, const std::string& text)
{
    EXPECT_EQ(error.GetType(), type);
    EXPECT_EQ(std::string(error.GetDescription()), text);
}

// A callback that is not null, so that a registration with a bad type gets past the null check and
// is refused for its type.
void Ignore(void*, unsigned)
{}

// Members are destroyed in reverse order: the GigE camera goes before the model it serves, and
// both outlive any bus manager that is a local of a test body. Keep gige declared after model.
class BusManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running at all. Only the presence of the
        // variable counts, not its value.
        if (std::getenv("QV2_IN_NETNS") == nullptr) {
            GTEST_SKIP() << "GigE enumeration broadcasts: only inside a private network namespace";
        }
    }

    /// One simulated GigE camera on 127.0.0.2.
    void ServeGigE()
    {
        // The tests that need this camera call this before they create their bus manager, so that
        // it already answers when the manager first lists its cameras.
        sim::GigEIdentity identity;
        identity.ip = 0x7F000002;
        gige = std::make_unique<sim::SimGigECamera>(model, identity);
    }

    MRXGuid GuidOf(BusManager& manager, unsigned serialNumber)
    {
        // Uses EXPECT because the ASSERT macros return without a value and do not compile in a
        // function that returns one. After a failed lookup the caller therefore still gets a GUID,
        // and the test goes on.
        MRXGuid guid;
        EXPECT_EQ(manager.GetCameraFromSerialNumber(serialNumber, &guid).GetType(), ErrorType::Ok);
        return guid;
    }

    FakeBuses buses;
    sim::SimCamera model;
    std::unique_ptr<sim::SimGigECamera> gige;
};

// One call of the bus manager, with what it answers on a started bus
// manager and on one whose start failed.
struct Call {
    // Passed to SCOPED_TRACE, so that a failure inside the shared loops names its row.
    const char* name;
    std::function<Error(BusManager&)> call;
    ErrorType onValid;
    const char* validText;  // null: not looked at
    ErrorType onInvalid;
    // Null here also means that the text is not looked at.
    const char* invalidText;
};

// One table is run on a started manager and on a failed one. A row with the same error in both
// columns is refused before the state is looked at. A row that turns into InvalidBusManager in the
// second column is checked, or answered, only after the state check.
TEST_F(BusManagerTest, ArgumentChecksComeBeforeTheStateCheckAndTheStateCheckBeforeTheRest)
{
    // The lambdas in the table capture these locals by reference, so they must outlive every run
    // of the table.
    MRXGuid guid;
    unsigned value = 0;
    bool flag = false;
    InterfaceType type = InterfaceType::Unknown;
    void* handle = nullptr;
    constexpr const char* kInvalid = "Invalid Bus Manager object.";
    // A value that the manager refuses as a callback type. The cast is needed because no named
    // enumerator can reach that check.
    const auto badType = static_cast<BusCallbackType>(3);
    const std::vector<Call> calls = {
        {"count, null", [](BusManager& m) { return m.GetNumOfCameras(nullptr); },
         ErrorType::InvalidParameter, "Invalid pNumDevices.", ErrorType::InvalidParameter,
         "Invalid pNumDevices."},
        {"by index, null", [](BusManager& m) { return m.GetCameraFromIndex(0, nullptr); },
         ErrorType::InvalidParameter, "Invalid pGuid.", ErrorType::InvalidParameter,
         "Invalid pGuid."},
        {"by serial, null", [](BusManager& m) { return m.GetCameraFromSerialNumber(1, nullptr); },
         ErrorType::InvalidParameter, "Invalid pGuid.", ErrorType::InvalidParameter,
         "Invalid pGuid."},
        {"by address, null",
         [](BusManager& m) { return m.GetCameraFromIPAddress(IPAddress(), nullptr); },
         ErrorType::InvalidParameter, "Invalid pGuid.", ErrorType::InvalidParameter,
         "Invalid pGuid."},
        {"serial by index, null",
         [](BusManager& m) { return m.GetCameraSerialNumberFromIndex(0, nullptr); },
         ErrorType::InvalidParameter, "Invalid pSerialNumber.", ErrorType::InvalidParameter,
         "Invalid pSerialNumber."},
        {"reset, null guid", [](BusManager& m) { return m.FireBusReset(nullptr); },
         ErrorType::InvalidParameter, nullptr, ErrorType::InvalidParameter, nullptr},
        {"interface type, null guid",
         [&](BusManager& m) { return m.GetInterfaceTypeFromGuid(nullptr, &type); },
         ErrorType::InvalidParameter, nullptr, ErrorType::InvalidParameter, nullptr},
        {"register, null function",
         [&](BusManager& m) {
             // The handle and the type are good here, so only the null function can cause the
             // refusal.
             return m.RegisterCallback(nullptr, BusCallbackType::Arrival, nullptr, &handle);
         },
         ErrorType::InvalidParameter, "Invalid busEventCallback.", ErrorType::InvalidParameter,
         "Invalid busEventCallback."},
        {"register, type 3: after the state check, before the bus master",
         [&](BusManager& m) { return m.RegisterCallback(&Ignore, badType, nullptr, &handle); },
         ErrorType::InvalidParameter, "Invalid callback type specified.",
         ErrorType::InvalidBusManager, kInvalid},
        {"unregister, null", [](BusManager& m) { return m.UnregisterCallback(nullptr); },
         ErrorType::InvalidParameter, "Invalid callbackHandle.", ErrorType::InvalidParameter,
         "Invalid callbackHandle."},
        // The bus master's own check, passed on as it is.
        {"devices, null", [](BusManager& m) { return m.GetNumOfDevices(nullptr); },
         ErrorType::InvalidParameter, "Invalid number of devices parameter.",
         ErrorType::InvalidBusManager, kInvalid},
        {"count", [&](BusManager& m) { return m.GetNumOfCameras(&value); }, ErrorType::Ok, nullptr,
         ErrorType::InvalidBusManager, kInvalid},
        {"by index", [&](BusManager& m) { return m.GetCameraFromIndex(0, &guid); }, ErrorType::Ok,
         nullptr, ErrorType::InvalidBusManager, kInvalid},
        {"device by index", [&](BusManager& m) { return m.GetDeviceFromIndex(0, &guid); },
         ErrorType::Ok, nullptr, ErrorType::InvalidBusManager, kInvalid},
        {"topology", [](BusManager& m) { return m.GetTopology(nullptr); },
         ErrorType::InvalidParameter, "Invalid topology node address.",
         ErrorType::InvalidBusManager, kInvalid},
        {"controllable, null guid",
         [&](BusManager& m) { return m.IsCameraControlable(nullptr, &flag); },
         ErrorType::InvalidParameter, "MRXGuid cannot be NULL.", ErrorType::InvalidBusManager,
         kInvalid},
        {"rescan", [](BusManager& m) { return m.RescanBus(); }, ErrorType::Ok, nullptr,
         ErrorType::InvalidBusManager, kInvalid},
        {"phy read, unknown guid",
         [&](BusManager& m) { return m.ReadPhyRegister(MRXGuid(), 0, 0, 0, &value); },
         ErrorType::NotFound, nullptr, ErrorType::InvalidBusManager, kInvalid},
        {"USB link, unknown guid",
         [&](BusManager& m) { return m.GetUsbLinkInfo(MRXGuid(), &value); }, ErrorType::NotFound,
         nullptr, ErrorType::InvalidBusManager, kInvalid},
    };

    // One camera is enough for the rows that ask for index 0 to succeed on the started manager.
    buses.Set1394Cameras({Camera(11)});
    {
        // The block ends this manager before the layer is made to fail, so that the next manager
        // has to start the bus master itself and cannot join a running one.
        BusManager valid;
        for (const Call& c : calls) {
            SCOPED_TRACE(c.name);
            const Error error = c.call(valid);
            EXPECT_EQ(error.GetType(), c.onValid);
            if (c.validText != nullptr) {
                EXPECT_EQ(std::string(error.GetDescription()), c.validText);
            }
        }
        // The table ran a rescan and several refused calls; the list must still hold the one
        // camera.
        unsigned count = 0;
        ASSERT_EQ(valid.GetNumOfCameras(&count).GetType(), ErrorType::Ok);
        EXPECT_EQ(count, 1u);
    }

    // The 1394 layer cannot list its ports: the start fails, and stays failed.
    buses.SetDevicesStatus(kHalFailure);
    // Construction itself reports nothing, so the failed start shows only in the answers of the
    // calls below.
    BusManager invalid;
    // The first round runs while the layer still fails, the second after it has recovered. Equal
    // answers in both show that the manager remembers its failed start and does not try again on a
    // later call.
    for (int round = 0; round < 2; ++round) {
        for (const Call& c : calls) {
            SCOPED_TRACE(c.name);
            const Error error = c.call(invalid);
            EXPECT_EQ(error.GetType(), c.onInvalid);
            if (c.invalidText != nullptr) {
                EXPECT_EQ(std::string(error.GetDescription()), c.invalidText);
            }
        }
        buses.SetDevicesStatus(kHalSuccess);  // a later start would work; this one stays failed
    }
    // The failed manager is still alive here, so these zeros show that it holds nothing, not
    // merely that its destructor cleaned up.
    EXPECT_EQ(buses.LiveRegistrations(), 0);
    EXPECT_EQ(Singleton<BusMaster>::UserCount(), 0) << "a failed start holds no reference";

    // A new bus manager starts again.
    BusManager again;
    // Starting works although the failed manager still exists beside this one: the failure belongs
    // to that object, not to the process.
    unsigned count = 0;
    EXPECT_EQ(again.GetNumOfCameras(&count).GetType(), ErrorType::Ok);
}

TEST_F(BusManagerTest, BusMasterFailuresComeBackWrappedWithTheirCause)
{
    buses.Set1394Cameras({Camera(11)});
    BusManager manager;
    MRXGuid guid;
    unsigned serial = 0;
    InterfaceType type = InterfaceType::GigE;

    // The outer type and text are what the caller of the bus manager sees; the cause fields are
    // what the bus master answered underneath.
    struct Case {
        const char* name;
        Error error;
        ErrorType type;
        const char* text;
        ErrorType causeType;
        const char* causeText;
    };
    // The calls run in row order while the array is built, before the loop checks any of them.
    // With one camera listed, index 1 gives "(1/1)" and index 3 gives "(3/1)": the index asked
    // for, then the number of cameras. The unregister row passes the address of guid as a handle
    // that was never registered. The last two rows look up that same guid, still blank, which
    // matches no camera.
    const Case cases[] = {
        {"index", manager.GetCameraFromIndex(1, &guid), ErrorType::BusMasterFailure,
         "Failed to get the camera from the index.", ErrorType::InvalidParameter,
         "Invalid index parameter (1/1)."},
        {"serial", manager.GetCameraFromSerialNumber(99, &guid), ErrorType::BusMasterFailure,
         "Failed to get the camera from the serial number.", ErrorType::Failed,
         "Camera with specified serial number was not found."},
        {"serial by index", manager.GetCameraSerialNumberFromIndex(3, &serial),
         ErrorType::BusMasterFailure, "Failed to get the serial number from the index.",
         ErrorType::InvalidParameter, "Invalid index parameter (3/1)."},
        {"address", manager.GetCameraFromIPAddress(IPAddress{{10, 1, 2, 3}}, &guid),
         ErrorType::BusMasterFailure, nullptr, ErrorType::NotFound,
         "Device with matching MRXGuid was not found."},
        {"unregister", manager.UnregisterCallback(&guid), ErrorType::BusMasterFailure,
         "Failed to unregister callback.", ErrorType::InvalidParameter, "Invalid callback handle."},
        // The bus master's own type and text, with it as the cause.
        {"interface type", manager.GetInterfaceTypeFromGuid(&guid, &type), ErrorType::NotFound,
         "Device with matching MRXGuid was not found.", ErrorType::NotFound,
         "Device with matching MRXGuid was not found."},
        {"reset", manager.FireBusReset(&guid), ErrorType::NotFound,
         "Camera not found with specified guid.", ErrorType::NotFound,
         "Camera not found with specified guid."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.GetType(), c.type);
        if (c.text != nullptr) {
            EXPECT_EQ(std::string(c.error.GetDescription()), c.text);
        }
        // Holds for the rows that keep the bus master's own type and text too: the outer error
        // still names the bus manager, and only its cause names the bus master.
        EXPECT_STREQ(c.error.GetFilename(), "BusManager");
        const Error cause = c.error.GetCause();
        EXPECT_EQ(cause.GetType(), c.causeType);
        EXPECT_EQ(std::string(cause.GetDescription()), c.causeText);
        EXPECT_STREQ(cause.GetFilename(), "BusMaster");
    }
    EXPECT_EQ(guid, MRXGuid()) << "a failed lookup clears the answer";
    // It started as GigE, so Unknown shows that the failed query overwrote it.
    EXPECT_EQ(type, InterfaceType::Unknown);
}

TEST_F(BusManagerTest, RequestsOnOneCameraAnswerForItsBus)
{
    ServeGigE();
    buses.Set1394Cameras({Camera(11)});
    buses.SetUsbCameras({Camera(21)});
    BusManager manager;
    MRXGuid ieee1394 = GuidOf(manager, 11);
    MRXGuid usb = GuidOf(manager, 21);
    MRXGuid gigE;
    // The GigE camera is fetched by index, not by serial number: it follows the one IEEE 1394
    // camera (index 0) and the one USB camera (index 1).
    ASSERT_EQ(manager.GetCameraFromIndex(2, &gigE).GetType(), ErrorType::Ok);
    MRXGuid unknown;
    // Any value that no listed camera has will do; it also differs from a blank GUID.
    unknown.value[0] = 0x12345678;

    // A marker value: any write by a failing query below would change it.
    unsigned value = 0xA5A5;
    // Reading gets as far as each interface, which fails it with its own code, while writing is
    // answered the same way on each bus.
    for (const MRXGuid& guid : {ieee1394, usb, gigE}) {
        ExpectError(manager.ReadPhyRegister(guid, 0, 1, 2, &value), ErrorType::LowLevelFailure,
                    "Unable to read phy register. Error 0x5");
        ExpectError(manager.WritePhyRegister(guid, 0, 1, 2, 3), ErrorType::NotImplemented,
                    "This function has not been implemented.");
    }
    // Both functions have the same signature, so one loop can call them through a member pointer.
    // The three GUIDs stop at three stages: the USB camera at the register read, the GigE camera
    // at the check of its interface, the unknown one at the lookup.
    for (const auto& call : {&BusManager::GetUsbLinkInfo, &BusManager::GetUsbPortStatus}) {
        ExpectError((manager.*call)(usb, &value), ErrorType::LowLevelFailure,
                    "Unable to read card register.");
        ExpectError((manager.*call)(gigE, &value), ErrorType::NotSupported,
                    "Unsupported Hardware Interface.");
        ExpectError((manager.*call)(unknown, &value), ErrorType::NotFound,
                    "Camera not found with specified guid.");
    }
    EXPECT_EQ(value, 0xA5A5u) << "no failed query writes its answer";
    ExpectError(manager.ReadPhyRegister(unknown, 0, 0, 0, &value), ErrorType::NotFound,
                "Camera not found with specified guid.");
    // A known camera gets NotImplemented for the same call, so the lookup comes before that
    // answer.
    ExpectError(manager.WritePhyRegister(unknown, 0, 0, 0, 0), ErrorType::NotFound,
                "Camera not found with specified guid.");
    // The camera is found, so this is the interface's failure and not the NotFound of an unknown
    // GUID.
    ExpectError(manager.FireBusReset(&gigE), ErrorType::LowLevelFailure,
                "Unable to fire bus reset. Error 0x5");

    bool controllable = false;
    // Only the refusal is checked for these two buses; the GigE answer has several cases and a
    // test of its own.
    ExpectError(manager.IsCameraControlable(&ieee1394, &controllable), ErrorType::NotSupported,
                "Unsupported Hardware Interface.");
    ExpectError(manager.IsCameraControlable(&usb, &controllable), ErrorType::NotSupported,
                "Unsupported Hardware Interface.");
}

TEST_F(BusManagerTest, ControlCheckReadsWhoHoldsTheCamera)
{
    ServeGigE();
    BusManager manager;
    MRXGuid guid;
    ASSERT_EQ(manager.GetCameraFromIndex(0, &guid).GetType(), ErrorType::Ok);

    // This process's end of the control channel, as the interface reports it.
    BusMaster* master = Singleton<BusMaster>::GetInstance();
    // The shared pointer keeps the interface usable for the rest of the test, independently of the
    // reference to the bus master that is given back next.
    const std::shared_ptr<HardwareInterface> shared = master->GetHwInterfaceFromGuid(guid);
    Singleton<BusMaster>::ReleaseInstance();
    // The local port and address are read through the GigE class, so the cast also proves that
    // index 0 is the GigE camera.
    auto* hw = dynamic_cast<GigEInterface*>(shared.get());
    ASSERT_NE(hw, nullptr);
    unsigned localPort = 0, localIp = 0;
    ASSERT_EQ(hw->GetLocalPort(&localPort), kHalSuccess);
    ASSERT_EQ(hw->GetLocalIPAddress(&localIp), kHalSuccess);

    constexpr uint32_t kPortRegister = 0x0A04;
    constexpr uint32_t kIpRegister = 0x0A14;
    // The port and address are held in 64 bits, so that -1 stays apart from every 32-bit register
    // value: 0xFFFFFFFF would be 4294967295 there, not -1.
    constexpr int kUndefined = -1;
    struct Case {
        const char* name;
        // Written to the CCP register. With 0 the answer is yes without the other two registers;
        // with 2 the check goes on to the port and then the address.
        uint32_t privilege;
        int64_t port;  // kUndefined: the camera has no such register
        int64_t ip;
        bool answer;
        ErrorType type;
        const char* text;
    };
    // The camera gains the two registers as the cases go on (it cannot lose one).
    const Case cases[] = {
        {"nobody holds it", 0, kUndefined, kUndefined, true, ErrorType::Ok, "Ok."},
        {"no port register", 2, kUndefined, kUndefined, false, ErrorType::RegisterReadFailed,
         "Fail to read CCP register!"},
        {"our port, no address register", 2, localPort, kUndefined, false,
         ErrorType::RegisterReadFailed, "Fail to read CCP register!"},
        {"another port", 2, localPort + 1, localIp, false, ErrorType::Ok, "Ok."},
        {"our port, another address", 2, localPort, localIp + 1, false, ErrorType::Ok, "Ok."},
        {"our port and address", 2, localPort, localIp, true, ErrorType::Ok, "Ok."},
    };
    // Row order matters: rows that need a register to be absent must come before the row that
    // first defines it. The third row defines the port register and the fourth the address
    // register; from then on both are only overwritten.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model.Poke(sim::bootstrap::kCcp, c.privilege);
        for (auto [address, value] : {std::pair{kPortRegister, c.port}, {kIpRegister, c.ip}}) {
            if (value == kUndefined) {
                // Guards that order. If an earlier row had defined the register, this row would
                // silently test a different case.
                ASSERT_FALSE(model.IsDefined(address));
            } else if (model.IsDefined(address)) {
                model.Poke(address, static_cast<uint32_t>(value));
            } else {
                model.DefineRegister(address, {static_cast<uint32_t>(value), 0xFFFFFFFF, 0, 1});
            }
        }
        // Starts as the opposite of the expected answer, so a call that leaves it untouched fails
        // the check. This covers the failing reads too: they must write false as well as return an
        // error.
        bool answer = !c.answer;
        ExpectError(manager.IsCameraControlable(&guid, &answer), c.type, c.text);
        EXPECT_EQ(answer, c.answer);
    }
}

TEST_F(BusManagerTest, RescanReturnsWithTheNewListInPlace)
{
    buses.SetUsbCameras({Camera(21)});
    BusManager manager;
    // The callback is a plain function pointer, so the object travels as the user pointer and is
    // cast back in Call. The mutex is needed because deliveries come on another thread while the
    // test reads the list.
    struct Seen {
        static void Call(void* self, unsigned serial)
        {
            auto* seen = static_cast<Seen*>(self);
            std::lock_guard<std::mutex> lock(seen->mutex);
            seen->serials.push_back(serial);
        }
        std::mutex mutex;
        std::vector<unsigned> serials;  // guarded by mutex
    } arrivals;
    void* handle = nullptr;
    // Registered after the manager has started with camera 21, so that only cameras added later
    // should be heard.
    ASSERT_EQ(manager.RegisterCallback(&Seen::Call, BusCallbackType::Arrival, &arrivals, &handle)
                  .GetType(),
              ErrorType::Ok);
    // Each round keeps the earlier cameras and adds one: round 0 lists 21 and 30, round 1 adds 31,
    // round 2 adds 32. The counts are thus 2, 3 and 4, which is round + 2, with one arrival per
    // round.
    for (unsigned round = 0; round < 3; ++round) {
        std::vector<FakeCamera> cameras = {Camera(21)};
        for (unsigned n = 0; n <= round; ++n) {
            cameras.push_back(Camera(30 + n));
        }
        buses.SetUsbCameras(cameras);
        ASSERT_EQ(manager.RescanBus().GetType(), ErrorType::Ok);
        // No waiting: the cycle that took the request has ended.
        unsigned count = 0;
        ASSERT_EQ(manager.GetNumOfCameras(&count).GetType(), ErrorType::Ok);
        EXPECT_EQ(count, round + 2);
    }
    // Deliveries run on a thread of their own: wait for the third.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The lock is taken anew on each pass, so that the delivery thread can add its entry in
    // between. If an arrival never comes, the loop ends at the deadline and the last comparison
    // fails.
    while (std::chrono::steady_clock::now() < deadline) {
        std::lock_guard<std::mutex> lock(arrivals.mutex);
        if (arrivals.serials.size() >= 3) {
            break;
        }
    }
    // Must come before arrivals goes out of scope: it is declared after the manager, so it is
    // destroyed first, while the callback would still point to it.
    ASSERT_EQ(manager.UnregisterCallback(handle).GetType(), ErrorType::Ok);
    std::lock_guard<std::mutex> lock(arrivals.mutex);
    // The exact list also rules out an arrival for camera 21, a repeat for a camera that stayed,
    // and a wrong order.
    EXPECT_EQ(arrivals.serials, (std::vector<unsigned>{30, 31, 32}));
}

TEST_F(BusManagerTest, TopologyDrawsEachBusWithEveryCameraOnItsOwnNode)
{
    // Port 0: nodes 0 (leaf), 1 (leaf), 2 (one child), 3 (root); cameras on
    // nodes 1 and 3. Port 1: the same map, a camera on node 0.
    buses.SetSelfIds({0x80000080u, 0x81000080u, 0x820000E0u, 0x830000F0u});
    // The low six bits of an IEEE 1394 node ID are the node's number on its bus: 0xFFC1 is node 1,
    // 0xFFC3 node 3 and 0xFFC0 node 0. The last argument is the port.
    buses.Set1394Cameras({Camera(11, 0xFFC1, 0), Camera(12, 0xFFC3, 0), Camera(13, 0xFFC0, 1)});
    FakeCamera usb3 = Camera(23);
    usb3.usb3 = true;
    buses.SetUsbCameras({Camera(21), usb3, Camera(22)});
    ServeGigE();
    BusManager manager;

    TopologyNode root;
    ASSERT_EQ(manager.GetTopology(&root).GetType(), ErrorType::Ok);
    // Each node reads as its number, its ports (2 towards the parent, 3 towards a child), a star
    // if it carries a camera, and its children in brackets. On port 0, node 2 has one child and
    // takes node 1, the nearest lower one; root node 3 then takes 0 and 2. Node 3 also gets a
    // leading 2 for its link up to the bus node.
    EXPECT_EQ(Describe(root),
              "0:3,3,3,3(0:2,3,3(3:2,3,3*(0:2 2:3,2(1:2*)) 3:2,3,3(0:2* 2:3,2(1:2))) "
              "0:2,3,3(0:2* 1:2*) 0:2,3(0:2*) 0:2,3(0:2*))");
    EXPECT_EQ(root.GetNodeType(), NodeType::Computer);
    EXPECT_EQ(root.GetInterfaceType(), InterfaceType::Unknown);
    // The order in which the buses hang under the root. USB cameras are split over two buses by
    // their speed, though they come from one list.
    const InterfaceType busTypes[] = {InterfaceType::Ieee1394, InterfaceType::Usb2,
                                      InterfaceType::Usb3, InterfaceType::GigE};
    for (unsigned i = 0; i < 4; ++i) {
        EXPECT_EQ(root.GetChild(i).GetNodeType(), NodeType::Bus);
        EXPECT_EQ(root.GetChild(i).GetInterfaceType(), busTypes[i]);
    }
    // Each camera carries its own identity, on its own node.
    const TopologyNode port0 = root.GetChild(0).GetChild(0);
    // The subtree of a port starts at the root node of its map, here node 3, which carries camera
    // 12 itself.
    EXPECT_EQ(port0.GetGuid(), GuidOf(manager, 12));
    // Child 1 of node 3 is node 2, and its only child is node 1, the place of camera 11.
    EXPECT_EQ(port0.GetChild(1).GetChild(0).GetGuid(), GuidOf(manager, 11));
    // Node 0 of this port has no camera, so its GUID stays blank.
    EXPECT_EQ(port0.GetChild(0).GetGuid(), MRXGuid());
    EXPECT_EQ(root.GetChild(0).GetChild(1).GetChild(0).GetGuid(), GuidOf(manager, 13));
    // The USB list is 21, 23, 22. Camera 23 goes to the USB 3 bus, so 22 is the second child here.
    EXPECT_EQ(root.GetChild(1).GetChild(1).GetGuid(), GuidOf(manager, 22));
    EXPECT_EQ(root.GetChild(1).GetChild(1).GetInterfaceType(), InterfaceType::Usb2);
    EXPECT_EQ(root.GetChild(2).GetChild(0).GetGuid(), GuidOf(manager, 23));
    EXPECT_EQ(root.GetChild(2).GetChild(0).GetInterfaceType(), InterfaceType::Usb3);
    MRXGuid gigEGuid;
    // Three IEEE 1394 cameras take indexes 0 to 2 and three USB cameras 3 to 5, which leaves 6 for
    // the GigE camera.
    ASSERT_EQ(manager.GetCameraFromIndex(6, &gigEGuid).GetType(), ErrorType::Ok);
    EXPECT_EQ(root.GetChild(3).GetChild(0).GetGuid(), gigEGuid);
    EXPECT_EQ(root.GetChild(3).GetChild(0).GetInterfaceType(), InterfaceType::GigE);

    // A port whose self-IDs cannot be read is left out with its cameras.
    buses.SetSelfIds({}, kHalTimeout);
    ASSERT_EQ(manager.GetTopology(&root).GetType(), ErrorType::Ok);
    // Both ports are unreadable, so the whole IEEE 1394 bus goes and the root keeps three
    // children. The same root object was passed again, so the call must replace the old tree, not
    // add to it.
    EXPECT_EQ(Describe(root), "0:3,3,3(0:2,3,3(0:2* 1:2*) 0:2,3(0:2*) 0:2,3(0:2*))");
}

TEST_F(BusManagerTest, TopologyWithoutCamerasIsALoneRoot)
{
    BusManager manager;
    // Filled with values that differ from the expected ones, and given a child, to show that the
    // call resets the node's number, type, interface and children.
    TopologyNode root(MRXGuid(), 7, NodeType::Bus, InterfaceType::GigE);
    root.AddChild(TopologyNode());
    ASSERT_EQ(manager.GetTopology(&root).GetType(), ErrorType::Ok);
    EXPECT_EQ(Describe(root), "0:");
    EXPECT_EQ(root.GetNodeType(), NodeType::Computer);
    EXPECT_EQ(root.GetInterfaceType(), InterfaceType::Unknown);
}

TEST_F(BusManagerTest, DriverChecksFindTheCameraOnEveryBus)
{
    ServeGigE();
    buses.Set1394Cameras({Camera(11)});
    buses.SetUsbCameras({Camera(21)});
    // Kept outside the block because the GUIDs are used again after the manager is gone.
    std::vector<MRXGuid> guids;
    {
        BusManager manager;
        for (unsigned index = 0; index < 3; ++index) {
            MRXGuid guid;
            ASSERT_EQ(manager.GetCameraFromIndex(index, &guid).GetType(), ErrorType::Ok);
            guids.push_back(guid);
        }
        // The new element is filled in place through the reference that emplace_back returns. This
        // fourth GUID names a device, the IEEE 1394 port, and not a camera.
        ASSERT_EQ(manager.GetDeviceFromIndex(0, &guids.emplace_back()).GetType(), ErrorType::Ok);
        // Each bus: a camera of IEEE 1394, USB and GigE, and an IEEE 1394 port.
        for (const MRXGuid& guid : guids) {
            EXPECT_EQ(Utilities::CheckDriver(&guid).GetType(), ErrorType::Ok);
            // Preset, because an empty string could not show whether the call had written to it.
            std::string name = "as it was";
            EXPECT_EQ(Utilities::GetDriverDeviceName(&guid, name).GetType(), ErrorType::Ok);
            EXPECT_EQ(name, "as it was") << "no bus here names a device node";
        }
    }
    // No bus manager alive: the call starts the bus master for itself and
    // drops it again.
    const Error alone = Utilities::CheckDriver(&guids[2]);
    EXPECT_EQ(alone.GetType(), ErrorType::Ok)
        << alone.GetDescription() << " / " << alone.GetCause().GetDescription();
    // The reference that the call took for itself must be given back, or the bus master would keep
    // running with no user.
    EXPECT_EQ(Singleton<BusMaster>::UserCount(), 0);

    MRXGuid unknown;
    unknown.value[1] = 42;
    std::string name;
    // Still no manager alive: the bus master is started for the call, and only then does the
    // lookup fail.
    ExpectError(Utilities::CheckDriver(&unknown), ErrorType::NotFound,
                "Camera not found with specified guid.");
    ExpectError(Utilities::GetDriverDeviceName(&unknown, name), ErrorType::NotFound,
                "Camera not found with specified guid.");
    EXPECT_EQ(Utilities::CheckDriver(nullptr).GetType(), ErrorType::InvalidParameter);
    EXPECT_EQ(Utilities::GetDriverDeviceName(nullptr, name).GetType(), ErrorType::InvalidParameter);

    buses.SetDevicesStatus(kHalFailure);
    // This GUID was found earlier, so the error can only come from the start of the bus master,
    // which the call has to do itself here.
    const Error failed = Utilities::CheckDriver(&guids[0]);
    ExpectError(failed, ErrorType::InitFailed, "Failed to initialize Bus Manager object.");
    ExpectError(failed.GetCause(), ErrorType::LowLevelFailure,
                "Could not create the internal thread. Error: 0x1.");
    // The failed start must leave no reference either.
    EXPECT_EQ(Singleton<BusMaster>::UserCount(), 0);
}

}  // namespace
}  // namespace Quilvex2
