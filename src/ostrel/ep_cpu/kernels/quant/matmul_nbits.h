// MatMulNBits ("com.microsoft", since 1): Y = A × Wᵀ for a floating-point A
// [..., K] and a weight W [N, K] stored as 2-, 4- or 8-bit blocks with a
// scale and an optional zero point per block, optional group indices and an
// optional bias.
//
// Constant weights (flagged through set_constant_inputs) are prepared once
// into the form their path reads; one kernel may run on several threads at
// once, the first finished preparation being kept. The kernels of one node
// (one per input shape) share those forms under the weights' identities, so
// that a new prompt length does not prepare the weight again.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "ostrel/ep_api/kernel.h"
#include "ostrel/ep_api/op_kernel_table.h"
#include "ostrel/ep_cpu/gemm/transposed_weight_cache.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/ep_cpu/kernels/quant/nbits_format.h"
#include "ostrel/ep_cpu/kernels/quant/nbits_tiles.h"

namespace ostrel::cpu {

// A value built at most once and then shared; of two concurrent builders the
// first to finish is kept.
template <typename T>
class OnceCell {
 public:
  std::shared_ptr<const T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  std::shared_ptr<const T> insert(std::shared_ptr<const T> value) const {
    std::lock_guard lock(mutex_);
    if (!value_) value_ = std::move(value);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const T> value_;
};

// Process settings the kernel reads: 16-bit activations for 8-bit weights
// (with accuracy_level above 1) and their group size.
struct NBitsSettings {
  bool act16 = true;
  uint64_t act16_group = 32;
  // The one-row tile paths of 4- and 8-bit weights at accuracy_level 4
  // (CORVANE_CPU_ARM64_INT4_DIRECT; the layout is portable).
  bool int4_direct = false;
};

class MatMulNBitsKernel final : public FrontEndKernel<MatMulNBitsKernel> {
 public:
  MatMulNBitsKernel(nbits::Params params, int64_t accuracy_level, NBitsSettings settings = {})
      : params_(params), accuracy_level_(accuracy_level), settings_(settings) {}

  void set_constant_inputs(std::span<const uint8_t> flags) override;
  ep::EpResult<void> prepare(std::span<const std::optional<ep::ConstantInput>> constant_inputs,
                             const std::shared_ptr<ep::ExecutionProvider>& provider) override;
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;

  const nbits::Params& params() const { return params_; }
  int64_t accuracy_level() const { return accuracy_level_; }
  bool weight_prepacked() const { return false; }
  bool input_constant(size_t i) const { return i < constant_.size() && constant_[i]; }

  // At session build, after prepare() with the same inputs: makes the
  // prepared forms that the node's later kernels read (4-bit weights at
  // accuracy level 4, 2-bit weights) from its constant B, scales and zero
  // points, into the shared table; nothing when they have no identities or
  // a run would refuse them. `has_zero_points`: the node has a zero point
  // input.
  void prepare_shared_forms(std::span<const std::optional<ep::ConstantInput>> inputs, bool has_zero_points) const;

  // Which prepared forms have been kept (for tests).
  bool has_dense() const { return dense_nk_.get() != nullptr; }
  bool has_int8() const { return int8_.get() != nullptr; }
  bool has_packed() const { return packed_.get() != nullptr; }
  bool has_u8() const { return u8_.get() != nullptr; }
  bool has_tiles() const { return tiles4_.get() != nullptr || tiles8_.get() != nullptr; }

  // Which product bodies run: the widest the CPU has, the AVX2 ones or the
  // scalar references (tests compare them bit for bit).
  enum class Bodies : uint8_t { Best, Avx2, Scalar };
  static void force_bodies(Bodies bodies);

 private:
  // The prepared forms, each under its own tag in the shared table.
  enum class Form : uint8_t { Int8, Tiles4, Packed, U8, Tiles8 };
  template <typename T, typename Build, typename Place>
  std::shared_ptr<const T> prepared(const OnceCell<T>& cell, Form form, bool constant, bool has_zero_points,
                                    Build build, Place place) const;

  nbits::Params params_;
  int64_t accuracy_level_;
  NBitsSettings settings_;
  std::array<bool, 5> constant_{};
  // Identities of the constant B, scales and zero points (owner 0: none);
  // the forms are shared only when B and the scales have one.
  std::array<WeightIdentity, 3> identity_{};
  OnceCell<std::vector<float>> dense_nk_;
  OnceCell<nbits::TileLayout> int8_;
  OnceCell<nbits::TileLayout> tiles4_;
  OnceCell<nbits::PackedWeight> packed_;
  OnceCell<nbits::U8Prepack> u8_;
  OnceCell<nbits::TileLayout> tiles8_;
};

// Creation: reads and checks "K", "N", "bits", "weight_prepacked",
// "block_size" and "accuracy_level"; refusals are KernelFailed
// "MatMulNBits: ...".
ep::EpResult<std::unique_ptr<ep::Kernel>> build_matmul_nbits_kernel(const ep::KernelNodeInfo& node,
                                                                   NBitsSettings settings = {});

// Drops the shared prepared forms of one weight owner's weights (kernels
// keep the ones they hold).
void release_nbits_weights(uint64_t owner);
// Shared prepared forms held (for tests).
size_t shared_nbits_form_count();

}  // namespace ostrel::cpu
