#include "ostrel/ep_cpu/kernels/attention/projection.h"

#include <algorithm>

#include "ostrel/ep_cpu/gemm/packed_sgemm.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"

namespace ostrel::cpu::attn {
namespace {

detail::ProjectStrip best_strip() {
  static const detail::ProjectStrip best = []() -> detail::ProjectStrip {
    if (sgemm_path_available(SgemmPath::Avx512)) return &detail::project_strip_avx512;
    if (sgemm_path_available(SgemmPath::Avx2)) return &detail::project_strip_avx2;
    return nullptr;
  }();
  return best;
}

// Columns [c0, c1) of every row, one element at a time.
void project_columns(const float* x, const float* w, const float* bias, float* y, uint64_t rows, uint64_t d,
                     uint64_t m, uint64_t c0, uint64_t c1) {
  for (uint64_t r = 0; r < rows; ++r)
    for (uint64_t c = c0; c < c1; ++c) {
      float acc = bias[c];
      for (uint64_t l = 0; l < d; ++l) {
        const float p = x[r * d + l] * w[l * m + c];
        acc = acc + p;
      }
      y[r * m + c] = acc;
    }
}

}  // namespace

void project_rows(const float* x, const float* w, const float* bias, float* y, uint64_t rows, uint64_t d,
                  uint64_t m) {
  if (rows == 0 || m == 0) return;
  const detail::ProjectStrip strip = best_strip();
  // Strips of 64 columns: a strip's weights (d x 256 bytes) stay in the
  // cache while every block of rows passes over them.
  constexpr uint64_t kStrip = 64;
  const uint64_t strips = (m + kStrip - 1) / kStrip;
  // At least about 2^18 multiply-adds a task.
  const uint64_t strip_work = std::max<uint64_t>(1, rows * d * kStrip);
  parallel_for(strips, 1, std::max<uint64_t>(1, (uint64_t{1} << 18) / strip_work),
               [&](uint64_t first, uint64_t end) {
                 const uint64_t c0 = first * kStrip, c1 = std::min(m, end * kStrip);
                 const uint64_t done = strip != nullptr ? strip(x, w, bias, y, rows, d, m, c0, c1) : c0;
                 project_columns(x, w, bias, y, rows, d, m, done, c1);
               });
}

}  // namespace ostrel::cpu::attn
