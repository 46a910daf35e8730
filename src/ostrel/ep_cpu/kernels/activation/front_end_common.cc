/*
 * Computes address ranges for overlap tests and checks the operands of bias activations before
 * anything is computed, with failures returned as kernel errors that open with the operator's
 * name. The dtype check reads inputs[0], and outputs[0] for its mismatch text, so operand counts
 * must be checked before it.
 */
#include "ostrel/ep_cpu/kernels/activation/front_end_common.h"

#include <fmt/format.h>

#include <limits>

namespace ostrel::cpu::act {

ByteRange f32_range(const float* values, uint64_t n) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(values);
  uintptr_t end = 0;
  uint64_t len = 0;
  // An overflowing length or end saturates to the highest address, so the range overlaps too much
  // rather than wrapping to a small end.
  if (__builtin_mul_overflow(n, uint64_t{4}, &len) || __builtin_add_overflow(start, len, &end))
    end = std::numeric_limits<uintptr_t>::max();
  return {start, end};
}

ep::EpResult<void> check_bias_activation_dtypes(std::string_view op, std::span<const ep::TensorView> inputs,
                                                std::span<const ep::TensorViewMut> outputs) {
  using ir::DataType;
  const DataType t = inputs[0].dtype;
  if (t != DataType::Float32 && t != DataType::Float16 && t != DataType::BFloat16)
    return ep::kernel_failed(fmt::format("{}: unsupported dtype {}; expected Float16, BFloat16, or Float32", op, t));
  bool same = true;
  // Inputs with null data are skipped, so a left-out bias cannot cause a mismatch.
  for (const auto& in : inputs) {
    if (in.data != nullptr && in.dtype != t) same = false;
  }
  for (const auto& out : outputs) {
    if (out.dtype != t) same = false;
  }
  if (!same)
    return ep::kernel_failed(fmt::format("{}: input and output dtypes must all match (got input {}, output {})", op, t,
                                         outputs[0].dtype));
  return {};
}

ep::EpResult<uint64_t> check_bias_shape(std::span<const uint64_t> x_shape, uint64_t bias_count, std::string_view op) {
  if (x_shape.empty()) return ep::kernel_failed(fmt::format("{}: X must have rank at least 1", op));
  if (bias_count != x_shape.back())
    return ep::kernel_failed(
        fmt::format("{}: bias has {} elements, expected last dimension {}", op, bias_count, x_shape.back()));
  return bias_count;
}

}  // namespace ostrel::cpu::act
