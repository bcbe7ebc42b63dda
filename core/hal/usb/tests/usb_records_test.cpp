// The shared records and functions of the USB layer: the switches, the
// translation of libusb results and the acquiring of interfaces.
#include <chrono>

#include <gtest/gtest.h>

#include "core/hal/usb/tests/usb_test_support.h"

namespace {

using namespace usb_test;

TEST(UsbSwitches, AcceptAndRepairFollowTheUsb3VisionSwitch)
{
    // While USB3 Vision is on, both setters are refused and both switches read as off; the second
    // half repeats the calls with it off, when they succeed.
    HAL_UsbSetU3VEnabled(1);
    EXPECT_EQ(HAL_UsbSetAcceptUnprogrammedSerial(1), kHalFailure);
    EXPECT_FALSE(HAL_UsbAcceptUnprogrammed());
    EXPECT_EQ(HAL_UsbSetRepairUnprogrammedSerial(true), kHalFailure);
    EXPECT_FALSE(HAL_UsbRepairUnprogrammed());

    HAL_UsbSetU3VEnabled(0);
    EXPECT_FALSE(HAL_UsbU3VEnabled());
    EXPECT_EQ(HAL_UsbSetAcceptUnprogrammedSerial(1), kHalSuccess);
    EXPECT_TRUE(HAL_UsbAcceptUnprogrammed());
    EXPECT_EQ(HAL_UsbSetRepairUnprogrammedSerial(true), kHalSuccess);
    EXPECT_TRUE(HAL_UsbRepairUnprogrammed());
    EXPECT_EQ(HAL_UsbSetRepairUnprogrammedSerial(false), kHalSuccess);
    EXPECT_TRUE(HAL_UsbRepairUnprogrammed()) << "false leaves the repair switch set";

    // Only the low byte is stored.
    EXPECT_EQ(HAL_UsbSetU3VEnabled(0x100), kHalSuccess);
    // 0x100 has a low byte of 0, so the switch is off although the argument was not zero.
    EXPECT_FALSE(HAL_UsbU3VEnabled());
    // Must be done while USB3 Vision is still off, since the setter is refused once it is on. The
    // switches belong to the process, so the test leaves USB3 Vision enabled for those that
    // follow.
    EXPECT_EQ(HAL_UsbSetAcceptUnprogrammedSerial(0), kHalSuccess);
    HAL_UsbSetU3VEnabled(1);
    EXPECT_TRUE(HAL_UsbU3VEnabled());
}

TEST(UsbTranslateError, EveryLibusbResultHasItsCode)
{
    // Two results, PIPE and NOT_SUPPORTED, share one code, so the translation cannot be turned
    // back. The last three values are not libusb errors: -13 lies in the gap between NOT_SUPPORTED
    // (-12) and OTHER (-99), and 1 and 4 are positive. They must fall to the general kHalUsbError.
    const struct {
        int libusb;
        HALError expected;
    } cases[] = {
        {LIBUSB_SUCCESS, kHalSuccess},
        {LIBUSB_ERROR_IO, kHalIoFailure},
        {LIBUSB_ERROR_INVALID_PARAM, kHalInvalidArgument},
        {LIBUSB_ERROR_ACCESS, kHalAccessDenied},
        {LIBUSB_ERROR_NO_DEVICE, kHalNoDevice},
        {LIBUSB_ERROR_NOT_FOUND, kHalNotFound},
        {LIBUSB_ERROR_BUSY, kHalBusy},
        {LIBUSB_ERROR_TIMEOUT, kHalTimeout},
        {LIBUSB_ERROR_OVERFLOW, kHalBufferTooSmall},
        {LIBUSB_ERROR_PIPE, kHalNotSupported},
        {LIBUSB_ERROR_INTERRUPTED, kHalNotImplemented},
        {LIBUSB_ERROR_NO_MEM, kHalOutOfMemory},
        {LIBUSB_ERROR_NOT_SUPPORTED, kHalNotSupported},
        {LIBUSB_ERROR_OTHER, kHalUsbError},
        {-13, kHalUsbError},
        {1, kHalUsbError},
        {4, kHalUsbError},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HAL_UsbTranslateError(c.libusb), c.expected) << c.libusb;
    }
}

class UsbInterfaceTest : public UsbLayerTest {
protected:
    void SetUp() override
    {
        UsbLayerTest::SetUp();
        Plug(2);
        libusb_init(&context_);
        libusb_device** list = nullptr;
        ASSERT_EQ(libusb_get_device_list(context_, &list), 2);
        // libusb ends the list with a null pointer, so the loop needs no count. The device at
        // address 2 is the one the tests name as bus 1, address 2 on the fake bus.
        for (libusb_device** device = list; *device != nullptr; ++device) {
            if (libusb_get_device_address(*device) == 2) {
                ASSERT_EQ(libusb_open(*device, &handle_), 0);
            }
        }
        ASSERT_NE(handle_, nullptr);
        // Freed only after the open: the 1 drops the list's references to the devices, and the
        // open handle keeps one of its own.
        libusb_free_device_list(list, 1);
    }

    void TearDown() override
    {
        // The handle must be closed before its context is ended, and both before the base class
        // takes down what lies beneath them.
        libusb_close(handle_);
        libusb_exit(context_);
        UsbLayerTest::TearDown();
    }

    libusb_context* context_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
};

TEST_F(UsbInterfaceTest, BusyIsTriedFiveTimesTwoMillisecondsApart)
{
    // Interface 0 refuses five claims, which uses up every attempt. Pauses lie only between
    // attempts, so five attempts have four pauses, 4 * 2 = 8 ms at least.
    FakeUsbBus::Instance().FailClaims(1, 2, 0, 5);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(HAL_UsbAcquireInterface(handle_, 0, nullptr), kHalBusy);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(8))
        << "four pauses of 2 ms";
    EXPECT_EQ(FakeUsbBus::Instance().BusyClaims(1, 2), 5);

    // With four refusals the last attempt gets through, which pins the limit from the other side.
    // The null third argument shows that a caller need not ask about a detached driver.
    FakeUsbBus::Instance().FailClaims(1, 2, 0, 4);
    EXPECT_EQ(HAL_UsbAcquireInterface(handle_, 0, nullptr), kHalSuccess) << "the fifth succeeds";
    EXPECT_EQ(FakeUsbBus::Instance().ClaimedInterfaces(1, 2), std::vector<int>{0});
}

TEST_F(UsbInterfaceTest, AKernelDriverIsDetachedFirstAndReleaseToleratesAnUnheldInterface)
{
    FakeUsbBus::Instance().SetKernelDriver(1, 2, 0, true);
    // Starts false, so the true expected below must have been written by the call.
    bool detached = false;
    EXPECT_EQ(HAL_UsbAcquireInterface(handle_, 0, &detached), kHalSuccess);
    EXPECT_TRUE(detached);
    EXPECT_EQ(FakeUsbBus::Instance().Detaches(1, 2), 1);

    EXPECT_EQ(HAL_UsbReleaseInterface(handle_, 0, false), kHalSuccess);
    EXPECT_EQ(HAL_UsbReleaseInterface(handle_, 0, false), kHalSuccess) << "not held: success";
    EXPECT_TRUE(FakeUsbBus::Instance().ClaimedInterfaces(1, 2).empty());

    // A null handle is refused by both functions with an error code, unlike an interface that is
    // not held, which counts as success on release.
    EXPECT_EQ(HAL_UsbAcquireInterface(nullptr, 0, &detached), kHalInvalidArgument);
    EXPECT_EQ(HAL_UsbReleaseInterface(nullptr, 0, false), kHalInvalidArgument);

    // The device leaves the bus while its handle is still open, as when a camera is unplugged, and
    // the acquire must report that rather than busy.
    FakeUsbBus::Instance().Remove(1, 2);
    EXPECT_EQ(HAL_UsbAcquireInterface(handle_, 0, &detached), kHalNoDevice);
    // It was true after the first acquire, so the false was written by a later call that failed. A
    // caller therefore does not act on an old answer.
    EXPECT_FALSE(detached);
}

}  // namespace
