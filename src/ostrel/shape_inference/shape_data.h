// ShapeData: the known element values of a small (rank 0 or 1, at most 1024
// elements) integer or floating-point tensor, carried beside a value's
// inferred type so that shapes computed inside a model stay known.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ostrel/ir/dtype.h"
#include "ostrel/shape_inference/dim_expr.h"

namespace ostrel::shape_inference {

// Largest element count read from tensor bytes, and kept by the graph walk.
inline constexpr uint64_t kMaxKnownValues = 1024;

struct ShapeData {
  // Empty for a scalar, one entry for a 1-D tensor.
  std::vector<uint64_t> shape;
  // Integer (and Bool) elements; empty for float data.
  std::vector<DimExpr> values;
  // Float32/Float64 elements; absent for integer data.
  std::optional<std::vector<double>> float_values;
  ir::DataType dtype = ir::DataType::Undefined;

  // None when the tensor cannot carry known values: rank above 1, more than
  // 1024 elements, an element type without known values, or too few bytes.
  static std::optional<ShapeData> from_tensor_bytes(ir::DataType dtype, std::span<const uint64_t> dims,
                                                    std::span<const uint8_t> bytes);
  static ShapeData scalar_f64(ir::DataType dtype, double value);
  static ShapeData from_f64_vec(ir::DataType dtype, std::vector<double> values);
  static ShapeData scalar_dim(ir::DataType dtype, DimExpr value);
  static ShapeData from_dims(ir::DataType dtype, std::vector<DimExpr> values);

  bool operator==(const ShapeData&) const = default;
};

}  // namespace ostrel::shape_inference
