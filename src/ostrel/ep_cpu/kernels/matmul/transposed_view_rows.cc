#include "ostrel/ep_cpu/kernels/matmul/transposed_view_rows.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "ostrel/ep_cpu/gemm/row_products.h"
#include "ostrel/ep_cpu/gemm/sgemm_dispatch.h"
#include "ostrel/ep_cpu/gemm/sgemm_kernels.h"
#include "ostrel/ep_cpu/kernels/matmul/transposed_view_rows_kernels.h"
#include "ostrel/ep_cpu/kernels/movement/movement.h"
#include "ostrel/parallel/task_runtime/dispatch_ledger.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "ostrel/parallel/task_runtime/task_pool.h"
#include "support/internal_error.h"
#include "support/transpose4x4.h"

namespace ostrel::cpu {
namespace {

// Columns per packed block: a multiple of every row-axpy's vector width, so
// that a column lies in a vector body (or in the last columns' body) exactly
// when it does in one call over the whole row.
constexpr uint64_t kBlockColumns = 64;

// The columns [j0, j0 + w) of rows [p0, p0 + rows) of B as a row-major block
// [rows, w]: column j of B is the run of k values at `cols` + j * ld.
void pack_block(const float* cols, uint64_t ld, uint64_t j0, uint64_t w, uint64_t p0, uint64_t rows, float* block) {
  const auto* src = reinterpret_cast<const std::byte*>(cols);
  auto* dst = reinterpret_cast<std::byte*>(block);
  const uint64_t col_bytes = ld * sizeof(float), row_bytes = w * sizeof(float);
  const uint64_t w4 = w & ~uint64_t{3}, rows4 = rows & ~uint64_t{3};
  for (uint64_t jj = 0; jj < w4; jj += 4) {
    const std::byte* s = src + ((j0 + jj) * ld + p0) * sizeof(float);
    for (uint64_t p = 0; p < rows4; p += 4)
      support::transpose_4x4_f32(s + p * sizeof(float), col_bytes, dst + (p * w + jj) * sizeof(float), row_bytes);
  }
  for (uint64_t jj = 0; jj < w; ++jj) {
    const float* col = cols + (j0 + jj) * ld + p0;
    for (uint64_t p = jj < w4 ? rows4 : 0; p < rows; ++p) block[p * w + jj] = col[p];
  }
}

// Whether the row-axpy in use adds every column of its vector body (the
// columns below the last multiple of eight) by fused multiply-adds in row
// order: its AVX2 and AVX-512 bodies do, and so does the register-transposed
// body, which then reads those columns without packing them.
bool vector_columns_read_in_place() {
  static const bool yes = &detail::axpy_kernel_table() != &detail::scalar_sgemm_table();
  return yes;
}

// y[j0, j0 + w) += x[p0, p0 + rows) times those rows of B, as the row-axpy
// computes it over the whole row.
void axpy_block(const float* x, const float* cols, uint64_t ld, uint64_t j0, uint64_t w, uint64_t p0, uint64_t rows,
                float* y, std::vector<float>& block) {
  if (vector_columns_read_in_place()) {
    const uint64_t w8 = w & ~uint64_t{7};
    detail::transposed_columns_fma_avx2(x + p0, cols + j0 * ld + p0, ld, rows, y + j0, w8);
    j0 += w8;
    w -= w8;
    if (w == 0) return;
  }
  // The last columns (or all, on the scalar road): packed row-major, so that
  // the row-axpy's own last-columns body adds them.
  block.resize(rows * w);
  pack_block(cols, ld, j0, w, p0, rows, block.data());
  detail::axpy_kernel_table().axpy_rows(rows, x + p0, block.data(), w, y + j0, w);
}

// Whether the view's elements can be read as floats where they lie (a
// misaligned one takes the copying road).
bool float_aligned(const ep::TensorView& b) {
  return reinterpret_cast<uintptr_t>(b.base()) % alignof(float) == 0;
}

// Pieces of b needed to cover a.
uint64_t pieces(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

struct BatchOffsets {
  uint64_t a = 0;  // elements into A
  uint64_t b = 0;  // elements from B's base
};

// Offsets of output batch `bi` (row-major over out_batch): operand axes are
// aligned at the right and those of extent 1 are broadcast.
BatchOffsets batch_offsets(const MatMulPlan& plan, const ep::TensorView& b, uint64_t bi) {
  BatchOffsets o;
  const size_t out_rank = plan.out_batch.size();
  const size_t a_rank = plan.a_batch.size(), b_rank = plan.b_batch.size();
  for (size_t i = 0; i < out_rank; ++i) {
    const size_t axis = out_rank - 1 - i;
    const uint64_t idx = bi % plan.out_batch[axis];
    bi /= plan.out_batch[axis];
    if (i < a_rank && plan.a_batch[a_rank - 1 - i] != 1) o.a += idx * plan.a_batch_strides[a_rank - 1 - i];
    if (i < b_rank && plan.b_batch[b_rank - 1 - i] != 1)
      o.b += idx * static_cast<uint64_t>(b.strides[b_rank - 1 - i]);
  }
  o.a *= plan.mk;
  return o;
}

}  // namespace

bool reads_transposed_view_rows(const ep::TensorView& b, const MatMulPlan& plan) {
  const size_t r = b.shape.size();
  if (b.dtype != ir::DataType::Float32 || r < 2 || b.strides.size() != r || plan.m != 1) return false;
  // A two-dimensional B under batched rows is one many-row product, which
  // does not sum as the row-axpy does.
  if (plan.b_rank == 2 && plan.batch > 1) return false;
  if (b.strides[r - 2] != 1 || b.strides[r - 1] < 0 || b.is_contiguous() || !float_aligned(b)) return false;
  for (size_t i = 0; i + 2 < r; ++i)
    if (b.strides[i] < 0) return false;
  return true;
}

void matmul_transposed_view_rows(std::span<const float> a, const ep::TensorView& b, const MatMulPlan& plan,
                                 std::span<float> c, const TaskPoolRecord* pool) {
  const uint64_t k = plan.k, n = plan.n;
  uint64_t a_count = plan.mk;
  for (uint64_t e : plan.a_batch) a_count *= e;  // the plan's counts fit: A holds them
  support::check_invariant(a.size() == a_count && c.size() == plan.total,
                           "transposed-view rows: operands do not hold their plan's elements");
  std::fill(c.begin(), c.end(), 0.0f);
  if (plan.total == 0 || k == 0) return;
  const float* base = b.base_as<float>();
  const uint64_t ld = static_cast<uint64_t>(b.strides.back());
  const uint64_t blocks = pieces(n, kBlockColumns);
  const uint64_t threads = pool_thread_count(pool);
  for (uint64_t bi = 0; bi < plan.batch; ++bi) note_f32_dispatch(DispatchKind::MatMul, 1, n, k);

  if (threads < 2 || k * n < kSingleRowSplitElements) {
    // Every column is one sum over all of k: blocks of every batch are
    // independent work items.
    parallel_for(
        plan.batch * blocks, 1, 4,
        [&](uint64_t first, uint64_t end) {
          std::vector<float> block;
          for (uint64_t item = first; item < end; ++item) {
            const uint64_t bi = item / blocks, j0 = (item % blocks) * kBlockColumns;
            const BatchOffsets o = batch_offsets(plan, b, bi);
            axpy_block(a.data() + o.a, base + o.b, ld, j0, std::min(kBlockColumns, n - j0), 0, k,
                       c.data() + bi * n, block);
          }
        },
        pool);
    return;
  }
  // The split of K where sgemm_single_row splits it: each range adds its
  // rows into a partial row of its own, and the partial rows are added in
  // range order.
  const uint64_t chunk = pieces(k, threads), ranges = pieces(k, chunk);
  std::vector<float> partial(ranges * n);
  for (uint64_t bi = 0; bi < plan.batch; ++bi) {
    const BatchOffsets o = batch_offsets(plan, b, bi);
    std::fill(partial.begin(), partial.end(), 0.0f);
    parallel_for(
        ranges, 1, 1,
        [&](uint64_t first, uint64_t end) {
          std::vector<float> block;
          for (uint64_t r = first; r < end; ++r) {
            const uint64_t p0 = r * chunk, rows = std::min(k, p0 + chunk) - p0;
            for (uint64_t j0 = 0; j0 < n; j0 += kBlockColumns)
              axpy_block(a.data() + o.a, base + o.b, ld, j0, std::min(kBlockColumns, n - j0), p0, rows,
                         partial.data() + r * n, block);
          }
        },
        pool);
    float* row = c.data() + bi * n;
    for (uint64_t r = 0; r < ranges; ++r) {
      const float* src = partial.data() + r * n;
      for (uint64_t j = 0; j < n; ++j) row[j] += src[j];
    }
  }
}

std::optional<StridedViewB> strided_view_b(const ep::TensorView& b) {
  const size_t r = b.shape.size();
  if (b.dtype != ir::DataType::Float32 || r < 3 || b.strides.size() != r || b.is_contiguous() || !float_aligned(b))
    return std::nullopt;
  const uint64_t k = b.shape[r - 2], n = b.shape[r - 1];
  const int64_t sk = b.strides[r - 2], sn = b.strides[r - 1];
  if (k < 2 || n < 2) return std::nullopt;
  StridedViewB out;
  if (sn == 1 && sk >= 0 && static_cast<uint64_t>(sk) >= n) {
    out.ld = static_cast<uint64_t>(sk);
  } else if (sk == 1 && sn >= 0 && static_cast<uint64_t>(sn) >= k) {
    out.ld = static_cast<uint64_t>(sn);
    out.transposed = true;
  } else {
    return std::nullopt;
  }
  out.batch_strides.resize(r - 2);
  for (size_t i = 0; i + 2 < r; ++i) {
    if (b.shape[i] == 0) return std::nullopt;
    if (b.shape[i] == 1) continue;  // never stepped along
    if (b.strides[i] < 0) return std::nullopt;
    out.batch_strides[i] = static_cast<uint64_t>(b.strides[i]);
  }
  if (!b.check_access()) return std::nullopt;
  out.base = b.base_as<float>();
  return out;
}

std::optional<std::vector<float>> permuted_view_rows(const ep::TensorView& b) {
  if (b.dtype != ir::DataType::Float32 || b.is_contiguous() || !float_aligned(b)) return std::nullopt;
  const auto p = dense_permutation(b.shape, b.strides);
  if (!p || !b.check_access()) return std::nullopt;
  std::vector<float> rows(p->count);
  transpose_permute(std::as_bytes(std::span(b.base_as<float>(), p->count)), std::as_writable_bytes(std::span(rows)),
                    p->dense, p->perm, sizeof(float));
  return rows;
}

}  // namespace ostrel::cpu
