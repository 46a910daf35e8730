// Split, the gathers (Gather carrying known values, so picking extents out of
// a Shape output keeps them known), and the scatters, TensorScatter and
// Trilu, whose output is their first input's type and which only validate.
#include <fmt/format.h>

#include "ostrel/ir/graph.h"
#include "ostrel/shape_inference/handlers/handler_families.h"
#include "ostrel/shape_inference/registry.h"
#include "ostrel/shape_inference/support.h"
#include "support/checked.h"

namespace ostrel::shape_inference {
namespace {

// Infers output types for splitting, gathering and scattering operators and rejects nodes whose
// axis, ranks or sizes do not fit together. Handlers start by reading input types and return
// success with nothing set when a type they need is missing. Axes go through normalize_axis before
// they are used as an index, and bounds are checked before iterators are formed from them. Split
// and the gathers build new shapes, while the scatters and Trilu pass their first input's type
// through once it has been validated. Gather also forwards known element values when it picks
// along axis 0.
tl::unexpected<ShapeInferenceError> invalid(std::string op, std::string detail) {
  return tl::unexpected(ShapeInferenceError::invalid(std::move(op), std::move(detail)));
}

// Here index is the position of the offending input and rank is the rank it was found to have.
tl::unexpected<ShapeInferenceError> invalid_rank(std::string op, uint64_t index, uint64_t rank, std::string detail) {
  return tl::unexpected(
      ShapeInferenceError(ShapeInferenceError::InvalidRank{std::move(op), index, rank, std::move(detail)}));
}

// The axis made non-negative against r, or nothing when it falls outside 0..r-1.
std::optional<std::size_t> normalize_axis(int64_t axis, std::size_t r) {
  auto rr = static_cast<int64_t>(r);
  int64_t a = axis < 0 ? axis + rr : axis;
  if (a < 0 || a >= rr) return std::nullopt;
  return static_cast<std::size_t>(a);
}

// Even chunks of a constant extent over m outputs, the last taking the rest.
tl::expected<std::pair<int64_t, int64_t>, ShapeInferenceError> split_chunks(int64_t extent, int64_t m) {
  auto padded = support::checked_add(extent, m - 1);
  if (!padded) return invalid("Split", "split chunk arithmetic overflowed");
  int64_t chunk = *padded / m;
  auto used = support::checked_mul(m - 1, chunk);
  auto last = used ? support::checked_sub(extent, *used) : std::nullopt;
  if (!last) return invalid("Split", "split remainder arithmetic overflowed");
  // Rounding up can use more than there is: extent 5 over 4 gives chunk 2, three chunks take 6,
  // and the last would be -1.
  if (*last < 0) {
    return invalid("Split", fmt::format("cannot split axis extent {} into {} parts: the even chunk size {} leaves a "
                                        "negative final remainder",
                                        extent, m, chunk));
  }
  return std::pair{chunk, *last};
}

// Finds each output's extent along the axis from explicit sizes, then num_outputs, then an even
// division by the output count. Where none of these settles it, the extent becomes a fresh symbol.
// The other axes are copied from the input.
InferStatus infer_split(ShapeInferenceContext& ctx) {
  const auto* x = ctx.input_type(0);
  if (!x) return {};
  std::size_t r = x->rank();
  std::size_t n = ctx.outputs.size();
  if (r == 0) return invalid_rank("Split", 0, 0, "input must have rank at least 1");
  int64_t axis_value = ctx.attribute_int("axis").value_or(0);
  auto axis = normalize_axis(axis_value, r);
  if (!axis) return invalid("Split", fmt::format("axis {} is outside [-{}, {})", axis_value, r, r));
  auto num_outputs = ctx.attribute_int("num_outputs");
  // Must come before split_chunks, which divides by this value.
  if (num_outputs && *num_outputs < 1) {
    return invalid("Split", fmt::format("num_outputs must be positive, got {}", *num_outputs));
  }
  // The attribute is tried first and input 1 only when it is absent, so both ways of giving sizes
  // reach the same checks.
  std::optional<std::vector<int64_t>> sizes = ctx.attribute_ints("split");
  if (!sizes) sizes = ctx.input_ints(1);
  // The node does have a sizes input but its values are not known. Assuming an even split would
  // then be wrong, so this case is kept apart from having no sizes at all.
  bool unreadable = !sizes && ctx.node_input_present(1);
  const DimExpr& extent_expr = x->shape[*axis];
  auto extent = extent_expr.as_constant();

  auto count_mismatch = [&](std::size_t k) {
    return invalid("Split", fmt::format("split provides {} sizes but the node has {} outputs", k, n));
  };
  auto num_outputs_mismatch = [&] {
    return invalid("Split", fmt::format("num_outputs is {} but the node has {} outputs", *num_outputs, n));
  };
  if (sizes) {
    std::size_t k = sizes->size();
    // All paths in this block end in an error, since sizes and num_outputs exclude each other.
    // Count mismatches are reported first because they say more about the node.
    if (num_outputs) {
      if (k != n) return count_mismatch(k);
      if (static_cast<uint64_t>(*num_outputs) != k) return num_outputs_mismatch();
      return invalid("Split", "split input and num_outputs cannot both be specified");
    }
    // The shape loop indexes sizes by output number, so the two counts must agree before it runs.
    if (k != n) return count_mismatch(k);
    std::optional<int64_t> sum = 0;
    for (int64_t s : *sizes) {
      // A negative size or an overflowed sum leaves sum empty and so skips the total check. The
      // negative size is reported later, together with its index.
      if (s < 0 || !sum) {
        sum.reset();
        break;
      }
      sum = support::checked_add(*sum, s);
    }
    // Compared only when the extent is constant; a symbolic extent accepts the sizes as given.
    if (sum && extent && *sum != *extent) {
      return invalid("Split", fmt::format("split sizes sum to {}, but axis extent is {}", *sum, *extent));
    }
  } else if (num_outputs && static_cast<uint64_t>(*num_outputs) != n) {
    return num_outputs_mismatch();
  }
  // Makes the later casts of n to int64_t lossless.
  if (n > static_cast<std::size_t>(INT64_MAX)) {
    return invalid("Split", "output count exceeds the supported integer range");
  }

  std::optional<std::pair<int64_t, int64_t>> chunks;
  // By now num_outputs equals n, so the chunks line up with the node's outputs.
  if (!sizes && !unreadable && num_outputs && extent) {
    auto c = split_chunks(*extent, *num_outputs);
    if (!c) return tl::unexpected(std::move(c.error()));
    chunks = *c;
  }
  // Shapes are collected first and set only after the loop, so an error on a later size leaves no
  // output typed.
  std::vector<std::vector<DimExpr>> shapes;
  for (std::size_t j = 0; j < n; ++j) {
    DimExpr e;
    if (sizes) {
      int64_t s = (*sizes)[j];
      if (s < 0) return invalid("Split", fmt::format("split size at index {} is negative: {}", j, s));
      e = DimExpr::constant(s);
    } else if (unreadable) {
      e = ctx.fresh_symbol();
    } else if (num_outputs) {
      // Only the last output takes the remainder. With a symbolic extent, each output gets a
      // symbol of its own, as the last may differ from the rest.
      e = chunks ? DimExpr::constant(j + 1 == n ? chunks->second : chunks->first) : ctx.fresh_symbol();
    } else if (extent && n > 0 && *extent % static_cast<int64_t>(n) == 0) {
      e = DimExpr::constant(*extent / static_cast<int64_t>(n));
    } else {
      e = ctx.fresh_symbol();
    }
    shapes.push_back(x->shape);
    shapes.back()[*axis] = std::move(e);
  }
  for (std::size_t j = 0; j < n; ++j) ctx.set_output_type(j, {x->dtype, std::move(shapes[j])});
  return {};
}

// Picks known elements of a 1-D input by constant indices. Data [N, 3, 224] with scalar index 1
// gives the scalar 3, and with indices [0, 2] the list [N, 224]. Each failed condition returns
// quietly, as a missing value is not an error.
void gather_known_values_of(ShapeInferenceContext& ctx) {
  const ShapeData* data = ctx.input_known(0);
  const ShapeData* indices = ctx.input_known(1);
  if (!data || data->shape.size() != 1 || data->float_values || !indices || indices->float_values) return;
  if (!ctx.node_input_present(1)) return;
  // The indices must all be constants; the data elements may stay symbolic.
  auto idx = known_constants(indices->values);
  if (!idx) return;
  auto picked = gather_known_values(*idx, static_cast<int64_t>(data->values.size()), data->values);
  if (!picked) return;
  // Scalar indices remove the axis, so the result must be a scalar rather than a one-element list.
  // A Shape, Gather, Unsqueeze chain depends on that difference.
  if (indices->shape.empty()) {
    if (picked->size() != 1) return;
    ctx.set_output_known_values(0, ShapeData::scalar_dim(data->dtype, std::move((*picked)[0])));
  } else {
    ctx.set_output_known_values(0, ShapeData::from_dims(data->dtype, std::move(*picked)));
  }
}

// Replaces the chosen axis of data by the whole shape of indices. Data [2, 3, 4] with indices [5,
// 6] on axis 1 gives [2, 5, 6, 4]; scalar indices give [2, 4].
InferStatus infer_gather(ShapeInferenceContext& ctx) {
  const auto* data = ctx.input_type(0);
  if (!data) return {};
  std::size_t r = data->rank();
  if (r == 0) return invalid_rank("Gather", 0, 0, "Gather data must have rank ≥ 1");
  int64_t axis_value = ctx.attribute_int("axis").value_or(0);
  auto axis = normalize_axis(axis_value, r);
  if (!axis) return invalid("Gather", fmt::format("axis {} is out of range for rank {}", axis_value, r));
  // Without the indices' type the output rank is unknown; guessing scalar
  // indices could give a wrong rank, so the output stays untyped.
  if (const auto* indices = ctx.input_type(1)) {
    std::vector<DimExpr> out(data->shape.begin(), data->shape.begin() + static_cast<std::ptrdiff_t>(*axis));
    out.insert(out.end(), indices->shape.begin(), indices->shape.end());
    out.insert(out.end(), data->shape.begin() + static_cast<std::ptrdiff_t>(*axis) + 1, data->shape.end());
    ctx.set_output_type(0, {data->dtype, std::move(out)});
  }
  // The axis is already normalised, so -1 on 1-D data counts as 0 here. This runs even if the
  // indices have no type, since it relies on known values.
  if (*axis == 0) gather_known_values_of(ctx);
  return {};
}

// The output has the shape of indices and the element type of data. The axis does not affect the
// shape and is only validated, which needs no indices type.
InferStatus infer_gather_elements(ShapeInferenceContext& ctx) {
  const auto* data = ctx.input_type(0);
  const auto* indices = ctx.input_type(1);
  if (data) {
    std::size_t r = data->rank();
    if (r == 0) return invalid_rank("GatherElements", 0, 0, "data must have rank at least 1");
    int64_t axis_value = ctx.attribute_int("axis").value_or(0);
    if (!normalize_axis(axis_value, r)) {
      return invalid("GatherElements", fmt::format("axis {} is outside [-{}, {})", axis_value, r, r));
    }
    if (indices && indices->rank() != r) {
      return invalid_rank("GatherElements", 1, indices->rank(), fmt::format("indices rank must equal data rank {}", r));
    }
  }
  if (data && indices) ctx.set_output_type(0, {data->dtype, indices->shape});
  return {};
}

// The shape is the batch axes, then the middle axes of indices, then the data axes left unindexed.
// With data [2, 3, 4], indices [2, 5, 1] and batch_dims 1 the parts are [2], [5] and [4], giving
// [2, 5, 4].
InferStatus infer_gather_nd(ShapeInferenceContext& ctx) {
  const auto* data = ctx.input_type(0);
  const auto* indices = ctx.input_type(1);
  if (!data || !indices) return {};
  std::size_t m = data->rank();
  std::size_t q = indices->rank();
  if (m == 0) return invalid_rank("GatherND", 0, 0, "data must have rank at least 1");
  if (q == 0) return invalid_rank("GatherND", 1, 0, "indices must have rank at least 1");
  // The last extent of indices is the tuple depth, which decides the output rank. While it is
  // symbolic the rank is unknown and the output stays untyped.
  auto t = indices->shape.back().as_constant();
  if (!t) return {};
  int64_t b = ctx.attribute_int("batch_dims").value_or(0);
  if (b < 0) return invalid("GatherND", fmt::format("batch_dims must be non-negative, found {}", b));
  if (*t < 0) return invalid("GatherND", fmt::format("index tuple depth must be non-negative, found {}", *t));
  auto bu = static_cast<uint64_t>(b);
  auto tu = static_cast<uint64_t>(*t);
  // The order matters: once m < bu is ruled out, the unsigned m - bu cannot wrap. Requiring bu < q
  // keeps the batch axes clear of the tuple axis.
  if (m < bu || bu >= q || m - bu < tu) {
    return invalid("GatherND",
                   fmt::format("batch_dims {} and index depth {} are incompatible with data rank {} and indices rank {}",
                               b, *t, m, q));
  }
  // The checks above bound every position below by m and q.
  std::vector<DimExpr> out(data->shape.begin(), data->shape.begin() + static_cast<std::ptrdiff_t>(bu));
  out.insert(out.end(), indices->shape.begin() + static_cast<std::ptrdiff_t>(bu), indices->shape.end() - 1);
  out.insert(out.end(), data->shape.begin() + static_cast<std::ptrdiff_t>(bu + tu), data->shape.end());
  ctx.set_output_type(0, {data->dtype, std::move(out)});
  return {};
}

// Checks ranks as far as types are known, then returns the type of data. Only a constant tuple
// depth allows the updates check.
InferStatus infer_scatter_nd(ShapeInferenceContext& ctx) {
  const auto* data = ctx.input_type(0);
  if (!data) return {};
  std::size_t r = data->rank();
  if (r == 0) return invalid_rank("ScatterND", 0, 0, "data must have rank at least 1");
  if (const auto* indices = ctx.input_type(1)) {
    std::size_t q = indices->rank();
    if (q == 0) return invalid_rank("ScatterND", 1, 0, "indices must have rank at least 1");
    if (auto d = indices->shape.back().as_constant()) {
      if (*d < 0) {
        return invalid("ScatterND", fmt::format("indices last dimension must be non-negative, found {}", *d));
      }
      auto du = static_cast<uint64_t>(*d);
      if (du > r) return invalid("ScatterND", fmt::format("indices last dimension {} exceeds data rank {}", *d, r));
      if (const auto* updates = ctx.input_type(2)) {
        // q >= 1 and d <= r, so q - 1 + (r - d) cannot underflow.
        auto expected = support::checked_add<uint64_t>(q - 1, r - du);
        if (!expected) return invalid("ScatterND", "updates rank arithmetic overflowed");
        if (updates->rank() != *expected) {
          return invalid_rank("ScatterND", 2, updates->rank(), fmt::format("updates rank must be {}", *expected));
        }
      }
    }
  }
  ctx.set_output_type(0, *data);
  return {};
}

InferStatus infer_scatter_elements(ShapeInferenceContext& ctx) {
  const auto* data = ctx.input_type(0);
  if (!data) return {};
  // Scatter and ScatterElements share this handler, so error messages take the name from the node.
  const std::string& op = ctx.op_type();
  std::size_t r = data->rank();
  if (r == 0) return invalid_rank(op, 0, 0, "data must have rank at least 1");
  int64_t axis_value = ctx.attribute_int("axis").value_or(0);
  if (!normalize_axis(axis_value, r)) {
    return invalid(op, fmt::format("axis {} is out of range for rank {}", axis_value, r));
  }
  // Indices and updates are checked in turn; one without a type is passed over.
  for (std::size_t i : {std::size_t{1}, std::size_t{2}}) {
    if (const auto* t = ctx.input_type(i); t && t->rank() != r) {
      return invalid_rank(op, i, t->rank(), fmt::format("input must have the same rank {} as data", r));
    }
  }
  ctx.set_output_type(0, *data);
  return {};
}

// Validates the update against the cache and returns the cache's type, since writing does not
// resize it. An update [2, 8, 4, 64] fits a cache [2, 8, 16, 64] on the default axis -2, which is
// index 2.
InferStatus infer_tensor_scatter(ShapeInferenceContext& ctx) {
  const auto* cache = ctx.input_type(0);
  if (!cache) return {};
  std::size_t r = cache->rank();
  if (r < 2) return invalid_rank("TensorScatter", 0, r, "past_cache must have rank at least 2 (batch and sequence)");
  int64_t axis_value = ctx.attribute_int("axis").value_or(-2);
  auto axis = normalize_axis(axis_value, r);
  if (!axis) return invalid("TensorScatter", fmt::format("axis {} is out of range for rank {}", axis_value, r));
  // Tested after normalising, so a negative axis that lands on 0 is refused as well.
  if (*axis == 0) return invalid("TensorScatter", "axis must not select the batch dimension");
  const auto* update = ctx.node_input_present(1) ? ctx.input_type(1) : nullptr;
  if (update) {
    if (update->rank() != r) {
      return invalid_rank("TensorScatter", 1, update->rank(),
                          fmt::format("update must have the same rank {} as past_cache", r));
    }
    for (std::size_t j = 0; j < r; ++j) {
      auto u = update->shape[j].as_constant();
      auto p = cache->shape[j].as_constant();
      // Extents are compared only when both are constant; a symbolic one cannot prove a mismatch.
      if (!u || !p) continue;
      // Along the sequence axis the update may be shorter than the cache, but not longer. The
      // other axes must match exactly.
      if (j == *axis && *u > *p) {
        return invalid("TensorScatter",
                       fmt::format("update sequence length {} exceeds cache capacity {} at axis {}", *u, *p, *axis));
      }
      if (j != *axis && *u != *p) {
        return invalid("TensorScatter", fmt::format("update dimension {} at index {} must match past_cache dimension "
                                                    "{}; only the sequence axis {} may differ",
                                                    *u, j, *p, *axis));
      }
    }
  }
  ctx.set_output_type(0, *cache);
  return {};
}

InferStatus infer_trilu(ShapeInferenceContext& ctx) {
  const auto* x = ctx.input_type(0);
  if (!x) return {};
  if (x->rank() < 2) return invalid_rank("Trilu", 0, x->rank(), "input must be a matrix or a batch of matrices");
  // The diagonal input is optional, and its rank is checked only when the node supplies it and its
  // type is known.
  if (ctx.node_input_present(1)) {
    if (const auto* k = ctx.input_type(1); k && k->rank() != 0) {
      return invalid_rank("Trilu", 1, k->rank(), "k must be a scalar");
    }
  }
  ctx.set_output_type(0, *x);
  return {};
}

}  // namespace

void register_split_gather_shape_handlers(ShapeInferenceRegistry& r) {
  r.register_handler("", "Split", 1, infer_split);
  r.register_handler("", "Gather", 1, infer_gather);
  r.register_handler("", "GatherElements", 1, infer_gather_elements);
  // The three versions share one handler: when batch_dims is absent it reads as 0, which reduces
  // the shape rule to the form without batch axes.
  for (uint64_t since : {11, 12, 13}) r.register_handler("", "GatherND", since, infer_gather_nd);
}

void register_scatter_shape_handlers(ShapeInferenceRegistry& r) {
  r.register_handler("", "Scatter", 9, infer_scatter_elements);
  for (uint64_t since : {11, 13, 16}) r.register_handler("", "ScatterElements", since, infer_scatter_elements);
  for (uint64_t since : {11, 13, 16, 18}) r.register_handler("", "ScatterND", since, infer_scatter_nd);
  r.register_handler("", "TensorScatter", 24, infer_tensor_scatter);
  r.register_handler("", "Trilu", 14, infer_trilu);
}

}  // namespace ostrel::shape_inference
