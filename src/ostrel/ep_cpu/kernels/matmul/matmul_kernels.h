// Kernel objects and factories of the dense matrix products: MatMul and Gemm
// of the default domain, FusedMatMulBias and FusedGemm of "com.microsoft".
//
// Two Float16 or two BFloat16 operands are multiplied by the half GEMM,
// which reads them in place and accumulates in single precision (a constant
// Float16 weight that is not contiguous through the kernel's contiguous
// copy); one row times a constant Float16 weight (decode) runs over the
// weight's transposed half-precision copy. Other inputs of Float32, Float16,
// BFloat16 or Float64 are read as f32 and multiplied by the single-precision
// GEMM routines. Results are converted to the output's element type on
// writing. A constant input (flagged through set_constant_inputs before the
// first run) is converted once per kernel, and a constant weight's transposed
// or packed copy is made once; the cells are filled on the first run that
// needs them, so one kernel may run on several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "ostrel/ep_api/kernel.h"
#include "ostrel/ep_api/op_kernel_table.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/ep_cpu/kernels/matmul/matmul_state.h"

namespace ostrel::cpu {

// The matrix-product kernels keep their prepared constant inputs (f32
// copies, transposes, packed panels) in one MatMulState, shared under the
// weight identities the session hands over.
template <typename Self>
class MatMulStateKernel : public FrontEndKernel<Self> {
 public:
  void set_constant_inputs(std::span<const uint8_t> flags) override { state_.set_constant_inputs(flags); }
  ep::EpResult<void> prepare(std::span<const std::optional<ep::ConstantInput>> constant_inputs,
                             const std::shared_ptr<ep::ExecutionProvider>&) override {
    state_.take_weight_identities(constant_inputs);
    return {};
  }
  MatMulState& state() const { return state_; }

 private:
  mutable MatMulState state_;
};

// MatMul: numpy matrix product of inputs A and B.
class MatMulKernel final : public MatMulStateKernel<MatMulKernel> {
 public:
  explicit MatMulKernel(std::optional<uint64_t> work_estimate = std::nullopt) : work_estimate_(work_estimate) {}

  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
  // Arithmetic operations of the product (2·batch·M·N·K) when the creation
  // shapes told them.
  std::optional<uint64_t> size_hint() const override { return work_estimate_; }
  std::optional<uint64_t> work_estimate() const { return work_estimate_; }
  // Only a constant operand's prepared copies depend on its extents: the
  // products of two activations (attention scores) serve any.
  bool serves_any_extents() const override { return !state().is_constant(0) && !state().is_constant(1); }

 private:
  std::optional<uint64_t> work_estimate_;
};

// MatMul's compute entry; also the GEMM step of kernels that embed a
// MatMulKernel (two inputs, one output).
ep::EpResult<void> run_matmul_op(const MatMulKernel& kernel, std::span<const ep::TensorView> inputs,
                                 std::span<ep::TensorViewMut> outputs);

// FusedMatMulBias: A x B + bias, the bias broadcast to the output.
class FusedMatMulBiasKernel final : public MatMulStateKernel<FusedMatMulBiasKernel> {
 public:
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
};

// FusedGemm: max(0, A x B + C), C broadcast to the output.
class FusedGemmKernel final : public MatMulStateKernel<FusedGemmKernel> {
 public:
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
};

// Gemm: alpha · op(A) · op(B) + beta · C for 2-D A and B, C optional and
// broadcast to [M, N].
class GemmKernel final : public MatMulStateKernel<GemmKernel> {
 public:
  GemmKernel(float alpha, float beta, bool trans_a, bool trans_b)
      : alpha_(alpha), beta_(beta), trans_a_(trans_a), trans_b_(trans_b) {}

  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;

  float alpha() const { return alpha_; }
  float beta() const { return beta_; }
  bool trans_a() const { return trans_a_; }
  bool trans_b() const { return trans_b_; }

 private:
  ep::EpResult<void> run_half(HalfMode mode, const ep::TensorView& a, const ep::TensorView& b,
                              const ep::TensorView* c_view, ep::TensorViewMut& out) const;

  float alpha_;
  float beta_;
  bool trans_a_;
  bool trans_b_;
};

// 2 × max(batch, 1) × M × N × K for A and B of the given shapes (1-D operands
// promoted, batch axes broadcast), saturating at the largest 64-bit value;
// none unless both shapes are known, at least 1-D and agree.
std::optional<uint64_t> matmul_work_estimate(ep::KnownInputShapes input_shapes);

// Build operations of the factories. Only MatMul reads the input shapes,
// only Gemm reads attributes ("alpha" and "beta" as Float, default 1;
// "transA" and "transB" as Int, set when nonzero); none refuses a node.
ep::EpResult<std::unique_ptr<ep::Kernel>> build_matmul_kernel(const ep::KernelNodeInfo& node,
                                                              ep::KnownInputShapes input_shapes);
ep::EpResult<std::unique_ptr<ep::Kernel>> build_fused_matmul_bias_kernel(const ep::KernelNodeInfo& node,
                                                                         ep::KnownInputShapes input_shapes);
ep::EpResult<std::unique_ptr<ep::Kernel>> build_gemm_kernel(const ep::KernelNodeInfo& node,
                                                            ep::KnownInputShapes input_shapes);
ep::EpResult<std::unique_ptr<ep::Kernel>> build_fused_gemm_kernel(const ep::KernelNodeInfo& node,
                                                                  ep::KnownInputShapes input_shapes);

// The same as registry entries: MatMul and Gemm ("", since 1), FusedMatMulBias
// and FusedGemm ("com.microsoft", since 1).
std::unique_ptr<ep::KernelFactory> matmul_kernel_factory();
std::unique_ptr<ep::KernelFactory> fused_matmul_bias_kernel_factory();
std::unique_ptr<ep::KernelFactory> gemm_kernel_factory();
std::unique_ptr<ep::KernelFactory> fused_gemm_kernel_factory();

}  // namespace ostrel::cpu
