// Nodes of the bus topology tree for C callers, as opaque handles the caller
// owns from the function that made them to qv2DestroyTopologyNode. Compiles
// as C99 and as C++.
#pragma once

#include <stdint.h>

#include "quilvex2-c/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/// One node of a topology tree, as an opaque handle.
typedef struct _qv2TopologyNodeHandle* qv2TopologyNodeContext;

/// A new empty node.
QV2_API qv2Error qv2CreateTopologyNode(qv2TopologyNodeContext* node);
/// Deletes the node with its children; 0 also for null.
QV2_API qv2Error qv2DestroyTopologyNode(qv2TopologyNodeContext node);
QV2_API qv2Error qv2TopologyNodeGetGuid(qv2TopologyNodeContext node, MRXGuid* guid);
QV2_API qv2Error qv2TopologyNodeGetDeviceId(qv2TopologyNodeContext node, int32_t* deviceId);
/// 0 computer, 1 bus, 2 camera, 3 other node.
QV2_API qv2Error qv2TopologyNodeGetNodeType(qv2TopologyNodeContext node, uint32_t* nodeType);
QV2_API qv2Error qv2TopologyNodeGetInterfaceType(qv2TopologyNodeContext node,
                                                 uint32_t* interfaceType);
QV2_API qv2Error qv2TopologyNodeGetNumChildren(qv2TopologyNodeContext node, uint32_t* numChildren);
QV2_API qv2Error qv2TopologyNodeGetNumPorts(qv2TopologyNodeContext node, uint32_t* numPorts);
/// 1 not connected, 2 to the parent, 3 to a child; 7 for an index past the ports.
QV2_API qv2Error qv2TopologyNodeGetPortType(qv2TopologyNodeContext node, uint32_t index,
                                            uint32_t* portType);
QV2_API qv2Error qv2TopologyNodeAddPortType(qv2TopologyNodeContext node, uint32_t portType);
/// A new node holding a copy of the child (with its own children), which
/// the caller destroys; 7 for an index past the children.
QV2_API qv2Error qv2TopologyNodeGetChild(qv2TopologyNodeContext node, uint32_t index,
                                         qv2TopologyNodeContext* child);
/// The node keeps a copy of `child`; the caller still owns and destroys it.
QV2_API qv2Error qv2TopologyNodeAddChild(qv2TopologyNodeContext node, qv2TopologyNodeContext child);
/// Marks the first node of the tree (depth first) with `deviceId` as a
/// camera with `guid`; false when no node has that id or `node` is null.
QV2_API BOOL qv2TopologyNodeAssignGuidToNode(qv2TopologyNodeContext node, MRXGuid guid,
                                             int32_t deviceId);
/// The same with the given node type.
QV2_API BOOL qv2TopologyNodeAssignGuidToNodeEx(qv2TopologyNodeContext node, MRXGuid guid,
                                               int32_t deviceId, uint32_t nodeType);

#ifdef __cplusplus
}
#endif
