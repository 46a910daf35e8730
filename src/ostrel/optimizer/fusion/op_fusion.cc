/*
 * Matches small groups of nodes in a graph and swaps each group for one fused node.
 * find_fusion_match tests a single anchor node against a single pattern and changes nothing;
 * apply_fusion takes the match, removes its nodes and adds the replacement, which writes the same
 * output value. Chains are matched here, while the other kinds go to their own matchers and
 * builders. OpFusion::run drives both steps, pattern by pattern, merging a sorted snapshot of node
 * ids with a set of upstream ids to try again after a rewrite.
 */
#include "ostrel/optimizer/fusion/op_fusion.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <unordered_set>

#include "support/internal_error.h"

namespace ostrel::optimizer {

using ir::Graph;
using ir::Node;
using ir::NodeId;
using ir::ValueId;

namespace fusion_detail {

const Node* first_consumer(const Graph& graph, ValueId v, std::string_view op) {
  const ir::Value* value = graph.try_value(v);
  if (value == nullptr) return nullptr;
  for (NodeId id : graph.consumer_nodes(v)) {
    const Node* n = graph.try_node(id);
    if (n != nullptr && is_onnx_op(*n, op)) return n;
  }
  return nullptr;
}

// Null for a value that no node produces, which is where the upstream walk in run stops.
const Node* producer_of(const Graph& graph, ValueId v) {
  const ir::Value* value = graph.try_value(v);
  if (value == nullptr || !value->producer) return nullptr;
  return graph.try_node(*value->producer);
}

std::optional<ValueId> first_output(const Node& node) {
  if (node.outputs.empty()) return std::nullopt;
  return node.outputs[0];
}

std::vector<ValueId> external_inputs(const Graph& graph, std::span<const NodeId> nodes) {
  // Outputs are gathered before any input is read, so the result does not depend on producers
  // being listed first. A value read twice is listed once: MatMul(x, x) + b gives {x, b}, which is
  // why match_chain fills the inputs of the two bias kernels by position instead.
  std::unordered_set<ValueId> produced;
  for (NodeId id : nodes)
    for (ValueId out : graph.node(id).outputs) produced.insert(out);
  std::vector<ValueId> inputs;
  for (NodeId id : nodes) {
    for (const auto& in : graph.node(id).inputs) {
      if (!in || produced.contains(*in)) continue;
      if (std::find(inputs.begin(), inputs.end(), *in) == inputs.end()) inputs.push_back(*in);
    }
  }
  return inputs;
}

bool used_outside(const Graph& graph, ValueId y, std::span<const NodeId> nodes) {
  const ir::Value* value = graph.try_value(y);
  // An unknown value counts as unused, so match_chain rejects a chain that ends in one.
  if (value == nullptr) return false;
  if (value->is_graph_output) return true;
  for (NodeId c : graph.consumer_nodes(y))
    if (std::find(nodes.begin(), nodes.end(), c) == nodes.end()) return true;
  return false;
}

bool all_distinct(std::span<const NodeId> nodes) {
  std::set<NodeId> seen(nodes.begin(), nodes.end());
  return seen.size() == nodes.size();
}

}  // namespace fusion_detail

using namespace fusion_detail;

bool is_onnx_op(const Node& node, std::string_view op) {
  return node.op_type == op && (node.domain.empty() || node.domain == "ai.onnx");
}

bool intermediate_outputs_escape(std::span<const NodeId> nodes, NodeId final_node, const Graph& graph) {
  for (NodeId id : nodes) {
    if (id == final_node) continue;
    const Node* n = graph.try_node(id);
    // Ids no longer in the graph are passed over; they do not count as an escape.
    if (n == nullptr) continue;
    for (ValueId out : n->outputs) {
      const ir::Value* v = graph.try_value(out);
      if (v == nullptr) continue;
      if (v->is_graph_output) return true;
      for (NodeId c : graph.consumer_nodes(out))
        if (std::find(nodes.begin(), nodes.end(), c) == nodes.end()) return true;
    }
  }
  return false;
}

std::optional<float> scalar_f32_initializer(const Graph& graph, ValueId value) {
  auto it = graph.initializers.find(value);
  if (it == graph.initializers.end()) return std::nullopt;
  const auto* in = it->second.as<ir::InitializerData::Inline>();
  // Only inline Float32 data is read; for other storage or another type the caller gets no value,
  // the same answer as for a value that is no initializer.
  if (in == nullptr || in->tensor.dtype != ir::DataType::Float32) return std::nullopt;
  auto count = in->tensor.element_count();
  // The count may itself be absent, so it is tested before it is read. Any shape with one element
  // passes, [1] as well as [1, 1].
  if (!count || *count != 1 || in->tensor.data.size() < 4) return std::nullopt;
  float f;
  // Copying the bytes avoids reading a float through a pointer that may not be aligned for it.
  std::memcpy(&f, in->tensor.data.data(), 4);
  return f;
}

// ---- Patterns ----

FusionPattern FusionPattern::chain(std::string name, std::vector<std::string> ops, std::string fused_op) {
  // match_chain reads ops[0] and upstream_bound subtracts one from the size, so neither can work
  // with an empty list.
  if (ops.empty()) throw support::InternalError("fusion chain pattern without ops");
  return FusionPattern{std::move(name), std::move(ops), std::move(fused_op), FusionKind::Chain};
}

FusionPattern FusionPattern::attention() {
  return FusionPattern{"Attention", {"Softmax"}, "FusedAttention", FusionKind::Attention};
}

FusionPattern FusionPattern::layer_norm() {
  return FusionPattern{"LayerNorm",
                       {"ReduceMean", "Sub", "Pow", "ReduceMean", "Add", "Sqrt", "Div", "Mul", "Add"},
                       "LayerNormalization",
                       FusionKind::LayerNorm};
}

FusionPattern FusionPattern::gelu() { return FusionPattern{"Gelu", {"Erf"}, "Gelu", FusionKind::Gelu}; }

std::vector<FusionPattern> default_fusion_patterns() {
  std::vector<FusionPattern> out;
  out.push_back(FusionPattern::attention());
  // Must stay ahead of MatMul+Bias: each pattern walks the whole graph before the next begins, so
  // the shorter chain would otherwise take the MatMul and Add and leave the Relu behind.
  out.push_back(FusionPattern::chain("MatMul+Bias+Relu", {"MatMul", "Add", "Relu"}, "FusedGemm"));
  out.push_back(FusionPattern::layer_norm());
  out.push_back(FusionPattern::gelu());
  out.push_back(FusionPattern::chain("MatMul+Bias", {"MatMul", "Add"}, "FusedMatMulBias"));
  return out;
}

namespace {

// How many producer steps above a match's direct producers run goes when it collects nodes to
// retry. A three-op chain gives 2: if its last node feeds the match, that node is at depth 0 and
// the anchor at depth 2.
uint32_t upstream_bound(const FusionPattern& p) {
  switch (p.kind) {
    case FusionKind::Chain: return static_cast<uint32_t>(p.ops.size() - 1);
    case FusionKind::LayerNorm: return 9;
    case FusionKind::Attention: return 5;
    case FusionKind::Gelu: return 4;
  }
  return 0;
}

bool float_type(ir::DataType t) {
  return t == ir::DataType::Float32 || t == ir::DataType::Float16 || t == ir::DataType::BFloat16;
}

// The bias must broadcast into the product without widening it.
bool bias_fits(const Graph& graph, ValueId product, ValueId bias) {
  // Without both shapes the broadcast cannot be proven, so the chain stays unfused.
  if (!graph.is_shape_known(product) || !graph.is_shape_known(bias)) return false;
  const ir::Shape& d = graph.value(product).shape;
  const ir::Shape& b = graph.value(bias).shape;
  if (b.size() > d.size()) return false;
  // Shapes align from the right, and the rank test above keeps this from wrapping. For product [2,
  // 3, 5] and bias [5], off is 2 and 5 meets 5; bias [3] on [3, 5] compares 3 with 5 and fails.
  const size_t off = d.size() - b.size();
  for (size_t i = 0; i < b.size(); ++i) {
    const ir::Dim& bd = b[i];
    const ir::Dim& dd = d[off + i];
    if (bd.static_extent() == std::optional<uint64_t>(1)) continue;
    if (bd.is_static()) {
      // Extents must be provably equal: static with the same static extent, or symbolic with the
      // same symbol. A static extent other than 1 against a symbolic one is refused.
      if (!(dd.is_static() && dd.static_extent() == bd.static_extent())) return false;
    } else if (!(dd.is_symbolic() && dd.symbol() == bd.symbol())) {
      return false;
    }
  }
  return true;
}

bool chain_fusion_applies(const FusionPattern& p, const Graph& graph, std::span<const NodeId> chain) {
  // Chains with any other fused op need no check beyond their shape in the graph.
  if (p.fused_op != "FusedGemm" && p.fused_op != "FusedMatMulBias") return true;
  if (chain.size() < 2) return false;
  const Node& mm = graph.node(chain[0]);
  const Node& add = graph.node(chain[1]);
  auto d = first_output(mm);
  if (!d) return false;
  std::optional<ValueId> b;
  // The bias is the first Add operand that is not the product, on either side. Add(d, d) has none
  // and is refused below.
  for (const auto& in : add.inputs) {
    if (in && *in != *d) {
      b = *in;
      break;
    }
  }
  if (!b) return false;
  // The fused kernels take no attributes and compute in single precision:
  // a node carrying an attribute, or a non-float product, stays unfused.
  for (NodeId id : chain)
    if (!graph.node(id).attributes.empty()) return false;
  // match_chain dereferences these inputs without testing them again, so it may do so only after
  // this function has returned true.
  if (mm.inputs.size() != 2 || !mm.inputs[0] || !mm.inputs[1] || add.inputs.size() != 2) return false;
  if (!float_type(graph.value(*d).dtype) || graph.value(*d).dtype != graph.value(*b).dtype) return false;
  if (p.fused_op == "FusedGemm" && chain.size() == 3 && graph.node(chain[2]).inputs.size() != 1) return false;
  return bias_fits(graph, *d, *b);
}

std::optional<FusionMatch> match_chain(const FusionPattern& p, const Graph& graph, NodeId anchor) {
  const Node* a = graph.try_node(anchor);
  if (a == nullptr || !is_onnx_op(*a, p.ops[0])) return std::nullopt;
  std::vector<NodeId> chain{anchor};
  // Follows the first fitting successor and never backtracks. If a product feeds two Adds, one is
  // taken and the other then fails the outside-reader test below.
  for (size_t k = 1; k < p.ops.size(); ++k) {
    std::optional<NodeId> next;
    for (NodeId s : graph.successors(chain.back())) {
      if (std::find(chain.begin(), chain.end(), s) != chain.end()) continue;
      if (is_onnx_op(graph.node(s), p.ops[k])) {
        next = s;
        break;
      }
    }
    if (!next) return std::nullopt;
    chain.push_back(*next);
  }
  for (size_t i = 0; i + 1 < chain.size(); ++i) {
    for (ValueId out : graph.node(chain[i]).outputs) {
      // Values inside the chain vanish with their nodes, so none may be a graph output or have a
      // reader outside the chain.
      if (graph.value(out).is_graph_output) return std::nullopt;
      for (NodeId c : graph.consumer_nodes(out))
        if (std::find(chain.begin(), chain.end(), c) == chain.end()) return std::nullopt;
    }
  }
  const Node& last = graph.node(chain.back());
  // A match carries a single output value, so the last node must have exactly one.
  if (last.outputs.size() != 1) return std::nullopt;
  const ValueId y = last.outputs[0];
  if (!used_outside(graph, y, chain)) return std::nullopt;
  if (!chain_fusion_applies(p, graph, chain)) return std::nullopt;
  FusionMatch m;
  if (p.fused_op != "FusedGemm" && p.fused_op != "FusedMatMulBias") {
    m.inputs = external_inputs(graph, chain);
  } else {
    // Positional inputs (A, B, bias): one value may fill two of them, as in
    // MatMul(x, w) + w or MatMul(x, x) + b.
    const Node& mm = graph.node(chain[0]);
    const Node& add = graph.node(chain[1]);
    const ValueId d = *first_output(mm);
    const ValueId bias = (add.inputs[0] && *add.inputs[0] != d) ? *add.inputs[0] : *add.inputs[1];
    m.inputs = {*mm.inputs[0], *mm.inputs[1], bias};
  }
  m.nodes = std::move(chain);
  m.output = y;
  return m;
}

}  // namespace

std::optional<FusionMatch> find_fusion_match(const FusionPattern& pattern, const Graph& graph, NodeId anchor) {
  // A missing anchor is an ordinary miss. The loop in run relies on this, since its snapshot still
  // holds ids of nodes that earlier matches removed.
  if (graph.try_node(anchor) == nullptr) return std::nullopt;
  switch (pattern.kind) {
    case FusionKind::Chain: return match_chain(pattern, graph, anchor);
    case FusionKind::LayerNorm: return match_layer_norm(graph, anchor);
    case FusionKind::Attention: return match_attention(graph, anchor);
    case FusionKind::Gelu: return match_gelu(graph, anchor);
  }
  return std::nullopt;
}

tl::expected<NodeId, PassError> apply_fusion(const FusionPattern& pattern, Graph& graph, const FusionMatch& match) {
  // The replacement's inputs and attributes are built first, because the builders read the matched
  // nodes that are removed further down. A failed build therefore returns with the graph
  // unchanged.
  std::optional<BuiltFusion> built;
  switch (pattern.kind) {
    case FusionKind::Chain: {
      BuiltFusion b;
      for (ValueId v : match.inputs) b.inputs.emplace_back(v);
      built = std::move(b);
      break;
    }
    case FusionKind::LayerNorm: built = build_layer_norm_fusion(graph, match.nodes); break;
    case FusionKind::Attention: built = build_attention_fusion(graph, match.nodes); break;
    case FusionKind::Gelu: built = build_gelu_fusion(graph, match.nodes); break;
  }
  if (!built) return tl::unexpected(PassError::FusionNotApplied{pattern.name});
  // A chain lists its anchor first, so going backwards removes consumers before their producers.
  for (auto it = match.nodes.rbegin(); it != match.nodes.rend(); ++it) graph.remove_node(*it);
  // The output value has to outlive its old producer: the new node writes it, and later readers
  // keep referring to it.
  if (graph.try_value(match.output) == nullptr) return tl::unexpected(PassError::FusionNotApplied{pattern.name});
  Node node;
  node.op_type = pattern.fused_op;
  node.domain = "com.microsoft";
  node.inputs = std::move(built->inputs);
  node.outputs = {match.output};
  node.attributes = std::move(built->attributes);
  if (!graph.opset_imports.contains("com.microsoft")) graph.opset_imports.emplace("com.microsoft", 1);
  return graph.add_node(std::move(node));
}

PassResult OpFusion::run(Graph& graph, const PassContextRef& /*context*/) {
  for (const FusionPattern& pattern : patterns_) {
    std::vector<NodeId> snapshot;
    // Taken anew for each pattern, so nodes fused by earlier patterns are candidates here too.
    for (const Node& n : graph.nodes) snapshot.push_back(n.id);
    std::sort(snapshot.begin(), snapshot.end());
    std::set<NodeId> revisit;
    const uint32_t bound = upstream_bound(pattern);
    size_t next = 0;
    while (next < snapshot.size() || !revisit.empty()) {
      NodeId e;
      // Takes the smaller front of the two sorted sources. With 7 next in the snapshot and {3, 9}
      // to revisit, 3 comes first, then 7.
      if (!revisit.empty() && (next >= snapshot.size() || *revisit.begin() < snapshot[next])) {
        e = *revisit.begin();
        revisit.erase(revisit.begin());
      } else {
        e = snapshot[next++];
        // An id waiting in both places is tried once, not twice.
        revisit.erase(e);
      }
      auto match = find_fusion_match(pattern, graph, e);
      if (!match) continue;

      std::unordered_set<NodeId> visited;
      std::vector<std::pair<NodeId, uint32_t>> stack;
      // The upstream nodes are collected before the rewrite, starting from the producers of the
      // match's inputs.
      for (ValueId in : match->inputs)
        if (const Node* p = producer_of(graph, in)) stack.emplace_back(p->id, 0);
      while (!stack.empty()) {
        auto [id, depth] = stack.back();
        stack.pop_back();
        // A node at the depth limit is still recorded, but its own producers are not followed.
        if (!visited.insert(id).second || depth >= bound) continue;
        for (const auto& in : graph.node(id).inputs)
          if (in)
            if (const Node* p = producer_of(graph, *in)) stack.emplace_back(p->id, depth + 1);
      }

      auto created = apply_fusion(pattern, graph, *match);
      if (!created) return tl::unexpected(std::move(created.error()));
      revisit.erase(*created);
      for (NodeId v : visited)
        if (graph.try_node(v) != nullptr) revisit.insert(v);
    }
  }
  return {};
}

}  // namespace ostrel::optimizer
