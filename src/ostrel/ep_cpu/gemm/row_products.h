// Products over transposed weights: one activation row (or a few) times a
// weight stored as Wt [n, k], so that every output is a contiguous dot
// product. The dot products follow one accumulation scheme on every path:
// outputs in groups of four, each with two four-lane fused accumulators over
// eight k at a time, added lane-wise and summed; the last n mod 4 outputs
// with four four-lane accumulators over sixteen k (or a plain sum when
// k < 16); leftover k added one product at a time.
#pragma once

#include <cstddef>
#include <span>

namespace ostrel::cpu {

struct TaskPoolRecord;
namespace detail {
struct SgemmKernelTable;
// Kernels of the dot products (AVX2/FMA, else the scalar emulation).
const SgemmKernelTable& dot_kernel_table();
// Kernels of the row-axpy (widest available).
const SgemmKernelTable& axpy_kernel_table();
}  // namespace detail

// Whether the dot products run on the scalar emulation (forced for tests).
void force_scalar_dot_kernels(bool on);

// y[j] = x . Wt[j] for j < n, on the calling thread.
void gemv_f32_bt(std::span<const float> wt, std::span<const float> x, std::span<float> y, size_t n, size_t k);

// The same split over the task pool: serial below 500,000 weight elements
// or with one thread; otherwise ranges of whole groups of four outputs, so
// the result does not depend on the thread count.
void gemv_f32_bt_rows(std::span<const float> wt, std::span<const float> x, std::span<float> y, size_t n, size_t k,
                      const TaskPoolRecord* pool = nullptr);

// C[i][j] = (row i of A) . (row j of Bt) for A [m, k], Bt [n, k], C [m, n];
// column blocks of whole groups of four run as tasks once the weight has
// 500,000 elements or more.
void gemm_f32_bt_small_m(std::span<const float> a, std::span<const float> bt, std::span<float> c, size_t m, size_t k,
                         size_t n, const TaskPoolRecord* pool = nullptr);

}  // namespace ostrel::cpu
