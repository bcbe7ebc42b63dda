// A simulated USB3 Vision camera on the fake bus, opened the way the
// registry opens it (one libusb handle, the camera lock, the interfaces the
// descriptors name), and a libusb event thread of the test's own, so that the
// control and stream units run against it without the registry's scan.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <libusb.h>

#include "core/config/settings.h"
#include "core/hal/usb/usb_lock.h"
#include "core/hal/usb/usb_records.h"
#include "tests/sim/sim_camera.h"
#include "tests/sim/usb/fake_libusb.h"
#include "tests/sim/usb/sim_u3v_device.h"
#include "tests/sim/usb/sim_vendor_usb_camera.h"

namespace u3v_test {

namespace sim = Quilvex2::sim;

constexpr uint8_t kBus = 1;
constexpr uint8_t kAddress = 7;

/// Waits up to `limit` for `done`, checking every millisecond.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

/// Opens the device at kBus/kAddress into `handle` (for `entry`) on `context`.
inline void OpenHandle(libusb_context* context, usb_device_t* entry, private_handle_t* handle)
{
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    ASSERT_GT(count, 0);
    for (ssize_t i = 0; i < count; ++i) {
        if (libusb_get_bus_number(list[i]) == kBus &&
            libusb_get_device_address(list[i]) == kAddress) {
            ASSERT_EQ(libusb_open(list[i], &handle->usbHandle), 0);
        }
    }
    libusb_free_device_list(list, 1);
    ASSERT_NE(handle->usbHandle, nullptr);
    handle->device = entry;
    entry->handle = handle;
    ASSERT_EQ(HAL_UsbOpenLock(handle), kHalSuccess);
}

class U3VTest : public ::testing::Test {
protected:
    void SetUp() override { Plug(sim::SimU3VOptions()); }

    void Unplug()
    {
        StopEvents();
        if (handle != nullptr && handle->usbHandle != nullptr) {
            HAL_UsbCloseLock(handle.get());
            libusb_close(handle->usbHandle);
            handle->usbHandle = nullptr;
        }
        if (context != nullptr) {
            libusb_exit(context);
            context = nullptr;
        }
    }

    void Plug(const sim::SimU3VOptions& options)
    {
        model = std::make_shared<sim::SimCamera>();
        device = std::make_shared<sim::SimU3VDevice>(*model, options);
        PlugDevice(device, options.serial);
        handle->controlInterface = 0;
        handle->streamInterface = 1;
        handle->interfaceCount = 2;
        handle->isU3V = true;
    }

    /// A camera driven by vendor requests, with plain bulk images.
    void PlugVendorCamera()
    {
        model = std::make_shared<sim::SimCamera>();
        auto vendor = std::make_shared<sim::SimVendorUsbCamera>(model);
        PlugDevice(vendor, vendor->SerialText());
        handle->streamInterface = 0;
    }

    void PlugDevice(std::shared_ptr<sim::FakeUsbDevice> plugged, const std::string& serial)
    {
        sim::FakeUsbBus::Instance().Reset();
        sim::FakeUsbBus::Instance().Add(kBus, kAddress, std::move(plugged));
        ASSERT_EQ(libusb_init(&context), 0);
        entry.vendorId = Quilvex2::Settings::kUsbVendorId;
        entry.serial = serial;
        handle = std::make_unique<private_handle_t>();
        OpenHandle(context, &entry, handle.get());
    }

    void TearDown() override
    {
        Unplug();
        sim::FakeUsbBus::Instance().Reset();
    }

    /// Runs libusb's event handling on a thread of its own, as the registry's
    /// event thread does.
    void StartEvents()
    {
        running = true;
        events = std::thread([this] {
            timeval slice{0, 10000};
            while (running) {
                libusb_handle_events_timeout_completed(context, &slice, nullptr);
            }
        });
    }

    void StopEvents()
    {
        running = false;
        if (events.joinable()) {
            events.join();
        }
    }

    std::shared_ptr<sim::SimCamera> model;
    std::shared_ptr<sim::SimU3VDevice> device;
    libusb_context* context = nullptr;
    usb_device_t entry;
    std::unique_ptr<private_handle_t> handle;
    std::atomic<bool> running{false};
    std::thread events;
};

}  // namespace u3v_test
