// Columns of a transposed view times one row, eight columns to a register:
// 8 x 8 blocks (eight columns, eight k) transposed in registers, and each
// column's products added in k order with fused multiply-adds from the
// value in y, as the row-axpy adds them in its vector body.
#include <immintrin.h>

#include "support/transpose8_avx2.h"
#include "ostrel/ep_cpu/kernels/matmul/transposed_view_rows_kernels.h"

namespace ostrel::cpu::detail {
namespace {

// Columns ahead whose runs are requested while these are summed: a group's
// runs fill a page of their own (keys of 64 values), where the hardware
// prefetchers stop.
constexpr size_t kAheadColumns = 64;

// G groups of eight columns side by side, so that their chains overlap; the
// runs of the columns at `ahead` are requested, a line of each per sixteen k.
template <int G>
__attribute__((always_inline)) inline void column_groups(const float* x, const float* cols, size_t ld, size_t rows,
                                                         float* y, const float* ahead) {
  __m256 acc[G];
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) acc[g] = _mm256_loadu_ps(y + 8 * g);
  size_t p = 0;
  for (; p + 8 <= rows; p += 8) {
    if (p % 16 == 0) {
#pragma GCC unroll 16
      for (int i = 0; i < 8 * G; ++i) _mm_prefetch(reinterpret_cast<const char*>(ahead + i * ld + p), _MM_HINT_T0);
    }
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
      __m256 r[8];
      const float* c = cols + 8 * g * ld + p;
#pragma GCC unroll 8
      for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(c + i * ld);
      support::transpose8(r);
#pragma GCC unroll 8
      for (int q = 0; q < 8; ++q) acc[g] = _mm256_fmadd_ps(_mm256_broadcast_ss(x + p + q), r[q], acc[g]);
    }
  }
  for (; p < rows; ++p) {
    const __m256 xp = _mm256_set1_ps(x[p]);
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
      const float* c = cols + 8 * g * ld + p;
      const __m256 v = _mm256_setr_ps(c[0], c[ld], c[2 * ld], c[3 * ld], c[4 * ld], c[5 * ld], c[6 * ld], c[7 * ld]);
      acc[g] = _mm256_fmadd_ps(xp, v, acc[g]);
    }
  }
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) _mm256_storeu_ps(y + 8 * g, acc[g]);
}

}  // namespace

void transposed_columns_fma_avx2(const float* x, const float* cols, size_t ld, size_t rows, float* y, size_t n8) {
  size_t j = 0;
  for (; j + 16 <= n8; j += 16) column_groups<2>(x, cols + j * ld, ld, rows, y + j, cols + (j + kAheadColumns) * ld);
  for (; j < n8; j += 8) column_groups<1>(x, cols + j * ld, ld, rows, y + j, cols + (j + kAheadColumns) * ld);
}

}  // namespace ostrel::cpu::detail
