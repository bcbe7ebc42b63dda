// The channel to a camera on the regular buses (IEEE 1394, USB, GigE): the
// core C interface, one context per connection. A lost link is healed by a
// new context that finds the camera again by its serial number, so a camera
// that restarted (a GigE camera perhaps at another address meanwhile) is
// reached afresh rather than through its stale connection.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "core/bus/hidden_functions.h"
#include "quilvex2-c/context.h"
#include "quilvex2-c/utilities.h"
#include "updater/engine/device.h"
#include "updater/engine/device_channel.h"
#include "updater/engine/engine_clock.h"

namespace Quilvex2::Firmware {
namespace {

// The key of the switch of USB3 Vision support: the engine reaches USB
// cameras through their vendor requests only.
constexpr uint32_t kUsb3VisionSwitchKey =
    HiddenFunctions::kKeyBase + HiddenFunctions::kSetUsb3VisionEnabledIndex;

// Reopening after a failed transfer: attempts, and the pause after each
// failed one.
constexpr int kReconnectAttempts = 6;
constexpr int kReconnectPauseMs = 100;

constexpr qv2Error kOk = 0;

// A context that is destroyed with its holder, whatever way the holder ends.
struct ContextHolder {
    ContextHolder() = default;
    ContextHolder(const ContextHolder&) = delete;
    ContextHolder& operator=(const ContextHolder&) = delete;
    ~ContextHolder() { Reset(); }

    void Reset()
    {
        if (context != nullptr) {
            qv2DestroyContext(context);
            context = nullptr;
        }
    }

    qv2Context context = nullptr;
};

class CInterfaceChannel final : public DeviceChannel {
public:
    explicit CInterfaceChannel(std::unique_ptr<ContextHolder> holder) : holder_(std::move(holder))
    {}

    int ReadBlock(uint16_t high, uint32_t low, void* buffer, uint32_t count) override
    {
        if (holder_ == nullptr || count % 4 != 0) {
            return -1;
        }
        // The interface moves whole quadlets: bytes at an odd place go
        // through an aligned buffer of our own.
        const bool aligned = reinterpret_cast<uintptr_t>(buffer) % alignof(uint32_t) == 0;
        uint32_t* quadlets = aligned ? static_cast<uint32_t*>(buffer) : Scratch(count);
        if (qv2ReadRegisterBlock(holder_->context, high, low, quadlets, count / 4) != kOk) {
            return -1;
        }
        if (!aligned) {
            std::memcpy(buffer, quadlets, count);
        }
        return static_cast<int>(count);
    }

    int WriteBlock(uint16_t high, uint32_t low, const void* buffer, uint32_t count) override
    {
        if (holder_ == nullptr || count % 4 != 0) {
            return -1;
        }
        // The interface takes quadlets and leaves them as they are: bytes at
        // an odd place go through an aligned buffer of our own, others as
        // they lie.
        const bool aligned = reinterpret_cast<uintptr_t>(buffer) % alignof(uint32_t) == 0;
        const uint32_t* quadlets = nullptr;
        if (aligned) {
            quadlets = static_cast<const uint32_t*>(buffer);
        } else {
            uint32_t* copy = Scratch(count);
            std::memcpy(copy, buffer, count);
            quadlets = copy;
        }
        return qv2WriteRegisterBlock(holder_->context, high, low, quadlets, count / 4) == kOk
                   ? static_cast<int>(count)
                   : -1;
    }

    uint32_t MaxBlockBytes() const override { return max_transfer_size(); }

    bool Reconnect(pup_device& device) override
    {
        // The old connection goes first: the camera is free for the new one.
        holder_.reset();
        device.connected = false;
        for (int attempt = 0; attempt < kReconnectAttempts; ++attempt) {
            if (attempt > 0) {
                engine_sleep_ms(kReconnectPauseMs);
            }
            auto holder = std::make_unique<ContextHolder>();
            MRXGuid guid{};
            if (qv2CreateContext(&holder->context) != kOk ||
                qv2GetCameraFromSerialNumber(holder->context, device.serial, &guid) != kOk ||
                qv2Connect(holder->context, &guid) != kOk) {
                continue;  // the holder destroys the attempt's context
            }
            holder_ = std::move(holder);
            device.connected = true;
            return true;
        }
        return false;
    }

private:
    uint32_t* Scratch(uint32_t count)
    {
        scratch_.resize(count / 4);
        return scratch_.data();
    }

    // Null once a reconnection has dropped the old context and found none.
    std::unique_ptr<ContextHolder> holder_;
    std::vector<uint32_t> scratch_;
};

}  // namespace

std::unique_ptr<DeviceChannel> open_c_interface_channel(pup_device& device, uint32_t node,
                                                        uint32_t serial)
{
    if (const qv2InternalSwitchFunction usb3Vision = GetInternal(kUsb3VisionSwitchKey)) {
        usb3Vision(0);  // what becomes of it changes nothing here
    }
    // Every way out below destroys the context unless the channel took it.
    auto holder = std::make_unique<ContextHolder>();
    qv2Error code = qv2CreateContext(&holder->context);
    if (code != kOk) {
        holder->context = nullptr;
        std::fprintf(stderr, "Error in qv2CreateContext, Error Code: %d\n", code);
        return nullptr;
    }
    MRXGuid guid{};
    code = serial != 0 ? qv2GetCameraFromSerialNumber(holder->context, serial, &guid)
                       : qv2GetCameraFromIndex(holder->context, node, &guid);
    if (code != kOk) {
        std::fprintf(stderr, "Error possible bad node or wrong serial number, Error Code: %d\n",
                     code);
        return nullptr;
    }
    code = qv2Connect(holder->context, &guid);
    if (code != kOk) {
        std::fprintf(stderr, "Error in qv2CreateContext, Error Code: %d\n", code);
        return nullptr;
    }
    if (serial == 0) {
        _qv2CameraInfo info{};
        if (qv2GetCameraInfo(holder->context, &info) == kOk) {
            serial = info.serialNumber;
        }
    }
    device.serial = serial;
    return std::make_unique<CInterfaceChannel>(std::move(holder));
}

}  // namespace Quilvex2::Firmware
