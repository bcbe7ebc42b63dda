/*
 * Turns the engine's byte transfers into quadlet accesses of a simulated camera, with a quadlet
 * array between the caller's buffer and the register model. A transfer either succeeds as a whole
 * and returns its byte count, or returns -1. The opener hands out such channels for one camera
 * held by reference, so the camera must outlive both the opener and the channels it made.
 */
#include "tests/sim/monitor/sim_direct_channel.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "updater/engine/device.h"

namespace Quilvex2::sim {
namespace {

uint64_t Address(uint16_t high, uint32_t low)
{
    return uint64_t{high} << 32 | low;
}

}  // namespace

int SimDirectChannel::ReadBlock(uint16_t high, uint32_t low, void* buffer, uint32_t count)
{
    // A count that is zero or not whole quadlets is turned down before the camera is reached: 6
    // bytes give -1, 8 bytes make 2 quadlets.
    if (count == 0 || count % 4 != 0) {
        return -1;
    }
    std::vector<uint32_t> quadlets(count / 4);
    const Answer answer = count == 4
                              ? camera_.ReadQuadlet(Address(high, low), quadlets.data())
                              : camera_.ReadBlock(Address(high, low), quadlets.data(), count / 4);
    if (answer != Answer::Ok) {
        return -1;
    }
    // Memory order: a quadlet's least significant byte first, as a bus delivers it.
    std::memcpy(buffer, quadlets.data(), count);
    return static_cast<int>(count);
}

int SimDirectChannel::WriteBlock(uint16_t high, uint32_t low, const void* buffer, uint32_t count)
{
    if (count == 0 || count % 4 != 0) {
        return -1;
    }
    std::vector<uint32_t> quadlets(count / 4);
    std::memcpy(quadlets.data(), buffer, count);
    const Answer answer = count == 4
                              ? camera_.WriteQuadlet(Address(high, low), quadlets[0])
                              : camera_.WriteBlock(Address(high, low), quadlets.data(), count / 4);
    return answer == Answer::Ok ? static_cast<int>(count) : -1;
}

uint32_t SimDirectChannel::MaxBlockBytes() const
{
    return Firmware::max_transfer_size();
}

Firmware::BusChannelOpener DirectChannelOpener(SimCamera& camera)
{
    return [&camera](Firmware::pup_device& device, uint32_t,
                     uint32_t serial) -> std::unique_ptr<Firmware::DeviceChannel> {
        const uint32_t own = camera.Identity().serialNumber;
        // Serial 0 accepts whichever camera is there; the device then gets the camera's own
        // number, so the caller can learn it.
        if (serial != 0 && serial != own) {
            std::fprintf(stderr, "Error possible bad node or wrong serial number, Error Code: %d\n",
                         -1);
            return nullptr;
        }
        device.serial = own;
        return std::make_unique<SimDirectChannel>(camera);
    };
}

}  // namespace Quilvex2::sim
