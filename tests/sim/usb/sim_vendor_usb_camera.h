// A simulated USB camera driven by vendor control requests: the register
// model SimCamera behind requests 127 (register space 0xFFFF), 128 (0xD000)
// and 129 (0xD001), with plain bulk images on endpoint 0x81, one transfer
// per image, while ISO_EN is set.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/sim/sim_camera.h"
#include "tests/sim/usb/fake_usb_device.h"

namespace Quilvex2::sim {

struct SimVendorUsbOptions {
    uint16_t vendorId = 0;  // 0: the maker's USB vendor id
    uint16_t productId = 0x0001;
    uint16_t usbVersion = 0x0200;
    /// The serial string; empty: the camera's serial number as "%08X".
    std::string serialText;
};

class SimVendorUsbCamera : public FakeUsbDevice {
public:
    static constexpr uint8_t kStreamEndpoint = 0x81;

    explicit SimVendorUsbCamera(std::shared_ptr<SimCamera> camera,
                                SimVendorUsbOptions options = SimVendorUsbOptions());

    SimCamera& Camera() { return *camera_; }
    /// Images sent on the stream endpoint so far.
    uint32_t ImagesSent() const;

    uint16_t VendorId() const override;
    uint16_t ProductId() const override;
    uint16_t UsbVersion() const override;
    std::string SerialText() const override;
    std::vector<FakeUsbInterface> Interfaces() const override;
    int Control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                uint16_t length, unsigned timeoutMs) override;
    int BulkOut(uint8_t endpoint, const uint8_t* data, int length, int* transferred,
                unsigned timeoutMs) override;
    int BulkIn(uint8_t endpoint, uint8_t* data, int length, int* transferred,
               unsigned timeoutMs) override;
    FakeUsbStreamResult StreamIn(uint8_t endpoint, uint8_t* data, size_t length) override;

private:
    const std::shared_ptr<SimCamera> camera_;
    const SimVendorUsbOptions options_;
    mutable std::mutex frameMutex_;  // frame_ and imagesSent_
    std::vector<uint8_t> frame_;
    uint32_t imagesSent_ = 0;
};

}  // namespace Quilvex2::sim
