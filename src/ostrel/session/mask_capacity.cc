/*
 * Walks the graph forward, breadth first, from one value and judges each consumer it meets,
 * stopping with a refusal at the first one that could expose or mishandle a padded mask width.
 * Paths end well at a Softmax over the last axis or at an Attention node that holds its own cache
 * buffers. Backward walks from the other operand of an Add or MatMul find the cache append that
 * has to grow to the same width. A second forward walk, from the Softmax outputs, finds the
 * appends on the far side of the attention weights. The walks share no state between calls and
 * leave the graph unchanged.
 */
#include "ostrel/session/mask_capacity.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ostrel/ir/domain.h"

namespace ostrel::session {

namespace {

// The domain test keeps a custom-domain operator that happens to share a standard name from
// matching.
bool is_op(const ir::Node& n, std::string_view op) { return ir::is_default_domain(n.domain) && n.op_type == op; }

bool in_set(const ir::Node& n, std::initializer_list<std::string_view> ops) {
  if (!ir::is_default_domain(n.domain)) return false;
  return std::find(ops.begin(), ops.end(), n.op_type) != ops.end();
}

// The mask may enter these operators through whichever input slot, and their outputs are followed
// as mask values. Mul and Div are absent, so a mask that feeds one of them is refused.
bool is_builder(const ir::Node& n) {
  return in_set(n, {"And", "Sub", "Cast", "Where", "Slice", "CumSum", "Unsqueeze", "GreaterOrEqual"});
}

// Used in both directions: backwards to find an append behind a value, and forwards from Softmax
// to a MatMul. Concat and Add are not listed, so a backward walk ends at them unless the Concat is
// itself an append.
bool is_shape_transparent(const ir::Node& n) {
  return in_set(n, {"Mul", "Div", "Cast", "Slice", "Expand", "Reshape", "Squeeze", "Transpose", "Unsqueeze"});
}

// An index past the end and an omitted optional input both give nullopt, so callers handle the two
// alike.
std::optional<ir::ValueId> input_at(const ir::Node& n, size_t i) {
  return i < n.inputs.size() ? n.inputs[i] : std::nullopt;
}

bool is_graph_input(const ir::Graph& g, ir::ValueId id) {
  const ir::Value* v = g.try_value(id);
  return v != nullptr && v->is_graph_input;
}

bool is_graph_output(const ir::Graph& g, ir::ValueId id) {
  const ir::Value* v = g.try_value(id);
  return v != nullptr && v->is_graph_output;
}

// A plain Concat counts only when its first input is a graph input and its first output a graph
// output, the past-in, present-out pattern of a cache. That test separates it from a Concat that
// merely joins tensors inside the model.
bool is_kv_append(const ir::Graph& g, const ir::Node& n) {
  bool kind = is_op(n, "Concat") || (n.domain == "pkg.velk" && n.op_type == "KvCacheCapacityAppend");
  if (!kind || n.inputs.empty() || !n.inputs[0] || n.outputs.empty()) return false;
  return is_graph_input(g, *n.inputs[0]) && is_graph_output(g, n.outputs[0]);
}

std::string label(const ir::Node& n) {
  return fmt::format("{}({})", n.name.empty() ? std::string("<unnamed>") : n.name, n.op_type);
}

std::string slot_label(const ir::Node& n, uint32_t slot) { return fmt::format("{}[input {}]", label(n), slot); }

// Null for an unknown value, for one without a producer such as a graph input, and for a producer
// id the graph does not hold. The backward walks treat null as the end of that path.
const ir::Node* producer_of(const ir::Graph& g, ir::ValueId id) {
  const ir::Value* v = g.try_value(id);
  if (v == nullptr || !v->producer) return nullptr;
  return g.try_node(*v->producer);
}

// A refusal is a successful analysis result that carries a reason; it is not a SessionResult
// error.
MaskCapacityVerdict refuse(std::string reason) { return MaskCapacityVerdict{MaskCapacityVerdict::Refused{std::move(reason)}}; }

// Whether following `from` backwards over every producer input meets a
// Shape node reading `start`.
bool derives_from_shape_of(const ir::Graph& g, ir::ValueId from, ir::ValueId start) {
  std::deque<ir::ValueId> queue{from};
  // Marking values when they are queued, not when they are popped, keeps a value shared by several
  // branches from being queued twice.
  std::unordered_set<ir::ValueId> seen{from};
  while (!queue.empty()) {
    ir::ValueId id = queue.front();
    queue.pop_front();
    const ir::Node* p = producer_of(g, id);
    if (p == nullptr) continue;
    if (is_op(*p, "Shape") && input_at(*p, 0) == start) return true;
    for (const auto& in : p->inputs)
      if (in && seen.insert(*in).second) queue.push_back(*in);
  }
  return false;
}

}  // namespace

bool in_place_state_input(const ir::Node& node, size_t index) {
  auto present = [&](size_t i) { return i < node.inputs.size() && node.inputs[i].has_value(); };
  // GroupQueryAttention qualifies by slot alone. The operators below also need a particular
  // further input to be present, so for example an Attention with six inputs but an omitted input
  // 3 has no in-place state.
  if (node.domain == "com.microsoft" && node.op_type == "GroupQueryAttention") return index == 3 || index == 4;
  if (node.domain == "pkg.velk" && node.op_type == "IndexShare")
    return (index == 3 || index == 4) && node.outputs.size() == 3 && node.inputs.size() >= 7 && present(6);
  if (node.domain == "pkg.velk" && node.op_type == "KvCacheCapacityAppend")
    return index == 0 && node.inputs.size() >= 3 && present(2);
  if (is_op(node, "Attention")) return (index == 4 || index == 5) && node.inputs.size() >= 4 && present(3);
  return false;
}

// The search is breadth first, so with several appends upstream it returns the one fewest steps
// away, and just that one. A value produced directly by an append matches at the first step.
std::optional<ir::NodeId> derives_from_kv_append(const ir::Graph& graph, ir::ValueId value) {
  std::deque<ir::ValueId> queue{value};
  std::unordered_set<ir::ValueId> seen{value};
  auto push = [&](std::optional<ir::ValueId> id) {
    if (id && seen.insert(*id).second) queue.push_back(*id);
  };
  while (!queue.empty()) {
    ir::ValueId id = queue.front();
    queue.pop_front();
    const ir::Node* p = producer_of(graph, id);
    if (p == nullptr) continue;
    if (is_kv_append(graph, *p)) return p->id;
    // Only the second operand is followed. For scores computed as MatMul(query, Transpose(keys))
    // the walk goes to the Transpose and then to the append that made keys; the query side has no
    // cache length to match.
    if (is_op(*p, "MatMul") && p->inputs.size() >= 2) {
      push(p->inputs[1]);
    } else if (is_shape_transparent(*p)) {
      for (const auto& in : p->inputs) push(in);
    }
  }
  return std::nullopt;
}

bool mask_shape_is_used(const ir::Graph& graph, ir::ValueId value) {
  for (ir::NodeId nid : graph.consumer_nodes(value)) {
    const ir::Node& n = graph.node(nid);
    if (!is_op(n, "Shape") || input_at(n, 0) != value) continue;
    for (ir::ValueId out : n.outputs)
      if (is_graph_output(graph, out) || graph.has_consumers(out)) return true;
  }
  return false;
}

// Each branch below decides one consumer: follow its outputs, accept it as an end point, ignore it
// or refuse. Branch order matters, because after the domain test the remaining branches compare
// op_type alone. An error is returned only when a Softmax needs an opset that the node lacks.
SessionResult<MaskCapacityVerdict> analyze_mask_capacity(const ir::Graph& graph, ir::ValueId start,
                                                         bool allow_shape_consumers) {
  std::set<ir::NodeId> result;
  std::vector<ir::ValueId> softmax_outputs;
  std::deque<ir::ValueId> queue{start};
  std::unordered_set<ir::ValueId> seen{start};
  // Set when the mask meets an accepted Attention or Softmax. Without it there is no proof that
  // the mask acts as an attention mask.
  bool reached = false;
  auto push_outputs = [&](const ir::Node& n) {
    for (ir::ValueId out : n.outputs)
      if (seen.insert(out).second) queue.push_back(out);
  };
  const std::string outside = "{} is outside the additive causal-mask builder set, so it sources the mask length axis from another value";

  while (!queue.empty()) {
    ir::ValueId id = queue.front();
    queue.pop_front();
    // Tested for every value taken from the queue, including the start value itself.
    if (is_graph_output(graph, id))
      return refuse(fmt::format(
          "mask-derived value {} escapes as a graph output, so freezing the mask to physical width would leak the "
          "padded max_len to whatever consumes it",
          ir::debug(id)));
    for (const ir::Consumer& c : graph.consumer_slots(id)) {
      const ir::Node& n = graph.node(c.node);
      auto other_operand = [&]() -> std::optional<ir::ValueId> { return input_at(n, c.slot == 0 ? 1 : 0); };
      // Both cache inputs must be present for the mask in slot 3 to be accepted here; an Attention
      // without them falls through to the final refusal. The node's outputs are not followed and
      // no append is recorded, so a Freezable verdict can hold an empty set.
      if (is_op(n, "Attention") && c.slot == 3 && n.inputs.size() >= 6 && n.inputs[4] && n.inputs[5] &&
          in_place_state_input(n, 4)) {
        reached = true;
      } else if (!ir::is_default_domain(n.domain)) {
        return refuse(fmt::format(fmt::runtime(outside), slot_label(n, c.slot)));
      } else if (n.op_type == "Expand" && c.slot == 0) {
        // The target has to trace back to Shape of the start value itself; Shape of an
        // intermediate mask value does not count. A target computed that way follows the frozen
        // width automatically.
        auto target = input_at(n, 1);
        if (!target || !derives_from_shape_of(graph, *target, start))
          return refuse(fmt::format(
              "{} broadcasts the mask to a target shape not derived from Shape(mask), so the frozen width would not "
              "match the target",
              slot_label(n, c.slot)));
        push_outputs(n);
      } else if (is_builder(n)) {
        push_outputs(n);
      } else if (n.op_type == "Add" && n.inputs.size() == 2) {
        // Both operands must widen together. With a cache of 128 slots and 10 in use, a mask
        // frozen at 128 cannot be added to scores still 10 wide, so the scores have to come from
        // an append that can be widened too.
        auto other = other_operand();
        std::optional<ir::NodeId> append = other ? derives_from_kv_append(graph, *other) : std::nullopt;
        if (!append)
          return refuse(fmt::format(
              "{} adds the mask to an operand that does not itself derive from a KV-cache append, so freezing would "
              "compare max_len against a value still at its logical length",
              slot_label(n, c.slot)));
        result.insert(*append);
        push_outputs(n);
      } else if (n.op_type == "Softmax") {
        const ir::AttributeValue* axis = n.attribute("axis");
        bool last_axis;
        if (axis != nullptr && axis->is<ir::AttributeValue::Int>()) {
          // Only a literal -1 is accepted. An explicit axis of 3 is refused even for a rank 4
          // tensor, since the rank is not consulted.
          last_axis = axis->as<ir::AttributeValue::Int>()->value == -1;
        } else {
          auto opset = graph.node_opset(c.node);
          if (!opset) return tl::unexpected(missing_opset_invariant(n, c.node));
          // From opset 13 on, Softmax without an axis attribute normalizes over the last axis.
          last_axis = *opset >= 13;
        }
        if (!last_axis)
          return refuse(fmt::format(
              "{} normalizes over an axis other than the last (or defaults to opset <= 12's axis=1 coerce-to-2D "
              "semantics, which is not confirmed to be the last axis alone), so it would not neutralise the mask's "
              "padded lanes before a non-padding-aware consumer",
              label(n)));
        reached = true;
        // Normalizing turns the masked lanes into zero weights, so the mask walk ends here. The
        // outputs are kept as starting points for the second walk.
        for (ir::ValueId out : n.outputs) softmax_outputs.push_back(out);
      } else if (n.op_type == "Concat") {
        for (size_t i = 0; i < n.inputs.size(); ++i) {
          if (i == c.slot || !n.inputs[i]) continue;
          if (derives_from_kv_append(graph, *n.inputs[i]))
            return refuse(fmt::format(
                "{} concatenates the mask-derived value with an operand that also derives from a KV-cache append, "
                "so the two would not stay the same size once the mask is frozen",
                slot_label(n, c.slot)));
        }
        push_outputs(n);
      } else if (n.op_type == "Shape" && c.slot == 0) {
        // The outputs of Shape are never followed as mask values, whichever way the flag is set;
        // the flag only decides whether having consumers is a reason to refuse.
        if (!allow_shape_consumers) {
          for (ir::ValueId out : n.outputs)
            if (graph.has_consumers(out))
              return refuse(fmt::format(
                  "{} output is consumed, so the padded max_len would leak into width-sensitive arithmetic (the "
                  "prefill query-position window)",
                  label(n)));
        }
      } else if (n.op_type == "ReduceSum" && c.slot == 0) {
        // A harmless sink.
      } else {
        return refuse(fmt::format(fmt::runtime(outside), slot_label(n, c.slot)));
      }
    }
  }
  if (!reached) return refuse("the mask cone never reached a capacity-form Attention mask input");

  // Second walk: attention weights reach the cached values through a MatMul, possibly after
  // reshaping. Nothing is refused here; a consumer that is neither a MatMul nor shape-transparent
  // just ends its path.
  std::vector<std::pair<ir::NodeId, uint32_t>> matmuls;
  std::deque<ir::ValueId> forward(softmax_outputs.begin(), softmax_outputs.end());
  std::unordered_set<ir::ValueId> visited(softmax_outputs.begin(), softmax_outputs.end());
  while (!forward.empty()) {
    ir::ValueId id = forward.front();
    forward.pop_front();
    for (const ir::Consumer& c : graph.consumer_slots(id)) {
      const ir::Node& n = graph.node(c.node);
      if (is_op(n, "MatMul")) {
        matmuls.emplace_back(c.node, c.slot);
      } else if (is_shape_transparent(n)) {
        for (ir::ValueId out : n.outputs)
          if (visited.insert(out).second) forward.push_back(out);
      }
    }
  }
  for (const auto& [nid, slot] : matmuls) {
    const ir::Node& n = graph.node(nid);
    if (n.inputs.size() != 2) continue;
    auto other = n.inputs[slot == 0 ? 1 : 0];
    if (!other) continue;
    // For MatMul(weights, values), with the weights in slot 0, input 1 is traced back to the
    // append that made values. Together with the key append found at the Add this yields both
    // halves of a cache, and the set drops repeats.
    if (auto append = derives_from_kv_append(graph, *other)) result.insert(*append);
  }
  return MaskCapacityVerdict{MaskCapacityVerdict::Freezable{std::move(result)}};
}

SessionResult<std::set<ir::NodeId>> freezable_kv_appends(const ir::Graph& graph) {
  std::set<ir::NodeId> out;
  for (ir::ValueId input : graph.inputs) {
    auto verdict = analyze_mask_capacity(graph, input, true);
    // An error on one input abandons the whole union, unlike a refusal, which simply adds nothing.
    if (!verdict) return tl::unexpected(verdict.error());
    if (const auto* appends = verdict->appends()) out.insert(appends->begin(), appends->end());
  }
  return out;
}

}  // namespace ostrel::session
