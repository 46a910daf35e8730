// AVX-512 body of the single-precision sine, eight double lanes per half:
// |y| below 2^-12 gives y; below pi/4 the sine polynomial of y; below 120
// n = floor(y 2/pi + 1/2) (through the library's 2^24-scaled truncation),
// x = y - n pi/2 in one fused step, and the sine (n even) or cosine (n odd)
// polynomial of x, negated in the quadrants where n & 2 is set. The
// library's second coefficient table is the first one negated, and negation
// commutes with every rounding here, so one table serves.
#include <immintrin.h>

// GCC 12 flags the undefined upper halves inside the AVX-512 conversion
// intrinsics as (maybe) uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include <cstdint>

#include "ostrel/ep_cpu/kernels/activation/lane_loop_avx512.h"
#include "ostrel/ep_cpu/kernels/activation/sin_vec.h"

namespace ostrel::cpu::act {
namespace {

constexpr double kHpiInv = 0x1.45f306dc9c883p+23;  // 2/pi scaled by 2^24
constexpr double kHpi = 0x1.921fb54442d18p+0;
constexpr double kC0 = 1.0, kC1 = -0x1.ffffffd0c621cp-2, kC2 = 0x1.55553e1068f19p-5, kC3 = -0x1.6c087e89a359dp-10,
                 kC4 = 0x1.99343027bf8c3p-16;
constexpr double kS1 = -0x1.555545995a603p-3, kS2 = 0x1.1107605230bc4p-7, kS3 = -0x1.994eb3774cf24p-13;
// Top twelve bits (below the sign) of 2^-12, pi/4 and 120 as f32.
constexpr int kTop12Tiny = 0x39800000 >> 20, kTop12Pio4 = 0x3f490fdb >> 20, kTop12Big = 0x42f00000 >> 20;

// Eight lanes of y; `bad` marks the lanes the scalar form computes. The
// cosine takes the other polynomial of each quadrant (n ^ 1) and gives 1
// below 2^-12.
template <bool Cos>
__attribute__((always_inline)) inline __m256 sin_half(__m256 y, __mmask8& bad) {
  const __m256i top = _mm256_and_si256(_mm256_srli_epi32(_mm256_castps_si256(y), 20), _mm256_set1_epi32(0x7ff));
  const __mmask8 tiny = _mm256_cmplt_epi32_mask(top, _mm256_set1_epi32(kTop12Tiny));
  const __mmask8 small = _mm256_cmplt_epi32_mask(top, _mm256_set1_epi32(kTop12Pio4));
  bad = _mm256_cmpge_epi32_mask(top, _mm256_set1_epi32(kTop12Big));
  const __m512d x = _mm512_cvtps_pd(y);
  const __m512d hpi = _mm512_set1_pd(kHpi);
  __m256i n = _mm256_srai_epi32(
      _mm256_add_epi32(_mm512_cvttpd_epi32(_mm512_mul_pd(x, _mm512_set1_pd(kHpiInv))), _mm256_set1_epi32(0x800000)), 24);
  n = _mm256_maskz_mov_epi32(static_cast<__mmask8>(~small), n);
  const __m512d xr = _mm512_mask_mov_pd(_mm512_fnmadd_pd(_mm512_cvtepi32_pd(n), hpi, x), small, x);
  const __m512d x2 = _mm512_mul_pd(xr, xr);
  // Sine polynomial.
  const __m512d x3 = _mm512_mul_pd(xr, x2);
  const __m512d s1 = _mm512_fmadd_pd(x2, _mm512_set1_pd(kS3), _mm512_set1_pd(kS2));
  const __m512d x7 = _mm512_mul_pd(x3, x2);
  const __m512d s = _mm512_fmadd_pd(x3, _mm512_set1_pd(kS1), xr);
  const __m512d sin_p = _mm512_fmadd_pd(x7, s1, s);
  // Cosine polynomial.
  const __m512d x4 = _mm512_mul_pd(x2, x2);
  const __m512d c2 = _mm512_fmadd_pd(x2, _mm512_set1_pd(kC4), _mm512_set1_pd(kC3));
  const __m512d c1 = _mm512_fmadd_pd(x2, _mm512_set1_pd(kC1), _mm512_set1_pd(kC0));
  const __m512d x6 = _mm512_mul_pd(x4, x2);
  const __m512d c = _mm512_fmadd_pd(x4, _mm512_set1_pd(kC2), c1);
  const __m512d cos_p = _mm512_fmadd_pd(x6, c2, c);
  // The sine's sign is that of the quadrant table (n & 2) times sign[n & 3],
  // which flips the cosine's odd quadrants: for the cosine, n & 3 in {1, 2}.
  const __m256i q = Cos ? _mm256_add_epi32(n, _mm256_set1_epi32(1)) : n;
  const __mmask8 odd = _mm256_test_epi32_mask(q, _mm256_set1_epi32(1));
  const __mmask8 flip = _mm256_test_epi32_mask(q, _mm256_set1_epi32(2));
  __m512d p = _mm512_mask_mov_pd(sin_p, odd, cos_p);
  p = _mm512_mask_xor_pd(p, flip, p, _mm512_set1_pd(-0.0));
  return _mm256_mask_mov_ps(_mm512_cvtpd_ps(p), tiny, Cos ? _mm256_set1_ps(1.0f) : y);
}

template <bool Cos>
__attribute__((always_inline)) inline __m512 sin_lanes(__m512 y, __mmask16& bad) {
  __mmask8 blo, bhi;
  const __m256 lo = sin_half<Cos>(_mm512_castps512_ps256(y), blo);
  const __m256 hi = sin_half<Cos>(_mm512_extractf32x8_ps(y, 1), bhi);
  bad = static_cast<__mmask16>(blo | (static_cast<unsigned>(bhi) << 8));
  return _mm512_insertf32x8(_mm512_castps256_ps512(lo), hi, 1);
}

}  // namespace

template <bool Cos>
static void sin_cos_loop(const float* in, float* out, uint64_t n, float (*scalar)(float)) {
  run_lanes16<2>(in, out, n, scalar,
                 [](__m512 x, __mmask16& bad) __attribute__((always_inline)) { return sin_lanes<Cos>(x, bad); });
}

void sin_vec_avx512(const float* in, float* out, uint64_t n, float (*scalar)(float)) {
  sin_cos_loop<false>(in, out, n, scalar);
}
void cos_vec_avx512(const float* in, float* out, uint64_t n, float (*scalar)(float)) {
  sin_cos_loop<true>(in, out, n, scalar);
}

}  // namespace ostrel::cpu::act
