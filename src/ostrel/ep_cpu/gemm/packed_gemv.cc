#include "ostrel/ep_cpu/gemm/packed_gemv.h"

#include <algorithm>

#include "ostrel/ep_cpu/gemm/packed_sgemm.h"
#include "ostrel/ep_cpu/gemm/sgemm_kernels.h"
#include "ostrel/parallel/task_runtime/grain.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "support/internal_error.h"

namespace ostrel::cpu {

bool packed_gemv_available(const PackedB& b) {
  return !b.empty() && (b.path() == SgemmPath::Avx512 || b.path() == SgemmPath::Avx2);
}

void sgemv_packed(const float* x, const PackedB& b, float* y, const TaskPoolRecord* pool) {
  support::check_invariant(packed_gemv_available(b),
                           "sgemv_packed: the weight is not packed for the AVX-512 or AVX2 kernels");
  const size_t k = b.k_, n = b.n_, panels = b.panels_;
  if (n == 0) return;
  if (k == 0) {
    std::fill(y, y + n, 0.0f);
    return;
  }
  const float* data = b.data_.data();
  const auto body = b.path() == SgemmPath::Avx512 ? &detail::packed_gemv_avx512 : &detail::packed_gemv_avx2;
  const size_t threads = (pool != nullptr ? *pool : process_task_pool()).thread_count();
  if (threads < 2 || static_cast<uint64_t>(k) * n < grain::kGemv.min_work || panels < 2) {
    body(x, data, k, b.kc_, panels, n, 0, panels, y);
    return;
  }
  // About four ranges per thread, each worth a hand-off (a decode step's
  // key and value projections are a dozen panels: ranges of six kept all but
  // two threads idle), each thread taking its own share first (its panels
  // stay in its caches from run to run) and then helping with the others',
  // so that a core that starts late or runs slow holds up nobody; every
  // output's sums are the same whatever the split.
  const size_t panel_values = k * b.table_->nr;
  const size_t least = std::max<size_t>(1, (grain::kGemv.chunk + panel_values - 1) / panel_values);
  const size_t width = std::max(least, (panels + 4 * threads - 1) / (4 * threads));
  dispatch_chunks(
      (panels + width - 1) / width,
      [&](uint64_t blk) {
        const size_t first = blk * width;
        body(x, data, k, b.kc_, panels, n, first, std::min(panels, first + width), y);
      },
      pool, ChunkClaim::Shares);
}

}  // namespace ostrel::cpu
