// AVX-512 body of the single-precision logarithm: x = 2^k z with z in
// [0x3f330000, 2 x 0x3f330000), the table entry i from the top mantissa
// bits, r = z/c - 1 by one fused step, log x = log c + k ln2 + r + a cubic
// in r, all in double lanes and rounded to f32 once, as the C library
// computes it. Sixteen lanes per step as two halves of eight doubles.
#include <immintrin.h>

// GCC 12 flags the undefined upper halves inside the AVX-512 conversion
// intrinsics as (maybe) uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include <cstdint>

#include "ostrel/ep_cpu/kernels/activation/lane_loop_avx512.h"
#include "ostrel/ep_cpu/kernels/activation/log_vec.h"

namespace ostrel::cpu::act {
namespace {

// 1/c and log c of the sixteen subintervals, as the library holds them.
alignas(64) constexpr double kInvC[16] = {
    0x1.661ec79f8f3bep+0, 0x1.571ed4aaf883dp+0, 0x1.49539f0f010b0p+0, 0x1.3c995b0b80385p+0,
    0x1.30d190c8864a5p+0, 0x1.25e227b0b8ea0p+0, 0x1.1bb4a4a1a343fp+0, 0x1.12358f08ae5bap+0,
    0x1.0953f419900a7p+0, 0x1.0000000000000p+0, 0x1.e608cfd9a47acp-1, 0x1.ca4b31f026aa0p-1,
    0x1.b2036576afce6p-1, 0x1.9c2d163a1aa2dp-1, 0x1.886e6037841edp-1, 0x1.767dcf5534862p-1};
alignas(64) constexpr double kLogC[16] = {
    -0x1.57bf7808caadep-2, -0x1.2bef0a7c06ddbp-2, -0x1.01eae7f513a67p-2, -0x1.b31d8a68224e9p-3,
    -0x1.6574f0ac07758p-3, -0x1.1aa2bc79c8100p-3, -0x1.a4e76ce8c0e5ep-4, -0x1.1973c5a611cccp-4,
    -0x1.252f438e10c1ep-5, 0x0.0p+0,              0x1.aa5aa5df25984p-5,  0x1.c5e53aa362eb4p-4,
    0x1.526e57720db08p-3,  0x1.bc2860d224770p-3,  0x1.1058bc8a07ee1p-2,  0x1.4043057b6ee09p-2};
constexpr double kLn2 = 0x1.62e42fefa39efp-1;
constexpr double kA0 = -0x1.00ea348b88334p-2, kA1 = 0x1.5575b0be00b6ap-2, kA2 = -0x1.ffffef20a4123p-2;
constexpr uint32_t kOff = 0x3f330000;

struct LogConsts {
  __m512d invc_lo, invc_hi, logc_lo, logc_hi, ln2, a0, a1, a2, one;
};

inline LogConsts load_consts() {
  return {_mm512_load_pd(kInvC),     _mm512_load_pd(kInvC + 8), _mm512_load_pd(kLogC), _mm512_load_pd(kLogC + 8),
          _mm512_set1_pd(kLn2),      _mm512_set1_pd(kA0),       _mm512_set1_pd(kA1),   _mm512_set1_pd(kA2),
          _mm512_set1_pd(1.0)};
}

// Eight lanes: z widened, table index i and exponent k as 32-bit integers.
__attribute__((always_inline)) inline __m256 log_half(__m256 z, __m256i i, __m256i k, const LogConsts& c) {
  const __m512i idx = _mm512_cvtepi32_epi64(i);
  const __m512d invc = _mm512_permutex2var_pd(c.invc_lo, idx, c.invc_hi);
  const __m512d logc = _mm512_permutex2var_pd(c.logc_lo, idx, c.logc_hi);
  const __m512d zd = _mm512_cvtps_pd(z);
  const __m512d r = _mm512_fmsub_pd(zd, invc, c.one);
  const __m512d y0 = _mm512_fmadd_pd(_mm512_cvtepi32_pd(k), c.ln2, logc);
  const __m512d r2 = _mm512_mul_pd(r, r);
  __m512d y = _mm512_fmadd_pd(c.a1, r, c.a2);
  y = _mm512_fmadd_pd(c.a0, r2, y);
  y = _mm512_fmadd_pd(y, r2, _mm512_add_pd(y0, r));
  return _mm512_cvtpd_ps(y);
}

// Sixteen lanes; `bad` marks those the scalar form computes (x below the
// smallest normal, negative, infinite or NaN).
__attribute__((always_inline)) inline __m512 log_lanes(__m512 x, const LogConsts& c, __mmask16& bad) {
  const __m512i ix = _mm512_castps_si512(x);
  bad = _mm512_cmpge_epu32_mask(_mm512_sub_epi32(ix, _mm512_set1_epi32(0x00800000)),
                                _mm512_set1_epi32(0x7f800000 - 0x00800000));
  const __m512i tmp = _mm512_sub_epi32(ix, _mm512_set1_epi32(static_cast<int>(kOff)));
  const __m512i i = _mm512_and_si512(_mm512_srli_epi32(tmp, 23 - 4), _mm512_set1_epi32(15));
  const __m512i k = _mm512_srai_epi32(tmp, 23);
  const __m512i iz = _mm512_sub_epi32(ix, _mm512_and_si512(tmp, _mm512_set1_epi32(static_cast<int>(0xff800000u))));
  const __m512 z = _mm512_castsi512_ps(iz);
  const __m256 lo = log_half(_mm512_castps512_ps256(z), _mm512_castsi512_si256(i), _mm512_castsi512_si256(k), c);
  const __m256 hi = log_half(_mm512_extractf32x8_ps(z, 1), _mm512_extracti64x4_epi64(i, 1),
                             _mm512_extracti64x4_epi64(k, 1), c);
  return _mm512_insertf32x8(_mm512_castps256_ps512(lo), hi, 1);
}

}  // namespace

void log_vec_avx512(const float* in, float* out, uint64_t n, float (*scalar)(float)) {
  const LogConsts c = load_consts();
  run_lanes16<2>(in, out, n, scalar,
                 [&](__m512 x, __mmask16& bad) __attribute__((always_inline)) { return log_lanes(x, c, bad); });
}

namespace {

__m512 fbits(uint32_t b) { return _mm512_castsi512_ps(_mm512_set1_epi32(static_cast<int>(b))); }

// log1pf of sixteen lanes in [+0, 1] by the library's single-precision
// steps: tiny inputs directly, below 0.41422 the series in s = f / (2 + f)
// of f = x, above it f from 1 + x renormalised to [sqrt(2)/2, sqrt(2)) with
// the exponent k and the rounding correction c of 1 + x, and for |f| below
// 2^-20 the short form. Every operation is one rounded f32 operation in the
// library's order. `bad` marks the lanes outside [+0, 1].
__attribute__((always_inline)) inline __m512 log1p_unit_lanes(__m512 x, __mmask16& bad) {
  const __m512i ix = _mm512_castps_si512(x);
  const __m512 one = _mm512_set1_ps(1.0f);
  bad = _mm512_cmpgt_epu32_mask(ix, _mm512_set1_epi32(0x3f800000));
  const __mmask16 tiny = _mm512_cmplt_epu32_mask(ix, _mm512_set1_epi32(0x24800000));
  const __mmask16 small = _mm512_cmplt_epu32_mask(ix, _mm512_set1_epi32(0x31000000));
  const __mmask16 kpath = _mm512_cmpge_epu32_mask(ix, _mm512_set1_epi32(0x3ed413d7));

  // 1 + x split as 2^k (1 + f).
  const __m512 u = _mm512_add_ps(one, x);
  const __m512i iu = _mm512_castps_si512(u);
  __m512i k = _mm512_sub_epi32(_mm512_srai_epi32(iu, 23), _mm512_set1_epi32(127));
  const __mmask16 kpos = _mm512_cmpgt_epi32_mask(k, _mm512_setzero_si512());
  __m512 c = _mm512_mask_blend_ps(kpos, _mm512_sub_ps(x, _mm512_sub_ps(u, one)), _mm512_sub_ps(one, _mm512_sub_ps(u, x)));
  c = _mm512_div_ps(c, u);
  __m512i hu = _mm512_and_si512(iu, _mm512_set1_epi32(0x007fffff));
  const __mmask16 upper = _mm512_cmpge_epi32_mask(hu, _mm512_set1_epi32(0x3504f7));
  const __m512 un = _mm512_castsi512_ps(_mm512_or_si512(
      hu, _mm512_mask_blend_epi32(upper, _mm512_set1_epi32(0x3f800000), _mm512_set1_epi32(0x3f000000))));
  k = _mm512_mask_add_epi32(k, upper, k, _mm512_set1_epi32(1));
  hu = _mm512_mask_mov_epi32(hu, upper, _mm512_srai_epi32(_mm512_sub_epi32(_mm512_set1_epi32(0x00800000), hu), 2));

  // Below 0.41422: f = x and k = 0.
  const __m512 f = _mm512_mask_mov_ps(x, kpath, _mm512_sub_ps(un, one));
  k = _mm512_maskz_mov_epi32(kpath, k);
  const __mmask16 k0 = _mm512_cmpeq_epi32_mask(k, _mm512_setzero_si512());
  const __mmask16 hu0 = kpath & _mm512_cmpeq_epi32_mask(hu, _mm512_setzero_si512());
  const __m512 kf = _mm512_cvtepi32_ps(k);
  const __m512 ck = _mm512_add_ps(c, _mm512_mul_ps(kf, fbits(0x3717f7d1)));  // c + k ln2_lo
  const __m512 khi = _mm512_mul_ps(kf, fbits(0x3f317180));                   // k ln2_hi
  const __m512 hfsq = _mm512_mul_ps(_mm512_mul_ps(_mm512_set1_ps(0.5f), f), f);

  const __m512 s = _mm512_div_ps(f, _mm512_add_ps(_mm512_set1_ps(2.0f), f));
  const __m512 z = _mm512_mul_ps(s, s);
  __m512 r = _mm512_add_ps(fbits(0x3e1cd04f), _mm512_mul_ps(z, fbits(0x3e178897)));
  r = _mm512_add_ps(fbits(0x3e3a3325), _mm512_mul_ps(z, r));
  r = _mm512_add_ps(fbits(0x3e638e29), _mm512_mul_ps(z, r));
  r = _mm512_add_ps(fbits(0x3e924925), _mm512_mul_ps(z, r));
  r = _mm512_add_ps(fbits(0x3ecccccd), _mm512_mul_ps(z, r));
  r = _mm512_add_ps(fbits(0x3f2aaaab), _mm512_mul_ps(z, r));
  r = _mm512_mul_ps(z, r);
  const __m512 sr = _mm512_mul_ps(s, _mm512_add_ps(hfsq, r));
  const __m512 series0 = _mm512_sub_ps(f, _mm512_sub_ps(hfsq, sr));
  const __m512 seriesk = _mm512_sub_ps(khi, _mm512_sub_ps(_mm512_sub_ps(hfsq, _mm512_add_ps(sr, ck)), f));
  __m512 y = _mm512_mask_blend_ps(k0, seriesk, series0);

  // |f| below 2^-20.
  const __m512 r0 = _mm512_mul_ps(hfsq, _mm512_sub_ps(one, _mm512_mul_ps(fbits(0x3f2aaaab), f)));
  const __m512 short0 = _mm512_sub_ps(f, r0);
  const __m512 shortk = _mm512_sub_ps(khi, _mm512_sub_ps(_mm512_sub_ps(r0, ck), f));
  __m512 ys = _mm512_mask_blend_ps(k0, shortk, short0);
  const __mmask16 fzero = _mm512_cmpeq_ps_mask(f, _mm512_setzero_ps());
  ys = _mm512_mask_mov_ps(ys, fzero, _mm512_mask_blend_ps(k0, _mm512_add_ps(khi, ck), _mm512_setzero_ps()));
  y = _mm512_mask_mov_ps(y, hu0, ys);

  y = _mm512_mask_mov_ps(y, small, _mm512_sub_ps(x, _mm512_mul_ps(_mm512_mul_ps(x, x), _mm512_set1_ps(0.5f))));
  return _mm512_mask_mov_ps(y, tiny, x);
}

}  // namespace

void log1p_unit_avx512(const float* in, float* out, uint64_t n, float (*scalar)(float)) {
  run_lanes16<1>(in, out, n, scalar,
                 [](__m512 x, __mmask16& bad) __attribute__((always_inline)) { return log1p_unit_lanes(x, bad); });
}

}  // namespace ostrel::cpu::act
