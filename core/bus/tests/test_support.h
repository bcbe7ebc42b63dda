// Small helpers the bus tests share.
#pragma once

#include <string>

#include "core/testing/thread_count.h"
#include "quilvex2/topology_node.h"

namespace bus_test {

using Quilvex2::Testing::ThreadCount;

/// A tree as text, depth first: "id:ports(children)", with "*" after the
/// ports of a camera node.
inline std::string Describe(const Quilvex2::TopologyNode& node)
{
    std::string text = std::to_string(node.GetDeviceId()) + ":";
    for (unsigned i = 0; i < node.GetNumPorts(); ++i) {
        text += (i ? "," : "") + std::to_string(static_cast<uint32_t>(node.GetPortType(i)));
    }
    if (node.GetNodeType() == Quilvex2::TopologyNode::NodeType::Camera) {
        text += "*";
    }
    if (node.GetNumChildren() > 0) {
        text += "(";
        for (unsigned i = 0; i < node.GetNumChildren(); ++i) {
            text += (i ? " " : "") + Describe(node.GetChild(i));
        }
        text += ")";
    }
    return text;
}

}  // namespace bus_test
