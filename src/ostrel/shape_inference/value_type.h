// Value types of shape inference: TensorType (element type and an optional
// shape) and ValueType (tensor, sequence, optional or map), with the
// unification used when two producers must agree on one type.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/ir/dtype.h"
#include "ostrel/shape_inference/dim_expr.h"
#include "ostrel/shape_inference/shape_inference_error.h"

namespace ostrel::shape_inference {

class ShapeInferenceState;

// An absent shape means the rank is not known.
struct TensorType {
  ir::DataType dtype = ir::DataType::Undefined;
  std::optional<std::vector<DimExpr>> shape;

  bool operator==(const TensorType&) const = default;
  // TensorType { dtype: Float32, shape: Some([..]) }
  std::string debug() const;
};

class ValueType {
 public:
  enum class Kind : uint8_t { Tensor, Sequence, Optional, Map };

  static ValueType tensor(TensorType t);
  static ValueType sequence_of(ValueType element);
  static ValueType optional_of(ValueType inner);
  static ValueType map_of(ir::DataType key, ValueType value);

  ValueType(const ValueType& other);
  ValueType& operator=(const ValueType& other);
  ValueType(ValueType&&) noexcept = default;
  ValueType& operator=(ValueType&&) noexcept = default;
  ~ValueType() = default;

  Kind kind() const { return kind_; }
  // The tensor type of a Tensor, else nullptr.
  const TensorType* as_tensor() const { return kind_ == Kind::Tensor ? &tensor_ : nullptr; }
  TensorType* as_tensor() { return kind_ == Kind::Tensor ? &tensor_ : nullptr; }
  // The element of a Sequence, the inner type of an Optional, the value type
  // of a Map; nullptr for a Tensor.
  const ValueType* inner() const { return inner_.get(); }
  ValueType* inner() { return inner_.get(); }
  ir::DataType map_key() const { return map_key_; }

  // Structural debug form: Sequence(Tensor(TensorType { .. })), Map(Int64, ..).
  std::string debug() const;

  bool operator==(const ValueType& other) const;

 private:
  ValueType() = default;
  Kind kind_ = Kind::Tensor;
  TensorType tensor_;
  ir::DataType map_key_ = ir::DataType::Undefined;
  std::unique_ptr<ValueType> inner_;
};

tl::expected<TensorType, ShapeInferenceError> unify_tensor_types(ShapeInferenceState& state, std::string_view op,
                                                                 TensorType a, TensorType b);
tl::expected<ValueType, ShapeInferenceError> unify_value_types(ShapeInferenceState& state, std::string_view op,
                                                               ValueType a, ValueType b);

}  // namespace ostrel::shape_inference
