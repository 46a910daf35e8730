// Test-only helpers of the movement kernel tests: nodes with attributes,
// kernels from their factories, int32 ramps and runs over owned tensors.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/ep_cpu/kernels/frame/test_views.h"
#include "ostrel/ep_cpu/kernels/movement/movement.h"
#include "ostrel/ir/attribute.h"
#include "ostrel/ir/graph.h"

namespace ostrel::cpu::testing {

// Element i holds i + 1 (the generator's ramp).
inline OwnedTensor ramp_i32(std::vector<uint64_t> shape, int32_t base = 0) {
  std::vector<int32_t> v(count_of(shape));
  std::iota(v.begin(), v.end(), base + 1);
  return tensor_of<int32_t>(ir::DataType::Int32, std::move(shape), v);
}

inline OwnedTensor i64_tensor(std::vector<int64_t> values, std::vector<uint64_t> shape) {
  return tensor_of<int64_t>(ir::DataType::Int64, std::move(shape), values);
}
inline OwnedTensor i64_vector(std::vector<int64_t> values) {
  const uint64_t n = values.size();
  return i64_tensor(std::move(values), {n});
}

inline ep::EpResult<void> run(const ep::Kernel& kernel, std::vector<ep::TensorView> inputs,
                              std::vector<ep::TensorViewMut> outputs) {
  return kernel.execute(inputs, outputs);
}

// A view of `t` seen through another layout (same storage).
inline ep::TensorView restrided(const OwnedTensor& t, std::vector<uint64_t> shape, std::vector<int64_t> strides,
                                uint64_t byte_offset = 0) {
  ep::TensorView v = t.view();
  v.shape = std::move(shape);
  v.strides = std::move(strides);
  v.byte_offset = byte_offset;
  return v;
}

}  // namespace ostrel::cpu::testing
