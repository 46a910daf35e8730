// Normalisation family: operators shaped like their first input (softmax,
// batch and instance normalisation, rotary embedding), layer normalisation
// with its statistics outputs, RMSNormalization, GroupQueryAttention with its
// present key/value cache, and the Reduce operators. None of these handlers
// fails: what they cannot infer stays unknown or becomes a fresh symbol.
#include <algorithm>

#include "ostrel/ir/graph.h"
#include "ostrel/shape_inference/handlers/elementwise.h"
#include "ostrel/shape_inference/handlers/handler_families.h"
#include "ostrel/shape_inference/registry.h"
#include "support/checked.h"

namespace ostrel::shape_inference {
namespace {

// An axis value made non-negative against m and clamped into 0..=m-1; these
// operators tolerate out-of-range axes rather than refusing them.
std::size_t clamp_axis(int64_t axis, std::size_t m) {
  // The rank is made signed before it meets a negative axis; mixing int64_t with size_t would turn
  // the sum unsigned.
  auto mm = static_cast<int64_t>(m);
  // A rank never comes near i64::MIN, so axis + m cannot overflow downward.
  int64_t a = axis < 0 ? axis + mm : axis;
  // With m = 4, axis -1 becomes 3, -9 becomes -5 and then 0, and 7 becomes 3. m must be at least
  // 1, since std::clamp needs its lower bound not above its upper one; callers pass max(rank, 1).
  return static_cast<std::size_t>(std::clamp<int64_t>(a, 0, mm - 1));
}

// Output 0 takes both element type and shape from input 0. An unknown input leaves it unset, which
// is not an error.
InferStatus infer_same_as_input(ShapeInferenceContext& ctx) {
  if (const auto* x = ctx.input_type(0)) ctx.set_output_type(0, *x);
  return {};
}

InferStatus infer_layer_norm(ShapeInferenceContext& ctx) {
  const auto* x = ctx.input_type(0);
  if (!x) return {};
  ctx.set_output_type(0, *x);
  // A scalar is treated as having one axis so that clamp_axis gets a valid range; the loop below
  // runs over the real extents and does nothing for it.
  std::size_t m = std::max<std::size_t>(x->rank(), 1);
  std::size_t a = clamp_axis(ctx.attribute_int("axis").value_or(-1), m);
  std::vector<DimExpr> stats = x->shape;
  // Axes from a onwards are normalised over, so their statistics extents become 1: [2, 3, 4] gives
  // [2, 3, 1] with axis -1 and [2, 1, 1] with axis 1.
  for (std::size_t i = a; i < stats.size(); ++i) stats[i] = DimExpr::constant(1);
  ctx.set_output_type(1, {x->dtype, stats});
  // The vector is moved only here, at its last use; output 1 must be set first.
  ctx.set_output_type(2, {x->dtype, std::move(stats)});
  return {};
}

// Unlike infer_layer_norm, this reads no axis attribute: the statistics collapse the last axis
// only. Output 3 has the full input type.
InferStatus infer_skip_layer_norm(ShapeInferenceContext& ctx) {
  const auto* x = ctx.input_type(0);
  if (!x) return {};
  ctx.set_output_type(0, *x);
  std::vector<DimExpr> stats = x->shape;
  // A scalar input has no last axis, and calling back() on an empty vector is undefined.
  if (!stats.empty()) stats.back() = DimExpr::constant(1);
  ctx.set_output_type(1, {x->dtype, stats});
  ctx.set_output_type(2, {x->dtype, std::move(stats)});
  ctx.set_output_type(3, *x);
  return {};
}

InferStatus infer_group_query_attention(ShapeInferenceContext& ctx) {
  const auto* query = ctx.input_type(0);
  if (!query || query->rank() != 3) return {};
  auto h = ctx.attribute_int("num_heads");
  auto kv = ctx.attribute_int("kv_num_heads");
  // Both head counts must be present and positive, because they serve as divisors and as extents
  // below.
  if (!h || !kv || *h < 1 || *kv < 1) return {};

  // When the extent does not divide exactly, the head size becomes the overflowed extent, so the
  // outputs keep their rank and inference goes on.
  auto head_size_of = [](const DimExpr& total, int64_t parts) {
    auto q = DimExpr::div_exact(total, DimExpr::constant(parts));
    return q ? std::move(*q) : DimExpr::overflowed();
  };
  DimExpr head_size;
  if (ctx.node_input_present(1)) {
    // The node can name a key that the context has no entry for, hence the size test. Leaving here
    // sets no outputs, not even output 0.
    const auto* key = ctx.inputs.size() > 1 ? ctx.input_type(1) : nullptr;
    if (!key || key->rank() != 3) return {};
    // With a separate key, its last extent is split among the key/value heads alone: 256 with
    // kv_num_heads 4 gives a head size of 64.
    head_size = head_size_of(key->shape[2], *kv);
    ctx.set_output_type(0, *query);
  } else {
    // Packed query/key/value: the last extent holds h + 2 * kv heads.
    auto twice_kv = support::checked_mul(*kv, int64_t{2});
    auto parts = twice_kv ? support::checked_add(*h, *twice_kv) : std::nullopt;
    // For h = 8 and kv = 2 there are 8 + 2 * 2 = 12 parts, so a packed extent of 768 gives a head
    // size of 64 and an output extent of 8 * 64 = 512. A part count that overflows makes the head
    // size overflowed too.
    head_size = parts ? head_size_of(query->shape[2], *parts) : DimExpr::overflowed();
    std::vector<DimExpr> out = query->shape;
    out[2] = DimExpr::mul(head_size, DimExpr::constant(*h));
    ctx.set_output_type(0, {query->dtype, std::move(out)});
  }
  if (ctx.outputs.size() < 2) return {};

  std::optional<DimExpr> present_len;
  // Input 6 carries the total length and input 3 the past cache. If their values do not settle the
  // length, present_len stays empty and a fresh symbol is used below.
  if (ctx.inputs.size() >= 7) {
    const ShapeData* total = ctx.input_known(6);
    const auto* past = ctx.input_type(3);
    if (total && total->shape.empty() && !total->values.empty() && past && past->rank() == 4) {
      auto t = total->values[0].as_constant();
      auto p = past->shape[2].as_constant();
      // The present cache is never shorter than the past one: past 16 with total 10 gives 16, past
      // 16 with total 20 gives 20.
      if (t && p) present_len = DimExpr::constant(std::max(*t, *p));
    } else if (total && total->shape.empty() && !total->values.empty() && !ctx.node_input_present(3)) {
      // Without a past cache the present cache holds exactly the total length.
      if (auto t = total->values[0].as_constant()) present_len = DimExpr::constant(*t);
    }
  }
  // The layout is batch, key/value heads, length, head size. One vector serves both cache outputs,
  // so an unknown length is the same symbol in each.
  std::vector<DimExpr> present{query->shape[0], DimExpr::constant(*kv),
                               present_len ? std::move(*present_len) : ctx.fresh_symbol(), head_size};
  ctx.set_output_type(1, {query->dtype, present});
  ctx.set_output_type(2, {query->dtype, std::move(present)});
  return {};
}

InferStatus infer_rms_norm(ShapeInferenceContext& ctx) {
  const auto* x = ctx.input_type(0);
  const auto* scale = ctx.input_type(1);
  if (!x || !scale) return {};
  // The shape follows x but the element type follows scale, so both inputs must be known.
  ctx.set_output_type(0, {scale->dtype, x->shape});
  return {};
}

InferStatus infer_reduce(ShapeInferenceContext& ctx) {
  const auto* x = ctx.input_type(0);
  if (!x) return {};
  auto keepdims = ctx.attribute_int("keepdims");
  // Axes are dropped only on an explicit 0; a missing keepdims keeps them as extent 1.
  bool drop = keepdims && *keepdims == 0;
  auto noop_attr = ctx.attribute_int("noop_with_empty_axes");
  bool noop_with_empty = noop_attr && *noop_attr != 0;

  // The attribute form and the input form are both honoured at every version.
  std::optional<std::vector<int64_t>> axes = ctx.attribute_ints("axes");
  if (!axes && ctx.inputs.size() >= 2) axes = ctx.input_ints(1);
  // The node names an axes input whose values are unknown, so the reduced axes cannot be told.
  // This must come before the tests below, which would take the missing list to mean that no axes
  // were given.
  if (!axes && ctx.node_input_present(1)) return {};
  // With the flag set, axes left out reduce nothing, as an empty list does.
  if ((!axes || axes->empty()) && noop_with_empty) {
    ctx.set_output_type(0, *x);
    return {};
  }

  std::size_t r = x->rank();
  std::size_t m = std::max<std::size_t>(r, 1);
  // No axes, or an empty list, means reduce everything; the case where the flag turns that into a
  // no-op has already returned. A scalar gets one slot that the output loop never reads.
  std::vector<bool> reduced(m, axes == std::nullopt || axes->empty());
  if (axes) {
    // Duplicates only set the same flag again. For shape [2, 3, 4] and axes {1, -1}, axes 1 and 2
    // are marked, giving [2, 1, 1], or [2] when axes are dropped.
    for (int64_t a : *axes) reduced[clamp_axis(a, m)] = true;
  }
  std::vector<DimExpr> out;
  for (std::size_t i = 0; i < r; ++i) {
    if (!reduced[i]) {
      out.push_back(x->shape[i]);
    } else if (!drop) {
      out.push_back(DimExpr::constant(1));
    }
  }
  ctx.set_output_type(0, {x->dtype, std::move(out)});
  return {};
}

}  // namespace

void register_normalization_shape_handlers(ShapeInferenceRegistry& r) {
  r.register_handler("", "LayerNormalization", 1, infer_layer_norm);
  r.register_handler("com.microsoft", "LayerNormalization", 1, infer_layer_norm);
  r.register_handler("com.microsoft", "SimplifiedLayerNormalization", 1, infer_layer_norm);
  r.register_handler("", "SimplifiedLayerNormalization", 1, infer_layer_norm);
  r.register_handler("com.microsoft", "SkipLayerNormalization", 1, infer_skip_layer_norm);
  r.register_handler("com.microsoft", "SkipSimplifiedLayerNormalization", 1, infer_skip_layer_norm);

  r.register_handler("", "Softmax", 1, infer_same_as_input);
  r.register_handler("", "LogSoftmax", 1, infer_same_as_input);
  // The same handler serves each listed version and sets output 0 only.
  for (uint64_t since : {9, 14, 15}) r.register_handler("", "BatchNormalization", since, infer_same_as_input);
  r.register_handler("", "InstanceNormalization", 6, infer_same_as_input);
  r.register_handler("", "RotaryEmbedding", 23, infer_same_as_input);

  r.register_handler("", "RMSNormalization", 23, infer_rms_norm);
  r.register_handler("com.microsoft", "GroupQueryAttention", 1, infer_group_query_attention);

  static constexpr const char* kReduce[] = {"ReduceMean", "ReduceSum",       "ReduceMax",      "ReduceMin",
                                            "ReduceProd", "ReduceL1",        "ReduceL2",       "ReduceLogSum",
                                            "ReduceLogSumExp", "ReduceSumSquare"};
  // All these reductions share one shape rule, so a change to infer_reduce reaches each of them.
  for (const char* op : kReduce) r.register_handler("", op, 1, infer_reduce);

  r.register_handler("", "LRN", 1, infer_type_preserving);
  r.register_handler("", "MeanVarianceNormalization", 9, infer_type_preserving);
}

}  // namespace ostrel::shape_inference
