// The type of a value as a type attribute carries it.
#pragma once

#include <utility>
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

  // Implicit from each variant struct (spelled out: the type is recursive).
  TypeInfo() : v(Tensor{}) {}
  TypeInfo(Tensor t) : v(std::move(t)) {}              // NOLINT
  TypeInfo(Sequence t) : v(std::move(t)) {}            // NOLINT
  TypeInfo(Optional t) : v(std::move(t)) {}            // NOLINT
  TypeInfo(Map t) : v(std::move(t)) {}                 // NOLINT
  TypeInfo(SparseTensor t) : v(std::move(t)) {}        // NOLINT

  template <typename T>
  bool is() const { return std::holds_alternative<T>(v); }
  template <typename T>
  const T* as() const { return std::get_if<T>(&v); }

  bool operator==(const TypeInfo&) const = default;

  Variant v;
};

}  // namespace ostrel::ir
