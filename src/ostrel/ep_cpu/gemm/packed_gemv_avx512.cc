// The packed single-row product's AVX-512 body. Per K block, up to eight
// panels of 32 columns at a time, each a stream of its own: one stream
// leaves a core far below its share of memory bandwidth, and the sixteen
// accumulators also
// hide the multiply-add latency. The sums then go to y (the first block)
// or are added to it.
#include <immintrin.h>

#include "ostrel/ep_cpu/gemm/packed_gemv.h"

namespace ostrel::cpu::detail {
namespace {

constexpr size_t kNr = 32;

__mmask16 lanes(size_t cols) { return cols >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << cols) - 1); }

// Adds (or, for the first block, stores) the two accumulators of the panel
// whose columns start at j.
inline void finish(float* y, size_t j, size_t n, bool first_block, __m512 lo, __m512 hi) {
  const size_t cols = n - j < kNr ? n - j : kNr;
  const __mmask16 m0 = lanes(cols), m1 = cols > 16 ? lanes(cols - 16) : __mmask16(0);
  if (!first_block) {
    lo = _mm512_add_ps(_mm512_maskz_loadu_ps(m0, y + j), lo);
    hi = _mm512_add_ps(_mm512_maskz_loadu_ps(m1, y + j + 16), hi);
  }
  _mm512_mask_storeu_ps(y + j, m0, lo);
  _mm512_mask_storeu_ps(y + j + 16, m1, hi);
}

// Panels q .. q + NP - 1 of one K block of `depth`.
template <int NP>
__attribute__((always_inline)) inline void panels(const float* xb, const float* block, size_t depth, size_t q,
                                                  size_t n, bool first_block, float* y) {
  const float* b[NP];
  __m512 lo[NP], hi[NP];
#pragma GCC unroll 8
  for (int i = 0; i < NP; ++i) {
    b[i] = block + (q + static_cast<size_t>(i)) * depth * kNr;
    lo[i] = _mm512_setzero_ps();
    hi[i] = _mm512_setzero_ps();
  }
  for (size_t p = 0; p < depth; ++p) {
    const __m512 v = _mm512_set1_ps(xb[p]);
#pragma GCC unroll 8
    for (int i = 0; i < NP; ++i) {
      lo[i] = _mm512_fmadd_ps(v, _mm512_load_ps(b[i] + p * kNr), lo[i]);
      hi[i] = _mm512_fmadd_ps(v, _mm512_load_ps(b[i] + p * kNr + 16), hi[i]);
    }
  }
#pragma GCC unroll 8
  for (int i = 0; i < NP; ++i) finish(y, (q + static_cast<size_t>(i)) * kNr, n, first_block, lo[i], hi[i]);
}

}  // namespace

void packed_gemv_avx512(const float* x, const float* data, size_t k, size_t kc, size_t panel_count, size_t n,
                        size_t first, size_t end, float* y) {
  for (size_t p0 = 0; p0 < k; p0 += kc) {
    const size_t depth = k - p0 < kc ? k - p0 : kc;
    const float* block = data + p0 * panel_count * kNr;
    const bool first_block = p0 == 0;
    size_t q = first;
    for (; q + 8 <= end; q += 8) panels<8>(x + p0, block, depth, q, n, first_block, y);
    if (q + 4 <= end) {
      panels<4>(x + p0, block, depth, q, n, first_block, y);
      q += 4;
    }
    if (q + 2 <= end) {
      panels<2>(x + p0, block, depth, q, n, first_block, y);
      q += 2;
    }
    if (q < end) panels<1>(x + p0, block, depth, q, n, first_block, y);
  }
}

}  // namespace ostrel::cpu::detail
