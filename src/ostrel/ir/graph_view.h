// GraphView: a dense read-only snapshot of a validated graph. Nodes are
// renumbered 0..n-1 in topological order and values 0..m-1 in id order
// ("positions"), and every edge list is one flat array addressed through
// per-item ranges, so walking a view touches no hash container.
//
// A view refers to its graph by ids only; the graph must not change while
// the view is in use.
#pragma once

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "ostrel/ir/ids.h"
#include "ostrel/ir/ir_error.h"

namespace ostrel::ir {

class Graph;
struct Node;
struct Value;

// Half-open range [start, end) into one of the flat edge arrays.
struct EdgeRange {
  size_t start = 0;
  size_t end = 0;
  bool operator==(const EdgeRange&) const = default;
};

// One input slot that reads a value: the reader's node position and slot.
struct ConsumerEdge {
  uint32_t node = 0;
  uint32_t slot = 0;
  bool operator==(const ConsumerEdge&) const = default;
};

// A group of nodes claimed by one provider that runs as one unit.
struct GraphComponent {
  // In view order.
  std::vector<NodeId> node_ids;
  // Read but not produced inside, in order of first use.
  std::vector<ValueId> input_ids;
  // Produced inside and read outside or a graph output, in order of production.
  std::vector<ValueId> output_ids;
  bool operator==(const GraphComponent&) const = default;
};

class GraphView {
 public:
  // The graph's topological order; the index is the node position.
  std::vector<NodeId> nodes;
  // Every live value, ascending; the index is the value position.
  std::vector<ValueId> values;
  // Indexed by id: the position, or nothing.
  std::vector<std::optional<uint32_t>> node_index;
  std::vector<std::optional<uint32_t>> value_index;
  // Per node position; an empty optional input keeps its slot as nothing.
  std::vector<EdgeRange> input_ranges;
  std::vector<std::optional<uint32_t>> input_edges;
  std::vector<EdgeRange> output_ranges;
  std::vector<uint32_t> output_edges;
  // Per value position.
  std::vector<std::optional<uint32_t>> producers;
  std::vector<EdgeRange> consumer_ranges;
  // Within a value's range, ordered by NodeId, then slot.
  std::vector<ConsumerEdge> consumer_edges;
  std::vector<bool> is_initializer;

  // The view of a structurally valid graph; CycleDetected when it has no
  // topological order. Faults that validation reports (a dead value named
  // by a node, ...) throw support::InternalError.
  static tl::expected<GraphView, IrError> build(const Graph& graph);

  // Slices of the edge arrays; an out-of-range position or a malformed range
  // throws support::InternalError.
  std::span<const std::optional<uint32_t>> node_inputs(size_t position) const;
  std::span<const uint32_t> node_outputs(size_t position) const;
  std::span<const ConsumerEdge> value_consumers(size_t position) const;

  // The graph's records at a position; a stale id fails like Graph::node.
  const Node& node_at(const Graph& graph, size_t position) const;
  const Value& value_at(const Graph& graph, size_t position) const;

  // Whether a node (graph, view, node position, effective opset or 0) is
  // claimed by the provider being planned.
  using ClaimPredicate = std::function<bool(const Graph&, const GraphView&, uint32_t, uint64_t)>;

  // Groups the claimed nodes into components such that the graph of
  // components stays acyclic. `claim` is asked once per node position, in
  // ascending order.
  static std::vector<GraphComponent> split_components(const Graph& graph, const GraphView& view,
                                                      const ClaimPredicate& claim);
};

}  // namespace ostrel::ir
