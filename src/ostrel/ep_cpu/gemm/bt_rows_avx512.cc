// A few rows of A against a transposed weight (C = A · Btᵀ), AVX-512 body of
// the dot products whose scheme the AVX2 kernels fix (see gemv_bt_avx2):
// per output one eight-lane fused multiply-add chain over eight k at a
// time, its two halves added lane-wise, the four lanes summed as
// (l0 + l1) + (l2 + l3), the last k mod 8 added one rounded product at a
// time. Here one 16-lane register carries the chains of two outputs side by
// side, so each fused multiply-add does the work of two, and the sums of
// eight outputs are reduced together by the same additions in the same
// order: every output keeps its bits.
#include <immintrin.h>

#include "ostrel/ep_cpu/gemm/sgemm_kernels.h"

// GCC 12's AVX-512 headers fill unused operands with _mm512_undefined_ps().
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace ostrel::cpu::detail {
namespace {

constexpr size_t kGroup = 8;

// The four-lane sums of eight outputs from their four registers (outputs
// 2h and 2h + 1 in register h): lanes 0-7 of the result are outputs 0-7.
inline __m256 reduce_eight(const __m512 acc[4]) {
  // Halves of each eight-lane chain added lane-wise (the swapped copy gives
  // the same sums in the other half).
  __m512 t[4];
#pragma GCC unroll 4
  for (int h = 0; h < 4; ++h) t[h] = _mm512_add_ps(acc[h], _mm512_shuffle_f32x4(acc[h], acc[h], 0xB1));
  // Four outputs to a register, one per 128-bit lane: 2h, 2h + 2, 2h + 1, 2h + 3.
  const __m512 v0 = _mm512_mask_blend_ps(0xF0F0, t[0], t[1]);
  const __m512 v1 = _mm512_mask_blend_ps(0xF0F0, t[2], t[3]);
  // (l0 + l1) + (l2 + l3) inside every 128-bit lane.
  __m512 u0 = _mm512_add_ps(v0, _mm512_permute_ps(v0, 0xB1));
  __m512 u1 = _mm512_add_ps(v1, _mm512_permute_ps(v1, 0xB1));
  u0 = _mm512_add_ps(u0, _mm512_permute_ps(u0, 0x4E));
  u1 = _mm512_add_ps(u1, _mm512_permute_ps(u1, 0x4E));
  const __m512i order = _mm512_setr_epi32(0, 8, 4, 12, 16, 24, 20, 28, 0, 0, 0, 0, 0, 0, 0, 0);
  return _mm512_castps512_ps256(_mm512_permutex2var_ps(u0, order, u1));
}

// R rows of A against the eight weight rows from w. When `ahead` is set,
// the next eight rows (the next group) are requested into L1 while this
// one is summed: four lines per eight k cover them.
template <int R>
__attribute__((always_inline)) inline void rows_of_eight(const float* w, const float* a, size_t k, float* c,
                                                         size_t ldc, const float* ahead) {
  __m512 acc[R][4];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
    for (int h = 0; h < 4; ++h) acc[r][h] = _mm512_setzero_ps();
  }
  size_t p = 0;
  for (; p + 8 <= k; p += 8) {
    if (ahead != nullptr) {
#pragma GCC unroll 4
      for (int l = 0; l < 4; ++l) _mm_prefetch(reinterpret_cast<const char*>(ahead + 8 * p + 16 * l), _MM_HINT_T0);
    }
    __m512 xv[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) xv[r] = _mm512_broadcast_f32x8(_mm256_loadu_ps(a + r * k + p));
#pragma GCC unroll 4
    for (int h = 0; h < 4; ++h) {
      const __m512 wv = _mm512_insertf32x8(_mm512_castps256_ps512(_mm256_loadu_ps(w + 2 * h * k + p)),
                                           _mm256_loadu_ps(w + (2 * h + 1) * k + p), 1);
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) acc[r][h] = _mm512_fmadd_ps(wv, xv[r], acc[r][h]);
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
    __m256 sums = reduce_eight(acc[r]);
    if (p < k) {
      alignas(32) float s[kGroup];
      _mm256_store_ps(s, sums);
      const float* x = a + r * k;
      for (size_t o = 0; o < kGroup; ++o) {
        for (size_t q = p; q < k; ++q) s[o] = s[o] + w[o * k + q] * x[q];
      }
      sums = _mm256_load_ps(s);
    }
    _mm256_storeu_ps(c + r * ldc, sums);
  }
}

}  // namespace

void gemm_bt_rows_avx512(const float* a, const float* bt, float* c, size_t m, size_t k, size_t n, size_t j0,
                         size_t j1) {
  size_t j = j0;
  for (; j + kGroup <= j1; j += kGroup) {
    const float* w = bt + j * k;
    // The first pass over the group asks for the next group's rows.
    const float* ahead = j + 2 * kGroup <= j1 ? w + kGroup * k : nullptr;
    size_t i = 0;
    for (; i + 4 <= m; i += 4, ahead = nullptr) rows_of_eight<4>(w, a + i * k, k, c + i * n + j, n, ahead);
    switch (m - i) {
      case 3: rows_of_eight<3>(w, a + i * k, k, c + i * n + j, n, ahead); break;
      case 2: rows_of_eight<2>(w, a + i * k, k, c + i * n + j, n, ahead); break;
      case 1: rows_of_eight<1>(w, a + i * k, k, c + i * n + j, n, ahead); break;
      default: break;
    }
  }
  // The last groups of four and single outputs, as the AVX2 kernel sums them.
  if (j < j1) avx2_sgemm_table().gemm_bt_rows(a, bt, c, m, k, n, j, j1);
}

}  // namespace ostrel::cpu::detail
