/*
 * Orders the graph topologically, opens an interval for each value whose buffer is planned, then
 * widens the intervals by walking the uses of all values, views included. Definitions must come
 * first, because a use only extends an interval that already exists.
 */
#include "ostrel/memory/liveness.h"

#include <algorithm>
#include <unordered_set>

namespace ostrel::memory {

ir::ValueId resolve_view_root(const ViewEdges& view_edges, ir::ValueId value) {
  std::vector<ir::ValueId> visited;
  ir::ValueId cur = value;
  for (;;) {
    auto it = view_edges.find(cur);
    if (it == view_edges.end()) return cur;
    // With edges a -> b and b -> a, a walk from a visits a, then b, then meets a again and returns
    // it; without this check it would not end.
    if (std::find(visited.begin(), visited.end(), cur) != visited.end()) return cur;
    visited.push_back(cur);
    cur = it->second;
  }
}

std::optional<Liveness> liveness_analysis(const ir::Graph& graph, const ViewEdges& view_edges,
                                          bool plan_graph_inputs) {
  auto order = graph.topological_order();
  if (!order) return std::nullopt;

  Liveness out;
  out.order = std::move(*order);
  // The test for an empty order keeps size() - 1 from wrapping.
  out.last_step = out.order.empty() ? 0 : out.order.size() - 1;
  out.step_of_node.reserve(out.order.size());
  for (size_t i = 0; i < out.order.size(); ++i) out.step_of_node.emplace(out.order[i], i);

  const std::unordered_set<ir::ValueId> graph_outputs(graph.outputs.begin(), graph.outputs.end());
  const std::unordered_set<ir::ValueId> graph_inputs(graph.inputs.begin(), graph.inputs.end());

  // Definitions.
  for (const ir::Value& v : graph.values) {
    if (graph.initializers.contains(v.id) || view_edges.contains(v.id)) continue;
    uint64_t def = 0;
    if (v.producer) {
      auto it = out.step_of_node.find(*v.producer);
      if (it != out.step_of_node.end()) def = it->second;
    } else if (!plan_graph_inputs || !graph_inputs.contains(v.id)) {
      continue;
    }
    out.intervals.emplace(v.id, LiveInterval{def, def});
  }

  // Uses, views and initializers included: a view's uses land on its root.
  for (const ir::Value& v : graph.values) {
    auto root = out.intervals.find(resolve_view_root(view_edges, v.id));
    // No interval at the root means its buffer is not planned, as for a view of an initializer, so
    // the use is dropped.
    if (root == out.intervals.end()) continue;
    uint64_t& last = root->second.last;
    for (ir::NodeId c : graph.consumer_nodes(v.id)) {
      auto it = out.step_of_node.find(c);
      if (it != out.step_of_node.end()) last = std::max(last, it->second);
    }
    // An output must last through the final step, even by way of a view: in ten steps, a value
    // defined at 1 with an output view gets {1, 9}.
    if (graph_outputs.contains(v.id)) last = std::max(last, out.last_step);
  }

  out.values.reserve(out.intervals.size());
  for (const auto& [id, iv] : out.intervals) out.values.push_back(id);
  // The key (first, id) is unique, so the order does not depend on the map.
  std::sort(out.values.begin(), out.values.end(), [&](ir::ValueId a, ir::ValueId b) {
    const uint64_t fa = out.intervals.at(a).first, fb = out.intervals.at(b).first;
    return fa != fb ? fa < fb : a < b;
  });
  return out;
}

}  // namespace ostrel::memory
