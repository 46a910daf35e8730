// Test-only: the shared owned test tensor seen as compute operands, with any
// layout (negative strides start from `origin`).
#pragma once

#include <cstring>
#include <numeric>
#include <vector>

#include "ostrel/ep_cpu/kernels/elementwise/frame.h"
#include "ostrel/ep_cpu/kernels/frame/test_views.h"

namespace ostrel::cpu::ew::testing {

struct TestTensor : cpu::testing::OwnedTensor {
  int64_t origin = 0;  // element index of element 0 in storage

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
    if (!values.empty()) std::memcpy(t.storage.data(), values.data(), values.size() * sizeof(T));
    return t;
  }
  // Row-major zeros of `width`-byte elements (the width may differ from the
  // element type's, to test unusual layouts).
  static TestTensor zeros(ir::DataType dtype, std::vector<uint64_t> shape, size_t width) {
    TestTensor t;
    static_cast<OwnedTensor&>(t) = OwnedTensor::zeros(dtype, std::move(shape));
    t.width = width;
    t.storage.assign((cpu::testing::count_of(t.shape) * width + 7) / 8 + 1, 0);
    return t;
  }

  // Logical row-major elements through the strides.
  template <typename T>
  std::vector<T> get() const {
    OwnedTensor at_origin = *this;
    at_origin.byte_offset = static_cast<uint64_t>(origin) * width;
    return at_origin.get<T>();
  }
};

}  // namespace ostrel::cpu::ew::testing
