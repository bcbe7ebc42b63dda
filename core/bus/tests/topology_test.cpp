// Topology nodes as values, and IEEE 1394 bus trees built from self-IDs.
#include "core/bus/topology.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/bus/tests/test_support.h"

namespace Quilvex2 {
namespace {

using bus_test::Describe;
using NodeType = TopologyNode::NodeType;
using PortType = TopologyNode::PortType;

constexpr uint32_t kParent = 2;
constexpr uint32_t kChild = 3;
constexpr uint32_t kOpen = 1;

// Self-ID packet 0 of a node: physical id, ports p0..p2, more packets follow.
uint32_t Packet0(uint32_t id, uint32_t p0, uint32_t p1 = 0, uint32_t p2 = 0, bool more = false)
{
    return 0x80000000u | id << 24 | p0 << 6 | p1 << 4 | p2 << 2 | (more ? 1u : 0u);
}

// An extended packet with ports pa, pb (the rest not present).
uint32_t Extended(uint32_t id, uint32_t sequence, uint32_t pa, uint32_t pb, bool more = false)
{
    return 0x80000000u | id << 24 | 1u << 23 | sequence << 20 | pa << 16 | pb << 14 |
           (more ? 1u : 0u);
}

MRXGuid Guid(uint32_t word)
{
    MRXGuid guid;
    guid.value[0] = word;
    guid.value[3] = ~word;
    return guid;
}

TEST(SelfIdTree, BuildsTheBusFromItsPackets)
{
    struct Case {
        const char* name;
        std::vector<uint32_t> quadlets;
        const char* tree;
    };
    const Case cases[] = {
        {"no packets: a default node", {}, "0:"},
        {"a lone node is the root", {Packet0(0, kOpen)}, "0:2,1"},
        {"node 2 with two children",
         {Packet0(0, kParent), Packet0(1, kParent), Packet0(2, kChild, kChild)},
         "2:2,3,3(0:2 1:2)"},
        {"node 2 takes node 1; the root takes 0 and 2",
         {Packet0(0, kParent), Packet0(1, kParent), Packet0(2, kChild, kParent),
          Packet0(3, kChild, kChild)},
         "3:2,3,3(0:2 2:3,2(1:2))"},
        {"a chain: each branch takes the one below",
         {Packet0(0, kParent), Packet0(1, kChild, kParent), Packet0(2, kChild)},
         "2:2,3(1:3,2(0:2))"},
        {"children named in an extended packet",
         {Packet0(0, kParent), Packet0(1, kParent), Packet0(2, kOpen, 0, 0, true),
          Extended(2, 0, kChild, kChild)},
         "2:2,1,3,3(0:2 1:2)"},
        {"ports not present are not kept",
         {Packet0(0, kParent), Packet0(1, 0, kChild)},
         "1:2,3(0:2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TopologyNode tree = BuildSelfIdTree(c.quadlets.data(), c.quadlets.size());
        EXPECT_EQ(Describe(tree), c.tree);
        EXPECT_EQ(tree.GetNodeType(), NodeType::Node);
        EXPECT_EQ(tree.GetInterfaceType(),
                  c.quadlets.empty() ? InterfaceType::Unknown : InterfaceType::Ieee1394);
    }
}

TEST(SelfIdTree, ALastPacketThatAnnouncesMoreEndsTheWalkAtTheListsEnd)
{
    // The third quadlet lies beyond the list: read, it would give the root a
    // third child port.
    const uint32_t quadlets[] = {Packet0(0, kParent), Packet0(1, kChild, 0, 0, true),
                                 Extended(1, 0, kChild, 0)};
    const TopologyNode tree = BuildSelfIdTree(quadlets, 2);
    EXPECT_EQ(Describe(tree), "1:2,3(0:2)");
    // The same announcement on a node that is not the last: its extended
    // packet is read and the next node starts after it.
    const uint32_t inner[] = {Packet0(0, kParent, 0, 0, true), Extended(0, 0, kOpen, 0),
                              Packet0(1, kChild)};
    EXPECT_EQ(Describe(BuildSelfIdTree(inner, 3)), "1:2,3(0:2,1)");
}

TEST(TopologyNode, CopiesAreDeepAndSelfAssignmentKeepsTheTree)
{
    TopologyNode root(MRXGuid(), 0, NodeType::Computer, InterfaceType::Unknown);
    TopologyNode bus(Guid(7), 0, NodeType::Bus, InterfaceType::GigE);
    bus.AddChild(TopologyNode(MRXGuid(), 1, NodeType::Node, InterfaceType::GigE));
    bus.AddPortType(PortType::ConnectedToParent);
    root.AddChild(bus);
    root.AddPortType(PortType::ConnectedToChild);
    const std::string before = Describe(root);

    TopologyNode copy(root);
    TopologyNode assigned;
    assigned = root;
    EXPECT_TRUE(copy.AssignGuidToNode(Guid(9), 1));
    EXPECT_TRUE(assigned.AssignGuidToNode(Guid(9), 1, NodeType::Bus));
    copy.AddChild(TopologyNode());
    // The original's nodes are its own: nothing above reached them.
    EXPECT_EQ(Describe(root), before);
    EXPECT_EQ(root.GetChild(0).GetChild(0).GetGuid(), MRXGuid());
    EXPECT_EQ(copy.GetChild(0).GetChild(0).GetGuid(), Guid(9));
    EXPECT_EQ(assigned.GetChild(0).GetChild(0).GetNodeType(), NodeType::Bus);

    TopologyNode& self = root;
    root = self;
    EXPECT_EQ(Describe(root), before);
    EXPECT_EQ(root.GetChild(0).GetGuid(), Guid(7));
    EXPECT_EQ(root.GetChild(0).GetInterfaceType(), InterfaceType::GigE);

    // A node may take the value of one of its own descendants.
    root = root.GetChild(0);
    EXPECT_EQ(Describe(root), "0:2(1:)");
}

TEST(TopologyNode, AssignGuidMarksTheFirstMatchDepthFirstOrNothing)
{
    // 5 -> (3 -> (1), 1): the inner 1 comes first depth first.
    TopologyNode inner(MRXGuid(), 3, NodeType::Node, InterfaceType::Ieee1394);
    inner.AddChild(TopologyNode(MRXGuid(), 1, NodeType::Node, InterfaceType::Ieee1394));
    TopologyNode tree(MRXGuid(), 5, NodeType::Node, InterfaceType::Ieee1394);
    tree.AddChild(inner);
    tree.AddChild(TopologyNode(MRXGuid(), 1, NodeType::Node, InterfaceType::Ieee1394));

    const std::string before = Describe(tree);
    EXPECT_FALSE(tree.AssignGuidToNode(Guid(1), 4));
    EXPECT_EQ(Describe(tree), before);

    EXPECT_TRUE(tree.AssignGuidToNode(Guid(1), 1));
    EXPECT_EQ(Describe(tree), "5:(3:(1:*) 1:)");
    EXPECT_EQ(tree.GetChild(0).GetChild(0).GetGuid(), Guid(1));
    EXPECT_EQ(tree.GetChild(1).GetGuid(), MRXGuid());

    // Out of range: a default node and no port.
    EXPECT_EQ(Describe(tree.GetChild(2)), "0:");
    EXPECT_EQ(tree.GetChild(2).GetNodeType(), NodeType::Node);
    EXPECT_EQ(static_cast<uint32_t>(tree.GetPortType(0)), 0u);
}

}  // namespace
}  // namespace Quilvex2
