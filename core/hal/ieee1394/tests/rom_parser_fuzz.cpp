// Feeds arbitrary configuration ROMs (up to 275 quadlets, more than a record
// holds) to the parser: nothing may be read outside the quadlets given, and
// a record either comes out whole or the ROM is refused.
#include <cstring>
#include <vector>

#include "core/hal/ieee1394/ieee1394_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Exactly as many quadlets as the input holds, so that the sanitiser sees
    // any read past them.
    std::vector<uint32_t> quadlets(size / 4);
    if (!quadlets.empty()) {
        std::memcpy(quadlets.data(), data, quadlets.size() * 4);
    }
    IEEE1394CameraInfo_t record;
    const auto count = static_cast<uint32_t>(quadlets.size());
    if (HAL_1394ParseConfigRom(&record, quadlets.data(), count) == kHalSuccess &&
        record.unitSpecId != 0x00A02D && quadlets.size() > 5 && (quadlets[5] >> 16) > 0) {
        // Accepted with a unit directory means an IIDC one.
        bool unit = false;
        for (uint32_t i = 6; i <= 5 + (quadlets[5] >> 16) && i < count; ++i) {
            unit = unit || (quadlets[i] >> 24) == 0xD1;
        }
        if (unit) {
            __builtin_trap();
        }
    }
    return 0;
}
