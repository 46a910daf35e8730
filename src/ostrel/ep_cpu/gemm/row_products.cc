#include "ostrel/ep_cpu/gemm/row_products.h"

#include <algorithm>
#include <atomic>

#include "ostrel/ep_cpu/gemm/packed_sgemm.h"
#include "ostrel/ep_cpu/gemm/sgemm_kernels.h"
#include "ostrel/parallel/task_runtime/grain.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "support/checked.h"
#include "support/internal_error.h"

namespace ostrel::cpu {
namespace {

std::atomic<bool> g_force_scalar{false};

size_t ceil_div(size_t a, size_t b) { return a / b + (a % b != 0 ? 1 : 0); }

void check_len(size_t have, size_t rows, size_t cols, const char* what) {
  auto need = support::checked_mul(rows, cols);
  support::check_invariant(need && have >= *need, what);
}

constexpr uint64_t kParallelWeightElements = grain::kGemv.min_work;
// A range of outputs worth fewer multiply-adds than this is not worth a hand-off.
constexpr size_t kMinChunkElements = grain::kGemv.chunk;

size_t round_up(size_t a, size_t b) { return ceil_div(a, b) * b; }

// body(j0, j1) over outputs [0, n): in one call on the calling thread for
// a weight below the split threshold or with one thread, else in ranges of
// whole groups of four outputs (for m rows of A), each thread taking its own
// share of the ranges first: the same weight rows then stay in the same
// core's caches from one decode step to the next.
template <class Body>
void split_outputs(size_t n, size_t k, size_t m, const TaskPoolRecord* pool, const Body& body) {
  const size_t t = pool_thread_count(pool);
  if (static_cast<uint64_t>(k) * n < kParallelWeightElements || t < 2) {
    body(size_t{0}, n);
    return;
  }
  const size_t w = std::max<size_t>(
      4, round_up(std::max(ceil_div(n, 4 * t), ceil_div(kMinChunkElements, std::max<size_t>(k * m, 1))), 4));
  dispatch_chunks(
      ceil_div(n, w),
      [&](uint64_t blk) {
        const size_t j0 = blk * w;
        body(j0, std::min(n, j0 + w));
      },
      pool, ChunkClaim::Shares);
}

// How a weight's rows are read. On AMD cores without AVX-512 (Zen 1 to 3)
// six regions walked side by side are fastest, and requesting the next
// rows ahead only slows them; Zen 4 and the Intel hosts keep eight rows at
// a time with the next eight requested ahead, as they were measured.
detail::RowStream weight_rows() {
  static const detail::RowStream stream = [] {
    __builtin_cpu_init();
    return __builtin_cpu_is("amd") && !__builtin_cpu_supports("avx512f") ? detail::RowStream::Streams
                                                                          : detail::RowStream::Ahead;
  }();
  return stream;
}
}  // namespace

namespace detail {

const SgemmKernelTable& dot_kernel_table() {
  static const bool avx2 = sgemm_path_available(SgemmPath::Avx2);
  if (avx2 && !g_force_scalar.load(std::memory_order_relaxed)) return avx2_sgemm_table();
  return scalar_sgemm_table();
}

const SgemmKernelTable& axpy_kernel_table() {
  static const SgemmKernelTable* table = [] {
    switch (best_sgemm_path()) {
      case SgemmPath::Avx512: return &avx512_sgemm_table();
      case SgemmPath::Avx2: return &avx2_sgemm_table();
      default: return &scalar_sgemm_table();
    }
  }();
  return *table;
}

}  // namespace detail

void force_scalar_dot_kernels(bool on) { g_force_scalar.store(on, std::memory_order_relaxed); }

void gemv_f32_bt(std::span<const float> wt, std::span<const float> x, std::span<float> y, size_t n, size_t k) {
  check_len(wt.size(), n, k, "gemv_f32_bt: Wt is shorter than [n, k]");
  support::check_invariant(x.size() >= k && y.size() >= n, "gemv_f32_bt: x or y is too short");
  detail::dot_kernel_table().gemv_bt(wt.data(), x.data(), y.data(), n, k, weight_rows());
}

void gemv_f32_bt_rows(std::span<const float> wt, std::span<const float> x, std::span<float> y, size_t n, size_t k,
                      const TaskPoolRecord* pool) {
  check_len(wt.size(), n, k, "gemv_f32_bt: Wt is shorter than [n, k]");
  support::check_invariant(x.size() >= k && y.size() >= n, "gemv_f32_bt: x or y is too short");
  const auto& table = detail::dot_kernel_table();
  // About four ranges per thread: every output is computed exactly as on one
  // thread, and a busy core holds up nobody.
  split_outputs(n, k, 1, pool, [&](size_t j0, size_t j1) {
    table.gemv_bt(wt.data() + j0 * k, x.data(), y.data() + j0, j1 - j0, k, weight_rows());
  });
}

void gemm_f32_bt_small_m(std::span<const float> a, std::span<const float> bt, std::span<float> c, size_t m, size_t k,
                         size_t n, const TaskPoolRecord* pool) {
  check_len(a.size(), m, k, "gemm_f32_bt_small_m: A is shorter than [m, k]");
  check_len(bt.size(), n, k, "gemm_f32_bt_small_m: Bt is shorter than [n, k]");
  check_len(c.size(), m, n, "gemm_f32_bt_small_m: C is shorter than [m, n]");
  const auto& table = detail::dot_kernel_table();
  // AVX-512 carries two outputs' chains in a register (the same bits).
  static const bool avx512 = sgemm_path_available(SgemmPath::Avx512);
  const auto rows = &table == &detail::scalar_sgemm_table() ? table.gemm_bt_rows
                    : avx512                                 ? detail::avx512_sgemm_table().gemm_bt_rows
                    : weight_rows() == detail::RowStream::Streams && table.gemm_bt_rows_streams != nullptr
                        ? table.gemm_bt_rows_streams
                        : table.gemm_bt_rows;
  split_outputs(n, k, m, pool, [&](size_t j0, size_t j1) { rows(a.data(), bt.data(), c.data(), m, k, n, j0, j1); });
}

}  // namespace ostrel::cpu
