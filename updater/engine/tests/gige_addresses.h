// Addresses of a simulated GigE camera as the bus manager's records take
// them, for the engine's tests that restart or readdress one.
#pragma once

#include <cstdint>

#include "quilvex2/camera_info.h"
#include "quilvex2/ip_address.h"
#include "tests/sim/gige/sim_gige_camera.h"

namespace Quilvex2::Firmware::test_support {

/// An address given in host order, as its four octets.
inline IPAddress Octets(uint32_t ip)
{
    IPAddress address;
    for (int i = 0; i < 4; ++i) {
        address.octets[i] = static_cast<uint8_t>(ip >> (24 - 8 * i));
    }
    return address;
}

/// The camera's MAC address.
inline MACAddress MacOf(const sim::GigEIdentity& identity)
{
    MACAddress mac;
    mac.octets[0] = static_cast<uint8_t>(identity.macHigh >> 8);
    mac.octets[1] = static_cast<uint8_t>(identity.macHigh);
    for (int i = 0; i < 4; ++i) {
        mac.octets[2 + i] = static_cast<uint8_t>(identity.macLow >> (24 - 8 * i));
    }
    return mac;
}

}  // namespace Quilvex2::Firmware::test_support
