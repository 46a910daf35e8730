// Matchers and builders of the layer-normalisation, attention and Gelu
// patterns. Matching only follows links and reads a few constants; an unmet
// condition means no match.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "ostrel/optimizer/fusion/op_fusion.h"

namespace ostrel::optimizer {

using ir::Graph;
using ir::Node;
using ir::NodeId;
using ir::ValueId;
using namespace fusion_detail;

namespace {

// Finds the operand opposite a known one, whichever side it stands on. Mul(a, a) asked for the
// partner of `a` gives nothing; with `other` absent the first present input is returned.
std::optional<ValueId> first_present_other(const Node& n, std::optional<ValueId> other) {
  for (const auto& in : n.inputs)
    if (in && (!other || *in != *other)) return *in;
  return std::nullopt;
}

bool takes(const Node& n, ValueId v) {
  return std::any_of(n.inputs.begin(), n.inputs.end(), [&](const auto& in) { return in && *in == v; });
}

// Passes null through, so a chain of calls needs one null check at its end. It follows only the
// first output and takes the first consumer with the wanted operator.
const Node* next_of(const Graph& g, const Node* n, std::string_view op) {
  if (n == nullptr) return nullptr;
  auto out = first_output(*n);
  if (!out) return nullptr;
  return first_consumer(g, *out, op);
}

std::optional<int64_t> single_i64(const ir::TensorData& t) {
  if (t.dtype != ir::DataType::Int64 || t.dims.size() != 1 || t.dims[0] != 1 || t.data.size() != 8)
    return std::nullopt;
  int64_t v;
  std::memcpy(&v, t.data.data(), 8);
  return v;
}

// The one axis a keepdims ReduceMean reduces over.
std::optional<int64_t> reduce_single_axis(const Graph& g, const Node& r) {
  // An absent keepdims passes, since ONNX defaults it to 1. With 0 the reduced axis vanishes and
  // the mean no longer lines up with x.
  if (const auto* kd = r.attribute("keepdims"))
    if (const auto* i = kd->as<ir::AttributeValue::Int>(); i && i->value != 1) return std::nullopt;
  // Older ONNX opsets give the axes as an attribute, newer ones as a second input, which may be an
  // initializer or the output of a Constant node. Two axes or none give no result.
  if (const auto* axes = r.attribute("axes")) {
    if (const auto* list = axes->as<ir::AttributeValue::Ints>()) {
      if (list->value.size() != 1) return std::nullopt;
      return list->value[0];
    }
  }
  if (r.inputs.size() < 2 || !r.inputs[1]) return std::nullopt;
  const ValueId a = *r.inputs[1];
  if (auto it = g.initializers.find(a); it != g.initializers.end()) {
    if (const auto* in = it->second.as<ir::InitializerData::Inline>()) return single_i64(in->tensor);
  }
  const Node* c = producer_of(g, a);
  if (c == nullptr || !is_onnx_op(*c, "Constant")) return std::nullopt;
  if (const auto* v = c->attribute("value"))
    if (const auto* t = v->as<ir::AttributeValue::Tensor>()) return single_i64(t->value);
  if (const auto* v = c->attribute("value_ints"))
    if (const auto* l = v->as<ir::AttributeValue::Ints>(); l && l->value.size() == 1) return l->value[0];
  return std::nullopt;
}

bool same_dim(const ir::Dim& a, const ir::Dim& b) {
  if (a.is_static() && b.is_static()) return a.static_extent() == b.static_extent();
  return a.is_symbolic() && b.is_symbolic() && a.symbol() == b.symbol();
}

// A LayerNormalization scale or bias holds exactly the normalised extent:
// any leading axes are 1 and the last one matches x's last axis.
bool affine_operand_fits(const Graph& g, ValueId operand, ValueId x) {
  if (!g.is_shape_known(operand) || !g.is_shape_known(x)) return false;
  const ir::Shape& s = g.value(operand).shape;
  const ir::Shape& xs = g.value(x).shape;
  // With x of shape [2, 5, 8], operands [8], [1, 8] and [1, 1, 8] fit; [5, 8] fails on its leading
  // axis, [1] on its last, and [1, 1, 1, 8] here, since broadcasting would add an axis to the
  // result.
  if (s.empty() || xs.empty() || s.size() > xs.size()) return false;
  for (size_t i = 0; i + 1 < s.size(); ++i)
    if (s[i].static_extent() != std::optional<uint64_t>(1)) return false;
  return same_dim(s.back(), xs.back());
}

}  // namespace

// ---- Layer normalisation ----

std::optional<FusionMatch> match_layer_norm(const Graph& g, NodeId anchor) {
  // The anchor is the ReduceMean that yields the mean; the walk goes forward from it through Sub,
  // Pow, ReduceMean, Add, Sqrt, Div, Mul and Add. It proposes a node list by operator and links;
  // constants, axes and shapes are judged by build_layer_norm_fusion.
  const Node* r1 = g.try_node(anchor);
  if (r1 == nullptr || !is_onnx_op(*r1, "ReduceMean") || r1->outputs.size() != 1) return std::nullopt;
  const ValueId m = r1->outputs[0];
  std::vector<const Node*> subs;
  for (NodeId c : g.consumer_nodes(m)) {
    const Node& n = g.node(c);
    if (is_onnx_op(n, "Sub") && takes(n, m)) subs.push_back(&n);
  }
  // The difference x - mean may be computed by two Subs, one feeding the Pow and one the Div, so
  // each is tried as the head of the chain.
  for (const Node* s : subs) {
    if (s->outputs.size() != 1) continue;
    const ValueId d = s->outputs[0];
    const Node* p = first_consumer(g, d, "Pow");
    const Node* r2 = next_of(g, p, "ReduceMean");
    const Node* a_eps = next_of(g, r2, "Add");
    const Node* q = next_of(g, a_eps, "Sqrt");
    const Node* dv = next_of(g, q, "Div");
    // A non-null dv implies that p, r2, a_eps and q are non-null too, because next_of hands null
    // on; the dereferences below rest on that.
    if (dv == nullptr) continue;
    auto numer = first_present_other(*dv, first_output(*q));
    if (!numer) continue;
    // s2 is the Sub behind the numerator: s itself when the graph shares one Sub, else a second
    // one, appended as the tenth node.
    const Node* s2 = nullptr;
    for (const Node* c : subs) {
      if (first_output(*c) == numer) {
        s2 = c;
        break;
      }
    }
    if (s2 == nullptr) continue;
    const Node* mu = next_of(g, dv, "Mul");
    const Node* ab = next_of(g, mu, "Add");
    if (ab == nullptr) continue;
    std::vector<NodeId> list{r1->id, s->id, p->id, r2->id, a_eps->id, q->id, dv->id, mu->id, ab->id};
    if (s2 != s) list.push_back(s2->id);
    if (!all_distinct(list)) continue;
    if (intermediate_outputs_escape(list, ab->id, g)) continue;
    if (ab->outputs.size() != 1 || !used_outside(g, ab->outputs[0], list)) continue;
    // A trial build serves as the last test, so a match is returned only if the builder accepts
    // the same list.
    if (!build_layer_norm_fusion(g, list)) continue;
    FusionMatch match;
    match.inputs = external_inputs(g, list);
    match.nodes = std::move(list);
    match.output = ab->outputs[0];
    return match;
  }
  return std::nullopt;
}

// A node's role comes from its place in `nodes`, so the order must be the one match_layer_norm
// writes. Nine nodes mean one shared Sub, ten a separate Sub for the Div.
std::optional<BuiltFusion> build_layer_norm_fusion(const Graph& g, std::span<const NodeId> nodes) {
  if (nodes.size() != 9 && nodes.size() != 10) return std::nullopt;
  for (NodeId id : nodes)
    if (g.try_node(id) == nullptr) return std::nullopt;
  const Node& r1 = g.node(nodes[0]);
  const Node& s = g.node(nodes[1]);
  const Node& p = g.node(nodes[2]);
  const Node& r2 = g.node(nodes[3]);
  const Node& a_eps = g.node(nodes[4]);
  const Node& q = g.node(nodes[5]);
  const Node& dv = g.node(nodes[6]);
  const Node& mu = g.node(nodes[7]);
  const Node& ab = g.node(nodes[8]);
  const Node& s2 = nodes.size() == 10 ? g.node(nodes[9]) : s;
  for (const Node* n : {&r1, &s, &p, &r2, &a_eps, &q, &dv, &mu, &ab, &s2})
    if (n->outputs.empty()) return std::nullopt;
  const ValueId m = r1.outputs[0];
  if (!takes(s, m) || !takes(s2, m) || !takes(p, s.outputs[0]) || !takes(dv, s2.outputs[0]) ||
      !takes(mu, dv.outputs[0]) || !takes(ab, mu.outputs[0]))
    return std::nullopt;
  auto x = first_present_other(s, m);
  if (!x) return std::nullopt;
  // Both Subs must be x - mean, in that order; a reversed one in front of the Div would flip the
  // sign of the result.
  for (const Node* sub : {&s, &s2})
    if (sub->inputs.size() != 2 || sub->inputs[0] != x || sub->inputs[1] != m) return std::nullopt;
  // The mean and the variance are both taken of x itself: the first
  // ReduceMean reads x, the Pow squares the difference, the second
  // ReduceMean reads the square, and the Div divides the difference by the
  // root (not the other way round).
  if (r1.inputs.empty() || r1.inputs[0] != x) return std::nullopt;
  if (p.inputs.size() != 2 || p.inputs[0] != s.outputs[0] || !p.inputs[1]) return std::nullopt;
  if (scalar_f32_initializer(g, *p.inputs[1]) != std::optional<float>(2.0f)) return std::nullopt;
  if (r2.inputs.empty() || r2.inputs[0] != p.outputs[0]) return std::nullopt;
  if (a_eps.inputs.size() != 2) return std::nullopt;
  if (q.inputs.size() != 1 || q.inputs[0] != a_eps.outputs[0]) return std::nullopt;
  if (dv.inputs.size() != 2 || dv.inputs[0] != s2.outputs[0] || dv.inputs[1] != q.outputs[0]) return std::nullopt;
  if (mu.inputs.size() != 2 || ab.inputs.size() != 2) return std::nullopt;

  auto gamma = first_present_other(mu, dv.outputs[0]);
  auto beta = first_present_other(ab, mu.outputs[0]);
  if (!gamma || !beta) return std::nullopt;
  auto eps_value = first_present_other(a_eps, r2.outputs[0]);
  if (!eps_value) return std::nullopt;
  auto eps = scalar_f32_initializer(g, *eps_value);
  if (!eps) return std::nullopt;

  auto axis1 = reduce_single_axis(g, r1);
  auto axis2 = reduce_single_axis(g, r2);
  // The axes are compared as written, so -1 in one ReduceMean and 2 in the other is no match even
  // at rank 3.
  if (!axis1 || !axis2 || *axis1 != *axis2) return std::nullopt;
  // LayerNormalization normalises from its axis to the end; one reduced
  // axis is the same only when it is the last.
  if (!g.is_shape_known(*x)) return std::nullopt;
  const int64_t rank = static_cast<int64_t>(g.value(*x).shape.size());
  if (rank == 0 || (*axis1 != -1 && *axis1 != rank - 1)) return std::nullopt;
  if (g.value(*x).dtype != ir::DataType::Float32) return std::nullopt;
  if (!affine_operand_fits(g, *gamma, *x) || !affine_operand_fits(g, *beta, *x)) return std::nullopt;

  BuiltFusion out;
  out.inputs = {*x, *gamma, *beta};
  out.attributes.emplace("axis", ir::AttributeValue::Int{*axis1});
  out.attributes.emplace("epsilon", ir::AttributeValue::Float{*eps});
  return out;
}

// ---- Attention ----

namespace {

struct Scale {
  ValueId data;
  float scale;
};

// Reads a Div or Mul by a constant as one factor on the scores: dividing by 8 gives scale 0.125.
std::optional<Scale> attention_scale(const Graph& g, const Node& n) {
  if (n.inputs.size() != 2 || n.outputs.size() != 1 || !n.inputs[0] || !n.inputs[1]) return std::nullopt;
  std::optional<Scale> out;
  if (is_onnx_op(n, "Div")) {
    auto c = scalar_f32_initializer(g, *n.inputs[1]);
    if (!c || *c == 0.0f) return std::nullopt;
    out = Scale{*n.inputs[0], 1.0f / *c};
  } else if (is_onnx_op(n, "Mul")) {
    auto c0 = scalar_f32_initializer(g, *n.inputs[0]);
    auto c1 = scalar_f32_initializer(g, *n.inputs[1]);
    // Exactly one operand must be constant: with none there is no known scale, with two there is
    // no data operand.
    if (c0.has_value() == c1.has_value()) return std::nullopt;
    out = c0 ? Scale{*n.inputs[1], *c0} : Scale{*n.inputs[0], *c1};
  } else {
    return std::nullopt;
  }
  // The scaled value has to come straight from a MatMul. This also helps `scaled` tell the scores
  // from a mask at the Add.
  const Node* mm = producer_of(g, out->data);
  if (mm == nullptr || !is_onnx_op(*mm, "MatMul")) return std::nullopt;
  return out;
}

// Scores straight from the query-key product, with no scale between them
// and the softmax: exporters that scale Q (or Q and K) before the product
// write attention so, speech and vision encoders among them. Taken as scale
// 1 (which multiplies every score exactly) for self-attention over one
// sequence (the scores' two extents the same, static or one symbol: an
// encoder's heads, or a decoder's without a past) and for long static heads
// (a product of more than 2^24 multiply-adds a head, past which the CPU's
// batched products stop running one per task). The fused kernel keeps each
// block of scores in cache instead of sending a whole head's through memory
// three times. Heads over a past (decoder steps, one row against a growing
// cache) keep their own nodes.
constexpr uint64_t kLongHeadWork = uint64_t{1} << 24;

bool unscaled_scores(const Graph& g, const Node& qk) {
  if (!is_onnx_op(qk, "MatMul") || qk.inputs.size() != 2 || !qk.inputs[0] || !qk.inputs[1] || qk.outputs.size() != 1)
    return false;
  const ValueId scores = qk.outputs[0];
  if (!g.is_shape_known(scores) || !g.is_shape_known(*qk.inputs[0])) return false;
  const ir::Shape& s = g.value(scores).shape;
  const ir::Shape& q = g.value(*qk.inputs[0]).shape;
  if (s.size() < 3 || q.size() < 2) return false;
  if (same_dim(s[s.size() - 2], s[s.size() - 1])) return true;
  // For heads with unequal extents the work is rows * columns * depth: 512 * 1024 * 32 is exactly
  // 2^24 and fails the strict comparison, 512 * 1024 * 64 passes. A missing extent or an overflow
  // also means false, and the `&&` order keeps absent extents from being read.
  const auto m = s[s.size() - 2].static_extent(), t = s[s.size() - 1].static_extent();
  const auto d = q[q.size() - 1].static_extent();
  uint64_t mt = 0, work = 0;
  return m && t && d && !__builtin_mul_overflow(*m, *t, &mt) && !__builtin_mul_overflow(mt, *d, &work) &&
         work > kLongHeadWork;
}

// The scale node of the scores, or the product itself for unscaled ones
// (scale 1, `data` the product's output).
std::optional<Scale> scores_scale(const Graph& g, const Node& n) {
  if (auto sc = attention_scale(g, n)) return sc;
  if (unscaled_scores(g, n)) return Scale{n.outputs[0], 1.0f};
  return std::nullopt;
}

bool scaled(const Graph& g, ValueId v) {
  const Node* p = producer_of(g, v);
  return p != nullptr && scores_scale(g, *p).has_value();
}

// k_transposed is 0 when a Transpose is absorbed and `k` is that node's input, and 1 when `k` goes
// in as the product reads it.
struct KeySource {
  ValueId k;
  int64_t k_transposed;
  std::optional<NodeId> transpose;
};

// Tries to take the Transpose in front of the key into the fusion. A failed test here loses no
// match: the key is then passed on as it is, with k_transposed 1.
KeySource key_transpose_source(const Graph& g, ValueId k, const Node& qk) {
  const Node* t = producer_of(g, k);
  if (t != nullptr && is_onnx_op(*t, "Transpose") && t->inputs.size() == 1 && t->outputs.size() == 1 &&
      t->outputs[0] == k && t->inputs[0]) {
    auto consumers = g.consumer_nodes(k);
    const auto* perm_attr = t->attribute("perm");
    const auto* perm = perm_attr ? perm_attr->as<ir::AttributeValue::Ints>() : nullptr;
    // The product must be the sole reader of the transposed key, since an absorbed Transpose
    // becomes one of the fused nodes.
    if (consumers.size() == 1 && consumers[0] == qk.id && perm != nullptr && perm->value.size() >= 2) {
      const auto& pv = perm->value;
      const size_t n = pv.size();
      // Only a swap of the last two axes counts: [0, 1, 3, 2] passes, [0, 2, 3, 1] fails here, and
      // [1, 0, 3, 2] fails in the loop over the leading axes.
      bool swap_last = pv[n - 2] == static_cast<int64_t>(n - 1) && pv[n - 1] == static_cast<int64_t>(n - 2);
      for (size_t i = 0; i + 2 < n; ++i) swap_last = swap_last && pv[i] == static_cast<int64_t>(i);
      if (swap_last) return KeySource{*t->inputs[0], 0, t->id};
    }
  }
  return KeySource{k, 1, std::nullopt};
}

}  // namespace

// Starts at the Softmax and searches both ways: forward to the MatMul that applies the weights to
// the values, back through an optional mask Add and an optional scale to the query-key MatMul.
std::optional<FusionMatch> match_attention(const Graph& g, NodeId anchor) {
  const Node* sm = g.try_node(anchor);
  if (sm == nullptr || !is_onnx_op(*sm, "Softmax") || sm->inputs.size() != 1 || !sm->inputs[0] ||
      sm->outputs.size() != 1)
    return std::nullopt;
  const ValueId s_in = *sm->inputs[0];
  const ValueId pr = sm->outputs[0];
  if (!g.is_shape_known(s_in)) return std::nullopt;
  const int64_t r = static_cast<int64_t>(g.value(s_in).shape.size());
  if (r <= 0) return std::nullopt;
  const auto* axis_attr = sm->attribute("axis");
  const auto* axis = axis_attr ? axis_attr->as<ir::AttributeValue::Int>() : nullptr;
  // The default axis differs between ONNX opsets, so a Softmax without the attribute is not
  // matched.
  if (axis == nullptr) return std::nullopt;
  if ((axis->value < 0 ? axis->value + r : axis->value) != r - 1) return std::nullopt;

  const Node* pv = nullptr;
  for (NodeId c : g.consumer_nodes(pr)) {
    const Node& n = g.node(c);
    // The weights must be the left operand, because swapping the sides of a matrix product changes
    // its result.
    if (is_onnx_op(n, "MatMul") && !n.inputs.empty() && n.inputs[0] == pr) {
      pv = &n;
      break;
    }
  }
  if (pv == nullptr || pv->inputs.size() != 2 || pv->outputs.size() != 1 || !pv->inputs[1]) return std::nullopt;
  const ValueId v = *pv->inputs[1];
  const ValueId out = pv->outputs[0];

  const Node* ad = producer_of(g, s_in);
  if (ad == nullptr) return std::nullopt;
  ValueId scores = s_in;
  std::optional<ValueId> mask;
  bool with_mask = false;
  if (is_onnx_op(*ad, "Add") && ad->inputs.size() == 2) {
    if (!ad->inputs[0] || !ad->inputs[1]) return std::nullopt;
    const bool s0 = scaled(g, *ad->inputs[0]);
    const bool s1 = scaled(g, *ad->inputs[1]);
    // One side must be recognisable as scores and the other not; if both or neither are, the mask
    // cannot be told apart.
    if (s0 == s1) return std::nullopt;
    scores = s0 ? *ad->inputs[0] : *ad->inputs[1];
    mask = s0 ? *ad->inputs[1] : *ad->inputs[0];
    with_mask = true;
  }
  const Node* sn = producer_of(g, scores);
  if (sn == nullptr || sn->outputs.size() != 1 || sn->outputs[0] != scores) return std::nullopt;
  auto sc = scores_scale(g, *sn);
  if (!sc) return std::nullopt;
  // `data` equals `scores` only for an unscaled product, where sn is itself the query-key MatMul
  // and must not enter the list twice.
  const Node* qk = sc->data == scores ? sn : producer_of(g, sc->data);
  if (qk == nullptr || !is_onnx_op(*qk, "MatMul") || qk->inputs.size() != 2 || !qk->inputs[0] || !qk->inputs[1] ||
      qk->outputs.size() != 1 || qk->outputs[0] != sc->data)
    return std::nullopt;
  const ValueId q = *qk->inputs[0];
  KeySource key = key_transpose_source(g, *qk->inputs[1], *qk);

  // The Softmax comes first because build_attention_fusion takes nodes[0] as the anchor and
  // compares the whole list in order.
  std::vector<NodeId> list{sm->id, qk->id};
  if (sn != qk) list.push_back(sn->id);
  list.push_back(pv->id);
  if (with_mask) list.push_back(ad->id);
  if (key.transpose) list.push_back(*key.transpose);
  if (!all_distinct(list) || intermediate_outputs_escape(list, pv->id, g) || !used_outside(g, out, list))
    return std::nullopt;
  FusionMatch match;
  match.nodes = std::move(list);
  match.inputs = {q, key.k, v};
  if (mask) match.inputs.push_back(*mask);
  match.output = out;
  match.mask = mask;
  match.scale = sc->scale;
  match.k_transposed = key.k_transposed;
  return match;
}

// Runs the matcher again instead of reading roles from `nodes`: a list that differs in content or
// order, say after the graph changed, builds nothing. Scale and key layout come from this second
// match.
std::optional<BuiltFusion> build_attention_fusion(const Graph& g, std::span<const NodeId> nodes) {
  if (nodes.empty()) return std::nullopt;
  auto again = match_attention(g, nodes[0]);
  if (!again || !std::equal(again->nodes.begin(), again->nodes.end(), nodes.begin(), nodes.end())) return std::nullopt;
  BuiltFusion out;
  for (ValueId v : again->inputs) out.inputs.emplace_back(v);
  out.attributes.emplace("scale", ir::AttributeValue::Float{again->scale});
  out.attributes.emplace("k_transposed", ir::AttributeValue::Int{again->k_transposed});
  return out;
}

// ---- Gelu ----

namespace {

struct OpConst {
  std::string_view op;
  float c;
};

// The tolerance is 1e-6 up to magnitude 1 and relative above it, so about 1.4e-6 around 1.4142135.
bool near(float v, float c) { return std::fabs(v - c) <= std::max(std::fabs(c), 1.0f) * 1e-6f; }

// Returns the operand that is not the constant if the node applies either of two equivalent forms,
// such as x * 0.5 and x / 2.
std::optional<ValueId> scaled_by_constant(const Graph& g, const Node& n, OpConst e1, OpConst e2) {
  if (n.inputs.size() != 2 || !n.inputs[0] || !n.inputs[1] || n.outputs.size() != 1) return std::nullopt;
  for (const OpConst& e : {e1, e2}) {
    if (!is_onnx_op(n, e.op)) continue;
    if (auto v = scalar_f32_initializer(g, *n.inputs[1]); v && near(*v, e.c)) return *n.inputs[0];
    // Only a Mul may have its constant on the left: 2 / x is not a scaling of x.
    if (e.op == "Mul")
      if (auto v = scalar_f32_initializer(g, *n.inputs[0]); v && near(*v, e.c)) return *n.inputs[1];
  }
  return std::nullopt;
}

}  // namespace

// Recognises 0.5 * x * (1 + erf(x / sqrt(2))) from its Erf: back to the scaling of x, forward
// through the Add and the Mul. The same x has to turn up in the outer product, or the match fails.
std::optional<FusionMatch> match_gelu(const Graph& g, NodeId anchor) {
  const Node* e = g.try_node(anchor);
  if (e == nullptr || !is_onnx_op(*e, "Erf") || e->inputs.size() != 1 || !e->inputs[0] || e->outputs.size() != 1)
    return std::nullopt;
  const ValueId u = *e->inputs[0];
  const ValueId eo = e->outputs[0];
  const Node* s1 = producer_of(g, u);
  if (s1 == nullptr || first_output(*s1) != u) return std::nullopt;
  auto x = scaled_by_constant(g, *s1, {"Div", 1.4142135f}, {"Mul", 0.70710677f});
  if (!x) return std::nullopt;
  const Node* ad = first_consumer(g, eo, "Add");
  if (ad == nullptr || ad->inputs.size() != 2 || ad->outputs.size() != 1) return std::nullopt;
  auto one_v = first_present_other(*ad, eo);
  if (!one_v) return std::nullopt;
  auto one = scalar_f32_initializer(g, *one_v);
  if (!one || std::fabs(*one - 1.0f) > 1e-6f) return std::nullopt;
  const Node* mu = first_consumer(g, ad->outputs[0], "Mul");
  if (mu == nullptr || mu->inputs.size() != 2 || mu->outputs.size() != 1) return std::nullopt;
  auto h = first_present_other(*mu, ad->outputs[0]);
  if (!h) return std::nullopt;
  // Either the half is taken first, (x * 0.5) * (1 + erf), or last, as the
  // common PyTorch export writes it: (x * (1 + erf)) * 0.5.
  const Node* s2 = nullptr;
  const Node* last = mu;
  // A factor of x itself means the half has still to come, so it is sought among the readers of
  // the product, and that node becomes the last.
  if (*h == *x) {
    const ValueId prod = mu->outputs[0];
    for (NodeId id : g.consumer_nodes(prod)) {
      const Node* c = g.try_node(id);
      if (c != nullptr && scaled_by_constant(g, *c, {"Mul", 0.5f}, {"Div", 2.0f}) == prod) {
        s2 = c;
        break;
      }
    }
    if (s2 == nullptr) return std::nullopt;
    last = s2;
  } else {
    // Here the other factor must itself be x halved, with the same x that feeds the Erf.
    s2 = producer_of(g, *h);
    if (s2 == nullptr || first_output(*s2) != h) return std::nullopt;
    if (scaled_by_constant(g, *s2, {"Mul", 0.5f}, {"Div", 2.0f}) != x) return std::nullopt;
  }
  // The Erf leads since build_gelu_fusion anchors on nodes[0]; the last slot holds the halving
  // node in both forms.
  std::vector<NodeId> list{e->id, s1->id, ad->id, mu->id, s2->id};
  const ValueId y = last->outputs[0];
  if (!all_distinct(list) || intermediate_outputs_escape(list, last->id, g) || !used_outside(g, y, list))
    return std::nullopt;
  FusionMatch match;
  match.nodes = std::move(list);
  match.inputs = {*x};
  match.output = y;
  return match;
}

// Like the attention builder, this accepts only a list that a fresh match reproduces exactly. x is
// the sole input and no attribute is set.
std::optional<BuiltFusion> build_gelu_fusion(const Graph& g, std::span<const NodeId> nodes) {
  if (nodes.empty()) return std::nullopt;
  auto again = match_gelu(g, nodes[0]);
  if (!again || !std::equal(again->nodes.begin(), again->nodes.end(), nodes.begin(), nodes.end())) return std::nullopt;
  BuiltFusion out;
  out.inputs = {again->inputs[0]};
  return out;
}

}  // namespace ostrel::optimizer
