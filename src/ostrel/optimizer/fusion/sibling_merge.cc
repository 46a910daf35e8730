/*
 * Replaces projections that multiply one shared input by constant weights with a single wide
 * projection and a Split. A sweep groups candidate nodes by input, has each one vetted and its
 * shapes and bytes collected, and rewrites the first group that passes. The rewrite makes the
 * collected groups stale, so the sweep returns at once and the pass starts another on the current
 * graph, until one merges nothing or meets a node lacking a required input. A group's tests come
 * before its first graph change, so a rejected group leaves the graph as it was.
 */
#include "ostrel/optimizer/fusion/sibling_merge.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "support/checked.h"

namespace ostrel::optimizer {

namespace {

// What check_member learned about one projection. The two byte spans are non-owning views of
// initializer data, so sweep reads them before it drops the old initializers.
struct SiblingMember {
  ir::NodeId node;
  ir::ValueId weight;
  std::optional<ir::ValueId> bias;
  ir::ValueId output;
  uint64_t in_features = 0;
  uint64_t out_features = 0;
  std::span<const uint8_t> weight_bytes;
  std::span<const uint8_t> bias_bytes;
};

enum class SweepResult { Merged, Nothing, Stop };

bool is_matmul(const ir::Node& n) { return n.op_type == "MatMul" && n.domain.empty(); }
bool is_fused(const ir::Node& n) { return n.op_type == "FusedMatMulBias" && n.domain == "com.microsoft"; }

// Whole bytes per element, 0 for String and the sub-byte types (which this
// merge does not handle).
uint64_t whole_byte_size(ir::DataType dtype) {
  if (dtype == ir::DataType::String || dtype == ir::DataType::Undefined) return 0;
  // Asking for two elements shows up packed types: Float32 gives 8 bytes, hence 4 each, while two
  // 4-bit elements share 1 byte, an odd count that yields 0.
  auto bytes = ir::storage_bytes(dtype, 2);
  if (!bytes || *bytes % 2 != 0) return 0;
  return *bytes / 2;
}

// Call this after remove_node, as until then the dropped node still counts as a consumer. With a
// weight shared by two members, the first call finds the other consumer and keeps the bytes; the
// call after the last removal erases them.
void remove_initializer_if_unused(ir::Graph& graph, ir::ValueId id) {
  const ir::Value* v = graph.try_value(id);
  if (v == nullptr || !v->consumers.empty() || v->is_graph_input || v->is_graph_output) return;
  graph.initializers.erase(id);
}

ir::InitializerData inline_tensor(ir::DataType dtype, std::vector<uint64_t> dims, std::vector<uint8_t> data) {
  ir::TensorData t;
  t.dtype = dtype;
  t.dims = std::move(dims);
  t.data = std::move(data);
  return ir::InitializerData::Inline{std::move(t)};
}

// Checks one member; nothing means the group is skipped, Stop ends the run.
enum class Check { Ok, Skip, Stop };

// Each test guards the next: the input count before the slots are indexed, the initializer and
// shape before the bytes. `out` counts only on Ok, since a bias that fails late leaves it half
// filled.
Check check_member(const ir::Graph& graph, const optimizer::PassContextRef& context, const ir::Node& node,
                   bool fused, SiblingMember& out) {
  if (graph.value(node.outputs[0]).is_graph_output) return Check::Skip;
  if (node.inputs.size() != (fused ? 3u : 2u)) return Check::Skip;
  // An omitted weight or bias slot in a node with the right input count ends the whole pass, where
  // other mismatches only pass over the group.
  if (!node.inputs[1]) return Check::Stop;
  if (fused && !node.inputs[2]) return Check::Stop;
  ir::ValueId weight = *node.inputs[1];
  auto w_init = graph.initializers.find(weight);
  if (w_init == graph.initializers.end()) return Check::Skip;
  const ir::Value& wv = graph.value(weight);
  if (wv.shape.size() != 2 || !wv.shape[0].is_static() || !wv.shape[1].is_static()) return Check::Skip;
  uint64_t k = *wv.shape[0].static_extent();
  uint64_t n = *wv.shape[1].static_extent();
  decltype(graph.initializers.begin()) b_init;
  if (fused) {
    b_init = graph.initializers.find(*node.inputs[2]);
    if (b_init == graph.initializers.end()) return Check::Skip;
    const ir::Value& bv = graph.value(*node.inputs[2]);
    if (bv.shape.size() != 1 || bv.shape[0] != ir::Dim::Static(n)) return Check::Skip;
  }
  auto w_bytes = optimizer::initializer_bytes(context, w_init->second);
  if (!w_bytes) return Check::Skip;
  // The merge reads K x N elements of every weight: a weight whose bytes
  // fall short of its declared shape is left alone rather than read past.
  uint64_t s = whole_byte_size(wv.dtype);
  auto need = support::checked_product({k, n, s});
  if (s == 0 || !need || w_bytes->size() < *need) return Check::Skip;
  // The view is cut to the needed length, so trailing bytes do not reach the merged tensor: a 4 x
  // 3 Float32 weight keeps 4 * 3 * 4 = 48 bytes.
  out = SiblingMember{node.id, weight, std::nullopt, node.outputs[0], k, n, w_bytes->first(*need), {}};
  if (fused) {
    auto b_bytes = optimizer::initializer_bytes(context, b_init->second);
    if (!b_bytes) return Check::Skip;
    // Likewise a bias must hold exactly N whole elements.
    uint64_t sb = whole_byte_size(graph.value(*node.inputs[2]).dtype);
    auto bneed = support::checked_mul(n, sb);
    if (sb == 0 || !bneed || b_bytes->size() < *bneed) return Check::Skip;
    out.bias = *node.inputs[2];
    out.bias_bytes = b_bytes->first(*bneed);
  }
  return Check::Ok;
}

SweepResult sweep(ir::Graph& graph, const optimizer::PassContextRef& context) {
  // Ordered by the shared input, so the group merged first does not depend
  // on hash order.
  std::map<ir::ValueId, std::vector<ir::NodeId>> groups;
  for (const ir::Node& node : graph.nodes) {
    if (!is_matmul(node) && !is_fused(node)) continue;
    if (node.outputs.size() != 1 || node.inputs.empty() || !node.inputs[0]) continue;
    groups[*node.inputs[0]].push_back(node.id);
  }
  for (auto& [input, ids] : groups) {
    if (ids.size() < 2) continue;
    const std::string op_type = graph.node(ids[0]).op_type;
    // The first node's operator decides: with MatMul, FusedMatMulBias, MatMul on one input, the
    // two MatMuls stay and the fused node is left out, because the merged node can have only one
    // operator.
    std::erase_if(ids, [&](ir::NodeId id) { return graph.node(id).op_type != op_type; });
    if (ids.size() < 2) continue;
    const bool fused = op_type == "FusedMatMulBias";
    std::vector<SiblingMember> members;
    bool skip = false;
    for (ir::NodeId id : ids) {
      SiblingMember m;
      Check c = check_member(graph, context, graph.node(id), fused, m);
      if (c == Check::Stop) return SweepResult::Stop;
      if (c == Check::Skip) {
        skip = true;
        break;
      }
      members.push_back(m);
    }
    if (skip) continue;
    const uint64_t k = members[0].in_features;
    const ir::DataType wtype = graph.value(members[0].weight).dtype;
    // Rows are joined bytewise below, which needs the same row count and element type in every
    // weight.
    bool uniform = std::all_of(members.begin(), members.end(), [&](const SiblingMember& m) {
      return m.in_features == k && graph.value(m.weight).dtype == wtype;
    });
    if (!uniform) continue;
    std::optional<ir::DataType> btype;
    if (fused) {
      btype = graph.value(*members[0].bias).dtype;
      bool same_bias = std::all_of(members.begin(), members.end(),
                                   [&](const SiblingMember& m) { return graph.value(*m.bias).dtype == *btype; });
      if (!same_bias) continue;
    }
    uint64_t total = 0;
    bool overflow = false;
    for (const SiblingMember& m : members) {
      auto t = support::checked_add(total, m.out_features);
      // Once set, the flag decides: after an overflow the total restarts from 0 and may look
      // valid.
      if (!t) overflow = true;
      total = t.value_or(0);
    }
    const uint64_t s = whole_byte_size(wtype);
    auto merged_len = support::checked_product({k, total, s});
    if (overflow || !merged_len) continue;

    // Accepted: from here on every step completes.
    std::stable_sort(members.begin(), members.end(), [](const SiblingMember& a, const SiblingMember& b) {
      if (a.out_features != b.out_features) return a.out_features > b.out_features;
      return a.node < b.node;
    });
    const uint32_t tag = members[0].node.index;

    std::vector<uint8_t> weight_bytes;
    weight_bytes.reserve(*merged_len);
    // Row-major weights are joined by columns, so their rows interleave. With K = 2, Float32 and
    // widths 3 and 1, each merged row takes 12 bytes of the first weight and then 4 of the second,
    // 32 bytes in all.
    for (uint64_t r = 0; r < k; ++r) {
      for (const SiblingMember& m : members) {
        uint64_t row = m.out_features * s;
        auto begin = m.weight_bytes.begin() + static_cast<ptrdiff_t>(r * row);
        weight_bytes.insert(weight_bytes.end(), begin, begin + static_cast<ptrdiff_t>(row));
      }
    }
    // Copy what the new records need before the graph changes.
    const ir::Value& first_out = graph.value(members[0].output);
    const ir::DataType out_dtype = first_out.dtype;
    ir::Shape out_shape = first_out.shape;
    // The features are the last axis. An empty shape gives 0 - 1 = -1, which Split also reads as
    // the last axis.
    const int64_t split_axis = static_cast<int64_t>(out_shape.size()) - 1;
    if (!out_shape.empty()) out_shape.back() = ir::Dim::Static(total);

    ir::ValueId merged_weight = graph.add_value(wtype, {ir::Dim::Static(k), ir::Dim::Static(total)});
    graph.value_mut(merged_weight).name = fmt::format("__velk_sibling_merged_{}_weight", tag);
    graph.set_initializer(merged_weight, inline_tensor(wtype, {k, total}, std::move(weight_bytes)));

    std::optional<ir::ValueId> merged_bias;
    if (fused) {
      std::vector<uint8_t> bias_bytes;
      for (const SiblingMember& m : members) bias_bytes.insert(bias_bytes.end(), m.bias_bytes.begin(), m.bias_bytes.end());
      merged_bias = graph.add_value(*btype, {ir::Dim::Static(total)});
      graph.value_mut(*merged_bias).name = fmt::format("__velk_sibling_merged_{}_bias", tag);
      graph.set_initializer(*merged_bias, inline_tensor(*btype, {total}, std::move(bias_bytes)));
    }

    ir::ValueId merged_out = graph.add_value(out_dtype, std::span<const ir::Dim>(out_shape));
    ir::Node projection;
    projection.op_type = op_type;
    projection.domain = fused ? "com.microsoft" : "";
    projection.inputs = {input, merged_weight};
    if (merged_bias) projection.inputs.push_back(*merged_bias);
    projection.outputs = {merged_out};
    graph.add_node(std::move(projection));

    std::vector<uint8_t> sizes;
    for (const SiblingMember& m : members) {
      int64_t n = static_cast<int64_t>(m.out_features);
      const auto* p = reinterpret_cast<const uint8_t*>(&n);
      sizes.insert(sizes.end(), p, p + sizeof(n));
    }
    const uint64_t m_count = members.size();
    ir::ValueId split_sizes = graph.add_value(ir::DataType::Int64, {ir::Dim::Static(m_count)});
    graph.value_mut(split_sizes).name = fmt::format("__velk_sibling_merged_{}_split_sizes", tag);
    graph.set_initializer(split_sizes, inline_tensor(ir::DataType::Int64, {m_count}, std::move(sizes)));

    ir::Node split;
    split.op_type = "Split";
    split.inputs = {merged_out, split_sizes};
    // The old output values are reused, so their consumers need no rewiring.
    for (const SiblingMember& m : members) split.outputs.push_back(m.output);
    split.attributes.emplace("axis", ir::AttributeValue::Int{split_axis});
    graph.add_node(std::move(split));

    for (const SiblingMember& m : members) {
      graph.remove_node(m.node);
      remove_initializer_if_unused(graph, m.weight);
      if (m.bias) remove_initializer_if_unused(graph, *m.bias);
    }
    return SweepResult::Merged;
  }
  return SweepResult::Nothing;
}

}  // namespace

optimizer::PassResult CpuSiblingProjectionMerge::run(ir::Graph& graph, const optimizer::PassContextRef& context) {
  bool changed = false;
  // The loop ends because a merge swaps at least two projections on one input for one, so the
  // number of candidates falls with each round.
  while (true) {
    SweepResult r = sweep(graph, context);
    if (r != SweepResult::Merged) break;
    changed = true;
  }
  // A Stop after a successful merge still reaches the validation, since `changed` remembers the
  // earlier sweep.
  if (!changed) return {};
  auto valid = graph.validate_structure();
  if (!valid) return tl::unexpected(optimizer::PassError::Ir{ir::IrError::GraphInvalid{std::move(valid.error())}});
  return {};
}

}  // namespace ostrel::optimizer
