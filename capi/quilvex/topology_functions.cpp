// The topology-node functions of the C interface: a handle is the address
// of a heap TopologyNode, owned by the caller.
#include <new>

#include "capi/common/new_or_null.h"
#include "capi/quilvex/image_record.h"
#include "quilvex2-c/topology.h"
#include "quilvex2/topology_node.h"

using namespace Quilvex2;
using namespace Quilvex2::CInterface;

namespace {

// Only reinterprets the address, so a null handle becomes a null node, which the callers test for
// themselves.
TopologyNode* NodeOf(qv2TopologyNodeContext handle)
{
    return reinterpret_cast<TopologyNode*>(handle);
}

qv2TopologyNodeContext HandleOf(TopologyNode* node)
{
    return reinterpret_cast<qv2TopologyNodeContext>(node);
}

/// Stores what `read` answers of a non-null node in a non-null `out`.
template <typename T, typename Read>
qv2Error Answer(qv2TopologyNodeContext handle, T* out, Read read)
{
    const TopologyNode* node = NodeOf(handle);
    // Both pointers are tested before read runs, so a refused call leaves the output untouched.
    // The cast on storing turns the class's enumerations into the plain numbers of the C
    // interface.
    if (node == nullptr || out == nullptr) {
        return kInvalidArgument;
    }
    *out = static_cast<T>(read(*node));
    return kOk;
}

}  // namespace

extern "C" {

qv2Error qv2CreateTopologyNode(qv2TopologyNodeContext* node)
{
    // The node made here lives until the caller passes its handle to qv2DestroyTopologyNode.
    return NewHandle<TopologyNode>(node, kInvalidArgument, kOutOfMemory);
}

qv2Error qv2DestroyTopologyNode(qv2TopologyNodeContext node)
{
    // Deleting null does nothing, so a null handle also answers kOk. After the call the handle
    // must not be used again.
    delete NodeOf(node);
    return kOk;
}

qv2Error qv2TopologyNodeGetGuid(qv2TopologyNodeContext node, MRXGuid* guid)
{
    return Answer(node, guid, [](const TopologyNode& n) { return n.GetGuid(); });
}

qv2Error qv2TopologyNodeGetDeviceId(qv2TopologyNodeContext node, int32_t* deviceId)
{
    return Answer(node, deviceId, [](const TopologyNode& n) { return n.GetDeviceId(); });
}

qv2Error qv2TopologyNodeGetNodeType(qv2TopologyNodeContext node, uint32_t* nodeType)
{
    return Answer(node, nodeType, [](const TopologyNode& n) { return n.GetNodeType(); });
}

qv2Error qv2TopologyNodeGetInterfaceType(qv2TopologyNodeContext node, uint32_t* interfaceType)
{
    return Answer(node, interfaceType, [](const TopologyNode& n) { return n.GetInterfaceType(); });
}

qv2Error qv2TopologyNodeGetNumChildren(qv2TopologyNodeContext node, uint32_t* numChildren)
{
    return Answer(node, numChildren, [](const TopologyNode& n) { return n.GetNumChildren(); });
}

qv2Error qv2TopologyNodeGetNumPorts(qv2TopologyNodeContext node, uint32_t* numPorts)
{
    return Answer(node, numPorts, [](const TopologyNode& n) { return n.GetNumPorts(); });
}

qv2Error qv2TopologyNodeGetPortType(qv2TopologyNodeContext node, uint32_t index, uint32_t* portType)
{
    const TopologyNode* source = NodeOf(node);
    // The index is checked before GetPortType sees it: with two ports, 0 and 1 pass and 2 is
    // refused. A null node skips this test and is refused by Answer.
    if (source != nullptr && index >= source->GetNumPorts()) {
        return kInvalidArgument;
    }
    return Answer(node, portType, [index](const TopologyNode& n) { return n.GetPortType(index); });
}

qv2Error qv2TopologyNodeAddPortType(qv2TopologyNodeContext node, uint32_t portType)
{
    TopologyNode* target = NodeOf(node);
    if (target == nullptr) {
        return kInvalidArgument;
    }
    target->AddPortType(static_cast<TopologyNode::PortType>(portType));
    return kOk;
}

qv2Error qv2TopologyNodeGetChild(qv2TopologyNodeContext node, uint32_t index,
                                 qv2TopologyNodeContext* child)
{
    const TopologyNode* source = NodeOf(node);
    // The order matters: the node is tested for null before its number of children is asked.
    if (source == nullptr || child == nullptr || index >= source->GetNumChildren()) {
        return kInvalidArgument;
    }
    TopologyNode* copy = nullptr;
    try {
        // The caller receives a separate heap node, not the address of the one inside the parent,
        // and has to destroy it. The handle is stored only once the copy exists, so running out of
        // memory leaves child unchanged.
        copy = new TopologyNode(source->GetChild(index));
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    }
    *child = HandleOf(copy);
    return kOk;
}

qv2Error qv2TopologyNodeAddChild(qv2TopologyNodeContext node, qv2TopologyNodeContext child)
{
    TopologyNode* target = NodeOf(node);
    const TopologyNode* added = NodeOf(child);
    if (target == nullptr || added == nullptr) {
        return kInvalidArgument;
    }
    try {
        // Neither node is freed here, so the handle of the child still has to be destroyed by its
        // owner.
        target->AddChild(*added);
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    }
    return kOk;
}

BOOL qv2TopologyNodeAssignGuidToNode(qv2TopologyNodeContext node, MRXGuid guid, int32_t deviceId)
{
    TopologyNode* target = NodeOf(node);
    // The conditional applies to the whole && expression: a null node gives 0 without a call, and
    // otherwise the bool becomes exactly 1 or 0. With no error code to return, both failures look
    // the same to the caller.
    return target != nullptr && target->AssignGuidToNode(guid, deviceId) ? 1 : 0;
}

BOOL qv2TopologyNodeAssignGuidToNodeEx(qv2TopologyNodeContext node, MRXGuid guid, int32_t deviceId,
                                       uint32_t nodeType)
{
    TopologyNode* target = NodeOf(node);
    // Same scheme, with the overload that also takes a node type.
    return target != nullptr && target->AssignGuidToNode(
                                    guid, deviceId, static_cast<TopologyNode::NodeType>(nodeType))
               ? 1
               : 0;
}

}  // extern "C"
