// The updater-mode stream assembler: 2-byte index, image bytes.
#include "core/hal/gige/updater_stream.h"

#include <gtest/gtest.h>

#include "core/hal/gige/tests/gvsp_test_packets.h"

namespace {

using namespace Quilvex2::gige;

using gvsp::UpdaterAssembler;
using gvsp_test::Sink;

// Builds a datagram with the index in its first two bytes, high byte first, so index 258 becomes
// 1, 2. The size argument counts image bytes alone; the vector is two bytes longer.
std::vector<uint8_t> Datagram(uint16_t index, size_t bytes, uint8_t fill)
{
    std::vector<uint8_t> d(2 + bytes, fill);
    d[0] = static_cast<uint8_t>(index >> 8);
    d[1] = static_cast<uint8_t>(index);
    return d;
}

void Send(UpdaterAssembler& a, const std::vector<uint8_t>& d)
{
    a.Accept(d.data(), d.size());
}

// 16000 bytes at 8000 per datagram need two datagrams. The bytes on either side of the seam, 7999
// and 8000, show that index 1 is placed at offset 1 * 8000.
TEST(UpdaterStream, TwoDatagramsMakeOneImage)
{
    Sink sink(2, 16000);
    UpdaterAssembler a(16000, sink);
    Send(a, Datagram(0, 8000, 1));
    EXPECT_TRUE(sink.deliveries.empty());
    Send(a, Datagram(1, 8000, 2));
    ASSERT_EQ(sink.Statuses(), std::vector<HALError>{kHalSuccess});
    const HALBuffer& b = *sink.deliveries[0].buffer;
    EXPECT_EQ(sink.deliveries[0].receivedSize, 16000u);
    EXPECT_EQ(b.data[7999], 1);
    EXPECT_EQ(b.data[8000], 2);
}

// The second index 0 ends the image in progress and starts another in the same call. The
// incomplete one reports 0 bytes received although 8000 were copied.
TEST(UpdaterStream, NewImageWhileOneIsMissingDeliversTheOldIncomplete)
{
    Sink sink(2, 16000);
    UpdaterAssembler a(16000, sink);
    Send(a, Datagram(0, 8000, 1));
    Send(a, Datagram(0, 8000, 3));
    ASSERT_EQ(sink.Statuses(), std::vector<HALError>{kHalIncompleteImage});
    EXPECT_EQ(sink.deliveries[0].receivedSize, 0u);
    Send(a, Datagram(1, 8000, 4));
    EXPECT_EQ(sink.Statuses(), (std::vector<HALError>{kHalIncompleteImage, kHalSuccess}));
}

TEST(UpdaterStream, DatagramsAfterAnImageAndBeforeTheNextStartAreSkipped)
{
    Sink sink(2, 16000);
    UpdaterAssembler a(16000, sink);
    Send(a, Datagram(0, 8000, 1));
    Send(a, Datagram(1, 8000, 1));
    // The image is already delivered and no buffer is held, so this index 1 counts as dropped, not
    // as a duplicate.
    Send(a, Datagram(1, 8000, 9));
    EXPECT_EQ(sink.deliveries.size(), 1u);
    EXPECT_EQ(a.Stats().dropped, 1u);
}

// The image needs 24000 / 8000 = 3 datagrams. If the repeat were counted, the third datagram sent
// would complete the image with index 2 still absent.
TEST(UpdaterStream, RepeatedIndexIsNotCountedTwice)
{
    Sink sink(2, 24000);
    UpdaterAssembler a(24000, sink);
    Send(a, Datagram(0, 8000, 1));
    Send(a, Datagram(1, 8000, 1));
    Send(a, Datagram(1, 8000, 1));
    EXPECT_TRUE(sink.deliveries.empty());
    Send(a, Datagram(2, 8000, 1));
    EXPECT_EQ(sink.Statuses(), std::vector<HALError>{kHalSuccess});
}

// Each refused datagram must leave the image in progress untouched. None may mark its index as
// seen, or the valid index 1 at the end would be taken for a repeat and the image would never
// complete.
TEST(UpdaterStream, UnsafeDatagramsAreSkippedWithoutWritingOutsideTheBuffer)
{
    Sink sink(1, 16000);
    UpdaterAssembler a(16000, sink);
    // Too short to carry an index and a byte.
    for (size_t n = 0; n < 3; ++n) {
        const std::vector<uint8_t> d(n, 0);
        a.Accept(d.data(), d.size());
    }
    EXPECT_EQ(a.Stats().malformed, 3u);
    Send(a, Datagram(0, 8000, 1));
    Send(a, Datagram(2, 8000, 7));       // beyond the image and the buffer
    Send(a, Datagram(0xFFFF, 8000, 7));  // far beyond: 64-bit offset, still refused
    Send(a, Datagram(1, 9000, 7));       // longer than the image's datagrams
    // Index 1 has to bring min(8000, 16000 - 8000) = 8000 bytes, so 10 are refused.
    Send(a, Datagram(1, 10, 7));         // would leave a hole
    EXPECT_TRUE(sink.GuardsIntact());
    EXPECT_TRUE(sink.deliveries.empty());
    Send(a, Datagram(1, 8000, 2));
    EXPECT_EQ(sink.Statuses(), std::vector<HALError>{kHalSuccess});
}

// With no buffer for the second image, its index 0 is dropped and its index 1 finds no image
// started, so the single delivery is that of the first image.
TEST(UpdaterStream, NoBufferSkipsTheImageUntilTheNextStart)
{
    Sink sink(1, 16000);
    sink.recycle = false;
    UpdaterAssembler a(16000, sink);
    Send(a, Datagram(0, 8000, 1));
    Send(a, Datagram(1, 8000, 1));
    Send(a, Datagram(0, 8000, 1));
    Send(a, Datagram(1, 8000, 1));
    EXPECT_EQ(sink.deliveries.size(), 1u);
}

}  // namespace
