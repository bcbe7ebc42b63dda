// Image statistics and topology nodes through the C interface: statistics
// of a known image, the channel-status rule (only 1 enables), the answers
// for null handles, and the ownership of nodes handed out and taken in.
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "quilvex2-c/image.h"
#include "quilvex2-c/topology.h"
#include "quilvex2/image.h"

namespace {

using namespace Quilvex2;

// Channel numbers are passed to the C functions as plain integers; the tests use 0 to 6 as valid
// ones.
constexpr uint32_t kGrey = 0;
constexpr uint32_t kRed = 1;

// Gives each test a fresh statistics handle and a fresh image, so channel states set in one test
// cannot leak into the next.
class Statistics : public ::testing::Test {
protected:
    // A failed assertion here ends SetUp and keeps the test body from running, so the bodies can
    // use both members without checking them again.
    void SetUp() override
    {
        ASSERT_EQ(qv2CreateImageStatistics(&statistics_), 0);
        ASSERT_NE(statistics_, nullptr);
        ASSERT_EQ(qv2CreateImage(&image_), 0);
    }
    // Uses EXPECT rather than ASSERT so that a failure to destroy the image does not keep the
    // statistics from being destroyed.
    void TearDown() override
    {
        EXPECT_EQ(qv2DestroyImage(&image_), 0);
        EXPECT_EQ(qv2DestroyImageStatistics(statistics_), 0);
    }

    qv2ImageStatisticsContext statistics_ = nullptr;
    qv2Image image_;
};

TEST_F(Statistics, GreyImageMeasured)
{
    // Eight pixels: 10, 20, ..., 80.
    ASSERT_EQ(qv2SetImageDimensions(&image_, 2, 4, 4, static_cast<uint32_t>(PixelFormat::Mono8), 0),
              0);
    // The stride of 4 equals the row length, so there is no padding and the pixels can be filled
    // as one run: index 0 gets 10, index 7 gets 80.
    for (uint32_t i = 0; i < 8; ++i) {
        image_.pData[i] = static_cast<unsigned char>(10 * (i + 1));
    }
    // Has to come before the calculation, which works with the channels enabled at that time.
    ASSERT_EQ(qv2ImageStatisticsEnableGreyOnly(statistics_), 0);
    ASSERT_EQ(qv2CalculateImageStatistics(&image_, &statistics_), 0);

    // The integers start at 9, which is none of the expected results, so a value the function
    // failed to write would be noticed.
    uint32_t rangeMin = 9, rangeMax = 9, pixelMin = 9, pixelMax = 9, count = 9;
    float mean = 0;
    int32_t* histogram = nullptr;
    ASSERT_EQ(qv2GetImageStatistics(statistics_, kGrey, &rangeMin, &rangeMax, &pixelMin, &pixelMax,
                                    &count, &mean, &histogram),
              0);
    EXPECT_EQ(rangeMin, 0u);
    EXPECT_EQ(rangeMax, 255u);
    EXPECT_EQ(pixelMin, 10u);
    EXPECT_EQ(pixelMax, 80u);
    // Counts the possible values, 0 to 255, and not the eight pixels of the image.
    EXPECT_EQ(count, 256u);
    // The sum 10 + 20 + ... + 80 is 360, and 360 / 8 = 45.
    EXPECT_FLOAT_EQ(mean, 45.0f);
    ASSERT_NE(histogram, nullptr);
    // The histogram is indexed by pixel value: one pixel has the value 30 and none has 31.
    EXPECT_EQ(histogram[30], 1);
    EXPECT_EQ(histogram[31], 0);

    // The single-value functions answer the same.
    uint32_t a = 0, b = 0;
    ASSERT_EQ(qv2GetChannelRange(statistics_, kGrey, &a, &b), 0);
    EXPECT_EQ(b, 255u);
    ASSERT_EQ(qv2GetChannelPixelValueRange(statistics_, kGrey, &a, &b), 0);
    EXPECT_EQ(a, 10u);
    EXPECT_EQ(b, 80u);
    ASSERT_EQ(qv2GetChannelNumPixelValues(statistics_, kGrey, &a), 0);
    EXPECT_EQ(a, 256u);
    float m = 0;
    ASSERT_EQ(qv2GetChannelMean(statistics_, kGrey, &m), 0);
    EXPECT_FLOAT_EQ(m, 45.0f);
    int32_t* h = nullptr;
    ASSERT_EQ(qv2GetChannelHistogram(statistics_, kGrey, &h), 0);
    // Compares addresses, not contents: both functions hand out the same array, which the test
    // does not free.
    EXPECT_EQ(h, histogram);
}

TEST_F(Statistics, OnlyOneEnablesAChannel)
{
    // The order matters. A 1 stands before the 2 and before the 0, so each of them is seen to
    // switch off a channel that was on. The -1 comes when the channel is already off and shows
    // that it does not switch it on.
    const struct {
        BOOL value;
        BOOL status;
    } rows[] = {{1, 1}, {2, 0}, {1, 1}, {0, 0}, {-1, 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value);
        ASSERT_EQ(qv2SetChannelStatus(statistics_, kRed, row.value), 0);
        // 77 is neither of the two statuses, so an unwritten result cannot pass for one.
        BOOL enabled = 77;
        ASSERT_EQ(qv2GetChannelStatus(statistics_, kRed, &enabled), 0);
        EXPECT_EQ(enabled, row.status);
    }
    // Channel 6 is the last valid number, so finding it enabled shows that the call reaches the
    // end of the range.
    ASSERT_EQ(qv2ImageStatisticsEnableAll(statistics_), 0);
    BOOL enabled = 0;
    ASSERT_EQ(qv2GetChannelStatus(statistics_, 6, &enabled), 0);
    EXPECT_EQ(enabled, 1);
    // Grey was on after the previous call, so reading 0 shows that the "only" functions also
    // switch off channels outside their group.
    ASSERT_EQ(qv2ImageStatisticsEnableRGBOnly(statistics_), 0);
    ASSERT_EQ(qv2GetChannelStatus(statistics_, kGrey, &enabled), 0);
    EXPECT_EQ(enabled, 0);
    ASSERT_EQ(qv2ImageStatisticsEnableHSLOnly(statistics_), 0);
    ASSERT_EQ(qv2GetChannelStatus(statistics_, 4, &enabled), 0);
    EXPECT_EQ(enabled, 1);
    // Channel 4 was just seen enabled, which makes the 0 that follows meaningful.
    ASSERT_EQ(qv2ImageStatisticsDisableAll(statistics_), 0);
    ASSERT_EQ(qv2GetChannelStatus(statistics_, 4, &enabled), 0);
    EXPECT_EQ(enabled, 0);
}

TEST_F(Statistics, ChannelsThatAreNoChannelAndNullHandles)
{
    // Starts right after the last valid channel, 6, and ends with the largest unsigned value,
    // which would become -1 if it were treated as signed.
    for (const uint32_t channel : {7u, 8u, 1000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(channel);
        BOOL enabled = 77;
        EXPECT_EQ(qv2GetChannelStatus(statistics_, channel, &enabled), 7);
        EXPECT_EQ(enabled, 0) << "written false whatever the outcome";
        EXPECT_EQ(qv2SetChannelStatus(statistics_, channel, 1), 7);
        float mean = 0;
        EXPECT_EQ(qv2GetChannelMean(statistics_, channel, &mean), 7);
    }
    BOOL enabled = 77;
    // The two channel-status functions answer a null handle with 1.
    EXPECT_EQ(qv2GetChannelStatus(nullptr, kGrey, &enabled), 1);
    // Unlike the bad channel above, where the output is set to 0, a null handle leaves it
    // untouched.
    EXPECT_EQ(enabled, 77);
    EXPECT_EQ(qv2SetChannelStatus(nullptr, kGrey, 1), 1);
    EXPECT_EQ(qv2ImageStatisticsEnableAll(nullptr), 7);
    EXPECT_EQ(qv2DestroyImageStatistics(nullptr), 0);
    // A valid pointer to a null handle, as distinct from the null pointer in the next line; both
    // are refused with the same code.
    qv2ImageStatisticsContext none = nullptr;
    EXPECT_EQ(qv2CalculateImageStatistics(&image_, nullptr), 7);
    EXPECT_EQ(qv2CalculateImageStatistics(nullptr, &statistics_), 7);
    EXPECT_EQ(qv2CalculateImageStatistics(&image_, &none), 7);
}

// ---------------------------------------------------------------------------
// Topology nodes

MRXGuid Guid(uint32_t seed)
{
    MRXGuid guid;
    for (uint32_t i = 0; i < 4; ++i) {
        // Spreads the seeds so that values do not overlap: seed 1 gives 16 to 19, seed 2 gives 32
        // to 35.
        guid.value[i] = seed * 16 + i;
    }
    return guid;
}

TEST(TopologyNodes, PortsChildrenAndTheirOwners)
{
    qv2TopologyNodeContext root = nullptr;
    qv2TopologyNodeContext child = nullptr;
    ASSERT_EQ(qv2CreateTopologyNode(&root), 0);
    ASSERT_EQ(qv2CreateTopologyNode(&child), 0);
    uint32_t value = 99;
    int32_t deviceId = 99;
    // These three reads come before any change and so pin the values a new node starts with.
    ASSERT_EQ(qv2TopologyNodeGetNodeType(root, &value), 0);
    EXPECT_EQ(value, 3u);
    ASSERT_EQ(qv2TopologyNodeGetInterfaceType(root, &value), 0);
    EXPECT_EQ(value, 4u);
    ASSERT_EQ(qv2TopologyNodeGetDeviceId(root, &deviceId), 0);
    EXPECT_EQ(deviceId, 0);

    ASSERT_EQ(qv2TopologyNodeAddPortType(root, 2), 0);
    ASSERT_EQ(qv2TopologyNodeAddPortType(root, 3), 0);
    ASSERT_EQ(qv2TopologyNodeGetNumPorts(root, &value), 0);
    EXPECT_EQ(value, 2u);
    // Ports are numbered from 0 in the order they were added, so index 1 is the second one, with
    // type 3, and index 2 is refused.
    ASSERT_EQ(qv2TopologyNodeGetPortType(root, 1, &value), 0);
    EXPECT_EQ(value, 3u);
    EXPECT_EQ(qv2TopologyNodeGetPortType(root, 2, &value), 7) << "past the ports";

    // The root keeps a copy of the child; the caller still owns the child.
    ASSERT_EQ(qv2TopologyNodeAddPortType(child, 1), 0);
    // The child got its port before this call, so the copy carries it; that port is what
    // identifies the copy further down.
    ASSERT_EQ(qv2TopologyNodeAddChild(root, child), 0);
    ASSERT_EQ(qv2DestroyTopologyNode(child), 0);
    ASSERT_EQ(qv2TopologyNodeGetNumChildren(root, &value), 0);
    EXPECT_EQ(value, 1u);

    // A child handed out outlives its parent.
    qv2TopologyNodeContext copy = nullptr;
    ASSERT_EQ(qv2TopologyNodeGetChild(root, 0, &copy), 0);
    EXPECT_EQ(qv2TopologyNodeGetChild(root, 1, &copy), 7) << "past the children";
    ASSERT_EQ(qv2DestroyTopologyNode(root), 0);
    // Read after the root is gone: a handle pointing into the root's own storage would no longer
    // be valid here.
    ASSERT_EQ(qv2TopologyNodeGetNumPorts(copy, &value), 0);
    EXPECT_EQ(value, 1u);
    ASSERT_EQ(qv2TopologyNodeGetPortType(copy, 0, &value), 0);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(qv2DestroyTopologyNode(copy), 0);
    EXPECT_EQ(qv2DestroyTopologyNode(nullptr), 0);
}

TEST(TopologyNodes, AssigningAGuidNamesTheNodeWithThatDeviceId)
{
    qv2TopologyNodeContext root = nullptr;
    qv2TopologyNodeContext leaf = nullptr;
    ASSERT_EQ(qv2CreateTopologyNode(&root), 0);
    ASSERT_EQ(qv2CreateTopologyNode(&leaf), 0);
    // Both nodes have device id 0 (only the bus manager's trees carry
    // others): the search goes depth first from the node itself, so the
    // root is the one named.
    ASSERT_EQ(qv2TopologyNodeAddChild(root, leaf), 0);
    // The result is a found flag, not an error code: 0 means that no node matched and 1 that one
    // was assigned, the reverse of the 0 for success elsewhere.
    EXPECT_EQ(qv2TopologyNodeAssignGuidToNode(root, Guid(1), 5), 0) << "no node has id 5";
    EXPECT_EQ(qv2TopologyNodeAssignGuidToNode(root, Guid(2), 0), 1);
    MRXGuid guid;
    ASSERT_EQ(qv2TopologyNodeGetGuid(root, &guid), 0);
    EXPECT_TRUE(guid == Guid(2));
    uint32_t type = 0;
    ASSERT_EQ(qv2TopologyNodeGetNodeType(root, &type), 0);
    EXPECT_EQ(type, 2u) << "a camera";

    // This variant takes the node type as its last argument, so the type changes from 2 to 1 while
    // the GUID set before is replaced.
    EXPECT_EQ(qv2TopologyNodeAssignGuidToNodeEx(root, Guid(3), 0, 1), 1);
    ASSERT_EQ(qv2TopologyNodeGetGuid(root, &guid), 0);
    EXPECT_TRUE(guid == Guid(3));
    ASSERT_EQ(qv2TopologyNodeGetNodeType(root, &type), 0);
    EXPECT_EQ(type, 1u);

    // A null node gives the same 0 as a search that finds nothing.
    EXPECT_EQ(qv2TopologyNodeAssignGuidToNode(nullptr, Guid(1), 0), 0);
    EXPECT_EQ(qv2TopologyNodeAssignGuidToNodeEx(nullptr, Guid(1), 0, 2), 0);
    EXPECT_EQ(qv2TopologyNodeAddChild(root, nullptr), 7);
    EXPECT_EQ(qv2TopologyNodeAddChild(nullptr, leaf), 7);
    // The caller still owns the leaf, since the root holds a copy, so both handles have to be
    // destroyed.
    EXPECT_EQ(qv2DestroyTopologyNode(leaf), 0);
    EXPECT_EQ(qv2DestroyTopologyNode(root), 0);
}

}  // namespace
