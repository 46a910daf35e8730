// Combining symbolic dimensions: numpy broadcasting of two extents or two
// shapes, and the merge of an inferred shape with a declared one.
#pragma once

#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/ir/ids.h"
#include "ostrel/ir/shape.h"
#include "ostrel/shape_inference/context.h"

namespace ostrel::shape_inference {

// Irreconcilable pairs fail in strict mode and become fresh symbols otherwise.
tl::expected<DimExpr, ShapeInferenceError> broadcast_dim(ShapeInferenceContext& ctx, const DimExpr& a,
                                                         const DimExpr& b);
tl::expected<std::vector<DimExpr>, ShapeInferenceError> broadcast_dim_lists(ShapeInferenceContext& ctx,
                                                                            std::span<const DimExpr> a,
                                                                            std::span<const DimExpr> b);

// Merges a graph output's inferred dims with its declared ones; only strict
// mode refuses differing ranks or differing constant extents.
tl::expected<std::vector<DimExpr>, ShapeInferenceError> merge_declared_shape(ir::ValueId value,
                                                                             std::span<const DimExpr> inferred,
                                                                             std::span<const ir::Dim> declared,
                                                                             bool strict);

// One extent per value: the constant for values >= 0, a fresh symbol for a
// negative one (an unknown extent in a shape attribute).
std::vector<DimExpr> dims_from_values(ShapeInferenceContext& ctx, std::span<const int64_t> values);
std::vector<DimExpr> constants_from_values(std::span<const int64_t> values);

}  // namespace ostrel::shape_inference
