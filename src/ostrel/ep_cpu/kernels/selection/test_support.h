// Test-only helpers of the selection kernel tests: typed tensors and runs.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <utility>
#include <vector>

#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/ep_cpu/kernels/frame/test_views.h"
#include "ostrel/ep_cpu/kernels/selection/selection.h"
#include "ostrel/ir/attribute.h"
#include "ostrel/ir/graph.h"

namespace ostrel::cpu::testing {

// Gives the kernel tests short ways to make typed tensors from a shape and a list of values, and
// to execute a kernel on braced lists of views. The values are given in row-major order.
inline OwnedTensor i64s(std::vector<uint64_t> shape, const std::vector<int64_t>& values) {
  return tensor_of<int64_t>(ir::DataType::Int64, std::move(shape), values);
}
inline OwnedTensor i32s(std::vector<uint64_t> shape, const std::vector<int32_t>& values) {
  return tensor_of<int32_t>(ir::DataType::Int32, std::move(shape), values);
}
inline OwnedTensor f32s(std::vector<uint64_t> shape, const std::vector<float>& values) {
  return tensor_of<float>(ir::DataType::Float32, std::move(shape), values);
}
// Element i holds i (numpy's arange).
inline OwnedTensor arange_i32(std::vector<uint64_t> shape) {
  // The element count is taken before the shape is moved away in the return.
  std::vector<int32_t> v(count_of(shape));
  std::iota(v.begin(), v.end(), 0);
  return i32s(std::move(shape), v);
}

// The vectors are taken by value so that outputs is a mutable local, as execute's span of
// non-const views requires.
inline ep::EpResult<void> run(const ep::Kernel& kernel, std::vector<ep::TensorView> inputs,
                              std::vector<ep::TensorViewMut> outputs) {
  return kernel.execute(inputs, outputs);
}

}  // namespace ostrel::cpu::testing
