/*
 * Runs f32 matrix products by picking a kernel and cutting the work into pieces for the thread
 * pool. sgemm_dispatch checks the slice lengths, then goes to the platform SGEMM, to
 * sgemm_single_row for one row, or to own_parallel. matmul_rows_parallel shares own_parallel but
 * hands it B already transposed. Pieces write disjoint parts of C, or private partial rows that
 * the caller adds afterwards, so the bodies need no locking.
 */
#include "ostrel/ep_cpu/gemm/sgemm_dispatch.h"

#include <algorithm>
#include <vector>

#include "ostrel/ep_cpu/gemm/own_gemm.h"
#include "ostrel/ep_cpu/gemm/packed_sgemm.h"
#include "ostrel/ep_cpu/gemm/row_products.h"
#include "ostrel/ep_cpu/gemm/sgemm_kernels.h"
#include "ostrel/parallel/task_runtime/dispatch_ledger.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "support/checked.h"
#include "support/env.h"
#include "support/internal_error.h"

namespace ostrel::cpu {
namespace {

// Rounds up without forming a + b - 1, which could wrap for a large a; b must not be zero.
size_t ceil_div(size_t a, size_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// The product is checked, so dimensions whose product overflows fail the invariant instead of
// wrapping to a small number that a short slice would satisfy.
void check_len(size_t have, size_t rows, size_t cols, const char* what) {
  auto need = support::checked_mul(rows, cols);
  support::check_invariant(need && have >= *need, what);
}

// The own kernels over column blocks (few rows, many threads) or row chunks.
// `kernel` is gemm_f32_tiled or gemm_f32_bt; `bt` says B is given transposed.
template <class Kernel>
void own_parallel(const Kernel& kernel, bool bt, std::span<const float> a, std::span<const float> b,
                  std::span<float> c, size_t m, size_t k, size_t n, const TaskPoolRecord* pool) {
  const size_t t = pool_thread_count(pool);
  // With fewer rows than threads, splitting by rows would leave threads idle, so columns are split
  // instead. For m = 3, n = 5 and t = 4, w is 2 and the three blocks are 2, 2 and 1 columns wide.
  if (n >= 2 && m < t) {
    const size_t w = std::max<size_t>(1, ceil_div(n, t));
    const size_t blocks = ceil_div(n, w);
    auto body = [&](uint64_t first, uint64_t end) {
      std::vector<float> panel, out;
      for (uint64_t blk = first; blk < end; ++blk) {
        const size_t j0 = blk * w, width = std::min(n, j0 + w) - j0;
        std::span<const float> bs;
        if (bt) {
          bs = b.subspan(j0 * k, width * k);  // rows of Bt are contiguous
        } else {
          // Columns j0 onwards of a row-major B lie n apart, so they are copied into a dense [k,
          // width] panel, the layout the kernel is called with.
          panel.assign(k * width, 0.0f);
          for (size_t p = 0; p < k; ++p) std::copy_n(b.data() + p * n + j0, width, panel.data() + p * width);
          bs = panel;
        }
        out.assign(m * width, 0.0f);
        kernel(a, bs, std::span<float>(out), m, k, width);
        // The block's result is dense, [m, width]; its rows are spread back into C at stride n.
        // Blocks own disjoint column ranges, so these writes do not overlap.
        for (size_t i = 0; i < m; ++i) std::copy_n(out.data() + i * width, width, c.data() + i * n + j0);
      }
    };
    parallel_for(blocks, 1, 1, body, pool);
    return;
  }
  const size_t r = own_rows_per_chunk(m, t);
  // first and end count chunks of r rows, not rows; the last chunk may be shorter.
  auto body = [&](uint64_t first, uint64_t end) {
    for (uint64_t chunk = first; chunk < end; ++chunk) {
      const size_t i0 = chunk * r, rows = std::min(m, i0 + r) - i0;
      kernel(a.subspan(i0 * k, rows * k), b, c.subspan(i0 * n, rows * n), rows, k, n);
    }
  };
  parallel_for(m, r, 1, body, pool);
}

}  // namespace

bool gemm_backend_override() {
  auto v = support::env_value("VELK_CPU_GEMM_BACKEND");
  if (!v) return false;
  std::string lower = *v;
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return lower == "simd" || lower == "generic";
}

size_t own_rows_per_chunk(size_t m, size_t threads) {
  if (threads < 2) return std::max<size_t>(1, std::min<size_t>(m, 64));
  size_t twice;
  // Saturating keeps the divisor nonzero and large for an absurd thread count, which then yields
  // one row per chunk.
  if (__builtin_mul_overflow(threads, size_t{2}, &twice)) twice = SIZE_MAX;
  const size_t q = ceil_div(m, twice);
  if (q < 2) return 1;
  size_t r = std::min<size_t>(q, 64);
  // Aims at about two chunks per thread, rounded up to a multiple of four rows and capped at 64.
  // For m = 70 and t = 4, q is 9 and r becomes 12: five full chunks and one of 10 rows.
  r = std::min<size_t>(ceil_div(r, 4) * 4, 64);
  return r;
}

void sgemm_dispatch(bool own, std::span<const float> a, std::span<const float> b, std::span<float> c, size_t m,
                    size_t k, size_t n, const TaskPoolRecord* pool) {
  check_len(a.size(), m, k, "sgemm_dispatch: A is shorter than [m, k]");
  check_len(b.size(), k, n, "sgemm_dispatch: B is shorter than [k, n]");
  check_len(c.size(), m, n, "sgemm_dispatch: C is shorter than [m, n]");
  note_f32_dispatch(DispatchKind::MatMul, m, n, k);
  if (!own) {
    if (m == 1) return sgemm_single_row(a, b, c, k, n, pool);
    return sgemm(false, false, m, n, k, 1.0f, a.data(), k, b.data(), n, 0.0f, c.data(), n, SgemmPath::Auto, pool);
  }
  // k = 0 is not caught here: C still has elements then, and they must become zero.
  if (m == 0 || n == 0) return;
  own_parallel(&gemm_f32_tiled, false, a, b, c, m, k, n, pool);
}

void sgemm_single_row(std::span<const float> x, std::span<const float> b, std::span<float> c, size_t k, size_t n,
                      const TaskPoolRecord* pool) {
  support::check_invariant(x.size() >= k, "sgemm_single_row: x is shorter than k");
  check_len(b.size(), k, n, "sgemm_single_row: B is shorter than [k, n]");
  support::check_invariant(c.size() >= n, "sgemm_single_row: C is shorter than n");
  const auto& table = detail::axpy_kernel_table();
  const size_t t = pool_thread_count(pool);
  // axpy_rows adds into its output, so C has to start at zero; this also gives the right result
  // for k = 0.
  std::fill_n(c.data(), n, 0.0f);
  if (t < 2 || static_cast<uint64_t>(k) * n < kSingleRowSplitElements) {
    table.axpy_rows(k, x.data(), b.data(), n, c.data(), n);
    return;
  }
  // Split K: each range adds its rows into a partial row of its own; the
  // partial rows are then added in range order.
  const size_t chunk = ceil_div(k, t);
  // Rounding chunk up can leave fewer ranges than threads: k = 9 with t = 4 gives chunks of 3 and
  // three ranges. Past the size test above, k is at least 1, so chunk is not zero.
  const size_t ranges = ceil_div(k, chunk);
  std::vector<float> partial(ranges * n, 0.0f);
  parallel_for(ranges, 1, 1,
               [&](uint64_t first, uint64_t end) {
                 for (uint64_t r = first; r < end; ++r) {
                   const size_t p0 = r * chunk, rows = std::min(k, p0 + chunk) - p0;
                   table.axpy_rows(rows, x.data() + p0, b.data() + p0 * n, n, partial.data() + r * n, n);
                 }
               },
               pool);
  // Adding on the calling thread in range order makes the sum independent of which range finishes
  // first. It still depends on the thread count, which sets the chunk size.
  for (size_t r = 0; r < ranges; ++r) {
    const float* src = partial.data() + r * n;
    for (size_t j = 0; j < n; ++j) c[j] += src[j];
  }
}

void matmul_rows_parallel(std::span<const float> a, std::span<const float> bt, std::span<float> c, size_t m,
                          size_t k, size_t n, const TaskPoolRecord* pool) {
  // Returns before the length checks, so with an empty result the slices are not examined.
  if (m == 0 || n == 0) return;
  check_len(a.size(), m, k, "matmul_rows_parallel: A is shorter than [m, k]");
  check_len(bt.size(), n, k, "matmul_rows_parallel: Bt is shorter than [n, k]");
  check_len(c.size(), m, n, "matmul_rows_parallel: C is shorter than [m, n]");
  own_parallel(&gemm_f32_bt, true, a, bt, c, m, k, n, pool);
}

}  // namespace ostrel::cpu
