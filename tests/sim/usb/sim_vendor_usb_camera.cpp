/*
 * Turns vendor control requests into register accesses on a SimCamera and hands that camera's
 * frames out as stream data. Control checks a request, builds a 48-bit register address from it,
 * runs the access on the model and maps the model's Answer to a libusb result. StreamIn is polled:
 * it reports "not yet" until the model is plugged in, has its enable bit set and yields a frame.
 * The mutex covers just the frame buffer and the image count, not the register accesses.
 */
#include "tests/sim/usb/sim_vendor_usb_camera.h"

#include <cstdio>
#include <cstring>

#include <libusb.h>

#include "core/config/settings.h"
#include "core/iidc/iidc_registers.h"

namespace Quilvex2::sim {

namespace {

constexpr uint8_t kReadRequestType = 0xC0;
constexpr uint8_t kWriteRequestType = 0x40;
constexpr uint32_t kIsoEnableBit = 0x80000000u;

// The high 16 bits of the address a vendor request names, or 0 for none.
uint64_t SpaceOf(uint8_t request)
{
    switch (request) {
    case 127:
        return 0xFFFF;
    case 128:
        return 0xD000;
    case 129:
        return 0xD001;
    default:
        return 0;
    }
}

// Success returns the byte count, as libusb_control_transfer does. Busy and Failed both end as a
// pipe error, so the host cannot tell them apart.
int ResultOf(Answer answer, int moved)
{
    switch (answer) {
    case Answer::Ok:
        return moved;
    case Answer::Timeout:
        return LIBUSB_ERROR_TIMEOUT;
    case Answer::Unplugged:
        return LIBUSB_ERROR_NO_DEVICE;
    case Answer::Busy:
    case Answer::Failed:
        break;
    }
    return LIBUSB_ERROR_PIPE;  // the camera stalls a request it cannot serve
}

}  // namespace

SimVendorUsbCamera::SimVendorUsbCamera(std::shared_ptr<SimCamera> camera,
                                       SimVendorUsbOptions options)
    : camera_(std::move(camera)), options_(std::move(options))
{}

uint32_t SimVendorUsbCamera::ImagesSent() const
{
    std::lock_guard<std::mutex> lock(frameMutex_);
    return imagesSent_;
}

uint16_t SimVendorUsbCamera::VendorId() const
{
    return options_.vendorId != 0 ? options_.vendorId : Settings::kUsbVendorId;
}

uint16_t SimVendorUsbCamera::ProductId() const
{
    return options_.productId;
}

uint16_t SimVendorUsbCamera::UsbVersion() const
{
    return options_.usbVersion;
}

std::string SimVendorUsbCamera::SerialText() const
{
    if (!options_.serialText.empty()) {
        return options_.serialText;
    }
    // Eight hex digits and the terminator fit in the buffer; serial number 5150 gives "0000141E".
    char text[16];
    std::snprintf(text, sizeof(text), "%08X", camera_->Identity().serialNumber);
    return text;
}

std::vector<FakeUsbInterface> SimVendorUsbCamera::Interfaces() const
{
    return {FakeUsbInterface{0, 0, {kStreamEndpoint}}};
}

int SimVendorUsbCamera::Control(uint8_t requestType, uint8_t request, uint16_t value,
                                uint16_t index, uint8_t* data, uint16_t length, unsigned)
{
    const uint64_t space = SpaceOf(request);
    const bool read = requestType == kReadRequestType;
    // Malformed requests stall before the model is touched. Registers are moved in whole quadlets,
    // so a length of 6 is refused, as is 0.
    if (space == 0 || (!read && requestType != kWriteRequestType) || length == 0 ||
        length % 4 != 0 || data == nullptr) {
        return LIBUSB_ERROR_PIPE;
    }
    // Request 128 with index 0x0012 and value 0x0344 addresses 0xD00000120344.
    const uint64_t address = (space << 32) | (static_cast<uint64_t>(index) << 16) | value;
    const uint32_t quadlets = length / 4u;
    // The data stage carries the quadlets in the host's (little-endian) order.
    std::vector<uint32_t> words(quadlets);
    Answer answer;
    if (read) {
        // Four bytes go through the quadlet call, eight or more through the block call, so the
        // model sees which kind of access was made.
        answer = quadlets == 1 ? camera_->ReadQuadlet(address, words.data())
                               : camera_->ReadBlock(address, words.data(), quadlets);
        // On failure the caller's buffer keeps its old contents.
        if (answer == Answer::Ok) {
            std::memcpy(data, words.data(), length);
        }
    } else {
        std::memcpy(words.data(), data, length);
        answer = quadlets == 1 ? camera_->WriteQuadlet(address, words[0])
                               : camera_->WriteBlock(address, words.data(), quadlets);
    }
    return ResultOf(answer, length);
}

int SimVendorUsbCamera::BulkOut(uint8_t, const uint8_t*, int, int* transferred, unsigned)
{
    *transferred = 0;
    return LIBUSB_ERROR_PIPE;  // no bulk OUT endpoint
}

int SimVendorUsbCamera::BulkIn(uint8_t, uint8_t*, int, int* transferred, unsigned)
{
    *transferred = 0;
    return LIBUSB_ERROR_PIPE;  // images come only by asynchronous transfers
}

FakeUsbStreamResult SimVendorUsbCamera::StreamIn(uint8_t endpoint, uint8_t* data, size_t length)
{
    if (endpoint != kStreamEndpoint) {
        return {FakeUsbStreamResult::kStall, 0};
    }
    if (!camera_->IsPlugged()) {
        return {FakeUsbStreamResult::kNotYet, 0};
    }
    const uint64_t isoEnable = camera_->Command(iidc::kIsoEnable);
    // The bit is tested on each call, so clearing the register stops the stream without any call
    // to this class.
    if (!camera_->IsDefined(isoEnable) || (camera_->Peek(isoEnable) & kIsoEnableBit) == 0) {
        return {FakeUsbStreamResult::kNotYet, 0};
    }
    std::lock_guard<std::mutex> lock(frameMutex_);
    if (!camera_->NextFrame(&frame_)) {
        return {FakeUsbStreamResult::kNotYet, 0};
    }
    // An image too large for the transfer counts as sent too. With 1000 bytes and room for 512,
    // the first 512 are delivered and no offset is kept to resume the rest.
    ++imagesSent_;
    if (frame_.size() > length) {
        // The camera sends more than the transfer holds.
        std::memcpy(data, frame_.data(), length);
        return {FakeUsbStreamResult::kOverflow, length};
    }
    std::memcpy(data, frame_.data(), frame_.size());
    return {FakeUsbStreamResult::kData, frame_.size()};
}

}  // namespace Quilvex2::sim
