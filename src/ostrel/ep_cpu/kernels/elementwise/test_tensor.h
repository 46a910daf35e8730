// Test-only: small owned tensors with any layout, seen as compute operands.
#pragma once

#include <cstring>
#include <numeric>
#include <vector>

#include "ostrel/ep_cpu/kernels/elementwise/frame.h"

namespace ostrel::cpu::ew::testing {

struct TestTensor {
  ir::DataType dtype = ir::DataType::Float32;
  std::vector<uint64_t> shape;
  std::vector<int64_t> strides;
  std::vector<uint64_t> storage;  // 8-byte words keep every type aligned
  int64_t origin = 0;             // element index of element 0 in storage
  size_t width = 4;

  std::byte* base() { return reinterpret_cast<std::byte*>(storage.data()) + origin * static_cast<int64_t>(width); }
  const std::byte* base() const {
    return reinterpret_cast<const std::byte*>(storage.data()) + origin * static_cast<int64_t>(width);
  }
  Operand in() const { return Operand{base(), dtype, shape, strides, std::nullopt}; }
  Output out() { return Output{base(), dtype, shape, strides, std::nullopt}; }

  // Row-major tensor holding `values`.
  template <typename T>
  static TestTensor of(ir::DataType dtype, std::vector<uint64_t> shape, const std::vector<T>& values) {
    TestTensor t = zeros(dtype, std::move(shape), sizeof(T));
    std::memcpy(t.storage.data(), values.data(), values.size() * sizeof(T));
    return t;
  }
  static TestTensor zeros(ir::DataType dtype, std::vector<uint64_t> shape, size_t width) {
    TestTensor t;
    t.dtype = dtype;
    t.width = width;
    t.strides.resize(shape.size());
    int64_t s = 1;
    for (size_t i = shape.size(); i-- > 0;) {
      t.strides[i] = s;
      s *= static_cast<int64_t>(shape[i]);
    }
    t.shape = std::move(shape);
    t.storage.assign((static_cast<size_t>(s) * width + 7) / 8 + 1, 0);
    return t;
  }

  // Logical row-major elements through the strides.
  template <typename T>
  std::vector<T> get() const {
    uint64_t n = 1;
    for (uint64_t d : shape) n *= d;
    std::vector<T> out;
    std::vector<uint64_t> idx(shape.size(), 0);
    for (uint64_t k = 0; k < n; ++k) {
      int64_t off = 0;
      for (size_t a = 0; a < shape.size(); ++a) off += static_cast<int64_t>(idx[a]) * strides[a];
      T v;
      std::memcpy(&v, base() + off * static_cast<int64_t>(width), sizeof(T));
      out.push_back(v);
      for (size_t a = shape.size(); a-- > 0;) {
        if (++idx[a] < shape[a]) break;
        idx[a] = 0;
      }
    }
    return out;
  }
};

}  // namespace ostrel::cpu::ew::testing
