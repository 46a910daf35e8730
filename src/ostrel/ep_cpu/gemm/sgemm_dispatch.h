// Single-precision GEMM dispatch: every f32 matrix product of the provider
// that is not served by a transposed-weight path ends here. The platform
// path runs the packed, cache-blocked SGEMM (or, for one row, a row-axpy
// with a split-K reduction for large weights); the own path, chosen with
// VELK_CPU_GEMM_BACKEND, runs the fixed-order kernels split over the pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ostrel::cpu {

struct TaskPoolRecord;

// True when VELK_CPU_GEMM_BACKEND holds "simd" or "generic" (any ASCII
// case). Read on every call.
bool gemm_backend_override();

// C = A * B for row-major A [m, k], B [k, n], C [m, n]; C is overwritten.
// Slices shorter than the stated dimensions are a broken invariant.
void sgemm_dispatch(bool own, std::span<const float> a, std::span<const float> b, std::span<float> c, size_t m,
                    size_t k, size_t n, const TaskPoolRecord* pool = nullptr);

// C = x * B for one row x [k] and B [k, n]; weights of at least
// kSingleRowSplitElements (with two threads or more) are reduced over k in
// parallel, ceil(k / threads) rows a range, and the partial rows are added
// in range order.
inline constexpr uint64_t kSingleRowSplitElements = 500000;
void sgemm_single_row(std::span<const float> x, std::span<const float> b, std::span<float> c, size_t k, size_t n,
                      const TaskPoolRecord* pool = nullptr);

// C = A * Bt^T with the fixed-order dot products (Bt is [n, k]).
void matmul_rows_parallel(std::span<const float> a, std::span<const float> bt, std::span<float> c, size_t m,
                          size_t k, size_t n, const TaskPoolRecord* pool = nullptr);

// Rows per parallel chunk of the own path for m rows and t threads.
size_t own_rows_per_chunk(size_t m, size_t threads);

}  // namespace ostrel::cpu
