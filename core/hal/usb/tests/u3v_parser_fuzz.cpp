// Feeds arbitrary bytes to the USB3 Vision acknowledge, leader and trailer
// parsers, each from an exact-size copy so that any read past the bytes
// received is caught; the request id, length and payload type come from the
// input too.
#include <cstring>
#include <vector>

#include "core/hal/usb/u3v.h"
#include "core/hal/usb/usb_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 6) {
        return 0;
    }
    const uint16_t requestId = static_cast<uint16_t>(data[0] | data[1] << 8);
    const uint16_t length = static_cast<uint16_t>(data[2] | data[3] << 8);
    const uint32_t payloadType = static_cast<uint32_t>(data[4] | data[5] << 8);
    const std::vector<uint8_t> bytes(data + 6, data + size);

    bool pending = false;
    const HALError read = U3VParseReadAck(bytes.data(), bytes.size(), requestId, length, &pending);
    if (read == kHalSuccess && !pending && bytes.size() < kU3VHeaderBytes + length) {
        __builtin_trap();  // accepted an acknowledge without its data
    }
    U3VParseWriteAck(bytes.data(), bytes.size(), requestId, length, &pending);

    U3VImageInfo info;
    U3VParseLeader(bytes.data(), bytes.size(), &info);
    U3VParseTrailer(bytes.data(), bytes.size(), info.payloadType, &info);
    U3VParseTrailer(bytes.data(), bytes.size(), payloadType, &info);
    return 0;
}
