// Compiled with -ffp-contract=off: the order "multiply, then add" is part of
// the result.
#include "ostrel/ep_cpu/gemm/own_gemm.h"

#include <immintrin.h>

#include <algorithm>

#include "support/checked.h"
#include "support/internal_error.h"

namespace ostrel::cpu {
namespace {

// The block depth is part of the result: another value regroups the additions and can change the
// low bits. With k = 600 the blocks are [0, 256), [256, 512) and [512, 600).
constexpr size_t kBlockK = 256;

void check_len(size_t have, size_t rows, size_t cols, const char* what) {
  // An overflowing rows * cols leaves need empty, and the && then fails the check before need is
  // dereferenced.
  auto need = support::checked_mul(rows, cols);
  support::check_invariant(need && have >= *need, what);
}

// One 4-row group over columns [j, j + 4 * tiles) of one K block, SSE lanes
// over four columns; each lane sums its products in increasing p.
template <size_t Rows>
void tile_rows(const float* a, const float* b, float* c, size_t k, size_t n, size_t i, size_t j, size_t p0,
               size_t p1) {
  // Two vectors per row cover eight columns, so the caller must ensure j + 8 <= n and i + Rows <=
  // m.
  __m128 acc[Rows][2];
  for (size_t r = 0; r < Rows; ++r) acc[r][0] = acc[r][1] = _mm_setzero_ps();
  for (size_t p = p0; p < p1; ++p) {
    const __m128 b0 = _mm_loadu_ps(b + p * n + j);
    const __m128 b1 = _mm_loadu_ps(b + p * n + j + 4);
    for (size_t r = 0; r < Rows; ++r) {
      const __m128 av = _mm_set1_ps(a[(i + r) * k + p]);
      // The product is rounded before the add; a fused multiply-add here would change the bits.
      acc[r][0] = _mm_add_ps(acc[r][0], _mm_mul_ps(av, b0));
      acc[r][1] = _mm_add_ps(acc[r][1], _mm_mul_ps(av, b1));
    }
  }
  for (size_t r = 0; r < Rows; ++r) {
    float* cr = c + (i + r) * n + j;
    // Adds to what earlier K blocks left in C, so C must be zeroed before the first block.
    _mm_storeu_ps(cr, _mm_add_ps(_mm_loadu_ps(cr), acc[r][0]));
    _mm_storeu_ps(cr + 4, _mm_add_ps(_mm_loadu_ps(cr + 4), acc[r][1]));
  }
}

void tile_scalar(const float* a, const float* b, float* c, size_t k, size_t n, size_t i, size_t rows, size_t j,
                 size_t cols, size_t p0, size_t p1) {
  // The fixed size limits rows and cols to 4 each.
  float acc[4][4] = {};
  for (size_t p = p0; p < p1; ++p) {
    for (size_t r = 0; r < rows; ++r) {
      const float av = a[(i + r) * k + p];
      // Same order of operations as a lane of tile_rows, so an element's sum does not depend on
      // which of the two computes it.
      for (size_t q = 0; q < cols; ++q) acc[r][q] = acc[r][q] + av * b[p * n + j + q];
    }
  }
  for (size_t r = 0; r < rows; ++r) {
    for (size_t q = 0; q < cols; ++q) c[(i + r) * n + j + q] = c[(i + r) * n + j + q] + acc[r][q];
  }
}

}  // namespace

void gemm_f32_tiled(std::span<const float> a, std::span<const float> b, std::span<float> c, size_t m, size_t k,
                    size_t n) {
  check_len(a.size(), m, k, "gemm_f32_tiled: A is shorter than [m, k]");
  check_len(b.size(), k, n, "gemm_f32_tiled: B is shorter than [k, n]");
  check_len(c.size(), m, n, "gemm_f32_tiled: C is shorter than [m, n]");
  // Runs after the checks, so m * n cannot overflow here. Elements of c past m * n stay untouched,
  // and k = 0 leaves zeros.
  std::fill(c.begin(), c.begin() + m * n, 0.0f);
  const float* ap = a.data();
  const float* bp = b.data();
  float* cp = c.data();
  for (size_t p0 = 0; p0 < k; p0 += kBlockK) {
    const size_t p1 = std::min(k, p0 + kBlockK);
    for (size_t i = 0; i < m; i += 4) {
      // The last group may be shorter: m = 10 gives 4, 4 and 2.
      const size_t rows = std::min<size_t>(4, m - i);
      size_t j = 0;
      // Two 4 x 4 tiles side by side share the loads of A.
      for (; j + 8 <= n; j += 8) {
        switch (rows) {
          case 4: tile_rows<4>(ap, bp, cp, k, n, i, j, p0, p1); break;
          case 3: tile_rows<3>(ap, bp, cp, k, n, i, j, p0, p1); break;
          case 2: tile_rows<2>(ap, bp, cp, k, n, i, j, p0, p1); break;
          default: tile_rows<1>(ap, bp, cp, k, n, i, j, p0, p1); break;
        }
      }
      // Takes the columns left over from the pairs: n = 14 runs j = 0 vectorised, then 4 columns
      // at 8 and 2 at 12.
      for (; j < n; j += 4) tile_scalar(ap, bp, cp, k, n, i, rows, j, std::min<size_t>(4, n - j), p0, p1);
    }
  }
}

void gemm_f32_bt(std::span<const float> a, std::span<const float> bt, std::span<float> c, size_t m, size_t k,
                 size_t n) {
  // An empty C returns before any length is checked.
  if (m == 0 || n == 0) return;
  check_len(a.size(), m, k, "gemm_f32_bt: A is shorter than [m, k]");
  check_len(bt.size(), n, k, "gemm_f32_bt: Bt is shorter than [n, k]");
  check_len(c.size(), m, n, "gemm_f32_bt: C is shorter than [m, n]");
  for (size_t i = 0; i < m; ++i) {
    const float* ar = a.data() + i * k;
    float* cr = c.data() + i * n;
    size_t j = 0;
    // Four independent chains, each strictly in increasing p.
    for (; j + 4 <= n; j += 4) {
      // Row j of Bt is column j of B, so b0[k + p] belongs to column j + 1.
      const float* b0 = bt.data() + j * k;
      float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
      for (size_t p = 0; p < k; ++p) {
        // One chain runs over the whole of k without blocks, so for k > 256 the bits can differ
        // from gemm_f32_tiled.
        s0 = s0 + ar[p] * b0[p];
        s1 = s1 + ar[p] * b0[k + p];
        s2 = s2 + ar[p] * b0[2 * k + p];
        s3 = s3 + ar[p] * b0[3 * k + p];
      }
      cr[j] = s0;
      cr[j + 1] = s1;
      cr[j + 2] = s2;
      cr[j + 3] = s3;
    }
    // The last n % 4 columns use the same chain one at a time.
    for (; j < n; ++j) {
      const float* br = bt.data() + j * k;
      float s = 0;
      for (size_t p = 0; p < k; ++p) s = s + ar[p] * br[p];
      cr[j] = s;
    }
  }
}

}  // namespace ostrel::cpu
