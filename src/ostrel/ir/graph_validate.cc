// Structural validation and topological order of a graph.
#include <algorithm>
#include <functional>
#include <queue>

#include "ostrel/ir/graph.h"

namespace ostrel::ir {

// Kahn's algorithm with a min-heap on slot index: among the ready nodes the lowest index goes
// first, so the order is deterministic. Inputs that are omitted, dangling or without a live
// producer add no edge, which lets this run on a graph whose links are broken.
tl::expected<std::vector<NodeId>, GraphError> Graph::topological_order() const {
  const size_t slots = nodes.slot_count();
  // Sized by slot and not by live node count, because the arrays are indexed by id and removed
  // nodes may leave gaps.
  std::vector<uint32_t> in_degree(slots, 0);

  // Successor lists as one flat array: count per producer, then fill in the
  // same walk order so each list keeps (consumer slot order, input order).
  std::vector<size_t> succ_start(slots + 1, 0);
  auto live_producer = [&](const std::optional<ValueId>& in) -> const NodeId* {
    if (!in) return nullptr;
    const Value* v = values.get(*in);
    if (v == nullptr || !v->producer || !nodes.contains(*v->producer)) return nullptr;
    return &*v->producer;
  };
  size_t edges = 0;
  for (const Node& n : nodes) {
    for (const auto& in : n.inputs) {
      if (const NodeId* p = live_producer(in)) {
        // Counting one place to the right lets the prefix sum turn counts into start offsets. With
        // 3 slots, two edges from node 0 and one from node 2, {0, 2, 0, 1} becomes {0, 2, 2, 3}:
        // node 0 owns entries 0 and 1, node 1 none, node 2 entry 2.
        ++succ_start[p->index + 1];
        // A node that reads one producer through two inputs is counted twice here and listed twice
        // in succ, so its in-degree still comes down to exactly zero.
        ++in_degree[n.id.index];
        ++edges;
      }
    }
  }
  for (size_t i = 0; i < slots; ++i) succ_start[i + 1] += succ_start[i];
  std::vector<uint32_t> succ(edges);
  std::vector<size_t> fill(succ_start.begin(), succ_start.end() - 1);
  for (const Node& n : nodes) {
    for (const auto& in : n.inputs) {
      if (const NodeId* p = live_producer(in)) succ[fill[p->index]++] = n.id.index;
    }
  }

  std::priority_queue<uint32_t, std::vector<uint32_t>, std::greater<>> ready;
  for (const Node& n : nodes) {
    if (in_degree[n.id.index] == 0) ready.push(n.id.index);
  }
  std::vector<NodeId> order;
  order.reserve(nodes.len());
  while (!ready.empty()) {
    const uint32_t id = ready.top();
    ready.pop();
    order.push_back(NodeId{id});
    for (size_t e = succ_start[id]; e < succ_start[id + 1]; ++e) {
      if (--in_degree[succ[e]] == 0) ready.push(succ[e]);
    }
  }
  // Nodes on a cycle, or downstream of one, never reach in-degree zero and so are absent from
  // order.
  if (order.size() != nodes.len()) return tl::make_unexpected(GraphError::CycleDetected{});
  return order;
}

// Appends errors and carries on, so later steps must tolerate links that earlier ones reported.
// Steps 1 and 2 check the input/consumer link from both ends: the first finds a missing consumer
// entry, the second a stale one.
void Graph::append_structure_errors(std::vector<GraphError>& errors) const {
  // 1. Nodes: input links, then outputs.
  std::vector<bool> seen_output(values.slot_count(), false);
  for (const Node& n : nodes) {
    for (size_t k = 0; k < n.inputs.size(); ++k) {
      const auto& in = n.inputs[k];
      if (!in) continue;
      const Value* v = values.get(*in);
      if (v == nullptr) {
        errors.emplace_back(GraphError::DanglingValue{*in});
      } else if (!v->consumers.contains(Consumer{n.id, static_cast<uint32_t>(k)})) {
        errors.emplace_back(GraphError::ConsumerLinkMismatch{*in});
      }
    }
    for (ValueId out : n.outputs) {
      if (!values.contains(out)) {
        errors.emplace_back(GraphError::DanglingValue{out});
      } else if (seen_output[out.index]) {
        // The flags span all nodes, so a repeat is reported whether it comes from another node or
        // from the same output list.
        errors.emplace_back(GraphError::DuplicateOutput{out});
      } else {
        seen_output[out.index] = true;
      }
    }
  }

  // 2. Values: producer link, then consumer links.
  for (const Value& v : values) {
    if (v.producer) {
      const Node* p = nodes.get(*v.producer);
      if (p == nullptr) {
        errors.emplace_back(GraphError::DanglingNode{*v.producer});
      } else if (std::find(p->outputs.begin(), p->outputs.end(), v.id) == p->outputs.end()) {
        errors.emplace_back(GraphError::ProducerLinkMismatch{v.id});
      }
    }
    for (const Consumer& c : v.consumers) {
      const Node* n = nodes.get(c.node);
      if (n == nullptr) {
        // The slot bound below is tested before indexing, and an omitted input compares unequal to
        // any id.
        errors.emplace_back(GraphError::DanglingNode{c.node});
      } else if (c.slot >= n->inputs.size() || n->inputs[c.slot] != v.id) {
        errors.emplace_back(GraphError::ConsumerLinkMismatch{v.id});
      }
    }
  }

  // 3. Graph inputs.
  for (ValueId id : inputs) {
    const Value* v = values.get(id);
    if (v == nullptr) {
      errors.emplace_back(GraphError::DanglingValue{id});
    } else if (v->producer) {
      errors.emplace_back(GraphError::InputHasProducer{id});
    }
  }

  // 4. Graph outputs need a source.
  for (ValueId id : outputs) {
    const Value* v = values.get(id);
    if (v == nullptr) {
      errors.emplace_back(GraphError::DanglingValue{id});
    } else if (!v->is_graph_input && !initializers.contains(id) && !v->producer) {
      errors.emplace_back(GraphError::MissingProducer{id});
    }
  }

  // 5. Order.
  if (auto order = topological_order(); !order) errors.push_back(order.error());

  // 6. Opset imports.
  for (const auto& [domain, version] : opset_imports) {
    if (version == 0) errors.emplace_back(GraphError::InvalidOpsetImport{domain, 0});
  }

  // 7. Subgraphs.
  for (const auto& [key, sub] : subgraphs) {
    // Errors of nested graphs land in the same vector, after those of the enclosing graph; a null
    // entry is skipped.
    if (sub) sub->append_structure_errors(errors);
  }
}

tl::expected<void, std::vector<GraphError>> Graph::validate_structure() const {
  std::vector<GraphError> errors;
  append_structure_errors(errors);
  if (!errors.empty()) return tl::make_unexpected(std::move(errors));
  return {};
}

}  // namespace ostrel::ir
