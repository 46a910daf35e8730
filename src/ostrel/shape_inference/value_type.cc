/*
 * Builds, copies, compares, prints and unifies the recursive value types. A ValueType is a tree:
 * containers own one child through inner_, and a Tensor ends the branch. Copying, comparison,
 * printing and unification all recurse along that chain. Unification goes down while the kinds
 * match, merges the two tensors at the bottom, and rebuilds the containers on the way back up.
 */
#include "ostrel/shape_inference/value_type.h"

#include <fmt/format.h>

#include "ostrel/shape_inference/inference_state.h"
#include "ostrel/shape_inference/support.h"
#include "support/debug_fmt.h"

namespace ostrel::shape_inference {

std::string TensorType::debug() const {
  std::string shape_text = support::debug_option(shape, [](const std::vector<DimExpr>& dims) {
    return support::debug_list(dims, [](const DimExpr& d) { return d.debug(); });
  });
  return fmt::format("TensorType {{ dtype: {}, shape: {} }}", dtype, shape_text);
}

// The default constructor is private, so outside code starts from these four factories. They keep
// the rule that inner_ is set exactly when the kind is not Tensor, which comparison and debug()
// rely on when they dereference it. Moving from a container empties inner_ but keeps its kind, so
// assign it again before comparing or printing it.
ValueType ValueType::tensor(TensorType t) {
  ValueType v;
  v.kind_ = Kind::Tensor;
  v.tensor_ = std::move(t);
  return v;
}

ValueType ValueType::sequence_of(ValueType element) {
  ValueType v;
  v.kind_ = Kind::Sequence;
  v.inner_ = std::make_unique<ValueType>(std::move(element));
  return v;
}

ValueType ValueType::optional_of(ValueType inner) {
  ValueType v;
  v.kind_ = Kind::Optional;
  v.inner_ = std::make_unique<ValueType>(std::move(inner));
  return v;
}

ValueType ValueType::map_of(ir::DataType key, ValueType value) {
  ValueType v;
  v.kind_ = Kind::Map;
  v.map_key_ = key;
  v.inner_ = std::make_unique<ValueType>(std::move(value));
  return v;
}

// Deep copy: the child is cloned recursively, so the two trees share nothing.
ValueType::ValueType(const ValueType& other)
    : kind_(other.kind_),
      tensor_(other.tensor_),
      map_key_(other.map_key_),
      inner_(other.inner_ ? std::make_unique<ValueType>(*other.inner_) : nullptr) {}

ValueType& ValueType::operator=(const ValueType& other) {
  if (this != &other) {
    // The copy is finished before the old child is released. This matters when `other` lies inside
    // this tree, as in assigning a sequence its own element.
    ValueType copy(other);
    *this = std::move(copy);
  }
  return *this;
}

bool ValueType::operator==(const ValueType& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::Tensor:
      return tensor_ == other.tensor_;
    case Kind::Map:
      // Keys are compared first, then the value types are compared like the child of other
      // containers.
      if (map_key_ != other.map_key_) return false;
      [[fallthrough]];
    default:
      return *inner_ == *other.inner_;
  }
}

std::string ValueType::debug() const {
  switch (kind_) {
    case Kind::Tensor:
      return fmt::format("Tensor({})", tensor_.debug());
    case Kind::Sequence:
      return fmt::format("Sequence({})", inner_->debug());
    case Kind::Optional:
      return fmt::format("Optional({})", inner_->debug());
    case Kind::Map:
      return fmt::format("Map({}, {})", map_key_, inner_->debug());
  }
  // Every kind returns above; this only gives the function a value on all paths.
  return {};
}

tl::expected<TensorType, ShapeInferenceError> unify_tensor_types(ShapeInferenceState& state, std::string_view op,
                                                                 TensorType a, TensorType b) {
  if (a.dtype != b.dtype) {
    return tl::unexpected(ShapeInferenceError::invalid(
        std::string(op), fmt::format("sequence elements must share a dtype, found {} and {}", a.dtype, b.dtype)));
  }
  TensorType out;
  out.dtype = a.dtype;
  // An unknown or different rank is not an error: the result keeps the dtype and loses its shape,
  // so [2, 3] with [2, 3, 1] gives an unknown rank. This check also ensures the equal lengths
  // merge_dims needs.
  if (!a.shape || !b.shape || a.shape->size() != b.shape->size()) return out;
  out.shape = merge_dims(*a.shape, *b.shape, state);
  return out;
}

tl::expected<ValueType, ShapeInferenceError> unify_value_types(ShapeInferenceState& state, std::string_view op,
                                                               ValueType a, ValueType b) {
  // Reads a and b by reference when called, so it must run before either is moved from. In a
  // recursive call they are the nested types, so the message names the level that disagrees and
  // not the outermost containers.
  auto disagree = [&] {
    return tl::unexpected(ShapeInferenceError::invalid(
        std::string(op), fmt::format("container types disagree: {} vs {}", a.debug(), b.debug())));
  };
  if (a.kind() != b.kind()) return disagree();
  switch (a.kind()) {
    case ValueType::Kind::Tensor: {
      auto t = unify_tensor_types(state, op, *a.as_tensor(), *b.as_tensor());
      // The error has to be wrapped again because the two functions return different expected
      // types; the container cases below can pass `inner` on unchanged.
      if (!t) return tl::unexpected(std::move(t.error()));
      return ValueType::tensor(std::move(*t));
    }
    case ValueType::Kind::Map: {
      if (a.map_key() != b.map_key()) return disagree();
      auto inner = unify_value_types(state, op, *a.inner(), *b.inner());
      if (!inner) return inner;
      return ValueType::map_of(a.map_key(), std::move(*inner));
    }
    case ValueType::Kind::Sequence:
    case ValueType::Kind::Optional: {
      auto inner = unify_value_types(state, op, *a.inner(), *b.inner());
      if (!inner) return inner;
      // Both kinds are equal by now, so a's kind alone decides which container is rebuilt.
      return a.kind() == ValueType::Kind::Sequence ? ValueType::sequence_of(std::move(*inner))
                                                   : ValueType::optional_of(std::move(*inner));
    }
  }
  return disagree();
}

}  // namespace ostrel::shape_inference
