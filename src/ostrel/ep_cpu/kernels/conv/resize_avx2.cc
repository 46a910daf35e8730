// Resize's row sums: eight upsampled columns at a time where their samples
// sit in one window of eight neighbours (one load and a permute), else four
// at a time with the samples loaded one by one (cheaper than a gather
// instruction on the CPUs we run on); widened to doubles, each product and
// sum rounded as the scalar body rounds it (built without contraction into
// fused multiply-adds).
#include <immintrin.h>

#include "ostrel/ep_cpu/kernels/conv/conv_kernels.h"

namespace ostrel::cpu {
namespace {

// a + b, keeping a's NaN when both are NaN, as the scalar body's running
// sums do (written out: the compiler may swap a commutative operation's
// operands).
__attribute__((always_inline)) inline __m256d add_first(__m256d a, __m256d b) {
  __m256d r;
  asm("vaddpd %[b], %[a], %[r]" : [r] "=x"(r) : [a] "x"(a), [b] "x"(b));
  return r;
}

template <int N>
void tap_sums(const ResizeColumns& c, const ResizeRowTap& r, double* acc, float* out, uint64_t first, uint64_t end) {
  const __m256d vwa = _mm256_set1_pd(r.wa);
  const __m256d zero = _mm256_set1_pd(-0.0);
  uint64_t o = first;
  for (; o + 4 <= end; o += 4) {
    __m256d sum = zero;
    for (int k = 0; k < N; ++k) {
      const int64_t* at = c.off + k * c.plane + o;
      const __m256d x = _mm256_cvtps_pd(_mm_setr_ps(r.src[at[0]], r.src[at[1]], r.src[at[2]], r.src[at[3]]));
      sum = add_first(sum, _mm256_mul_pd(_mm256_mul_pd(vwa, _mm256_loadu_pd(c.w + k * c.plane + o)), x));
    }
    const __m256d total = add_first(sum, r.first ? zero : _mm256_loadu_pd(acc + o));
    if (r.last) {
      _mm_storeu_ps(out + o, _mm256_cvtpd_ps(total));
    } else {
      _mm256_storeu_pd(acc + o, total);
    }
  }
  resize_tap_sums(c, r, acc, out, o, end);
}

// Windowed blocks of eight columns over all `count` row taps at once, the
// running total held in registers: the same sums, in the same order, as one
// call of tap_sums per row tap. Returns the first column not done.
template <int N>
uint64_t windowed_rows(const ResizeColumns& c, const ResizeRowTap* rows, int count, float* out, uint64_t end) {
  const __m256d zero = _mm256_set1_pd(-0.0);
  const uint64_t blocks = c.plane / 8;
  uint64_t o = 0;
  for (; o + 8 <= end; o += 8) {
    const uint64_t b = o / 8;
    bool windowed = true;
    for (int k = 0; k < N; ++k) windowed = windowed && c.window[k * blocks + b] >= 0;
    if (!windowed) break;
    __m256d total_lo = zero, total_hi = zero;
    for (int a = 0; a < count; ++a) {
      const __m256d vwa = _mm256_set1_pd(rows[a].wa);
      __m256d sum_lo = zero, sum_hi = zero;
      for (int k = 0; k < N; ++k) {
        const __m256 row = _mm256_loadu_ps(rows[a].src + c.window[k * blocks + b]);
        const __m256i lane = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c.lane + k * c.plane + o));
        const __m256 x = _mm256_permutevar8x32_ps(row, lane);
        const double* w = c.w + k * c.plane + o;
        sum_lo = add_first(sum_lo, _mm256_mul_pd(_mm256_mul_pd(vwa, _mm256_loadu_pd(w)),
                                                 _mm256_cvtps_pd(_mm256_castps256_ps128(x))));
        sum_hi = add_first(sum_hi, _mm256_mul_pd(_mm256_mul_pd(vwa, _mm256_loadu_pd(w + 4)),
                                                 _mm256_cvtps_pd(_mm256_extractf128_ps(x, 1))));
      }
      total_lo = add_first(sum_lo, total_lo);
      total_hi = add_first(sum_hi, total_hi);
    }
    _mm256_storeu_ps(out + o, _mm256_set_m128(_mm256_cvtpd_ps(total_hi), _mm256_cvtpd_ps(total_lo)));
  }
  return o;
}

}  // namespace

void resize_row_sums_avx2(const ResizeColumns& c, const ResizeRowTap* rows, int count, double* acc, float* out,
                          uint64_t end) {
  uint64_t o = 0;
  if (c.window != nullptr) {
    if (c.taps == 1) o = windowed_rows<1>(c, rows, count, out, end);
    else if (c.taps == 2) o = windowed_rows<2>(c, rows, count, out, end);
    else o = windowed_rows<4>(c, rows, count, out, end);
  }
  for (int a = 0; a < count && o < end; ++a) resize_tap_sums_avx2(c, rows[a], acc, out, o, end);
}

void resize_tap_sums_avx2(const ResizeColumns& c, const ResizeRowTap& r, double* acc, float* out, uint64_t first,
                          uint64_t end) {
  if (c.taps == 1) return tap_sums<1>(c, r, acc, out, first, end);
  if (c.taps == 2) return tap_sums<2>(c, r, acc, out, first, end);
  return tap_sums<4>(c, r, acc, out, first, end);
}

}  // namespace ostrel::cpu
