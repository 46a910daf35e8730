// Selection family: ArgMax/ArgMin, TopK, NonZero, NonMaxSuppression, OneHot,
// Compress and Unique. Extents that depend on the data (how many elements are
// non-zero, unique or kept) become fresh symbols.
#include <fmt/format.h>

#include "ostrel/ir/graph.h"
#include "ostrel/shape_inference/handlers/handler_families.h"
#include "ostrel/shape_inference/registry.h"

namespace ostrel::shape_inference {
namespace {

using ir::DataType;

// Already wrapped as unexpected, so a handler can return it directly as its status.
tl::unexpected<ShapeInferenceError> invalid(std::string op, std::string detail) {
  return tl::unexpected(ShapeInferenceError::invalid(std::move(op), std::move(detail)));
}

// The axis made non-negative against r, or nothing when it falls outside 0..r-1.
std::optional<std::size_t> normalize_axis(int64_t axis, std::size_t r) {
  auto rr = static_cast<int64_t>(r);
  int64_t a = axis < 0 ? axis + rr : axis;
  if (a < 0 || a >= rr) return std::nullopt;
  return static_cast<std::size_t>(a);
}

// The output holds indices, so it is Int64 whatever X contains. A missing keepdims counts as 1:
// [2, 3, 4] with axis -1 gives [2, 3, 1], or [2, 3] when keepdims is 0. A scalar X leaves the
// output unknown.
InferStatus infer_arg_max_min(ShapeInferenceContext& ctx) {
  const auto* x = ctx.input_type(0);
  if (!x || x->rank() == 0) return {};
  int64_t axis_value = ctx.attribute_int("axis").value_or(0);
  auto axis = normalize_axis(axis_value, x->rank());
  if (!axis) {
    return invalid(ctx.op_type(), fmt::format("axis {} is out of range for rank {}", axis_value, x->rank()));
  }
  auto keepdims = ctx.attribute_int("keepdims");
  std::vector<DimExpr> out = x->shape;
  if (keepdims && *keepdims == 0) {
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(*axis));
  } else {
    out[*axis] = DimExpr::constant(1);
  }
  ctx.set_output_type(0, {DataType::Int64, std::move(out)});
  return {};
}

// Shared by all TopK versions, which differ only in where k comes from. The values keep X's
// element type and the indices are Int64.
InferStatus infer_top_k_common(ShapeInferenceContext& ctx, bool k_known, int64_t k) {
  const auto* x = ctx.input_type(0);
  if (!x || x->rank() == 0) return {};
  int64_t axis_value = ctx.attribute_int("axis").value_or(-1);
  auto axis = normalize_axis(axis_value, x->rank());
  if (!axis) return invalid("TopK", fmt::format("axis {} is out of range for rank {}", axis_value, x->rank()));
  std::vector<DimExpr> out = x->shape;
  // Made once and then copied into both outputs, so values and indices share the same symbol when
  // k is unknown. A negative k is treated as unknown.
  out[*axis] = k_known && k >= 0 ? DimExpr::constant(k) : ctx.fresh_symbol();
  // Copies the shape, because the next line moves it away.
  ctx.set_output_type(0, {x->dtype, out});
  ctx.set_output_type(1, {DataType::Int64, std::move(out)});
  return {};
}

InferStatus infer_top_k_v1(ShapeInferenceContext& ctx) {
  auto k = ctx.attribute_int("k");
  return infer_top_k_common(ctx, k.has_value(), k.value_or(0));
}

// Here k is the second input. It counts as known only if that input has exactly one known value
// and that value is constant; a symbolic one ends up as a fresh extent in the shared code.
InferStatus infer_top_k_v10(ShapeInferenceContext& ctx) {
  std::optional<int64_t> k;
  if (ctx.inputs.size() >= 2) {
    if (const ShapeData* d = ctx.input_known(1); d && d->values.size() == 1) k = d->values[0].as_constant();
  }
  return infer_top_k_common(ctx, k.has_value(), k.value_or(0));
}

// One row per axis of X and one column per non-zero element: a rank 3 input gives [3, n].
InferStatus infer_non_zero(ShapeInferenceContext& ctx) {
  const auto* x = ctx.input_type(0);
  if (!x) return {};
  DimExpr n = ctx.fresh_symbol();
  ctx.set_output_type(0, {DataType::Int64, {DimExpr::constant(static_cast<int64_t>(x->rank())), std::move(n)}});
  return {};
}

// Reads no input: the row count depends on the data, and a row is always a triple of batch, class
// and box index.
InferStatus infer_non_max_suppression(ShapeInferenceContext& ctx) {
  ctx.set_output_type(0, {DataType::Int64, {ctx.fresh_symbol(), DimExpr::constant(3)}});
  return {};
}

// Adds a depth axis to the shape of the indices and takes the element type from the values input.
// Both types must be known, while an unknown depth type only skips the depth check.
InferStatus infer_one_hot(ShapeInferenceContext& ctx) {
  const auto* indices = ctx.input_type(0);
  const auto* values = ctx.inputs.size() >= 3 ? ctx.input_type(2) : nullptr;
  if (!indices || !values) return {};
  if (const auto* depth = ctx.input_type(1); depth && depth->rank() != 0) {
    return tl::unexpected(ShapeInferenceError::InvalidRank{"OneHot", 1, depth->rank(), "depth must be a scalar"});
  }
  if (values->rank() != 1) {
    return tl::unexpected(
        ShapeInferenceError::InvalidRank{"OneHot", 2, values->rank(), "values must be a rank-1 tensor of length 2"});
  }
  // A symbolic length passes, since it may still turn out to be 2.
  if (auto len = values->shape[0].as_constant(); len && *len != 2) {
    return invalid("OneHot", fmt::format("values length must be 2, found {}", *len));
  }
  DimExpr depth_extent;
  const ShapeData* depth_known = ctx.input_known(1);
  // Only a known scalar is used. Its value may itself be symbolic, in which case that same symbol
  // becomes the extent and stays tied to where it came from.
  if (depth_known && depth_known->shape.empty() && !depth_known->values.empty()) {
    depth_extent = depth_known->values[0];
    if (auto c = depth_extent.as_constant(); c && *c < 1) {
      return invalid("OneHot", fmt::format("depth must be positive, found {}", *c));
    }
  } else {
    depth_extent = ctx.fresh_symbol();
  }
  auto r = static_cast<int64_t>(indices->rank());
  // Without an axis attribute the depth axis goes last.
  int64_t p = r;
  if (auto axis = ctx.attribute_int("axis")) {
    // Counted against r + 1 because the output has one axis more than the indices. With rank 2,
    // axis -1 becomes 2, after the last axis, and -3 becomes 0.
    p = *axis < 0 ? *axis + (r + 1) : *axis;
    if (p < 0 || p > r) return invalid("OneHot", fmt::format("axis {} is outside [-{}, {})", *axis, r + 1, r + 1));
  }
  std::vector<DimExpr> out = indices->shape;
  out.insert(out.begin() + p, std::move(depth_extent));
  ctx.set_output_type(0, {values->dtype, std::move(out)});
  return {};
}

// With an axis, only that extent becomes unknown. Without one the input is treated as flattened,
// so the result is 1-D with an unknown length.
InferStatus infer_compress(ShapeInferenceContext& ctx) {
  const auto* x = ctx.input_type(0);
  if (!x) return {};
  if (const auto* cond = ctx.input_type(1); cond && cond->rank() != 1) {
    return tl::unexpected(ShapeInferenceError::InvalidRank{"Compress", 1, cond->rank(), "condition must be rank 1"});
  }
  if (auto axis_value = ctx.attribute_int("axis")) {
    auto axis = normalize_axis(*axis_value, x->rank());
    if (!axis) {
      return invalid("Compress", fmt::format("axis {} is outside [-{}, {})", *axis_value, x->rank(), x->rank()));
    }
    std::vector<DimExpr> out = x->shape;
    out[*axis] = ctx.fresh_symbol();
    ctx.set_output_type(0, {x->dtype, std::move(out)});
  } else {
    ctx.set_output_type(0, {x->dtype, {ctx.fresh_symbol()}});
  }
  return {};
}

// The symbol u, the number of unique entries, is shared by Y, the first indices and the counts,
// which keeps their lengths tied together. The inverse output has one entry per original item
// instead. For X of [2, 3], axis 1 gives Y [2, u] and an inverse length of 3, while no axis gives
// Y [u] and an inverse length of 2 * 3.
InferStatus infer_unique(ShapeInferenceContext& ctx) {
  const auto* x = ctx.input_type(0);
  if (!x) return {};
  DimExpr u = ctx.fresh_symbol();
  std::vector<DimExpr> y;
  DimExpr inverse_len;
  if (auto axis_value = ctx.attribute_int("axis")) {
    auto axis = normalize_axis(*axis_value, x->rank());
    if (!axis) return invalid("Unique", fmt::format("axis {} is out of range for rank {}", *axis_value, x->rank()));
    y = x->shape;
    y[*axis] = u;
    inverse_len = x->shape[*axis];
  } else {
    y = {u};
    // Without an axis every element of X is an item, hence the product of all extents.
    inverse_len = DimExpr::product(x->shape);
  }
  ctx.set_output_type(0, {x->dtype, std::move(y)});
  ctx.set_output_type(1, {DataType::Int64, {u}});
  ctx.set_output_type(2, {DataType::Int64, {std::move(inverse_len)}});
  ctx.set_output_type(3, {DataType::Int64, {u}});
  return {};
}

}  // namespace

void register_selection_shape_handlers(ShapeInferenceRegistry& r) {
  // The rules are the same at each of these versions, so one handler serves both operators
  // throughout.
  for (const char* op : {"ArgMax", "ArgMin"}) {
    for (uint64_t since : {1, 11, 12, 13}) r.register_handler("", op, since, infer_arg_max_min);
  }
  // Version 1 has k as an attribute; from 10 on it is an input, so the handlers must not be
  // swapped.
  r.register_handler("", "TopK", 1, infer_top_k_v1);
  r.register_handler("", "TopK", 10, infer_top_k_v10);
  r.register_handler("", "TopK", 11, infer_top_k_v10);
  r.register_handler("", "NonZero", 9, infer_non_zero);
  r.register_handler("", "NonZero", 13, infer_non_zero);
  r.register_handler("", "NonMaxSuppression", 10, infer_non_max_suppression);
  r.register_handler("", "OneHot", 9, infer_one_hot);
  r.register_handler("", "OneHot", 11, infer_one_hot);
  r.register_handler("", "Compress", 9, infer_compress);
  r.register_handler("", "Compress", 11, infer_compress);
  r.register_handler("", "Unique", 11, infer_unique);
}

}  // namespace ostrel::shape_inference
