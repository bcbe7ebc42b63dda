#include "core/bus/topology.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "core/bus/bus_master.h"
#include "core/error/internal_error.h"
#include "core/hal/adapters/gige_interface.h"
#include "core/hal/adapters/hardware_interface.h"

namespace Quilvex2 {

namespace {

constexpr char kErrorSource[] = "BusMaster";

using NodeType = TopologyNode::NodeType;
using PortType = TopologyNode::PortType;

// Self-ID packet fields.
constexpr uint32_t kPhysicalIdShift = 24;
constexpr uint32_t kPhysicalIdMask = 0x3F;
constexpr uint32_t kMorePackets = 0x1;
// Port code shifts of packet 0 (p0..p2) and of an extended packet (pa..ph).
constexpr int kFirstPacketPorts[] = {6, 4, 2};
constexpr int kExtendedPacketPorts[] = {16, 14, 12, 10, 8, 6, 4, 2};

struct SelfIdNode {
    int physicalId = 0;
    std::vector<PortType> ports;
    size_t childCount = 0;
};

template <size_t N> void KeepPorts(uint32_t packet, const int (&shifts)[N], SelfIdNode* node)
{
    for (int shift : shifts) {
        const uint32_t code = (packet >> shift) & 0x3;
        if (code != 0) {
            node->ports.push_back(static_cast<PortType>(code));
            node->childCount += code == static_cast<uint32_t>(PortType::ConnectedToChild) ? 1 : 0;
        }
    }
}

TopologyNode MakeNode(const SelfIdNode& parsed)
{
    TopologyNode node(MRXGuid(), parsed.physicalId, NodeType::Node, InterfaceType::Ieee1394);
    for (PortType port : parsed.ports) {
        node.AddPortType(port);
    }
    return node;
}

// A subtree waiting for its parent.
struct FreeSubtree {
    int physicalId;
    TopologyNode tree;
};

}  // namespace

TopologyNode BuildSelfIdTree(const uint32_t* quadlets, size_t count)
{
    std::vector<SelfIdNode> nodes;
    size_t next = 0;
    while (next < count) {
        uint32_t packet = quadlets[next++];
        SelfIdNode node;
        node.physicalId = static_cast<int>((packet >> kPhysicalIdShift) & kPhysicalIdMask);
        KeepPorts(packet, kFirstPacketPorts, &node);
        // A last packet that announces more ends the walk: nothing beyond
        // `count` is the bus's.
        while ((packet & kMorePackets) != 0 && next < count) {
            packet = quadlets[next++];
            KeepPorts(packet, kExtendedPacketPorts, &node);
        }
        nodes.push_back(std::move(node));
    }
    if (nodes.empty()) {
        return TopologyNode();
    }

    SelfIdNode rootParsed = std::move(nodes.back());
    nodes.pop_back();
    std::stable_sort(nodes.begin(), nodes.end(), [](const SelfIdNode& a, const SelfIdNode& b) {
        return a.physicalId < b.physicalId;
    });
    std::vector<const SelfIdNode*> branches;
    std::vector<FreeSubtree> free;  // kept in physical-id order
    for (const SelfIdNode& node : nodes) {
        if (node.childCount > 0) {
            branches.push_back(&node);
        } else {
            free.push_back({node.physicalId, MakeNode(node)});
        }
    }
    // Each branch adopts the subtrees just below it and waits in their place
    // for its own parent. Every branch joins the free list, even one left
    // without children by a short packet list, so that no node is lost.
    for (const SelfIdNode* branch : branches) {
        const auto below = static_cast<size_t>(
            std::find_if(free.begin(), free.end(),
                         [&](const FreeSubtree& s) { return s.physicalId >= branch->physicalId; }) -
            free.begin());
        const size_t taken = std::min(branch->childCount, below);
        const auto first = free.begin() + static_cast<std::ptrdiff_t>(below - taken);
        const auto last = free.begin() + static_cast<std::ptrdiff_t>(below);
        TopologyNode tree = MakeNode(*branch);
        for (auto it = first; it != last; ++it) {
            tree.AddChild(it->tree);
        }
        const auto at = free.erase(first, last);
        free.insert(at, FreeSubtree{branch->physicalId, std::move(tree)});
    }

    // The root's link up to the bus node comes before its own ports.
    rootParsed.ports.insert(rootParsed.ports.begin(), PortType::ConnectedToParent);
    TopologyNode root = MakeNode(rootParsed);
    for (const FreeSubtree& subtree : free) {
        root.AddChild(subtree.tree);
    }
    return root;
}

namespace {

// The nodes of one kind of bus, with the port codes its bus node gets.
struct BusGroup {
    explicit BusGroup(InterfaceType type) : type(type) {}

    void AddCamera(const MRXGuid& guid, InterfaceType cameraType)
    {
        TopologyNode camera(guid, static_cast<int>(nodes.size()), NodeType::Camera, cameraType);
        camera.AddPortType(PortType::ConnectedToParent);
        Add(std::move(camera));
    }

    void Add(TopologyNode node)
    {
        nodes.push_back(std::move(node));
        ports.push_back(PortType::ConnectedToChild);
    }

    InterfaceType type;
    std::vector<TopologyNode> nodes;
    std::vector<PortType> ports{PortType::ConnectedToParent};
};

// The quadlets of the port's topology map, or false when the layer will not
// say or names more than a bus can hold.
bool ReadSelfIds(HardwareInterface& hw, uint64_t expected, std::vector<uint32_t>* quadlets)
{
    if (expected > kMaxSelfIdQuadlets) {
        return false;
    }
    std::vector<uint8_t> bytes(expected * 4);
    uint64_t node = 0, port = 0, count = expected;
    if (hw.GetSelfIds(&node, &port, &count, bytes.data()) != kHalSuccess) {
        return false;
    }
    count = std::min(count, expected);
    quadlets->resize(count);
    // The map holds the packets in bus byte order.
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* b = &bytes[i * 4];
        (*quadlets)[i] = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
    }
    return true;
}

}  // namespace

Error BusMaster::GetTopology(TopologyNode* root)
{
    LockGuard lock(mainMutex_);
    if (root == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid topology node address.");
    }
    if (!IsInitialized()) {
        return QV2_ERROR(ErrorType::NotInitialized, "Object not initialized.");
    }
    BusGroup groups[] = {BusGroup(InterfaceType::Ieee1394), BusGroup(InterfaceType::Usb2),
                         BusGroup(InterfaceType::Usb3), BusGroup(InterfaceType::GigE)};
    BusGroup& ieee1394 = groups[0];
    BusGroup& gige = groups[3];
    // The IEEE 1394 ports already drawn: the position of each port's tree in
    // the IEEE 1394 group.
    std::map<uint64_t, size_t> drawnPorts;

    for (const BusMasterHandle* handle : cameraList_) {
        HardwareInterface* hw = handle->hardwareInterface.get();
        if (hw == nullptr) {
            continue;
        }
        const InterfaceType type = hw->GetInterfaceType();
        switch (type) {
        case InterfaceType::Usb2:
            groups[1].AddCamera(handle->guid, type);
            break;
        case InterfaceType::Usb3: {
            const HALError status = hw->GetUsbSelfIds(nullptr);
            if (status == kHalSuccess || status == kHalNotSupported) {
                groups[2].AddCamera(handle->guid, type);
            }
            break;
        }
        case InterfaceType::GigE:
            gige.AddCamera(handle->guid, type);
            break;
        case InterfaceType::Ieee1394: {
            // A GigE camera without its control channel reports IEEE 1394.
            if (dynamic_cast<GigEInterface*>(hw) != nullptr) {
                gige.AddCamera(handle->guid, type);
                break;
            }
            uint64_t node = 0, port = 0, count = 0;
            if (hw->GetSelfIds(&node, &port, &count, nullptr) != kHalSuccess) {
                break;
            }
            // Each camera is marked on its own node: the physical id is the
            // low six bits of the node number its self-IDs were read for.
            const int physicalId = static_cast<int>(node & kPhysicalIdMask);
            const auto drawn = drawnPorts.find(port);
            if (drawn != drawnPorts.end()) {
                ieee1394.nodes[drawn->second].AssignGuidToNode(handle->guid, physicalId);
                break;
            }
            std::vector<uint32_t> quadlets;
            if (!ReadSelfIds(*hw, count, &quadlets)) {
                break;
            }
            TopologyNode tree = BuildSelfIdTree(quadlets.data(), quadlets.size());
            tree.AssignGuidToNode(handle->guid, physicalId);
            drawnPorts[port] = ieee1394.nodes.size();
            ieee1394.Add(std::move(tree));
            break;
        }
        default:
            break;
        }
    }

    TopologyNode computer(MRXGuid(), 0, NodeType::Computer, InterfaceType::Unknown);
    for (BusGroup& group : groups) {
        if (group.nodes.empty()) {
            continue;
        }
        TopologyNode bus(MRXGuid(), 0, NodeType::Bus, group.type);
        for (TopologyNode& node : group.nodes) {
            bus.AddChild(std::move(node));
        }
        for (PortType port : group.ports) {
            bus.AddPortType(port);
        }
        computer.AddChild(std::move(bus));
        computer.AddPortType(PortType::ConnectedToChild);
    }
    *root = computer;
    return InternalError(ErrorType::Ok);
}

}  // namespace Quilvex2
