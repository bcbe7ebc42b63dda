// Small helpers the bus tests share.
#pragma once

#include <string>

#include <dirent.h>

#include "quilvex2/topology_node.h"

namespace bus_test {

/// Threads of this process now.
inline int ThreadCount()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        closedir(dir);
    }
    return count;
}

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
