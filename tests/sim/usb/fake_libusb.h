// The scenario side of the fake libusb-1.0: one process-wide simulated bus
// that a test fills with devices, takes them away from, and makes misbehave.
// The libusb functions themselves (fake_libusb.cpp) are compiled against the
// real libusb.h and take the place of the real library in every program that
// links this object library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tests/sim/usb/fake_usb_device.h"

namespace Quilvex2::sim {

/// One control request as it went on the wire (the trace records every
/// request a handle makes, also those a fault then fails).
struct FakeControlRequest {
    uint8_t requestType = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;
    unsigned timeoutMs = 0;
    std::vector<uint8_t> data;  // the bytes sent (host to device requests only)
};

/// The simulated bus: its root hub and the devices a test plugs in. Every
/// function is thread-safe.
class FakeUsbBus {
public:
    static FakeUsbBus& Instance();

    /// Plugs `device` in at bus number `bus`, address `address`; a device
    /// already there is removed first.
    void Add(uint8_t bus, uint8_t address, std::shared_ptr<FakeUsbDevice> device);
    /// Unplugs the device: it leaves the device list, its handles answer
    /// LIBUSB_ERROR_NO_DEVICE and its pending transfers complete with
    /// LIBUSB_TRANSFER_NO_DEVICE at the next event handling.
    void Remove(uint8_t bus, uint8_t address);
    /// Unplugs every device and clears every fault, trace and count. The bus
    /// always holds its root hub (vendor 0x1D6B) at bus 1, address 1, as a
    /// real bus does; tests plug devices in at other addresses.
    void Reset();

    // Faults, each for the device at bus/address and used up one per call.
    /// The next `times` claims of `interfaceNumber` answer LIBUSB_ERROR_BUSY.
    void FailClaims(uint8_t bus, uint8_t address, int interfaceNumber, int times);
    /// The next `times` control transfers answer `error` (for example
    /// LIBUSB_ERROR_PIPE for a stall, LIBUSB_ERROR_TIMEOUT).
    void FailControls(uint8_t bus, uint8_t address, int times, int error);
    /// The next `times` control transfers move one byte less than asked.
    void ShortenControls(uint8_t bus, uint8_t address, int times);
    /// The next `times` opens answer `error`.
    void FailOpens(uint8_t bus, uint8_t address, int times, int error);
    /// The next `times` string-descriptor reads answer `error`.
    void FailStringReads(uint8_t bus, uint8_t address, int times, int error);
    /// A kernel driver holds `interfaceNumber` until it is detached.
    void SetKernelDriver(uint8_t bus, uint8_t address, int interfaceNumber, bool active);
    /// The next libusb_init answers `error` (0 removes the fault).
    void FailInit(int error);

    // What happened.
    std::vector<FakeControlRequest> ControlTrace(uint8_t bus, uint8_t address) const;
    void ClearControlTrace(uint8_t bus, uint8_t address);
    /// Claims that answered busy, successful claims and kernel-driver
    /// detaches of the device since it was added.
    int BusyClaims(uint8_t bus, uint8_t address) const;
    int Claims(uint8_t bus, uint8_t address) const;
    int Detaches(uint8_t bus, uint8_t address) const;
    /// Interfaces of the device claimed now, by any handle.
    std::vector<int> ClaimedInterfaces(uint8_t bus, uint8_t address) const;
    /// libusb handles open now (all devices), and on one device.
    int OpenHandles() const;
    int OpenHandles(uint8_t bus, uint8_t address) const;
    /// libusb_init and libusb_exit calls since the last Reset; contexts alive.
    int Inits() const;
    int Exits() const;
    /// Asynchronous transfers submitted and not yet completed.
    int PendingTransfers() const;
    /// Transfers freed while they were still pending (a fault of the caller:
    /// libusb still owns such a transfer).
    int TransfersFreedWhilePending() const;

private:
    FakeUsbBus() = default;
};

}  // namespace Quilvex2::sim
