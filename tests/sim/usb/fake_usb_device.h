// One simulated USB device behind the fake libusb-1.0: what the fake asks of
// a device when the layer reads its descriptors or moves data. The fake owns
// the bus (which devices are present, handles, claimed interfaces, the
// asynchronous transfers and their completion inside event handling); a
// device only answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Quilvex2::sim {

/// One alternate setting of one interface and its endpoint addresses.
struct FakeUsbInterface {
    uint8_t number = 0;
    uint8_t alternate = 0;
    std::vector<uint8_t> endpoints;  // bEndpointAddress values (bulk)
};

/// How one asynchronous IN transfer on a stream endpoint ends.
struct FakeUsbStreamResult {
    enum Kind {
        kData,      // completed with `length` bytes
        kNotYet,    // nothing to send yet: the transfer stays pending
        kTimedOut,  // LIBUSB_TRANSFER_TIMED_OUT
        kStall,     // LIBUSB_TRANSFER_STALL
        kError,     // LIBUSB_TRANSFER_ERROR
        kOverflow,  // LIBUSB_TRANSFER_OVERFLOW
    };
    Kind kind = kNotYet;
    size_t length = 0;
};

class FakeUsbDevice {
public:
    virtual ~FakeUsbDevice() = default;

    virtual uint16_t VendorId() const = 0;
    virtual uint16_t ProductId() const = 0;
    virtual uint16_t UsbVersion() const = 0;  // bcdUSB
    virtual std::string SerialText() const = 0;
    /// Every alternate setting of configuration 0, in descriptor order.
    virtual std::vector<FakeUsbInterface> Interfaces() const = 0;

    /// A control transfer on endpoint 0: the bytes moved, or a negative
    /// libusb error code.
    virtual int Control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                        uint8_t* data, uint16_t length, unsigned timeoutMs) = 0;
    /// Synchronous bulk transfers: 0 or a negative libusb error code, with the
    /// bytes moved in `transferred`.
    virtual int BulkOut(uint8_t endpoint, const uint8_t* data, int length, int* transferred,
                        unsigned timeoutMs) = 0;
    virtual int BulkIn(uint8_t endpoint, uint8_t* data, int length, int* transferred,
                       unsigned timeoutMs) = 0;
    /// Fills one asynchronous IN transfer of `length` bytes at `data`; called
    /// from the fake's event handling, for the oldest pending transfer of the
    /// endpoint first.
    virtual FakeUsbStreamResult StreamIn(uint8_t endpoint, uint8_t* data, size_t length) = 0;
};

}  // namespace Quilvex2::sim
