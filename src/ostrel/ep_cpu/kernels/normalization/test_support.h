// Test-only helpers of the normalisation family's tests: nodes with
// attributes, kernels from factories, runs over owned tensors, half-type
// conversions and a NaN-aware closeness matcher.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/ep_cpu/kernels/frame/test_views.h"
#include "ostrel/ep_cpu/kernels/normalization/normalization.h"
#include "ostrel/ep_cpu/kernels/normalization/row_kernels.h"
#include "ostrel/ir/attribute.h"
#include "ostrel/ir/graph.h"
#include "support/half.h"

namespace ostrel::cpu::testing {

// The vector row-kernel tables this CPU can run (AVX2, then AVX-512).
inline std::vector<const norm::RowKernels*> vector_row_tables() {
  // Fills in the CPU feature data that __builtin_cpu_supports reads; calling it again is harmless.
  __builtin_cpu_init();
  std::vector<const norm::RowKernels*> tables;
  if (norm::row_kernels_avx2() != nullptr && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
    tables.push_back(norm::row_kernels_avx2());
  // A non-empty list means the AVX2 entry was accepted, so AVX-512 is never listed alone. All
  // three features must be reported: with avx512f but no avx512dq, the list stays at AVX2.
  if (!tables.empty() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512vl"))
    tables.push_back(norm::row_kernels_avx512());
  // Empty on a CPU without AVX2 or FMA, so callers must loop zero times or skip.
  return tables;
}

inline Attr float_attr(std::string name, float v) { return {std::move(name), ir::AttributeValue::Float{v}}; }

// An error comes back unchanged, so refusal tests can match its message. Passing views of one
// tensor as both input and output makes an in-place run.
inline ep::EpResult<void> run(const ep::Kernel& kernel, std::vector<ep::TensorView> inputs,
                              std::vector<ep::TensorViewMut> outputs) {
  return kernel.execute(inputs, outputs);
}

inline OwnedTensor f32(std::vector<uint64_t> shape, const std::vector<float>& values) {
  return OwnedTensor::of<float>(ir::DataType::Float32, std::move(shape), values);
}
// Stores raw 16-bit patterns, 1.0f as 0x3C00, so results can be compared bit for bit through
// get<uint16_t>().
inline OwnedTensor f16(std::vector<uint64_t> shape, const std::vector<float>& values) {
  std::vector<uint16_t> bits;
  for (float v : values) bits.push_back(support::f32_to_f16_bits(v));
  return OwnedTensor::of<uint16_t>(ir::DataType::Float16, std::move(shape), bits);
}
// Shares its uint16_t storage with f16; only the dtype tells the two apart. Here 1.0f is 0x3F80.
inline OwnedTensor bf16(std::vector<uint64_t> shape, const std::vector<float>& values) {
  std::vector<uint16_t> bits;
  for (float v : values) bits.push_back(support::f32_to_bf16_bits(v));
  return OwnedTensor::of<uint16_t>(ir::DataType::BFloat16, std::move(shape), bits);
}
// Float16 or BFloat16 elements widened to f32.
inline std::vector<float> widened(const OwnedTensor& t) {
  std::vector<float> out;
  // Any dtype other than Float16 is decoded as BFloat16, so pass only these two.
  for (uint16_t b : t.get<uint16_t>())
    out.push_back(t.dtype == ir::DataType::Float16 ? support::f16_bits_to_f32(b) : support::bf16_bits_to_f32(b));
  return out;
}

// Element-wise closeness with a relative and absolute tolerance; NaN
// matches NaN and infinities match exactly.
inline ::testing::AssertionResult all_close(const std::vector<float>& got, const std::vector<float>& want,
                                            float rel = 2e-6f, float abs = 1e-6f) {
  // Must come first, since the loop indexes want by got's size.
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << "size " << got.size() << " != " << want.size();
  for (size_t i = 0; i < got.size(); ++i) {
    const float g = got[i], w = want[i];
    // Infinities need ==, because an infinite want makes the tolerance infinite and would accept
    // any finite value. A NaN against a finite want fails the <=. With the defaults, want 100
    // allows 1e-6 + 2e-4 = 2.01e-4.
    if (std::isnan(w) ? std::isnan(g) : (std::isinf(w) ? g == w : std::fabs(g - w) <= abs + rel * std::fabs(w)))
      continue;
    return ::testing::AssertionFailure() << "element " << i << ": got " << g << ", want " << w;
  }
  // Two empty vectors also end here and count as close.
  return ::testing::AssertionSuccess();
}

}  // namespace ostrel::cpu::testing
