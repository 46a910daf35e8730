// Reshape family: operators that rearrange, repeat or re-index a tensor
// without computing on its elements (Transpose, Reshape, Flatten, Squeeze,
// Unsqueeze, Expand, Tile, CenterCropPad, Col2Im), plus Range and CumSum.
#include <cmath>

#include <fmt/format.h>

#include "ostrel/ir/graph.h"
#include "ostrel/shape_inference/broadcast.h"
#include "ostrel/shape_inference/handlers/handler_families.h"
#include "ostrel/shape_inference/registry.h"
#include "support/checked.h"

namespace ostrel::shape_inference {
namespace {

using ir::DataType;

// Builds the failure value a handler returns in place of a status, taking the operator type from
// the context so that callers supply just the detail.
tl::unexpected<ShapeInferenceError> invalid(const ShapeInferenceContext& ctx, std::string detail) {
  return tl::unexpected(ShapeInferenceError::invalid(ctx.op_type(), std::move(detail)));
}

// An unknown input is not an error: the handler reports success and leaves the output unset.
// Otherwise output axis i takes the extent of input axis perm[i], so [2, 3, 4] with perm [1, 2, 0]
// gives [3, 4, 2].
InferStatus infer_transpose(ShapeInferenceContext& ctx) {
  const auto* in = ctx.input_type(0);
  if (!in) return {};
  int64_t r = static_cast<int64_t>(in->rank());
  std::vector<int64_t> perm;
  if (auto p = ctx.attribute_ints("perm")) {
    for (int64_t e : *p) {
      // Negative entries count from the end: with rank 3, -1 becomes 2. The range test comes after
      // this shift, and the message quotes the entry as it was written.
      int64_t n = e < 0 ? e + r : e;
      if (n < 0 || n >= r) return invalid(ctx, fmt::format("axis {} is out of range for rank {}", e, r));
      perm.push_back(n);
    }
    if (static_cast<int64_t>(perm.size()) != r) {
      return invalid(ctx, fmt::format("perm length {} != rank {}", perm.size(), r));
    }
    // With the range and length already checked, the absence of duplicates proves that perm is a
    // true permutation. The vector is indexed by the normalized axis, so 2 and -1 collide at rank
    // 3.
    std::vector<bool> seen(static_cast<std::size_t>(r), false);
    for (int64_t n : perm) {
      if (seen[static_cast<std::size_t>(n)]) return invalid(ctx, "perm must contain each axis exactly once");
      seen[static_cast<std::size_t>(n)] = true;
    }
  } else {
    // Without the attribute the axes are reversed: rank 3 gives perm [2, 1, 0].
    for (int64_t i = r - 1; i >= 0; --i) perm.push_back(i);
  }
  std::vector<DimExpr> out;
  out.reserve(perm.size());
  for (int64_t n : perm) out.push_back(in->shape[static_cast<std::size_t>(n)]);
  ctx.set_output_type(0, {in->dtype, std::move(out)});
  return {};
}

// Resolves the target in one pass that copies 0 entries and multiplies the known extents into k,
// then solves for a single -1 from the input's element count. For input [2, 3, 4] and target [0,
// -1], k is 2, p is 24 and the output is [2, 12].
InferStatus infer_reshape(ShapeInferenceContext& ctx) {
  const auto* in = ctx.input_type(0);
  if (!in) return {};
  const ShapeData* target = ctx.node_input_count() >= 2 ? ctx.input_known(1) : nullptr;
  // Float data carries no extents; it cannot name a target shape.
  if (!target || target->float_values) return {};
  bool allowzero = ctx.attribute_int("allowzero").value_or(0) != 0;
  const auto& d = in->shape;
  std::size_t r = d.size();
  std::vector<DimExpr> out;
  // Product of the target extents other than -1. It starts at 1 so that a target holding only -1
  // receives the whole input element count.
  DimExpr k = DimExpr::constant(1);
  std::size_t minus_ones = 0;
  std::size_t minus_pos = 0;
  bool has_zero = false;
  for (std::size_t i = 0; i < target->values.size(); ++i) {
    const DimExpr& t = target->values[i];
    auto c = t.as_constant();
    // c is empty for a symbolic extent, and an empty optional compares unequal to -1 and 0, so
    // symbols fall through to the plain copy at the end of the loop.
    if (c == -1) {
      ++minus_ones;
      minus_pos = i;
      // Placeholder that keeps later positions aligned; it is overwritten once p and k are known
      // and is not multiplied into k.
      out.push_back(DimExpr::constant(1));
      continue;
    }
    if (c && *c < 0) return invalid(ctx, fmt::format("target dimension {} is invalid", *c));
    if (c == 0) has_zero = true;
    // A 0 copies the input extent at the same index, so that index must exist: target [0, 0, 0] on
    // a rank 2 input fails at index 2. With allowzero set, 0 is instead kept as a literal extent.
    if (c == 0 && !allowzero) {
      if (i >= r) return invalid(ctx, fmt::format("0 at target index {} has no corresponding input dimension", i));
      out.push_back(d[i]);
      k = DimExpr::mul(k, d[i]);
      continue;
    }
    out.push_back(t);
    k = DimExpr::mul(k, t);
  }
  if (minus_ones > 1) return invalid(ctx, fmt::format("at most one dimension may be -1, found {}", minus_ones));
  // A literal 0 makes the whole product 0 whatever stands at -1, so the missing extent has no
  // single answer.
  if (allowzero && minus_ones == 1 && has_zero) {
    return invalid(ctx, "allowzero=1 does not permit 0 and -1 in the same target shape");
  }
  DimExpr p = DimExpr::product(d);
  if (minus_ones == 1) {
    // Still reachable without allowzero, when a copied input extent is itself 0: input [0, 3] with
    // target [0, -1] gives k = 0. This has to precede the division.
    if (k.as_constant() == 0) return invalid(ctx, "cannot infer -1 dimension when the remaining target product is zero");
    // A failed division is an error just when both sides are constant: 6 elements cannot fill [4,
    // -1]. If a symbol is involved the extent may still work out at run time, so it gets a fresh
    // symbol.
    if (auto q = DimExpr::div_exact(p, k)) {
      out[minus_pos] = std::move(*q);
    } else if (p.is_constant() && k.is_constant()) {
      return invalid(ctx, "input element count is not divisible by the known target dimensions");
    } else {
      out[minus_pos] = ctx.fresh_symbol();
    }
  } else if (!k.overflow()) {
    auto kc = k.as_constant();
    auto pc = p.as_constant();
    if (kc && pc && *kc != *pc) {
      return invalid(ctx, fmt::format("input element count {} does not match target element count {}", *pc, *kc));
    }
  }
  ctx.set_output_type(0, {in->dtype, std::move(out)});
  return {};
}

// The output has rank 2: the extents before the axis are multiplied into the first dimension and
// the rest into the second. [2, 3, 4] becomes [2, 12] at axis 1 and [6, 4] at axis 2.
InferStatus infer_flatten(ShapeInferenceContext& ctx) {
  const auto* in = ctx.input_type(0);
  if (!in) return {};
  int64_t r = static_cast<int64_t>(in->rank());
  int64_t a;
  if (auto v = ctx.attribute_int("axis")) {
    // An axis out of range is clamped, not rejected: at rank 3, 7 becomes 3 and -5 becomes 0. This
    // keeps the split within 0..r, which first and subspan require.
    a = *v < 0 ? std::max<int64_t>(r + *v, 0) : std::min(*v, r);
  } else {
    // A scalar has no axis 1; splitting its empty extent list there would go past its end.
    a = r > 0 ? 1 : 0;
  }
  std::span<const DimExpr> d = in->shape;
  auto split = static_cast<std::size_t>(a);
  ctx.set_output_type(0, {in->dtype, {DimExpr::product(d.first(split)), DimExpr::product(d.subspan(split))}});
  return {};
}

// Shared by both Squeeze versions. Absent axes drop every extent that is a constant 1, while a
// list that is present but empty drops nothing. [1, 3, 1, 5] gives [3, 5] without axes and [3, 1,
// 5] with axes [0].
InferStatus squeeze_with_axes(ShapeInferenceContext& ctx, const InferredTensorType& in,
                              const std::optional<std::vector<int64_t>>& axes) {
  const auto& d = in.shape;
  int64_t r = static_cast<int64_t>(d.size());
  std::vector<DimExpr> out;
  // Extents the handler cannot settle leave the element type for the run.
  const auto element_only = [&] {
    ctx.set_output_element_type(0, in.dtype);
    return InferStatus{};
  };
  if (!axes) {
    for (const auto& e : d) {
      auto c = e.as_constant();
      // A symbolic extent may turn out to be 1, in which case the axis would vanish, so not even
      // the output rank can be stated.
      if (!c) return element_only();
      if (*c != 1) out.push_back(e);
    }
  } else {
    std::vector<bool> drop(d.size(), false);
    std::vector<int64_t> normalized;
    for (int64_t a : *axes) {
      int64_t n = a < 0 ? a + r : a;
      if (n < 0 || n >= r) return invalid(ctx, fmt::format("axis {} is out of range for rank {}", a, r));
      // Tested on the normalized axis, so 2 and -1 count as a repeat at rank 3.
      if (drop[static_cast<std::size_t>(n)]) return invalid(ctx, fmt::format("axis {} is specified more than once", n));
      drop[static_cast<std::size_t>(n)] = true;
      normalized.push_back(n);
    }
    // Runs after all axes have been validated, so a bad or repeated axis is reported even if an
    // earlier one names a symbolic extent that would end the handler without an error.
    for (int64_t n : normalized) {
      const DimExpr& e = d[static_cast<std::size_t>(n)];
      auto c = e.as_constant();
      if (!c) return element_only();
      if (*c != 1) return invalid(ctx, fmt::format("cannot squeeze axis {} with non-singleton extent {}", n, *c));
    }
    for (std::size_t i = 0; i < d.size(); ++i) {
      if (!drop[i]) out.push_back(d[i]);
    }
  }
  ctx.set_output_type(0, {in.dtype, std::move(out)});
  // Removing extents of 1 changes neither the number of elements nor their order, so known values
  // carry over to the output.
  if (const auto* known = ctx.input_known(0)) ctx.set_output_known_values(0, *known);
  return {};
}

// Output 0 takes input 0's element type alone, when that is known.
InferStatus element_type_of_input0(ShapeInferenceContext& ctx) {
  if (auto dtype = ctx.input_element_type(0)) ctx.set_output_element_type(0, *dtype);
  return {};
}

InferStatus infer_squeeze_1(ShapeInferenceContext& ctx) {
  const auto* in = ctx.input_type(0);
  if (!in) return element_type_of_input0(ctx);
  // A missing attribute arrives as an empty optional, which the helper takes as a request to drop
  // every singleton.
  return squeeze_with_axes(ctx, *in, ctx.attribute_ints("axes"));
}

InferStatus infer_squeeze_13(ShapeInferenceContext& ctx) {
  const auto* in = ctx.input_type(0);
  if (!in) return element_type_of_input0(ctx);
  std::optional<std::vector<int64_t>> axes;
  // An omitted optional axes input means "every singleton axis", as no input does.
  if (ctx.node_input_present(1)) {
    axes = ctx.input_ints(1);
    // The axes input exists but its values are unknown. Passing the empty optional on would
    // wrongly mean every singleton, so the handler stops at the element type.
    if (!axes) return element_type_of_input0(ctx);
  }
  return squeeze_with_axes(ctx, *in, axes);
}

// The axes index the output, whose rank is the input rank plus the number of axes. For [3, 4] with
// axes [0, -1] that rank is 4, -1 becomes 3, and the result is [1, 3, 4, 1].
InferStatus unsqueeze_with_axes(ShapeInferenceContext& ctx, const InferredTensorType& in,
                                const std::vector<int64_t>& axes) {
  const auto& d = in.shape;
  int64_t big_r = static_cast<int64_t>(d.size() + axes.size());
  std::vector<bool> is_axis(static_cast<std::size_t>(big_r), false);
  for (int64_t a : axes) {
    int64_t n = a < 0 ? a + big_r : a;
    if (n < 0 || n >= big_r) {
      return invalid(ctx, fmt::format("axis {} is out of range for output rank {}", a, big_r));
    }
    // Besides rejecting bad input, this ensures that exactly axes.size() positions are marked. The
    // unmarked ones then number d.size(), which keeps next within d below.
    if (is_axis[static_cast<std::size_t>(n)]) {
      return invalid(ctx, fmt::format("axis {} is specified more than once", n));
    }
    is_axis[static_cast<std::size_t>(n)] = true;
  }
  std::vector<DimExpr> out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < is_axis.size(); ++i) {
    out.push_back(is_axis[i] ? DimExpr::constant(1) : d[next++]);
  }
  ctx.set_output_type(0, {in.dtype, std::move(out)});
  const ShapeData* known = ctx.input_known(0);
  // A known integer scalar turned into a one-element list, such as 7 into [7], keeps its value so
  // that handlers further on can read it as shape data.
  if (known && known->shape.empty() && !known->float_values && axes == std::vector<int64_t>{0}) {
    ctx.set_output_known_values(0, ShapeData::from_dims(known->dtype, known->values));
  }
  return {};
}

InferStatus infer_unsqueeze_1(ShapeInferenceContext& ctx) {
  const auto* in = ctx.input_type(0);
  if (!in) return {};
  auto axes = ctx.attribute_ints("axes");
  if (!axes) return {};
  return unsqueeze_with_axes(ctx, *in, *axes);
}

// Uses the axes values when they are known. Failing that, the length of the axes tensor still
// fixes the output rank, and each extent becomes a fresh symbol.
InferStatus infer_unsqueeze_13(ShapeInferenceContext& ctx) {
  // Comes before the look at input 0, so an axes tensor of the wrong rank is reported even when
  // the data type is unknown.
  if (auto s = ctx.require_1d_input(1, ctx.op_type()); !s) return s;
  const auto* in = ctx.input_type(0);
  if (!in) return {};
  if (ctx.node_input_count() == 2) {
    if (auto axes = ctx.input_ints(1)) return unsqueeze_with_axes(ctx, *in, *axes);
  }
  if (const auto* axes_type = ctx.input_type(1); axes_type && axes_type->rank() == 1) {
    // A rank 2 input with an axes tensor of length 1 gives three fresh symbols. The input's own
    // extents cannot be reused because the place of the new axis is unknown.
    if (auto k = axes_type->shape[0].as_constant(); k && *k >= 0) {
      auto total = support::checked_add(static_cast<uint64_t>(in->rank()), static_cast<uint64_t>(*k));
      if (!total) return {};
      std::vector<DimExpr> out;
      for (uint64_t i = 0; i < *total; ++i) out.push_back(ctx.fresh_symbol());
      ctx.set_output_type(0, {in->dtype, std::move(out)});
    }
  }
  return {};
}

// Broadcasts the input against the target, aligned at the last axis: [3, 1] with target [2, 1, 4]
// gives [2, 3, 4]. When the target's values are unknown, its length alone may still settle the
// rank.
InferStatus infer_expand(ShapeInferenceContext& ctx) {
  const auto* in = ctx.input_type(0);
  if (!in) return element_type_of_input0(ctx);
  if (auto s = ctx.require_1d_input(1, ctx.op_type()); !s) return s;
  const ShapeData* target = ctx.node_input_count() >= 2 ? ctx.input_known(1) : nullptr;
  if (!target || target->float_values) {
    // The target's length still fixes the rank; an input extent other than 1
    // is the output's whatever the target says there (it must be 1 or equal).
    const auto* target_type = ctx.node_input_count() >= 2 ? ctx.input_type(1) : nullptr;
    auto length = target_type && target_type->rank() == 1 ? target_type->shape[0].as_constant() : std::nullopt;
    if (!length || *length < 0) return element_type_of_input0(ctx);
    const std::size_t m = std::max(in->shape.size(), static_cast<std::size_t>(*length));
    const std::size_t pad = m - in->shape.size();
    std::vector<DimExpr> out;
    out.reserve(m);
    for (std::size_t i = 0; i < m; ++i) {
      // Leading positions that the input lacks count as 1, which also keeps i - pad from being
      // evaluated while i is below pad. Input [3, 1] with a target of length 3 gives a fresh
      // symbol, 3, and another fresh symbol.
      auto c = i < pad ? std::optional<int64_t>(1) : in->shape[i - pad].as_constant();
      out.push_back(c && *c != 1 ? in->shape[i - pad] : ctx.fresh_symbol());
    }
    ctx.set_output_type(0, {in->dtype, std::move(out)});
    return {};
  }
  // A target of -1 has no special meaning here, unlike in Reshape; negative constants are refused
  // before any broadcasting.
  for (const auto& v : target->values) {
    if (auto c = v.as_constant(); c && *c < 0) {
      return invalid(ctx, fmt::format("target extent {} is outside 0..=isize::MAX", *c));
    }
  }
  const auto& d = in->shape;
  const auto& t = target->values;
  std::size_t m = std::max(d.size(), t.size());
  const DimExpr one = DimExpr::constant(1);
  std::vector<DimExpr> out;
  for (std::size_t i = 0; i < m; ++i) {
    std::size_t pd = m - d.size();
    std::size_t pt = m - t.size();
    // Missing leading axes on the shorter side read as 1, so the other side's extent decides
    // there.
    const DimExpr& a = i < pd ? one : d[i - pd];
    const DimExpr& b = i < pt ? one : t[i - pt];
    auto ca = a.as_constant();
    auto cb = b.as_constant();
    // Two constants that differ, neither being 1, are reported here together with the output axis.
    // The other pairs, symbolic ones among them, go to broadcast_dim.
    if (ca && cb && *ca != *cb && *ca != 1 && *cb != 1) {
      return invalid(ctx, fmt::format("incompatible broadcast dims {} and {} at axis {}", *ca, *cb, i));
    }
    auto e = broadcast_dim(ctx, a, b);
    if (!e) return tl::unexpected(std::move(e.error()));
    out.push_back(std::move(*e));
  }
  ctx.set_output_type(0, {in->dtype, std::move(out)});
  return {};
}

// Multiplies each extent by its repeat: [2, 3] with repeats [2, 1] gives [4, 3]. With unknown
// repeats the rank is kept and each extent becomes a fresh symbol.
InferStatus infer_tile(ShapeInferenceContext& ctx) {
  const auto* in = ctx.input_type(0);
  if (!in) return {};
  if (ctx.node_input_count() >= 2) {
    if (const auto* rt = ctx.input_type(1); rt && rt->rank() != 1) {
      return tl::unexpected(ShapeInferenceError::InvalidRank{ctx.op_type(), 1, rt->rank(), "repeats must be a 1-D tensor"});
    }
  }
  std::optional<std::vector<int64_t>> repeats;
  if (ctx.node_input_count() >= 2) repeats = ctx.input_ints(1);
  std::size_t r = in->rank();
  if (repeats && repeats->size() != r) {
    return invalid(ctx, fmt::format("repeats has {} values but input rank is {}", repeats->size(), r));
  }
  std::vector<DimExpr> out;
  for (std::size_t i = 0; i < r; ++i) {
    // A negative repeat gives its axis a fresh symbol instead of failing the node.
    if (!repeats || (*repeats)[i] < 0) {
      out.push_back(ctx.fresh_symbol());
      continue;
    }
    int64_t f = (*repeats)[i];
    if (auto e = in->shape[i].as_constant()) {
      // Widened to 128 bits because the product of two int64 values can overflow before it is
      // compared: 2^62 * 2 is 2^63, one above the limit.
      __int128 prod = static_cast<__int128>(*e) * f;
      if (prod > static_cast<__int128>(INT64_MAX)) {
        return invalid(ctx, fmt::format("output extent {} * {} exceeds isize::MAX", *e, f));
      }
    }
    out.push_back(DimExpr::mul(in->shape[i], DimExpr::constant(f)));
  }
  ctx.set_output_type(0, {in->dtype, std::move(out)});
  return {};
}

// Replaces the extents of the listed axes with the target values and keeps the others: [10, 7, 3]
// with axes [0, 1] and target [8, 8] gives [8, 8, 3].
InferStatus infer_center_crop_pad(ShapeInferenceContext& ctx) {
  const auto* in = ctx.input_type(0);
  if (!in) return {};
  if (auto s = ctx.require_1d_input(1, ctx.op_type()); !s) return s;
  int64_t r = static_cast<int64_t>(in->rank());
  std::vector<int64_t> axes;
  if (auto a = ctx.attribute_ints("axes")) {
    for (int64_t e : *a) {
      int64_t n = e < 0 ? e + r : e;
      if (n < 0 || n >= r) return invalid(ctx, fmt::format("axis {} is out of range for rank {}", e, r));
      axes.push_back(n);
    }
  } else {
    for (int64_t i = 0; i < r; ++i) axes.push_back(i);
  }
  const ShapeData* known = ctx.input_known(1);
  std::vector<DimExpr> out = in->shape;
  for (std::size_t j = 0; j < axes.size(); ++j) {
    auto& slot = out[static_cast<std::size_t>(axes[j])];
    std::optional<int64_t> c;
    // The j-th target value belongs to axes[j], not to axis j. A target shorter than axes, or a
    // symbolic entry, leaves c empty and the axis gets a fresh symbol.
    if (known && known->values.size() > j) c = known->values[j].as_constant();
    if (c) {
      if (*c < 0) return invalid(ctx, fmt::format("inferred extent {} is outside 0..=isize::MAX", *c));
      slot = DimExpr::constant(*c);
    } else {
      slot = ctx.fresh_symbol();
    }
  }
  ctx.set_output_type(0, {in->dtype, std::move(out)});
  return {};
}

// Turns [N, C * prod(block), L] into [N, C, image extents]. Input [1, 12, L] with block [2, 2] and
// image [5, 5] gives [1, 3, 5, 5]; L is not checked against them.
InferStatus infer_col2im(ShapeInferenceContext& ctx) {
  const auto* in = ctx.input_type(0);
  if (!in) return {};
  if (in->rank() != 3) {
    return tl::unexpected(ShapeInferenceError::InvalidRank{ctx.op_type(), 0, in->rank(),
                                                           "expected [N, C * prod(block_shape), L]"});
  }
  if (auto s = ctx.require_1d_input(1, ctx.op_type()); !s) return s;
  if (auto s = ctx.require_1d_input(2, ctx.op_type()); !s) return s;
  std::optional<DimExpr> channels;
  if (ctx.node_input_count() >= 3) {
    if (auto block = ctx.input_ints(2)) {
      auto b = support::checked_product(std::span<const int64_t>(*block));
      // An overflowing or non-positive block product, or one that does not divide the channel
      // extent, is not an error here; the channel count becomes a fresh symbol.
      if (b && *b > 0) {
        if (auto q = DimExpr::div_exact(in->shape[1], DimExpr::constant(*b))) channels = std::move(*q);
      }
    }
  }
  DimExpr c = channels ? std::move(*channels) : ctx.fresh_symbol();
  const ShapeData* image = ctx.node_input_count() >= 2 ? ctx.input_known(1) : nullptr;
  // The image values supply the trailing extents, so without them no output type is set.
  if (!image) return {};
  std::vector<DimExpr> out{in->shape[0], std::move(c)};
  for (const auto& e : image->values) {
    if (auto v = e.as_constant(); v && *v < 0) {
      return invalid(ctx, fmt::format("inferred extent {} is outside 0..=isize::MAX", *v));
    }
    out.push_back(e);
  }
  ctx.set_output_type(0, {in->dtype, std::move(out)});
  return {};
}

// The single value of a scalar known-values record.
std::optional<double> single_float(const ShapeData* d) {
  // Accepts null, so callers can pass input_known results directly. The shape must be that of a
  // scalar; a one-element vector is turned away.
  if (!d || !d->shape.empty() || !d->float_values || d->float_values->size() != 1) return std::nullopt;
  return (*d->float_values)[0];
}

// The length is ceil((limit - start) / delta), with 0 as its floor. It is computed exactly for
// integers and in the tensor's own precision for floats; in the remaining cases the output is one
// axis with a fresh symbol.
InferStatus infer_range(ShapeInferenceContext& ctx) {
  const auto* in = ctx.input_type(0);
  if (!in) return {};
  auto emit = [&](DimExpr n) {
    ctx.set_output_type(0, {in->dtype, {std::move(n)}});
    return InferStatus{};
  };
  auto too_long = [&] { return invalid(ctx, "output length exceeds isize::MAX"); };
  if (ctx.node_input_count() >= 3) {
    auto s = ctx.input_ints(0);
    auto l = ctx.input_ints(1);
    auto dl = ctx.input_ints(2);
    if (s && l && dl && s->size() == 1 && l->size() == 1 && dl->size() == 1) {
      // In 64 bits limit - start can overflow, for instance from INT64_MIN to INT64_MAX.
      __int128 start = (*s)[0], limit = (*l)[0], delta = (*dl)[0];
      // A zero step has no length, and the division below would be undefined.
      if (delta == 0) return emit(ctx.fresh_symbol());
      __int128 n = 0;
      // A step pointing away from the limit leaves n at 0: start 5, limit 1, delta 1 gives an
      // empty range.
      if ((delta > 0 && limit > start) || (delta < 0 && limit < start)) {
        __int128 span = limit - start;
        // Span and delta share a sign here, so truncating division rounds down and a remainder
        // adds one. From 1 to 10 by 4, 9 / 4 is 2 with remainder 1, giving 3 values: 1, 5, 9.
        n = span / delta + ((span % delta) != 0 ? 1 : 0);
      }
      if (n > static_cast<__int128>(INT64_MAX)) return too_long();
      return emit(DimExpr::constant(static_cast<int64_t>(n)));
    }
    auto fs = single_float(ctx.input_known(0));
    auto fl = single_float(ctx.input_known(1));
    auto fd = single_float(ctx.input_known(2));
    if (fs && fl && fd && (in->dtype == DataType::Float64 || in->dtype == DataType::Float32)) {
      double n;
      if (in->dtype == DataType::Float64) {
        if (!std::isfinite(*fs) || !std::isfinite(*fl) || !std::isfinite(*fd) || *fd == 0) {
          return emit(ctx.fresh_symbol());
        }
        n = std::max(std::ceil((*fl - *fs) / *fd), 0.0);
      } else {
        // Single precision can change the rounded-up count. From 0 to 7 by 0.7f the float quotient
        // rounds to 10, while doubles on the same stored values give about 10.00000017, hence 11.
        float s32 = static_cast<float>(*fs), l32 = static_cast<float>(*fl), d32 = static_cast<float>(*fd);
        // Checked after narrowing, since a tiny non-zero double step such as 1e-60 becomes 0 as a
        // float.
        if (!std::isfinite(s32) || !std::isfinite(l32) || !std::isfinite(d32) || d32 == 0) {
          return emit(ctx.fresh_symbol());
        }
        n = std::max(std::ceil((l32 - s32) / d32), 0.0f);
      }
      // The bound is 2^63 with >= because INT64_MAX has no exact double, and casting a value that
      // large to int64_t is undefined. The finite test catches a quotient that overflowed from
      // finite inputs.
      if (!std::isfinite(n) || n >= 9223372036854775808.0) return too_long();
      return emit(DimExpr::constant(static_cast<int64_t>(n)));
    }
  }
  return emit(ctx.fresh_symbol());
}

InferStatus infer_cumsum(ShapeInferenceContext& ctx) {
  // A running sum keeps the shape and element type of its input, so the axis operand is not
  // consulted.
  if (const auto* in = ctx.input_type(0)) ctx.set_output_type(0, *in);
  return {};
}

}  // namespace

void register_transform_shape_handlers(ShapeInferenceRegistry& r) {
  r.register_handler("", "Transpose", 1, infer_transpose);
  r.register_handler("", "Reshape", 1, infer_reshape);
  r.register_handler("", "Flatten", 1, infer_flatten);
  r.register_handler("", "Squeeze", 1, infer_squeeze_1);
  // Squeeze and Unsqueeze are registered twice because their axes are read from an attribute in
  // version 1 and from an input in version 13.
  r.register_handler("", "Squeeze", 13, infer_squeeze_13);
  r.register_handler("", "Unsqueeze", 1, infer_unsqueeze_1);
  r.register_handler("", "Unsqueeze", 13, infer_unsqueeze_13);
  r.register_handler("", "Expand", 8, infer_expand);
}
void register_col2im_crop_shape_handlers(ShapeInferenceRegistry& r) {
  r.register_handler("", "Col2Im", 18, infer_col2im);
  r.register_handler("", "CenterCropPad", 18, infer_center_crop_pad);
}

void register_range_cumsum_shape_handlers(ShapeInferenceRegistry& r) {
  r.register_handler("", "Tile", 6, infer_tile);
  r.register_handler("", "Range", 11, infer_range);
  r.register_handler("", "CumSum", 11, infer_cumsum);
  r.register_handler("", "CumSum", 14, infer_cumsum);
}

}  // namespace ostrel::shape_inference
