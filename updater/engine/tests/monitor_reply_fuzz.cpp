// Feeds arbitrary reply lines from a serial boot monitor to the reply
// parsers, and arbitrary bytes to the line reader: they must refuse what does
// not fit without reading or writing past a buffer.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "updater/engine/monitor_protocol.h"

using namespace Quilvex2::Firmware;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    // The first byte chooses how much a read asked for; the rest is the line,
    // in an exact-size copy so that any read past its end is caught.
    const uint32_t requested = 4u * (data[0] % 70);
    std::vector<char> line(data + 1, data + size);
    line.push_back('\0');
    uint32_t words[kMonReadReplyWords];
    char letter = 0;
    mon_parse_reply(line.data(), &letter, words, kMonReadReplyWords);
    mon_decode_reply(line.data(), 'W', words, 4);
    uint32_t status = 0;
    uint32_t count = 0;
    std::vector<uint8_t> out(std::min(requested, kMonPieceBytes));
    if (mon_decode_read_reply(line.data(), static_cast<uint32_t>(out.size()), &status, out.data(),
                              &count) == 0 &&
        count > out.size()) {
        __builtin_trap();
    }

    // The same bytes as they would come down the line, into a small buffer.
    int ends[2];
    if (size < 60000 && pipe(ends) == 0) {
        const ssize_t put = write(ends[1], data, size);
        close(ends[1]);
        if (put == static_cast<ssize_t>(size)) {
            TtyLink link(ends[0]);
            char buffer[16];
            while (tty_getline(link, buffer, sizeof buffer, 0) != kMonLineFailed) {
                if (std::strlen(buffer) >= sizeof buffer) {
                    __builtin_trap();
                }
            }
        }
        close(ends[0]);
    }
    return 0;
}
