// The type of a value as a type attribute carries it.
#pragma once

#include <variant>

#include "ostrel/ir/box.h"
#include "ostrel/ir/dtype.h"
#include "ostrel/ir/shape.h"

namespace ostrel::ir {

class TypeInfo {
 public:
  struct Tensor {
    DataType dtype = DataType::Undefined;
    Shape shape;
    bool operator==(const Tensor&) const = default;
  };
  struct Sequence {
    Box<TypeInfo> element;
    bool operator==(const Sequence&) const = default;
  };
  struct Optional {
    Box<TypeInfo> element;
    bool operator==(const Optional&) const = default;
  };
  struct Map {
    DataType key = DataType::Undefined;
    Box<TypeInfo> value;
    bool operator==(const Map&) const = default;
  };
  struct SparseTensor {
    DataType dtype = DataType::Undefined;
    Shape shape;
    bool operator==(const SparseTensor&) const = default;
  };

  using Variant = std::variant<Tensor, Sequence, Optional, Map, SparseTensor>;

  TypeInfo() : v(Tensor{}) {}
  template <typename T>
    requires std::is_constructible_v<Variant, T&&>
  TypeInfo(T&& v) : v(std::forward<T>(v)) {}  // NOLINT: implicit from a variant struct

  template <typename T>
  bool is() const { return std::holds_alternative<T>(v); }
  template <typename T>
  const T* as() const { return std::get_if<T>(&v); }

  bool operator==(const TypeInfo&) const = default;

  Variant v;
};

}  // namespace ostrel::ir
