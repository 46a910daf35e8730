/*
 * Rewrites four operator patterns in place: a multiplication by constant 1.0 ahead of MatMul,
 * Sigmoid times its own input, a bias added after MatMulNBits, and two MatMulNBits that feed a
 * gated product. Every run first collects the ids of its candidate nodes and sorts them, then
 * matches the neighbourhood of each through producers and consumers, and validates the graph once
 * at the end if anything changed. The passes share no state except the graph, but their results
 * meet in it. The Swish that CpuSiluFusion writes is accepted by is_silu, so CpuProjectionFusion
 * can match it afterwards. A MatMulNBits that has already taken a bias is refused by
 * matmul_nbits_projection, so the order in which the passes run decides which fusion a node gets.
 */
#include "ostrel/optimizer/fusion/cpu_fusions.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <string>

#include "ostrel/ir/captured_names.h"
#include "ostrel/optimizer/fusion/op_fusion.h"
#include "support/checked.h"

namespace ostrel::optimizer {

using ir::Graph;
using ir::Node;
using ir::NodeId;
using ir::ValueId;

namespace {

// Turns a structural error into the pass error type, so a rewrite that broke the graph surfaces as
// a failed pass.
PassResult validate_after_change(const Graph& graph) {
  auto valid = graph.validate_structure();
  if (!valid) return tl::unexpected(PassError::Ir{ir::IrError::GraphInvalid{std::move(valid.error())}});
  return {};
}

bool is_ms(const Node& n, std::string_view op) { return n.op_type == op && n.domain == "com.microsoft"; }

// Gives null for a value that no node produces, such as a graph input or an initializer, as well
// as for an id the graph does not hold.
const Node* producer_of(const Graph& g, ValueId v) {
  const ir::Value* value = g.try_value(v);
  if (value == nullptr || !value->producer) return nullptr;
  return g.try_node(*value->producer);
}

}  // namespace

// ---- Mul by one ----

namespace {

// Whether `v` is an inline constant holding the single value 1.0 of a
// floating-point type, of rank at most `max_rank`.
bool unit_constant(const Graph& g, ValueId v, size_t max_rank) {
  auto it = g.initializers.find(v);
  if (it == g.initializers.end()) return false;
  const auto* in = it->second.as<ir::InitializerData::Inline>();
  // A constant with more axes than allowed would add leading axes to the product, so its value
  // alone is not enough.
  if (in == nullptr || in->tensor.dims.size() > max_rank) return false;
  // The count can be empty, which is treated like a count other than one.
  auto count = in->tensor.element_count();
  if (!count || *count != 1) return false;
  const std::vector<uint8_t>& d = in->tensor.data;
  // Compares the raw bits, so nothing close to one passes: 1.0000001f is 0x3F800001. The length
  // check comes first because memcpy reads sizeof(one) bytes, and the copy avoids reading a byte
  // buffer through a wider, possibly misaligned pointer.
  auto bits_are = [&](auto one) {
    if (d.size() != sizeof(one)) return false;
    decltype(one) bits{};
    std::memcpy(&bits, d.data(), sizeof(bits));
    return bits == one;
  };
  // Each pattern is a zero sign, the exponent bias and a zero mantissa: 127 << 23 is 0x3F800000
  // for Float32 and 15 << 10 is 0x3C00 for Float16. BFloat16 is the upper half of the Float32
  // pattern. Integer ones fall to the default and are refused.
  switch (in->tensor.dtype) {
    case ir::DataType::Float32: return bits_are(uint32_t{0x3F800000});
    case ir::DataType::Float64: return bits_are(uint64_t{0x3FF0000000000000});
    case ir::DataType::Float16: return bits_are(uint16_t{0x3C00});
    case ir::DataType::BFloat16: return bits_are(uint16_t{0x3F80});
    default: return false;
  }
}

// Names that the bodies of the graph's control-flow nodes read from it.
std::set<std::string> names_read_by_bodies(const Graph& g) {
  std::set<std::string> names;
  for (const auto& [key, body] : g.subgraphs) names.merge(ir::captured_outer_names(*body));
  return names;
}

}  // namespace

// For each Mul, finds the slot holding the constant, checks that every reader of the product is a
// MatMul, then points those readers at the other operand and removes the Mul. The constant's
// initializer is left in place.
PassResult CpuUnitScaleElimination::run(Graph& graph, const PassContextRef& /*context*/) {
  std::vector<NodeId> muls;
  // The ids are gathered before any change because the loop below removes nodes from the container
  // walked here.
  for (const Node& n : graph.nodes)
    if (is_onnx_op(n, "Mul") && n.inputs.size() == 2 && n.inputs[0] && n.inputs[1] && n.outputs.size() == 1)
      muls.push_back(n.id);
  if (muls.empty()) return {};
  std::sort(muls.begin(), muls.end());
  std::optional<std::set<std::string>> captured;
  bool changed = false;
  for (NodeId id : muls) {
    const Node& mul = graph.node(id);
    const ValueId y = mul.outputs[0];
    const ir::Value& out = graph.value(y);
    // The product must stay available under its own id when the caller reads it as a graph output.
    if (out.is_graph_output) continue;
    // x keeps y's shape only when the constant has no more axes than x.
    std::optional<ValueId> x;
    // Tries both slots, since the constant may stand on either side, and stops at the first match.
    for (size_t slot = 0; slot < 2 && !x; ++slot) {
      const ValueId other = *mul.inputs[1 - slot];
      // An unknown shape counts as rank 0, so only a constant without axes matches then. With x of
      // shape [2, 3] a constant of shape [1, 1] passes, while [1, 1, 1] is refused because the
      // product would be [1, 2, 3].
      const size_t rank = graph.is_shape_known(other) ? graph.value(other).shape.size() : 0;
      if (unit_constant(graph, *mul.inputs[slot], rank) && graph.value(other).dtype == out.dtype) x = other;
    }
    if (!x) continue;
    auto consumers = graph.consumer_nodes(y);
    // all_of holds for an empty list, so a product without readers needs its own test.
    if (consumers.empty() || !std::all_of(consumers.begin(), consumers.end(), [&](NodeId c) {
          return is_onnx_op(graph.node(c), "MatMul");
        }))
      continue;
    // Collected at the first Mul that gets this far and kept for the rest of the run, which
    // changes no body.
    if (!captured) captured = names_read_by_bodies(graph);
    // A body refers to an outer value by name, not by id, so replace_value_uses could not redirect
    // that read and the name would lose its producer.
    if (out.name && captured->contains(*out.name)) continue;
    // The readers move first, so the Mul has none left when it is removed.
    graph.replace_value_uses(y, *x);
    graph.remove_node(id);
    changed = true;
  }
  if (!changed) return {};
  return validate_after_change(graph);
}

// ---- SiLU ----

PassResult CpuSiluFusion::run(Graph& graph, const PassContextRef& /*context*/) {
  // Starts from each Sigmoid s = Sigmoid(x), requires its one reader to be a Mul of exactly x and
  // s, and turns that Mul into the Swish.
  std::vector<NodeId> sigmoids;
  for (const Node& n : graph.nodes)
    if (n.op_type == "Sigmoid" && n.domain.empty() && n.inputs.size() == 1 && n.outputs.size() == 1)
      sigmoids.push_back(n.id);
  if (sigmoids.empty()) return {};
  std::sort(sigmoids.begin(), sigmoids.end());
  bool changed = false;
  for (NodeId id : sigmoids) {
    const Node* sig = graph.try_node(id);
    if (sig == nullptr || !sig->inputs[0]) continue;
    const ValueId x = *sig->inputs[0];
    const ValueId s = sig->outputs[0];
    // The Sigmoid is removed along with its result, so nobody but the Mul may need that result.
    if (graph.value(s).is_graph_output) continue;
    auto consumers = graph.consumer_nodes(s);
    if (consumers.size() != 1) continue;
    const Node& m = graph.node(consumers[0]);
    if (m.op_type != "Mul" || !m.domain.empty() || m.inputs.size() != 2 || m.outputs.size() != 1) continue;
    // Multiplication commutes, so both operand orders match. Comparing value ids makes sure the
    // factor is the very value the Sigmoid read.
    const bool xs = m.inputs[0] == x && m.inputs[1] == s;
    const bool sx = m.inputs[0] == s && m.inputs[1] == x;
    if (!xs && !sx) continue;
    // Working on a copy of the Mul keeps its name and outputs, so the readers of the product need
    // no change.
    Node swish = m;
    swish.op_type = "Swish";
    swish.domain.clear();
    // Swish joined the ONNX operator set at version 24.
    swish.version = 24;
    swish.inputs = {x};
    // The attributes of the Mul mean nothing to Swish, and without alpha Swish uses 1, which is x
    // · Sigmoid(x).
    swish.attributes.clear();
    // The Mul is replaced before the Sigmoid is removed, because until then it still reads the
    // Sigmoid's output.
    graph.replace_node(m.id, std::move(swish));
    graph.remove_node(id);
    changed = true;
  }
  if (!changed) return {};
  return validate_after_change(graph);
}

// ---- MatMulNBits bias ----

namespace {

// The MatMulNBits producing x as its only output, without a bias yet.
const Node* projection_for(const Graph& g, ValueId x) {
  const Node* d = producer_of(g, x);
  if (d == nullptr || !is_ms(*d, "MatMulNBits") || d->outputs.size() != 1 || d->outputs[0] != x) return nullptr;
  // Input 5 is the bias. A shorter input list and an absent slot both count as free.
  if (d->inputs.size() >= 6 && d->inputs[5]) return nullptr;
  return d;
}

// Tells whether adding `bias` to the product x can move into the node that makes x. The Add must
// be the sole reader of x, because x itself will carry the bias afterwards. The bias must be a
// floating-point vector with one entry per output column; it need not be a constant.
bool bias_for(const Graph& g, ValueId x, ValueId bias, NodeId add) {
  const ir::Value& xv = g.value(x);
  if (xv.is_graph_output) return false;
  auto consumers = g.consumer_nodes(x);
  if (consumers.size() != 1 || consumers[0] != add) return false;
  // The last dimension must be static, or two unknown extents could compare equal in the final
  // test.
  if (!g.is_shape_known(x) || xv.shape.empty() || !xv.shape.back().is_static()) return false;
  const ir::Value& bv = g.value(bias);
  if (bv.dtype != ir::DataType::Float32 && bv.dtype != ir::DataType::Float16 && bv.dtype != ir::DataType::BFloat16)
    return false;
  // A bias of shape [1, N] is refused even though it broadcasts to the same sum; only one axis is
  // accepted.
  if (!g.is_shape_known(bias) || bv.shape.size() != 1) return false;
  return bv.shape[0].static_extent() == xv.shape.back().static_extent();
}

}  // namespace

// For each Add, looks for an operand that is an unbiased MatMulNBits product, writes the other
// operand into that node's bias slot and lets the readers of the sum read the product.
PassResult CpuMatMulNBitsBiasFusion::run(Graph& graph, const PassContextRef& /*context*/) {
  std::vector<NodeId> adds;
  for (const Node& n : graph.nodes)
    if (n.op_type == "Add" && (n.domain.empty() || n.domain == "ai.onnx") && n.inputs.size() == 2 &&
        n.outputs.size() == 1)
      adds.push_back(n.id);
  if (adds.empty()) return {};
  std::sort(adds.begin(), adds.end());
  bool changed = false;
  for (NodeId id : adds) {
    const Node* m = graph.try_node(id);
    // Adding a value to itself leaves no separate operand to serve as the bias.
    if (m == nullptr || !m->inputs[0] || !m->inputs[1] || *m->inputs[0] == *m->inputs[1]) continue;
    const ValueId a = *m->inputs[0];
    const ValueId b = *m->inputs[1];
    const ValueId o = m->outputs[0];
    const Node* d = nullptr;
    ValueId out{}, bias{};
    // The left operand is tried as the product first, then the right one, since either may be the
    // bias.
    if (const Node* p = projection_for(graph, a); p != nullptr && bias_for(graph, a, b, id)) {
      d = p, out = a, bias = b;
    } else if (const Node* p2 = projection_for(graph, b); p2 != nullptr && bias_for(graph, b, a, id)) {
      d = p2, out = b, bias = a;
    }
    if (d == nullptr) continue;
    Node fused = *d;
    // Growing the list leaves the slots in between absent: inputs {a, w, s} become {a, w, s,
    // absent, absent, bias}. Zero points already in slot 3 stay.
    if (fused.inputs.size() < 6) fused.inputs.resize(6);
    fused.inputs[5] = bias;
    // The id is saved before the replacement because d points at the node about to be replaced.
    const NodeId did = d->id;
    graph.replace_node(did, std::move(fused));
    // The product's value now includes the bias, so it stands for the sum everywhere, graph
    // outputs included.
    graph.replace_value_uses(o, out);
    graph.remove_node(id);
    changed = true;
  }
  if (!changed) return {};
  return validate_after_change(graph);
}

// ---- Gate and up projections ----

namespace {

// Gives nothing both for a missing attribute and for one that is not an integer. Callers that
// treat the two differently test for presence first.
std::optional<int64_t> int_attr(const Node& n, std::string_view name) {
  const auto* a = n.attribute(name);
  if (a == nullptr) return std::nullopt;
  const auto* i = a->as<ir::AttributeValue::Int>();
  if (i == nullptr) return std::nullopt;
  return i->value;
}

// Type and dimensions of an initializer, without its bytes.
struct InitInfo {
  ir::DataType dtype;
  std::vector<uint64_t> dims;
};

// Works for inline and external initializers alike, so shapes can be rejected before any bytes are
// fetched.
std::optional<InitInfo> init_info(const Graph& g, ValueId v) {
  auto it = g.initializers.find(v);
  if (it == g.initializers.end()) return std::nullopt;
  if (const auto* in = it->second.as<ir::InitializerData::Inline>()) return InitInfo{in->tensor.dtype, in->tensor.dims};
  const auto* ex = it->second.as<ir::InitializerData::External>();
  return InitInfo{ex->dtype, ex->dims};
}

// Accepts Silu from com.microsoft, and Swish when alpha is absent or a float equal to 1. An alpha
// stored as an integer is refused, even if it is 1.
bool is_silu(const Node& n) {
  if (n.inputs.size() != 1 || n.outputs.size() != 1) return false;
  if (is_ms(n, "Silu")) return true;
  if (n.op_type != "Swish" || !n.domain.empty()) return false;
  const auto* alpha = n.attribute("alpha");
  if (alpha == nullptr) return true;
  const auto* f = alpha->as<ir::AttributeValue::Float>();
  return f != nullptr && f->value == 1.0f;
}

// Meant to be called after the reading nodes are gone. A weight that another node still reads
// stays, as does one that is also a graph input or output.
void remove_initializer_if_unused(Graph& g, ValueId v) {
  const ir::Value* value = g.try_value(v);
  if (value == nullptr || !value->consumers.empty() || value->is_graph_input || value->is_graph_output) return;
  g.initializers.erase(v);
}

// Below this bound a count times 4 still fits in 64 bits, which the scale byte length relies on.
constexpr uint64_t kLimit62 = uint64_t{1} << 62;
// The first value that no longer fits a signed 64-bit integer, the type of N and of the Split
// sizes.
constexpr uint64_t kLimit63 = uint64_t{1} << 63;

}  // namespace

// Checks one node and gathers what a merge needs, or gives nothing. It goes from cheap tests on
// inputs and attributes to shapes and then to the initializer bytes, and changes nothing in the
// graph.
std::optional<MatMulNBitsProjection> matmul_nbits_projection(const Graph& g, NodeId id,
                                                             const PassContextRef& context) {
  const Node* n = g.try_node(id);
  if (n == nullptr || !is_ms(*n, "MatMulNBits") || n->outputs.size() != 1) return std::nullopt;
  if (n->inputs.size() < 3 || n->inputs.size() > 6) return std::nullopt;
  // Absent placeholders are fine, but any present optional input is refused because the fused node
  // carries only the first three.
  for (size_t i = 3; i < n->inputs.size(); ++i)
    if (n->inputs[i]) return std::nullopt;
  // The fused node copies the gate's attributes and drops the other node's, so an attribute that
  // is not checked here or in projections_compatible would be lost silently.
  for (const auto& [key, value] : n->attributes) {
    if (key != "K" && key != "N" && key != "bits" && key != "block_size" && key != "accuracy_level" &&
        key != "weight_prepacked")
      return std::nullopt;
  }
  if (!n->inputs[0] || !n->inputs[1] || !n->inputs[2]) return std::nullopt;
  auto k = int_attr(*n, "K");
  auto nn = int_attr(*n, "N");
  auto bs = int_attr(*n, "block_size");
  if (!k || *k <= 0 || !nn || *nn <= 0 || !bs || *bs <= 0) return std::nullopt;
  int64_t bits = 4;
  // An absent attribute means 4 bits, while a present one of the wrong type refuses the node.
  if (n->attribute("bits") != nullptr) {
    auto b = int_attr(*n, "bits");
    if (!b || *b < 0) return std::nullopt;
    bits = *b;
  }
  int64_t prepacked = 0;
  if (n->attribute("weight_prepacked") != nullptr) {
    auto p = int_attr(*n, "weight_prepacked");
    if (!p || *p < 0) return std::nullopt;
    prepacked = *p;
  }
  // A missing level counts as 0, so it matches an explicit 0 on the other projection.
  const int64_t accuracy = int_attr(*n, "accuracy_level").value_or(0);
  const uint64_t block = static_cast<uint64_t>(*bs);
  // A power of two shares no bit with the number below it: 48 & 47 is 32, so 48 is refused. 8
  // passes that test but is below 16.
  if ((block & (block - 1)) != 0 || block < 16 || bits != 4 || prepacked != 0) return std::nullopt;

  const ValueId a = *n->inputs[0];
  const ValueId y = n->outputs[0];
  const ir::Value& av = g.value(a);
  const ir::Value& yv = g.value(y);
  if (av.dtype != ir::DataType::Float32 || av.shape.empty() ||
      av.shape.back().static_extent() != std::optional<uint64_t>(static_cast<uint64_t>(*k)))
    return std::nullopt;
  if (yv.dtype != ir::DataType::Float32 || yv.shape.empty() ||
      yv.shape.back().static_extent() != std::optional<uint64_t>(static_cast<uint64_t>(*nn)))
    return std::nullopt;

  const uint64_t kk = static_cast<uint64_t>(*k);
  const uint64_t n_out = static_cast<uint64_t>(*nn);
  // Rounds up, so a partly filled last block counts: K = 33 with blocks of 16 gives 48 / 16 = 3.
  const uint64_t blocks = (kk + block - 1) / block;
  if (block >= kLimit62) return std::nullopt;
  auto nb = support::checked_mul(n_out, blocks);
  if (!nb || *nb >= kLimit62) return std::nullopt;
  // Two 4-bit weights share a byte, so a block takes block / 2 bytes.
  auto wlen = support::checked_mul(*nb, block / 2);
  if (!wlen) return std::nullopt;

  const ValueId w = *n->inputs[1];
  const ValueId s = *n->inputs[2];
  auto wi = init_info(g, w);
  auto si = init_info(g, s);
  if (!wi || wi->dtype != ir::DataType::Uint8 || wi->dims != std::vector<uint64_t>{n_out, blocks, block / 2})
    return std::nullopt;
  if (!si || si->dtype != ir::DataType::Float32 ||
      (si->dims != std::vector<uint64_t>{*nb} && si->dims != std::vector<uint64_t>{n_out, blocks}))
    return std::nullopt;
  auto wb = initializer_bytes(context, g.initializers.at(w));
  auto sb = initializer_bytes(context, g.initializers.at(s));
  // The lengths must agree with the dimensions exactly, because the merge joins the buffers
  // without looking at rows again.
  if (!wb || !sb || wb->size() != *wlen || sb->size() != *nb * 4) return std::nullopt;

  MatMulNBitsProjection p;
  p.weight_bytes.assign(wb->begin(), wb->end());
  p.scale_bytes.assign(sb->begin(), sb->end());
  p.k = kk;
  p.n = n_out;
  p.bits = 4;
  p.block_size = block;
  p.accuracy_level = accuracy;
  p.node = id;
  p.input = a;
  p.output = y;
  p.weight = w;
  p.scales = s;
  return p;
}

// Two products can share one node when they read the same input with the same settings and differ
// at most in the last output dimension, such as [2, 6] and [2, 4].
bool projections_compatible(const MatMulNBitsProjection& a, const MatMulNBitsProjection& b, const Graph& g) {
  if (a.input != b.input || a.k != b.k || a.bits != b.bits || a.block_size != b.block_size ||
      a.accuracy_level != b.accuracy_level)
    return false;
  const ir::Shape& sa = g.value(a.output).shape;
  const ir::Shape& sb = g.value(b.output).shape;
  if (sa.size() != sb.size()) return false;
  // Written as i + 1 < size so that rank 0 does not wrap around.
  for (size_t i = 0; i + 1 < sa.size(); ++i)
    if (!(sa[i] == sb[i])) return false;
  return true;
}

// Matches out = silu(r) * w, where r and w come from two compatible projections of one input. It
// stacks their weights into one node and adds a Split that produces r and w again.
PassResult CpuProjectionFusion::run(Graph& graph, const PassContextRef& context) {
  if (!enabled_) return {};
  std::vector<NodeId> silus;
  for (const Node& n : graph.nodes)
    if (is_silu(n)) silus.push_back(n.id);
  if (silus.empty()) return {};
  std::sort(silus.begin(), silus.end());
  bool changed = false;
  for (NodeId sid : silus) {
    const Node* silu = graph.try_node(sid);
    if (silu == nullptr || !silu->inputs[0]) continue;
    const ValueId r = *silu->inputs[0];
    const ValueId s = silu->outputs[0];
    if (graph.value(r).is_graph_output || graph.value(s).is_graph_output) continue;
    if (graph.consumer_nodes(r) != std::vector<NodeId>{sid}) continue;
    auto s_consumers = graph.consumer_nodes(s);
    if (s_consumers.size() != 1) continue;
    const Node& u_mul = graph.node(s_consumers[0]);
    if (u_mul.op_type != "Mul" || !(u_mul.domain.empty() || u_mul.domain == "ai.onnx") || u_mul.inputs.size() != 2 ||
        u_mul.outputs.size() != 1)
      continue;
    std::optional<ValueId> w;
    if (u_mul.inputs[0] == s) {
      w = u_mul.inputs[1];
    } else if (u_mul.inputs[1] == s) {
      w = u_mul.inputs[0];
    }
    if (!w || *w == r || graph.value(*w).is_graph_output) continue;
    // Like r above, w may have just the one reader, here the Mul.
    if (graph.consumer_nodes(*w) != std::vector<NodeId>{u_mul.id}) continue;
    const Node* g_node = producer_of(graph, r);
    const Node* u_node = producer_of(graph, *w);
    if (g_node == nullptr || u_node == nullptr || g_node->id == u_node->id) continue;
    auto gate = matmul_nbits_projection(graph, g_node->id, context);
    auto up = matmul_nbits_projection(graph, u_node->id, context);
    if (!gate || !up || gate->output != r || up->output != *w || !projections_compatible(*gate, *up, graph)) continue;
    auto nt = support::checked_add(gate->n, up->n);
    if (!nt || *nt >= kLimit63) continue;
    auto wsum = support::checked_add<uint64_t>(gate->weight_bytes.size(), up->weight_bytes.size());
    auto ssum = support::checked_add<uint64_t>(gate->scale_bytes.size(), up->scale_bytes.size());
    if (!wsum || *wsum >= kLimit63 || !ssum || *ssum >= kLimit63) continue;

    std::vector<uint8_t> weights;
    std::vector<uint8_t> scales;
    // All the memory for the joined buffers is taken here, before the graph is touched, so running
    // out of it merely skips this pair.
    try {
      weights.reserve(*wsum);
      scales.reserve(*ssum);
    } catch (const std::bad_alloc&) {
      continue;
    }
    // N is the outermost weight dimension, so appending the bytes adds the up rows below the gate
    // rows. The scales and the Split sizes must keep the same order.
    weights.insert(weights.end(), gate->weight_bytes.begin(), gate->weight_bytes.end());
    weights.insert(weights.end(), up->weight_bytes.begin(), up->weight_bytes.end());
    scales.insert(scales.end(), gate->scale_bytes.begin(), gate->scale_bytes.end());
    scales.insert(scales.end(), up->scale_bytes.begin(), up->scale_bytes.end());

    const uint64_t blocks = (gate->k + gate->block_size - 1) / gate->block_size;
    const uint64_t tag = gate->node.index;
    // Adds a value with static dimensions, names it after the gate node's index and stores the
    // data as its inline initializer. The graph changes from the first call on.
    auto make_init = [&](std::string suffix, ir::DataType dtype, std::vector<uint64_t> dims, std::vector<uint8_t> data) {
      ir::Shape shape;
      for (uint64_t d : dims) shape.push_back(ir::Dim::Static(d));
      ValueId v = graph.add_value(dtype, std::span<const ir::Dim>(shape));
      graph.value_mut(v).name = fmt::format("__velk_fused_projection_{}_{}", tag, suffix);
      ir::TensorData t;
      t.name = graph.value(v).name;
      t.dtype = dtype;
      t.dims = std::move(dims);
      t.data = std::move(data);
      graph.set_initializer(v, ir::InitializerData::Inline{std::move(t)});
      return v;
    };
    const ValueId wv = make_init("weight", ir::DataType::Uint8, {*nt, blocks, gate->bits * gate->block_size / 8},
                                 std::move(weights));
    const ValueId sv = make_init("scales", ir::DataType::Float32, {*nt, blocks}, std::move(scales));
    // Two 64-bit integers, so 16 bytes; a gate of 6 and an up of 4 give {6, 4}.
    std::vector<uint8_t> split(16);
    const int64_t sizes[2] = {static_cast<int64_t>(gate->n), static_cast<int64_t>(up->n)};
    std::memcpy(split.data(), sizes, 16);
    const ValueId split_v = make_init("split", ir::DataType::Int64, {2}, std::move(split));
    ir::Shape out_shape = graph.value(r).shape;
    out_shape.back() = ir::Dim::Static(*nt);
    const ValueId out = graph.add_value(ir::DataType::Float32, std::span<const ir::Dim>(out_shape));
    graph.value_mut(out).name = fmt::format("__velk_fused_projection_{}_output", tag);

    // Copied while g_node is still in the graph. K, bits, block size and accuracy level carry
    // over, and N becomes the sum.
    Node fused = *g_node;
    fused.name = fmt::format("fused_projection_gate_up_{}", tag);
    fused.inputs = {gate->input, wv, sv};
    fused.outputs = {out};
    fused.attributes.insert_or_assign("N", ir::AttributeValue::Int{static_cast<int64_t>(*nt)});
    // Both projections must go before the Split is added, because it takes over r and w and a
    // value records one producer.
    graph.remove_node(gate->node);
    graph.remove_node(up->node);
    graph.add_node(std::move(fused));

    Node split_node;
    split_node.name = fmt::format("fused_projection_split_{}", tag);
    split_node.op_type = "Split";
    split_node.inputs = {out, split_v};
    // Reusing the ids of r and w spares any change to the activation and the Mul.
    split_node.outputs = {r, *w};
    split_node.attributes.emplace("axis", ir::AttributeValue::Int{-1});
    graph.add_node(std::move(split_node));

    for (ValueId v : {gate->weight, gate->scales, up->weight, up->scales}) remove_initializer_if_unused(graph, v);
    changed = true;
  }
  if (!changed) return {};
  return validate_after_change(graph);
}

}  // namespace ostrel::optimizer
