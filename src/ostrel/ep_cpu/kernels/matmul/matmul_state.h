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
  std::vector<float> values;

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
// and the transposed and packed weight cells (MatMulWeightState), and the f32
// copies of constant inputs 0 and 1.
struct MatMulState {
  MatMulWeightState weights;
  ConstantInputCell copies[2];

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

// A x B under `plan` into a new f32 vector of plan.total elements, row-major.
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
