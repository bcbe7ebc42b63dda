// The UDP ports of the GigE layer: the camera's, and the first ones the host
// binds (each the first of a range, the next free one taken).
#pragma once

#include <cstdint>

#include "core/common/private.h"

namespace Quilvex2::gige {

/// The camera's control port: GVCP and the maker's register protocol.
constexpr uint16_t kGvcpPort = 3956;
/// First host port of a control socket, which speaks the maker's register
/// protocol (and GVCP) to the camera; FORCEIP binds from here too.
constexpr uint16_t kVendorProtocolPort = 4210;
/// First host port of a DISCOVERY socket.
constexpr uint16_t kDiscoveryPort = 4310;
/// First host port a stream (and a packet-size test) is received on, and the
/// further ports tried after it.
constexpr uint16_t kFirstStreamPort = 8881;
constexpr uint32_t kFurtherStreamPorts = 5000;

}  // namespace Quilvex2::gige
