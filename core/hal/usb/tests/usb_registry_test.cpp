// The registry over the fake bus: scan, hand-out, close and removal, the
// keys that merge or keep cameras apart, unprogrammed serials, the bus
// monitor's reports and the operations that choose a path per handle.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/hal/platform/platform.h"
#include "core/hal/usb/tests/usb_test_support.h"
#include "core/iidc/iidc_registers.h"
#include "tests/sim/frame_source.h"
#include "tests/sim/usb/sim_u3v_device.h"

namespace {

using namespace usb_test;
using namespace std::chrono_literals;

// Reaches the registry's entry behind a handle, so tests can read its counts and identity
// directly. Nothing is checked: the handle must be non-null and its entry still registered, so it
// must not be used after the close that removes a gone camera.
usb_device_t& EntryOf(HALUsbDevice camera)
{
    return *camera->device;
}

class UsbRegistryTest : public UsbLayerTest {};

TEST_F(UsbRegistryTest, OnlyTheMakersCamerasInTheProductRangeAreListed)
{
    const struct {
        // A vendorId of 0 leaves the simulated device with the maker's own ID, as the vendorId
        // check on the listed entries shows; 0x1234 is a foreign one. The product range ends
        // between 0x3FFF and 0x4000, and both sides of that edge are tried.
        uint16_t vendorId;
        uint16_t productId;
        bool listed;
    } cases[] = {
        {0, 0x0001, true},  {0, 0x3FFF, true},       {0, 0x4000, false},
        {0, 0xFFFF, false}, {0x1234, 0x0001, false},
    };
    // Rows get addresses 10 to 14 in order. The two listed rows come first and so sit at 10 and
    // 11, which is what the "below 12" check relies on. A new listed row must go ahead of the
    // unlisted ones, with that bound raised.
    uint8_t address = 10;
    size_t listed = 0;
    for (const auto& c : cases) {
        SimVendorUsbOptions options;
        options.vendorId = c.vendorId;
        options.productId = c.productId;
        Plug(address++, options);
        listed += c.listed ? 1 : 0;
    }
    const auto cameras = HandOut();
    ASSERT_EQ(cameras.size(), listed);
    for (HALUsbDevice camera : cameras) {
        EXPECT_EQ(EntryOf(camera).vendorId, Quilvex2::Settings::kUsbVendorId);
        EXPECT_LT(EntryOf(camera).deviceAddress, 12);
        EXPECT_EQ(EntryOf(camera).busNumber, 1);
    }
}

TEST_F(UsbRegistryTest, EqualSerialsMergeIntoOneEntry)
{
    SimVendorUsbOptions same;
    same.serialText = "0000ABCD";
    Plug(4, same);
    Plug(5, same);
    // The lock name is built from vendor ID and serial only, so both devices share one name and a
    // single call covers them.
    ForgetLock(HAL_UsbLockName(Quilvex2::Settings::kUsbVendorId, same.serialText));
    uint32_t changes = 0;
    ASSERT_EQ(HAL_UsbEnumerate(&changes), kHalSuccess);
    // Two devices were plugged in, but the second has a serial already in the registry and adds
    // neither an entry nor a change.
    EXPECT_EQ(changes, 1u);
    ASSERT_EQ(HandOut().size(), 1u);
    EXPECT_EQ(FakeUsbBus::Instance().OpenHandles(), 1) << "one handle per camera";
}

TEST_F(UsbRegistryTest, HandOutsCountReferencesAndAPresentCameraStaysOpen)
{
    Plug(2);
    Plug(3);
    auto first = HandOut();
    ASSERT_EQ(first.size(), 2u);
    // One reference is the registry's own and one belongs to this hand-out.
    EXPECT_EQ(EntryOf(first[0]).useCount, 2);
    EXPECT_EQ(EntryOf(first[0]).openCount, 2);
    // With a capacity of 1 only the first camera is handed out again, so its count goes from 2 to
    // 3 while the other camera's stays at 2.
    auto second = HandOut(1);
    ASSERT_EQ(second.size(), 1u) << "no more than the capacity";
    EXPECT_EQ(second[0], first[0]) << "the same handle again";
    EXPECT_EQ(EntryOf(first[0]).useCount, 3);

    // Every reference taken above is given back here and just below: first[0] goes from 3 to 2 to
    // 1, and first[1] from 2 to 1. What remains is the registry's own reference, which a close by
    // a user must not consume while the camera is present.
    for (HALUsbDevice camera : first) {
        EXPECT_EQ(HAL_UsbCloseCamera(camera), kHalSuccess);
    }
    EXPECT_EQ(HAL_UsbCloseCamera(second[0]), kHalSuccess);
    EXPECT_EQ(EntryOf(first[0]).useCount, 1) << "the registry's own reference";
    EXPECT_EQ(FakeUsbBus::Instance().OpenHandles(), 2) << "present cameras stay open";
    EXPECT_EQ(HandOut()[0], first[0]);
}

// Follows one entry through its whole life. Two hand-outs plus the registry's own reference make a
// use count of 3. The scan that marks the camera gone drops none of them, so the first close
// leaves 2. The second leaves only the registry's own, and at that point the entry is removed and
// its libusb handle closed.
TEST_F(UsbRegistryTest, ACameraUnpluggedWhileTwoUsersHoldItLeavesWithTheLastClose)
{
    auto device = Plug(6);
    const HALUsbDevice a = HandOut()[0];
    const HALUsbDevice b = HandOut()[0];
    ASSERT_EQ(a, b);
    // Copied now because the entry no longer exists after the last close, and the serial is needed
    // again when the camera comes back.
    const std::string serial = EntryOf(a).serial;

    FakeUsbBus::Instance().Remove(1, 6);
    uint32_t changes = 0;
    ASSERT_EQ(HAL_UsbEnumerate(&changes), kHalSuccess);
    EXPECT_EQ(changes, 1u);
    EXPECT_TRUE(EntryOf(a).gone);
    EXPECT_TRUE(HandOut().empty()) << "a gone camera is not handed out";

    EXPECT_EQ(HAL_UsbCloseCamera(a), kHalSuccess);
    EXPECT_EQ(EntryOf(b).useCount, 2) << "kept while the second user holds it";
    EXPECT_EQ(HAL_UsbCloseCamera(b), kHalSuccess);
    EXPECT_EQ(FakeUsbBus::Instance().OpenHandles(), 0) << "removed: its handle closed";
    EXPECT_EQ(HAL_UsbCloseCamera(b), kHalNoDevice) << "a removed handle is not touched again";

    ASSERT_EQ(HAL_UsbEnumerate(&changes), kHalSuccess);
    EXPECT_EQ(changes, 0u) << "not reported again";

    // The same simulated device returns at another address, so its serial is unchanged while the
    // entry is new and carries address 7.
    FakeUsbBus::Instance().Add(1, 7, device);
    ASSERT_EQ(HAL_UsbEnumerate(&changes), kHalSuccess);
    EXPECT_EQ(changes, 1u) << "back: a new entry";
    const auto back = HandOut();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(EntryOf(back[0]).serial, serial);
    EXPECT_EQ(EntryOf(back[0]).deviceAddress, 7);
}

TEST_F(UsbRegistryTest, AScanCountsNewCamerasAndNewlyGoneOnes)
{
    Plug(2);
    // The camera at address 2 must be known to the registry before it is removed. Otherwise its
    // departure would not count as a change.
    ASSERT_EQ(HandOut().size(), 1u);
    FakeUsbBus::Instance().Remove(1, 2);
    Plug(3);
    Plug(4);
    Plug(5);
    uint32_t changes = 0;
    ASSERT_EQ(HAL_UsbEnumerate(&changes), kHalSuccess);
    // One camera newly gone plus three new ones: arrivals and removals add up in the same number,
    // they do not cancel out.
    EXPECT_EQ(changes, 4u);
    EXPECT_EQ(HandOut().size(), 3u);
}

TEST_F(UsbRegistryTest, AnUnreadableDeviceIsNotAnAbsentOne)
{
    Plug(2);
    const HALUsbDevice camera = HandOut()[0];
    // The third argument is how many attempts fail. With 1, only the next open of this device
    // fails, so the injected error is used up by a single scan.
    FakeUsbBus::Instance().FailOpens(1, 2, 1, LIBUSB_ERROR_ACCESS);
    uint32_t changes = 0;
    ASSERT_EQ(HAL_UsbEnumerate(&changes), kHalSuccess);
    EXPECT_EQ(changes, 0u);
    // The open failure has been spent, so this scan opens the device and gets as far as reading
    // its strings. Both stages must leave a known camera in place.
    FakeUsbBus::Instance().FailStringReads(1, 2, 1, LIBUSB_ERROR_TIMEOUT);
    ASSERT_EQ(HAL_UsbEnumerate(&changes), kHalSuccess);
    EXPECT_EQ(changes, 0u);
    EXPECT_FALSE(EntryOf(camera).gone);
    uint32_t value = 0;
    // Shows that the handle held since before the two failed scans still reaches the camera, not
    // merely that its entry was kept.
    EXPECT_EQ(HAL_UsbReadQuadlet(camera, 0xF0F00614, 0xFFFF, &value), kHalSuccess);

    // A new camera that cannot be opened yet is tried again at the next scan.
    Plug(3);
    FakeUsbBus::Instance().FailOpens(1, 3, 1, LIBUSB_ERROR_BUSY);
    ASSERT_EQ(HAL_UsbEnumerate(&changes), kHalSuccess);
    EXPECT_EQ(changes, 0u);
    // The single failure was used up by the scan before, so the same device, still plugged in, is
    // now counted as new.
    ASSERT_EQ(HAL_UsbEnumerate(&changes), kHalSuccess);
    EXPECT_EQ(changes, 1u);
}

TEST_F(UsbRegistryTest, UnprogrammedSerialsFollowTheAcceptSwitch)
{
    SimVendorUsbOptions unprogrammed;
    unprogrammed.serialText = "12345678";
    auto device = Plug(8, unprogrammed);
    ForgetLock("MRX_CTL_0xF1E5_12345678");
    EXPECT_TRUE(HandOut().empty()) << "skipped while the switch is off";

    HAL_UsbSetU3VEnabled(0);
    ASSERT_EQ(HAL_UsbSetAcceptUnprogrammedSerial(1), kHalSuccess);
    auto cameras = HandOut();
    ASSERT_EQ(cameras.size(), 1u);
    char expected[16];
    // Eight upper-case hexadecimal digits padded with zeros: a serial number of 0xABCD would read
    // "0000ABCD". The entry has to use exactly this form to match.
    std::snprintf(expected, sizeof(expected), "%08X", device->Camera().Identity().serialNumber);
    EXPECT_EQ(EntryOf(cameras[0]).serial, expected) << "named by its ROM's serial number";
    EXPECT_EQ(FakeUsbBus::Instance().OpenHandles(), 1) << "the temporary handle is closed";
    // The switch belongs to the layer and not to a camera, so it is put back to the setting that
    // skips such devices.
    HAL_UsbSetAcceptUnprogrammedSerial(0);
}

TEST_F(UsbRegistryTest, AnUnprogrammedCameraWithAnUnreadableRomIsNamedZero)
{
    SimVendorUsbOptions unprogrammed;
    unprogrammed.serialText = "12345678";
    Plug(8, unprogrammed);
    ForgetLock("MRX_CTL_0xF1E5_12345678");
    ForgetLock("MRX_CTL_0xF1E5_0");
    HAL_UsbSetU3VEnabled(0);
    ASSERT_EQ(HAL_UsbSetAcceptUnprogrammedSerial(1), kHalSuccess);
    // The high count keeps control requests failing through repeated attempts as well, so the
    // ROM's serial number cannot be obtained at all. The camera must still be listed, under eight
    // zeros.
    FakeUsbBus::Instance().FailControls(1, 8, 1000, LIBUSB_ERROR_PIPE);
    auto cameras = HandOut();
    ASSERT_EQ(cameras.size(), 1u);
    EXPECT_EQ(EntryOf(cameras[0]).serial, "00000000");
    HAL_UsbSetAcceptUnprogrammedSerial(0);
}

TEST_F(UsbRegistryTest, ClosingAnAbsentHandleLeavesTheRegistryFree)
{
    EXPECT_EQ(HAL_UsbCloseCamera(nullptr), kHalNoDevice);
    // The lock has to be tried from another thread. The mutex is recursive, so this thread could
    // take it again even if the close above had left it locked. The async policy matters for the
    // same reason: a deferred task would run inside get(), on this thread.
    auto free = std::async(std::launch::async, [] {
        Quilvex2::RecursiveMutex& mutex = HAL_UsbRegistry().registryMutex;
        if (!mutex.try_lock()) {
            return false;
        }
        mutex.unlock();
        return true;
    });
    EXPECT_TRUE(free.get());
    uint32_t count = 4;
    EXPECT_EQ(HAL_UsbGetCameras(nullptr, &count), kHalInvalidArgument);
    EXPECT_EQ(HAL_UsbGetCameraCount(nullptr), kHalInvalidArgument);
}

TEST_F(UsbRegistryTest, AnIdleLayerKeepsNoLibusbContext)
{
    // libusb runs a thread of its own per context: an idle layer keeps none.
    ASSERT_EQ(HAL_UsbEnumerate(nullptr), kHalSuccess);
    // Equal totals mean that each context opened so far has been ended, including the one a scan
    // needs.
    EXPECT_EQ(FakeUsbBus::Instance().Inits(), FakeUsbBus::Instance().Exits());
    Plug(2);
    const HALUsbDevice camera = HandOut()[0];
    // One context is left open, for the camera that the registry keeps open.
    EXPECT_EQ(FakeUsbBus::Instance().Inits(), FakeUsbBus::Instance().Exits() + 1);
    FakeUsbBus::Instance().Remove(1, 2);
    // The scan has to come before the close. It marks the camera gone, and only then does the last
    // close remove the entry and let the context go.
    HAL_UsbEnumerate(nullptr);
    HAL_UsbCloseCamera(camera);
    EXPECT_EQ(FakeUsbBus::Instance().Inits(), FakeUsbBus::Instance().Exits());
}

// Counts the bus-event callbacks of one monitor.
struct Reports {
    // Both counters are atomic because the monitor's thread increments them while the test thread
    // polls.
    std::atomic<int> count{0};
    std::atomic<int> wrong{0};

    // A report with unexpected arguments raises both counters. It therefore still satisfies
    // WaitFor, and shows up as a wrong report instead of as a timeout.
    static void Callback(int eventType, void* context, unsigned bus, int id1, int id2)
    {
        auto* reports = static_cast<Reports*>(context);
        if (eventType != kHalBusReset || bus != kHalBusUsb || id1 != 0 || id2 != 0) {
            ++reports->wrong;
        }
        ++reports->count;
    }

    // The expected number is a total since the start, not an increment. The wait for it ends after
    // 3 s at most; the extra 300 ms are then always spent, and the final test is for equality, so
    // a surplus report fails too. Called with a total already reached, it proves that nothing
    // further was reported.
    bool WaitFor(int expected)
    {
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while (count.load() < expected && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        // A few more cycles: no report comes twice.
        std::this_thread::sleep_for(300ms);
        return count.load() == expected;
    }
};

TEST_F(UsbRegistryTest, TheMonitorReportsEachArrivalAndRemovalOnce)
{
    Reports reports;
    usb_monitor_t* monitor = nullptr;
    ASSERT_EQ(HAL_UsbRegisterBusEvents(&monitor, &Reports::Callback, &reports), kHalSuccess);
    ASSERT_NE(monitor, nullptr);
    // The slot already holds a monitor, so it is refused and not overwritten; overwriting it would
    // lose the only pointer with which the first can be deregistered.
    EXPECT_EQ(HAL_UsbRegisterBusEvents(&monitor, &Reports::Callback, &reports), kHalBusy);
    usb_monitor_t* other = nullptr;
    EXPECT_EQ(HAL_UsbRegisterBusEvents(&other, nullptr, &reports), kHalInvalidArgument);
    EXPECT_EQ(HAL_UsbRegisterBusEvents(nullptr, &Reports::Callback, &reports), kHalInvalidArgument);
    Plug(2);
    EXPECT_TRUE(reports.WaitFor(1)) << reports.count.load();
    const HALUsbDevice camera = HandOut()[0];
    FakeUsbBus::Instance().Remove(1, 2);
    EXPECT_TRUE(reports.WaitFor(2)) << reports.count.load();
    EXPECT_EQ(HAL_UsbCloseCamera(camera), kHalSuccess);
    EXPECT_TRUE(reports.WaitFor(2)) << "a close reports nothing";
    EXPECT_EQ(reports.wrong.load(), 0);

    // The monitor holds a pointer to the local reports object, so it must be deregistered before
    // that object goes out of scope.
    EXPECT_EQ(HAL_UsbDeregisterBusEvents(monitor), kHalSuccess);
    EXPECT_EQ(HAL_UsbDeregisterBusEvents(nullptr), kHalSuccess);
    EXPECT_EQ(FakeUsbBus::Instance().Inits(), FakeUsbBus::Instance().Exits())
        << "the last monitor releases the context";
}

TEST_F(UsbRegistryTest, ACameraThatLeftBeforeTheMonitorStartedIsReported)
{
    Plug(2);
    const HALUsbDevice camera = HandOut()[0];
    // No scan runs between the removal and the registration, so the registry still takes the
    // camera for present. The monitor has to notice the difference by itself.
    FakeUsbBus::Instance().Remove(1, 2);
    Reports reports;
    usb_monitor_t* monitor = nullptr;
    ASSERT_EQ(HAL_UsbRegisterBusEvents(&monitor, &Reports::Callback, &reports), kHalSuccess);
    EXPECT_TRUE(reports.WaitFor(1)) << reports.count.load();
    EXPECT_TRUE(HAL_UsbIsGone(&EntryOf(camera)));  // the monitor thread sets it
    EXPECT_EQ(HAL_UsbCloseCamera(camera), kHalSuccess);
    EXPECT_EQ(HAL_UsbDeregisterBusEvents(monitor), kHalSuccess);
}

TEST_F(UsbRegistryTest, AMonitorStartedWhileTheLastOneStopsLetsThatStopEnd)
{
    // The outcome depends on how the threads interleave, so the sequence is repeated to give the
    // unlucky order several chances.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        Reports reports;
        usb_monitor_t* first = nullptr;
        ASSERT_EQ(HAL_UsbRegisterBusEvents(&first, &Reports::Callback, &reports), kHalSuccess);
        std::this_thread::sleep_for(20ms);  // its event thread is inside a slice
        // The last monitor's stop ends the event thread; the next monitor
        // starts while that thread has not yet looked.
        std::promise<void> stopped;
        // Taken before the promise moves into the thread. The future allows a wait with a limit,
        // which join() does not.
        auto done = stopped.get_future();
        // The thread owns the promise and a copy of the pointer, with no reference to this frame.
        // If it has to be detached below, the test function returns while the thread is still
        // running.
        std::thread stopper(
            [first](std::promise<void> promise) {
                HAL_UsbDeregisterBusEvents(first);
                promise.set_value();
            },
            std::move(stopped));
        // A short head start, so that the deregistration is under way when the second monitor
        // registers.
        std::this_thread::sleep_for(1ms);
        usb_monitor_t* second = nullptr;
        ASSERT_EQ(HAL_UsbRegisterBusEvents(&second, &Reports::Callback, &reports), kHalSuccess);
        if (done.wait_for(3s) != std::future_status::ready) {
            // Joining would hang with the stuck thread, and destroying a std::thread that is still
            // joinable ends the process. Detaching lets the test fail normally.
            stopper.detach();
            FAIL() << "the first monitor's deregistration never returned";
        }
        stopper.join();
        EXPECT_EQ(HAL_UsbDeregisterBusEvents(second), kHalSuccess);
    }
}

TEST_F(UsbRegistryTest, StreamCompletionsRunOnTheMonitorsEventThread)
{
    usb_monitor_t* monitor = nullptr;
    Reports reports;
    ASSERT_EQ(HAL_UsbRegisterBusEvents(&monitor, &Reports::Callback, &reports), kHalSuccess);
    Plug(2);
    const HALUsbDevice camera = HandOut()[0];

    struct Done {
        std::promise<std::thread::id> thread;
    } done;
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    std::vector<uint8_t> data(16);
    // Endpoint 0x81 is an IN endpoint and the timeout of 0 means no limit, so the transfer ends
    // through the cancel below. The lambda captures nothing because libusb takes a plain function
    // pointer; its state travels through user_data.
    libusb_fill_bulk_transfer(
        transfer, camera->usbHandle, 0x81, data.data(), 16,
        [](libusb_transfer* t) {
            static_cast<Done*>(t->user_data)->thread.set_value(std::this_thread::get_id());
        },
        &done, 0);
    ASSERT_EQ(libusb_submit_transfer(transfer), 0);
    // A cancel is only a request. The callback runs when some thread handles libusb events, and
    // this test thread handles none, so completion within 2 s requires the monitor's event thread.
    ASSERT_EQ(libusb_cancel_transfer(transfer), 0);
    auto completed = done.thread.get_future();
    ASSERT_EQ(completed.wait_for(2s), std::future_status::ready);
    EXPECT_NE(completed.get(), std::this_thread::get_id());
    libusb_free_transfer(transfer);
    HAL_UsbCloseCamera(camera);
    EXPECT_EQ(HAL_UsbDeregisterBusEvents(monitor), kHalSuccess);
}

class UsbOperationsTest : public UsbLayerTest {
protected:
    std::vector<Quilvex2::sim::FakeControlRequest> Trace(uint8_t address)
    {
        return FakeUsbBus::Instance().ControlTrace(1, address);
    }
};

TEST_F(UsbOperationsTest, LinkSpeedFollowsTheUsbVersion)
{
    const struct {
        uint16_t bcdUsb;
        uint32_t speed;
    } cases[] = {{0x0200, kHalSpeedUsbHigh},
                 {0x0210, kHalSpeedUsbHigh},
                 {0x0300, kHalSpeedUsbSuper},
                 {0x0320, kHalSpeedUsbSuper}};
    uint8_t address = 20;
    for (const auto& c : cases) {
        SimVendorUsbOptions options;
        options.usbVersion = c.bcdUsb;
        Plug(address++, options);
    }
    const auto cameras = HandOut();
    ASSERT_EQ(cameras.size(), std::size(cases));
    // Results are matched to rows by index, which needs the cameras to be handed out in the order
    // they were plugged in. The step to SuperSpeed lies between 0x0210 and 0x0300.
    for (size_t i = 0; i < cameras.size(); ++i) {
        uint32_t speed = 0;
        EXPECT_EQ(HAL_UsbGetLinkSpeed(cameras[i], &speed), kHalSuccess);
        EXPECT_EQ(speed, cases[i].speed) << cases[i].bcdUsb;
    }
    uint32_t speed = 0;
    EXPECT_EQ(HAL_UsbGetLinkSpeed(nullptr, &speed), kHalNoDevice);
}

TEST_F(UsbOperationsTest, RegisterOperationsCheckTheirArgumentsAndReachTheCamera)
{
    auto device = Plug(2);
    const HALUsbDevice camera = HandOut()[0];
    uint32_t value = 0;
    EXPECT_EQ(HAL_UsbReadQuadlet(nullptr, 0xF0F00614, 0xFFFF, &value), kHalNoDevice);
    // A missing output pointer is answered as a failed transfer, and a missing buffer below as no
    // device, not as an invalid argument. Callers that tell these codes apart depend on it.
    EXPECT_EQ(HAL_UsbReadQuadlet(camera, 0xF0F00614, 0xFFFF, nullptr), kHalTransferFailure);
    EXPECT_EQ(HAL_UsbReadBlock(camera, 0xF0F00614, 0xFFFF, nullptr, 1), kHalTransferFailure);
    EXPECT_EQ(HAL_UsbQueueBuffer(camera, nullptr), kHalNoDevice);

    const uint64_t brightness = device->Camera().Command(0x800);
    ASSERT_EQ(HAL_UsbWriteQuadlet(camera, static_cast<uint32_t>(brightness), 0xFFFF, 0x82000010),
              kHalSuccess);
    ASSERT_EQ(HAL_UsbReadQuadlet(camera, static_cast<uint32_t>(brightness), 0xFFFF, &value),
              kHalSuccess);
    // Compared with the camera's own register and not with the value written, so the check holds
    // even if the model alters bits on a write.
    EXPECT_EQ(value, device->Camera().Peek(brightness));
    uint32_t driver = 0;
    EXPECT_EQ(HAL_UsbGetDriverType(camera, &driver), kHalSuccess);
    EXPECT_EQ(driver, static_cast<uint32_t>(kHalDriverUsbNoKernelDriver));
    EXPECT_FALSE(HAL_UsbIsU3VDevice(camera)) << "a vendor-request camera";
}

TEST_F(UsbOperationsTest, StopWritesIsoEnZeroAndAStopWithoutAStartTakesNoReference)
{
    auto device = Plug(2);
    const HALUsbDevice camera = HandOut()[0];
    // Set beforehand so that the 0 read back at the end can only come from the stop.
    device->Camera().Poke(device->Camera().Command(Quilvex2::iidc::kIsoEnable), 0x80000000u);
    // Emptied so that the first entry of the trace is the first request the stop itself makes.
    FakeUsbBus::Instance().ClearControlTrace(1, 2);
    const int useCount = EntryOf(camera).useCount;

    HAL_UsbStopIso(camera);
    const auto trace = Trace(2);
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace[0].requestType, 0x40);
    EXPECT_EQ(trace[0].request, 127);
    // The register address is split over two setup fields: 0xF0F00614 gives 0x0614 as the value
    // and 0xF0F0 as the index.
    EXPECT_EQ(trace[0].value, 0x0614);
    EXPECT_EQ(trace[0].index, 0xF0F0);
    EXPECT_EQ(trace[0].data, std::vector<uint8_t>(4, 0));
    EXPECT_EQ(device->Camera().Peek(device->Camera().Command(Quilvex2::iidc::kIsoEnable)), 0u);
    // No start took a reference, so the stop must not release one. Otherwise it would use up the
    // reference of this hand-out.
    EXPECT_EQ(EntryOf(camera).useCount, useCount);
    EXPECT_EQ(EntryOf(camera).streamCount, 0);
    EXPECT_EQ(HAL_UsbStopIso(nullptr), kHalNoDevice);
}

TEST_F(UsbOperationsTest, AFailedStartLeavesTheStreamCountAsItWas)
{
    Plug(2);
    const HALUsbDevice camera = HandOut()[0];
    const int useCount = EntryOf(camera).useCount;
    // No buffers: the start fails.
    EXPECT_NE(HAL_UsbStartIso(camera, nullptr, nullptr, nullptr), kHalSuccess);
    EXPECT_EQ(EntryOf(camera).streamCount, 0);
    EXPECT_EQ(EntryOf(camera).useCount, useCount);
    EXPECT_EQ(HAL_UsbStartIso(nullptr, nullptr, nullptr, nullptr), kHalNoDevice);
}

TEST_F(UsbOperationsTest, AStreamKeepsItsPathWhenTheUsb3VisionSwitchChanges)
{
    auto model = std::make_shared<SimCamera>();
    Quilvex2::sim::FrameFormat format;
    format.width = 64;
    format.height = 32;
    model->SetFrameFormat(format);
    Quilvex2::sim::SimU3VOptions options;
    options.serial = std::to_string(UniqueSerial(9));
    auto device = std::make_shared<Quilvex2::sim::SimU3VDevice>(*model, options);
    ForgetLock(HAL_UsbLockName(device->VendorId(), options.serial));
    FakeUsbBus::Instance().Add(1, 9, device);
    // The monitor is needed for its event thread, on which the stream's completions run; its
    // reports are not looked at here.
    usb_monitor_t* monitor = nullptr;
    Reports reports;
    ASSERT_EQ(HAL_UsbRegisterBusEvents(&monitor, &Reports::Callback, &reports), kHalSuccess);
    const auto cameras = HandOut();
    ASSERT_EQ(cameras.size(), 1u);
    const HALUsbDevice camera = cameras[0];
    ASSERT_TRUE(camera->isU3V);

    // Buffers given straight back from the callback, as the stream engine does.
    struct Sink {
        HALUsbDevice camera;
        std::atomic<int> images{0};
        // The status is ignored, so the counter covers deliveries of any outcome. This runs on the
        // event thread, hence the atomic counter.
        static void Callback(HALBuffer* buffer, void* data, HALError)
        {
            auto* sink = static_cast<Sink*>(data);
            ++sink->images;
            HAL_UsbQueueBuffer(sink->camera, buffer);
        }
    } sink{camera};
    const size_t bytes = Quilvex2::sim::FrameBytes(format);
    std::vector<std::vector<uint8_t>> memory(2, std::vector<uint8_t>(bytes));
    // The stream works directly in these records and in the memory behind them, so both must stay
    // in place until the stop has returned.
    HALBuffer records[2] = {};
    for (size_t i = 0; i < 2; ++i) {
        records[i].data = memory[i].data();
        records[i].size = bytes;
        records[i].imageSize = bytes;
    }
    HALBufferArray buffers{};
    buffers.count = 2;
    buffers.buffers = records;
    ASSERT_EQ(HAL_UsbStartIso(camera, &buffers, &Sink::Callback, &sink), kHalSuccess);
    auto waitImages = [&](int expected) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (sink.images.load() < expected && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        return sink.images.load() >= expected;
    };
    EXPECT_TRUE(waitImages(2));
    // The buffers of the running stream are USB3 Vision ones: they keep
    // going out, and the stop tears down what the start made.
    HAL_UsbSetU3VEnabled(0);
    // Three more images are asked for because there are only two buffers. Buffers already out can
    // account for two at most, so the third needs a give-back made after the switch was turned
    // off, and that give-back must still take the USB3 Vision path.
    EXPECT_TRUE(waitImages(sink.images.load() + 3));
    EXPECT_EQ(HAL_UsbStopIso(camera), kHalSuccess);
    // The per-buffer state made by the start is gone. Had the stop followed the switch and taken
    // the other path, it would not have matched what the start set up.
    EXPECT_EQ(records[0].layerState, nullptr);
    EXPECT_EQ(records[1].layerState, nullptr);
    EXPECT_EQ(FakeUsbBus::Instance().PendingTransfers(), 0);
    EXPECT_EQ(FakeUsbBus::Instance().TransfersFreedWhilePending(), 0);
    HAL_UsbSetU3VEnabled(1);
    EXPECT_EQ(HAL_UsbCloseCamera(camera), kHalSuccess);
    EXPECT_EQ(HAL_UsbDeregisterBusEvents(monitor), kHalSuccess);
}

TEST_F(UsbOperationsTest, FixedAnswers)
{
    Plug(2);
    const HALUsbDevice camera = HandOut()[0];
    std::string text;
    uint32_t value = 0;
    void* channel = nullptr;
    EXPECT_EQ(HAL_UsbCheckDriverCompatibility(camera, nullptr, &text), kHalNotSupported);
    EXPECT_EQ(HAL_UsbGetDriverDeviceName(camera, text), kHalNotSupported);
    EXPECT_EQ(HAL_UsbGetSelfIds(camera, nullptr), kHalNotSupported);
    EXPECT_EQ(HAL_UsbOpenEventChannel(camera, &channel), kHalNotSupported);
    EXPECT_EQ(HAL_UsbCloseEventChannel(camera, &channel), kHalNotSupported);
    EXPECT_EQ(HAL_UsbGetHostLinkSpeed(camera, &value), kHalNotSupported);
    // Two kinds of refusal are kept apart: the calls above answer "not supported", these three
    // "not implemented".
    EXPECT_EQ(HAL_UsbReservedOperation(camera), kHalNotImplemented);
    EXPECT_EQ(HAL_UsbGetLinkInfo(camera, &value), kHalNotImplemented);
    EXPECT_EQ(HAL_UsbGetPortStatus(camera, &value), kHalNotImplemented);
    // These steps have nothing to do for USB and answer success, even without a buffer array, so
    // shared calling code can run them unconditionally.
    EXPECT_EQ(HAL_UsbInitializeIso(camera, nullptr), kHalSuccess);
    EXPECT_EQ(HAL_UsbFlushIso(camera), kHalSuccess);
    EXPECT_EQ(HAL_UsbNotifyIsoStop(camera, true), kHalSuccess);
    // A null handle is an invalid argument here, whereas the start and stop calls answer it with
    // no device.
    EXPECT_EQ(HAL_UsbNotifyIsoStop(nullptr, true), kHalInvalidArgument);
    EXPECT_EQ(HAL_UsbGetAsyncTimeoutRetries(camera, &value, &value), kHalSuccess);
}

}  // namespace

namespace {

using namespace usb_test;

class UsbLoadTest : public UsbLayerTest {
protected:
    void TearDown() override
    {
        // A failed initialisation leaves the layer disabled, and scans then answer kHalFailure.
        // Turning it on again keeps that state from reaching the next test.
        HAL_SetUsbLibraryReady(true);
        UsbLayerTest::TearDown();
    }
};

TEST_F(UsbLoadTest, LoadingScansOnceAndAnIdleLayerEndsItsContext)
{
    Plug(2);
    ASSERT_EQ(HAL_UsbInitialize(), kHalSuccess);
    EXPECT_TRUE(HAL_IsUsbEnabled());
    // No scan or hand-out was asked for, so the open handle can only come from the scan made
    // during initialisation.
    EXPECT_EQ(FakeUsbBus::Instance().OpenHandles(), 1) << "the camera is opened at load";
    HAL_UsbExit();
    EXPECT_EQ(FakeUsbBus::Instance().OpenHandles(), 0);
    EXPECT_EQ(FakeUsbBus::Instance().Inits(), FakeUsbBus::Instance().Exits());
}

TEST_F(UsbLoadTest, NoLibusbOrNoBusAtAllDisablesTheLayer)
{
    FakeUsbBus::Instance().FailInit(LIBUSB_ERROR_OTHER);
    EXPECT_EQ(HAL_UsbInitialize(), kHalFailure);
    EXPECT_FALSE(HAL_IsUsbEnabled());
    // An error of 0 lets libusb start again, and the ready flag is restored as well, so the next
    // failure can be due only to the empty bus.
    FakeUsbBus::Instance().FailInit(0);
    HAL_SetUsbLibraryReady(true);

    // Not even a root hub: no host controller.
    FakeUsbBus::Instance().Remove(1, 1);
    EXPECT_EQ(HAL_UsbInitialize(), kHalFailure);
    EXPECT_FALSE(HAL_IsUsbEnabled());
    EXPECT_EQ(FakeUsbBus::Instance().Inits(), FakeUsbBus::Instance().Exits());

    // Disabled: no scan, and no monitor is started.
    uint32_t changes = 9;
    EXPECT_EQ(HAL_UsbEnumerate(&changes), kHalFailure);
    EXPECT_EQ(changes, 9u);
    usb_monitor_t* monitor = nullptr;
    // Registration succeeds while the layer is disabled but yields no monitor. Success alone
    // therefore does not mean that events will come; the pointer tells. Passing that null pointer
    // to the deregistration is allowed.
    EXPECT_EQ(HAL_UsbRegisterBusEvents(
                  &monitor, [](int, void*, unsigned, int, int) {}, nullptr),
              kHalSuccess);
    EXPECT_EQ(monitor, nullptr);
}

}  // namespace
