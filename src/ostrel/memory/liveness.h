// Live intervals of a graph's activation values: the span of execution steps
// (positions in the topological order) during which each value's buffer must
// exist. Initializers and views get no interval; a view's uses extend the
// interval of the value whose buffer it uses.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "ostrel/ir/graph.h"

namespace ostrel::memory {

// Both ends inclusive; first <= last.
struct LiveInterval {
  uint64_t first = 0;
  uint64_t last = 0;
  bool operator==(const LiveInterval&) const = default;
};

// View value -> the value whose buffer it uses; chains are allowed.
using ViewEdges = std::unordered_map<ir::ValueId, ir::ValueId>;

struct Liveness {
  // Step i executes order[i].
  std::vector<ir::NodeId> order;
  // Exactly the keys of `intervals`, ascending by (first, id).
  std::vector<ir::ValueId> values;
  std::unordered_map<ir::NodeId, uint64_t> step_of_node;
  std::unordered_map<ir::ValueId, LiveInterval> intervals;
  // order.size() - 1, or 0 for an empty order.
  uint64_t last_step = 0;
};

// Nothing when the graph has a cycle. Graph inputs that no node produces get
// an interval (defined at step 0) only when `plan_graph_inputs` is set.
std::optional<Liveness> liveness_analysis(const ir::Graph& graph, const ViewEdges& view_edges,
                                          bool plan_graph_inputs);

// The value whose buffer `value` finally uses. A cycle of edges stops at the
// first value reached twice.
ir::ValueId resolve_view_root(const ViewEdges& view_edges, ir::ValueId value);

}  // namespace ostrel::memory
