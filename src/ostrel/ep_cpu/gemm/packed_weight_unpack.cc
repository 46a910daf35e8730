// Reading a packed B back into plain row-major form. A weight that keeps
// only its packed copy rebuilds from it whatever other form a product asks
// for (the matrix itself, its transpose, or the transpose in row quads),
// value for value.
#include <algorithm>
#include <cstring>

#include "ostrel/ep_cpu/gemm/packed_sgemm.h"
#include "ostrel/ep_cpu/gemm/row_products.h"
#include "ostrel/ep_cpu/gemm/sgemm_kernels.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"

namespace ostrel::cpu {
namespace {

// Hands every depth row of every panel to row(j0, w, p, src): the w values
// of op(B) at depth p, columns j0.. j0 + w - 1. The panels of one K block lie
// side by side from p0 * panels * nr, each [depth][nr] with the columns past
// n zero-padded. Large matrices are split over the task pool by panels.
template <class Row>
void for_each_panel_row(size_t k, size_t n, size_t nr, size_t kc, size_t panels, const float* data,
                        const Row& row) {
  auto copy_panels = [&](size_t first, size_t end) {
    for (size_t p0 = 0; p0 < k; p0 += kc) {
      const size_t depth = std::min(kc, k - p0);
      const float* block = data + p0 * panels * nr;
      for (size_t pi = first; pi < end; ++pi) {
        const float* panel = block + pi * nr * depth;
        const size_t j0 = pi * nr, w = std::min(nr, n - j0);
        for (size_t p = 0; p < depth; ++p) row(j0, w, p0 + p, panel + p * nr);
      }
    }
  };
  if (k * n < (size_t{1} << 18)) {
    copy_panels(0, panels);
  } else {
    parallel_for(panels, 1, 4, [&](uint64_t first, uint64_t end) { copy_panels(first, end); });
  }
}

}  // namespace

void unpack_b(const PackedB& b, bool transposed, float* out) {
  const size_t k = b.k_, n = b.n_;
  if (k == 0 || n == 0) return;
  if (transposed) {
    for_each_panel_row(k, n, b.table_->nr, b.kc_, b.panels_, b.data_.data(),
                       [&](size_t j0, size_t w, size_t p, const float* src) {
                         for (size_t j = 0; j < w; ++j) out[(j0 + j) * k + p] = src[j];
                       });
  } else {
    for_each_panel_row(k, n, b.table_->nr, b.kc_, b.panels_, b.data_.data(),
                       [&](size_t j0, size_t w, size_t p, const float* src) {
                         std::memcpy(out + p * n + j0, src, w * sizeof(float));
                       });
  }
}

void unpack_b_row_quads(const PackedB& b, float* out) {
  const size_t k = b.k_, n = b.n_;
  if (k == 0 || n == 0) return;
  for_each_panel_row(k, n, b.table_->nr, b.kc_, b.panels_, b.data_.data(),
                     [&](size_t j0, size_t w, size_t p, const float* src) {
                       for (size_t j = 0; j < w; ++j) out[row_quads_index(j0 + j, p, n, k)] = src[j];
                     });
}

}  // namespace ostrel::cpu
