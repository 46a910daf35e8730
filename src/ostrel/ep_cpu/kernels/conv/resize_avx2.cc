// Resize's row sums four columns at a time: the samples loaded one by one
// (cheaper than a gather instruction on the CPUs we run on) and widened to
// doubles, each product and sum rounded as the scalar body rounds it (built
// without contraction into fused multiply-adds).
#include <immintrin.h>

#include "ostrel/ep_cpu/kernels/conv/conv_kernels.h"

namespace ostrel::cpu {
namespace {

template <int N>
void tap_sums(const ResizeColumns& c, const ResizeRowTap& r, double* acc, float* out, uint64_t first, uint64_t end) {
  const __m256d vwa = _mm256_set1_pd(r.wa);
  const __m256d zero = _mm256_set1_pd(-0.0);
  uint64_t o = first;
  // Blocks of eight columns whose samples sit in one window per tap.
  const uint64_t blocks = c.plane / 8;
  for (; c.window != nullptr && o % 8 == 0 && o + 8 <= end; o += 8) {
    const uint64_t b = o / 8;
    bool windowed = true;
    for (int k = 0; k < N; ++k) windowed = windowed && c.window[k * blocks + b] >= 0;
    if (!windowed) break;
    __m256d sum_lo = zero, sum_hi = zero;
    for (int k = 0; k < N; ++k) {
      const __m256 row = _mm256_loadu_ps(r.src + c.window[k * blocks + b]);
      const __m256i lane = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c.lane + k * c.plane + o));
      const __m256 x = _mm256_permutevar8x32_ps(row, lane);
      const double* w = c.w + k * c.plane + o;
      sum_lo = _mm256_add_pd(sum_lo, _mm256_mul_pd(_mm256_mul_pd(vwa, _mm256_loadu_pd(w)),
                                                   _mm256_cvtps_pd(_mm256_castps256_ps128(x))));
      sum_hi = _mm256_add_pd(sum_hi, _mm256_mul_pd(_mm256_mul_pd(vwa, _mm256_loadu_pd(w + 4)),
                                                   _mm256_cvtps_pd(_mm256_extractf128_ps(x, 1))));
    }
    const __m256d total_lo = _mm256_add_pd(r.first ? zero : _mm256_loadu_pd(acc + o), sum_lo);
    const __m256d total_hi = _mm256_add_pd(r.first ? zero : _mm256_loadu_pd(acc + o + 4), sum_hi);
    if (r.last) {
      _mm256_storeu_ps(out + o, _mm256_set_m128(_mm256_cvtpd_ps(total_hi), _mm256_cvtpd_ps(total_lo)));
    } else {
      _mm256_storeu_pd(acc + o, total_lo);
      _mm256_storeu_pd(acc + o + 4, total_hi);
    }
  }
  for (; o + 4 <= end; o += 4) {
    __m256d sum = zero;
    for (int k = 0; k < N; ++k) {
      const int64_t* at = c.off + k * c.plane + o;
      const __m256d x = _mm256_cvtps_pd(_mm_setr_ps(r.src[at[0]], r.src[at[1]], r.src[at[2]], r.src[at[3]]));
      sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_mul_pd(vwa, _mm256_loadu_pd(c.w + k * c.plane + o)), x));
    }
    const __m256d total = _mm256_add_pd(r.first ? zero : _mm256_loadu_pd(acc + o), sum);
    if (r.last) {
      _mm_storeu_ps(out + o, _mm256_cvtpd_ps(total));
    } else {
      _mm256_storeu_pd(acc + o, total);
    }
  }
  resize_tap_sums(c, r, acc, out, o, end);
}

}  // namespace

void resize_tap_sums_avx2(const ResizeColumns& c, const ResizeRowTap& r, double* acc, float* out, uint64_t first,
                          uint64_t end) {
  if (c.taps == 1) return tap_sums<1>(c, r, acc, out, first, end);
  if (c.taps == 2) return tap_sums<2>(c, r, acc, out, first, end);
  return tap_sums<4>(c, r, acc, out, first, end);
}

}  // namespace ostrel::cpu
