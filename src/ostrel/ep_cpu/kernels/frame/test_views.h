// Test-only: small owned tensors seen through provider views, with any
// layout, error matchers on kind and exact text, nodes with attributes and
// kernels built from their factories.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/ep_api/op_kernel_table.h"
#include "ostrel/ep_api/tensor_view.h"
#include "ostrel/ir/graph.h"

namespace ostrel::cpu::testing {

inline uint64_t count_of(const std::vector<uint64_t>& shape) {
  uint64_t n = 1;
  for (uint64_t d : shape) n *= d;
  return n;
}

struct OwnedTensor {
  ir::DataType dtype = ir::DataType::Float32;
  std::vector<uint64_t> shape;
  std::vector<int64_t> strides;
  std::vector<uint64_t> storage;  // 8-byte words keep every element type aligned
  uint64_t byte_offset = 0;
  uint64_t width = 4;

  static std::vector<int64_t> row_major(const std::vector<uint64_t>& shape) {
    std::vector<int64_t> s(shape.size());
    int64_t acc = 1;
    for (size_t i = shape.size(); i-- > 0;) {
      s[i] = acc;
      acc *= static_cast<int64_t>(shape[i]);
    }
    return s;
  }

  // A zero-filled row-major tensor.
  static OwnedTensor zeros(ir::DataType dtype, std::vector<uint64_t> shape) {
    OwnedTensor t;
    t.dtype = dtype;
    t.width = ep::element_width(dtype);
    if (t.width == 0) t.width = 1;
    uint64_t n = 1;
    for (uint64_t d : shape) n *= d;
    t.strides = row_major(shape);
    t.shape = std::move(shape);
    t.storage.assign((n * t.width + 7) / 8 + 1, 0);
    return t;
  }
  // A row-major tensor holding `values` (whose element size must match).
  template <typename T>
  static OwnedTensor of(ir::DataType dtype, std::vector<uint64_t> shape, const std::vector<T>& values) {
    OwnedTensor t = zeros(dtype, std::move(shape));
    if (!values.empty()) std::memcpy(t.storage.data(), values.data(), values.size() * sizeof(T));
    return t;
  }
  // The transpose of a row-major [rows, cols] tensor: same storage, strides
  // swapped, so the view is strided.
  OwnedTensor transposed() const {
    OwnedTensor t = *this;
    t.shape = {shape[1], shape[0]};
    t.strides = {strides[1], strides[0]};
    return t;
  }

  uint64_t bytes() const { return storage.size() * 8; }
  ep::TensorViewMut out() {
    ep::TensorViewMut v;
    v.shape = shape;
    v.strides = strides;
    v.data = storage.data();
    v.byte_offset = byte_offset;
    v.dtype = dtype;
    v.data_len = bytes();
    return v;
  }
  // The same memory, read-only.
  ep::TensorView view() const { return const_cast<OwnedTensor*>(this)->out().as_const(); }

  // Logical row-major elements through the strides.
  template <typename T>
  std::vector<T> get() const {
    uint64_t n = 1;
    for (uint64_t d : shape) n *= d;
    std::vector<T> values;
    std::vector<uint64_t> idx(shape.size(), 0);
    const auto* base = reinterpret_cast<const std::byte*>(storage.data()) + byte_offset;
    for (uint64_t k = 0; k < n; ++k) {
      int64_t off = 0;
      for (size_t a = 0; a < shape.size(); ++a) off += static_cast<int64_t>(idx[a]) * strides[a];
      T v;
      std::memcpy(&v, base + off * static_cast<int64_t>(width), sizeof(T));
      values.push_back(v);
      for (size_t a = shape.size(); a-- > 0;) {
        if (++idx[a] < shape[a]) break;
        idx[a] = 0;
      }
    }
    return values;
  }
};

// A row-major tensor holding `values`; empty value lists are fine.
template <typename T>
OwnedTensor tensor_of(ir::DataType dtype, std::vector<uint64_t> shape, const std::vector<T>& values) {
  OwnedTensor t = OwnedTensor::zeros(dtype, std::move(shape));
  if (!values.empty()) std::memcpy(t.storage.data(), values.data(), values.size() * sizeof(T));
  return t;
}

// A placeholder for a left-out optional input: rank 0, no data.
inline ep::TensorView absent_input() { return ep::TensorView{}; }

MATCHER_P(KernelFailedWith, text, "") {
  const auto* e = arg.template as<ep::EpError::KernelFailed>();
  if (e == nullptr) {
    *result_listener << "error is " << arg.debug();
    return false;
  }
  *result_listener << "message is \"" << e->message << "\"";
  return e->message == std::string(text);
}

MATCHER_P(InvalidViewWith, text, "") {
  const auto* e = arg.template as<ep::EpError::InvalidTensorView>();
  if (e == nullptr) {
    *result_listener << "error is " << arg.debug();
    return false;
  }
  *result_listener << "reason is \"" << e->reason << "\"";
  return e->reason == std::string(text);
}

// Nodes with attributes, and kernels built from their factories.
using Attr = std::pair<std::string, ir::AttributeValue>;

inline ir::Node node_with(std::vector<Attr> attrs = {}) {
  ir::Node node;
  for (auto& [name, value] : attrs) node.attributes.emplace(name, std::move(value));
  return node;
}
inline Attr int_attr(std::string name, int64_t v) { return {std::move(name), ir::AttributeValue::Int{v}}; }
inline Attr ints_attr(std::string name, std::vector<int64_t> v) {
  return {std::move(name), ir::AttributeValue::Ints{std::move(v)}};
}

inline std::unique_ptr<ep::Kernel> build(const std::unique_ptr<ep::KernelFactory>& factory,
                                         const ir::Node& node = ir::Node{}) {
  auto k = factory->build(node, {});
  EXPECT_TRUE(k.has_value()) << (k ? "" : k.error().message());
  return k ? std::move(*k) : nullptr;
}

}  // namespace ostrel::cpu::testing
