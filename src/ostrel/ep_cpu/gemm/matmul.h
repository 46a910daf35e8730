// The numeric core of MatMul and Gemm over single-precision data.
//
// matmul_plan applies numpy matrix-product semantics (1-D promotion, batch
// broadcasting); matmul_f32 routes the product: one row times a constant
// weight goes to the dot products over the weight's cached transpose, a few
// rows times a large constant weight to the small-M product, everything else
// to the GEMM dispatch (with the weight packed once when it is constant).
// gemm_f32 is Gemm's Y = alpha * op(A) * op(B) + beta * C.
//
// The kernel objects own a MatMulWeightState, which remembers the constant
// flags and identities of their inputs and the prepared copies of a constant
// weight, so that steady-state executions take no lock and do no weight
// preparation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/ep_cpu/gemm/gemm_error.h"
#include "ostrel/ep_cpu/gemm/packed_sgemm.h"
#include "ostrel/ep_cpu/gemm/transposed_weight_cache.h"

namespace ostrel::cpu {

struct TaskPoolRecord;

struct MatMulPlan {
  std::vector<uint64_t> a_batch;
  std::vector<uint64_t> b_batch;
  std::vector<uint64_t> a_batch_strides;
  std::vector<uint64_t> b_batch_strides;
  std::vector<uint64_t> out_batch;
  uint64_t m = 0, k = 0, n = 0;
  uint64_t mk = 0, kn = 0, mn = 0;
  uint64_t b_rank = 0;
  uint64_t batch = 1;  // product of out_batch
  uint64_t total = 0;  // output elements
};

tl::expected<MatMulPlan, GemmError> matmul_plan(std::span<const uint64_t> a_shape, std::span<const uint64_t> b_shape);

// numpy broadcast of two shapes aligned at the trailing axis.
tl::expected<std::vector<uint64_t>, GemmError> broadcast_shapes(std::span<const uint64_t> a,
                                                                std::span<const uint64_t> b);

class MatMulWeightState {
 public:
  MatMulWeightState() = default;
  MatMulWeightState(const MatMulWeightState&) = delete;
  MatMulWeightState& operator=(const MatMulWeightState&) = delete;
  ~MatMulWeightState();

  // Constant flags in input order, set before the first execution: an empty
  // list clears both, a list of one flag clears input 1's.
  void set_constant_inputs(std::span<const bool> flags);
  bool is_constant(size_t input) const { return input < 2 && constant_[input]; }

  // The identity under which a constant input's prepared copies are shared
  // with other kernels. Without one, copies stay private to this kernel.
  void set_weight_identity(size_t input, WeightIdentity identity);

 private:
  friend std::optional<std::span<const float>> kernel_transposed_weight_f32(MatMulWeightState&,
                                                                            std::span<const float>, uint64_t,
                                                                            uint64_t);
  friend std::optional<std::span<const uint16_t>> kernel_transposed_half_weight(MatMulWeightState&,
                                                                                std::span<const uint16_t>, uint64_t,
                                                                                uint64_t);
  friend const PackedB* kernel_packed_weight(MatMulWeightState&, std::span<const float>, bool, uint64_t, uint64_t);
  friend std::span<const float> kernel_weight_operand(MatMulWeightState&, std::span<const float>, uint64_t,
                                                      uint64_t);
  friend std::optional<std::span<const float>> kernel_rows_transposed_weight(MatMulWeightState&,
                                                                             std::span<const float>, uint64_t,
                                                                             uint64_t);
  friend const PackedB* kernel_single_row_panels(MatMulWeightState&, std::span<const float>, uint64_t, uint64_t);
  friend bool kernel_has_built_panels(MatMulWeightState&, uint64_t, uint64_t);

  template <class T>
  struct TransposedCell {
    const void* addr = nullptr;
    uint64_t rows = 0, cols = 0;
    bool inserted = false;
    // What the products read: `copy`, or a transpose the weight's owner lent.
    std::span<const T> values;
    std::shared_ptr<const std::vector<T>> copy;
  };
  struct PackedCell {
    const void* addr = nullptr;
    uint64_t k = 0, n = 0;
    bool trans = false;
    std::shared_ptr<const PackedB> packed;
  };

  bool constant_[2] = {false, false};
  std::optional<WeightIdentity> identity_[2];
  std::once_flag f32_once_;
  TransposedCell<float> f32_cell_;
  std::once_flag half_once_;
  TransposedCell<uint16_t> half_cell_;
  std::once_flag packed_once_;
  PackedCell packed_cell_;
  std::once_flag built_once_;
  uint64_t built_k_ = 0, built_n_ = 0;
  bool built_panels_ = false;
  // Input 1 rebuilt from its packed copy, for a product that reads the
  // matrix itself after the session gave its bytes up.
  std::once_flag unpacked_once_;
  uint64_t unpacked_k_ = 0, unpacked_n_ = 0;
  std::shared_ptr<const std::vector<float>> unpacked_;
  // The transposed copy that products of many rows read in place of
  // panels, for a weight kept in that form alone.
  std::once_flag rows_once_;
  const void* rows_addr_ = nullptr;
  uint64_t rows_k_ = 0, rows_n_ = 0;
  std::optional<std::span<const float>> rows_wt_;
  // The panels that single rows read, for a weight kept for them as
  // panels alone.
  std::once_flag single_once_;
  const void* single_addr_ = nullptr;
  uint64_t single_k_ = 0, single_n_ = 0;
  const PackedB* single_panels_ = nullptr;
};

// The shared transposed copy ([cols, rows]) of the weight `identity`, given
// as `data` [rows, cols]: made from its packed panels when it has some (its
// bytes in `data` are then never read), else from `data`; found in the
// process-wide cache when made before. Nullopt as cache_transposed_weight.
std::optional<CachedTranspose<float>> shared_transposed_weight_f32(WeightIdentity identity,
                                                                   std::span<const float> data, uint64_t rows,
                                                                   uint64_t cols);

// The kernel's transposed copy ([cols, rows]) of its constant input 1 given
// as `data` [rows, cols] (the transpose its owner lent, when it lent one);
// nullopt unless input 1 is constant, rows * cols fits and equals the
// length, and the cell (filled on first use) was made for this same buffer
// and shape.
std::optional<std::span<const float>> kernel_transposed_weight_f32(MatMulWeightState& state,
                                                                   std::span<const float> data, uint64_t rows,
                                                                   uint64_t cols);
// The same for a contiguous Float16 input 1 [k, n] (bit patterns).
std::optional<std::span<const uint16_t>> kernel_transposed_half_weight(MatMulWeightState& state,
                                                                       std::span<const uint16_t> data, uint64_t k,
                                                                       uint64_t n);
// The kernel's packed copy of its constant input 1 as op(B) [k, n] (B is
// [n, k] when trans); nullptr unless constant and made for this buffer.
const PackedB* kernel_packed_weight(MatMulWeightState& state, std::span<const float> data, bool trans, uint64_t k,
                                    uint64_t n);

// The matrix B [k, n] of a product that reads it as it is: `data` itself,
// or, when the session keeps input 1 only as a packed copy (its own bytes
// given up), a copy rebuilt from that once for this kernel.
std::span<const float> kernel_weight_operand(MatMulWeightState& state, std::span<const float> data, uint64_t k,
                                             uint64_t n);

// Packed copies of constant weights made when a session is built, shared
// by the weight's identity like the transposed copies: a kernel whose
// weight has an identity takes the packed copy found here instead of
// packing its input, so the input's bytes are never read again. A weight
// with such a copy may have lost its original bytes: every other form a
// kernel makes of it (the transposed copy of the row products, the matrix
// itself) is rebuilt from the packed panels, value for value. Keyed by
// identity, op(B) = [k, n] and whether `data` is B [k, n] or, `trans`, B
// [n, k] (a Gemm's transB); only the first kind is ever rebuilt into other
// forms.
std::shared_ptr<const PackedB> cache_packed_weight(WeightIdentity weight, std::span<const float> data, uint64_t k,
                                                   uint64_t n, bool trans = false);
std::shared_ptr<const PackedB> find_packed_weight(WeightIdentity weight, uint64_t k, uint64_t n, bool trans = false);
// The panels cache_packed_weight(weight, B, k, n) makes, value for value,
// packed from `bt` [n, k], a resident transpose of B (a tied output
// projection's embedding): B's own bytes are not read.
std::shared_ptr<const PackedB> cache_packed_weight_from_transpose(WeightIdentity weight, std::span<const float> bt,
                                                                  uint64_t k, uint64_t n);
// A weight [k, n] kept as its transposed copy alone, made when a session is
// built in place of packed panels (a graph with a decode loop, whose
// single-row products read that copy at every step): every route reads
// that copy, products of many rows included (sgemm_transposed_b, the bits
// of the panels), and the matrix itself is rebuilt from it. `lent`, when
// not empty, is a resident transpose to read instead of making a copy
// (lend_transposed_weight). False where the lengths do not match.
bool cache_transposed_only_weight(WeightIdentity weight, std::span<const float> data, uint64_t k, uint64_t n,
                                  std::span<const float> lent = {});
std::optional<std::span<const float>> find_transposed_only_weight(WeightIdentity weight, uint64_t k, uint64_t n);

// Weights of more elements than this take the dot products over their
// transposed copy for 2 to 16 rows, unless the session packed them into
// panels at build (those rows then read the panels).
inline constexpr uint64_t kTransposedRowsElements = 4000000;

// Batched products of at most this many multiply-adds each run one product
// per task; larger ones go to the packed GEMM's batched tiles.
inline constexpr uint64_t kPerProductTaskWork = uint64_t{1} << 24;

// A weight [k, n] of a graph with a decode loop, kept as packed panels
// alone: its single-row products stream those panels (sgemv_packed, the
// packed product's sums) instead of making a transposed copy. False where
// the lengths do not match.
bool cache_single_row_packed_weight(WeightIdentity weight, std::span<const float> data, uint64_t k, uint64_t n);
bool is_single_row_packed_weight(WeightIdentity weight, uint64_t k, uint64_t n);

// The panels of the kernel's constant input 1 [k, n] when the weight is
// kept for single rows as panels alone (cache_single_row_packed_weight),
// else null.
const PackedB* kernel_single_row_panels(MatMulWeightState& state, std::span<const float> data, uint64_t k,
                                        uint64_t n);

// Whether the session packed the kernel's constant input 1 [k, n] into
// panels when it was built.
bool kernel_has_built_panels(MatMulWeightState& state, uint64_t k, uint64_t n);

// The transposed copy ([n, k]) that the kernel's products of many rows read
// instead of packed panels: set when its constant input 1 [k, n] is kept in
// that form alone (cache_transposed_only_weight), else nullopt.
std::optional<std::span<const float>> kernel_rows_transposed_weight(MatMulWeightState& state,
                                                                    std::span<const float> data, uint64_t k,
                                                                    uint64_t n);

// Drops one owner's packed copies (and its transposed-only records); a
// kernel holding one keeps it alive.
void release_packed_weights(uint64_t owner);
size_t packed_weight_cache_size();

// Whether matmul_f32 computes a product of this plan over the packed copy of
// a constant B (with a weight state), reading no other form of B.
bool matmul_reads_packed_weight(const MatMulPlan& plan, bool own);

// C = A x B under the plan. A and B hold exactly their shapes' elements; C
// must hold plan.total elements. `own` selects the fixed-order kernels
// (gemm_backend_override). Without a state the transposed and packed weight
// paths are skipped.
tl::expected<void, GemmError> matmul_f32(std::span<const float> a, std::span<const float> b, const MatMulPlan& plan,
                                         bool own, MatMulWeightState* state, std::span<float> c,
                                         const TaskPoolRecord* pool = nullptr);

// B of a batched product read where it lies: matrix `batch` of B starts at
// `base` plus its batch index (aligned to plan.b_batch, extent-1 axes
// broadcast) times `batch_strides` (elements), its rows `ld` elements apart,
// or, `transposed`, its columns `ld` apart, each column contiguous.
struct StridedB {
  const float* base = nullptr;
  std::span<const uint64_t> batch_strides;
  uint64_t ld = 0;
  bool transposed = false;
};

// matmul_f32's product of batches of small products (two rows or more each,
// fixed-order kernels off, no weight state) with B read through `b` instead
// of a row-major copy of it, with the bits of the copy's product: false,
// having written nothing, where that product would take another kernel than
// this reading can (a narrow product over transposed columns, the row
// blocks of tall narrow products).
bool matmul_f32_strided_b(std::span<const float> a, const StridedB& b, const MatMulPlan& plan, std::span<float> c,
                          const TaskPoolRecord* pool = nullptr);

// The same into a new zero-initialised vector of plan.total elements.
tl::expected<std::vector<float>, GemmError> matmul_f32_to_vec(std::span<const float> a, std::span<const float> b,
                                                              const MatMulPlan& plan, bool own,
                                                              MatMulWeightState* state,
                                                              const TaskPoolRecord* pool = nullptr);

// FusedMatMulBias's product straight into the first plan.total elements of
// `out`, with `bias` (empty, or one value per output column) added to every
// row after the product; returns that count. The backend follows
// gemm_backend_override.
tl::expected<uint64_t, GemmError> fused_matmul_bias_direct(MatMulWeightState& state, std::span<const uint64_t> a_shape,
                                                           std::span<const float> a, std::span<const uint64_t> b_shape,
                                                           std::span<const float> b, std::span<float> out,
                                                           std::span<const float> bias = {},
                                                           const TaskPoolRecord* pool = nullptr);

struct GemmInputs {
  std::span<const float> a;
  std::span<const uint64_t> a_shape;
  std::span<const float> b;
  std::span<const uint64_t> b_shape;
  bool has_c = false;
  std::span<const float> c;
  std::span<const uint64_t> c_shape;
  bool trans_a = false;
  bool trans_b = false;
  float alpha = 1.0f;
  float beta = 1.0f;
};

// Y [m, n] = alpha * op(A) * op(B) + beta * C (C broadcast to [m, n]; not
// read when beta = 0).
tl::expected<std::vector<float>, GemmError> gemm_f32(const GemmInputs& in, MatMulWeightState* state, bool own,
                                                     const TaskPoolRecord* pool = nullptr);
// The same into `r`, which must hold m * n elements (its contents are not
// read).
tl::expected<void, GemmError> gemm_f32_into(const GemmInputs& in, MatMulWeightState* state, bool own,
                                            std::span<float> r, const TaskPoolRecord* pool = nullptr);

// R [m, n] += beta * C, C broadcast to [m, n] by numpy rules.
tl::expected<void, GemmError> gemm_add_scaled_c(std::span<float> r, uint64_t m, uint64_t n, std::span<const float> c,
                                                std::span<const uint64_t> c_shape, float beta);

}  // namespace ostrel::cpu
