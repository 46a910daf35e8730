// Concat: agreeing inputs, merged extents, a summed concat axis, and the
// concatenation of known values (shape vectors assembled from Shape, Gather
// and constants stay known for a following Reshape).
#include <fmt/format.h>

#include "ostrel/ir/graph.h"
#include "ostrel/shape_inference/broadcast.h"
#include "ostrel/shape_inference/handlers/handler_families.h"
#include "ostrel/shape_inference/registry.h"

namespace ostrel::shape_inference {
namespace {

// Decimal text for a 128-bit value, for which std::to_string has no overload. Digits go in at the
// front, lowest first.
std::string i128_text(__int128 v) {
  bool neg = v < 0;
  // Negating after the conversion to unsigned keeps the most negative value from overflowing.
  unsigned __int128 mag = neg ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  std::string text;
  do {
    text.insert(text.begin(), char('0' + int(mag % 10)));
    mag /= 10;
  } while (mag != 0);
  if (neg) text.insert(text.begin(), '-');
  return text;
}

// All or nothing: one input without known values makes the whole result unknown. {2, 3} and {4}
// give {2, 3, 4}, with the element type of the first input.
std::optional<ShapeData> concat_known_values(const ShapeInferenceContext& ctx, std::span<const std::size_t> positions) {
  std::vector<DimExpr> values;
  std::optional<ir::DataType> dtype;
  for (std::size_t p : positions) {
    const ShapeData* d = ctx.input_known(p);
    if (!d) return std::nullopt;
    if (!dtype) dtype = d->dtype;
    values.insert(values.end(), d->values.begin(), d->values.end());
  }
  if (!dtype) return std::nullopt;
  return ShapeData::from_dims(*dtype, std::move(values));
}

// A missing axis or contradictory shapes are errors, while a missing input type ends in success
// with no output recorded.
InferStatus infer_concat(ShapeInferenceContext& ctx) {
  auto axis_attr = ctx.attribute_int("axis");
  if (!axis_attr) return tl::unexpected(ShapeInferenceError::MissingAttribute{"Concat", "axis"});
  std::vector<std::size_t> listed;
  for (std::size_t i = 0; i < ctx.inputs.size(); ++i) {
    // Keeps original input positions, so type lookups and the rank error still name the right slot
    // after an omitted input.
    if (ctx.node_input_present(i)) listed.push_back(i);
  }
  if (listed.empty()) return {};
  for (std::size_t i : listed) {
    if (!ctx.input_type(i)) return {};
  }
  const InferredTensorType& ref = *ctx.input_type(listed[0]);
  int64_t r = static_cast<int64_t>(ref.rank());
  // With rank 3, -1 becomes 2 and -4 becomes -1, which is rejected; rank 0 rejects every axis.
  int64_t axis = *axis_attr < 0 ? *axis_attr + r : *axis_attr;
  if (axis < 0 || axis >= r) {
    return tl::unexpected(
        ShapeInferenceError::invalid("Concat", fmt::format("axis {} is out of range for rank {}", *axis_attr, r)));
  }
  auto ax = static_cast<std::size_t>(axis);
  // Starts from the first input's shape; the loop visits that input again, which adds its axis
  // extent to sum and leaves the other dimensions as they are.
  std::vector<DimExpr> out = ref.shape;
  __int128 sum = 0;
  bool all_constant = true;
  for (std::size_t pos : listed) {
    const InferredTensorType& t = *ctx.input_type(pos);
    if (t.rank() != ref.rank()) {
      return tl::unexpected(
          ShapeInferenceError::InvalidRank{"Concat", pos, t.rank(), fmt::format("all inputs must have rank {}", r)});
    }
    if (auto c = t.shape[ax].as_constant()) {
      // i64 extents summed into i128 cannot overflow for any realistic input
      // count; the isize check below is what bounds the result.
      sum += *c;
      // Tested inside the loop, so known extents alone can exceed the limit even when another
      // input is symbolic.
      if (sum > static_cast<__int128>(INT64_MAX)) {
        return tl::unexpected(ShapeInferenceError::invalid(
            "Concat", fmt::format("known concat-axis extent sum {} exceeds isize::MAX", i128_text(sum))));
      }
    } else {
      all_constant = false;
    }
    for (std::size_t k = 0; k < out.size(); ++k) {
      if (k == ax) continue;
      const DimExpr& x = t.shape[k];
      auto oc = out[k].as_constant();
      auto xc = x.as_constant();
      // A constant beats a symbol: N then 4 leaves 4, and a later 5 is an error. Two different
      // symbols go to broadcast_dim.
      if (oc) {
        if (xc && *xc != *oc) {
          return tl::unexpected(ShapeInferenceError::invalid(
              "Concat", fmt::format("non-concat dimension {} differs: {} != {}", k, *oc, *xc)));
        }
      } else if (xc) {
        out[k] = x;
      } else if (!(x == out[k])) {
        auto b = broadcast_dim(ctx, out[k], x);
        if (!b) return tl::unexpected(std::move(b.error()));
        out[k] = std::move(*b);
      }
    }
  }
  if (all_constant) {
    auto checked = checked_extent("Concat", sum);
    if (!checked) return tl::unexpected(std::move(checked.error()));
    out[ax] = DimExpr::constant(*checked);
  } else {
    // One symbolic extent makes the total unknown; 2, N and 3 give a fresh symbol, not 5 + N.
    out[ax] = ctx.fresh_symbol();
  }
  ctx.set_output_type(0, {ref.dtype, std::move(out)});
  if (auto known = concat_known_values(ctx, listed)) ctx.set_output_known_values(0, std::move(*known));
  return {};
}

}  // namespace

void register_concat_shape_handler(ShapeInferenceRegistry& r) { r.register_handler("", "Concat", 1, infer_concat); }

}  // namespace ostrel::shape_inference
