// Feeds arbitrary datagrams to the acknowledge and DISCOVERY parsers: they
// must refuse what does not fit without reading past the datagram.
#include <cstring>
#include <vector>

#include "core/hal/gige/gvcp_packet.h"

using namespace Quilvex2::gige;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exact-size copy, so that any read past the end is caught.
    std::vector<uint8_t> datagram(data, data + size);
    gvcp::AckHeader header{};
    if (gvcp::ParseAckHeader(datagram.data(), datagram.size(), &header)) {
        volatile uint8_t last = header.length ? datagram[7 + header.length] : 0;
        (void)last;
    }
    HALDiscoveryAck answer{};
    if (gvcp::ParseDiscoveryAck(datagram.data(), datagram.size(), 1, &answer)) {
        volatile char c = answer.userDefinedName[15];
        (void)c;
    }
    return 0;
}
