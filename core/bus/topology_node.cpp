/*
 * Implements a topology tree as plain values: each node owns its data, and its children are whole
 * nodes held inside that data, so copying a node copies everything below it. Trees grow by
 * AddChild, which stores a node of its own, and are read through GetChild, which returns a copy,
 * so editing either one leaves the tree alone. To change a node already below the root, callers
 * use AssignGuidToNode, which searches in place.
 */
#include "quilvex2/topology_node.h"

#include <vector>

namespace Quilvex2 {

struct TopologyNode::Data {
    MRXGuid guid;
    int deviceId = 0;
    InterfaceType interfaceType = InterfaceType::Unknown;
    NodeType nodeType = NodeType::Node;
    std::vector<TopologyNode> children;  // copies deep through the node's copy
    std::vector<PortType> ports;
};

TopologyNode::TopologyNode() : data_(std::make_unique<Data>())
{}

TopologyNode::TopologyNode(MRXGuid guid, int deviceId, NodeType nodeType,
                           InterfaceType interfaceType)
    : data_(std::make_unique<Data>())
{
    data_->guid = guid;
    data_->deviceId = deviceId;
    data_->nodeType = nodeType;
    data_->interfaceType = interfaceType;
}

TopologyNode::TopologyNode(const TopologyNode& other) : data_(std::make_unique<Data>(*other.data_))
{}

// Defaulted here, after Data is defined, because destroying the data needs the complete type.
TopologyNode::~TopologyNode() = default;

TopologyNode& TopologyNode::operator=(const TopologyNode& other)
{
    if (this != &other) {
        // Built aside first: `other` may be a descendant of this node, which
        // replacing the children would destroy mid-copy.
        auto copy = std::make_unique<Data>(*other.data_);
        data_ = std::move(copy);
    }
    return *this;
}

MRXGuid TopologyNode::GetGuid() const
{
    return data_->guid;
}

int TopologyNode::GetDeviceId() const
{
    return data_->deviceId;
}

TopologyNode::NodeType TopologyNode::GetNodeType() const
{
    return data_->nodeType;
}

InterfaceType TopologyNode::GetInterfaceType() const
{
    return data_->interfaceType;
}

unsigned int TopologyNode::GetNumChildren() const
{
    return static_cast<unsigned int>(data_->children.size());
}

TopologyNode TopologyNode::GetChild(unsigned int index) const
{
    return index < data_->children.size() ? data_->children[index] : TopologyNode();
}

void TopologyNode::AddChild(TopologyNode child)
{
    data_->children.push_back(std::move(child));
}

unsigned int TopologyNode::GetNumPorts() const
{
    return static_cast<unsigned int>(data_->ports.size());
}

TopologyNode::PortType TopologyNode::GetPortType(unsigned int index) const
{
    // Code 0 is what BuildSelfIdTree skips as no port, so a caller can tell it from the ports that
    // function adds.
    return index < data_->ports.size() ? data_->ports[index] : static_cast<PortType>(0);
}

void TopologyNode::AddPortType(PortType portType)
{
    data_->ports.push_back(portType);
}

bool TopologyNode::AssignGuidToNode(MRXGuid guid, int deviceId)
{
    return AssignGuidToNode(guid, deviceId, NodeType::Camera);
}

bool TopologyNode::AssignGuidToNode(MRXGuid guid, int deviceId, NodeType nodeType)
{
    // The node itself is tried before its children, so a repeated id goes to the upper one.
    // GetTopology gives the computer and its buses id 0 alike; it marks IEEE 1394 cameras in the
    // bus's own tree, before those nodes go on top.
    if (data_->deviceId == deviceId) {
        data_->guid = guid;
        data_->nodeType = nodeType;
        return true;
    }
    for (TopologyNode& child : data_->children) {
        if (child.AssignGuidToNode(guid, deviceId, nodeType)) {
            return true;
        }
    }
    return false;
}

}  // namespace Quilvex2
