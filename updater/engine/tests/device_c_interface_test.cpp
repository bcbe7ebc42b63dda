// The engine's device layer over its C-interface channel: the build's own
// link to cameras on the regular buses, through the core C interface and the
// real bus layers, against the simulated boot monitor of the simulated GigE
// camera (its register protocol carries address high 0xD001) and of a
// simulated USB camera on the fake libusb. GigE discovery broadcasts: every
// test runs in a private network namespace. The engine's clock runs fast.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/bus/hidden_functions.h"
#include "core/hal/usb/usb_records.h"
#include "quilvex2-c/utilities.h"
#include "quilvex2/bus_manager.h"
#include "quilvex2/camera_info.h"
#include "tests/sim/gige/sim_gige_camera.h"
#include "tests/sim/ieee1394/sim_1394_cameras.h"
#include "tests/sim/monitor/sim_boot_monitor.h"
#include "tests/sim/sim_camera.h"
#include "tests/sim/usb/fake_libusb.h"
#include "tests/sim/usb/sim_u3v_device.h"
#include "tests/sim/usb/sim_vendor_usb_camera.h"
#include "updater/engine/device.h"
#include "updater/engine/engine_clock.h"
#include "updater/engine/tests/arm_cases.h"
#include "updater/engine/tests/gige_addresses.h"

namespace {

using namespace Quilvex2;
using namespace Quilvex2::Firmware;
using test_support::Octets;
namespace reg = Firmware::monitor_register;

constexpr double kFastClock = 0.05;
constexpr uint32_t kRam = 0x20000000;
constexpr uint32_t kDefaultTransferSize = 128;
constexpr uint32_t kSerial = 9402;
constexpr uint32_t kHome = 0x7F000002;       // 127.0.0.2
constexpr uint32_t kElsewhere = 0x7F000009;  // 127.0.0.9
constexpr uint32_t kUsb3VisionSwitchKey =
    HiddenFunctions::kKeyBase + HiddenFunctions::kSetUsb3VisionEnabledIndex;

// The monitor-memory accesses the camera saw, as (address, quadlets).
std::vector<std::pair<uint32_t, uint32_t>> MemoryAccesses(const sim::SimCamera& camera)
{
    std::vector<std::pair<uint32_t, uint32_t>> accesses;
    for (const sim::Access& access : camera.Trace()) {
        if (access.address >> 32 == kMemorySpaceHigh) {
            accesses.emplace_back(static_cast<uint32_t>(access.address), access.quadlets);
        }
    }
    return accesses;
}

using Accesses = std::vector<std::pair<uint32_t, uint32_t>>;

// What every bus must carry: registers, blocks, memory at any alignment and
// in pieces of the maximum transfer size.
void RoundTrip(sim::SimCamera& camera, sim::SimBootMonitor& monitor)
{
    uint32_t value = 0;
    ASSERT_TRUE(pup_read_reg(kRegisterSpaceHigh, kMonitorBase + reg::kMaker, &value));
    EXPECT_EQ(value, Settings::kVendorOui);
    ASSERT_EQ(
        pup_write_quad(kRegisterSpaceHigh, kMonitorBase + reg::kState, Settings::kMonitorArmValue),
        4);
    EXPECT_TRUE(monitor.Armed());

    // Blocks, each way, from bytes that lie at an odd place.
    std::vector<uint8_t> storage(601);
    uint8_t* bytes = storage.data() + 1;
    for (size_t i = 0; i < 600; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    ASSERT_EQ(pup_write_block(kMemorySpaceHigh, kRam, bytes, 600), 600);
    EXPECT_EQ(monitor.PeekMemory(kRam, 600), std::vector<uint8_t>(bytes, bytes + 600));
    std::vector<uint8_t> back(601);
    ASSERT_EQ(pup_read_block(kMemorySpaceHigh, kRam, back.data() + 1, 600), 600);
    EXPECT_EQ(std::memcmp(back.data() + 1, bytes, 600), 0);
    EXPECT_EQ(pup_read_quad(0, kRam, &value), -1);
    EXPECT_EQ(pup_write_block(kMemorySpaceHigh, kRam, bytes, 6), -1);

    // Memory splits into blocks of the maximum transfer size.
    set_max_transfer_size(16);
    camera.ClearTrace();
    uint8_t forty[40] = {};
    ASSERT_TRUE(pup_read_mem(kRam, forty, 40));
    EXPECT_EQ(std::memcmp(forty, bytes, 40), 0);
    EXPECT_EQ(MemoryAccesses(camera), (Accesses{{kRam, 4}, {kRam + 16, 4}, {kRam + 32, 2}}));
    camera.ClearTrace();
    ASSERT_TRUE(pup_write_mem(kRam + 0x100, bytes, 40));
    EXPECT_EQ(MemoryAccesses(camera),
              (Accesses{{kRam + 0x100, 4}, {kRam + 0x110, 4}, {kRam + 0x120, 2}}));
    EXPECT_EQ(monitor.PeekMemory(kRam + 0x100, 40), std::vector<uint8_t>(bytes, bytes + 40));
    set_max_transfer_size(kDefaultTransferSize);

    // Seven bytes from an address ending in 2: a quadlet for the first two,
    // a block of four, a quadlet for the last one.
    camera.ClearTrace();
    uint8_t seven[7] = {};
    ASSERT_TRUE(pup_read_mem(kRam + 2, seven, 7));
    EXPECT_EQ(std::vector<uint8_t>(seven, seven + 7), std::vector<uint8_t>(bytes + 2, bytes + 9));
    EXPECT_EQ(MemoryAccesses(camera), (Accesses{{kRam, 1}, {kRam + 4, 1}, {kRam + 8, 1}}));

    // Unaligned head and tail bytes are merged into their quadlets.
    const uint8_t nine[9] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9};
    ASSERT_TRUE(pup_write_mem(kRam + 0x201, nine, 9));
    std::vector<uint8_t> expected(bytes + 0x200, bytes + 0x20C);
    std::copy(nine, nine + 9, expected.begin() + 1);
    EXPECT_EQ(monitor.PeekMemory(kRam + 0x200, 12), expected);
    ASSERT_TRUE(pup_write_mem_quad(kRam + 0x300, 0x44332211));
    EXPECT_EQ(monitor.PeekMemory(kRam + 0x300, 4), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}));
    // Memory that is not there.
    EXPECT_FALSE(pup_read_mem(0x10000000, seven, 7));
}

class CInterfaceGigE : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("QV2_IN_NETNS") == nullptr) {
            GTEST_SKIP() << "GigE discovery broadcasts: only inside a private network namespace";
        }
        sim::FakeUsbBus::Instance().Reset();
        set_engine_time_scale(kFastClock);
        set_max_transfer_size(kDefaultTransferSize);
    }

    void TearDown() override
    {
        pup_close();
        server_.reset();
        monitor_.reset();
        model_.reset();
        set_engine_time_scale(1);
        set_max_transfer_size(kDefaultTransferSize);
        sim::FakeUsbBus::Instance().Reset();
    }

    /// A GigE camera with a boot monitor at the home address.
    void Serve(sim::SimBootMonitorOptions options = {})
    {
        pup_close();
        server_.reset();
        monitor_.reset();
        sim::CameraIdentity rom;
        rom.serialNumber = kSerial;
        model_ = std::make_unique<sim::SimCamera>(rom);
        monitor_ = std::make_unique<sim::SimBootMonitor>(*model_, std::move(options));
        identity_.ip = kHome;
        identity_.serialNumber = std::to_string(kSerial);
        server_ = std::make_unique<sim::SimGigECamera>(*model_, identity_);
    }

    /// Writes of the control channel register: a new connection lets go of
    /// the one before and takes its own, two writes.
    size_t ControlWrites() const
    {
        size_t count = 0;
        for (const sim::GvcpLogEntry& entry : server_->Log()) {
            count += entry.command == 0x0082 && entry.firstAddress == sim::bootstrap::kCcp;
        }
        return count;
    }

    std::unique_ptr<sim::SimCamera> model_;
    std::unique_ptr<sim::SimBootMonitor> monitor_;
    sim::GigEIdentity identity_;
    std::unique_ptr<sim::SimGigECamera> server_;
};

TEST_F(CInterfaceGigE, RegistersBlocksAndMemoryGoThroughTheCInterface)
{
    Serve();
    pup_device* device = pup_init(64, std::to_string(kSerial).c_str());
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(device->connected);
    EXPECT_EQ(device->ttyFd(), 0);
    EXPECT_EQ(device->serial, kSerial);
    RoundTrip(*model_, *monitor_);

    // By index, the serial number is learned from the camera.
    pup_close();
    device = pup_init(0, nullptr);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->serial, kSerial);
    uint32_t value = 0;
    EXPECT_TRUE(pup_read_reg(kRegisterSpaceHigh, camera_register::kSerialNumber, &value));
}

TEST_F(CInterfaceGigE, TheTransferSizeIsNegotiatedWithTheCamera)
{
    const struct {
        uint32_t code;    // the camera takes 2 << code bytes
        uint32_t before;  // the engine's maximum before
        uint32_t after;   // and after; 0: the camera cannot be served
    } cases[] = {{6, 128, 128}, {3, 128, 16}, {1, 128, 4}, {7, 32, 32}, {0, 128, 0}, {0, 2, 2}};
    Serve();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << ", maximum " << c.before);
        pup_close();
        monitor_->SetMaxWriteSizeCode(c.code);
        set_max_transfer_size(c.before);
        pup_device* device = pup_init(64, std::to_string(kSerial).c_str());
        if (c.after == 0) {
            EXPECT_EQ(device, nullptr);
            EXPECT_FALSE(pup_current()->connected);
            EXPECT_EQ(pup_current()->channel, nullptr);
            EXPECT_EQ(max_transfer_size(), c.before);
            continue;
        }
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(max_transfer_size(), c.after);
        // Memory goes in blocks of the negotiated size, whole quadlets at least.
        model_->ClearTrace();
        uint8_t bytes[256];
        ASSERT_TRUE(pup_read_mem(kRam, bytes, sizeof bytes));
        const uint32_t block = std::max(4u, c.after);
        const auto accesses = MemoryAccesses(*model_);
        ASSERT_EQ(accesses.size(), sizeof bytes / block);
        EXPECT_EQ(accesses[0].second, block / 4);
    }
}

TEST_F(CInterfaceGigE, ArmingFollowsTheMonitorsState)
{
    test_support::CheckArmCases(
        [this](const sim::SimBootMonitorOptions& options) -> const sim::SimBootMonitor& {
            Serve(options);
            pup_init(64, std::to_string(kSerial).c_str());
            return *monitor_;
        });
}

TEST_F(CInterfaceGigE, AFailedTransferIsMadeOnceMoreOnANewConnection)
{
    Serve();
    pup_device* device = pup_init(64, std::to_string(kSerial).c_str());
    ASSERT_NE(device, nullptr);
    const size_t writes = ControlWrites();
    uint32_t value = 0;
    // Each kind of transfer: one refusal, a new connection, one more transfer.
    monitor_->FailAccess(1);
    ASSERT_EQ(pup_read_quad(kRegisterSpaceHigh, kMonitorBase + reg::kMaker, &value), 4);
    EXPECT_EQ(value, Settings::kVendorOui);
    EXPECT_EQ(ControlWrites(), writes + 2);
    monitor_->FailAccess(1);
    ASSERT_TRUE(
        pup_write_reg(kRegisterSpaceHigh, kMonitorBase + reg::kState, Settings::kMonitorArmValue));
    EXPECT_TRUE(monitor_->Armed());
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    monitor_->FailAccess(1);
    ASSERT_EQ(pup_write_block(kMemorySpaceHigh, kRam, bytes, 8), 8);
    uint8_t back[8] = {};
    monitor_->FailAccess(1);
    ASSERT_EQ(pup_read_block(kMemorySpaceHigh, kRam, back, 8), 8);
    EXPECT_EQ(std::memcmp(back, bytes, 8), 0);
    EXPECT_EQ(ControlWrites(), writes + 2 * 4);
    EXPECT_TRUE(device->connected);

    // Refused twice: given up after the one more transfer.
    monitor_->FailAccess(1);
    monitor_->FailAccess(2);
    EXPECT_EQ(pup_read_quad(kRegisterSpaceHigh, kMonitorBase + reg::kMaker, &value), -1);
    EXPECT_EQ(ControlWrites(), writes + 2 * 5);

    // A camera that is gone: six attempts, then the device is closed to the
    // transfers until the camera is back.
    server_->SetVanished(true);
    EXPECT_EQ(pup_read_quad(kRegisterSpaceHigh, kMonitorBase + reg::kMaker, &value), -1);
    EXPECT_FALSE(device->connected);
    server_->SetVanished(false);
    ASSERT_EQ(pup_read_quad(kRegisterSpaceHigh, kMonitorBase + reg::kMaker, &value), 4);
    EXPECT_TRUE(device->connected);
}

TEST_F(CInterfaceGigE, AQuadletReadReachesACameraThatRestartedAtAnotherAddress)
{
    // The camera restarts and is away for longer than its heartbeat time-out,
    // so the host lets go of it; it comes back at another address, which is
    // forced back to its own, as the engine's rediscovery does. The device is
    // still marked connected, on the connection from before the restart.
    constexpr uint32_t kHeartbeatMs = 500;
    sim::SimBootMonitorOptions options;
    options.restartMs = 0;
    options.onRestart = [this](uint32_t) {
        server_->DropOff(std::chrono::milliseconds(3 * kHeartbeatMs), kElsewhere);
    };
    Serve(options);
    model_->Poke(sim::bootstrap::kHeartbeatTimeout, kHeartbeatMs);
    pup_device* device = pup_init(64, std::to_string(kSerial).c_str());
    ASSERT_NE(device, nullptr);
    uint32_t state = 0;
    ASSERT_TRUE(pup_read_reg(kRegisterSpaceHigh, kMonitorBase + reg::kState, &state));

    monitor_->Restart(0x4040);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server_->Away() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Discovery sees it at the other address.
    std::vector<CameraInfo> cameras(4);
    unsigned count = 4;
    ASSERT_EQ(BusManager::DiscoverGigECameras(cameras.data(), &count).GetType(), ErrorType::Ok);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(cameras[0].ipAddress.octets[3], kElsewhere & 0xFF);
    ASSERT_EQ(server_->CurrentIp(), kElsewhere);
    ASSERT_EQ(BusManager::ForceIPAddressToCamera(test_support::MacOf(identity_), Octets(kHome),
                                                 Octets(0xFF000000), Octets(0))
                  .GetType(),
              ErrorType::Ok);
    ASSERT_EQ(server_->CurrentIp(), kHome);
    ASSERT_TRUE(device->connected);

    state = 0;
    EXPECT_EQ(pup_read_quad(kRegisterSpaceHigh, kMonitorBase + reg::kState, &state), 4);
    EXPECT_EQ(state, Settings::kMonitorIdleMarker);
    EXPECT_TRUE(device->connected);
}

TEST_F(CInterfaceGigE, AFailedOpenLeavesNothingOpenAndClosesOnce)
{
    Serve();
    monitor_->SetMaxWriteSizeCode(0);  // the camera that takes only 2 bytes
    const struct {
        uint32_t node;
        const char* text;
        const char* message;
    } cases[] = {
        {64, "12a4", "Error: Invalid non-Numeric serial\n"},
        {64, "4242", "Error possible bad node or wrong serial number, Error Code: "},
        {5, nullptr, "Error possible bad node or wrong serial number, Error Code: "},
        {64, "9402", ""},  // found and connected, but its write size is refused
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "index");
        testing::internal::CaptureStderr();
        EXPECT_EQ(pup_init(c.node, c.text), nullptr);
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(errors.substr(0, std::strlen(c.message)), c.message);
        EXPECT_EQ(errors.empty(), *c.message == '\0') << errors;
        ASSERT_NE(pup_current(), nullptr);
        EXPECT_FALSE(pup_current()->connected);
        EXPECT_EQ(pup_current()->channel, nullptr);
        pup_close();
        pup_close();
    }
    // Nothing holds the camera: a new connection gets it.
    monitor_->SetMaxWriteSizeCode(6);
    ASSERT_NE(pup_init(64, "9402"), nullptr);
    pup_close();
    pup_close();
    EXPECT_FALSE(pup_current()->connected);
}

// The camera lock of a USB camera outlives it: serial numbers of this
// process only, so that parallel programs do not share one, and the lock
// removed after.
struct UsbLockCleanup {
    ~UsbLockCleanup()
    {
        char name[64];
        std::snprintf(name, sizeof(name), "/MRX_CTL_0x%04X_%u", Settings::kUsbVendorId, serial);
        ::shm_unlink(name);
    }
    uint32_t serial;
};

class CInterfaceUsb : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("QV2_IN_NETNS") == nullptr) {
            GTEST_SKIP() << "the bus manager looks for GigE cameras too: only inside a private "
                            "network namespace";
        }
        sim::FakeUsbBus::Instance().Reset();
        set_engine_time_scale(kFastClock);
        set_max_transfer_size(kDefaultTransferSize);
        rom_.serialNumber = cleanup_.serial;
        model_ = std::make_shared<sim::SimCamera>(rom_);
        monitor_ = std::make_unique<sim::SimBootMonitor>(*model_);
    }

    void TearDown() override
    {
        pup_close();
        sim::FakeUsbBus::Instance().Reset();
        monitor_.reset();
        model_.reset();
        set_engine_time_scale(1);
        set_max_transfer_size(kDefaultTransferSize);
        if (const qv2InternalSwitchFunction usb3Vision = GetInternal(kUsb3VisionSwitchKey)) {
            usb3Vision(1);
        }
    }

    UsbLockCleanup cleanup_{static_cast<uint32_t>(::getpid()) * 4 + 2};
    sim::CameraIdentity rom_;
    std::shared_ptr<sim::SimCamera> model_;
    std::unique_ptr<sim::SimBootMonitor> monitor_;
};

TEST_F(CInterfaceUsb, AVendorUsbCameraServesTheMonitorAndIsReopenedAfterAFailedTransfer)
{
    auto server = std::make_shared<sim::SimVendorUsbCamera>(model_);
    sim::FakeUsbBus::Instance().Add(1, 2, server);
    pup_device* device = pup_init(64, std::to_string(cleanup_.serial).c_str());
    ASSERT_NE(device, nullptr);
    RoundTrip(*model_, *monitor_);

    // A refused transfer is made once more, on a new connection.
    monitor_->FailAccess(1);
    uint32_t value = 0;
    ASSERT_EQ(pup_read_quad(kRegisterSpaceHigh, kMonitorBase + reg::kMaker, &value), 4);
    EXPECT_EQ(value, Settings::kVendorOui);
    EXPECT_TRUE(device->connected);
    monitor_->FailAccess(1);
    const uint8_t bytes[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    ASSERT_TRUE(pup_write_mem(kRam, bytes, 8));
    EXPECT_EQ(monitor_->PeekMemory(kRam, 8), std::vector<uint8_t>(bytes, bytes + 8));
    pup_close();
    pup_close();
    EXPECT_FALSE(device->connected);
}

TEST_F(CInterfaceUsb, Usb3VisionIsSwitchedOffBeforeTheCameraIsLookedFor)
{
    ASSERT_TRUE(HAL_UsbU3VEnabled());
    sim::SimU3VOptions options;
    options.serial = std::to_string(cleanup_.serial);
    sim::FakeUsbBus::Instance().Add(1, 2, std::make_shared<sim::SimU3VDevice>(*model_, options));
    testing::internal::CaptureStderr();
    EXPECT_EQ(pup_init(64, options.serial.c_str()), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind(
                  "Error possible bad node or wrong serial number, Error Code: ", 0),
              0u);
    EXPECT_FALSE(HAL_UsbU3VEnabled());
}

TEST(CInterface1394, AnIeee1394CameraServesTheMonitorAndIsReopenedAfterAFailedTransfer)
{
    if (std::getenv("QV2_IN_NETNS") == nullptr) {
        GTEST_SKIP() << "the bus manager looks for GigE cameras too: only inside a private "
                        "network namespace";
    }
    sim::FakeRaw1394::Get().Clear();
    sim::FakeUsbBus::Instance().Reset();
    set_engine_time_scale(kFastClock);
    set_max_transfer_size(kDefaultTransferSize);
    sim::CameraIdentity rom;
    rom.serialNumber = kSerial;
    auto model = std::make_shared<sim::SimCamera>(rom);
    sim::SimBootMonitor monitor(*model);
    sim::SimCdev kernel;
    sim::AddOnPortOfItsOwn(kernel, model);
    kernel.Install();

    pup_device* device = pup_init(64, std::to_string(kSerial).c_str());
    ASSERT_NE(device, nullptr);
    RoundTrip(*model, monitor);
    monitor.FailAccess(1);
    uint32_t value = 0;
    EXPECT_EQ(pup_read_quad(kRegisterSpaceHigh, kMonitorBase + reg::kMaker, &value), 4);
    EXPECT_EQ(value, Settings::kVendorOui);
    EXPECT_TRUE(device->connected);
    pup_close();
    pup_close();
    kernel.Uninstall();
    sim::FakeRaw1394::Get().Clear();
    set_engine_time_scale(1);
}

}  // namespace
