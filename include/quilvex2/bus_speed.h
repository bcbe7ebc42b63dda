// The speed of a camera's bus link, as an application names it.
#pragma once

namespace Quilvex2 {

/// Link speeds: the IEEE 1394 rates, USB high speed, then the Ethernet rates.
enum BusSpeed {
    BUSSPEED_S100 = 0,
    BUSSPEED_S200 = 1,
    BUSSPEED_S400 = 2,
    BUSSPEED_S480 = 3,
    BUSSPEED_S800 = 4,
    BUSSPEED_S1600 = 5,
    BUSSPEED_S3200 = 6,
    BUSSPEED_S5000 = 7,
    BUSSPEED_10BASE_T = 8,
    BUSSPEED_100BASE_T = 9,
    BUSSPEED_1000BASE_T = 10,
    BUSSPEED_10000BASE_T = 11,
    /// The fastest speed the link offers.
    BUSSPEED_S_FASTEST = 12,
    BUSSPEED_ANY = 13,
    BUSSPEED_SPEED_UNKNOWN = -1,
};

}  // namespace Quilvex2
