// Feeds arbitrary datagrams (0 to 64 bytes each, any status, format, block and
// packet id) to the GVSP and updater-mode assemblers over buffers of exactly
// the image size: nothing may be read or written outside them.
#include <algorithm>
#include <vector>

#include "core/hal/gige/tests/gvsp_fuzz_sink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) {
        return 0;
    }
    gvsp_fuzz::Streams streams({data[0], data[1], data[2]});
    size_t at = 3;
    while (at < size) {
        const size_t length = std::min<size_t>(data[at] % 65, size - at - 1);
        ++at;
        // An exact-size copy, so that any read past the datagram is caught.
        std::vector<uint8_t> datagram(data + at, data + at + length);
        at += length;
        streams.Accept(datagram.data(), datagram.size());
    }
    return 0;
}
