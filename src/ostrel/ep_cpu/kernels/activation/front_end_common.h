// Pieces shared by the activation front ends: the direct-or-staged store of
// f32 results and the input checks of the bias activations.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/ep_api/ep_error.h"
#include "ostrel/ep_api/tensor_view.h"
#include "ostrel/ep_cpu/kernels/activation/element_kernels.h"
#include "ostrel/ep_cpu/kernels/frame/half_staging.h"

namespace ostrel::cpu::act {

using ByteRange = std::pair<uintptr_t, uintptr_t>;

// The bytes of n f32 values starting at `values`.
ByteRange f32_range(const float* values, uint64_t n);

// Stores n results of `body(out, count)` into `output`: computed straight
// into a contiguous host Float32 output of n elements that overlaps none of
// `inputs`; otherwise computed serially into scratch and stored through the
// converting writer under `op` (a dense half-precision output narrowed over
// the pool).
template <typename Body>
ep::EpResult<void> store_f32_results(std::string_view op, const ep::TensorViewMut& output, uint64_t n,
                                     std::span<const ByteRange> inputs, const Body& body) {
  if (ep::output_view_disjoint_from_inputs(output, n, inputs)) {
    if (auto r = output.validate(); !r) return r;
    if (n > 0) body(output.base_as<float>(), n);
    return {};
  }
  // The body writes every element: the scratch is kept from run to run and
  // never zeroed.
  thread_local AlignedFloats scratch;
  scratch.reserve_discard(n);
  {
    ForceSerialScope serial;
    if (n > 0) body(scratch.data(), n);
  }
  return write_f32_values(output, std::span<const float>(scratch.data(), n), op);
}

// The input's type must be Float16, BFloat16 or Float32, and every present
// input and every output must share it.
ep::EpResult<void> check_bias_activation_dtypes(std::string_view op, std::span<const ep::TensorView> inputs,
                                                std::span<const ep::TensorViewMut> outputs);
// X has rank at least 1 and the bias as many elements as X's last extent;
// returns that count.
ep::EpResult<uint64_t> check_bias_shape(std::span<const uint64_t> x_shape, uint64_t bias_count, std::string_view op);

}  // namespace ostrel::cpu::act
