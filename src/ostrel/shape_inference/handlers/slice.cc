// Slice: exact extents when starts, ends, axes and steps are known, fresh
// symbols on the axes it cannot compute, and the known values of a sliced
// 1-D integer tensor (so a slice of a Shape output stays usable by Reshape).
#include <algorithm>

#include <fmt/format.h>

#include "ostrel/ir/graph.h"
#include "ostrel/shape_inference/handlers/handler_families.h"
#include "ostrel/shape_inference/registry.h"

namespace ostrel::shape_inference {
namespace {

using Ints = std::optional<std::vector<int64_t>>;
using Axes = tl::expected<std::vector<std::size_t>, ShapeInferenceError>;

tl::unexpected<ShapeInferenceError> invalid(std::string detail) {
  return tl::unexpected(ShapeInferenceError::invalid("Slice", std::move(detail)));
}

// Keeps the order given, because entry i is later paired with starts, ends and steps at i.
// Duplicates are compared after normalization, so for rank 2 the axes 1 and -1 collide.
Axes normalize_slice_axes(const std::vector<int64_t>& values, std::size_t r) {
  auto rr = static_cast<int64_t>(r);
  std::vector<std::size_t> out;
  for (int64_t a : values) {
    int64_t n = a < 0 ? a + rr : a;
    if (n < 0 || n >= rr) return invalid(fmt::format("axis {} is out of range for rank {}", a, r));
    auto axis = static_cast<std::size_t>(n);
    if (std::find(out.begin(), out.end(), axis) != out.end()) {
      return invalid(fmt::format("axis {} appears more than once", axis));
    }
    out.push_back(axis);
  }
  return out;
}

// Without axes, the k entries apply to the first k axes in order.
Axes implicit_slice_axes(std::size_t k, std::size_t r) {
  if (k > r) return invalid(fmt::format("{} implicit axes exceed input rank {}", k, r));
  std::vector<std::size_t> out(k);
  for (std::size_t i = 0; i < k; ++i) out[i] = i;
  return out;
}

// Elements selected along one axis of constant extent d >= 1. 128-bit
// arithmetic keeps every 64-bit start, end and step exact.
__int128 slice_count(__int128 d, __int128 start, __int128 end, __int128 step) {
  // Forward: both bounds are clamped to 0..d and the span is divided rounding up. With d = 10,
  // start 1, end -1 and step 3, the bounds are 1 and 9, the span is 8, and (8 + 2) / 3 gives 3
  // elements: 1, 4 and 7.
  if (step > 0) {
    __int128 b = std::clamp<__int128>(start < 0 ? start + d : start, 0, d);
    __int128 e = std::clamp<__int128>(end < 0 ? end + d : end, 0, d);
    __int128 span = std::max<__int128>(e - b, 0);
    return (span + step - 1) / step;
  }
  // Backward: start is clamped to a real element, but end may reach -1, one before the first, or
  // element 0 could never be included. With d = 5, start -1, end -6 and step -2, b is 4 and e is
  // -1, and (5 + 2 - 1) / 2 gives 3 elements: 4, 2 and 0.
  __int128 b = start >= 0 ? std::min(start, d - 1) : std::clamp<__int128>(start + d, 0, d - 1);
  __int128 e = end >= 0 ? std::min(end, d) : std::clamp<__int128>(end + d, -1, d - 1);
  __int128 span = std::max<__int128>(b - e, 0);
  return (span - step - 1) / -step;
}

// Known values through a slice of a 1-D integer tensor along its only axis
// with step 1; any other form leaves the output's values unknown.
void propagate_known_values(ShapeInferenceContext& ctx) {
  const ShapeData* data = ctx.input_known(0);
  // Float data carries no element list to slice.
  if (!data || data->shape.size() != 1 || data->float_values) return;
  // Tries the input first and then the attribute, so the same code serves both forms of the
  // operator.
  auto pick = [&](std::size_t input, const char* attr) -> Ints {
    if (auto v = ctx.input_ints(input)) return v;
    return ctx.attribute_ints(attr);
  };
  Ints s = pick(1, "starts");
  Ints e = pick(2, "ends");
  if (!s || !e) return;
  if (Ints a = pick(3, "axes"); a && *a != std::vector<int64_t>{0}) return;
  if (Ints t = pick(4, "steps"); t && !t->empty() && (*t)[0] != 1) return;
  if (s->empty() || e->empty()) return;

  // Widened so that adding the length to any 64-bit start or end cannot overflow.
  auto m = static_cast<__int128>(data->values.size());
  __int128 b = (*s)[0];
  if (b < 0) b += m;
  b = std::clamp<__int128>(b, 0, m);
  __int128 end = (*e)[0];
  if (end < 0) end += m;
  // Never lets end fall below b, so the iterator range is valid and a reversed slice comes out
  // empty. For four known values with start 1 and end -1, b is 1 and end is 3, which picks the
  // middle two.
  end = end < 0 ? b : std::max(b, std::min(end, m));
  std::vector<DimExpr> picked(data->values.begin() + static_cast<std::ptrdiff_t>(b),
                              data->values.begin() + static_cast<std::ptrdiff_t>(end));
  ctx.set_output_known_values(0, ShapeData::from_dims(data->dtype, std::move(picked)));
}

// Depending on what is known, an axis gets an exact extent or a fresh symbol, and unsliced axes
// keep theirs. Known values are passed on only at the end of the path where exact extents were
// tried.
InferStatus infer_slice(ShapeInferenceContext& ctx) {
  const auto* x = ctx.input_type(0);
  if (!x) return {};
  std::size_t r = x->rank();
  std::size_t n = ctx.inputs.size();

  Ints starts, ends, axes, steps;
  bool axes_present = false;
  bool steps_present = false;
  // Older models carry the parameters as attributes, newer ones as inputs. Only inputs can be
  // present yet unknown, so the two flags stay false for attributes.
  if (ctx.opset_version("") < 10) {
    starts = ctx.attribute_ints("starts");
    ends = ctx.attribute_ints("ends");
    axes = ctx.attribute_ints("axes");
    steps = ctx.attribute_ints("steps");
  } else {
    for (std::size_t i = 1; i < std::min<std::size_t>(n, 5); ++i) {
      if (auto s = ctx.require_1d_input(i, "Slice"); !s) return s;
    }
    starts = ctx.input_ints(1);
    ends = ctx.input_ints(2);
    axes = ctx.input_ints(3);
    steps = ctx.input_ints(4);
    axes_present = ctx.node_input_present(3);
    steps_present = ctx.node_input_present(4);
  }

  std::vector<DimExpr> out = x->shape;
  auto all_fresh = [&] {
    for (auto& e : out) e = ctx.fresh_symbol();
  };
  auto fresh_on = [&](const std::vector<std::size_t>& sliced) {
    for (std::size_t a : sliced) out[a] = ctx.fresh_symbol();
  };
  // Moves the shape out, so it may only be called as the last step of a path.
  auto finish = [&]() -> InferStatus {
    ctx.set_output_type(0, {x->dtype, std::move(out)});
    return {};
  };

  if (!starts || !ends) {
    // The number of sliced axes, needed when axes is absent. It can be known from the length of
    // starts or ends even when their values are not.
    std::optional<std::size_t> k;
    auto rank1_extent = [&](std::size_t i) -> std::optional<std::size_t> {
      const auto* t = ctx.input_type(i);
      if (!t || t->rank() != 1) return std::nullopt;
      auto c = t->shape[0].as_constant();
      if (!c || *c < 0) return std::nullopt;
      return static_cast<std::size_t>(*c);
    };
    if (starts) {
      k = starts->size();
    } else if (ends) {
      k = ends->size();
    } else {
      if (n > 1) k = rank1_extent(1);
      if (!k && n >= 3) k = rank1_extent(2);
    }
    // The axes exist but are unknown, so any axis might be cut and none can keep its extent.
    if (!axes && axes_present) {
      all_fresh();
    } else if (axes) {
      auto sliced = normalize_slice_axes(*axes, r);
      if (!sliced) return tl::unexpected(std::move(sliced.error()));
      fresh_on(*sliced);
    } else if (!k) {
      all_fresh();
    } else {
      auto sliced = implicit_slice_axes(*k, r);
      if (!sliced) return tl::unexpected(std::move(sliced.error()));
      fresh_on(*sliced);
    }
    return finish();
  }

  if (starts->size() != ends->size()) {
    return invalid(fmt::format("starts and ends lengths differ: {} != {}", starts->size(), ends->size()));
  }
  std::size_t k = starts->size();
  if (!axes && axes_present) {
    all_fresh();
    return finish();
  }
  // Unknown steps hide the extents but not which axes are affected, so the others stay exact.
  if (!steps && steps_present) {
    auto sliced = axes ? normalize_slice_axes(*axes, r) : implicit_slice_axes(k, r);
    if (!sliced) return tl::unexpected(std::move(sliced.error()));
    fresh_on(*sliced);
    return finish();
  }

  Axes sliced = std::vector<std::size_t>{};
  if (axes) {
    if (axes->size() != k) return invalid(fmt::format("axes has {} entries but starts has {}", axes->size(), k));
    sliced = normalize_slice_axes(*axes, r);
  } else {
    sliced = implicit_slice_axes(k, r);
  }
  if (!sliced) return tl::unexpected(std::move(sliced.error()));
  if (steps && steps->size() != sliced->size()) {
    return invalid(fmt::format("steps has {} entries but axes has {}", steps->size(), sliced->size()));
  }
  for (std::size_t i = 0; i < sliced->size(); ++i) {
    // Absent steps mean 1 everywhere. Zero is rejected before the extent is looked at, so it is an
    // error on symbolic and empty axes too.
    int64_t step = steps ? (*steps)[i] : 1;
    if (step == 0) return invalid("step cannot be 0");
    std::size_t axis = (*sliced)[i];
    auto d = x->shape[axis].as_constant();
    // A negative constant extent cannot come from stored types; treat it
    // like an unknown one rather than clamp against inverted bounds.
    if (!d || *d < 0) {
      out[axis] = ctx.fresh_symbol();
    } else if (*d == 0) {
      // Handled apart because slice_count needs at least one element to clamp against.
      out[axis] = DimExpr::constant(0);
    } else {
      auto count = checked_extent("Slice", slice_count(*d, (*starts)[i], (*ends)[i], step));
      if (!count) return tl::unexpected(std::move(count.error()));
      out[axis] = DimExpr::constant(*count);
    }
  }
  ctx.set_output_type(0, {x->dtype, std::move(out)});
  propagate_known_values(ctx);
  return {};
}

}  // namespace

// One registration covers all versions, since the handler checks the opset itself.
void register_slice_shape_handler(ShapeInferenceRegistry& r) { r.register_handler("", "Slice", 1, infer_slice); }

}  // namespace ostrel::shape_inference
