// Test-only helpers of the shape and metadata operator tests: nodes with
// attributes, kernels from their factories, and runs over owned tensors.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/ep_cpu/kernels/frame/test_views.h"
#include "ostrel/ep_cpu/kernels/shape_ops/shape_ops.h"
#include "ostrel/ir/attribute.h"
#include "ostrel/ir/graph.h"

namespace ostrel::cpu::testing {

inline ir::AttributeValue tensor_value(ir::DataType dtype, std::vector<uint8_t> bytes, std::vector<uint64_t> dims = {}) {
  ir::TensorData t;
  t.dtype = dtype;
  t.dims = std::move(dims);
  t.data = std::move(bytes);
  return ir::AttributeValue::Tensor{std::move(t)};
}

// The kernel a factory builds for `node`; fails the test on a refusal.

inline OwnedTensor i64_tensor(std::vector<int64_t> values, std::vector<uint64_t> shape) {
  return OwnedTensor::of<int64_t>(ir::DataType::Int64, std::move(shape), values);
}
inline OwnedTensor i64_vector(std::vector<int64_t> values) {
  const uint64_t n = values.size();
  return i64_tensor(std::move(values), {n});
}

inline ep::EpResult<void> run(const ep::Kernel& kernel, std::vector<ep::TensorView> inputs,
                              std::vector<ep::TensorViewMut> outputs) {
  return kernel.execute(inputs, outputs);
}

// The raw bytes of a row-major tensor's elements.
inline std::vector<uint8_t> bytes_of(const OwnedTensor& t) {
  auto bytes = t.view().to_contiguous_bytes();
  EXPECT_TRUE(bytes.has_value());
  return bytes ? *bytes : std::vector<uint8_t>{};
}

}  // namespace ostrel::cpu::testing
