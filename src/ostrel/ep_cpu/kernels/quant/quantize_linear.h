// Linear quantisation of the default domain: QuantizeLinear and
// DequantizeLinear (per tensor, per axis and in blocks along the axis) and
// DynamicQuantizeLinear, with the value readers and the scale/zero-point
// checks they share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ostrel/ep_api/kernel.h"
#include "ostrel/ep_api/op_kernel_table.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"

namespace ostrel::cpu {

// Element i of a row-major input uses scale entry 0 when there is one scale,
// else ((i / inner) mod axis_len) / block.
// A scale of the input's rank (blocked, `full_rank`) repeats that for every
// index before the axis.
struct QuantizationLayout {
  uint64_t axis_len = 1;
  uint64_t inner = 1;
  uint64_t block = 1;
  uint64_t scale_count = 1;
  bool full_rank = false;

  uint64_t scale_index(uint64_t i) const {
    if (scale_count == 1) return 0;
    const uint64_t blocked = ((i / inner) % axis_len) / block;
    if (!full_rank) return blocked;
    const uint64_t blocks = (axis_len + block - 1) / block;
    return (i / (inner * axis_len)) * blocks * inner + blocked * inner + i % inner;
  }
};

// Float32, Float16 or BFloat16 values as f32 (a BFloat16 NaN made quiet);
// "{op}: only Float32, Float16, and BFloat16 inputs are supported, got {}".
ep::EpResult<std::vector<float>> float_values_as_f32(std::string_view op, const ep::TensorView& view);
// Int8, Uint8 or Int32 values; "{op}: only Int8, Uint8, and Int32 quantized
// tensors are supported, got {}".
ep::EpResult<std::vector<int32_t>> quantized_values_as_i32(std::string_view op, const ep::TensorView& view);

// The scale (rank 0 or 1, finite and positive) and the zero point (none, one
// value or one per scale, rank 0 or 1) against the input's dimensions.
ep::EpResult<QuantizationLayout> check_quantization_params(std::string_view op, std::span<const uint64_t> dims,
                                                           size_t scale_rank, std::span<const float> scale,
                                                           std::optional<size_t> zero_point_rank,
                                                           size_t zero_point_count, int64_t axis,
                                                           std::optional<int64_t> block_size);

// The same for a blocked scale (and zero point, when given) of the input's
// rank, the standard form of blocked quantisation: every extent equal to the
// input's but ceil(extent / block) along the axis.
ep::EpResult<QuantizationLayout> check_full_rank_blocks(std::string_view op, std::span<const uint64_t> dims,
                                                        std::span<const uint64_t> scale_dims,
                                                        std::span<const float> scale,
                                                        const std::vector<uint64_t>* zero_point_dims, int64_t axis,
                                                        int64_t block_size);

// QuantizeLinear and DequantizeLinear share the record: "axis" (default 1)
// and "block_size" (counted only when above 0).
class QuantizeLinearKernel final : public FrontEndKernel<QuantizeLinearKernel> {
 public:
  QuantizeLinearKernel(bool dequantize, std::optional<int64_t> block_size, int64_t axis)
      : dequantize_(dequantize), block_size_(block_size), axis_(axis) {}
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
  bool has_block_size() const { return block_size_.has_value(); }
  int64_t block_size() const { return block_size_.value_or(0); }
  int64_t axis() const { return axis_; }

 private:
  ep::EpResult<void> quantize(std::span<const ep::TensorView> inputs, std::span<ep::TensorViewMut> outputs) const;
  ep::EpResult<void> dequantize(std::span<const ep::TensorView> inputs, std::span<ep::TensorViewMut> outputs) const;

  bool dequantize_;
  std::optional<int64_t> block_size_;
  int64_t axis_;
};

class DynamicQuantizeLinearKernel final : public FrontEndKernel<DynamicQuantizeLinearKernel> {
 public:
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
};

ep::EpResult<std::unique_ptr<ep::Kernel>> build_quantize_linear_kernel(const ep::KernelNodeInfo& node);
ep::EpResult<std::unique_ptr<ep::Kernel>> build_dequantize_linear_kernel(const ep::KernelNodeInfo& node);

std::unique_ptr<ep::KernelFactory> quantize_linear_kernel_factory();
std::unique_ptr<ep::KernelFactory> dequantize_linear_kernel_factory();
std::unique_ptr<ep::KernelFactory> dynamic_quantize_linear_kernel_factory();

}  // namespace ostrel::cpu
