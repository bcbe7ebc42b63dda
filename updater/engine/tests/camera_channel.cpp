/*
 * Carries the engine's block transfers as quadlet register accesses on a camera found by its
 * serial number. Open and Reconnect share Connect, which searches the bus and replaces the camera
 * object. After a failed Connect there is no camera, and transfers return -1 until a later one
 * succeeds. The opener at the end ties this to the engine by recording the serial number in the
 * device and opening a channel for it.
 */
#include "updater/engine/tests/camera_channel.h"

#include <cstdio>

#include "updater/engine/device.h"
#include "updater/engine/engine_clock.h"

namespace Quilvex2::Firmware::test_support {
namespace {

// As the C-interface channel: six attempts, 100 ms apart.
constexpr int kReconnectAttempts = 6;
constexpr int kReconnectPauseMs = 100;

}  // namespace

std::unique_ptr<CameraChannel> CameraChannel::Open(uint32_t serial)
{
    // The constructor is private, so make_unique cannot reach it.
    std::unique_ptr<CameraChannel> channel(new CameraChannel(serial));
    if (!channel->Connect()) {
        std::fprintf(stderr, "Error possible bad node or wrong serial number, Error Code: %d\n", 1);
        return nullptr;
    }
    return channel;
}

bool CameraChannel::Connect()
{
    // The old connection is released before the search, and a failure below leaves the channel
    // without a camera instead of with a stale one.
    camera_.reset();
    // One bus manager for the channel's life: the bus master behind it follows
    // the camera as it leaves and comes back.
    if (!manager_) {
        manager_ = std::make_unique<BusManager>();
    }
    // A camera that left is listed again once a rescan has found it.
    MRXGuid guid;
    // The rescan runs only if the first lookup fails; the second lookup then fills `guid`.
    if (manager_->GetCameraFromSerialNumber(serial_, &guid).GetType() != ErrorType::Ok &&
        (manager_->RescanBus().GetType() != ErrorType::Ok ||
         manager_->GetCameraFromSerialNumber(serial_, &guid).GetType() != ErrorType::Ok)) {
        return false;
    }
    // Held locally until connected, so camera_ never points to a camera whose Connect failed.
    auto camera = std::make_unique<Camera>();
    if (camera->Connect(&guid).GetType() != ErrorType::Ok) {
        return false;
    }
    camera_ = std::move(camera);
    return true;
}

int CameraChannel::ReadBlock(uint16_t high, uint32_t low, void* buffer, uint32_t count)
{
    // The camera counts in quadlets: 600 bytes become 150, while 6 bytes are refused because they
    // would not fill whole ones.
    if (!camera_ || count % 4 != 0) {
        return -1;
    }
    const Error error =
        camera_->ReadRegisterBlock(high, low, static_cast<unsigned int*>(buffer), count / 4);
    return error.GetType() == ErrorType::Ok ? static_cast<int>(count) : -1;
}

int CameraChannel::WriteBlock(uint16_t high, uint32_t low, const void* buffer, uint32_t count)
{
    if (!camera_ || count % 4 != 0) {
        return -1;
    }
    const Error error =
        camera_->WriteRegisterBlock(high, low, static_cast<const unsigned int*>(buffer), count / 4);
    return error.GetType() == ErrorType::Ok ? static_cast<int>(count) : -1;
}

uint32_t CameraChannel::MaxBlockBytes() const
{
    // Asked anew on each call, so a changed engine maximum applies to the next transfer.
    return max_transfer_size();
}

bool CameraChannel::Reconnect(pup_device& device)
{
    ++reconnects_;
    // Cleared first, so the device stays marked as disconnected if every attempt fails.
    device.connected = false;
    for (int attempt = 0; attempt < kReconnectAttempts; ++attempt) {
        // No pause before the first attempt: six attempts have five pauses between them, 500 ms of
        // engine time.
        if (attempt > 0) {
            engine_sleep_ms(kReconnectPauseMs);
        }
        if (Connect()) {
            device.connected = true;
            return true;
        }
    }
    return false;
}

BusChannelOpener CameraChannelOpener()
{
    return
        [](pup_device& device, uint32_t node, uint32_t serial) -> std::unique_ptr<DeviceChannel> {
            // Zero is turned away before any bus search, and device.serial keeps its value.
            if (serial == 0) {
                std::fprintf(stderr,
                             "Error possible bad node or wrong serial number, Error Code: %d\n", 1);
                return nullptr;
            }
            device.serial = serial;
            return CameraChannel::Open(serial);
        };
}

}  // namespace Quilvex2::Firmware::test_support
