// A simulated GigE camera and a camera record talking to it over loopback.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/hal/gige/gige_camera.h"
#include "core/iidc/config_rom.h"
#include "tests/sim/gige/sim_gige_camera.h"

namespace gige_test {

using namespace Quilvex2::gige;

namespace iidc = Quilvex2::iidc;

/// The shutter's control register: inside the command block a GigE camera
/// serves over GVCP.
constexpr uint32_t kShutterControl =
    iidc::kGigECommandBase + iidc::kFeatureControl + 4 * iidc::kShutter;
/// The configuration ROM's first quadlet: outside that block, reached by the
/// maker's register protocol.
constexpr uint32_t kRomStart = iidc::kConfigRomAddress;
constexpr uint16_t kCameraSpace = iidc::kRegisterSpaceHigh;

/// The simulated camera's 48-bit address of a camera register.
constexpr uint64_t CameraAddress(uint32_t low)
{
    return (uint64_t{kCameraSpace} << 32) | low;
}

/// True inside the private namespace the test launcher makes.
inline bool InPrivateNetwork()
{
    return std::getenv("QV2_IN_NETNS") != nullptr;
}

inline std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

inline uint32_t Ip(const std::string& text)
{
    in_addr address{};
    inet_pton(AF_INET, text.c_str(), &address);
    return ntohl(address.s_addr);
}

/// Sets an interface's MTU; only ever called inside a private namespace.
inline bool SetMtu(const char* device, int mtu)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::snprintf(request.ifr_name, IFNAMSIZ, "%s", device);
    request.ifr_mtu = mtu;
    const bool done = ioctl(fd, SIOCSIFMTU, &request) == 0;
    close(fd);
    return done;
}

struct RecordDeleter {
    void operator()(GigECameraInfo_t* camera) const { HAL_GigEFreeCamera(camera); }
};
using Record = std::unique_ptr<GigECameraInfo_t, RecordDeleter>;

/// One simulated camera on 127.0.0.1 at a free port, and a record for it
/// whose control channel is up (no heartbeat unless a test starts one).
class GigECameraTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Quilvex2::sim::GigEIdentity identity;
        identity.ip = 0x7F000001;
        Quilvex2::sim::GigEServeOptions options;
        options.port = 0;
        server = std::make_unique<Quilvex2::sim::SimGigECamera>(model, identity, options);
        record = Connect(server->Port());
    }

    static Record Connect(uint16_t port, bool controlReady = true)
    {
        Record r(GigECreateCamera(Ipv4Endpoint(0x7F000001, 0), Ipv4Endpoint(0x7F000001, port)));
        EXPECT_NE(r, nullptr);
        if (r) {
            r->controlReady = controlReady;
        }
        return r;
    }

    /// Shortens the wait for an acknowledge (the layer's own setting).
    void ShortWaits(uint32_t timeoutUs = 50000, uint32_t retries = 3)
    {
        ASSERT_EQ(HAL_GigESetAsyncTimeoutRetries(record.get(), timeoutUs, retries), kHalSuccess);
    }

    Quilvex2::sim::SimCamera model;
    std::unique_ptr<Quilvex2::sim::SimGigECamera> server;
    Record record;
};

}  // namespace gige_test
