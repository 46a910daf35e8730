// The narrow products of narrow_product_avx512.cc with 256-bit vectors: B's
// rows are read in place and each group of rows of A accumulates a block of
// up to 24 columns in registers over the whole of k, with no packing. Each
// element's sum is the same chain of multiply-adds from zero in increasing
// k, so both bodies give the same bits. Built for AVX2 and FMA and chosen
// at run time.
#include <immintrin.h>

#include <cstddef>

#include "ostrel/ep_cpu/gemm/narrow_product.h"

namespace ostrel::cpu::detail {
namespace {

// R rows times NV vectors of columns; with kMasked the last vector holds
// only the lanes of `last` (B's other lanes are not read, C's not written).
template <int R, int NV, bool kMasked>
void rows_block(const float* a, size_t lda, const float* b, size_t ldb, float* c, size_t ldc, size_t k,
                __m256i last) {
  // b and c point at the block's first column; their rows are ldb and ldc apart.
  __m256 acc[R][NV];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 3
    for (int v = 0; v < NV; ++v) acc[r][v] = _mm256_setzero_ps();
  for (size_t p = 0; p < k; ++p) {
    const float* brow = b + p * ldb;
    __m256 bv[NV];
#pragma GCC unroll 3
    for (int v = 0; v < NV; ++v)
      bv[v] = kMasked && v == NV - 1 ? _mm256_maskload_ps(brow + 8 * v, last) : _mm256_loadu_ps(brow + 8 * v);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m256 av = _mm256_broadcast_ss(a + r * lda + p);
#pragma GCC unroll 3
      for (int v = 0; v < NV; ++v) acc[r][v] = _mm256_fmadd_ps(av, bv[v], acc[r][v]);
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 3
    for (int v = 0; v < NV; ++v) {
      float* dst = c + r * ldc + 8 * v;
      if (kMasked && v == NV - 1) {
        _mm256_maskstore_ps(dst, last, acc[r][v]);
      } else {
        _mm256_storeu_ps(dst, acc[r][v]);
      }
    }
}

// Rows r < R of a block of `rest` (below R) rows, one rows_block call.
template <int R, int NV, bool kMasked>
void rest_rows(const float* a, size_t lda, const float* b, size_t ldb, float* c, size_t ldc, size_t rest, size_t k,
               __m256i last) {
  if constexpr (R > 1) {
    if (rest == R - 1) return rows_block<R - 1, NV, kMasked>(a, lda, b, ldb, c, ldc, k, last);
    return rest_rows<R - 1, NV, kMasked>(a, lda, b, ldb, c, ldc, rest, k, last);
  }
}

template <int NV, bool kMasked>
void all_rows(const float* a, size_t lda, const float* b, size_t ldb, float* c, size_t ldc, size_t m, size_t k,
              __m256i last) {
  // About twelve independent sums hide the multiply-add latency: four rows
  // of three vectors (seven loads for twelve multiply-adds), six of two, and
  // eight of one for a narrow last block, which with four rows would leave
  // its few columns' latency exposed.
  constexpr int kRows = NV == 1 ? 8 : NV == 2 ? 6 : 4;
  size_t i = 0;
  for (; i + kRows <= m; i += kRows) rows_block<kRows, NV, kMasked>(a + i * lda, lda, b, ldb, c + i * ldc, ldc, k, last);
  if (i < m) rest_rows<kRows, NV, kMasked>(a + i * lda, lda, b, ldb, c + i * ldc, ldc, m - i, k, last);
}

template <int NV>
void all_rows(const float* a, size_t lda, const float* b, size_t ldb, float* c, size_t ldc, size_t m, size_t k,
              size_t width) {
  const int tail = static_cast<int>(width - 8 * (NV - 1));
  if (tail == 8) return all_rows<NV, false>(a, lda, b, ldb, c, ldc, m, k, _mm256_setzero_si256());
  const __m256i last = _mm256_cmpgt_epi32(_mm256_set1_epi32(tail), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  all_rows<NV, true>(a, lda, b, ldb, c, ldc, m, k, last);
}

}  // namespace

void narrow_product_avx2(const float* a, size_t lda, const float* b, size_t ldb, float* c, size_t ldc, size_t m,
                         size_t k, size_t n) {
  for (size_t j = 0; j < n; j += 24) {
    const size_t width = n - j < 24 ? n - j : 24;
    switch ((width + 7) / 8) {
      case 1: all_rows<1>(a, lda, b + j, ldb, c + j, ldc, m, k, width); break;
      case 2: all_rows<2>(a, lda, b + j, ldb, c + j, ldc, m, k, width); break;
      default: all_rows<3>(a, lda, b + j, ldb, c + j, ldc, m, k, width); break;
    }
  }
}

}  // namespace ostrel::cpu::detail
