// AVX-512 body of the single-precision tanh: sixteen lanes per step, each
// following the C library's own single-precision steps (tanh from expm1 of
// twice the magnitude, expm1 by reduction to [-ln2/2, ln2/2] and a rational
// correction), every operation a separately rounded f32 operation, so each
// lane gives the library's bits. Lanes with a non-finite input go to the
// scalar form.
#include <immintrin.h>

// GCC 12 flags the undefined upper halves inside the AVX-512 conversion
// intrinsics as (maybe) uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include <cstddef>
#include <cstdint>

#include "ostrel/ep_cpu/kernels/activation/tanh_vec.h"

#include "ostrel/ep_cpu/kernels/activation/lane_loop_avx512.h"

namespace ostrel::cpu::act {
namespace {

__m512 bits(uint32_t b) { return _mm512_castsi512_ps(_mm512_set1_epi32(static_cast<int>(b))); }

// c[0] x^(N-1) + ... + c[N-1] as the library evaluates it: r = c[0], then
// r = c[k] + x r, each product and sum rounded.
template <size_t N>
__attribute__((always_inline)) inline __m512 horner(__m512 x, const uint32_t (&c)[N]) {
  __m512 r = bits(c[0]);
  for (size_t k = 1; k < N; ++k) r = _mm512_add_ps(bits(c[k]), _mm512_mul_ps(x, r));
  return r;
}

// expm1 of x for lanes with |x| below 88 (finite) and x not in (0, 2):
// the result of the library's single-precision expm1 in every lane. tanh
// passes -2|x| below 1 and 2|x| from there, so the library's k = 1 branch
// (x between ln2/2 and 1.5 ln2) is left out.
// Inlined (as is tanh_lanes): a call would spill every live vector, since
// no vector register survives a call.
__attribute__((always_inline)) inline __m512 expm1_lanes(__m512 x) {
  const __m512 one = _mm512_set1_ps(1.0f);
  const __m512 half = _mm512_set1_ps(0.5f);
  const __m512 ln2_hi = bits(0x3f317180), ln2_lo = bits(0x3717f7d1), invln2 = bits(0x3fb8aa3b);
  const __m512i xi = _mm512_castps_si512(x);
  const __m512i hx = _mm512_and_si512(xi, _mm512_set1_epi32(0x7fffffff));
  const __mmask16 neg = _mm512_cmplt_epi32_mask(xi, _mm512_setzero_si512());

  // Argument reduction: x = k ln2 + (hi - lo), c the error of hi - lo.
  const __mmask16 reduce = _mm512_cmpgt_epi32_mask(hx, _mm512_set1_epi32(0x3eb17218));
  const __mmask16 near1 = reduce & _mm512_cmplt_epi32_mask(hx, _mm512_set1_epi32(0x3F851592));
  const __mmask16 tiny = _mm512_cmplt_epi32_mask(hx, _mm512_set1_epi32(0x33000000));
  // k = (int)(invln2 * x ± 0.5), truncated.
  const __m512 signed_half = _mm512_mask_blend_ps(neg, half, _mm512_set1_ps(-0.5f));
  __m512i k = _mm512_cvttps_epi32(_mm512_add_ps(_mm512_mul_ps(invln2, x), signed_half));
  const __m512 tk = _mm512_cvtepi32_ps(k);
  __m512 hi = _mm512_sub_ps(x, _mm512_mul_ps(tk, ln2_hi));
  __m512 lo = _mm512_mul_ps(tk, ln2_lo);
  // |x| below 1.5 ln2: k = ±1 with hi = x ∓ ln2_hi, lo = ±ln2_lo.
  const __m512i pm1 = _mm512_mask_blend_epi32(neg, _mm512_set1_epi32(1), _mm512_set1_epi32(-1));
  k = _mm512_mask_blend_epi32(near1, k, pm1);
  hi = _mm512_mask_blend_ps(near1, hi,
                            _mm512_mask_blend_ps(neg, _mm512_sub_ps(x, ln2_hi), _mm512_add_ps(x, ln2_hi)));
  lo = _mm512_mask_blend_ps(near1, lo, _mm512_mask_blend_ps(neg, ln2_lo, _mm512_sub_ps(_mm512_setzero_ps(), ln2_lo)));
  __m512 r = _mm512_mask_blend_ps(reduce, x, _mm512_sub_ps(hi, lo));
  const __m512 c = _mm512_sub_ps(_mm512_sub_ps(hi, r), lo);
  k = _mm512_mask_blend_epi32(reduce, _mm512_setzero_si512(), k);

  // r in the primary range.
  const __m512 hfx = _mm512_mul_ps(half, r);
  const __m512 hxs = _mm512_mul_ps(r, hfx);
  // 1 + hxs (Q1 + hxs (Q2 + ... + hxs Q5)).
  const __m512 r1 = horner(hxs, {0xb457edbbu, 0x36867e54u, 0xb8a670cdu, 0x3ad00d01u, 0xbd088889u, 0x3f800000u});
  const __m512 t = _mm512_sub_ps(_mm512_set1_ps(3.0f), _mm512_mul_ps(r1, hfx));
  __m512 e = _mm512_mul_ps(
      hxs, _mm512_div_ps(_mm512_sub_ps(r1, t), _mm512_sub_ps(_mm512_set1_ps(6.0f), _mm512_mul_ps(r, t))));

  // k = 0: r - (r e - hxs).
  const __m512 y0 = _mm512_sub_ps(r, _mm512_sub_ps(_mm512_mul_ps(r, e), hxs));
  // k ≠ 0.
  e = _mm512_sub_ps(_mm512_sub_ps(_mm512_mul_ps(r, _mm512_sub_ps(e, c)), c), hxs);
  const __m512 e_minus_r = _mm512_sub_ps(e, r);
  const __m512 y_m1 = _mm512_sub_ps(_mm512_mul_ps(half, _mm512_sub_ps(r, e)), half);
  const __m512i k23 = _mm512_slli_epi32(k, 23);
  auto scaled = [&](__m512 y) { return _mm512_castsi512_ps(_mm512_add_epi32(_mm512_castps_si512(y), k23)); };
  // k ≤ -2 or k > 56: (1 - (e - r)) · 2^k - 1.
  const __m512 y_far = _mm512_sub_ps(scaled(_mm512_sub_ps(one, e_minus_r)), one);
  // 2 ≤ k < 23: ((1 - 2^-k) - (e - r)) · 2^k.
  const __m512 t_mid = _mm512_castsi512_ps(
      _mm512_sub_epi32(_mm512_set1_epi32(0x3f800000), _mm512_srlv_epi32(_mm512_set1_epi32(0x1000000), k)));
  const __m512 y_mid = scaled(_mm512_sub_ps(t_mid, e_minus_r));
  // 23 ≤ k ≤ 56: ((r - (e + 2^-k)) + 1) · 2^k.
  const __m512 t_big =
      _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_sub_epi32(_mm512_set1_epi32(0x7f), k), 23));
  const __m512 y_big = scaled(_mm512_add_ps(_mm512_sub_ps(r, _mm512_add_ps(e, t_big)), one));

  const __mmask16 k0 = _mm512_cmpeq_epi32_mask(k, _mm512_setzero_si512());
  const __mmask16 km1 = _mm512_cmpeq_epi32_mask(k, _mm512_set1_epi32(-1));
  const __mmask16 kfar = _mm512_cmple_epi32_mask(k, _mm512_set1_epi32(-2)) |
                         _mm512_cmpgt_epi32_mask(k, _mm512_set1_epi32(56));
  const __mmask16 kmid = _mm512_cmpge_epi32_mask(k, _mm512_set1_epi32(2)) &
                         _mm512_cmplt_epi32_mask(k, _mm512_set1_epi32(23));
  __m512 y = y_big;
  y = _mm512_mask_blend_ps(kmid, y, y_mid);
  y = _mm512_mask_blend_ps(kfar, y, y_far);
  y = _mm512_mask_blend_ps(km1, y, y_m1);
  y = _mm512_mask_blend_ps(k0, y, y0);
  // |x| below 2^-25: x itself.
  return _mm512_mask_blend_ps(tiny, y, x);
}

// tanh of 16 lanes; `bad` gets the lanes left to the scalar form.
__attribute__((always_inline)) inline __m512 tanh_lanes(__m512 x, __mmask16& bad) {
  const __m512 one = _mm512_set1_ps(1.0f), two = _mm512_set1_ps(2.0f);
  const __m512i xi = _mm512_castps_si512(x);
  const __m512i ix = _mm512_and_si512(xi, _mm512_set1_epi32(0x7fffffff));
  const __m512 a = _mm512_castsi512_ps(ix);
  bad = _mm512_cmpge_epi32_mask(ix, _mm512_set1_epi32(0x7f800000));
  const __mmask16 big = _mm512_cmpge_epi32_mask(ix, _mm512_set1_epi32(0x3f800000));
  // |x| ≥ 1: 1 - 2 / (expm1(2|x|) + 2); below: -t / (t + 2) with t = expm1(-2|x|).
  const __m512 arg = _mm512_mask_blend_ps(big, _mm512_mul_ps(_mm512_set1_ps(-2.0f), a), _mm512_mul_ps(two, a));
  // Past 22 the argument would leave expm1's finite range; those lanes take
  // ±1 below, so any finite stand-in does.
  const __mmask16 saturated = _mm512_cmpge_epi32_mask(ix, _mm512_set1_epi32(0x41b00000));
  const __m512 t = expm1_lanes(_mm512_mask_blend_ps(saturated, arg, one));
  const __m512 tp2 = _mm512_add_ps(t, two);
  // One division serves both sides: its numerator is chosen per lane.
  const __m512 q = _mm512_div_ps(_mm512_mask_blend_ps(big, _mm512_xor_ps(t, _mm512_set1_ps(-0.0f)), two), tp2);
  __m512 z = _mm512_mask_blend_ps(big, q, _mm512_sub_ps(one, q));
  // |x| ≥ 22: 1 - 1e-30, which is 1.
  z = _mm512_mask_blend_ps(saturated, z, one);
  // |x| below 2^-55: x (1 + x); and ±0 stays itself.
  const __mmask16 small = _mm512_cmplt_epi32_mask(ix, _mm512_set1_epi32(0x24000000));
  z = _mm512_mask_blend_ps(small, z, _mm512_mul_ps(a, _mm512_add_ps(one, a)));
  // The sign of x onto |z|: the library negates z for negative x.
  const __m512i sign = _mm512_and_si512(xi, _mm512_set1_epi32(static_cast<int>(0x80000000u)));
  return _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(z), sign));
}

}  // namespace

void tanh_vec_avx512(const float* in, float* out, uint64_t n, float (*scalar)(float)) {
  // Four vectors per step keep the dependent divisions of one vector from
  // stalling the others.
  run_lanes16<4>(in, out, n, scalar,
                 [](__m512 x, __mmask16& bad) __attribute__((always_inline)) { return tanh_lanes(x, bad); });
}

}  // namespace ostrel::cpu::act
