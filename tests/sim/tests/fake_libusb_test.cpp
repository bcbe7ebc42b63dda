// The fake libusb-1.0 behaves as the layer expects of the real one:
// descriptors, handles that fail once their device is unplugged, claims,
// and asynchronous transfers that complete only inside event handling.
#include "tests/sim/usb/fake_libusb.h"

#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <libusb.h>

#include "core/config/settings.h"
#include "core/iidc/iidc_registers.h"
#include "tests/sim/usb/sim_vendor_usb_camera.h"

namespace Quilvex2::sim {
namespace {

constexpr uint8_t kBus = 1;
constexpr uint8_t kAddress = 7;

// Gives each test a bus with one simulated camera on it and an open handle to that camera. The bus
// is a single shared instance, so it is reset both before and after a test; otherwise scripted
// failures, traces and counters would leak into the next one.
class FakeLibusbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FakeUsbBus::Instance().Reset();
        camera_ = std::make_shared<SimCamera>();
        device_ = std::make_shared<SimVendorUsbCamera>(camera_);
        FakeUsbBus::Instance().Add(kBus, kAddress, device_);
        ASSERT_EQ(libusb_init(&context_), 0);
        libusb_device** list = nullptr;
        ASSERT_EQ(libusb_get_device_list(context_, &list), 2) << "the root hub and the camera";
        for (libusb_device** device = list; *device != nullptr; ++device) {
            // The camera is found by its address, so the test does not depend on where the root
            // hub stands in the list.
            if (libusb_get_device_address(*device) == kAddress) {
                // The extra reference keeps the device alive when the list is freed below, since
                // that call also drops the list's own references.
                device0_ = libusb_ref_device(*device);
            }
        }
        ASSERT_NE(device0_, nullptr);
        libusb_free_device_list(list, 1);
        ASSERT_EQ(libusb_open(device0_, &handle_), 0);
    }

    void TearDown() override
    {
        // The order matters to libusb: the handle is closed first, then the device reference is
        // dropped, and the context goes last.
        libusb_close(handle_);
        libusb_unref_device(device0_);
        libusb_exit(context_);
        FakeUsbBus::Instance().Reset();
    }

    // Handles events until nothing is pending or `rounds` slices passed.
    void HandleEvents(int rounds = 50)
    {
        struct timeval tv = {0, 10000};
        // With 10 ms slices the default of 50 rounds ends after about half a second, so a transfer
        // that stays pending makes an expectation fail instead of hanging the test.
        for (int i = 0; i < rounds && FakeUsbBus::Instance().PendingTransfers() > 0; ++i) {
            libusb_handle_events_timeout_completed(context_, &tv, nullptr);
        }
    }

    // The same camera sits behind the USB device, so a test can peek or poke registers directly
    // and see the effect through libusb, or the reverse.
    std::shared_ptr<SimCamera> camera_;
    std::shared_ptr<SimVendorUsbCamera> device_;
    libusb_context* context_ = nullptr;
    libusb_device* device0_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
};

TEST_F(FakeLibusbTest, DescribesTheDeviceAndItsInterfaces)
{
    libusb_device_descriptor descriptor{};
    ASSERT_EQ(libusb_get_device_descriptor(device0_, &descriptor), 0);
    EXPECT_EQ(descriptor.idVendor, Settings::kUsbVendorId);
    EXPECT_EQ(descriptor.bcdUSB, 0x0200);
    EXPECT_EQ(libusb_get_bus_number(device0_), kBus);
    EXPECT_EQ(libusb_get_device_address(device0_), kAddress);

    unsigned char serial[64] = {};
    // The call returns the length without the terminator, 8 characters here. The third argument is
    // the string's index, taken from the descriptor, so the descriptor has to be read first.
    ASSERT_EQ(libusb_get_string_descriptor_ascii(handle_, descriptor.iSerialNumber, serial, 64), 8);
    EXPECT_STREQ(reinterpret_cast<char*>(serial), "00C0FFEE");

    libusb_config_descriptor* config = nullptr;
    // The 0 is the index of the configuration, not its configuration value.
    ASSERT_EQ(libusb_get_config_descriptor(device0_, 0, &config), 0);
    ASSERT_EQ(config->bNumInterfaces, 1);
    ASSERT_EQ(config->interface[0].num_altsetting, 1);
    ASSERT_EQ(config->interface[0].altsetting[0].bNumEndpoints, 1);
    // 0x81 is endpoint 1 with the direction bit set for input, the endpoint the transfer tests
    // below read images from.
    EXPECT_EQ(config->interface[0].altsetting[0].endpoint[0].bEndpointAddress, 0x81);
    libusb_free_config_descriptor(config);
}

TEST_F(FakeLibusbTest, VendorRequestsReachTheRegisterModelAndAreTraced)
{
    // Request 127 reads the register space: 0xFFFF F000 0400 is the ROM's first quadlet.
    uint32_t value = 0;
    // Request type 0xC0 is a vendor request to the device with data coming in. The value argument
    // carries the low half of the address and the index argument the next half: 0x0400 and 0xF000
    // make 0xF0000400.
    ASSERT_EQ(libusb_control_transfer(handle_, 0xC0, 127, 0x0400, 0xF000,
                                      reinterpret_cast<unsigned char*>(&value), 4, 100),
              4);
    EXPECT_EQ(value, camera_->Peek(kConfigRomAddress));

    const uint32_t enable = 0x80000000u;
    uint32_t written = enable;
    // Request type 0x40 is the outgoing counterpart. Here 0x0614 and 0xF0F0 address 0xF0F00614,
    // which the next check shows to be the ISO_EN register. The quadlet arrives with the value it
    // has in host memory, with no byte swap.
    ASSERT_EQ(libusb_control_transfer(handle_, 0x40, 127, 0x0614, 0xF0F0,
                                      reinterpret_cast<unsigned char*>(&written), 4, 100),
              4);
    EXPECT_EQ(camera_->Peek(camera_->Command(iidc::kIsoEnable)), enable);

    const auto trace = FakeUsbBus::Instance().ControlTrace(kBus, kAddress);
    // Entry 0 is the read and entry 1 the write. The count is checked before the scripted failures
    // below add further requests.
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_EQ(trace[1].requestType, 0x40);
    EXPECT_EQ(trace[1].request, 127);
    EXPECT_EQ(trace[1].value, 0x0614);
    EXPECT_EQ(trace[1].index, 0xF0F0);
    EXPECT_EQ(trace[1].length, 4);
    EXPECT_EQ(trace[1].timeoutMs, 100u);
    EXPECT_EQ(trace[1].data.size(), 4u);

    // The failure is scripted for a single request, so the request after it gets past the timeout
    // and shows the shortened answer instead.
    FakeUsbBus::Instance().FailControls(kBus, kAddress, 1, LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(libusb_control_transfer(handle_, 0xC0, 127, 0x0400, 0xF000,
                                      reinterpret_cast<unsigned char*>(&value), 4, 100),
              LIBUSB_ERROR_TIMEOUT);
    FakeUsbBus::Instance().ShortenControls(kBus, kAddress, 1);
    // A short transfer is reported as a positive count, 3 of 4 bytes. A caller that looks just for
    // negative results would miss it.
    EXPECT_EQ(libusb_control_transfer(handle_, 0xC0, 127, 0x0400, 0xF000,
                                      reinterpret_cast<unsigned char*>(&value), 4, 100),
              3);
}

TEST_F(FakeLibusbTest, ClaimsAnswerBusyAsScriptedAndAcrossHandles)
{
    // Interface 0 is scripted to refuse two claims, so the third attempt succeeds, as it does for
    // a caller that retries.
    FakeUsbBus::Instance().FailClaims(kBus, kAddress, 0, 2);
    EXPECT_EQ(libusb_claim_interface(handle_, 0), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(libusb_claim_interface(handle_, 0), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(libusb_claim_interface(handle_, 0), 0);

    libusb_device_handle* second = nullptr;
    ASSERT_EQ(libusb_open(device0_, &second), 0);
    // This refusal is not scripted: the first handle holds the interface, and it becomes free for
    // the second one when the first releases it.
    EXPECT_EQ(libusb_claim_interface(second, 0), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(libusb_release_interface(handle_, 0), 0);
    EXPECT_EQ(libusb_claim_interface(second, 0), 0);
    EXPECT_EQ(FakeUsbBus::Instance().ClaimedInterfaces(kBus, kAddress), std::vector<int>{0});
    libusb_close(second);
    // Two scripted refusals and one real conflict make 3, so both kinds are counted.
    EXPECT_EQ(FakeUsbBus::Instance().BusyClaims(kBus, kAddress), 3);
}

// Collects what the callback saw. Statuses and lengths grow together, so the same index in both
// belongs to one completion. It must outlive the transfers that point to it through user_data.
struct Completion {
    std::vector<libusb_transfer_status> statuses;
    std::vector<int> lengths;
    int resubmits = 0;
};

// LIBUSB_CALL gives the function the calling convention libusb expects of a callback.
void LIBUSB_CALL Record(libusb_transfer* transfer)
{
    auto* completion = static_cast<Completion*>(transfer->user_data);
    completion->statuses.push_back(transfer->status);
    completion->lengths.push_back(transfer->actual_length);
    // The results are stored before the resubmission because the same transfer object is used
    // again. The counter goes down first, so the chain of resubmissions ends.
    if (completion->resubmits > 0) {
        --completion->resubmits;
        libusb_submit_transfer(transfer);
    }
}

TEST_F(FakeLibusbTest, ImagesCompleteOnlyInsideEventHandlingWhileIsoEnIsSet)
{
    // The buffer holds exactly one frame, so one image fills one transfer.
    const size_t frameBytes = FrameBytes(camera_->CurrentFrameFormat());
    std::vector<uint8_t> buffer(frameBytes);
    Completion completion;
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(transfer, handle_, 0x81, buffer.data(), static_cast<int>(frameBytes),
                              &Record, &completion, 0);
    ASSERT_EQ(libusb_submit_transfer(transfer), 0);
    // A transfer that is already in flight cannot be submitted a second time.
    EXPECT_EQ(libusb_submit_transfer(transfer), LIBUSB_ERROR_BUSY);

    // ISO_EN clear: nothing comes and the transfer stays pending.
    struct timeval tv = {0, 1000};
    libusb_handle_events_timeout_completed(context_, &tv, nullptr);
    EXPECT_TRUE(completion.statuses.empty());
    EXPECT_EQ(FakeUsbBus::Instance().PendingTransfers(), 1);

    camera_->Poke(camera_->Command(iidc::kIsoEnable), 0x80000000u);
    // One resubmission makes two completions. HandleEvents carries on after the first because the
    // callback has made the transfer pending again.
    completion.resubmits = 1;  // the callback resubmits once
    HandleEvents();
    ASSERT_EQ(completion.statuses.size(), 2u);
    EXPECT_EQ(completion.statuses[0], LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(completion.lengths[0], static_cast<int>(frameBytes));
    // Both images went into the same buffer, so what remains is the counter of the second.
    EXPECT_EQ(FrameCounterOf(buffer), 2u);
    EXPECT_EQ(device_->ImagesSent(), 2u);
    libusb_free_transfer(transfer);
    EXPECT_EQ(FakeUsbBus::Instance().TransfersFreedWhilePending(), 0);
}

TEST_F(FakeLibusbTest, CancelledAndOrphanedTransfersCompleteInTheNextEventHandling)
{
    // ISO_EN is not set in this test, so no image arrives and both transfers stay pending until
    // they are cancelled or the device goes.
    std::vector<uint8_t> buffer(16);
    Completion completion;
    libusb_transfer* first = libusb_alloc_transfer(0);
    libusb_transfer* second = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(first, handle_, 0x81, buffer.data(), 16, &Record, &completion, 0);
    libusb_fill_bulk_transfer(second, handle_, 0x81, buffer.data(), 16, &Record, &completion, 0);
    ASSERT_EQ(libusb_submit_transfer(first), 0);
    ASSERT_EQ(libusb_submit_transfer(second), 0);

    ASSERT_EQ(libusb_cancel_transfer(second), 0);
    // The first cancel already counts although its callback has not run yet, so a second one finds
    // nothing to cancel.
    EXPECT_EQ(libusb_cancel_transfer(second), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_TRUE(completion.statuses.empty());  // not before event handling
    struct timeval tv = {0, 1000};
    libusb_handle_events_timeout_completed(context_, &tv, nullptr);
    // Just the cancelled transfer has completed; the other is still pending and becomes the orphan
    // when the device is removed.
    ASSERT_EQ(completion.statuses.size(), 1u);
    EXPECT_EQ(completion.statuses[0], LIBUSB_TRANSFER_CANCELLED);

    FakeUsbBus::Instance().Remove(kBus, kAddress);
    HandleEvents();
    ASSERT_EQ(completion.statuses.size(), 2u);
    EXPECT_EQ(completion.statuses[1], LIBUSB_TRANSFER_NO_DEVICE);
    // The handle is still open, yet both a new submission and a control request report the missing
    // device.
    EXPECT_EQ(libusb_submit_transfer(first), LIBUSB_ERROR_NO_DEVICE);
    uint32_t value = 0;
    EXPECT_EQ(libusb_control_transfer(handle_, 0xC0, 127, 0x0400, 0xF000,
                                      reinterpret_cast<unsigned char*>(&value), 4, 100),
              LIBUSB_ERROR_NO_DEVICE);
    // Both callbacks have run by now, so neither transfer is pending when it is freed.
    libusb_free_transfer(first);
    libusb_free_transfer(second);

    libusb_device** list = nullptr;
    EXPECT_EQ(libusb_get_device_list(context_, &list), 1) << "only the root hub is left";
    libusb_free_device_list(list, 1);
}

TEST_F(FakeLibusbTest, FreeingAPendingTransferIsCounted)
{
    std::vector<uint8_t> buffer(16);
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    // No callback is needed, since the transfer is freed before any events are handled.
    libusb_fill_bulk_transfer(transfer, handle_, 0x81, buffer.data(), 16, nullptr, nullptr, 0);
    ASSERT_EQ(libusb_submit_transfer(transfer), 0);
    libusb_free_transfer(transfer);
    EXPECT_EQ(FakeUsbBus::Instance().TransfersFreedWhilePending(), 1);
    // The freed transfer also leaves the pending set, so later event handling has no reference to
    // released memory.
    EXPECT_EQ(FakeUsbBus::Instance().PendingTransfers(), 0);
}

}  // namespace
}  // namespace Quilvex2::sim
