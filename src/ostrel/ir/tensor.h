// Constant tensors: dense and sparse tensor data, and what an initializer is
// bound to (bytes in memory, or a range of an external file).
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ostrel/ir/dtype.h"

namespace ostrel::ir {

struct TensorElementCountOverflow {
  std::string message() const { return "tensor element count overflow"; }
  bool operator==(const TensorElementCountOverflow&) const = default;
};

struct TensorData {
  std::optional<std::string> name;
  DataType dtype = DataType::Undefined;
  std::vector<uint64_t> dims;
  // Elements as ONNX raw data holds them: little-endian, row-major.
  std::vector<uint8_t> data;
  // Elements of a String tensor.
  std::vector<std::string> strings;

  // Product of dims (1 for a scalar).
  tl::expected<uint64_t, TensorElementCountOverflow> element_count() const;

  bool operator==(const TensorData&) const = default;
};

struct SparseTensorData {
  TensorData values;
  TensorData indices;
  // Extents of the dense tensor.
  std::vector<uint64_t> dims;

  bool operator==(const SparseTensorData&) const = default;
};

class InitializerData {
 public:
  struct Inline {
    TensorData tensor;
    bool operator==(const Inline&) const = default;
  };
  // The bytes lie in a file next to the model.
  struct External {
    std::string path;
    uint64_t offset = 0;
    uint64_t length = 0;
    DataType dtype = DataType::Undefined;
    std::vector<uint64_t> dims;
    bool operator==(const External&) const = default;
  };

  using Variant = std::variant<Inline, External>;

  template <typename T>
    requires std::is_constructible_v<Variant, T&&>
  InitializerData(T&& v) : v(std::forward<T>(v)) {}  // NOLINT: implicit from a variant struct

  template <typename T>
  bool is() const { return std::holds_alternative<T>(v); }
  template <typename T>
  const T* as() const { return std::get_if<T>(&v); }
  template <typename T>
  T* as() { return std::get_if<T>(&v); }

  bool operator==(const InitializerData&) const = default;

  Variant v;
};

}  // namespace ostrel::ir
