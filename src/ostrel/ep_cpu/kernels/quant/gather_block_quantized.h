// GatherBlockQuantized ("com.microsoft"): rows of a block-quantised table
// (2-, 4- or 8-bit values packed in bytes, a scale and an optional zero
// point per block along the last axis) gathered by index and dequantised.
#pragma once

#include <cstdint>
#include <span>

#include "ostrel/ep_api/kernel.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"

namespace ostrel::cpu {

class GatherBlockQuantizedKernel final : public FrontEndKernel<GatherBlockQuantizedKernel> {
 public:
  // The attributes as read and checked by the factory.
  GatherBlockQuantizedKernel(int64_t gather_axis, int64_t quantize_axis, int64_t block_size, uint64_t bits)
      : gather_axis_(gather_axis), quantize_axis_(quantize_axis), block_size_(block_size), bits_(bits) {}

  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;

 private:
  int64_t gather_axis_;
  int64_t quantize_axis_;
  int64_t block_size_;
  uint64_t bits_;
};

}  // namespace ostrel::cpu
