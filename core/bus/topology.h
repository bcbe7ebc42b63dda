// Building topology trees: one IEEE 1394 bus from its self-ID packets. The
// tree of all buses is BusMaster::GetTopology (topology.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/common/private.h"
#include "quilvex2/topology_node.h"

namespace Quilvex2 {

/// The most self-ID quadlets one IEEE 1394 bus can report: 63 nodes of at most
/// three packets each, rounded up. A longer topology map is not believed.
constexpr uint64_t kMaxSelfIdQuadlets = 256;

/// The tree of one IEEE 1394 bus from `count` self-ID quadlets (values in host
/// order, in the order of the topology map): the node whose packets end last
/// is the root; a default node when there are none. Never reads beyond
/// `count`, even when the last packet says more follow.
TopologyNode BuildSelfIdTree(const uint32_t* quadlets, size_t count);

}  // namespace Quilvex2
