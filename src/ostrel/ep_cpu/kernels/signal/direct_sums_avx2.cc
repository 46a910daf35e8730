// Eight bins as the lanes of a vector and up to four signals side by side:
// each pair of table lines is loaded once for the signals, and each bin
// keeps its own two running sums (the operations of the scalar form, none
// fused).
#include <immintrin.h>

#include "ostrel/ep_cpu/kernels/signal/direct_sums.h"

namespace ostrel::cpu::signal_detail {
namespace {

// Computes one block of up to eight bins for F signals. F is a template parameter so that the
// inner loop has a fixed count and unrolls fully: at F = 4 there are eight running sums, two table
// vectors and two broadcast samples, which fit the sixteen vector registers.
template <int F>
void sums(const float* cos, const float* sin, uint64_t n, const float* re, const float* im, uint64_t k0, __m256i lanes,
          bool scaled, float scale, uint64_t bins, float* out_re, float* out_im) {
  __m256 sr[F], si[F];
  for (int f = 0; f < F; ++f) sr[f] = si[f] = _mm256_setzero_ps();
  // This block's entries, sample after sample.
  const float* cb = cos + k0 * n;
  // k0 is a multiple of eight, so the block starts k0 / 8 * n * 8 = k0 * n floats into the table;
  // for n = 12 and k0 = 8 that is entry 96.
  const float* sb = sin + k0 * n;
  for (uint64_t j = 0; j < n; ++j) {
    const __m256 c = _mm256_loadu_ps(cb + 8 * j);
    const __m256 s = _mm256_loadu_ps(sb + 8 * j);
#pragma GCC unroll 4
    for (int f = 0; f < F; ++f) {
      const __m256 r = _mm256_broadcast_ss(re + f * n + j), i = _mm256_broadcast_ss(im + f * n + j);
      // The two products are combined before they join the running sum. Adding them to it one by
      // one would round differently and break bit equality with the scalar loop.
      sr[f] = _mm256_add_ps(sr[f], _mm256_sub_ps(_mm256_mul_ps(r, c), _mm256_mul_ps(s, i)));
      si[f] = _mm256_add_ps(si[f], _mm256_add_ps(_mm256_mul_ps(r, s), _mm256_mul_ps(c, i)));
    }
  }
  const __m256 vs = _mm256_set1_ps(scale);
  for (int f = 0; f < F; ++f) {
    if (scaled) {
      sr[f] = _mm256_mul_ps(sr[f], vs);
      si[f] = _mm256_mul_ps(si[f], vs);
    }
    // A full store would run past the last bin. With bins = 5, lanes 5 to 7 would land on bins 0
    // to 2 of the next signal, or beyond the buffer for the last one.
    _mm256_maskstore_ps(out_re + f * bins + k0, lanes, sr[f]);
    _mm256_maskstore_ps(out_im + f * bins + k0, lanes, si[f]);
  }
}

}  // namespace

// The CPU is queried once and the answer kept. FMA is required too, so a CPU with AVX2 alone takes
// the callers' own loops.
bool avx2_supported() {
  static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return supported;
}

bool direct_sums_avx2(const float* cos, const float* sin, uint64_t n, const float* re, const float* im, uint64_t count,
                      uint64_t bins, bool scaled, float scale, float* out_re, float* out_im) {
  if (!avx2_supported()) return false;
  const __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  for (uint64_t i0 = 0; i0 < count; i0 += 4) {
    // Six signals, for example, go as a group of four and a group of two.
    const uint64_t f = count - i0 < 4 ? count - i0 : 4;
    const float* r = re + i0 * n;
    const float* im0 = im + i0 * n;
    float* ore = out_re + i0 * bins;
    float* oim = out_im + i0 * bins;
    for (uint64_t k0 = 0; k0 < bins; k0 += 8) {
      const int left = static_cast<int>(bins - k0 < 8 ? bins - k0 : 8);
      // Lanes whose index is below `left` become all ones, which the masked store reads as
      // enabled: left = 3 enables lanes 0, 1 and 2.
      const __m256i lanes = _mm256_cmpgt_epi32(_mm256_set1_epi32(left), index);
      switch (f) {
        case 4: sums<4>(cos, sin, n, r, im0, k0, lanes, scaled, scale, bins, ore, oim); break;
        case 3: sums<3>(cos, sin, n, r, im0, k0, lanes, scaled, scale, bins, ore, oim); break;
        case 2: sums<2>(cos, sin, n, r, im0, k0, lanes, scaled, scale, bins, ore, oim); break;
        default: sums<1>(cos, sin, n, r, im0, k0, lanes, scaled, scale, bins, ore, oim); break;
      }
    }
  }
  return true;
}

// n must be a multiple of 2 h, or the last group would reach past the arrays. A false return comes
// before any write, so the caller can still run the stage on the same data.
bool radix2_stage_avx2(float* re, float* im, uint64_t n, uint64_t h, const float* cos, const float* sin) {
  if (!avx2_supported()) return false;
  for (uint64_t b = 0; b < n; b += 2 * h) {
    float* ur = re + b;
    float* ui = im + b;
    float* vr = ur + h;
    float* vi = ui + h;
    for (uint64_t w = 0; w < h; w += 8) {
      const __m256 c = _mm256_loadu_ps(cos + w), s = _mm256_loadu_ps(sin + w);
      const __m256 xr = _mm256_loadu_ps(vr + w), xi = _mm256_loadu_ps(vi + w);
      const __m256 tr = _mm256_sub_ps(_mm256_mul_ps(c, xr), _mm256_mul_ps(s, xi));
      const __m256 ti = _mm256_add_ps(_mm256_mul_ps(s, xr), _mm256_mul_ps(c, xi));
      const __m256 yr = _mm256_loadu_ps(ur + w), yi = _mm256_loadu_ps(ui + w);
      // Both halves were loaded before this first store, which is what allows the update in place.
      _mm256_storeu_ps(vr + w, _mm256_sub_ps(yr, tr));
      _mm256_storeu_ps(vi + w, _mm256_sub_ps(yi, ti));
      _mm256_storeu_ps(ur + w, _mm256_add_ps(yr, tr));
      _mm256_storeu_ps(ui + w, _mm256_add_ps(yi, ti));
    }
  }
  return true;
}

}  // namespace ostrel::cpu::signal_detail
