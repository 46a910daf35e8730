// The Float16 row products widened in registers (F16C) and accumulated with
// fused multiply-adds. Compiled for AVX2/FMA/F16C; reached only through
// half_gemv_decode after a CPU check.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace ostrel::cpu::detail {
namespace {

float sum_lanes(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

__m256 widen8(const uint16_t* p) { return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }

float widen1(uint16_t h) { return _cvtsh_ss(h); }

// `Rows` outputs at once, so each load of x serves every row; two
// accumulators per row keep enough multiply-adds in flight.
template <size_t Rows>
void dot_rows(const float* x, const uint16_t* wt, float* y, size_t k) {
  __m256 acc[Rows][2];
  for (size_t r = 0; r < Rows; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_ps();
  size_t q = 0;
  for (; q + 16 <= k; q += 16) {
    const __m256 x0 = _mm256_loadu_ps(x + q), x1 = _mm256_loadu_ps(x + q + 8);
    for (size_t r = 0; r < Rows; ++r) {
      acc[r][0] = _mm256_fmadd_ps(widen8(wt + r * k + q), x0, acc[r][0]);
      acc[r][1] = _mm256_fmadd_ps(widen8(wt + r * k + q + 8), x1, acc[r][1]);
    }
  }
  for (; q + 8 <= k; q += 8) {
    const __m256 xv = _mm256_loadu_ps(x + q);
    for (size_t r = 0; r < Rows; ++r) acc[r][0] = _mm256_fmadd_ps(widen8(wt + r * k + q), xv, acc[r][0]);
  }
  for (size_t r = 0; r < Rows; ++r) {
    float s = sum_lanes(_mm256_add_ps(acc[r][0], acc[r][1]));
    for (size_t t = q; t < k; ++t) s += widen1(wt[r * k + t]) * x[t];
    y[r] = s;
  }
}

}  // namespace

void half_gemv_rows_avx2(const float* x, const uint16_t* wt, float* y, size_t rows, size_t k) {
  size_t r = 0;
  for (; r + 4 <= rows; r += 4) dot_rows<4>(x, wt + r * k, y + r, k);
  for (; r < rows; ++r) dot_rows<1>(x, wt + r * k, y + r, k);
}

}  // namespace ostrel::cpu::detail
