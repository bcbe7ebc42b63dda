// Statistics of an IEEE 1394 host adapter, as the synchronisation library
// reads them through the library's internal entry points.
#pragma once

#include <cstdint>

#include "quilvex2/time_stamp.h"

namespace Quilvex2 {

/// Filled by the IEEE 1394 interface; zero-filled before each query.
struct HostAdapterStats {
    char phyVendorName[512];  ///< "Unknown" unless the PHY's vendor id is a listed one
    uint32_t numPorts;        ///< PHY register 2, bits 0-4
    uint32_t portStatus[33];  ///< page 0 register 12 of each port
    uint32_t busResetCount;   ///< copies of the interface's bus-event counters
    uint32_t arrivalCount;
    uint32_t removalCount;
    uint32_t busErrorCount;
    uint32_t gapCount;                ///< PHY register 1, bits 0-5
    uint32_t busNumber;               ///< port number of the adapter, 0 when unknown
    uint8_t listedVendorNodePresent;  ///< a node of a listed vendor was found on the bus
    TimeStamp cycleTime;              ///< the adapter's cycle time
};

}  // namespace Quilvex2
