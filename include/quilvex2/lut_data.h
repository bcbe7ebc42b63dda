// What a camera's output look-up table offers: banks, channels, bit depths
// and entries, and whether the table is applied.
#pragma once

#include <cstdint>

namespace Quilvex2 {

struct LUTData {
    bool supported;
    bool enabled;  ///< the table is applied to the image
    uint32_t numBanks;
    uint32_t numChannels;
    uint32_t inputBitDepth;
    uint32_t outputBitDepth;
    uint32_t numEntries;  ///< per channel
    uint32_t reserved[8];
};

}  // namespace Quilvex2
