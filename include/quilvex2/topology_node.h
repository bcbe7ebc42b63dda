// The topology of the camera buses as one tree: the computer at the root, one
// node per kind of bus below it, and the cameras (or, for IEEE 1394, every
// node the bus reported) below those.
#pragma once

#include <cstdint>
#include <memory>

#include "quilvex2/export.h"
#include "quilvex2/interface_type.h"
#include "quilvex2/mrx_guid.h"

namespace Quilvex2 {

/// One node of a topology tree; a value class whose copies are deep. The
/// order of the virtual functions is part of the binary contract with the C
/// interface: append, never reorder.
class QV2_API TopologyNode {
public:
    /// Kind of node.
    enum class NodeType : uint32_t {
        Computer = 0,  ///< the root of the tree
        Bus = 1,       ///< one kind of bus that has cameras
        Camera = 2,
        Node = 3,  ///< any other node: an IEEE 1394 node that is not a marked camera
    };

    /// Link of a port, as the IEEE 1394 self-ID packets code it. An index out
    /// of range answers 0 (no port).
    enum class PortType : uint32_t {
        NotConnected = 1,
        ConnectedToParent = 2,
        ConnectedToChild = 3,
    };

    /// Zero guid, device id 0, node type Node, interface type Unknown.
    TopologyNode();
    /// A node without children or ports.
    TopologyNode(MRXGuid guid, int deviceId, NodeType nodeType, InterfaceType interfaceType);
    TopologyNode(const TopologyNode& other);

    virtual ~TopologyNode();
    /// Copies every field, children and ports included.
    virtual TopologyNode& operator=(const TopologyNode& other);
    virtual MRXGuid GetGuid() const;
    /// IEEE 1394: the physical id; other buses: the camera's position in its bus.
    virtual int GetDeviceId() const;
    virtual NodeType GetNodeType() const;
    virtual InterfaceType GetInterfaceType() const;
    virtual unsigned int GetNumChildren() const;
    /// A copy of the child at `index`; a default node when there is none.
    virtual TopologyNode GetChild(unsigned int index) const;
    /// Appends a copy of `child`.
    virtual void AddChild(TopologyNode child);
    virtual unsigned int GetNumPorts() const;
    virtual PortType GetPortType(unsigned int index) const;
    virtual void AddPortType(PortType portType);
    /// Marks the first node (depth first, this one first) whose device id is
    /// `deviceId` as a camera with `guid`; false when no node has that id.
    virtual bool AssignGuidToNode(MRXGuid guid, int deviceId);
    /// The same with the given node type.
    virtual bool AssignGuidToNode(MRXGuid guid, int deviceId, NodeType nodeType);

private:
    struct Data;
    std::unique_ptr<Data> data_;
};

}  // namespace Quilvex2
