// Few-row products over a weight's transposed copy with the packed tiles'
// arithmetic. Each block of eight weight rows and eight depths is loaded
// and transposed in registers, so that a vector holds eight output columns
// at one depth, as a packed panel's row does; the rows of A are broadcast
// into it as the packed tile broadcasts them. Every output then gets the
// same multiply-adds in the same order as in the packed tile (from zero,
// depth by depth, per K block, then alpha, beta and the bias), without the
// weight ever being packed. AVX2 only: on an AVX-512 host the same bits
// follow from the same per-lane operations, and these products wait on
// memory there too.
#include <immintrin.h>

#include <algorithm>

#include "ostrel/ep_cpu/gemm/sgemm_kernels.h"
#include "support/transpose8_avx2.h"

namespace ostrel::cpu::detail {
namespace {

__m256i lanes_below(size_t count) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// Rows [0, MR) of A (rows lda apart, from depth p0) times `depth` depths of
// the `w` (<= 8) weight rows at bt (rows ldbt apart, from depth p0): the
// per-column sums of one K block, accumulated into acc from zero.
template <size_t MR, bool kFull>
__attribute__((always_inline)) inline void block_sums(const float* a, size_t lda, const float* bt, size_t ldbt,
                                                      const float* next, size_t depth, size_t w, __m256 (&acc)[MR]) {
#pragma GCC unroll 8
  for (size_t i = 0; i < MR; ++i) acc[i] = _mm256_setzero_ps();
  size_t p = 0;
  for (; p + 8 <= depth; p += 8) {
    // The next eight rows' lines, four a step: short row runs leave the
    // hardware prefetchers behind.
    const float* ahead = next + ((p >> 3) & 1) * 4 * ldbt + p;
#pragma GCC unroll 4
    for (size_t r = 0; r < 4; ++r) _mm_prefetch(reinterpret_cast<const char*>(ahead + r * ldbt), _MM_HINT_T0);
    __m256 v[8];
#pragma GCC unroll 8
    for (size_t r = 0; r < 8; ++r) v[r] = kFull || r < w ? _mm256_loadu_ps(bt + r * ldbt + p) : _mm256_setzero_ps();
    support::transpose8(v);
#pragma GCC unroll 8
    for (size_t q = 0; q < 8; ++q) {
#pragma GCC unroll 8
      for (size_t i = 0; i < MR; ++i) acc[i] = _mm256_fmadd_ps(_mm256_broadcast_ss(a + i * lda + p + q), v[q], acc[i]);
    }
  }
  if (p < depth) {
    const size_t left = depth - p;
    const __m256i live = lanes_below(left);
    __m256 v[8];
    for (size_t r = 0; r < 8; ++r) v[r] = r < w ? _mm256_maskload_ps(bt + r * ldbt + p, live) : _mm256_setzero_ps();
    support::transpose8(v);
    for (size_t q = 0; q < left; ++q) {
#pragma GCC unroll 8
      for (size_t i = 0; i < MR; ++i) acc[i] = _mm256_fmadd_ps(_mm256_broadcast_ss(a + i * lda + p + q), v[q], acc[i]);
    }
  }
}

// C = alpha * acc (+ beta * C) (+ bias) for the w columns at c, as the
// packed tile's store does.
template <size_t MR>
__attribute__((always_inline)) inline void store_block(const __m256 (&acc)[MR], float* c, size_t ldc, size_t w,
                                                       float alpha, float beta, const float* bias) {
  const __m256 va = _mm256_set1_ps(alpha), vb = _mm256_set1_ps(beta);
  const bool full = w == 8;
  const __m256i live = lanes_below(w);
  __m256 vbias = _mm256_setzero_ps();
  if (bias != nullptr) vbias = full ? _mm256_loadu_ps(bias) : _mm256_maskload_ps(bias, live);
#pragma GCC unroll 8
  for (size_t i = 0; i < MR; ++i) {
    float* cr = c + i * ldc;
    __m256 r = _mm256_mul_ps(acc[i], va);
    if (beta != 0.0f) r = _mm256_fmadd_ps(vb, full ? _mm256_loadu_ps(cr) : _mm256_maskload_ps(cr, live), r);
    if (bias != nullptr) r = _mm256_add_ps(r, vbias);
    if (full) {
      _mm256_storeu_ps(cr, r);
    } else {
      _mm256_maskstore_ps(cr, live, r);
    }
  }
}

// One K block of one group of weight rows for MR rows of A: the block's
// sums, then the packed tile's store.
template <size_t MR>
void group_block(const float* a, size_t lda, const float* bt, size_t ldbt, const float* next, size_t depth, size_t w,
                 float alpha, float beta, float* c, size_t ldc, const float* bias) {
  __m256 acc[MR];
  if (w == 8) {
    block_sums<MR, true>(a, lda, bt, ldbt, next, depth, w, acc);
  } else {
    block_sums<MR, false>(a, lda, bt, ldbt, next, depth, w, acc);
  }
  store_block<MR>(acc, c, ldc, w, alpha, beta, bias);
}

}  // namespace

void rows_over_bt_avx2(size_t m, size_t k, size_t kc, const float* a, size_t lda, const float* bt, size_t ldbt,
                       float alpha, float beta, float* c, size_t ldc, const float* bias, size_t j0, size_t j1) {
  // Up to eight rows of A in one group (eight accumulators, the block's
  // eight vectors and a broadcast: one register short, still faster than
  // transposing the block twice), more in near-equal groups of at most six,
  // all of them inside each block of weight rows and depths: the weight
  // streams from memory once, whatever the rows.
  const size_t groups = m <= 8 ? 1 : (m + 5) / 6;
  for (size_t j = j0; j < j1; j += 8) {
    const size_t w = std::min<size_t>(8, j1 - j);
    for (size_t p0 = 0; p0 < k; p0 += kc) {
      const size_t depth = std::min(kc, k - p0);
      const float* block = bt + j * ldbt + p0;
      const float beta_k = p0 == 0 ? beta : 1.0f;
      const float* bias_k = bias != nullptr && p0 + depth == k ? bias + j : nullptr;
      for (size_t g = 0, i = 0; g < groups; ++g) {
        const size_t r = (m - i + (groups - g) - 1) / (groups - g);
        const float* ar = a + i * lda + p0;
        float* cr = c + i * ldc + j;
        // The first group requests the next group of weight rows (the last
        // requests its own, already cached); the others find it on its way.
        const float* next = g == 0 && j + 8 < j1 ? block + 8 * ldbt : block;
        switch (r) {
          case 1: group_block<1>(ar, lda, block, ldbt, next, depth, w, alpha, beta_k, cr, ldc, bias_k); break;
          case 2: group_block<2>(ar, lda, block, ldbt, next, depth, w, alpha, beta_k, cr, ldc, bias_k); break;
          case 3: group_block<3>(ar, lda, block, ldbt, next, depth, w, alpha, beta_k, cr, ldc, bias_k); break;
          case 4: group_block<4>(ar, lda, block, ldbt, next, depth, w, alpha, beta_k, cr, ldc, bias_k); break;
          case 5: group_block<5>(ar, lda, block, ldbt, next, depth, w, alpha, beta_k, cr, ldc, bias_k); break;
          case 6: group_block<6>(ar, lda, block, ldbt, next, depth, w, alpha, beta_k, cr, ldc, bias_k); break;
          case 7: group_block<7>(ar, lda, block, ldbt, next, depth, w, alpha, beta_k, cr, ldc, bias_k); break;
          default: group_block<8>(ar, lda, block, ldbt, next, depth, w, alpha, beta_k, cr, ldc, bias_k); break;
        }
        i += r;
      }
    }
  }
}

}  // namespace ostrel::cpu::detail
