// Test-only helpers of the reduction tests: nodes with attributes, kernels
// from their factories, typed tensors and runs.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/ep_cpu/kernels/frame/test_views.h"
#include "ostrel/ep_cpu/kernels/reduction/reduction.h"
#include "ostrel/ir/attribute.h"
#include "ostrel/ir/graph.h"
#include "support/half.h"

namespace ostrel::cpu::testing {

// Wraps the attributes in a node through node_with and passes it to the build overload that takes
// a node, so a test spells out only the attributes.
inline std::unique_ptr<ep::Kernel> build(const std::unique_ptr<ep::KernelFactory>& factory,
                                         std::vector<Attr> attrs) {
  return build(factory, node_with(std::move(attrs)));
}

inline OwnedTensor f32_tensor(std::vector<float> values, std::vector<uint64_t> shape) {
  return OwnedTensor::of<float>(ir::DataType::Float32, std::move(shape), values);
}
inline OwnedTensor i64_tensor(std::vector<int64_t> values, std::vector<uint64_t> shape) {
  return OwnedTensor::of<int64_t>(ir::DataType::Int64, std::move(shape), values);
}
inline OwnedTensor i32_tensor(std::vector<int32_t> values, std::vector<uint64_t> shape) {
  return OwnedTensor::of<int32_t>(ir::DataType::Int32, std::move(shape), values);
}
inline OwnedTensor i64_vector(std::vector<int64_t> values) {
  // The length is read before the move, because a moved-from vector no longer has a dependable
  // size; {3, 1, 2} gets shape {3}.
  const uint64_t n = values.size();
  return i64_tensor(std::move(values), {n});
}
// Converts each float to its 16-bit pattern, so 1.0f is stored as 0x3C00; values that half
// precision cannot hold do not survive exactly.
inline OwnedTensor f16_tensor(const std::vector<float>& values, std::vector<uint64_t> shape) {
  std::vector<uint16_t> bits;
  for (float v : values) bits.push_back(support::f32_to_f16_bits(v));
  return OwnedTensor::of<uint16_t>(ir::DataType::Float16, std::move(shape), bits);
}
// Same uint16_t storage as f16_tensor but another encoding (1.0f is 0x3F80), so only the dtype
// tells the two apart.
inline OwnedTensor bf16_tensor(const std::vector<float>& values, std::vector<uint64_t> shape) {
  std::vector<uint16_t> bits;
  for (float v : values) bits.push_back(support::f32_to_bf16_bits(v));
  return OwnedTensor::of<uint16_t>(ir::DataType::BFloat16, std::move(shape), bits);
}

// Taking vectors by value lets a test pass braced lists of views; the tensors behind the views
// must outlive the call.
inline ep::EpResult<void> run(const ep::Kernel& kernel, std::vector<ep::TensorView> inputs,
                              std::vector<ep::TensorViewMut> outputs) {
  return kernel.execute(inputs, outputs);
}

// Runs `kernel` on `inputs` into a fresh output of `dtype` and `shape`.
inline ep::EpResult<OwnedTensor> run_into(const ep::Kernel& kernel, std::vector<ep::TensorView> inputs,
                                          ir::DataType dtype, std::vector<uint64_t> shape) {
  // The output starts zeroed, so an element the kernel leaves unwritten reads as 0.
  OwnedTensor out = OwnedTensor::zeros(dtype, std::move(shape));
  std::vector<ep::TensorViewMut> outputs{out.out()};
  auto r = kernel.execute(inputs, outputs);
  // A refused run yields only the error; the output tensor is dropped.
  if (!r) return tl::unexpected(r.error());
  return out;
}

}  // namespace ostrel::cpu::testing
