// The packed single-row product's AVX2 body, over the AVX2 panels of 16
// columns. Per K block, several panels at a time, each a stream of its
// own: their accumulators hide the multiply-add latency that one panel's
// two chains would wait on, and several streams draw more of the memory
// bandwidth than one. The sums then go to y (the first block) or are added
// to it.
#include <immintrin.h>

#include "ostrel/ep_cpu/gemm/packed_gemv.h"

namespace ostrel::cpu::detail {
namespace {

constexpr size_t kNr = 16;
// A range of at least eight panels runs as four regions walked side by
// side, each a stream from memory, which the hardware prefetchers keep
// fuller than six adjacent panels at a time.
constexpr int kRegions = 4;

__m256i lanes(size_t cols) {
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(cols >= 8 ? 8 : cols)), lane);
}

// Adds (or, for the first block, stores) the two accumulators of the panel
// whose columns start at j.
inline void finish(float* y, size_t j, size_t n, bool first_block, __m256 lo, __m256 hi) {
  const size_t cols = n - j < kNr ? n - j : kNr;
  if (cols == kNr) {
    if (!first_block) {
      lo = _mm256_add_ps(_mm256_loadu_ps(y + j), lo);
      hi = _mm256_add_ps(_mm256_loadu_ps(y + j + 8), hi);
    }
    _mm256_storeu_ps(y + j, lo);
    _mm256_storeu_ps(y + j + 8, hi);
    return;
  }
  const __m256i m0 = lanes(cols), m1 = lanes(cols > 8 ? cols - 8 : 0);
  if (!first_block) {
    lo = _mm256_add_ps(_mm256_maskload_ps(y + j, m0), lo);
    hi = _mm256_add_ps(_mm256_maskload_ps(y + j + 8, m1), hi);
  }
  _mm256_maskstore_ps(y + j, m0, lo);
  _mm256_maskstore_ps(y + j + 8, m1, hi);
}

// Panels q, q + stride, ... (NP of them) of one K block of `depth`.
template <int NP>
__attribute__((always_inline)) inline void panels(const float* xb, const float* block, size_t depth, size_t q,
                                                  size_t n, bool first_block, float* y, size_t stride = 1) {
  const float* b[NP];
  __m256 lo[NP], hi[NP];
#pragma GCC unroll 6
  for (int i = 0; i < NP; ++i) {
    b[i] = block + (q + static_cast<size_t>(i) * stride) * depth * kNr;
    lo[i] = _mm256_setzero_ps();
    hi[i] = _mm256_setzero_ps();
  }
  for (size_t p = 0; p < depth; ++p) {
    const __m256 v = _mm256_broadcast_ss(xb + p);
#pragma GCC unroll 6
    for (int i = 0; i < NP; ++i) {
      lo[i] = _mm256_fmadd_ps(v, _mm256_load_ps(b[i] + p * kNr), lo[i]);
      hi[i] = _mm256_fmadd_ps(v, _mm256_load_ps(b[i] + p * kNr + 8), hi[i]);
    }
  }
#pragma GCC unroll 6
  for (int i = 0; i < NP; ++i) finish(y, (q + static_cast<size_t>(i) * stride) * kNr, n, first_block, lo[i], hi[i]);
}

}  // namespace

void packed_gemv_avx2(const float* x, const float* data, size_t k, size_t kc, size_t panel_count, size_t n,
                      size_t first, size_t end, float* y) {
  for (size_t p0 = 0; p0 < k; p0 += kc) {
    const size_t depth = k - p0 < kc ? k - p0 : kc;
    const float* block = data + p0 * panel_count * kNr;
    const bool first_block = p0 == 0;
    size_t q = first;
    if (end - first >= 2 * kRegions) {
      const size_t region = (end - first) / kRegions;
      for (size_t i = 0; i < region; ++i) panels<kRegions>(x + p0, block, depth, first + i, n, first_block, y, region);
      q = first + kRegions * region;
    }
    for (; q + 6 <= end; q += 6) panels<6>(x + p0, block, depth, q, n, first_block, y);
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
