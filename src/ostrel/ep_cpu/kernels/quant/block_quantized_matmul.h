// BlockQuantizedMatMul ("pkg.velk"): Y = A · W + bias for a weight of N rows
// of K values stored block-quantised in one of the block formats. The weight
// is dequantised to a dense K × N f32 matrix and multiplied by the f32 GEMM;
// a constant weight's dense matrix is kept for later runs within a byte
// budget (identity and dense caches shared with BlockQuantizedMoE).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "ostrel/ep_api/kernel.h"
#include "ostrel/ep_api/op_kernel_table.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/ep_cpu/kernels/quant/block_formats.h"
#include "ostrel/ep_cpu/kernels/quant/packed_weight.h"

namespace ostrel::cpu {

// W[k][n] = value k of packed row n, K × N row-major, from exactly
// N × ceil(K / QK) blocks.
ep::EpResult<std::vector<float>> dequantize_packed_b(BlockFormat format, uint64_t k, uint64_t n,
                                                     std::span<const uint8_t> bytes);

class BlockQuantizedMatMulKernel final : public FrontEndKernel<BlockQuantizedMatMulKernel> {
 public:
  BlockQuantizedMatMulKernel(uint64_t k, uint64_t n, BlockFormat format, uint64_t cache_budget)
      : dense_(cache_budget), k_(k), n_(n), format_(format) {}

  void set_constant_inputs(std::span<const uint8_t> flags) override {
    use_constant_cache_ = flags.size() >= 2 && (flags[1] & 1) != 0;
  }
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;

  uint64_t k() const { return k_; }
  uint64_t n() const { return n_; }
  BlockFormat format() const { return format_; }
  // How many times this kernel dequantised its weight.
  uint64_t dense_builds() const { return builds_.load(); }
  const DenseWeightCache& dense_cache() const { return dense_; }
  uint64_t identity_generation() const { return identity_.generation(); }

 private:
  ep::EpResult<DenseWeight> dense_weight(const ep::TensorView& packed) const;

  // The dense matrix of the constant packed_B, per identity of its storage.
  mutable DenseWeightCache dense_;
  uint64_t k_, n_;
  mutable PackedIdentitySlot identity_;
  bool use_constant_cache_ = false;
  BlockFormat format_;
  mutable std::atomic<uint64_t> builds_{0};
};

using BlockFormatParser = ep::EpResult<BlockFormat> (*)(std::string_view name);

// Reads "K", "N", "block_layout_version" and "format" (through `parse`).
ep::EpResult<std::unique_ptr<ep::Kernel>> build_block_quantized_matmul_kernel(const ep::KernelNodeInfo& node,
                                                                              BlockFormatParser parse,
                                                                              uint64_t cache_budget);

}  // namespace ostrel::cpu
