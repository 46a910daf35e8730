// C = A·B for narrow products (at most 256 columns, such as the attention
// scores Q·Kᵀ and context P·V of one head): B's rows are read in place and
// each group of rows of A accumulates a block of up to 64 columns in
// registers over the whole of k, with no packing of either operand. Built
// for AVX-512 and chosen at run time.
#include <immintrin.h>

#include <cstddef>

#include "ostrel/ep_cpu/gemm/narrow_product.h"

namespace ostrel::cpu::detail {
namespace {

template <int R, int NV>
void rows_block(const float* a, size_t lda, const float* b, size_t ldb, float* c, size_t ldc, size_t k,
                __mmask16 last) {
  // b and c point at the block's first column; their rows are ldb and ldc apart.
  __m512 acc[R][NV];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) acc[r][v] = _mm512_setzero_ps();
  for (size_t p = 0; p < k; ++p) {
    const float* brow = b + p * ldb;
    __m512 bv[NV];
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v)
      bv[v] = v == NV - 1 ? _mm512_maskz_loadu_ps(last, brow + 16 * v) : _mm512_loadu_ps(brow + 16 * v);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m512 av = _mm512_set1_ps(a[r * lda + p]);
#pragma GCC unroll 4
      for (int v = 0; v < NV; ++v) acc[r][v] = _mm512_fmadd_ps(av, bv[v], acc[r][v]);
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) {
      float* dst = c + r * ldc + 16 * v;
      if (v == NV - 1) {
        _mm512_mask_storeu_ps(dst, last, acc[r][v]);
      } else {
        _mm512_storeu_ps(dst, acc[r][v]);
      }
    }
}

template <int NV>
void all_rows(const float* a, size_t lda, const float* b, size_t ldb, float* c, size_t ldc, size_t m, size_t k,
              size_t width) {
  const unsigned tail = static_cast<unsigned>(width - 16 * (NV - 1));
  const __mmask16 last = static_cast<__mmask16>(tail >= 16 ? 0xFFFFu : (1u << tail) - 1u);
  // Narrow blocks take eight rows at a time, so that at least sixteen
  // independent sums hide the multiply-add latency. Every element is summed
  // over k in the same order whatever the row count.
  constexpr int kRows = NV <= 2 ? 8 : 4;
  size_t i = 0;
  for (; i + kRows <= m; i += kRows) rows_block<kRows, NV>(a + i * lda, lda, b, ldb, c + i * ldc, ldc, k, last);
  switch (m - i) {
    case 7: rows_block<7, NV>(a + i * lda, lda, b, ldb, c + i * ldc, ldc, k, last); break;
    case 6: rows_block<6, NV>(a + i * lda, lda, b, ldb, c + i * ldc, ldc, k, last); break;
    case 5: rows_block<5, NV>(a + i * lda, lda, b, ldb, c + i * ldc, ldc, k, last); break;
    case 4: rows_block<4, NV>(a + i * lda, lda, b, ldb, c + i * ldc, ldc, k, last); break;
    case 3: rows_block<3, NV>(a + i * lda, lda, b, ldb, c + i * ldc, ldc, k, last); break;
    case 2: rows_block<2, NV>(a + i * lda, lda, b, ldb, c + i * ldc, ldc, k, last); break;
    case 1: rows_block<1, NV>(a + i * lda, lda, b, ldb, c + i * ldc, ldc, k, last); break;
    default: break;
  }
}

}  // namespace

void narrow_product_avx512(const float* a, size_t lda, const float* b, size_t ldb, float* c, size_t ldc, size_t m,
                           size_t k, size_t n) {
  for (size_t j = 0; j < n; j += 64) {
    const size_t width = n - j < 64 ? n - j : 64;
    switch ((width + 15) / 16) {
      case 1: all_rows<1>(a, lda, b + j, ldb, c + j, ldc, m, k, width); break;
      case 2: all_rows<2>(a, lda, b + j, ldb, c + j, ldc, m, k, width); break;
      case 3: all_rows<3>(a, lda, b + j, ldb, c + j, ldc, m, k, width); break;
      default: all_rows<4>(a, lda, b + j, ldb, c + j, ldc, m, k, width); break;
    }
  }
}

}  // namespace ostrel::cpu::detail
