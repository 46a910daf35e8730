// Node attribute values. Graph-valued attributes share their body with the
// owning graph's subgraph table instead of holding a copy: a body nested d
// levels deep would otherwise be copied 2^d times.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ostrel/ir/tensor.h"
#include "ostrel/ir/type_info.h"

namespace ostrel::ir {

class Graph;

class AttributeValue {
 public:
  struct Int {
    int64_t value = 0;
    bool operator==(const Int&) const = default;
  };
  struct Float {
    float value = 0;
    bool operator==(const Float&) const = default;
  };
  // ONNX attribute strings are bytes, not necessarily UTF-8.
  struct String {
    std::string value;
    bool operator==(const String&) const = default;
  };
  struct Ints {
    std::vector<int64_t> value;
    bool operator==(const Ints&) const = default;
  };
  struct Floats {
    std::vector<float> value;
    bool operator==(const Floats&) const = default;
  };
  struct Strings {
    std::vector<std::string> value;
    bool operator==(const Strings&) const = default;
  };
  struct Tensor {
    TensorData value;
    bool operator==(const Tensor&) const = default;
  };
  struct Tensors {
    std::vector<TensorData> value;
    bool operator==(const Tensors&) const = default;
  };
  struct SparseTensor {
    SparseTensorData value;
    bool operator==(const SparseTensor&) const = default;
  };
  struct SparseTensors {
    std::vector<SparseTensorData> value;
    bool operator==(const SparseTensors&) const = default;
  };
  // Bodies are immutable once shared; equality is identity of the body.
  struct Graph {
    std::shared_ptr<const ir::Graph> value;
    bool operator==(const Graph&) const = default;
  };
  struct Graphs {
    std::vector<std::shared_ptr<const ir::Graph>> value;
    bool operator==(const Graphs&) const = default;
  };
  struct TypeProto {
    TypeInfo value;
    bool operator==(const TypeProto&) const = default;
  };
  struct TypeProtos {
    std::vector<TypeInfo> value;
    bool operator==(const TypeProtos&) const = default;
  };

  using Variant = std::variant<Int, Float, String, Ints, Floats, Strings, Tensor, Tensors, SparseTensor,
                               SparseTensors, Graph, Graphs, TypeProto, TypeProtos>;

  template <typename T>
    requires std::is_constructible_v<Variant, T&&>
  AttributeValue(T&& v) : v(std::forward<T>(v)) {}  // NOLINT: implicit from a variant struct

  template <typename T>
  bool is() const { return std::holds_alternative<T>(v); }
  template <typename T>
  const T* as() const { return std::get_if<T>(&v); }
  template <typename T>
  T* as() { return std::get_if<T>(&v); }

  // The text of a String attribute when its bytes are valid UTF-8.
  std::optional<std::string_view> as_str() const;

  bool operator==(const AttributeValue&) const = default;

  Variant v;
};

}  // namespace ostrel::ir
