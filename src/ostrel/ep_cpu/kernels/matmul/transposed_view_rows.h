// Single-row products whose B is a transposed view: B [..., k, n] with
// strides [..., 1, k], so that each of its columns is a contiguous run of k
// values (attention keys read through their Transpose, [.., T, H] seen as
// [.., H, T]). The product reads those runs in place instead of copying B
// into row-major order first, and returns the bits of the row-major road:
// each column's sum is the row-axpy's (sgemm_single_row). Columns of the
// row-axpy's vector body are read through 8 x 8 register transposes (AVX2,
// also on AVX-512 hosts, whose vector body sums the same way); the last
// columns, and all of them on CPUs without AVX2, go through small row-major
// blocks packed on the fly into the row-axpy itself.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ostrel/ep_api/tensor_view.h"
#include "ostrel/ep_cpu/gemm/matmul.h"

namespace ostrel::cpu {

struct TaskPoolRecord;

// Whether `b` is a Float32 view whose last two axes are [k, n] with
// strides [1, k] and whose batch axes have non-negative strides, under a
// plan with one row per product. Access is not checked here.
bool reads_transposed_view_rows(const ep::TensorView& b, const MatMulPlan& plan);

// C = A x B under `plan` for a B that reads_transposed_view_rows accepted
// and whose access was checked; A holds the row-major f32 operand, C
// plan.total elements.
void matmul_transposed_view_rows(std::span<const float> a, const ep::TensorView& b, const MatMulPlan& plan,
                                 std::span<float> c, const TaskPoolRecord* pool = nullptr);

// B of a batched product as its products can read it in place: a Float32
// view of rank 3 or more whose matrices have unit column strides (rows
// apart) or unit row strides (columns apart) and whose batch strides are
// non-negative (heads split out of a projection's rows by Reshape and
// Transpose). None for a dense view, any other one, or one that fails its
// access checks.
struct StridedViewB {
  std::vector<uint64_t> batch_strides;
  uint64_t ld = 0;
  bool transposed = false;
  const float* base = nullptr;
  StridedB operand() const { return StridedB{base, batch_strides, ld, transposed}; }
};
std::optional<StridedViewB> strided_view_b(const ep::TensorView& b);

// A Float32 view that permutes the axes of a dense tensor (Transposes of
// it, one after another), copied into row-major order with the Transpose
// kernel's tiles, when its access checks pass; none for any other view.
// Products of many rows read B row-major.
std::optional<std::vector<float>> permuted_view_rows(const ep::TensorView& b);

}  // namespace ostrel::cpu
