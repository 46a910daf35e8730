// Small list routines shared by the walk and the handlers: merging two
// inferred shapes, arithmetic on known values, reading known values as plain
// numbers and picking known values by index.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ostrel/shape_inference/dim_expr.h"

namespace ostrel::shape_inference {

class ShapeInferenceState;

// Equal extents are kept; each differing position gets a fresh symbol, in
// position order. The lists have equal length (the caller checks).
std::vector<DimExpr> merge_dims(std::span<const DimExpr> a, std::span<const DimExpr> b, ShapeInferenceState& state);

// Add, Sub, Mul and exact Div on expressions; Min and Max on constants only;
// anything else gives nothing.
std::optional<DimExpr> known_value_binary(std::string_view op, const DimExpr& a, const DimExpr& b);

// Every entry as a number, or nothing when one is not a constant.
std::optional<std::vector<int64_t>> known_constants(std::span<const DimExpr> values);

// values[k] per index (negative indices count from n); nothing when an index
// is out of range.
std::optional<std::vector<DimExpr>> gather_known_values(std::span<const int64_t> indices, int64_t n,
                                                        std::span<const DimExpr> values);

}  // namespace ostrel::shape_inference
