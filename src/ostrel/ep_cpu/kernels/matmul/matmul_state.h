// The per-kernel state of the matrix-product kernels (MatMul, FusedMatMulBias,
// FusedGemm, Gemm) and the view-level steps they share: operands read as f32
// (a constant input converted once per kernel), the product planned and
// computed over views, and the test whether a product may be written
// straight into its output.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ostrel/ep_api/ep_error.h"
#include "ostrel/ep_api/kernel.h"
#include "ostrel/ep_api/tensor_view.h"
#include "ostrel/ep_cpu/gemm/matmul.h"

namespace ostrel::cpu {

// The f32 copy of a constant input, with the storage and layout it was made
// from: it is served again only for that same storage, so a kernel that is
// handed another buffer never computes with a stale copy.
struct ConstantInputCopy {
  const std::byte* base = nullptr;
  ir::DataType dtype = ir::DataType::Undefined;
  std::vector<uint64_t> shape;
  std::vector<int64_t> strides;
  std::vector<float> values;      // the f32 copies
  std::vector<uint16_t> bits;     // the contiguous half copy: 16-bit patterns in row-major order

  bool made_from(const ep::TensorView& view) const;
};

// A once-initialised cell: the first copy stored wins, later ones are
// dropped; a stored copy never changes. Reads after the fill take no lock.
class ConstantInputCell {
 public:
  const ConstantInputCopy* get() const { return ready_.load(std::memory_order_acquire); }
  const ConstantInputCopy& fill(std::unique_ptr<ConstantInputCopy> copy);

 private:
  std::atomic<const ConstantInputCopy*> ready_{nullptr};
  std::mutex fill_;
  std::unique_ptr<ConstantInputCopy> owned_;
};

// Everything a matrix-product kernel keeps between runs: the constant flags
// and the transposed and packed weight cells (MatMulWeightState), the f32
// copies of constant inputs 0 and 1, and the contiguous copy of a constant
// Float16 input 1 that is not contiguous.
struct MatMulState {
  MatMulWeightState weights;
  ConstantInputCell copies[2];
  ConstantInputCell half_copy;

  // One byte per node input: input 0 is constant when byte 0 is nonzero,
  // input 1 when bit 0 of byte 1 is set; missing bytes mean not constant.
  void set_constant_inputs(std::span<const uint8_t> flags);
  bool is_constant(size_t input) const { return weights.is_constant(input); }
  // Shares the prepared copies of constant inputs 0 and 1 under the
  // identities the session gave them.
  void take_weight_identities(std::span<const std::optional<ep::ConstantInput>> constant_inputs);
};

// A matrix-product error as the kernel failure it is reported as.
ep::EpError gemm_failure(const GemmError& error);

// Input `input` (0 or 1) as f32: borrowed from a contiguous Float32 view,
// from the kernel's cell when the input is constant and was converted
// before, otherwise converted (and kept in the cell when constant). Element
// types other than the four float types fail naming `op`.
ep::EpResult<ep::F32Values> matmul_weight_f32(MatMulState& state, size_t input, const ep::TensorView& view,
                                              std::string_view op);

// The numpy matrix-product plan of A's and B's shapes, or its refusal.
ep::EpResult<MatMulPlan> matmul_view_plan(const ep::TensorView& a, const ep::TensorView& b);

// The weight of a single-row product with a Float16 B [k, n], as Wt [n, k]
// (N rows of K half-precision values): the kernel's transposed copy of a
// constant contiguous B (made on first use), or else B's own memory when B is
// a constant column-major view (strides [1, k]), whose bytes already are Wt.
// None otherwise.
std::optional<std::span<const uint16_t>> single_row_half_weight(MatMulState& state, const ep::TensorView& b,
                                                                uint64_t k, uint64_t n);

enum class HalfMode : uint8_t;

// F16 for two Float16 views, BF16 for two BFloat16 views, none otherwise.
std::optional<HalfMode> half_mode_of(const ep::TensorView& a, const ep::TensorView& b);

// The half-precision road: when A and B are both Float16 or both BFloat16
// and both contiguous, A x B under `plan` computed by the half GEMM into a
// new f32 vector of plan.total elements (zeros when the product is empty or
// k is 0), or the views' access error. None for any other pair: the caller
// takes the f32 road.
std::optional<ep::EpResult<std::vector<float>>> matmul_half_dispatch(const ep::TensorView& a, const ep::TensorView& b,
                                                                     const MatMulPlan& plan);

// MatMul's half road for a constant Float16 B that is not contiguous (A
// Float16 and contiguous, at least two rows): the product over the kernel's
// contiguous copy of B. None when the road does not apply.
std::optional<ep::EpResult<std::vector<float>>> matmul_half_strided_weight(MatMulState& state,
                                                                           const ep::TensorView& a,
                                                                           const ep::TensorView& b,
                                                                           const MatMulPlan& plan);

// The kernel's contiguous row-major copy of its constant, non-contiguous
// Float16 input 1, made on first use; none for any other input, or when the
// copy was made from other storage.
std::optional<std::span<const uint16_t>> kernel_contiguous_half_weight(MatMulState& state, const ep::TensorView& b);

// A x B under `plan` into a new f32 vector of plan.total elements, row-major:
// the half road when matmul_half_dispatch takes it, else the f32 road.
ep::EpResult<std::vector<float>> matmul_compute(MatMulState& state, const ep::TensorView& a,
                                                const ep::TensorView& b, const MatMulPlan& plan, bool own,
                                                std::string_view op);

// Whether a result may be computed straight into `out`: a contiguous Float32
// view in CPU memory whose bytes overlap none of the bytes that the inputs
// the kernel reads (A and B, and a bias read after the product) address on
// the same device.
bool matmul_output_writable(std::initializer_list<const ep::TensorView*> inputs, const ep::TensorViewMut& out);

// The f32 storage of an output that matmul_output_writable accepted, all of
// its elements, after its structural and bounds checks.
ep::EpResult<std::span<float>> direct_output(const ep::TensorViewMut& out);

}  // namespace ostrel::cpu
